#include "sentrel/firewall/proxy/standalone.h"

#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/firewall/repos/artifactory_repository_path.h"
#include "sentrel/firewall/proxy/detect.h"
#include "sentrel/firewall/proxy/proxy_request.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/config/registry_router.h"
#include "base/format.h"
#include "base/http/message.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/model/audit.h"
#include "sentrel/model/target.h"

#include <algorithm>
#include <set>

namespace harbell::sentrel::firewall {

namespace {

// Host and port of a "host:port" text ("[::1]:80" keeps its brackets).
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  if (starts_with(hp, "[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string_view rest = hp.substr(close + 1);
    return {std::string(hp.substr(0, close + 1)), rest.size() > 1 && rest[0] == ':' ? std::string(rest.substr(1)) : ""};
  }
  size_t c = hp.rfind(':');
  if (c == std::string_view::npos) return {std::string(hp), ""};
  return {std::string(hp.substr(0, c)), std::string(hp.substr(c + 1))};
}

// Whether a request path has a "." or ".." segment, as sent or once its
// escapes are decoded ("%2e%2e", "..%2f"), or still holds an escape of ".",
// "/" or backslash after that one decoding. The firewall judges the package the
// path names as written, while an upstream that resolves such segments would
// serve another one (or leave the route's prefix): "/npm/ok/../evil" must not
// pass as a request for "ok". Servlet containers read "..;x" as "..", and
// some servers take a backslash for a slash, so both end a segment here too;
// for the same servers a backslash anywhere, as sent or escaped, is one too
// many: "lib/1.1\lib-1.1.jar" is a file in a version's folder that no
// handler reads as one, and no ecosystem's names or files hold it.
bool hasDotSegment(std::string_view path) {
  auto dotted = [](std::string_view p) {
    size_t i = 0;
    while (i <= p.size()) {
      // The segment's end, looked for byte by byte: a search for either of
      // two bytes looked each one up in the pair, for every request.
      size_t j = i;
      while (j < p.size() && p[j] != '/' && p[j] != '\\') ++j;
      std::string_view seg = p.substr(i, j - i);
      seg = seg.substr(0, seg.find(';'));
      if (seg == "." || seg == "..") return true;
      i = j + 1;
    }
    return false;
  };
  if (dotted(path) || path.find('\\') != std::string_view::npos) return true;
  if (path.find('%') == std::string_view::npos) return false;
  // Lenient: a malformed escape elsewhere must not hide a well-formed one.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto escaped = [&](std::string_view p, size_t i) -> int {
    if (i + 2 >= p.size() || p[i] != '%' || hex(p[i + 1]) < 0 || hex(p[i + 2]) < 0) return -1;
    return hex(p[i + 1]) * 16 + hex(p[i + 2]);
  };
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int c = escaped(path, i);
    if (c >= 0) {
      decoded.push_back(static_cast<char>(c));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  if (dotted(decoded) || decoded.find('\\') != std::string::npos) return true;
  // An upstream that decodes once more would find a dot segment the check
  // above never saw.
  for (size_t i = 0; i + 2 < decoded.size(); ++i) {
    int c = escaped(decoded, i);
    if (c == '.' || c == '/' || c == '\\') return true;
  }
  return false;
}

bool wildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::" || host == "[::0]";
}

}  // namespace

namespace {

// The path without the ";" parameters of its segments, as a servlet
// container reads it.
std::string withoutPathParameters(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool inParameter = false;
  for (char c : path) {
    if (c == '/') inParameter = false;
    if (c == ';') inParameter = true;
    if (!inParameter) out.push_back(c);
  }
  return out;
}

// Whether a handler reads the request as a package, a version or a listing
// of its own ecosystem.
bool reads(const Transformer& h, const http::Request& r) {
  return h.ExtractPackageInfo(r) || h.ExtractArtifactInfo(r) || h.IsTransformResponse(r);
}

// The package version a path is to a handler that reads repository file
// names, wherever the file lies.
std::optional<PackageRef> fileOf(const Transformer& h, const http::Request& r) {
  const auto* reader = handler_cast<RepositoryPathReader>(&h);
  if (reader == nullptr || r.path.empty() || r.path.back() == '/') return std::nullopt;
  return reader->ReadRepositoryPath(r.path);
}

// The request read (r, as some reader takes it) with the repository-manager
// prefix of type moved out of its path, as the request path moves it for
// the handler chosen; nullopt when r's path holds no such prefix.
std::optional<http::Request> strippedFor(http::Request read, const http::Request& r, const std::string& type,
                                         std::string_view routePrefix) {
  FirewallRequestContext scratch;
  scratch.PathPrefix = std::string(routePrefix);
  scratch.PackageType = type;
  stripRepoManagerPrefix(read, scratch);
  keepTerraformRegistryMarker(read, scratch);
  if (read.path == r.path) return std::nullopt;
  return read;
}

// The request as the handler of type reads it once the repository-manager
// prefix of that type ("/repository/<repo>", "/api/<type>/<repo>") is moved
// out of its path; nullopt when the path holds no such prefix.
std::optional<http::Request> withoutRepoManagerPrefix(const http::Request& r, const std::string& type,
                                                      std::string_view routePrefix) {
  http::Request read = r;
  // An upstream decodes the path before it reads a repository manager's
  // prefix ("/rep%6Fsitory/r/", "/repository%2Fr/"), and so is it read here.
  if (auto decoded = http::percent_decode(r.path)) {
    read.path = *decoded;
    read.target = read.path + (r.query.empty() ? "" : "?" + r.query);
  }
  return strippedFor(std::move(read), r, type, routePrefix);
}

// The request as the request path shows it to the handler of type: the
// path as sent with that type's repository-manager prefix moved out;
// nullopt when it holds none.
std::optional<http::Request> shownToHandlerOf(const http::Request& r, const std::string& type,
                                              std::string_view routePrefix) {
  return strippedFor(r, r, type, routePrefix);
}

enum class refusal { none, byRequest, byFile };

// What refuses a request as one handler reads it. A path the handler
// refuses as one it cannot read, or a version no rule can be asked about,
// has no rule and no target.
struct refusalBy {
  refusal kind = refusal::none;
  std::optional<model::Target> target;  // with the handler's qualifiers
  model::RulePtr rule;
};

// Whether a handler's own preflight would refuse the request, and why: a
// rule its reading of the path names is enforced as deny, or it refuses the
// path as one it cannot read. Nothing is recorded: the request is handed to
// that handler, whose preflight refuses it again and audits the refusal.
refusalBy refusedBy(const std::string& type, const Transformer& h, const http::Request& r,
                    const RegistryConfig& registry, const PolicyPtr& policy) {
  if (const auto* guard = handler_cast<PathGuard>(&h); guard != nullptr && guard->RefusesUnrecognisedPath(r))
    return {refusal::byRequest};
  if (!policy) return {};
  Evaluation ev = Evaluation::New(policy, "download", registry.Name);
  auto denied = [&](const model::RulePtr& rule) { return rule && ev.EnforcedAction(rule->Action) == "deny"; };
  // A name this ecosystem cannot have is no package of it: its handler
  // refuses the request when it is the one that serves it, and another
  // ecosystem's reading of the path is judged on its own.
  if (auto pkg = h.ExtractPackageInfo(r); pkg && model::NameIdentifiesPackage(type, pkg->Namespace, pkg->Name)) {
    if (model::RulePtr rule = ev.PreflightCheck(type, pkg->Namespace, pkg->Name, registry.Name); denied(rule)) {
      refusalBy out{refusal::byRequest};
      if (auto target = NewTarget(type, pkg->Namespace, pkg->Name, "", registry.Name, {})) {
        out.target = std::move(*target);
        out.rule = std::move(rule);
      }
      return out;
    }
  }
  // A version no rule can be asked about is refused, not passed unjudged;
  // a file whose name splits in more than one place is each reading, the
  // first one a rule refuses answering for it.
  auto firstRefused = [&](refusal kind, const std::vector<PackageRef>& readings,
                          const std::vector<purl::Qualifier>& qualifiers) -> refusalBy {
    for (const PackageRef& p : readings) {
      if (!model::NameIdentifiesPackage(type, p.Namespace, p.Name)) continue;
      auto target = NewTarget(type, p.Namespace, p.Name, p.Version, registry.Name, qualifiers);
      if (!target) return {kind};
      if (model::RulePtr rule = ev.Evaluate(*target); denied(rule)) return {kind, std::move(*target), std::move(rule)};
    }
    return {};
  };
  if (auto art = h.ExtractArtifactInfo(r)) {
    std::vector<purl::Qualifier> qualifiers;
    if (const auto* q = handler_cast<QualifyingTransformer>(&h)) {
      for (auto& [k, v] : q->ExtractArtifactQualifiers(r)) qualifiers.push_back({k, v});
    }
    std::vector<PackageRef> readings{*art};
    if (const auto* a = handler_cast<AmbiguousFileReader>(&h)) {
      for (auto& o : a->OtherArtifactReadings(r)) readings.push_back(std::move(o));
    }
    if (refusalBy out = firstRefused(refusal::byRequest, readings, qualifiers); out.kind != refusal::none) return out;
  }
  if (auto file = fileOf(h, r)) {
    std::vector<PackageRef> readings{*file};
    if (const auto* a = handler_cast<AmbiguousFileReader>(&h)) {
      for (auto& o : a->OtherRepositoryPathReadings(r.path)) readings.push_back(std::move(o));
    }
    if (refusalBy out = firstRefused(refusal::byFile, readings, {}); out.kind != refusal::none) return out;
  }
  return {};
}

// Whether a handler reads the request, reads it as a repository file or
// knows it names no package.
bool identifies(const Transformer& h, const http::Request& r) {
  return reads(h, r) || fileOf(h, r) || h.NamesNoPackage(r);
}

// Whether a folder of the path is a Maven version's file, named
// "<artifact>-<version>..." below folders "<artifact>/<version>": a path
// below it ("lib/1.0/lib-1.0.jar/.pom") is Maven's, that no handler reads.
bool belowMavenFile(std::string_view path) {
  auto decoded = http::percent_decode(path);
  std::vector<std::string> seg = split(decoded ? std::string_view(*decoded) : path, "/");
  for (size_t i = 3; i + 1 < seg.size(); ++i) {
    if (seg[i - 2].empty() || seg[i - 1].empty()) continue;
    const std::string stem = seg[i - 2] + "-" + seg[i - 1];
    const std::string& name = seg[i];
    if (name.size() > stem.size() && name.starts_with(stem) && (name[stem.size()] == '.' || name[stem.size()] == '-'))
      return true;
  }
  return false;
}

// The ecosystem whose paths have this one's shape. The JSON API of a Python
// index ("/pypi/<name>/json", "/pypi/<name>/<version>/json") is read by no
// handler, and is that ecosystem's all the same.
std::string shapeOf(std::string_view path) {
  if (std::string t = normalizePackageType(detectFromPath(path)); !t.empty()) return t;
  if (belowMavenFile(path)) return "maven";
  if (starts_with(path, "/pypi/") && (ends_with(path, "/json") || ends_with(path, "/json/"))) {
    std::vector<std::string> seg = split(path.substr(1), "/");
    if (!seg.empty() && seg.back().empty()) seg.pop_back();
    if ((seg.size() == 3 || seg.size() == 4) && !seg[1].empty()) return "pypi";
  }
  return {};
}

// What the client's headers say the request is; only ever used to pick
// among handlers that all read the path and all let it through.
std::string headerHint(const http::Request& r) {
  if (auto t = detectFromVendorSpecificHeaders(r.headers); !t.empty()) return normalizePackageType(t);
  if (auto t = detectFromAccept(to_lower(r.headers.get("Accept"))); !t.empty()) return normalizePackageType(t);
  return normalizePackageType(detectFromUserAgent(to_lower(r.headers.get("User-Agent"))));
}

// A path only one ecosystem's clients ask for, which its handler passes as it
// is: npm would read it as the document of a package of that name.
std::string_view ownerOfPath(std::string_view path) {
  if (path == "/v2/" || path == "/v2") return "oci";
  if (path == "/versions" || path == "/names") return "gem";
  return {};
}

// Whether a handler's own download check would refuse the version it reads
// as quarantined, or as one it cannot date or whose link it cannot check
// inside a window. Only a handler that dates downloads and whose rules give
// the version a window asks its upstream; nothing is recorded.
// With stripPrefix, judged as the handler reads the path once the
// repository-manager prefix of its type is moved into the look-up's context,
// as the request path moves it; false when the path holds no such prefix.
bool quarantinedBy(const std::string& type, const Transformer& h, const http::Request& request,
                   const RegistryConfig& registry, const PolicyPtr& policy, const lookupContext& contextFor,
                   bool stripPrefix) {
  const auto* resolver = handler_cast<PublishTimeResolver>(&h);
  if (resolver == nullptr) return false;
  std::optional<FirewallRequestContext> stripCtx;
  http::Request stripped;
  if (stripPrefix) {
    stripCtx = contextFor(type);
    stripped = request;
    stripRepoManagerPrefix(stripped, *stripCtx);
    keepTerraformRegistryMarker(stripped, *stripCtx);
    if (stripped.path == request.path) return false;
  }
  const http::Request& r = stripPrefix ? stripped : request;
  auto art = h.ExtractArtifactInfo(r);
  if (!art) return false;
  std::vector<purl::Qualifier> qualifiers;
  if (const auto* q = handler_cast<QualifyingTransformer>(&h)) {
    for (auto& [k, v] : q->ExtractArtifactQualifiers(r)) qualifiers.push_back({k, v});
  }
  auto target = NewTarget(type, art->Namespace, art->Name, art->Version, registry.Name, qualifiers);
  // A version no rule can be asked about is not known to be out of its
  // window.
  if (!target) return true;
  FirewallRequestContext ctx = stripCtx ? std::move(*stripCtx) : contextFor(type);
  ctx.Evaluation = Evaluation::New(policy, "download", registry.Name);
  model::RulePtr rule = ctx.Evaluation.EvaluateSubject(*target);
  // The handler dates the file when any reading of its name has a window.
  bool window = QuarantineWindow(rule.get(), policy->DefaultQuarantineDays) > 0;
  if (const auto* a = handler_cast<AmbiguousFileReader>(&h); a != nullptr && !window) {
    for (const PackageRef& o : a->OtherArtifactReadings(r)) {
      auto other = NewTarget(type, o.Namespace, o.Name, o.Version, registry.Name, qualifiers);
      if (!other) return true;
      window = window || QuarantineWindow(policy->Engine.Evaluate(*other).get(), policy->DefaultQuarantineDays) > 0;
    }
  }
  if (!window) return false;
  auto published = resolver->PublishTime(r, ctx);
  if (!published) return true;
  if (!published->Known) return false;
  if (const auto& reading = published->Reading) {
    auto other = NewTarget(type, reading->Namespace, reading->Name, reading->Version, registry.Name, qualifiers);
    if (!other) return true;
    rule = policy->Engine.Evaluate(*other);
  }
  return IsQuarantined(rule.get(), published->Time, policy->DefaultQuarantineDays, std::chrono::system_clock::now());
}

// The handler of a request on a route that forces no ecosystem, chosen by
// the rules every handler that reads the path enforces; *refused is set when
// the one chosen refuses it.
packageTypeChoice chooseByRules(const handlerMap& handlers, const RegistryConfig& registry, const http::Request& r,
                                const std::function<bool(const std::string&)>& inScope, const PolicyPtr& policy,
                                std::string_view routePrefix, bool* refused) {
  std::vector<std::string> readers;
  for (const auto& [type, h] : handlers) {
    if (h && inScope(type) && reads(*h, r)) readers.push_back(type);
  }
  // Every handler that reads the path judges it: a request one of them
  // refuses goes to that one, which refuses and audits it.
  // npm reads almost any short path as a package document: where a handler
  // that reads the path more narrowly refuses it too, that one answers.
  std::optional<packageTypeChoice> npmRefusal;
  for (const auto& [type, h] : handlers) {
    if (!h || !inScope(type)) continue;
    packageTypeChoice choice;
    // Judged as the path reads and as this handler would read it once the
    // request path moves its repository-manager prefix out: a prefix of one
    // type must not hide a package from that type's rules.
    const std::optional<http::Request> stripped = withoutRepoManagerPrefix(r, type, routePrefix);
    const std::optional<http::Request> shown = shownToHandlerOf(r, type, routePrefix);
    refusal why = refusedBy(type, *h, r, registry, policy).kind;
    const http::Request* judged = &r;
    if (why != refusal::none && shown) {
      // The handler reads the path with its prefix moved out: a refusal by
      // the whole path's reading ("repository.r" taken for a group) is one
      // that handler never makes, so it cannot pick it.
      why = refusedBy(type, *h, *shown, registry, policy).kind;
      judged = &*shown;
      if (why == refusal::none && !identifies(*h, *shown)) {
        *refused = true;
        return {type, "", "the path reads as a package only with the repository-manager prefix its handler moves out",
                true};
      }
    } else if (why == refusal::none && stripped) {
      why = refusedBy(type, *h, *stripped, registry, policy).kind;
      judged = &*stripped;
      // The request path reads the prefix as sent: one that only its
      // decoded form shows ("/rep%6Fsitory/") would not be seen there, so
      // the request is refused here.
      if (why != refusal::none && r.path.find('%') != std::string::npos) {
        *refused = true;
        return {"", "", "the path names a denied package behind an escaped repository-manager prefix"};
      }
    }
    switch (why) {
      case refusal::none: continue;
      case refusal::byRequest: choice = {type, "", ""}; break;
      // Only a file name says what it is: judged as that file.
      case refusal::byFile: choice = {type, judged->path}; break;
    }
    if (type == "npm") {
      npmRefusal = std::move(choice);
      continue;
    }
    *refused = true;
    return choice;
  }
  if (npmRefusal) {
    *refused = true;
    return std::move(*npmRefusal);
  }
  auto isReader = [&](const std::string& t) { return std::find(readers.begin(), readers.end(), t) != readers.end(); };
  if (std::string owner(ownerOfPath(r.path)); !owner.empty() && inScope(owner) && handlers.count(owner) > 0)
    return {owner, ""};

  std::string byPath = normalizePackageType(detectFromPath(r.path));
  if (!inScope(byPath)) byPath.clear();
  // A path of one ecosystem's shape, as its handler will read it, that no
  // handler identifies is refused: passed on, it would go unjudged.
  bool identified = false;
  for (const auto& [type, h] : handlers) {
    if (!h || !inScope(type)) continue;
    const std::optional<http::Request> shown = shownToHandlerOf(r, type, routePrefix);
    identified = identified || identifies(*h, r) || (shown && identifies(*h, *shown));
  }
  for (const auto& [type, h] : handlers) {
    if (identified || !h || !inScope(type)) continue;
    const std::optional<http::Request> stripped = withoutRepoManagerPrefix(r, type, routePrefix);
    if (shapeOf(stripped ? stripped->path : r.path) == type)
      return {type, "", "the path has the shape of a " + type + " path no handler can identify", true};
  }
  // A type no handler serves ("bazel", "apk") goes on without one.
  if (!byPath.empty() && (handlers.find(byPath) == handlers.end() || isReader(byPath))) return {byPath, ""};
  // A path of the ecosystem's shape that its handler cannot read is still
  // that ecosystem's, whose request path may refuse it.
  if (readers.empty()) {
    if (byPath.empty()) {
      for (const auto& [type, h] : handlers) {
        if (h && inScope(type) && fileOf(*h, r)) return {type, r.path};
      }
    }
    return {byPath, ""};
  }
  // npm reads almost any path of one or two segments as a package
  // document: any other ecosystem that reads the path reads it more
  // narrowly, and is chosen over it (npm's reading has judged it above).
  std::vector<std::string> narrow;
  for (const auto& t : readers) {
    if (t != "npm") narrow.push_back(t);
  }
  if (narrow.empty()) {
    // A file name of a package version that no handler reads as a request
    // (a Python distribution behind a relative link) is judged as that
    // file, not as npm's document of the folder.
    for (const auto& [type, h] : handlers) {
      if (h && inScope(type) && fileOf(*h, r)) return {type, r.path};
    }
    return {readers.front(), ""};
  }
  if (narrow.size() == 1) return {narrow.front(), ""};
  // Several ecosystems read the path and none refuses it. Only one can
  // rewrite its answer: the one that reads it as a listing when only one
  // does; among several the client's headers may pick one of them (each
  // reads the answer as its own format), and with no such hint nothing can
  // be told.
  std::vector<std::string> listings;
  for (const auto& t : narrow) {
    if (handlers.find(t)->second->IsTransformResponse(r)) listings.push_back(t);
  }
  const auto& pool = listings.empty() ? narrow : listings;
  if (pool.size() == 1) return {pool.front(), ""};
  std::string hint = headerHint(r);
  if (!hint.empty() && std::find(pool.begin(), pool.end(), hint) != pool.end()) return {hint, ""};
  std::string names;
  for (const auto& t : pool) names += (names.empty() ? "" : ", ") + t;
  return {"", "", "the path reads as a package of several ecosystems (" + names + ")"};
}

// The ecosystem a repository manager's API prefix ("/api/<type>/<repo>/",
// also below "/artifactory") names where no prefix of the handler's own
// moves it out of the path. The NuGet and RPM handlers find their paths
// behind any prefix (a flat container, a "repodata" folder, a package file
// name); the OCI handler reads only paths that begin with "/v2/", so behind
// the prefix it identifies nothing and the request is refused, as the
// extension gallery's, whose paths begin with "/_apis/"; Maven's would read
// the prefix as part of a group, so nothing behind it is judged.
struct apiPrefixType {
  std::string type;
  bool readsBehind = true;
};
std::optional<apiPrefixType> typeOfApiPrefix(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"nuget", "nuget"}, {"docker", "oci"},  {"oci", "oci"},
      {"yum", "rpm"},     {"rpm", "rpm"},     {"maven", "maven"},
      {"vscode", "vscode-extension"}};
  // Read as the manager reads it: decoded, in any letter case.
  auto decoded = http::percent_decode(path);
  std::string lower = to_lower(decoded ? std::string_view(*decoded) : path);
  std::string_view p = lower;
  if (starts_with(p, "/artifactory/")) p.remove_prefix(12);
  if (!starts_with(p, "/api/")) return std::nullopt;
  p.remove_prefix(5);
  const size_t slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view segment = p.substr(0, slash);
  for (const auto& [name, type] : kTypes) {
    if (segment == name) return apiPrefixType{std::string(type), type != "maven"};
  }
  return std::nullopt;
}

}  // namespace

packageTypeChoice choosePackageType(const handlerMap& handlers, const RegistryConfig& registry,
                                    const http::Request& r, std::string_view forced, const PolicyPtr& policy,
                                    const lookupContext& contextFor, std::string_view routePrefix) {
  if (std::string type = normalizePackageType(forced); !type.empty()) return {type, "", "", true};
  // The ecosystems the registry's routes force: a request on a route that
  // forces none still belongs to one of them.
  std::set<std::string> configured;
  for (const auto& route : registry.Routes) {
    if (std::string t = normalizePackageType(route.ForceEcosystem); !t.empty()) configured.insert(t);
  }
  if (configured.size() == 1) return {*configured.begin(), "", "", true};
  auto inScope = [&](const std::string& t) { return configured.empty() || configured.count(t) > 0; };
  // A repository manager's API prefix ("/api/pypi/<repo>/") says which
  // ecosystem the repository holds, and the manager reads the path behind
  // it as that ecosystem's: the route guards that ecosystem for the
  // request, so a path of another's shape there ("/api/pypi/<repo>/<module
  // zip>") is refused rather than read by a handler it does not belong to.
  for (const auto& [type, h] : handlers) {
    if (!h || !inScope(type)) continue;
    std::string prefix = ArtifactoryPrefix(r.path, type);
    if (starts_with(prefix, "/api/") || starts_with(prefix, "/artifactory/api/")) return {type, "", "", true};
  }
  if (auto named = typeOfApiPrefix(r.path); named && handlers.count(named->type) > 0 && inScope(named->type)) {
    // Maven's handler reads a group from every segment before the file, so
    // behind the prefix it would judge a package the upstream never serves.
    if (!named->readsBehind) return {named->type, "", "the path lies behind a repository manager's API prefix", true};
    return {named->type, "", "", true};
  }

  bool refused = false;
  packageTypeChoice choice = chooseByRules(handlers, registry, r, inScope, policy, routePrefix, &refused);
  // The handler judges the path with its repository-manager prefix moved
  // out: chosen for how it reads the whole path, it must identify what it
  // will read, or nothing would be judged.
  if (!refused && choice.refusal.empty() && choice.repositoryFile.empty()) {
    if (auto it = handlers.find(choice.type); it != handlers.end() && it->second) {
      if (auto shown = shownToHandlerOf(r, choice.type, routePrefix); shown && !identifies(*it->second, *shown)) {
        return {choice.type, "", "the handler cannot identify the path behind its repository-manager prefix", true};
      }
    }
  }
  if (refused || !choice.refusal.empty() || !contextFor || !policy || policy->Mode != "normal") return choice;
  // A version another handler reads must not escape its quarantine because
  // this one was chosen: that handler's download check refuses it, so the
  // request goes to that handler.
  for (const auto& [type, h] : handlers) {
    if (!h || type == choice.type || !inScope(type)) continue;
    if (quarantinedBy(type, *h, r, registry, policy, contextFor, false) ||
        quarantinedBy(type, *h, r, registry, policy, contextFor, true))
      return {type, "", ""};
  }
  return choice;
}

identification identify(const Transformer& handler, const http::Request& r) {
  HandlerReading reading;
  return identify(handler, r, reading);
}

identification identify(const Transformer& handler, const http::Request& r, HandlerReading& reading) {
  if (reading.Package(handler, r) || reading.Artifact(handler, r) || reading.Listing(handler, r))
    return identification::read;
  if (fileOf(handler, r)) return identification::file;
  if (reading.NamesNoPackage(handler, r)) return identification::noPackage;
  return identification::none;
}

bool unidentifiedPath(const Transformer& handler, const http::Request& r) {
  return identify(handler, r) == identification::none;
}

packageTypeChoice requestPackageType(const firewallProxy& proxy, const RegistryConfig& registry,
                                     const http::Request& r, std::string_view forced, const PolicyPtr& policy,
                                     const lookupContext& contextFor, std::string_view routePrefix) {
  packageTypeChoice choice =
      choosePackageType(proxy.transformers, registry, r, forced, policy, contextFor, routePrefix);
  if (choice.type.empty() && choice.refusal.empty()) {
    proxy.logger.debug("could not detect package type", {{"registry", registry.Name},
                                                         {"path", r.path},
                                                         {"accept", r.headers.get("Accept")},
                                                         {"user_agent", r.headers.get("User-Agent")}});
  }
  return choice;
}

std::string standaloneBaseURL(const firewallProxy& proxy, const RegistryConfig& registry, const http::Request& r) {
  if (!registry.BaseURL.empty()) return registry.BaseURL;
  // A shared cache in front of the firewall may serve a rewritten manifest
  // to every client: its links must not name whatever Host one client sent.
  auto [listenHost, listenPort] = splitHostPort(proxy.listenAddr());
  std::string host;
  std::string requested = to_lower(splitHostPort(r.headers.get("Host")).first);
  for (const auto& route : registry.Routes) {
    std::string configured = to_lower(trim(route.Host));
    if (!configured.empty() && configured == requested) {
      host = configured;
      break;
    }
  }
  if (host.empty() && !wildcardHost(listenHost)) host = listenHost;
  if (host.empty() || listenPort.empty() || listenPort == "0") return "";
  std::string base = "http://" + host;
  if (listenPort != "80") base += ":" + listenPort;
  return base;
}

std::string missingBaseURL(const RegistryConfig& registry, std::string_view listenAddr) {
  if (!registry.BaseURL.empty()) return "";
  auto [listenHost, listenPort] = splitHostPort(listenAddr);
  if (listenPort.empty() || listenPort == "0") return "the proxy's port is chosen when it starts";
  if (!wildcardHost(listenHost)) return "";
  for (const auto& route : registry.Routes)
    if (!trim(route.Host).empty()) return "";
  return "no host route names its host and the proxy listens on every address";
}

FirewallRequestContext contextFromRegistry(const firewallProxy& proxy, const proxySettings& settings,
                                           const RegistryConfig& registry, const http::Request& r,
                                           std::string_view prefix, std::string_view packageType) {
  FirewallRequestContext ctx;
  // Laid out once at its full size: appended to a copy of the remote, the
  // path made it grow again.
  std::string_view base = registry.RemoteURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string remote;
  remote.reserve(base.size() + prefix.size() + r.path.size() + (r.query.empty() ? 0 : 1 + r.query.size()));
  remote.append(base).append(prefix).append(r.path);
  if (!r.query.empty()) remote.append("?").append(r.query);
  ctx.RemoteURL = std::move(remote);
  ctx.BaseURL = standaloneBaseURL(proxy, registry, r);
  ctx.PathPrefix = std::string(prefix);
  ctx.PackageType = std::string(packageType);
  ctx.RegistryName = registry.Name;
  ctx.Logger = proxy.logger;
  ctx.Metrics = std::const_pointer_cast<Metrics>(proxy.metrics);
  ctx.JSONCodec = settings.JSONCodec;
  ctx.PreserveManifest = settings.PreserveManifest;
  ctx.MaxManifestSize = settings.MaxManifestSize;
  ctx.Integrated = false;
  return ctx;
}

std::optional<authorizedCaller> authorize(firewallProxy& proxy, http::ResponseWriter& w, http::Request& r,
                                          const PolicyPtr& defaultPolicy) {
  if (!proxy.authenticator) return authorizedCaller{defaultPolicy, nullptr};
  return authorizeCaller(proxy, w, r);
}

std::pair<std::string, std::string> standaloneRepositoryPath(firewallProxy& proxy, const http::Request& r,
                                                             const RegistryConfig& registry, std::string_view prefix,
                                                             const proxySettings& settings) {
  if (!proxy.repoTypes || (r.method != "GET" && r.method != "HEAD")) return {};
  std::string full = std::string(prefix) + r.path;
  auto file = ArtifactoryRepositoryPath(full);
  if (!file) return {};
  auto remote = http::parse_url(registry.RemoteURL);
  if (!remote || remote->host.empty()) return {};
  std::string m = remote->scheme + "://" + remote->authority();
  artifactoryLookup l;
  l.remote = m;
  l.repo = file->repository;
  if (auto creds = UpstreamCredentials(&r.headers)) l.client = *creds;
  if (m == settings.ArtifactoryRemote) l.account = settings.ArtifactoryAccount;
  l.ttl = settings.ArtifactoryTypeTTL;
  auto type = proxy.repoTypes->packageType(l);
  if (!type) {
    // Nothing can tell what the file is, so nothing could judge it.
    proxy.logger.debug("artifactory repository path: repository type unknown",
                       {{"registry", registry.Name}, {"repository", file->repository}, {"err", type.error()}});
    return {std::string(kUnknownRepositoryType), ""};
  }
  if (proxy.transformer(*type) == nullptr) return {};
  if (!repoManagerPrefix(full, *type).empty()) return {*type, ""};
  return {*type, file->file};
}

namespace {

bool unrecognised(firewallProxy& fp, http::ResponseWriter& w, const RegistryConfig& registry,
                  const authorizedCaller& caller, std::string_view message) {
  return refuseUnrecognised(fp, w, registry.Name, caller.policy, caller.credential,
                            [&](http::ResponseWriter& out) { http::write_error(out, 403, message); });
}

// A path refused for its shape in every mode, since no reading of it can be
// trusted: recorded as a request the firewall cannot identify, as the
// refusals of paths it cannot read are.
void refuseDotSegments(firewallProxy& fp, http::ResponseWriter& w, const RegistryConfig& registry,
                       const authorizedCaller& caller) {
  model::AuditEntry entry;
  entry.Kind = "request";
  entry.Action = "deny";
  entry.EnforcedAction = "deny";
  entry.Registry = registry.Name;
  if (caller.policy) {
    entry.PolicyID = caller.policy->ID;
    entry.PolicySystemID = caller.policy->SystemID;
    entry.Mode = caller.policy->Mode;
  }
  entry.Outcome = "blocked";
  entry.BlockReason = "unrecognised_request";
  entry.HTTPStatus = 400;
  stampEntry(fp.cfg.Identity.get(), entry, caller.credential ? *caller.credential : clientCredential{});
  if (Status st = fp.auditLogger->LogContext(std::move(entry)); !st) {
    fp.logger.error("failed to record a request refused for a dot segment", {{"err", st.error()}, {"registry", registry.Name}});
  }
  http::write_error(w, 400, "Bad request");
}

}  // namespace

void firewallProxy::standaloneRequest(http::Request& r, http::ResponseWriter& w) {
  requestSnapshot snap = snapshot();
  if (!snap.settings || !snap.settings->Router) {
    w.headers().set("Retry-After", "5");
    http::write_error(w, 503, "No routes loaded yet");
    return;
  }
  const bool dotSegment = hasDotSegment(r.path);
  // A run of slashes is read and forwarded as one: an upstream that merges
  // them would serve "/a//b" as "/a/b", which no handler would have judged.
  if (!dotSegment && r.path.find("//") != std::string::npos) {
    std::string merged;
    merged.reserve(r.path.size());
    for (char c : r.path) {
      if (c != '/' || merged.empty() || merged.back() != '/') merged.push_back(c);
    }
    r.path = std::move(merged);
  }
  routeMatch m = snap.settings->Router->Match(r.headers.get("Host"), r.path);
  if (dotSegment) {
    logger.debug("standalone route: dot segment in path", {{"path", r.path}});
    if (!m.found || m.registry == nullptr) {
      http::write_error(w, 400, "Bad request");
      return;
    }
    // Recorded against the registry whose route the path begins on.
    auto caller = authorize(*this, w, r, snap.policy);
    if (caller) refuseDotSegments(*this, w, *m.registry, *caller);
    return;
  }
  if (!m.found || m.registry == nullptr) {
    logger.debug("standalone route: no registry matches", {{"host", r.headers.get("Host")}, {"path", r.path}});
    http::write_error(w, 404, "Not found");
    return;
  }
  // What the route leaves of the path becomes it, moved out of the match,
  // which nothing reads again, and the target is written where it was: two
  // copies of the path for every request cost more than the rest of this.
  const bool bareTarget = r.query.empty() && r.target.find('?') == std::string::npos;
  std::string residual = std::move(m.path);
  if (residual.empty() || residual.front() != '/') residual.insert(residual.begin(), '/');
  r.path = std::move(residual);
  if (bareTarget) {
    r.target.assign(r.path);
  } else {
    r.target.assign(r.path).append("?").append(r.query);
  }

  auto authorized = authorize(*this, w, r, snap.policy);
  if (!authorized) return;
  const proxySettings& settings = *snap.settings;
  const RegistryConfig& registry = *m.registry;
  // The context a handler that is not chosen looks a publish time up with.
  lookupContext contextFor = [&](const std::string& t) {
    FirewallRequestContext ctx = contextFromRegistry(*this, settings, registry, r, m.prefix, t);
    ctx.SigningKey = cfg.SigningKey;
    ctx.URLTTL = cfg.URLTTL;
    ctx.credential = authorized->credential ? authorized->credential
                                            : std::make_shared<const clientCredential>(
                                                  credentialOf(cfg.Identity.get(), r.headers, false));
    return ctx;
  };
  packageTypeChoice choice =
      requestPackageType(*this, registry, r, m.forceEcosystem, authorized->policy, contextFor, m.prefix);
  if (!choice.refusal.empty() && choice.guarded) {
    logger.debug("refusing a path the handler cannot identify",
                 {{"registry", registry.Name}, {"package_type", choice.type}, {"path", r.path}, {"reason", choice.refusal}});
    if (unrecognised(*this, w, registry, *authorized, "Forbidden: the firewall cannot identify this path")) return;
  } else if (!choice.refusal.empty()) {
    logger.info("refusing a request no ecosystem can be told for; set force_ecosystem on its route",
                {{"registry", registry.Name}, {"path", r.path}, {"reason", choice.refusal}});
    if (unrecognised(*this, w, registry, *authorized,
                     "Forbidden: the firewall cannot tell which ecosystem this request belongs to")) {
      return;
    }
    choice.type.clear();
  }
  const std::string& type = choice.type;

  std::pair<std::string, std::string> repoPath;
  if (m.forceEcosystem.empty()) repoPath = standaloneRepositoryPath(*this, r, registry, m.prefix, settings);
  if (repoPath.first == kUnknownRepositoryType) {
    if (unrecognised(*this, w, registry, *authorized, "Forbidden: the repository's type cannot be told")) return;
    repoPath = {};
  }

  FirewallRequestContext ctx = contextFromRegistry(*this, settings, registry, r, m.prefix,
                                                   repoPath.first.empty() ? type : repoPath.first);
  ctx.repositoryPathFile = repoPath.second;
  if (repoPath.first.empty() && !choice.repositoryFile.empty()) ctx.repositoryPathFile = choice.repositoryFile;
  // A route guards its ecosystem when it forces it, when it is the only one
  // its registry's routes force, or when the repository manager says the
  // repository is of that type: what the handler cannot identify there is
  // refused rather than forwarded unjudged.
  const bool guarded = choice.guarded || (!repoPath.first.empty() && repoPath.second.empty());
  const Transformer* handler = transformer(ctx.PackageType);
  ctx.handler = handler;
  // Read as the request path will show it to the handler: the request with
  // the repository-manager prefix of its type moved out of its path (and
  // Terraform's registry marker kept), or nullopt when nothing moves and
  // the request reads as it is.
  auto shownToHandler = [&]() -> std::optional<http::Request> {
    // Asked on the path, target and query alone, which is all the moving
    // reads: a copy of every field for each request cost more than the
    // reading it served.
    std::optional<prefixMove> moved = handlerPathMove(ctx.PathPrefix, r.path, ctx.PackageType);
    if (!moved) return std::nullopt;
    std::string target = r.query.empty() ? moved->path : moved->path + "?" + r.query;
    if (moved->path == r.path && target == r.target) return std::nullopt;
    http::Request read = r;
    read.path = std::move(moved->path);
    read.target = std::move(target);
    return read;
  };
  // Servlet containers drop a segment's ";" parameters before they read a
  // path ("/bad;x/index.json" is /bad/index.json to them), while a handler
  // may read "bad;x": a path that any handler reads otherwise once its
  // parameters are dropped is refused rather than judged as a package
  // nobody asked for. A handler that reads parameters itself (the signed
  // stamps of the links the firewall writes) reads both forms alike.
  if (authorized->policy && r.path.find(';') != std::string::npos) {
    const std::optional<http::Request> shown = shownToHandler();
    const http::Request& read = shown ? *shown : r;
    http::Request bare = read;
    bare.path = withoutPathParameters(read.path);
    bare.target = bare.path;
    auto same = [](const std::optional<PackageRef>& a, const std::optional<PackageRef>& b) {
      if (!a || !b) return a.has_value() == b.has_value();
      return a->Namespace == b->Namespace && a->Name == b->Name && a->Version == b->Version;
    };
    // On a route that guards its ecosystem only its handler reads the path.
    bool judged = false;
    for (const auto& [t, h] : transformers) {
      if (!h || (guarded && h.get() != handler)) continue;
      judged = judged || !same(h->ExtractPackageInfo(read), h->ExtractPackageInfo(bare)) ||
               !same(h->ExtractArtifactInfo(read), h->ExtractArtifactInfo(bare)) ||
               h->IsTransformResponse(read) != h->IsTransformResponse(bare) || !same(fileOf(*h, read), fileOf(*h, bare));
    }
    if (judged) {
      logger.debug("refusing a path with a path parameter",
                   {{"registry", registry.Name}, {"package_type", ctx.PackageType}, {"path", r.path}});
      if (unrecognised(*this, w, registry, *authorized, "Forbidden: the firewall cannot identify this path")) return;
    }
  }
  if (guarded && ctx.repositoryPathFile.empty() && handler != nullptr && authorized->policy &&
      methodAllowed(handler, r.method)) {
    const std::optional<http::Request> shown = shownToHandler();
    // One reading decides both: each asks the handler to parse the path.
    // Kept with the request, whose preflight asks the same of the path.
    const identification id = identify(*handler, shown ? *shown : r, ctx.reading);
    if (id == identification::file) {
      // Only its file name says what it is: judged as that file.
      ctx.repositoryPathFile = r.path;
    } else if (id == identification::none) {
      logger.debug("refusing a path the handler cannot identify",
                   {{"registry", registry.Name}, {"package_type", ctx.PackageType}, {"path", r.path}});
      if (unrecognised(*this, w, registry, *authorized, "Forbidden: the firewall cannot identify this path")) return;
    }
  }
  if (authorized->credential) ctx.credential = authorized->credential;
  if (ctx.BaseURL.empty()) {
    if (policyWarns.allow(model::KeyOf("base_url:" + registry.Name, 0), warnLimiter::Clock::now())) {
      logger.warn("registry has no base_url and no host route names the request's host; set base_url",
                  {{"registry", registry.Name}});
    }
    http::write_error(w, 500, "Registry base URL is not configured");
    return;
  }
  requestSnapshot authorizedSnap{snap.settings, authorized->policy};
  proxy(r, w, authorizedSnap, ctx);
}

std::optional<readingRefusal> refusingReading(const handlerMap& handlers, std::string_view path,
                                              std::string_view types, const std::string& registry,
                                              const PolicyPtr& policy) {
  http::Request asSent;
  asSent.method = "GET";
  asSent.path = std::string(path);
  asSent.target = asSent.path;
  RegistryConfig reg;
  reg.Name = registry;
  std::set<std::string> asked;
  for (const std::string& named : split(types, ",")) {
    std::string type = normalizePackageType(named);
    if (type.empty() || !asked.insert(type).second) continue;
    auto it = handlers.find(type);
    if (it == handlers.end() || !it->second) continue;
    const Transformer& h = *it->second;
    // As sent, and as the ecosystem reads it once its own repository-manager
    // prefix is out: a prefix must not hide the package from its rules.
    refusalBy why = refusedBy(type, h, asSent, reg, policy);
    if (why.kind == refusal::none) {
      auto stripped = withoutRepoManagerPrefix(asSent, type, "");
      if (!stripped) continue;
      why = refusedBy(type, h, *stripped, reg, policy);
      if (why.kind == refusal::none) continue;
    }
    // A refusal that names no rule is the path's own.
    return readingRefusal{type, std::move(why.target), std::move(why.rule)};
  }
  return std::nullopt;
}

}  // namespace harbell::sentrel::firewall
