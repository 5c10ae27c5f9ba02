#include "sentrel/pypi/pypi.h"

#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/file_links.h"
#include "sentrel/pypi/json_page.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/url.h"
#include "base/format.h"

namespace harbell::sentrel::pypi {

const ErrorKind pypiManifestError{"invalid pypi manifest"};
const ErrorKind pypiErrNoVersions{"no valid versions remaining after firewall evaluation"};

namespace {

using jsoncodec::KindName;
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

// The member of a kept object of the page, of the wanted kind.
Result<const jsonpage::Member*> field(const jsonpage::Page& page, int32_t obj, std::string_view key,
                                      jsoncodec::Kind want) {
  const jsonpage::Member* m = page.get(obj, key);
  if (m == nullptr) return fail(errorf("missing field: {}", quote(key)));
  if (m->kind != want) return fail(errorf("field {} is {}, expected {}", quote(key), KindName(m->kind), KindName(want)));
  return m;
}

// The live member of a kept object named key, looked for first at the place
// where the object before held it: the files of a page repeat one shape,
// and live names are unique within an object, so a name found there is the
// one Page::get finds.
const jsonpage::Member* memberAt(const jsonpage::Page& page, int32_t obj, std::string_view key, uint32_t& place) {
  const jsonpage::Object& o = page.objects[static_cast<size_t>(obj)];
  if (place < o.count) {
    const jsonpage::Member& m = page.members[o.first + place];
    if (m.key.len == key.size() && sameText(page.str(m.key), key)) return &m;
  }
  const jsonpage::Member* m = page.get(obj, key);
  if (m != nullptr) place = static_cast<uint32_t>(m - &page.members[o.first]);
  return m;
}

Status validateSchema(const jsonpage::Page& page) {
  auto meta = field(page, page.top, "meta", jsoncodec::Kind::kObject);
  if (!meta) return fail(manifestError("schema error: " + meta.error().message()));
  auto versionField = field(page, page.meta, "api-version", jsoncodec::Kind::kString);
  if (!versionField) return fail(manifestError("meta schema error: " + versionField.error().message()));
  const std::string version(page.str((*versionField)->str));
  auto parts = split(version, ".");
  auto invalid = [&](std::string_view why) {
    return fail(manifestError(fmt::format("invalid meta.api-version {}: {}", quote(version), why)));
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
    return fail(manifestError(fmt::format("unsupported meta.api-version {}: unsupported major version", quote(version))));
  }
  if (minor <= 0) {
    return fail(manifestError(fmt::format("unsupported meta.api-version {}: requires >= 1.1", quote(version))));
  }
  using jsoncodec::Kind;
  if (auto f = field(page, page.top, "name", Kind::kString); !f) return fail(manifestError("schema error: " + f.error().message()));
  if (auto f = field(page, page.top, "versions", Kind::kList); !f) return fail(manifestError("schema error: " + f.error().message()));
  if (auto f = field(page, page.top, "files", Kind::kList); !f) return fail(manifestError("schema error: " + f.error().message()));
  return ok();
}

// What becomes of one declared version and its files.
using Fate = LinkFate;

// Where file links move: the remote's and the firewall's addresses, read
// once per page.
struct Origins {
  const firewall::FirewallRequestContext& ctx;
  // Where the links the cache moves are named; null when none are.
  firewall::LinkOrigins* named = nullptr;
  bool read = false;
  // The files' URLs mostly share one origin.
  LooseURLReader urls;
  Result<LooseURL> remote = LooseURL{};
  Result<LooseURL> base = LooseURL{};

  // Whether the base's scheme and host are written in a JSON string as
  // they are (printable ASCII but for a quote and a backslash).
  bool plainBase = false;
  // The host of the link moved last (a view into the page) and whether it
  // is the remote's.
  bool seenHost = false;
  std::string_view lastHost;
  bool lastRemoteHost = false;

  void load() {
    if (read) return;
    read = true;
    remote = parseLooseURL(ctx.RemoteURL);
    base = parseLooseURL(ctx.BaseURL);
    if (base) {
      plainBase = true;
      for (const std::string* part : {&base->scheme, &base->host}) {
        for (const char c : *part) {
          plainBase = plainBase && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        }
      }
    }
  }
};

// Whether the file's URL moves onto the firewall's origin, written to out
// when it does; false when it stays as it is. written, when given, is the
// url's text in the page as the codec writes it: out then receives the
// moved URL as the codec writes it too.
Result<bool> rewriteFileURL(std::string_view url, Origins& origins, std::string& out,
                            const std::string_view* written = nullptr) {
  auto parsed = origins.urls.parse(url);
  if (!parsed) return fail(wrapf(parsed.error(), "failed to parse file URL {}", quote(url)));
  if (parsed->scheme.empty() || parsed->host.empty()) return false;
  origins.load();
  const auto& remote = origins.remote;
  // A page's links are mostly to one host: the last one's answer is kept.
  if (!origins.seenHost || parsed->hostname != origins.lastHost) {
    origins.lastRemoteHost = remote && !remote->host.empty() && http::iequals(remote->hostname, parsed->hostname);
    origins.lastHost = parsed->hostname;
    origins.seenHost = true;
  }
  const bool remoteHost = origins.lastRemoteHost;
  if (origins.ctx.Integrated && remote && !remote->host.empty() && !remoteHost) {
    // The cache moves it into its redirect form.
    if (origins.named) origins.named->Add(url);
    return false;
  }
  if (!origins.base) return fail(wrapf(origins.base.error(), "failed to parse base URL {}", quote(origins.ctx.BaseURL)));
  // The moved link is fetched through the firewall from the remote: a
  // login written for another host would be handed to the remote.
  if (written == nullptr) {
    withOrigin(*parsed, remoteHost, *origins.base, out);
    return true;
  }
  if (!origins.plainBase || written->size() != url.size()) {
    std::string moved;
    withOrigin(*parsed, remoteHost, *origins.base, moved);
    out.clear();
    jsonpage::AppendStringValue(out, moved);
    return true;
  }
  // The url is written as it reads (no escape in it, valid UTF-8), and so
  // is every part of it the move keeps, each cut at an ASCII byte: the
  // moved URL is written as those parts joined to the base's.
  const LooseURL& base = *origins.base;
  const bool login = remoteHost && parsed->hasUserinfo;
  const size_t size = base.scheme.size() + base.host.size() + (login ? parsed->userinfo.size() + 1 : 0) +
                      parsed->rest.size() + 5;
  // Every link is written here: its pieces are copied into a buffer of its
  // size at once.
  out.resize(size);
  char* w = out.data();
  auto put = [&](std::string_view part) {
    // An empty part may point nowhere.
    if (part.empty()) return;
    std::memcpy(w, part.data(), part.size());
    w += part.size();
  };
  *w++ = '"';
  put(base.scheme);
  put("://");
  if (login) {
    put(parsed->userinfo);
    *w++ = '@';
  }
  put(base.host);
  put(parsed->rest);
  *w++ = '"';
  return true;
}

// Whether a client would fetch the file at url from elsewhere without its
// link being moved onto the firewall or the cache: only an absolute link in
// the plain spelling is moved (below, or by the cache), while one that a
// client reads otherwise than the move does ("//host", a leading blank, a
// scheme in capitals, a backslash) would stay pointing at its host. A file
// a window holds back stays on the page only while its download is judged.
bool heldPastTheFirewall(std::string_view url) { return leadsElsewhere(url) && !plainAbsoluteLink(url); }

// Whether the codec writes members in key order rather than as read.
Result<bool> sortsMembers(const jsoncodec::Codec& codec) {
  if (&codec == &jsoncodec::Stdjson()) return true;
  if (&codec == &jsoncodec::Jsonmap()) return false;
  HB_ASSIGN_OR_RETURN(auto probe, codec.Decode(R"({"b":0,"a":0})"));
  HB_ASSIGN_OR_RETURN(auto text, codec.Encode(probe));
  return text == R"({"a":0,"b":0})";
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
  if (!segs || segs->size() < 2 || (*segs)[0] != "simple" || (*segs)[1].empty()) return std::nullopt;
  // A static mirror keeps each project page as "index.html" in the
  // project's folder, and serves it under that name too.
  if (segs->size() > 3 || (segs->size() == 3 && (*segs)[2] != "index.html")) return std::nullopt;
  return firewall::PackageRef{"", pypiNormalizeName((*segs)[1]), ""};
}

bool PyPITransformer::IsTransformResponse(const http::Request& request) const {
  return ExtractPackageInfo(request).has_value();
}

namespace {

// The version a downloaded file belongs to. A distribution's core metadata
// lies beside it as "<file>.metadata" and tells an installer what the file
// holds and needs: it belongs to the file's version and is judged as the
// file is.
std::string_view withoutMetadata(std::string_view name) {
  constexpr std::string_view kMetadata = ".metadata";
  if (name.size() > kMetadata.size() && name.substr(name.size() - kMetadata.size()) == kMetadata) {
    name.remove_suffix(kMetadata.size());
  }
  return name;
}

std::optional<firewall::PackageRef> downloadedFile(std::string_view name) {
  auto nv = pypiFilenameToNameVersion(withoutMetadata(name));
  if (!nv) return std::nullopt;
  return firewall::PackageRef{"", std::move(nv->name), std::move(nv->version)};
}

// Every reading of a downloaded file's name after the first, which
// downloadedFile answers.
std::vector<firewall::PackageRef> otherReadings(std::string_view name) {
  std::vector<firewall::PackageRef> out;
  auto all = pypiFilenameReadings(withoutMetadata(name));
  for (size_t i = 1; i < all.size(); ++i) {
    out.push_back(firewall::PackageRef{"", std::move(all[i].name), std::move(all[i].version)});
  }
  return out;
}

std::string_view lastSegment(std::string_view file) {
  size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

std::optional<firewall::PackageRef> PyPITransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto decoded = decodedPath(request);
  if (!decoded) return std::nullopt;
  auto segs = segments(*decoded);
  if (!segs || segs->size() < 2 || (*segs)[0] != "packages") return std::nullopt;
  return downloadedFile(segs->back());
}

std::optional<firewall::PackageRef> PyPITransformer::ReadRepositoryPath(std::string_view file) const {
  return downloadedFile(lastSegment(file));
}

std::vector<firewall::PackageRef> PyPITransformer::OtherArtifactReadings(const http::Request& request) const {
  auto decoded = decodedPath(request);
  if (!decoded) return {};
  auto segs = segments(*decoded);
  if (!segs || segs->size() < 2 || (*segs)[0] != "packages") return {};
  return otherReadings(segs->back());
}

std::vector<firewall::PackageRef> PyPITransformer::OtherRepositoryPathReadings(std::string_view file) const {
  return otherReadings(lastSegment(file));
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
    firewall::LinkOrigins named(ctx.RemoteURL);
    auto out = transformJSON(std::move(body), ctx, &named, response.Request.path);
    if (!out) return pypiErrorResponse(out.error(), &response, &ctx.Logger);
    if (ctx.Integrated) named.Write(response.Headers);
    return std::move(*out);
  }
  if (type == "application/vnd.pypi.simple.v1+html" || type == "text/html") {
    firewall::LinkOrigins named(ctx.RemoteURL);
    std::string out = transformHTML(std::move(body), response, ctx, ctx.Integrated ? &named : nullptr);
    if (ctx.Integrated && response.Status == 200) named.Write(response.Headers);
    return out;
  }
  // A project page in a form the firewall does not read: refused, since a
  // client may read it all the same.
  ctx.Logger.debug("pypi: project page of an unfilterable Content-Type, refusing it", {{"content_type", contentType}});
  return pypiErrorResponse(Error(pypiManifestError, "unfilterable Content-Type " + quote(contentType)), &response,
                           &ctx.Logger);
}

Result<std::string> PyPITransformer::transformJSON(std::string body, firewall::FirewallRequestContext& ctx,
                                                   firewall::LinkOrigins* named, std::string_view pagePath) const {
  const jsoncodec::Codec& codec = *ctx.JSONCodec;
  auto sortedCodec = sortsMembers(codec);
  if (!sortedCodec) return fail(wrap(sortedCodec.error(), "failed to transform pypi manifest"));
  const bool sorted = *sortedCodec;
  auto decoded = jsonpage::Read(std::move(body), sorted);
  if (!decoded) return fail(manifestError("failed to unmarshal pypi manifest JSON: " + decoded.error().message()));
  const jsonpage::Page& page = *decoded;
  std::string out;
  Status st = [&]() -> Status {
    HB_TRY(validateSchema(page));
    const std::string name(page.str(page.get(page.top, "name")->str));
    const std::vector<jsonpage::Element>& versions = page.versions;
    const std::vector<jsonpage::Element>& files = page.files;
    const bool report = ctx.Evaluation.Mode() == "report";
    const Clock::time_point start = Clock::now();

    // Every declared version, the invalid ones included, so that their
    // files are recognised and leave with them.
    std::vector<std::string_view> declared;
    declared.reserve(versions.size());
    std::vector<bool> evaluate;
    evaluate.reserve(versions.size());
    for (const jsonpage::Element& v : versions) {
      if (v.kind != jsoncodec::Kind::kString) {
        return fail(manifestError(fmt::format("version entry is {}, expected string", KindName(v.kind))));
      }
      declared.push_back(page.str(v.str));
      evaluate.push_back(report || validPEP440(declared.back()));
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

    // The version each file belongs to, matched once.
    std::vector<std::optional<std::string_view>> fileVersion(files.size());
    // Each file's "filename" member when it is a string, found once.
    std::vector<const jsonpage::Member*> fileName(files.size(), nullptr);
    // The earliest upload per version: the publish time quarantine reads.
    std::unordered_map<std::string_view, Clock::time_point> published;
    Clock::time_point* lastPublished = nullptr;
    std::string_view lastPublishedVersion;
    // The files of one version are mostly uploaded together: a time
    // written as the one before it is not read again.
    std::string_view lastUpload;
    std::optional<Clock::time_point> lastTime;
    bool readOne = false;
    // Where the file before held these members.
    uint32_t filenamePlace = 0, uploadPlace = 0, urlPlace = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const jsonpage::Element& f = files[i];
      if (f.kind != jsoncodec::Kind::kObject) continue;
      const jsonpage::Member* filename = memberAt(page, f.obj, "filename", filenamePlace);
      if (!filename || filename->kind != jsoncodec::Kind::kString) continue;
      fileName[i] = filename;
      fileVersion[i] = matcher.match(page.str(filename->str));
      const jsonpage::Member* uploaded = memberAt(page, f.obj, "upload-time", uploadPlace);
      if (!uploaded || uploaded->kind != jsoncodec::Kind::kString) continue;
      const auto& version = fileVersion[i];
      if (!version) continue;
      const std::string_view uploadText = page.str(uploaded->str);
      if (!readOne || !sameText(uploadText, lastUpload)) {
        lastTime = ecosystem::ParseTime(uploadText);
        lastUpload = uploadText;
        readOne = true;
      }
      const std::optional<Clock::time_point>& t = lastTime;
      if (!t) continue;
      // The files of one version follow one another: its entry is kept
      // at hand (entries stay where they are as the map grows).
      if (lastPublished == nullptr || !sameText(*version, lastPublishedVersion)) {
        auto [it, fresh] = published.emplace(*version, *t);
        lastPublished = &it->second;
        lastPublishedVersion = *version;
        if (fresh) continue;
      }
      if (*t < *lastPublished) *lastPublished = *t;
    }

    std::vector<std::string_view> kept;
    kept.reserve(versions.size());
    size_t quarantined = 0;
    // The project's part of every version's target is built once.
    ecosystem::VersionEvaluator evaluator("pypi", "", name, ctx);
    std::string purl;
    for (size_t i = 0; i < declared.size(); ++i) {
      if (!evaluate[i]) continue;
      const std::string_view version = declared[i];
      model::RulePtr rule = evaluator.Evaluate(version, &purl);
      const std::string action = rule ? rule->Action : std::string("allow");
      if (action == "deny") {
        fates[version] = Fate{Fate::kDrop, {}};
        continue;
      }
      kept.push_back(version);
      if (action == "hide") {
        fates[version] = Fate{Fate::kMark, rule->Reason};
        ecosystem::RecordFlagged(ctx, purl, rule);
      } else if (action == "allow") {
        auto t = published.find(version);
        auto reason = pypiQuarantineMark(ctx, purl, rule,
                                         t == published.end() ? std::nullopt : std::optional(t->second), start);
        if (reason) {
          fates[version] = Fate{Fate::kMark, std::move(*reason), true};
          ++quarantined;
        }
      }
    }
    if (quarantined > 0) {
      ctx.Logger.debug("quarantine: versions yanked", {{"name", name}, {"count", static_cast<int64_t>(quarantined)}});
    }
    if (kept.empty()) return fail(Error(pypiErrNoVersions));

    // The files as they leave: each kept one copied, or written anew where
    // it is marked or its link moves. A file that cannot be read fails the
    // whole page, whatever was written by then.
    Origins origins{ctx, named};
    FileLinkJudge links(ctx, name, std::string(pagePath), start, [&](std::string_view v) -> std::optional<Fate> {
      if (!declaredSet.contains(v)) return std::nullopt;
      auto fate = fates.find(v);
      return fate == fates.end() ? Fate{} : fate->second;
    });
    Status filesStatus = ok();
    std::string yanked, moved, movedURL;
    // The fate of the version of the file written last (fates no longer
    // changes).
    std::optional<decltype(fates)::const_iterator> lastFate;
    std::string_view lastFateVersion;
    auto writeFile = [&](std::string& to, size_t i, bool& first) -> Status {
      const jsonpage::Element& f = files[i];
      if (f.kind != jsoncodec::Kind::kObject) {
        return fail(manifestError(fmt::format("file entry is {}, expected object", KindName(f.kind))));
      }
      auto filename = fileName[i] != nullptr ? Result<const jsonpage::Member*>(fileName[i])
                                             : field(page, f.obj, "filename", jsoncodec::Kind::kString);
      if (!filename) return fail(wrap(filename.error(), "pypi manifest error"));
      const auto& version = fileVersion[i];
      if (!version) {
        ctx.Logger.debug("pypi: file has no matching version, skipping",
                         {{"filename", std::string(page.str((*filename)->str))}});
        return ok();
      }
      jsonpage::Replacement repl[2];
      size_t n = 0;
      // The files of one version follow one another.
      if (!lastFate || !sameText(*version, lastFateVersion)) {
        lastFate = fates.find(*version);
        lastFateVersion = *version;
      }
      const auto fate = *lastFate;
      if (fate != fates.end() && fate->second.kind == Fate::kDrop) return ok();
      const jsonpage::Member* urlMember = memberAt(page, f.obj, "url", urlPlace);
      auto urlField = urlMember != nullptr && urlMember->kind == jsoncodec::Kind::kString
                          ? Result<const jsonpage::Member*>(urlMember)
                          : field(page, f.obj, "url", jsoncodec::Kind::kString);
      if (!urlField) return fail(wrap(urlField.error(), "pypi manifest error"));
      const std::string_view url = page.str((*urlField)->str);
      Fate byLink = links.judge(url);
      if (byLink.kind == Fate::kDrop) return ok();
      if ((byLink.held || (fate != fates.end() && fate->second.held)) && heldPastTheFirewall(url)) {
        ctx.Logger.debug("pypi: file url of a held-back version leads elsewhere in an odd spelling, dropping it",
                         {{"filename", std::string(page.str((*filename)->str))}});
        return ok();
      }
      const Fate* mark = fate != fates.end() && fate->second.kind == Fate::kMark ? &fate->second
                         : byLink.kind == Fate::kMark                      ? &byLink
                                                                           : nullptr;
      if (mark) {
        yanked.clear();
        jsonpage::AppendStringValue(yanked, mark->reason);
        repl[n++] = {"yanked", yanked};
      }
      // The url's text in the page is the codec's writing of it when it
      // was read as written, with no escape in it.
      const std::string_view urlText =
          (*urlField)->str.side ? std::string_view() : page.at((*urlField)->value);
      const std::string_view inner =
          urlText.size() >= 2 ? urlText.substr(1, urlText.size() - 2) : std::string_view();
      HB_ASSIGN_OR_RETURN(const bool moves, rewriteFileURL(url, origins, moved,
                                                           (*urlField)->str.side ? nullptr : &inner));
      if (moves) {
        if ((*urlField)->str.side) {
          movedURL = std::move(moved);
          moved.clear();
          jsonpage::AppendStringValue(moved, movedURL);
        }
        repl[n++] = {"url", moved, nullptr, *urlField};
      }
      if (!first) to.push_back(',');
      first = false;
      jsonpage::AppendObject(to, page, f.obj, repl, n, sorted);
      return ok();
    };
    const std::function<void(std::string&)> writeFiles = [&](std::string& to) {
      to.push_back('[');
      bool first = true;
      for (size_t i = 0; i < files.size() && filesStatus; ++i) filesStatus = writeFile(to, i, first);
      to.push_back(']');
    };
    const std::function<void(std::string&)> writeVersions = [&](std::string& to) {
      to.push_back('[');
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) to.push_back(',');
        jsonpage::AppendStringValue(to, kept[i]);
      }
      to.push_back(']');
    };
    const bool trimmed = kept.size() != versions.size();
    const jsonpage::Replacement top[2] = {{"files", {}, &writeFiles}, {"versions", {}, &writeVersions}};
    out.reserve(page.text.size() + 64);
    jsonpage::AppendObject(out, page, page.top, top, trimmed ? 2 : 1, sorted);
    return filesStatus;
  }();
  if (!st) return fail(wrap(st.error(), "failed to transform pypi manifest"));
  return out;
}

}  // namespace harbell::sentrel::pypi
