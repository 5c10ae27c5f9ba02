/*
 * Runs the VS Code gallery handler against request paths, gallery answers and download links. The
 * path tests fix which requests count as downloads or listings and what goes upstream. The answer
 * tests pass a gallery listing through TransformManifest, then decode the result to see what was
 * removed, recounted or relinked. The download tests take links of that kind, from a rewritten
 * answer or signed in the test, back to PublishTime and alter them. Signing key, link lifetime and
 * rules sit in the Gallery fixture's context, and the handler's clock is pinned to kNow, so a link
 * must be issued and read back under the same Gallery or an equal key.
 */
#include "sentrel/vscode/vscode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/vscode/vscode_test_util.h"
#include "sentrel/matrixparams/matrixparams.h"
#include "base/format.h"

namespace harbell::sentrel::vscode {
namespace {

using namespace testing;

// Publisher and name come back in lower case ("Acme" gives "acme"), so one extension has one
// identity however its link is spelled. The rows cover three download path forms, with matrix
// parameters plain, escaped once and escaped twice. In the twice-escaped row %253B becomes %3B and
// then ';', and the version still ends at 1.2.3.
TEST(VscodePaths, AssetDownloadsAreIdentified) {
  struct Case {
    std::string method, path;
    // When false, the three strings after it are not compared, as no reference is expected.
    bool ok;
    std::string publisher, name, version;
  } cases[] = {
      {"GET", "/_apis/public/gallery/publishers/Acme/vsextensions/Tool/1.2.3/vspackage", true, "acme", "tool", "1.2.3"},
      {"GET", "/_apis/public/gallery/publisher/acme/extension/tool/1.2.3/assetbyname/Microsoft.VisualStudio.Services.VSIXPackage",
       true, "acme", "tool", "1.2.3"},
      {"GET", "/extensions/acme/tool/1.2.3;fwPublished=1/1700000000/Microsoft.VisualStudio.Services.VSIXPackage", true,
       "acme", "tool", "1.2.3"},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3%3BfwPublished%3D1/vspackage", true, "acme",
       "tool", "1.2.3"},
      // Escaped twice: the handler decodes once more than the HTTP layer.
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3%253BfwPublished%253D1/vspackage", true,
       "acme", "tool", "1.2.3"},
      // A HEAD is judged as its GET is.
      {"HEAD", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage", true, "acme", "tool", "1.2.3"},
      {"POST", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage", false, "", "", ""},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/;fwPublished=1/vspackage", false, "", "", ""},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3", false, "", "", ""},
      {"GET", "/extensions/acme/tool/1.2.3/x", false, "", "", ""},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3%zz/vspackage", false, "", "", ""},
      {"GET", "/_apis/public/gallery/vscode/acme/tool/latest", false, "", "", ""},
      // The gallery reads its paths in any letter case.
      {"GET", "/_APIS/Public/Gallery/Publishers/Acme/VSExtensions/Tool/1.2.3/VSPackage", true, "acme", "tool", "1.2.3"},
      {"GET", "/_apis/public/gallery/PUBLISHER/acme/extension/tool/1.2.3/assetbyname/microsoft.visualstudio.services.vsixpackage",
       true, "acme", "tool", "1.2.3"},
      {"GET", "/Extensions/acme/tool/1.2.3/17/Microsoft.VisualStudio.Services.VSIXPackage", true, "acme", "tool", "1.2.3"},
      // Read as a gallery that merges slashes and drops a trailing one
      // reads them.
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage/", true, "acme", "tool", "1.2.3"},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3//vspackage", true, "acme", "tool", "1.2.3"},
      {"GET", "//_apis/public//gallery/publishers/acme/vsextensions//tool/1.2.3/vspackage//", true, "acme", "tool",
       "1.2.3"},
      {"GET", "/_apis/public/gallery/publisher/acme/extension/tool/1.2.3/assetbyname/Microsoft.VisualStudio.Services.VSIXPackage/",
       true, "acme", "tool", "1.2.3"},
      {"GET", "/extensions/acme/tool/1.2.3/17//Microsoft.VisualStudio.Services.VSIXPackage/", true, "acme", "tool", "1.2.3"},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage%2F", true, "acme", "tool", "1.2.3"},
      {"GET", "/_apis/public/gallery/publishers/acme/vsextensions/tool//vspackage", false, "", "", ""},
  };
  auto h = handler();
  for (const auto& c : cases) {
    auto r = get(c.path);
    // The path alone goes to get(), so the method is set afterwards. That is how the same download
    // can be tried as GET, HEAD and POST.
    r.method = c.method;
    auto ref = h->ExtractArtifactInfo(r);
    // ASSERT ends the test at the first row whose verdict is wrong, while the EXPECT lines below
    // let the remaining rows run.
    ASSERT_EQ(ref.has_value(), c.ok) << c.path;
    if (ref) {
      EXPECT_EQ(ref->Namespace, c.publisher) << c.path;
      EXPECT_EQ(ref->Name, c.name) << c.path;
      EXPECT_EQ(ref->Version, c.version) << c.path;
    }
    // Holds for the accepted rows as well as the refused ones: a download is reported as an
    // artifact and not also as a package request.
    EXPECT_FALSE(h->ExtractPackageInfo(r)) << c.path;
  }
}

// Method and path decide together: the query listing is transformed for POST, the latest answer
// for GET and HEAD. Repeated slashes merge before segments are counted. So
// /vscode/acme/tool//latest still has publisher and name, while /vscode/acme//latest shrinks to
// /vscode/acme/latest, lacks a name and is no listing.
TEST(VscodePaths, ListingsAndMethods) {
  struct Case {
    std::string method, path;
    bool transform;
  } cases[] = {
      {"POST", "/_apis/public/gallery/extensionquery", true},
      {"GET", "/_apis/public/gallery/extensionquery", false},
      {"GET", "/_apis/public/gallery/vscode/acme/tool/latest", true},
      {"HEAD", "/_apis/public/gallery/vscode/acme/tool/latest", true},
      {"POST", "/_apis/public/gallery/vscode/acme/tool/latest", false},
      {"GET", "/_apis/public/gallery/vscode/acme/latest", false},
      {"GET", "/_apis/public/gallery/vscode/acme/tool/x/latest", false},
      {"GET", "/_apis/public/gallery/vscode//tool/latest", false},
      {"GET", "/_apis/public/gallery/vscode/acme//latest", false},
      // Parameters are removed before the request goes upstream, so the
      // answer is the listing all the same and must be filtered.
      {"GET", "/_apis/public/gallery/vscode/acme/tool/latest;x=1", true},
      {"GET", "/_apis/public/gallery/vscode/acme;x=1/tool/latest", true},
      {"GET", "/_apis/public/gallery/vscode/acme/tool/latest%3Bx%3D1", true},
      {"POST", "/_apis/public/gallery/extensionquery;x=1", true},
      {"POST", "/_apis/public/gallery/extensionquery%3bx", true},
      {"POST", "/_apis/public/gallery/ExtensionQuery", true},
      {"POST", "/_APIS/PUBLIC/GALLERY/EXTENSIONQUERY", true},
      {"GET", "/_apis/public/gallery/VSCode/acme/tool/Latest", true},
      {"POST", "/_apis/public/gallery/extensionquery/", true},
      {"POST", "/_apis/public//gallery/extensionquery//", true},
      {"POST", "/_apis/public/gallery/extensionquery;x=1/", true},
      {"GET", "/_apis/public/gallery/vscode/acme/tool/latest/", true},
      {"GET", "/_apis//public/gallery/vscode/acme/tool//latest", true},
  };
  auto h = handler();
  for (const auto& c : cases) {
    auto r = get(c.path);
    r.method = c.method;
    EXPECT_EQ(h->IsTransformResponse(r), c.transform) << c.method << " " << c.path;
  }
  // Methods are compared in exact case, unlike paths: "post" is refused although POST is allowed.
  for (std::string m : {"GET", "HEAD", "POST", "OPTIONS"}) EXPECT_TRUE(h->AllowsMethod(m)) << m;
  for (std::string m : {"PUT", "DELETE", "post", "PATCH"}) EXPECT_FALSE(h->AllowsMethod(m)) << m;
}

// In the first row the /extensions/ form turns into the /publishers/ form, names go to lower case,
// the parameters after 1.2.3 vanish, and of the query only targetPlatform survives. The third row
// shows that the value is decoded and encoded anew: win32%20x leaves as win32+x. The icon row is
// no package download, so its path form and its query x=1 stay.
TEST(VscodeRequest, DownloadsGoUpstreamOnTheCanonicalPath) {
  struct Case {
    // target is what the client sends; path and query are what must remain of it after
    // ModifyRequest.
    std::string target, path, query;
  } cases[] = {
      {"/extensions/Acme/Tool/1.2.3;fwPublished=5;sig=x/17/Microsoft.VisualStudio.Services.VSIXPackage?targetPlatform=linux-x64&redirect=true",
       "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage", "targetPlatform=linux-x64"},
      {"/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3%3BfwPublished%3D5%3Bsig%3Dx/vspackage?a=b",
       "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage", ""},
      {"/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage?targetPlatform=win32%20x",
       "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage", "targetPlatform=win32+x"},
      // Other assets keep their path, without the parameters.
      {"/extensions/acme/tool/1.2.3;fwPublished=5/17/Microsoft.VisualStudio.Services.Icons.Default?x=1",
       "/extensions/acme/tool/1.2.3/17/Microsoft.VisualStudio.Services.Icons.Default", "x=1"},
      {"/_apis/public/gallery/vscode/acme/tool/latest", "/_apis/public/gallery/vscode/acme/tool/latest", ""},
      // A download asked for in other letter case goes up as the one judged.
      {"/_APIS/public/gallery/publishers/Acme/vsextensions/Tool/1.2.3/VSPACKAGE",
       "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.2.3/vspackage", ""},
  };
  auto h = handler();
  for (const auto& c : cases) {
    http::Request r = get(c.target);
    // Path and query are cut from the raw target without decoding, so ModifyRequest itself meets
    // %3B and %3D. With no '?', find gives npos and substr returns the whole target as the path.
    auto q = c.target.find('?');
    r.path = c.target.substr(0, q);
    r.query = q == std::string::npos ? "" : c.target.substr(q + 1);
    firewall::FirewallRequestContext ctx;
    h->ModifyRequest(r, ctx);
    EXPECT_EQ(r.path, c.path) << c.target;
    // For the latest row only the path and the agreement with target below are fixed; its query is
    // left open.
    if (c.path.find("latest") == std::string::npos) {
      EXPECT_EQ(r.query, c.query) << c.target;
    }
    // The target must be rebuilt from the new path and query, or the three would describe
    // different requests. The '?' appears only when some query is left.
    EXPECT_EQ(r.target, r.path + (r.query.empty() ? "" : "?" + r.query)) << c.target;
  }
}

// The answer is decoded into fixed records and written again, so members the records do not know
// ("unknown", "extra", "other") disappear and the rest come out in one set order. A missing string
// turns into "", a missing list such as tags into null, and the empty versions list is left out.
// The statistic 1.5 and the number 2 keep their values.
TEST(VscodeAnswer, RecordsFixMembersOrderAndEmptyValues) {
  Gallery g;
  const std::string in =
      R"({"results":[{"extensions":[{"extensionName":"X","unknown":1,"publisher":{"publisherName":"Acme","extra":true},)"
      R"("statistics":[{"statisticName":"install","value":1.5}],"deploymentType":2}],"resultMetadata":[]}],"other":[]})";
  EXPECT_EQ(g.query(in),
            R"({"results":[{"extensions":[{"publisher":{"publisherId":"","publisherName":"Acme","displayName":"","flags":""},)"
            R"("extensionId":"","extensionName":"X","displayName":"","flags":"","lastUpdated":"","publishedDate":"",)"
            R"("releaseDate":"","shortDescription":"","categories":null,"tags":null,)"
            R"("statistics":[{"statisticName":"install","value":1.5}],"deploymentType":2}],"pagingToken":null,"resultMetadata":[]}]})");
}

TEST(VscodeAnswer, HiddenVersionsAndExtensionsGoAndLinksMoveToTheFirewall) {
  Gallery g;
  // ghost falls to a rule on the whole package. Of tool's versions, 1.2.0 matches no rule, 1.1.0
  // is denied and 0.9.0 is hidden.
  Extension ghost = extension("ghost", {version("3.0.0", ago(30))});
  Extension tool = extension("Tool", {version("1.2.0", ago(30), "linux-x64"), version("1.1.0", ago(40)),
                                      version("0.9.0", ago(50))});
  firewall::UpstreamResponse resp;
  std::string out = g.query(queryOf({ghost, tool}, 2), &resp);
  EXPECT_EQ(resp.Status, 200);
  auto doc = DecodeResponse(out);
  ASSERT_TRUE(doc) << out;
  const Extension& e = only(*doc);
  EXPECT_EQ(e.extensionName, "Tool");
  // Versions that remain keep the gallery's order, and the denied 1.1.0 is still among them.
  EXPECT_EQ(versionsOf(e), (std::vector<std::string>{"1.2.0@linux-x64", "1.1.0"}));
  // The gallery sent 2 and one extension went, which leaves 1. The version removed from tool does
  // not count, since the total is of extensions.
  EXPECT_EQ(doc->results->front().resultMetadata->front().metadataItems->front().count, 1);

  // The denied version stays listed and is refused at download: no decision
  // keeps it in the audit entry; the hidden ones are "dropped".
  EXPECT_EQ(g.t.effectOf("pkg:vscode-extension/acme/tool@1.1.0"), "");
  EXPECT_EQ(g.t.effectOf("pkg:vscode-extension/acme/tool@0.9.0"), "dropped");
  EXPECT_EQ(g.t.effectOf("pkg:vscode-extension/acme/ghost@3.0.0"), "dropped");

  const Version& v = e.versions[0];
  // Thirty days before kNow is 1800000000 - 2592000 = 1797408000, and the one-hour lifetime puts
  // the expiry at 1800003600.
  const int64_t published = unix(kNow - std::chrono::hours(24 * 30));
  // The signature covers the purl together with the stamps, so the expected text can be computed
  // here with the fixture's key. It has to be built from the lower-case purl, although the answer
  // names Acme and Tool.
  const std::string params = matrixparams::Sign(
      kKey, "pkg:vscode-extension/acme/tool@1.2.0",
      fmt::format(";fwPublished={};fwExpires={}", published, unix(kNow + std::chrono::hours(1))));
  // Scheme, host and port come from the base URL, but its /vsx/ path does not. The stamps go
  // straight after the version, and the version's platform is added as a query so that the
  // download names the same build.
  EXPECT_EQ((*v.files)[0].source, "https://fw.example:8443/extensions/acme/tool/1.2.0" + params +
                                       "/1700000000/Microsoft.VisualStudio.Services.VSIXPackage?targetPlatform=linux-x64");
  // Only the package file and the fallback link change.
  EXPECT_EQ((*v.files)[1].source, "https://cdn.gallery.example/extensions/acme/tool/1.2.0/1700000000/"
                                  "Microsoft.VisualStudio.Services.Icons.Default");
  EXPECT_EQ(v.assetUri, "https://cdn.gallery.example/extensions/acme/tool/1.2.0/1700000000");
  EXPECT_EQ(v.fallbackAssetUri,
            "https://fw.example:8443/_apis/public/gallery/publisher/acme/extension/tool/1.2.0" + params + "/assetbyname");
  // The denied version's links are stamped as well.
  EXPECT_NE((*e.versions[1].files)[0].source.find("/1.1.0;fwPublished="), std::string::npos);
}

TEST(VscodeAnswer, TotalCountNeverFallsBelowZeroAndKeepsOtherCounts) {
  Gallery g;
  vscode::Result r;
  // The only extension in the result is hidden, so a decrement is due while the count already
  // stands at 0.
  r.extensions = std::vector<Extension>{extension("ghost", {version("3.0.0", ago(30))})};
  // Just the TotalCount inside ResultCount is a number of extensions. The other item beside it and
  // the TotalCount under Categories show that both names must match before a count is changed.
  r.resultMetadata = std::vector<Metadata>{
      {"ResultCount", std::vector<MetadataItem>{{"TotalCount", 0}, {"Other", 7}}},
      {"Categories", std::vector<MetadataItem>{{"TotalCount", 9}}}};
  Response doc;
  doc.results = std::vector<vscode::Result>{r};
  auto out = DecodeResponse(g.query(Encode(doc)));
  ASSERT_TRUE(out);
  const auto& md = *out->results->front().resultMetadata;
  // The list remains as an empty list and does not turn into null; reading it here depends on
  // that.
  EXPECT_TRUE(out->results->front().extensions->empty());
  EXPECT_EQ((*md[0].metadataItems)[0].count, 0);
  EXPECT_EQ((*md[0].metadataItems)[1].count, 7);
  EXPECT_EQ((*md[1].metadataItems)[0].count, 9);

  // Whatever count the gallery sends, one removed extension lowers it by one
  // and never below 0, the extremes included.
  struct Case {
    // Subtracting one from the smallest int64 would overflow, so the floor has to be tested before
    // the subtraction. A negative count is raised to the floor: -3 comes back as 0, not -4.
    int64_t sent, want;
  } cases[] = {
      {1, 0},
      {5, 4},
      {-3, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1},
  };
  for (const auto& c : cases) {
    // The Gallery is shared by the rows, since each query makes its own response and the count
    // comes from the body alone.
    auto got = DecodeResponse(g.query(queryOf({extension("ghost", {version("3.0.0", ago(30))})}, c.sent)));
    ASSERT_TRUE(got) << c.sent;
    EXPECT_EQ(got->results->front().resultMetadata->front().metadataItems->front().count, c.want) << c.sent;
  }
}

// With no versions left to judge, the package itself decides. ghost is hidden by a purl without a
// version and goes. tool's hide rule names only 0.9.0, so tool stays even with an empty list, and
// the total falls from 2 to 1.
TEST(VscodeAnswer, ExtensionsWithoutVersionsGoOnlyWhenThePackageIsHidden) {
  Gallery g;
  auto out = DecodeResponse(g.query(queryOf({extension("ghost", {}), extension("tool", {})}, 2)));
  ASSERT_TRUE(out);
  const Extension& e = only(*out);
  EXPECT_EQ(e.extensionName, "tool");
  EXPECT_EQ(out->results->front().resultMetadata->front().metadataItems->front().count, 1);
}

TEST(VscodeAnswer, WithoutKeyLinksCarryOnlyThePublishTime) {
  // Both passes use a zero lifetime, so the key is the one thing that differs between them.
  for (bool keyed : {false, true}) {
    Gallery g(keyed ? kKey : "", Duration(0));
    auto out = DecodeResponse(g.query(queryOf({extension("tool", {version("1.2.0", ago(30))})}, 1)));
    ASSERT_TRUE(out);
    const std::string link = (*only(*out).versions[0].files)[0].source;
    const std::string stamp = fmt::format("/1.2.0;fwPublished={}", unix(kNow - std::chrono::hours(24 * 30)));
    // The search text starts at the version, which also proves that the stamp follows it directly,
    // with no other parameter between.
    EXPECT_NE(link.find(stamp), std::string::npos) << link;
    // A zero lifetime leaves the expiry out, in the keyed pass too. Such a link does not run out.
    EXPECT_EQ(link.find("fwExpires"), std::string::npos) << link;
    // A signature must be present exactly in the keyed pass.
    EXPECT_EQ(link.find(";sig=") != std::string::npos, keyed) << link;
  }
}

// A gallery record without a version string still gets its links moved to
// the firewall, unstamped and well formed.
TEST(VscodeAnswer, AVersionWithoutNameKeepsItsLinksWellFormed) {
  Gallery g;
  // An empty version leaves two slashes in a row in the links sent, as in /acme/tool//1700000000,
  // so there is no version segment for the stamps to follow.
  auto out = DecodeResponse(g.query(queryOf({extension("tool", {version("", ago(30))})}, 1)));
  ASSERT_TRUE(out);
  // The record itself is not dropped for lacking a version; at() throws if it were.
  const Version& v = only(*out).versions.at(0);
  for (const std::string& link : {(*v.files)[0].source, v.fallbackAssetUri}) {
    auto u = http::parse_url(link);
    ASSERT_TRUE(u) << link;
    // The host is compared without its port, which the parser splits off: the link begins with
    // fw.example:8443.
    EXPECT_EQ(u->host, "fw.example") << link;
    EXPECT_EQ(link.find("fwPublished"), std::string::npos) << link;
  }
}

// An answer that cannot be filtered must not reach the client as it came, since it could list
// hidden versions. It is replaced by a fixed error body and status 500.
TEST(VscodeAnswer, UnusableAnswers) {
  Gallery g;
  {
    // Whatever its type, an answer that is no listing is refused.
    auto r = g.response(std::string(kExtensionQueryPath), "text/html");
    EXPECT_EQ(g.h->TransformManifest("<html>not json", r, g.t.ctx),
              R"({"error":"internal error processing gallery response"})");
    EXPECT_EQ(r.Status, 500);
  }
  {
    // A listing in another letter case or type is filtered all the same.
    for (std::string type : {"Application/JSON; charset=utf-8", "text/plain"}) {
      // The response is built inside the loop because TransformManifest writes status and headers
      // into it; reusing one would carry the first pass into the second.
      auto r = g.response(std::string(kExtensionQueryPath), type);
      auto out = DecodeResponse(
          g.h->TransformManifest(queryOf({extension("tool", {version("1.0.0", ago(30))})}, 1), r, g.t.ctx));
      ASSERT_TRUE(out) << type;
      EXPECT_EQ(r.Status, 200) << type;
      const Version& v = only(*out).versions.at(0);
      EXPECT_EQ(http::parse_url((*v.files)[0].source)->host, "fw.example") << type;
    }
  }
  // Each row stops at another step: the text is no JSON, the JSON has a string where the list of
  // versions belongs, or the listing is fine but links cannot be built from the base URL.
  struct Case {
    std::string name, body, baseURL;
  } cases[] = {
      {"not JSON", "{", "https://fw.example/"},
      {"wrong member kind", R"({"results":[{"extensions":[{"versions":"1.0"}]}]})", "https://fw.example/"},
      {"base URL", R"({"results":[]})", "not a url"},
  };
  for (const auto& c : cases) {
    // This overwrites the base URL in the shared context, so each row states its own, and nothing
    // after the loop may count on the fixture's value.
    g.t.ctx.BaseURL = c.baseURL;
    auto r = g.response();
    std::string body = g.h->TransformManifest(c.body, r, g.t.ctx);
    EXPECT_EQ(r.Status, 500) << c.name;
    EXPECT_EQ(r.Headers.get("Content-Type"), "application/json") << c.name;
    // The client gets the same text whatever failed.
    EXPECT_EQ(body, R"({"error":"internal error processing gallery response"})") << c.name;
    EXPECT_TRUE(logged(g.t, "error processing gallery response")) << c.name;
  }
}

TEST(VscodeLatest, KeptOrAnsweredNotFound) {
  Gallery g;
  // With parameters on the path it is the same latest answer upstream.
  for (std::string path : {"/_apis/public/gallery/vscode/acme/ghost/latest",
                           "/_apis/public/gallery/vscode/acme/ghost/latest;x=1"}) {
    auto r = g.response(path);
    // The latest answer is a single extension, not a result list, so it is encoded without the
    // Response wrapper. Once its only version is hidden nothing is left to send, hence 404 and not
    // an empty record.
    std::string body = g.h->TransformManifest(Encode(extension("Ghost", {version("3.0.0", ago(30))})), r, g.t.ctx);
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Headers.get("Content-Type"), "application/json; charset=utf-8; api-version=7.2-preview.1") << path;
    // The names are in lower case, although the body sent has Acme and Ghost.
    EXPECT_EQ(body, R"({"count":1,"value":{"Message":"The requested extension 'acme.ghost' doesn't exist."}})") << path;
  }
  {
    auto r = g.response("/_apis/public/gallery/vscode/acme/tool/latest");
    std::string body = g.h->TransformManifest(Encode(extension("tool", {version("1.2.0", ago(30))})), r, g.t.ctx);
    EXPECT_EQ(r.Status, 200);
    // A kept answer has the same shape as the one that came in: it decodes as an extension, and
    // its links are moved like those of a listing.
    auto e = DecodeExtension(body);
    ASSERT_TRUE(e) << body;
    EXPECT_EQ(versionsOf(*e), std::vector<std::string>{"1.2.0"});
    EXPECT_NE((*e->versions[0].files)[0].source.find("https://fw.example:8443/"), std::string::npos);
  }
  {
    auto r = g.response("/_apis/public/gallery/vscode/acme/tool/latest");
    // This is valid JSON but not an object, so it fails when read as an extension and gives 500,
    // not the 404 of a hidden one.
    g.h->TransformManifest("[1]", r, g.t.ctx);
    EXPECT_EQ(r.Status, 500);
  }
}

TEST(VscodePreflight, RefusalIsTextWhateverTheReason) {
  auto h = handler();
  model::Rule rule;
  rule.ID = "deny-bad";
  // The quotes inside the ID check the escaping: in the refusal text they must appear as \" so
  // that the quoted ruleset name does not end early.
  rule.RulesetID = "rs \"q\"";
  RecordingWriter w;
  log::Logger quiet(std::make_shared<log::CaptureHandler>(log::Level::kDebug));
  h->WritePreflightDeny(w, get("/x"), rule, quiet);
  EXPECT_EQ(w.statusCode, 403);
  EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "extension blocked by firewall (rule \"deny-bad\", ruleset \"rs \\\"q\\\"\")\n");
}

// The link a rewritten answer hands out for a version, as a request path.
std::string issuedPath(Gallery& g, const std::string& name, const Version& v) {
  // The link comes from a real rewrite, so it carries the handler's own stamps and signature. Name
  // and version must survive the rules of g, or only() finds no extension.
  auto out = DecodeResponse(g.query(queryOf({extension(name, {v})}, 1)));
  // EXPECT is used since gtest's ASSERT macros return without a value and so compile only in
  // functions returning void.
  EXPECT_TRUE(out);
  auto u = http::parse_url((*only(*out).versions[0].files)[0].source);
  EXPECT_TRUE(u);
  return u->path;
}

// Uses g's own context, so the link is judged with the key and rules that g holds at the time of
// the call.
harbell::Result<firewall::PublishTimeAnswer> publishTime(Gallery& g, const std::string& path) {
  return g.h->PublishTime(get(path), g.t.ctx);
}

// False for a success as well as for an error of another kind, so one check covers both "refused"
// and "for this reason".
bool isKind(const harbell::Result<firewall::PublishTimeAnswer>& r, const ErrorKind& k) {
  return !r && is(r.error(), k);
}

TEST(VscodeDownload, IssuedLinksReadBackAndTamperedOnesAreRefused) {
  Gallery g;
  // Three days is inside the seven-day window for acme/fresh, so these downloads depend on the
  // stamps.
  const TimePoint published = kNow - std::chrono::hours(24 * 3);
  const std::string path = issuedPath(g, "fresh", version("2.0.0", firewall::formatDecisionTime(published)));
  // The replacements below search for parts of this path, and replace() throws when its position
  // is npos. Checking the shape first gives a readable failure.
  ASSERT_NE(path.find("2.0.0;fwPublished="), std::string::npos) << path;

  auto r = publishTime(g, path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Known);
  // Stamps hold whole seconds. The published time has no fraction, so it returns exactly.
  EXPECT_EQ(r->Time, published);

  // Edits a copy, so each case starts from the untouched link. Only the first occurrence changes,
  // and the text must be present.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string p = path;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  // The stamp reads 1799740800. The first case sets it back 30 days, which would make a 3-day-old
  // version look 33 days old and carry it past the seven-day window if the signature did not cover
  // it.
  const std::string stamp = fmt::format("fwPublished={}", unix(published));
  // Two refusals are kept apart. Without any stamp the link counts as unsigned. With a stamp whose
  // signature is absent or does not fit, it counts as tampered. Moving valid stamps to 2.0.1 is
  // tampering too, because the purl is signed with them.
  struct Case {
    std::string name, path;
    const ErrorKind* kind;
    // Compared as a prefix, since more text follows it in the error.
    std::string message;
  } cases[] = {
      {"altered publish time", replace(stamp, fmt::format("fwPublished={}", unix(published) - 86400 * 30)),
       &firewall::ErrTamperedArtifactURL, "vscode: invalid signature on acme/fresh@2.0.0: "},
      {"forged signature", replace(";sig=", ";sig=A"), &firewall::ErrTamperedArtifactURL, "vscode: invalid signature"},
      {"signature dropped", path.substr(0, path.find(";sig=")) + "/1700000000/x", &firewall::ErrTamperedArtifactURL,
       "vscode: invalid signature"},
      {"stamps dropped", "/extensions/acme/fresh/2.0.0/1700000000/Microsoft.VisualStudio.Services.VSIXPackage",
       &firewall::ErrUnsignedArtifactURL, "vscode: missing fwPublished on acme/fresh@2.0.0: "},
      {"another version's stamps", replace("/2.0.0;", "/2.0.1;"), &firewall::ErrTamperedArtifactURL,
       "vscode: invalid signature on acme/fresh@2.0.1"},
  };
  for (const auto& c : cases) {
    auto got = publishTime(g, c.path);
    EXPECT_TRUE(isKind(got, *c.kind)) << c.name << ": " << (got ? "accepted" : got.error().message());
    // error() may be read only on a failure; an accepted link has already been reported above.
    if (!got) {
      EXPECT_TRUE(starts_with(got.error().message(), c.message)) << c.name << ": " << got.error().message();
    }
  }

  // Escaped parameters and an upper-case version read like the plain form.
  std::string escaped = path;
  // One escape uses an upper-case hex digit and the other a lower-case one, so both spellings are
  // covered.
  for (auto [from, to] : {std::pair{";", "%3B"}, std::pair{"=", "%3d"}}) {
    // The search restarts from the front after each change. It ends because neither replacement
    // contains the character it replaces.
    for (size_t at; (at = escaped.find(from)) != std::string::npos;) escaped.replace(at, 1, to);
  }
  auto e = publishTime(g, escaped);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->Time, published);
  // The signed purl is in lower case, so other letter case in publisher and name does not break
  // the signature.
  auto upper = publishTime(g, replace("/acme/fresh/", "/ACME/Fresh/"));
  ASSERT_TRUE(upper) << upper.error().message();
  EXPECT_EQ(upper->Time, published);

  // Not a download: nothing to say.
  auto none = g.h->PublishTime(get("/_apis/public/gallery/vscode/acme/fresh/latest"), g.t.ctx);
  ASSERT_TRUE(none);
  // Success with Known unset means that there is no time to report, which is different from a
  // refusal.
  EXPECT_FALSE(none->Known);
}

TEST(VscodeDownload, ExpiryAndMalformedStamps) {
  Gallery g;
  // Must name the same extension and version as the path in link(), or every signature below would
  // fail first.
  const std::string purl = "pkg:vscode-extension/acme/tool@1.0.0";
  // Signs whatever parameters it is given. The signature therefore holds in each case, and a
  // refusal comes from the content of the stamps.
  auto link = [&](const std::string& params) {
    return "/_apis/public/gallery/publishers/acme/vsextensions/tool/1.0.0" + matrixparams::Sign(kKey, purl, params) +
           "/vspackage";
  };
  // One second past is the closest expired value. The minute ahead keeps expiry out of the cases
  // that test something else.
  const int64_t past = unix(kNow) - 1, future = unix(kNow) + 60;
  {
    auto r = publishTime(g, link(fmt::format(";fwPublished=5;fwExpires={}", past)));
    ASSERT_TRUE(isKind(r, firewall::ErrExpiredArtifactURL));
    // The expiry second is 1799999999, one before kNow, which is 2027-01-15T08:00:00Z.
    EXPECT_EQ(r.error().message(),
              "vscode: URL for acme/tool@1.0.0 expired at 2027-01-15T07:59:59Z: artifact URL has expired");
  }
  {
    // Expiry equal to the current second is still accepted; the case above, one second earlier, is
    // refused.
    auto r = publishTime(g, link(fmt::format(";fwPublished=5;fwExpires={}", unix(kNow))));
    ASSERT_TRUE(r) << "a link is good up to its expiry second";
    EXPECT_EQ(r->Time, TimePoint(std::chrono::seconds(5)));
  }
  {
    // An expiry that cannot be read is refused and not taken as absent, which would make the link
    // endless.
    auto r = publishTime(g, link(";fwPublished=5;fwExpires=soon"));
    ASSERT_TRUE(isKind(r, firewall::ErrTamperedArtifactURL));
    EXPECT_TRUE(starts_with(r.error().message(), "vscode: malformed fwExpires \"soon\" on acme/tool@1.0.0: "));
  }
  {
    auto r = publishTime(g, link(fmt::format(";fwPublished=yesterday;fwExpires={}", future)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().message(), "vscode: malformed fwPublished \"yesterday\": ")) << r.error().message();
  }
  {
    // The signature is good and the expiry lies ahead, but without fwPublished there is no publish
    // time to judge, so the link counts as unsigned.
    auto r = publishTime(g, link(fmt::format(";fwExpires={}", future)));
    ASSERT_TRUE(isKind(r, firewall::ErrUnsignedArtifactURL));
  }
  {
    // Past the clock's range: refused, never wrapped around.
    auto r = publishTime(g, link(fmt::format(";fwPublished=99999999999999;fwExpires={}", future)));
    // At microsecond ticks this many seconds is already about 1e20, while an int64 ends near
    // 9.2e18. A wrapped value could pass for an old publish time.
    ASSERT_FALSE(r);
    EXPECT_TRUE(starts_with(r.error().message(), "vscode: malformed fwPublished \"99999999999999\": "));
    EXPECT_TRUE(isKind(publishTime(g, link(";fwPublished=5;fwExpires=99999999999999")),
                       firewall::ErrTamperedArtifactURL));
  }
}

TEST(VscodeDownload, WithoutKeyStampsAreReadButMissingOnesRefusedUnderQuarantine) {
  Gallery g("");
  // Without a key the stamp is taken as written.
  auto r = publishTime(g, "/extensions/acme/tool/1.0.0;fwPublished=77/17/Microsoft.VisualStudio.Services.VSIXPackage");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Known);
  EXPECT_EQ(r->Time, TimePoint(std::chrono::seconds(77)));

  // No quarantine window for acme/tool: an unstamped download goes through
  // unchecked.
  auto plain = publishTime(g, "/extensions/acme/tool/1.0.0/17/Microsoft.VisualStudio.Services.VSIXPackage");
  ASSERT_TRUE(plain);
  // Known stays false, so the caller can tell that no publish time was read.
  EXPECT_FALSE(plain->Known);

  // Under a quarantine window an unstamped download is refused: dropping the
  // stamp must not skip quarantine.
  auto fresh = publishTime(g, "/extensions/acme/fresh/2.0.0/17/Microsoft.VisualStudio.Services.VSIXPackage");
  // The same kind of path passed for acme/tool just above. The difference is the rule that gives
  // acme/fresh quarantine_days: 7.
  EXPECT_TRUE(isKind(fresh, firewall::ErrUnsignedArtifactURL));
  // To learn of the window PublishTime must consult the policy, and that lookup must not show up
  // as if the download had been decided.
  EXPECT_TRUE(g.t.ctx.Evaluation.Decisions().empty()) << "the probe leaves no decision";

  Gallery policyWide("");
  // Replaces the whole context, so the URLs, lifetime and key set by the constructor go with it.
  // The window now comes from the policy options and not from a rule, and it reaches acme/tool,
  // which has no quarantine rule.
  policyWide.t = Context({kRules}, firewall::testing::PolicyOptions{.quarantineDays = 2}, std::string(kPackageType));
  EXPECT_TRUE(isKind(publishTime(policyWide, "/extensions/acme/tool/1.0.0/17/x"), firewall::ErrUnsignedArtifactURL));
}

TEST(VscodeDownload, TheProcessKeyDemandsStampsOnlyUnderQuarantine) {
  // With the fixture's usual key, a link to acme/tool lacking fwPublished is refused as unsigned,
  // as ExpiryAndMalformedStamps shows. Under the process key the same lack is accepted unless a
  // quarantine window applies.
  Gallery g(matrixparams::ProcessKey());
  // No window for acme/tool: its stamps are not needed, so none, forged or
  // from before a restart are all served.
  for (std::string path : {"/extensions/acme/tool/1.0.0/17/Microsoft.VisualStudio.Services.VSIXPackage",
                           "/extensions/acme/tool/1.0.0;fwPublished=5;sig=AAAAAAAAAAAAAAAAAAAAAA/17/x"}) {
    auto r = publishTime(g, path);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    // The second path does carry fwPublished=5, yet its signature does not hold, so the time is
    // not believed: the download passes with no time known.
    EXPECT_FALSE(r->Known) << path;
  }
  // acme/fresh has a seven-day window: every check holds.
  const TimePoint published = kNow - std::chrono::hours(24 * 3);
  // Issued and read back with the same key inside one process, so the signature holds.
  const std::string path = issuedPath(g, "fresh", version("2.0.0", firewall::formatDecisionTime(published)));
  auto good = publishTime(g, path);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Time, published);
  EXPECT_TRUE(isKind(publishTime(g, "/extensions/acme/fresh/2.0.0/17/x"), firewall::ErrUnsignedArtifactURL));
  std::string forged = path;
  // ";sig=" has five characters, so +5 is the first one of the signature. Choosing B when it is
  // already A makes sure that the text really changes.
  forged.replace(forged.find(";sig=") + 5, 1, forged[forged.find(";sig=") + 5] == 'A' ? "B" : "A");
  EXPECT_TRUE(isKind(publishTime(g, forged), firewall::ErrTamperedArtifactURL));
  EXPECT_TRUE(g.t.ctx.Evaluation.Decisions().empty()) << "the probe leaves no decision";
}

}  // namespace
}  // namespace harbell::sentrel::vscode
