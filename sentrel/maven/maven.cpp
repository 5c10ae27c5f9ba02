#include "sentrel/maven/maven.h"

#include <fmt/chrono.h>
#include <openssl/evp.h>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/maven/metadata.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "sentrel/vers/version_order.h"
#include "base/http/message.h"
#include "base/http_client.h"

namespace harbell::sentrel::maven {

namespace {

constexpr std::string_view kMetadataFile = "/maven-metadata.xml";
constexpr std::string_view kSnapshotSuffix = "-SNAPSHOT";
constexpr std::string_view kXML = "application/xml";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string pathToGroupID(std::string_view groupPath) {
  std::string g(groupPath);
  for (char& c : g) {
    if (c == '/') c = '.';
  }
  return g;
}

// Splits "/" + rest into the group path (".+", no line feed) and the n
// last segments ("[^/]+" each); false when the path has not that shape.
bool splitTail(std::string_view path, size_t n, std::string_view& group, std::vector<std::string_view>& tail) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  tail.assign(n, {});
  for (size_t i = n; i-- > 0;) {
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return false;
    tail[i] = rest.substr(slash + 1);
    if (tail[i].empty()) return false;
    rest = rest.substr(0, slash);
  }
  if (rest.empty() || rest.find('\n') != std::string_view::npos) return false;
  group = rest;
  return true;
}

std::optional<std::string> decodedPath(const http::Request& request) {
  auto p = http::percent_decode(request.path);
  if (!p) return std::nullopt;
  return *p;
}

// Whether a file in an artifact's version folder is named for that version:
// "<artifact>-<version>" then its classifier or extension, a SNAPSHOT's
// files carrying a timestamp where the folder says "SNAPSHOT". Any other
// name is no file of the version ("evil-1.0.jar/.pom" would read as
// artifact "1.0" of group "...evil"), and a path of another ecosystem
// (".../-/lib-1.0.tgz", a gallery's ".../assetbyname/<asset>") is no Maven
// file at all.
bool namedForVersion(std::string_view file, std::string_view artifact, std::string_view version) {
  std::string stem = fmt::format("{}-{}", artifact, version);
  auto startsWithStem = [&] {
    return file.starts_with(stem) && (file.size() == stem.size() || file[stem.size()] == '.' || file[stem.size()] == '-');
  };
  if (startsWithStem()) return true;
  if (!endsWith(version, kSnapshotSuffix) || version.size() <= kSnapshotSuffix.size()) return false;
  // "1.0-SNAPSHOT" is "1.0-<timestamp>-<build>" in the files it holds.
  stem.resize(stem.size() - kSnapshotSuffix.size() + 1);
  return file.size() > stem.size() && file.starts_with(stem);
}

// Every file of a group/artifact/version folder is that version's: its
// descriptors (.pom, Gradle's .module) say what a client resolves and
// fetches next, and a checksum or signature of a denied file would confirm
// it, so they are judged as the version, as its archives are. A metadata
// document and its sidecars in a SNAPSHOT folder are the folder's listing.
std::optional<firewall::PackageRef> artifactOf(std::string_view path) {
  if (matchMetadataPath(path)) return std::nullopt;
  std::string_view group;
  std::vector<std::string_view> tail;
  if (!splitTail(path, 3, group, tail)) return std::nullopt;
  // An empty group segment names no group: a server that merges the
  // slashes serves another group's file than the one read here.
  if (group.front() == '/' || group.back() == '/' || group.find("//") != std::string_view::npos) return std::nullopt;
  if (tail[2] == kMetadataFile.substr(1) || tail[2].starts_with(fmt::format("{}.", kMetadataFile.substr(1))))
    return std::nullopt;
  if (!namedForVersion(tail[2], tail[0], tail[1])) return std::nullopt;
  return firewall::PackageRef{pathToGroupID(group), std::string(tail[0]), std::string(tail[1])};
}

int compareMaven(std::string_view a, std::string_view b) { return vers::compare_maven(a, b); }

}  // namespace

std::optional<MetadataPath> matchMetadataPath(std::string_view path) {
  if (!endsWith(path, kMetadataFile)) return std::nullopt;
  const std::string_view dir = path.substr(0, path.size() - kMetadataFile.size());
  std::string_view group;
  std::vector<std::string_view> tail;
  // A SNAPSHOT version's metadata also has the shape of an artifact's, so it
  // is asked for first.
  if (splitTail(dir, 2, group, tail) && endsWith(tail[1], kSnapshotSuffix) && tail[1].size() > kSnapshotSuffix.size()) {
    return MetadataPath{pathToGroupID(group), std::string(tail[0]), std::string(tail[1]), true};
  }
  if (splitTail(dir, 1, group, tail)) return MetadataPath{pathToGroupID(group), std::string(tail[0]), "", false};
  return std::nullopt;
}

std::optional<MetadataChecksumPath> matchMetadataChecksumPath(std::string_view path) {
  for (std::string_view algorithm : {"sha1", "md5", "sha256", "sha512"}) {
    const std::string suffix = fmt::format("{}.{}", kMetadataFile, algorithm);
    if (!endsWith(path, suffix)) continue;
    std::string_view doc = path.substr(0, path.size() - algorithm.size() - 1);
    auto m = matchMetadataPath(doc);
    if (!m || m->Snapshot) return std::nullopt;
    return MetadataChecksumPath{std::string(doc), std::string(algorithm)};
  }
  return std::nullopt;
}

std::string hexDigest(std::string_view algorithm, std::string_view data) {
  const EVP_MD* md = algorithm == "sha1"     ? EVP_sha1()
                     : algorithm == "md5"    ? EVP_md5()
                     : algorithm == "sha256" ? EVP_sha256()
                     : algorithm == "sha512" ? EVP_sha512()
                                             : nullptr;
  if (md == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", out[i]);
  return hex;
}

bool warnLimit::allow(TimePoint now, int64_t& suppressed) {
  std::lock_guard lock(mu_);
  if (now < next_) {
    ++suppressed_;
    return false;
  }
  suppressed = suppressed_;
  suppressed_ = 0;
  next_ = now + kInterval;
  return true;
}

std::shared_ptr<MavenTransformer> Transformer() { return std::make_shared<MavenTransformer>(); }

model::RulePtr MavenEvaluatePackage(std::string_view groupID, std::string_view artifactID, std::string_view version,
                                    firewall::FirewallRequestContext& ctx) {
  return ecosystem::EvaluateVersion("maven", groupID, artifactID, version, ctx);
}

std::string mavenPurl(std::string_view groupID, std::string_view artifactID, std::string_view version,
                      std::string_view registry) {
  return firewall::VersionPurl("maven", groupID, artifactID, version, registry);
}

std::string fixLatestMarker(std::string_view marker, const std::vector<std::string>& remaining) {
  if (marker.empty()) return {};
  const std::string* best = nullptr;
  for (const auto& v : remaining) {
    if (v == marker) return v;
    if (!best || compareMaven(v, *best) > 0) best = &v;
  }
  return best ? *best : std::string();
}

std::string newestRelease(const std::string& release, const std::vector<std::string>& versions) {
  if (!release.empty()) return release;
  const std::string* best = nullptr;
  for (const auto& v : versions) {
    if (endsWith(v, kSnapshotSuffix)) continue;
    if (!best || compareMaven(v, *best) > 0) best = &v;
  }
  return best ? *best : std::string();
}

std::optional<firewall::PackageRef> MavenTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto path = decodedPath(request);
  if (!path) return std::nullopt;
  return artifactOf(*path);
}

std::optional<firewall::PackageRef> MavenTransformer::ExtractPackageInfo(const http::Request& request) const {
  auto path = decodedPath(request);
  if (!path) return std::nullopt;
  // A metadata document's checksum file is judged as the document is.
  if (auto c = matchMetadataChecksumPath(*path)) *path = c->Metadata;
  auto m = matchMetadataPath(*path);
  if (!m) return std::nullopt;
  return firewall::PackageRef{m->GroupID, m->ArtifactID, ""};
}

bool MavenTransformer::IsTransformResponse(const http::Request& request) const {
  auto path = decodedPath(request);
  return path && (matchMetadataPath(*path).has_value() || matchMetadataChecksumPath(*path).has_value());
}

void MavenTransformer::ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const {}

void MavenTransformer::SetResolver(std::shared_ptr<maven::PublishTimeResolver> resolver) {
  resolver_.store(std::move(resolver));
}

namespace {

std::string errorAnswer(firewall::UpstreamResponse* response, const Error* err,
                        const firewall::FirewallRequestContext* ctx) {
  if (response) response->Headers.set("Content-Type", kXML);
  if (!err) {
    if (response) response->Status = 403;
    return marshalError(kNoVersionsMessage);
  }
  if (response) response->Status = 500;
  if (ctx && ctx->Logger.handler()) ctx->Logger.error("error processing maven manifest", {{"err", *err}});
  return marshalError(kInternalErrorMessage);
}

}  // namespace

std::string MavenTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                firewall::FirewallRequestContext& ctx) const {
  std::optional<Error> missing;
  if (!ctx.Evaluation.present()) {
    missing = Error("evaluation is nil");
  } else if (!ctx.Logger.handler()) {
    missing = Error("logger is nil");
  } else if (response.Request.path.empty()) {
    missing = Error("http.Request URL is nil");
  }
  if (missing) return errorAnswer(&response, &*missing, &ctx);

  // The path is read as the request's own handlers read it (one decoding
  // pass): an upstream that decodes "%2F" or "%2E" itself would otherwise
  // serve metadata the handler lets through unread.
  auto decoded = decodedPath(response.Request);
  if (!decoded) return body;
  if (auto checksum = matchMetadataChecksumPath(*decoded)) {
    return transformMetadataChecksum(std::move(body), response, ctx, *checksum);
  }
  auto path = matchMetadataPath(*decoded);
  if (!path) return body;
  if (path->Snapshot) return transformSnapshotMetadata(std::move(body), response, ctx, *path);
  return transformArtifactMetadata(std::move(body), response, ctx, *path);
}

std::string MavenTransformer::transformArtifactMetadata(std::string body, firewall::UpstreamResponse& response,
                                                        firewall::FirewallRequestContext& ctx,
                                                        const MetadataPath& path) const {
  auto decoded = decodeMetadata(body);
  if (!decoded) {
    Error err = wrap(decoded.error(), "failed to unmarshal maven-metadata.xml");
    return errorAnswer(&response, &err, &ctx);
  }
  metadata md = std::move(*decoded);
  // A group-level document lists plugins and no versions; clients resolve
  // plugin prefixes from it, and there is no version in it to filter. A
  // <versioning> that names no version has nothing to filter either. Any
  // other document is judged: a <latest> or <release> marker alone is
  // enough for a client to pick a version.
  const bool markers = !md.Versioning.Latest.empty() || !md.Versioning.Release.empty();
  if (!md.Versioning.HasVersioning || (!md.Versioning.HasVersions && !markers)) return body;

  if (md.GroupID.empty()) md.GroupID = path.GroupID;
  if (md.ArtifactID.empty()) md.ArtifactID = path.ArtifactID;
  const std::string& g = md.GroupID;
  const std::string& a = md.ArtifactID;

  const int64_t defaultDays = ecosystem::DefaultQuarantineDays(ctx);
  // Without a version list the markers are the versions the document offers.
  std::vector<std::string> received = md.Versioning.Versions.Version;
  if (!md.Versioning.HasVersions) {
    if (!md.Versioning.Latest.empty()) received.push_back(md.Versioning.Latest);
    if (!md.Versioning.Release.empty() && md.Versioning.Release != md.Versioning.Latest) {
      received.push_back(md.Versioning.Release);
    }
  }
  const TimePoint nowAt = now();
  const std::shared_ptr<maven::PublishTimeResolver> resolver = resolver_.load();
  bool prefetched = false;

  std::vector<std::string> kept;
  kept.reserve(received.size());
  std::vector<std::string> undated;
  for (const auto& v : received) {
    model::RulePtr rule = MavenEvaluatePackage(g, a, v, ctx);
    if (!rule || rule->Action != "allow") continue;
    if (model::QuarantineWindow(rule.get(), defaultDays) <= 0) {
      kept.push_back(v);
      continue;
    }
    std::optional<TimePoint> publishedAt;
    if (resolver) {
      if (!prefetched) {
        prefetched = true;
        Upstream up;
        up.MetadataURL = ctx.UpstreamURL(response.Request.path);
        if (auto creds = firewall::UpstreamCredentials(&response.Request.headers)) up.Header = std::move(*creds);
        resolver->Prefetch(up, g, a, received);
      }
      auto published = resolver->PublishTime(g, a, v);
      if (!published) {
        ctx.Logger.warn("publish-time resolver error",
                        {{"namespace", g}, {"name", a}, {"version", v}, {"err", published.error()}});
      } else {
        publishedAt = *published;
      }
    }
    const std::string purl = mavenPurl(g, a, v, ctx.RegistryName);
    if (!publishedAt) {
      // A version that cannot be dated may be inside its window, so it is
      // withheld rather than offered unjudged.
      ctx.Evaluation.Decision(purl, "quarantined", rule);
      undated.push_back(v);
      continue;
    }
    if (ecosystem::RecordIfQuarantined(ctx, purl, rule, *publishedAt, nowAt)) {
      ctx.Logger.debug("quarantine: version filtered",
                       {{"namespace", g},
                        {"name", a},
                        {"version", v},
                        {"publish_time", fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(*publishedAt))}});
      continue;
    }
    kept.push_back(v);
  }
  if (!undated.empty()) warnUndated(ctx.Logger, g, a, undated);
  // A document of markers alone loses the markers the rules withhold, not
  // its other content: there is no list to be left empty.
  if (kept.empty() && md.Versioning.HasVersions) return errorAnswer(&response, nullptr, &ctx);

  md.Versioning.Latest = fixLatestMarker(md.Versioning.Latest, kept);
  md.Versioning.Release = fixLatestMarker(md.Versioning.Release, kept);
  if (md.Versioning.HasVersions) md.Versioning.Versions.Version = std::move(kept);
  auto out = marshalMetadata(md);
  if (!out) {
    Error err = wrap(out.error(), "failed to encode maven-metadata.xml");
    return errorAnswer(&response, &err, &ctx);
  }
  if (!response.Headers.has("Content-Type")) response.Headers.set("Content-Type", kXML);
  return std::move(*out);
}

std::string MavenTransformer::transformMetadataChecksum(std::string body, firewall::UpstreamResponse& response,
                                                        firewall::FirewallRequestContext& ctx,
                                                        const MetadataChecksumPath& path) const {
  // The upstream's checksum describes the upstream's document; a client that
  // checks it against the document this handler rewrote refuses the
  // metadata. The document is fetched again and put through the same rewrite,
  // and the checksum answered is that of the bytes the rewrite serves.
  // The document's path as the request spelled it: only the last segment
  // changes, so the directory keeps its own escapes.
  const std::string& raw = response.Request.path;
  const std::string docPath = raw.substr(0, raw.rfind('/')) + std::string(kMetadataFile);
  auto md = matchMetadataPath(path.Metadata);
  if (!md) {
    Error err("not the checksum of a metadata document");
    return errorAnswer(&response, &err, &ctx);
  }
  HttpRequest req;
  req.url = ctx.UpstreamURL(docPath);
  if (req.url.empty()) {
    Error err("no upstream URL for the metadata document");
    return errorAnswer(&response, &err, &ctx);
  }
  if (auto creds = firewall::UpstreamCredentials(&response.Request.headers)) {
    for (const auto& f : creds->fields()) req.headers.push_back({f.name, f.value});
  }
  req.headers.push_back({"Accept-Encoding", "identity"});
  req.timeout = std::chrono::seconds(60);
  if (ctx.MaxManifestSize > 0) req.max_response_bytes = static_cast<size_t>(ctx.MaxManifestSize);
  upstreamhttp::Client client;
  client.check_redirect = upstreamhttp::KeepCredentialsOnOrigin;
  auto fetched = upstreamhttp::Do(client, std::move(req));
  if (!fetched) {
    Error err = wrap(fetched.error(), "failed to fetch the metadata document of a checksum");
    return errorAnswer(&response, &err, &ctx);
  }
  const std::string encoding = fetched->header("Content-Encoding").value_or("");
  if (fetched->status != 200 || (!encoding.empty() && encoding != "identity")) {
    Error err(fmt::format("the metadata document of a checksum answered status {} (content encoding {})",
                          fetched->status, quote(encoding)));
    return errorAnswer(&response, &err, &ctx);
  }

  firewall::UpstreamResponse doc;
  doc.Request = response.Request;
  doc.Request.path = docPath;
  doc.Request.target = docPath;
  doc.Request.query.clear();
  std::string served = transformArtifactMetadata(fetched->body, doc, ctx, *md);
  if (doc.Status != 200) {
    // The document itself is refused: so is its checksum, with its answer.
    response.Status = doc.Status;
    response.Headers.set("Content-Type", kXML);
    return served;
  }
  if (served == fetched->body) return body;
  response.Headers.set("Content-Type", "text/plain");
  return hexDigest(path.Algorithm, served);
}

std::string MavenTransformer::transformSnapshotMetadata(std::string body, firewall::UpstreamResponse& response,
                                                        firewall::FirewallRequestContext& ctx,
                                                        const MetadataPath& path) const {
  std::string g = path.GroupID, a = path.ArtifactID, v = path.Version;
  if (auto md = decodeMetadata(body)) {
    if (!md->GroupID.empty()) g = md->GroupID;
    if (!md->ArtifactID.empty()) a = md->ArtifactID;
    if (!md->Version.empty()) v = md->Version;
  }
  model::RulePtr rule = MavenEvaluatePackage(g, a, v, ctx);
  const std::string purl = mavenPurl(g, a, v, ctx.RegistryName);
  const bool allowed = !rule || rule->Action == "allow";
  ctx.Evaluation.Subject(purl, allowed ? nullptr : rule);
  ctx.Evaluation.NotApplied(purl);
  if (rule && rule->Action == "deny") {
    ctx.Evaluation.Blocked(rule);
    return errorAnswer(&response, nullptr, &ctx);
  }
  return body;
}

void MavenTransformer::warnUndated(const log::Logger& logger, std::string_view ns, std::string_view name,
                                   const std::vector<std::string>& versions) const {
  int64_t suppressed = 0;
  if (!unknownPublishTime_.allow(now(), suppressed)) return;
  logger.warn("withheld maven versions inside a quarantine window whose publish time could not be read",
              {{"namespace", ns}, {"name", name}, {"versions", versions}, {"suppressed", suppressed}});
}

Result<firewall::PublishTimeAnswer> MavenTransformer::datedInWindow(
    const firewall::PackageRef& art, const std::function<Upstream()>& upstreamOf, firewall::FirewallRequestContext& ctx,
    firewall::DateLookup lookup) const {
  // Asked only where a window applies: the look-up costs the upstream a
  // request, and a version without a window is served whatever its age.
  firewall::FirewallRequestContext probe = ctx;
  probe.Evaluation = ctx.Evaluation.Fork();
  model::RulePtr rule = MavenEvaluatePackage(art.Namespace, art.Name, art.Version, probe);
  if (model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx)) <= 0) {
    return firewall::PublishTimeAnswer{};
  }
  std::optional<TimePoint> published;
  const std::shared_ptr<maven::PublishTimeResolver> resolver = resolver_.load();
  if (resolver) {
    if (lookup == firewall::DateLookup::kFetch) resolver->Prefetch(upstreamOf(), art.Namespace, art.Name, {art.Version});
    auto t = resolver->PublishTime(art.Namespace, art.Name, art.Version);
    if (t && *t) published = **t;
    if (!published && lookup == firewall::DateLookup::kHeld) return fail(Error(firewall::ErrPublishTimeNotHeld));
  }
  // Inside a window a download that cannot be dated is refused: it may be
  // the very version the window holds back.
  if (!published) {
    return fail(errorf("maven: no publish time for {}:{}:{} inside a quarantine window", art.Namespace, art.Name,
                       art.Version));
  }
  return firewall::PublishTimeAnswer{*published, true};
}

Result<firewall::PublishTimeAnswer> MavenTransformer::PublishTime(const http::Request& request,
                                                                  firewall::FirewallRequestContext& ctx) const {
  auto path = decodedPath(request);
  if (!path) return firewall::PublishTimeAnswer{};
  auto art = artifactOf(*path);
  if (!art) return firewall::PublishTimeAnswer{};
  auto upstreamOf = [&] {
    // The resolver finds a version's .pom beside the artifact's metadata
    // document: two directories up from the file, as the request spells it.
    std::string_view raw = request.path;
    size_t cut = raw.rfind('/');
    if (cut != std::string_view::npos) cut = raw.rfind('/', cut == 0 ? 0 : cut - 1);
    Upstream up;
    if (cut != std::string_view::npos && cut > 0) {
      up.MetadataURL = ctx.UpstreamURL(std::string(raw.substr(0, cut)) + std::string(kMetadataFile));
    }
    if (auto creds = firewall::UpstreamCredentials(&request.headers)) up.Header = std::move(*creds);
    return up;
  };
  return datedInWindow(*art, upstreamOf, ctx, firewall::DateLookup::kFetch);
}

Result<firewall::PublishTimeAnswer> MavenTransformer::PublishTimeOf(const firewall::VersionDownload& download,
                                                                    firewall::FirewallRequestContext& ctx,
                                                                    firewall::DateLookup lookup) const {
  const firewall::PackageRef& art = download.Package;
  if (art.Namespace.empty() || art.Name.empty() || art.Version.empty()) return firewall::PublishTimeAnswer{};
  auto upstreamOf = [&] {
    // The artifact's metadata document below the remote, where a download
    // of one of its files through that remote finds it.
    std::string dir = download.RemotePath;
    size_t from = 0;
    for (size_t dot = art.Namespace.find('.'); ; dot = art.Namespace.find('.', from)) {
      dir += "/" + http::escape_path_segment(art.Namespace.substr(from, dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    dir += "/" + http::escape_path_segment(art.Name);
    Upstream up;
    up.MetadataURL = ctx.UpstreamURL(dir + std::string(kMetadataFile));
    return up;
  };
  return datedInWindow(art, upstreamOf, ctx, lookup);
}

void MavenTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                          const log::Logger& logger) const {
  const std::string message = "package blocked by firewall (rule '" + rule.ID + "', ruleset '" + rule.RulesetID + "')";
  ecosystem::WritePreflight(w, 403, kXML, marshalError(message), logger);
}

}  // namespace harbell::sentrel::maven
