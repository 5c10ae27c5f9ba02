/*
 * A TUF client that brings a repository's metadata up to date and downloads targets checked
 * against it. An update walks root, timestamp, snapshot and targets in that order, because the
 * root supplies the keys for the other roles and each later file is listed by the one before it. A
 * file is checked for signatures, version and expiry before it is cached and stored in State. The
 * cached copies also set the lowest versions that a later update accepts. Create must succeed
 * before targets can be fetched, and Target relies on the listing from the latest stored targets
 * file.
 */
#include "sentrel/trust/tuf.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/format.h"

namespace harbell::sentrel::trust {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// Bounds on what the repository may send for each role.
constexpr size_t kMaxRoot = 512 << 10;
constexpr size_t kMaxTimestamp = 64 << 10;
constexpr size_t kMaxSnapshot = 4 << 20;
constexpr size_t kMaxTargets = 16 << 20;
// Bounds the root steps of one update. A longer chain continues at the next update, since the root
// reached so far is kept.
constexpr int kMaxRootRotations = 256;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;

// The scheme is kept beside the key because verify_sig chooses the digest and padding from it.
struct TufKey {
  std::string scheme;
  PKey key;
};

// The key ids that may sign for a role, and how many different ones of them must have signed.
struct Role {
  std::vector<std::string> keyids;
  int64_t threshold = 1;
};

// One verified metadata file.
struct Meta {
  json doc;  // the whole file
  // The bytes as received. These go to the cache, while signatures are computed over the canonical
  // form of doc.
  std::string raw;
  int64_t version = 0;
  Clock::time_point expires;
  // parse() has already read "signed" before it hands out a Meta, so at() finds it there. On a
  // default-constructed Meta it throws.
  const json& signed_() const { return doc.at("signed"); }
};

// Turns hex text of either case into bytes: "4f" becomes 4 << 4 | 15 = 79. An odd length or a
// foreign character clears ok, and the returned bytes are then meaningless, so callers test ok
// first.
std::string hex_decode(std::string_view h, bool& ok) {
  std::string out;
  ok = h.size() % 2 == 0;
  auto v = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; ok && i + 1 < h.size(); i += 2) {
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) ok = false;
    out.push_back(static_cast<char>(a << 4 | b));
  }
  return out;
}

// Writes lower-case digits, which is why check_hashes lowers the listed hash before comparing.
std::string hex_encode(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Metadata is canonicalised before its signatures are checked, so the
// nesting of an unverified file must not be able to exhaust the stack.
constexpr int kMaxCanonicalDepth = 128;

// Canonical JSON as TUF signs it: sorted keys, no white space, only quote
// and backslash escaped in strings, integers only.
Status canonical(const json& j, std::string& out, int depth = 0) {
  // The outermost value has depth 0, so depth 128 still passes and 129 fails. On any failure out
  // holds a partial text that must not be used.
  if (depth > kMaxCanonicalDepth) return fail(errorf("metadata is nested more than {} levels deep", kMaxCanonicalDepth));
  switch (j.type()) {
    case json::value_t::null: out += "null"; return ok();
    case json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return ok();
    // The JSON library stores negative integers as signed and other integers as unsigned. Both
    // cases are needed, and values above the signed 64-bit maximum keep their digits.
    case json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return ok();
    case json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return ok();
    case json::value_t::number_float: return fail(Error("canonical JSON holds no floating-point numbers"));
    case json::value_t::string: {
      out.push_back('"');
      // Line breaks and other control characters are copied as they are. The library's own dump()
      // would escape them, and the signed bytes would no longer match for strings such as PEM
      // keys.
      for (char c : j.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return ok();
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        HB_TRY(canonical(e, out, depth + 1));
      }
      out.push_back(']');
      return ok();
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {  // std::map: ascending byte order
        if (!first) out.push_back(',');
        first = false;
        // Member names pass through the string case and get the same escaping as values. A string
        // does not recurse, so leaving out the depth is harmless.
        HB_TRY(canonical(json(k), out));
        out.push_back(':');
        HB_TRY(canonical(v, out, depth + 1));
      }
      out.push_back('}');
      return ok();
    }
    default: return fail(Error("unsupported JSON value in metadata"));
  }
}

// Reads one key entry of a root. Wrong member types and unknown schemes come back as errors, which
// load_root_keys answers by leaving the key out.
Result<TufKey> parse_key(const json& k) {
  try {
    std::string type = k.at("keytype").get<std::string>();
    std::string scheme = k.at("scheme").get<std::string>();
    std::string pub = k.at("keyval").at("public").get<std::string>();
    EVP_PKEY* key = nullptr;
    if (scheme == "ed25519") {
      bool okhex;
      std::string raw = hex_decode(pub, okhex);
      // An Ed25519 public key is 32 raw bytes, written as 64 hex digits.
      if (!okhex || raw.size() != 32) return fail(Error("malformed ed25519 public key"));
      key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                        raw.size());
    } else if (scheme == "ecdsa-sha2-nistp256" || scheme == "rsassa-pss-sha256") {
      // The BIO reads straight from pub without copying, so pub has to outlive it. BIO_free does
      // not release that text.
      BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
      key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
    } else {
      return fail(errorf("unsupported key scheme {}", quote(scheme)));
    }
    if (key == nullptr) return fail(errorf("malformed {} public key", type));
    // From here the shared pointer owns the key and frees it with the last copy.
    return TufKey{scheme, PKey(key, PKeyFree())};
  } catch (const json::exception& e) {
    return fail(errorf("malformed key: {}", e.what()));
  }
}

// Tells whether sig_hex is a valid signature of msg. Unreadable hex counts as an invalid
// signature, not as an error.
bool verify_sig(const TufKey& k, std::string_view msg, std::string_view sig_hex) {
  bool okhex;
  std::string sig = hex_decode(sig_hex, okhex);
  if (!okhex || sig.empty()) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it. The other two schemes
  // sign a SHA-256 digest.
  const EVP_MD* md = k.scheme == "ed25519" ? nullptr : EVP_sha256();
  bool good = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, k.key.get()) == 1;
  // An RSA key would default to PKCS#1 v1.5 padding, so PSS is set explicitly; the salt length is
  // recovered from the signature. pctx belongs to ctx and is freed with it.
  if (good && k.scheme == "rsassa-pss-sha256") {
    good = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // The one-shot call is required for Ed25519. OpenSSL reports failures as 0 or as negative
  // numbers, so only 1 counts as valid.
  good = good && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return good;
}

}  // namespace

Result<Clock::time_point> ParseRFC3339(std::string_view s) {
  // Read strictly, digit by digit: the text comes from remote servers, and
  // anything a general number reader accepts (signs, "inf", exponents,
  // out-of-range fields that timegm would roll over) must fail here.
  auto bad = [&] { return fail(errorf("malformed time {}", quote(s))); };
  size_t at = 0;
  // Reads exactly n digits and moves on only if all of them are there. With n at most 4, the int
  // cannot overflow.
  auto digits = [&](size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += n;
    return true;
  };
  auto lit = [&](char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The chain stops at the first mismatch and returns, so the fields below are all set when they
  // are read.
  if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d) || !lit('T') || !digits(2, h) ||
      !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, sec))
    return bad();
  // February has 29 here and the leap test below narrows it: 2028-02-29 passes and 2030-02-29
  // fails. The month is checked before it is used as an index.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || sec > 59)
    return bad();
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t first = at;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000 ns. After nine digits the
    // scale reaches 0.
    int64_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++at;
    }
    if (at == first) return bad();
  }
  long offset = 0;
  if (lit('Z') || lit('z')) {
    offset = 0;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    bool minus = s[at++] == '-';
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 60L + om) * 60L;
    if (minus) offset = -offset;
  } else {
    return bad();
  }
  // Text left over after the zone is refused, so "...00Zjunk" does not pass as a valid time.
  if (at != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local time zone is. They are already in range, so
  // it has nothing to roll over.
  time_t t = timegm(&tm);
  // The clock counts nanoseconds in 64 bits: a year outside about 1824 to
  // 2116 is held at that span's end, which keeps its order and leaves room
  // for differences with the present.
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() / 2;
  // The offset is subtracted to reach UTC: 01:00:00+01:00 loses 3600 seconds and 23:30:00-00:30
  // gains 1800, and both land on midnight.
  int64_t secs = static_cast<int64_t>(t) - offset;
  if (secs > kLimit) return Clock::time_point(std::chrono::seconds(kLimit));
  if (secs < -kLimit) return Clock::time_point(std::chrono::seconds(-kLimit));
  return Clock::from_time_t(secs) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

std::string CacheFolderName(std::string_view url) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 127 could give as plain char.
  for (unsigned char c : url) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct TufClient::State {
  TufOptions opts;
  std::map<std::string, TufKey> keys;  // of the trusted root
  // Together with keys and consistent this is derived from root, and trust_root replaces all of
  // them at once. Changing one alone would check files against a mixture of two roots.
  std::map<std::string, Role> roles;
  // Each is assigned after its file has passed the checks in update(). An update that fails midway
  // can leave a new timestamp beside an older snapshot and targets.
  Meta root, timestamp, snapshot, targets;
  // Set when the repository puts the version in metadata file names and the hash in target file
  // names.
  bool consistent = false;

  Clock::time_point now() const { return opts.now ? opts.now() : Clock::now(); }

  Result<std::string> fetch(const std::string& path, size_t max, std::stop_token stop, bool* not_found = nullptr) {
    HttpRequest req;
    req.url = opts.repository_url + "/" + path;
    req.timeout = opts.timeout;
    req.max_response_bytes = max;
    if (!opts.user_agent.empty()) req.headers.push_back({"User-Agent", opts.user_agent});
    auto client = opts.client ? opts.client : default_http_client();
    HB_ASSIGN_OR_RETURN(auto resp, client->send(req, stop));
    // A server may answer 403 for a file that does not exist. Callers that pass not_found treat
    // both codes as absence; for the others they are errors.
    if ((resp.status == 404 || resp.status == 403) && not_found != nullptr) {
      *not_found = true;
      return std::string();
    }
    if (resp.status != 200) return fail(errorf("fetching {}: status {}", path, resp.status));
    return std::move(resp.body);
  }

  // Parses a metadata file of the given type and checks its signatures
  // against the role's keys in the key set given.
  static Result<Meta> parse(std::string raw, std::string_view type) {
    // This step only reads the file's shape. Signatures are left to check_threshold, so the result
    // must not be relied on until that has passed.
    Meta m;
    try {
      m.doc = json::parse(raw);
      const json& s = m.doc.at("signed");
      // Without this, a file signed for one role could stand in for another when both roles share
      // keys.
      if (s.at("_type").get<std::string>() != type) return fail(errorf("{} metadata has type {}", type, quote(s.at("_type").get<std::string>())));
      m.version = s.at("version").get<int64_t>();
      HB_ASSIGN_OR_RETURN(m.expires, ParseRFC3339(s.at("expires").get<std::string>()));
      // check_threshold walks this list outside any try block, so its presence and type are
      // settled here.
      if (!m.doc.at("signatures").is_array()) return fail(Error("signatures is not a list"));
    } catch (const json::exception& e) {
      return fail(errorf("malformed {} metadata: {}", type, e.what()));
    }
    m.raw = std::move(raw);
    return m;
  }

  // Counts the role's key ids that have a valid signature over the canonical "signed" part. Keys
  // and roles are parameters, not the members, so that update_root can test one file against both
  // the old and the new root.
  static Status check_threshold(const Meta& m, std::string_view role_name, const std::map<std::string, TufKey>& keys,
                                const std::map<std::string, Role>& roles) {
    auto it = roles.find(std::string(role_name));
    if (it == roles.end()) return fail(errorf("root defines no {} role", role_name));
    const Role& role = it->second;
    std::string msg;
    HB_TRY(canonical(m.signed_(), msg));
    // A set of key ids, so a key id that signs twice counts once. With a threshold of 2, two
    // signatures under one id still give 1 and fail.
    std::set<std::string> good;
    for (const auto& sig : m.doc.at("signatures")) {
      // Malformed entries and signatures by unknown keys are passed over; they neither count nor
      // spoil the valid ones.
      if (!sig.is_object() || !sig.contains("keyid") || !sig.contains("sig")) continue;
      if (!sig["keyid"].is_string() || !sig["sig"].is_string()) continue;
      std::string id = sig["keyid"].get<std::string>();
      // Being listed in the root is not enough: the key must also be assigned to this role.
      if (std::find(role.keyids.begin(), role.keyids.end(), id) == role.keyids.end()) continue;
      auto k = keys.find(id);
      if (k == keys.end()) continue;
      if (verify_sig(k->second, msg, sig["sig"].get<std::string>())) good.insert(id);
    }
    if (static_cast<int64_t>(good.size()) < role.threshold)
      return fail(errorf("{} metadata has {} valid signatures, threshold is {}", role_name, good.size(), role.threshold));
    return ok();
  }

  // Replaces the key set, the roles and the naming mode with those of the given root. On an error
  // they are left cleared or half filled, so a root is tried on scratch variables first.
  static Status load_root_keys(const Meta& root, std::map<std::string, TufKey>& keys, std::map<std::string, Role>& roles,
                               bool& consistent) {
    keys.clear();
    roles.clear();
    try {
      const json& s = root.signed_();
      for (const auto& [id, k] : s.at("keys").items()) {
        auto key = parse_key(k);
        if (key) keys.emplace(id, std::move(*key));  // unknown schemes never count
      }
      for (const auto& [name, r] : s.at("roles").items()) {
        Role role;
        role.threshold = r.at("threshold").get<int64_t>();
        // A threshold below 1 would be met by a file with no signatures at all.
        if (role.threshold < 1) return fail(errorf("role {} has threshold {}", name, role.threshold));
        for (const auto& id : r.at("keyids")) role.keyids.push_back(id.get<std::string>());
        roles.emplace(name, std::move(role));
      }
      consistent = s.value("consistent_snapshot", false);
    } catch (const json::exception& e) {
      return fail(errorf("malformed root metadata: {}", e.what()));
    }
    return ok();
  }

  // Root metadata signed by its own root role.
  static Result<Meta> self_signed_root(std::string raw) {
    HB_ASSIGN_OR_RETURN(Meta m, parse(std::move(raw), "root"));
    // A root carries its own keys, so they are loaded into scratch maps and its signatures are
    // counted against those. The client's current keys stay untouched.
    std::map<std::string, TufKey> keys;
    std::map<std::string, Role> roles;
    bool consistent;
    HB_TRY(load_root_keys(m, keys, roles, consistent));
    HB_TRY(check_threshold(m, "root", keys, roles));
    return m;
  }

  Status trust_root(Meta m) {
    // Callers have already loaded the same file into scratch maps without error, so this should
    // not stop halfway with the members cleared.
    HB_TRY(load_root_keys(m, keys, roles, consistent));
    root = std::move(m);
    return ok();
  }

  std::string cache_path(std::string_view name) const { return opts.cache_dir + "/" + std::string(name); }

  // Returns the bytes unchecked, or nothing when the file cannot be opened. The callers verify
  // them before use.
  std::optional<std::string> read_cache(std::string_view name) const {
    std::ifstream f(cache_path(name), std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Writes a temporary file, flushes it and renames it over the old one. An interrupted write
  // therefore leaves the previous cached file intact.
  Status write_cache(std::string_view name, const std::string& data) const {
    std::string path = cache_path(name), tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errorf("writing {}: {}", tmp, std::strerror(errno)));
    size_t off = 0;
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped.
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) {
        ::close(fd);
        return fail(errorf("writing {}: {}", tmp, std::strerror(errno)));
      }
      off += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // Both names are in the same folder, so the rename replaces the old file in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errorf("renaming {}: {}", tmp, std::strerror(errno)));
    return ok();
  }

  // The version, length and hashes a parent lists for a file.
  struct FileInfo {
    int64_t version = 0;
    // -1 means that the parent lists no length, and check_hashes then skips the size test.
    int64_t length = -1;
    std::map<std::string, std::string> hashes;
  };

  static Result<FileInfo> file_info(const Meta& parent, const std::string& name) {
    FileInfo fi;
    try {
      const json& meta = parent.signed_().at("meta");
      if (!meta.contains(name)) return fail(errorf("{} metadata does not list {}", parent.signed_().at("_type").get<std::string>(), name));
      const json& e = meta.at(name);
      fi.version = e.at("version").get<int64_t>();
      if (e.contains("length")) fi.length = e.at("length").get<int64_t>();
      if (e.contains("hashes"))
        for (const auto& [alg, h] : e.at("hashes").items()) fi.hashes[alg] = h.get<std::string>();
    } catch (const json::exception& e) {
      return fail(errorf("malformed metadata listing: {}", e.what()));
    }
    return fi;
  }

  static Status check_hashes(std::string_view what, std::string_view data, int64_t length,
                             const std::map<std::string, std::string>& hashes, bool require) {
    // The length is compared first because it costs nothing; hashing follows only if it agrees.
    if (length >= 0 && static_cast<int64_t>(data.size()) != length)
      return fail(errorf("{} has {} bytes, expected {}", what, data.size(), length));
    int checked = 0;
    for (const auto& [alg, want] : hashes) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      const EVP_MD* type = alg == "sha256" ? EVP_sha256() : alg == "sha512" ? EVP_sha512() : nullptr;
      // Unknown algorithms are skipped and not counted. With require set, a file listing nothing
      // but unknown ones fails below.
      if (type == nullptr) continue;
      EVP_Digest(data.data(), data.size(), md, &n, type, nullptr);
      if (hex_encode(md, n) != to_lower(want)) return fail(errorf("{} does not match its {} hash", what, alg));
      ++checked;
    }
    if (require && checked == 0) return fail(errorf("{} has no supported hash", what));
    return ok();
  }

  Status check_expiry(const Meta& m, std::string_view role) const {
    // A file is expired at the exact instant it names, which agrees with the strict comparison in
    // Source::Current.
    if (now() >= m.expires) return fail(errorf("{} metadata expired at {}", role, m.signed_().at("expires").get<std::string>()));
    return ok();
  }

  Status update_root(std::stop_token stop) {
    for (int i = 0; i < kMaxRootRotations; ++i) {
      // Roots are followed one version at a time, since each must be signed by the one before.
      // From version 1 the client asks for 2.root.json, then 3.root.json, and stops at the first
      // that is missing.
      int64_t next = root.version + 1;
      bool missing = false;
      HB_ASSIGN_OR_RETURN(std::string raw, fetch(std::to_string(next) + ".root.json", kMaxRoot, stop, &missing));
      if (missing) break;
      HB_ASSIGN_OR_RETURN(Meta m, parse(std::move(raw), "root"));
      // Signed by the keys trusted now and by the new root's own keys.
      HB_TRY(check_threshold(m, "root", keys, roles).map_error([](Error e) { return wrap(e, "new root not signed by the trusted root"); }));
      std::map<std::string, TufKey> nkeys;
      std::map<std::string, Role> nroles;
      bool nconsistent;
      HB_TRY(load_root_keys(m, nkeys, nroles, nconsistent));
      HB_TRY(check_threshold(m, "root", nkeys, nroles).map_error([](Error e) { return wrap(e, "new root not signed by its own keys"); }));
      // The number inside the file must match the one asked for, or an older, properly signed root
      // could be served under a newer name.
      if (m.version != next) return fail(errorf("root version {} found where {} was expected", m.version, next));
      // trust_root takes the Meta over, so the bytes for the cache are copied beforehand.
      std::string raw_copy = m.raw;
      HB_TRY(trust_root(std::move(m)));
      HB_TRY(write_cache("root.json", raw_copy));
    }
    // Expiry is tested only on the last root reached. Intermediate ones may have expired long ago
    // and still lead to the current one.
    return check_expiry(root, "root");
  }

  // The cached file of a role when it still verifies with the current root.
  std::optional<Meta> trusted_cached(std::string_view file, std::string_view role) const {
    auto raw = read_cache(file);
    if (!raw) return std::nullopt;
    auto m = parse(std::move(*raw), role);
    // After a key change, a cached file signed with the old keys fails here and no longer serves
    // for comparison. Expiry is not tested, because even an expired file shows which version was
    // seen before.
    if (!m || !check_threshold(*m, role, keys, roles)) return std::nullopt;
    return std::move(*m);
  }

  Status update(std::stop_token stop) {
    HB_TRY(update_root(stop));

    // The timestamp is fetched under a fixed name, as nothing earlier in the chain gives its
    // version.
    HB_ASSIGN_OR_RETURN(std::string traw, fetch("timestamp.json", kMaxTimestamp, stop));
    HB_ASSIGN_OR_RETURN(Meta ts, parse(std::move(traw), "timestamp"));
    HB_TRY(check_threshold(ts, "timestamp", keys, roles));
    HB_ASSIGN_OR_RETURN(FileInfo snap_info, file_info(ts, "snapshot.json"));
    if (auto old = trusted_cached("timestamp.json", "timestamp")) {
      // An equal version passes, since an unchanged repository serves the same timestamp again.
      // Version 2 after version 3 fails.
      if (ts.version < old->version)
        return fail(errorf("timestamp version {} is older than the trusted version {}", ts.version, old->version));
      auto old_info = file_info(*old, "snapshot.json");
      if (old_info && snap_info.version < old_info->version)
        return fail(errorf("snapshot version {} is older than the trusted version {}", snap_info.version, old_info->version));
    }
    HB_TRY(check_expiry(ts, "timestamp"));
    // Cached before the snapshot is fetched, so this version remains the lower limit even if a
    // later step fails.
    HB_TRY(write_cache("timestamp.json", ts.raw));
    timestamp = std::move(ts);

    // With consistent naming, version 7 is fetched as "7.snapshot.json"; otherwise the plain name
    // is used.
    std::string snap_name = consistent ? std::to_string(snap_info.version) + ".snapshot.json" : "snapshot.json";
    HB_ASSIGN_OR_RETURN(std::string sraw,
                        fetch(snap_name, snap_info.length > 0 ? static_cast<size_t>(snap_info.length) : kMaxSnapshot, stop));
    // Length and hashes are optional in this listing, so none are required. The signatures and the
    // version checked next still tie the file to its role and its parent.
    HB_TRY(check_hashes("snapshot metadata", sraw, snap_info.length, snap_info.hashes, false));
    HB_ASSIGN_OR_RETURN(Meta snap, parse(std::move(sraw), "snapshot"));
    HB_TRY(check_threshold(snap, "snapshot", keys, roles));
    if (snap.version != snap_info.version)
      return fail(errorf("snapshot version {} does not match the timestamp's {}", snap.version, snap_info.version));
    // Every file in the previous snapshot must still be listed, and at no lower version. This
    // stops a new snapshot from dropping a file or taking it back.
    if (auto old = trusted_cached("snapshot.json", "snapshot")) {
      try {
        for (const auto& [name, e] : old->signed_().at("meta").items()) {
          const json& nm = snap.signed_().at("meta");
          if (!nm.contains(name)) return fail(errorf("snapshot no longer lists {}", name));
          if (nm.at(name).at("version").get<int64_t>() < e.at("version").get<int64_t>())
            return fail(errorf("{} version in snapshot is older than the trusted version", name));
        }
      } catch (const json::exception& e) {
        return fail(errorf("malformed snapshot metadata: {}", e.what()));
      }
    }
    HB_TRY(check_expiry(snap, "snapshot"));
    HB_TRY(write_cache("snapshot.json", snap.raw));
    snapshot = std::move(snap);

    HB_ASSIGN_OR_RETURN(FileInfo tinfo, file_info(snapshot, "targets.json"));
    std::string tname = consistent ? std::to_string(tinfo.version) + ".targets.json" : "targets.json";
    HB_ASSIGN_OR_RETURN(std::string graw, fetch(tname, tinfo.length > 0 ? static_cast<size_t>(tinfo.length) : kMaxTargets, stop));
    HB_TRY(check_hashes("targets metadata", graw, tinfo.length, tinfo.hashes, false));
    HB_ASSIGN_OR_RETURN(Meta tg, parse(std::move(graw), "targets"));
    HB_TRY(check_threshold(tg, "targets", keys, roles));
    // Ties the targets file to the verified snapshot: an older file with valid signatures has
    // another version and fails.
    if (tg.version != tinfo.version)
      return fail(errorf("targets version {} does not match the snapshot's {}", tg.version, tinfo.version));
    HB_TRY(check_expiry(tg, "targets"));
    HB_TRY(write_cache("targets.json", tg.raw));
    targets = std::move(tg);
    return ok();
  }
};

TufClient::TufClient(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined after State, because destroying the unique_ptr needs the complete type.
TufClient::~TufClient() = default;

Result<std::unique_ptr<TufClient>> TufClient::Create(TufOptions opts, std::stop_token stop) {
  if (opts.root.empty()) return fail(Error("no trusted root metadata"));
  while (!opts.repository_url.empty() && opts.repository_url.back() == '/') opts.repository_url.pop_back();
  auto st = std::make_unique<State>();
  st->opts = std::move(opts);
  // mkdir makes one level only, so the parent folder must exist already; Source::load creates it.
  // A folder left from an earlier run is fine.
  if (::mkdir(st->opts.cache_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errorf("creating {}: {}", st->opts.cache_dir, std::strerror(errno)));
  HB_ASSIGN_OR_RETURN(Meta boot, State::self_signed_root(st->opts.root));
  // A cached root that is newer than the configured one was verified by an
  // earlier update; start from it.
  if (auto cached = st->read_cache("root.json")) {
    // A cached root that does not parse or verify is ignored, not reported. Only a strictly higher
    // version replaces the configured one.
    auto m = State::self_signed_root(std::move(*cached));
    if (m && m->version > boot.version) boot = std::move(*m);
  }
  HB_TRY(st->trust_root(std::move(boot)));
  auto client = std::unique_ptr<TufClient>(new TufClient(std::move(st)));
  // The client is handed out only after a complete update, so Target and Expiry have all four
  // files to work with.
  HB_TRY(client->Update(stop));
  return client;
}

Status TufClient::Update(std::stop_token stop) { return s_->update(stop); }

Result<std::string> TufClient::Target(std::string_view name, std::stop_token stop) {
  std::string n(name);
  int64_t length;
  std::map<std::string, std::string> hashes;
  try {
    const json& t = s_->targets.signed_().at("targets");
    if (!t.contains(n)) return fail(errorf("target {} not found", quote(name)));
    length = t.at(n).at("length").get<int64_t>();
    for (const auto& [alg, h] : t.at(n).at("hashes").items()) hashes[alg] = h.get<std::string>();
  } catch (const json::exception& e) {
    return fail(errorf("malformed targets metadata: {}", e.what()));
  }
  // Checked before the download, and it also keeps the cast and the addition below in range.
  if (length < 0 || length > static_cast<int64_t>(kMaxTargets)) return fail(errorf("target {} is too large", quote(name)));
  std::string path = n;
  if (s_->consistent) {
    auto h = hashes.count("sha256") ? hashes["sha256"] : hashes.count("sha512") ? hashes["sha512"] : "";
    size_t slash = n.rfind('/');
    // The hash goes before the file name, not before the folders: "a/keys.json" becomes "a/", the
    // hash, then ".keys.json".
    path = slash == std::string::npos ? h + "." + n : n.substr(0, slash + 1) + h + "." + n.substr(slash + 1);
  }
  std::string escaped;
  for (const auto& seg : split(path, "/")) {
    // Refuses leading, doubled and trailing slashes as well as dot segments, which could lead the
    // request outside the targets folder.
    if (seg.empty() || seg == "." || seg == "..") return fail(errorf("target name {} is not a plain path", quote(name)));
    if (!escaped.empty()) escaped += "/";
    // Segments are escaped one at a time so that the slashes between them survive.
    escaped += CacheFolderName(seg);
  }
  // The cap is one byte above the listed length; check_hashes then enforces the exact length.
  HB_ASSIGN_OR_RETURN(std::string data, s_->fetch("targets/" + escaped, static_cast<size_t>(length) + 1, stop));
  // A target has no signature of its own. Its hash in the signed targets file is what vouches for
  // it, so at least one supported hash is required.
  HB_TRY(State::check_hashes(fmt::format("target {}", quote(name)), data, length, hashes, true));
  return data;
}

Clock::time_point TufClient::Expiry() const {
  // The chain holds only as long as its shortest-lived file: with a one-day timestamp and a root
  // valid for years, the result is a day away.
  return std::min({s_->root.expires, s_->timestamp.expires, s_->snapshot.expires, s_->targets.expires});
}

}  // namespace harbell::sentrel::trust
