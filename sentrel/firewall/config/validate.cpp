// Validation of the firewall section: the first problem, as one message that
// names its key, in a fixed order.
#include <arpa/inet.h>

#include <charconv>

#include "sentrel/firewall/config/admin_access.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/logs/process_log.h"
#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/config/schema.h"
#include "sentrel/git/source.h"
#include "sentrel/httpsource/source.h"
#include "sentrel/model/policy.h"
#include "sentrel/model/rule.h"
#include "base/format.h"
#include "base/log.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {
namespace {

// These three lists only feed the error messages. What is accepted is decided by the parsers and
// comparisons in validate(), so a new value has to be added in both places.
const std::vector<std::string> kValidActions = {"allow", "hide", "deny"};
const std::vector<std::string> kValidModes = {"normal", "hide", "report"};
const std::vector<std::string> kValidDeployments = {"standalone", "integrated"};

const std::vector<schema::Rule>& rules() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid and later checks reuse the same list.
  static const std::vector<schema::Rule> r = SchemaRules();
  return r;
}

Status checkUpstream(const UpstreamConfig& raw) {
  // The check runs on the copy that withDefaults() returns; the caller's settings stay as they
  // were, and messages quote the value from the copy.
  UpstreamConfig u = raw.withDefaults();
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"connect_timeout", &u.ConnectTimeout},
      {"response_header_timeout", &u.ResponseHeaderTimeout},
      {"body_idle_timeout", &u.BodyIdleTimeout},
  };
  for (const auto& [key, text] : fields) {
    Duration d{0};
    if (!parse_duration(*text, d)) return fail(errorf("upstream.{}: time: invalid duration {}", key, quote(*text)));
    // Zero is refused as well as negative values: "0s" parses as a duration but fails here.
    if (d.count() <= 0) return fail(errorf("upstream.{} must be positive, got {}", key, quote(*text)));
  }
  return ok();
}

// A size such as "10G": K, M, G and T in powers of 1024.
Status checkSize(std::string_view raw) {
  // Trimming and upper-casing come first, so " 10g " becomes "10G", then the number 10 with a
  // multiplier of 2^30.
  std::string text = to_upper(trim(raw));
  if (text.empty()) return fail("empty size");
  int64_t mult = 1;
  switch (text.back()) {
    case 'K': mult = int64_t{1} << 10; break;
    case 'M': mult = int64_t{1} << 20; break;
    case 'G': mult = int64_t{1} << 30; break;
    case 'T': mult = int64_t{1} << 40; break;
    default: break;
  }
  // The last character is dropped only when it was a known unit. "10X" keeps its X, fails the
  // number check below and is quoted whole in the message.
  if (mult != 1) text.pop_back();
  std::string num(trim(text));
  int64_t n = 0;
  std::string_view digits = num;
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops quietly at the first character that is no digit, so the end position must be
  // compared to refuse trailing text.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return fail(errorf("invalid size {}: strconv.ParseInt: parsing {}: invalid syntax", quote(num), quote(num)));
  }
  if (n < 0) return fail(errorf("size must be non-negative: {}", n));
  // Dividing the limit avoids the overflow that n * mult could cause. With T the largest number
  // accepted is 8388607; 8388608T would be 2^63, one more than int64_t holds.
  if (n > std::numeric_limits<int64_t>::max() / mult) return fail(errorf("invalid size {}: value out of range", quote(num)));
  return ok();
}

}  // namespace

Status validRepositoryURL(std::string_view text) {
  // Empty means the setting is not given, which is allowed.
  if (text.empty()) return ok();
  auto u = parseURL(text);
  if (!u) return fail(wrap(u.error(), "repository_url"));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    // The URL may carry a user name and password, so it is redacted before it enters the message.
    return fail(errorf("repository_url must be an http or https URL with a host, got {}", quote(redact_url(text))));
  }
  return ok();
}

bool isValidMode(std::string_view mode) { return model::ModeValid(std::string(mode)); }

std::string RouteConfig::describe() const {
  std::vector<std::string> parts;
  if (!Host.empty()) parts.push_back("host " + quote(Host));
  if (!PathPrefix.empty()) parts.push_back("path_prefix " + quote(PathPrefix));
  return join(parts, " ");
}

Status RouteConfig::Validate() const {
  HB_TRY(schema::Check(rules(), this));
  // A route may have a host alone, so an empty prefix passes; the emptiness test also guards the
  // read of the first character.
  if (!PathPrefix.empty() && PathPrefix[0] != '/') return fail("path_prefix must start with '/'");
  return ok();
}

Status RegistryConfig::Validate() const {
  // Runs first so that a blank name, a blank remote_url or an empty route list is refused before
  // the messages below quote the name.
  HB_TRY(schema::Check(rules(), this));
  std::string name(trim(Name));
  auto remote = parseURL(trim(RemoteURL));
  if (!remote) return fail(wrapf(remote.error(), "registry {}: invalid remote_url", quote(name)));
  if (remote->scheme.empty() || remote->host.empty()) {
    return fail(errorf("registry {}: remote_url must include scheme and host", quote(name)));
  }
  if (!BaseURL.empty()) {
    auto base = parseURL(BaseURL);
    if (!base) return fail(wrapf(base.error(), "registry {}: invalid base_url", quote(name)));
  }
  for (size_t i = 0; i < Routes.size(); ++i) {
    if (auto st = Routes[i].Validate(); !st) return fail(wrapf(st.error(), "registry {}: routes[{}]", quote(name), i));
  }
  return ok();
}

Status FirewallRulesetConfig::Validate() const {
  // This rule refuses an entry with more than one source, so returning right after the git check
  // skips no http check.
  HB_TRY(schema::Check(rules(), this));
  // A remote source's own settings are checked here too, so that a bad one
  // is refused with the rest of the configuration instead of passing it.
  if (Git) return git::Validate(*Git);
  if (HTTP) return httpsource::Validate(*HTTP);
  return ok();
}

// "host:port" with an IP address (or nothing, for every address) as host
// and a port from 0 to 65535, as a listener takes it.
static Status checkListenAddress(std::string_view key, std::string_view address) {
  // The last colon separates the port, since an IPv6 host holds colons itself: "[::1]:6090" splits
  // into "[::1]" and "6090".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(errorf("{} {}: missing port", key, quote(address)));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // inet_pton takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number is read into a type wider than a port, so 70000 parses and is then refused by the
  // range test.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
    return fail(errorf("{} {}: invalid port", key, quote(address)));
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (!h.empty() && inet_pton(AF_INET, h.c_str(), &v4) != 1 && inet_pton(AF_INET6, h.c_str(), &v6) != 1)
    return fail(errorf("{} {}: the host must be an IP address (such as 127.0.0.1), not a name", key, quote(address)));
  return ok();
}

// Stops at the first problem, so the order of the checks decides which message a configuration
// with several faults gets. With requireRegistries false, a standalone configuration may have no
// registries.
Status FirewallConfig::validate(bool requireRegistries) const {
  if (auto l = parseLogLevel(LogLevel); !l) return fail(l.error());
  if (!model::ParseAction(DefaultAction)) {
    return fail(errorf("unknown default_action {} (expected one of: {})", quote(DefaultAction), join(kValidActions, ", ")));
  }
  if (!Mode.empty() && !isValidMode(Mode)) {
    return fail(errorf("unknown mode {} (expected one of: {})", quote(Mode), join(kValidModes, ", ")));
  }
  if (!Deployment.empty() && Deployment != "standalone" && Deployment != "integrated") {
    return fail(errorf("unknown deployment {} (expected one of: {})", quote(Deployment), join(kValidDeployments, ", ")));
  }
  // The listener binds an address, not a name: refuse here what start-up
  // would refuse.
  if (!APIAddress.empty()) HB_TRY(checkListenAddress("api_address", APIAddress));
  // Without a token any host that reaches a non-loopback admin listener
  // could change the mode, switch rules off or start syncs.
  if (!APIAddress.empty() && APITokenEnv.empty() && !isLoopbackHost(listenHost(APIAddress))) {
    return fail(errorf("api_address {} is not a loopback address: set api_token_env to the environment variable "
                       "holding the admin token",
                       quote(APIAddress)));
  }
  // Pairing of path and size is checked before the size text is parsed below, so a path without a
  // size gets the message about the pair.
  HB_TRY(schema::Check(rules(), &Storage));
  HB_TRY(schema::Check(rules(), &Redirects.Signing));
  HB_TRY(checkUpstream(Upstream));
  HB_TRY(schema::Check(rules(), &Artifactory));
  if (!Storage.Size.empty()) {
    if (auto st = checkSize(Storage.Size); !st) return fail(wrap(st.error(), "storage.size"));
  }
  if (auto st = validRepositoryURL(NPM.Signatures.RepositoryURL); !st) {
    // The prefix is joined without a separator because the inner message already starts with the
    // key, giving "npm.signatures.repository_url ...".
    return fail(Error("npm.signatures." + st.error().message(), st.error()));
  }
  HB_TRY(schema::Check(rules(), this));
  // An empty deployment counts as standalone, so it needs registries too.
  bool standalone = Deployment.empty() || Deployment == "standalone";
  if (requireRegistries && standalone && Registries.empty()) {
    return fail("deployment=standalone requires at least one entry in registries");
  }
  // The schema check above refuses registries in an integrated deployment, so there is nothing to
  // index in that case.
  if (standalone) {
    auto r = indexRegistries(Registries);
    if (!r) return fail(r.error());
  }
  for (size_t i = 0; i < Rulesets.size(); ++i) {
    if (auto st = Rulesets[i].Validate(); !st) return fail(wrapf(st.error(), "ruleset[{}]", i));
  }
  return ok();
}

Status FirewallConfig::ValidateEmbedded() const {
  // Works on a copy, so the caller's deployment is untouched. As "integrated", the copy needs no
  // registries despite the true passed below, and is refused if it has some.
  FirewallConfig c = *this;
  c.Deployment = "integrated";
  return c.validate(true);
}

void warnUnusedRemotePaths(const log::Logger& logger, const std::vector<RegistryConfig>& registries) {
  for (const auto& reg : registries) {
    auto u = parseURL(trim(reg.RemoteURL));
    // This function only warns, so a URL that does not parse is skipped rather than reported.
    if (!u) continue;
    std::string path = u->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) continue;
    logger.warn("remote_url path is not used, clients have to send it",
                {{"registry", reg.Name}, {"remote_url", redact_url(reg.RemoteURL)}, {"path", path}});
  }
}

}  // namespace harbell::sentrel::firewall
