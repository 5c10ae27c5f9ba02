#include "sentrel/vscode/vscode.h"

#include <fmt/chrono.h>

#include <charconv>
#include <ctime>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/jsoncodec/writer.h"
#include "sentrel/matrixparams/matrixparams.h"
#include "sentrel/vscode/internal.h"
#include "base/format.h"

namespace harbell::sentrel::vscode {

namespace {

using firewall::FirewallRequestContext;
using firewall::UpstreamResponse;

constexpr std::string_view kLatestPrefix = "/_apis/public/gallery/vscode/";
constexpr std::string_view kLatestNotFoundType = "application/json; charset=utf-8; api-version=7.2-preview.1";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits at every "/"; the text before the first "/" is segment 0.
std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A gallery that merges runs of slashes and ignores a trailing one serves
// ".../tool/1.2.3//vspackage/" as the plain path, so a path is recognised
// as that gallery reads it: never passed on as no known kind.
std::string plainPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The path as the gallery's URL names it: the raw request path decoded
// once (what the HTTP layer hands handlers), then once more, so that a
// link whose parameters were escaped twice reads like one escaped once.
std::optional<std::string> assetPath(const http::Request& request) {
  auto once = http::percent_decode(request.path);
  if (!once) return std::nullopt;
  auto twice = http::percent_decode(*once);
  if (!twice) return std::nullopt;
  return plainPath(*twice);
}

// The version segment's identity: the part before its parameters.
std::string identityFrom(std::string_view segment) { return matrixparams::Split(segment).first; }

struct assetMatch {
  std::string publisher, name, version;
};

// The gallery reads its paths without regard to letter case, so the fixed
// words are recognised in any case: "/_APIS/public/..." names the same file.
std::optional<assetMatch> matchAsset(std::string_view path) {
  auto seg = segmentsOf(path);
  const std::string lower = to_lower(path);
  size_t p = 0, n = 0, v = 0;
  if (starts_with(lower, "/_apis/public/gallery/publisher") && seg.size() == 11) {
    p = 5, n = 7, v = 8;
  } else if (starts_with(lower, "/_apis/public/gallery/publishers") && seg.size() == 10) {
    p = 5, n = 7, v = 8;
  } else if (starts_with(lower, "/extensions") && seg.size() == 7) {
    p = 2, n = 3, v = 4;
  } else {
    return std::nullopt;
  }
  std::string version = identityFrom(seg[v]);
  if (version.empty()) return std::nullopt;
  return assetMatch{to_lower(seg[p]), to_lower(seg[n]), to_lower(version)};
}

// The asset a path asks for: a "Microsoft.VisualStudio." type named by the
// last segment, or the package file for "vspackage".
std::string assetTypeOf(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string last = identityFrom(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::string lower = to_lower(last);
  if (lower == to_lower(kPackageAssetType) || lower == "vspackage") return std::string(kPackageAssetType);
  if (starts_with(lower, "microsoft.visualstudio.")) return last;
  return "";
}

// Every segment without its parameters.
std::string stripMatrixParams(std::string_view path) {
  auto seg = segmentsOf(path);
  for (auto& s : seg) s = identityFrom(s);
  return join(seg, "/");
}

// As a form value is escaped in a query: unreserved bytes stay, a space is
// "+", everything else %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Whether a raw query names the parameter.
bool hasQueryParam(std::string_view query, std::string_view name) {
  for (const auto& piece : split(query, "&")) {
    std::string key = piece.substr(0, piece.find('='));
    for (auto& c : key) {
      if (c == '+') c = ' ';
    }
    auto k = http::percent_decode(key);
    if (k && *k == name) return true;
  }
  return false;
}

// The path a gallery answer is recognised by: what goes upstream, matrix
// parameters removed as ModifyRequest removes them, so that a listing asked
// for with parameters added is filtered like the plain one.
std::optional<std::string> listingPath(const http::Request& request) {
  auto path = http::percent_decode(request.path);
  if (!path) return std::nullopt;
  return plainPath(stripMatrixParams(*path));
}

void setTarget(http::Request& r) { r.target = r.path + (r.query.empty() ? "" : "?" + r.query); }

std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A stamp as a time; nothing beyond what the clock can hold (about the
// years 1678 to 2262), which no publish time or expiry the firewall writes
// comes near.
std::optional<TimePoint> unixTime(int64_t seconds) {
  constexpr int64_t kLimit = 9'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return TimePoint(std::chrono::seconds(seconds));
}

std::string rfc3339(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

Error linkError(const ErrorKind& kind, std::string message) {
  return Error(fmt::format("{}: {}", message, kind.name), Error(kind));
}

std::string errorAnswer(UpstreamResponse& response, const FirewallRequestContext& ctx, const Error& err) {
  ctx.Logger.error("error processing gallery response", {{"err", err}});
  return ecosystem::RefuseManifest(response, 500, ecosystem::kApplicationJSON,
                                   ecosystem::JSONError(kInternalErrorMessage));
}

std::string latestNotFound(UpstreamResponse& response, std::string_view publisher, std::string_view name) {
  std::string body = "{\"count\":1,\"value\":{\"Message\":";
  jsoncodec::AppendString(body, fmt::format("The requested extension '{}.{}' doesn't exist.", to_lower(publisher),
                                            to_lower(name)));
  body += "}}";
  return ecosystem::RefuseManifest(response, 404, kLatestNotFoundType, std::move(body));
}

// In every "ResultCount" metadata entry, "TotalCount" loses n (never below 0).
void dropFromTotalCount(vscode::Result& r, int64_t n) {
  if (!r.resultMetadata) return;
  for (auto& m : *r.resultMetadata) {
    if (m.metadataType != "ResultCount" || !m.metadataItems) continue;
    for (auto& item : *m.metadataItems) {
      // Compared before subtracting: a hostile count near the lowest integer
      // must not overflow.
      if (item.name == "TotalCount") item.count = item.count < n ? 0 : item.count - n;
    }
  }
}

// Scheme and host (with port) of the firewall; an unparsable link is empty.
std::string changeBaseUrl(const std::string& link, const http::Url& base) {
  if (link.empty()) return link;
  auto u = http::parse_url(link);
  if (!u) return "";
  u->scheme = base.scheme;
  u->host = base.host;
  u->port = base.port;
  return u->text();
}

// The parameters a version's links carry: its publish time and, with a key,
// the expiry and the signature over the package URL.
std::string publishParams(const Version& v, std::string_view publisher, std::string_view name,
                          const FirewallRequestContext& ctx, TimePoint now) {
  auto published = internal::publishTimeOf(v);
  if (!published) return "";
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  std::string params =
      fmt::format(";fwPublished={}", duration_cast<seconds>(published->time_since_epoch()).count());
  if (ctx.SigningKey.empty()) return params;
  if (ctx.URLTTL.count() != 0) {
    // In seconds: a lifetime of centuries would overflow the clock's
    // nanoseconds.
    params += fmt::format(";fwExpires={}", duration_cast<seconds>(now.time_since_epoch()).count() +
                                               duration_cast<seconds>(ctx.URLTTL).count());
  }
  return matrixparams::Sign(ctx.SigningKey, CanonicalPurl(publisher, name, v.version), params);
}

std::string stampVersionSegment(const std::string& link, const std::string& params, std::string_view version) {
  // An empty version would match the empty text before the path's first
  // "/" and glue the stamps to the host.
  if (params.empty() || link.empty() || version.empty()) return link;
  auto u = http::parse_url(link);
  if (!u) return link;
  auto seg = segmentsOf(u->path);
  for (auto& s : seg) {
    if (s == version) {
      s += params;
      u->path = join(seg, "/");
      return u->text();
    }
  }
  return link;
}

std::string nameTargetPlatform(const std::string& link, std::string_view platform) {
  if (platform.empty()) return link;
  auto u = http::parse_url(link);
  if (!u || hasQueryParam(u->query, "targetPlatform")) return link;
  std::string add = "targetPlatform=" + queryEscape(platform);
  u->query = u->query.empty() ? add : u->query + "&" + add;
  u->has_query = true;
  return u->text();
}

void rewriteBaseUrlForVsixEntries(Extension& ext, const FirewallRequestContext& ctx, const http::Url& base,
                                  TimePoint now) {
  for (auto& v : ext.versions) {
    const std::string params = publishParams(v, ext.publisher.publisherName, ext.extensionName, ctx, now);
    v.fallbackAssetUri = stampVersionSegment(changeBaseUrl(v.fallbackAssetUri, base), params, v.version);
    if (!v.files) continue;
    for (auto& f : *v.files) {
      if (f.assetType != kPackageAssetType) continue;
      f.source = stampVersionSegment(changeBaseUrl(f.source, base), params, v.version);
      f.source = nameTargetPlatform(f.source, v.targetPlatform);
    }
  }
}

}  // namespace

namespace internal {

bool isAction(const model::RulePtr& rule, std::string_view action) { return rule && rule->Action == action; }

std::optional<std::chrono::system_clock::time_point> publishTimeOf(const Version& v) {
  return ecosystem::ParseTime(v.lastUpdated);
}

std::string versionPurl(const FirewallRequestContext& ctx, std::string_view publisher, std::string_view name,
                        std::string_view version) {
  return firewall::VersionPurl(kPackageType, publisher, name, version, ctx.RegistryName);
}

model::RulePtr ruleFor(const FirewallRequestContext& ctx, std::string_view publisher, std::string_view name,
                       std::string_view version) {
  auto target = firewall::NewTarget(kPackageType, publisher, name, version, ctx.RegistryName, {});
  if (!target) {
    ctx.Logger.error("vscode: could not build target for evaluation", {{"publisher", publisher},
                                                                       {"name", name},
                                                                       {"version", version},
                                                                       {"err", target.error()}});
    return ctx.Evaluation.DefaultRule();
  }
  firewall::Evaluation eval = ctx.Evaluation;
  model::RulePtr rule = eval.Evaluate(*target);
  if (isAction(rule, "deny")) eval.NotApplied(target->Purl.to_string());
  return rule;
}

}  // namespace internal

std::shared_ptr<VscodeTransformer> Transformer() { return std::make_shared<VscodeTransformer>(); }

std::string CanonicalPurl(std::string_view publisher, std::string_view name, std::string_view version) {
  return to_lower(fmt::format("pkg:{}/{}/{}@{}", kPackageType, publisher, name, version));
}

bool IsLatestPath(std::string_view path) {
  const std::string lower = to_lower(path);
  path = lower;
  if (!starts_with(path, kLatestPrefix) || !endsWith(path, "/latest")) return false;
  if (path.size() < kLatestPrefix.size() + std::string_view("/latest").size()) return false;
  std::string_view middle = path.substr(kLatestPrefix.size(), path.size() - kLatestPrefix.size() - 7);
  size_t slash = middle.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= middle.size()) return false;
  return middle.find('/', slash + 1) == std::string_view::npos;
}

bool VscodeTransformer::AllowsMethod(std::string_view method) const {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "OPTIONS";
}

bool VscodeTransformer::IsTransformResponse(const http::Request& request) const {
  auto path = listingPath(request);
  if (!path) return false;
  if (request.method == "POST" && to_lower(*path) == kExtensionQueryPath) return true;
  // A HEAD gets the verdict its GET would.
  return (request.method == "GET" || request.method == "HEAD") && IsLatestPath(*path);
}

std::optional<firewall::PackageRef> VscodeTransformer::ExtractPackageInfo(const http::Request&) const {
  return std::nullopt;
}

std::optional<firewall::PackageRef> VscodeTransformer::ExtractArtifactInfo(const http::Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  auto path = assetPath(request);
  if (!path) return std::nullopt;
  auto m = matchAsset(*path);
  if (!m) return std::nullopt;
  return firewall::PackageRef{m->publisher, m->name, m->version};
}

void VscodeTransformer::ModifyRequest(http::Request& request, FirewallRequestContext&) const {
  auto path = assetPath(request);
  if (auto ref = ExtractArtifactInfo(request); ref && path && assetTypeOf(*path) == kPackageAssetType) {
    const std::string platform = request.query_value("targetPlatform");
    request.path = fmt::format("/_apis/public/gallery/publishers/{}/vsextensions/{}/{}/vspackage",
                               http::escape_path_segment(ref->Namespace), http::escape_path_segment(ref->Name),
                               http::escape_path_segment(ref->Version));
    request.query = platform.empty() ? "" : "targetPlatform=" + queryEscape(platform);
    setTarget(request);
    return;
  }
  if (request.path.find(';') != std::string::npos || request.path.find("%3") != std::string::npos) {
    request.path = stripMatrixParams(request.path);
    setTarget(request);
  }
}

void VscodeTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                           const log::Logger& logger) const {
  ecosystem::WriteTextDeny(w, ecosystem::BlockedText("extension", rule), logger);
}

harbell::Result<firewall::PublishTimeAnswer> VscodeTransformer::PublishTime(const http::Request& request,
                                                                           FirewallRequestContext& ctx) const {
  auto ref = ExtractArtifactInfo(request);
  if (!ref) return firewall::PublishTimeAnswer{};
  const std::string& publisher = ref->Namespace;
  const std::string& name = ref->Name;
  const std::string& version = ref->Version;
  const bool keyed = !ctx.SigningKey.empty();

  // Whether a quarantine window applies to the version: the rule in force
  // (asked on a fork, so the probe records nothing) sets days, or the policy
  // does.
  auto windowApplies = [&] {
    FirewallRequestContext probe = ctx;
    probe.Evaluation = ctx.Evaluation.Fork();
    auto rule = internal::ruleFor(probe, publisher, name, version);
    return model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx)) != 0;
  };

  // The firewall's own per-process key stands in for a key nobody
  // configured: its stamps matter only for quarantine, so a version without
  // a window is served whatever its link carries (links issued before a
  // restart keep working), and one with a window gets every check below.
  if (keyed && ctx.SigningKey == matrixparams::ProcessKey() && !windowApplies()) return firewall::PublishTimeAnswer{};

  // Without a key the link's publish time cannot be checked; a download that
  // brings none is then refused whenever a quarantine window applies, so
  // that dropping the stamp never skips quarantine.
  auto missing = [&]() -> harbell::Result<firewall::PublishTimeAnswer> {
    if (!keyed && !windowApplies()) return firewall::PublishTimeAnswer{};
    return fail(linkError(firewall::ErrUnsignedArtifactURL, fmt::format("vscode: missing fwPublished on {}/{}@{}",
                                                                        publisher, name, version)));
  };

  std::string params;
  if (auto path = assetPath(request)) {
    for (const auto& seg : segmentsOf(*path)) {
      auto [identity, p] = matrixparams::Split(seg);
      if (to_lower(identity) == version) {
        params = p;
        break;
      }
    }
  }
  if (params.empty()) return missing();

  std::string verified = params;
  if (keyed) {
    auto [unsigned_params, good] = matrixparams::Verify(ctx.SigningKey, CanonicalPurl(publisher, name, version), params);
    if (!good) {
      return fail(linkError(firewall::ErrTamperedArtifactURL,
                            fmt::format("vscode: invalid signature on {}/{}@{}", publisher, name, version)));
    }
    verified = std::move(unsigned_params);
  }
  matrixparams::Params parsed = matrixparams::Parse(verified);
  if (auto expires = parsed.Get("fwExpires")) {
    auto at = parseDecimal(*expires);
    if (!at || !unixTime(*at)) {
      return fail(linkError(firewall::ErrTamperedArtifactURL,
                            fmt::format("vscode: malformed fwExpires {} on {}/{}@{}", quote(*expires), publisher,
                                        name, version)));
    }
    if (now() > *unixTime(*at)) {
      return fail(linkError(firewall::ErrExpiredArtifactURL, fmt::format("vscode: URL for {}/{}@{} expired at {}",
                                                                         publisher, name, version, rfc3339(*at))));
    }
  }
  if (auto published = parsed.Get("fwPublished")) {
    auto at = parseDecimal(*published);
    if (!at) {
      return fail(errorf("vscode: malformed fwPublished {}: parsing {}: invalid syntax", quote(*published),
                         quote(*published)));
    }
    auto t = unixTime(*at);
    if (!t) {
      return fail(errorf("vscode: malformed fwPublished {}: parsing {}: value out of range", quote(*published),
                         quote(*published)));
    }
    return firewall::PublishTimeAnswer{*t, true};
  }
  return missing();
}

std::string upstreamBase(const UpstreamResponse& response, const FirewallRequestContext& ctx) {
  std::string base = ctx.RemoteURL;
  // The query is the client's and never part of the gallery's base: kept,
  // it would steer the firewall's own look-up to another path.
  if (size_t cut = base.find_first_of("?#"); cut != std::string::npos) base.resize(cut);
  const std::string& path = response.Request.path;
  if (!path.empty() && endsWith(base, path)) {
    base.resize(base.size() - path.size());
  } else if (!path.empty()) {
    // The remote address names the path as the client sent it, matrix
    // parameters included, while the request has lost them on its way
    // upstream: compare segment by segment without them.
    auto want = segmentsOf(stripMatrixParams(path));
    auto have = segmentsOf(base);
    const size_t tail = want.size() - 1;  // after the empty text before the first "/"
    bool same = tail > 0 && have.size() > tail;
    for (size_t i = 1; same && i <= tail; ++i) same = identityFrom(have[have.size() - tail - 1 + i]) == want[i];
    if (same) {
      have.resize(have.size() - tail);
      base = join(have, "/");
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool VscodeTransformer::filterExtension(const UpstreamResponse& response, Extension& ext,
                                        const FirewallRequestContext& ctx, const http::Url& base) const {
  const std::string publisher = to_lower(ext.publisher.publisherName);
  const std::string name = to_lower(ext.extensionName);
  if (!ext.versions.empty()) {
    std::vector<Version> kept;
    for (auto& v : ext.versions) {
      if (!internal::isAction(internal::ruleFor(ctx, publisher, name, v.version), "hide")) kept.push_back(std::move(v));
    }
    ext.versions = std::move(kept);
    if (ext.versions.empty()) return false;
    applyQuarantineFallback(upstreamBase(response, ctx), ext, publisher, ctx, name);
  } else if (internal::isAction(internal::ruleFor(ctx, publisher, name, ""), "hide")) {
    return false;
  }
  rewriteBaseUrlForVsixEntries(ext, ctx, base, now());
  return true;
}

std::string VscodeTransformer::TransformManifest(std::string body, UpstreamResponse& response,
                                                 FirewallRequestContext& ctx) const {
  // A gallery listing is read as JSON whatever type the upstream names: an
  // answer that is no listing is refused below, never passed.
  const std::string contentType = response.Headers.get("Content-Type");
  if (!ecosystem::JSONMediaType(contentType)) {
    ctx.Logger.debug("vscode: gallery answer of another Content-Type, reading it as JSON",
                     {{"content_type", contentType}});
  }
  if (!ctx.Evaluation) return errorAnswer(response, ctx, Error("request has no evaluation"));
  auto base = http::parse_url(ctx.BaseURL);
  if (!base) {
    return errorAnswer(response, ctx, Error(fmt::format("failed to parse firewall base URL {}: {}", quote(ctx.BaseURL),
                                                        base.error().message()),
                                            base.error()));
  }
  auto path = listingPath(response.Request);
  if (path && IsLatestPath(*path)) {
    auto ext = DecodeExtension(body);
    if (!ext) {
      return errorAnswer(response, ctx, wrap(ext.error(), "failed to unmarshal gallery latest response"));
    }
    if (!filterExtension(response, *ext, ctx, *base)) {
      return latestNotFound(response, ext->publisher.publisherName, ext->extensionName);
    }
    return Encode(*ext);
  }
  auto doc = DecodeResponse(body);
  if (!doc) return errorAnswer(response, ctx, wrap(doc.error(), "failed to unmarshal gallery response"));
  if (doc->results) {
    for (auto& r : *doc->results) {
      if (!r.extensions) continue;
      std::vector<Extension> kept;
      int64_t removed = 0;
      for (auto& e : *r.extensions) {
        if (filterExtension(response, e, ctx, *base)) {
          kept.push_back(std::move(e));
        } else {
          ++removed;
        }
      }
      *r.extensions = std::move(kept);
      if (removed > 0) dropFromTotalCount(r, removed);
    }
  }
  return Encode(*doc);
}

}  // namespace harbell::sentrel::vscode
