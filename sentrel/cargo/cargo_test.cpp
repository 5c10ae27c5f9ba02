/*
 * Drives CargoTransformer with literal paths and bodies, mostly from tables with a fresh Context
 * for each case, since the context collects decisions and logs and some calls change it. The path
 * and download tests come first, then the configuration in standalone and integrated mode, then
 * index files, and last the refusal of a download. Bodies are compared as exact text, which is how
 * the tests tell a line passed through from one decoded and encoded again.
 */
#include "sentrel/cargo/cargo.h"

#include <gtest/gtest.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/handler/link_origins.h"

namespace harbell::sentrel::cargo {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::get;
using ecosystem::testing::responseFor;

// The first two rules hit single versions of demo, one by deny and one by hide. The third purl has
// no version and so covers every version of bad.
const std::string kRules = R"(id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    match:
      - purl: pkg:cargo/demo@1.0.0
  - id: hide-beta
    priority: 5
    action: hide
    match:
      - purl: pkg:cargo/demo@1.1.0-beta.1
  - id: deny-all-bad
    priority: 5
    action: deny
    match:
      - purl: pkg:cargo/bad
)";

// extra goes in just before the closing brace, so it has to begin with a comma. The members are
// deliberately not in alphabetical order in the text: the default codec sorts them, so a
// re-encoded line looks different from an untouched one.
std::string line(const std::string& vers, const std::string& extra = "") {
  return R"({"name":"demo","vers":")" + vers +
         R"(","deps":[],"cksum":"0123456789abcdef","features":{},"yanked":false)" + extra + "}";
}

TEST(CargoPaths, IndexFilesConfigAndDownloads) {
  CargoTransformer h;
  struct Case {
    std::string path;
    std::string index;  // crate of an index file, "" for none
    bool transform;
    std::string crate, version;  // of a download, "" for none
  };
  // The refused paths each break one rule: "/Se/rd/serde" differs from the derived directory in
  // case only, "/3/a/syn" has the wrong letter, "serde-1.0.crate" has two version numbers where
  // three are needed, and "other-1.0.0.crate" doesn't begin with its directory's name.
  const std::vector<Case> cases = {
      {"/se/rd/serde", "serde", true, "", ""},
      {"/index/se/rd/serde", "serde", true, "", ""},
      {"/3/s/syn", "syn", true, "", ""},
      {"/2/io", "io", true, "", ""},
      {"/1/a", "a", true, "", ""},
      {"/Se/rd/serde", "", false, "", ""},
      {"/se/rd/ser de", "", false, "", ""},
      {"/se/rd/", "", false, "", ""},
      {"/3/a/syn", "", false, "", ""},
      {"/config.json", "", true, "", ""},
      {"/index/config.json", "", true, "", ""},
      {"/api/v1/crates/serde/1.0.219/download", "", false, "serde", "1.0.219"},
      {"/crates/serde/serde-1.0.219.crate", "", false, "serde", "1.0.219"},
      {"/crates/serde/serde-1.0.0-rc.1+build.5.crate", "", false, "serde", "1.0.0-rc.1+build.5"},
      {"/crates/serde/serde-1.0.crate", "", false, "", ""},
      {"/crates/serde/other-1.0.0.crate", "", false, "", ""},
      {"/api/v1/crates/ser de/1.0.0/download", "", false, "", ""},
      {"/api/v1/crates/serde/latest/download", "", false, "", ""},
      {"/download", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto pkg = h.ExtractPackageInfo(get(c.path));
    EXPECT_EQ(pkg ? pkg->Name : "", c.index);
    if (pkg) {
      EXPECT_EQ(pkg->Namespace, "");
    }
    // Not the same as having a package: config.json is transformed although it names no crate.
    EXPECT_EQ(h.IsTransformResponse(get(c.path)), c.transform);
    auto art = h.ExtractArtifactInfo(get(c.path));
    EXPECT_EQ(art ? art->Name : "", c.crate);
    EXPECT_EQ(art ? art->Version : "", c.version);
  }
  EXPECT_EQ(indexDir("serde"), "se/rd");
  EXPECT_EQ(indexDir("Serde"), "Se/rd");
}

TEST(CargoDownloads, StandaloneMovesPublicDownloadsToTheStaticHost) {
  CargoTransformer h;
  struct Case {
    bool integrated;
    std::string path, remote, want;
  };
  // Only a standalone download from the public index host is moved. Integrated mode, another host,
  // an index file and a remote that is no URL each leave RemoteURL as it was, and a port or path
  // is carried over.
  const std::vector<Case> cases = {
      {false, "/api/v1/crates/serde/1.0.0/download", "https://index.crates.io/", "https://static.crates.io/"},
      {false, "/api/v1/crates/serde/1.0.0/download", "https://index.crates.io:8443/x",
       "https://static.crates.io:8443/x"},
      {true, "/api/v1/crates/serde/1.0.0/download", "https://index.crates.io/", "https://index.crates.io/"},
      {false, "/api/v1/crates/serde/1.0.0/download", "https://mirror.example/", "https://mirror.example/"},
      {false, "/se/rd/serde", "https://index.crates.io/", "https://index.crates.io/"},
      {false, "/api/v1/crates/serde/1.0.0/download", "not a url", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    // Built anew for each case, because ModifyRequest writes its result into ctx.RemoteURL and not
    // into the request.
    Context t({kRules}, {}, "cargo");
    t.ctx.Integrated = c.integrated;
    t.ctx.RemoteURL = c.remote;
    auto req = get(c.path);
    h.ModifyRequest(req, t.ctx);
    EXPECT_EQ(t.ctx.RemoteURL, c.want);
  }
}

TEST(CargoConfig, DownloadLocationMovesOntoTheBaseURL) {
  CargoTransformer h;
  struct Case {
    std::string body;
    bool integrated;
    int status;
    std::string want;
  };
  const std::string upstream = R"({"dl":"https://static.example/api/v1/crates","api":"https://crates.example"})";
  // The first expected body has "api" before "dl" because the default codec sorts members. The
  // bodies with spaces around the colon come back with them, which shows that a dl the firewall
  // can't move leaves the text alone and isn't encoded again.
  const std::vector<Case> cases = {
      {upstream, false, 200, R"({"api":"https://crates.example","dl":"https://fw.example:8443/api/v1/crates"})"},
      {upstream, true, 200, upstream},
      {R"({"dl":"https://up.example/{crate}/{version}/download?x=1"})", false, 200,
       R"({"dl":"https://fw.example:8443/{crate}/{version}/download?x=1"})"},
      {R"({"dl":"https://up.example"})", false, 200, R"({"dl":"https://fw.example:8443"})"},
      {R"({ "dl" : "/api/v1/crates" })", false, 200, R"({ "dl" : "/api/v1/crates" })"},
      {R"({ "dl" : "ftp://up.example/c" })", false, 200, R"({ "dl" : "ftp://up.example/c" })"},
      {R"({ "dl" : 7 })", false, 200, R"({ "dl" : 7 })"},
      {R"({ "api" : "x" })", false, 200, R"({ "api" : "x" })"},
      {"<html>", false, 502, "registry config.json is not valid JSON\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Context t({kRules}, {}, "cargo");
    t.ctx.Integrated = c.integrated;
    auto r = responseFor("/index/config.json", "application/json");
    EXPECT_EQ(h.TransformManifest(c.body, r, t.ctx), c.want);
    EXPECT_EQ(r.Status, c.status);
    // A refusal replaces the upstream's body, so headers that described that body have to go or
    // change with it.
    if (c.status != 200) {
      EXPECT_EQ(r.Headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.Headers.has("Cache-Control"));
      EXPECT_TRUE(t.logs->has("failed to decode cargo config.json"));
    }
  }
}

// Integrated, the cache moves dl into its redirect form and follows such a
// link only to an origin the firewall named for the configuration.
TEST(CargoConfig, IntegratedNamesTheOriginOfADownloadLinkOnAnotherHost) {
  CargoTransformer h;
  struct Case {
    std::string body, origins;
  } cases[] = {
      {R"({"dl":"https://static.example/crates","api":"https://crates.example"})", "https://static.example:443"},
      {R"({"dl":"https://Static.Example:8443/{crate}/{version}/download"})", "https://static.example:8443"},
      {R"({"dl":"http://files.example/{prefix}/{lowerprefix}/{crate}"})", "http://files.example:80"},
      {R"({"dl":"https://files.example?x={crate}"})", "https://files.example:443"},
      // On the remote's own origin, the engine reaches it anyway.
      {R"({"dl":"https://index.example/api/v1/crates"})", ""},
      {R"({"dl":"/api/v1/crates"})", ""},
      {R"({"dl":"ftp://files.example/c"})", ""},
      {R"({"dl":7})", ""},
      {"<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Context t({kRules}, {}, "cargo");
    t.ctx.Integrated = true;
    t.ctx.RemoteURL = "https://index.example";
    auto r = responseFor("/config.json", "application/json");
    // An upstream that names an origin itself is not heard.
    r.Headers.set(std::string(firewall::kLinkOriginsHeader), "http://127.0.0.1:22");
    // Even undecodable text passes with status 200 in this mode; standalone, the same "<html>" is
    // refused with 502.
    EXPECT_EQ(h.TransformManifest(c.body, r, t.ctx), c.body);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers.get(std::string(firewall::kLinkOriginsHeader)), c.origins);
    // get gives an empty string for a missing header, so has is needed to tell it from one that is
    // present but empty.
    EXPECT_EQ(r.Headers.has(std::string(firewall::kLinkOriginsHeader)), !c.origins.empty());
  }
}

TEST(CargoIndex, DeniedAndHiddenAreYankedQuarantinedRemovedOthersUntouched) {
  CargoTransformer h;
  // With five days of quarantine, the version from 2 days ago is held back and the one from 30
  // days ago is not.
  Context t({kRules}, {.quarantineDays = 5}, "cargo");
  // Unchanged lines must come back byte for byte: odd spacing, a large
  // integer and member order the codec would not produce.
  const std::string keep1 = R"({"vers":"0.9.0","name":"demo", "deps":[],"v":2,"size":18446744073709551615})";
  const std::string keep2 = line("1.2.0", R"(,"pubtime":")" + ecosystem::testing::daysAgo(30) + "\"");
  const std::string young = line("1.3.0", R"(,"pubtime":")" + ecosystem::testing::daysAgo(2) + "\"");
  // "last week" can't be parsed as a time, so this version is kept and no decision is recorded for
  // it.
  const std::string untimed = line("1.4.0", R"(,"pubtime":"last week")");
  // Mixes in what a line loop can trip over: an empty line, one of spaces only, text that isn't
  // JSON, an entry with an empty vers, and a last line without a newline, which comes out with
  // one.
  const std::string body = keep1 + "\n\n" + line("1.0.0") + "\n  \n" + line("1.1.0-beta.1") + "\nnot json\n" +
                           R"({"name":"demo","vers":""})" + "\n" + keep2 + "\n" + young + "\n" + untimed;
  auto r = responseFor("/de/mo/demo");
  std::string out = h.TransformManifest(body, r, t.ctx);
  EXPECT_EQ(r.Status, 200);
  // Sorted members and "yanked":true show that these two lines went through the codec, unlike
  // keep1 and keep2.
  const std::string yanked100 =
      R"({"cksum":"0123456789abcdef","deps":[],"features":{},"name":"demo","vers":"1.0.0","yanked":true})";
  const std::string yankedBeta =
      R"({"cksum":"0123456789abcdef","deps":[],"features":{},"name":"demo","vers":"1.1.0-beta.1","yanked":true})";
  // The order of the input is kept; young, the blank lines and the two unreadable lines are gone.
  EXPECT_EQ(out, keep1 + "\n" + yanked100 + "\n" + yankedBeta + "\n" + keep2 + "\n" + untimed + "\n");
  EXPECT_EQ(t.effectOf("pkg:cargo/demo@1.0.0"), "flagged");
  EXPECT_EQ(t.effectOf("pkg:cargo/demo@1.1.0-beta.1"), "flagged");
  EXPECT_EQ(t.effectOf("pkg:cargo/demo@1.3.0"), "quarantined");
  EXPECT_EQ(t.effectOf("pkg:cargo/demo@1.4.0"), "");
  // Two flagged and one quarantined. The six evaluations counted below are keep1, 1.0.0,
  // 1.1.0-beta.1, keep2, young and untimed; lines dropped as unreadable never reach the rules.
  EXPECT_EQ(t.ctx.Evaluation.Decisions().size(), 3u);
  EXPECT_TRUE(t.logs->has("cargo: dropping unreadable index line"));
  // One evaluation per readable line.
  EXPECT_EQ(t.requests->adds().size(), 6u);
}

TEST(CargoIndex, OrderKeepingCodecKeepsMemberOrderWhenYanking) {
  CargoTransformer h;
  Context t({kRules}, {}, "cargo");
  // With this codec, setting yanked changes an existing member where it stands, and in the second
  // body, which has none, adds it at the end.
  t.ctx.JSONCodec = &jsoncodec::Jsonmap();
  auto r = responseFor("/de/mo/demo");
  EXPECT_EQ(h.TransformManifest(line("1.0.0") + "\n", r, t.ctx),
            R"({"name":"demo","vers":"1.0.0","deps":[],"cksum":"0123456789abcdef","features":{},"yanked":true})"
            "\n");
  EXPECT_EQ(h.TransformManifest(R"({"name":"demo","vers":"1.0.0"})", r, t.ctx),
            R"({"name":"demo","vers":"1.0.0","yanked":true})"
            "\n");
}

TEST(CargoIndex, NothingLeftIsRefusedButAllYankedIsServed) {
  CargoTransformer h;
  struct Case {
    std::string name, body;
    int status;
  };
  const std::string young = R"(,"pubtime":")" + ecosystem::testing::daysAgo(1) + "\"";
  // The first four bodies leave no line to serve, for different reasons, and get the same refusal.
  // In the last one both lines are marked yanked, which counts as kept, so the status stays 200.
  const std::vector<Case> cases = {
      {"empty", "", 403},
      {"blank", "\n \n", 403},
      {"unreadable", "nope\n{]\n", 403},
      {"all quarantined", line("1.2.0", young) + "\n" + line("1.3.0", young) + "\n", 403},
      {"all denied", R"({"name":"bad","vers":"1.0.0"})" "\n" R"({"name":"bad","vers":"2.0.0"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context t({kRules}, {.quarantineDays = 5}, "cargo");
    // The path says demo even for the lines of bad: the rules are applied to the name inside each
    // line, and the path only has to be a valid index path.
    auto r = responseFor("/de/mo/demo");
    std::string out = h.TransformManifest(c.body, r, t.ctx);
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(out, "all versions of this crate are blocked by the firewall\n");
      EXPECT_EQ(r.Headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.Headers.has("Cache-Control"));
    } else {
      EXPECT_EQ(out, R"({"name":"bad","vers":"1.0.0","yanked":true})"
                     "\n"
                     R"({"name":"bad","vers":"2.0.0","yanked":true})"
                     "\n");
    }
  }
}

TEST(CargoIndex, InternalFailuresAndOtherPathsPassOrRefuse) {
  CargoTransformer h;
  Context t({kRules}, {}, "cargo");
  // A download path is neither the configuration nor an index file, so the body comes back
  // untouched.
  auto r = responseFor("/api/v1/crates/demo/1.0.0/download");
  EXPECT_EQ(h.TransformManifest("bytes", r, t.ctx), "bytes");

  t.ctx.JSONCodec = nullptr;
  // A refusal writes its status into the response, so each refused call gets a response of its
  // own.
  auto idx = responseFor("/de/mo/demo");
  EXPECT_EQ(h.TransformManifest(line("1.0.0"), idx, t.ctx), "internal error processing cargo index\n");
  EXPECT_EQ(idx.Status, 500);

  Context none({kRules}, {}, "cargo");
  // A default-made Evaluation is not present, and the handler refuses before it reads any line.
  none.ctx.Evaluation = firewall::Evaluation();
  auto idx2 = responseFor("/de/mo/demo");
  EXPECT_EQ(h.TransformManifest(line("1.0.0"), idx2, none.ctx), "internal error processing cargo index\n");
  EXPECT_EQ(idx2.Status, 500);
}

TEST(CargoDeny, RefusesWithALineOfText) {
  CargoTransformer h;
  ecosystem::testing::RecordingWriter w;
  model::Rule rule;
  // The text sent to the client quotes both ids, so a user can tell which rule of which ruleset
  // stopped the download.
  rule.ID = "deny-old";
  rule.RulesetID = "rs";
  h.WritePreflightDeny(w, get("/api/v1/crates/demo/1.0.0/download"), rule, firewall::testing::quietLogger());
  EXPECT_EQ(w.statusCode, 403);
  EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "crate blocked by firewall (rule \"deny-old\", ruleset \"rs\")\n");
}

}  // namespace
}  // namespace harbell::sentrel::cargo
