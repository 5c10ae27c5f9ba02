#include "sentrel/npm/npm.h"

#include <chrono>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/npm/signatures.h"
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
int compareVersions(std::string_view a, std::string_view b) { return vers::compare_generic(a, b); }

bool isPrerelease(std::string_view v) {
  if (!npmOrder().valid(v)) return false;
  return v.substr(0, v.find('+')).find('-') != std::string_view::npos;
}

// The request path decoded once more: npm clients send the scope separator
// of a scoped name as "%2f", which an encoded slash may survive.
std::optional<std::string> decodedPath(const http::Request& request) {
  auto p = http::percent_decode(request.path);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::optional<firewall::PackageRef> packumentOf(std::string_view path) {
  if (starts_with(path, "/")) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return firewall::PackageRef{.Name = std::string(path)};
  std::string_view scope = path.substr(0, slash), name = path.substr(slash + 1);
  if (!starts_with(scope, "@") || name.find('/') != std::string_view::npos) return std::nullopt;
  return firewall::PackageRef{.Namespace = std::string(scope), .Name = std::string(name)};
}

std::optional<firewall::PackageRef> tarballOf(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view pkg;
  std::string file;
  if (size_t sep = path.find("/-/"); sep != std::string_view::npos) {
    pkg = path.substr(0, sep);
    file = std::string(path.substr(sep + 3));
  } else {
    size_t last = path.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    pkg = path.substr(0, last);
    file = std::string(path.substr(last + 1));
    size_t prev = pkg.rfind('/');
    if (prev != std::string_view::npos && pkg.substr(prev + 1).starts_with("@")) {
      file = std::string(pkg.substr(prev + 1)) + "/" + file;
      pkg = pkg.substr(0, prev);
    }
  }
  firewall::PackageRef ref;
  if (starts_with(pkg, "@")) {
    size_t slash = pkg.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view name = pkg.substr(slash + 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    ref.Namespace = std::string(pkg.substr(0, slash));
    ref.Name = std::string(name);
  } else {
    if (pkg.empty() || pkg.find('/') != std::string_view::npos) return std::nullopt;
    ref.Name = std::string(pkg);
  }
  if (size_t slash = file.find('/'); slash != std::string::npos) {
    std::string_view ns = std::string_view(file).substr(0, slash);
    std::string_view rest = std::string_view(file).substr(slash + 1);
    if (ref.Namespace.empty() || ns != ref.Namespace || rest.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    file = std::string(rest);
  }
  if (!ends_with(file, ".tgz")) return std::nullopt;
  std::string_view stem = std::string_view(file).substr(0, file.size() - 4);
  if (!starts_with(stem, ref.Name + "-")) return std::nullopt;
  std::string_view version = stem.substr(ref.Name.size() + 1);
  if (!npmOrder().valid(version)) return std::nullopt;
  ref.Version = std::string(version);
  return ref;
}

// Moves one version's tarball link onto the base URL's scheme and host.
Status processMetadata(jsoncodec::Object& version, const http::Url& base) {
  auto dist = jsoncodec::GetField<jsoncodec::Object>(version, "dist");
  if (!dist) return fail(wrap(dist.error(), "npm manifest error"));
  auto tarball = jsoncodec::GetField<std::string>(*dist, "tarball");
  if (!tarball) return fail(wrap(tarball.error(), "npm manifest error"));
  auto u = http::parse_url(*tarball);
  if (!u) return fail(wrapf(u.error(), "failed to parse tarball URL {}", quote(*tarball)));
  u->scheme = base.scheme;
  u->host = base.host;
  u->port = base.port;
  dist->Set("tarball", u->text());
  return ok();
}

Result<std::string> processVersions(jsoncodec::Object& versions, const SplitName& name, std::string_view upstreamLatest,
                                    const firewall::FirewallRequestContext& ctx,
                                    const std::optional<jsoncodec::Object>& times) {
  const auto now = std::chrono::system_clock::now();
  // Parsed once: every link of the document moves onto it, and a base URL
  // that does not parse leaves every link as it was.
  std::optional<http::Url> base;
  if (auto b = http::parse_url(ctx.BaseURL)) base = std::move(*b);

  // The candidate starts empty rather than at "0.0.0": a start value above
  // every installable version (0.0.0-canary.1 is below 0.0.0) would become
  // a latest that does not exist.
  std::string candidate, stable;
  // What stands in when every installable version is newer than the
  // upstream latest: the newest installable stable version, else the newest
  // installable one.
  std::string newest, newestStable;
  bool installable = false, atOrBelowLatest = false;
  int64_t quarantined = 0;
  Status st = ok();
  versions.All([&](std::string_view v, const jsoncodec::Value& value) {
    if (!genericVersion(v)) {
      st = fail(errorf("failed to parse version {}", quote(v)));
      return false;
    }
    std::string purl;
    model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, name.Namespace, name.Name, v, ctx, &purl);
    if (ecosystem::DeniesOrHides(rule)) {
      ecosystem::RecordFlagged(ctx, purl, rule);
    } else if (rule && rule->Action == "allow") {
      bool held = false;
      if (times) {
        if (auto t = times->Get(v); t && t->is_string()) {
          if (auto published = ecosystem::ParseTime(t->as_string())) {
            held = ecosystem::RecordIfQuarantined(ctx, purl, rule, *published, now);
          }
        }
      }
      if (held) {
        ++quarantined;
      } else {
        installable = true;
        bool pre = isPrerelease(v);
        if (compareVersions(v, upstreamLatest) <= 0) {
          atOrBelowLatest = true;
          if (candidate.empty() || compareVersions(candidate, v) <= 0) candidate = std::string(v);
          if (!pre && (stable.empty() || compareVersions(stable, v) < 0)) stable = std::string(v);
        }
        if (newest.empty() || compareVersions(newest, v) < 0) newest = std::string(v);
        if (!pre && (newestStable.empty() || compareVersions(newestStable, v) < 0)) newestStable = std::string(v);
      }
    }
    if (!value.is_object()) {
      st = fail(errorf("npm manifest error: version {} metadata is not a map", quote(v)));
      return false;
    }
    // A link that cannot be moved leaves the version as it was.
    if (base) {
      jsoncodec::Object meta = value.as_object();
      (void)processMetadata(meta, *base);
    }
    return true;
  });
  if (!st) return fail(st.error());
  if (quarantined > 0) {
    ctx.Logger.debug("quarantine: versions filtered", {{"name", name.Name}, {"count", quarantined}});
  }
  if (!installable) return fail(Error(NPMErrNoVersions));
  if (!atOrBelowLatest) return newestStable.empty() ? newest : newestStable;
  if (!stable.empty() && !isPrerelease(upstreamLatest)) return stable;
  return candidate;
}

// Only JSON answers are packuments; anything else (an HTML error page of a
// misconfigured upstream) passes as it came.
bool packumentType(std::string_view contentType) {
  return contentType.find("install-v1+json") != std::string_view::npos || starts_with(contentType, "application/json");
}

}  // namespace

Result<SplitName> NPMSplitName(std::string_view full) {
  if (!starts_with(full, "@")) return SplitName{.Name = std::string(full)};
  size_t slash = full.find('/');
  if (slash == std::string_view::npos) return fail(errorf("invalid scoped package name: {}", full));
  return SplitName{.Namespace = std::string(full.substr(0, slash)), .Name = std::string(full.substr(slash + 1))};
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
  } else if (ecosystem::DefaultQuarantineDays(ctx) > 0) {
    ctx.Logger.warn("quarantine configured but manifest has no usable time field, skipping quarantine checks",
                    {{"err", t.error()}});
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
  auto path = decodedPath(request);
  if (!path) return std::nullopt;
  return packumentOf(*path);
}

bool NPMTransformer::IsTransformResponse(const http::Request& request) const {
  return ExtractPackageInfo(request).has_value();
}

std::optional<firewall::PackageRef> NPMTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto path = decodedPath(request);
  if (!path) return std::nullopt;
  return tarballOf(*path);
}

void NPMTransformer::ModifyRequest(http::Request& request, firewall::FirewallRequestContext&) const {
  // The abbreviated document lacks "time", which quarantine needs.
  if (ExtractPackageInfo(request)) request.headers.set("Accept", "application/json");
}

std::string NPMTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                              firewall::FirewallRequestContext& ctx) const {
  if (!ctx.Evaluation.present()) return NPMErrorResponse(response, Error("evaluation is nil"), ctx);
  if (ctx.JSONCodec == nullptr) return NPMErrorResponse(response, Error("JSONCodec is nil"), ctx);
  std::optional<keySet> keys = keySetOf(signatures_.get(), ctx);
  if (ctx.PreserveManifest && !keys) return body;
  std::string contentType = response.Headers.get("Content-Type");

  std::optional<jsoncodec::Object> decoded;
  if (keys) {
    // A signed document is checked whatever type the upstream claims: a
    // wrong Content-Type must not be a way around the signatures.
    auto d = ctx.JSONCodec->Decode(body);
    if (!d) {
      ctx.Logger.debug("npm manifest could not be decoded to verify it",
                       {{"err", d.error()}, {"remote", redact_url(ctx.RemoteURL)}});
      if (auto st = unverifiable(response.Request, ctx, d.error()); !st) {
        return NPMErrorResponse(response, st.error(), ctx);
      }
      return body;
    }
    auto versions = d->Get("versions");
    if (!versions) {
      ctx.Logger.debug("npm: not a manifest, passing through", {{"content_type", contentType}});
      return body;
    }
    if (!versions->is_object()) {
      auto fieldErr = jsoncodec::GetField<jsoncodec::Object>(*d, "versions");
      Error cause = fieldErr ? Error("versions is not an object") : fieldErr.error();
      ctx.Logger.debug("npm manifest versions is not an object", {{"err", cause}, {"remote", redact_url(ctx.RemoteURL)}});
      if (auto st = unverifiable(response.Request, ctx, cause); !st) return NPMErrorResponse(response, st.error(), ctx);
      return body;
    }
    if (auto st = servedForRequest(*d, response.Request, ctx); !st) return NPMErrorResponse(response, st.error(), ctx);
    if (auto st = checkSignatures(*d, *keys, ctx); !st) return NPMErrorResponse(response, st.error(), ctx);
    if (ctx.PreserveManifest) return body;
    decoded = std::move(*d);
  } else {
    if (!packumentType(contentType)) {
      ctx.Logger.debug("npm: not a manifest, passing through", {{"content_type", contentType}});
      return body;
    }
    auto d = ctx.JSONCodec->DecodeOwned(std::move(body));
    if (!d) return NPMErrorResponse(response, wrap(d.error(), "failed to unmarshal npm manifest JSON"), ctx);
    decoded = std::move(*d);
  }
  jsoncodec::Object& packument = *decoded;
  if (auto st = NPMTransformManifest(packument, ctx); !st) {
    return NPMErrorResponse(response, wrap(st.error(), "failed to transform npm manifest"), ctx);
  }
  auto out = ctx.JSONCodec->Encode(packument);
  if (!out) return NPMErrorResponse(response, wrap(out.error(), "failed to encode modified npm manifest"), ctx);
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
