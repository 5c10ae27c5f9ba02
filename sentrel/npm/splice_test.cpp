// The copying packument rewrite against the decoding one it stands in for:
// on every document either both give the same bytes and the same decisions,
// or the copying one leaves the document to the decoding one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/npm/npm.h"
#include "sentrel/npm/splice.h"

namespace harbell::sentrel::npm {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::daysAgo;

const std::string kRules = R"(id: rs
rules:
  - id: deny-some
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/%40acme/widget@2.1.0
      - purl: pkg:npm/demo@2.0.0
      - purl: pkg:npm/demo@1.0.1
  - id: hide-some
    priority: 5
    action: hide
    match:
      - purl: pkg:npm/%40acme/widget@1.1.0
      - purl: pkg:npm/demo@1.5.0
)";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sourceDir() {
  const char* d = std::getenv("HARBELL_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

struct Outcome {
  bool ok = false;
  std::string text;  // the document, or the error
  std::vector<std::string> decisions;
  bool warnedNoTimes = false;
};

std::vector<std::string> decisionsOf(const Context& t) {
  std::vector<std::string> out;
  for (const auto& d : t.ctx.Evaluation.Decisions()) out.push_back(d.ToJSON());
  return out;
}

constexpr std::string_view kNoTimes = "quarantine configured but manifest has no usable time field, skipping quarantine checks";

// The whole-document rewrite: decode, NPMTransformManifest, encode.
std::optional<Outcome> reference(const std::string& body, const jsoncodec::Codec& codec, int64_t quarantine) {
  Context t({kRules}, {.quarantineDays = quarantine});
  t.ctx.JSONCodec = &codec;
  auto d = codec.Decode(body);
  if (!d) return std::nullopt;
  Outcome o;
  if (auto st = NPMTransformManifest(*d, t.ctx); !st) {
    o.text = st.error().message();
  } else {
    auto enc = codec.Encode(*d);
    if (!enc) return std::nullopt;
    o.ok = true;
    o.text = *enc;
  }
  o.decisions = decisionsOf(t);
  o.warnedNoTimes = t.logs->has(kNoTimes);
  return o;
}

struct Spliced {
  bool taken = false;
  Outcome out;
};

Spliced spliced(std::string body, const jsoncodec::Codec& codec, int64_t quarantine) {
  Context t({kRules}, {.quarantineDays = quarantine});
  t.ctx.JSONCodec = &codec;
  const std::string before = body;
  auto r = NPMSplicePackument(body, t.ctx);
  Spliced s;
  if (!r) {
    // Left to the decoding rewrite: nothing judged, the body as it was.
    EXPECT_EQ(body, before);
    EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());
    return s;
  }
  s.taken = true;
  s.out.ok = r->has_value();
  s.out.text = *r ? **r : r->error().message();
  s.out.decisions = decisionsOf(t);
  s.out.warnedNoTimes = t.logs->has(kNoTimes);
  return s;
}

// Checks one document with both codecs; returns whether the copying rewrite
// answered it with either.
bool agree(const std::string& body, const std::string& label) {
  bool taken = false;
  for (const jsoncodec::Codec* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
    for (int64_t quarantine : {0, 3}) {
      SCOPED_TRACE(label + " with " + std::string(codec->Name()) + ", quarantine " + std::to_string(quarantine));
      auto ref = reference(body, *codec, quarantine);
      Spliced s = spliced(body, *codec, quarantine);
      if (!s.taken) continue;
      taken = true;
      // What the decoder refuses is never answered by the copying rewrite.
      if (!ref) {
        ADD_FAILURE() << "answered a document the decoder refuses";
        continue;
      }
      // The copying rewrite answers only where the decoding one judged.
      EXPECT_EQ(s.out.ok, ref->ok);
      if (s.out.ok && ref->ok) {
        EXPECT_EQ(s.out.text, ref->text);
      } else if (!ref->ok) {
        EXPECT_EQ("failed to transform npm manifest: " + s.out.text,
                  "failed to transform npm manifest: " + ref->text);
      }
      EXPECT_EQ(s.out.decisions, ref->decisions);
      EXPECT_EQ(s.out.warnedNoTimes, ref->warnedNoTimes);
    }
  }
  return taken;
}

// A packument with what real ones hold: nested objects in no key order,
// lists, numbers of every form, strings with escapes, a time member.
std::string demo(bool withTime = true) {
  std::string v;
  const std::vector<std::string> versions = {"1.0.0", "1.0.1", "1.5.0", "1.10.0", "2.0.0", "2.1.0-beta.1"};
  for (size_t i = 0; i < versions.size(); ++i) {
    const std::string& ver = versions[i];
    if (i > 0) v += ",";
    v += "\"" + ver + R"(":{"name":"demo","version":")" + ver +
         R"(","description":"caf\u00e9 \"q\"\n\/ \u2028 ok","zeta":[1,-0,2.5e+3,1E-2,true,false,null,{"b":1,"a":{}}],)" +
         R"("dependencies":{"zz":"^1","aa":"~2","mm":"3"},"dist":{"shasum":"abc","tarball":"https://registry.npmjs.org/demo/-/demo-)" +
         ver + R"(.tgz","integrity":"sha512-x"},"_id":"demo@)" + ver + "\"}";
  }
  std::string doc = R"({"_id":"demo","name":"demo","dist-tags":{"next":"2.1.0-beta.1","latest":"2.0.0"},"versions":{)" + v + "}";
  if (withTime) {
    doc += R"(,"time":{"created":"2020-01-01T00:00:00.000Z","1.0.0":"2020-01-01T00:00:00.000Z","1.0.1":")" +
           daysAgo(1) + R"(","1.10.0":")" + daysAgo(1) + R"(","1.5.0":"2021-01-01T00:00:00.000Z","2.0.0":7})";
  }
  doc += R"(,"readme":"# demo\r\n\tline \ud83d\ude00 \ud800 lone","maintainers":[{"name":"x"}]})";
  return doc;
}

std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> docs;
  docs.emplace_back("demo", demo());
  docs.emplace_back("demo without time", demo(false));
  const std::filesystem::path src = sourceDir();
  for (const char* dir : {"sentrel/npm/testdata", "sentrel/npm/testdata/fuzz/npm_packument_fuzz", "sentrel/jsoncodec/testdata"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src / dir, ec)) {
      if (e.is_regular_file() && e.path().extension() == ".json") docs.emplace_back(e.path().string(), readFile(e.path()));
    }
  }
  return docs;
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(NpmSplice, AgreesWithTheDecodingRewriteOnTheCorpus) {
  auto docs = corpus();
  ASSERT_GE(docs.size(), 4u);
  int taken = 0;
  for (const auto& [label, body] : docs) taken += agree(body, label) ? 1 : 0;
  // The packuments of the corpus are answered by the copying rewrite, not
  // all left to the decoding one.
  EXPECT_GE(taken, 3);
  EXPECT_TRUE(agree(demo(), "demo"));
}

TEST(NpmSplice, DamagedCopiesAreLeftToTheDecoderOrAnsweredAlike) {
  for (const auto& [label, body] : corpus()) {
    // Every way of cutting the document short.
    const size_t step = std::max<size_t>(1, body.size() / 61);
    for (size_t n = 0; n < body.size(); n += step) agree(body.substr(0, n), label + " cut at " + std::to_string(n));
    agree(body + "x", label + " with trailing bytes");
    agree(body + " \n", label + " with trailing space");
    agree(" \t\r\n" + body, label + " with leading space");
  }
}

TEST(NpmSplice, HostileFormsOfTheDemo) {
  const std::string d = demo();
  struct Case {
    std::string name, body;
    bool answered;  // whether the copying rewrite answers it itself
  };
  std::string deepOk = R"({"name":"demo","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"deep":)" +
                       std::string(997, '[') + std::string(997, ']') + "}}}";
  std::string deepBad = R"({"name":"demo","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"deep":)" +
                        std::string(998, '[') + std::string(998, ']') + "}}}";
  std::string huge(1 << 20, 'a');
  for (size_t i = 0; i < huge.size(); i += 1000) huge.replace(i, 6, "\\u00e9");
  const std::vector<Case> cases = {
      {"escaped versions key", replaced(d, "\"versions\"", "\"\\u0076ersions\""), false},
      {"escaped tarball key", replaced(d, "\"tarball\"", "\"t\\u0061rball\""), false},
      {"escaped latest key", replaced(d, "\"latest\"", "\"l\\u0061test\""), false},
      {"escaped dist key", replaced(d, "\"dist\"", "\"\\u0064ist\""), false},
      {"escaped version key", replaced(d, "\"2.0.0\":{", "\"2.0.\\u0030\":{"), false},
      {"escaped name", replaced(d, "\"name\":\"demo\"", "\"name\":\"d\\u0065mo\""), true},
      {"escaped latest value", replaced(d, "\"latest\":\"2.0.0\"", "\"latest\":\"2.0.\\u0030\""), true},
      {"escaped tarball value", replaced(d, "\"https://registry.npmjs.org/demo", "\"https:\\/\\/registry.npmjs.org\\/demo"), true},
      {"repeated root key", replaced(d, "{\"_id\"", "{\"versions\":{},\"_id\""), false},
      {"repeated versions entry", replaced(d, "\"versions\":{", "\"versions\":{\"2.0.0\":{},"), false},
      {"repeated tarball", replaced(d, "\"tarball\":", "\"tarball\":\"https://evil.example/x.tgz\",\"tarball\":"), false},
      {"repeated deep key", replaced(d, "{\"b\":1,", "{\"b\":1,\"b\":2,"), false},
      {"pretty printed", replaced(replaced(d, "{\"_id\"", "{\n  \"_id\" "), ":{\"name\"", " : { \"name\" "), true},
      {"nested to the bound", deepOk, true},
      {"nested past the bound", deepBad, false},
      {"huge escaped string", replaced(d, "\"readme\":\"", "\"readme\":\"" + huge), true},
      {"raw line separator", replaced(d, "ok\"", "\xe2\x80\xa8\xe2\x80\xa9\""), true},
      {"upper case escapes", replaced(d, "caf\\u00e9", "caf\\u00E9"), true},
      {"bad escape", replaced(d, "caf\\u00e9", "caf\\x"), false},
      {"short unicode escape", replaced(d, "caf\\u00e9", "caf\\u00g9"), false},
      {"control character", replaced(d, "caf\\u00e9", "caf\x01"), false},
      {"invalid UTF-8", replaced(d, "caf\\u00e9", "caf\xc3\x28"), false},
      {"bad number", replaced(d, "2.5e+3", "2.5e+"), false},
      {"leading zero", replaced(d, "2.5e+3", "012"), false},
      {"bad literal", replaced(d, "true", "tru"), false},
      {"top level list", "[" + d + "]", false},
      {"top level null", "null", false},
      {"versions a list", replaced(d, "\"versions\":{", "\"versions\":[],\"x\":{"), false},
      {"entry not an object", replaced(d, "\"versions\":{", "\"versions\":{\"0.1.0\":7,"), false},
      {"latest not a string", replaced(d, "\"latest\":\"2.0.0\"", "\"latest\":2"), false},
      {"name missing", replaced(d, "\"name\":\"demo\",", ""), false},
      {"time a string", replaced(d, "\"time\":{", "\"time\":\"x\",\"t\":{"), false},
      {"tarball not a string", replaced(d, "\"tarball\":\"https://registry.npmjs.org/demo/-/demo-1.0.0.tgz\"", "\"tarball\":1"), false},
      {"tarball not a URL", replaced(d, "\"tarball\":\"https://registry.npmjs.org/demo/-/demo-1.0.0.tgz\"", "\"tarball\":\"::\""), false},
      {"dist not an object", replaced(d, "\"dist\":{\"shasum\"", "\"dist\":[],\"d\":{\"shasum\""), false},
      {"tarball with one slash", replaced(d, "https://registry.npmjs.org/demo", "http:/127.0.0.1:9/demo"), false},
      {"tarball without slashes", replaced(d, "https://registry.npmjs.org/demo", "http:registry.npmjs.org/demo"), false},
      {"scheme relative tarball", replaced(d, "https://registry.npmjs.org/demo", "//registry.npmjs.org/demo"), false},
      {"relative tarball", replaced(d, "https://registry.npmjs.org/demo/-/", ""), false},
      {"tarball an object", replaced(d, "\"tarball\":\"https://registry.npmjs.org/demo/-/demo-1.0.0.tgz\"", "\"tarball\":{}"), false},
      {"dist a string", replaced(d, "\"dist\":{\"shasum\"", "\"dist\":\"x\",\"d\":{\"shasum\""), false},
      {"invalid version key", replaced(d, "\"versions\":{", "\"versions\":{\"\":{},"), false},
      {"scoped name without slash", replaced(d, "\"name\":\"demo\"", "\"name\":\"@demo\""), false},
      // Links after the first share its beginning, and are moved the way it
      // was unless what follows the beginning reads otherwise.
      {"later tarball with a query", replaced(d, "demo-2.0.0.tgz\"", "demo-2.0.0.tgz?a=1\""), true},
      {"later tarball with an empty fragment", replaced(d, "demo-2.0.0.tgz\"", "demo-2.0.0.tgz#\""), true},
      {"later tarball with an escaped control byte", replaced(d, "demo-2.0.0.tgz\"", "demo-2.0.0\\u0001.tgz\""), false},
      {"later tarball with an escaped DEL", replaced(d, "demo-2.0.0.tgz\"", "demo-2.0.0\\u007f.tgz\""), false},
      {"later tarball of a longer host", replaced(d, "https://registry.npmjs.org/demo/-/demo-2.0.0", "https://registry.npmjs.org.evil/demo/-/demo-2.0.0"), true},
      {"later tarball with user info", replaced(d, "https://registry.npmjs.org/demo/-/demo-2.0.0", "https://u:p@registry.npmjs.org/demo/-/demo-2.0.0"), true},
      {"later tarball with a port", replaced(d, "https://registry.npmjs.org/demo/-/demo-2.0.0", "https://registry.npmjs.org:444/demo/-/demo-2.0.0"), true},
      // Members that are a key and a plain string are read apart from the
      // others; where they meet the others, or hold what needs a second
      // look, the answer is the same.
      {"repeated plain key", replaced(d, "\"aa\":\"~2\"", "\"aa\":\"~2\",\"zz\":\"x\""), false},
      {"plain key repeated by a number", replaced(d, "\"aa\":\"~2\"", "\"aa\":\"~2\",\"zz\":1"), false},
      {"number repeated by a plain key", replaced(d, "\"zz\":\"^1\"", "\"zz\":1,\"zz\":\"^1\""), false},
      {"space after a plain value", replaced(d, "\"zz\":\"^1\",", "\"zz\":\"^1\" ,"), true},
      {"space after a plain comma", replaced(d, "\"zz\":\"^1\",", "\"zz\":\"^1\", "), true},
      {"space before a plain colon", replaced(d, "\"zz\":\"^1\"", "\"zz\" :\"^1\""), true},
      {"space before a plain closing brace", replaced(d, "\"mm\":\"3\"}", "\"mm\":\"3\" }"), true},
      {"list after a plain member", replaced(d, "\"zz\":\"^1\",", "\"zz\":\"^1\",\"l\":[\"a\"],"), true},
      {"plain member after an object", replaced(d, "\"aa\":\"~2\"", "\"o\":{\"k\":\"v\"},\"aa\":\"~2\""), true},
      {"escaped key after plain members", replaced(d, "\"mm\":", "\"m\\u006d\":"), false},
      {"line separator in a plain key", replaced(d, "\"mm\":", "\"m\xe2\x80\xa8\":"), false},
      {"line separator in a plain value", replaced(d, "\"mm\":\"3\"", "\"mm\":\"3\xe2\x80\xa9\""), true},
      {"other E2 sequence in a plain value", replaced(d, "\"mm\":\"3\"", "\"mm\":\"3\xe2\x82\xac\""), true},
      {"control byte in a plain key", replaced(d, "\"mm\":", "\"m\x1f\":"), false},
      {"control byte in a plain value", replaced(d, "\"mm\":\"3\"", "\"mm\":\"3\x7f\x1f\""), false},
      {"plain value without a comma", replaced(d, "\"zz\":\"^1\",", "\"zz\":\"^1\""), false},
      {"plain value and a comma before the brace", replaced(d, "\"mm\":\"3\"}", "\"mm\":\"3\",}"), false},
      {"plain key without a value", replaced(d, "\"zz\":\"^1\",", "\"zz\":,"), false},
      {"dist a plain string", replaced(d, "\"versions\":{", "\"versions\":{\"0.0.1\":{\"a\":\"b\",\"dist\":\"x\"},"), false},
      {"tarball a plain string after one", replaced(d, "\"dist\":{\"shasum\":\"abc\",", "\"dist\":{\"shasum\":\"abc\",\"tarball\":\"x\","), false},
      {"versions a plain string", replaced(d, "\"versions\":{", "\"versions\":\"x\",\"v\":{"), false},
      {"latest a plain string after one", replaced(d, "{\"next\":", "{\"a\":\"b\",\"latest\":\"9.9.9\",\"next\":"), false},
      // The answer is written over the body only while it stays behind what
      // is still to be read: raw line separators grow the document before
      // any link shrinks it.
      {"raw line separators first", replaced(d, "{\"_id\":\"demo\"", "{\"_id\":\"de\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa8mo\""), true},
      // An entry nothing is written anew in is put in order from the input,
      // the objects in it too, at every depth.
      {"entry without a link", replaced(d, "\"versions\":{", "\"versions\":{\"0.0.1\":{\"z\":\"1\",\"a\":{\"y\":2,\"b\":[{\"d\":1,\"c\":{\"f\":0,\"e\":0}}]}},"), true},
      {"entry without a link in order", replaced(d, "\"versions\":{", "\"versions\":{\"0.0.1\":{\"a\":{\"b\":[{\"d\":1,\"c\":2}],\"y\":2},\"z\":\"1\"},"), true},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.body, d) << c.name;
    EXPECT_EQ(agree(c.body, c.name), c.answered) << c.name;
  }
  // Judged in one case of the table above: versions that are all denied
  // are an error once judged.
  const std::string allDenied = R"({"name":"demo","dist-tags":{"latest":"2.0.0"},"versions":{"2.0.0":{}}})";
  EXPECT_TRUE(agree(allDenied, "all denied"));
}

// A packument long enough to be read in several stretches of the scan,
// with plain members of every length, so that their quotes fall at every
// place of the scan's 64-byte steps and strings run across the end of a
// stretch; extra(i) is written among version i's dependencies.
std::string longDemo(const std::function<std::string(int)>& extra) {
  std::string v;
  for (int i = 0; i < 300; ++i) {
    const std::string ver = "1.0." + std::to_string(i);
    if (i > 0) v += ",";
    v += "\"" + ver + R"(":{"name":"demo","version":")" + ver + R"(","dependencies":{)";
    for (int d = 0; d < 3 + i % 7; ++d) {
      if (d > 0) v += ",";
      v += "\"dep-" + std::to_string(d) + "-" + std::string(i % 23, 'x') + "\":\"^" + std::string(1 + (d + i) % 17, '1') + "\"";
      if (d == 0) v += extra(i);
    }
    v += R"(},"dist":{"tarball":"https://registry.npmjs.org/demo/-/demo-)" + ver + R"(.tgz"}})";
  }
  return R"({"name":"demo","dist-tags":{"latest":"1.0.299"},"versions":{)" + v +
         R"(},"time":{"created":"2020-01-01T00:00:00.000Z","1.0.1":")" + daysAgo(1) + R"("}})";
}

TEST(NpmSplice, LongDocumentsAcrossTheScanStretches) {
  struct Case {
    std::string name, extra;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"plain", "", true},
      {"escape", R"(,"e":"a\nb\u00e9")", true},
      {"line separator", ",\"l\":\"a\xe2\x80\xa8\"", true},
      {"other E2 sequence", ",\"k\xe2\x82\xac\":\"\xe2\x82\xac\"", true},
      {"spaces", R"( , "s" : "x" )", true},
      {"number and list", R"(,"n":12,"a":["x","y"])", true},
      // A key the list of string ends has read, its value left to the
      // general path: an object, a space, a string it must re-encode.
      {"object after plain members", R"(,"o":{"b":"1","a":"2"},"p":"x")", true},
      {"space after a colon", R"(,"s": "x","t":"y")", true},
      {"escape after a plain key", R"(,"q":"\"x\"","r":"y")", true},
      // Each grows the answer past the input, which the links shrink.
      {"many line separators", ",\"l\":\"" + std::string(300, 'a') + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xe2\x80\xa8";
         return s;
       }() + "\"", true},
      {"escaped key", R"(,"\u0065":"x")", false},
      {"control byte", ",\"c\":\"\x01\"", false},
  };
  for (const auto& c : cases) {
    // Now and then, so that the odd member meets the scan at many places.
    const std::string doc = longDemo([&](int i) { return i % 37 == 5 || i % 101 == 7 ? c.extra : ""; });
    EXPECT_GT(doc.size(), 64u * 1024) << c.name;
    EXPECT_EQ(agree(doc, c.name), c.answered) << c.name;
  }
  // A repeated key is the decoder's to read, wherever it lies.
  for (int at : {0, 150, 299}) {
    const std::string doc = longDemo([&](int i) {
      return i == at ? ",\"dep-0-" + std::string(i % 23, 'x') + "\":\"^2\"" : std::string();
    });
    EXPECT_FALSE(agree(doc, "repeated key in " + std::to_string(at)));
  }
}

// A character of every width is taken wherever it lies in a string that
// spans the scan's first stretch of 16 KiB and its end, and near the end of
// the document, which no stretch reaches; a broken one is left to the
// decoder wherever it lies.
TEST(NpmSplice, UTF8IsCheckedAcrossTheScanStretches) {
  const std::string head = R"({"name":"x","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"d":")";
  const std::vector<std::string> valid = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::vector<std::string> broken = {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xf4\x90\x80\x80"};
  for (const std::string& c : valid) broken.push_back(c.substr(0, c.size() - 1) + "a");
  auto doc = [&](size_t at, const std::string& c, bool nearEnd) {
    std::string d = head + std::string(32768, 'a');
    if (!nearEnd) d.replace(at, c.size(), c);
    return d + R"("}},"readme":")" + (nearEnd ? c : "r") + R"("})";
  };
  splice::Scan scan;
  for (bool nearEnd : {false, true}) {
    for (size_t at = 16360; at < (nearEnd ? 16361 : 16410); ++at) {
      for (const std::string& c : valid) EXPECT_TRUE(scan.Run(doc(at, c, nearEnd), true, nullptr)) << at << " " << quote(c);
      for (const std::string& c : broken) EXPECT_FALSE(scan.Run(doc(at, c, nearEnd), true, nullptr)) << at << " " << quote(c);
    }
  }
  EXPECT_TRUE(agree(doc(16385, valid[2], false), "a character where a part ends"));
  EXPECT_FALSE(agree(doc(16385, broken[0], false), "a stray continuation byte where a part ends"));
}

// Objects of eight or more members whose keys are those of the last object
// of their size take its order without sorting: two version entries whose
// dependencies have keys of one length that differ in a single byte, at
// every length and every place in the key, must each be put in their own
// order. The second's changed key sorts last where the first's sorted
// first, so an order taken from the first would put it in the wrong place.
TEST(NpmSplice, AnObjectTakesTheOrderOfTheLastOfItsShapeOnlyForTheSameKeys) {
  const std::string letters = "hgfedcba";
  auto deps = [](size_t len, size_t at, const std::string& marks) {
    std::string d;
    for (char c : marks) {
      std::string key(len, 'k');
      key[at] = c;
      d += (d.empty() ? "\"" : ",\"") + key + "\":\"1\"";
    }
    return "{" + d + "}";
  };
  auto entry = [](const std::string& v, const std::string& d) {
    return "\"" + v + R"(":{"dependencies":)" + d + R"(,"dist":{"tarball":"https://registry.npmjs.org/demo/-/demo-)" +
           v + R"(.tgz"}})";
  };
  for (size_t len = 1; len <= 33; ++len) {
    for (size_t at = 0; at < len; ++at) {
      const std::string doc = R"({"name":"demo","dist-tags":{"latest":"1.0.1"},"versions":{)" +
                              entry("1.0.0", deps(len, at, letters)) + "," + entry("1.0.1", deps(len, at, "hgfedcbi")) +
                              "}}";
      EXPECT_TRUE(agree(doc, "keys of " + std::to_string(len) + " bytes differing at " + std::to_string(at)));
    }
  }
}

// With members put in order, what the scan keeps besides the answer grows
// with the members of the top two levels (the versions and their times),
// not with every member of every version: the answer is written out as it
// is read.
TEST(NpmSplice, AnswerInOrderIsPlannedWithFewRecords) {
  std::string many;
  for (int k = 40; k > 0; --k) many += ",\"k" + std::to_string(k) + "\":" + std::to_string(k);
  const std::string doc = longDemo([&](int i) { return i % 3 == 0 ? R"(,"b":{"z":1,"y":[{"x":2,"w":3}]})" : many; });
  auto base = http::parse_url("https://fw.example:8443/npm/");
  ASSERT_TRUE(base);
  splice::Scan scan;
  ASSERT_TRUE(scan.Run(doc, true, &*base));
  EXPECT_EQ(scan.Versions().size(), 300u);
  EXPECT_LT(scan.Held(), 128 * scan.Versions().size() + 16384);
  EXPECT_TRUE(agree(doc, "long with nested objects out of order"));
}

}  // namespace
}  // namespace harbell::sentrel::npm
