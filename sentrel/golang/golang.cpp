/*
 * Turns Go module proxy paths into goRequest values and rewrites or refuses the registry's answers
 * according to the rules found for each version. Each hook of the transformer parses the path
 * again with parseGoPath, so the hooks pass no parsed request to one another. TransformManifest
 * then picks a routine by Kind: lists are filtered line by line, while a single-version answer is
 * either returned unchanged or replaced by a refusal. Decisions are recorded in ctx.Evaluation
 * along the way. The resolver is the one member the hooks share, and it is loaded once per list.
 */
#include "sentrel/golang/golang.h"

#include <algorithm>
#include <array>
#include <vector>
#include <cctype>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/vers/version_order.h"
#include "base/http/message.h"

namespace harbell::sentrel::golang {

namespace {

constexpr std::string_view kPackageType = "golang";

// substr clamps to the length of s, so a text shorter than the prefix compares unequal; endsWith
// must test the size first because its subtraction would wrap around.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// Plain ASCII ranges, so the result does not depend on the locale as the library's character tests
// do.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The casts matter: tolower is undefined for a negative char other than EOF.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Compared without regard to case and with the part before the first dot, so "nul", "Con.txt" and
// "com1.v2" are all refused.
constexpr std::array<std::string_view, 22> kBadWindowsNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Chooses the permitted characters in checkElem and whether its two module-only rules apply: no
// leading dot, and no short-name tail such as "~1".
enum class elemKind { modulePath, fileName };

bool modPathOK(char r) { return r == '-' || r == '.' || r == '_' || r == '~' || isDigit(r) || isUpper(r) || isLower(r); }

// Wider than the module set, but slash, backslash, colon, quotes and control characters stay out,
// so an accepted version remains a single path element.
bool fileNameOK(char r) {
  if (isDigit(r) || isUpper(r) || isLower(r)) return true;
  return std::string_view("!#$%&()+,-.=@[]^_{}~ ").find(r) != std::string_view::npos;
}

// The empty test has to come first: front() and back() need a character, and all_of is true for an
// empty range. The all-dots test refuses "." and ".." for both kinds.
Status checkElem(std::string_view elem, elemKind kind) {
  if (elem.empty()) return fail("empty path element");
  if (std::all_of(elem.begin(), elem.end(), [](char c) { return c == '.'; })) {
    return fail("invalid path element " + quote(elem));
  }
  if (elem.front() == '.' && kind == elemKind::modulePath) return fail("leading dot in path element");
  if (elem.back() == '.') return fail("trailing dot in path element");
  for (char r : elem) {
    // The escaped forms are ASCII only, so every byte is a character here.
    const bool ok = kind == elemKind::modulePath ? modPathOK(r) : fileNameOK(r);
    if (!ok) return fail("invalid char " + quote(std::string(1, r)));
  }
  // With no dot, find gives npos and substr keeps the whole element.
  std::string_view shortName = elem.substr(0, elem.find('.'));
  for (std::string_view bad : kBadWindowsNames) {
    if (equalFold(bad, shortName)) return fail(quote(shortName) + " disallowed as path element component on Windows");
  }
  if (kind == elemKind::fileName) return ok();
  // Names such as "PROGRA~1" are short names of another element on Windows.
  const size_t tilde = shortName.rfind('~');
  // Digits must follow the tilde up to the first dot: "a~1" and "a~12.b" are refused, while "a~"
  // and "a~1b" pass.
  if (tilde != std::string_view::npos && tilde + 1 < shortName.size()) {
    const std::string_view suffix = shortName.substr(tilde + 1);
    if (std::all_of(suffix.begin(), suffix.end(), isDigit)) return fail("trailing tilde and digits in path element");
  }
  return ok();
}

// Whether a "gopkg.in/" path ends in a well-formed ".vN" (optionally
// "-unstable").
bool gopkgInOK(std::string_view path) {
  // For "gopkg.in/yaml.v3" the scan steps over "3" and stops just after the "v", which leaves
  // major as ".v3".
  size_t i = path.size();
  if (endsWith(path, "-unstable")) i -= std::string_view("-unstable").size();
  while (i > 0 && isDigit(path[i - 1])) --i;
  // The bound on i comes first because the tests after it read two characters back.
  if (i <= 1 || path[i - 1] != 'v' || path[i - 2] != '.') return false;
  const std::string_view major = path.substr(i - 2);
  return !(major.size() <= 2 || (major[2] == '0' && major.substr(0, 3) != ".v0"));
}

// Whether a trailing "/vN" major-version suffix is well formed.
bool majorSuffixOK(std::string_view path) {
  if (startsWith(path, "gopkg.in/")) return gopkgInOK(path);
  // Walks back over digits and dots. "example.com/m/v2" leaves major as "/v2" and passes; "/v0",
  // "/v1", "/v02" and "/v2.1" are refused.
  size_t i = path.size();
  bool dot = false;
  while (i > 0 && (isDigit(path[i - 1]) || path[i - 1] == '.')) {
    if (path[i - 1] == '.') dot = true;
    --i;
  }
  // A path whose end is not "/v" plus digits or dots has no suffix to judge and passes, as
  // "example.com/m2" does.
  if (i <= 1 || i == path.size() || path[i - 1] != 'v' || path[i - 2] != '/') return true;
  const std::string_view major = path.substr(i - 2);
  return !(dot || major.size() <= 2 || major[2] == '0' || major == "/v1");
}

// module and version are views into the path given to matchPatterns, so that string must outlive
// this value; kind owns its text.
struct matched {
  std::string kind;
  std::string_view module;
  std::string_view version;
};

// Splits a decoded path by its ending, without checking escapes or the module rules.
// "a.com/m/@v/v1.0.0.info" gives kind "info", module "a.com/m" and version "v1.0.0".
std::optional<matched> matchPatterns(std::string_view p) {
  auto moduleOK = [](std::string_view m) { return !m.empty() && m.find('\n') == std::string_view::npos; };
  for (std::string_view ext : {".info", ".mod", ".zip"}) {
    if (!endsWith(p, ext)) continue;
    const std::string_view rest = p.substr(0, p.size() - ext.size());
    const size_t slash = rest.rfind('/');
    // Leaving the loop amounts to no match: a path with one of these extensions cannot also end in
    // "/@v/list" or "/@latest".
    if (slash == std::string_view::npos) break;
    const std::string_view version = rest.substr(slash + 1);
    const std::string_view dir = rest.substr(0, slash);
    if (version.empty() || !endsWith(dir, "/@v")) break;
    const std::string_view module = dir.substr(0, dir.size() - 3);
    if (!moduleOK(module)) break;
    return matched{std::string(ext.substr(1)), module, version};
  }
  if (endsWith(p, "/@v/list")) {
    const std::string_view module = p.substr(0, p.size() - std::string_view("/@v/list").size());
    if (moduleOK(module)) return matched{"list", module, {}};
  }
  if (endsWith(p, "/@latest")) {
    const std::string_view module = p.substr(0, p.size() - std::string_view("/@latest").size());
    if (moduleOK(module)) return matched{"latest", module, {}};
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The version may be empty: ModifyRequest passes none, as a list request is about the module.
std::string purlOf(const firewall::FirewallRequestContext& ctx, const goRequest& r, std::string_view version) {
  return firewall::VersionPurl(kPackageType, r.Namespace, r.Name, version, ctx.RegistryName);
}

// Prepares the refusal on the response and returns the text to send as its body, so callers return
// this result directly in place of the registry's answer.
std::string errorAnswer(firewall::UpstreamResponse& response, int status, std::string_view text) {
  if (endsWith(text, "\n")) return ecosystem::RefuseManifest(response, status, ecosystem::kTextPlain, std::string(text), true);
  return ecosystem::RefuseText(response, status, text);
}

// Shared by the 403 answers and the preflight refusal, so that both word a block the same way.
std::string blockedText(const model::Rule& rule) { return ecosystem::BlockedText("package", rule); }

// The request is about one version: the audit entry names it as the
// subject instead of listing it among the decisions.
void makeSubject(firewall::FirewallRequestContext& ctx, const std::string& purl, const std::string& other) {
  ctx.Evaluation.Subject(purl, nullptr);
  ctx.Evaluation.NotApplied(purl);
  if (!other.empty() && other != purl) ctx.Evaluation.NotApplied(other);
}

// line and version are views into the list body, which must stay alive until the output is built.
// line keeps the registry's text as it came; version is its first field, used for rules and
// ordering.
struct listedVersion {
  std::string_view line;
  std::string_view version;
  model::RulePtr rule;
  std::string purl;
  bool kept = true;
};

// The "@v/" directory of a list's module on the registry, and the client's
// credentials for the look-ups there.
std::optional<InfoSource> infoSource(const firewall::UpstreamResponse& response,
                                     const firewall::FirewallRequestContext& ctx) {
  // "/a.com/m/@v/list" is cut to "/a.com/m/@v/". The path is taken as requested, still escaped, so
  // the look-ups use the same encoding of the module as the list did.
  const std::string& path = response.Request.path;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  InfoSource source;
  source.VersionDir = ctx.UpstreamURL(path.substr(0, slash + 1));
  if (source.VersionDir.empty()) return std::nullopt;
  // Missing credentials are no obstacle: the source is returned without them.
  if (auto creds = firewall::UpstreamCredentials(&response.Request.headers)) source.Header = std::move(*creds);
  return source;
}

// Works in three passes: evaluate each line, time the versions a quarantine may cover, then write
// out the lines still kept.
std::string transformList(std::string_view body, const firewall::UpstreamResponse& response, const goRequest& r,
                          firewall::FirewallRequestContext& ctx, PublishTimeResolver* resolver) {
  std::vector<listedVersion> listed;
  size_t start = 0;
  // The bound includes body.size(), so a body ending in a line break yields one last empty line,
  // which the blank test skips. For "v1\nv2" start goes 0, 3, 6 and the loop ends.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos) continue;
    // "\r" counts as white space here, so a list with CRLF line ends does not carry it into the
    // version.
    const size_t last = line.find_first_of(" \t\r\v\f", first);
    listedVersion v;
    v.line = line;
    v.version = line.substr(first, last == std::string_view::npos ? line.npos : last - first);
    v.rule = ecosystem::EvaluateVersion(kPackageType, r.Namespace, r.Name, v.version, ctx, &v.purl);
    v.kept = !ecosystem::DeniesOrHides(v.rule);
    listed.push_back(std::move(v));
  }

  // A list carries no times: the versions a quarantine may apply to are
  // timed by their ".info" answers, the newest first, since those are the
  // ones a client picks.
  const int64_t defaultDays = ecosystem::DefaultQuarantineDays(ctx);
  // Holds pointers into listed, so listed must not gain or lose elements from here on.
  std::vector<listedVersion*> timed;
  for (auto& v : listed) {
    // Denied and hidden versions are already out, so no look-up is spent on them.
    if (v.kept && model::QuarantineWindow(v.rule.get(), defaultDays) > 0) timed.push_back(&v);
  }
  if (!timed.empty()) {
    // Sorting the pointers leaves listed itself in the registry's order, which is the order the
    // client gets.
    std::stable_sort(timed.begin(), timed.end(), [](const listedVersion* a, const listedVersion* b) {
      return vers::compare_go(a->version, b->version) > 0;
    });
    // Report mode changes nothing the client gets, so the client does not
    // wait for the look-ups: the entry records what is known now, and the
    // versions still being timed are recorded by the lists that follow.
    const bool enforcing = ctx.Evaluation.Mode() != "report";
    // Without a resolver or a source these entries keep their default value and go through the
    // same loop as real answers.
    std::vector<InfoTime> times(timed.size());
    auto source = infoSource(response, ctx);
    if (resolver && source) {
      std::vector<std::string> versions;
      versions.reserve(timed.size());
      // Built in the order of timed, because times[i] is read below as the answer for timed[i].
      for (const auto* v : timed) versions.emplace_back(v->version);
      times = resolver->PublishTimes(*source, versions, enforcing ? Wait::kUntilDeadline : Wait::kNoWait);
    }
    // What cannot be timed may be inside its window, so it is withheld.
    const auto now = std::chrono::system_clock::now();
    size_t unknown = 0;
    size_t pending = 0;
    for (size_t i = 0; i < timed.size(); ++i) {
      listedVersion& v = *timed[i];
      // A resolver result shorter than the request counts as a default InfoTime instead of being
      // read past its end.
      const InfoTime t = i < times.size() ? times[i] : InfoTime{};
      if (t.Time) {
        if (ecosystem::RecordIfQuarantined(ctx, v.purl, v.rule, *t.Time, now)) v.kept = false;
        continue;
      }
      // The look-up gave an answer but no time, so there is no age to measure and the version
      // stays listed.
      if (t.Known) continue;
      // Counted for the log but given no decision, as its time may still arrive. When enforcing, a
      // pending version falls through and is withheld.
      if (!enforcing && t.Pending) {
        ++pending;
        continue;
      }
      ++unknown;
      ctx.Evaluation.Decision(v.purl, "quarantined", v.rule);
      v.kept = false;
    }
    const std::string module = r.Namespace.empty() ? r.Name : r.Namespace + "/" + r.Name;
    if (unknown > 0) {
      ctx.Logger.warn(enforcing ? "golang: withheld listed versions whose publish time could not be read"
                                : "golang: would withhold listed versions whose publish time could not be read",
                      {{"module", module}, {"versions", static_cast<int64_t>(unknown)}});
    }
    if (pending > 0) {
      ctx.Logger.info("golang: report mode recorded a list before its versions were timed; the lists that follow "
                      "record them",
                      {{"module", module}, {"versions", static_cast<int64_t>(pending)}});
    }
  }

  // Kept lines are copied unaltered, each closed by a line break even if the last had none. Blank
  // lines disappear, and a list with nothing kept becomes an empty body.
  std::string out;
  for (const auto& v : listed) {
    if (!v.kept) continue;
    out.append(v.line);
    out.push_back('\n');
  }
  return out;
}

// Serves both ".info" and "@latest". The JSON is decoded just to read Version and Time; an allowed
// answer goes out as the original bytes, not encoded again.
std::string transformInfoLike(std::string body, firewall::UpstreamResponse& response, const goRequest& r,
                              firewall::FirewallRequestContext& ctx) {
  if (!ctx.JSONCodec) return errorAnswer(response, 500, kInternalError);
  auto doc = ctx.JSONCodec->Decode(body);
  // An answer that cannot be decoded, or that lacks Version, becomes a 500, since there is no
  // version to evaluate.
  if (!doc) {
    ctx.Logger.error("golang: failed to decode module info JSON", {{"err", doc.error()}});
    return errorAnswer(response, 500, kInternalError);
  }
  auto version = jsoncodec::GetField<std::string>(*doc, "Version");
  if (!version) {
    ctx.Logger.error("golang: module info missing Version field", {{"err", version.error()}});
    return errorAnswer(response, 500, kInternalError);
  }
  // The answer's own version is evaluated because "@latest" names none, and an ".info" path may
  // hold a branch name such as "master" that the registry resolves to a version.
  model::RulePtr rule = GolangEvaluatePackage(r.Namespace, r.Name, *version, ctx);
  std::string pathPurl;
  if (!r.Version.empty() && r.Version != *version) {
    model::RulePtr pathRule = GolangEvaluatePackage(r.Namespace, r.Name, r.Version, ctx);
    // The heavier action wins, so asking under another name does not get round a rule on either
    // version. On equal weight the rule of the answered version stays.
    if (pathRule && (!rule || model::ActionWeight(pathRule->Action) > model::ActionWeight(rule->Action))) rule = pathRule;
    pathPurl = purlOf(ctx, r, r.Version);
  }
  const std::string purl = purlOf(ctx, r, *version);
  // Runs before the early returns below, so an allowed request also gets its subject.
  makeSubject(ctx, purl, pathPurl);
  if (!rule) return body;
  if (rule->Action == "deny") {
    ctx.Evaluation.Blocked(rule);
    // An empty r.Version means "@latest", which gets a 404 as in WritePreflightDeny; a denied
    // ".info" names its version and gets a 403 with the rule's text.
    if (r.Version.empty()) return errorAnswer(response, 404, "not found");
    return errorAnswer(response, 403, blockedText(*rule));
  }
  if (rule->Action == "hide") {
    ctx.Evaluation.Blocked(rule);
    return errorAnswer(response, 404, "not found");
  }
  auto timeText = jsoncodec::GetField<std::string>(*doc, "Time");
  // Without a Time that parses there is no age to compare with a window, so the answer is passed
  // on.
  if (!timeText) return body;
  auto published = ecosystem::ParseTime(*timeText);
  if (!published) return body;
  // A version inside its window is answered like a hidden one, with a 404.
  if (ecosystem::RecordIfQuarantined(ctx, purl, rule, *published, std::chrono::system_clock::now())) {
    ctx.Evaluation.Blocked(rule);
    return errorAnswer(response, 404, "not found");
  }
  return body;
}

// The body is not inspected: the decision rests on the version in the path, which matchPatterns
// guarantees is not empty for this kind.
std::string transformMod(std::string body, firewall::UpstreamResponse& response, const goRequest& r,
                         firewall::FirewallRequestContext& ctx) {
  model::RulePtr rule = GolangEvaluatePackage(r.Namespace, r.Name, r.Version, ctx);
  makeSubject(ctx, purlOf(ctx, r, r.Version), "");
  if (!rule) return body;
  if (rule->Action == "deny") {
    ctx.Evaluation.Blocked(rule);
    return errorAnswer(response, 403, blockedText(*rule));
  }
  if (rule->Action == "hide") {
    ctx.Evaluation.Blocked(rule);
    return errorAnswer(response, 404, "not found");
  }
  return body;
}

}  // namespace

// For example, "!my!mod" becomes "MyMod".
std::optional<std::string> unescapeString(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  bool bang = false;
  for (char r : escaped) {
    if (static_cast<unsigned char>(r) >= 0x80) return std::nullopt;
    if (bang) {
      bang = false;
      // This also refuses "!!a", since the second "!" is not a lower-case letter.
      if (!isLower(r)) return std::nullopt;
      out.push_back(static_cast<char>(r - 'a' + 'A'));
      continue;
    }
    if (r == '!') {
      bang = true;
      continue;
    }
    // Refusing plain upper case leaves each name a single escaped form: "Abc" can be written just
    // as "!abc".
    if (isUpper(r)) return std::nullopt;
    out.push_back(r);
  }
  // A "!" at the very end has no letter to apply to.
  if (bang) return std::nullopt;
  return out;
}

// Expects the unescaped path in its original case. The empty test comes first because front() and
// back() need a character.
Status CheckPath(std::string_view path) {
  if (path.empty()) return fail("empty string");
  if (path.front() == '-') return fail("leading dash");
  if (path.find("//") != std::string_view::npos) return fail("double slash");
  if (path.back() == '/') return fail("trailing slash");
  size_t start = 0;
  // The last element is checked before the loop ends; a leading slash fails here as an empty first
  // element.
  for (;;) {
    const size_t slash = path.find('/', start);
    auto st = checkElem(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start),
                        elemKind::modulePath);
    if (!st) return st;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.find('.') == std::string_view::npos) return fail("missing dot in first path element");
  // The host-like first element has a narrower set than the others: upper case, "_" and "~" are
  // refused, so "Example.com/m" fails while "example.com/M" passes.
  for (char r : first) {
    if (!(r == '-' || r == '.' || isDigit(r) || isLower(r))) return fail("invalid char in first path element");
  }
  if (!majorSuffixOK(path)) return fail("invalid version");
  return ok();
}

// No version syntax is required, so a branch name such as "master" is accepted.
Status CheckVersionElement(std::string_view version) { return checkElem(version, elemKind::fileName); }

// The order matters: percent-decoding, then splitting, then undoing the "!" escapes, then
// checking. "/a.com/!foo/bar/@v/v1.0.0.mod" gives Kind "mod", Namespace "a.com/foo", Name "bar"
// and Version "v1.0.0".
std::optional<goRequest> parseGoPath(std::string_view rawPath) {
  auto decoded = http::percent_decode(rawPath);
  if (!decoded) return std::nullopt;
  // p and the views in m point into decoded, which must stay in scope until the parts are copied
  // out.
  std::string_view p = *decoded;
  if (startsWith(p, "/sumdb/")) return std::nullopt;
  if (startsWith(p, "/")) p.remove_prefix(1);
  auto m = matchPatterns(p);
  if (!m) return std::nullopt;
  auto module = unescapeString(m->module);
  if (!module || !CheckPath(*module)) return std::nullopt;
  goRequest r;
  r.Kind = m->kind;
  if (!m->version.empty()) {
    auto version = unescapeString(m->version);
    if (!version || !CheckVersionElement(*version)) return std::nullopt;
    r.Version = std::move(*version);
  }
  // Lower-casing waits until CheckPath has seen the real case, and the version keeps its case.
  const std::string lowered = lower(std::move(*module));
  const size_t slash = lowered.rfind('/');
  // A one-element module such as "example.com" has an empty Namespace.
  if (slash == std::string::npos) {
    r.Name = lowered;
  } else {
    r.Namespace = lowered.substr(0, slash);
    r.Name = lowered.substr(slash + 1);
  }
  return r;
}

std::shared_ptr<GolangTransformer> Transformer() { return std::make_shared<GolangTransformer>(); }

// The result may be null, meaning no rule was found; callers test for that before reading the
// action.
model::RulePtr GolangEvaluatePackage(std::string_view ns, std::string_view name, std::string_view version,
                                     const firewall::FirewallRequestContext& ctx) {
  return ecosystem::EvaluateVersion(kPackageType, ns, name, version, ctx);
}

// "latest" is reported here but not by ExtractArtifactInfo; ".info", ".mod" and ".zip" are
// reported by both, and a list by neither.
std::optional<firewall::PackageRef> GolangTransformer::ExtractPackageInfo(const http::Request& request) const {
  auto r = parseGoPath(request.path);
  if (!r || r->Kind == "list") return std::nullopt;
  return firewall::PackageRef{r->Namespace, r->Name, ""};
}

std::optional<firewall::PackageRef> GolangTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto r = parseGoPath(request.path);
  if (!r || (r->Kind != "info" && r->Kind != "mod" && r->Kind != "zip")) return std::nullopt;
  return firewall::PackageRef{r->Namespace, r->Name, r->Version};
}

// TransformManifest tests for "zip" again itself and returns such a body unchanged.
bool GolangTransformer::IsTransformResponse(const http::Request& request) const {
  auto r = parseGoPath(request.path);
  return r && r->Kind != "zip";
}

// parseGoPath gives nothing both for this prefix and for a malformed path; this test singles out
// the prefix.
bool GolangTransformer::NamesNoPackage(const http::Request& request) const {
  return starts_with(request.path, "/sumdb/");
}

// Leaves the request as it is and names the module as the audit subject of a list. Single-version
// answers get their subject later, in makeSubject.
void GolangTransformer::ModifyRequest(http::Request& request, firewall::FirewallRequestContext& ctx) const {
  auto r = parseGoPath(request.path);
  if (!r || r->Kind != "list") return;
  ctx.Evaluation.Subject(purlOf(ctx, *r, ""), nullptr);
}

std::string GolangTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                 firewall::FirewallRequestContext& ctx) const {
  // Without an evaluation, a log handler or a request path the rules cannot be applied and
  // recorded, so the answer is a 500 and not the unfiltered body.
  if (!ctx.Evaluation.present() || !ctx.Logger.handler() || response.Request.path.empty()) {
    return errorAnswer(response, 500, kInternalError);
  }
  // Other statuses carry no list or module info to filter, so their bodies pass unchanged.
  if (response.Status != 200) return body;
  auto r = parseGoPath(response.Request.path);
  if (!r || r->Kind == "zip") return body;
  // The pointer returned by load() is a temporary that lives until this whole return expression
  // ends, so the raw pointer stays valid throughout transformList.
  if (r->Kind == "list") return transformList(body, response, *r, ctx, resolver_.load().get());
  if (r->Kind == "info" || r->Kind == "latest") return transformInfoLike(std::move(body), response, *r, ctx);
  // "mod" is the one kind left at this point.
  return transformMod(std::move(body), response, *r, ctx);
}

void GolangTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request& request,
                                           const model::Rule& rule, const log::Logger& logger) const {
  auto r = parseGoPath(request.path);
  // Matches the 404 that transformInfoLike gives for a denied "@latest"; other paths, including
  // ones that do not parse, get the rule's text.
  if (r && r->Kind == "latest") {
    ecosystem::WritePreflight(w, 404, ecosystem::kTextPlain, "not found\n", logger);
    return;
  }
  ecosystem::WriteTextDeny(w, blockedText(rule), logger);
}

}  // namespace harbell::sentrel::golang
