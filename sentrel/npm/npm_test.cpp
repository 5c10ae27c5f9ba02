/*
 * Tests an npm registry handler, NPMTransformer, on both sides of a proxied request. The path
 * tests check which package, version or refusal a URL yields. The document tests feed a JSON body
 * through TransformManifest, usually with a fresh Context built from the shared rule set kRules,
 * then check the status, the moved tarball links, the chosen "latest" and the recorded decisions.
 * Where a dist-tag is asked for, ModifyRequest has to run first on the same context, since it
 * notes the asked path that TransformManifest later answers from. Bodies are built as raw JSON
 * text, so malformed shapes can be written as easily as valid ones.
 */
#include "sentrel/npm/npm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "base/format.h"

namespace harbell::sentrel::npm {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::daysAgo;
using ecosystem::testing::get;
using ecosystem::testing::responseFor;

// An entry with a version matches that version alone, while one without, such as blocked or
// hidden, covers the whole package. A scope's "@" is written %40 in a purl. Packages d, g, h, x
// and young appear in neither list, so tests use them where only quarantine or the document's
// shape should decide. Changing an entry shifts the expected "latest" in several tables below.
const std::string kRules = R"(id: rs
rules:
  - id: deny-latest
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/%40acme/widget@2.1.0
      - purl: pkg:npm/a@4.0.0
      - purl: pkg:npm/b@2.0.0-beta.2
      - purl: pkg:npm/c@1.0.0
      - purl: pkg:npm/e@1.0.0
      - purl: pkg:npm/f@1.0.0
      - purl: pkg:npm/i@1.0.0
      - purl: pkg:npm/blocked
      - purl: pkg:npm/evil-lib@1.1.0
  - id: hide-some
    priority: 5
    action: hide
    match:
      - purl: pkg:npm/%40acme/widget@1.1.0
      - purl: pkg:npm/hidden
)";

// A file that cannot be opened gives an empty string rather than an error, so callers must check
// for that. Binary mode keeps the bytes as they are, which an exact comparison of documents needs.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A packument of the named versions, each with a tarball on the upstream;
// times maps versions to publish times.
std::string packument(const std::string& name, const std::string& latest, const std::vector<std::string>& versions,
                      const std::map<std::string, std::string>& times = {}) {
  // Nothing is escaped, so names and versions must not hold quotes or backslashes. An empty
  // version is accepted and gives the key "", which one failure case relies on. The version
  // entries carry no "name" member, unlike those of taggedPackument.
  std::string out = R"({"name":")" + name + R"(","dist-tags":{"latest":")" + latest + R"("},"versions":{)";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i) out += ",";
    out += "\"" + versions[i] + R"(":{"version":")" + versions[i] + R"(","dist":{"tarball":"https://up.example/)" +
           name + "/-/" + name + "-" + versions[i] + R"(.tgz"}})";
  }
  out += "}";
  // With no times the "time" member is left out altogether instead of written empty. The
  // quarantine test depends on this to get a packument without publish times.
  if (!times.empty()) {
    out += R"(,"time":{)";
    bool first = true;
    for (const auto& [v, t] : times) {
      out += (first ? "\"" : ",\"") + v + "\":\"" + t + "\"";
      first = false;
    }
    out += "}";
  }
  return out + "}";
}

TEST(NpmPaths, PackumentsAndTarballs) {
  NPMTransformer h;
  // An empty name stands for "no value returned", so one row can state what both extractors give.
  // Rows for a version's document fill both halves, because such a path is a package document and
  // also names an artifact.
  struct Case {
    std::string path;
    std::string pkgNs, pkgName;  // of a packument request, pkgName "" for none
    std::string ns, name, version;  // of a tarball request, name "" for none
  };
  // A tarball's file name must repeat the package name, and its scope, if given, must be the same
  // scope. What follows "name-" must be a version: "lodash-4.0.0-rc.1.tgz" yields 4.0.0-rc.1,
  // while "lodash-latest.tgz" yields nothing. The last row has no leading slash and no directory,
  // so it reads as a package called "lodash-1.0.0.tgz".
  const std::vector<Case> cases = {
      {"/lodash", "", "lodash", "", "", ""},
      {"/@types/node", "@types", "node", "", "", ""},
      {"/@types%2fnode", "@types", "node", "", "", ""},
      {"/@types%2Fnode", "@types", "node", "", "", ""},
      {"/", "", "", "", "", ""},
      // A version's document is the package's and is judged as the version;
      // a dist-tag's only once the answer names its version.
      {"/lodash/", "", "lodash", "", "", ""},
      {"/lodash/4.17.21", "", "lodash", "", "lodash", "4.17.21"},
      {"/lodash/latest", "", "lodash", "", "", ""},
      {"/@types/node/", "@types", "node", "", "", ""},
      {"/@types/node/20.1.0", "@types", "node", "@types", "node", "20.1.0"},
      {"/@types%2fnode/next", "@types", "node", "", "", ""},
      // A slash after the version or tag: the registry serves the same
      // document.
      {"/lodash/4.17.21/", "", "lodash", "", "lodash", "4.17.21"},
      {"/lodash/latest/", "", "lodash", "", "", ""},
      {"/@types/node/20.1.0/", "@types", "node", "@types", "node", "20.1.0"},
      {"/lodash/4.17.21//", "", "", "", "", ""},
      {"/lodash//", "", "", "", "", ""},
      {"/lodash/4.17.21/x", "", "", "", "", ""},
      {"/-/v1/search", "", "", "", "", ""},
      {"/%zz", "", "", "", "", ""},
      {"/lodash/-/lodash-4.17.21.tgz", "", "", "", "lodash", "4.17.21"},
      {"/lodash/lodash-4.17.21.tgz", "", "", "", "lodash", "4.17.21"},
      {"/@babel/core/-/core-7.24.0.tgz", "", "", "@babel", "core", "7.24.0"},
      {"/@babel%2fcore/-/core-7.24.0.tgz", "", "", "@babel", "core", "7.24.0"},
      {"/@scope/pkg/-/@scope/pkg-1.0.0.tgz", "", "", "@scope", "pkg", "1.0.0"},
      {"/@scope/pkg/@scope/pkg-1.0.0.tgz", "", "", "@scope", "pkg", "1.0.0"},
      {"/@scope/pkg/-/@other/pkg-1.0.0.tgz", "", "", "", "", ""},
      {"/@scope/pkg/-/@scope/x/pkg-1.0.0.tgz", "", "", "", "", ""},
      {"/pkg/-/@scope/pkg-1.0.0.tgz", "", "", "", "", ""},
      {"/@scope%2fpkg/@scope%2fpkg-1.0.0.tgz", "", "", "@scope", "pkg", "1.0.0"},
      {"/lodash/-/lodash-.tgz", "", "", "", "", ""},
      {"/lodash/-/lodash.tgz", "", "", "", "", ""},
      {"/lodash/-/lodash-4.0.0-rc.1.tgz", "", "", "", "lodash", "4.0.0-rc.1"},
      {"/lodash/-/lodash-latest.tgz", "", "", "", "", ""},
      {"/lodash/-/lodash-4.17.21.TGZ", "", "", "", "", ""},
      {"/lodash/-/other-4.17.21.tgz", "", "", "", "", ""},
      {"/@scope/-/pkg-1.0.0.tgz", "", "", "", "", ""},
      {"/a/b/-/b-1.0.0.tgz", "", "", "", "", ""},
      {"/lodash/other-1.0.0.tgz", "", "", "", "", ""},
      {"lodash-1.0.0.tgz", "", "lodash-1.0.0.tgz", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto pkg = h.ExtractPackageInfo(get(c.path));
    EXPECT_EQ(pkg ? pkg->Name : "", c.pkgName);
    EXPECT_EQ(pkg ? pkg->Namespace : "", c.pkgNs);
    // A response is transformed exactly when the path names a package document. A version's
    // document therefore goes through TransformManifest, and a tarball does not.
    EXPECT_EQ(h.IsTransformResponse(get(c.path)), !c.pkgName.empty());
    auto art = h.ExtractArtifactInfo(get(c.path));
    EXPECT_EQ(art ? art->Name : "", c.name);
    EXPECT_EQ(art ? art->Namespace : "", c.ns);
    EXPECT_EQ(art ? art->Version : "", c.version);
  }
}

// Paths of one length that differ in a byte, and one path as sent and as
// decoded from its escapes, read each as itself whichever was read before.
TEST(NpmPaths, EachTarballPathReadsAsItselfWhateverWasReadBefore) {
  // One handler serves all the rounds, so anything it kept from an earlier path would show up in a
  // later answer.
  NPMTransformer h;
  struct Case {
    std::string path;
    std::string ns, name, version;  // name "" for none
  };
  const std::vector<Case> cases = {
      {"/lodash/-/lodash-4.17.21.tgz", "", "lodash", "4.17.21"},
      {"/lodash/-/lodash-4.17.22.tgz", "", "lodash", "4.17.22"},
      {"/lodash/-/lodash-4.17.2x.tgz", "", "", ""},
      {"/lodasx/-/lodash-4.17.21.tgz", "", "", ""},
      {"/@babel%2fcore/-/core-7.24.0.tgz", "@babel", "core", "7.24.0"},
      {"/@babel/core/-/core-7.24.0.tgz", "@babel", "core", "7.24.0"},
      {"/@babel/core/-/core-7.24.1.tgz", "@babel", "core", "7.24.1"},
  };
  // The rounds go forward, backward and forward again, so each path is read after either of its
  // neighbours. With seven cases, k = 0 in the middle round picks index 6.
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[round == 1 ? cases.size() - 1 - k : k];
      SCOPED_TRACE(c.path);
      // Reading the same path twice in a row checks that a repeated request gets the same answer
      // as the first.
      for (int again = 0; again < 2; ++again) {
        auto art = h.ExtractArtifactInfo(get(c.path));
        EXPECT_EQ(art ? art->Namespace : "", c.ns);
        EXPECT_EQ(art ? art->Name : "", c.name);
        EXPECT_EQ(art ? art->Version : "", c.version);
        // These paths must also never read as package documents, including the two that name no
        // valid tarball.
        EXPECT_EQ(h.ExtractPackageInfo(get(c.path)).has_value(), false);
      }
    }
  }
}

// The one reading of a request the engine asks for gives every answer its
// own method gives, for documents, tarballs, the registry's endpoints, and
// paths bent by escapes, letter case, doubled or trailing slashes and
// undecodable bytes.
TEST(NpmPaths, OneReadingAnswersAsEachMethod) {
  NPMTransformer h;
  // No expected values are listed, because only agreement between ReadRequest and the single
  // methods is checked here. The tables in the neighbouring tests pin what the answers are. A new
  // path shape belongs in both places.
  const std::vector<std::string> paths = {
      "/lodash", "/lodash/", "/lodash/4.17.21", "/lodash/4.17.21/", "/lodash/latest", "/lodash/latest/",
      "/lodash/4.17.21//", "/lodash//", "/LoDash", "/@types/node", "/@types%2fnode", "/@types%2Fnode/20.1.0",
      "/@types/node/next", "/@types", "/@", "/", "", "lodash", "/%zz", "/%zz/-/x-1.0.0.tgz",
      "/lodash/-/lodash-4.17.21.tgz", "/lodash/lodash-4.17.21.tgz", "/lodash/-/lodash-4.17.21.TGZ",
      "/lodash/-/lodash-4.17.21.tgz/", "//lodash/-/lodash-4.17.21.tgz", "/lodash%2f-%2flodash-4.17.21.tgz",
      "/lodash/-/lodash-4.17.21%2etgz", "/%6codash/-/lodash-4.17.21.tgz", "/lodash/-/lodash-01.0.0.tgz",
      "/lodash/-/lodash-4.0.0-rc.1.tgz", "/lodash/-/lodash-latest.tgz", "/lodash/-/other-1.0.0.tgz",
      "/@babel/core/-/core-7.24.0.tgz", "/@babel%2fcore/-/core-7.24.0.tgz", "/@scope/pkg/-/@scope/pkg-1.0.0.tgz",
      "/@scope/pkg/-/@other/pkg-1.0.0.tgz", "/@scope%2fpkg/@scope%2fpkg-1.0.0.tgz", "/a/b/-/b-1.0.0.tgz",
      "/a/b/c/d.tgz", "/evil-lib/-/", "/evil-lib/-rev/1", "/@acme%2fevil/-rev/1", "/kit%252Dlib/-/kit%252Dlib-1.0.0.tgz",
      "/k%C4%B0t-lib/-/k%C4%B0t-lib-1.0.0.tgz", "/kit lib/-/kit lib-1.0.0.tgz", "/lodash;x/-/lodash-1.0.0.tgz",
      "/-", "/-/", "/-/all", "/-/ping", "/-/whoami", "/-/v1/search", "/-/v1/search/x", "/-/npm/v1/keys",
      "/-/npm/v1/tokens", "/-/npm/v1/tokens/token/abc", "/-/npm/v1/security/advisories//bulk",
      "/-/npm/v1/security/audits/quick", "/-/user/org.couchdb.user:bob", "/-/user/org.couchdb.user:bob/-rev/1",
      "/-/package/evil-lib/dist-tags", "/-/-/--1.0.0.tgz", "/-/ping/-/ping-1.0.0.tgz",
  };
  // Presence is compared before any field, so two empty results count as equal and an empty one
  // never equals a filled one. The early return also keeps the dereferences below it valid.
  auto same = [](const std::optional<firewall::PackageRef>& a, const std::optional<firewall::PackageRef>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->Namespace == b->Namespace && a->Name == b->Name && a->Version == b->Version;
  };
  for (const std::string& path : paths) {
    for (const std::string& query : {std::string(), std::string("x=1")}) {
      SCOPED_TRACE(path + "?" + query);
      http::Request r = get(path);
      r.query = query;
      // The target is rebuilt together with the query so that both describe the same request.
      // Without a query, the one made by get stays as it is.
      if (!query.empty()) r.target = path + "?" + query;
      const firewall::RequestReading rd = h.ReadRequest(r);
      EXPECT_TRUE(same(rd.Package, h.ExtractPackageInfo(r)));
      EXPECT_TRUE(same(rd.Artifact, h.ExtractArtifactInfo(r)));
      EXPECT_EQ(rd.Listing, h.IsTransformResponse(r));
      EXPECT_EQ(rd.RefusesUnrecognised, h.RefusesUnrecognisedPath(r));
      EXPECT_EQ(rd.NamesNoPackage, h.NamesNoPackage(r));
    }
  }
}

TEST(NpmPaths, FileShapesItCannotReadAreRefused) {
  NPMTransformer h;
  struct Case {
    std::string path;
    bool refused;
  };
  // Refusal depends on the whole shape of the path, not on one bad part. "/%zz" alone is let
  // through, but "/%zz/-/x-1.0.0.tgz" is refused because it looks like a tarball request that
  // cannot be read. In the same way "advisories/bulk" is a known endpoint, while the doubled slash
  // in "advisories//bulk" makes it an unknown one.
  const std::vector<Case> cases = {
      // The registry may serve a tarball for each of these.
      {"/evil-lib/-/@x/evil-lib-1.1.0.tgz", true},
      {"/evil-lib/-/evil-lib.tgz", true},
      {"/evil-lib/-/other-1.1.0.tgz", true},
      {"/evil-lib/x/evil-lib-1.1.0.tgz", true},
      {"/evil-lib/-/evil-lib-1.1.0.TGZ", true},
      {"/evil-lib/-/", true},
      {"/a/b/-/b-1.0.0.tgz", true},
      {"/evil-lib%2f-%2fevil-lib-1.1.0.tgz", false},  // decodes to a tarball it reads
      {"/%zz/-/x-1.0.0.tgz", true},
      // Names no package can hold, which a registry that folds letters or
      // decodes once more may still read as one.
      {"/%E2%84%AAit-lib/-/%E2%84%AAit-lib-1.0.0.tgz", true},
      {"/k%C4%B0t-lib/-/k%C4%B0t-lib-1.0.0.tgz", true},
      {"/kit%252Dlib/-/kit%252Dlib-1.0.0.tgz", true},
      {"/@%E2%84%AAcme/evil/-/evil-1.0.0.tgz", true},
      {"/kit lib/-/kit lib-1.0.0.tgz", true},
      // The registry answers these with a package's versions or its
      // document, and the handler reads none of them.
      {"/-/package/evil-lib/dist-tags", true},
      {"/-/package/evil-lib/dist-tags/latest", true},
      {"/-/package/@acme%2fevil/dist-tags", true},
      {"/-/all", true},
      {"/-/", true},
      {"/-/npm/v1/attestations/evil-lib@1.1.0", true},
      {"/-/v1/search/x", true},
      {"/-/user/org.couchdb.user:bob/-rev/1", true},
      {"/evil-lib/-rev/1", true},
      {"/@acme/evil/-rev/1", true},
      {"/@acme%2fevil/-rev/1", true},
      {"/-/npm/v1/security/advisories//bulk", true},
      // Recognised, or no file at all.
      {"/evil-lib/-/evil-lib-1.1.0.tgz", false},
      {"/evil-lib", false},
      {"/evil-lib/latest", false},
      {"/-/v1/search", false},
      {"/-/ping", false},
      {"/-/whoami", false},
      {"/-/npm/v1/keys", false},
      {"/-/npm/v1/tokens/token/abc", false},
      {"/-/npm/v1/security/advisories/bulk", false},
      {"/-/npm/v1/security/audits/quick", false},
      {"/-/user/org.couchdb.user:bob", false},
      {"/", false},
      {"/%zz", false},
      // Refused on every route, so never a path another ecosystem asks for.
      {"/com/acme/lib/1.1/lib-1.1.jar", false},
      {"/api/v1/crates/evil-lib", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.RefusesUnrecognisedPath(get(c.path)), c.refused) << c.path;
  }
}

// A version's document as the registry answers "/name/<version or tag>".
std::string versionDoc(const std::string& name, const std::string& version) {
  // For a scoped name the scope appears twice in the link, as in
  // "@acme/widget/-/@acme/widget-2.1.0.tgz". The name and version members are what the handler
  // compares with the path, so a mismatch is made by passing other values than the path holds.
  return R"({"name":")" + name + R"(","version":")" + version + R"(","dist":{"tarball":"https://up.example/)" + name +
         "/-/" + name + "-" + version + R"(.tgz"}})";
}

TEST(NpmVersionDocument, JudgedAsTheVersionItIs) {
  NPMTransformer h;
  // The x delimiter is needed because the message itself contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::string blocked =
      R"x({"error":"package blocked by firewall (rule \"deny-latest\", ruleset \"rs\")"})x";
  // Two kinds of failure are kept apart: a body or link that cannot be processed answers 500,
  // while readable JSON that does not match the requested package or version answers 502.
  const std::string internal = R"({"error":"internal error processing npm manifest"})";
  const std::string other = R"({"error":"registry returned a manifest for another package"})";
  struct Case {
    std::string path, body;
    int status;
    std::string want;  // empty: the document with its link moved
  };
  // Whether the path holds a version or a tag changes the check. For "/d/1.0.0" the document's
  // version must equal the one asked for, so 1.0.1 is a 502. For "/d/latest" any version of d is
  // acceptable, and the rules are then applied to the version the document names.
  const std::vector<Case> cases = {
      {"/d/1.0.0", versionDoc("d", "1.0.0"), 200, ""},
      {"/d/latest", versionDoc("d", "1.0.0"), 200, ""},
      {"/d/", packument("d", "1.0.0", {"1.0.0"}), 200, ""},
      // The tag names a denied version: its document is refused.
      {"/c/latest", versionDoc("c", "1.0.0"), 403, blocked},
      {"/c/latest/", versionDoc("c", "1.0.0"), 403, blocked},
      {"/d/1.0.0/", versionDoc("d", "1.0.0"), 200, ""},
      {"/@acme/widget/latest", versionDoc("@acme/widget", "2.1.0"), 403, blocked},
      // Hidden: no tag may name it, while the version asked for by name is
      // as installable as its tarball.
      {"/@acme/widget/next", versionDoc("@acme/widget", "1.1.0"), 403,
       R"x({"error":"package blocked by firewall (rule \"hide-some\", ruleset \"rs\")"})x"},
      {"/@acme/widget/1.1.0", versionDoc("@acme/widget", "1.1.0"), 200, ""},
      // Another version or package than the path named, or none at all.
      {"/d/1.0.0", versionDoc("d", "1.0.1"), 502, other},
      {"/d/latest", versionDoc("e", "1.0.0"), 502, other},
      {"/d/latest", R"({"name":"d"})", 502, other},
      {"/d/latest", "<html>", 500, internal},
      // A link that cannot be moved onto the firewall is not passed on.
      {"/d/1.0.0", R"({"name":"d","version":"1.0.0","dist":{"tarball":"http:/up.example/d/-/d-1.0.0.tgz"}})", 500,
       internal},
      {"/d/1.0.0", R"({"name":"d","version":"1.0.0","dist":"https://up.example/d/-/d-1.0.0.tgz"})", 500, internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // A new context for each case keeps the decisions recorded for one document out of the next.
    Context t({kRules});
    auto r = responseFor(c.path, "application/json");
    // ModifyRequest is not called here, so the body is handled as the upstream's direct answer to
    // the path, even when the path names a tag.
    std::string out = h.TransformManifest(c.body, r, t.ctx);
    EXPECT_EQ(r.Status, c.status);
    if (!c.want.empty()) {
      EXPECT_EQ(out, c.want);
      continue;
    }
    // Both checks are needed: the first shows that no upstream link survived, the second that the
    // link was moved and not just dropped.
    EXPECT_EQ(out.find("up.example"), std::string::npos) << out;
    EXPECT_NE(out.find("https://fw.example:8443/"), std::string::npos) << out;
  }
}

// A packument whose version entries name their package, with these
// dist-tags.
std::string taggedPackument(const std::string& name, const std::map<std::string, std::string>& tags,
                            const std::vector<std::string>& versions) {
  // Tags are written without checking that their version exists in the list. The case where "beta"
  // names an absent 2.0.0 is built this way and expects a 404.
  std::string out = R"({"name":")" + name + R"(","dist-tags":{)";
  bool first = true;
  for (const auto& [tag, v] : tags) {
    out += (first ? "\"" : ",\"") + tag + "\":\"" + v + "\"";
    first = false;
  }
  out += R"(},"versions":{)";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i) out += ",";
    // Each entry is a complete version document with its own name, so it can be returned alone as
    // the answer for a tag. It also lets a case put another package's entry inside a packument,
    // which is answered with 502.
    out += "\"" + versions[i] + "\":" + versionDoc(name, versions[i]);
  }
  return out + "}}";
}

// A dist-tag's document is answered from the packument asked for in its
// place: the version the rewritten packument's tag names, refused when the
// rules hold back the version another tag names.
TEST(NpmVersionDocument, ATagIsAnsweredFromThePackument) {
  NPMTransformer h;
  // Only 2.0.0 is free of rules here: 2.1.0 is denied and 1.1.0 is hidden. So "latest" moves from
  // 2.1.0 to 2.0.0 and is answered, while "next" still names 1.1.0 and is refused. Only "latest"
  // is moved to another version.
  const std::string widget =
      taggedPackument("@acme/widget", {{"latest", "2.1.0"}, {"next", "1.1.0"}}, {"1.1.0", "2.0.0", "2.1.0"});
  struct Case {
    std::string path;      // as the client asked
    std::string upstream;  // the path asked of the upstream
    std::string body;      // its answer
    int status;
    std::string version;  // the version answered, empty for none
  };
  const std::vector<Case> cases = {
      // The upstream's latest is denied: the packument's latest is answered.
      {"/@acme/widget/latest", "/@acme%2fwidget", widget, 200, "2.0.0"},
      {"/@acme%2fwidget/latest/", "/@acme%2fwidget", widget, 200, "2.0.0"},
      // Another tag names a hidden version.
      {"/@acme/widget/next", "/@acme%2fwidget", widget, 403, ""},
      {"/d/latest", "/d", taggedPackument("d", {{"latest", "1.0.0"}}, {"1.0.0"}), 200, "1.0.0"},
      {"/d/beta", "/d", taggedPackument("d", {{"latest", "1.0.0"}}, {"1.0.0"}), 404, ""},
      {"/d/beta", "/d", taggedPackument("d", {{"latest", "1.0.0"}, {"beta", "2.0.0"}}, {"1.0.0"}), 404, ""},
      {"/d/latest", "/d", taggedPackument("e", {{"latest", "1.0.0"}}, {"1.0.0"}), 502, ""},
      {"/d/latest", "/d", R"({"name":"d","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":)" + versionDoc("e", "1.0.0") +
       "}}", 502, ""},
      // Nothing is left to install.
      {"/c/latest", "/c", taggedPackument("c", {{"latest", "1.0.0"}}, {"1.0.0"}), 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Context t({kRules});
    auto req = get(c.path);
    // This replaces the tag's path with the packument's and stores the original in AskedPath. It
    // must run before TransformManifest and on the same context, because the response below is
    // built from the rewritten path, which no longer holds the tag.
    h.ModifyRequest(req, t.ctx);
    EXPECT_EQ(req.path, c.upstream);
    EXPECT_EQ(t.ctx.AskedPath, c.path);
    auto r = responseFor(req.path, "application/json");
    std::string out = h.TransformManifest(c.body, r, t.ctx);
    EXPECT_EQ(r.Status, c.status) << out;
    // For refusals only the status is compared, since the body is then an error and has no version
    // to read.
    if (c.version.empty()) continue;
    auto doc = jsoncodec::Stdjson().Decode(out);
    // The assertion stops the test before an undecodable answer is dereferenced.
    ASSERT_TRUE(doc) << out;
    EXPECT_EQ(*jsoncodec::GetField<std::string>(*doc, "version"), c.version);
    EXPECT_EQ(out.find("up.example"), std::string::npos) << out;
  }
  // A version asked for by number, and a preserved packument's tag, are
  // asked for as they are.
  for (bool preserve : {false, true}) {
    // An empty AskedPath is the sign that the request was left alone, so TransformManifest has no
    // tag to look up for it.
    Context t({kRules});
    t.ctx.PreserveManifest = preserve;
    auto req = get(preserve ? "/d/latest" : "/d/1.0.0");
    h.ModifyRequest(req, t.ctx);
    EXPECT_EQ(req.path, preserve ? "/d/latest" : "/d/1.0.0");
    EXPECT_TRUE(t.ctx.AskedPath.empty());
  }
}

TEST(NpmPackument, EveryMediaTypeIsReadAsAPackument) {
  NPMTransformer h;
  // The upstream's latest is denied: the answer must not keep it, whatever
  // type the upstream wrote.
  const std::string doc = packument("c", "1.0.0", {"0.9.0", "1.0.0"});
  for (std::string type : {"application/json", "Application/JSON", "APPLICATION/JSON; charset=utf-8", "text/plain",
                           "application/octet-stream", "text/html", ""}) {
    SCOPED_TRACE(type);
    Context t({kRules});
    auto r = responseFor("/c", type);
    std::string out = h.TransformManifest(doc, r, t.ctx);
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(out.find(R"("latest":"0.9.0")"), std::string::npos) << out;
    EXPECT_EQ(out.find("up.example"), std::string::npos) << out;
  }
  // A body that is no packument is refused, never passed.
  for (std::string type : {"text/html", "application/octet-stream"}) {
    Context t({kRules});
    auto r = responseFor("/c", type);
    EXPECT_EQ(h.TransformManifest("<html>maintenance</html>", r, t.ctx),
              R"({"error":"internal error processing npm manifest"})");
    EXPECT_EQ(r.Status, 500) << type;
  }
}

TEST(NpmRequest, AbbreviatedMetadataIsNeverAskedFor) {
  NPMTransformer h;
  Context t({kRules});
  auto req = get("/@types/node");
  // The first type listed is npm's abbreviated packument, which has no "time" member. Quarantine
  // needs publish times, so letting this header through would leave those checks nothing to work
  // on.
  req.headers.set("Accept", "application/vnd.npm.install-v1+json; q=1.0, application/json; q=0.8, */*");
  h.ModifyRequest(req, t.ctx);
  // The whole list is replaced by a single value, so no lower-ranked alternative reaches the
  // upstream either.
  EXPECT_EQ(req.headers.values("Accept"), std::vector<std::string>{"application/json"});
  // A tarball request is not a document request, and its Accept header must come through
  // unchanged.
  auto tarball = get("/lodash/-/lodash-1.0.0.tgz");
  tarball.headers.set("Accept", "*/*");
  h.ModifyRequest(tarball, t.ctx);
  EXPECT_EQ(tarball.headers.get("Accept"), "*/*");
}

TEST(NpmPackument, RegistryDocumentKeepsEverythingButLinksAndLatest) {
  const std::string in = readFile("testdata/widget.json");
  // A missing or misplaced data file reads as empty. Stopping here reports that directly instead
  // of as a failed transformation.
  ASSERT_FALSE(in.empty());
  NPMTransformer h;
  // With the order-keeping codec the answer is the document itself with
  // exactly the two edits: a big integer, an exponent, escapes and
  // non-ASCII text all come back as they were.
  Context t({kRules});
  t.ctx.JSONCodec = &jsoncodec::Jsonmap();
  auto r = responseFor("/@acme/widget", "application/json; charset=utf-8");
  std::string out = h.TransformManifest(in, r, t.ctx);
  ASSERT_EQ(r.Status, 200) << out;
  std::string want = in;
  // Splitting and joining replaces every occurrence. The scheme, host and port change, while the
  // "user:pw@" part stays in the link.
  want = fmt::format("{}", fmt::join(split(want, "http://user:pw@registry.example:4873/"), "https://user:pw@fw.example:8443/"));
  // The rules deny 2.1.0, so the newest installable version, 2.0.0, takes its place.
  want = fmt::format("{}", fmt::join(split(want, R"("latest":"2.1.0")"), R"("latest":"2.0.0")"));
  EXPECT_EQ(out, want);
  // This integer is above the signed 64-bit range and has no exact double, so it survives only if
  // numbers are carried as text. The same holds for "3.0e0", which would otherwise lose its
  // spelling. These checks also make sure the data file still contains such values.
  EXPECT_NE(out.find(R"("unpackedSize":12345678901234567890)"), std::string::npos);
  EXPECT_NE(out.find(R"("fileCount":3.0e0)"), std::string::npos);
  EXPECT_NE(out.find("?cache=1#frag"), std::string::npos);

  // In a listing, a denied and a hidden version are both recorded as "flagged". Exactly two
  // decisions are expected, so versions that no rule matches leave none.
  EXPECT_EQ(t.effectOf("pkg:npm/%40acme/widget@2.1.0"), "flagged");
  EXPECT_EQ(t.effectOf("pkg:npm/%40acme/widget@1.1.0"), "flagged");
  EXPECT_EQ(t.ctx.Evaluation.Decisions().size(), 2u);
  EXPECT_EQ(t.requests->adds().size(), 5u);

  // The plain codec gives the same document with sorted members.
  Context plain({kRules});
  auto r2 = responseFor("/@acme/widget", "application/json");
  std::string sorted = h.TransformManifest(in, r2, plain.ctx);
  auto again = jsoncodec::Stdjson().Decode(out);
  ASSERT_TRUE(again);
  // The expected text is the order-keeping answer decoded and encoded again by the plain codec.
  // Any difference in the edits made under the two codecs would show up here.
  EXPECT_EQ(sorted, *jsoncodec::Stdjson().Encode(*again));
  EXPECT_NE(sorted.find(R"("unpackedSize":12345678901234567890)"), std::string::npos);
}

TEST(NpmPackument, LatestMovesToTheNewestInstallableVersion) {
  struct Case {
    std::string name, latest;
    std::vector<std::string> versions;
    std::map<std::string, std::string> times;
    std::string want;
  };
  // The contexts below use a quarantine of five days, so one day old is still held back and a
  // hundred days old is well past it.
  const std::string young = daysAgo(1), old = daysAgo(100);
  // The kind of the upstream latest steers the choice. For a, 4.0.0 is stable, so stable 3.9.0
  // wins over the newer 3.9.1-rc.1. For b, the latest is itself a prerelease, so 2.0.0-beta.1 wins
  // over stable 1.5.0. For c, no stable version is left and 1.0.0-rc.1 is taken. For d, the latest
  // is installable and stays despite a newer prerelease. For h, an unreadable publish time does
  // not quarantine the version.
  const std::vector<Case> cases = {
      {"a", "4.0.0", {"3.9.0", "3.9.1-rc.1", "4.0.0"}, {}, "3.9.0"},
      {"b", "2.0.0-beta.2", {"1.5.0", "2.0.0-beta.1", "2.0.0-beta.2"}, {}, "2.0.0-beta.1"},
      {"c", "1.0.0", {"0.9.0-alpha", "1.0.0-rc.1", "1.0.0"}, {}, "1.0.0-rc.1"},
      {"d", "1.0.0", {"0.9.0", "1.0.0", "1.1.0-next.0"}, {}, "1.0.0"},
      {"g", "2.0.0", {"1.0.0", "2.0.0"}, {{"1.0.0", old}, {"2.0.0", young}}, "1.0.0"},
      {"h", "2.0.0", {"1.0.0", "2.0.0"}, {{"1.0.0", old}, {"2.0.0", "not a time"}}, "2.0.0"},
      // Everything installable is newer than the upstream latest: the newest
      // installable stable version, else the newest installable one, never
      // a version that does not exist.
      {"e", "1.0.0", {"1.0.0", "1.1.0", "1.2.0-rc.1", "1.0.5"}, {}, "1.1.0"},
      {"f", "1.0.0", {"1.0.0", "2.0.0-rc.1", "2.0.0-rc.2"}, {}, "2.0.0-rc.2"},
      // Only prereleases of 0.0.0 are installable, all below the start
      // value "0.0.0": the newest of them, not the absent 0.0.0.
      {"i", "1.0.0", {"0.0.0-canary.1", "0.0.0-canary.2", "1.0.0"}, {}, "0.0.0-canary.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NPMTransformer h;
    // Rules and quarantine are active together, so a version must pass both to become "latest".
    // Most rows exercise the rules and only g is decided by age.
    Context t({kRules}, {.quarantineDays = 5});
    t.ctx.JSONCodec = &jsoncodec::Jsonmap();
    auto r = responseFor("/" + c.name, "application/json");
    std::string out = h.TransformManifest(packument(c.name, c.latest, c.versions, c.times), r, t.ctx);
    ASSERT_EQ(r.Status, 200) << out;
    auto doc = jsoncodec::Jsonmap().Decode(out);
    ASSERT_TRUE(doc);
    auto tags = jsoncodec::GetField<jsoncodec::Object>(*doc, "dist-tags");
    ASSERT_TRUE(tags);
    EXPECT_EQ(*jsoncodec::GetField<std::string>(*tags, "latest"), c.want);
    // Nothing leaves the document.
    EXPECT_EQ(jsoncodec::GetField<jsoncodec::Object>(*doc, "versions")->Len(), c.versions.size());
  }
}

TEST(NpmPackument, QuarantineIsRecordedAndNeedsATimeMember) {
  NPMTransformer h;
  Context t({kRules}, {.quarantineDays = 5});
  auto r = responseFor("/g", "application/json");
  const std::string young = daysAgo(2);
  // Version 2.0.0 is two days old against a limit of five and is held back; 1.0.0 at thirty days
  // is not. The returned document is ignored here because only the recorded decision and the log
  // matter.
  h.TransformManifest(packument("g", "2.0.0", {"1.0.0", "2.0.0"}, {{"1.0.0", daysAgo(30)}, {"2.0.0", young}}), r,
                      t.ctx);
  auto decisions = t.ctx.Evaluation.Decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].Purl, "pkg:npm/g@2.0.0");
  EXPECT_EQ(decisions[0].Effect, "quarantined");
  // The decision stores the configured length of the quarantine, not the days that remain.
  EXPECT_EQ(decisions[0].QuarantineDays, 5);
  EXPECT_TRUE(t.logs->has("quarantine: versions filtered"));

  struct Case {
    int64_t days;
    bool warned;
  };
  // Zero days means quarantine is off, so a missing "time" member deserves no warning. With five
  // days set, the warning is logged but the document is still served and no version is held back.
  for (const auto& c : std::vector<Case>{{5, true}, {0, false}}) {
    Context u({kRules}, {.quarantineDays = c.days});
    auto r2 = responseFor("/g", "application/json");
    h.TransformManifest(packument("g", "2.0.0", {"1.0.0", "2.0.0"}), r2, u.ctx);
    EXPECT_EQ(r2.Status, 200);
    EXPECT_EQ(u.logs->has("quarantine configured but manifest has no usable time field, skipping quarantine checks"),
              c.warned);
    EXPECT_TRUE(u.ctx.Evaluation.Decisions().empty());
  }
}

TEST(NpmPackument, FailuresAnswerInNpmsErrorShape) {
  NPMTransformer h;
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  };
  const std::string blocked = R"({"error":"all versions of this package blocked by firewall"})";
  const std::string internal = R"({"error":"internal error processing npm manifest"})";
  // Every body is sent as the answer to "/x", yet the packuments named blocked, hidden and young
  // are judged by their own names. For a whole packument, then, the package comes from the body
  // and not from the path. One bad entry fails the entire document: the empty version key gives a
  // 500 although 1.0.0 beside it is fine.
  const std::vector<Case> cases = {
      {"all denied", packument("blocked", "2.0.0", {"1.0.0", "2.0.0"}), 403, blocked},
      {"denied and hidden", packument("hidden", "1.0.0", {"1.0.0"}), 403, blocked},
      {"all quarantined", packument("young", "1.0.0", {"1.0.0"}, {{"1.0.0", daysAgo(1)}}), 403, blocked},
      {"empty version key", packument("x", "1.0.0", {"", "1.0.0"}), 500, internal},
      {"metadata not an object", R"({"name":"x","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":7}})", 500,
       internal},
      {"no dist-tags", R"({"name":"x","versions":{}})", 500, internal},
      {"latest not a string", R"({"name":"x","dist-tags":{"latest":1},"versions":{}})", 500, internal},
      {"empty latest", R"({"name":"x","dist-tags":{"latest":""},"versions":{"1.0.0":{}}})", 500, internal},
      {"bad scoped name", R"({"name":"@x","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{}}})", 500, internal},
      {"not json", "{\"name\":", 500, internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three days of quarantine hold back the one-day-old version of young, which no rule matches.
    // That leaves nothing installable and leads to the same message as a full denial.
    Context t({kRules}, {.quarantineDays = 3});
    auto r = responseFor("/x", "application/json");
    EXPECT_EQ(h.TransformManifest(c.body, r, t.ctx), c.want);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Headers.get("Content-Type"), "application/json");
    // Only processing failures are logged as errors. A 403 is a normal outcome of the rules and
    // must not appear as one.
    EXPECT_EQ(t.logs->has("error processing npm manifest"), c.status == 500);
  }
}

TEST(NpmPackument, PassesWhatItMustNotTouch) {
  NPMTransformer h;
  const std::string doc = packument("d", "1.0.0", {"1.0.0"});
  struct Case {
    std::string name, contentType;
    bool preserve;
  };
  for (const auto& c : std::vector<Case>{{"preserved", "application/json", true}}) {
    SCOPED_TRACE(c.name);
    Context t({kRules});
    // With PreserveManifest set, the body comes back byte for byte, upstream links included, and
    // no version is evaluated.
    t.ctx.PreserveManifest = c.preserve;
    auto r = responseFor("/d", c.contentType);
    EXPECT_EQ(h.TransformManifest(doc, r, t.ctx), doc);
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());
  }
  // A version without "dist" or without a link offers nothing to fetch and
  // stays as it was, and so does every link when the base URL cannot be
  // read.
  Context t({kRules});
  t.ctx.JSONCodec = &jsoncodec::Jsonmap();
  // The versions are deliberately out of order, "1.0.0" before "0.1.0". The exact comparison below
  // therefore holds only with the order-keeping codec set above.
  const std::string nodist = R"({"name":"d","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"x":1},)"
                             R"("0.1.0":{"dist":{"shasum":"abc"}}}})";
  auto r = responseFor("/d", "application/json");
  EXPECT_EQ(h.TransformManifest(nodist, r, t.ctx), nodist);
  t.ctx.BaseURL = "::";
  auto r2 = responseFor("/d", "application/json");
  EXPECT_EQ(h.TransformManifest(doc, r2, t.ctx), doc);
}

// Every tarball link of a document, as the codecs write it.
std::vector<std::string> tarballLinks(const std::string& doc) {
  std::vector<std::string> links;
  // There is no space after the colon, so this finds links only in compact JSON.
  const std::string key = R"("tarball":)";
  for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + key.size())) {
    // Forty characters are enough to hold the opening quote and the firewall's origin, which take
    // 25. Near the end of the text substr returns what is left. A value that is not a string is
    // collected too and would fail the caller's prefix check.
    links.push_back(doc.substr(at + key.size(), 40));
  }
  return links;
}

TEST(NpmPackument, NoVersionKeepsALinkPastTheFirewall) {
  NPMTransformer h;
  const std::string internal = R"({"error":"internal error processing npm manifest"})";
  struct Case {
    std::string name, dist;  // the denied version's dist member
    bool refused;
  };
  const std::vector<Case> cases = {
      {"absolute link", R"({"tarball":"https://up.example/evil-lib/-/evil-lib-1.1.0.tgz"})", false},
      {"one slash", R"({"tarball":"http:/127.0.0.1:9/evil-lib/-/evil-lib-1.1.0.tgz"})", true},
      {"no slash", R"({"tarball":"http:up.example/x.tgz"})", true},
      {"scheme relative", R"({"tarball":"//up.example/x.tgz"})", true},
      {"relative", R"({"tarball":"x.tgz"})", true},
      {"empty", R"({"tarball":""})", true},
      {"a number", R"({"tarball":5})", true},
      {"an object", R"({"tarball":{"href":"https://up.example/x.tgz"}})", true},
      {"null link", R"({"tarball":null})", true},
      {"dist a string", R"("https://up.example/x.tgz")", true},
      {"dist a list", R"(["https://up.example/x.tgz"])", true},
      {"upper case scheme", R"({"tarball":"HTTP://up.example/x.tgz"})", false},
  };
  for (const auto& c : cases) {
    // The rule must hold for both codecs, since either may be set on the context.
    for (const jsoncodec::Codec* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
      SCOPED_TRACE(c.name + " with " + std::string(codec->Name()));
      // The "dist" text is inserted as raw JSON, which lets a case supply a string or a list
      // instead of an object. Version 1.0.0 always has a good link, so a refusal can only come
      // from 1.1.0.
      const std::string doc =
          R"({"name":"evil-lib","dist-tags":{"latest":"1.1.0"},"versions":{"1.0.0":{"dist":{"tarball":")"
          R"(https://up.example/evil-lib/-/evil-lib-1.0.0.tgz"}},"1.1.0":{"dist":)" +
          c.dist + "}}}";
      Context t({kRules});
      t.ctx.JSONCodec = codec;
      auto r = responseFor("/evil-lib", "application/json");
      std::string out = h.TransformManifest(doc, r, t.ctx);
      if (c.refused) {
        EXPECT_EQ(out, internal);
        EXPECT_EQ(r.Status, 500);
        continue;
      }
      ASSERT_EQ(r.Status, 200) << out;
      EXPECT_NE(out.find(R"("latest":"1.0.0")"), std::string::npos) << out;
      auto links = tarballLinks(out);
      // Two links are expected because the denied 1.1.0 keeps its entry. The count also guards the
      // loop below, which would pass without checking anything if no link were found.
      EXPECT_EQ(links.size(), 2u) << out;
      for (const auto& l : links) EXPECT_TRUE(starts_with(l, "\"https://fw.example:8443/")) << out;
    }
  }
}

TEST(NpmPackument, ReportModeRewritesLinksAndRecordsNothing) {
  NPMTransformer h;
  Context t({kRules}, {.mode = "report"});
  // What the engine hands a link-rewriting handler in report mode.
  firewall::FirewallRequestContext report = t.ctx;
  // The evaluation holding the real rules moves to Integrity, and one that allows everything takes
  // its place. The package blocked, denied in full by kRules, is therefore answered with 200 and
  // keeps 2.0.0 as "latest".
  report.Integrity = t.ctx.Evaluation;
  report.Evaluation = firewall::Evaluation::New(firewall::allowAll(), "listing", "reg");
  // The handler has to work without metrics, so it must check this pointer before using it.
  report.Metrics = nullptr;
  report.JSONCodec = &jsoncodec::Jsonmap();
  auto r = responseFor("/blocked", "application/json");
  std::string out = h.TransformManifest(packument("blocked", "2.0.0", {"1.0.0", "2.0.0"}), r, report);
  EXPECT_EQ(r.Status, 200);
  // Moved links are the only change expected. With the order-keeping codec, the rest can be
  // compared as text.
  EXPECT_EQ(out, fmt::format("{}", fmt::join(split(packument("blocked", "2.0.0", {"1.0.0", "2.0.0"}),
                                                   "https://up.example/"),
                                             "https://fw.example:8443/")));
  EXPECT_TRUE(report.Evaluation.Decisions().empty());
  // The real evaluation is still reachable through Integrity, and rewriting a listing must not
  // record decisions there either.
  EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());
}

TEST(NpmPackument, MissingEvaluationOrCodecIsInternal) {
  NPMTransformer h;
  Context t({kRules});
  // A context without a codec must end in the usual error answer and status 500, not in a null
  // dereference.
  t.ctx.JSONCodec = nullptr;
  auto r = responseFor("/d", "application/json");
  EXPECT_EQ(h.TransformManifest("{}", r, t.ctx), R"({"error":"internal error processing npm manifest"})");
  EXPECT_EQ(r.Status, 500);
  Context u({kRules});
  // A default-constructed evaluation stands for a context that was never given one. It must not be
  // treated as allowing everything.
  u.ctx.Evaluation = firewall::Evaluation();
  auto r2 = responseFor("/d", "application/json");
  EXPECT_EQ(h.TransformManifest("{}", r2, u.ctx), R"({"error":"internal error processing npm manifest"})");
  EXPECT_EQ(r2.Status, 500);
}

TEST(NpmDeny, RefusesTarballsWithJSON) {
  NPMTransformer h;
  ecosystem::testing::RecordingWriter w;
  // The message is built from these two fields, so no rule set has to be loaded and no Context is
  // needed.
  model::Rule rule;
  rule.ID = "deny-latest";
  rule.RulesetID = "rs";
  h.WritePreflightDeny(w, get("/blocked/-/blocked-1.0.0.tgz"), rule, firewall::testing::quietLogger());
  EXPECT_EQ(w.statusCode, 403);
  EXPECT_EQ(w.h.get("Content-Type"), "application/json");
  // The text matches the refusal TransformManifest returns for a version document, but here a
  // newline follows it. An exact comparison has to include that newline.
  EXPECT_EQ(w.body, R"x({"error":"package blocked by firewall (rule \"deny-latest\", ruleset \"rs\")"})x"
                    "\n");
}

TEST(NpmSplitName, ScopesAndPlainNames) {
  EXPECT_EQ(NPMSplitName("lodash")->Name, "lodash");
  // The namespace keeps its "@", as in the path tables above. Only purls write it as %40.
  EXPECT_EQ(NPMSplitName("@types/node")->Namespace, "@types");
  EXPECT_EQ(NPMSplitName("@types/node")->Name, "node");
  // An empty name is not an error and gives an empty Name, so callers that need a real package
  // must check for it themselves.
  EXPECT_EQ(NPMSplitName("")->Name, "");
  // A scope without a slash and a name is the failing case. The assertion comes first because the
  // error may be read only when there is no value.
  ASSERT_FALSE(NPMSplitName("@types"));
  EXPECT_EQ(NPMSplitName("@types").error().message(), "invalid scoped package name: @types");
}

}  // namespace
}  // namespace harbell::sentrel::npm
