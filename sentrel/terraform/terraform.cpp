/*
 * Recognises Terraform provider registry and mirror requests by their path and filters the JSON
 * sent back, so that versions refused by a rule or still in quarantine are removed, emptied or
 * answered with an error. A request is first parsed into a resource, whose kind picks the
 * transformation one short-lived document object applies to the body. Links in a passed document
 * are moved to the firewall's base URL and signed, or in integrated mode listed in a response
 * header. PublishTime later rebuilds the signed text from the file request and verifies it, so
 * signing and verifying must treat paths, case and field order alike.
 */
#include "sentrel/terraform/terraform.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/handler/link_origins.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/matrixparams/matrixparams.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/format.h"

namespace harbell::sentrel::terraform {

namespace {

constexpr std::string_view kPackageType = "terraform";
constexpr std::string_view kDiscoveryPath = "/.well-known/terraform.json";
constexpr std::string_view kRepositoryManagerNamespace = "-rt-ns-";

// Compiled once; RE2 objects are safe for concurrent matching.
struct patterns {
  // The optional first group tells parsePath whether the path has the "api/terraform/" form, in
  // which the namespace segment may carry a repository part to strip. It captures an empty string
  // when absent.
  RE2 versions{R"((?:^|/)(api/terraform/)?v1/providers/([^/]+)/([^/]+)/versions$)"};
  RE2 download{R"((?:^|/)(api/terraform/)?v1/providers/([^/]+)/([^/]+)/([^/]+)/download/[^/]+/[^/]+$)"};
  // Four segments, the last ending in ".json": "/mirror.example.org/acme/dns/1.2.0.json" gives
  // host, namespace, name and "1.2.0", while "index.json" gives "index". The shape is loose, so
  // parsePath also wants a dot in the first segment.
  RE2 mirror{R"((?:^|/)([^/]+)/([^/]+)/([^/]+)/([^/]+)\.json$)"};
  RE2 archive{R"((?:^|/)providers/terraform-provider-([^/]+)/([^/]+)/[^/]+$)"};
  // Name and version may not contain "_", because that character separates them:
  // "terraform-provider-dns_1.2.0_linux_amd64.zip" splits into "dns" and "1.2.0".
  RE2 external{R"((?:^|/)providers/external/[^/]+/[^/]+/.*/terraform-provider-([^/_]+)_([^/_]+)_[^/]+$)"};
  // The release file names of a provider version (its archives, SHA256SUMS
  // and their signatures) wherever a registry or mirror keeps them.
  RE2 released{R"((?:^|/)terraform-provider-([^/_]+)_([^/_]+)_[^/]+$)"};
  // Three numeric fields are required: "1.2.0" and "1.2.0-beta1+7" match, "v1.2.0" and "1.2" do
  // not.
  RE2 version{R"(^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)"};
  // Excludes "/", "@" and line breaks, the separators signedIdentity puts around namespace and
  // name, so two different providers cannot produce the same signed text.
  RE2 part{R"(^[A-Za-z0-9_-]+$)"};
  RE2 repositoryPath{R"(^/\.terraform/providers/([^/]+)/([^/]+)/([^/]+)/[^/]+/[^/]+$)"};
};

// Built on the first call; the language makes concurrent first callers wait until the static is
// initialised.
const patterns& re() {
  static const patterns p;
  return p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool validPart(std::string_view s) { return RE2::FullMatch(s, re().part); }
bool validVersion(std::string_view s) { return RE2::FullMatch(s, re().version); }

// Gate for names taken from a path: one invalid part gives an empty resource, so callers check the
// kind afterwards. An empty version is accepted because listings name none. Namespace, name and
// host are lower-cased so that rules and signatures see one spelling; the version keeps its case.
resource provider(kind k, std::string_view ns, std::string_view name, std::string_view version,
                  std::string_view host) {
  if (!validPart(ns) || !validPart(name) || (!version.empty() && !validVersion(version))) return {};
  return resource{k, lower(ns), lower(name), std::string(version), lower(host)};
}

// With the prefix, "tf-rt-ns-acme" becomes "acme". A segment without the marker, or a path without
// the prefix, is returned whole.
std::string registryNamespace(bool managerPrefix, std::string_view segment) {
  if (managerPrefix) {
    const size_t at = segment.find(kRepositoryManagerNamespace);
    if (at != std::string_view::npos) return std::string(segment.substr(at + kRepositoryManagerNamespace.size()));
  }
  return std::string(segment);
}

// Reads name and version from a provider file's path. The directory layout is tried first because
// its file name may be anything: "/providers/terraform-provider-dns/1.2.0/x.zip" is known by its
// directories alone. The captures are raw text; archive validates them.
std::optional<std::pair<std::string, std::string>> providerFile(std::string_view path) {
  std::string name, version;
  if (RE2::PartialMatch(path, re().archive, &name, &version) ||
      RE2::PartialMatch(path, re().external, &name, &version) ||
      RE2::PartialMatch(path, re().released, &name, &version))
    return std::make_pair(std::move(name), std::move(version));
  return std::nullopt;
}

// A missing or invalid namespace does not discard the file: name and version are still returned
// with an empty namespace, which lets PublishTime refuse it with a precise error. Callers that
// need a namespace must test for an empty one.
resource archive(std::string_view ns, std::string_view name, std::string_view version) {
  resource r = provider(kind::kindArchive, ns, name, version, "");
  if (r.kind == kind::kindArchive) return r;
  if (validPart(name) && validVersion(version)) return resource{kind::kindArchive, "", lower(name), std::string(version), ""};
  return {};
}

// Expects a decoded path with slashes already merged. The ns argument comes from the request's
// query and matters just for provider files, whose paths are not relied on to tell the namespace;
// the other kinds read it from the path.
resource parsePath(std::string_view path, const std::string& ns) {
  if (path == kDiscoveryPath) return resource{kind::kindDiscovery};
  std::string prefix, a, b, c, d;
  if (RE2::PartialMatch(path, re().versions, &prefix, &a, &b))
    return provider(kind::kindVersions, registryNamespace(!prefix.empty(), a), b, "", "");
  if (RE2::PartialMatch(path, re().download, &prefix, &a, &b, &c))
    return provider(kind::kindDownload, registryNamespace(!prefix.empty(), a), b, c, "");
  // Tried before the mirror pattern, since a release file such as
  // "/mirror.example.org/a/b/terraform-provider-dns_1.2.0_manifest.json" has the shape of a mirror
  // document too.
  if (auto file = providerFile(path)) return archive(ns, file->first, file->second);
  // The dot separates a host name from an ordinary directory: "/v1/providers/acme/dns.json" has
  // "v1" in the host's place and is not taken for a mirror document.
  if (RE2::PartialMatch(path, re().mirror, &a, &b, &c, &d) && a.find('.') != std::string::npos) {
    if (d == "index") return provider(kind::kindMirrorIndex, b, c, "", a);
    return provider(kind::kindMirrorVersion, b, c, d, a);
  }
  return {};
}

// The host name of a host[:port] text, brackets of an IPv6 literal removed.
std::string hostname(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    // The length is end - 1 because the copy starts after the bracket: in "[::1]:443" the "]" is
    // at 4, so three characters, "::1", are taken. Without a closing bracket the rest of the text
    // is returned.
    return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  const size_t colon = host.find(':');
  // Exactly one colon marks a port, so "example.org:8443" gives "example.org". Two or more mean an
  // IPv6 literal without brackets, which is returned whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    return std::string(host.substr(0, colon));
  return std::string(host);
}

bool iequal(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// --- links -----------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the escapes without decoding, so that a link can be validated and still keep its bytes. A
// cut-off escape at the end, such as "%4", fails.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Decodes by query rules, where "+" is a space. One malformed escape makes the whole text
// undecodable; no partial result is returned.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Counterpart of queryUnescape: "a/b c" becomes "a%2Fb+c". A ";" in a value turns into "%3B",
// without which queryParam would skip the whole parameter.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The first value of a query parameter, decoded; nothing when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A piece with a ";" is not a parameter to the platform's query reader.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    auto key = queryUnescape(piece.substr(0, eq));
    // The key is compared after decoding, so an escaped spelling of the name is found as well. A
    // key that does not decode is skipped, not treated as an error.
    if (!key || *key != name) continue;
    // A bare name counts as present with an empty value, which differs from nullopt for an absent
    // one. identify depends on this when it decides whether to add a namespace.
    if (eq == std::string_view::npos) return std::string();
    auto value = queryUnescape(piece.substr(eq + 1));
    // A value that does not decode is passed over, and a later parameter of the same name can
    // still be found.
    if (value) return value;
  }
  return std::nullopt;
}

// A link as a document writes it, taken apart without decoding so that what
// is not changed keeps its bytes.
struct link {
  std::string scheme;
  // The flags record that a delimiter was there even when nothing follows it: "p?" and "p" both
  // have an empty query, and text() must write them back differently.
  bool hasAuthority = false;
  std::string authority;  // userinfo@host:port
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // Returns the host together with its port; only the userinfo is cut off. Use hostname() on the
  // result for the bare name.
  std::string host() const {
    const size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
  }
  // Replaces host and port and keeps any userinfo: "user@old:81" set to "new:82" becomes
  // "user@new:82".
  void setHost(std::string_view host) {
    const size_t at = authority.rfind('@');
    authority = (at == std::string::npos ? std::string() : authority.substr(0, at + 1)) + std::string(host);
  }
  // The parameter is appended as given, so the caller must have escaped its value. Adding to the
  // query field also keeps it ahead of the fragment.
  void addQuery(std::string_view param) {
    if (hasQuery && !query.empty()) query += '&';
    query += param;
    hasQuery = true;
  }
  // Reverses parseLink byte for byte when nothing was changed. rebase relies on this to detect an
  // unchanged link by comparing the texts.
  std::string text() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuthority) out += "//" + authority;
    out += path;
    if (hasQuery) out += "?" + query;
    if (hasFragment) out += "#" + fragment;
    return out;
  }
};

// Splits in a fixed order: fragment, scheme, query, authority, path. Each step removes its part
// from s, so later searches cannot hit a delimiter belonging to an earlier one. Returns nullopt
// for control characters, a malformed scheme, or bad escapes in path or authority; the query's
// escapes are not checked.
std::optional<link> parseLink(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  link l;
  const size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    l.hasFragment = true;
    l.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  const size_t colon = s.find(':');
  const size_t firstDelim = s.find_first_of("/?");
  // A colon ends a scheme only if it comes before any "/" or "?". "files/a:b" is therefore a
  // relative path, while "a:b" has the scheme "a".
  if (colon != std::string_view::npos && (firstDelim == std::string_view::npos || colon < firstDelim)) {
    std::string_view scheme = s.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    l.scheme = std::string(scheme);
    s = s.substr(colon + 1);
  }
  const size_t q = s.find('?');
  // Cut off before the authority is read, which runs up to the next "/"; otherwise
  // "//example.org?x=1" would yield "example.org?x=1" as its host.
  if (q != std::string_view::npos) {
    l.hasQuery = true;
    l.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    const size_t slash = s.find('/');
    l.hasAuthority = true;
    l.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  if (!validEscapes(s) || !validEscapes(l.authority)) return std::nullopt;
  l.path = std::string(s);
  return l;
}

std::optional<std::string> decoded(std::string_view path) {
  auto d = http::percent_decode(path);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// A registry that merges runs of slashes and ignores a trailing one serves
// "/v1/providers//ns/name/versions/" as the plain listing, so the request is
// recognised as that registry reads it: never passed on as no known kind.
std::string plainPath(std::string_view path) {
  // "/v1//providers/x/" becomes "/v1/providers/x", and "//" becomes "/": the size check further
  // down keeps the root's slash.
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A path below the request's prefix as the upstream is asked for it.
std::string belowPrefix(std::string_view prefix, std::string_view path) {
  // The join may leave a doubled slash, which signedIdentity merges through plainPath. With both
  // parts empty the result is "/".
  std::string p = std::string(prefix) + std::string(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

// What a provider file's link signature covers: the provider version it
// is judged as, and the upstream host and path it is fetched from, so that
// a link issued for one file never admits another file (another namespace's
// archive of the same name and version, another platform's) or the same
// path on another registry.
std::string signedIdentity(const resource& r, std::string_view remoteURL, std::string_view path) {
  std::string authority;
  // Lower-cased because host names ignore case. If the remote URL does not parse, the authority
  // stays empty, in signing as in verifying.
  if (auto u = http::parse_url(remoteURL)) authority = lower(u->authority());
  // The layout is a contract between identify and PublishTime: a changed field, separator or order
  // invalidates the links already handed out. Namespace and name arrive lower-cased from
  // provider().
  return "pkg:terraform/" + r.Namespace + "/" + r.Name + "@" + r.Version + "\n" + authority + "\n" +
         plainPath(path);
}

// --- documents -------------------------------------------------------------

enum verdict { verdictKeep = 0, verdictHide = 1, verdictDeny = 2, verdictQuarantine = 3 };

// A version taken out of a listing, kept aside in case nothing else is left to show. The rule is
// set for a denied version but may be null for a quarantined one, whose window can come from the
// default number of days.
struct refusedVersion {
  jsoncodec::Value entry;
  std::string version;
  model::RulePtr rule;
  verdict v;
};

// The UTC date a window of days opened at t ends.
std::string endDate(TimePoint t, int64_t days) {
  const std::tm tm = ecosystem::QuarantineEnd(t, days);
  // std::tm counts years from 1900 and months from 0, so tm_year 130 with tm_mon 0 is printed as
  // 2030-01.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The returned text takes the place of the document's body, so callers return it straight away.
std::string refuse(firewall::UpstreamResponse& response, int status, std::string_view message) {
  return ecosystem::RefuseManifest(response, status, ecosystem::kApplicationJSON, errorBody(message), true);
}

// Handles one response and holds references to the handler, response and context, which must
// outlive it. A transform method returns nullopt to send the received body as it came, otherwise
// the body to send, which may be a refusal.
class document {
 public:
  document(const TerraformTransformer& handler, firewall::UpstreamResponse& response,
           firewall::FirewallRequestContext& ctx, resource res)
      : handler_(handler), response_(response), ctx_(ctx), res_(std::move(res)) {}

  std::string run(std::string body);

 private:
  // The decision state of one document.
  struct filter {
    // Null when the publish times do not apply to this document's host; quarantined() then holds
    // nothing back.
    std::shared_ptr<PublishTimeResolver> resolver;
    TimePoint now;
    bool warn = false;
    // Set once the resolver was asked to prefetch, so that a long listing triggers this a single
    // time.
    bool prefetched = false;
    // Counts every version decided on, hidden ones too; warnings() compares it with a rule's
    // versions before it says "all versions".
    size_t seen = 0;
    // Denied versions grouped by rule, so that a rule gives one warning line however many versions
    // it refuses.
    std::vector<std::pair<model::RulePtr, std::vector<std::string>>> denied;
    // Finished texts such as "1.2.0 until 2030-01-15", not bare versions.
    std::vector<std::string> quarantines;
  };

  filter newFilter(bool warn) const;
  verdict decide(filter& f, const std::string& version, model::RulePtr* ruleOut);
  bool quarantined(filter& f, const std::string& version, const std::string& purl, const model::RulePtr& rule);
  std::vector<std::string> warnings(const filter& f) const;
  // Without a rule the action is "allow", so a result of "deny" or "hide" means the rule is not
  // null. Callers dereference it on that ground.
  model::Action enforced(const model::RulePtr& rule) const {
    return rule ? ctx_.Evaluation.EnforcedAction(rule->Action) : model::Action("allow");
  }

  std::optional<std::string> transformDiscovery(jsoncodec::Object& doc);
  std::optional<std::string> transformVersions(jsoncodec::Object& doc);
  std::optional<std::string> transformMirrorIndex(jsoncodec::Object& doc);
  std::optional<std::string> transformSingle(jsoncodec::Object& doc);
  std::optional<std::string> rebase(const std::string& text, const std::string& ns, const std::string* docPath) const;
  void nameIssuedFiles(const jsoncodec::Object& doc);
  std::optional<std::string> issuedFile(const std::string& text) const;
  void identify(link& l, std::string_view path, const std::string& ns) const;
  std::string encode(const jsoncodec::Object& doc);

  const TerraformTransformer& handler_;
  firewall::UpstreamResponse& response_;
  firewall::FirewallRequestContext& ctx_;
  resource res_;
};

// Takes the body through decoding, the transformation for its kind, and back. A body that is not
// valid JSON cannot be filtered, so it is answered with 502 and not passed on. When a
// transformation returns nullopt, the original bytes are sent, not a re-encoding.
std::string document::run(std::string body) {
  auto doc = ctx_.JSONCodec->Decode(body);
  if (!doc) {
    ctx_.Logger.error("terraform: failed to decode document", {{"path", response_.Request.path}, {"err", doc.error()}});
    return refuse(response_, 502, "registry response is not valid JSON");
  }
  std::optional<std::string> out;
  switch (res_.kind) {
    case kind::kindDiscovery: out = transformDiscovery(*doc); break;
    case kind::kindVersions: out = transformVersions(*doc); break;
    case kind::kindDownload:
    case kind::kindMirrorVersion: out = transformSingle(*doc); break;
    case kind::kindMirrorIndex: out = transformMirrorIndex(*doc); break;
    default: break;
  }
  return out ? std::move(*out) : body;
}

// If encoding fails, the result is a 500 refusal; falling back to the received body would send the
// versions that were just filtered out.
std::string document::encode(const jsoncodec::Object& doc) {
  auto out = ctx_.JSONCodec->Encode(doc);
  if (!out) {
    ctx_.Logger.error("terraform: failed to encode document", {{"err", out.error()}});
    return refuse(response_, 500, kInternalErrorMessage);
  }
  return std::move(*out);
}

// Reads the clock once, so that all versions of a document are judged at the same instant.
document::filter document::newFilter(bool warn) const {
  filter f;
  f.now = handler_.now();
  f.warn = warn;
  auto resolver = handler_.resolver();
  // Registry paths carry no host and use the resolver as it is. For a mirror path the host must be
  // the one whose times the resolver knows, as another registry may hold a different provider
  // under the same name. A port is ignored: "example.org:443" matches "example.org".
  if (resolver && (res_.Host.empty() || iequal(hostname(res_.Host), resolver->Host()))) f.resolver = resolver;
  return f;
}

// Tells whether a version is still inside its quarantine window, and records it if so. A version
// whose publish time is unknown is not held.
bool document::quarantined(filter& f, const std::string& version, const std::string& purl,
                           const model::RulePtr& rule) {
  if (!f.resolver) return false;
  const int64_t window = model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx_));
  // Tested before the resolver is used, so a document without any window causes no publish time
  // lookups.
  if (window <= 0) return false;
  if (!f.prefetched) {
    f.prefetched = true;
    f.resolver->Prefetch(res_.Namespace, res_.Name);
  }
  auto published = f.resolver->PublishTime(res_.Namespace, res_.Name, version);
  if (!published) return false;
  // This call records as well as decides, so transformVersions does not flag quarantined versions
  // again.
  if (!ecosystem::RecordIfQuarantined(ctx_, purl, rule, *published, f.now)) return false;
  f.quarantines.push_back(version + " until " + endDate(*published, window));
  return true;
}

// Gives the verdict on one version and notes in the filter what warnings() needs. The rule is
// handed out with every verdict and may be null. Deny and hide are settled first, so quarantine is
// considered only for a version that would otherwise be kept.
verdict document::decide(filter& f, const std::string& version, model::RulePtr* ruleOut) {
  ++f.seen;
  std::string purl;
  model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, res_.Namespace, res_.Name, version, ctx_, &purl);
  *ruleOut = rule;
  const model::Action action = enforced(rule);
  if (action == "deny") {
    // Rules are matched by pointer, not by their IDs.
    auto it = std::find_if(f.denied.begin(), f.denied.end(), [&](const auto& d) { return d.first == rule; });
    if (it == f.denied.end()) it = f.denied.insert(f.denied.end(), {rule, {}});
    it->second.push_back(version);
    return verdictDeny;
  }
  // Nothing is stored for a hidden version, so no warning reveals that it exists.
  if (action == "hide") return verdictHide;
  return quarantined(f, version, purl, rule) ? verdictQuarantine : verdictKeep;
}

std::vector<std::string> document::warnings(const filter& f) const {
  std::vector<std::string> out;
  if (!f.warn) return out;
  const std::string provider = res_.Namespace + "/" + res_.Name;
  // Copied because the filter is const and the groups are sorted. Ordering by ruleset and rule ID
  // keeps the lines independent of the order in which the registry lists its versions.
  auto denied = f.denied;
  std::stable_sort(denied.begin(), denied.end(), [](const auto& a, const auto& b) {
    return a.first->RulesetID + "/" + a.first->ID < b.first->RulesetID + "/" + b.first->ID;
  });
  for (const auto& [rule, versions] : denied) {
    // "all versions" needs more than one: a listing whose single version is denied still names it.
    // If three versions were seen and one was hidden, two denied ones are listed by number.
    const std::string what = f.seen == versions.size() && f.seen > 1 ? "all versions" : listVersions(versions);
    std::string line =
        fmt::format("Sentrel: {} of {} denied by rule {} in ruleset {}", what, provider, quote(rule->ID),
                    quote(rule->RulesetID));
    if (!rule->Reason.empty()) line += ": " + rule->Reason;
    out.push_back(std::move(line));
  }
  if (!f.quarantines.empty())
    out.push_back(fmt::format("Sentrel: {} of {} in quarantine", listVersions(f.quarantines), provider));
  return out;
}

// Moves the service URLs onto the firewall so that the client's next requests come through it.
// Only string values at the top level are considered. The empty namespace and null document path
// make rebase leave relative links alone and sign nothing.
std::optional<std::string> document::transformDiscovery(jsoncodec::Object& doc) {
  if (ctx_.Integrated) return std::nullopt;
  // Changes are gathered first and applied afterwards, so the object is not modified while it is
  // being walked.
  std::vector<std::pair<std::string, std::string>> changed;
  doc.All([&](std::string_view key, const jsoncodec::Value& v) {
    if (v.is_string()) {
      if (auto r = rebase(v.as_string(), "", nullptr)) changed.emplace_back(std::string(key), std::move(*r));
    }
    return true;
  });
  if (changed.empty()) return std::nullopt;
  for (auto& [k, v] : changed) doc.Set(k, jsoncodec::Value(std::move(v)));
  return encode(doc);
}

std::optional<std::string> document::transformVersions(jsoncodec::Object& doc) {
  auto versions = jsoncodec::GetField<jsoncodec::List>(doc, "versions");
  if (!versions) {
    ctx_.Logger.error("terraform: version listing has no versions",
                      {{"path", response_.Request.path}, {"err", versions.error()}});
    return refuse(response_, 502, "registry version listing has no versions");
  }
  filter f = newFilter(true);
  jsoncodec::List kept;
  std::vector<refusedVersion> held;
  for (auto& entry : *versions) {
    // An entry that is no object, or has no version string, cannot be judged and is dropped from
    // the listing.
    if (!entry.is_object()) continue;
    auto version = entry.as_object().Get("version");
    if (!version || !version->is_string()) continue;
    model::RulePtr rule;
    const verdict v = decide(f, version->as_string(), &rule);
    if (v == verdictKeep) {
      kept.push_back(entry);
    } else if (v == verdictDeny || v == verdictQuarantine) {
      held.push_back(refusedVersion{entry, version->as_string(), rule, v});
    }
  }
  // Hidden versions are not in held. With 1.0.0 denied and 1.1.0 hidden, the listing shows just
  // 1.0.0; if all versions are hidden, it goes out empty.
  if (kept.empty() && !held.empty()) {
    // The listing still names the refused versions, with no package for any
    // platform, so that the client reads the warnings instead of an empty
    // listing.
    for (auto& r : held) {
      r.entry.as_object().Set("platforms", jsoncodec::List{});
      kept.push_back(r.entry);
      // Quarantined versions are left out here because quarantined() has already recorded them.
      if (r.v == verdictDeny)
        ecosystem::RecordFlagged(
            ctx_, firewall::VersionPurl(kPackageType, res_.Namespace, res_.Name, r.version, ctx_.RegistryName), r.rule);
    }
  }
  doc.Set("versions", std::move(kept));
  auto lines = warnings(f);
  if (!lines.empty()) {
    jsoncodec::List all;
    // The registry's own warnings stay in front of the added ones. A "warnings" value that is not
    // a list is replaced.
    if (auto existing = doc.Get("warnings"); existing && existing->is_list()) all = existing->as_list();
    for (auto& l : lines) all.emplace_back(std::move(l));
    doc.Set("warnings", std::move(all));
  }
  return encode(doc);
}

// Refused versions are deleted whatever the reason, and no warnings are collected for this kind of
// document.
std::optional<std::string> document::transformMirrorIndex(jsoncodec::Object& doc) {
  auto versions = jsoncodec::GetField<jsoncodec::Object>(doc, "versions");
  if (!versions) {
    ctx_.Logger.error("terraform: mirror listing has no versions",
                      {{"path", response_.Request.path}, {"err", versions.error()}});
    return refuse(response_, 502, "mirror version listing has no versions");
  }
  filter f = newFilter(false);
  // The keys are copied first because versions are deleted in the loop below, which must not
  // happen during the walk.
  std::vector<std::string> names;
  versions->All([&](std::string_view key, const jsoncodec::Value&) {
    names.emplace_back(key);
    return true;
  });
  for (const auto& v : names) {
    model::RulePtr rule;
    if (decide(f, v, &rule) != verdictKeep) versions->Delete(v);
  }
  return encode(doc);
}

// Handles a document describing one version, where a refusal replaces the whole response: 403 with
// the rule's text for deny, 404 for hide and quarantine. If the version passes, its links are
// named for the cache or rewritten.
std::optional<std::string> document::transformSingle(jsoncodec::Object& doc) {
  std::string purl;
  model::RulePtr rule =
      ecosystem::EvaluateVersion(kPackageType, res_.Namespace, res_.Name, res_.Version, ctx_, &purl);
  // Covers an evaluation that left the package URL unset, since the calls below need one as the
  // subject.
  if (purl.empty()) purl = firewall::VersionPurl(kPackageType, res_.Namespace, res_.Name, res_.Version, ctx_.RegistryName);
  // The request's outcome is carried by the subject.
  ctx_.Evaluation.Subject(purl, nullptr);
  ctx_.Evaluation.NotApplied(purl);
  const model::Action action = enforced(rule);
  if (action == "deny") {
    ctx_.Evaluation.Blocked(rule);
    return refuse(response_, 403, ecosystem::BlockedText("provider", *rule));
  }
  // The plain "not found" text does not disclose that a rule was applied.
  if (action == "hide") {
    ctx_.Evaluation.Blocked(rule);
    return refuse(response_, 404, "not found");
  }
  filter f = newFilter(false);
  if (rule && quarantined(f, res_.Version, purl, rule)) {
    ctx_.Evaluation.Blocked(rule);
    return refuse(response_, 404, "not found");
  }
  // In integrated mode the body is left as received; the links are passed on in response headers
  // instead.
  if (ctx_.Integrated) {
    nameIssuedFiles(doc);
    return std::nullopt;
  }

  const std::string docPath = response_.Request.path;
  // Stays false when no link was rewritten, and the received bytes are then sent without
  // re-encoding.
  bool changed = false;
  auto rewrite = [&](jsoncodec::Object& obj, std::string_view key) {
    auto v = obj.Get(key);
    if (!v || !v->is_string()) return;
    if (auto r = rebase(v->as_string(), res_.Namespace, &docPath)) {
      obj.Set(key, jsoncodec::Value(std::move(*r)));
      changed = true;
    }
  };
  if (res_.kind == kind::kindDownload) {
    for (std::string_view key : {"download_url", "shasums_url", "shasums_signature_url"}) rewrite(doc, key);
  } else if (auto archives = doc.Get("archives"); archives && archives->is_object()) {
    std::vector<jsoncodec::Object> entries;
    archives->as_object().All([&](std::string_view, const jsoncodec::Value& v) {
      if (v.is_object()) entries.push_back(v.as_object());
      return true;
    });
    for (auto& e : entries) rewrite(e, "url");
  }
  if (!changed) return std::nullopt;
  return encode(doc);
}

// Returns the new text of a link, or nullopt to leave it as it is. An absolute link must point at
// the remote's host and port and is moved to the base URL. A relative link keeps its form and at
// most gains query parameters. A null docPath or an empty ns switches the relative case off.
std::optional<std::string> document::rebase(const std::string& text, const std::string& ns,
                                            const std::string* docPath) const {
  auto l = parseLink(text);
  if (!l) return std::nullopt;
  const std::string scheme = lower(l->scheme);
  // An empty scheme passes, as both "//example.org/x" and relative links have none.
  if (!scheme.empty() && scheme != "http" && scheme != "https") return std::nullopt;

  if (l->hasAuthority && !l->host().empty()) {
    auto remote = http::parse_url(ctx_.RemoteURL);
    // A link to any other host, or another port of the same host, is left untouched.
    if (!remote || remote->host.empty() || !iequal(remote->authority(), l->host())) return std::nullopt;
    if (auto base = http::parse_url(ctx_.BaseURL); base && !base->host.empty()) {
      l->scheme = base->scheme;
      l->setHost(base->authority());
    }
    if (!ns.empty()) {
      // This path is already the one on the upstream, so it is signed without adding the prefix
      // that the relative case below needs.
      if (auto path = decoded(l->path); path && providerFile(*path)) identify(*l, *path, ns);
    }
    std::string out = l->text();
    if (out == text) return std::nullopt;
    return out;
  }

  if (docPath == nullptr || ns.empty()) return std::nullopt;
  // The host is a placeholder that makes the base absolute; only the resulting path is used. With
  // the document "/mirror.example.org/acme/dns/1.2.0.json", the link
  // "terraform-provider-dns_1.2.0_linux_amd64.zip" resolves to that file under
  // "/mirror.example.org/acme/dns/".
  const std::string resolved = upstreamhttp::ResolveReference("http://document.invalid" + *docPath, text);
  auto u = http::parse_url(resolved);
  if (!u) return std::nullopt;
  auto path = decoded(u->path);
  if (!path || !providerFile(*path)) return std::nullopt;
  // The document's path came without the prefix the upstream request had.
  identify(*l, belowPrefix(ctx_.PathPrefix, *path), ns);
  std::string out = l->text();
  if (out == text) return std::nullopt;
  return out;
}

// Integrated, the cache moves the links onto itself and admits a provider
// file only when a description the firewall passed linked to exactly that
// file: the links are named to it in the form it reads a request for one,
// the path on the remote's host (any port: the cache moves them all) or the
// origin and path on another host. A link in any other form is not named,
// and its file is then refused.
void document::nameIssuedFiles(const jsoncodec::Object& doc) {
  std::vector<std::string> files;
  // A file on another host is fetched through the cache's redirect link,
  // which reaches only an origin named for it.
  firewall::LinkOrigins origins(ctx_.RemoteURL);
  auto add = [&](const jsoncodec::Object& obj, std::string_view key) {
    auto v = obj.Get(key);
    if (!v || !v->is_string()) return;
    auto file = issuedFile(v->as_string());
    if (!file) {
      ctx_.Logger.warn("terraform: provider file link in a form the cache cannot admit",
                       {{"path", response_.Request.path}, {"key", std::string(key)}});
      return;
    }
    // issuedFile returns a path starting with "/" for a file on the remote and a full origin for
    // one elsewhere, so the first character tells them apart.
    if (file->front() != '/') origins.Add(*file);
    if (std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(std::move(*file));
  };
  if (res_.kind == kind::kindDownload) {
    for (std::string_view key : {"download_url", "shasums_url", "shasums_signature_url"}) add(doc, key);
  } else if (auto archives = doc.Get("archives"); archives && archives->is_object()) {
    archives->as_object().All([&](std::string_view, const jsoncodec::Value& v) {
      if (v.is_object()) add(v.as_object(), "url");
      return true;
    });
  }
  std::string joined;
  // Joining with spaces is unambiguous because issuedFile accepts no path, host or port containing
  // one.
  for (const auto& f : files) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  // TransformManifest removed any received value beforehand, so an empty list leaves the response
  // without this header.
  if (!joined.empty()) response_.Headers.set(kIssuedFilesHeader, joined);
  origins.Write(response_.Headers);
}

// Brings a link to the one form in which its file is admitted, or returns nullopt. The path is
// checked undecoded, so any "%" disqualifies it.
std::optional<std::string> document::issuedFile(const std::string& text) const {
  // What the cache's programs compare: a plain path, no escapes, no runs
  // of slashes, and a host name of letters, digits, dots and dashes.
  static const RE2 plain{R"(^/[A-Za-z0-9._~+-]+(/[A-Za-z0-9._~+-]+)*$)"};
  static const RE2 plainHost{R"(^[a-z0-9.-]+$)"};
  auto l = parseLink(text);
  if (!l) return std::nullopt;
  const std::string scheme = lower(l->scheme);
  if (l->hasAuthority) {
    if ((scheme != "http" && scheme != "https") || l->authority.find('@') != std::string::npos) return std::nullopt;
    if (!RE2::FullMatch(l->path, plain)) return std::nullopt;
    auto remote = http::parse_url(ctx_.RemoteURL);
    const std::string host = lower(hostname(l->host()));
    // The port is left out of this comparison, and the result is the bare path.
    if (remote && !remote->host.empty() && host == lower(remote->host)) return l->path;
    // Colons do not match, so an IPv6 literal is refused unless it is the remote's own host, which
    // was dealt with above.
    if (!RE2::FullMatch(host, plainHost)) return std::nullopt;
    std::string origin = scheme + "://" + host;
    const std::string authority = lower(l->host());
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      const std::string port = authority.substr(colon + 1);
      if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      if (!(scheme == "http" && port == "80") && !(scheme == "https" && port == "443")) origin += ":" + port;
    }
    return origin + l->path;
  }
  // Refuses a scheme without an authority, such as "https:a.zip".
  if (!scheme.empty()) return std::nullopt;
  // A relative link resolves against the description's path, which the
  // client asked the cache for as the remote is asked for it.
  auto u = http::parse_url(upstreamhttp::ResolveReference("http://document.invalid" + response_.Request.path, text));
  if (!u || !RE2::FullMatch(u->path, plain)) return std::nullopt;
  return u->path;
}

// Adds the namespace to a provider file's link, and a signature if there is a key. PublishTime
// reads both back. The path must be the decoded upstream path including the prefix, as PublishTime
// builds it that way.
void document::identify(link& l, std::string_view path, const std::string& ns) const {
  // A namespace already in the link is kept, and the signature below is made for that one, not for
  // ns, because the later request will carry it.
  if (!queryParam(l.query, "namespace")) l.addQuery("namespace=" + queryEscape(ns));
  if (ctx_.SigningKey.empty()) return;
  auto file = providerFile(path);
  if (!file) return;
  resource r = archive(queryParam(l.query, "namespace").value_or(""), file->first, file->second);
  // A link with an empty or invalid namespace is left unsigned; PublishTime would reject its
  // request for lack of a namespace.
  if (r.kind != kind::kindArchive || r.Namespace.empty()) return;
  std::string params;
  if (ctx_.URLTTL > Duration::zero()) {
    // In seconds: a lifetime of centuries would overflow the clock.
    const int64_t expires = std::chrono::floor<std::chrono::seconds>(handler_.now()).time_since_epoch().count() +
                            std::chrono::floor<std::chrono::seconds>(ctx_.URLTTL).count();
    // At second 1000000 with a lifetime of 3600 seconds this is ";exp=1003600". With a lifetime of
    // zero or less no end is written and the link does not expire.
    params = ";exp=" + std::to_string(expires);
  }
  l.addQuery("fwsig=" +
             queryEscape(matrixparams::Sign(ctx_.SigningKey, signedIdentity(r, ctx_.RemoteURL, path), params)));
}

}  // namespace

// Decodes before merging slashes, so that escaped slashes are merged as well. An empty or
// undecodable path gives an empty resource.
resource parse(const http::Request& request) {
  if (request.path.empty()) return {};
  auto path = decoded(request.path);
  if (!path) return {};
  return parsePath(plainPath(*path), request.query_value("namespace"));
}

std::string errorBody(std::string_view message) { return "{\"errors\":[" + quote(message) + "]}\n"; }

// Up to five versions are written out, as in "versions 1.0.0, 1.1.0". Seven give "7 versions", the
// first five, then "and 2 more". The items may also be quarantine texts with their end dates.
std::string listVersions(const std::vector<std::string>& versions) {
  const std::string noun = versions.size() < 2 ? "version" : "versions";
  auto join = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n && i < versions.size(); ++i) {
      if (i > 0) out += ", ";
      out += versions[i];
    }
    return out;
  };
  if (versions.size() <= 5) return noun + " " + join(versions.size());
  return fmt::format("{} {}, {} and {} more", versions.size(), noun, join(5), versions.size() - 5);
}

std::shared_ptr<TerraformTransformer> Transformer() { return std::make_shared<TerraformTransformer>(); }

// Can be called while documents are being filtered: newFilter takes its own shared_ptr, which
// keeps a replaced resolver alive until that filter is gone.
void TerraformTransformer::SetResolver(std::shared_ptr<terraform::PublishTimeResolver> resolver) {
  resolver_.store(std::move(resolver));
}

// Must accept the same kinds as the switch in document::run. Provider files are excluded because
// their bodies are not documents to rewrite.
bool TerraformTransformer::IsTransformResponse(const http::Request& request) const {
  switch (parse(request).kind) {
    case kind::kindDiscovery:
    case kind::kindVersions:
    case kind::kindDownload:
    case kind::kindMirrorIndex:
    case kind::kindMirrorVersion: return true;
    default: return false;
  }
}

namespace {
bool namesVersion(kind k) { return k == kind::kindDownload || k == kind::kindMirrorVersion || k == kind::kindArchive; }
}  // namespace

// Leaves the version empty and needs a namespace, without which the package is not identified.
std::optional<firewall::PackageRef> TerraformTransformer::ExtractPackageInfo(const http::Request& request) const {
  resource r = parse(request);
  if (!namesVersion(r.kind) || r.Namespace.empty()) return std::nullopt;
  return firewall::PackageRef{r.Namespace, r.Name, ""};
}

// Unlike ExtractPackageInfo, this answers for a provider file without a namespace too, and the
// returned reference then has an empty one.
std::optional<firewall::PackageRef> TerraformTransformer::ExtractArtifactInfo(const http::Request& request) const {
  resource r = parse(request);
  if (!namesVersion(r.kind)) return std::nullopt;
  return firewall::PackageRef{r.Namespace, r.Name, r.Version};
}

// A listing covers many versions, so its subject is the provider with an empty version. For a
// single version, transformSingle sets the subject.
void TerraformTransformer::ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const {
  if (!ctx.Evaluation.present()) return;
  resource r = parse(request);
  if (r.kind != kind::kindVersions && r.kind != kind::kindMirrorIndex) return;
  ctx.Evaluation.Subject(firewall::VersionPurl(kPackageType, r.Namespace, r.Name, "", ctx.RegistryName), nullptr);
}

std::optional<firewall::PackageRef> TerraformTransformer::ReadRepositoryPath(std::string_view file) const {
  std::string ns, name, version;
  if (!RE2::FullMatch(file, re().repositoryPath, &ns, &name, &version)) return std::nullopt;
  // The kind serves only to pass through provider()'s validation and tell success from an empty
  // resource.
  resource r = provider(kind::kindDownload, ns, name, version, "");
  if (r.kind != kind::kindDownload) return std::nullopt;
  return firewall::PackageRef{r.Namespace, r.Name, r.Version};
}

// Entry point for response bodies. The issued-files header is removed before any return, so a
// response passed through unchanged does not carry an upstream value either.
std::string TerraformTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                    firewall::FirewallRequestContext& ctx) const {
  // Only this handler names the files it admits: the upstream cannot.
  response.Headers.del(kIssuedFilesHeader);
  // Without these parts no verdict can be reached or reported, so the response is refused instead
  // of being sent unfiltered.
  if (response.Request.path.empty() || !ctx.Evaluation.present() || !ctx.Logger.handler() || ctx.JSONCodec == nullptr)
    return refuse(response, 500, kInternalErrorMessage);
  // Error responses and redirects are not documents to filter and keep their body.
  if (response.Status != 200) return body;
  resource r = parse(response.Request);
  if (r.kind == kind::kindNone || r.kind == kind::kindArchive) return body;
  document doc(*this, response, ctx, std::move(r));
  return doc.run(std::move(body));
}

void TerraformTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                              const log::Logger& logger) const {
  // Any action other than "deny" is explained as an unsigned archive; the status is 403 in both
  // cases.
  const std::string message = rule.Action == "deny" ? ecosystem::BlockedText("provider", rule)
                                                    : std::string(kUnsignedArchiveMessage);
  ecosystem::WritePreflight(w, 403, ecosystem::kApplicationJSON, errorBody(message), logger);
}

// Works as the check on a provider file's link: success is an empty answer without a time, and a
// missing, invalid or expired signature is an error. Integrated mode is exempt, as files are
// admitted there through the issued-files header.
Result<firewall::PublishTimeAnswer> TerraformTransformer::PublishTime(const http::Request& request,
                                                                      firewall::FirewallRequestContext& ctx) const {
  resource r = parse(request);
  if (r.kind != kind::kindArchive || ctx.Integrated) return firewall::PublishTimeAnswer{};
  if (r.Namespace.empty())
    return fail(wrap(Error(firewall::ErrUnsignedArtifactURL),
                     fmt::format("terraform: provider file {}@{} names no namespace", r.Name, r.Version)));
  const std::string fwsig = request.query_value("fwsig");
  if (ctx.SigningKey.empty()) {
    // Without a key no link can be checked; while a quarantine window applies
    // to the archive, a download that skipped the filtered description would
    // also skip the quarantine, so it is refused as unsigned.
    const int64_t window =
        model::QuarantineWindow(ctx.Evaluation.present() ? ctx.Evaluation.SubjectRule().get() : nullptr,
                                ecosystem::DefaultQuarantineDays(ctx));
    // With no window or no resolver there is no quarantine to bypass, so the unsigned download
    // goes on.
    if (window <= 0 || !resolver()) return firewall::PublishTimeAnswer{};
    return fail(wrap(Error(firewall::ErrUnsignedArtifactURL),
                     fmt::format("terraform: provider file {}/{}@{} is not signed", r.Namespace, r.Name, r.Version)));
  }
  if (fwsig.empty())
    return fail(wrap(Error(firewall::ErrUnsignedArtifactURL),
                     fmt::format("terraform: provider file {}/{}@{} is not signed", r.Namespace, r.Name, r.Version)));
  // Repeats the path that identify signed: prefix in front, then decoded. The two must stay in
  // step, or valid links are reported as tampered.
  auto upstreamPath = decoded(belowPrefix(ctx.PathPrefix, request.path));
  if (!upstreamPath)
    return fail(wrap(Error(firewall::ErrTamperedArtifactURL),
                     fmt::format("terraform: undecodable path for {}/{}@{}", r.Namespace, r.Name, r.Version)));
  auto [params, valid] = matrixparams::Verify(ctx.SigningKey, signedIdentity(r, ctx.RemoteURL, *upstreamPath), fwsig);
  if (!valid)
    return fail(wrap(Error(firewall::ErrTamperedArtifactURL),
                     fmt::format("terraform: invalid signature on {}/{}@{}", r.Namespace, r.Name, r.Version)));
  // The end time is read only after the signature was accepted. A link without "exp" has no time
  // limit.
  if (auto exp = matrixparams::Parse(params).Get("exp")) {
    int64_t at = 0;
    // Eighteen digits are at most 999999999999999999, below the 64-bit limit of about 9.22e18, so
    // stoll cannot throw.
    const bool digits = !exp->empty() && exp->size() <= 18 &&
                        std::all_of(exp->begin(), exp->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) at = std::stoll(*exp);
    if (!digits)
      return fail(wrap(Error(firewall::ErrTamperedArtifactURL),
                       fmt::format("terraform: malformed exp {} on {}/{}@{}", quote(*exp), r.Namespace, r.Name,
                                   r.Version)));
    // An end the clock cannot count lies past any time it can tell.
    constexpr int64_t kClockSeconds = std::chrono::floor<std::chrono::seconds>(TimePoint::max()).time_since_epoch().count();
    // The range test comes first because converting a larger number to a TimePoint could overflow
    // and make a distant end look past. The link still works at the exact second of its end.
    if (at <= kClockSeconds && now() > TimePoint(std::chrono::seconds(at)))
      return fail(wrap(Error(firewall::ErrExpiredArtifactURL),
                       fmt::format("terraform: URL for {}/{}@{} expired", r.Namespace, r.Name, r.Version)));
  }
  return firewall::PublishTimeAnswer{};
}

}  // namespace harbell::sentrel::terraform
