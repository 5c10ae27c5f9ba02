#include "sentrel/pypi/pypi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/pypi/html_tokenizer.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/pypi_test_util.h"

namespace harbell::sentrel::pypi {
namespace {

using firewall::FirewallRequestContext;
using firewall::UpstreamResponse;
using namespace pypi::testing;

std::string decisionsOf(const FirewallRequestContext& ctx) {
  std::vector<std::string> out;
  for (const auto& d : ctx.Evaluation.Decisions()) {
    std::string s = d.Purl + " " + d.Effect + " " + d.RuleID;
    if (d.QuarantineDays) s += " days=" + std::to_string(d.QuarantineDays);
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& s : out) joined += s + "\n";
  return joined;
}

TEST(PyPIPaths, RecognisesProjectPagesAndFiles) {
  PyPITransformer t;
  struct Case {
    std::string path;
    bool page;
    std::string name;
    bool file;
    std::string fileName, version;
  } cases[] = {
      {"/simple/Foo.Bar/", true, "foo_bar", false, "", ""},
      {"/simple/Foo%2EBar", true, "foo_bar", false, "", ""},
      {"simple/demo", true, "demo", false, "", ""},
      {"/simple/", false, "", false, "", ""},
      {"/simple/a/b/", false, "", false, "", ""},
      // A static mirror's file of the project page.
      {"/simple/Foo.Bar/index.html", true, "foo_bar", false, "", ""},
      {"/simple/demo/%69ndex.html", true, "demo", false, "", ""},
      {"/simple/demo/index.htm", false, "", false, "", ""},
      {"/simple/demo/index.html/x", false, "", false, "", ""},
      {"/simple/%zz/", false, "", false, "", ""},
      {"/simple/%2541/", true, "a", false, "", ""},
      {"/simple/%25zz/", false, "", false, "", ""},
      {"/packages/demo%252D1.0.tar.gz", false, "", true, "demo", "1.0"},
      {"/other/demo/", false, "", false, "", ""},
      {"/packages/ab/cd/demo-1.0.tar.gz", false, "", true, "demo", "1.0"},
      {"/packages/Demo_Pkg-2.0-py3-none-any.whl", false, "", true, "demo_pkg", "2.0"},
      {"/packages/ab/README", false, "", false, "", ""},
      {"/packages/", false, "", false, "", ""},
      {"/simple/demo-1.0.tar.gz", true, "demo_1_0_tar_gz", false, "", ""},
      // Core metadata beside a file belongs to the file's version.
      {"/packages/ab/demo-1.1-py3-none-any.whl.metadata", false, "", true, "demo", "1.1"},
      {"/packages/ab/demo-1.1.tar.gz.metadata", false, "", true, "demo", "1.1"},
      {"/packages/ab/README.metadata", false, "", false, "", ""},
      {"/packages/ab/.metadata", false, "", false, "", ""},
      // A tree built for one platform has no version a rule can judge.
      {"/packages/ab/casepkg-2.0.linux-x86_64.tar.gz", false, "", false, "", ""},
      {"/packages/ab/casepkg-2.0.linux-x86_64.tar.gz.metadata", false, "", false, "", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.path = c.path;
    auto page = t.ExtractPackageInfo(r);
    ASSERT_EQ(page.has_value(), c.page) << c.path;
    EXPECT_EQ(t.IsTransformResponse(r), c.page) << c.path;
    if (page) {
      EXPECT_EQ(page->Namespace, "");
      EXPECT_EQ(page->Name, c.name) << c.path;
    }
    auto file = t.ExtractArtifactInfo(r);
    ASSERT_EQ(file.has_value(), c.file) << c.path;
    if (file) {
      EXPECT_EQ(file->Name, c.fileName) << c.path;
      EXPECT_EQ(file->Version, c.version) << c.path;
    }
  }
  auto rp = t.ReadRepositoryPath("pypi-remote/demo/1.0/demo-1.0.tar.gz");
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->Name, "demo");
  EXPECT_EQ(rp->Version, "1.0");
  EXPECT_TRUE(t.ReadRepositoryPath("demo-2.0.zip"));
  EXPECT_FALSE(t.ReadRepositoryPath("a/b/c"));
  EXPECT_FALSE(t.ReadRepositoryPath("pypi-remote/casepkg-2.0.linux-x86_64.tar.gz"));
  auto metadata = t.ReadRepositoryPath("pypi-remote/demo-1.1-py3-none-any.whl.metadata");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->Version, "1.1");
  // Only the index without its slash names no package: metadata is read as
  // its file, so it is never passed unjudged.
  for (std::string path : {"/packages/ab/demo-1.1-py3-none-any.whl.metadata", "/packages/ab/README.metadata"}) {
    http::Request r;
    r.path = path;
    EXPECT_FALSE(t.NamesNoPackage(r)) << path;
  }
  EXPECT_TRUE(firewall::handler_cast<firewall::DownloadLinkRewriter>(&t));
  EXPECT_TRUE(firewall::handler_cast<firewall::RepositoryPathReader>(&t));
  EXPECT_TRUE(firewall::handler_cast<firewall::PublishTimeResolver>(&t));
}

TEST(PyPIRefusal, WritesTheJSONError) {
  RecordingWriter w;
  model::Rule rule;
  rule.ID = "bad \"one\"";
  rule.RulesetID = "rs";
  PyPITransformer().WritePreflightDeny(w, http::Request{}, rule, firewall::testing::quietLogger());
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.h.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"package blocked by firewall (rule \\\"bad \\\\\\\"one\\\\\\\"\\\", ruleset \\\"rs\\\")\"}\n");
}

TEST(PyPIJSON, FiltersVersionsAndFilesAndMovesLinks) {
  const std::string recent = recentUploadTime();
  const std::string page = R"({"meta":{"api-version":"1.1","_last-serial":7},"name":"Demo","versions":["1.0","1.0.1","1.1","1.2","1.3","latest","1.4"],"files":[)"
                           R"({"filename":"demo-1.0-py3-none-any.whl","url":"https://files.example/packages/demo-1.0-py3-none-any.whl","hashes":{"sha256":"aa"},"upload-time":"2020-01-01T00:00:00Z"},)"
                           R"({"filename":"demo-1.0.1.tar.gz","url":"https://upstream.example:8443/packages/demo-1.0.1.tar.gz?x=1#frag","hashes":{},"yanked":"upstream says no"},)"
                           R"({"filename":"demo-1.1.tar.gz","url":"../../packages/demo-1.1.tar.gz","hashes":{}},)"
                           R"({"filename":"demo-1.2.tar.gz","url":"/packages/demo-1.2.tar.gz","hashes":{},"yanked":false},)"
                           R"({"filename":"demo-1.3.tar.gz","url":"https://upstream.example/packages/demo-1.3.tar.gz","hashes":{},"upload-time":")" +
                           recent + R"("},)"
                           R"({"filename":"demo-1.4.zip","url":"/p/demo-1.4.zip","hashes":{}},)"
                           R"({"filename":"demo-latest.tar.gz","url":"x","hashes":{}},)"
                           R"({"filename":"other-1.0.tar.gz","url":"x","hashes":{}}]})";
  for (bool integrated : {false, true}) {
    auto ctx = context(policy());
    ctx.Integrated = integrated;
    auto resp = jsonResponse();
    std::string out = Transformer()->TransformManifest(page, resp, ctx);
    EXPECT_EQ(resp.Status, 200);
    const std::string filesHost = integrated ? "https://files.example" : "http://fw.local:8080";
    const std::string want =
        R"({"meta":{"api-version":"1.1","_last-serial":7},"name":"Demo","versions":["1.0","1.0.1","1.2","1.3","1.4"],"files":[)"
        R"({"filename":"demo-1.0-py3-none-any.whl","url":")" +
        filesHost + R"(/packages/demo-1.0-py3-none-any.whl","hashes":{"sha256":"aa"},"upload-time":"2020-01-01T00:00:00Z"},)"
                    R"({"filename":"demo-1.0.1.tar.gz","url":"http://fw.local:8080/packages/demo-1.0.1.tar.gz?x=1#frag","hashes":{},"yanked":"upstream says no"},)"
                    R"({"filename":"demo-1.2.tar.gz","url":"/packages/demo-1.2.tar.gz","hashes":{},"yanked":"under review"},)"
                    R"({"filename":"demo-1.3.tar.gz","url":"http://fw.local:8080/packages/demo-1.3.tar.gz","hashes":{},"upload-time":")" +
        recent + R"(","yanked":")" + quarantineReason(*trust::ParseRFC3339(recent), 7) +
        R"("},)"
        R"({"filename":"demo-1.4.zip","url":"/p/demo-1.4.zip","hashes":{},"yanked":""}]})";
    EXPECT_EQ(out, want) << (integrated ? "integrated" : "standalone");
    EXPECT_EQ(decisionsOf(ctx),
              "pkg:pypi/demo@1.1 dropped deny-old\n"
              "pkg:pypi/demo@1.2 flagged hide-review\n"
              "pkg:pypi/demo@1.3 quarantined young days=7\n"
              "pkg:pypi/demo@1.4 flagged hide-silent\n"
              "pkg:pypi/demo@latest dropped pypi-invalid-version\n");
    EXPECT_EQ(ctx.Evaluation.Decisions().size(), 5u);
  }
}

TEST(PyPIJSON, ReportModeKeepsEveryVersionAndStillMovesLinks) {
  auto ctx = context(firewall::allowAll());
  auto resp = jsonResponse();
  std::string page =
      R"({"meta":{"api-version":"1.4"},"name":"demo","versions":["1.1","latest"],"files":[)"
      R"({"filename":"demo-latest.tar.gz","url":"https://upstream.example/demo-latest.tar.gz"},)"
      R"({"filename":"demo-1.1.tar.gz","url":"https://upstream.example/demo-1.1.tar.gz"}]})";
  EXPECT_EQ(Transformer()->TransformManifest(page, resp, ctx),
            R"({"meta":{"api-version":"1.4"},"name":"demo","versions":["1.1","latest"],"files":[)"
            R"({"filename":"demo-latest.tar.gz","url":"http://fw.local:8080/demo-latest.tar.gz"},)"
            R"({"filename":"demo-1.1.tar.gz","url":"http://fw.local:8080/demo-1.1.tar.gz"}]})");
  EXPECT_TRUE(ctx.Evaluation.Decisions().empty());
}

// A login in a file link stays only when the moved link still reaches the
// host it was written for: the remote the firewall forwards to.
TEST(PyPIJSON, MovedLinksKeepALoginOnlyForTheRemote) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://u:p@upstream.example/packages/demo-1.0.tar.gz", "http://u:p@fw.local:8080/packages/demo-1.0.tar.gz"},
      {"https://u:p@UPSTREAM.example:444/packages/demo-1.0.tar.gz",
       "http://u:p@fw.local:8080/packages/demo-1.0.tar.gz"},
      {"https://u:p@files.example/packages/demo-1.0.tar.gz", "http://fw.local:8080/packages/demo-1.0.tar.gz"},
      {"https://@files.example/packages/demo-1.0.tar.gz", "http://fw.local:8080/packages/demo-1.0.tar.gz"},
      {"https://files.example/packages/demo-1.0.tar.gz", "http://fw.local:8080/packages/demo-1.0.tar.gz"},
  };
  for (const auto& c : cases) {
    auto ctx = context(policy());
    auto resp = jsonResponse();
    const std::string page = R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.tar.gz","url":")" +
                             c.url + R"("}]})";
    EXPECT_EQ(Transformer()->TransformManifest(page, resp, ctx),
              R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.tar.gz","url":")" +
                  c.want + R"("}]})")
        << c.url;
  }
}

// An installer downloads what a file's url names, whatever its filename
// says: every name a client reads from the url is judged as an href is, and
// a file whose url names a refused version leaves the page.
TEST(PyPIJSON, JudgesTheFileTheURLNames) {
  const std::string kUndated(kUndatedQuarantineReason);
  struct Case {
    std::string url;  // as written in the page's JSON text
    bool removed;
    std::string yanked;  // when kept: the mark it gets, if any
  } cases[] = {
      {"/p/demo-1.0.tar.gz", false, ""},
      {"https://h/x", false, ""},
      {"/p/demo-1.1.tar.gz", true, ""},
      {"https://h/p/demo-1.1.tar.gz#sha256=1", true, ""},
      {"/p/demo-1.1.tar.gz?x=demo-1.0.tar.gz", true, ""},
      {"demo-1.1.tar.gz", true, ""},
      {"../demo-1.1-py3-none-any.whl", true, ""},
      // Escapes of the JSON text and of the URL, a backslash, parameters.
      {R"(/p/demo-1\u002e1.tar.gz)", true, ""},
      {"/p/demo-1%2E1.tar.gz", true, ""},
      {"/p/x%2Fdemo-1.1.tar.gz", true, ""},
      {"https://h/p/demo-1.1.tar.gz%3Bx", true, ""},
      {"https://h/p/x%5Cdemo-1.1.tar.gz", true, ""},
      {R"(https://h/p\\demo-1.1.tar.gz)", true, ""},
      {"/p/demo-1.1.tar.gz;x", true, ""},
      {"https://h/p/demo-1.1.tar.gz/.", true, ""},
      // A version the page does not declare is asked about all the same;
      // inside a window it cannot be dated.
      {"/p/demo-1.5.tar.gz", false, ""},
      {"/p/demo-1.3.tar.gz", false, kUndated},
      // A hidden version's mark goes with the link.
      {"/p/demo-1.2.tar.gz", false, "under review"},
      // A distribution whose project and version cannot be read.
      {"/p/demo-1.1.tgz", true, ""},
      {"/p/DEMO-1.1.TAR.GZ", true, ""},
  };
  const std::string head = R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0","1.1","1.2"],"files":[)";
  for (const auto& c : cases) {
    const std::string page = head + R"({"filename":"demo-1.0.tar.gz","url":")" + c.url + R"("}]})";
    for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
      auto ctx = context(policy());
      ctx.JSONCodec = codec;
      auto resp = jsonResponse();
      const std::string out = Transformer()->TransformManifest(page, resp, ctx);
      EXPECT_EQ(resp.Status, 200) << c.url << "\n" << out;
      const bool removed = out.find(R"("files":[])") != std::string::npos;
      EXPECT_EQ(removed, c.removed) << c.url << "\n" << out;
      const bool marked = out.find(R"("yanked":")") != std::string::npos;
      EXPECT_EQ(marked, !c.yanked.empty()) << c.url << "\n" << out;
      if (marked) EXPECT_NE(out.find(R"("yanked":")" + c.yanked + R"(")"), std::string::npos) << c.url << "\n" << out;
    }
    // A policy that can refuse nothing leaves every file as it is.
    auto all = context(firewall::allowAll());
    auto resp = jsonResponse();
    const std::string out = Transformer()->TransformManifest(page, resp, all);
    EXPECT_EQ(out.find(R"("files":[])"), std::string::npos) << c.url << "\n" << out;
    EXPECT_EQ(out.find("yanked"), std::string::npos) << c.url << "\n" << out;
  }
}

TEST(PyPIJSON, AnswersPagesItCannotServe) {
  const std::string good = R"("name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.tar.gz","url":"https://h/x"}])";
  struct Case {
    std::string why, page;
    int status;
    std::string text;
  } cases[] = {
      {"api 1.0", R"({"meta":{"api-version":"1.0"},)" + good + "}", 502, "invalid pypi manifest from upstream"},
      {"api 2.0", R"({"meta":{"api-version":"2.0"},)" + good + "}", 502, "invalid pypi manifest from upstream"},
      {"api 1", R"({"meta":{"api-version":"1"},)" + good + "}", 502, "invalid pypi manifest from upstream"},
      {"api x.1", R"({"meta":{"api-version":"x.1"},)" + good + "}", 502, "invalid pypi manifest from upstream"},
      {"api number", R"({"meta":{"api-version":1.1},)" + good + "}", 502, "invalid pypi manifest from upstream"},
      {"no meta", "{" + good + "}", 502, "invalid pypi manifest from upstream"},
      {"not json", "<html>", 502, "invalid pypi manifest from upstream"},
      {"versions not a list", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":{},"files":[]})", 502,
       "invalid pypi manifest from upstream"},
      {"version not a string", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":[1],"files":[]})", 502,
       "invalid pypi manifest from upstream"},
      {"file not an object", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[3]})", 502,
       "invalid pypi manifest from upstream"},
      {"no versions", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":[],"files":[]})", 403,
       "all versions of this package blocked by firewall"},
      {"all denied", R"({"meta":{"api-version":"+1.01"},"name":"demo","versions":["1.1","nope"],"files":[]})", 403,
       "all versions of this package blocked by firewall"},
      {"file without name", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"url":"x"}]})",
       500, "internal error processing pypi manifest"},
      {"file without url", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.tar.gz"}]})",
       500, "internal error processing pypi manifest"},
      {"bad file url", R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.tar.gz","url":"https://h/%zz"}]})",
       500, "internal error processing pypi manifest"},
  };
  for (const auto& c : cases) {
    auto ctx = context(policy());
    auto resp = jsonResponse();
    std::string out = Transformer()->TransformManifest(c.page, resp, ctx);
    EXPECT_EQ(resp.Status, c.status) << c.why;
    EXPECT_EQ(resp.Headers.get("Content-Type"), "application/json") << c.why;
    EXPECT_EQ(out, "{\"error\":\"" + c.text + "\"}") << c.why;
  }

  auto ctx = context(policy());
  ctx.BaseURL = ":no scheme";
  auto resp = jsonResponse();
  auto out = Transformer()->TransformManifest(R"({"meta":{"api-version":"1.1"},)" + good + "}", resp, ctx);
  EXPECT_EQ(resp.Status, 500);
  EXPECT_EQ(out, "{\"error\":\"internal error processing pypi manifest\"}");
  bool logged = false;
  for (const auto& e : capture(ctx)->entries()) logged |= e.message == "error processing pypi manifest";
  EXPECT_TRUE(logged);

  FirewallRequestContext empty;
  resp = jsonResponse();
  EXPECT_EQ(Transformer()->TransformManifest(good, resp, empty), "{\"error\":\"internal error processing pypi manifest\"}");
  EXPECT_EQ(resp.Status, 500);
}

TEST(PyPIPage, MediaTypesAreReadInAnyCaseAndOthersRefused) {
  const std::string html = R"(<a href="demo-1.1.tar.gz">demo-1.1.tar.gz</a><a href="demo-1.0.tar.gz">x</a>)";
  const std::string json = R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0","1.1"],"files":[)"
                           R"({"filename":"demo-1.1.tar.gz","url":"https://upstream.example/demo-1.1.tar.gz"}]})";
  struct Case {
    std::string type, body;
    int status;
  } cases[] = {
      {"Text/HTML", html, 200},
      {"TEXT/HTML; Charset=UTF-8", html, 200},
      {" text/html ;charset=utf-8", html, 200},
      {"Application/Vnd.PyPI.Simple.v1+HTML", html, 200},
      {"application/vnd.pypi.simple.v1+JSON", json, 200},
      // A page the firewall cannot read is never passed.
      {"text/plain", html, 502},
      {"application/octet-stream", html, 502},
      {"application/json", json, 502},
      {"", html, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto ctx = context(policy());
    UpstreamResponse resp;
    resp.Headers.set("Content-Type", c.type);
    std::string out = Transformer()->TransformManifest(c.body, resp, ctx);
    EXPECT_EQ(resp.Status, c.status) << out;
    EXPECT_EQ(out.find("demo-1.1.tar.gz"), std::string::npos) << out;
    if (c.status == 502) {
      EXPECT_EQ(out, "{\"error\":\"invalid pypi manifest from upstream\"}");
    }
  }
}

// A resolver that answers from a table and counts its prefetches.
struct TableResolver : PublishTimeResolver {
  std::mutex mu;
  std::map<std::string, std::chrono::system_clock::time_point> times;
  std::vector<Registry> prefetched;
  void Prefetch(std::string_view, const Registry& r) override {
    std::lock_guard l(mu);
    prefetched.push_back(r);
  }
  std::optional<std::chrono::system_clock::time_point> PublishTime(std::string_view name, std::string_view version,
                                                                   const Registry&) override {
    std::lock_guard l(mu);
    auto it = times.find(std::string(name) + "@" + std::string(version));
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
};

const std::string kHTMLHead =
    "<!DOCTYPE html>\n<html><head><meta name=\"pypi:repository-version\" content=\"1.1\">"
    "<title>Links for demo</title></head>\n<body>\n<h1>Links for demo</h1>\n";

// Integrated, the cache moves links to other hosts into its redirect form
// and follows one only to an origin named for it: the origins of the files
// the page keeps, never those of denied files, and none in standalone mode,
// where every link moves onto the firewall itself.
TEST(PyPIPages, NameTheOtherOriginsOfKeptFilesToTheCache) {
  struct File {
    std::string name, version, url;
  } files[] = {
      {"demo-1.0-py3-none-any.whl", "1.0", "https://files.example/packages/demo-1.0-py3-none-any.whl"},
      {"demo-1.0.tar.gz", "1.0", "https://FILES.example:443/packages/demo-1.0.tar.gz"},
      {"demo-1.1.tar.gz", "1.1", "https://denied.example/packages/demo-1.1.tar.gz"},
      {"demo-1.2.tar.gz", "1.2", "http://mirror.example:8081/demo-1.2.tar.gz"},
      {"demo-1.4.tar.gz", "1.4", "https://upstream.example/packages/demo-1.4.tar.gz"},
      {"demo-1.4.zip", "1.4", "/packages/demo-1.4.zip"},
  };
  std::string json = R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0","1.1","1.2","1.4"],"files":[)";
  std::string html = kHTMLHead;
  for (const auto& f : files) {
    if (json.back() == '}') json += ",";
    json += R"({"filename":")" + f.name + R"(","url":")" + f.url + R"(","hashes":{}})";
    html += "<a href=\"" + f.url + "\">" + f.name + "</a><br/>\n";
  }
  json += "]}";
  html += "</body>\n</html>\n";
  struct Case {
    std::string what, page;
    firewall::UpstreamResponse (*response)();
  } cases[] = {{"json", json, jsonResponse}, {"html", html, htmlResponse}};
  for (const auto& c : cases) {
    for (bool integrated : {false, true}) {
      auto ctx = context(policy());
      ctx.Integrated = integrated;
      auto resp = c.response();
      // What the upstream says never counts (the proxy drops it before any
      // handler runs; the handler replaces it all the same).
      if (integrated) resp.Headers.set(std::string(firewall::kLinkOriginsHeader), "http://127.0.0.1:22");
      std::string out = Transformer()->TransformManifest(c.page, resp, ctx);
      ASSERT_EQ(resp.Status, 200) << c.what << out;
      EXPECT_EQ(out.find("denied.example"), std::string::npos) << c.what;
      if (integrated) {
        EXPECT_EQ(resp.Headers.values(std::string(firewall::kLinkOriginsHeader)),
                  (std::vector<std::string>{"https://files.example:443 http://mirror.example:8081"}))
            << c.what;
      } else {
        EXPECT_FALSE(resp.Headers.has(std::string(firewall::kLinkOriginsHeader))) << c.what;
      }
    }
  }
  // A page whose kept files are all on the remote names none.
  auto ctx = context(policy());
  ctx.Integrated = true;
  auto resp = htmlResponse();
  resp.Headers.set(std::string(firewall::kLinkOriginsHeader), "http://127.0.0.1:22");
  Transformer()->TransformManifest(kHTMLHead + "<a href=\"https://upstream.example/demo-1.0.tar.gz\">x</a>", resp, ctx);
  EXPECT_FALSE(resp.Headers.has(std::string(firewall::kLinkOriginsHeader)));
}

// The origins named are those of the links the filter reads as the
// installer does and keeps: a link inside a title or after a leading space
// is the installer's, one the installer reads as script text is not, and a
// refused anchor's origin is not named though an anchor inside it stays.
TEST(PyPIPages, NameTheOriginsOfTheLinksTheInstallerReads) {
  const std::string page = kHTMLHead +
                           "<title><a href=\"https://title.example/demo-1.0.tar.gz\">t</a></title>\n"
                           "<a href=\"\t https://spaced.example/demo-1.0.zip\">s</a>\n"
                           "<a href=\"https://marked.example/demo-1.2.tar.gz\">m</a>\n"
                           "<a href=\"https://denied.example/demo-1.1.tar.gz\">d "
                           "<a href=\"https://inner.example/demo-1.0-py3-none-any.whl\">i</a>\n"
                           "<script></script x><a href=\"https://script.example/demo-1.0.tar.gz\">x</a>\n";
  auto ctx = context(policy());
  ctx.Integrated = true;
  auto resp = htmlResponse();
  std::string out = Transformer()->TransformManifest(page, resp, ctx);
  ASSERT_EQ(resp.Status, 200) << out;
  EXPECT_EQ(out.find("denied.example"), std::string::npos) << out;
  EXPECT_EQ(resp.Headers.values(std::string(firewall::kLinkOriginsHeader)),
            (std::vector<std::string>{"https://title.example:443 https://spaced.example:443 "
                                      "https://marked.example:443 https://inner.example:443"}));
}

TEST(PyPIHTML, TouchesOnlyTheAnchorsOfBlockedFiles) {
  const std::string page =
      kHTMLHead +
      "<a href=\"https://files.example/packages/demo-1.0-py3-none-any.whl#sha256=aa\" data-requires-python=\"&gt;=3.8\">demo-1.0-py3-none-any.whl</a><br/>\n"
      "<a href=\"../../packages/demo-1.1.tar.gz#sha256=bb\">demo-1.1.tar.gz</a><br/>\n"
      "<A HREF='/packages/demo-1.2.tar.gz' data-yanked=\"old\" data-x=a&amp;b>\n  demo-1.2.tar.gz\n</A ><br/>\n"
      "<a href=\"/packages/demo-1.4.tar.gz#sha256=cc\"></a><br/>\n"
      "<a href=\"/packages/demo-1.3.tar.gz\"><span>demo-1.3.tar.gz</span></a><br/>\n"
      "<a href=\"/x/README\">readme</a> <a/> <a href=\"/packages/demo-1.1.zip\"/>\n"
      "</body>\n</html>\n";
  auto resolver = std::make_shared<TableResolver>();
  const auto published = std::chrono::system_clock::now() - std::chrono::hours(24);
  resolver->times["demo@1.3"] = published;
  PyPITransformer t;
  t.SetResolver(resolver);
  auto ctx = context(policy());
  ctx.PathPrefix = "/mirror";
  auto resp = htmlResponse();
  resp.Request.headers.set("Authorization", "Bearer secret");
  resp.Request.headers.set("Cookie", "not-a-credential");
  std::string out = t.TransformManifest(page, resp, ctx);
  const std::string want =
      kHTMLHead +
      "<a href=\"https://files.example/packages/demo-1.0-py3-none-any.whl#sha256=aa\" data-requires-python=\"&gt;=3.8\">demo-1.0-py3-none-any.whl</a><br/>\n"
      "<br/>\n"
      "<a href=\"/packages/demo-1.2.tar.gz\" data-yanked=\"under review\" data-x=\"a&amp;b\">\n  demo-1.2.tar.gz\n</A ><br/>\n"
      "<a href=\"/packages/demo-1.4.tar.gz#sha256=cc\" data-yanked=\"\"></a><br/>\n"
      "<a href=\"/packages/demo-1.3.tar.gz\" data-yanked=\"" +
      quarantineReason(published, 7) +
      "\"><span>demo-1.3.tar.gz</span></a><br/>\n"
      "<a href=\"/x/README\">readme</a> <a/> \n"
      "</body>\n</html>\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(decisionsOf(ctx),
            "pkg:pypi/demo@1.1 dropped deny-old\n"
            "pkg:pypi/demo@1.2 flagged hide-review\n"
            "pkg:pypi/demo@1.3 quarantined young days=7\n"
            "pkg:pypi/demo@1.4 flagged hide-silent\n");
  // One look-up for the page, on the registry's own JSON API, with the
  // client's credentials only.
  ASSERT_EQ(resolver->prefetched.size(), 1u);
  EXPECT_EQ(resolver->prefetched[0].URL, "https://upstream.example/mirror/pypi/demo/json");
  EXPECT_EQ(resolver->prefetched[0].Header.get("Authorization"), "Bearer secret");
  EXPECT_FALSE(resolver->prefetched[0].Header.has("Cookie"));

  // Without a resolver a version inside a window cannot be dated, and is
  // marked as one the window may hold back.
  auto ctx2 = context(policy());
  auto resp2 = htmlResponse();
  std::string out2 = Transformer()->TransformManifest(page, resp2, ctx2);
  EXPECT_NE(out2.find("<a href=\"/packages/demo-1.3.tar.gz\" data-yanked=\"quarantined: publish time unknown\"><span>"),
            std::string::npos)
      << out2;
  EXPECT_NE(decisionsOf(ctx2).find("pkg:pypi/demo@1.3 quarantined young\n"), std::string::npos) << decisionsOf(ctx2);
}

// A version a quarantine window applies to is offered only as yanked unless
// its publish time shows it is out of the window; a version without a
// window is never looked up.
TEST(PyPIQuarantine, UndatedVersionsInsideAWindowAreYanked) {
  firewall::testing::PolicyOptions o;
  o.quarantineDays = 7;
  const std::string rules = "id: rs\nrules:\n  - id: old-ok\n    priority: 5\n    action: allow\n    quarantine_days: 0\n"
                            "    match:\n      - purl: pkg:pypi/demo@0.9\n";
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::string oldText = "2020-01-01T00:00:00Z";
  const std::string kUnknown = "quarantined: publish time unknown";

  // JSON: the files' upload times date a version; a version none of whose
  // files carries one is undated.
  {
    auto ctx = context(firewall::testing::policyOf({rules}, o));
    auto resp = jsonResponse();
    const std::string page =
        R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["0.9","1.0","2.0","3.0"],"files":[)"
        R"({"filename":"demo-0.9.tar.gz","url":"/p/demo-0.9.tar.gz"},)"
        R"({"filename":"demo-1.0.tar.gz","url":"/p/demo-1.0.tar.gz","upload-time":")" + oldText + R"("},)"
        R"({"filename":"demo-2.0.tar.gz","url":"/p/demo-2.0.tar.gz"},)"
        R"({"filename":"demo-2.0-py3-none-any.whl","url":"/p/demo-2.0-py3-none-any.whl","upload-time":7},)"
        R"({"filename":"demo-3.0.tar.gz","url":"/p/demo-3.0.tar.gz","upload-time":"soon"}]})";
    std::string out = Transformer()->TransformManifest(page, resp, ctx);
    EXPECT_EQ(resp.Status, 200) << out;
    EXPECT_EQ(out,
              R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["0.9","1.0","2.0","3.0"],"files":[)"
              R"({"filename":"demo-0.9.tar.gz","url":"/p/demo-0.9.tar.gz"},)"
              R"({"filename":"demo-1.0.tar.gz","url":"/p/demo-1.0.tar.gz","upload-time":")" + oldText + R"("},)"
              R"({"filename":"demo-2.0.tar.gz","url":"/p/demo-2.0.tar.gz","yanked":")" + kUnknown + R"("},)"
              R"({"filename":"demo-2.0-py3-none-any.whl","url":"/p/demo-2.0-py3-none-any.whl","upload-time":7,"yanked":")" +
                  kUnknown + R"("},)"
              R"({"filename":"demo-3.0.tar.gz","url":"/p/demo-3.0.tar.gz","upload-time":"soon","yanked":")" + kUnknown +
                  R"("}]})");
    EXPECT_EQ(decisionsOf(ctx), "pkg:pypi/demo@2.0 quarantined default\npkg:pypi/demo@3.0 quarantined default\n");
  }
  // HTML: the resolver's times; what it does not know is undated.
  {
    auto resolver = std::make_shared<TableResolver>();
    resolver->times["demo@1.0"] = old;
    resolver->times["demo@2.0"] = young;
    PyPITransformer t;
    t.SetResolver(resolver);
    auto ctx = context(firewall::testing::policyOf({rules}, o));
    auto resp = htmlResponse();
    const std::string page =
        "<a href=\"/p/demo-0.9.tar.gz\">a</a><a href=\"/p/demo-1.0.tar.gz\">b</a>"
        "<a href=\"/p/demo-2.0.tar.gz\">c</a><a href=\"/p/demo-3.0.tar.gz\" data-yanked=\"\">d</a>";
    EXPECT_EQ(t.TransformManifest(page, resp, ctx),
              "<a href=\"/p/demo-0.9.tar.gz\">a</a><a href=\"/p/demo-1.0.tar.gz\">b</a>"
              "<a href=\"/p/demo-2.0.tar.gz\" data-yanked=\"" + quarantineReason(young, 7) +
                  "\">c</a><a href=\"/p/demo-3.0.tar.gz\" data-yanked=\"" + kUnknown + "\">d</a>");
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(decisionsOf(ctx), "pkg:pypi/demo@2.0 quarantined default days=7\npkg:pypi/demo@3.0 quarantined default\n");
    EXPECT_EQ(resolver->prefetched.size(), 1u);
  }
}

// A dashed project's file name also reads as a shorter project at a
// "version" that starts with the rest of the name ("foo-bar-1.0": foo at
// "bar-1.0"). No installer takes that for a version, and no window can
// date it: it must not hold back a file the page dates as old, while a
// rule on the shorter project still takes the file off.
TEST(PyPIQuarantine, AReadingWithNoVersionOfTheSchemeIsNotHeldBack) {
  firewall::testing::PolicyOptions o;
  o.quarantineDays = 7;
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::string oldText = "2020-01-01T00:00:00Z", youngText = recentUploadTime();
  {
    auto ctx = context(firewall::testing::policyOf({"id: rs\nrules: []\n"}, o));
    auto resp = jsonResponse();
    const std::string page =
        R"({"meta":{"api-version":"1.1"},"name":"foo-bar","versions":["1.0","2.0"],"files":[)"
        R"({"filename":"foo-bar-1.0.tar.gz","url":"/p/foo-bar-1.0.tar.gz","upload-time":")" + oldText + R"("},)"
        R"({"filename":"foo-bar-2.0.tar.gz","url":"/p/foo-bar-2.0.tar.gz","upload-time":")" + youngText +
        R"("}]})";
    std::string out = Transformer()->TransformManifest(page, resp, ctx);
    EXPECT_EQ(resp.Status, 200) << out;
    EXPECT_NE(out.find(R"("url":"/p/foo-bar-1.0.tar.gz","upload-time":")" + oldText + R"("})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("url":"/p/foo-bar-2.0.tar.gz","upload-time":")" + youngText + R"(","yanked":"quarantined until)"),
              std::string::npos)
        << out;
  }
  {
    auto resolver = std::make_shared<TableResolver>();
    resolver->times["foo_bar@1.0"] = old;
    resolver->times["foo_bar@2.0"] = young;
    PyPITransformer t;
    t.SetResolver(resolver);
    auto ctx = context(firewall::testing::policyOf({"id: rs\nrules: []\n"}, o));
    auto resp = htmlResponse();
    const std::string page = "<a href=\"/p/foo-bar-1.0.tar.gz\">a</a><a href=\"/p/foo-bar-2.0.tar.gz\">b</a>";
    EXPECT_EQ(t.TransformManifest(page, resp, ctx),
              "<a href=\"/p/foo-bar-1.0.tar.gz\">a</a><a href=\"/p/foo-bar-2.0.tar.gz\" data-yanked=\"" +
                  quarantineReason(young, 7) + "\">b</a>");
  }
  // The shorter project's own rule still reaches the file.
  {
    const std::string rules = "id: rs\nrules:\n  - id: no-foo\n    priority: 5\n    action: deny\n"
                              "    match:\n      - purl: pkg:pypi/foo\n";
    auto ctx = context(firewall::testing::policyOf({rules}, o));
    auto resp = htmlResponse();
    EXPECT_EQ(Transformer()->TransformManifest("<a href=\"/p/foo-bar-1.0.tar.gz\">a</a>", resp, ctx), "");
  }
}

// Standing alone the firewall leaves an HTML page's hrefs as the upstream
// wrote them: a file a window holds back whose href leads elsewhere would
// be fetched past the firewall by a client that pins its version, so it is
// left out; one whose href comes back through the firewall stays, marked.
TEST(PyPIQuarantine, AHeldBackFileTheFirewallWouldNotSeeFetchedIsLeftOut) {
  firewall::testing::PolicyOptions o;
  o.quarantineDays = 7;
  const std::string hide = "id: rs\nrules:\n  - id: hide-3\n    priority: 5\n    action: hide\n    reason: under review\n"
                           "    match:\n      - purl: pkg:pypi/demo@3.0\n";
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::string page =
      "<a href=\"https://files.example/p/demo-2.0.tar.gz\">a</a>"
      "<a href=\" //files.example/p/demo-2.0.zip\">b</a>"
      "<a href=\"\\\\files.example/p/demo-2.0-py3-none-any.whl\">c</a>"
      "<a href=\"/p/demo-2.0.tar.bz2\">d</a>"
      "<a href=\"p/demo-2.0.tar.gz#sha256=aa\">e</a>"
      "<a href=\"https://files.example/p/demo-3.0.tar.gz\">f</a>";
  const std::string reason = quarantineReason(young, 7);
  for (const bool integrated : {false, true}) {
    SCOPED_TRACE(integrated ? "integrated" : "standalone");
    auto resolver = std::make_shared<TableResolver>();
    resolver->times["demo@2.0"] = young;
    PyPITransformer t;
    t.SetResolver(resolver);
    auto ctx = context(firewall::testing::policyOf({hide}, o));
    ctx.Integrated = integrated;
    auto resp = htmlResponse();
    const std::string out = t.TransformManifest(page, resp, ctx);
    // A hidden version is one a pinned client may take: it stays, marked.
    const std::string hidden = "<a href=\"https://files.example/p/demo-3.0.tar.gz\" data-yanked=\"under review\">f</a>";
    const std::string local = "<a href=\"/p/demo-2.0.tar.bz2\" data-yanked=\"" + reason + "\">d</a>" +
                              "<a href=\"p/demo-2.0.tar.gz#sha256=aa\" data-yanked=\"" + reason + "\">e</a>";
    if (!integrated) {
      EXPECT_EQ(out, local + hidden);
    } else {
      EXPECT_NE(out.find("<a href=\"https://files.example/p/demo-2.0.tar.gz\" data-yanked=\"" + reason + "\">a</a>"),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(local + hidden), std::string::npos) << out;
    }
  }
}

// An href the installer reads as leading elsewhere, written in any
// spelling but the plain one the cache's link rewrite moves, would be
// fetched from its host as written: a file a window holds back is left out
// of either form of the page in either deployment. A hidden version stays,
// marked, whatever its spelling; so does a held-back file whose link is
// moved or comes back to the page's own origin.
TEST(PyPIQuarantine, AHeldBackFileLinkedInAnOddSpellingIsLeftOut) {
  firewall::testing::PolicyOptions o;
  o.quarantineDays = 7;
  const std::string hide = "id: rs\nrules:\n  - id: hide-3\n    priority: 5\n    action: hide\n    reason: under review\n"
                           "    match:\n      - purl: pkg:pypi/demo@3.0\n";
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  const std::string youngText = recentUploadTime();
  // What becomes of the held-back file in {standalone html, integrated
  // html, json}: left out, kept marked, or the whole page refused (a JSON
  // url holding a control is read by no rule); "@" stands for the version.
  enum Fate { out, in, refused };
  struct Case {
    const char* name;
    std::string html, json;
    Fate fate[3];
  };
  const std::string path = "upstream.example/p/demo-@.tar.gz";
  const Case cases[] = {
      {"plain", "https://" + path, "https://" + path, {out, in, in}},
      {"relative", "/p/demo-@.tar.gz", "/p/demo-@.tar.gz", {in, in, in}},
      {"scheme-relative", "//" + path, "//" + path, {out, out, out}},
      {"leading blank", " http://" + path, " http://" + path, {out, out, out}},
      {"upper-case scheme", "HTTP://" + path, "HTTP://" + path, {out, out, out}},
      {"mixed-case scheme", "hTtPs://" + path, "hTtPs://" + path, {out, out, out}},
      {"tab in the scheme", "ht&#x09;tp://" + path, "ht\\ttp://" + path, {out, out, refused}},
      {"raw tab in the scheme", "ht\ttp://" + path, "ht\\ttp://" + path, {out, out, refused}},
      {"leading line feed", "&#10;http://" + path, "\\nhttp://" + path, {out, out, refused}},
      {"leading named tab", "&Tab;//" + path, "\\t//" + path, {out, out, refused}},
      {"leading named line feed", "&NewLine;//" + path, "\\n//" + path, {out, out, refused}},
      {"tab between the slashes", "/&Tab;/" + path, "/\\t/" + path, {out, out, refused}},
      {"backslashes after the scheme", "http:\\\\" + path, "http:\\\\\\\\" + path, {out, out, out}},
      {"backslashes", "\\\\" + path, "\\\\\\\\" + path, {out, out, out}},
      {"slash and backslash", "/\\" + path, "/\\\\" + path, {out, out, out}},
      {"tab in the host", "https://upstream.exa&#x09;mple/p/demo-@.tar.gz", "https://upstream.exa\\tmple/p/demo-@.tar.gz",
       {out, out, refused}},
  };
  auto with = [](std::string s, const char* version) {
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at)) s.replace(at, 1, version);
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int form : {0, 1, 2, 3}) {
      const bool json = form >= 2, integrated = form % 2 == 1;
      SCOPED_TRACE(std::string(json ? "json" : "html") + (integrated ? " integrated" : " standalone"));
      auto resolver = std::make_shared<TableResolver>();
      resolver->times["demo@2.0"] = young;
      PyPITransformer t;
      t.SetResolver(resolver);
      auto ctx = context(firewall::testing::policyOf({hide}, o));
      ctx.Integrated = integrated;
      auto resp = json ? jsonResponse() : htmlResponse();
      std::string page;
      if (json) {
        page = R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["2.0","3.0"],"files":[)"
               R"({"filename":"demo-2.0.tar.gz","url":")" + with(c.json, "2.0") + R"(","upload-time":")" + youngText +
               R"("},{"filename":"demo-3.0.tar.gz","url":")" + with(c.json, "3.0") +
               R"(","upload-time":"2020-01-01T00:00:00Z"}]})";
      } else {
        page = "<a href=\"" + with(c.html, "2.0") + "\">a</a><a href=\"" + with(c.html, "3.0") + "\">b</a>";
      }
      const std::string body = t.TransformManifest(page, resp, ctx);
      const Fate fate = c.fate[json ? 2 : integrated ? 1 : 0];
      if (fate == refused) {
        EXPECT_NE(resp.Status, 200) << body;
        EXPECT_EQ(body.find("demo-"), std::string::npos) << body;
        continue;
      }
      EXPECT_EQ(resp.Status, 200) << body;
      EXPECT_EQ(body.find("demo-2.0") != std::string::npos, fate == in) << body;
      if (json) {
        EXPECT_NE(body.find(R"(demo-3.0.tar.gz","upload-time":"2020-01-01T00:00:00Z","yanked":"under review"})"),
                  std::string::npos)
            << body;
      } else {
        EXPECT_NE(body.find("data-yanked=\"under review\">b</a>"), std::string::npos) << body;
      }
    }
  }
}

http::Request fileRequest(const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  return r;
}

// A download inside a window carries the resolver's publish time for the
// preflight to judge; one that cannot be dated is refused; one outside any
// window is not looked up.
TEST(PyPIQuarantine, DownloadsCarryTheResolversPublishTime) {
  const auto young = std::chrono::system_clock::now() - std::chrono::hours(24);
  struct Case {
    std::string path;
    bool known;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"/packages/ab/demo-1.3.tar.gz", true},
      {"/packages/demo-1.3-py3-none-any.whl", true},
      {"/packages/Demo-1.3.zip", true},
      // No window for 1.0; not a download.
      {"/packages/demo-1.0.tar.gz", false},
      {"/simple/demo/", false},
      {"/packages/ab/README", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolver = std::make_shared<TableResolver>();
    resolver->times["demo@1.3"] = young;
    PyPITransformer t;
    t.SetResolver(resolver);
    auto ctx = context(policy());
    ctx.TransformResponse = false;
    auto req = fileRequest(c.path);
    req.headers.set("Authorization", "Basic dTpw");
    auto answer = t.PublishTime(req, ctx);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Known, c.known);
    if (c.known) {
      EXPECT_EQ(answer->Time, young);
      ASSERT_EQ(resolver->prefetched.size(), 1u);
      EXPECT_EQ(resolver->prefetched[0].URL, "https://upstream.example/pypi/demo/json");
      EXPECT_EQ(resolver->prefetched[0].Header.get("Authorization"), "Basic dTpw");
    } else {
      EXPECT_TRUE(resolver->prefetched.empty());
    }
    // The probe records nothing on the request's evaluation.
    EXPECT_TRUE(ctx.Evaluation.Decisions().empty());
  }
  // Inside a window with no time known, or no resolver: refused.
  for (bool withResolver : {true, false}) {
    PyPITransformer t;
    if (withResolver) t.SetResolver(std::make_shared<TableResolver>());
    auto ctx = context(policy());
    auto answer = t.PublishTime(fileRequest("/packages/demo-1.3.tar.gz"), ctx);
    ASSERT_FALSE(answer) << withResolver;
    EXPECT_EQ(answer.error().message(), "pypi: no publish time for demo==1.3 inside a quarantine window");
    EXPECT_TRUE(ctx.Evaluation.Decisions().empty());
  }
}

TEST(PyPIHTML, PassesPagesWithNothingToChangeByteForByte) {
  auto resolver = std::make_shared<TableResolver>();
  PyPITransformer t;
  t.SetResolver(resolver);
  struct Case {
    std::string why, page;
  } cases[] = {
      {"allowed only", kHTMLHead + "<a href=\"demo-1.0.tar.gz\">demo-1.0.tar.gz</a>\r\n<a href=\"x\">demo-1.5.whl</a>"},
      {"cut off in tag", kHTMLHead + "<a href=\"demo-1.1.tar.gz"},
      {"no distribution", "<a href=\"/p/demo-1.1.tar.gz.asc\">demo.tar.gz</a><a>demo-1.1.exe</a>"},
  };
  for (const auto& c : cases) {
    auto ctx = context(policy());
    auto resp = htmlResponse();
    EXPECT_EQ(t.TransformManifest(c.page, resp, ctx), c.page) << c.why;
  }
  // demo-1.0 has no quarantine window: nothing was looked up.
  EXPECT_TRUE(resolver->prefetched.empty());
}

// A tag beyond the tokenizer's bounds leaves the rest of the page unread:
// the page is refused rather than passed on with its denied anchors.
TEST(PyPIHTML, RefusesPagesTheTokenizerCannotRead) {
  std::string many = "<a";
  for (size_t i = 0; i <= html::kMaxAttributes; ++i) many += " x" + std::to_string(i);
  many += ">demo-1.0.tar.gz</a>";
  const std::string longTag = "<a href=\"" + std::string(html::kMaxTagBytes, 'x') + "\">demo-1.0.tar.gz</a>";
  for (const std::string& tail : {many, longTag}) {
    for (bool denied : {true, false}) {
      const std::string page = kHTMLHead + "<a href=\"demo-1.1.tar.gz\">demo-1." + (denied ? "1" : "0") +
                               ".tar.gz</a>\n" + tail;
      auto ctx = context(policy());
      auto resp = htmlResponse();
      std::string out = Transformer()->TransformManifest(page, resp, ctx);
      EXPECT_EQ(resp.Status, 502) << tail.size();
      EXPECT_EQ(resp.Headers.get("Content-Type"), "application/json");
      EXPECT_EQ(out, "{\"error\":\"invalid pypi manifest from upstream\"}");
    }
  }
}

TEST(PyPIHTML, DropsAnAnchorLeftOpenAtTheEnd) {
  for (std::string file : {"demo-1.0.tar.gz", "demo-1.1.tar.gz"}) {
    auto ctx = context(policy());
    auto resp = htmlResponse();
    const std::string page = kHTMLHead + "<a href=\"" + file + "\">" + file;
    EXPECT_EQ(Transformer()->TransformManifest(page, resp, ctx), kHTMLHead) << file;
    EXPECT_EQ(resp.Status, 200);
  }
}

TEST(PyPIHTML, JudgesTheFileTheHrefNames) {
  struct Case {
    std::string anchor;
    bool removed;
  } cases[] = {
      {"<a href=\"https://h/p/demo-1.1.tar.gz#sha256=1\"> </a>", true},
      {"<a href=\"/p/demo-1.1.tar.gz/\"></a>", true},
      {"<a href=\"/p/demo-1.0.tar.gz\"></a>", false},
      {"<a href=\"///\"></a>", false},
      {"<a></a>", false},
      {"<a href=\"#demo-1.1.tar.gz\"></a>", false},
      // The text is what a reader sees, the href what an installer fetches.
      {"<a href=\"/p/demo-1.0.tar.gz\">demo-1.1.tar.gz</a>", false},
      {"<a href=\"/p/demo-1.1.tar.gz\">demo-1.0.tar.gz</a>", true},
      {"<a href=\"/p/demo-1.1.tar.gz?x=demo-1.0.tar.gz\">demo-1.0.tar.gz</a>", true},
      {"<a href=\"/p/demo-1%2E1.tar.gz\">demo-1.0.tar.gz</a>", true},
      {"<a href=\"/p/demo-1.1.tar.gz\"/>", true},
      {"<a>demo-1.1.tar.gz</a>", false},
      // The href as the installer's URL library reads it: an escaped slash
      // is a slash, dot segments are resolved, tab, CR and LF are dropped
      // and so are controls and spaces before it; a wheel's name is decoded
      // twice.
      {"<a href=\"/p/x%2Fdemo-1.1.tar.gz\"></a>", true},
      {"<a href=\"/p/demo-1.1.tar.gz/.\"></a>", true},
      {"<a href=\"demo-1.1.tar.gz/x/..\"></a>", true},
      {"<a href=\"demo-1.1.tar.gz/..\"></a>", false},
      // Another client resolves dot segments after a host too.
      {"<a href=\"https://h/p/demo-1.1.tar.gz/.\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1.tar.gz/x/..\"></a>", true},
      {"<a href=\"https://h/p/demo-1.0.tar.gz/x/..\"></a>", false},
      {"<a href=\"/p/demo-1.1.tar.g&Tab;z\"></a>", true},
      {"<a href=\"/p/demo-1.1.tar.g\nz\"></a>", true},
      {"<a href=\"&#1; /p/demo-1.1.tar.gz\"></a>", true},
      {"<a href=\"/p/demo-1.1.tar.g&#1;z\"></a>", true},
      {"<a href=\"/p/demo%252D1.1-py3-none-any.whl\"></a>", true},
      // A servlet container cuts parameters off each segment; a client
      // that decodes the href before it splits it finds a fragment, a
      // query, parameters or a slash an escape hid, and one may read a
      // backslash as a slash.
      {"<a href=\"/p/demo-1.1.tar.gz;x\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1-py3-none-any.whl;a\"></a>", true},
      {"<a href=\"/p/demo-1.0.tar.gz;x\"></a>", false},
      {"<a href=\"https://h/p/demo-1.1-py3-none-any.whl%23\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1-py3-none-any.whl%3Fx\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1.tar.gz%3Bx\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1.tar.gz%253Bx\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1.tar.gz%2F.\"></a>", true},
      {"<a href=\"https://h/p/x%5Cdemo-1.1.tar.gz\"></a>", true},
      {"<a href=\"https://h/p\\demo-1.1.tar.gz\"></a>", true},
      {"<a href=\"https://h/p/demo-1.1.tar.gz\\.\"></a>", true},
      {"<a href=\"https://h/p/demo-1.0.tar.gz%23\"></a>", false},
      {"<a href=\"https://h/p/x%5Cdemo-1.0.tar.gz\"></a>", false},
      // An escape in the last bytes is decoded; one cut off is not.
      {"<a href=\"/p/demo-1.1.tar.g%7A\"></a>", true},
      {"<a href=\"/p/demo-1.1.tar.gz%2\"></a>", false},
      // A distribution whose project and version cannot be read is judged
      // by no rule.
      {"<a href=\"/p/demo-1.1.tgz\"></a>", true},
      {"<a href=\"/p/demo.whl\"></a>", true},
      {"<a href=\"/p/DEMO-1.0.TAR.GZ\"></a>", true},
      {"<a href=\"https://h/p/demo.whl%23\"></a>", true},
      {"<a href=\"/p/demo-1.0.html\"></a>", false},
  };
  for (const auto& c : cases) {
    auto ctx = context(policy());
    auto resp = htmlResponse();
    std::string out = Transformer()->TransformManifest("[" + c.anchor + "]", resp, ctx);
    EXPECT_EQ(out, c.removed ? "[]" : "[" + c.anchor + "]") << c.anchor;
    // A policy that can refuse nothing leaves every link as it is.
    auto all = context(firewall::allowAll());
    auto resp2 = htmlResponse();
    EXPECT_EQ(Transformer()->TransformManifest("[" + c.anchor + "]", resp2, all), "[" + c.anchor + "]") << c.anchor;
  }
}

// Every link the installer's parser records is judged: an anchor with two
// hrefs, an anchor opened inside another, and an anchor where the HTML5
// tokenizer reads text or markup the installer does not. What is allowed
// stays as it is, wherever it is.
TEST(PyPIHTML, JudgesEveryAnchorTheInstallerSees) {
  const std::string allowed = "<a href=\"/p/demo-1.0.tar.gz\">";
  const std::string denied = "<a href=\"/p/demo-1.1.tar.gz\">";
  struct Case {
    std::string page, want;
  } cases[] = {
      // Two hrefs: the installer takes the last, another reader the first.
      {"<a href=\"/p/demo-1.0.tar.gz\" href=\"/p/demo-1.1.tar.gz\">x</a>", ""},
      {"<a href=\"/p/demo-1.1.tar.gz\" HREF=\"/p/demo-1.0.tar.gz\">x</a>", ""},
      {"<a href=\"/p/demo-1.0.tar.gz\" href=\"/p/demo-1.1.tar.gz\"/>", ""},
      {"<a href=\"/p/demo-1.0.tar.gz\" href=\"/p/demo-1.0.zip\">x</a>",
       "<a href=\"/p/demo-1.0.tar.gz\" href=\"/p/demo-1.0.zip\">x</a>"},
      // A hidden href marks the anchor, in every data-yanked it has.
      {"<a href=\"/p/demo-1.0.tar.gz\" href=\"/p/demo-1.2.tar.gz\" data-yanked data-yanked>x</a>",
       "<a href=\"/p/demo-1.0.tar.gz\" href=\"/p/demo-1.2.tar.gz\" data-yanked=\"under review\" "
       "data-yanked=\"under review\">x</a>"},
      // Anchors inside an open anchor: each judged; a refused one loses its
      // start tag, a refused outer one takes its content along but for the
      // inner anchors that stay.
      {allowed + "x " + denied + "y</a>", allowed + "x y</a>"},
      {allowed + "x <a href=\"/p/demo-1.1.tar.gz\"/>y</a>", allowed + "x y</a>"},
      {denied + "x " + allowed + "y</a>z", allowed + "z"},
      {denied + "x " + denied + allowed + "y</a>", allowed},
      {allowed + "x <a href=\"/p/demo-1.2.tar.gz\">y</a>",
       allowed + "x <a href=\"/p/demo-1.2.tar.gz\" data-yanked=\"under review\">y</a>"},
      {allowed + "x " + allowed + "y</a>", allowed + "x " + allowed + "y</a>"},
      // Text to HTML5, markup to the installer.
      {"<title>" + denied + "y</a></title>", "<title></title>"},
      {"<textarea>" + denied + "y</a></textarea>", "<textarea></textarea>"},
      {"<noscript>" + denied + "y</a></noscript>", "<noscript></noscript>"},
      {"<xmp>" + denied + "y</a></xmp>", "<xmp></xmp>"},
      {"<iframe>" + denied + "y</a></iframe>", "<iframe></iframe>"},
      {"<noembed>" + denied + "y</a></noembed>", "<noembed></noembed>"},
      {"<noframes>" + denied + "y</a></noframes>", "<noframes></noframes>"},
      {"<plaintext>" + denied + "y</a>", "<plaintext>"},
      {"<title>" + allowed + "y</a></title>", "<title>" + allowed + "y</a></title>"},
      {"<script></ script>" + denied + "y</a>", "<script></ script>"},
      {"<style></STYLE\v>" + denied + "y</a>", "<style></STYLE\v>"},
      {"<!-- x -- >" + denied + "y</a> -->", "<!-- x -- > -->"},
      {"</p x=\">\"" + denied + "y</a>", "</p x=\">\""},
      {"<a x\vhref=\"/p/demo-1.1.tar.gz\">y</a>", ""},
      {"<a x\xc2\xa0href=\"/p/demo-1.1.tar.gz\">y</a>", ""},
      {"<a href=x\x1chref=\"/p/demo-1.1.tar.gz\">y</a>", ""},
      // Relative links are joined to the page's base, wherever it is and
      // though a base before it has no href value.
      {"<base href=\"https://h/x/demo-1.1.tar.gz/\"><a href=\".\">x</a>",
       "<base href=\"https://h/x/demo-1.1.tar.gz/\">"},
      {"<a href=\"?\">x</a><base href=\"/x/demo-1.1.tar.gz\">", "<base href=\"/x/demo-1.1.tar.gz\">"},
      {"<a href=\"?\">x</a><base href=\"/x/demo-1.1.tar.gz;p\">", "<base href=\"/x/demo-1.1.tar.gz;p\">"},
      {"<a href=\"?\">x</a><base href=\"/x/demo-1.0.tar.gz;p\">", "<a href=\"?\">x</a><base href=\"/x/demo-1.0.tar.gz;p\">"},
      {"<base href><BASE HREF=\"/x/demo-1.1.tar.gz/\"/><a href=\"#x\">x</a>",
       "<base href><BASE HREF=\"/x/demo-1.1.tar.gz/\"/>"},
      {"<base href=\"/x/demo-1.0.tar.gz/\"><a href=\".\">x</a>", "<base href=\"/x/demo-1.0.tar.gz/\"><a href=\".\">x</a>"},
      // Markup the installer does not read is left as it is.
      {"<script>" + denied + "</a></script>", "<script>" + denied + "</a></script>"},
      {"<!--" + denied + "</a>-->", "<!--" + denied + "</a>-->"},
      {"<script></script x>" + denied + "</a>", "<script></script x>" + denied + "</a>"},
  };
  for (const auto& c : cases) {
    auto ctx = context(policy());
    auto resp = htmlResponse();
    std::string out = Transformer()->TransformManifest("[" + c.page + "]", resp, ctx);
    EXPECT_EQ(resp.Status, 200) << c.page;
    EXPECT_EQ(out, "[" + c.want + "]") << c.page;
    // The same page under a policy that allows everything comes out as it
    // went in.
    auto all = context(firewall::allowAll());
    auto resp2 = htmlResponse();
    EXPECT_EQ(Transformer()->TransformManifest("[" + c.page + "]", resp2, all), "[" + c.page + "]") << c.page;
  }
}

// An installer decodes a page in the charset its Content-Type names: in one
// other than UTF-8 (or ASCII) the links are not the bytes the filter reads,
// so such a page is refused.
TEST(PyPIHTML, RefusesPagesInACharsetItDoesNotRead) {
  const std::string page = "<a href=\"/p/demo-1.0.tar.gz\">x</a>";
  struct Case {
    std::string type;
    bool read;
  } cases[] = {
      {"text/html", true},
      {"text/html; charset=UTF-8", true},
      {"text/html;charset=\"utf8\"", true},
      {"application/vnd.pypi.simple.v1+html; charset=us-ascii", true},
      {"text/html; charset=utf-16", false},
      {"text/html; charset=latin-1", false},
      {"text/html; charset=utf-8; charset=utf-16", false},
  };
  for (const auto& c : cases) {
    auto ctx = context(policy());
    auto resp = response(c.type);
    std::string out = Transformer()->TransformManifest(page, resp, ctx);
    EXPECT_EQ(resp.Status, c.read ? 200 : 502) << c.type;
    EXPECT_EQ(out, c.read ? page : "{\"error\":\"invalid pypi manifest from upstream\"}") << c.type;
  }
}

}  // namespace
}  // namespace harbell::sentrel::pypi
