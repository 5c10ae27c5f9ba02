#include "sentrel/conda/conda.h"

#include <array>
#include <utility>
#include <vector>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/conda/repodata_splice.h"
#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/logs/identity.h"
#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::conda {
namespace {

// Repodata expands well past the process-wide ceiling of the codecs: a large
// channel's platform directory is a few hundred megabytes of JSON.
constexpr size_t kMaxRepodata = size_t{1} << 30;

// The four repodata names the handler filters, lower case.
constexpr std::array<std::string_view, 4> kRepodataNames = {
    "repodata.json", "current_repodata.json", "repodata_from_packages.json", "current_repodata_from_packages.json"};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The text after the last "/" of a lower-cased path, or nothing without one.
std::optional<std::string_view> lastSegment(std::string_view lower) {
  size_t slash = lower.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return lower.substr(slash + 1);
}

bool isRepodataName(std::string_view name) {
  for (auto n : kRepodataNames) {
    if (name == n) return true;
  }
  return false;
}

// A lower-cased last segment the handler refuses: a bzip2 repodata variant or
// a sharded index.
bool isUnavailableName(std::string_view n) {
  if (ends_with(n, ".bz2")) return isRepodataName(n.substr(0, n.size() - 4));
  if (n == "repodata_shards.msgpack.zst") return true;
  constexpr std::string_view kShardSuffix = ".msgpack.zst";
  if (n.size() != 64 + kShardSuffix.size() || !ends_with(n, kShardSuffix)) return false;
  for (char c : n.substr(0, 64)) {
    if (!isHex(c)) return false;
  }
  return true;
}

// The reading of a request's path, or nothing when it does not decode.
std::optional<condaPath> readRequestPath(std::string_view raw) {
  auto p = http::percent_decode(raw);
  if (!p) return std::nullopt;
  return readPath(std::move(*p));
}

// "label/<name>/..." where <name> is not itself a platform directory.
bool isLabelPrefix(std::string_view rest) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  return !isSubdir(rest.substr(0, slash));
}

firewall::CachedResponse refusedVariant() {
  return firewall::CachedResponse{.Status = 404, .ContentType = std::string(ecosystem::kTextPlain),
                                  .Body = std::string(kVariantRefusal)};
}

// A repeat is answered before the upstream sees it, so an index fetched
// with one client's credentials is kept apart from every other client's.
std::string cacheKey(std::string_view path, const http::Headers& request, const firewall::FirewallRequestContext& ctx) {
  const auto& policy = ctx.Evaluation.Policy();
  std::string fingerprint = policy ? policy->Fingerprint() : std::string();
  return manifestcache::Key({fingerprint, ctx.RegistryName, ctx.PathPrefix, path, firewall::CredentialsDigest(&request)});
}

void answerHeaders(firewall::UpstreamResponse& response, const condaPath& path) {
  response.Headers.set("Content-Type", path.contentType);
  response.Headers.del("ETag");
  response.Headers.del("Last-Modified");
}

// Filters the upstream repodata of a repodata path into the compression the
// path names and caches it for the request's policy.
Result<std::string> serveRepodata(manifestcache::Cache<condaMeta>& cache, std::string_view body, const condaPath& path,
                                  firewall::UpstreamResponse& response, firewall::FirewallRequestContext& ctx) {
  std::string key = cacheKey(path.path, response.Request.headers, ctx);
  if (auto hit = cache.Get(key)) {
    ctx.Evaluation.Replay(hit->meta.audit);
    answerHeaders(response, path);
    return *hit->body;
  }
  const compresscodec::Codec* codec = path.codec;
  if (codec == nullptr) return fail(errorf("no codec for {}", quote(path.path)));
  bool plain = codec == &compresscodec::Plain();
  // The upstream bytes stay untouched: a failure anywhere below answers
  // them unchanged. A plain index is read where it lies; a compressed one
  // where the decompression writes it, the copying scan following the
  // decompression as it goes.
  std::unique_ptr<compresscodec::Unfolding> decompressed;
  std::string_view data = body;
  if (plain) {
    if (body.size() > kMaxRepodata) {
      return fail(wrap(errorf("decompressed payload exceeds {} bytes", kMaxRepodata), "decompress repodata"));
    }
  } else {
    auto out = compresscodec::DecompressUnfolding(*codec, body, kMaxRepodata);
    if (!out) return fail(wrap(out.error(), "decompress repodata"));
    decompressed = std::move(*out);
    data = decompressed->whole();
  }

  std::string answer;
  SplicedRepodata spliced;
  bool copied = false, scanned = false;
  if (!plain && ctx.JSONCodec != nullptr) {
    copied = spliced.Read(data, ctx.JSONCodec, [&](size_t want) { return decompressed->written(want); });
    scanned = true;
  }
  // Whatever the scan made of it, an index that did not decompress whole
  // is refused as such.
  if (decompressed) {
    if (auto st = decompressed->done(); !st) return fail(wrap(st.error(), "decompress repodata"));
  }
  if (copied) {
    spliced.Filter(channelFromPath(path.path), ctx);
    // The answer is written into one buffer while the compressor reads
    // what is written so far, which gives the bytes one call over the
    // whole answer gives: the decoding filter's answer is compressed so.
    // The index it was copied from goes as soon as it is written, while
    // the compressor goes on.
    auto packed = compresscodec::CompressWritten(*codec, spliced.Size(),
                                                 [&](const std::function<void(std::string_view)>& put) {
                                                   spliced.Write(put);
                                                   decompressed.reset();
                                                 });
    if (!packed) return fail(wrap(packed.error(), "recompress repodata"));
    answer = std::move(*packed);
  } else {
    // An index the copying scan has read and left is not read by it again.
    auto filtered = scanned ? filterRepodataDecoding(data, channelFromPath(path.path), ctx)
                            : filterRepodata(data, channelFromPath(path.path), ctx);
    if (!filtered) return fail(wrap(filtered.error(), "filter repodata"));
    decompressed.reset();
    if (plain) {
      answer = std::move(*filtered);
    } else {
      auto packed = compresscodec::CompressAll(*codec, *filtered);
      if (!packed) return fail(wrap(packed.error(), "recompress repodata"));
      std::string().swap(*filtered);
      answer = std::move(*packed);
    }
  }

  auto stored = std::make_shared<const std::string>(std::move(answer));
  cache.Put(key, stored, condaMeta{ctx.Evaluation.Digest()});
  answerHeaders(response, path);
  return *stored;
}

}  // namespace

condaPath readPath(std::string path) {
  condaPath r;
  std::string lower = to_lower(path);
  r.path = std::move(path);
  if (ends_with(lower, ".json")) {
    r.codec = &compresscodec::Plain();
    r.contentType = "application/json";
  } else {
    r.codec = compresscodec::FromExtension(lower);
    if (ends_with(lower, ".zst")) r.contentType = "application/zstd";
    else if (ends_with(lower, ".gz")) r.contentType = "application/x-gzip";
    else r.contentType = "application/octet-stream";
  }
  auto name = lastSegment(lower);
  if (!name) return r;
  std::string_view n = *name;
  if (isUnavailableName(n)) {
    r.kind = condaPath::Kind::kUnavailable;
    return r;
  }
  if (ends_with(n, ".zst")) n.remove_suffix(4);
  else if (ends_with(n, ".gz")) n.remove_suffix(3);
  if (isRepodataName(n)) r.kind = condaPath::Kind::kRepodata;
  return r;
}

bool isRepodataPath(std::string_view path) { return readPath(std::string(path)).kind == condaPath::Kind::kRepodata; }

bool isUnavailablePath(std::string_view path) {
  return readPath(std::string(path)).kind == condaPath::Kind::kUnavailable;
}

bool isSubdir(std::string_view segment) {
  if (segment.find('/') != std::string_view::npos) return false;
  std::string s = to_lower(segment);
  if (s == "noarch" || s == "emscripten-wasm32" || s == "wasi-wasm32" || s == "zos-z") return true;
  for (std::string_view os : {"linux-", "osx-", "win-", "freebsd-"}) {
    if (starts_with(s, os) && s.size() > os.size()) return true;
  }
  return false;
}

std::string_view stripTokenPrefix(std::string_view path) {
  if (!starts_with(path, "/t/")) return path;
  size_t end = path.find('/', 3);
  if (end == 3) return path;  // "/t/" needs a token after it
  if (end == std::string_view::npos) return path.substr(path.size());
  return path.substr(end);
}

std::string channelFromPath(std::string_view path) {
  std::string_view p = stripTokenPrefix(path);
  if (starts_with(p, "/")) p.remove_prefix(1);
  size_t slash = p.find('/');
  std::string_view first = p.substr(0, slash);
  if (first.empty() || isSubdir(first)) return "";
  if (first == "label" && slash != std::string_view::npos && isLabelPrefix(p.substr(slash + 1))) return "";
  return std::string(first);
}

std::optional<condaFilename> matchFilename(std::string_view filename) {
  std::string lower = to_lower(filename);
  std::string_view stem = filename;
  if (ends_with(lower, ".conda")) stem.remove_suffix(6);
  else if (ends_with(lower, ".tar.bz2")) stem.remove_suffix(8);
  else return std::nullopt;
  // The name is greedy: the last two dashes part version and build.
  size_t b = stem.rfind('-');
  if (b == std::string_view::npos || b + 1 == stem.size() || b == 0) return std::nullopt;
  size_t v = stem.rfind('-', b - 1);
  if (v == std::string_view::npos || v + 1 == b || v == 0) return std::nullopt;
  std::string_view name = stem.substr(0, v);
  // "." in the pattern does not cross a line break.
  if (name.find('\n') != std::string_view::npos) return std::nullopt;
  return condaFilename{std::string(name), std::string(stem.substr(v + 1, b - v - 1)), std::string(stem.substr(b + 1))};
}

const compresscodec::Codec* codecFromPath(std::string_view path) { return readPath(std::string(path)).codec; }

std::string_view contentTypeForPath(std::string_view path) { return readPath(std::string(path)).contentType; }

bool CondaTransformer::IsTransformResponse(const http::Request& request) const {
  auto path = readRequestPath(request.path);
  return path && path->kind != condaPath::Kind::kOther;
}

bool CondaTransformer::NamesNoPackage(const http::Request& request) const {
  return ends_with(to_lower(request.path), "/notices.json");
}

std::optional<firewall::PackageRef> CondaTransformer::ExtractPackageInfo(const http::Request&) const {
  return std::nullopt;
}

std::optional<firewall::PackageRef> CondaTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto path = http::percent_decode(request.path);
  if (!path) return std::nullopt;
  std::string_view p = *path;
  size_t last = p.rfind('/');
  std::string_view filename = last == std::string_view::npos ? p : p.substr(last + 1);
  if (ends_with(to_lower(filename), ".tar.bz2")) {
    std::string_view parent;
    if (last != std::string_view::npos) {
      size_t prev = p.rfind('/', last == 0 ? 0 : last - 1);
      if (prev != std::string_view::npos && prev < last) parent = p.substr(prev + 1, last - prev - 1);
    }
    if (!isSubdir(parent)) return std::nullopt;
  }
  auto m = matchFilename(filename);
  if (!m) return std::nullopt;
  return firewall::PackageRef{.Namespace = channelFromPath(p), .Name = std::move(m->name),
                              .Version = std::move(m->version)};
}

void CondaTransformer::ModifyRequest(http::Request& request, firewall::FirewallRequestContext&) const {
  // Only gzip is undone on the way back; any other encoding would reach the
  // filter still encoded.
  if (IsTransformResponse(request)) request.headers.set("Accept-Encoding", "gzip");
}

std::optional<firewall::CachedResponse> CondaTransformer::TryServeFromCache(const http::Request& request,
                                                                            firewall::FirewallRequestContext& ctx) const {
  auto path = readRequestPath(request.path);
  if (!path) return std::nullopt;
  if (path->kind == condaPath::Kind::kUnavailable) {
    ctx.Evaluation.Blocked(nullptr);
    return refusedVariant();
  }
  if (path->kind != condaPath::Kind::kRepodata) return std::nullopt;
  auto hit = cache.Get(cacheKey(path->path, request.headers, ctx));
  if (!hit) return std::nullopt;
  ctx.Evaluation.Replay(hit->meta.audit);
  ctx.Logger.debug("conda: served repodata from cache",
                   {{"path", stripTokenPrefix(path->path)}, {"size", static_cast<int64_t>(hit->body->size())}});
  return firewall::CachedResponse{.Status = 200, .ContentType = std::string(path->contentType),
                                  .Body = *hit->body};
}

std::string CondaTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                firewall::FirewallRequestContext& ctx) const {
  if (!ctx.Evaluation.present()) return body;
  auto path = readRequestPath(response.Request.path);
  if (!path) return body;
  if (path->kind == condaPath::Kind::kUnavailable) {
    std::string out = ecosystem::RefuseManifest(response, 404, ecosystem::kTextPlain, std::string(kVariantRefusal));
    response.Headers.del("ETag");
    response.Headers.del("Last-Modified");
    return out;
  }
  if (path->kind != condaPath::Kind::kRepodata) return body;
  auto served = serveRepodata(cache, body, *path, response, ctx);
  if (!served) {
    ctx.Logger.error("serve repodata failed", {{"err", served.error()}, {"path", stripTokenPrefix(path->path)}});
    if (ctx.IntegrityEvaluation().Mode() == "report") {
      // Report mode passes the index as it came: its audit entry must not
      // pass for a filtered one.
      ctx.Evaluation.Unfiltered();
      return body;
    }
    // Enforcing, an index the firewall could not filter is never served.
    ctx.Evaluation.Blocked(nullptr);
    response.Headers.del("ETag");
    response.Headers.del("Last-Modified");
    return ecosystem::RefuseText(response, 502,
                                 "repository index could not be filtered: " + redact_urls_in(served.error().message()));
  }
  // The upstream copy goes before the answer is handed on.
  std::string().swap(body);
  return std::move(*served);
}

void CondaTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                          const log::Logger& logger) const {
  ecosystem::WriteTextDeny(w, ecosystem::BlockedTextWithReason("package", rule), logger);
}

void CondaTransformer::OnRulesetReload() const { cache.Flush(); }

firewall::TransformerPtr Transformer() { return std::make_shared<CondaTransformer>(); }

}  // namespace harbell::sentrel::conda
