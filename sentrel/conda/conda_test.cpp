/*
 * Exercises the conda handler from path parsing to the cached answer, using in-memory contexts and
 * responses in place of a server. A test usually builds a policy context from YAML rules, passes
 * an index through TransformManifest or filterRepodata, then reads back the body, the response
 * headers, the recorded decisions and the captured logs. The byte-level tests judge the filter
 * against a second route, in which the codec decodes the whole document, the unwanted members are
 * deleted and the rest is encoded again. The cache tests depend on call order: TransformManifest
 * fills the cache of one handler object, and TryServeFromCache on that same object can then
 * answer.
 */
#include "sentrel/conda/conda.h"

#include <gtest/gtest.h>

#include <set>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/ecosystem/handlers.h"

namespace harbell::sentrel::conda {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;
using ecosystem::testing::responseFor;

// The first purl pins a version, so numpy 1.26.4 stays while 1.20.0 goes; the second has no
// version and so takes any scipy. One rule denies and the other hides, yet in an index both end
// with the package gone and the effect "dropped". The "main" in each purl is the channel taken
// from the request path.
const std::string kRules = R"(id: rs
rules:
  - id: deny-old-numpy
    priority: 5
    action: deny
    reason: known bad build
    match:
      - purl: pkg:conda/main/numpy@1.20.0
  - id: hide-scipy
    priority: 5
    action: hide
    match:
      - purl: pkg:conda/main/scipy
)";

// Touches zlib alone, so the numpy and scipy entries that kRules removes stay in the index. It
// also serves as a second policy when the cache keys are compared.
const std::string kOtherRules = R"(id: rs
rules:
  - id: deny-zlib
    priority: 5
    action: deny
    match:
      - purl: pkg:conda/main/zlib
)";

// A channel index: kept and dropped entries in both package members, one
// entry without a name, one whose file name and version cannot be read, and
// members outside the package lists that must pass through.
const std::string kRepodata = R"({"info":{"subdir":"linux-64"},)"
                              R"("packages":{)"
                              R"("numpy-1.20.0-py39h1_0.tar.bz2":{"build":"py39h1_0","name":"numpy","version":"1.20.0"},)"
                              R"("numpy-1.26.4-py311h2_0.tar.bz2":{"build":"py311h2_0","depends":["python >=3.11"],"name":"numpy","size":7654321,"version":"1.26.4"},)"
                              R"("zlib-1.2.13-h5_0.tar.bz2":{"build":"h5_0","version":"1.2.13"},)"
                              R"("garbage.tar.bz2":{"name":"garbage"})"
                              R"(},)"
                              R"("packages.conda":{)"
                              R"("scipy-1.11.0-py311h3_0.conda":{"name":"scipy","version":"1.11.0"},)"
                              R"("python-dateutil-2.8.2-pyhd8ed1ab_0.conda":{"name":"","version":""})"
                              R"(},)"
                              R"("removed":[],"repodata_version":1})";

// Each key is followed by ";" in the order the object yields it, so a comparison against this
// string checks the order of members as well as which ones are there.
std::string keysOf(const jsoncodec::Object& o) {
  std::string out;
  o.All([&](std::string_view k, const jsoncodec::Value&) {
    out += std::string(k) + ";";
    return true;
  });
  return out;
}

// Decodes with the codec that keeps the order of the text, which lets keysOf show the order the
// filter wrote. A body that does not decode marks the test failed but does not stop it; the caller
// goes on with an empty object.
jsoncodec::Object decoded(const std::string& body) {
  auto doc = jsoncodec::Jsonmap().Decode(body);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  return doc ? *doc : jsoncodec::Object();
}

// Every call builds a new context, so decisions, metric counts and logs start empty. The codec has
// to be set here because filterRepodata returns an error without one. The default mode enforces
// the rules; other tests pass "report" or "hide".
Context condaContext(const std::string& rules = kRules, const std::string& mode = "normal") {
  firewall::testing::PolicyOptions o;
  o.mode = mode;
  Context c({rules}, o, "conda");
  c.ctx.JSONCodec = &jsoncodec::Jsonmap();
  return c;
}

TEST(CondaPaths, IndexVariantsChannelsAndDownloads) {
  CondaTransformer h;
  struct Case {
    // The path as it stands in the request, percent-escapes included.
    std::string path;
    // At most one of the two is true in a row: an index that can be filtered, or a variant that is
    // refused.
    bool repodata, unavailable;
    std::string channel;
    std::string name, version;  // of a package download, "" for none
  };
  // A shard is recognised by a stem of exactly 64 hexadecimal digits in either case. The rows
  // below try 64 of "a" and 64 of "F", which match, then 63 of "a" and 64 of "g", which do not.
  const std::string shard(64, 'a');
  // Some rows differ by one detail. "/label/linux-64/..." has a channel called label, while
  // "/label/dev/linux-64/..." has none. A ".tar.bz2" file counts as a package only under a
  // platform directory, but a ".conda" file counts anywhere below the channel. A leading
  // "/t/<token>" is skipped before the channel is read, and a platform directory in first place
  // leaves the channel empty.
  const std::vector<Case> cases = {
      {"/main/linux-64/repodata.json", true, false, "main", "", ""},
      {"/main/linux-64/repodata.json.zst", true, false, "main", "", ""},
      {"/main/noarch/current_repodata.json.gz", true, false, "main", "", ""},
      {"/main/noarch/Repodata_From_Packages.JSON.ZST", true, false, "main", "", ""},
      {"/main/osx-arm64/current_repodata_from_packages.json", true, false, "main", "", ""},
      {"/main/linux-64/repodata.json.xz", false, false, "main", "", ""},
      {"/main/linux-64/repodata.json.bz2", false, true, "main", "", ""},
      {"/main/linux-64/CURRENT_REPODATA.JSON.BZ2", false, true, "main", "", ""},
      {"/main/linux-64/repodata_shards.msgpack.zst", false, true, "main", "", ""},
      {"/main/linux-64/" + shard + ".msgpack.zst", false, true, "main", "", ""},
      {"/main/linux-64/" + std::string(64, 'F') + ".msgpack.zst", false, true, "main", "", ""},
      {"/main/linux-64/" + std::string(63, 'a') + ".msgpack.zst", false, false, "main", "", ""},
      {"/main/linux-64/" + std::string(64, 'g') + ".msgpack.zst", false, false, "main", "", ""},
      {"/main/linux-64/myrepodata.json", false, false, "main", "", ""},
      {"/main/linux-64/repodata.json/", false, false, "main", "", ""},
      {"/t/tok-123/main/linux-64/repodata.json", true, false, "main", "", ""},
      {"/t/tok-123/linux-64/repodata.json", true, false, "", "", ""},
      {"/linux-64/repodata.json", true, false, "", "", ""},
      {"/label/dev/linux-64/repodata.json", true, false, "", "", ""},
      {"/label/linux-64/repodata.json", true, false, "label", "", ""},
      {"/label", false, false, "label", "", ""},
      {"/Win-64/x.json", false, false, "", "", ""},
      {"/main/linux-64/numpy-1.26.4-py311h2_0.tar.bz2", false, false, "main", "numpy", "1.26.4"},
      {"/main/noarch/python-dateutil-2.8.2-pyhd8ed1ab_0.conda", false, false, "main", "python-dateutil", "2.8.2"},
      {"/main/linux-64/Numpy-1.26.4-py311h2_0.TAR.BZ2", false, false, "main", "Numpy", "1.26.4"},
      {"/main/numpy-1.26.4-py311h2_0.tar.bz2", false, false, "main", "", ""},
      {"/numpy-1.26.4-py311h2_0.tar.bz2", false, false, "numpy-1.26.4-py311h2_0.tar.bz2", "", ""},
      {"/main/numpy-1.26.4-py311h2_0.conda", false, false, "main", "numpy", "1.26.4"},
      {"/pkgs/deep/a/b/x-1-0.conda", false, false, "pkgs", "x", "1"},
      {"/main/linux-64/numpy%2D1.26.4-0.conda", false, false, "main", "numpy", "1.26.4"},
      {"/main/linux-64/numpy-1.26.4.conda", false, false, "main", "", ""},
      {"/main/linux-64/-1.0-0.conda", false, false, "main", "", ""},
      {"/main/linux-64/numpy-1.26.4-0.whl", false, false, "main", "", ""},
      {"/main/linux-64/bad%zz-1-0.conda", false, false, "main", "", ""},
  };
  // The free functions get the path as written, while the handler methods decode it first. That is
  // why "numpy%2D1.26.4-0.conda" still yields numpy 1.26.4 from ExtractArtifactInfo.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isRepodataPath(c.path), c.repodata);
    EXPECT_EQ(isUnavailablePath(c.path), c.unavailable);
    EXPECT_EQ(channelFromPath(c.path), c.channel);
    bool decodable = c.path.find("%zz") == std::string::npos;
    // Refused variants count as responses to transform too, since TransformManifest has to see
    // them to put the refusal in place of the upstream body.
    EXPECT_EQ(h.IsTransformResponse(get(c.path)), decodable && (c.repodata || c.unavailable));
    // Holds for every row, package downloads included: this handler names a package through
    // ExtractArtifactInfo alone.
    EXPECT_FALSE(h.ExtractPackageInfo(get(c.path)));
    auto art = h.ExtractArtifactInfo(get(c.path));
    // No artifact compares equal to an empty name and version, so one table covers both downloads
    // and other paths.
    EXPECT_EQ(art ? art->Name : "", c.name);
    EXPECT_EQ(art ? art->Version : "", c.version);
    if (art) {
      // The channel becomes the namespace, which is what lets a rule on pkg:conda/main/numpy match
      // a download from /main/.
      EXPECT_EQ(art->Namespace, c.channel);
    }
  }
  // A percent-escape that cannot be decoded leaves the request alone.
  EXPECT_FALSE(h.IsTransformResponse(get("/main/linux-64/repodata%zz.json")));
}

TEST(CondaPaths, SubdirsFilenamesCodecsAndContentTypes) {
  // Case does not matter, and the part after the hyphen may be any of several architectures, as
  // linux-64 and linux-aarch64 show.
  for (std::string_view s : {"noarch", "NOARCH", "linux-64", "linux-aarch64", "osx-arm64", "win-32", "freebsd-64",
                             "emscripten-wasm32", "wasi-wasm32", "zos-z"}) {
    EXPECT_TRUE(isSubdir(s)) << s;
  }
  // A known system name is not enough by itself: "linux" and "linux-" lack the architecture, and
  // "emscripten-64" and "zos-x" pair a system with one it does not have. The whole segment must
  // match, so "osx-arm64/x" fails too.
  for (std::string_view s : {"", "linux", "linux-", "main", "emscripten-64", "zos-x", "label", "osx-arm64/x"}) {
    EXPECT_FALSE(isSubdir(s)) << s;
  }
  // The name may hold hyphens, so the split has to work from the right: the last hyphen sets off
  // h123_1 as the build, the one before it 1.0.0 as the version, and what remains, py-lib-name, is
  // the name.
  auto m = matchFilename("py-lib-name-1.0.0-h123_1.conda");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "py-lib-name");
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->build, "h123_1");
  // An empty build refuses the file name, and so does the empty version in the next line; no
  // partial result is returned.
  EXPECT_FALSE(matchFilename("a-1-.conda"));
  EXPECT_FALSE(matchFilename("a--1.conda"));

  // The codecs are compared by address, so codecFromPath must hand out the shared codec objects
  // and not copies of them.
  EXPECT_EQ(codecFromPath("/c/noarch/repodata.JSON"), &compresscodec::Plain());
  EXPECT_EQ(codecFromPath("/c/noarch/repodata.json.gz"), &compresscodec::Gzip());
  EXPECT_EQ(codecFromPath("/c/noarch/repodata.json.zst"), &compresscodec::Zstd());
  EXPECT_EQ(codecFromPath("/c/noarch/repodata.json.bz2"), nullptr);
  EXPECT_EQ(contentTypeForPath("/x.ZST"), "application/zstd");
  EXPECT_EQ(contentTypeForPath("/x.gz"), "application/x-gzip");
  EXPECT_EQ(contentTypeForPath("/x.json"), "application/json");
  EXPECT_EQ(contentTypeForPath("/x.bz2"), "application/octet-stream");
  EXPECT_EQ(stripTokenPrefix("/t/abc/main/x"), "/main/x");
  // With nothing between the slashes there is no token, so the path stays whole. The next line
  // shows that the prefix must be a lower-case "t", unlike the file names, where case is ignored.
  EXPECT_EQ(stripTokenPrefix("/t//main/x"), "/t//main/x");
  EXPECT_EQ(stripTokenPrefix("/T/abc/main/x"), "/T/abc/main/x");
}

// For an index path, refused variants included, ModifyRequest replaces whatever encodings the
// client offered with gzip. A package download keeps the client's own header.
TEST(CondaRequests, AcceptEncodingOnlyForIndexes) {
  CondaTransformer h;
  auto c = condaContext();
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/main/linux-64/repodata.json.zst", "gzip"},
           {"/main/linux-64/repodata.json.bz2", "gzip"},
           {"/main/linux-64/numpy-1.26.4-0.conda", "br, zstd"},
       }) {
    auto r = get(path);
    r.headers.set("Accept-Encoding", "br, zstd");
    h.ModifyRequest(r, c.ctx);
    EXPECT_EQ(r.headers.get("Accept-Encoding"), want) << path;
  }
}

TEST(CondaRepodata, FiltersBothPackageListsAndKeepsTheRest) {
  CondaTransformer h;
  auto c = condaContext();
  auto resp = responseFor("/main/linux-64/repodata.json", "application/json");
  // These validators describe the upstream's bytes. Once entries are removed they would vouch for
  // a body the client did not get, so the handler has to drop both.
  resp.Headers.set("ETag", "\"abc\"");
  resp.Headers.set("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
  std::string out = h.TransformManifest(kRepodata, resp, c.ctx);

  auto doc = decoded(out);
  EXPECT_EQ(keysOf(doc), "info;packages;packages.conda;removed;repodata_version;");
  // numpy 1.20.0 falls to the deny rule and garbage.tar.bz2 to its missing version. zlib has no
  // name in its entry but is completed from its file name and kept.
  EXPECT_EQ(keysOf(doc.Get("packages")->as_object()), "numpy-1.26.4-py311h2_0.tar.bz2;zlib-1.2.13-h5_0.tar.bz2;");
  // scipy goes although its rule gives no version. python-dateutil has empty strings for name and
  // version, which are filled from the file name just as missing members are.
  EXPECT_EQ(keysOf(doc.Get("packages.conda")->as_object()), "python-dateutil-2.8.2-pyhd8ed1ab_0.conda;");
  // What stays is byte for byte what came.
  EXPECT_NE(out.find(R"("numpy-1.26.4-py311h2_0.tar.bz2":{"build":"py311h2_0","depends":["python >=3.11"],"name":"numpy","size":7654321,"version":"1.26.4"})"),
            std::string::npos);
  EXPECT_NE(out.find(R"("info":{"subdir":"linux-64"})"), std::string::npos);

  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(resp.Headers.has("ETag"));
  EXPECT_FALSE(resp.Headers.has("Last-Modified"));

  EXPECT_EQ(c.effectOf("pkg:conda/main/numpy@1.20.0"), "dropped");
  EXPECT_EQ(c.effectOf("pkg:conda/main/scipy@1.11.0"), "dropped");
  // An allowed package leaves no recorded effect, so the empty string here means it was kept.
  EXPECT_EQ(c.effectOf("pkg:conda/main/numpy@1.26.4"), "");
  // The name missing from an entry comes from its file name, the version
  // missing from both makes the entry go with a warning.
  EXPECT_EQ(c.requests->adds().size(), 5u);
  int warned = 0;
  std::set<std::string> dropped;
  // The index has six entries but the rule engine counted five evaluations, because
  // garbage.tar.bz2 is dropped before any rule is asked. This warning is then the trace it leaves.
  for (const auto& e : c.logs->entries()) {
    if (e.message == "repodata: dropping package with empty name or version") {
      ++warned;
      dropped.insert(e.attr("filename"));
      EXPECT_EQ(e.level, log::Level::kWarn);
    }
  }
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(dropped, std::set<std::string>{"garbage.tar.bz2"});
  for (const auto& a : c.requests->adds()) EXPECT_EQ(a.attrs.at("package_type"), "conda");
  EXPECT_TRUE(c.logs->has("Rule engine evaluation"));
}

TEST(CondaRepodata, EmptyCoordinatesComeFromTheFileName) {
  // python-dateutil's entry names neither; its file name gives both.
  auto c = condaContext(kOtherRules);
  // The rules here leave scipy and python-dateutil alone, so both must come out, and in the order
  // of the text, which is not alphabetical.
  CondaTransformer h;
  auto resp = responseFor("/main/linux-64/repodata.json");
  auto doc = decoded(h.TransformManifest(kRepodata, resp, c.ctx));
  EXPECT_EQ(keysOf(doc.Get("packages.conda")->as_object()),
            "scipy-1.11.0-py311h3_0.conda;python-dateutil-2.8.2-pyhd8ed1ab_0.conda;");
  // zlib's entry has no name: the file name gives it, and the rule takes it.
  EXPECT_EQ(keysOf(doc.Get("packages")->as_object()),
            "numpy-1.20.0-py39h1_0.tar.bz2;numpy-1.26.4-py311h2_0.tar.bz2;");
  EXPECT_EQ(c.effectOf("pkg:conda/main/zlib@1.2.13"), "dropped");
}

// The path decides the compression on both sides: the body is unpacked, filtered and packed again
// with the codec its extension names, upper-case extensions included.
TEST(CondaRepodata, CompressedIndexesComeBackInTheirOwnForm) {
  struct Case {
    std::string path;
    const compresscodec::Codec* codec;
    std::string contentType;
  };
  for (const auto& tc : std::vector<Case>{
           {"/main/linux-64/repodata.json.zst", &compresscodec::Zstd(), "application/zstd"},
           {"/main/noarch/repodata_from_packages.json.gz", &compresscodec::Gzip(), "application/x-gzip"},
           {"/main/noarch/CURRENT_REPODATA.JSON.GZ", &compresscodec::Gzip(), "application/x-gzip"},
       }) {
    SCOPED_TRACE(tc.path);
    CondaTransformer h;
    auto c = condaContext();
    auto packed = compresscodec::CompressAll(*tc.codec, kRepodata);
    ASSERT_TRUE(packed);
    // The upstream type is a generic one on purpose, so the specific type checked below must have
    // been set by the handler from the path.
    auto resp = responseFor(tc.path, "application/octet-stream");
    resp.Headers.set("ETag", "\"abc\"");
    resp.Headers.set("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    std::string out = h.TransformManifest(*packed, resp, c.ctx);
    EXPECT_EQ(resp.Headers.get("Content-Type"), tc.contentType);
    EXPECT_FALSE(resp.Headers.has("ETag"));
    EXPECT_FALSE(resp.Headers.has("Last-Modified"));
    // Unpacking with the same codec proves the form of the output. The bytes are not compared with
    // the packed input, since the content has changed.
    auto plain = compresscodec::DecompressAll(*tc.codec, out);
    ASSERT_TRUE(plain) << plain.error().message();
    auto doc = decoded(*plain);
    EXPECT_EQ(keysOf(doc.Get("packages")->as_object()), "numpy-1.26.4-py311h2_0.tar.bz2;zlib-1.2.13-h5_0.tar.bz2;");
  }
}

// Stdjson sorts members at every level, so z, packages, a comes out as a, packages, z, and the two
// package entries swap as well. Their values are empty objects, so name and version come from the
// file names and neither entry is dropped.
TEST(CondaRepodata, KeyOrderFollowsTheCodec) {
  CondaTransformer h;
  auto c = condaContext(kOtherRules);
  c.ctx.JSONCodec = &jsoncodec::Stdjson();
  auto resp = responseFor("/main/linux-64/repodata.json");
  std::string out = h.TransformManifest(R"({"z":1,"packages":{"b-1-0.conda":{},"a-1-0.conda":{}},"a":2})", resp, c.ctx);
  EXPECT_EQ(out, R"({"a":2,"packages":{"a-1-0.conda":{},"b-1-0.conda":{}},"z":1})");
}

// The whole document decoded, the same members removed, encoded again: what
// the filter must write byte for byte under either codec.
std::string reference(const jsoncodec::Codec& codec, const std::string& text, const std::set<std::string>& drop) {
  // Leaving repeated names, escapes and member order to the codec's own decoder and encoder is
  // what makes the result a fair measure for the filter, which may take a different route.
  auto doc = codec.Decode(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
  if (!doc) return "";
  for (std::string_view key : {"packages", "packages.conda"}) {
    auto m = doc->Get(key);
    // Either map may be absent, and damaged input may have turned one into something else; such a
    // member is left as it is.
    if (!m || !m->is_object()) continue;
    // The same names are deleted from both maps, so a caller need not say which of the two held a
    // package.
    for (const auto& name : drop) m->as_object().Delete(name);
  }
  return *codec.Encode(*doc);
}

TEST(CondaRepodata, MatchesAWholeDocumentRewriteUnderBothCodecs) {
  // Escaped names, repeated names (the later value wins), spacing, strings
  // holding braces and quotes, deep values and members after the maps.
  const std::string text = " {\n \"z\" : [1, {\"a\":\"}{]\\\"\"}],\t\"packages\" : {"
                           "\"b-1-0.tar.bz2\" : {\"name\":\"b\",\"version\":\"1\",\"x\":{\"y\":[[[]]]}},"
                           "\"\\u0061-1-0.tar.bz2\":{\"name\":\"a\",\"version\":\"1\",\"s\":\"\\u00e9\\/\"},"
                           "\"c-1-0.tar.bz2\":{\"version\":\"9\"},"
                           "\"c-1-0.tar.bz2\":{\"version\":\"1\",\"n\":12345678901234567890},"
                           "\"numpy-1.20.0-0.tar.bz2\":{}"
                           "} , \"packages.conda\":{}, \"a\":null, \"info\":{\"subdir\":\"noarch\",\"k\":1e5}}\n";
  // The second rule is a probe. The text gives c-1-0.tar.bz2 twice, first with version 9 and then
  // with version 1, so c would be lost if the earlier value were judged.
  const std::string rules = R"(id: rs
rules:
  - id: deny-b
    priority: 5
    action: deny
    match:
      - purl: pkg:conda/main/b
  - id: deny-c-9
    priority: 5
    action: deny
    match:
      - purl: pkg:conda/main/c@9
)";
  for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
    SCOPED_TRACE(std::string(codec->Name()));
    auto c = condaContext(rules);
    c.ctx.JSONCodec = codec;
    // Calls the filter directly with the channel given, without path, compression, headers or
    // cache, so a difference in the bytes comes from the filter itself.
    auto out = filterRepodata(text, "main", c.ctx);
    ASSERT_TRUE(out) << out.error().message();
    // c's later version 1 is allowed; the earlier 9 is never asked about.
    EXPECT_EQ(*out, reference(*codec, text, {"b-1-0.tar.bz2"}));
    // Had the first value been evaluated, deny-c-9 would have left "dropped" here. Repeated names
    // must therefore be settled before rules are asked, or a replaced entry would show up among
    // the decisions.
    EXPECT_EQ(c.effectOf("pkg:conda/main/c@9"), "");
    EXPECT_EQ(c.effectOf("pkg:conda/main/b@1"), "dropped");
  }
}

TEST(CondaRepodata, RepeatedNamesLandWhereTheCodecPutsThem) {
  // A name given twice keeps its later value, and the codec that keeps the
  // order of the text puts it where it was given last, apart from the first.
  const std::vector<std::string> texts = {
      R"({"packages":{"x-1-0.conda":{"v":1},"y-1-0.conda":{},"x-1-0.conda":{"v":2}}})",
      R"({"packages":{"x-1-0.conda":{},"b-1-0.conda":{},"y-1-0.conda":{},"x-1-0.conda":{"v":3},"b-1-0.conda":{"v":4}}})",
      R"({"packages.conda":{"x-1-0.conda":1,"\u0078-1-0.conda":2,"z-1-0.conda":3,"x-1-0.conda":4,"y-1-0.conda":5}})",
      R"({"packages":{"x-1-0.conda":{},"x-1-0.conda":{"v":2},"y-1-0.conda":{},"x-1-0.conda":{"v":3}},"packages":{"q-1-0.conda":{},"b-1-0.conda":{},"q-1-0.conda":{"v":1}}})",
  };
  // b has no version in its purl, so it is denied wherever it appears. That puts a removed entry
  // between or beside repeated ones, where misplaced commas or a stale earlier value would show.
  const std::string rules = R"(id: rs
rules:
  - id: deny-b
    priority: 5
    action: deny
    match:
      - purl: pkg:conda/main/b
)";
  for (const auto& text : texts) {
    for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
      SCOPED_TRACE(std::string(codec->Name()) + ": " + text);
      auto c = condaContext(rules);
      c.ctx.JSONCodec = codec;
      auto out = filterRepodata(text, "main", c.ctx);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, reference(*codec, text, {"b-1-0.conda"}));
    }
  }
}

// Damaged copies of an index (bytes changed, removed, repeated; the text cut
// short): the filter refuses exactly what a whole-document decode refuses,
// and what it accepts it writes as the whole-document rewrite would.
TEST(CondaRepodata, DamagedDocumentsAgreeWithAWholeDocumentRewrite) {
  // The intact seed already drops one entry: "zz" has a name but no version, and its key is no
  // package file name to take one from. The entry b-2-0 lacks a name, which its file name
  // supplies.
  const std::string seed = R"({"info":{"subdir":"linux-64","n":[1,2.5e3,-0,true,false,null]},)"
                           R"("packages":{"a-1-0.tar.bz2":{"name":"a","version":"1","depends":["x >=1"]},)"
                           R"("b-2-0.tar.bz2":{"version":"2","s":"q\"}\\u00e9"},"zz":{"name":"zz"}},)"
                           R"("packages.conda":{"c-3-0.conda":{"name":"c","version":"3"}},"removed":["d"]})";
  // Mostly characters that carry JSON structure, so a single change is likely to matter, plus the
  // byte 0x80, which is not valid UTF-8 on its own.
  const std::string noise = "{}[],:\"\\ \n0a-\x80";
  // A fixed start makes each run damage the seed in the same way, so a failure can be repeated.
  // The start must not be zero, because the shifts and exclusive-ors below would then give zero
  // for ever.
  uint64_t x = 88172645463325252ull;
  // Returns a number from 0 to n - 1. n must not be zero, since it is the divisor.
  auto next = [&](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<size_t>(x % n);
  };
  // Counts once for each codec, so 2000 rounds can give at most 4000.
  int accepted = 0;
  // With no rules in force, an entry can disappear only for want of a name or version. The context
  // is shared by all rounds, so the logger is replaced before every call to keep one run's
  // warnings apart from the next.
  Context c({"id: rs\nrules: []\n"}, {}, "conda");
  for (int round = 0; round < 2000; ++round) {
    std::string text = seed;
    // One to three edits in a row, each made to the result of the one before.
    for (int k = 0, edits = 1 + static_cast<int>(next(3)); k < edits; ++k) {
      size_t at = next(text.size());
      switch (next(4)) {
        case 0: text[at] = noise[next(noise.size())]; break;
        case 1: text.erase(at, 1); break;
        // Repeats up to 11 bytes right before themselves, which can double a comma or bracket, or
        // a short piece of a key.
        case 2: text.insert(at, text.substr(at, next(12))); break;
        default: text.resize(at); break;
      }
      // A cut at position 0 leaves nothing, and the next edit would then ask for a position below
      // zero length, a division by zero. The empty text itself is still tested.
      if (text.empty()) break;
    }
    for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
      SCOPED_TRACE(std::string(codec->Name()) + ": " + text);
      auto logs = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
      c.ctx.Logger = log::Logger(logs);
      c.ctx.JSONCodec = codec;
      auto out = filterRepodata(text, "main", c.ctx);
      auto whole = codec->Decode(text);
      // A document can be sound JSON and still be refused, because a package map that is a list,
      // string or number cannot be filtered. The plain decode accepts it, so this condition is
      // added to the expected result.
      bool mapsAreObjects = true;
      if (whole) {
        for (std::string_view key : {"packages", "packages.conda"}) {
          if (auto m = whole->Get(key); m && !m->is_object()) mapsAreObjects = false;
        }
      }
      // The literal null is an object to the plain codec; no index is that.
      if (whole && !whole->has_storage()) continue;
      ASSERT_EQ(out.has_value(), whole && mapsAreObjects) << (out ? *out : out.error().message());
      if (!out) continue;
      ++accepted;
      // The names are read from the filter's own warnings because the damage may strip a version
      // or spoil a file name, so they cannot be listed beforehand.
      std::set<std::string> dropped;
      for (const auto& e : logs->entries()) {
        if (e.message == "repodata: dropping package with empty name or version") dropped.insert(e.attr("filename"));
      }
      // Stops the test at the first difference; the trace above it prints the codec and the
      // damaged text needed to repeat it.
      ASSERT_EQ(*out, reference(*codec, text, dropped));
    }
  }
  // The damage must leave some documents whole for the comparison to mean anything.
  EXPECT_GT(accepted, 100);
}

TEST(CondaRepodata, MalformedDocumentsAreRefused) {
  auto c = condaContext();
  // The filter must read a document to its end before accepting it: text after the closing brace,
  // a missing last brace and an invalid byte inside a string all refuse it. "[]" and "null" are
  // valid JSON but not an index object.
  for (const std::string& text : std::vector<std::string>{
           "", "[]", "null", "{", "{\"packages\":{}} x", "{\"packages\":{\"a-1-0.conda\" {}}}",
           "{\"packages\":{\"a-1-0.conda\":{\"name\":\"a}}}", "{\"packages\":{\"a-1-0.conda\":{},}}",
           "{\"packages\":{\"a-1-0.conda\":{\"name\":tru}}}", "{\"info\":[1,}",
           "{\"packages\":{\"a-1-0.conda\":{}}", "{\"packages\":{\"\\q-1-0.conda\":{}}}",
           "{\"packages\":{\"a-1-0.conda\":\"\xff\"}}", "{\"packages\":{}}{}", "{\"packages\":{}\"a\":1}",
           // A damaged entry stays damaged when a later one of its name replaces it.
           "{\"packages\":{\"a-1-0.conda\":{\"name\":tru},\"b-1-0.conda\":{},\"a-1-0.conda\":{}}}",
           "{\"packages.conda\":{\"a-1-0.conda\":[1,],\"a-1-0.conda\":{}}}",
       }) {
    SCOPED_TRACE(text);
    for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
      c.ctx.JSONCodec = codec;
      auto out = filterRepodata(text, "main", c.ctx);
      EXPECT_FALSE(out) << *out;
    }
  }
  // Without a codec even an empty object is an error. There is no default codec to fall back on.
  c.ctx.JSONCodec = nullptr;
  auto out = filterRepodata("{}", "main", c.ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "JSONCodec is nil");
}

TEST(CondaRepodata, FailuresAreRefusedEnforcingAndServedUnchangedInReportMode) {
  auto zstdOf = [](const std::string& s) { return *compresscodec::CompressAll(compresscodec::Zstd(), s); };
  // Whole but for its checksum: the index is all there to read before the
  // damage shows.
  std::string damaged = zstdOf(kRepodata);
  // Flipping one bit changes the byte whatever its value and leaves the length as it was. A
  // handler that trusted the output before the decoder had finished would pass this index.
  damaged.back() ^= 0x01;
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    // Text that must appear both in the answer to the client and in the logged error. It names the
    // step that failed, decompression or filtering.
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"list", "/main/linux-64/repodata.json", R"({"packages":{},"packages.conda":[]})",
       R"(filter repodata: repodata field "packages.conda" is list, expected object)"},
      {"not json", "/main/linux-64/repodata.json", "<html>", "filter repodata: decode repodata: "},
      {"not zstd", "/main/linux-64/repodata.json.zst", "plain text", "decompress repodata: decompress"},
      {"zstd of junk", "/main/linux-64/repodata.json.zst", zstdOf("{\"packages\":"), "filter repodata: decode repodata"},
      {"zstd damaged at its end", "/main/linux-64/repodata.json.zst", damaged,
       "decompress repodata: decompress read: zstd: "},
      {"gzip cut short", "/main/linux-64/repodata.json.gz",
       compresscodec::CompressAll(compresscodec::Gzip(), kRepodata)->substr(0, 40), "decompress repodata: decompress"},
  };
  // Each failure is tried twice, with a new handler and context each time: first enforcing, then
  // in report mode.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // Enforcing: the client gets the reason, never the unfiltered index.
      CondaTransformer h;
      auto c = condaContext();
      // The token in the path is there for the log check further down, which expects the path
      // without it.
      auto resp = responseFor("/t/secret" + tc.path, "application/json");
      resp.Headers.set("ETag", "\"abc\"");
      std::string out = h.TransformManifest(tc.body, resp, c.ctx);
      // The failure is reported as a bad gateway with a plain-text reason, so the headers that
      // described the index, its type and ETag, must not survive.
      EXPECT_EQ(resp.Status, 502);
      EXPECT_EQ(resp.Headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(starts_with(out, "repository index could not be filtered: ")) << out;
      EXPECT_NE(out.find(tc.cause), std::string::npos) << out;
      EXPECT_FALSE(resp.Headers.has("ETag"));
      EXPECT_TRUE(c.logs->has("serve repodata failed"));
      // Nothing unfiltered went out, so the evaluation is marked blocked and not unfiltered;
      // report mode ends the other way round.
      EXPECT_FALSE(c.ctx.Evaluation.WasUnfiltered());
      EXPECT_TRUE(c.ctx.Evaluation.IsBlocked());
    }
    CondaTransformer h;
    auto c = condaContext(kRules, "report");
    auto resp = responseFor("/t/secret" + tc.path, "application/json");
    resp.Headers.set("ETag", "\"abc\"");
    // The body comes back byte for byte, still compressed where it was. The ETag may stay for the
    // same reason: it still describes what is sent.
    EXPECT_EQ(h.TransformManifest(tc.body, resp, c.ctx), tc.body);
    EXPECT_EQ(resp.Status, 200);
    EXPECT_TRUE(resp.Headers.has("ETag"));
    bool logged = false;
    for (const auto& e : c.logs->entries()) {
      if (e.message != "serve repodata failed") continue;
      logged = true;
      EXPECT_EQ(e.level, log::Level::kError);
      // tc.path is the request path without "/t/secret", so a token does not reach the log.
      EXPECT_EQ(e.attr("path"), tc.path);
      EXPECT_NE(e.attr("err").find(tc.cause), std::string::npos) << e.attr("err");
    }
    EXPECT_TRUE(logged);
    // An unfiltered body must not be stored, or later requests would be answered with it before
    // any upstream request or new attempt to filter.
    EXPECT_EQ(h.cache.Len(), 0u);
    // The index went out as it came, and its audit entry says so.
    auto entry = c.ctx.Evaluation.Entry();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->Unfiltered);
  }
}

TEST(CondaRepodata, MissingEvaluationOrOtherPathsPassThrough) {
  // Three reasons to leave a body alone: the path is not an index, the context has no evaluation,
  // or the path cannot be decoded.
  CondaTransformer h;
  auto c = condaContext();
  auto resp = responseFor("/main/linux-64/numpy-1.26.4-0.conda");
  EXPECT_EQ(h.TransformManifest("bytes", resp, c.ctx), "bytes");
  firewall::FirewallRequestContext bare;
  auto resp2 = responseFor("/main/linux-64/repodata.json");
  EXPECT_EQ(h.TransformManifest(kRepodata, resp2, bare), kRepodata);
  auto resp3 = responseFor("/main/linux-64/repodata%zz.json");
  EXPECT_EQ(h.TransformManifest(kRepodata, resp3, c.ctx), kRepodata);
}

// The refusal has two places. TryServeFromCache gives it without an upstream request even though
// the cache is empty, and TransformManifest gives the same text if an upstream answer arrives
// after all.
TEST(CondaVariants, RefusedBeforeAndAfterTheUpstream) {
  CondaTransformer h;
  for (const std::string& path : std::vector<std::string>{"/main/linux-64/repodata.json.bz2",
                                                        "/main/linux-64/REPODATA_SHARDS.MSGPACK.ZST",
                                                        "/main/linux-64/" + std::string(64, 'c') + ".msgpack.zst"}) {
    SCOPED_TRACE(path);
    auto before = condaContext();
    auto answer = h.TryServeFromCache(get(path), before.ctx);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 404);
    EXPECT_EQ(answer->ContentType, "text/plain; charset=utf-8");
    EXPECT_EQ(answer->Body,
              "variant not served by sentrel; use repodata.json, repodata.json.zst, or repodata.json.gz\n");
    // The early refusal marks the evaluation blocked, while the one after the upstream, checked at
    // the end of the loop, does not.
    EXPECT_TRUE(before.ctx.Evaluation.IsBlocked());

    auto after = condaContext();
    auto resp = responseFor(path, "application/x-bzip2");
    resp.Headers.set("ETag", "\"abc\"");
    resp.Headers.set("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT");
    // The upstream body is replaced without being unpacked, so it need not be a whole bzip2 file.
    EXPECT_EQ(h.TransformManifest("BZh91AY", resp, after.ctx), answer->Body);
    EXPECT_EQ(resp.Status, 404);
    EXPECT_EQ(resp.Headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(resp.Headers.has("ETag"));
    EXPECT_FALSE(resp.Headers.has("Last-Modified"));
    EXPECT_FALSE(after.ctx.Evaluation.IsBlocked());
  }
}

TEST(CondaCache, RepeatsAreAnsweredWithTheSameDecisions) {
  CondaTransformer h;
  const std::string path = "/main/linux-64/repodata.json.zst";
  auto packed = *compresscodec::CompressAll(compresscodec::Zstd(), kRepodata);

  auto first = condaContext();
  EXPECT_FALSE(h.TryServeFromCache(get(path), first.ctx));
  auto resp = responseFor(path);
  std::string filtered = h.TransformManifest(packed, resp, first.ctx);
  auto firstDecisions = first.ctx.Evaluation.Decisions();
  // The two are the denied numpy and the hidden scipy. Allowed packages are not recorded, and
  // garbage.tar.bz2, dropped without a rule, is not a decision either.
  ASSERT_EQ(firstDecisions.size(), 2u);

  // A new context starts without decisions, so those found after the hit must have been replayed
  // from the digest stored beside the body.
  auto second = condaContext();
  auto hit = h.TryServeFromCache(get(path), second.ctx);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Status, 200);
  EXPECT_EQ(hit->ContentType, "application/zstd");
  EXPECT_EQ(hit->Body, filtered);
  auto replayed = second.ctx.Evaluation.Decisions();
  ASSERT_EQ(replayed.size(), firstDecisions.size());
  for (size_t i = 0; i < replayed.size(); ++i) {
    EXPECT_EQ(replayed[i].Purl, firstDecisions[i].Purl);
    EXPECT_EQ(replayed[i].Effect, firstDecisions[i].Effect);
    EXPECT_EQ(replayed[i].RuleID, firstDecisions[i].RuleID);
  }
  // No rule was asked for the cached answer.
  EXPECT_TRUE(second.requests->adds().empty());
  bool logged = false;
  for (const auto& e : second.logs->entries()) {
    if (e.message != "conda: served repodata from cache") continue;
    logged = true;
    EXPECT_EQ(e.attr("path"), path);
    // The size logged is that of the stored body, which is compressed here, not of the JSON inside
    // it.
    EXPECT_EQ(e.attr("size"), std::to_string(filtered.size()));
  }
  EXPECT_TRUE(logged);

  // Another upstream answer for a key already filled is not filtered again:
  // the cached body and its decisions win.
  auto late = condaContext();
  auto lateResp = responseFor(path);
  EXPECT_EQ(h.TransformManifest(*compresscodec::CompressAll(compresscodec::Zstd(), R"({"packages":{}})"), lateResp,
                                late.ctx),
            filtered);
  // The later upstream index lists no packages and would give no decisions; finding two shows that
  // the stored ones were replayed along with the stored body.
  EXPECT_EQ(late.ctx.Evaluation.Decisions().size(), 2u);
  EXPECT_EQ(lateResp.Headers.get("Content-Type"), "application/zstd");
}

// Whether the handler answers path from its cache under the context.
bool cached(const CondaTransformer& h, const std::string& path, Context c) {
  // A refused variant also counts as an answer here, since TryServeFromCache returns one for it,
  // so this helper tells something about the cache only for other paths.
  return h.TryServeFromCache(get(path), c.ctx).has_value();
}

TEST(CondaCache, KeysSeparateTokensPoliciesRegistriesAndPrefixes) {
  CondaTransformer h;
  const std::string path = "/main/linux-64/repodata.json";
  auto fill = condaContext();
  auto resp = responseFor(path);
  h.TransformManifest(kRepodata, resp, fill.ctx);
  // The same path under an equal but separately built context must hit first. Otherwise the misses
  // below could come from an empty cache and would prove nothing about the keys.
  ASSERT_TRUE(cached(h, path, condaContext()));

  // The token is skipped when the channel is read but stays part of the key, so an index fetched
  // with one token does not answer a request with another or with none.
  EXPECT_FALSE(cached(h, "/t/abc" + path, condaContext()));
  EXPECT_FALSE(cached(h, "/main/linux-64/repodata.json.zst", condaContext()));
  EXPECT_FALSE(cached(h, path, condaContext(kOtherRules)));
  // The rules are the same and only the mode differs, which is enough for a separate entry.
  EXPECT_FALSE(cached(h, path, condaContext(kRules, "hide")));
  auto otherRegistry = condaContext();
  otherRegistry.ctx.RegistryName = "other";
  EXPECT_FALSE(cached(h, path, otherRegistry));
  auto otherPrefix = condaContext();
  otherPrefix.ctx.PathPrefix = "/conda-forge";
  EXPECT_FALSE(cached(h, path, otherPrefix));
  EXPECT_FALSE(cached(h, "/main/linux-64/repodata%zz.json", condaContext()));
  // Other files are never answered from here.
  EXPECT_FALSE(cached(h, "/main/linux-64/numpy-1.26.4-0.conda", condaContext()));

  // A reload empties the cache at once, so no entry filtered under the old rules can answer
  // afterwards.
  h.OnRulesetReload();
  EXPECT_FALSE(cached(h, path, condaContext()));
  EXPECT_EQ(h.cache.Len(), 0u);
}

// A cached index is answered before the upstream can check the client, so
// it is served only to requests carrying the credentials it was fetched with.
TEST(CondaCache, AnIndexFetchedWithCredentialsServesOnlyThoseCredentials) {
  CondaTransformer h;
  const std::string path = "/private/linux-64/repodata.json";
  auto fill = condaContext();
  auto resp = responseFor(path);
  // The filling side reads the credentials from the request attached to the response, so they must
  // be set there to become part of the entry.
  resp.Request.headers.set("Authorization", "Bearer alice");
  h.TransformManifest(kRepodata, resp, fill.ctx);

  // A null header stands for a client that sends no credentials.
  auto ask = [&](const char* header, const char* value) {
    http::Request r = get(path);
    if (header != nullptr) r.headers.set(header, value);
    auto c = condaContext();
    return h.TryServeFromCache(r, c.ctx).has_value();
  };
  EXPECT_TRUE(ask("Authorization", "Bearer alice"));
  EXPECT_FALSE(ask(nullptr, nullptr)) << "a client without credentials read a private index from the cache";
  EXPECT_FALSE(ask("Authorization", "Bearer mallory"));
  // The same word under another header is not the same credential: the kind of header counts along
  // with its value.
  EXPECT_FALSE(ask("Private-Token", "alice"));
}

TEST(CondaPreflight, RefusalNamesRuleAndReason) {
  CondaTransformer h;
  model::Rule rule;
  // The quotes in the ID test the escaping: deny-"x" must appear in the message as "deny-\"x\"",
  // so that the quoted field still ends where it should.
  rule.ID = "deny-\"x\"";
  rule.RulesetID = "rs";
  auto logs = std::make_shared<log::CaptureHandler>();
  RecordingWriter w;
  h.WritePreflightDeny(w, get("/main/linux-64/x-1-0.conda"), rule, log::Logger(logs));
  EXPECT_EQ(w.statusCode, 403);
  EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "package blocked by firewall (rule \"deny-\\\"x\\\"\", ruleset \"rs\")\n");

  // Without a reason the message stops after the bracket; with one, a colon and the reason follow
  // on the same line.
  rule.Reason = "known bad build";
  RecordingWriter w2;
  h.WritePreflightDeny(w2, get("/main/linux-64/x-1-0.conda"), rule, log::Logger(logs));
  EXPECT_EQ(w2.body, "package blocked by firewall (rule \"deny-\\\"x\\\"\", ruleset \"rs\"): known bad build\n");

  RecordingWriter broken;
  // A client that has gone away makes the write fail. The handler logs this and returns normally,
  // as there is nobody left to answer.
  broken.fail = true;
  h.WritePreflightDeny(broken, get("/main/linux-64/x-1-0.conda"), rule, log::Logger(logs));
  EXPECT_TRUE(logs->has("failed to write preflight deny response"));
}

TEST(CondaHandler, RegisteredWithItsCapabilities) {
  auto table = ecosystem::DefaultHandlers();
  ASSERT_TRUE(table.count("conda"));
  // The pointer is borrowed from the table, which must outlive the casts below.
  const firewall::Transformer* h = table.at("conda").get();
  EXPECT_NE(firewall::handler_cast<CondaTransformer>(h), nullptr);
  EXPECT_NE(firewall::handler_cast<firewall::CachingTransformer>(h), nullptr);
  EXPECT_NE(firewall::handler_cast<firewall::ReloadAware>(h), nullptr);
  // The handler does not offer publish times, so this cast must come back null and not a pointer
  // to some unrelated base.
  EXPECT_EQ(firewall::handler_cast<firewall::PublishTimeResolver>(h), nullptr);
}

}  // namespace
}  // namespace harbell::sentrel::conda
