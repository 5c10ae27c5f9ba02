#include "sentrel/firewall/proxy/admin_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/proxy/proxy_request.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::fetch;
using testing::loopbackServer;
using testing::proxyHarness;
using testing::testProxyConfig;

const std::vector<HttpHeader> kJSON = {{"Content-Type", "application/json"}};

const std::string kRules =
    "id: sec\nrules:\n"
    "  - id: d1\n    action: deny\n    reason: known <bad> & worse\n    match:\n      - purl: pkg:npm/evil\n"
    "  - id: h1\n    action: hide\n    match:\n      - purl: pkg:npm/meh\n"
    "  - id: m1\n    action: deny\n    malicious: true\n    match:\n      - purl: pkg:npm/mal\n"
    "  - id: sev\n    severity: 9\n    match:\n      - purl: pkg:npm/severe\n"
    "  - id: pyd\n    action: deny\n    match:\n      - purl: pkg:pypi/evil\n";

// Counts the requests a peer (a webhook target, an Artifactory) receives.
struct countingPeer {
  std::atomic<int> hits{0};
  std::string lastMethod;
  std::mutex mu;
  std::function<void(http::Request&, http::ResponseWriter&)> answer = [](http::Request&, http::ResponseWriter& w) {
    w.write_header(200);
  };
  loopbackServer server{[this](http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      lastMethod = r.method;
    }
    ++hits;
    answer(r, w);
  }};
};

struct evalCase {
  std::string name;
  std::string query;
  int status;
  std::string body;  // exact when it does not end in "*", else a prefix
  std::string ruleHeader = "", rulesetHeader = "";
};

void expectBody(const std::string& got, const std::string& want, const std::string& name) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(got.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << name;
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

TEST(AdminEval, AnswersEveryQueryForm) {
  proxyHarness h;
  ASSERT_TRUE(h.load({kRules}));
  const std::string kMissing = "Missing query parameter 'purl', 'type' and 'name', or 'path' and 'remote'\n";
  const std::vector<evalCase> cases = {
      {"no form", "", 400, kMissing},
      {"type without name", "?type=npm&version=1", 400, kMissing},
      {"allowed by the default rule", "?purl=pkg:npm/fine@1.0.0", 200,
       "{\"action\":\"allow\",\"rule_id\":\"default\",\"ruleset_id\":\"default\",\"reason\":\"Default action when no "
       "rules match\"}\n"},
      {"denied, escaped for HTML", "?purl=pkg:npm/evil@1.0.0", 403,
       "{\"error\":\"package blocked by firewall (rule \\\"d1\\\", ruleset \\\"sec\\\"): known \\u003cbad\\u003e "
       "\\u0026 worse\",\"action\":\"deny\",\"rule_id\":\"d1\",\"ruleset_id\":\"sec\",\"reason\":\"known "
       "\\u003cbad\\u003e \\u0026 worse\"}\n",
       "d1", "sec"},
      {"the purl wins over type and name", "?type=npm&name=fine&purl=pkg:npm/evil@1.0.0", 403, "{\"error\":*", "d1",
       "sec"},
      {"hidden", "?type=npm&name=meh&version=2.0.0", 200,
       "{\"action\":\"hide\",\"rule_id\":\"h1\",\"ruleset_id\":\"sec\"}\n"},
      {"malicious with no reason", "?purl=pkg:npm/mal@1.0.0", 403,
       "{\"error\":\"package blocked by firewall (rule \\\"m1\\\", ruleset \\\"sec\\\")\",\"action\":\"deny\","
       "\"rule_id\":\"m1\",\"ruleset_id\":\"sec\",\"malicious\":true}\n",
       "m1", "sec"},
      {"severity resolved to deny", "?purl=pkg:npm/severe@1.0.0", 403, "{\"error\":*", "sev", "sec"},
      // "1" is a range to npm, not a version a rule could be asked about.
      {"a version outside its ecosystem's scheme", "?purl=pkg:npm/severe@1", 400,
       "Invalid version \"1\": not a npm version\n"},
      {"a qualifier key beside a purl", "?purl=pkg:oci/app@sha256:" + std::string(64, 'a') + "&tag=", 400,
       "Invalid purl parameter: tag goes in the purl\n"},
      {"distro beside an apk purl", "?purl=pkg:apk/alpine/musl@1.2&distro=3.20", 400,
       "Invalid purl parameter: distro goes in the purl\n"},
      {"an empty qualifier by parts", "?type=oci&name=app&tag=", 400, "Invalid target parameters: tag is empty\n"},
      {"a qualifier by parts builds the target", "?type=OCI&name=app&tag=latest", 400,
       "Unsupported package type: oci\n"},
      {"no handler even when a rule denies", "?purl=pkg:pypi/evil@1.0", 400, "Unsupported package type: pypi\n"},
      {"a malformed purl", "?purl=npm/left-pad", 400, "Invalid purl parameter: *"},
      {"an empty name by parts", "?type=npm&name=", 400, "Invalid target parameters: *"},
      {"a path without remote", "?path=/artifactory/r/a/-/a-1.tgz", 400,
       "Cannot evaluate path: path needs remote, the URL of the Artifactory it is read from\n"},
  };
  for (const auto& c : cases) {
    auto r = fetch("GET", h.adminURL("/api/eval" + c.query));
    EXPECT_EQ(r.status, c.status) << c.name;
    expectBody(r.body, c.body, c.name);
    EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), c.ruleHeader) << c.name;
    EXPECT_EQ(r.header("FW-Ruleset-ID").value_or(""), c.rulesetHeader) << c.name;
    std::string type = c.status == 400 ? "text/plain; charset=utf-8" : "application/json";
    EXPECT_EQ(r.header("Content-Type").value_or(""), type) << c.name;
  }
  for (const char* method : {"HEAD", "POST", "get"}) {
    auto r = fetch(method, h.adminURL("/api/eval?purl=pkg:npm/fine@1.0.0"));
    EXPECT_EQ(r.status, 405) << method;
  }
}

// A query read in two ways (a parameter named twice, one the parser drops)
// or a purl whose dot segments a registry resolves names no one package: it
// is refused, never judged as whichever value a reader takes. A path's
// readings and their types come several at a time.
TEST(AdminEval, RefusesAQueryThatNamesNoOnePackage) {
  proxyHarness h;
  ASSERT_TRUE(h.load({kRules}));
  const struct {
    std::string query;
    int status;
  } cases[] = {
      {"?type=npm&name=fine&name=evil&version=1.0.0", 400},
      {"?type=npm&name=evil&name=fine&version=1.0.0", 400},
      {"?type=npm&name=evil&version=1.0.0&version=2.0.0", 400},
      {"?purl=pkg:npm/fine@1.0.0&purl=pkg:npm/evil@1.0.0", 400},
      {"?type=npm&name=fine&version=1.0.0&registry=a&registry=b", 400},
      {"?type=npm&name=evil;x&name=fine&version=1.0.0", 400},
      {"?type=npm&name=%zz&name=fine&version=1.0.0", 400},
      {"?purl=pkg:npm/./evil@1.0.0", 400},
      {"?purl=pkg:npm/../evil@1.0.0", 400},
      {"?purl=pkg:npm/%2E%2E/evil@1.0.0", 400},
      {"?purl=pkg:npm/evil/.@1.0.0", 400},
      {"?purl=pkg:npm/%40scope/.%2E/evil@1.0.0", 400},
      // Still read: one of each, empty pairs, and several readings.
      {"?type=npm&name=evil&version=1.0.0&&", 403},
      {"?purl=pkg:npm/%40scope/evil@1.0.0", 200},
      {"?readings=%2Ffine&readings=%2Fevil&types=%2Cnpm%2C&types=%2Cnpm%2C&registry=r", 403},
  };
  for (const auto& c : cases) {
    auto r = fetch("GET", h.adminURL("/api/eval" + c.query));
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
  }
}

// The "error" text is printed as one line by clients that read a refusal as
// text, once its quotes, backslashes and HTML-safe letters are unescaped:
// the JSON holds no other escape, while "reason" keeps the rule's exact
// text.
TEST(AdminEval, RefusalTextHoldsOnlyEscapesALineReaderUndoes) {
  proxyHarness h;
  ASSERT_TRUE(h.load({"id: sec\nrules:\n  - id: d1\n    action: deny\n"
                      "    reason: \"caf\\u00e9\\tbad\\nnews \\\"q\\\" \\\\ <b>\\r\\u2028end\\x01\\x7f\\x85.\"\n"
                      "    match:\n      - purl: pkg:npm/evil\n"}));
  auto r = fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/evil@1.0.0"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"error\":\"package blocked by firewall (rule \\\"d1\\\", ruleset \\\"sec\\\"): caf\u00e9 bad news "
            "\\\"q\\\" \\\\ \\u003cb\\u003e  end   .\",\"action\":\"deny\",\"rule_id\":\"d1\",\"ruleset_id\":\"sec\","
            "\"reason\":\"caf\u00e9\\tbad\\nnews \\\"q\\\" \\\\ \\u003cb\\u003e\\r\\u2028end\\u0001\x7f\xC2\x85.\"}\n");

  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\tb\nc\r\x01" "d\x7f", "a b c  d "},
      // Letters of every length stay; C1 controls and line separators do not.
      {"\u00e9\u20ac\U0001F600 \xC2\x85\u2028\u2029x", "\u00e9\u20ac\U0001F600    x"},
      // No UTF-8: a cut sequence, a lone continuation, an overlong form, a
      // surrogate, beyond U+10FFFF.
      {"a\xC3", "a\uFFFD"},
      {"\x80" "b", "\uFFFDb"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\"q\" \\ <&>", "\"q\" \\ <&>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalText(c.in), c.want) << c.in;
}

TEST(AdminEval, RefusalsThatBecomeReasonPhrasesStayOnOneLine) {
  proxyHarness h;
  ASSERT_TRUE(h.load({kRules}));
  for (const std::string q : {"?purl=pkg:npm%0d%0aX-Evil:%201", "?purl=pkg:n%0dpm/x@1", "?type=np%0a%0dm&name=x",
                              "?purl=pkg%00:npm/x"}) {
    auto r = fetch("GET", h.adminURL("/api/eval" + q));
    EXPECT_EQ(r.status, 400) << q;
    ASSERT_FALSE(r.body.empty()) << q;
    EXPECT_EQ(r.body.find_first_of(std::string("\r\0", 2)), std::string::npos) << q;
    EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << q;
  }
}

TEST(AdminEval, ModesChangeTheAnswerButTheAuditKeepsTheRule) {
  struct {
    std::string mode;
    int status;
    std::string action, outcome;
  } cases[] = {
      {"normal", 403, "deny", "blocked"},
      {"hide", 200, "hide", "served"},
      {"report", 200, "allow", "served"},
  };
  for (const auto& c : cases) {
    proxyHarness h;
    ASSERT_TRUE(h.load({kRules}));
    ASSERT_TRUE(h.fp->swapMode(c.mode));
    // "alice:pw", as the cache engine forwards the client's own header.
    auto r = fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/evil@1.0.0&registry=npmjs"),
                   {{"FW-Client-Authorization", "Basic YWxpY2U6cHc="}});
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_NE(r.body.find("\"action\":\"" + c.action + "\""), std::string::npos) << c.mode << r.body;
    EXPECT_EQ(r.body.find("\"error\""), c.action == "deny" ? 1u : std::string::npos) << c.mode;
    EXPECT_EQ(r.header("FW-Rule-ID").has_value(), c.action == "deny") << c.mode;

    auto entries = h.sink->entries();
    ASSERT_EQ(entries.size(), 1u) << c.mode;
    const auto& e = entries[0];
    EXPECT_EQ(e.Kind, "eval");
    EXPECT_EQ(e.Purl, "pkg:npm/evil@1.0.0");
    EXPECT_EQ(e.RuleID, "d1");
    EXPECT_EQ(e.RulesetID, "sec");
    EXPECT_EQ(e.Action, "deny");
    EXPECT_EQ(e.EnforcedAction, c.action);
    EXPECT_EQ(e.Outcome, c.outcome);
    EXPECT_EQ(e.Mode, c.mode);
    EXPECT_EQ(e.Registry, "npmjs");
    EXPECT_EQ(e.PolicyID, "default");
    EXPECT_EQ(e.User, "alice");
    EXPECT_EQ(e.HTTPStatus, 0);
    EXPECT_TRUE(e.Decisions.empty());
    EXPECT_EQ(h.meter->value("firewall_requests_total{package_type=npm,action=deny,rule_id=d1,mode=" + c.mode + "}"),
              1)
        << c.mode;
  }
}

TEST(AdminEval, AnUnreadableRequestIsRefusedWhileEnforcingPassedInReportModeAndRecorded) {
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"?purl=npm/left-pad&registry=npmjs", "Invalid purl parameter: "},
      {"?type=npm&name=", "Invalid target parameters: "},
      {"?purl=pkg:pypi/evil@1.0", "Unsupported package type: pypi"},
      {"?path=/artifactory/r/a/-/a-1.tgz", "Cannot evaluate path: "},
      {"", "Missing query parameter"},
      // A request the caller could not read, however plain its package looks.
      {"?unrecognised=%2Fleft-pad%2F-%2Fx%2Fleft-pad-1.0.0.tgz&type=npm&name=left-pad&version=1.0.0",
       "npm request not recognised"},
  };
  for (const std::string mode : {"normal", "hide", "report"}) {
    proxyHarness h;
    ASSERT_TRUE(h.load({kRules}));
    ASSERT_TRUE(h.fp->swapMode(mode));
    for (const auto& [query, reason] : unreadable) {
      SCOPED_TRACE(mode + " " + query);
      auto r = fetch("GET", h.adminURL("/api/eval" + query));
      // The reason is the client's refusal text: it repeats no file name.
      EXPECT_EQ(r.body.find("left-pad-1.0.0"), std::string::npos) << r.body;
      if (mode != "report") {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind(reason, 0), 0u) << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(r.body.rfind("{\"action\":\"allow\",\"reason\":\"request could not be evaluated: " + reason, 0), 0u)
          << r.body;
      EXPECT_FALSE(r.header("FW-Rule-ID").has_value());
    }
    // Recorded either way: the caller refuses its client on this answer
    // and keeps no audit of its own.
    const bool report = mode == "report";
    auto entries = h.sink->entries();
    ASSERT_EQ(entries.size(), unreadable.size()) << mode;
    for (const auto& e : entries) {
      EXPECT_EQ(e.Kind, "eval");
      EXPECT_EQ(e.Action, "deny");
      EXPECT_EQ(e.EnforcedAction, report ? "allow" : "deny");
      EXPECT_EQ(e.Outcome, report ? "served" : "blocked");
      EXPECT_EQ(e.Mode, mode);
      EXPECT_EQ(e.BlockReason, "unreadable_request");
    }
    EXPECT_EQ(entries[0].Purl, "npm/left-pad");
    EXPECT_EQ(entries[0].Registry, "npmjs");
  }
}

TEST(AdminEval, DefaultDenyAndRefusedAuditEntries) {
  auto cfg = testProxyConfig();
  cfg.Policy.DefaultAction = "deny";
  proxyHarness h(cfg, {}, {}, AuditFailurePolicy::AuditFailClosed);
  ASSERT_TRUE(h.load({kRules}));
  auto r = fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/unknown@1.0.0"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), "default");
  EXPECT_EQ(r.header("FW-Ruleset-ID").value_or(""), "default");
  EXPECT_EQ(r.body,
            "{\"error\":\"package blocked by firewall (rule \\\"default\\\", ruleset \\\"default\\\"): Default action "
            "when no rules match\",\"action\":\"deny\",\"rule_id\":\"default\",\"ruleset_id\":\"default\",\"reason\":"
            "\"Default action when no rules match\"}\n");

  h.sink->failWrites = true;
  r = fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/unknown@1.0.0"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Service unavailable\n");
}

TEST(AdminEval, RuleHeadersOnlyForDenyRulesWithIds) {
  struct {
    std::string action, id, rulesetID, wantRule, wantRuleset;
  } cases[] = {
      {"deny", "r", "rs", "r", "rs"},
      {"deny", "r", "", "r", ""},
      {"deny", "", "rs", "old", "rs"},
      {"hide", "r", "rs", "old", "old"},
      {"allow", "r", "rs", "old", "old"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.set("FW-Rule-ID", "old");
    h.set("FW-Ruleset-ID", "old");
    model::Rule rule;
    rule.Action = c.action;
    rule.ID = c.id;
    rule.RulesetID = c.rulesetID;
    setRuleHeaders(h, &rule);
    EXPECT_EQ(h.get("FW-Rule-ID"), c.wantRule) << c.action << c.id << c.rulesetID;
    EXPECT_EQ(h.get("FW-Ruleset-ID"), c.wantRuleset.empty() ? "old" : c.wantRuleset) << c.action;
  }
  http::Headers none;
  setRuleHeaders(none, nullptr);
  EXPECT_TRUE(none.empty());
}

TEST(AdminEval, StoragePathsAskOnlyConfiguredArtifactories) {
  countingPeer artifactory;
  artifactory.answer = [](http::Request& r, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write(r.path.ends_with("/pypi-remote") ? "{\"packageType\":\"pypi\"}" : "{\"packageType\":\"npm\"}");
  };
  std::string remote = artifactory.server.url();
  proxySettings s;
  s.KnownArtifactoryRemotes = {remote};
  proxyHarness h(testProxyConfig(), s);
  ASSERT_TRUE(h.load({kRules}));

  auto eval = [&](const std::string& path, const std::string& remoteURL) {
    return fetch("GET", h.adminURL("/api/eval?path=" + path + "&remote=" + remoteURL));
  };
  // Unknown remotes are refused before anything is sent to them. The cache
  // hands the text to its client: it names no address of the remote.
  auto r = eval("/artifactory/npm-remote/evil/-/evil-1.0.0.tgz", "http://127.0.0.1:1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Cannot evaluate path: the remote is not an Artifactory this firewall is configured for\n");
  r = eval("/artifactory/npm-remote/evil/-/evil-1.0.0.tgz", "http://user@127.0.0.1:1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Cannot evaluate path: the remote is not the URL of an Artifactory\n");
  EXPECT_EQ(artifactory.hits, 0);

  r = eval("/artifactory/npm-remote/evil/-/evil-1.0.0.tgz", remote + "/artifactory/");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), "d1");
  EXPECT_EQ(artifactory.hits, 1);
  r = eval("/artifactory/npm-remote/fine/-/fine-2.0.0.tgz", remote);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(artifactory.hits, 1);  // the type is cached

  struct {
    std::string path, body;
  } refusals[] = {
      {"/api/storage/x", "Cannot evaluate path: \"/api/storage/x\" is not a file below /artifactory/<repo>/\n"},
      {"/artifactory/pypi-remote/x/-/x-1.tgz",
       "Cannot evaluate path: repository pypi-remote is pypi, which this firewall does not serve\n"},
      {"/artifactory/npm-remote/README.md", "Cannot evaluate path: /README.md is not a npm package file\n"},
  };
  for (const auto& c : refusals) {
    r = eval(c.path, remote);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(AdminRule, ShowAndSwitchRules) {
  countingPeer hook;
  proxySettings s;
  s.Webhook.URL = hook.server.url("/purge");
  auto cfg = testProxyConfig();
  // The definition's own disabled rule stays disabled whatever PATCH does
  // to other rules.
  cfg.Policy.DisabledRules = {model::RuleRef{{"sec", 0}, "h1", 0}};
  proxyHarness h(cfg, s);

  auto patch = [&](const std::string& path, const std::string& body) {
    return fetch("PATCH", h.adminURL(path), kJSON, body);
  };
  // Without a policy, PATCH is 503 whatever the body.
  EXPECT_EQ(patch("/api/rulesets/sec/rules/d1", "nonsense").status, 503);
  ASSERT_TRUE(h.load({kRules}));

  auto r = fetch("GET", h.adminURL("/api/rulesets/sec/rules/sev"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body.substr(0, 12), "{\"id\":\"sev\",");
  EXPECT_NE(r.body.find("\"action\":\"deny\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.substr(r.body.size() - 18), "\"disabled\":false}\n");
  r = fetch("GET", h.adminURL("/api/rulesets/sec/rules/d1"));
  EXPECT_NE(r.body.find("known \\u003cbad\\u003e \\u0026 worse"), std::string::npos) << r.body;
  for (const char* missing : {"/api/rulesets/sec/rules/nope", "/api/rulesets/other/rules/d1"}) {
    r = fetch("GET", h.adminURL(missing));
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "Rule was not found\n");
  }

  auto evalStatus = [&](const std::string& name) {
    return fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/" + name + "@1.0.0")).status;
  };
  struct {
    std::string body;
    int status;
    bool wantDisabled;
    int wantEval;
  } steps[] = {
      {"{\"disabled\":true}", 200, true, 200},
      {"{\"Disabled\":true}  trailing text is not read", 200, true, 200},
      {"{}", 200, false, 403},
      {"{\"disabled\":true,\"disabled\":false}", 200, false, 403},
      {"{\"DISABLED\":true,\"id\":\"ignored\",\"priority\":3,\"match\":[{\"purl\":\"pkg:npm/x\"}]}", 200, true, 200},
      // Names match in any case and the last one given wins, wherever the
      // same spelling appeared before.
      {"{\"Disabled\":true,\"disabled\":true,\"Disabled\":false}", 200, false, 403},
      {"{\"disabled\":false,\"DISABLED\":false,\"disabled\":true}", 200, true, 200},
      {"{\"disabled\":null}", 200, false, 403},
  };
  for (const auto& step : steps) {
    r = patch("/api/rulesets/sec/rules/d1", step.body);
    EXPECT_EQ(r.status, step.status) << step.body;
    EXPECT_NE(r.body.find(step.wantDisabled ? "\"disabled\":true" : "\"disabled\":false"), std::string::npos)
        << step.body << r.body;
    EXPECT_EQ(evalStatus("evil"), step.wantEval) << step.body;
    // h1 stays disabled by the definition: meh is allowed throughout.
    EXPECT_EQ(fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/meh@1.0.0")).body.find("\"hide\""), std::string::npos);
  }
  {
    // Back at the rule's own state: no override is kept.
    std::lock_guard l(h.fp->policyMu);
    EXPECT_TRUE(!h.fp->policies.overrides || h.fp->policies.overrides->empty());
  }
  EXPECT_TRUE(h.logs->has("rule disabled status changed"));
  EXPECT_TRUE(h.logs->has("rule disabled status already as requested"));

  std::string longValue = "{\"reason\":\"" + std::string(1100, 'x') + "\",\"disabled\":true}";
  for (const std::string& bad : {std::string("{\"bogus\":1}"), std::string("{\"disabled\":\"yes\"}"), longValue,
                                std::string("not json"), std::string("[]"), std::string("[1,{\"disabled\":true},[2]]"), std::string(""),
                                std::string("{\"match\":[{\"nope\":1}]}"), std::string("{\"priority\":\"high\"}")}) {
    r = patch("/api/rulesets/sec/rules/d1", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(r.body, "invalid request body\n") << bad.substr(0, 40);
  }
  EXPECT_EQ(patch("/api/rulesets/sec/rules/nope", "{\"disabled\":true}").status, 404);
  EXPECT_EQ(fetch("DELETE", h.adminURL("/api/rulesets/sec/rules/d1")).status, 405);
  // Switching rules never sends the webhook.
  EXPECT_EQ(hook.hits, 0);
}

TEST(AdminMode, ShowAndChangeTheMode) {
  countingPeer hook;
  proxySettings s;
  s.Webhook.URL = hook.server.url("/purge");
  s.Webhook.Method = "PURGE";
  proxyHarness h(testProxyConfig(), s);

  // Showing the mode needs no policy.
  auto r = fetch("GET", h.adminURL("/api/mode"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"mode\":\"normal\"}\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");

  struct {
    std::string body;
    int status;
    std::string answer;
    int hooks;
  } steps[] = {
      {"{\"mode\":\"hide\"}", 200, "{\"mode\":\"hide\"}\n", 1},
      {"{\"mode\":\"hide\"}", 200, "{\"mode\":\"hide\"}\n", 1},
      {"{\"Mode\":\"report\"}", 200, "{\"mode\":\"report\"}\n", 2},
      {"{}", 400, "unknown mode \"\" (expected one of: normal, hide, report)\n", 2},
      {"{\"mode\":\"HIDE\"}", 400, "unknown mode \"HIDE\" (expected one of: normal, hide, report)\n", 2},
      {"{\"mode\":\"a\\r\\nb\"}", 400, "unknown mode \"a\\r\\nb\" (expected one of: normal, hide, report)\n", 2},
      {"{\"mode\":1}", 400, "invalid request body\n", 2},
      {"{\"mode\":\"normal\",\"extra\":true}", 400, "invalid request body\n", 2},
      {"{\"mode\":\"normal\"}", 200, "{\"mode\":\"normal\"}\n", 3},
  };
  for (const auto& step : steps) {
    r = fetch("POST", h.adminURL("/api/mode"), kJSON, step.body);
    EXPECT_EQ(r.status, step.status) << step.body;
    EXPECT_EQ(r.body, step.answer) << step.body;
    // The webhook is sent before the answer is written.
    EXPECT_EQ(hook.hits, step.hooks) << step.body;
  }
  EXPECT_EQ(hook.lastMethod, "PURGE");
  EXPECT_EQ(fetch("GET", h.adminURL("/api/mode")).body, "{\"mode\":\"normal\"}\n");
  EXPECT_EQ(fetch("PUT", h.adminURL("/api/mode"), kJSON, "{}").status, 405);
  EXPECT_TRUE(h.logs->has("firewall mode changed"));
  EXPECT_TRUE(h.logs->has("firewall mode already as requested"));
}

TEST(AdminUpdate, SyncsThenAnnounces) {
  countingPeer hook;
  proxySettings s;
  s.Webhook.URL = hook.server.url("/purge");
  std::atomic<int> syncs{0};
  std::atomic<bool> failing{false};
  proxyHarness h(testProxyConfig(), s, [&](std::stop_token) -> Status {
    ++syncs;
    if (failing) return fail("fetching from origin: boom");
    return ok();
  });

  auto r = fetch("POST", h.adminURL("/api/update"), kJSON);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(hook.hits, 1);  // even when nothing changed

  failing = true;
  r = fetch("POST", h.adminURL("/api/update"), kJSON);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "sync failed: fetching from origin: boom\n");
  EXPECT_EQ(hook.hits, 1);
  EXPECT_TRUE(h.logs->has("ruleset update failed"));

  // Only POST starts a sync: a link or an image in a page cannot.
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
    EXPECT_EQ(fetch(method, h.adminURL("/api/update")).status, 405) << method;
  }
  EXPECT_EQ(syncs, 2);
}

TEST(AdminGuard, ChangesNeedJSONAndTheTokenWhenOneIsSet) {
  std::atomic<int> syncs{0};
  auto sync = [&](std::stop_token) -> Status {
    ++syncs;
    return ok();
  };
  {
    proxyHarness h(testProxyConfig(), {}, sync);
    ASSERT_TRUE(h.load({kRules}));
    struct {
      std::vector<HttpHeader> headers;
      int status;
    } types[] = {
        {{}, 415},
        {{{"Content-Type", "text/plain"}}, 415},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {{{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
        {{{"Content-Type", "application/json-seq"}}, 415},
        {{{"Content-Type", "Application/JSON; charset=utf-8"}}, 200},
    };
    for (const auto& t : types) {
      EXPECT_EQ(fetch("POST", h.adminURL("/api/mode"), t.headers, "{\"mode\":\"hide\"}").status, t.status);
      EXPECT_EQ(fetch("PATCH", h.adminURL("/api/rulesets/sec/rules/d1"), t.headers, "{}").status, t.status);
      EXPECT_EQ(fetch("POST", h.adminURL("/api/update"), t.headers).status, t.status);
    }
    EXPECT_EQ(syncs, 1);
  }
  {
    proxySettings s;
    s.AdminToken = "s3cret";
    s.AdminTokenRequired = true;
    proxyHarness h(testProxyConfig(), s, sync);
    ASSERT_TRUE(h.load({kRules}));
    struct {
      std::string auth;
      int status;
    } tokens[] = {{"", 401}, {"Bearer wrong", 401}, {"Basic czNjcmV0", 401}, {"Bearer s3cret", 200},
                  {"bearer s3cret", 200}};
    for (const auto& t : tokens) {
      std::vector<HttpHeader> hs = kJSON;
      if (!t.auth.empty()) hs.push_back({"Authorization", t.auth});
      auto r = fetch("GET", h.adminURL("/api/mode"), hs);
      EXPECT_EQ(r.status, t.status) << t.auth;
      if (t.status == 401) {
        EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Bearer");
      }
      EXPECT_EQ(fetch("POST", h.adminURL("/api/mode"), hs, "{\"mode\":\"hide\"}").status, t.status) << t.auth;
      EXPECT_EQ(fetch("GET", h.adminURL("/api/rulesets/sec/rules/d1"), hs).status, t.status) << t.auth;
    }
    // The generated programs call the evaluation endpoint as they always did.
    EXPECT_EQ(fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/fine@1.0.0")).status, 200);
  }
  {
    // No token on a listener reachable from other hosts: nothing changes.
    auto cfg = testProxyConfig();
    cfg.APIAddress = "0.0.0.0:6090";
    proxyHarness h(cfg, {}, sync);
    ASSERT_TRUE(h.load({kRules}));
    // The harness listens on a port of its own; the Host names the
    // configured listener.
    std::vector<HttpHeader> json = kJSON;
    json.push_back({"Host", "127.0.0.1:6090"});
    EXPECT_EQ(fetch("POST", h.adminURL("/api/mode"), json, "{\"mode\":\"hide\"}").status, 403);
    EXPECT_EQ(fetch("POST", h.adminURL("/api/update"), json).status, 403);
    EXPECT_EQ(fetch("GET", h.adminURL("/api/mode"), {{"Host", "127.0.0.1:6090"}}).status, 200);
    EXPECT_EQ(fetch("GET", h.adminURL("/api/eval?purl=pkg:npm/fine@1.0.0")).status, 200);
    EXPECT_EQ(h.fp->mode(), "normal");
  }
  EXPECT_EQ(syncs, 1);
}

TEST(AdminGuard, NonLoopbackAdminAddressesNeedATokenSetting) {
  const std::string noToken = " is not a loopback address: set api_token_env to the environment variable holding "
                              "the admin token";
  // A listener binds an address: a name is refused before it could be bound.
  const std::string name = ": the host must be an IP address (such as 127.0.0.1), not a name";
  struct {
    std::string address, tokenEnv;
    bool valid;
    std::string why;  // the message after the quoted address
  } cases[] = {
      {"127.0.0.1:6090", "", true, ""},   {"127.8.9.10:1", "", true, ""},  {"[::1]:6090", "", true, ""},
      {"", "", true, ""},                 {"localhost:6090", "", false, name},
      {"0.0.0.0:6090", "", false, noToken}, {":6090", "", false, noToken}, {"[::]:6090", "", false, noToken},
      {"10.1.2.3:6090", "", false, noToken}, {"127.0.0.1.evil:1", "", false, name},
      {"0.0.0.0:6090", "FW_ADMIN_TOKEN", true, ""},
  };
  for (const auto& c : cases) {
    FirewallConfig cfg = DefaultConfig();
    cfg.APIAddress = c.address;
    cfg.APITokenEnv = c.tokenEnv;
    auto st = cfg.ValidateEmbedded();
    EXPECT_EQ(static_cast<bool>(st), c.valid) << c.address << (st ? "" : ": " + st.error().message());
    if (!c.valid && !st) {
      EXPECT_EQ(st.error().message(), "api_address " + quote(c.address) + c.why);
    }
  }

  FirewallConfig cfg = DefaultConfig();
  EXPECT_EQ(*adminToken(cfg), "");
  cfg.APITokenEnv = "HARBELL_TEST_ADMIN_TOKEN_UNSET";
  ::unsetenv("HARBELL_TEST_ADMIN_TOKEN_UNSET");
  EXPECT_EQ(adminToken(cfg).error().message(),
            "api_token_env names \"HARBELL_TEST_ADMIN_TOKEN_UNSET\", which is unset or empty");
  ::setenv("HARBELL_TEST_ADMIN_TOKEN_SET", "tok", 1);
  cfg.APITokenEnv = "HARBELL_TEST_ADMIN_TOKEN_SET";
  EXPECT_EQ(*adminToken(cfg), "tok");
  proxySettings set = newProxySettings(cfg, nullptr);
  EXPECT_EQ(set.AdminToken, "tok");
  EXPECT_TRUE(set.AdminTokenRequired);

  // A token that is asked for but could not be read keeps the routes shut.
  cfg.APITokenEnv = "HARBELL_TEST_ADMIN_TOKEN_UNSET";
  proxySettings unread = newProxySettings(cfg, nullptr);
  EXPECT_TRUE(unread.AdminTokenRequired);
  EXPECT_EQ(unread.AdminToken, "");
  proxyHarness h(testProxyConfig(), unread);
  for (const std::string auth : {"", "Bearer ", "Bearer x"}) {
    std::vector<HttpHeader> hs = kJSON;
    if (!auth.empty()) hs.push_back({"Authorization", auth});
    EXPECT_EQ(fetch("POST", h.adminURL("/api/mode"), hs, "{\"mode\":\"hide\"}").status, 401) << auth;
  }
  EXPECT_EQ(h.fp->mode(), "normal");
}

TEST(AdminAccess, QueriesAndAnswerForms) {
  auto q = parseQuery("a=1&b=&c&a=2&bad=%zz&semi=1;x=2&plus=a+b&enc=%41%2f&&=v");
  EXPECT_EQ(q, (QueryValues{{"a", "1"}, {"b", ""}, {"c", ""}, {"a", "2"}, {"plus", "a b"}, {"enc", "A/"}, {"", "v"}}));
  EXPECT_TRUE(queryHas(q, "c"));
  EXPECT_FALSE(queryHas(q, "bad"));
  EXPECT_EQ(queryGet(q, "a"), "1");
  EXPECT_EQ(queryGet(q, "zz"), "");

  EXPECT_EQ(adminJSON("{\"a\":\"<x> & \xe2\x80\xa8\xe2\x80\xa9\xe2\x82\xac\"}"),
            "{\"a\":\"\\u003cx\\u003e \\u0026 \\u2028\\u2029\xe2\x82\xac\"}\n");

  for (const auto& [address, host] : std::vector<std::pair<std::string, std::string>>{
           {"[::1]:6090", "::1"}, {"127.0.0.1:1", "127.0.0.1"}, {":6090", ""}, {"host", "host"}, {"::1", "::1"}}) {
    EXPECT_EQ(listenHost(address), host) << address;
  }
}

TEST(AdminAccess, HostMustNameTheListener) {
  struct Case {
    const char* host;
    const char* listen;
    bool ok;
  } cases[] = {
      {"127.0.0.1:6090", "127.0.0.1:6090", true},
      {"localhost:6090", "127.0.0.1:6090", true},
      {"LOCALHOST.:6090", "127.0.0.1:6090", true},
      {"[::1]:6090", "127.0.0.1:6090", true},
      {"[::1]:6090", "[::1]:6090", true},
      {"10.0.0.5:6090", "0.0.0.0:6090", true},
      {"127.0.0.1", "127.0.0.1:80", true},
      {"127.0.0.1:5", "127.0.0.1:0", true},
      // A rebound name, another port, and forms that are no authority.
      {"attacker.example:6090", "127.0.0.1:6090", false},
      {"attacker.example", "127.0.0.1:80", false},
      {"127.0.0.1.attacker.example:6090", "127.0.0.1:6090", false},
      {"127.0.0.1:6091", "127.0.0.1:6090", false},
      {"127.0.0.1", "127.0.0.1:6090", false},
      {"127.0.0.1:", "127.0.0.1:6090", false},
      {"127.0.0.1:60x90", "127.0.0.1:6090", false},
      {"[::1", "127.0.0.1:6090", false},
      {"", "127.0.0.1:6090", false},
      {"fw.internal:6090", "10.0.0.5:6090", false},
      {"10.0.0.6:6090", "10.0.0.5:6090", false},
      {"10.0.0.5:6090", "10.0.0.5:6090", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hostNamesListener(c.host, c.listen), c.ok) << c.host << " on " << c.listen;
}

TEST(AdminAccess, ARequestForAnotherHostChangesNothing) {
  proxyHarness h;
  std::vector<HttpHeader> hs = kJSON;
  hs.push_back({"Host", "attacker.example"});
  auto r = fetch("POST", h.adminURL("/api/mode"), hs, "{\"mode\":\"report\"}");
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(h.fp->mode(), "normal");
  EXPECT_EQ(fetch("GET", h.adminURL("/api/mode"), hs).status, 421);
  // The evaluation endpoint the cache's programs call answers whatever the
  // Host.
  EXPECT_NE(fetch("GET", h.adminURL("/api/eval?type=npm&name=x&version=1"), hs).status, 421);
  EXPECT_EQ(fetch("POST", h.adminURL("/api/mode"), kJSON, "{\"mode\":\"report\"}").status, 200);
}


// A handler that dates the versions the evaluation names from a table per
// remote, as a resolver would, and records what it was asked.
class datingHandler : public testing::testHandler, public VersionPublishTime {
 public:
  enum class kind { time, noWindow, notHeld, undatable, blocks };
  struct answer {
    kind held = kind::notHeld;
    kind fetched = kind::undatable;
    std::chrono::system_clock::time_point at{};
  };
  std::map<std::string, answer> byRemote;
  // Called on the thread of each look-up upstream.
  std::function<void()> onFetch;

  Result<PublishTimeAnswer> PublishTimeOf(const VersionDownload& d, FirewallRequestContext& ctx,
                                          DateLookup lookup) const override {
    if (lookup == DateLookup::kFetch && onFetch) onFetch();
    {
      std::lock_guard l(mu_);
      calls_.push_back(fmt::format("{} {} {} {}/{}@{}", lookup == DateLookup::kHeld ? "held" : "fetch",
                                   ctx.RemoteURL, d.RemotePath, d.Package.Namespace, d.Package.Name,
                                   d.Package.Version));
    }
    auto it = byRemote.find(ctx.RemoteURL);
    const answer a = it == byRemote.end() ? answer{} : it->second;
    switch (lookup == DateLookup::kHeld ? a.held : a.fetched) {
      case kind::time: return PublishTimeAnswer{a.at, true};
      case kind::noWindow: return PublishTimeAnswer{};
      case kind::notHeld: return fail(Error(ErrPublishTimeNotHeld));
      case kind::undatable: break;
      case kind::blocks: {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return released_; });
        break;
      }
    }
    return fail(errorf("no publish time for {}", d.Package.Name));
  }

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> calls_;
  bool released_ = false;
};

const std::string kWindowRules =
    "id: sec\nrules:\n"
    "  - id: q7\n    action: allow\n    quarantine_days: 7\n    match:\n      - purl: pkg:npm/young\n"
    "  - id: d1\n    action: deny\n    quarantine_days: 7\n    match:\n      - purl: pkg:npm/evil\n";

struct datedHarness {
  std::shared_ptr<datingHandler> dater = std::make_shared<datingHandler>();
  proxyHarness h{testProxyConfig(), {}, {}, AuditFailurePolicy::AuditFailOpen, {{"npm", dater}}};

  explicit datedHarness(std::map<std::string, datingHandler::answer> answers, std::string mode = "normal") {
    dater->byRemote = std::move(answers);
    EXPECT_TRUE(h.load({kWindowRules}));
    EXPECT_TRUE(h.fp->swapMode(mode));
    RegistryConfig one, two;
    one.Name = two.Name = "reg";
    one.RemoteURL = "http://one.example/base/";
    two.RemoteURL = "http://two.example";
    h.fp->hostRemotes.store(integratedRemotes::From({one, two}));
  }
};

// A download named by version is dated as the request path dates its file:
// held times answer at once, otherwise each remote of the registry is asked
// in turn; a quarantined version and one no remote dates are refused, with
// the reason in the answer and in the audit entry.
TEST(AdminEval, DatesADownloadThroughTheRegistrysRemotes) {
  using kind = datingHandler::kind;
  const auto now = std::chrono::system_clock::now();
  const auto young = now - std::chrono::hours(24), old = now - std::chrono::hours(24 * 400);
  const std::string heldOne = "held http://one.example/base/ /base /young@1.0.0";
  const std::string heldTwo = "held http://two.example  /young@1.0.0";
  const std::string fetchOne = "fetch http://one.example/base/ /base /young@1.0.0";
  const std::string fetchTwo = "fetch http://two.example  /young@1.0.0";
  const std::string kUnknown = "quarantined: publish time unknown";
  const std::string kYoung = "quarantined: published " + formatDecisionTime(young) +
                             ", inside a quarantine window of 7 days";
  struct Case {
    std::string name;
    std::map<std::string, datingHandler::answer> answers;
    std::string query = "?type=npm&name=young&version=1.0.0&registry=reg";
    std::string mode = "normal";
    int status;
    std::string reason;  // the refusal's reason; empty when it passes
    std::string blockReason;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {.name = "a held young time refuses with no look-up", .answers = {{"http://one.example/base/", {kind::time, kind::undatable, young}}},
       .status = 403, .reason = kYoung, .calls = {heldOne}},
      {.name = "a held old time passes", .answers = {{"http://one.example/base/", {kind::time, kind::undatable, old}}},
       .status = 200, .calls = {heldOne}},
      {.name = "no window asks nothing more", .answers = {{"http://one.example/base/", {kind::noWindow}}}, .status = 200,
       .calls = {heldOne}},
      {.name = "a look-up through the first remote finds it young",
       .answers = {{"http://one.example/base/", {kind::notHeld, kind::time, young}}}, .status = 403, .reason = kYoung,
       .calls = {heldOne, heldTwo, fetchOne}},
      {.name = "the second remote dates what the first cannot",
       .answers = {{"http://one.example/base/", {kind::notHeld, kind::undatable}},
        {"http://two.example", {kind::notHeld, kind::time, old}}},
       .status = 200, .calls = {heldOne, heldTwo, fetchOne, fetchTwo}},
      {.name = "no remote dates it", .answers = {}, .status = 403, .reason = kUnknown, .blockReason = "invalid_publish_time",
       .calls = {heldOne, heldTwo, fetchOne, fetchTwo}},
      {.name = "a handler that cannot date at all refuses at once",
       .answers = {{"http://one.example/base/", {kind::undatable}}}, .status = 403, .reason = kUnknown,
       .blockReason = "invalid_publish_time", .calls = {heldOne}},
      {.name = "a registry without remotes is dated through none",
       .answers = {}, .query = "?type=npm&name=young&version=1.0.0&registry=other", .status = 403, .reason = kUnknown,
       .blockReason = "invalid_publish_time", .calls = {"held   /young@1.0.0", "fetch   /young@1.0.0"}},
      {.name = "a version the rules deny is not dated", .answers = {}, .query = "?type=npm&name=evil&version=1.0.0&registry=reg",
       .status = 403, .calls = {}},
      {.name = "report mode dates nothing", .answers = {}, .mode = "report", .status = 200, .calls = {}},
      {.name = "a package without a version is not dated", .answers = {}, .query = "?type=npm&name=young&registry=reg",
       .status = 200, .calls = {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    datedHarness d(c.answers, c.mode);
    auto r = fetch("GET", d.h.adminURL("/api/eval" + c.query));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(d.dater->calls(), c.calls);
    auto entries = d.h.sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.Kind, "eval");
    EXPECT_EQ(e.BlockReason, c.blockReason);
    if (c.reason.empty()) {
      EXPECT_EQ(r.body.find("quarantined"), std::string::npos) << r.body;
      EXPECT_TRUE(e.Decisions.empty());
      continue;
    }
    EXPECT_EQ(r.body.rfind("{\"error\":\"package blocked by firewall (rule \\\"q7\\\", ruleset \\\"sec\\\"): " +
                               c.reason + "\",\"action\":\"deny\",",
                           0),
              0u)
        << r.body;
    EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), "q7");
    EXPECT_EQ(e.Outcome, "blocked");
    EXPECT_EQ(e.Purl, "pkg:npm/young@1.0.0");
    EXPECT_EQ(e.RuleID, "q7");
    if (c.blockReason.empty()) {
      ASSERT_EQ(e.Decisions.size(), 1u);
      EXPECT_EQ(e.Decisions[0].Purl, "pkg:npm/young@1.0.0");
      EXPECT_EQ(e.Decisions[0].Effect, "quarantined");
      EXPECT_EQ(e.Decisions[0].PublishedAt, formatDecisionTime(young));
    } else {
      EXPECT_TRUE(e.Decisions.empty());
    }
  }
}

// A logger of info lines and above, as a firewall serves by default.
log::Logger infoLogger() { return log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kInfo)); }

// The evaluation is answered on the admin server's I/O thread only when it
// cannot wait: a short GET naming a package it reads, of a type that dates no
// download, for an audit sink that never waits, with no reconfiguration
// under way and no debug lines to write. Every other request goes to a
// worker.
TEST(AdminEval, IsAnsweredInlineOnlyWhenItCannotWait) {
  proxyHarness h;
  ASSERT_TRUE(h.load({kRules}));
  datedHarness dated({});
  h.fp->logger = infoLogger();
  dated.h.fp->logger = infoLogger();
  const std::string longName(1100, 'a');
  struct Case {
    std::string name;
    proxyHarness* harness;
    std::string method, target;
    bool answers;
  } cases[] = {
      {"a purl", &h, "GET", "/api/eval?purl=pkg:npm/fine@1.0.0&registry=r", true},
      {"a purl in other letter case", &h, "GET", "/api/eval?purl=pkg:NPM/fine@1.0.0", true},
      {"type and name", &h, "GET", "/api/eval?type=npm&name=fine&version=1.0.0", true},
      {"another method", &h, "POST", "/api/eval?purl=pkg:npm/fine@1.0.0", false},
      // A reading the handler refuses is logged, and any number may be sent.
      {"readings of a type without dating", &h, "GET", "/api/eval?readings=/fine/-/fine-1.0.0.tgz&types=npm&purl=pkg:npm/fine@1.0.0", false},
      {"a reading refused", &h, "GET", "/api/eval?purl=pkg:npm/fine@1.0.0&readings=/-/nope&types=npm", false},
      {"a long request", &h, "GET", "/api/eval?purl=pkg:npm/" + longName + "@1.0.0", false},
      {"a type that dates its downloads", &dated.h, "GET", "/api/eval?purl=pkg:npm/young@1.0.0&registry=reg", false},
      {"readings that may be of a dating type", &h, "GET", "/api/eval?readings=/x&types=npm,pypi&purl=pkg:npm/fine@1.0.0", false},
      {"a repository path", &h, "GET", "/api/eval?path=/artifactory/r/a/-/a-1.tgz&remote=http://a.example/artifactory", false},
      {"a type without a handler", &h, "GET", "/api/eval?purl=pkg:pypi/evil@1.0", false},
      {"a malformed purl", &h, "GET", "/api/eval?purl=npm/left-pad", false},
      {"a version outside the scheme", &h, "GET", "/api/eval?purl=pkg:npm/severe@1", false},
      {"a parameter named twice", &h, "GET", "/api/eval?purl=pkg:npm/fine@1.0.0&purl=pkg:npm/evil@1.0.0", false},
      {"nothing named", &h, "GET", "/api/eval", false},
      {"unrecognised", &h, "GET", "/api/eval?unrecognised=1&type=npm", false},
      {"another route", &h, "GET", "/api/mode", false},
      {"no route", &h, "GET", "/elsewhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::InlineCheck* check = http::inline_check_of(c.harness->fp->adminHandler());
    ASSERT_NE(check, nullptr);
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    auto q = c.target.find('?');
    r.path = c.target.substr(0, q);
    if (q != std::string::npos) r.query = c.target.substr(q + 1);
    EXPECT_EQ((*check)(r), c.answers);
  }
  // An audit sink that may wait sends every evaluation to a worker.
  struct waitingSink : testing::memorySink {
    bool writesAtOnce() const override { return false; }
  };
  h.fp->auditLogger = std::make_shared<AuditLogger>(std::make_shared<waitingSink>(), std::nullopt, nullptr,
                                                    AuditFailurePolicy::AuditFailOpen);
  http::Request r;
  r.method = "GET";
  r.path = "/api/eval";
  r.query = "purl=pkg:npm/fine@1.0.0";
  EXPECT_FALSE((*http::inline_check_of(h.fp->adminHandler()))(r));

  // Debug lines send it to a worker as well. A reconfiguration does not:
  // the state every answer reads is taken without waiting for it.
  proxyHarness quiet;
  ASSERT_TRUE(quiet.load({kRules}));
  quiet.fp->logger = infoLogger();
  const http::InlineCheck* check = http::inline_check_of(quiet.fp->adminHandler());
  ASSERT_NE(check, nullptr);
  r.target = "/api/eval?" + r.query;
  EXPECT_TRUE((*check)(r));
  bool during = false;
  quiet.fp->commit([&] { during = (*check)(r); });
  EXPECT_TRUE(during);
  EXPECT_TRUE((*check)(r));
  quiet.fp->logger = log::Logger(quiet.logs);
  EXPECT_FALSE((*check)(r));
}

// The check's readings of a query and a purl are taken by the handler that
// follows it on the same thread only for the same texts (and registry):
// whatever the check read last, the handler judges and records what its own
// request names.
TEST(AdminEval, TheHandlerJudgesItsOwnRequestWhateverTheCheckReadBefore) {
  proxyHarness h;
  ASSERT_TRUE(h.load({kRules}));
  h.fp->logger = infoLogger();
  const http::InlineCheck* check = http::inline_check_of(h.fp->adminHandler());
  ASSERT_NE(check, nullptr);
  auto request = [](const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/eval";
    r.query = query;
    r.target = r.path + "?" + query;
    return r;
  };
  struct Case {
    std::string checked, served;
    int status;
    std::string purl, registry;
  } cases[] = {
      {"purl=pkg:npm/fine@1.0.0&registry=a", "purl=pkg:npm/fine@1.0.0&registry=a", 200, "pkg:npm/fine@1.0.0", "a"},
      {"purl=pkg:npm/evil@1.0.0&registry=a", "purl=pkg:npm/fine@1.0.0&registry=a", 200, "pkg:npm/fine@1.0.0", "a"},
      {"purl=pkg:npm/fine@1.0.0&registry=a", "purl=pkg:npm/evil@1.0.0&registry=a", 403, "pkg:npm/evil@1.0.0", "a"},
      {"purl=pkg:npm/fine@1.0.0&registry=a", "purl=pkg:npm/fine@1.0.0&registry=b", 200, "pkg:npm/fine@1.0.0", "b"},
      {"purl=pkg:npm/fine@1.0.0", "purl=pkg:npm/fine@1.0.0", 200, "pkg:npm/fine@1.0.0", ""},
      {"type=npm&name=fine&version=1.0.0&registry=a", "type=npm&name=fine&version=1.0.0&registry=a", 200,
       "pkg:npm/fine@1.0.0", "a"},
      {"type=npm&name=evil&version=1.0.0&registry=a", "type=npm&name=fine&version=1.0.0&registry=a", 200,
       "pkg:npm/fine@1.0.0", "a"},
      {"type=npm&name=fine&version=1.0.0&registry=a", "type=npm&name=evil&version=1.0.0&registry=a", 403,
       "pkg:npm/evil@1.0.0", "a"},
      {"type=npm&name=fine&version=1.0.0&registry=a", "type=npm&name=fine&version=1.0.0&registry=b", 200,
       "pkg:npm/fine@1.0.0", "b"},
      {"purl=pkg:npm/evil@1.0.0&registry=a", "type=npm&name=fine&version=1.0.0&registry=a", 200,
       "pkg:npm/fine@1.0.0", "a"},
      {"type=npm&name=evil&version=1.0.0&registry=a", "purl=pkg:npm/fine@1.0.0&registry=a", 200,
       "pkg:npm/fine@1.0.0", "a"},
  };
  // The inline check passes one query, then the handler serves another on
  // the same thread, as the server does.
  auto serveAfterCheck = [&](const std::string& checkedQuery, const std::string& servedQuery) {
    http::Request checked = request(checkedQuery);
    EXPECT_TRUE((*check)(checked));
    http::Request served = request(servedQuery);
    http::StringBodyReader none("");
    served.body = &none;
    testing::recordingWriter w;
    h.fp->adminHandler()(served, w);
    return w;
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checked + " then " + c.served);
    auto w = serveAfterCheck(c.checked, c.served);
    EXPECT_EQ(w.code, c.status) << w.body;
    auto entries = h.sink->entries();
    ASSERT_EQ(entries.size(), seen + 1);
    EXPECT_EQ(entries.back().Purl, c.purl);
    EXPECT_EQ(entries.back().Registry, c.registry);
    seen = entries.size();
  }
  // A request the check passed vouches for no other that follows it: each
  // of these comes after one that passed, and is refused.
  const struct {
    std::string served, body;
  } refused[] = {
      {"purl=pkg:npm/fine@1", "Invalid version \"1\": not a npm version\n"},
      {"purl=pkg:npm/../fine@1.0.0", "Invalid purl parameter: \".\" and \"..\" segments name no package\n"},
      {"purl=pkg:npm/fine@1.0.0&purl=pkg:npm/evil@1.0.0", "Invalid query: parameter \"purl\" is given more than once\n"},
      {"purl=pkg:npm/fine@1.0.0&registry=%zz", "Invalid query: a parameter cannot be decoded\n"},
      {"purl=pkg:pypi/evil@1.0", "Unsupported package type: pypi\n"},
      {"type=npm&name=fine&version=%3D1.0.0", "Invalid version \"=1.0.0\": not a npm version\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.served);
    auto w = serveAfterCheck("purl=pkg:npm/fine@1.0.0", c.served);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, c.body);
  }
}

// Each answer is written for its own rule and the action the mode makes of
// it, however many answers of one rule came before it on the thread and
// whatever policy they came from.
TEST(AdminEval, TheAnswerFollowsTheRuleAndTheModeOfEachRequest) {
  proxyHarness h;
  ASSERT_TRUE(h.load({kRules}));
  auto serve = [&](const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/eval";
    r.query = query;
    r.target = r.path + "?" + query;
    http::StringBodyReader none("");
    r.body = &none;
    testing::recordingWriter w;
    h.fp->adminHandler()(r, w);
    return std::to_string(w.code) + " " + w.body;
  };
  const std::string evil = "purl=pkg:npm/evil@1.0.0", fine = "purl=pkg:npm/fine@1.0.0";
  const std::string reason = "known \\u003cbad\\u003e \\u0026 worse";
  const std::string denied = "403 {\"error\":\"package blocked by firewall (rule \\\"d1\\\", ruleset \\\"sec\\\"): " +
                             reason + "\",\"action\":\"deny\",\"rule_id\":\"d1\",\"ruleset_id\":\"sec\",\"reason\":\"" +
                             reason + "\"}\n";
  const std::string allowed =
      "200 {\"action\":\"allow\",\"rule_id\":\"default\",\"ruleset_id\":\"default\",\"reason\":\"Default action when "
      "no rules match\"}\n";
  const std::string tail = "\"rule_id\":\"d1\",\"ruleset_id\":\"sec\",\"reason\":\"" + reason + "\"}\n";
  EXPECT_EQ(serve(evil), denied);
  EXPECT_EQ(serve(evil), denied);
  EXPECT_EQ(serve(fine), allowed);
  EXPECT_EQ(serve(evil), denied);
  // Another mode keeps the rules and changes what they enforce.
  ASSERT_TRUE(h.fp->swapMode("report"));
  EXPECT_EQ(serve(evil), "200 {\"action\":\"allow\"," + tail);
  ASSERT_TRUE(h.fp->swapMode("hide"));
  EXPECT_EQ(serve(evil), "200 {\"action\":\"hide\"," + tail);
  ASSERT_TRUE(h.fp->swapMode("normal"));
  EXPECT_EQ(serve(evil), denied);
  // A rule of the same name in new rulesets says what its own says.
  std::string changed = kRules;
  changed.replace(changed.find("known <bad> & worse"), 19, "now worse");
  ASSERT_TRUE(h.load({changed}));
  EXPECT_EQ(serve(evil),
            "403 {\"error\":\"package blocked by firewall (rule \\\"d1\\\", ruleset \\\"sec\\\"): now worse\","
            "\"action\":\"deny\",\"rule_id\":\"d1\",\"ruleset_id\":\"sec\",\"reason\":\"now worse\"}\n");
  EXPECT_EQ(serve(fine), allowed);
}

// A look-up that outlasts the deadline refuses the download as undated; the
// look-up itself goes on.
TEST(AdminEval, ADownloadNotDatedInTimeIsRefused) {
  using kind = datingHandler::kind;
  datedHarness d({{"http://one.example/base/", {kind::notHeld, kind::blocks}}});
  d.h.fp->evalDatingDeadline = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = fetch("GET", d.h.adminURL("/api/eval?type=npm&name=young&version=1.0.0&registry=reg"));
  auto waited = std::chrono::steady_clock::now() - start;
  d.dater->release();
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("quarantined: publish time unknown"), std::string::npos) << r.body;
  // The look-up never ends by itself: the answer came from the deadline.
  EXPECT_LT(waited, std::chrono::seconds(20));
  auto entries = d.h.sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].BlockReason, "invalid_publish_time");
}

// A look-up may fetch over TLS, and OpenSSL frees its per-thread state as
// the thread ends: a look-up thread still ending once the process has run
// the library's exit clean-up keeps that state for good, which the leak
// check at exit reports. So the firewall is gone only once every look-up it
// started has ended, one that answered in time (its thread goes on after
// the answer) and one that outlasted the deadline alike. Thread-local state
// that takes a while to free shows a thread still ending.
TEST(AdminEval, TheFirewallOutlivesTheLookUpsItStarted) {
  using kind = datingHandler::kind;
  static std::atomic<int> made{0}, freed{0};
  struct SlowState {
    SlowState() { ++made; }
    ~SlowState() {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ++freed;
    }
  };
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 400);
  struct Case {
    const char* name;
    kind fetched;
    int status;
  };
  for (const Case& c : {Case{"answered in time", kind::time, 200}, Case{"answered after the deadline", kind::blocks, 403}}) {
    SCOPED_TRACE(c.name);
    made = 0;
    freed = 0;
    {
      datedHarness d({{"http://one.example/base/", {kind::notHeld, c.fetched, old}}});
      d.h.fp->evalDatingDeadline = std::chrono::milliseconds(200);
      d.dater->onFetch = [] {
        thread_local SlowState state;
        (void)state;
      };
      auto r = fetch("GET", d.h.adminURL("/api/eval?type=npm&name=young&version=1.0.0&registry=reg"));
      EXPECT_EQ(r.status, c.status) << r.body;
      d.dater->release();
    }
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(freed.load(), made.load()) << "the firewall was gone while a look-up thread was still ending";
  }
}

// A registry of several ecosystems names them and the request's path: a
// reading another of them makes refuses what the caller's parser read as a
// package no rule names, and that reading is the one answered and audited.
TEST(AdminEval, APathIsJudgedAsEveryEcosystemOfTheRegistryReadsIt) {
  proxyHarness h(testProxyConfig(), {}, {}, AuditFailurePolicy::AuditFailOpen,
                 {{"npm", std::make_shared<testing::testHandler>()}, {"pypi", std::make_shared<testing::testHandler>()}});
  ASSERT_TRUE(h.load({"id: sec\nrules:\n"
                      "  - id: bad\n    action: deny\n    match:\n      - purl: pkg:pypi/bad@1.0.0\n"
                      "  - id: whole\n    action: deny\n    match:\n      - purl: pkg:pypi/whole\n"}));
  const std::string both = "&types=%2Cnpm%2Cpypi%2C&registry=r";
  struct {
    std::string query;
    int status;
    std::string audited;  // the purl recorded, empty for no entry
  } cases[] = {
      // The caller's parser read npm's bad@1.0.0, which no rule names.
      {"?type=npm&name=bad&version=1.0.0&readings=%2Fbad%2F-%2Fbad-1.0.0.tgz" + both, 403, "pkg:pypi/bad@1.0.0"},
      // Only the registry's ecosystems read it; a type no handler serves is skipped.
      {"?type=npm&name=bad&version=1.0.0&readings=%2Fbad%2F-%2Fbad-1.0.0.tgz&types=%2Cnpm%2Ccobol%2C&registry=r", 200,
       "pkg:npm/bad@1.0.0"},
      // No parser read a package: only the readings are asked.
      {"?readings=%2Fbad%2F-%2Fbad-1.0.0.tgz" + both, 403, "pkg:pypi/bad@1.0.0"},
      {"?readings=%2Fwhole" + both, 403, "pkg:pypi/whole"},
      {"?readings=%2Fbad%2F-%2Fbad-2.0.0.tgz" + both, 200, ""},
      // Each reads it as well once its own repository-manager prefix is out.
      {"?readings=%2Fartifactory%2Fapi%2Fpypi%2Fx%2Fwhole" + both, 403, "pkg:pypi/whole"},
      {"?readings=%2Frepository%2Fx%2Fbad%2F-%2Fbad-1.0.0.tgz" + both, 403, "pkg:pypi/bad@1.0.0"},
      {"?readings=%2Frepository%2Fx%2Fbad%2F-%2Fbad-2.0.0.tgz" + both, 200, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = fetch("GET", h.adminURL("/api/eval" + c.query));
    EXPECT_EQ(r.status, c.status) << r.body;
    auto entries = h.sink->entries();
    if (c.audited.empty()) {
      EXPECT_EQ(entries.size(), seen);
      continue;
    }
    ASSERT_EQ(entries.size(), seen + 1);
    EXPECT_EQ(entries.back().Purl, c.audited);
    EXPECT_EQ(entries.back().Outcome, c.status == 403 ? "blocked" : "served");
    seen = entries.size();
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

// Reads a file as its own name and version, and as another project's too:
// "fine-1.0.0.tgz" is also evil at 1.0.0.
class twoReadingHandler : public testing::testHandler, public AmbiguousFileReader {
 public:
  std::vector<PackageRef> OtherArtifactReadings(const http::Request& r) const override {
    return OtherRepositoryPathReadings(r.path);
  }
  std::vector<PackageRef> OtherRepositoryPathReadings(std::string_view file) const override {
    auto p = ReadRepositoryPath(file);
    if (!p || p->Name != "fine") return {};
    return {PackageRef{"", "evil", p->Version}};
  }
};

// A storage path, or a path a registry's ecosystem reads, whose file name
// is read in more than one way is refused when a rule refuses any reading,
// and that reading is the one answered and audited.
TEST(AdminEval, AStoragePathIsJudgedByEveryReadingOfItsFile) {
  countingPeer artifactory;
  artifactory.answer = [](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    w.write_header(200);
    (void)w.write("{\"packageType\":\"pypi\"}");
  };
  std::string remote = artifactory.server.url();
  proxySettings s;
  s.KnownArtifactoryRemotes = {remote};
  proxyHarness h(testProxyConfig(), s, {}, AuditFailurePolicy::AuditFailOpen,
                 {{"npm", std::make_shared<testing::testHandler>()}, {"pypi", std::make_shared<twoReadingHandler>()}});
  ASSERT_TRUE(h.load({kRules}));
  auto r = fetch("GET", h.adminURL("/api/eval?path=/artifactory/pypi-remote/fine/-/fine-1.0.0.tgz&remote=" + remote));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), "pyd");
  r = fetch("GET", h.adminURL("/api/eval?path=/artifactory/pypi-remote/other/-/other-1.0.0.tgz&remote=" + remote));
  EXPECT_EQ(r.status, 200) << r.body;
  r = fetch("GET", h.adminURL("/api/eval?readings=%2Ffine%2F-%2Ffine-1.0.0.tgz&types=%2Cnpm%2Cpypi%2C&registry=r"));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.header("FW-Rule-ID").value_or(""), "pyd");
  auto entries = h.sink->entries();
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i : {0, 2}) {
    EXPECT_EQ(entries[i].Purl, "pkg:pypi/evil@1.0.0") << i;
    EXPECT_EQ(entries[i].RuleID, "pyd") << i;
    EXPECT_EQ(entries[i].Outcome, "blocked") << i;
  }
  EXPECT_EQ(entries[1].Purl, "pkg:pypi/other@1.0.0");
}

}  // namespace
}  // namespace harbell::sentrel::firewall
