/*
 * Recognises the paths of a sparse index and of crate downloads, and rewrites the index's answers.
 * TransformManifest is the way in for bodies: the path decides between the configuration, an index
 * file and anything else, which passes unchanged. An index file is judged line by line by the
 * shared ecosystem evaluation, and a line is then copied as it came, re-encoded as yanked, or
 * dropped. Downloads are known by ExtractArtifactInfo, which ModifyRequest also asks before it
 * changes the remote host. The transformer has no state of its own; settings, codec and decisions
 * live in the request context.
 */
#include "sentrel/cargo/cargo.h"

#include <chrono>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/handler/link_origins.h"
#include "base/format.h"

namespace harbell::sentrel::cargo {
namespace {

constexpr std::string_view kPackageType = "cargo";

// Spelled out for ASCII, so the answer doesn't change with the locale and a byte above 127 is
// simply no match.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z0-9_-]+$
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// ^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$
bool validVersion(std::string_view s) {
  // i is one cursor shared by all the steps. For "1.0.0-rc.1+build.5" the three numbers leave it
  // at 5, the first run takes "rc.1" and stops at the plus sign, and the second takes "build.5" to
  // the end.
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    // A dot has to follow the first two numbers only, so "1.0" fails here for want of a second
    // dot.
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Reports whether it took at least one character, so a bare "1.0.0-" is refused.
  auto run = [&] {
    size_t start = i;
    while (i < s.size() && (isAlnum(s[i]) || s[i] == '.' || s[i] == '-')) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') {
    ++i;
    if (!run()) return false;
  }
  if (i < s.size() && s[i] == '+') {
    ++i;
    if (!run()) return false;
  }
  return i == s.size();
}

// The path below the index root.
std::string_view indexPath(std::string_view path) {
  // The index may sit at the host's root or below "index/", so "/se/rd/serde" and
  // "/index/se/rd/serde" give the same result. The returned view points into the caller's path.
  if (starts_with(path, "/")) path.remove_prefix(1);
  if (starts_with(path, "index/")) path.remove_prefix(6);
  return path;
}

bool isConfig(std::string_view path) { return indexPath(path) == "config.json"; }

// The members of an index line the handler reads. The keys are matched
// without regard to case, as Cargo's own reader of the index does not care
// either, and other members are ignored.
struct indexEntry {
  std::string name;
  std::string vers;
  std::string pubtime;
};

Result<indexEntry> readEntry(const jsoncodec::Object& obj) {
  indexEntry e;
  // Carries an error out of the callback, whose own return value only says whether to go on to the
  // next member.
  Status st = ok();
  obj.All([&](std::string_view key, const jsoncodec::Value& v) {
    std::string* dst = nullptr;
    std::string k = to_lower(key);
    if (k == "name") dst = &e.name;
    else if (k == "vers") dst = &e.vers;
    else if (k == "pubtime") dst = &e.pubtime;
    // A null counts as an absent member; the type check below then applies only to the three
    // members read here, so any other may hold anything.
    if (!dst || v.is_null()) return true;
    if (!v.is_string()) {
      st = fail(errorf("index line member {} is {}, expected string", quote(key), jsoncodec::KindName(v.kind())));
      return false;
    }
    *dst = v.as_string();
    return true;
  });
  if (!st) return fail(st.error());
  return e;
}

}  // namespace

// Counts bytes and keeps the case: "Serde" gives "Se/rd", not "se/rd". Names that reach the
// default branch have at least four characters, so both substr calls are in range.
std::string indexDir(std::string_view name) {
  switch (name.size()) {
    case 0:
      return "";
    case 1:
      return "1";
    case 2:
      return "2";
    case 3:
      return "3/" + std::string(name.substr(0, 1));
    default:
      return std::string(name.substr(0, 2)) + "/" + std::string(name.substr(2, 2));
  }
}

// The directory is derived again from the last segment and has to match, so "/3/a/syn" names no
// crate, as "syn" belongs under "3/s". "config.json" has no slash left once the root is stripped
// and ends here too.
std::optional<std::string> indexName(std::string_view path) {
  std::string_view p = indexPath(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view dir = p.substr(0, slash), name = p.substr(slash + 1);
  if (!validName(name) || dir != indexDir(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> rebase(std::string_view location, std::string_view baseURL) {
  size_t schemeEnd;
  if (starts_with(location, "http://")) schemeEnd = 7;
  else if (starts_with(location, "https://")) schemeEnd = 8;
  else return std::nullopt;
  auto base = http::parse_url(baseURL);
  if (!base || base->host.empty()) return std::nullopt;
  std::string_view rest = location.substr(schemeEnd);
  size_t cut = rest.find_first_of("/?#");
  std::string out = base->scheme + "://" + base->authority();
  if (cut != std::string_view::npos) out += rest.substr(cut);
  return out;
}

// Version stays unset, since one index file covers all versions of the crate.
std::optional<firewall::PackageRef> CargoTransformer::ExtractPackageInfo(const http::Request& request) const {
  auto name = indexName(request.path);
  if (!name) return std::nullopt;
  return firewall::PackageRef{.Namespace = "", .Name = *name};
}

bool CargoTransformer::IsTransformResponse(const http::Request& request) const {
  return indexName(request.path).has_value() || isConfig(request.path);
}

bool CargoTransformer::NamesNoPackage(const http::Request& request) const { return request.path == "/api/v1/crates"; }

std::optional<firewall::PackageRef> CargoTransformer::ExtractArtifactInfo(const http::Request& request) const {
  std::string_view p = request.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Segments are counted from the end, so any prefix before them is accepted.
  // "/api/v1/crates/serde/1.0.219/download" has six: the name is segs[3] and the version segs[4].
  std::vector<std::string> segs = split(p, "/");
  size_t n = segs.size();
  std::string name, version;
  if (n >= 3 && segs[n - 1] == "download") {
    name = segs[n - 3];
    version = segs[n - 2];
  } else if (n >= 2 && ends_with(segs[n - 1], ".crate")) {
    name = segs[n - 2];
    std::string_view stem = std::string_view(segs[n - 1]).substr(0, segs[n - 1].size() - 6);
    // Names and versions may both contain hyphens, so the file name alone doesn't show where to
    // split. The directory above gives the name: for "serde-1.0.219.crate" the 6 characters of
    // ".crate" go first, then the 6 of "serde-".
    if (!starts_with(stem, name + "-")) return std::nullopt;
    version = std::string(stem.substr(name.size() + 1));
  } else {
    return std::nullopt;
  }
  if (!validName(name) || !validVersion(version)) return std::nullopt;
  return firewall::PackageRef{.Namespace = "", .Name = name, .Version = version};
}

void CargoTransformer::ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const {
  // Index requests have to stay on the index host, so only a recognised download goes on.
  if (ctx.Integrated || !ExtractArtifactInfo(request)) return;
  auto remote = http::parse_url(ctx.RemoteURL);
  if (!remote || remote->host != kSparseIndexHost) return;
  remote->host = std::string(kStaticDownloadHost);
  ctx.RemoteURL = remote->text();
}

std::string CargoTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                firewall::FirewallRequestContext& ctx) const {
  // Without an evaluation or a codec no version can be judged, so the answer is refused rather
  // than passed on unfiltered.
  if (!ctx.Evaluation.present() || ctx.JSONCodec == nullptr) {
    return ecosystem::RefuseText(response, 500, "internal error processing cargo index");
  }
  const std::string& path = response.Request.path;
  bool config = isConfig(path);
  if (config && ctx.Integrated) {
    nameDownloadOrigin(body, response, ctx);
    return body;
  }
  if (config) return transformConfig(std::move(body), response, ctx);
  if (!indexName(path)) return body;
  return transformIndex(body, response, ctx);
}

void nameDownloadOrigin(std::string_view body, firewall::UpstreamResponse& response,
                        firewall::FirewallRequestContext& ctx) {
  firewall::LinkOrigins origins(ctx.RemoteURL);
  // The cache reads the configuration as bytes and moves dl whatever the
  // document holds: a configuration this cannot read names nothing, and a
  // crate on another host is then refused when its link is followed.
  if (auto obj = ctx.JSONCodec->Decode(body)) {
    if (auto dl = obj->Get("dl"); dl && dl->is_string()) {
      // Only the origin counts: the rest of the template ("{crate}" and
      // the other markers) is no part of a URL.
      std::string_view t = dl->as_string();
      const size_t authority = t.find("://");
      if (authority != std::string_view::npos) {
        origins.Add(t.substr(0, t.find_first_of("/?#", authority + 3)));
      }
    }
  }
  // Runs even when no origin was added, so a header of this name sent by the upstream is not
  // passed on.
  origins.Write(response.Headers);
}

std::string transformConfig(std::string body, firewall::UpstreamResponse& response,
                            firewall::FirewallRequestContext& ctx) {
  auto obj = ctx.JSONCodec->Decode(body);
  if (!obj) {
    ctx.Logger.error("failed to decode cargo config.json", {{"err", obj.error()}});
    return ecosystem::RefuseText(response, 502, "registry config.json is not valid JSON");
  }
  auto dl = obj->Get("dl");
  // Returning body here and below, not an encoding of obj, keeps a configuration that needs no
  // change byte for byte.
  if (!dl || !dl->is_string()) return body;
  auto moved = rebase(dl->as_string(), ctx.BaseURL);
  if (!moved) return body;
  obj->Set("dl", *moved);
  auto out = ctx.JSONCodec->Encode(*obj);
  if (!out) {
    ctx.Logger.error("failed to encode cargo config.json", {{"err", out.error()}});
    return ecosystem::RefuseText(response, 500, "internal error processing cargo config.json");
  }
  return std::move(*out);
}

std::string transformIndex(std::string_view body, firewall::UpstreamResponse& response,
                           firewall::FirewallRequestContext& ctx) {
  // Read once, so the lines of one file are measured against the same moment.
  const auto now = std::chrono::system_clock::now();
  std::string out;
  out.reserve(body.size() + body.size() / 16);
  size_t kept = 0;
  size_t start = 0;
  // With <=, a body ending in a newline gives one last empty line, which is skipped as blank;
  // start then becomes size + 1 and ends the loop.
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(start, nl - start);
    start = nl + 1;
    if (trim(line).empty()) continue;

    auto obj = ctx.JSONCodec->Decode(line);
    Result<indexEntry> entry = obj ? readEntry(*obj) : Result<indexEntry>(fail(obj.error()));
    // Without both values there is no version to evaluate, so the line is treated like one that
    // can't be decoded.
    if (entry && (entry->name.empty() || entry->vers.empty())) {
      entry = fail(Error("index line has no name or vers"));
    }
    if (!entry) {
      ctx.Logger.debug("cargo: dropping unreadable index line",
                       {{"path", response.Request.path}, {"err", entry.error()}});
      continue;
    }
    std::string purl;
    model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, "", entry->name, entry->vers, ctx, &purl);
    // Declared outside the branch because line becomes a view of it and is still read at the
    // append below.
    std::string yanked;
    if (ecosystem::DeniesOrHides(rule)) {
      // The version is marked and not removed: Cargo doesn't pick a yanked version anew, but a
      // lock file that already names it can still be resolved.
      obj->Set("yanked", true);
      auto enc = ctx.JSONCodec->Encode(*obj);
      if (!enc) {
        ctx.Logger.debug("cargo: dropping index line it could not yank", {{"purl", purl}, {"err", enc.error()}});
        // Leaving the line as it came would offer a denied version without its mark.
        continue;
      }
      yanked = std::move(*enc);
      line = yanked;
      ecosystem::RecordFlagged(ctx, purl, rule);
    } else if (rule && rule->Action == "allow" && !entry->pubtime.empty()) {
      // A publication time that can't be parsed keeps the line; only a known time can put a
      // version in quarantine.
      auto published = ecosystem::ParseTime(entry->pubtime);
      if (published && ecosystem::RecordIfQuarantined(ctx, purl, rule, *published, now)) continue;
    }
    out.append(line);
    out.push_back('\n');
    ++kept;
  }
  // Yanked lines count as kept, so a crate with every version denied is still served. An empty
  // body, or one with unreadable lines only, is refused.
  if (kept == 0) return ecosystem::RefuseText(response, 403, "all versions of this crate are blocked by the firewall");
  return out;
}

void CargoTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request& request,
                                          const model::Rule& rule, const log::Logger& logger) const {
  ecosystem::WriteTextDeny(w, ecosystem::BlockedText("crate", rule), logger);
}

firewall::TransformerPtr Transformer() { return std::make_shared<CargoTransformer>(); }

}  // namespace harbell::sentrel::cargo
