/*
 * Picks the key that signs rewritten download links and runs the one source of keys that registry
 * signatures are checked against. signingKey stands apart from the class: it turns configuration
 * into key bytes or falls back to the process key. For trust, configure lets useTrust merge what
 * the handlers ask and builds a single trust::Source from the result; bootTrust and RefreshTrust
 * then fill it and the getters read it. Handlers receive their getter before the source exists, so
 * both sides share a heap object whose pointer configure sets later. Nothing here locks that
 * pointer, so configure has to finish before other threads use the object.
 */
#include "sentrel/firewall/rulesets/signing_trust.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>

#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/matrixparams/matrixparams.h"

namespace harbell::sentrel::firewall {

namespace {

// Gives 0 to 15 for a digit of either case and -1 for other bytes; 'f' is 'f' - 'a' + 10 = 15.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the whole text before decoding, so the second loop can count on valid digits in pairs.
// Empty text decodes to an empty string without an error; resolveKey turns that case away
// beforehand.
Result<std::string> decodeHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // A bad byte is reported before an odd length, as it comes first in the text.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hexDigit(text[i]) < 0) {
      // Where char is signed, a byte above 0x7f is negative and would print as a huge number
      // without this cast.
      auto c = static_cast<unsigned char>(text[i]);
      std::string msg = fmt::format("invalid byte: U+{:04X}", static_cast<unsigned>(c));
      if (c >= 0x20 && c < 0x7f) msg += fmt::format(" '{}'", static_cast<char>(c));
      return fail(Error(std::move(msg)));
    }
  }
  if (text.size() % 2 != 0) return fail(Error("odd length hex string"));
  // The first digit of a pair fills the upper four bits: "ab" becomes 10 << 4 | 11 = 171.
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(hexDigit(text[i]) << 4 | hexDigit(text[i + 1])));
  return out;
}

// A key listed under two targets counts twice.
size_t countKeys(const Material& m) {
  size_t n = 0;
  for (const auto& [target, keys] : m.Keys) n += keys.size();
  return n;
}

std::string timeText(std::chrono::system_clock::time_point t) { return log::format_time(t); }

}  // namespace

// An empty string returned as success means that signing is off. With signing on, a success holds
// at least one byte, and signingKey relies on that to tell the two apart.
Result<std::string> resolveKey(const SigningConfig& signing) {
  if (!signing.Enabled) return std::string();
  if (signing.KeyEnv.empty())
    return fail(Error("firewall.redirects.signing: key_env is required when signing is enabled"));
  const char* value = std::getenv(signing.KeyEnv.c_str());
  // An empty variable would decode to an empty key, which signingKey would take for signing being
  // off, so it fails like an unset one.
  if (value == nullptr || *value == '\0')
    return fail(errorf("redirects.signing.key_env names {}, which is unset or empty", quote(signing.KeyEnv)));
  auto key = decodeHex(value);
  if (!key) return fail(wrapf(key.error(), "signing key in {} is not valid hex", signing.KeyEnv));
  return key;
}

Result<std::string> signingKey(const FirewallConfig& cfg, const log::Logger& logger) {
  auto key = resolveKey(cfg.Redirects.Signing);
  if (!key) return fail(wrap(key.error(), "signing key error"));
  // With signing off, resolveKey returns before it reads the variable, so key_env has no effect
  // beyond this warning.
  if (!cfg.Redirects.Signing.Enabled && !cfg.Redirects.Signing.KeyEnv.empty())
    logger.warn("redirects.signing.key_env is set but redirects.signing is not enabled, signing will not be applied");
  if (!key->empty()) return key;
  // Without a configured key a client could edit or drop what the firewall
  // embeds in its links (publish times, namespaces) and skip quarantine, so
  // links are signed with a key of this process: they stay valid until it
  // exits.
  static std::once_flag announced;
  // The flag is shared by all calls in the process, so just the logger of the first call to get
  // here sees the message.
  std::call_once(announced, [&] {
    logger.info("redirects.signing is not enabled, signing links with a random per-process key");
  });
  return matrixparams::ProcessKey();
}

// Whether a registry of the configuration can carry npm traffic. The
// integrated deployment learns its registries from its host later, so it
// always may; standalone, a registry with a route that does not force
// another ecosystem (or with no routes) may.
static bool mayServeNPM(const FirewallConfig& cfg) {
  if (cfg.Deployment == "integrated") return true;
  for (const auto& r : cfg.Registries) {
    if (r.Routes.empty()) return true;
    for (const auto& route : r.Routes)
      if (route.ForceEcosystem.empty() || route.ForceEcosystem == "npm") return true;
  }
  // An empty registry list ends here too, so such a standalone firewall counts as unable to carry
  // npm.
  return false;
}

// Builds its answer on the side and stops at the first failure, so an error leaves the caller's
// handlers as they were.
Result<trustUsage> useTrust(const TransformerMap& handlers, const FirewallConfig& cfg, const TrustGetter& trust) {
  trustUsage out;
  bool asked = false;
  // std::map iterates in sorted package-type order.
  for (const auto& [type, handler] : handlers) {
    out.handlers[type] = handler;
    const auto* user = handler_cast<TrustUser>(handler.get());
    if (user == nullptr) continue;
    auto answer = user->UseTrust(cfg, trust);
    if (!answer) return fail(wrapf(answer.error(), "{} signatures", type));
    // The replacement is taken before Asks is looked at, so a handler that wants no keys can still
    // swap itself.
    if (answer->Handler) out.handlers[type] = answer->Handler;
    if (!answer->Asks) continue;
    const TrustUse& use = answer->Use;
    if (auto st = validRepositoryURL(use.RepositoryURL); !st) return fail(wrapf(st.error(), "{} signatures", type));
    // The default is filled in before the comparison, so a handler that names no repository agrees
    // with one that spells out the default URL.
    std::string repo = use.RepositoryURL.empty() ? std::string(kDefaultSigstoreTUFURL) : use.RepositoryURL;
    if (asked && repo != out.use.RepositoryURL)
      return fail(errorf("signatures from more than one TUF repository are not supported: {} names {}, another "
                         "ecosystem {}",
                         type, repo, out.use.RepositoryURL));
    // Handlers may share a target if they name the same file for it. Paths are compared as text,
    // so two spellings of one path count as different files.
    for (const auto& [target, file] : use.BootKeys) {
      auto it = out.use.BootKeys.find(target);
      if (it != out.use.BootKeys.end() && it->second != file)
        return fail(errorf("{} signatures: boot keys for {} named twice: {} and {}", type, target, it->second, file));
      out.use.BootKeys[target] = file;
    }
    // Calling an empty std::function throws, so a handler that supplies no check gets one that
    // answers true.
    if (use.Verifying)
      out.verifiers[type] = use.Verifying;
    else
      out.verifiers[type] = [](const log::Logger&) { return true; };
    out.use.Targets.insert(out.use.Targets.end(), use.Targets.begin(), use.Targets.end());
    out.use.RepositoryURL = repo;
    asked = true;
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.use.Targets.begin(), out.use.Targets.end());
  out.use.Targets.erase(std::unique(out.use.Targets.begin(), out.use.Targets.end()), out.use.Targets.end());
  return out;
}

// What the key getter reaches: the source is set once, while the firewall
// is built, before any handler can ask for keys.
struct signingTrust::shared {
  std::unique_ptr<trust::Source> source;
};

signingTrust::signingTrust(log::Logger logger, Clock now)
    : logger_(std::move(logger)), now_(std::move(now)), shared_(std::make_shared<shared>()) {}

signingTrust::~signingTrust() = default;

Result<VerifierMap> signingTrust::configure(TransformerMap& handlers, std::string_view version,
                                            const FirewallConfig& cfg, const TrustConfigOption& option) {
  // The getter goes out before there is a source and answers null until one is stored below.
  auto usage = useTrust(handlers, cfg, getter());
  if (!usage) return fail(usage.error());
  // Looks at the verifiers before the npm entry may be erased below, so a missing npm registry
  // does not set off this warning.
  if (cfg.NPM.Signatures.Enabled && usage->handlers.count("npm") != 0 && usage->verifiers.count("npm") == 0)
    logger_.warn("npm signatures are not checked, since the npm transformer does not verify them");
  handlers = std::move(usage->handlers);
  if (!usage->verifiers.empty() && !mayServeNPM(cfg)) {
    // No registry can carry npm traffic: nothing would use the keys, so no
    // source is made and nothing is fetched for them.
    usage->verifiers.erase("npm");
  }
  if (!usage->verifiers.empty()) {
    trust::Config tc;
    if (!cfg.NPM.Signatures.Root.empty()) {
      std::ifstream f(cfg.NPM.Signatures.Root, std::ios::binary);
      if (!f) return fail(errorf("npm.signatures.root: open {}: {}", cfg.NPM.Signatures.Root, std::strerror(errno)));
      std::stringstream ss;
      ss << f.rdbuf();
      tc.Root = ss.str();
    }
    tc.BuiltinBoot = true;
    tc.RepositoryURL = usage->use.RepositoryURL;
    tc.CacheDir = cfg.CacheDir() + "/sigstore-tuf";
    tc.Targets = usage->use.Targets;
    tc.UserAgent = "sentrel/" + std::string(version);
    tc.Boot = usage->use.BootKeys;
    // Runs after the settings above, so the option can override each of them.
    if (option) option(tc);
    cacheRoot_ = cfg.CacheDir();
    shared_->source = std::make_unique<trust::Source>(std::move(tc), now_);
    // Read back from the source because the option may have changed the URL; RefreshTrust logs
    // this copy.
    repository_ = shared_->source->config().RepositoryURL;
  }
  return std::move(usage->verifiers);
}

// The lambda holds the shared object, not this, and looks for the source on each call, so getters
// made before configure work afterwards.
TrustGetter signingTrust::getter() const {
  std::shared_ptr<shared> s = shared_;
  return [s]() -> std::shared_ptr<const Material> { return s->source ? s->source->Current() : nullptr; };
}

std::shared_ptr<const Material> signingTrust::Trust() const {
  return shared_->source ? shared_->source->Current() : nullptr;
}

std::chrono::nanoseconds signingTrust::NextTrustRefresh() const {
  return shared_->source ? shared_->source->NextRefresh() : std::chrono::nanoseconds(0);
}

bool signingTrust::enabled() const { return shared_->source != nullptr; }

const trust::Config& signingTrust::config() const {
  // The caller gets a reference, so the empty answer has to outlive the call.
  static const trust::Config none;
  return shared_->source ? shared_->source->config() : none;
}

Status signingTrust::bootTrust() {
  if (!shared_->source) return ok();
  auto m = shared_->source->Boot();
  if (!m) return fail(wrap(m.error(), "loading boot signing keys"));
  // A success can still carry a null pointer, as when no boot files are configured; nothing is
  // logged then.
  if (*m) logger_.info("loaded boot signing keys", {{"keys", countKeys(**m)}});
  return ok();
}

// The log line is chosen by the state before the attempt, which Refresh returns with its status,
// so the first failure is loud and repeats are debug records.
Status signingTrust::RefreshTrust(std::stop_token stop) {
  if (!shared_->source) return ok();
  // The source makes its own folder but not the cache directory above it,
  // which a first start may not have yet.
  if (!cacheRoot_.empty()) ::mkdir(cacheRoot_.c_str(), 0700);
  auto [before, st] = shared_->source->Refresh(stop);
  const std::string& repo = repository_;
  if (!st) {
    const Error& err = st.error();
    int failures = before.Failures + 1;
    // Expiry is tested ahead of the failure count; otherwise keys that expire during a run of
    // failures would only show up at debug level.
    if (before.Expired && before.Boot) {
      logger_.warn("signing keys expired, the repository could not be reached to renew them, using the boot keys",
                   {{"repository", repo},
                    {"valid_until", timeText(before.ValidUntil)},
                    {"failures", failures},
                    {"err", err}});
    } else if (before.Expired) {
      logger_.error("signing keys expired, the repository could not be reached to renew them",
                    {{"repository", repo},
                     {"valid_until", timeText(before.ValidUntil)},
                     {"failures", failures},
                     {"err", err}});
    } else if (before.Failures > 0) {
      logger_.debug("signing keys still unavailable",
                    {{"repository", repo}, {"failures", failures}, {"keys_loaded", before.Loaded}, {"err", err}});
    } else if (before.Loaded) {
      logger_.warn("could not refresh signing keys, keeping the ones loaded",
                   {{"repository", repo},
                    {"loaded_at", timeText(before.LoadedAt)},
                    {"valid_until", timeText(before.ValidUntil)},
                    {"err", err}});
    } else if (before.Boot) {
      logger_.warn("could not load signing keys, using the boot keys", {{"repository", repo}, {"err", err}});
    } else {
      logger_.warn("could not load signing keys, signatures are not verified until they load; set "
                   "npm.signatures.boot_keys to a key file or npm.signatures.repository_url to a reachable "
                   "repository",
                   {{"repository", repo}, {"err", err}});
    }
    return st;
  }
  // A refresh can succeed and still leave no usable material, which is reported as a failure here.
  auto m = shared_->source->Current();
  if (!m) {
    Error err("signing keys loaded with expired metadata");
    logger_.error("could not load signing keys", {{"repository", repo}, {"err", err}});
    return fail(err);
  }
  size_t keys = countKeys(*m);
  // A first load is logged as such even after failed attempts; the failure count appears only when
  // keys had been loaded before.
  if (!before.Loaded) {
    logger_.info("loaded signing keys", {{"repository", repo}, {"keys", keys}});
  } else if (before.Failures == 0) {
    logger_.debug("refreshed signing keys", {{"repository", repo}, {"keys", keys}});
  } else {
    logger_.info("refreshed signing keys after failures",
                 {{"repository", repo}, {"keys", keys}, {"failures", before.Failures}});
  }
  return ok();
}

}  // namespace harbell::sentrel::firewall
