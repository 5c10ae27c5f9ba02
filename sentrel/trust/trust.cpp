/*
 * Keeps the public keys in force for a configured set of targets and decides when they are due for
 * renewal. Boot() fills the fallback slot from key files or built-in copies. Refresh() has the TUF
 * client verify the repository, parses the listed targets into a new Material and swaps it in
 * whole. Current() picks between the two slots by the clock. One mutex serialises refreshes and
 * guards the client, while a second, shared one covers the published pointers and counters, so
 * readers do not wait for the network.
 */
#include "sentrel/trust/trust.h"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sentrel/trust/builtin.h"
#include "sentrel/trust/tuf.h"

namespace harbell::sentrel::trust {

using SysClock = std::chrono::system_clock;

namespace {

constexpr size_t kMaxKeyFile = 1 << 20;

// Decodes padded base64 without line breaks. Empty input decodes to zero bytes rather than
// failing, so callers must check the result themselves.
Result<std::string> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return fail(Error("illegal base64 data: length is not a multiple of 4"));
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return fail(Error("illegal base64 data"));
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QUI=" gives n = 3 and
  // pad = 1, leaving the two bytes "AB".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// A function-local static is initialised once, even with concurrent first callers, and the
// reference stays valid from then on.
const std::string& DefaultRoot() {
  static const std::string root(BuiltinRoot());
  return root;
}

// A single bad entry fails the whole file, so a caller does not end up with part of a key set.
Result<std::vector<Key>> ParseKeys(std::string_view data) {
  if (data.size() > kMaxKeyFile) return fail(errorf("key file larger than {} bytes", kMaxKeyFile));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
  if (!j.is_object() || !j.contains("keys") || !j["keys"].is_array() || j["keys"].empty()) return fail(Error("no keys"));
  std::vector<Key> keys;
  for (const auto& k : j["keys"]) {
    if (!k.is_object()) return fail(Error("key is not an object"));
    Key key;
    // A member of another type than text reads as absent: value() would throw.
    auto text = [&](const char* name) {
      auto it = k.find(name);
      return it != k.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    key.ID = text("keyId");
    key.Usage = text("keyUsage");
    // A missing or non-text rawBytes leaves this empty. That decodes to no bytes, which d2i_PUBKEY
    // refuses below, so the entry still fails.
    std::string raw;
    if (k.contains("publicKey") && k["publicKey"].is_object() && k["publicKey"].contains("rawBytes") &&
        k["publicKey"]["rawBytes"].is_string())
      raw = k["publicKey"]["rawBytes"].get<std::string>();
    auto der = base64_decode(raw);
    if (!der) return fail(wrap(der.error(), "key " + key.ID));
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* pk = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    // d2i_PUBKEY moves p past what it has read. Comparing p with the end of the buffer refuses a
    // valid key followed by extra bytes; in that case pk is set and has to be freed.
    if (pk == nullptr || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
      EVP_PKEY_free(pk);
      return fail(errorf("key {}: not a PKIX public key", key.ID));
    }
    key.Public = std::shared_ptr<EVP_PKEY>(pk, EVP_PKEY_free);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<Key> Material::KeysFor(const std::string& target, const std::string& usage) const {
  std::vector<Key> out;
  auto it = Keys.find(target);
  if (it == Keys.end()) return out;
  for (const auto& k : it->second)
    if (k.Usage == usage) out.push_back(k);
  return out;
}

Source::Source(Config cfg, Clock now) : cfg_(std::move(cfg)), now_(std::move(now)) {
  if (cfg_.RepositoryURL.empty()) cfg_.RepositoryURL = kDefaultRepositoryURL;
  if (cfg_.Root.empty()) cfg_.Root = DefaultRoot();
  if (cfg_.RefreshInterval == std::chrono::nanoseconds::zero()) cfg_.RefreshInterval = std::chrono::hours(6);
  if (cfg_.RetryInterval == std::chrono::nanoseconds::zero()) cfg_.RetryInterval = std::chrono::seconds(60);
  if (!now_) now_ = [] { return SysClock::now(); };
}

// Defined here because the header only forward-declares TufClient, and destroying the unique_ptr
// needs the complete type.
Source::~Source() = default;

Result<std::shared_ptr<const Material>> Source::Boot() {
  auto m = std::make_shared<Material>();
  // A target without a configured key file starts on the copy built into
  // the program, where there is one.
  if (cfg_.BuiltinBoot) {
    for (const auto& target : cfg_.Targets) {
      std::string_view data = BuiltinTarget(target);
      if (data.empty() || cfg_.Boot.count(target) != 0) continue;
      auto keys = ParseKeys(data);
      if (!keys) return fail(wrapf(keys.error(), "parsing the built-in boot keys for {}", target));
      m->Keys[target] = std::move(*keys);
    }
  }
  if (cfg_.Boot.empty() && m->Keys.empty()) return std::shared_ptr<const Material>();
  for (const auto& [target, path] : cfg_.Boot) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(errorf("reading boot keys for {}: open {}: {}", target, path, std::strerror(errno)));
    std::stringstream ss;
    ss << f.rdbuf();
    auto keys = ParseKeys(ss.str());
    if (!keys) return fail(wrapf(keys.error(), "parsing boot keys {} for {}", path, target));
    m->Keys[target] = std::move(*keys);
  }
  m->LoadedAt = now_();
  m->Boot = true;
  std::shared_ptr<const Material> out = m;
  // The slot is set only after every key file has parsed, so a failed call leaves earlier boot
  // material in place. File reading happens before the lock is taken.
  std::unique_lock lock(mu_);
  boot_ = out;
  return out;
}

std::shared_ptr<const Material> Source::Current() const {
  std::shared_lock lock(mu_);
  // The comparison is strict: material is no longer served at the very instant of ValidUntil. The
  // returned pointer keeps its Material alive even if a refresh replaces it meanwhile.
  if (material_ && now_() < material_->ValidUntil) return material_;
  return boot_;
}

std::chrono::nanoseconds Source::NextRefresh() const {
  std::shared_lock lock(mu_);
  if (failures_ > 0 || !material_) return cfg_.RetryInterval;
  // Aims for one hour before expiry. With 3 hours left this gives 2 hours; with 30 minutes left it
  // is negative, and the max below raises it to RetryInterval. With 24 hours left and the default
  // interval, RefreshInterval wins at 6 hours.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(material_->ValidUntil - now_() - std::chrono::hours(1));
  auto next = std::min(left, cfg_.RefreshInterval);
  return std::max(next, cfg_.RetryInterval);
}

Result<std::shared_ptr<const Material>> Source::load(std::stop_token stop) {
  // Create already runs a full update, so Update is called only on later refreshes. When Create
  // fails, client_ stays null and the next attempt starts over. The caller must hold refresh_mu_.
  if (!client_) {
    // Without a root nothing can be verified, so the repository is not even
    // asked; say so rather than suggest that it could not be reached.
    if (cfg_.Root.empty())
      return fail(errorf("no trusted root metadata for {}: none is built in or configured, so it was not contacted",
                         cfg_.RepositoryURL));
    TufOptions opts;
    opts.repository_url = cfg_.RepositoryURL;
    if (!cfg_.CacheDir.empty()) ::mkdir(cfg_.CacheDir.c_str(), 0700);
    opts.cache_dir = cfg_.CacheDir + "/" + CacheFolderName(cfg_.RepositoryURL);
    opts.root = cfg_.Root;
    opts.user_agent = cfg_.UserAgent;
    opts.client = cfg_.Client;
    opts.now = now_;
    auto c = TufClient::Create(std::move(opts), stop);
    if (!c) return fail(wrapf(c.error(), "updating TUF metadata from {}", cfg_.RepositoryURL));
    client_ = std::move(*c);
  } else {
    auto st = client_->Update(stop);
    if (!st) return fail(wrapf(st.error(), "updating TUF metadata from {}", cfg_.RepositoryURL));
  }
  auto m = std::make_shared<Material>();
  m->LoadedAt = now_();
  for (const auto& target : cfg_.Targets) {
    auto data = client_->Target(target, stop);
    if (!data) return fail(wrapf(data.error(), "loading TUF target {}", target));
    auto keys = ParseKeys(*data);
    if (!keys) return fail(wrapf(keys.error(), "parsing TUF target {}", target));
    m->Keys[target] = std::move(*keys);
  }
  m->ValidUntil = client_->Expiry();
  return std::shared_ptr<const Material>(m);
}

std::pair<Before, Status> Source::Refresh(std::stop_token stop) {
  std::lock_guard refresh(refresh_mu_);
  // The slow work runs under refresh_mu_ alone; mu_ is taken afterwards, just to record the
  // outcome.
  auto loaded = load(stop);
  std::unique_lock lock(mu_);
  // The snapshot is taken before the counters change, so the first failure reports Failures as 0
  // and the second as 1.
  Before b;
  b.Loaded = material_ != nullptr;
  b.Failures = failures_;
  b.Boot = boot_ != nullptr;
  if (material_) {
    b.LoadedAt = material_->LoadedAt;
    b.ValidUntil = material_->ValidUntil;
  }
  if (!loaded) {
    ++failures_;
    // Expiry is flagged on the first failed refresh after it and then held back until a success
    // resets expiry_reported_.
    if (material_ && !(now_() < material_->ValidUntil) && !expiry_reported_) {
      b.Expired = true;
      expiry_reported_ = true;
    }
    return {b, fail(loaded.error())};
  }
  failures_ = 0;
  expiry_reported_ = false;
  material_ = std::move(*loaded);
  return {b, ok()};
}

}  // namespace harbell::sentrel::trust
