#include "sentrel/npm/npm.h"

#include <chrono>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/npm/signatures.h"
#include "sentrel/npm/splice.h"
#include "sentrel/vers/version_order.h"
#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::npm {

const ErrorKind NPMErrNoVersions{"no valid versions remaining after firewall evaluation"};

namespace {

constexpr std::string_view kPackageType = "npm";

const vers::VersionOrder& npmOrder() {
  static const vers::VersionOrder* o = vers::find_order("npm");
  return *o;
}

// The generic parser of the version-range library reads every non-empty text.
bool genericVersion(std::string_view v) { return vers::generic_order().valid(v); }

bool isPrerelease(std::string_view v) {
  // Without a "-" no reading makes it one: the version is not parsed.
  const std::string_view core = v.substr(0, v.find('+'));
  if (core.find('-') == std::string_view::npos) return false;
  return npmOrder().valid(v);
}

// The request path decoded once more: npm clients send the scope separator
// of a scoped name as "%2f", which an encoded slash may survive. A path
// without an escape is its own decoding and is read where it is: every
// request asks the handler about its path several times.
class DecodedPath {
 public:
  explicit DecodedPath(std::string_view path) {
    if (path.find('%') == std::string_view::npos) {
      view_ = path;
      ok_ = true;
      return;
    }
    auto p = http::percent_decode(path);
    if (!p) return;
    buf_ = std::move(*p);
    view_ = buf_;
    ok_ = true;
  }
  explicit DecodedPath(const http::Request& request) : DecodedPath(std::string_view(request.path)) {}
  DecodedPath(const DecodedPath&) = delete;
  DecodedPath& operator=(const DecodedPath&) = delete;

  // False when the path holds an escape that does not decode.
  explicit operator bool() const { return ok_; }
  std::string_view operator*() const { return view_; }

 private:
  std::string buf_;
  std::string_view view_;
  bool ok_ = false;
};

// Whether a name (or a scope without its "@") holds only what a package
// name may: the characters a URL component keeps unescaped. A name past
// that (an escape decoded once more, a letter outside ASCII that another
// reader may fold onto an ASCII one) is no package of this registry's, so
// it is not read as one and a guarded route refuses it.
bool npmNameChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

// A package document a path names: the packument ("/name", "/name/"), or
// one version's document, asked for by its version or by a dist-tag
// ("/name/1.2.0", "/name/latest", and with a slash after it, which the
// registry answers with the same document); Selector is empty for the
// packument.
struct document {
  firewall::PackageRef Package;
  std::string Selector;
};

std::optional<document> documentOf(std::string_view path) {
  if (starts_with(path, "/")) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  std::vector<std::string> seg = split(path, "/");
  document doc;
  size_t rest = 1;
  if (starts_with(seg[0], "@") && seg.size() == 1) {
    // A scope alone names no package; its document is read under that name
    // and fails as one.
    doc.Package.Name = seg[0];
    return doc;
  }
  if (starts_with(seg[0], "@")) {
    if (seg[0].size() < 2 || seg[1].empty()) return std::nullopt;
    doc.Package.Namespace = seg[0];
    doc.Package.Name = seg[1];
    rest = 2;
  } else {
    if (seg[0] == "-") return std::nullopt;
    doc.Package.Name = seg[0];
  }
  if (!npmNameChars(doc.Package.Name) ||
      (!doc.Package.Namespace.empty() && !npmNameChars(std::string_view(doc.Package.Namespace).substr(1)))) {
    return std::nullopt;
  }
  // One slash after the selector ends it, as one after the name does.
  if (seg.size() == rest + 2 && seg.back().empty() && !seg[rest].empty()) seg.pop_back();
  if (seg.size() > rest + 1) return std::nullopt;
  if (seg.size() == rest + 1) {
    const std::string& sel = seg[rest];
    // A file name is no selector: the registry would read it as a tarball.
    if (sel == "-" || ends_with(to_lower(sel), ".tgz")) return std::nullopt;
    doc.Selector = sel;
  }
  return doc;
}

// The names a tarball path holds, as views of it: "<name>/-/<name>-<version>.tgz",
// a scoped "@scope/<name>/-/[@scope/]<name>-<version>.tgz", or the same
// without "-" ("<name>/<name>-<version>.tgz").
struct TarballName {
  std::string_view ns, name, version;
};

std::optional<TarballName> readTarballName(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view pkg, file;
  // The scope the file name repeats before a slash, when it does.
  std::optional<std::string_view> fileScope;
  if (size_t sep = path.find("/-/"); sep != std::string_view::npos) {
    pkg = path.substr(0, sep);
    file = path.substr(sep + 3);
    if (size_t slash = file.find('/'); slash != std::string_view::npos) {
      fileScope = file.substr(0, slash);
      file = file.substr(slash + 1);
    }
  } else {
    size_t last = path.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    pkg = path.substr(0, last);
    file = path.substr(last + 1);
    size_t prev = pkg.rfind('/');
    if (prev != std::string_view::npos && pkg.substr(prev + 1).starts_with("@")) {
      fileScope = pkg.substr(prev + 1);
      pkg = pkg.substr(0, prev);
    }
  }
  TarballName t;
  if (starts_with(pkg, "@")) {
    size_t slash = pkg.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    t.name = pkg.substr(slash + 1);
    if (t.name.empty() || t.name.find('/') != std::string_view::npos) return std::nullopt;
    t.ns = pkg.substr(0, slash);
  } else {
    if (pkg.empty() || pkg.find('/') != std::string_view::npos) return std::nullopt;
    t.name = pkg;
  }
  if (fileScope && (t.ns.empty() || *fileScope != t.ns || file.find('/') != std::string_view::npos)) return std::nullopt;
  if (!npmNameChars(t.name) || (!t.ns.empty() && !npmNameChars(t.ns.substr(1)))) return std::nullopt;
  if (!ends_with(file, ".tgz")) return std::nullopt;
  const std::string_view stem = file.substr(0, file.size() - 4);
  if (stem.size() <= t.name.size() || stem.substr(0, t.name.size()) != t.name || stem[t.name.size()] != '-') {
    return std::nullopt;
  }
  t.version = stem.substr(t.name.size() + 1);
  if (!npmOrder().valid(t.version)) return std::nullopt;
  return t;
}

bool isTarball(std::string_view path) { return readTarballName(path).has_value(); }

firewall::PackageRef refOf(const TarballName& t) {
  firewall::PackageRef ref;
  ref.Namespace = std::string(t.ns);
  ref.Name = std::string(t.name);
  ref.Version = std::string(t.version);
  return ref;
}

std::optional<firewall::PackageRef> tarballOf(std::string_view path) {
  auto t = readTarballName(path);
  if (!t) return std::nullopt;
  return refOf(*t);
}

// Moves one version's tarball link onto the base URL's scheme and host. A
// version with no dist or no tarball offers nothing to fetch and stays; a
// link of any other kind, or one that does not parse, would send the client
// past the firewall to a file nobody judged, so it is an error.
Status processMetadata(jsoncodec::Object& version, const http::Url& base) {
  auto d = version.Get("dist");
  if (!d) return ok();
  if (!d->is_object()) return fail(Error("npm manifest error: dist is not a map"));
  jsoncodec::Object dist = d->as_object();
  auto t = dist.Get("tarball");
  if (!t) return ok();
  if (!t->is_string()) return fail(Error("npm manifest error: dist.tarball is not a string"));
  const std::string tarball(t->as_string());
  auto u = http::parse_url(tarball);
  if (!u) return fail(wrapf(u.error(), "failed to parse tarball URL {}", quote(tarball)));
  u->scheme = base.scheme;
  u->host = base.host;
  u->port = base.port;
  dist.Set("tarball", u->text());
  return ok();
}

// The decisions on a packument's versions, one version at a time in document
// order, and the dist-tags.latest they leave.
class LatestChooser {
 public:
  LatestChooser(const SplitName& name, std::string_view upstreamLatest, const firewall::FirewallRequestContext& ctx)
      : name_(name),
        upstreamLatest_(upstreamLatest),
        upstreamKey_(upstreamLatest),
        ctx_(ctx),
        now_(std::chrono::system_clock::now()),
        defaultQuarantineDays_(ecosystem::DefaultQuarantineDays(ctx)),
        evaluator_(kPackageType, name_.Namespace, name_.Name, ctx) {}

  // Judges one version; published is its entry in "time", when that is a
  // string. v must stay valid until the result is taken.
  void visit(std::string_view v, bool hasTimes, const std::optional<std::string_view>& published) {
    std::string& purl = purl_;
    model::RulePtr rule = evaluator_.Evaluate(v, &purl);
    if (ecosystem::DeniesOrHides(rule)) {
      ecosystem::RecordFlagged(ctx_, purl, rule);
    } else if (rule && rule->Action == "allow") {
      bool held = false;
      // A version is held only inside a window of some days: without one
      // its publish time is not read.
      if (hasTimes && published && model::QuarantineWindow(rule.get(), defaultQuarantineDays_) > 0) {
        if (auto t = ecosystem::ParseTime(*published)) {
          held = ecosystem::RecordIfQuarantined(ctx_, purl, rule, *t, now_);
        }
      }
      if (held) {
        ++quarantined_;
      } else {
        installable_ = true;
        bool pre = isPrerelease(v);
        const vers::GenericVersion key(v);
        if (key.compare(upstreamKey_) <= 0) {
          atOrBelowLatest_ = true;
          if (candidate_.empty() || candidate_.key.compare(key) <= 0) candidate_.set(v, key);
          if (!pre && (stable_.empty() || stable_.key.compare(key) < 0)) stable_.set(v, key);
        }
        if (newest_.empty() || newest_.key.compare(key) < 0) newest_.set(v, key);
        if (!pre && (newestStable_.empty() || newestStable_.key.compare(key) < 0)) newestStable_.set(v, key);
      }
    }
  }

  Result<std::string> result() const {
    if (quarantined_ > 0) {
      ctx_.Logger.debug("quarantine: versions filtered", {{"name", name_.Name}, {"count", quarantined_}});
    }
    if (!installable_) return fail(Error(NPMErrNoVersions));
    if (!atOrBelowLatest_) return std::string(newestStable_.empty() ? newest_.text : newestStable_.text);
    if (!stable_.empty() && !isPrerelease(upstreamLatest_)) return std::string(stable_.text);
    return std::string(candidate_.text);
  }

 private:
  // A version chosen so far, read once: every version of the document is
  // compared with each of these. The text is the visited one's, which
  // outlives the chooser's result (a key of the document being judged), so
  // that choosing a version reads it no second time.
  struct Chosen {
    std::string_view text;
    vers::GenericVersion key{text};
    bool empty() const { return text.empty(); }
    void set(std::string_view v, const vers::GenericVersion& k) {
      text = v;
      key = k;
    }
  };
  const SplitName& name_;
  std::string_view upstreamLatest_;
  const vers::GenericVersion upstreamKey_;
  const firewall::FirewallRequestContext& ctx_;
  const std::chrono::system_clock::time_point now_;
  // The candidate starts empty rather than at "0.0.0": a start value above
  // every installable version (0.0.0-canary.1 is below 0.0.0) would become
  // a latest that does not exist.
  Chosen candidate_, stable_;
  // What stands in when every installable version is newer than the
  // upstream latest: the newest installable stable version, else the newest
  // installable one.
  Chosen newest_, newestStable_;
  bool installable_ = false, atOrBelowLatest_ = false;
  int64_t quarantined_ = 0;
  // Every version is judged as ecosystem::EvaluateVersion judges it; what
  // names the package is built once.
  const int64_t defaultQuarantineDays_;
  ecosystem::VersionEvaluator evaluator_;
  std::string purl_;  // the version's package URL, its room kept
};

void warnNoTimes(const firewall::FirewallRequestContext& ctx, const Error& why) {
  if (ecosystem::DefaultQuarantineDays(ctx) > 0) {
    ctx.Logger.warn("quarantine configured but manifest has no usable time field, skipping quarantine checks",
                    {{"err", why}});
  }
}

Result<std::string> processVersions(jsoncodec::Object& versions, const SplitName& name, std::string_view upstreamLatest,
                                    const firewall::FirewallRequestContext& ctx,
                                    const std::optional<jsoncodec::Object>& times) {
  // Parsed once: every link of the document moves onto it, and a base URL
  // that does not parse leaves every link as it was.
  std::optional<http::Url> base;
  if (auto b = http::parse_url(ctx.BaseURL)) base = std::move(*b);
  LatestChooser chooser(name, upstreamLatest, ctx);
  Status st = ok();
  versions.All([&](std::string_view v, const jsoncodec::Value& value) {
    if (!genericVersion(v)) {
      st = fail(errorf("failed to parse version {}", quote(v)));
      return false;
    }
    std::optional<std::string_view> published;
    std::optional<jsoncodec::Value> t;
    if (times) {
      t = times->Get(v);
      if (t && t->is_string()) published = t->as_string();
    }
    chooser.visit(v, times.has_value(), published);
    if (!value.is_object()) {
      st = fail(errorf("npm manifest error: version {} metadata is not a map", quote(v)));
      return false;
    }
    // A link that cannot be moved onto the base refuses the document, as an
    // entry that is not a map does: no version may point past the firewall.
    if (base) {
      jsoncodec::Object meta = value.as_object();
      if (auto moved = processMetadata(meta, *base); !moved) {
        st = fail(wrapf(moved.error(), "version {}", quote(v)));
        return false;
      }
    }
    return true;
  });
  if (!st) return fail(st.error());
  return chooser.result();
}

// The registry's own endpoints under "/-/" that a client needs and that
// offer nothing to install: liveness, the account, search, the login
// steps, tokens, the signing keys and the security audit (its bulk form is
// a POST of the packages and versions a client already has, answered with
// advisories, never with a file or a version list).
bool registryEndpoint(std::string_view path) {
  // Every endpoint lies in the registry's own tree.
  if (!starts_with(path, "/-/")) return false;
  static constexpr std::string_view kExact[] = {"/-/ping",        "/-/whoami",      "/-/v1/search",
                                                "/-/v1/login",    "/-/v1/done",     "/-/npm/v1/user",
                                                "/-/npm/v1/keys", "/-/npm/v1/tokens"};
  for (std::string_view e : kExact)
    if (path == e) return true;
  // Endpoints with paths below them, one or more non-empty segments.
  static constexpr std::string_view kTrees[] = {"/-/npm/v1/tokens", "/-/npm/v1/security/audits",
                                                "/-/npm/v1/security/advisories", "/-/user"};
  for (std::string_view t : kTrees) {
    if (path == t && t != "/-/user") return true;
    if (!starts_with(path, t) || path.size() < t.size() + 2 || path[t.size()] != '/') continue;
    std::string_view rest = path.substr(t.size() + 1);
    // "/-/user/org.couchdb.user:<name>" is one segment: the older clients' login.
    if (t == "/-/user") return rest.find('/') == std::string_view::npos;
    return rest.front() != '/' && rest.back() != '/' && rest.find("//") == std::string_view::npos;
  }
  return false;
}

// Whether a segment after a package's name is one the registry reserves
// ("-", "-rev"): "/<name>/-rev/<rev>" is the document revision that
// unpublish and deprecate write, "/<name>/-/<file>" a tarball.
bool reservedAfterName(std::string_view path) {
  std::vector<std::string> seg = split(path.substr(starts_with(path, "/") ? 1 : 0), "/");
  size_t name = !seg.empty() && starts_with(seg[0], "@") ? 2 : 1;
  return seg.size() > name && starts_with(seg[name], "-");
}

// A path the handler reads as neither document nor tarball that the
// registry may still answer with a package's versions or files: one that
// may be a tarball (it holds "/-/" or ends in ".tgz"), one with a reserved
// segment after a package's name, and one in the registry's own tree that
// is not one of its endpoints above ("/-/package/<name>/dist-tags" lists
// the version every tag names, "/-/all" every package's). Refused rather
// than passed unjudged.
bool unreadableFilePath(std::string_view path) {
  if (starts_with(path, "/-/") || path == "/-") return !registryEndpoint(path);
  return path.find("/-/") != std::string_view::npos || reservedAfterName(path) || ends_with(to_lower(path), ".tgz");
}

}  // namespace

Result<SplitName> NPMSplitName(std::string_view full) {
  if (!starts_with(full, "@")) return SplitName{.Name = std::string(full)};
  size_t slash = full.find('/');
  if (slash == std::string_view::npos) return fail(errorf("invalid scoped package name: {}", full));
  return SplitName{.Namespace = std::string(full.substr(0, slash)), .Name = std::string(full.substr(slash + 1))};
}

std::optional<Result<std::string>> NPMSplicePackument(std::string& body, const firewall::FirewallRequestContext& ctx) {
  const bool sorted = ctx.JSONCodec == &jsoncodec::Stdjson();
  if (!sorted && ctx.JSONCodec != &jsoncodec::Jsonmap()) return std::nullopt;
  std::optional<http::Url> base;
  if (auto b = http::parse_url(ctx.BaseURL)) base = std::move(*b);
  splice::Scan scan;
  if (!scan.Run(body, sorted, base ? &*base : nullptr)) return std::nullopt;
  // What the decoding rewrite refuses before it judges a version is left to
  // it, so that nothing is judged twice.
  auto name = NPMSplitName(scan.Name());
  if (!name || !genericVersion(scan.Latest())) return std::nullopt;
  for (std::string_view v : scan.Versions())
    if (!genericVersion(v)) return std::nullopt;
  if (!scan.HasTimes()) warnNoTimes(ctx, jsoncodec::GetField<jsoncodec::Object>(jsoncodec::Object(), "time").error());
  LatestChooser chooser(*name, scan.Latest(), ctx);
  for (std::string_view v : scan.Versions()) chooser.visit(v, scan.HasTimes(), scan.TimeOf(v));
  auto chosen = chooser.result();
  if (!chosen) return Result<std::string>(fail(wrap(chosen.error(), "failed to process versions map")));
  if (*chosen != scan.Latest()) scan.SetLatest(*chosen);
  // Everything the answer holds was planned: it is written over the body
  // where it can be, so that no second copy of the document is held.
  scan.Output(body);
  return Result<std::string>(std::move(body));
}

Status NPMTransformManifest(jsoncodec::Object& packument, const firewall::FirewallRequestContext& ctx) {
  auto versions = jsoncodec::GetField<jsoncodec::Object>(packument, "versions");
  if (!versions) return fail(wrap(versions.error(), "npm manifest error"));
  auto distTags = jsoncodec::GetField<jsoncodec::Object>(packument, "dist-tags");
  if (!distTags) return fail(wrap(distTags.error(), "npm manifest error"));
  auto latest = jsoncodec::GetField<std::string>(*distTags, "latest");
  if (!latest) return fail(wrap(latest.error(), "npm manifest error"));
  auto fullName = jsoncodec::GetField<std::string>(packument, "name");
  if (!fullName) return fail(wrap(fullName.error(), "npm manifest error"));

  std::optional<jsoncodec::Object> times;
  if (auto t = jsoncodec::GetField<jsoncodec::Object>(packument, "time")) {
    times = std::move(*t);
  } else {
    warnNoTimes(ctx, t.error());
  }
  auto name = NPMSplitName(*fullName);
  if (!name) return fail(wrap(name.error(), "failed to split npm package name"));
  if (!genericVersion(*latest)) return fail(errorf("invalid latest dist-tag version: {}", quote(*latest)));
  auto chosen = processVersions(*versions, *name, *latest, ctx, times);
  if (!chosen) return fail(wrap(chosen.error(), "failed to process versions map"));
  if (*chosen != *latest) distTags->Set("latest", *chosen);
  return ok();
}

std::string NPMErrorResponse(firewall::UpstreamResponse& response, const Error& err,
                             const firewall::FirewallRequestContext& ctx) {
  int status = 500;
  std::string_view text = "internal error processing npm manifest";
  if (is(err, NPMErrNoVersions)) {
    status = 403;
    text = "all versions of this package blocked by firewall";
  } else if (is(err, errSignaturesFailed)) {
    status = 502;
    text = "registry returned a manifest whose signatures do not verify";
  } else if (is(err, errOtherPackage)) {
    status = 502;
    text = "registry returned a manifest for another package";
  } else if (is(err, firewall::ErrUnverifiable)) {
    status = 502;
    text = "registry returned a manifest the firewall cannot verify";
  } else {
    ctx.Logger.error("error processing npm manifest", {{"err", err}});
  }
  return ecosystem::RefuseManifest(response, status, ecosystem::kApplicationJSON, ecosystem::JSONError(text));
}

std::optional<firewall::PackageRef> NPMTransformer::ExtractPackageInfo(const http::Request& request) const {
  DecodedPath path(request);
  if (!path || isTarball(*path)) return std::nullopt;
  auto doc = documentOf(*path);
  if (!doc) return std::nullopt;
  return std::move(doc->Package);
}

bool NPMTransformer::IsTransformResponse(const http::Request& request) const {
  return ExtractPackageInfo(request).has_value();
}

std::optional<firewall::PackageRef> NPMTransformer::ExtractArtifactInfo(const http::Request& request) const {
  DecodedPath path(request);
  if (!path) return std::nullopt;
  if (auto ref = tarballOf(*path)) return ref;
  // A version's document is judged like the version before it is asked
  // for; a dist-tag's only once the answer says which version it names.
  auto doc = documentOf(*path);
  if (!doc || doc->Selector.empty() || !npmOrder().valid(doc->Selector)) return std::nullopt;
  doc->Package.Version = doc->Selector;
  return std::move(doc->Package);
}

bool NPMTransformer::RefusesUnrecognisedPath(const http::Request& request) const {
  DecodedPath path(request);
  // A path that does not decode cannot be read by the handler, and may
  // still be read by the registry.
  if (!path) return unreadableFilePath(request.path);
  if (isTarball(*path) || documentOf(*path)) return false;
  return unreadableFilePath(*path);
}

bool NPMTransformer::NamesNoPackage(const http::Request& request) const {
  DecodedPath path(request);
  return path && (*path == "/" || registryEndpoint(*path));
}

firewall::RequestReading NPMTransformer::ReadRequest(const http::Request& request) const {
  firewall::RequestReading out;
  DecodedPath path(request);
  if (!path) {
    out.RefusesUnrecognised = unreadableFilePath(request.path);
    return out;
  }
  out.NamesNoPackage = *path == "/" || registryEndpoint(*path);
  if (auto t = readTarballName(*path)) {
    out.Artifact = refOf(*t);
    return out;
  }
  auto doc = documentOf(*path);
  if (!doc) {
    out.RefusesUnrecognised = unreadableFilePath(*path);
    return out;
  }
  out.Listing = true;
  if (!doc->Selector.empty() && npmOrder().valid(doc->Selector)) {
    out.Artifact = doc->Package;
    out.Artifact->Version = doc->Selector;
  }
  out.Package = std::move(doc->Package);
  return out;
}

void NPMTransformer::ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const {
  // As the preflight read the request: a package document, not a tarball.
  if (!ctx.reading.Package(*this, request)) return;
  // The abbreviated document lacks "time", which quarantine needs.
  request.headers.set("Accept", "application/json");
  // A dist-tag's version document says neither when the version was
  // published nor which version the packument's rewrite makes latest: the
  // packument is asked for in its place and the tag is answered from it. A
  // preserved packument is passed as the upstream's, and so is the tag's
  // document. A version's document is read as its version.
  if (ctx.reading.Artifact(*this, request) || ctx.PreserveManifest) return;
  DecodedPath path(request);
  auto doc = path ? documentOf(*path) : std::nullopt;
  if (!doc || doc->Selector.empty()) return;
  ctx.AskedPath = request.path;
  const firewall::PackageRef& pkg = doc->Package;
  // The names hold only characters a URL keeps as they are; the scope's
  // slash is escaped as npm clients send it.
  request.path = "/" + (pkg.Namespace.empty() ? pkg.Name : pkg.Namespace + "%2f" + pkg.Name);
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
}

std::string NPMTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                              firewall::FirewallRequestContext& ctx) const {
  if (!ctx.Evaluation.present()) return NPMErrorResponse(response, Error("evaluation is nil"), ctx);
  if (ctx.JSONCodec == nullptr) return NPMErrorResponse(response, Error("JSONCodec is nil"), ctx);
  std::optional<keySet> keys = keySetOf(signatures_.get(), ctx);
  if (ctx.PreserveManifest && !keys) return body;
  std::string contentType = response.Headers.get("Content-Type");
  std::optional<document> doc;
  if (!ctx.AskedPath.empty()) {
    if (DecodedPath path(ctx.AskedPath); path) doc = documentOf(*path);
    if (!doc || doc->Selector.empty()) return NPMErrorResponse(response, Error("asked path names no dist-tag"), ctx);
    return tagDocument(std::move(body), doc->Package, doc->Selector, keys, response, ctx);
  }
  if (DecodedPath path(response.Request); path && !isTarball(*path)) doc = documentOf(*path);
  if (doc && !doc->Selector.empty()) return versionDocument(std::move(body), doc->Package, doc->Selector, keys, response, ctx);

  // The path names a packument, so the answer is read as one whatever type
  // the upstream claims: a body that is not one is refused, never passed.
  if (!ecosystem::JSONMediaType(contentType)) {
    ctx.Logger.debug("npm: packument served with another media type", {{"content_type", contentType}});
  }
  // Report mode passes what it cannot read, and a preserved manifest leaves
  // as the upstream's bytes: both decode from a view and keep the body.
  const bool report = ctx.IntegrityEvaluation().Mode() == "report";
  if (!keys) {
    if (auto spliced = NPMSplicePackument(body, ctx)) {
      if (!*spliced) return NPMErrorResponse(response, wrap(spliced->error(), "failed to transform npm manifest"), ctx);
      return std::move(**spliced);
    }
  }
  auto d = keys || report ? ctx.JSONCodec->Decode(body) : ctx.JSONCodec->DecodeOwned(std::move(body));
  if (!d) {
    if (keys) {
      ctx.Logger.debug("npm manifest could not be decoded to verify it",
                       {{"err", d.error()}, {"remote", redact_url(ctx.RemoteURL)}});
      if (auto st = unverifiable(response.Request, ctx, d.error()); !st) {
        return NPMErrorResponse(response, st.error(), ctx);
      }
    }
    if (report) return body;
    return NPMErrorResponse(response, wrap(d.error(), "failed to unmarshal npm manifest JSON"), ctx);
  }
  jsoncodec::Object& packument = *d;
  if (keys) {
    // A signed document is checked whatever type the upstream claims: a
    // wrong Content-Type must not be a way around the signatures.
    auto versions = packument.Get("versions");
    if (!versions || !versions->is_object()) {
      auto fieldErr = jsoncodec::GetField<jsoncodec::Object>(packument, "versions");
      Error cause = fieldErr ? Error("versions is not an object") : fieldErr.error();
      ctx.Logger.debug("npm manifest versions is not an object", {{"err", cause}, {"remote", redact_url(ctx.RemoteURL)}});
      if (auto st = unverifiable(response.Request, ctx, cause); !st) return NPMErrorResponse(response, st.error(), ctx);
      if (report) return body;
      return NPMErrorResponse(response, wrap(cause, "npm manifest error"), ctx);
    }
    if (auto st = servedForRequest(packument, response.Request, ctx); !st) {
      return NPMErrorResponse(response, st.error(), ctx);
    }
    if (auto st = checkSignatures(packument, *keys, ctx); !st) return NPMErrorResponse(response, st.error(), ctx);
    if (ctx.PreserveManifest) return body;
  }
  if (auto st = NPMTransformManifest(packument, ctx); !st) {
    return NPMErrorResponse(response, wrap(st.error(), "failed to transform npm manifest"), ctx);
  }
  auto out = ctx.JSONCodec->Encode(packument);
  if (!out) return NPMErrorResponse(response, wrap(out.error(), "failed to encode modified npm manifest"), ctx);
  return std::move(*out);
}

std::string NPMTransformer::versionDocument(std::string body, const firewall::PackageRef& pkg,
                                            const std::string& selector, const std::optional<keySet>& keys,
                                            firewall::UpstreamResponse& response,
                                            firewall::FirewallRequestContext& ctx) const {
  const document doc{pkg, selector};
  const std::string fullName =
      doc.Package.Namespace.empty() ? doc.Package.Name : doc.Package.Namespace + "/" + doc.Package.Name;
  auto d = ctx.JSONCodec->DecodeOwned(std::move(body));
  if (!d) return NPMErrorResponse(response, wrap(d.error(), "failed to unmarshal npm version document JSON"), ctx);
  jsoncodec::Object& meta = *d;
  std::string name, version;
  if (auto n = meta.Get("name"); n && n->is_string()) name = n->as_string();
  if (auto v = meta.Get("version"); v && v->is_string()) version = v->as_string();
  // The answer must be the version the path named (a dist-tag names any),
  // of the package the path named: what it is, not what was asked, is
  // judged.
  if (name != fullName || !npmOrder().valid(version) ||
      (npmOrder().valid(doc.Selector) && version != doc.Selector)) {
    ctx.Logger.debug("npm version document is for another package or version",
                     {{"requested", fullName + "@" + doc.Selector}, {"served", name + "@" + version}});
    if (keys) {
      if (auto st = unverifiable(response.Request, ctx, Error(errOtherPackage)); !st) {
        return NPMErrorResponse(response, st.error(), ctx);
      }
    }
    return NPMErrorResponse(response, Error(errOtherPackage), ctx);
  }
  if (keys) {
    if (auto why = keys->check(fullName, version, &meta, ctx.RemoteURL)) {
      ctx.Logger.debug("npm registry signature check failed",
                       {{"package", fullName}, {"version", version}, {"reason", *why}});
      if (ctx.IntegrityEvaluation().Mode() != "report") {
        return NPMErrorResponse(response, Error(std::string(errSignaturesFailed.name), Error(errSignaturesFailed)),
                                ctx);
      }
    }
  }
  std::string purl;
  model::RulePtr rule =
      ecosystem::EvaluateVersion(kPackageType, doc.Package.Namespace, doc.Package.Name, version, ctx, &purl);
  // A version asked for by name is judged as its tarball is; one a dist-tag
  // chose must also be one the packument would offer.
  const bool byTag = !npmOrder().valid(doc.Selector);
  if (rule && (rule->Action == "deny" || (byTag && rule->Action == "hide"))) {
    return ecosystem::RefuseManifest(response, 403, ecosystem::kApplicationJSON,
                                     ecosystem::JSONError(ecosystem::BlockedText("package", *rule)));
  }
  if (auto base = http::parse_url(ctx.BaseURL)) {
    if (auto moved = processMetadata(meta, *base); !moved) {
      return NPMErrorResponse(response, wrap(moved.error(), "failed to transform npm version document"), ctx);
    }
  }
  auto out = ctx.JSONCodec->Encode(meta);
  if (!out) return NPMErrorResponse(response, wrap(out.error(), "failed to encode npm version document"), ctx);
  return std::move(*out);
}

std::string NPMTransformer::tagDocument(std::string body, const firewall::PackageRef& pkg, const std::string& tag,
                                        const std::optional<keySet>& keys, firewall::UpstreamResponse& response,
                                        firewall::FirewallRequestContext& ctx) const {
  const std::string fullName = pkg.Namespace.empty() ? pkg.Name : pkg.Namespace + "/" + pkg.Name;
  auto d = ctx.JSONCodec->DecodeOwned(std::move(body));
  if (!d) return NPMErrorResponse(response, wrap(d.error(), "failed to unmarshal npm manifest JSON"), ctx);
  jsoncodec::Object& packument = *d;
  std::string served;
  if (auto n = packument.Get("name"); n && n->is_string()) served = n->as_string();
  if (served != fullName) {
    ctx.Logger.debug("npm manifest is for another package", {{"requested", fullName}, {"served", served}});
    if (keys) {
      if (auto st = unverifiable(response.Request, ctx, Error(errOtherPackage)); !st) {
        return NPMErrorResponse(response, st.error(), ctx);
      }
    }
    return NPMErrorResponse(response, Error(errOtherPackage), ctx);
  }
  if (keys) {
    if (auto st = checkSignatures(packument, *keys, ctx); !st) return NPMErrorResponse(response, st.error(), ctx);
  }
  // Judged and recorded as the packument is, which moves "latest" onto a
  // version the rules let through and every link onto the firewall.
  if (auto st = NPMTransformManifest(packument, ctx); !st) {
    return NPMErrorResponse(response, wrap(st.error(), "failed to transform npm manifest"), ctx);
  }
  std::string version;
  std::optional<jsoncodec::Value> meta;
  if (auto tags = packument.Get("dist-tags"); tags && tags->is_object()) {
    if (auto v = tags->as_object().Get(tag); v && v->is_string()) version = v->as_string();
  }
  if (auto versions = packument.Get("versions"); versions && versions->is_object() && !version.empty()) {
    meta = versions->as_object().Get(version);
  }
  if (!meta || !meta->is_object()) {
    return ecosystem::RefuseManifest(response, 404, ecosystem::kApplicationJSON,
                                     ecosystem::JSONError("version not found: " + tag));
  }
  const jsoncodec::Object& entry = meta->as_object();
  std::string name, named;
  if (auto n = entry.Get("name"); n && n->is_string()) name = n->as_string();
  if (auto v = entry.Get("version"); v && v->is_string()) named = v->as_string();
  // The client reads the entry as the version it names.
  if (name != fullName || named != version) {
    ctx.Logger.debug("npm version entry is for another package or version",
                     {{"requested", fullName + "@" + version}, {"served", name + "@" + named}});
    return NPMErrorResponse(response, Error(errOtherPackage), ctx);
  }
  // Another tag is left as the upstream set it: a version the rules hold
  // back (denied, hidden, or inside its quarantine window) is refused
  // rather than named by it. Judged without a second record: the rewrite
  // recorded every version.
  const auto& policy = ctx.Evaluation.Policy();
  auto target = firewall::NewTarget(kPackageType, pkg.Namespace, pkg.Name, version, ctx.RegistryName, {});
  if (!policy || !target) return NPMErrorResponse(response, Error("cannot judge the version a dist-tag names"), ctx);
  model::RulePtr rule = policy->Engine.Evaluate(*target);
  bool held = ecosystem::DeniesOrHides(rule);
  if (!held && rule) {
    if (auto times = packument.Get("time"); times && times->is_object()) {
      if (auto t = times->as_object().Get(version); t && t->is_string()) {
        if (auto published = ecosystem::ParseTime(t->as_string())) {
          held = firewall::IsQuarantined(rule.get(), *published, policy->DefaultQuarantineDays,
                                         std::chrono::system_clock::now());
        }
      }
    }
  }
  if (held) {
    return ecosystem::RefuseManifest(response, 403, ecosystem::kApplicationJSON,
                                     ecosystem::JSONError(ecosystem::BlockedText("package", *rule)));
  }
  auto out = ctx.JSONCodec->Encode(entry);
  if (!out) return NPMErrorResponse(response, wrap(out.error(), "failed to encode npm version document"), ctx);
  return std::move(*out);
}

std::optional<firewall::PackageRef> NPMTransformer::requestedPackage(const http::Request& request) const {
  return ExtractPackageInfo(request);
}

Status NPMTransformer::unverifiable(const http::Request& request, const firewall::FirewallRequestContext& ctx,
                                    const Error& cause) const {
  auto pkg = requestedPackage(request);
  firewall::Evaluation ev = ctx.IntegrityEvaluation();
  return ev.Unverifiable(kPackageType, pkg ? pkg->Namespace : "", pkg ? pkg->Name : "", cause);
}

Status NPMTransformer::servedForRequest(const jsoncodec::Object& packument, const http::Request& request,
                                        const firewall::FirewallRequestContext& ctx) const {
  std::string requested;
  if (auto pkg = requestedPackage(request)) {
    requested = pkg->Namespace.empty() ? pkg->Name : pkg->Namespace + "/" + pkg->Name;
  }
  std::string served;
  if (auto n = packument.Get("name"); n && n->is_string()) served = n->as_string();
  if (!requested.empty() && requested == served) return ok();
  ctx.Logger.debug("npm manifest is for another package",
                   {{"requested", requested}, {"served", served}, {"remote", redact_url(ctx.RemoteURL)}});
  return unverifiable(request, ctx, Error(errOtherPackage));
}

Result<firewall::TrustAnswer> NPMTransformer::UseTrust(const firewall::FirewallConfig& config,
                                                       firewall::TrustGetter trust) const {
  const auto& sig = config.NPM.Signatures;
  firewall::TrustAnswer answer;
  if (!sig.Enabled) {
    answer.Handler = std::make_shared<NPMTransformer>();
    return answer;
  }
  KeyMap trusted;
  if (!sig.TrustedKeys.empty()) {
    auto loaded = loadTrustedKeys(sig.TrustedKeys);
    if (!loaded) return fail(wrap(loaded.error(), "trusted_keys"));
    trusted = std::move(*loaded);
  }
  auto verifier = NewSignatureVerifier(std::move(trust), std::move(trusted));
  answer.Handler = std::make_shared<NPMTransformer>(verifier);
  answer.Asks = true;
  answer.Use.RepositoryURL = sig.RepositoryURL;
  answer.Use.Targets = {kNPMKeysTarget};
  answer.Use.Verifying = [verifier](const log::Logger& logger) { return verifier->verifying(logger); };
  if (!sig.BootKeys.empty()) answer.Use.BootKeys = {{kNPMKeysTarget, sig.BootKeys}};
  return answer;
}

void NPMTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request& request,
                                        const model::Rule& rule, const log::Logger& logger) const {
  ecosystem::WriteJSONDeny(w, ecosystem::BlockedText("package", rule), logger);
}

firewall::TransformerPtr Transformer() { return std::make_shared<NPMTransformer>(); }

}  // namespace harbell::sentrel::npm
