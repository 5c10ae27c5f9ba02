/*
 * Checks the Go module proxy handling from request path to client answer. Some tests feed paths to
 * the parser and to the transformer's package and artifact extraction. Others build a Fixture
 * around a small rule set, pass upstream bodies through TransformManifest, and then read the body,
 * status, headers and recorded decisions. The resolver tests drive publish-time look-ups against a
 * local table server, whose request count shows what was asked and what was remembered. The
 * quarantine tests join the two: the transformer gets a resolver and the server's address, and
 * whether a version stays listed depends on the time looked up.
 */
#include "sentrel/golang/golang.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::golang {
namespace {

using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;

using firewall::testing::PolicyOptions;
using firewall::testing::policyOf;



// A module path is split at its last slash: "/example.com/m/v2/@v/list" gives namespace
// "example.com/m" and name "v2", and the one-element "example.com" has an empty namespace. The
// name is expected in lower case ("!big!query" gives "bigquery"), while a version keeps the case
// that "!" stands for ("!v1.0.0" gives "V1.0.0").
TEST(GolangPaths, ParsesTheProtocolsPaths) {
  struct Case {
    std::string path;
    std::optional<goRequest> want;
  };
  const std::vector<Case> cases = {
      {"/cloud.google.com/go/!big!query/@v/v1.2.3.info",
       goRequest{"info", "cloud.google.com/go", "bigquery", "v1.2.3"}},
      {"/example.com/m/@v/v1.0.0.mod", goRequest{"mod", "example.com", "m", "v1.0.0"}},
      {"/example.com/m/@v/v1.0.0-rc.1.zip", goRequest{"zip", "example.com", "m", "v1.0.0-rc.1"}},
      {"/example.com/m/v2/@v/list", goRequest{"list", "example.com/m", "v2", ""}},
      {"/example.com/@latest", goRequest{"latest", "", "example.com", ""}},
      // The path is percent-decoded once more.
      {"/example.com/m/@v/v1.0.0%2Einfo", goRequest{"info", "example.com", "m", "v1.0.0"}},
      {"/example.com/m/@v/!v1.0.0.info", goRequest{"info", "example.com", "m", "V1.0.0"}},
      // Not the protocol's.
      {"/example.com/Big/@v/list", std::nullopt},
      {"/example.com/!1x/@v/list", std::nullopt},
      {"/example.com/x!/@v/list", std::nullopt},
      {"/sumdb/sum.golang.org/lookup/example.com/m@v1.0.0", std::nullopt},
      {"/sumdb/sum.golang.org/@v/list", std::nullopt},
      {"/example/m/@v/list", std::nullopt},           // no dot in the first element
      {"/Example.com/m/@v/list", std::nullopt},       // upper case needs "!"
      {"/!example.com/m/@v/list", std::nullopt},      // upper case in the first element
      {"/example.com//m/@v/list", std::nullopt},
      {"/example.com/.m/@v/list", std::nullopt},
      {"/example.com/m./@v/list", std::nullopt},
      {"/example.com/con/@v/list", std::nullopt},
      {"/example.com/aux.txt/@v/list", std::nullopt},
      {"/example.com/progra~1/@v/list", std::nullopt},
      {"/example.com/m/v1/@v/list", std::nullopt},    // /v1 is no major suffix
      {"/example.com/m/v02/@v/list", std::nullopt},
      {"/example.com/m/v2.0/@v/list", std::nullopt},
      {"/-example.com/@v/list", std::nullopt},
      {"/example.com/m/@v/v1.0.0/x.info", std::nullopt},
      {"/example.com/m/@v/..info", std::nullopt},       // a version of dots only
      {"/example.com/m/@v/nul.info", std::nullopt},     // a device name
      {"/example.com/m/@v/v1*.info", std::nullopt},
      {"/example.com/m/@v/%zz.info", std::nullopt},
      {"/example.com/m/@v/", std::nullopt},
      {"/example.com/m", std::nullopt},
      {"/gopkg.in/yaml.v3/@v/list", goRequest{"list", "gopkg.in", "yaml.v3", ""}},
      {"/gopkg.in/yaml/@v/list", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseGoPath(c.path);
    // Presence has to match before any field is read, and a mismatch ends the test here, because
    // the comparisons below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->Kind, c.want->Kind) << c.path;
    EXPECT_EQ(got->Namespace, c.want->Namespace) << c.path;
    EXPECT_EQ(got->Name, c.want->Name) << c.path;
    EXPECT_EQ(got->Version, c.want->Version) << c.path;
  }
}

// A list yields neither package nor artifact info, yet its body is transformed. "@latest" is a
// package without an artifact, as the path holds no version, and a ".zip" is an artifact whose
// body is left alone. The checksum database path is none of the three.
TEST(GolangPaths, OperationsFollowTheKind) {
  GolangTransformer h;
  struct Case {
    std::string path;
    bool pkg, artifact, transform;
  };
  for (const auto& c : std::vector<Case>{{"/example.com/m/@v/list", false, false, true},
                                         {"/example.com/m/@latest", true, false, true},
                                         {"/example.com/m/@v/v1.0.0.info", true, true, true},
                                         {"/example.com/m/@v/v1.0.0.mod", true, true, true},
                                         {"/example.com/m/@v/v1.0.0.zip", true, true, false},
                                         {"/sumdb/sum.golang.org/latest", false, false, false}}) {
    EXPECT_EQ(h.ExtractPackageInfo(get(c.path)).has_value(), c.pkg) << c.path;
    EXPECT_EQ(h.ExtractArtifactInfo(get(c.path)).has_value(), c.artifact) << c.path;
    EXPECT_EQ(h.IsTransformResponse(get(c.path)), c.transform) << c.path;
  }
  // Artifact info uses the same split as the parser, here with a namespace of two elements.
  auto a = h.ExtractArtifactInfo(get("/example.com/x/m/@v/v1.0.0.zip"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Namespace, "example.com/x");
  EXPECT_EQ(a->Name, "m");
  EXPECT_EQ(a->Version, "v1.0.0");
}

// All four rules share priority 5, so priority cannot settle a case where two of them match.
// "deny-gone" and "young" name no version and so cover the whole module, while the two rules on
// "m" each match a single version.
const std::string kRules = R"(id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    match:
      - purl: pkg:golang/example.com/m@v1.1.0
  - id: hide-pseudo
    priority: 5
    action: hide
    match:
      - purl: pkg:golang/example.com/m@v0.0.0-20240101000000-abcdefabcdef
  - id: deny-gone
    priority: 5
    action: deny
    match:
      - purl: pkg:golang/example.com/gone
  - id: young
    priority: 5
    action: allow
    quarantine_days: 3
    match:
      - purl: pkg:golang/example.com/young
)";

// Holds the state one request leaves behind. The evaluation gathers the subject and the decisions,
// so a case that checks them needs a Fixture of its own.
struct Fixture {
  Fixture() {
    ctx.Evaluation = firewall::Evaluation::New(policyOf({kRules}, PolicyOptions{}), "listing", "go");
    ctx.RegistryName = "go";
    ctx.Logger = log::Logger(capture);
  }
  // Starts from an empty response so that status and headers of an earlier call cannot leak in;
  // ctx is not reset. The Cache-Control header is a marker: it must survive on an answer that
  // passes and be gone from one that is replaced.
  std::string transform(const std::string& path, std::string body, int status = 200) {
    response = {};
    response.Status = status;
    response.Request = get(path);
    response.Headers.set("Cache-Control", "max-age=60");
    return h.TransformManifest(std::move(body), response, ctx);
  }
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>();
  firewall::FirewallRequestContext ctx;
  firewall::UpstreamResponse response;
  GolangTransformer h;
};

// In the second case v1.1.0 falls to "deny-old", the first line keeps its leading spaces, extra
// field and carriage return, and the unterminated last line gains a newline. The blank line of the
// first case is dropped.
TEST(GolangManifests, ListsLoseDeniedAndHiddenVersions) {
  struct Case {
    std::string path, body, out;
  };
  for (const auto& c : std::vector<Case>{
           {"/example.com/m/@v/list", "v1.0.0\nv1.1.0\n\n", "v1.0.0\n"},
           // Lines stay as they came; the first field is the version.
           {"/example.com/m/@v/list", "  v1.0.0 extra\r\nv1.1.0\n v1.2.0", "  v1.0.0 extra\r\n v1.2.0\n"},
           {"/example.com/gone/@v/list", "v1.0.0\nv2.0.0\n", ""},
           {"/example.com/m/@v/list", "", ""},
       }) {
    Fixture f;
    EXPECT_EQ(f.transform(c.path, c.body), c.out) << c.body;
    // A list that loses all its versions, as "gone" does, is still a 200 with an empty body and
    // the upstream's caching header, not a refusal.
    EXPECT_EQ(f.response.Status, 200);
    EXPECT_EQ(f.response.Headers.get("Cache-Control"), "max-age=60");
  }
  Fixture f;
  // ModifyRequest alone, before there is a body, gives the evaluation its subject: the module
  // without a version.
  f.h.ModifyRequest(f.response.Request = get("/example.com/m/@v/list"), f.ctx);
  EXPECT_EQ(f.ctx.Evaluation.SubjectPurl(), "pkg:golang/example.com/m");
}

// The subject of an info or "@latest" answer is the version found in its body, not the one in the
// path; a ".mod" body carries none, so there the path decides. A denied version answers 403 and
// names the rule, except under "@latest", where it is a 404 like a hidden or quarantined one. Info
// that cannot be read is a 500.
TEST(GolangManifests, SingleVersionAnswers) {
  const auto now = std::chrono::system_clock::now();
  // One hour old, so well inside the three-day quarantine of "young" whenever the test runs.
  // Flooring to seconds keeps the formatter from printing a fraction.
  const std::string fresh = fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(now - std::chrono::hours(1)));
  struct Case {
    std::string name, path, body;
    int status;
    std::string out;  // empty: the body unchanged
    std::string subject;
  };
  // The deny text carries both the rule and the ruleset id, so it also shows which rule decided:
  // behind the tag alias both "deny-old" and "hide-pseudo" match, and this text is expected.
  const std::string denied = "package blocked by firewall (rule \"deny-old\", ruleset \"rs\")\n";
  const std::vector<Case> cases = {
      {"allowed info", "/example.com/m/@v/v1.0.0.info", R"({"Version":"v1.0.0","Time":"2020-01-01T00:00:00Z"})", 200,
       "", "pkg:golang/example.com/m@v1.0.0"},
      {"denied info", "/example.com/m/@v/v1.1.0.info", R"({"Version":"v1.1.0"})", 403, denied,
       "pkg:golang/example.com/m@v1.1.0"},
      {"denied latest", "/example.com/m/@latest", R"({"Version":"v1.1.0"})", 404, "not found\n",
       "pkg:golang/example.com/m@v1.1.0"},
      // A branch name resolves to a pseudo-version: the heavier rule wins.
      {"hidden pseudo-version under a branch", "/example.com/m/@v/main.info",
       R"({"Version":"v0.0.0-20240101000000-abcdefabcdef"})", 404, "not found\n",
       "pkg:golang/example.com/m@v0.0.0-20240101000000-abcdefabcdef"},
      {"denied version behind a tag alias", "/example.com/m/@v/v1.1.0.info",
       R"({"Version":"v0.0.0-20240101000000-abcdefabcdef"})", 403, denied,
       "pkg:golang/example.com/m@v0.0.0-20240101000000-abcdefabcdef"},
      {"quarantined info", "/example.com/young/@v/v1.0.0.info", R"({"Version":"v1.0.0","Time":")" + fresh + "\"}",
       404, "not found\n", "pkg:golang/example.com/young@v1.0.0"},
      {"young info without a time", "/example.com/young/@v/v1.0.0.info", R"({"Version":"v1.0.0"})", 200, "",
       "pkg:golang/example.com/young@v1.0.0"},
      {"young info with a bad time", "/example.com/young/@v/v1.0.0.info", R"({"Version":"v1.0.0","Time":"yesterday"})",
       200, "", "pkg:golang/example.com/young@v1.0.0"},
      {"denied mod", "/example.com/m/@v/v1.1.0.mod", "module example.com/m\n", 403, denied,
       "pkg:golang/example.com/m@v1.1.0"},
      {"allowed mod", "/example.com/m/@v/v1.0.0.mod", "module example.com/m\n", 200, "",
       "pkg:golang/example.com/m@v1.0.0"},
      {"info that is not JSON", "/example.com/m/@v/v1.0.0.info", "<html>", 500,
       "internal error processing go module response\n", ""},
      {"info without a version", "/example.com/m/@v/v1.0.0.info", R"({"Time":"2020-01-01T00:00:00Z"})", 500,
       "internal error processing go module response\n", ""},
      {"zip", "/example.com/m/@v/v1.1.0.zip", "PK\x03\x04", 200, "", ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since a subject or decision left from the case before would spoil
    // the checks.
    Fixture f;
    const std::string out = f.transform(c.path, c.body);
    EXPECT_EQ(f.response.Status, c.status) << c.name;
    EXPECT_EQ(out, c.out.empty() ? c.body : c.out) << c.name;
    EXPECT_EQ(f.ctx.Evaluation.SubjectPurl(), c.subject) << c.name;
    // A 500 does not count as blocked: the answer could not be processed, but no rule refused it.
    EXPECT_EQ(f.ctx.Evaluation.IsBlocked(), c.status == 403 || c.status == 404) << c.name;
    // Whatever replaces the body, refusal or error, is plain text and drops the upstream's
    // max-age=60, which was meant for the original answer.
    if (c.status != 200) {
      EXPECT_EQ(f.response.Headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_FALSE(f.response.Headers.has("Cache-Control")) << c.name;
    }
    // The 500 cases are left out. A case that recorded no decision passes the loop without a
    // comparison.
    if (c.status == 200 || c.status == 403 || c.status == 404) {
      // The single version is the subject; only a quarantine is a decision.
      for (const auto& d : f.ctx.Evaluation.Decisions()) EXPECT_EQ(d.Effect, "quarantined") << c.name;
    }
  }
  Fixture f;
  // An upstream error passes through unjudged: v1.1.0 is denied and "{}" has no version, so with
  // status 200 this would not have stayed a plain, unblocked answer.
  f.transform("/example.com/m/@v/v1.1.0.info", "{}", 404);
  EXPECT_EQ(f.response.Status, 404);
  EXPECT_FALSE(f.ctx.Evaluation.IsBlocked());
}

// Takes an age, not a point in time: 24h * 30 gives the moment thirty days ago, in whole seconds
// of UTC.
std::string rfc3339(std::chrono::system_clock::duration ago) {
  return fmt::format("{:%FT%TZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago));
}

// The doubled braces are the formatter's escape for literal ones. Nothing is escaped for JSON, so
// the arguments must hold no quotes or backslashes.
std::string info(std::string_view version, std::string_view time) {
  return fmt::format(R"({{"Version":"{}","Time":"{}"}})", version, time);
}

// The look-ups have to reach the test's own local server, not a proxy named in the environment.
// Changing the environment is not thread-safe, so tests call this first, before a server or a
// worker is running.
void unsetProxies() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
}

// A list carries no times: a version inside its quarantine window, or one
// whose time cannot be read, must not be offered, or the client picks it and
// then fails on its refused .info.
TEST(GolangManifests, ListsLoseQuarantinedVersionsTimedByTheirInfo) {
  unsetProxies();
  using namespace std::chrono_literals;
  struct Case {
    std::string mode, enforced;  // the enforced effect of a quarantine
  };
  // A quarantine is recorded in both modes; what differs is its enforced effect, which is "none"
  // under report.
  const std::vector<Case> cases = {{"normal", "quarantined"}, {"report", "none"}};
  for (const auto& c : cases) {
    ecosystem::testing::TableServer upstream;
    // Measured against the rule's three days, v1.0.0 at thirty days is past its quarantine and
    // v1.1.0 at one hour is still inside.
    upstream.answer("/example.com/young/@v/v1.0.0.info", {200, info("v1.0.0", rfc3339(24h * 30))});
    upstream.answer("/example.com/young/@v/v1.1.0.info", {200, info("v1.1.0", rfc3339(1h))});
    // v1.2.0 cannot be timed: its .info fails.
    upstream.answer("/example.com/young/@v/v1.2.0.info", {500, "oops"});
    // v1.3.0 has no time, as its .info answer goes through unjudged.
    upstream.answer("/example.com/young/@v/v1.3.0.info", {200, R"({"Version":"v1.3.0"})"});
    // Shared by all calls of the lambda below. Each call makes a new Fixture, so what one list
    // learned can reach the next only through this resolver.
    auto resolver = NewPublishTimeResolver(nullptr);
    auto list = [&] {
      Fixture f;
      f.ctx.Evaluation = firewall::Evaluation::New(policyOf({kRules}, PolicyOptions{.mode = c.mode}), "listing", "go");
      f.ctx.RemoteURL = upstream.url();
      f.h.SetResolver(resolver);
      // The request is set up by hand because the Fixture's transform would replace it and lose
      // the Authorization header that the look-ups must forward.
      f.response = {};
      f.response.Request = get("/example.com/young/@v/list");
      f.response.Request.headers.set("Authorization", "Bearer client-token");
      std::string out = f.h.TransformManifest("v1.0.0\nv1.1.0\nv1.2.0\nv1.3.0\n", f.response, f.ctx);
      std::map<std::string, std::string> effects;
      // Keyed by purl, so the order in which decisions were recorded does not matter.
      for (const auto& d : f.ctx.Evaluation.Decisions()) effects[d.Purl] = d.Effect + "/" + d.EnforcedEffect;
      return std::pair{out, effects};
    };
    // In normal mode this one call is enough, as it waits for its look-ups.
    auto [out, effects] = list();
    // Report mode records a list without waiting for its look-ups: a later
    // list of the same module, once they are done, records all of it.
    for (int i = 0; c.mode == "report" && effects.size() < 2 && i < 200; ++i) {
      // At most 200 rounds of 50 ms, about ten seconds, before the checks below run on whatever
      // was recorded.
      std::this_thread::sleep_for(50ms);
      std::tie(out, effects) = list();
    }
    EXPECT_EQ(out, "v1.0.0\nv1.3.0\n") << c.mode;
    const std::string quarantined = "quarantined/" + c.enforced;
    EXPECT_EQ(effects, (std::map<std::string, std::string>{{"pkg:golang/example.com/young@v1.1.0", quarantined},
                                                           {"pkg:golang/example.com/young@v1.2.0", quarantined}}))
        << c.mode;
    // The look-ups go to the list's registry with the client's credential.
    for (const auto& a : upstream.requests()) EXPECT_EQ(a.headers.get("Authorization"), "Bearer client-token") << a.path;
    // Four versions make four requests, however often the loop listed them: three answers are
    // held, and the failure of v1.2.0 is remembered for 30 seconds, longer than the sleeps of the
    // loop add up to.
    EXPECT_EQ(upstream.count(), 4u) << c.mode;
  }
  // Without a registry to ask, nothing a quarantine may apply to is listed.
  Fixture f;
  EXPECT_EQ(f.transform("/example.com/young/@v/list", "v1.0.0\n"), "");
  // No quarantine rule covers "m", so its versions need no time and stay listed without a
  // resolver.
  EXPECT_EQ(f.transform("/example.com/m/@v/list", "v1.0.0\n"), "v1.0.0\n");
}

// The resolver does not sort: it takes versions in the order given, and the test passes them
// newest first.
TEST(GolangResolver, LooksUpABoundedNumberNewestFirstAndKeepsWhatItLearned) {
  unsetProxies();
  using namespace std::chrono_literals;
  ecosystem::testing::TableServer upstream;
  for (const char* v : {"v1.0.0", "v1.1.0", "v1.2.0", "v1.10.0", "v2.0.0-Beta"}) {
    upstream.answer(std::string("/m/@v/") + escapeVersion(v) + ".info", {200, info(v, "2020-01-01T00:00:00Z")});
  }
  ResolverOptions o;
  // With four unknown versions and room for three, the first three are queued and v1.0.0 is passed
  // over without being marked pending, so the call does not wait for it.
  o.limits.maxLookups = 3;
  o.limits.concurrency = 2;
  auto r = NewPublishTimeResolver(nullptr, o);
  // The directory URL must end in a slash, as the escaped version and ".info" are appended
  // directly.
  const InfoSource src{upstream.url("/m/@v/"), {}};

  auto got = r->PublishTimes(src, {"v1.10.0", "v1.2.0", "v1.1.0", "v1.0.0"});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].Known && got[0].Time);
  EXPECT_TRUE(got[1].Known && got[1].Time);
  EXPECT_TRUE(got[2].Known && got[2].Time);
  EXPECT_FALSE(got[3].Known);  // past the bound: not asked
  EXPECT_EQ(upstream.count(), 3u);

  // Held answers are not asked again and do not count against the bound.
  got = r->PublishTimes(src, {"v1.10.0", "v1.2.0", "v1.1.0", "v1.0.0"});
  EXPECT_TRUE(got[3].Known);
  EXPECT_EQ(upstream.count(), 4u);

  // A version's upper case is escaped as the protocol does.
  got = r->PublishTimes(src, {"v2.0.0-Beta"});
  EXPECT_TRUE(got[0].Known);

  // A look-up that does not answer in time ends at its time-out, unknown.
  upstream.answer("/m/@v/v1.5.0.info", {200, info("v1.5.0", "2020-01-01T00:00:00Z"), 2000ms});
  ResolverOptions slow;
  // The server answers after 2000 ms and the look-up gives up after 300 ms, so finishing below
  // 1800 ms shows that the answer was not waited for.
  slow.limits.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // This resolver is a temporary, destroyed at the end of the statement, so the time measured next
  // also includes joining its workers.
  got = NewPublishTimeResolver(nullptr, slow)->PublishTimes(src, {"v1.5.0"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  EXPECT_FALSE(got[0].Known);
  EXPECT_EQ(escapeVersion("v2.0.0-Beta"), "v2.0.0-!beta");
}

// A list is timed whole, however long, by one shared set of workers: the
// upstream sees no more look-ups at once than the workers, each version is
// asked once however many lists name it, and a hostile list cannot queue
// more than the bound.
TEST(GolangResolver, TimesALongListWholeWithBoundedUpstreamLoad) {
  unsetProxies();
  using namespace std::chrono_literals;
  // Declared before the server, so the mutex and counters its handlers use outlive it.
  std::mutex mu;
  int inFlight = 0, most = 0;
  ecosystem::testing::TableServer upstream;
  std::vector<std::string> versions;
  for (int i = 0; i < 300; ++i) {
    const std::string v = fmt::format("v1.0.{}", i);
    versions.push_back(v);
    ecosystem::testing::TableServer::Answer a;
    // The version is captured by copy because the handler runs long after this loop iteration has
    // ended; the counters are shared by reference.
    a.bodyFor = [&, v](std::string_view) {
      {
        std::lock_guard l(mu);
        most = std::max(most, ++inFlight);
      }
      // Sleeps without the lock. Holding it here would let one handler through at a time, and the
      // peak could never rise above 1, whatever the resolver did.
      std::this_thread::sleep_for(2ms);
      std::lock_guard l(mu);
      --inFlight;
      return info(v, "2020-01-01T00:00:00Z");
    };
    upstream.answer("/m/@v/" + v + ".info", a);
  }
  ResolverOptions o;
  o.limits.concurrency = 4;
  // Generous on purpose: 300 look-ups of at least 2 ms on four workers take 150 ms or more, and a
  // slow machine must not turn that into pending answers.
  o.limits.deadline = 60s;
  auto r = NewPublishTimeResolver(nullptr, o);
  const InfoSource src{upstream.url("/m/@v/"), {}};
  // Six clients at once, each with a list of its own, then two with the
  // whole list: every version is asked once, never more than four at once.
  std::vector<std::vector<InfoTime>> got(6);
  {
    // The threads join at the end of this block, so the results are complete before push_back
    // below may move the vector they write into.
    std::vector<std::jthread> clients;
    for (size_t i = 0; i < got.size(); ++i) {
      clients.emplace_back([&, i] {
        // Client i takes versions 50i to 50i+49, so the six slices cover all 300 without overlap,
        // and each thread writes its own element of got without a lock.
        got[i] = r->PublishTimes(src, std::vector<std::string>(versions.begin() + i * 50, versions.begin() + i * 50 + 50));
      });
    }
  }
  // Both whole lists are answered from held times, which is why the request count below still
  // equals the number of versions.
  for (int i = 0; i < 2; ++i) got.push_back(r->PublishTimes(src, versions));
  for (const auto& g : got) {
    EXPECT_TRUE(std::all_of(g.begin(), g.end(), [](const InfoTime& t) { return t.Known && t.Time; }));
  }
  EXPECT_EQ(got.back().size(), versions.size());
  EXPECT_EQ(upstream.count(), versions.size());
  EXPECT_LE(most, 4);

  // One long list alone, with the default limits, is timed whole.
  ecosystem::testing::TableServer again;
  for (const auto& v : versions) again.answer("/m/@v/" + v + ".info", {200, info(v, "2020-01-01T00:00:00Z")});
  // A new resolver against a new server, so nothing is held yet; 300 versions lie below the
  // default bound of 2048 look-ups per call.
  auto whole = NewPublishTimeResolver(nullptr)->PublishTimes({again.url("/m/@v/"), {}}, versions);
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](const InfoTime& t) { return t.Known; }), 300);

  ResolverOptions small;
  small.limits.maxLookups = 10;
  small.limits.deadline = 60s;
  ecosystem::testing::TableServer other;
  std::vector<std::string> many;
  for (int i = 0; i < 50; ++i) many.push_back(fmt::format("v2.0.{}", i));
  // Ten of the fifty are asked. The other forty are unknown but not pending, and the ten have
  // settled by the time the call returns, whatever the server answered.
  auto bounded = NewPublishTimeResolver(nullptr, small)->PublishTimes({other.url("/m/@v/"), {}}, many);
  EXPECT_EQ(other.count(), 10u);
  EXPECT_EQ(std::count_if(bounded.begin(), bounded.end(), [](const InfoTime& t) { return t.Pending; }), 0);
}

// A report-mode client gets its list without waiting for a slow upstream;
// an enforcing one waits, since what it gets depends on the times.
TEST(GolangManifests, ReportModeDoesNotWaitForTheLookUps) {
  unsetProxies();
  using namespace std::chrono_literals;
  ecosystem::testing::TableServer upstream;
  // Delayed by 1500 ms, so the 1000 ms mark below separates a call that waited from one that did
  // not.
  upstream.answer("/example.com/young/@v/v1.0.0.info", {200, info("v1.0.0", rfc3339(24h * 30)), 1500ms});
  for (const std::string mode : {"report", "normal"}) {
    Fixture f;
    f.ctx.Evaluation = firewall::Evaluation::New(policyOf({kRules}, PolicyOptions{.mode = mode}), "listing", "go");
    f.ctx.RemoteURL = upstream.url();
    // A resolver for each mode, or the second run could find the time already held and return at
    // once.
    f.h.SetResolver(NewPublishTimeResolver(nullptr));
    const auto start = std::chrono::steady_clock::now();
    (void)f.transform("/example.com/young/@v/list", "v1.0.0\n");
    // Taken while the Fixture still exists, so that a resolver waiting for its running look-up on
    // destruction is not counted.
    const auto took = std::chrono::steady_clock::now() - start;
    if (mode == "report") {
      EXPECT_LT(took, 1000ms);
      // The version's time is not known yet, so there is nothing to record for it.
      EXPECT_TRUE(f.ctx.Evaluation.Decisions().empty());
    } else {
      EXPECT_GE(took, 1000ms);
    }
  }
}

TEST(GolangPreflight, RefusalsAreText) {
  GolangTransformer h;
  model::Rule rule;
  // The quote in the id shows that the refusal text escapes it: it comes out as r\"1 between the
  // surrounding quotes.
  rule.ID = "r\"1";
  rule.RulesetID = "s1";
  auto logger = firewall::testing::quietLogger();
  RecordingWriter w;
  h.WritePreflightDeny(w, get("/example.com/m/@v/v1.0.0.zip"), rule, logger);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "package blocked by firewall (rule \"r\\\"1\", ruleset \"s1\")\n");
  RecordingWriter latest;
  h.WritePreflightDeny(latest, get("/example.com/m/@latest"), rule, logger);
  // The same split as for transformed answers: a denied "@latest" is a bare 404 that names no
  // rule, and the denied zip above is a 403.
  EXPECT_EQ(latest.status(), 404);
  EXPECT_EQ(latest.body, "not found\n");
}

}  // namespace
}  // namespace harbell::sentrel::golang
