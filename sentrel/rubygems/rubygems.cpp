/*
 * Removes from gem index answers the versions that the firewall's rules do not allow, and reads
 * package names and versions out of request paths. Small recognisers match a path first and give
 * nothing when it does not fit. TransformManifest then hands the body to transformFullIndex for a
 * marshalled index or to transformInfo for a text one; both put the versions they can read to
 * ecosystem::EvaluateVersion and keep those whose rule says allow. The transformer stores nothing
 * between calls: rules and logging come from ctx, and refusals go through response.
 */
#include "sentrel/rubygems/rubygems.h"

#include <array>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/ecosystem/family.h"
#include "sentrel/rubygems/marshal.h"
#include "base/format.h"

namespace harbell::sentrel::rubygems {
namespace {

constexpr std::string_view kPackageType = "gem";
constexpr std::string_view kInfoPrefix = "/info/";
constexpr std::string_view kGemPrefix = "/gems/";
constexpr std::string_view kGemSuffix = ".gem";
constexpr std::string_view kSpecPrefix = "/quick/Marshal.4.8/";
constexpr std::string_view kSpecSuffix = ".gemspec.rz";

// Fixed ASCII ranges, so the locale has no say and bytes above 127 belong to none of these
// classes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlpha(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
// \s of the index's patterns: tab, newline, form feed, carriage return, space.
bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// True for an empty string, so a caller that needs at least one character must check for it, as
// validName and validVersion do.
template <class Pred>
bool all(std::string_view s, Pred p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

// ^[A-Za-z0-9._-]+$
bool validName(std::string_view s) {
  return !s.empty() && all(s, [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// [0-9][0-9A-Za-z.]*
bool validVersion(std::string_view s) {
  return !s.empty() && isDigit(s[0]) && all(s, [](char c) { return isAlnum(c) || c == '.'; });
}

bool digitsOnly(std::string_view s) { return all(s, isDigit); }

// The processor part of a platform.
bool validCPU(std::string_view s) {
  // The size must match the list. A shorter list would leave empty entries at the end, and a
  // platform such as "-linux" would then pass with an empty processor.
  static constexpr std::array<std::string_view, 24> kFixed = {
      "universal", "x86_64",   "x86",   "x64",     "aarch64", "arm64",      "powerpc", "powerpc64",
      "powerpcle", "powerpc64le", "ppc", "ppc64",  "ppcle",   "ppc64le",    "s390",    "s390x",
      "sparc",     "sparc64",  "riscv64", "mips",  "mips64",  "mipsel",     "mips64el", "loongarch64"};
  for (auto f : kFixed) {
    if (s == f) return true;
  }
  if (s == "wasm32") return true;
  if (s.size() == 4 && s[0] == 'i' && s[1] >= '3' && s[1] <= '6' && s.substr(2) == "86") return true;
  if (starts_with(s, "arm")) return all(s.substr(3), [](char c) { return isLower(c) || isDigit(c); });
  return false;
}

// The platform suffix of a gem file name ("x86_64-linux", "java").
bool validPlatform(std::string_view s) {
  if (s == "java" || s == "jruby" || s == "mingw32" || s == "mswin32" || s == "mswin64") return true;
  // digitsOnly accepts an empty string, so "dalvik" passes as well as "dalvik23".
  if (starts_with(s, "dalvik") && digitsOnly(s.substr(6))) return true;
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || !validCPU(s.substr(0, dash))) return false;
  std::string_view rest = s.substr(dash + 1);
  size_t dash2 = rest.find('-');
  // What follows the processor is a system and perhaps a version: x86_64-linux-musl gives linux
  // and musl. Without a second dash, substr takes the whole rest. A third dash is refused, as the
  // version's characters do not include it.
  std::string_view os = rest.substr(0, dash2);
  if (os.empty() || !isLower(os[0]) || !all(os, [](char c) { return isLower(c) || isDigit(c) || c == '_'; })) {
    return false;
  }
  if (dash2 == std::string_view::npos) return true;
  std::string_view ver = rest.substr(dash2 + 1);
  return !ver.empty() && all(ver, [](char c) { return isAlnum(c) || c == '_' || c == '.'; });
}

// Both are views into the path they were cut from, so they must be copied before that string goes
// away.
struct Stem {
  std::string_view name, version;
};

// name-version-platform: the longest name for which the rest reads as a
// version and a platform.
std::optional<Stem> platformStem(std::string_view stem) {
  // Walks the dashes from the right, so the first match has the longest name. For
  // demo-1.2.0-x86_64-linux, "linux" has no dash and "x86_64" does not start with a digit; the
  // third try gives demo and 1.2.0. Stopping at i == 0 rules out an empty name and keeps i - 1
  // from wrapping.
  for (size_t i = stem.rfind('-'); i != std::string_view::npos && i > 0; i = stem.rfind('-', i - 1)) {
    std::string_view rest = stem.substr(i + 1);
    size_t j = rest.find('-');
    if (j == std::string_view::npos) continue;
    if (validVersion(rest.substr(0, j)) && validPlatform(rest.substr(j + 1))) {
      return Stem{stem.substr(0, i), rest.substr(0, j)};
    }
  }
  return std::nullopt;
}

// name-version, split at the last "-".
std::optional<Stem> plainStem(std::string_view stem) {
  // Only the last dash is tried: demo-1.2.0 gives demo and 1.2.0, while demo-1.2.0-beta gives
  // nothing, as "beta" does not start with a digit.
  size_t i = stem.rfind('-');
  if (i == std::string_view::npos || i == 0 || !validVersion(stem.substr(i + 1))) return std::nullopt;
  return Stem{stem.substr(0, i), stem.substr(i + 1)};
}

std::optional<std::string_view> fileStem(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The length is checked first, so the subtraction below cannot wrap.
  if (path.size() < prefix.size() + suffix.size() || !starts_with(path, prefix) || !ends_with(path, suffix)) {
    return std::nullopt;
  }
  std::string_view stem = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (stem.empty() || stem.find('/') != std::string_view::npos) return std::nullopt;
  return stem;
}

// The full index decompressed may be this large; the compressed file the
// proxy hands over is bounded by the manifest limit.
constexpr size_t kMaxFullIndexBytes = size_t{256} << 20;

// The Gem::Version of a specs tuple as its text.
std::optional<std::string> versionText(const marshal::Value& v) {
  // The expected shape is a user marshal around an array of one string. Each level is checked
  // before the next is opened, because the reader accepts any kind of value in these places.
  if (v.kind != marshal::Kind::kUserMarshal || v.Class != "Gem::Version" || v.Items.size() != 1) return std::nullopt;
  const marshal::Value& dumped = *v.Items.front();
  if (dumped.kind != marshal::Kind::kArray || dumped.Items.size() != 1) return std::nullopt;
  if (dumped.Items.front()->kind != marshal::Kind::kString) return std::nullopt;
  return dumped.Items.front()->Bytes;
}

}  // namespace

std::optional<FullIndexFile> fullIndexOf(std::string_view path) {
  for (std::string_view name : {"specs.4.8", "latest_specs.4.8", "prerelease_specs.4.8"}) {
    // One more character than the name is the leading slash; four more are the slash and ".gz".
    // The check also ensures that front() has a character to read.
    if (path.size() != name.size() + 1 && path.size() != name.size() + 4) continue;
    if (path.front() != '/' || path.substr(1, name.size()) != name) continue;
    std::string_view rest = path.substr(1 + name.size());
    if (rest.empty()) return FullIndexFile{std::string(name), false};
    if (rest == ".gz") return FullIndexFile{std::string(name), true};
  }
  return std::nullopt;
}

Result<FilteredIndex> filterFullIndex(std::string_view marshalled, const firewall::FirewallRequestContext& ctx) {
  HB_ASSIGN_OR_RETURN(std::unique_ptr<marshal::Document> doc, marshal::Read(marshalled));
  const marshal::Value& root = *doc->root();
  if (root.kind != marshal::Kind::kArray) return fail(Error("the index is not a list"));
  FilteredIndex out;
  // Made in the same Document, so the new list can point at the old tuples without copying them.
  // The reference root stays valid although a node is added, because nodes do not move.
  marshal::Value* kept = doc->make(marshal::Kind::kArray);
  for (const marshal::Value* tuple : root.Items) {
    // [name, version, platform]: anything else cannot be judged, and a
    // client would still read it.
    if (tuple->kind != marshal::Kind::kArray || tuple->Items.size() != 3 ||
        tuple->Items[0]->kind != marshal::Kind::kString) {
      return fail(Error("an index entry is not a name, version and platform"));
    }
    const std::string& name = tuple->Items[0]->Bytes;
    auto version = versionText(*tuple->Items[1]);
    if (!version) return fail(errorf("the index entry of {} has no readable version", quote(name)));
    std::string purl;
    model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, "", name, *version, ctx, &purl);
    // No rule at all counts as a refusal, as does an action other than allow, such as deny or
    // hide.
    if (!rule || rule->Action != "allow") {
      ++out.Dropped;
      continue;
    }
    kept->Items.push_back(tuple);
  }
  out.Kept = kept->Items.size();
  // A dropped tuple may have held the first copy of a string that later tuples link to. Writing
  // the new list from the start spells that string out at its first remaining use.
  out.Marshalled = marshal::Write(*kept);
  return out;
}

std::optional<std::string> infoName(std::string_view path) {
  if (!starts_with(path, kInfoPrefix)) return std::nullopt;
  std::string_view name = path.substr(kInfoPrefix.size());
  // The allowed characters include no slash, so /info/demo gives demo, while /info/ and /info/a/b
  // give nothing.
  if (!validName(name)) return std::nullopt;
  return std::string(name);
}

std::optional<InfoLine> parseInfoLine(std::string_view line) {
  // In "1.2.0-java dep:>= 1|checksum:ab,created_at:..." the token ends at the first space and is
  // 1.2.0-java. The version is 1.2.0, and the fields after the bar are searched for a date.
  // Without a bar the whole line is the head.
  size_t bar = line.find('|');
  std::string_view head = line.substr(0, bar);
  std::string_view token = head.substr(0, head.find(' '));
  // ^([0-9][0-9A-Za-z.]*)(?:-[A-Za-z]\S*)?$
  if (token.empty() || !isDigit(token[0])) return std::nullopt;
  size_t end = 1;
  while (end < token.size() && (isAlnum(token[end]) || token[end] == '.')) ++end;
  std::string_view suffix = token.substr(end);
  if (!suffix.empty()) {
    // The suffix needs a letter after its dash, so 1.2.0-java is read but 1.2.0-1 is not. Other
    // whitespace than a space would still be inside the token here, and makes the line unreadable.
    if (suffix.size() < 2 || suffix[0] != '-' || !isAlpha(suffix[1]) ||
        !all(suffix, [](char c) { return !isSpace(c); })) {
      return std::nullopt;
    }
  }
  InfoLine out{.Version = std::string(token.substr(0, end))};
  if (bar == std::string_view::npos) return out;
  constexpr std::string_view kCreated = "created_at:";
  for (const std::string& piece : split(line.substr(bar + 1), ",")) {
    // A field with nothing after the colon is skipped, and a date that does not parse leaves
    // CreatedAt as it was. If several parse, the last one counts.
    if (piece.size() <= kCreated.size() || !starts_with(piece, kCreated)) continue;
    if (auto t = ecosystem::ParseTime(std::string_view(piece).substr(kCreated.size()))) out.CreatedAt = *t;
  }
  return out;
}

std::optional<firewall::PackageRef> RubyGemsTransformer::ExtractPackageInfo(const http::Request& request) const {
  auto name = infoName(request.path);
  if (!name) return std::nullopt;
  return firewall::PackageRef{.Namespace = "", .Name = *name};
}

// Wider than ExtractPackageInfo: a full index is transformed too, though it lists many gems and so
// gives no single package.
bool RubyGemsTransformer::IsTransformResponse(const http::Request& request) const {
  return infoName(request.path).has_value() || fullIndexOf(request.path).has_value();
}

std::optional<firewall::PackageRef> RubyGemsTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto stem = fileStem(request.path, kGemPrefix, kGemSuffix);
  if (!stem) stem = fileStem(request.path, kSpecPrefix, kSpecSuffix);
  if (!stem) return std::nullopt;
  // The platform form must be tried first. In demo-1.0-x86_64-darwin-22 the last dash is followed
  // by a valid version, so plainStem would give version 22 of a gem named demo-1.0-x86_64-darwin.
  auto parts = platformStem(*stem);
  if (!parts) parts = plainStem(*stem);
  if (!parts || !validName(parts->name)) return std::nullopt;
  return firewall::PackageRef{.Namespace = "", .Name = std::string(parts->name), .Version = std::string(parts->version)};
}

bool RubyGemsTransformer::NamesNoPackage(const http::Request& request) const {
  const std::string& p = request.path;
  return p == "/" || p == "/versions" || p == "/names" || p == "/api/v1/dependencies" ||
         p == "/api/v1/dependencies.json";
}

void RubyGemsTransformer::ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const {}

std::string RubyGemsTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                   firewall::FirewallRequestContext& ctx) const {
  // Without an evaluation no version can be judged, so the answer is an error and not the
  // unfiltered body.
  if (!ctx.Evaluation.present()) {
    return ecosystem::RefuseText(response, 500, "internal error processing rubygems index");
  }
  if (auto file = fullIndexOf(response.Request.path)) return transformFullIndex(*file, body, response, ctx);
  auto name = infoName(response.Request.path);
  // A path that is neither kind of index gets its body back unchanged.
  if (!name) return body;
  return transformInfo(*name, body, response, ctx);
}

std::string transformFullIndex(const FullIndexFile& file, std::string_view body, firewall::UpstreamResponse& response,
                               firewall::FirewallRequestContext& ctx) {
  // A full index the firewall cannot read is refused: a client would read
  // every version in it.
  auto refuse = [&](const Error& err) {
    ctx.Logger.warn("rubygems: full index cannot be filtered, refusing it",
                    {{"path", response.Request.path}, {"err", err}});
    return ecosystem::RefuseText(response, 502, "rubygems index from upstream cannot be read by the firewall");
  };
  std::string plain;
  // The path alone decides whether the body is gzip; a plain index under a .gz path fails to
  // decompress and is refused.
  if (file.Gzipped) {
    auto d = compresscodec::DecompressAll(compresscodec::Gzip(), body, kMaxFullIndexBytes);
    if (!d) return refuse(d.error());
    plain = std::move(*d);
  } else {
    plain = std::string(body);
  }
  auto filtered = filterFullIndex(plain, ctx);
  if (!filtered) return refuse(filtered.error());
  if (filtered->Dropped > 0) {
    ctx.Logger.debug("rubygems: versions removed from the full index",
                     {{"file", file.Name}, {"removed", static_cast<int64_t>(filtered->Dropped)}});
  }
  if (!file.Gzipped) return std::move(filtered->Marshalled);
  // The path promised gzip, so a failed compression is refused instead of being answered with
  // plain bytes.
  auto gz = compresscodec::CompressAll(compresscodec::Gzip(), filtered->Marshalled);
  if (!gz) return refuse(gz.error());
  return std::move(*gz);
}

std::string transformInfo(std::string_view name, std::string_view body, firewall::UpstreamResponse& response,
                          firewall::FirewallRequestContext& ctx) {
  // Taken once, so that all lines of one answer are judged against the same moment.
  const auto now = std::chrono::system_clock::now();
  std::string out;
  out.reserve(body.size());
  size_t kept = 0, dropped = 0;
  // A header needs a separator line of its own: "---\n" at the end of a
  // version line would otherwise pass every line unjudged, while clients,
  // finding no separator, read them all as versions.
  bool header = starts_with(body, "---\n") || body.find("\n---\n") != std::string_view::npos;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    // A last line without a newline is still judged, and gets one if it is kept. start then passes
    // the end and the loop stops.
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(start, nl - start);
    start = nl + 1;
    // Header lines are copied without a check up to and including the separator. The flag is set
    // only if a separator line exists, so it is sure to be cleared.
    if (header) {
      out.append(line);
      out.push_back('\n');
      if (line == "---") header = false;
      continue;
    }
    if (trim(line).empty()) continue;
    auto parsed = parseInfoLine(line);
    if (!parsed) {
      ctx.Logger.debug("rubygems: dropping unreadable info line", {{"path", response.Request.path}});
      // Unreadable lines count as dropped, so a body made up of nothing else ends in the 403 below
      // and not in an empty list.
      ++dropped;
      continue;
    }
    std::string purl;
    model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, "", name, parsed->Version, ctx, &purl);
    if (!rule || rule->Action != "allow") {
      ++dropped;
      continue;
    }
    if (parsed->CreatedAt) {
      // An allowed version can still be held back here. This needs the purl and the rule from the
      // evaluation above, so it cannot run before it.
      if (ecosystem::RecordIfQuarantined(ctx, purl, rule, *parsed->CreatedAt, now)) {
        ++dropped;
        continue;
      }
    }
    out.append(line);
    out.push_back('\n');
    ++kept;
  }
  // Both conditions are needed: an info file that listed no version had none blocked, and goes
  // back as it is.
  if (kept == 0 && dropped > 0) {
    return ecosystem::RefuseText(response, 403, "all versions of this gem are blocked by the firewall");
  }
  return out;
}

void RubyGemsTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request& request,
                                             const model::Rule& rule, const log::Logger& logger) const {
  // The text depends on the rule alone; the request plays no part in it.
  ecosystem::WriteTextDeny(w, ecosystem::BlockedText("gem", rule), logger);
}

firewall::TransformerPtr Transformer() { return std::make_shared<RubyGemsTransformer>(); }

}  // namespace harbell::sentrel::rubygems
