// The checks of each configuration section.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "src/config/validation/rules.h"
#include "src/config/validation/safety.h"
#include "src/config/validation/url.h"
#include "src/config/validation/validate.h"
#include "src/storage/config_stores.h"

namespace harbell::config {

// The lists from here to ValidLogLevels start with an empty entry, so a setting left out passes
// contains(). validValues() drops that entry again when a list is printed in an error.
const std::vector<std::string> ValidLoadBalancers = {"", "random", "fallback", "hash"};
const std::vector<std::string> ValidAuthPolicies = {"", "preflight", "ignore", "drop"};
const std::vector<std::string> ValidRemoteAuthPolicies = {"", "disabled", "if_anonymous", "always"};
const std::vector<std::string> ValidOTLPProtocols = {"", "grpc", "http/protobuf", "http/json"};
const std::vector<std::string> ValidMetricsExporters = {"", "otlp", "prometheus"};
const std::vector<std::string> ValidSamplers = {"",
                                                "always_on",
                                                "always_off",
                                                "traceidratio",
                                                "parentbased_always_on",
                                                "parentbased_always_off",
                                                "parentbased_traceidratio"};
const std::vector<std::string> ValidLogLevels = {"", "debug", "info", "warn", "warning", "error"};
// There is no empty entry here: a route that lists ecosystems has to name each one, and an empty
// name is refused as unknown.
const std::vector<std::string> RoutablePackageTypes = {
    "ansible", "apk",    "argocd-ui", "bazel",   "bower",   "cargo",       "chef",     "cocoa",
    "conan",   "conda",  "cran",      "dart",    "deb",     "git",         "git-lfs",  "github",
    "go",      "helm",   "hex",       "huggingface", "ivy", "jetbrains",   "jfrog-ui", "maven",
    "npm",     "nuget",  "oci",       "opkg",    "php",     "puppet",      "pypi",     "rpm",
    "rubygems", "sbt",   "swift",     "terraform", "vagrant", "vscode-extension"};

namespace {

// The comparison is exact and case-sensitive. A caller that wants to accept other spellings, as
// the log level check does, lowers the value first.
bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Digits with an optional fraction, optional space and an optional unit: 10, 1.5 GB and 512m
// match, while -1, .5G and 1GiB do not. The static is built on the first call and shared from then
// on, as compiling a std::regex is costly.
const std::regex& byteSizePattern() {
  static const std::regex re(R"(^\d+(\.\d+)?\s*[bBkKmMgGtT]?[bB]?$)");
  return re;
}
// A number followed directly by the sign, such as 75% or 12.5%; unlike in a byte size, no space
// may stand in between.
const std::regex& percentagePattern() {
  static const std::regex re(R"(^\d+(\.\d+)?%$)");
  return re;
}
bool isByteSize(const std::string& s) { return std::regex_match(s, byteSizePattern()); }

bool set_has(const KeySet& s, std::string_view k) { return s.find(k) != s.end(); }

// Whole seconds this process turns into a clock duration of its own.
Status checkSeconds(std::string_view key, int64_t secs) {
  // Tests the upper bound alone. A negative number passes, so callers that must refuse one, such
  // as validateOTLPEndpoint, do it before they get here.
  if (static_cast<double>(secs) > kMaxDurationSeconds) {
    return fail(errorf("{} must be at most {} seconds (got {})", key, format_g(kMaxDurationSeconds), secs));
  }
  return ok();
}

// ---- engine parameters ----------------------------------------------------

const std::set<std::string, std::less<>> kSkipStringValidation = {
    "debug", "experimental", "feature", "bsl_mask", "pool_req", "pool_sess", "pool_sslbuffer", "pool_bbo",
    "tls_ocsp_dir", "h2_rxbuf_storage"};

// The parameters this process turns into time limits of its own.
const std::set<std::string, std::less<>> kOwnDurations = {"cli_timeout", "startup_timeout", "shutdown_delay"};

// Visitor for the fields of ParamsConfig. It judges the fields named in given, leaves the others
// alone, and picks the rule at compile time from the field's type. The caller has to start status
// as ok, keep the given set alive during the visit and read status afterwards.
struct ParamsCheck {
  const KeySet* given;
  Status status;

  template <class T>
  void operator()(T& f, const Field& d) {
    // A failure already in status stops further work, so a later field cannot replace the first
    // error.
    if (!status || d.key.empty() || d.key == "-" || !set_has(*given, d.key)) return;
    std::string key(d.key);
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
      // Widening int to int64_t lets one set of comparisons serve both types. Negatives go first,
      // so gzip_level and max_bcl_handling need just an upper bound below, whereas gzip_memlevel
      // also has to refuse 0.
      int64_t v = f;
      if (v < 0) {
        status = fail(errorf("parameter {} must not be negative (got {})", key, v));
      } else if (key == "gzip_level" && v > 9) {
        status = fail(errorf("parameter {} must be between 0 and 9 (got {})", key, v));
      } else if (key == "gzip_memlevel" && (v < 1 || v > 9)) {
        status = fail(errorf("parameter {} must be between 1 and 9 (got {})", key, v));
      } else if (key == "max_bcl_handling" && v > 2) {
        status = fail(errorf("parameter {} must be between 0 and 2 (got {})", key, v));
      }
    } else if constexpr (std::is_same_v<T, double>) {
      // The decoder has refused NaN and infinities already.
      if (f < 0) {
        status = fail(errorf("parameter {} must not be negative (got {})", key, format_g(f)));
      } else if (kOwnDurations.count(key) != 0 && !duration_from_seconds(f)) {
        // Reached for the keys in kOwnDurations when duration_from_seconds cannot turn the value
        // into a duration. Other floating-point parameters get no upper limit in this visitor.
        status = fail(errorf("parameter {} must be at most {} seconds (got {})", key, format_g(kMaxDurationSeconds),
                             format_g(f)));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      // memory_target may be a size or a percentage, so 2G and 75% both pass. The other checked
      // strings accept just the byte size form.
      if (key == "memory_target") {
        if (!isByteSize(f) && !std::regex_match(f, percentagePattern())) {
          status = fail(errorf("parameter {} must be a valid byte size or percentage (got {})", key, quote(f)));
        }
      } else if (kSkipStringValidation.count(key) == 0 && !isByteSize(f)) {
        // A string parameter is taken for a byte size unless kSkipStringValidation names it. A new
        // string parameter with another meaning has to be added to that set, or its values are
        // refused here.
        status = fail(errorf("parameter {} must be a valid byte size (got {})", key, quote(f)));
      }
    }
  }
  // Fields visited with a third argument get the same checks; the extra argument is ignored.
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) {
    (*this)(f, d);
  }
};

// Every given string parameter travels on one admin command line.
struct ParamsLineCheck {
  const KeySet* given;
  Status status;
  template <class T>
  void operator()(T& f, const Field& d) {
    if constexpr (std::is_same_v<T, std::string>) {
      // kSkipStringValidation is not consulted, so strings exempt from the byte size rule are
      // covered here too. As in ParamsCheck, the first error is the one that stays.
      if (status && set_has(*given, d.key)) status = safety::line(std::string("parameter ") + std::string(d.key), f);
    }
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) {
    (*this)(f, d);
  }
};

Status validateListener(std::string_view address, int64_t port) {
  if (port > 65535 || port < 0) return fail(errorf("port must be between 0 and 65535 (got {})", port));
  if (address.find(':') != std::string_view::npos) {
    std::string host, p;
    auto st = urlcheck::split_host_port(address, host, p);
    // Unbracketed IPv6 such as ::1 ends here, since its last group cannot be told from a port.
    // Other split errors are let through and lead to ok.
    if (!st && is(st.error(), urlcheck::kTooManyColons)) {
      return fail(errorf(
          "address {} contains multiple colons; IPv6 addresses must be enclosed in brackets (e.g. [::1] or "
          "[::1]:8080)",
          quote(address)));
    }
    if (st && port > 0) {
      return fail(errorf("address {} already contains a port, remove the port from address or set port to 0",
                         quote(address)));
    }
  }
  return ok();
}

// Shared by the metrics, tracing and logs sections, with component as the prefix in messages. An
// empty endpoint skips the URL check, but protocol and interval are still judged.
Status validateOTLPEndpoint(const std::string& endpoint, const std::string& protocol, int64_t interval,
                            std::string_view component) {
  if (!endpoint.empty()) HB_TRY(validateURLHostname(endpoint, endpoint, std::string(component) + " endpoint"));
  if (!contains(ValidOTLPProtocols, protocol)) {
    return fail(errorf("{} protocol {} is invalid (valid: {})", component, quote(protocol),
                       validValues(ValidOTLPProtocols)));
  }
  if (interval < 0) return fail(errorf("{} export_interval must not be negative (got {})", component, interval));
  return checkSeconds(std::string(component) + " export_interval", interval);
}

// The flag positive decides about zero: with true the value must be above 0, with false 0 passes
// too. A key that is not in SetFields is not judged, so a default cannot cause an error about
// something that was not configured.
Status checkTTL(const RegistryConfig& r, std::string_view key, double v, bool positive) {
  if (!set_has(r.SetFields, key)) return ok();
  if (positive && v <= 0) return fail(errorf("{} must be positive seconds (got {})", key, format_g(v)));
  if (!positive && v < 0) return fail(errorf("{} must not be negative seconds (got {})", key, format_g(v)));
  return ok();
}

struct EcosystemRoute {
  std::string glob, ecosystem;
  // std::set and std::map treat two keys as equal when neither sorts before the other, so each
  // member that makes a route distinct has to take part in this comparison.
  bool operator<(const EcosystemRoute& o) const {
    return std::tie(glob, ecosystem) < std::tie(o.glob, o.ecosystem);
  }
  std::string String() const {
    if (!glob.empty()) return fmt::format("ecosystem {} with glob {}", quote(ecosystem), quote(glob));
    return fmt::format("ecosystem {}", quote(ecosystem));
  }
};

Status validatePolicy(const RemoteAuthConfig& a) {
  if (!contains(ValidRemoteAuthPolicies, a.Policy)) {
    return fail(errorf("invalid policy {} (valid: {})", quote(a.Policy), validValues(ValidRemoteAuthPolicies)));
  }
  return ok();
}

}  // namespace

// Declared early because the cluster check calls it above its definition, which sits next to the
// remote check it builds on.
static Status validatePeer(const RemoteConfig& c);

// ---- shared helpers --------------------------------------------------------

std::string validValues(const std::vector<std::string>& values) {
  // Leaves out the entry that marks an unset value, so ValidLoadBalancers prints as random,
  // fallback, hash.
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!v.empty()) out.push_back(v);
  }
  return join(out, ", ");
}

Status validateURLHostname(std::string_view parse_url, std::string_view display_url, std::string_view label) {
  auto u = urlcheck::parse(parse_url);
  std::string shown = urlcheck::redacted(display_url);
  if (!u) {
    // The reader's finding quotes the URL; never with its password.
    std::string finding = u.error().message();
    std::string quoted = quote(parse_url), safe = quote(urlcheck::redacted(parse_url));
    // The search uses the quoted form because that is how the finding holds the URL. If the text
    // is not found, the finding stays as it is.
    if (size_t at = finding.find(quoted); at != std::string::npos) finding.replace(at, quoted.size(), safe);
    return fail(wrap(Error(finding), fmt::format("{} {} is not a valid URL", label, quote(shown))));
  }
  if (u->hostname().empty()) return fail(errorf("{} {} is missing a hostname", label, quote(shown)));
  return ok();
}

// The name must not be empty, because front() and back() below are undefined on an empty view. The
// BCL and registry checks test for that before they call.
Status validateGroupName(std::string_view name) {
  static const std::regex valid("^[a-z0-9-]+$");
  if (name.size() > 63) return fail(errorf("name must not exceed 63 characters (got {})", name.size()));
  if (name.front() == '-' || name.back() == '-') return fail("name cannot start or end with a hyphen");
  // Reserved names and allowed characters are tested on a lowered copy, so Root is refused like
  // root, and My-Group passes although the pattern lists lower-case letters.
  std::string lower = to_lower(name);
  if (lower == "other" || lower == "root") return fail(errorf("name {} is reserved", quote(name)));
  if (!std::regex_match(lower, valid)) return fail("name contains invalid characters (allowed: a-z, 0-9, -)");
  return ok();
}

Status validateBaseURL(std::string_view url) {
  auto u = urlcheck::parse(url);
  if (!u) return fail(wrap(u.error(), fmt::format("base_url {} is not a valid URL", quote(url))));
  // URL syntax also allows references without a scheme, such as //example.com/path, so a
  // successful parse alone does not show that one was given.
  if (u->scheme.empty()) return fail(errorf("base_url {} is missing a scheme (e.g. https://)", quote(url)));
  return safety::quoted("base_url", url);
}

// ---- harbell ---------------------------------------------------------------

Status Validate(const HarbellConfig& c) {
  // Lowering first makes INFO as good as info. The message still prints the level as it was
  // written.
  std::string level = to_lower(c.LogLevel);
  if (!contains(ValidLogLevels, level)) {
    return fail(errorf("invalid log_level: {} (valid: {})", c.LogLevel, validValues(ValidLogLevels)));
  }
  if (auto st = checkRules(c.ConfigWatch); !st) return fail(wrap(st.error(), "config_watch"));
  // The key interval alone would not say which section it belongs to, so the error is wrapped with
  // the section name.
  if (auto st = checkSeconds("interval", c.ConfigWatch.Interval); !st) return fail(wrap(st.error(), "config_watch"));
  // Generation paths below the work directory travel as unquoted admin arguments.
  return safety::argument("work_dir", c.WorkDir);
}

// ---- brumel ----------------------------------------------------------------

Status Validate(const ParamsConfig& c) {
  // Two passes over the same fields: this one judges values by type, the next one judges strings
  // as part of a command line. The second runs after the first has passed, so a value error is
  // reported ahead of a line error.
  ParamsCheck check{&c.SetFields, ok()};
  // The cast lets visit run on a const configuration. Both visitors just read the fields they are
  // handed, so c stays unchanged; a visitor that writes must not be used this way.
  const_cast<ParamsConfig&>(c).visit(check);
  HB_TRY(check.status);
  ParamsLineCheck lines{&c.SetFields, ok()};
  const_cast<ParamsConfig&>(c).visit(lines);
  return lines.status;
}

Status Validate(const HTTPConfig& c) { return validateListener(c.Address, c.Port); }

Status Validate(const HTTPSConfig& c) {
  HB_TRY(validateListener(c.Address, c.Port));
  for (size_t i = 0; i < c.Certificates.size(); ++i) {
    // Positions count from 1 in this message, so the first entry is certificate 1.
    if (auto st = Validate(c.Certificates[i]); !st) return fail(wrapf(st.error(), "certificate {}", i + 1));
  }
  return ok();
}

Status Validate(const CertificateConfig& c) {
  // Comes ahead of checkRules so that an entry naming no source at all gets the message that lists
  // the choices.
  if (c.Combined.empty() && c.SelfSigned.empty() && c.Cert.empty() && c.PrivateKey.empty()) {
    return fail("must specify combined, cert+private_key, or self_signed");
  }
  HB_TRY(checkRules(c));
  HB_TRY(safety::argument("combined", c.Combined));
  HB_TRY(safety::argument("cert", c.Cert));
  HB_TRY(safety::argument("private_key", c.PrivateKey));
  return safety::host_name("self_signed", c.SelfSigned);
}

Status Validate(const StoreConfig& c) {
  if (c.Name.empty()) return fail("name cannot be empty");
  // This is a suffix test: main_store is refused, while store_main passes.
  if (ends_with(c.Name, "_book") || ends_with(c.Name, "_store")) {
    return fail(errorf("name cannot end with '_book' or '_store' (reserved): {}", c.Name));
  }
  if (c.Path.empty()) return fail("path cannot be empty");
  if (c.Size.empty()) return fail("size cannot be empty");
  if (!isByteSize(c.Size)) return fail(errorf("size must be a valid byte size (got {})", quote(c.Size)));
  if (!c.BookSize.empty() && !isByteSize(c.BookSize)) {
    return fail(errorf("book_size must be a valid byte size (got {})", quote(c.BookSize)));
  }
  // These values are written unescaped into the storage engine's configuration.
  HB_TRY(safety::storage_value("name", c.Name));
  HB_TRY(safety::storage_value("path", c.Path));
  HB_TRY(safety::storage_value("book_path", c.BookPath));
  return safety::storage_name("category", c.Category);
}

Status Validate(const StorageConfig& c) {
  std::set<std::string> seen;
  for (size_t i = 0; i < c.Stores.size(); ++i) {
    const auto& s = c.Stores[i];
    // A store is checked before its name enters the set, so an empty or reserved name is reported
    // as such and not as a duplicate.
    if (auto st = Validate(s); !st) return fail(wrapf(st.error(), "store {} ({})", i + 1, quote(s.Name)));
    if (!seen.insert(s.Name).second) return fail(errorf("duplicate store name found: {}", s.Name));
  }
  // The storage manager's own refusals of what would break kessa4.conf.
  HB_TRY(storage::ValidateStorageValues(storage::StoreConfigsFrom(c.Stores), c.DefaultCategory));
  HB_TRY(checkRules(c));
  // The default must equal the category of at least one store. With no stores any_of yields false,
  // so a default category set on its own is refused.
  if (!c.DefaultCategory.empty()) {
    bool found = std::any_of(c.Stores.begin(), c.Stores.end(),
                             [&](const StoreConfig& s) { return s.Category == c.DefaultCategory; });
    if (!found) return fail(errorf("default_category {} does not match any store category", quote(c.DefaultCategory)));
  }
  return ok();
}

Status Validate(const BCLRouteConfig& c) {
  HB_TRY(checkRules(c));
  if (!c.Path.empty() && c.Path[0] != '/' && c.Path[0] != '*') {
    return fail(errorf("path {} never matches, a path starts with /", quote(c.Path)));
  }
  for (const std::string* p : {&c.Host, &c.Path}) {
    // The unsigned type matters twice: std::isspace is undefined for most negative values, and a
    // signed byte of 0x80 or above would compare below 0x20 and be taken for a control character.
    // As written, the bytes of non-ASCII UTF-8 text arrive as 128 to 255.
    for (unsigned char ch : *p) {
      if (ch == '"' || std::isspace(ch) || ch < 0x20 || ch == 0x7f) {
        return fail(errorf("pattern {} cannot contain quotes, whitespace or control characters", quote(*p)));
      }
    }
    if (auto st = urlcheck::check_glob(*p); !st) {
      return fail(wrap(st.error(), fmt::format("invalid glob pattern {}", quote(*p))));
    }
  }
  return ok();
}

Status Validate(const BCLConfig& c) {
  if (c.Name.empty()) return fail("name is required");
  HB_TRY(validateGroupName(c.Name));
  if (c.Path.empty()) return fail("path is required");
  for (const auto& p : c.IncludePaths) {
    if (p.empty()) return fail("include_paths entry cannot be empty");
  }
  for (size_t i = 0; i < c.Routes.size(); ++i) {
    if (auto st = Validate(c.Routes[i]); !st) return fail(wrapf(st.error(), "route {}", i + 1));
  }
  if (c.Routes.empty() && !c.Default) {
    log::warn("bcl has no routes and is not the default, so only extra_root_bcl can send requests to it",
              {{"bcl", c.Name}, {"label", "label_" + c.Name}});
  }
  // Program paths end up in include statements of the generated programs.
  HB_TRY(safety::quoted("path", c.Path));
  // The index goes into the label handed to safety::quoted so the entry can be identified. It
  // counts from 0, unlike the route numbers above.
  for (size_t i = 0; i < c.IncludePaths.size(); ++i) {
    HB_TRY(safety::quoted(fmt::format("include_paths[{}]", i), c.IncludePaths[i]));
  }
  return ok();
}

Status Validate(const BrumelConfig& c) {
  if (c.AdminPort == 0) return fail("admin_port must be non-zero");
  if (auto st = Validate(c.Params); !st) return fail(wrap(st.error(), "brumel params error"));
  for (size_t i = 0; i < c.HTTP.size(); ++i) {
    const auto& l = c.HTTP[i];
    if (auto st = Validate(l); !st) {
      // The inner error does not say which listener it is about. The prefix adds position, address
      // and port, for example HTTP listener 2 (address="localhost" port=70000).
      return fail(wrapf(st.error(), "HTTP listener {} (address={} port={})", i + 1, quote(l.Address), l.Port));
    }
  }
  for (size_t i = 0; i < c.HTTPS.size(); ++i) {
    const auto& l = c.HTTPS[i];
    if (auto st = Validate(l); !st) {
      return fail(wrapf(st.error(), "HTTPS listener {} (address={} port={})", i + 1, quote(l.Address), l.Port));
    }
  }
  HB_TRY(Validate(c.Storage));
  // Validate(c.Storage) has already tied the default to an existing store category. This step adds
  // the naming rule and gives the full key path for the message.
  if (!c.Storage.DefaultCategory.empty()) {
    HB_TRY(safety::storage_name("brumel.storage.default_category", c.Storage.DefaultCategory));
  }
  for (const auto& b : c.BCLs) {
    if (auto st = Validate(b); !st) return fail(wrapf(st.error(), "bcl {}", quote(b.Name)));
  }
  return ok();
}

// ---- acme, otel, cluster -----------------------------------------------------

Status Validate(const ACMEConfig& c) {
  // Without domains the section counts as off, and the remaining settings are not looked at.
  if (c.Domains.empty()) return ok();
  HB_TRY(checkSeconds("fetch_timeout_sec", c.FetchTimeoutSec));
  static const std::set<std::string> kNamed = {"prod", "production", "stage", "staging"};
  // The four names skip the URL test. Another value has to parse and carry both a scheme and a
  // host, so a bare acme.example.com is refused.
  if (kNamed.count(c.CAServer) == 0) {
    auto u = urlcheck::parse(c.CAServer);
    if (!u) return fail(wrap(u.error(), fmt::format("ca_server {} is not a valid URL", quote(c.CAServer))));
    if (u->scheme.empty() || u->host.empty()) {
      return fail(errorf("ca_server {} must be a valid URL with scheme and hostname, or one of: production, staging",
                         quote(c.CAServer)));
    }
  }
  return checkRules(c);
}

Status Validate(const OTelConfig& c) {
  if (!c.Endpoint.empty()) HB_TRY(validateURLHostname(c.Endpoint, c.Endpoint, "endpoint"));
  {
    const auto& m = c.Metrics;
    // The chain below ends at the first failure and leaves it in st, so a single wrap at the end
    // adds the section name whichever check failed.
    Status st = ok();
    if (!contains(ValidMetricsExporters, m.Exporter)) {
      st = fail(errorf("exporter {} is invalid (valid: {})", quote(m.Exporter), validValues(ValidMetricsExporters)));
    } else if (m.ScrapeInterval < 0) {
      st = fail(errorf("metrics scrape_interval must not be negative (got {})", m.ScrapeInterval));
    } else if (st = checkSeconds("metrics scrape_interval", m.ScrapeInterval); st) {
      // Reached when the assignment in the condition above has left st ok. If checkSeconds fails,
      // the chain ends there with its error still in st.
      st = validateOTLPEndpoint(m.Endpoint, m.Protocol, m.ExportInterval, "metrics");
    }
    if (!st) return fail(wrap(st.error(), "metrics"));
  }
  {
    const auto& t = c.Tracing;
    Status st = validateOTLPEndpoint(t.Endpoint, t.Protocol, t.ExportInterval, "tracing");
    // The later tests ask for st first, so an earlier error is kept and not overwritten. The
    // sampler settings exist for tracing alone and therefore follow the shared check.
    if (st && !contains(ValidSamplers, t.Sampler)) {
      st = fail(errorf("invalid sampler: {} (valid: {})", t.Sampler, validValues(ValidSamplers)));
    }
    // Both ends are allowed: 0 and 1 pass, 1.01 is refused.
    if (st && (t.SamplerArg < 0 || t.SamplerArg > 1)) {
      st = fail(errorf("sampler_arg must be between 0.0 and 1.0, got: {}", format_f(t.SamplerArg)));
    }
    if (!st) return fail(wrap(st.error(), "tracing"));
  }
  if (auto st = validateOTLPEndpoint(c.Logs.Endpoint, c.Logs.Protocol, c.Logs.ExportInterval, "logs"); !st) {
    return fail(wrap(st.error(), "logs"));
  }
  return ok();
}

Status Validate(const AwsConfig& c) {
  std::set<std::string> keys;
  for (size_t i = 0; i < c.Tags.size(); ++i) {
    const auto& k = c.Tags[i].Key;
    if (k.empty()) return fail(errorf("tags[{}]: key cannot be empty", i));
    // insert() returns false in second when the key was there already. The comparison is
    // case-sensitive, so Role and role may both appear.
    if (!keys.insert(k).second) return fail(errorf("tags[{}]: duplicate key {}", i, quote(k)));
  }
  // 0 is refused here, unlike for the export intervals, where it passes.
  if (c.Interval <= 0) return fail(errorf("interval must be greater than 0, got {}", c.Interval));
  return checkSeconds("interval", c.Interval);
}

Status Validate(const DiscoveryConfig& c) {
  if (c.Aws) {
    if (auto st = Validate(*c.Aws); !st) return fail(wrap(st.error(), "aws config is invalid"));
  }
  return ok();
}

Status Validate(const ClusterConfig& c) {
  // Discovery may be unset, so it is tested before it is dereferenced. A section that is present
  // but not enabled does not count as a way to find peers.
  bool discovery = c.Discovery && c.Discovery->Enabled;
  // With no peer group, no peers and no enabled discovery the cluster is off, and tokens and
  // replicas are not looked at.
  if (c.PeerGroup.URL.empty() && c.Peers.empty() && !discovery) return ok();
  HB_TRY(checkRules(c));
  if (!c.PeerGroup.URL.empty()) {
    if (auto st = validatePeer(c.PeerGroup); !st) return fail(wrap(st.error(), "peer_group"));
  }
  std::map<std::string, size_t> labels;
  for (size_t i = 0; i < c.Peers.size(); ++i) {
    const auto& p = c.Peers[i];
    // Redacted up front because a rejected URL may be the very one that carries a password, and
    // this text ends up in the error.
    std::string shown = quote(urlcheck::redacted(p.URL));
    if (auto st = validatePeer(p); !st) return fail(wrapf(st.error(), "peer {} ({})", i + 1, shown));
    // BCLLabel gets the 1-based position. Comparing generated labels instead of names also catches
    // two different names that lead to the same label.
    std::string label = p.BCLLabel(static_cast<int>(i + 1));
    if (!labels.emplace(label, i).second) {
      return fail(errorf("peer {} ({}): name collides with another peer (both generate {})", i + 1, shown,
                         quote(label)));
    }
  }
  // Once the cluster counts as configured, a discovery section is checked whether or not it is
  // enabled.
  if (c.Discovery) {
    if (auto st = Validate(*c.Discovery); !st) return fail(wrap(st.error(), "discovery"));
  }
  if (c.Token.empty()) log::warn("cluster is configured without a token, all nodes will use a shared default token");
  for (size_t i = 0; i < c.ExtraTokens.size(); ++i) {
    if (c.ExtraTokens[i].empty()) return fail(errorf("extra_tokens[{}] is empty", i));
  }
  if (c.StorageReplicas < 0) return fail(errorf("storage_replicas must not be negative (got {})", c.StorageReplicas));
  // Tokens are written into the generated cluster program; secrets, so no value in the message.
  HB_TRY(safety::secret("token", c.Token));
  for (size_t i = 0; i < c.ExtraTokens.size(); ++i) {
    HB_TRY(safety::secret(fmt::format("extra_tokens[{}]", i), c.ExtraTokens[i]));
  }
  return ok();
}

// ---- remotes -----------------------------------------------------------------

Status Validate(const ProbeConfig& c) {
  const auto& s = c.SetFields;
  // A probe without a URL is off unless it is TCP-only, so its numbers are not judged. Past this
  // line a probe that is not TCP-only has a non-empty URL, which the read of URL[0] below depends
  // on.
  if (!c.TCPOnly && c.URL.empty()) return ok();
  if (!c.TCPOnly && c.URL[0] != '/') {
    return fail(errorf("probe URL must be an absolute path starting with '/' (got {})", quote(c.URL)));
  }
  // The set_has tests here and below limit the checks to values that were given, so a field left
  // at 0 is not taken for a wrong setting.
  if (set_has(s, "interval") && c.Interval <= 0) {
    return fail(errorf("probe interval must be a positive number of seconds (got {})", format_g(c.Interval)));
  }
  if (set_has(s, "timeout") && c.Timeout <= 0) {
    return fail(errorf("probe timeout must be a positive number of seconds (got {})", format_g(c.Timeout)));
  }
  if (set_has(s, "expected_response") && (c.ExpectedResponse < 100 || c.ExpectedResponse > 599)) {
    return fail(errorf("probe expected_response must be a valid HTTP status code (100-599, got {})",
                       c.ExpectedResponse));
  }
  if (set_has(s, "window") && c.Window <= 0) {
    return fail(errorf("probe window must be a positive number of health check results (got {})", c.Window));
  }
  if (set_has(s, "threshold") && c.Threshold <= 0) {
    return fail(errorf("probe threshold must be a positive number of successful checks (got {})", c.Threshold));
  }
  // Works on the values and not on SetFields, so a threshold is also held against a window that
  // was not given, provided that window is above 0. Window 8 with threshold 8 passes; threshold 9
  // could not be reached and is refused.
  if (c.Window > 0 && c.Threshold > c.Window) {
    return fail(errorf("probe threshold ({}) must not exceed window ({})", c.Threshold, c.Window));
  }
  // The probe path is written into the request line the engine sends.
  return safety::argument("probe URL", c.URL);
}

// A cluster peer shares the remote record but has no remote_auth: the
// peers of a cluster authenticate each other with cluster.token.
static Status validatePeer(const RemoteConfig& c) {
  if (!c.URL.empty()) {
    std::string parsed = c.URL.find("://") == std::string::npos ? "http://" + c.URL : c.URL;
    auto u = urlcheck::parse(parsed);
    // Tested ahead of Validate(c), which also refuses user info but points to remote_auth, a
    // setting peers do not have. An empty URL or one that does not parse is passed on and reported
    // there.
    if (u && u->has_userinfo) {
      return fail(errorf("peer URL {} must not carry a user name or password, peers authenticate with cluster.token",
                         quote(urlcheck::redacted(c.URL))));
    }
  }
  return Validate(c);
}

Status Validate(const RemoteConfig& c) {
  const auto& s = c.SetFields;
  if (c.URL.empty()) return fail("remote URL cannot be empty");
  // This form is for the URL reader alone. Messages and the final quoting check use c.URL as
  // configured.
  std::string parsed = c.URL.find("://") == std::string::npos ? "http://" + c.URL : c.URL;
  HB_TRY(validateURLHostname(parsed, c.URL, "remote URL"));
  if (set_has(s, "priority") && c.Priority < 0) {
    return fail(errorf("remote priority must not be negative (got {})", c.Priority));
  }
  if (set_has(s, "weight") && c.Weight < 0) {
    return fail(errorf("remote weight must not be negative (got {})", format_g(c.Weight)));
  }
  if (set_has(s, "dns_ttl") && c.DnsTTL < 0) {
    return fail(errorf("remote dns_ttl must not be negative seconds (got {})", format_g(c.DnsTTL)));
  }
  // Same length, hyphen and character rules as in validateGroupName, but without the reserved
  // names, so a remote may be called root or other.
  if (!c.Name.empty()) {
    static const std::regex valid("^[a-z0-9-]+$");
    if (c.Name.size() > 63) return fail(errorf("name must not exceed 63 characters (got {})", c.Name.size()));
    if (c.Name.front() == '-' || c.Name.back() == '-') return fail("name cannot start or end with a hyphen");
    if (!std::regex_match(to_lower(c.Name), valid)) {
      return fail("name contains invalid characters (allowed: a-z, 0-9, -)");
    }
  }
  HB_TRY(Validate(c.Probe));
  // Credentials in a URL would be written into generated programs and shown
  // wherever the URL is; they belong in remote_auth.
  auto u = urlcheck::parse(parsed);
  // The same text has already passed validateURLHostname above, so a parse failure does not slip
  // by here unreported.
  if (u && u->has_userinfo) {
    return fail(errorf("remote URL {} must not carry a user name or password, use remote_auth",
                       quote(urlcheck::redacted(c.URL))));
  }
  return safety::quoted("remote URL", c.URL);
}

Status Validate(const RemoteAuthConfig& c) {
  // With no credential field set there is nothing but the policy to judge. One field alone is
  // enough to bring in the checks below.
  if (c.Username.empty() && c.PasswordEnv.empty() && c.PasswordFile.empty()) return validatePolicy(c);
  HB_TRY(checkRules(c));
  if (!c.PasswordFile.empty() && c.PasswordFile[0] != '/') {
    return fail(errorf("password_file {} must be an absolute path", quote(c.PasswordFile)));
  }
  if (c.PasswordFile.find_first_of("*?[\\") != std::string::npos) {
    return fail(errorf("password_file {} must not contain *, ?, [ or \\", quote(c.PasswordFile)));
  }
  for (const std::string* v : {&c.Username, &c.PasswordEnv, &c.PasswordFile}) {
    // Looks for three double quotes in a row; a single one is let through by this loop.
    if (v->find("\"\"\"") != std::string::npos) {
      return fail("username, password_env and password_file must not contain \"\"\"");
    }
  }
  // In HTTP Basic credentials the first colon ends the user name: user a:b with password c would
  // be read back as user a with password b:c.
  if (c.Username.find(':') != std::string::npos) return fail("username must not contain \":\"");
  HB_TRY(validatePolicy(c));
  HB_TRY(safety::line("username", c.Username));
  HB_TRY(safety::line("password_env", c.PasswordEnv));
  return safety::line("password_file", c.PasswordFile);
}

// ---- virtual registry ----------------------------------------------------------

Status Validate(const RouteConfig& c) {
  // Unset and empty differ: a route without ecosystems needs a glob, while an ecosystems list that
  // is present but empty is an error.
  if (c.Ecosystems) {
    if (c.Ecosystems->empty()) return fail("ecosystems cannot be empty");
    for (const auto& e : *c.Ecosystems) {
      if (!contains(RoutablePackageTypes, e)) {
        return fail(errorf("unknown ecosystem {}, must be one of: {}", quote(e), join(RoutablePackageTypes, ", ")));
      }
    }
    // Ecosystems alone make a complete route. When a glob is given as well, it still has to pass
    // the checks below.
    if (c.Glob.empty()) return ok();
  }
  if (c.Glob.empty()) return fail("glob pattern cannot be empty");
  if (auto st = urlcheck::check_glob(c.Glob); !st) {
    return fail(wrap(st.error(), fmt::format("invalid glob pattern {}", quote(c.Glob))));
  }
  return safety::quoted("glob", c.Glob);
}

Status Validate(const RegistryConfig& r) {
  const auto& s = r.SetFields;
  if (!r.Name.empty()) HB_TRY(validateGroupName(r.Name));
  if (!contains(ValidLoadBalancers, r.LoadBalancer)) {
    return fail(errorf("invalid load_balancer {} (valid: {})", quote(r.LoadBalancer), validValues(ValidLoadBalancers)));
  }
  if (!contains(ValidAuthPolicies, r.AuthPolicy)) {
    return fail(errorf("invalid auth_policy {} (valid: {})", quote(r.AuthPolicy), validValues(ValidAuthPolicies)));
  }
  for (int64_t code : r.RetryStatuses) {
    // Tested before the range because both codes lie between 400 and 499 and would pass it.
    if (code == 401 || code == 407) {
      return fail(errorf("retry_statuses must not contain {}, the challenge has to reach the client", code));
    }
    if (code < 400 || code > 499) {
      return fail(errorf("invalid retry_statuses entry {} (valid: 400-499 except 401 and 407)", code));
    }
  }
  if (set_has(s, "retry_statuses") && !r.RetryStatuses.empty() && r.Remotes.size() < 2) {
    log::warn("retry_statuses has no effect on a registry with fewer than two remotes",
              {{"registry", r.Name}, {"remotes", static_cast<int64_t>(r.Remotes.size())}});
  }
  if (set_has(s, "auth_ttl") && r.AuthTTL < 1) {
    return fail(errorf("auth_ttl minimum is 1 second, values below 1 are clamped to 1 (got {})", format_g(r.AuthTTL)));
  }
  HB_TRY(checkTTL(r, "auth_token_ttl", r.AuthTokenTTL, false));
  HB_TRY(checkTTL(r, "default_ttl", r.DefaultTTL, false));
  HB_TRY(checkTTL(r, "default_grace", r.DefaultGrace, false));
  HB_TRY(checkTTL(r, "default_keep", r.DefaultKeep, false));
  HB_TRY(checkTTL(r, "manifest_ttl", r.ManifestTTL, false));
  HB_TRY(checkTTL(r, "package_ttl", r.PackageTTL, false));
  HB_TRY(checkTTL(r, "other_ttl", r.OtherTTL, false));
  // This is the one call with positive set, so a max_ttl of 0 is refused while 0 is accepted for
  // the other keys in this block.
  HB_TRY(checkTTL(r, "max_ttl", r.MaxTTL, true));
  HB_TRY(checkTTL(r, "not_found_ttl", r.NotFoundTTL, false));
  if (!r.BaseURL.empty()) HB_TRY(validateBaseURL(r.BaseURL));
  for (const auto& p : r.ExtraBCL) {
    if (p.empty()) return fail("extra_bcl path cannot be empty");
  }
  if (!r.CacheReqBodyLimit.empty() && !isByteSize(r.CacheReqBodyLimit)) {
    return fail(errorf("cache_req_body_limit must be a valid byte size (got {})", quote(r.CacheReqBodyLimit)));
  }
  // Finds repeats inside this registry; clashes between registries are found in the virtual
  // registry check. Routes without ecosystems add nothing to the set.
  std::set<EcosystemRoute> pairs;
  for (size_t i = 0; i < r.Routes.size(); ++i) {
    const auto& route = r.Routes[i];
    if (auto st = Validate(route); !st) return fail(wrapf(st.error(), "routes[{}]", i));
    if (route.Ecosystems) {
      for (const auto& e : *route.Ecosystems) {
        EcosystemRoute p{route.Glob, e};
        // Also catches one list that names npm twice, as both entries give the same pair of glob
        // and ecosystem.
        if (!pairs.insert(p).second) return fail(errorf("routes[{}]: {} is listed more than once", i, p.String()));
      }
    }
  }
  // The set starts empty for each registry, so labels have to be unique within one registry and
  // may repeat in another.
  std::set<std::string> labels;
  for (size_t i = 0; i < r.Remotes.size(); ++i) {
    const auto& remote = r.Remotes[i];
    std::string shown = quote(urlcheck::redacted(remote.URL));
    if (auto st = Validate(remote); !st) return fail(wrapf(st.error(), "remote {}", shown));
    std::string label = remote.BCLLabel(static_cast<int>(i + 1));
    if (!labels.insert(label).second) {
      return fail(errorf("remote {}: name collides with another remote in this registry (both generate {})", shown,
                         quote(label)));
    }
  }
  if (r.RemoteAuth) {
    const auto& a = *r.RemoteAuth;
    if (auto st = Validate(a); !st) return fail(wrap(st.error(), "remote_auth"));
    if (UsesECRToken(r.RemoteAuth)) {
      // The region itself is not kept; the call is made for its error.
      if (auto region = r.ECRRegion(); !region) return fail(wrap(region.error(), "remote_auth"));
    }
    HB_TRY(checkRules(r));
    // An empty policy is treated like disabled, and an empty auth_policy below like preflight, so
    // the warnings also appear when those settings are left out.
    if (a.Policy.empty() || a.Policy == "disabled") {
      log::warn("remote_auth is configured but policy is disabled, no credential will be injected",
                {{"registry", r.Name}});
    } else if (a.Policy == "always" && (r.AuthPolicy.empty() || r.AuthPolicy == "preflight")) {
      log::warn(
          "remote_auth.policy is \"always\" with auth_policy \"preflight\": an injected request skips the "
          "preflight check, since the caller's own credential is not what reaches the remote",
          {{"registry", r.Name}});
    }
  }
  for (size_t i = 0; i < r.ExtraBCL.size(); ++i) HB_TRY(safety::quoted(fmt::format("extra_bcl[{}]", i), r.ExtraBCL[i]));
  return ok();
}

Status Validate(const SigningConfig& c) {
  HB_TRY(checkRules(c));
  if (!c.Enabled && !c.KeyEnv.empty()) {
    log::warn("redirects.signing.key_env is set but signing is not enabled, signing will not be applied");
  }
  return safety::quoted("key_env", c.KeyEnv);
}

Status Validate(const RedirectsConfig& c) {
  // Signing settings are judged when redirects are enabled; the host list below is judged either
  // way.
  if (c.Enabled) {
    if (auto st = Validate(c.Signing); !st) return fail(wrap(st.error(), "signing"));
  }
  for (size_t i = 0; i < c.ExtraKnownHosts.size(); ++i) {
    const std::string& raw = c.ExtraKnownHosts[i];
    std::string h(trim(raw));
    if (h.empty()) return fail(errorf("extra_known_hosts[{}] cannot be empty", i));
    if (h.find_first_of("*?#") != std::string::npos) {
      return fail(errorf(
          "extra_known_hosts[{}] {} must be a literal hostname; wildcards and URL fragments are not supported", i,
          quote(raw)));
    }
    if (h.find("://") != std::string::npos) {
      return fail(errorf("extra_known_hosts[{}] {} must be a bare hostname; do not include a scheme", i, quote(raw)));
    }
    // The entry carries no scheme at this point, so one is put in front to make the reader take
    // the text as a host.
    auto u = urlcheck::parse("http://" + h);
    if (!u || u->hostname().empty()) {
      return fail(errorf("extra_known_hosts[{}] {} is not a valid hostname", i, quote(raw)));
    }
    if (!u->path.empty() && u->path != "/") {
      return fail(errorf(
          "extra_known_hosts[{}] {} must not include a path or CIDR; only literal hostnames are matched", i,
          quote(raw)));
    }
    HB_TRY(safety::quoted(fmt::format("extra_known_hosts[{}]", i), raw));
  }
  if (!c.ExtraKnownHosts.empty() && !c.DenyUnknownHosts) {
    log::warn("extra_known_hosts configured, but deny_unknown_hosts not enabled");
  }
  return ok();
}

Result<IPPrefix> ParsePurgeSource(std::string_view entry) {
  std::string s(trim(entry));
  if (s.empty()) return fail("cannot be empty");
  auto parse_addr = [](const std::string& text, unsigned char* buf, int& family) {
    // IPv4 is tried first and the family is reported back, because buf then holds 4 bytes instead
    // of 16 and the prefix limit and mask loop depend on it.
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
      family = AF_INET;
      return true;
    }
    // Zone suffixes as in fe80::1%eth0 refer to an interface of one machine; they are turned away
    // before inet_pton is asked.
    if (text.find('%') == std::string::npos && inet_pton(AF_INET6, text.c_str(), buf) == 1) {
      family = AF_INET6;
      return true;
    }
    return false;
  };
  // Printing from the binary form gives one spelling per address: 2001:DB8:0:0::1 comes out as
  // 2001:db8::1.
  auto canonical = [](const unsigned char* buf, int family) {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, buf, out, sizeof(out));
    return std::string(out);
  };
  unsigned char buf[16] = {};
  int family = 0;
  size_t slash = s.find('/');
  if (slash == std::string::npos) {
    if (!parse_addr(s, buf, family)) return fail(errorf("{} is not a valid IP address", quote(entry)));
    return IPPrefix{canonical(buf, family), family == AF_INET ? 32 : 128};
  }
  std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  Error bad = errorf("{} is not a valid CIDR range", quote(entry));
  // The digit test and the limit of three characters keep std::stoi below from throwing. A leading
  // zero is refused, so /08 fails while /0 passes.
  if (!parse_addr(addr, buf, family) || bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      (bits.size() > 1 && bits[0] == '0')) {
    return fail(bad);
  }
  int n = std::stoi(bits);
  int max = family == AF_INET ? 32 : 128;
  if (n > max) return fail(bad);
  for (int i = 0; i < max / 8; ++i) {
    int keep = std::clamp(n - i * 8, 0, 8);
    buf[i] &= static_cast<unsigned char>(keep == 8 ? 0xFF : (0xFF << (8 - keep)) & 0xFF);
  }
  return IPPrefix{canonical(buf, family), n};
}

Status Validate(const PurgeConfig& c) {
  for (size_t i = 0; i < c.Allow.size(); ++i) {
    // The parsed prefix is dropped; the function serves as a pure check here.
    if (auto p = ParsePurgeSource(c.Allow[i]); !p) return fail(wrapf(p.error(), "allow[{}]", i));
  }
  return ok();
}

Status Validate(const VirtualRegistryConfig& c) {
  if (!c.BaseURL.empty()) HB_TRY(validateBaseURL(c.BaseURL));
  if (auto st = Validate(c.Redirects); !st) return fail(wrap(st.error(), "redirects"));
  if (auto st = Validate(c.Purge); !st) return fail(wrap(st.error(), "purge"));
  for (const auto& p : c.ExtraRootBCL) {
    if (p.empty()) return fail("extra_root_bcl path cannot be empty");
  }
  // Remembers which registry claimed a pair first, so that the error can name both sides.
  std::map<EcosystemRoute, std::string> routed;
  std::set<std::string> names;
  int defaults = 0;
  for (const auto& r : c.Registries) {
    if (auto st = Validate(r); !st) return fail(wrapf(st.error(), "registry {}", quote(r.Name)));
    for (const auto& route : r.Routes) {
      if (!route.Ecosystems) continue;
      for (const auto& e : *route.Ecosystems) {
        EcosystemRoute p{route.Glob, e};
        auto [it, fresh] = routed.emplace(p, r.Name);
        // Validate(r) has already refused repeats inside one registry, so a clash found here is
        // with an earlier one.
        if (!fresh) {
          return fail(errorf("{} is routed to both registry {} and registry {}, it can be routed to only one",
                             p.String(), quote(it->second), quote(r.Name)));
        }
      }
    }
    // Names are compared in lower case, so NPM and npm collide. Unnamed registries are left out,
    // otherwise two of them would count as duplicates.
    if (!r.Name.empty() && !names.insert(to_lower(r.Name)).second) {
      return fail(errorf("duplicate registry name: {}", quote(r.Name)));
    }
    if (r.Default) ++defaults;
  }
  // Judged after the loop so that the message can give the full count.
  if (defaults >= 2) return fail(errorf("only one registry can be set as default (found {})", defaults));
  for (size_t i = 0; i < c.ExtraRootBCL.size(); ++i) {
    HB_TRY(safety::quoted(fmt::format("extra_root_bcl[{}]", i), c.ExtraRootBCL[i]));
  }
  return ok();
}

// ---- tarrow ----------------------------------------------------------------

Status ValidateTarrow(const TarrowConfig& c) {
  if (!c.ProtocolHandler.empty() && c.ProtocolHandler != "shell" && c.ProtocolHandler != "native") {
    return fail(errorf("invalid protocol_handler {} (valid: shell, native)", quote(c.ProtocolHandler)));
  }
  if (!c.Storage.empty() && c.Port == 0) return fail("storage requires port to be set");
  // Together with the line above, a host key also needs the main port: host_key requires storage,
  // and storage requires port.
  if (!c.SSH.HostKey.empty() && c.Storage.empty()) return fail("ssh requires storage to be set");
  if (c.RefreshInterval < 0) return fail(errorf("refresh_interval must not be negative (got {})", c.RefreshInterval));
  // Both sides are booleans, so != works as an exclusive or: SSH port 2222 without a host key
  // compares true with false and is refused, while both set or both unset pass.
  if ((c.SSH.Port != 0) != !c.SSH.HostKey.empty()) {
    return fail(wrap(Error("port and host_key must both be configured together"), "ssh"));
  }
  return ok();
}

}  // namespace harbell::config
