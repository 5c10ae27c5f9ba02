#include "sentrel/pypi/pypi.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/url.h"
#include "base/format.h"

namespace harbell::sentrel::pypi {

const ErrorKind pypiManifestError{"invalid pypi manifest"};
const ErrorKind pypiErrNoVersions{"no valid versions remaining after firewall evaluation"};

namespace {

using jsoncodec::GetField;
using jsoncodec::KindName;
using jsoncodec::List;
using jsoncodec::Object;
using jsoncodec::Value;
using Clock = std::chrono::system_clock;

Error manifestError(std::string msg) { return Error(pypiManifestError, std::move(msg)); }

// The request path decoded as the HTTP layer decodes it, then once more as
// one segment (a raw %2541 reads as "A"); nothing when a decoding fails.
std::optional<std::string> decodedPath(const http::Request& request) {
  auto once = http::percent_decode(request.path);
  if (!once) return std::nullopt;
  auto twice = http::percent_decode(*once);
  if (!twice) return std::nullopt;
  return std::move(*twice);
}

// The path's segments without the slashes around them.
std::optional<std::vector<std::string_view>> segments(const std::string& decoded) {
  std::string_view p = decoded;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = p.find('/', start);
    out.push_back(p.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

Status validateSchema(const Object& page) {
  auto meta = GetField<Object>(page, "meta");
  if (!meta) return fail(manifestError("schema error: " + meta.error().message()));
  auto version = GetField<std::string>(*meta, "api-version");
  if (!version) return fail(manifestError("meta schema error: " + version.error().message()));
  auto parts = split(*version, ".");
  auto invalid = [&](std::string_view why) {
    return fail(manifestError(fmt::format("invalid meta.api-version {}: {}", quote(*version), why)));
  };
  if (parts.size() != 2) return invalid("expected MAJOR.MINOR");
  auto integer = [](const std::string& s, long long& out) {
    size_t p = 0;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (p == s.size() || s.size() - p > 18) return false;
    long long v = 0;
    for (; p < s.size(); ++p) {
      if (s[p] < '0' || s[p] > '9') return false;
      v = v * 10 + (s[p] - '0');
    }
    out = s[0] == '-' ? -v : v;
    return true;
  };
  long long major = 0, minor = 0;
  if (!integer(parts[0], major)) return invalid("invalid major version");
  if (!integer(parts[1], minor)) return invalid("invalid minor version");
  if (major != 1) {
    return fail(manifestError(fmt::format("unsupported meta.api-version {}: unsupported major version", quote(*version))));
  }
  if (minor <= 0) {
    return fail(manifestError(fmt::format("unsupported meta.api-version {}: requires >= 1.1", quote(*version))));
  }
  if (auto f = GetField<std::string>(page, "name"); !f) return fail(manifestError("schema error: " + f.error().message()));
  if (auto f = GetField<List>(page, "versions"); !f) return fail(manifestError("schema error: " + f.error().message()));
  if (auto f = GetField<List>(page, "files"); !f) return fail(manifestError("schema error: " + f.error().message()));
  return ok();
}

// What becomes of one declared version and its files.
struct Fate {
  enum Kind { kKeep, kDrop, kMark } kind = kKeep;
  std::string reason;  // the "yanked" text of kMark
};

// The file's URL on the firewall's origin; nothing when it stays as it is.
Result<std::optional<std::string>> rewriteFileURL(Object& file, const firewall::FirewallRequestContext& ctx) {
  auto url = GetField<std::string>(file, "url");
  if (!url) return fail(wrap(url.error(), "pypi manifest error"));
  auto parsed = parseLooseURL(*url);
  if (!parsed) return fail(wrapf(parsed.error(), "failed to parse file URL {}", quote(*url)));
  if (parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  auto remote = parseLooseURL(ctx.RemoteURL);
  const bool remoteHost = remote && !remote->host.empty() && http::iequals(remote->hostname, parsed->hostname);
  if (ctx.Integrated && remote && !remote->host.empty() && !remoteHost) return std::nullopt;
  auto base = parseLooseURL(ctx.BaseURL);
  if (!base) return fail(wrapf(base.error(), "failed to parse base URL {}", quote(ctx.BaseURL)));
  // The moved link is fetched through the firewall from the remote: a
  // login written for another host would be handed to the remote.
  if (!remoteHost && parsed->hasUserinfo) {
    parsed->hasUserinfo = false;
    parsed->userinfo.clear();
  }
  return withOrigin(*parsed, *base);
}

}  // namespace

const model::RulePtr& invalidVersionRule() {
  static const model::RulePtr rule = [] {
    auto r = std::make_shared<model::Rule>();
    r->ID = "pypi-invalid-version";
    r->Action = "deny";
    return model::RulePtr(std::move(r));
  }();
  return rule;
}

std::shared_ptr<PyPITransformer> Transformer() { return std::make_shared<PyPITransformer>(); }

std::string registryJSONURL(const firewall::FirewallRequestContext& ctx, std::string_view name) {
  // The name comes from the page; as one escaped segment it cannot reach
  // another path or a query of the registry.
  return ctx.UpstreamURL("/pypi/" + http::escape_path_segment(jsonName(name)) + "/json");
}

std::optional<firewall::PackageRef> PyPITransformer::ExtractPackageInfo(const http::Request& request) const {
  auto decoded = decodedPath(request);
  if (!decoded) return std::nullopt;
  auto segs = segments(*decoded);
  if (!segs || segs->size() != 2 || (*segs)[0] != "simple" || (*segs)[1].empty()) return std::nullopt;
  return firewall::PackageRef{"", pypiNormalizeName((*segs)[1]), ""};
}

bool PyPITransformer::IsTransformResponse(const http::Request& request) const {
  return ExtractPackageInfo(request).has_value();
}

std::optional<firewall::PackageRef> PyPITransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto decoded = decodedPath(request);
  if (!decoded) return std::nullopt;
  auto segs = segments(*decoded);
  if (!segs || segs->size() < 2 || (*segs)[0] != "packages") return std::nullopt;
  auto nv = pypiFilenameToNameVersion(segs->back());
  if (!nv) return std::nullopt;
  return firewall::PackageRef{"", std::move(nv->name), std::move(nv->version)};
}

std::optional<firewall::PackageRef> PyPITransformer::ReadRepositoryPath(std::string_view file) const {
  size_t slash = file.rfind('/');
  auto nv = pypiFilenameToNameVersion(slash == std::string_view::npos ? file : file.substr(slash + 1));
  if (!nv) return std::nullopt;
  return firewall::PackageRef{"", std::move(nv->name), std::move(nv->version)};
}

void PyPITransformer::ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const {}

void PyPITransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                         const log::Logger& logger) const {
  ecosystem::WriteJSONDeny(w, ecosystem::BlockedText("package", rule), logger);
}

std::string pypiErrorResponse(const Error& err, firewall::UpstreamResponse* response, const log::Logger* logger) {
  int status = 500;
  std::string_view text = "internal error processing pypi manifest";
  if (is(err, pypiErrNoVersions)) {
    status = 403;
    text = "all versions of this package blocked by firewall";
  } else if (is(err, pypiManifestError)) {
    status = 502;
    text = "invalid pypi manifest from upstream";
  } else if (logger) {
    logger->error("error processing pypi manifest", {{"err", err}});
  }
  if (response) {
    response->Status = status;
    response->Headers.set("Content-Type", "application/json");
  }
  return ecosystem::JSONError(text);
}

std::string PyPITransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                               firewall::FirewallRequestContext& ctx) const {
  if (!ctx.Evaluation.present() || !ctx.Logger.handler() || ctx.JSONCodec == nullptr) {
    const log::Logger* logger = ctx.Logger.handler() ? &ctx.Logger : nullptr;
    return pypiErrorResponse(Error("pypi request context is incomplete"), &response, logger);
  }
  const std::string contentType = response.Headers.get("Content-Type");
  const std::string type = ecosystem::MediaType(contentType);
  if (type == "application/vnd.pypi.simple.v1+json") {
    auto out = transformJSON(std::move(body), ctx);
    if (!out) return pypiErrorResponse(out.error(), &response, &ctx.Logger);
    return std::move(*out);
  }
  if (type == "application/vnd.pypi.simple.v1+html" || type == "text/html") {
    return transformHTML(std::move(body), response, ctx);
  }
  // A project page in a form the firewall does not read: refused, since a
  // client may read it all the same.
  ctx.Logger.debug("pypi: project page of an unfilterable Content-Type, refusing it", {{"content_type", contentType}});
  return pypiErrorResponse(Error(pypiManifestError, "unfilterable Content-Type " + quote(contentType)), &response,
                           &ctx.Logger);
}

Result<std::string> PyPITransformer::transformJSON(std::string body, firewall::FirewallRequestContext& ctx) const {
  const jsoncodec::Codec& codec = *ctx.JSONCodec;
  auto decoded = codec.DecodeOwned(std::move(body));
  if (!decoded) return fail(manifestError("failed to unmarshal pypi manifest JSON: " + decoded.error().message()));
  Object page = std::move(*decoded);
  Result<std::string> out = [&]() -> Result<std::string> {
    HB_TRY(validateSchema(page));
    const std::string name = *GetField<std::string>(page, "name");
    List versions = *GetField<List>(page, "versions");
    List files = *GetField<List>(page, "files");
    const bool report = ctx.Evaluation.Mode() == "report";
    const Clock::time_point start = Clock::now();

    // Every declared version, the invalid ones included, so that their
    // files are recognised and leave with them.
    std::vector<std::string> declared;
    declared.reserve(versions.size());
    std::vector<bool> evaluate;
    evaluate.reserve(versions.size());
    for (const Value& v : versions) {
      if (!v.is_string()) {
        return fail(manifestError(fmt::format("version entry is {}, expected string", KindName(v.kind()))));
      }
      declared.push_back(v.as_string());
      evaluate.push_back(report || validPEP440(v.as_string()));
    }
    std::unordered_set<std::string_view> declaredSet(declared.begin(), declared.end());
    FileVersionMatcher matcher(name, declaredSet);
    std::unordered_map<std::string_view, Fate> fates;
    fates.reserve(declared.size());

    for (size_t i = 0; i < declared.size(); ++i) {
      if (evaluate[i]) continue;
      fates[declared[i]] = Fate{Fate::kDrop, {}};
      ctx.Evaluation.Decision(firewall::VersionPurl("pypi", "", name, declared[i], ctx.RegistryName), "dropped",
                              invalidVersionRule());
    }

    // The earliest upload per version: the publish time quarantine reads.
    std::unordered_map<std::string_view, Clock::time_point> published;
    for (const Value& f : files) {
      if (!f.is_object()) continue;
      auto filename = f.as_object().Get("filename");
      auto uploaded = f.as_object().Get("upload-time");
      if (!filename || !filename->is_string() || !uploaded || !uploaded->is_string()) continue;
      auto version = matcher.match(filename->as_string());
      if (!version) continue;
      auto t = ecosystem::ParseTime(uploaded->as_string());
      if (!t) continue;
      auto [it, fresh] = published.emplace(*version, *t);
      if (!fresh && *t < it->second) it->second = *t;
    }

    List kept;
    kept.reserve(versions.size());
    size_t quarantined = 0;
    for (size_t i = 0; i < declared.size(); ++i) {
      if (!evaluate[i]) continue;
      const std::string& version = declared[i];
      std::string purl;
      model::RulePtr rule = pypiEvaluatePackage(ctx, name, version, &purl);
      const std::string action = rule ? rule->Action : std::string("allow");
      if (action == "deny") {
        fates[version] = Fate{Fate::kDrop, {}};
        continue;
      }
      kept.push_back(Value(version));
      if (action == "hide") {
        fates[version] = Fate{Fate::kMark, rule->Reason};
        ecosystem::RecordFlagged(ctx, purl, rule);
      } else if (action == "allow") {
        auto t = published.find(version);
        auto reason = pypiQuarantineMark(ctx, purl, rule,
                                         t == published.end() ? std::nullopt : std::optional(t->second), start);
        if (reason) {
          fates[version] = Fate{Fate::kMark, std::move(*reason)};
          ++quarantined;
        }
      }
    }
    if (quarantined > 0) {
      ctx.Logger.debug("quarantine: versions yanked", {{"name", name}, {"count", static_cast<int64_t>(quarantined)}});
    }
    if (kept.empty()) return fail(Error(pypiErrNoVersions));

    List keptFiles;
    keptFiles.reserve(files.size());
    for (Value& f : files) {
      if (!f.is_object()) {
        return fail(manifestError(fmt::format("file entry is {}, expected object", KindName(f.kind()))));
      }
      Object& file = f.as_object();
      auto filename = GetField<std::string>(file, "filename");
      if (!filename) return fail(wrap(filename.error(), "pypi manifest error"));
      auto version = matcher.match(*filename);
      if (!version) {
        ctx.Logger.debug("pypi: file has no matching version, skipping", {{"filename", *filename}});
        continue;
      }
      auto fate = fates.find(*version);
      if (fate != fates.end()) {
        if (fate->second.kind == Fate::kDrop) continue;
        file.Set("yanked", Value(fate->second.reason));
      }
      HB_ASSIGN_OR_RETURN(auto url, rewriteFileURL(file, ctx));
      if (url) file.Set("url", Value(std::move(*url)));
      keptFiles.push_back(std::move(f));
    }
    // Files are live views of the page: when none left it, their changes
    // are in place already.
    if (kept.size() != versions.size()) page.Set("versions", Value(std::move(kept)));
    if (keptFiles.size() != files.size()) page.Set("files", Value(std::move(keptFiles)));
    return std::string();
  }();
  if (!out) return fail(wrap(out.error(), "failed to transform pypi manifest"));
  auto encoded = codec.Encode(page);
  if (!encoded) return fail(wrap(encoded.error(), "failed to encode modified pypi manifest"));
  return std::move(*encoded);
}

}  // namespace harbell::sentrel::pypi
