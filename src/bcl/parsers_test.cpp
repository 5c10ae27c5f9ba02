// Table tests of the static classification and parser files: the rule
// sets hold exactly the expected rules in order, every pattern compiles
// with PCRE2 (the engine's dialect), and example requests give the expected
// package type, coordinates and class. The classification runs as requests
// through the substitute engine's runtime, on the template files as they
// are; the parser expressions are taken out of the file text and applied
// here.
#include <gtest/gtest.h>

// The width has to be defined before pcre2.h is included. With 8 the plain pcre2_* names map to
// the byte functions, so std::string data can be passed without conversion.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/bclrun/runtime.h"
#include "src/bcl/templates.h"
#include "sentrel/vers/version_order.h"

namespace harbell::bcl {
namespace {

// One rule as it stands after unescaping. The defaulted comparison makes two vectors of rules
// equal only when they have the same length and agree at each index, so the order of the rules is
// part of what is tested.
struct Rule {
  std::string pattern;
  std::string result;
  bool operator==(const Rule&) const = default;
};

// GoogleTest finds this by argument lookup and prints the rules as text when two rule sets differ,
// instead of dumping their bytes.
std::ostream& operator<<(std::ostream& os, const Rule& r) { return os << r.pattern << " -> " << r.result; }

// A name without a template is recorded as a failure, but the test goes on with an empty text. The
// searches that follow then find nothing and report it in their own way.
std::string file(const std::string& name) {
  auto f = template_file("templates/" + name);
  EXPECT_TRUE(f) << name;
  return f ? std::string(*f) : std::string();
}

// Owns one compiled pattern. After a failed compile the object can still be used: match() gives
// nullopt and sub() hands the subject back, so a bad pattern is reported once by the constructor
// and does not crash the test.
class Regex {
 public:
  explicit Regex(const std::string& re) : re_(re) {
    int code = 0;
    PCRE2_SIZE off = 0;
    // No option bits are passed, so case folding applies only where a pattern asks for it with
    // (?i). The length is given explicitly, so the pattern does not have to end at a NUL.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), 0, &code, &off, nullptr);
    EXPECT_NE(code_, nullptr) << "does not compile: " << re;
  }
  ~Regex() { pcre2_code_free(code_); }
  // The destructor frees code_, so a copy would free the same code twice.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Capture groups of the first match, group 0 first; nullopt without one.
  std::optional<std::vector<std::string>> match(const std::string& s) const {
    if (code_ == nullptr) return std::nullopt;
    // The match data is sized from the pattern and so has room for all of its groups. A successful
    // match therefore returns a positive number, not 0, which would mean that the vector was too
    // small.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    std::optional<std::vector<std::string>> out;
    // A negative result is either "no match" or a matching error. Both end as nullopt here.
    if (rc > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      // This is the number of groups in the pattern plus one, not the number that took part.
      // Trailing optional groups thus get an entry too, and callers can index by group number.
      uint32_t n = pcre2_get_ovector_count(md);
      out.emplace();
      for (uint32_t i = 0; i < n; ++i) {
        // A group that took no part has no offsets to cut with. It becomes an empty string and
        // cannot be told apart from a group that matched nothing.
        if (ov[2 * i] == PCRE2_UNSET) {
          out->push_back("");
        } else {
          out->push_back(s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
      }
    }
    pcre2_match_data_free(md);
    return out;
  }

  // The engine's regsub: the first match replaced, "\N" standing for group
  // N; the subject unchanged without a match.
  std::string sub(const std::string& s, const std::string& rep) const {
    // Only one match is replaced, even where the templates use regsuball. Callers that need more
    // replacements apply the expression again.
    auto m = match(s);
    if (!m) return s;
    std::string r;
    for (size_t i = 0; i < rep.size(); ++i) {
      // A reference is one digit long, so "\12" is group 1 followed by the character 2. A
      // backslash before anything else is copied as it is.
      if (rep[i] == '\\' && i + 1 < rep.size() && rep[i + 1] >= '0' && rep[i + 1] <= '9') {
        size_t g = static_cast<size_t>(rep[++i] - '0');
        // A reference beyond the pattern's last group adds nothing to the result.
        if (g < m->size()) r += (*m)[g];
      } else {
        r.push_back(rep[i]);
      }
    }
    size_t at = s.find((*m)[0]);
    // Position of the match: search again for the exact offset.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    // The matched text alone does not give its place. With "[?&]$" on "/f?a&b&" the match is the
    // last "&", while a text search would stop at the first one. The second match uses the same
    // subject and options, so its start belongs to the groups in m.
    at = pcre2_get_ovector_pointer(md)[0];
    pcre2_match_data_free(md);
    return s.substr(0, at) + r + s.substr(at + (*m)[0].size());
  }

 private:
  std::string re_;
  pcre2_code* code_ = nullptr;
};

// The body of "sub NAME { ... }" (braces inside strings are skipped).
std::string sub_body(const std::string& text, const std::string& name) {
  // The leading newline and the trailing " {" tie the search to a definition at the start of a
  // line. A call, an indented mention or a longer name with the same beginning does not count.
  size_t at = text.find("\nsub " + name + " {");
  // The function returns a value, so the fatal ASSERT macros cannot be used here. The failure is
  // recorded and an empty body is returned below.
  EXPECT_NE(at, std::string::npos) << "no subroutine " << name;
  if (at == std::string::npos) return "";
  size_t i = text.find('{', at);
  int depth = 0;
  for (size_t j = i; j < text.size(); ++j) {
    // A long string {"..."} is tested before single braces and quotes; otherwise its opening brace
    // would raise the depth. j is left on the closing brace, and the loop's own step moves past it
    // without counting it.
    if (text.compare(j, 2, "{\"") == 0) {
      j = text.find("\"}", j + 2) + 1;
      continue;
    }
    // A short string runs to the next quote, with no escapes. Jumping over it keeps braces in
    // patterns, such as "{64}", out of the depth.
    if (text[j] == '"') {
      j = text.find('"', j + 1);
      continue;
    }
    if (text[j] == '{') ++depth;
    // The text returned includes both outer braces. If the braces never balance, the loop runs out
    // and the result is empty.
    if (text[j] == '}' && --depth == 0) return text.substr(i, j - i + 1);
  }
  return "";
}

// The rule set given to "new NAME = rewrite.ruleset({"...
std::vector<Rule> ruleset(const std::string& text, const std::string& name) {
  std::vector<Rule> rules;
  size_t at = text.find("new " + name + " = rewrite.ruleset({\"");
  EXPECT_NE(at, std::string::npos) << "no rule set " << name;
  if (at == std::string::npos) return rules;
  // The two characters skipped are the opening {" of the long string, so body begins with the
  // first character of the rules.
  size_t begin = text.find("{\"", at) + 2;
  std::string body = text.substr(begin, text.find("\"}", begin) - begin);
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    // The last line may lack a newline. It is then taken up to the end of the body, and pos is set
    // to the end to stop the loop.
    std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? body.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // rfind with start 0 can match only at the beginning, which makes this a prefix test: each
    // remaining line has to be a regex rule.
    EXPECT_EQ(line.rfind("regex \"", 0), 0u) << line;
    std::vector<std::string> parts;
    // Collects the quoted strings of the line. For a line holding "\.rpm$" and "rpm" the parts are
    // \.rpm$ and rpm. Text between the strings is ignored, and the search for the next opening
    // quote starts behind the last closing one.
    for (size_t k = line.find('"'); k != std::string::npos && k < line.size(); k = line.find('"', k)) {
      std::string part;
      for (++k; k < line.size() && line[k] != '"'; ++k) {
        if (line[k] == '\\' && k + 1 < line.size() && (line[k + 1] == '"' || line[k + 1] == '\\')) ++k;
        part.push_back(line[k]);
      }
      parts.push_back(part);
      ++k;
    }
    // A rule is exactly a pattern and a result. Any other line is reported and left out, which
    // also shifts the rules after it in the comparison.
    EXPECT_EQ(parts.size(), 2u) << line;
    if (parts.size() == 2) rules.push_back({parts[0], parts[1]});
  }
  return rules;
}

// Every pattern written after "~" or "!~" and every regsub/regsuball
// pattern of a text, in order, with the replacement for the latter.
struct Use {
  std::string pattern;
  // Empty for a match operator, and also for a regsub whose third argument does not begin with a
  // string literal.
  std::optional<std::string> replacement;
};
// A plain text scan without a parser. Entries come in the order in which the operators and calls
// are written, so an outer regsub is listed before one nested in its first argument. Patterns are
// taken raw up to the next quote, which is why those that must match a quote write it as \x22.
std::vector<Use> patterns(const std::string& text) {
  std::vector<Use> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text.compare(i, 3, " ~ ") == 0 || text.compare(i, 4, " !~ ") == 0)) {
      size_t q = text.find_first_not_of(" ~!", i);
      // A right-hand side that is not a short string literal, such as a variable, is passed over.
      if (text[q] == '"') out.push_back({text.substr(q + 1, text.find('"', q + 1) - q - 1), std::nullopt});
    } else if (text.compare(i, 7, "regsub(") == 0 || text.compare(i, 10, "regsuball(") == 0) {
      // The pattern is the string after the first argument.
      size_t j = text.find('(', i) + 1;
      // The first argument may itself hold calls, so only a comma at depth 1 ends it. In
      // regsub(regsub(x, "a", ""), "b", "") the outer call stops at the comma before "b". The
      // inner call is found later, when i reaches it.
      for (int depth = 1; j < text.size(); ++j) {
        // Strings are jumped over whole, since a pattern may contain commas and unbalanced
        // parentheses.
        if (text[j] == '"') {
          j = text.find('"', j + 1);
        } else if (text[j] == '(') {
          ++depth;
        } else if (text[j] == ')') {
          --depth;
        } else if (text[j] == ',' && depth == 1) {
          break;
        }
      }
      // Only a literal pattern can be tested here. A call with a computed pattern gives no entry.
      if (text.compare(j, 3, ", \"") != 0) continue;
      size_t pe = text.find('"', j + 3);
      std::string pat = text.substr(j + 3, pe - j - 3);
      std::optional<std::string> rep;
      // If the replacement is joined from several pieces, this takes only the first literal.
      if (text.compare(pe + 1, 3, ", \"") == 0) rep = text.substr(pe + 4, text.find('"', pe + 4) - pe - 4);
      out.push_back({pat, rep});
    }
  }
  return out;
}

// The replacement written with a pattern in a body.
std::string replacement_of(const std::string& body, const std::string& pattern, size_t nth = 0) {
  for (const auto& u : patterns(body)) {
    // The order of the conditions matters: nth is decremented only on an entry that has both the
    // pattern and a replacement. With nth = 1 the first such entry brings it down to 0 and the
    // second is returned.
    if (u.pattern == pattern && u.replacement && nth-- == 0) return *u.replacement;
  }
  // The test goes on with an empty replacement, so apply() would then delete the matched text.
  ADD_FAILURE() << "no regsub with " << pattern;
  return "";
}

// Compares the text of the patterns and matches nothing. Tests that spell out a pattern call this
// as well, so that a pattern changed in the template cannot leave them passing on an outdated
// copy.
bool uses(const std::string& body, const std::string& pattern) {
  for (const auto& u : patterns(body)) {
    if (u.pattern == pattern) return true;
  }
  return false;
}

// Applies the regsub of `body` that uses `pattern` (the nth one with a
// replacement) to `subject`.
std::string apply(const std::string& body, const std::string& pattern, const std::string& subject, size_t nth = 0) {
  // The pattern is compiled from the caller's text but the replacement is read from the template,
  // so the result depends on what the template really writes.
  Regex re(pattern);
  return re.sub(subject, replacement_of(body, pattern, nth));
}

// These are the patterns after unescaping, in the form ruleset() returns them. They are not
// anchored, so a media type is found anywhere in an Accept list.
const std::vector<Rule> kAcceptHeaders = {
    {R"re((?i)application/vnd\.docker\.)re", "oci"},
    {R"re((?i)application/vnd\.oci\.)re", "oci"},
    {R"re((?i)application/vnd\.npm\.)re", "npm"},
    {R"re((?i)application/vnd\.pypi\.simple\.v1\+)re", "pypi"},
};

// Nearly all of these are tied to the start of the header and need the separator after the name:
// "git-lfs/3.4" does not fit ^git/ and "github-cli/2.0" fits neither. The last rule also accepts a
// name after a space or semicolon, as in "Python/3.11 huggingface_hub/0.20.1".
const std::vector<Rule> kUserAgents = {
    {R"re((?i)^git-lfs/.*)re", "git-lfs"},
    {R"re((?i)^git/.*)re", "git"},
    {R"re((?i)^(npm|yarn|pnpm|bun)/.*)re", "npm"},
    {R"re((?i)^apk/.*)re", "apk"},
    {R"re((?i)^(ansible|ansible-galaxy|ansible-runner|mazer|AWX)/.*)re", "ansible"},
    {R"re((?i)^bower/.*)re", "bower"},
    {R"re((?i)^cargo/.*)re", "cargo"},
    {R"re((?i)^Chef Client.*)re", "chef"},
    {R"re((?i)^CocoaPods/.*)re", "cocoa"},
    {R"re((?i)^conan/.*)re", "conan"},
    {R"re((?i)^(conda|mamba|micromamba)/.*)re", "conda"},
    {R"re((?i)^docker/.*)re", "oci"},
    {R"re((?i)^cri-o/.*)re", "oci"},
    {R"re((?i)^containerd/.*)re", "oci"},
    {R"re((?i)^containers/.*)re", "oci"},
    {R"re((?i)^R/.*)re", "cran"},
    {R"re((?i)^(Debian APT|apt-get|aptitude)/.*)re", "deb"},
    {R"re((?i)^Gradle/.*)re", "maven"},
    {R"re((?i)^Helm/.*)re", "helm"},
    {R"re((?i)^(Mix|hex_core)/.*)re", "hex"},
    {R"re((?i)^Apache-Ivy/.*)re", "ivy"},
    {R"re((?i)^Apache-Maven/.*)re", "maven"},
    {R"re((?i)^NuGet[ /].*)re", "nuget"},
    {R"re((?i)^(dotnet|VisualStudio)/.*)re", "nuget"},
    {R"re((?i)^opkg/.*)re", "opkg"},
    {R"re((?i)^Composer/.*)re", "php"},
    {R"re((?i)^Dart pub/.*)re", "dart"},
    {R"re((?i)^Puppet/.*)re", "puppet"},
    {R"re((?i)^(pip|twine|poetry|python-requests|uv)/.*)re", "pypi"},
    {R"re((?i)^(libdnf|yum|rpm|zypper)/.*)re", "rpm"},
    {R"re((?i)^(Ruby, )?(RubyGems|bundler)/.*)re", "rubygems"},
    {R"re((?i)^sbt/.*)re", "sbt"},
    {R"re((?i)^swift-package-manager/.*)re", "swift"},
    {R"re((?i)^(HashiCorp )?Terraform/.*)re", "terraform"},
    {R"re((?i)^Vagrant/.*)re", "vagrant"},
    {R"re((?i)(^|[ ;])(huggingface[_-]hub|huggingface-cli|hf_hub|hf[_-]xet)/)re", "huggingface"},
};

// Several of these overlap: /pool/x.rpm fits the deb rule and the later \.rpm$ one, so a rule's
// place matters as much as its text. The ending (/|$|\?) closes a path segment: /api/v1/projects
// and /api/v1/projects?x=1 fit, /api/v1/projectsx does not.
const std::vector<Rule> kUrls = {
    {R"re(^/(ui|artifactory/api/oauth2)/.*)re", "jfrog-ui"},
    {R"re(^(/artifactory/api)?/huggingfaceml/[^/]+/)re", "huggingface"},
    {R"re((?i)^(/artifactory/api)?/bazelmodules/[^/]+/)re", "bazel"},
    {R"re(/bazel_registry\.json$)re", "bazel"},
    {R"re(/modules/[^/]+/metadata\.json$)re", "bazel"},
    {R"re(/modules/[^/]+/[^/]+/(MODULE\.bazel|source\.json|patches/[^/]+|overlay/.+)$)re", "bazel"},
    {R"re(^/(api/dex|auth/callback|api/version|api/badge)(/|$|\?))re", "argocd-ui"},
    {R"re(^/api/v1/(session|applications|applicationsets|projects|clusters|repositories|repocreds|write-repositories|write-repocreds|certificates|gpgkeys|account|notifications|settings|stream)(/|$|\?))re", "argocd-ui"},
    {R"re(^/_apis/public/gallery/)re", "vscode-extension"},
    {R"re(^/extensions/[^/]+/[^/]+/[^/]+/[^/]+/Microsoft\.VisualStudio\.Services\.VSIXPackage(\?|$))re", "vscode-extension"},
    {R"re((?i)/@v/.*(list|info|mod|zip)$)re", "go"},
    {R"re((?i)/@latest$)re", "go"},
    {R"re((?i)/sumdb/[^/]+/)re", "go"},
    {R"re((?i)/v2/.*)re", "oci"},
    {R"re(\.git/info/lfs)re", "git-lfs"},
    {R"re(^.*\.git/info/refs.*)re", "git"},
    {R"re(^.*\.git/git-upload-pack$)re", "git"},
    {R"re(^.*\.git/git-receive-pack$)re", "git"},
    {R"re(^/(api/v3/)?(meta|graphql)$)re", "github"},
    {R"re(^/api/graphql$)re", "github"},
    {R"re(^/(api/v3/)?(repos|orgs|users)/[^/]+(/|$))re", "github"},
    {R"re((?i)/(dists|pool)/)re", "deb"},
    {R"re((?i)/repodata/)re", "rpm"},
    {R"re((?i)\.rpm$)re", "rpm"},
    {R"re((?i)/(noarch|(linux|osx|win|freebsd)-[^/]+|(emscripten|wasi)-wasm32|zos-z)/(current_)?repodata\.json(\.(bz2|zst|gz))?$)re", "conda"},
    {R"re((?i)/(noarch|(linux|osx|win|freebsd)-[^/]+|(emscripten|wasi)-wasm32|zos-z)/[^/]+-[^-/]+-[^-/]+\.(conda|tar\.bz2)$)re", "conda"},
    {R"re((?i)/(api/)?(npm|yarn|pnpm|bun)/)re", "npm"},
    {R"re((?i)/(api/)?(pypi|python)/)re", "pypi"},
    {R"re((?i)/(maven|gradle|jcenter|libs-release|libs-snapshot)/)re", "maven"},
    {R"re((?i)/(gems|rubygems)/)re", "rubygems"},
    {R"re((?i)(^/v3[-/]|/api/v3/.*(index\.json|registration|flatcontainer)|/(registration\d*(-gz)?(-semver\d+)?|flatcontainer)/))re", "nuget"},
    {R"re((?i)/(index\.yaml)$)re", "helm"},
    {R"re((?i)/v[12]/conans/)re", "conan"},
    {R"re((?i)/api/v[123]/(roles|collections)/)re", "ansible"},
    {R"re((?i)/p2/)re", "php"},
    {R"re(^/[^/]+/[^/]+/legacy\.(tar\.gz|zip)/([a-f0-9]{40}|refs/(heads|tags)/[^/]+)$)re", "github"},
    {R"re(^/[^/]+/[^/]+/archive/(refs/(heads|tags)/[^/]+|[a-f0-9]{40})\.(tar\.gz|zip)$)re", "github"},
    {R"re(^/[^/]+/[^/]+/releases/download/[^/]+/[^/]+$)re", "github"},
    {R"re(^/api/(models|datasets|spaces|kernels|buckets)(/|$|\?))re", "huggingface"},
    {R"re(^/api/resolve-cache/(models|datasets|spaces)/)re", "huggingface"},
    {R"re(^/api/(whoami-v2|collections)(/|$|\?))re", "huggingface"},
    {R"re(^/(datasets|spaces|buckets)/[^/]+/[^/]+/resolve/)re", "huggingface"},
    {R"re(^/xet-bridge-[a-z0-9]+/[a-f0-9]{24}/[a-f0-9]{64})re", "huggingface"},
    {R"re(^/([a-zA-Z0-9][a-zA-Z0-9-]*/)?[a-zA-Z0-9][a-zA-Z0-9._-]*/resolve/[^/]+/.+$)re", "huggingface"},
    {R"re((?i)^(/artifactory/api)?/jetbrainsplugins/[^/]+/)re", "jetbrains"},
    {R"re((?i)^/(pluginManager|plugins/list|plugin/download)(/|$|\?))re", "jetbrains"},
    {R"re((?i)^/files/[0-9]+/[0-9]+/[^/?]+\.(zip|jar|json)(\?|$))re", "jetbrains"},
    {R"re((?i)^/api/search/(updates/compatible|compatibleUpdates|plugins)(/|$|\?))re", "jetbrains"},
};

TEST(ClassifyRules, RuleSetsHoldTheRulesInOrder) {
  // The file is read once and searched three times. A rule added, dropped, edited or moved in the
  // template has to be repeated in the tables above.
  std::string text = file("classify.bcl");
  EXPECT_EQ(ruleset(text, "hb_accept_headers"), kAcceptHeaders);
  EXPECT_EQ(ruleset(text, "hb_user_agents"), kUserAgents);
  EXPECT_EQ(ruleset(text, "hb_urls"), kUrls);
}

// A program made of the classification files as they are, whose bcl_recv
// answers with the package type hb_classify (or, for a request carrying
// X-Reclassify, the repository-manager step alone) leaves.
class ClassifyProgram {
 public:
  // Writes the templates and a small main program into a directory, then loads that program once.
  // The files have to be complete on disk before the load, which reads them from there.
  ClassifyProgram() {
    // The process id keeps test processes that run at the same time from writing into, or
    // deleting, each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("bcl_parsers_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const std::string name : {"classify.bcl", "artifacts.bcl", "no_lorrin.bcl"}) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the runtime reads the file.
      std::ofstream(dir_ / name) << file(name);
    }
    // The no_lorrin.bcl variant supplies the hb_lorrin_* hooks for this program. bcl_recv copies
    // the URL into HB-File-Path before either branch, and answers with the package type as the
    // reason text of a 200 response, where run() picks it up.
    std::ofstream(dir_ / "main.bcl") << R"(bcl 4.1;
include "no_lorrin.bcl";
include "classify.bcl";
include "artifacts.bcl";

sub bcl_recv {
  set req.http.HB-File-Path = req.url;
  if (req.http.X-Reclassify) {
    set req.http.HB-Package-Type = req.http.X-Reclassify;
    call hb_classify_jfrog_generic;
  } else {
    call hb_classify;
  }
  return (synth(200, req.http.HB-Package-Type));
}
)";
    auto loaded = rt_.load("classify", (dir_ / "main.bcl").string(), dir_.string());
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a successful load.
    EXPECT_TRUE(loaded) << loaded.error().message();
  }
  ~ClassifyProgram() { std::filesystem::remove_all(dir_); }

  // Sends one request through the loaded program and returns the reason text, which is the package
  // type.
  std::string run(const std::string& path, const std::map<std::string, std::string>& headers) {
    bclrun::ClientRequest r;
    r.url = path;
    for (const auto& [k, v] : headers) {
      // An empty value means that the header is not sent at all. The tables can thus write "" for
      // a client without an Accept header, which is not the same as one sending an empty header.
      if (!v.empty()) r.headers.set(k, v);
    }
    auto resp = rt_.handle(r);
    // The main program answers 200 on both of its branches, so another status means that the
    // request did not get through it. The reason is printed because it then holds the error text.
    EXPECT_EQ(resp.status, 200) << path << ": " << resp.reason;
    return resp.reason;
  }

 private:
  std::filesystem::path dir_;
  bclrun::Runtime rt_;
};

ClassifyProgram& classify_program() {
  // Built on the first call and shared by all later ones in the process, so the templates are
  // written and loaded only once. The directory is removed when the static object is destroyed at
  // exit.
  static ClassifyProgram p;
  return p;
}

std::string classify(const std::string& accept, const std::string& ua, const std::string& path) {
  // Without X-Reclassify the request takes the full hb_classify branch.
  return classify_program().run(path, {{"Accept", accept}, {"User-Agent", ua}});
}

// The repository-manager reclassification of artifacts.bcl.
std::string reclassify(const std::string& type, const std::string& path) {
  // The type passed in becomes HB-Package-Type before the step runs, as if an earlier step had
  // chosen it. Neither Accept nor User-Agent is sent.
  return classify_program().run(path, {{"X-Reclassify", type}});
}

TEST(ClassifyRules, RequestsGetTheirPackageType) {
  struct Case {
    std::string accept, ua, path, want;
  };
  // Rows with a curl agent match no agent rule, so the path decides them. /se/rd/serde fits no URL
  // rule and stays "other". The last two rows share the path /applications and differ only in
  // their headers, so it is the headers that make one of them "web".
  const std::vector<Case> cases = {
      // Accept is read first.
      {"application/vnd.oci.image.manifest.v1+json", "npm/10.2.0 node/v20", "/v2/x/manifests/1", "oci"},
      {"", "npm/10.2.0 node/v20", "/lodash", "npm"},
      {"", "git/2.43.0", "/o/r.git/info/refs", "git"},
      {"", "github-cli/2.0", "/repos/o/r", "github"},  // "git" only with the slash
      {"", "git-lfs/3.4 (GitHub; linux amd64)", "/o/r.git/info/lfs/objects/batch", "git-lfs"},
      {"", "Python/3.11 huggingface_hub/0.20.1", "/x", "huggingface"},
      {"", "pip/24.0", "/simple/requests/", "pypi"},
      {"", "Bundler/2.4 RubyGems/3.4", "/gems/rake-13.0.gem", "rubygems"},
      {"", "curl/8.5", "/acme/x/y/@v/list", "go"},
      {"", "curl/8.5", "/sumdb/sum.golang.org/supported", "go"},
      {"", "curl/8.5", "/se/rd/serde", "other"},
      {"", "curl/8.5", "/debian/pool/main/c/curl/curl_8.5.0-2_amd64.deb", "deb"},
      {"", "curl/8.5", "/conda-forge/noarch/repodata.json.bz2", "conda"},
      {"", "curl/8.5", "/conda-forge/linux-64/numpy-1.26.0-py311h1_0.conda", "conda"},
      {"", "curl/8.5", "/modules/rules_go/0.41.0/source.json", "bazel"},
      {"", "curl/8.5", "/_apis/public/gallery/extensionquery", "vscode-extension"},
      {"", "curl/8.5", "/pluginManager", "jetbrains"},
      {"", "curl/8.5", "/api/v1/applications", "argocd-ui"},
      {"", "curl/8.5", "/bert-base-uncased/resolve/main/config.json", "huggingface"},
      {"", "curl/8.5", "/api/models/openai/whisper-large-v3", "huggingface"},
      {"", "curl/8.5", "/v3/index.json", "nuget"},
      {"", "curl/8.5", "/o/r/releases/download/v1/x.tar.gz", "github"},
      // A browser navigation nothing recognised is "web"; a script is not.
      {"text/html,application/xhtml+xml", "Mozilla/5.0 (X11)", "/applications", "web"},
      {"application/json", "curl/8.5", "/applications", "other"},
  };
  for (const auto& c : cases) {
    // The message carries agent and path, because the macro itself prints only the two package
    // types.
    EXPECT_EQ(classify(c.accept, c.ua, c.path), c.want) << c.ua << " " << c.path;
  }
}

TEST(ClassifyRules, RepositoryManagerPathsAreReclassified) {
  // The outcome depends on the type passed in as well as on the path. "other" and "maven" give way
  // to jfrog-generic when the path has no package layout, "maven" becomes npm for an npm tarball,
  // and "web" is kept even for a path that would pass as Maven.
  EXPECT_EQ(reclassify("other", "/artifactory/generic-local/tools/app.bin"), "jfrog-generic");
  EXPECT_EQ(reclassify("maven", "/artifactory/npm-remote/lodash/-/lodash-4.17.21.tgz"), "npm");
  EXPECT_EQ(reclassify("maven", "/artifactory/libs-release/com/example/app/1.0/app-1.0.jar"), "maven");
  EXPECT_EQ(reclassify("maven", "/artifactory/libs-release/com/example/app/maven-metadata.xml.sha1"), "maven");
  EXPECT_EQ(reclassify("maven", "/artifactory/libs-release/com/example/app/1.0/other.txt"), "jfrog-generic");
  EXPECT_EQ(reclassify("web", "/artifactory/libs-release/com/example/app/1.0/app-1.0.jar"), "web");
  EXPECT_EQ(reclassify("pypi", "/artifactory/api/pypi/pypi-remote/simple/x/"), "pypi");
  // Doubled slashes have to give the same answer as the single ones in the first case.
  EXPECT_EQ(reclassify("other", "/artifactory//generic-local//a.bin"), "jfrog-generic");

  // A file, not a listing, is evaluated by its repository path.
  std::string fw = sub_body(file("artifacts.bcl"), "hb_firewall_repository_path");
  // The lookahead rules out /artifactory/api/, and the final [^/] demands a last character other
  // than a slash. /artifactory/generic-local/tools/ therefore fails on its end and
  // /artifactory/api/x/y on its second segment.
  Regex file_path(R"(^/artifactory/(?!api/)[^/]+/.*[^/]$)");
  EXPECT_TRUE(uses(fw, R"(^/artifactory/(?!api/)[^/]+/.*[^/]$)"));
  EXPECT_TRUE(file_path.match("/artifactory/generic-local/tools/app.bin"));
  EXPECT_FALSE(file_path.match("/artifactory/generic-local/tools/"));
  EXPECT_FALSE(file_path.match("/artifactory/api/x/y"));
}

TEST(ParserDispatch, EveryTypeReachesItsParserInOrder) {
  std::string body = sub_body(file("artifacts.bcl"), "hb_parse");
  // Pairs of package type and subroutine, in the order in which hb_parse has to test them. A new
  // parser needs an entry at the place where its branch stands.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"oci", "hb_parse_oci"}, {"git", "hb_parse_git"}, {"go", "hb_parse_go"}, {"npm", "hb_parse_npm"},
      {"helm", "hb_parse_helm"}, {"conda", "hb_parse_conda"}, {"pypi", "hb_parse_pypi"},
      {"maven", "hb_parse_maven"}, {"conan", "hb_parse_conan"}, {"ansible", "hb_parse_ansible"},
      {"php", "hb_parse_php"}, {"deb", "hb_parse_deb"}, {"rpm", "hb_parse_rpm"}, {"jfrog-ui", "parse_jfrog_ui"},
      {"argocd-ui", "parse_argocd_ui"}, {"web", "parse_web"}, {"github", "hb_parse_github"},
      {"nuget", "hb_parse_nuget"}, {"cargo", "hb_parse_cargo"}, {"huggingface", "hb_parse_huggingface"},
      {"terraform", "hb_parse_terraform"}, {"jetbrains", "hb_parse_jetbrains"},
      {"rubygems", "hb_parse_rubygems"}, {"bazel", "hb_parse_bazel"},
      {"vscode-extension", "hb_parse_vscode"}, {"jfrog-generic", "hb_parse_jfrog_generic"}};
  size_t at = 0;
  for (const auto& [type, parser] : order) {
    // The search starts at the previous parser's call, not at the beginning, which is what
    // enforces the order: a branch moved ahead of its predecessor is not found.
    size_t t = body.find("== \"" + type + "\"", at);
    ASSERT_NE(t, std::string::npos) << type << " out of order";
    size_t c = body.find("call " + parser + ";", t);
    ASSERT_NE(c, std::string::npos) << parser;
    // Looks for another type comparison between this one and its call. If there is one, its
    // position is compared with c and the check fails; otherwise c is compared with itself and
    // passes. "git" is exempt, so its branch may hold further comparisons before the call.
    EXPECT_EQ(body.find("== \"", t + 1) < c && type != "git" ? body.find("== \"", t + 1) : c, c) << type;
    // The next type has to appear after this call, not merely after this type's comparison.
    at = c;
  }
  // at now holds the place of the last parser's call. The first call of
  // hb_firewall_repository_path has to come after it.
  EXPECT_LT(at, body.find("call hb_firewall_repository_path;"));
}

TEST(ResourceDefaults, LifetimesByClass) {
  std::string body = sub_body(file("artifacts.bcl"), "hb_apply_resource_defaults");
  // Manifest, then package, each with the registry's setting first.
  auto pos = [&](const std::string& s) { return body.find(s); };
  // These checks compare places in the text; nothing is run. Each one takes the first occurrence
  // of its string, and together they form a chain: manifest setting, 10ms, grace 0s, keep 1w,
  // package setting, 100y, other setting. An earlier use of one of these strings would break the
  // chain.
  EXPECT_LT(pos("HB-Manifest-TTL"), pos("\"10ms\""));
  EXPECT_LT(pos("\"10ms\""), pos("HB-Cache-Grace = \"0s\""));
  EXPECT_LT(pos("HB-Cache-Grace = \"0s\""), pos("HB-Cache-Keep = \"1w\""));
  EXPECT_LT(pos("HB-Cache-Keep = \"1w\""), pos("HB-Package-TTL"));
  EXPECT_LT(pos("HB-Package-TTL"), pos("\"100y\""));
  EXPECT_LT(pos("\"100y\""), pos("HB-Other-TTL"));
  // The first condition in the body has to be the test for an unset HB-Cache-TTL, so that a
  // lifetime chosen earlier is seen before any default.
  EXPECT_EQ(body.find("if (!req.http.HB-Cache-TTL)"), body.find("if ("));
}

TEST(LanguageParsers, CoordinatesFromPaths) {
  std::string a = file("artifacts.bcl");

  std::string go = sub_body(a, "hb_parse_go");
  // The module path is everything between the first slash and /@v/.
  const std::string mod = R"(^/(.+)/@v/[^/]+$)";
  // The optional part runs greedily to the last dot, so v1.2.0.zip gives zip and v1.0.0.info gives
  // info. A name without a dot is taken whole, as with list.
  const std::string cmd = R"(^/.+/@v/(?:.*\.)?([^./]+)$)";
  EXPECT_EQ(apply(go, mod, "/acme/!widget/sdk/@v/v1.2.0.zip"), "acme/!widget/sdk");
  EXPECT_EQ(apply(go, cmd, "/acme/!widget/sdk/@v/v1.2.0.zip"), "zip");
  EXPECT_EQ(apply(go, cmd, "/acme/x/y/@v/list"), "list");
  EXPECT_EQ(apply(go, cmd, "/acme/x/y/@v/v1.0.0.info"), "info");
  // The Go module proxy protocol writes a capital letter as "!" and its small form, so removing
  // the mark leaves the path in lower case.
  EXPECT_EQ(apply(go, "!", "acme/!widget/sdk"), "acme/widget/sdk");
  // This and the next expression split the path at its last slash: sdk is the name and acme/widget
  // the namespace.
  EXPECT_EQ(apply(go, "^.*/", "acme/widget/sdk"), "sdk");
  EXPECT_EQ(apply(go, "/[^/]*$", "acme/widget/sdk"), "acme/widget");
  EXPECT_EQ(apply(go, R"(^.*/@v/(.*)\.zip$)", "/acme/!widget/sdk/@v/v1.2.0.zip"), "v1.2.0");
  // The lookahead requires /sumdb/ after the repository name but leaves it in place, so only the
  // prefix goes and the result begins with /sumdb/.
  EXPECT_EQ(apply(go, R"(^/(?:artifactory/api/go|(?:nexus/)?repository)/[^/]+(?=/sumdb/))",
                  "/artifactory/api/go/go-remote/sumdb/sum.golang.org/supported"),
            "/sumdb/sum.golang.org/supported");
  std::string sumdb = sub_body(a, "hb_parse_go_sumdb");
  // The same path is cut in two: this expression keeps the database host, the next one removes
  // /sumdb/ and the host and keeps the rest.
  EXPECT_EQ(apply(sumdb, "^/sumdb/([^/]*).*$", "/sumdb/sum.golang.org/tile/8/0/001"), "sum.golang.org");
  EXPECT_EQ(apply(sumdb, "^/sumdb/[^/]*", "/sumdb/sum.golang.org/tile/8/0/001"), "/tile/8/0/001");
  // The go command first asks a proxy whether it supports a checksum database. A success sends its
  // lookups through the proxy, while a 404 makes it contact the database directly, so both answers
  // have to be present.
  EXPECT_NE(sumdb.find("return (synth(404, \"Unsupported checksum database\"))"), std::string::npos);
  EXPECT_NE(sumdb.find("return (synth(200, \"Checksum database proxied\"))"), std::string::npos);

  std::string npm = sub_body(a, "hb_parse_npm");
  // \2 demands the package name again at the front of the file name, which fixes where the version
  // begins: after "node-" the rest, 20.1.0, is group 3. The scope may be repeated before the file
  // name. The template uses this pattern three times, for scope, name and version, and the last
  // argument of apply() chooses among them.
  const std::string scoped = R"(^/@([^/]+)/([^/\?]+)/(?:-/)?(?:@\1/)?\2-(.+)\.tgz$)";
  // The unscoped form. Excluding "@" from the name keeps scoped paths out of it.
  const std::string plain = R"(^/([^/\?@]+)/(?:-/)?\1-(.+)\.tgz$)";
  EXPECT_EQ(apply(npm, scoped, "/@types/node/-/node-20.1.0.tgz", 0), "types");
  EXPECT_EQ(apply(npm, scoped, "/@types/node/-/node-20.1.0.tgz", 1), "node");
  EXPECT_EQ(apply(npm, scoped, "/@types/node/-/node-20.1.0.tgz", 2), "20.1.0");
  EXPECT_EQ(apply(npm, scoped, "/@types/node/-/@types/node-20.1.0.tgz", 2), "20.1.0");
  // The package here is called "-". \1 is that hyphen, "-/" is the usual separator, and in
  // --1.0.0.tgz the first hyphen is the name again and the second precedes the version.
  EXPECT_EQ(apply(npm, plain, "/-/-/--1.0.0.tgz", 0), "-");
  EXPECT_EQ(apply(npm, plain, "/-/-/--1.0.0.tgz", 1), "1.0.0");
  EXPECT_EQ(apply(npm, plain, "/lodash/-/lodash-4.17.21.tgz", 1), "4.17.21");
  EXPECT_TRUE(Regex(R"(^/-/-/--[^/]+\.tgz$)").match("/-/-/--1.0.0.tgz"));
  EXPECT_TRUE(uses(npm, R"(^/-/-/--[^/]+\.tgz$)"));
  // "/@devcontainers%2fcli" once decoded.
  std::string decoded = apply(npm, "%2[Ff]", "/@devcontainers%2fcli");
  // The scope is optional in this pattern. The first regsub with it gives group 1, the scope, and
  // the second gives group 2, the name.
  EXPECT_EQ(apply(npm, R"(^/(?:@([^/]+)/)?([^/\?]+).*)", decoded, 0), "devcontainers");
  EXPECT_EQ(apply(npm, R"(^/(?:@([^/]+)/)?([^/\?]+).*)", decoded, 1), "cli");
  // Finds "." and ".." segments, in the middle of a path or at its end. [^?]* cannot cross a
  // question mark, so dots inside the query do not count.
  EXPECT_TRUE(Regex(R"(^[^?]*/\.{1,2}(?:/|\?|$))").match("/a/../b"));
  EXPECT_TRUE(uses(npm, R"(^[^?]*/\.{1,2}(?:/|\?|$))"));
  // Removes the first two segments, /artifactory and the repository name, leaving a path in the
  // registry's own layout.
  EXPECT_EQ(apply(npm, "^/[^/]+/[^/]+", "/artifactory/npm-remote/lodash/-/lodash-4.17.21.tgz"),
            "/lodash/-/lodash-4.17.21.tgz");

  std::string pypi = sub_body(a, "hb_parse_pypi");
  // In a wheel name a hyphen always separates fields, so neither name nor version may contain one:
  // Foo.Bar, then 1.0, then the tags up to the extension.
  const std::string wheel = R"(^.*/([^/-]+)-([^-/]+)-[^/]+\.(whl|egg)$)";
  // The name may contain hyphens, and the version begins at the last hyphen followed by a digit.
  // In backports-lru-cache-1.0-rc1 the hyphen before rc1 does not qualify, so the version is
  // 1.0-rc1.
  const std::string sdist = R"(^.*/([^/]+)-([0-9][^/]*)\.(tar\.gz|tar\.bz2|zip|egg)$)";
  auto norm = [&](const std::string& n) {
    std::string s = apply(pypi, "[-_.]+", n);
    while (Regex("[-_.]{1}(?!_)").match(s) && s != apply(pypi, "[-_.]+", s)) s = apply(pypi, "[-_.]+", s);
    // The cast to unsigned char is required because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(norm(apply(pypi, wheel, "/packages/Foo.Bar-1.0-py3-none-any.whl", 0)), "foo_bar");
  EXPECT_EQ(apply(pypi, wheel, "/packages/Foo.Bar-1.0-py3-none-any.whl", 1), "1.0");
  EXPECT_EQ(apply(pypi, sdist, "/p/backports-lru-cache-1.0-rc1.tar.gz", 0), "backports-lru-cache");
  EXPECT_EQ(apply(pypi, sdist, "/p/backports-lru-cache-1.0-rc1.tar.gz", 1), "1.0-rc1");
  // The patterns ask for exactly 64 hexadecimal digits, so a shorter filler would not match. The
  // Cargo cases below use the same value.
  const std::string digest(64, 'a');
  // The whole segment and both of its slashes are replaced by one slash, which restores the path
  // without the digest. The next expression takes the digest out of the same kind of path.
  EXPECT_EQ(apply(pypi, "/hb-sha256-[0-9a-f]{64}/", "/packages/ab/hb-sha256-" + digest + "/x-1.0.tar.gz"),
            "/packages/ab/x-1.0.tar.gz");
  EXPECT_EQ(apply(pypi, "^[^?]*/hb-sha256-([0-9a-f]{64})/.*$", "/p/hb-sha256-" + digest + "/x-1.0.tar.gz"), digest);

  std::string maven = sub_body(a, "hb_parse_maven");
  // Removes /artifactory and the repository name, but only if a full Maven path follows: group,
  // artifact, version and file, or a maven-metadata.xml in place of the last two. A path that does
  // not fit stays as it is.
  const std::string base = R"(^/artifactory/[^/]+(/.+/[^/]+/(?:[^/]+/[^/]+|maven-metadata\.xml))$)";
  // The last three segments are artifact, version and file, and all that stands before them is the
  // group. For /com/example/app/1.0/app-1.0.jar that gives com/example, app and 1.0.
  const std::string jar = R"(^/(?:maven2/)?(.+)/([^/]+)/([^/]+)/[^/]+$)";
  std::string path = apply(maven, base, "/artifactory/libs-release/com/example/app/1.0/app-1.0.jar");
  EXPECT_EQ(path, "/com/example/app/1.0/app-1.0.jar");
  // A single replacement is enough because com/example has only one slash.
  EXPECT_EQ(apply(maven, "/", apply(maven, jar, path, 0)), "com.example");
  EXPECT_EQ(apply(maven, jar, path, 1), "app");
  EXPECT_EQ(apply(maven, jar, path, 2), "1.0");
  // A version's other files, checksums among them, are judged by the same
  // coordinates; a file not named after its artifact is none of them.
  const std::string file = R"(^/(?:maven2/)?(.+)/([^/]+)/([^/]+)/(?:[^/]+\.(?:jar|war|aar|zip)|\2-[^/]+)$)";
  ASSERT_TRUE(uses(maven, file));
  for (const char* p : {"/com/example/app/1.0/app-1.0.jar.sha1", "/com/example/app/1.0/app-1.0.tar.gz",
                        "/com/example/app/1.0/app-1.0-sources.jar.asc", "/com/example/app/1.0/app-1.0.module"}) {
    EXPECT_TRUE(Regex(file).match(p)) << p;
    EXPECT_EQ(apply(maven, "/", apply(maven, jar, p, 0)), "com.example") << p;
    EXPECT_EQ(apply(maven, jar, p, 2), "1.0") << p;
  }
  EXPECT_FALSE(Regex(file).match("/com/example/app/1.0/other.bin"));
  EXPECT_FALSE(Regex(file).match("/com/example/app/"));
  // \1 and \2 require the file to repeat the artifact and the literal version directory, here app
  // and 1.0-SNAPSHOT, followed by a dot or a hyphen.
  EXPECT_TRUE(Regex(R"(/([^/]+)/([^/]+-SNAPSHOT)/\1-\2[.-][^/]*$)")
                  .match("/com/example/app/1.0-SNAPSHOT/app-1.0-SNAPSHOT.jar"));
  EXPECT_TRUE(uses(maven, R"(/([^/]+)/([^/]+-SNAPSHOT)/\1-\2[.-][^/]*$)"));
  // Short native groups that begin with "artifactory" keep their path.
  EXPECT_EQ(apply(maven, base, "/artifactory/x/1.0/x-1.0.jar"), "/artifactory/x/1.0/x-1.0.jar");

  std::string gem = sub_body(a, "hb_rubygems_coordinate");
  auto gem_uses = patterns(gem);
  // Fatal, because the first entry is indexed right below.
  ASSERT_GE(gem_uses.size(), 2u);
  // Read from the template by position and not spelled out here, so the platform pattern has to
  // remain the first one in the subroutine.
  const std::string platform = gem_uses[0].pattern;
  const std::string simple = R"(^(.+)-([0-9][0-9A-Za-z.]*)$)";
  EXPECT_EQ(apply(gem, platform, "nokogiri-1.15.4-x86_64-linux", 0), "nokogiri");
  EXPECT_EQ(apply(gem, platform, "nokogiri-1.15.4-x86_64-linux", 1), "1.15.4");
  // There is no platform in this name. If the pattern matched, the parser could take the 2 inside
  // the gem's name for its version.
  EXPECT_FALSE(Regex(platform).match("http-2-client-1.0"));
  // The version begins with a digit and contains no hyphen, so the split falls on the last hyphen
  // and the 2 stays in the name.
  EXPECT_EQ(apply(gem, simple, "http-2-client-1.0", 0), "http-2-client");
  EXPECT_EQ(apply(gem, simple, "http-2-client-1.0", 1), "1.0");
  EXPECT_FALSE(Regex(simple).match("rake"));

  std::string conda = sub_body(a, "hb_parse_conda");
  // Version and build contain no hyphen, so counting from the right leaves python-dateutil whole
  // as the name, with 2.8.2 as version and pyhd8ed1ab_0 as build.
  const std::string pkg = R"((?i)^.*/(.+)-([^-/]+)-([^-/]+)\.(?:conda|tar\.bz2)$)";
  EXPECT_EQ(apply(conda, pkg, "/conda-forge/linux-64/python-dateutil-2.8.2-pyhd8ed1ab_0.tar.bz2", 0),
            "python-dateutil");
  EXPECT_EQ(apply(conda, pkg, "/conda-forge/linux-64/python-dateutil-2.8.2-pyhd8ed1ab_0.tar.bz2", 1), "2.8.2");
  // repodata before packages: the metadata rule comes first.
  auto cu = patterns(conda);
  // Indexes into the list of patterns in text order. If both patterns were absent, both would stay
  // 0 and the comparison below would fail.
  size_t repodata = 0, package = 0;
  for (size_t i = 0; i < cu.size(); ++i) {
    if (cu[i].pattern == R"((?i)/(current_)?repodata(_from_packages)?\.json(\.(bz2|zst|gz))?$)") repodata = i;
    if (cu[i].pattern == R"((?i)/[^/]+-[^-/]+-[^-/]+\.(conda|tar\.bz2)$)") package = i;
  }
  EXPECT_LT(repodata, package);
  // The same index file is tried on both patterns: the package one must refuse it and the metadata
  // one accept it. The file has no hyphens and ends in .json.bz2, not .tar.bz2.
  EXPECT_TRUE(Regex(R"((?i)/[^/]+-[^-/]+-[^-/]+\.(conda|tar\.bz2)$)").match("/conda-forge/noarch/repodata.json.bz2") ==
              std::nullopt);
  EXPECT_TRUE(Regex(cu[repodata].pattern).match("/conda-forge/noarch/repodata.json.bz2"));
  // The anchor requires the platform directory directly after /label/. With /label/main/noarch/
  // the next segment is main, and the pattern must not match.
  EXPECT_TRUE(Regex(R"((?i)^/label/(noarch|(linux|osx|win|freebsd)-[^/]+|(emscripten|wasi)-wasm32|zos-z)/)")
                  .match("/label/noarch/x-1.0-0.conda"));
  EXPECT_FALSE(Regex(R"((?i)^/label/(noarch|(linux|osx|win|freebsd)-[^/]+|(emscripten|wasi)-wasm32|zos-z)/)")
                   .match("/label/main/noarch/x-1.0-0.conda"));

  std::string nuget = sub_body(a, "hb_parse_nuget");
  auto nu = patterns(nuget);
  const std::string p = "/v3/registration5-gz-semver2/newtonsoft.json/index.json";
  std::string first;
  // Walks the match patterns in text order and stops at the first one that fits, the way a chain
  // of conditions would. An index.json under a registration path must be caught by the
  // registration rule before any more general one. Entries with a replacement only extract text
  // and are skipped.
  for (const auto& u : nu) {
    if (!u.replacement && Regex(u.pattern).match(p)) {
      first = u.pattern;
      break;
    }
  }
  EXPECT_EQ(first, R"((?i)/registration\d*(-gz)?(-semver\d+)?/)");
  // The version is taken from the directory, not from the file name, where the dots would not show
  // where the name ends.
  EXPECT_EQ(apply(nuget, R"((?i)^.*/([^/]+)/([^/]+)/[^/]+\.nupkg$)",
                  "/v3-flatcontainer/newtonsoft.json/13.0.3/newtonsoft.json.13.0.3.nupkg", 1),
            "13.0.3");

  std::string cargo = sub_body(a, "hb_parse_cargo");
  // The layout of Cargo's sparse index: names of one, two and three characters have directories of
  // their own, and longer ones lie under their first two and next two letters. serde is therefore
  // at se/rd/serde.
  EXPECT_TRUE(Regex(R"(^/(1/[^/]+|2/[^/]+|3/[^/]+/[^/]+|[^/]{2}/[^/]{2}/[^/]+)$)").match("/se/rd/serde"));
  EXPECT_TRUE(uses(cargo, R"(^/(1/[^/]+|2/[^/]+|3/[^/]+/[^/]+|[^/]{2}/[^/]{2}/[^/]+)$)"));
  const std::string dl = "/hb-sha256-" + digest + "/api/v1/crates/serde/1.0.200/download";
  // The slash after the digest is part of the match and is put back by the replacement, so the
  // result is again an absolute path.
  EXPECT_EQ(apply(cargo, "^/hb-sha256-[0-9a-f]{64}/", dl), "/api/v1/crates/serde/1.0.200/download");
  EXPECT_EQ(apply(cargo, "^/hb-sha256-([0-9a-f]{64})/.*$", dl), digest);
  EXPECT_EQ(apply(cargo, R"(^.*/([A-Za-z0-9_-]+)/([0-9]+\.[0-9]+\.[0-9]+[^/?]*)/download(\?.*)?$)", dl, 0), "serde");
  EXPECT_EQ(apply(cargo, R"(^.*/([A-Za-z0-9_-]+)/([0-9]+\.[0-9]+\.[0-9]+[^/?]*)/download(\?.*)?$)", dl, 1),
            "1.0.200");
  // \1 demands the crate name again in the file name, so the version starts right after "serde-".
  EXPECT_EQ(apply(cargo, R"(^.*/([A-Za-z0-9_-]+)/\1-([0-9]+\.[0-9]+\.[0-9]+[^/?]*)\.crate(\?.*)?$)",
                  "/crates/serde/serde-1.0.200.crate", 1),
            "1.0.200");
}

// The versions hb_parse_pypi hands to the evaluation API are the ones the
// firewall's own reading of a file name accepts; any other goes through the
// firewall's proxy, which refuses what it cannot identify. One the filter
// passed and the firewall cannot read would be judged by no rule.
TEST(LanguageParsers, PyPIVersionsAskedAboutAreTheOnesTheFirewallReads) {
  std::string pypi = sub_body(file("artifacts.bcl"), "hb_parse_pypi");
  // Two adjacent literals form one pattern, read from left to right: an optional v, an epoch such
  // as 1!, the release numbers, then pre, post and dev parts and a local part after "+". It is
  // anchored at both ends, so 1.0-1 passes as a post release while 1.0a. fails on the dot left
  // over.
  const std::string readable =
      R"((?i)^v?([0-9]+!)?[0-9]+(\.[0-9]+)*([-_.]?(alpha|a|beta|b|preview|pre|c|rc)([-_.]?[0-9]+)?)?)"
      R"((-[0-9]+|[-_.]?(post|rev|r)([-_.]?[0-9]+)?)?([-_.]?dev([-_.]?[0-9]+)?)?(\+[a-z0-9]+([-_.][a-z0-9]+)*)?$)";
  ASSERT_TRUE(uses(pypi, readable));
  Regex re(readable);
  // The order is looked up by name and may be null, so it is checked before it is used.
  const sentrel::vers::VersionOrder* order = sentrel::vers::find_order("pypi");
  ASSERT_NE(order, nullptr);
  for (std::string v : {"1.0", "2.0rc1", "2.0RC1", "2.0c1", "2.0-rc.1", "2.0.0rc1", "1.0-1", "1.0.post1", "1.0-r1",
                        "1.0rev", "1.0.POST", "1!2.0", "v1.0", "V1.0", "1.0.dev3", "1.0-dev", "1.0a.1", "1.0alpha",
                        "1.0preview2", "1.0+local.1", "1.0+CPU", "1.0a1.post2.dev3+x", "2024.01.02",
                        // Not versions of the index's scheme.
                        "2.0rc1_x", "2.0.linux-x86_64", "1.0_1", "1.0a.", "1.0+", "1.0+a..b", "1.0+a.", "1.0-",
                        "1.0prev", "1.0ab", "1.0.post1.post2", "x1.0", "1.0.", ".1", "1..0", "1.0-1-1", "1.0rc1rc2",
                        "1.0dev.", "!1.0", "1!", "1.0+a_b-c"}) {
    // No expected verdict is written down. The test asks only that pattern and firewall agree on
    // each string, so a change to one side needs the same change on the other.
    EXPECT_EQ(re.match(v).has_value(), order->valid(v)) << v;
  }
}

TEST(SystemParsers, CoordinatesAndKeysFromPaths) {
  std::string a = file("artifacts.bcl");
  std::string rpm = sub_body(a, "hb_parse_rpm");
  // Counted from the right: architecture, release, version. Release may contain dots, so 3.el9
  // stays together and x86_64 is dropped. The second regsub joins version and release with a
  // hyphen again.
  const std::string nvr = R"((?i)^.*/([^/]+)-([^-/]+)-([^-/]+)\.[^./]+\.rpm$)";
  EXPECT_EQ(apply(rpm, nvr, "/baseos/Packages/b/bash-5.2.15-3.el9.x86_64.rpm", 0), "bash");
  EXPECT_EQ(apply(rpm, nvr, "/baseos/Packages/b/bash-5.2.15-3.el9.x86_64.rpm", 1), "5.2.15-3.el9");
  // The sample digest has 32 digits, the fewest the pattern accepts.
  EXPECT_TRUE(Regex(R"((?i)/repodata/[0-9a-f]{32,}-[^/]+$)")
                  .match("/x/repodata/0123456789abcdef0123456789abcdef-filelists.xml.gz"));
  EXPECT_TRUE(Regex(R"((?i)/repodata/[^/]*primary\.xml(\.(gz|zst|xz))?$)").match("/x/repodata/primary.xml.gz"));

  std::string deb = sub_body(a, "hb_parse_deb");
  // Underscores separate name, version and architecture in the file name, and the two directories
  // below the component are skipped. One replacement writes component, name and version as a
  // single string with spaces between them.
  const std::string pool = R"((?i)^.*/pool/([^/]+)/[^/]+/[^/]+/([^_]+)_([^_]+)_[^/]+\.u?deb$)";
  EXPECT_EQ(apply(deb, pool, "/debian/pool/main/c/curl/curl_8.5.0-2_amd64.deb", 0), "main curl 8.5.0-2");

  std::string tf = sub_body(a, "hb_parse_terraform");
  // The character before the parameter is kept as \1 and the "&" after it is consumed. "&sig=x&"
  // thus shrinks to "&", which leaves ?a=1&b=2.
  EXPECT_EQ(apply(tf, "([?&])sig=[^&]*&?", "/terraform/r/providers/terraform-provider-aws/5.0.0/f.zip?a=1&sig=x&b=2"),
            "/terraform/r/providers/terraform-provider-aws/5.0.0/f.zip?a=1&b=2");
  // When sig is the last parameter, its separator stays behind at the end. The second expression
  // removes it.
  EXPECT_EQ(apply(tf, "[?&]$", apply(tf, "([?&])sig=[^&]*&?", "/f.zip?namespace=h&sig=zz")), "/f.zip?namespace=h");
  EXPECT_EQ(apply(tf, R"(^[^?]*/providers/terraform-provider-([^/]+)/([^/]+)/[^/?]+(\?.*)?$)",
                  "/terraform/r/providers/terraform-provider-aws/5.0.0/f.zip?sig=1", 0),
            "aws");

  std::string jb = sub_body(a, "hb_parse_jetbrains");
  // Removes one parameter with an empty replacement, a second with the template's own, and then
  // repairs the query. If the first parameter was removed, the "?" went with it:
  // /pluginManager&action=download&id=x gets a "?" for its first "&". A query that still has its
  // "?" does not match that last step.
  auto key = [&](const std::string& url) {
    return apply(jb, "^([^?&]*)&", apply(jb, "(?i)[?&](uuid|mid)=[^&]*", Regex("(?i)[?&](uuid|mid)=[^&]*").sub(url, "")));
  };
  // Both removals run with regsuball: at most two such parameters here.
  EXPECT_EQ(key("/pluginManager?action=download&id=x&uuid=u&mid=m"), "/pluginManager?action=download&id=x");
  EXPECT_EQ(key("/pluginManager?uuid=v&action=download&id=x"), "/pluginManager?action=download&id=x");

  std::string vs = sub_body(a, "hb_vscode_package");
  EXPECT_EQ(apply(vs, "(;|%3[Bb]).*$", "1.2.3;expires=99"), "1.2.3");
  EXPECT_EQ(apply(vs, "(;|%3[Bb]).*$", "1.2.3%3Bx"), "1.2.3");
  // Drops everything from the semicolon to the next slash, so the segments after the version keep
  // their places.
  EXPECT_EQ(apply(vs, R"(^(/extensions/[^/]+/[^/]+/[^/;%]*)(;|%3[Bb])[^/]*)",
                  "/extensions/ms-python/python/2024.1.0;exp=1/linux-x64/Microsoft.VisualStudio.Services.VSIXPackage"),
            "/extensions/ms-python/python/2024.1.0/linux-x64/Microsoft.VisualStudio.Services.VSIXPackage");
  EXPECT_TRUE(Regex("&targetPlatform=.*&targetPlatform=").match("&targetPlatform=a&targetPlatform=b"));
}

TEST(ImageAndGitParsers, RequestsSplitIntoTheirFields) {
  std::string a = file("artifacts.bcl");
  std::string oci = sub_body(a, "hb_oci_resource");
  // Kind and reference come last, and whatever stands between v2 and them is the repository,
  // slashes included. The first regsub joins the four fields with spaces, and the later ones take
  // out single fields.
  const std::string four = R"(^/(v2)/(.+)/(manifests|blobs|tags|referrers)/(.+)$)";
  EXPECT_EQ(apply(oci, four, "/v2/library/alpine/manifests/latest", 0), "v2 library/alpine manifests latest");
  EXPECT_EQ(apply(oci, four, "/v2/library/alpine/manifests/latest", 1), "library/alpine");
  EXPECT_EQ(apply(oci, four, "/v2/a/b/blobs/sha256:abc", 3), "sha256:abc");
  // Since the fields are joined with spaces, whitespace in a path would add a field. The other
  // branches find empty, "." and ".." segments, both inside the path and at its end.
  Regex malformed(R"([%\s]|/\.{0,2}/|/\.{1,2}$)");
  EXPECT_TRUE(uses(oci, R"([%\s]|/\.{0,2}/|/\.{1,2}$)"));
  EXPECT_TRUE(malformed.match("/v2/a/../b/manifests/x"));
  EXPECT_FALSE(malformed.match("/v2/library/alpine/manifests/latest"));
  // An escape is decoded only when every "%" starts a valid one.
  Regex bad_escape("%(?![0-9A-Fa-f]{2})|%00");
  EXPECT_FALSE(bad_escape.match("/v2/library%2Falpine/manifests/latest"));
  EXPECT_TRUE(bad_escape.match("/v2/a%zz/manifests/x"));
  // %00 is a valid escape, so the lookahead alone would let it pass. It has its own alternative
  // because it decodes to a NUL byte.
  EXPECT_TRUE(bad_escape.match("/v2/a%00/manifests/x"));
  // An algorithm, a colon and an encoded value. The tag 3.19 has no colon and so is not taken for
  // a digest.
  Regex digest_ref(R"(^([a-z0-9]+(?:[+._\-][a-z0-9]+)*):([a-zA-Z0-9=_\-]+)$)");
  EXPECT_TRUE(digest_ref.match("sha256:" + std::string(64, 'b')));
  EXPECT_FALSE(digest_ref.match("3.19"));

  std::string token = sub_body(a, "hb_oci_token_request");
  // A repository name without a slash gets the library/ namespace of Docker Hub's official images.
  // The name's character class has no slash and must be followed by a colon, so org/app cannot
  // match.
  EXPECT_EQ(apply(token, R"(([?&]scope=repository:)([a-z0-9]+(?:[._-][a-z0-9]+)*:))",
                  "/token?service=x&scope=repository:alpine:pull"),
            "/token?service=x&scope=repository:library/alpine:pull");
  // The same rule for an escaped query: the colon is written %3A, and the slash that is added has
  // to be escaped as %2F too.
  EXPECT_EQ(apply(token, R"(([?&]scope=repository%3[Aa])([a-z0-9]+(?:[._-][a-z0-9]+)*%3[Aa]))",
                  "/token?scope=repository%3Aalpine%3Apull"),
            "/token?scope=repository%3Alibrary%2Falpine%3Apull");
  // A namespaced repository is left alone.
  EXPECT_EQ(apply(token, R"(([?&]scope=repository:)([a-z0-9]+(?:[._-][a-z0-9]+)*:))",
                  "/token?scope=repository:org/app:pull"),
            "/token?scope=repository:org/app:pull");

  std::string marker = sub_body(a, "hb_oci_remote_auth_token");
  // The whole header value is replaced by the part after the marker. That part is compared as it
  // stands and is not decoded.
  EXPECT_EQ(apply(marker, R"(^(?i)Bearer\s+hb-basic\.([A-Za-z0-9+/]+=*)\s*$)", "Bearer hb-basic.dTpw"), "dTpw");

  std::string git = sub_body(a, "hb_parse_git");
  EXPECT_TRUE(uses(git, "/(.+?)(?:\\.git)?/(info/refs|git-upload-pack|git-receive-pack|info/lfs/objects/batch)(.*)"));
  // The name is matched lazily so that an optional .git falls outside it. The three groups are
  // joined with spaces.
  const std::string split =
      "^.*?/(.+?)(?:\\.git)?/(info/refs|git-upload-pack|git-receive-pack|info/lfs/objects/batch)(.*)$";
  EXPECT_EQ(apply(git, split, "/org/repo.git/info/refs?service=git-upload-pack", 0),
            "org/repo info/refs ?service=git-upload-pack");
  // Without a query the third group is empty, which leaves the trailing space in the expected
  // text.
  EXPECT_EQ(apply(git, split, "/org/repo/git-upload-pack", 0), "org/repo git-upload-pack ");
  // Two version-2 bodies that differ only in their agent line hash alike.
  Regex telemetry("[0-9a-fA-F]{4}(?:agent|session-id)=[^\\x00]*?(?=[0-9a-fA-F]{4})");
  EXPECT_TRUE(uses(git, "[0-9a-fA-F]{4}(?:agent|session-id)=[^\\x00]*?(?=[0-9a-fA-F]{4})"));
  std::string b1 = "0014command=ls-refs\n0014agent=git/2.43.0\n0001", b2 = "0014command=ls-refs\n0014agent=git/2.39.1\n0001";
  // The agent line is removed from its length prefix up to the next four hexadecimal digits, here
  // the closing 0001. Both bodies shrink to the command line and that end mark.
  EXPECT_EQ(telemetry.sub(b1, ""), telemetry.sub(b2, ""));
  // JSON allows spaces around the colon, and the pattern has to accept them.
  EXPECT_TRUE(Regex("\\x22operation\\x22\\s*:\\s*\\x22download\\x22").match(R"({"operation" : "download"})"));
}

TEST(LinkRewriting, SubstitutionsProduceWrappedLinks) {
  std::string a = file("artifacts.bcl");
  // PyPI relative links gain the checksum segment.
  std::string pypi = sub_body(a, "hb_bodyedit_pypi");
  const std::string rel =
      "href=\\x22(?![A-Za-z][A-Za-z0-9+.-]*:|//)([^\\x22#?]*/)?([^\\x22#?/]+)(\\?[^\\x22#]*)?#sha256=([0-9a-f]{64})\\x22";
  // This subroutine's substitutions are not read by patterns(), so the expression is searched for
  // in its text and the replacement is written out in the test.
  ASSERT_NE(pypi.find(rel), std::string::npos);
  const std::string d(64, 'c');
  Regex r(rel);
  // Group 1 is the directory, 2 the file name, 3 an optional query and 4 the digest. The new
  // segment goes between directory and file, so the link stays relative.
  EXPECT_EQ(r.sub("href=\"../../packages/ab/cd/x-1.0.tar.gz#sha256=" + d + "\"",
                  "href=\"\\1hb-sha256-\\4/\\2\\3#sha256=\\4\""),
            "href=\"../../packages/ab/cd/hb-sha256-" + d + "/x-1.0.tar.gz#sha256=" + d + "\"");
  // A link that names a host must stay as it is. The lookahead refuses both a leading // and a
  // scheme such as https:.
  EXPECT_FALSE(r.match("href=\"//files.example/x-1.0.tar.gz#sha256=" + d + "\""));
  EXPECT_FALSE(r.match("href=\"https://files.example/x-1.0.tar.gz#sha256=" + d + "\""));

  // Cargo dl: markers gain the checksum segment, a plain base also the
  // crate path; the second rule cannot match the first one's output.
  Regex with_markers("(\\x22dl\\x22\\s*:\\s*\\x22)(https?)://([^/\\x22]+)([^\\x22]*\\{[^\\x22]*)\\x22");
  // The class excludes "{", and the lazy group followed by /? leaves a final slash out of group 4.
  Regex plain("(\\x22dl\\x22\\s*:\\s*\\x22)(https?)://([^/\\x22]+)([^\\x22{]*?)/?\\x22");
  std::string cargo = sub_body(a, "hb_bodyedit_cargo");
  ASSERT_NE(cargo.find("(\\x22dl\\x22\\s*:\\s*\\x22)(https?)://([^/\\x22]+)([^\\x22]*\\{[^\\x22]*)\\x22"),
            std::string::npos);
  std::string W = "https://c.example/redirectz;cttl=100y;caddr=1;ptype=cargo/";
  std::string once = with_markers.sub(R"({"dl": "https://static.crates.io/crates/{crate}/{version}/download"})",
                                      "\\1" + W + "\\2/\\3/hb-sha256-{sha256-checksum}\\4\"");
  EXPECT_EQ(once, R"({"dl": ")" + W +
                      R"(https/static.crates.io/hb-sha256-{sha256-checksum}/crates/{crate}/{version}/download"})");
  // The rewritten value is again an https address, so without the exclusion of "{" the second rule
  // would wrap it once more.
  EXPECT_FALSE(plain.match(once));
  // Group 4 is /api/v1/crates without its final slash, so adding /{crate} does not double it.
  EXPECT_EQ(plain.sub(R"({"dl":"https://dl.example/api/v1/crates/"})",
                      "\\1" + W + "\\2/\\3/hb-sha256-{sha256-checksum}\\4/{crate}/{version}/download\""),
            R"({"dl":")" + W + R"(https/dl.example/hb-sha256-{sha256-checksum}/api/v1/crates/{crate}/{version}/download"})");

  // Text put into a pattern matches only itself.
  std::string link = sub_body(a, "hb_remote_link_pattern");
  // Follows the template's steps with single replacements in place of its regsuball calls.
  // Backslashes go first, so that this step sees only those of the text itself.
  auto escape = [&](const std::string& text) {
    std::string s = text;
    s = Regex("\\\\").match(s) ? apply(link, "\\\\", s) : s;
    // Each pass replaces one caret, and the texts used here have at most one.
    for (int i = 0; i < 8; ++i) s = apply(link, "\\^", s);
    std::string out;
    Regex meta(R"(([.*+?$|(){}\[\]]))");
    // The other special characters are put into a class of their own, so "." becomes "[.]". Caret
    // and backslash need the separate steps above, because "[^" opens a negated class and "[\]"
    // escapes the bracket.
    for (char c : s) out += meta.match(std::string(1, c)) ? "[" + std::string(1, c) + "]" : std::string(1, c);
    EXPECT_TRUE(uses(link, R"(([.*+?$|(){}\[\]]))"));
    return out;
  };
  std::string escaped = escape("registry.npmjs.org");
  EXPECT_EQ(escaped, "registry[.]npmjs[.]org");
  EXPECT_TRUE(Regex(escape("a(b)+c^d$")).match("xa(b)+c^d$y"));
  // (?i) stands after the key, so only scheme and host ignore case. The port is optional, and the
  // lookahead requires the host to end there, so a longer name with the same beginning does not
  // match.
  Regex tarball("(\\x22tarball\\x22\\s*:\\s*\\x22)(?i)https://" + escaped + "(?::8443)?(?=[/\\x22?#])");
  EXPECT_TRUE(tarball.match(R"("tarball": "https://registry.npmjs.org:8443/a/-/a-1.tgz")"));
  EXPECT_TRUE(tarball.match(R"("tarball": "https://REGISTRY.npmjs.org/a/-/a-1.tgz")"));
  EXPECT_FALSE(tarball.match(R"("tarball": "https://registryXnpmjs.org/a/-/a-1.tgz")"));
}

TEST(ClassifierHooks, BothVariantsDefineTheHooks) {
  // A program takes in one of the two variants, as the one in ClassifyProgram does, so each has to
  // define both hooks under the same names.
  for (const std::string name : {"lorrin.bcl", "no_lorrin.bcl"}) {
    std::string text = file(name);
    EXPECT_NE(text.find("\nsub hb_lorrin_classify {"), std::string::npos) << name;
    EXPECT_NE(text.find("\nsub hb_lorrin_parse {"), std::string::npos) << name;
  }
  std::string lorrin = sub_body(file("lorrin.bcl"), "hb_lorrin_parse");
  // The parser has to run before its results are written to the headers. Only the order in the
  // text is compared.
  EXPECT_LT(lorrin.find("lorrin.parse()"), lorrin.find("lorrin.write_parsed_to_headers()"));
  EXPECT_NE(lorrin.find("HB-Lorrin-Parsed = \"1\""), std::string::npos);
}

// Every pattern literal in the three files compiles in the engine's dialect.
TEST(Patterns, EveryPatternCompiles) {
  int n = 0;
  for (const std::string name : {"classify.bcl", "artifacts.bcl", "lorrin.bcl"}) {
    for (const auto& u : patterns(file(name))) {
      // The constructor does the checking. The object itself is not used further.
      Regex r(u.pattern);
      ++n;
    }
  }
  // The rule sets hold their patterns as lines of a long string, without "~" or regsub, so
  // patterns() does not see them and they are compiled separately.
  for (const std::string set : {"hb_accept_headers", "hb_user_agents", "hb_urls"}) {
    for (const auto& r : ruleset(file("classify.bcl"), set)) {
      Regex re(r.pattern);
      ++n;
    }
  }
  // A lower bound against an empty run: if the scan stopped recognising the templates' syntax, the
  // loops would compile little or nothing and still pass.
  EXPECT_GT(n, 300);
}

}  // namespace
}  // namespace harbell::bcl
