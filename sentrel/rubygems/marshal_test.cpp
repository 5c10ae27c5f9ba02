/*
 * Checks the marshal reader and writer against bytes that Ruby produced, and the transformer that
 * filters a full index with them. The Marshal tests read a document and expect the same bytes
 * back, or feed in broken input and expect an error. The FullIndex tests go from request path to
 * answer: which paths count, what kRules leaves, and what an unreadable body gives. Fixtures are
 * opened by relative path, so the working directory must hold testdata/fullindex.
 */
#include "sentrel/rubygems/marshal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/rubygems/rubygems.h"

namespace harbell::sentrel::rubygems {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::responseFor;

// The index files below were written by `gem generate_index` for mygem
// 1.0.0, 1.1.0, 1.2.0 and 2.0.0.pre1; all.4.8.filtered is what Ruby's own
// Marshal.dump writes for all.4.8 (the full index) without 1.0.0 and 1.2.0.
std::string fixture(const std::string& name) {
  // Binary mode keeps every byte as it is. A missing file records a failure but does not stop the
  // test, which goes on with an empty string.
  std::ifstream in("testdata/fullindex/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Two digits make one byte, so "5b06" gives 5b and 06; a single digit left at the end is
  // ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// One version is denied and one hidden, to try both ways of withholding. 1.1.0 matches neither
// rule and is what remains in all.4.8.filtered.
const std::string kRules = R"(id: rs
rules:
  - id: deny-first
    priority: 5
    action: deny
    match:
      - purl: pkg:gem/mygem@1.0.0
  - id: hide-one
    priority: 5
    action: hide
    match:
      - purl: pkg:gem/mygem@1.2.0
)";

TEST(Marshal, RubysIndexFilesReadAndWriteBackByteForByte) {
  for (std::string name : {"all.4.8", "latest.4.8", "prerelease.4.8", "all.4.8.filtered"}) {
    SCOPED_TRACE(name);
    const std::string in = fixture(name);
    auto doc = marshal::Read(in);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(marshal::Write(*(*doc)->root()), in);
  }
  // The shared name and platform strings are one value each, read through
  // Ruby's links.
  auto doc = marshal::Read(fixture("all.4.8"));
  ASSERT_TRUE(doc);
  const auto& tuples = (*doc)->root()->Items;
  ASSERT_EQ(tuples.size(), 3u);
  // Compares pointers, not text: the first and last tuples must hold the very same node. Equal
  // copies would pass a text comparison, yet be written out twice instead of linked.
  EXPECT_EQ(tuples[0]->Items[0], tuples[2]->Items[0]);
  EXPECT_EQ(tuples[1]->Items[0]->Bytes, "mygem");
  EXPECT_EQ(tuples[2]->Items[2]->Bytes, "ruby");
  EXPECT_EQ(tuples[1]->Items[1]->Class, "Gem::Version");
}

TEST(Marshal, IntegersAndTheRestOfTheSubsetAsRubyWritesThem) {
  // Marshal.dump of each value, from Ruby.
  struct Case {
    int64_t value;
    std::string hex;
  };
  // Neighbours such as 122 and 123 sit on either side of a change in length: 7f is one byte, 01 7b
  // is two. Likewise -123 is 80 and -124 is ff 84. The last two cases are 2**30 - 1 and -2**30,
  // which fill all four bytes.
  const std::vector<Case> cases = {
      {0, "04086900"},          {1, "04086906"},           {122, "0408697f"},        {123, "040869017b"},
      {-1, "040869fa"},         {-123, "04086980"},        {-124, "040869ff84"},     {255, "04086901ff"},
      {256, "040869020001"},    {-256, "040869ff00"},      {-257, "040869fefffe"},   {65536, "04086903000001"},
      {1073741823, "04086904ffffff3f"}, {-1073741824, "040869fc000000c0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto doc = marshal::Read(unhex(c.hex));
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ((*doc)->root()->kind, marshal::Kind::kFixnum);
    EXPECT_EQ((*doc)->root()->Fixnum, c.value);
    EXPECT_EQ(marshal::Write(*(*doc)->root()), unhex(c.hex));
  }
  // [:a, :a, "x".b, {1=>nil}, 1.5, 2**70, Gem::Platform.new("x86_64-linux")]
  const std::string mixed = unhex(
      "04085b0c3a06613b002206787b066906306608312e356c2b0a000000000000000040006f3a1247656d3a3a506c6174666f726d083a0940"
      "63707549220b7838365f3634063a0645543a08406f7349220a6c696e7578063b08543a0d4076657273696f6e30");
  // The late bytes 3b08 are a link to symbol 8 - 5 = 3. The symbols before it are a,
  // Gem::Platform, @cpu and E, so it stands for E. A writer that numbered symbols in another order
  // would fail the comparison below.
  auto doc = marshal::Read(mixed);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(marshal::Write(*(*doc)->root()), mixed);
  const auto& items = (*doc)->root()->Items;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[1]->Bytes, "a");
  EXPECT_EQ(items[5]->kind, marshal::Kind::kBignum);
  EXPECT_EQ(items[6]->Class, "Gem::Platform");
  ASSERT_EQ(items[6]->IVars.size(), 3u);
  EXPECT_EQ(items[6]->IVars[1].Val->Bytes, "linux");
}

TEST(Marshal, RefusesWhatItCannotReadWithinItsBounds) {
  std::string deep = "\x04\x08";
  // Makes 66 nested arrays of one element each. The last array sits at depth 65, one past
  // kMaxDepth.
  for (size_t i = 0; i <= marshal::kMaxDepth + 1; ++i) deep += "[\x06";
  deep += "0";
  struct Case {
    std::string name, data;
  };
  // The explicit lengths keep zero bytes, at which a plain literal would end. Some literals are
  // split because a hex escape takes every hex digit after it: without the split, \x08 and the
  // "00" behind it would be read as one escape.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another format version", std::string("\x04\x07", 2) + "0"},
      {"cut short", std::string("\x04\x08[\x07", 4) + "0"},
      {"a length past the end", std::string("\x04\x08\"\x7f", 4) + "ab"},
      {"a count past the end", std::string("\x04\x08[\x04\xff\xff\xff\x7f", 8)},
      {"negative length", std::string("\x04\x08\"\xfa", 4)},
      {"unknown object link", std::string("\x04\x08[\x06@\x07", 6)},
      {"unknown symbol link", std::string("\x04\x08;\x00", 4)},
      {"bytes after the value", std::string("\x04\x08" "00", 4)},
      {"a module extension", std::string("\x04\x08" "e:\x06M0", 7)},
      {"a regular expression", std::string("\x04\x08/\x06x\x00", 6)},
      {"variables on a link", std::string("\x04\x08[\x07\"\x06x" "I@\x06\x00", 11)},
      {"variables on an integer", std::string("\x04\x08" "Ii\x06\x00", 6)},
      {"a class for a symbol", std::string("\x04\x08o\"\x06X\x00", 7)},
      {"nested too deep", deep},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(marshal::Read(c.data)) << c.name;
  }
}

TEST(FullIndex, FilesAndTheirPaths) {
  struct Case {
    std::string path, name;
    bool gz;
  };
  const std::vector<Case> cases = {
      {"/specs.4.8.gz", "specs.4.8", true},
      {"/specs.4.8", "specs.4.8", false},
      {"/latest_specs.4.8.gz", "latest_specs.4.8", true},
      {"/prerelease_specs.4.8", "prerelease_specs.4.8", false},
      {"/specs.4.8.Z", "", false},
      {"/x/specs.4.8.gz", "", false},
      {"/specs.4.8.gzip", "", false},
      {"/quick/Marshal.4.8/mygem-1.0.0.gemspec.rz", "", false},
  };
  RubyGemsTransformer h;
  for (const auto& c : cases) {
    auto f = fullIndexOf(c.path);
    EXPECT_EQ(f ? f->Name : "", c.name) << c.path;
    if (f) {
      EXPECT_EQ(f->Gzipped, c.gz) << c.path;
    }
    // None of these paths starts with /info/, so the answer depends on fullIndexOf alone.
    EXPECT_EQ(h.IsTransformResponse(ecosystem::testing::get(c.path)), !c.name.empty()) << c.path;
  }
}

TEST(FullIndex, LosesDeniedAndHiddenVersionsAsRubyWouldWriteIt) {
  RubyGemsTransformer h;
  // Plain and gzip: the answer has the form the path asked for.
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz);
    // A fresh Context for each form, so effects recorded in the first pass cannot satisfy the
    // checks of the second.
    Context t({kRules}, {}, "gem");
    const std::string plain = fixture("all.4.8");
    std::string body = plain;
    if (gz) body = *compresscodec::CompressAll(compresscodec::Gzip(), plain);
    auto r = responseFor(gz ? "/specs.4.8.gz" : "/specs.4.8", "application/octet-stream");
    std::string out = h.TransformManifest(body, r, t.ctx);
    ASSERT_EQ(r.Status, 200) << out;
    if (gz) {
      auto d = compresscodec::DecompressAll(compresscodec::Gzip(), out);
      ASSERT_TRUE(d);
      out = *d;
    }
    // 1.0.0 held the first "mygem" and "ruby", which the rest linked to.
    EXPECT_EQ(out, fixture("all.4.8.filtered"));
    EXPECT_EQ(t.effectOf("pkg:gem/mygem@1.0.0"), "dropped");
    EXPECT_EQ(t.effectOf("pkg:gem/mygem@1.2.0"), "dropped");
  }
  // The latest list loses a withheld latest version; nothing stands in for
  // it there, as the list names no other.
  Context t({kRules}, {}, "gem");
  auto r = responseFor("/latest_specs.4.8", "application/octet-stream");
  auto doc = marshal::Read(h.TransformManifest(fixture("latest.4.8"), r, t.ctx));
  ASSERT_TRUE(doc);
  // An emptied index is still a readable document with an empty array. An info file differs:
  // transformInfo answers 403 when it has dropped every version.
  EXPECT_TRUE((*doc)->root()->Items.empty());
}

TEST(FullIndex, AnIndexItCannotReadIsRefused) {
  RubyGemsTransformer h;
  const std::string notTuples = unhex("04085b065b0649220a6d7967656d063a064554");  // [["mygem"]]
  struct Case {
    std::string name, path, body;
  };
  // Each body stops at a different check: the marshal header, the gzip decoder, the tuple's length
  // of three, and versionText, which is given the number 1. The second body is a good plain index,
  // refused because its path asks for gzip.
  const std::vector<Case> cases = {
      {"not marshal", "/specs.4.8", "<html>"},
      {"not gzip", "/specs.4.8.gz", fixture("all.4.8")},
      {"not a list of tuples", "/specs.4.8", notTuples},
      {"a version that is no Gem::Version", "/specs.4.8", unhex("04085b065b0849220a6d7967656d063a064554690630")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context t({kRules}, {}, "gem");
    auto r = responseFor(c.path, "application/octet-stream");
    std::string out = h.TransformManifest(c.body, r, t.ctx);
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(out, "rubygems index from upstream cannot be read by the firewall\n");
  }
}

}  // namespace
}  // namespace harbell::sentrel::rubygems
