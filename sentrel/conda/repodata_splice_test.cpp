// The copying repodata filter against the decoding one it stands in for:
// wherever the copying one answers, the decoding one answers the same bytes
// and leaves the same decisions, counts and warnings behind; what the
// decoding one refuses, the copying one leaves to it.
#include "sentrel/conda/repodata_splice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sentrel/conda/conda.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/jsoncodec/jsoncodec.h"

namespace harbell::sentrel::conda {
namespace {

using ecosystem::testing::Context;

const std::string kRules = R"(id: rs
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
  - id: hide-d
    priority: 5
    action: hide
    match:
      - purl: pkg:conda/main/d
)";

// Everything a filter run leaves behind.
struct Trace {
  std::optional<std::string> out;  // nothing: refused, or left to the decoding filter
  std::string decisions, counts, warnings;
};

// A context whose logger stops at warnings (verdicts are shared only when
// nothing logs each evaluation) or records everything.
Context contextFor(const jsoncodec::Codec& codec, bool debug, const std::vector<std::string>& rules = {kRules},
                   const firewall::testing::PolicyOptions& options = {}) {
  Context c(rules, options, "conda");
  c.ctx.JSONCodec = &codec;
  if (!debug) {
    c.logs = std::make_shared<log::CaptureHandler>(log::Level::kWarn);
    c.ctx.Logger = log::Logger(c.logs);
  }
  return c;
}

Trace traceOf(const Context& c, std::optional<std::string> out) {
  Trace t;
  t.out = std::move(out);
  for (const auto& d : c.ctx.Evaluation.Decisions()) t.decisions += d.Purl + " " + d.Effect + " " + d.RuleID + ";";
  for (const auto& a : c.requests->adds()) {
    t.counts += std::to_string(a.value);
    for (const auto& [k, v] : a.attrs) t.counts += " " + k + "=" + v;
    t.counts += ";";
  }
  for (const auto& e : c.logs->entries()) t.warnings += e.message + " " + e.attr("filename") + " " + e.attr("err") + ";";
  return t;
}

Trace decoding(const std::string& text, const jsoncodec::Codec& codec, bool debug,
               const std::vector<std::string>& rules = {kRules}, const firewall::testing::PolicyOptions& options = {}) {
  Context c = contextFor(codec, debug, rules, options);
  auto out = filterRepodataDecoding(text, "main", c.ctx);
  return traceOf(c, out ? std::optional<std::string>(std::move(*out)) : std::nullopt);
}

Trace copying(const std::string& text, const jsoncodec::Codec& codec, bool debug,
              const std::vector<std::string>& rules = {kRules}, const firewall::testing::PolicyOptions& options = {}) {
  Context c = contextFor(codec, debug, rules, options);
  return traceOf(c, spliceRepodata(text, "main", c.ctx));
}

// The copying filter reading text while it is still being written, step
// bytes at a time, into a buffer whose bytes not written yet are no text
// (0xFF), waiting for ahead bytes past each record; after stop bytes no
// more come.
Trace arriving(const std::string& text, const jsoncodec::Codec& codec, bool debug, size_t step, size_t ahead,
               size_t stop = std::string::npos) {
  Context c = contextFor(codec, debug);
  std::string buf(text.size(), '\xff');
  size_t there = 0;
  const size_t last = std::min(stop, text.size());
  auto arrived = [&](size_t want) {
    EXPECT_LE(want, text.size());
    while (there < want && there < last) {
      const size_t n = std::min(step, last - there);
      std::memcpy(buf.data() + there, text.data() + there, n);
      there += n;
    }
    return there;
  };
  SplicedRepodata s;
  std::optional<std::string> out;
  if (s.Read(buf, &codec, arrived, ahead)) {
    s.Filter("main", c.ctx);
    out = s.Output();
  }
  return traceOf(c, out);
}

enum class Expect { kCopied, kLeft, kAny };

// Compares the two filters on one document under both codecs and both
// logging levels; returns how often the copying one answered.
int compare(const std::string& text, Expect expect) {
  int answered = 0;
  for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
    for (bool debug : {false, true}) {
      SCOPED_TRACE(std::string(codec->Name()) + (debug ? " debug: " : ": ") + text);
      Trace fast = copying(text, *codec, debug);
      // Read as it arrives, the same (the scan does not depend on the
      // logging level).
      struct Arrival {
        size_t step, ahead;
      };
      for (Arrival a : {Arrival{1, 1}, Arrival{3, 8}, Arrival{64, 1}, Arrival{5, 4096}}) {
        if (debug) break;
        Trace late = arriving(text, *codec, debug, a.step, a.ahead);
        EXPECT_EQ(late.out, fast.out) << "arriving " << a.step << " bytes at a time, " << a.ahead << " ahead";
        EXPECT_EQ(late.decisions, fast.decisions);
        EXPECT_EQ(late.counts, fast.counts);
        EXPECT_EQ(late.warnings, fast.warnings);
      }
      // A document whose writing stops short is not read.
      if (!text.empty() && !debug) EXPECT_FALSE(arriving(text, *codec, debug, 2, 4, text.size() - 1).out);
      if (expect == Expect::kCopied) EXPECT_TRUE(fast.out) << "left to the decoding filter";
      if (expect == Expect::kLeft) {
        EXPECT_FALSE(fast.out) << *fast.out;
        // Nothing asked of the rules before leaving it.
        EXPECT_EQ(fast.decisions + fast.counts + fast.warnings, "");
      }
      if (!fast.out) continue;
      ++answered;
      Trace slow = decoding(text, *codec, debug);
      EXPECT_TRUE(slow.out) << "answered a document the decoding filter refuses";
      if (!slow.out) continue;
      EXPECT_EQ(*fast.out, *slow.out);
      EXPECT_EQ(fast.decisions, slow.decisions);
      EXPECT_EQ(fast.counts, slow.counts);
      EXPECT_EQ(fast.warnings, slow.warnings);
    }
  }
  return answered;
}

TEST(CondaSplice, HostileIndexesAgreeWithTheDecodingFilter) {
  struct Case {
    std::string text;
    Expect expect;
  };
  const std::vector<Case> cases = {
      // Copied: spacing, members out of order, escapes in values, both maps,
      // records that are not objects or name no package, huge numbers.
      {" {\n \"z\" : [1, {\"a\":\"}{]\\\"\"}],\t\"packages\" : {"
       "\"b-1-0.tar.bz2\" : {\"version\":\"1\",\"name\":\"b\",\"x\":{\"y\":[[[]]],\"a\":{}}},"
       "\"a-1-0.tar.bz2\":{\"name\":\"a\",\"version\":\"1\",\"s\":\"\\u00e9\\/\\ud800x\\uDBFF\\uDFFF\"},"
       "\"c-9-0.tar.bz2\":{\"version\":\"9\",\"n\":12345678901234567890123456789e-400},"
       "\"numpy-1.20.0-0.tar.bz2\":{}, \"x.conda\":{}, \"e-1-0.conda\":[1,2], \"f-2-0.conda\":null"
       "} , \"packages.conda\":{\"d-1-0.conda\":{\"name\":\"d\"},\"g-1-0.conda\":{\"name\":7,\"version\":{}}},"
       " \"a\":null, \"info\":{\"subdir\":\"noarch\",\"k\":-0.5E+5}}\n",
       Expect::kCopied},
      {R"({"packages":{"b-1-0.conda":{"name":"\u0062","version":"1"},"q-1-0.conda":{"name":"q","version":"\u2028"}}})",
       Expect::kCopied},
      {"{\"packages\":{\"a-1-0.conda\":{\"s\":\"line\xe2\x80\xa8sep\xe2\x80\xa9 \xe2\x82\xac\"}}}", Expect::kCopied},
      {R"({"packages":{},"packages.conda":{},"info":{}})", Expect::kCopied},
      {R"({})", Expect::kCopied},
      // The same file name's parts asked about twice (both maps), and two
      // builds of one version.
      {R"({"packages":{"b-1-x.tar.bz2":{},"b-1-y.tar.bz2":{"name":"b","version":"1"}},"packages.conda":{"b-1-x.conda":{},"c-1-0.conda":{},"c-9-0.conda":{"build":"0"},"c-9-1.conda":{}}})",
       Expect::kCopied},
      // Left to the decoding filter: escapes in keys, at any level.
      {R"({"packages":{"\u0062-1-0.conda":{"name":"b","version":"1"}}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":{"n\u0061me":"b","version":"1"}}})", Expect::kLeft},
      {R"({"p\u0061ckages":{"b-1-0.conda":{}}})", Expect::kLeft},
      {"{\"packages\":{\"a\xe2\x80\xa8-1-0.conda\":{}}}", Expect::kLeft},
      // Repeated keys: the later value wins, at the later place.
      {R"({"packages":{"b-1-0.conda":{},"a-1-0.conda":{},"b-1-0.conda":{"name":"x"}}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":{"name":"b","name":"a","version":"1"}}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":{}},"packages":{"b-1-0.conda":{}}})", Expect::kLeft},
      {R"({"info":1,"packages":{},"info":2})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":{"x":{"k":1,"k":2}}}})", Expect::kLeft},
      // Package maps of another kind.
      {R"({"packages":[]})", Expect::kLeft},
      {R"({"packages.conda":"x"})", Expect::kLeft},
      {R"({"packages":null,"packages.conda":{}})", Expect::kLeft},
      // Not an index, or not JSON.
      {"[]", Expect::kLeft},
      {"null", Expect::kLeft},
      {"", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":{"name":tru}}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":{},}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":01}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":1.}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":"\x"}})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":"\u12G4"}})", Expect::kLeft},
      {"{\"packages\":{\"a-1-0.conda\":\"tab\there\"}}", Expect::kLeft},
      {R"({"packages":{}} {})", Expect::kLeft},
      {R"({"packages":{"a-1-0.conda":[1,{"x":]}})", Expect::kLeft},
      // Bad UTF-8, in a record and in a name.
      {"{\"packages\":{\"a-1-0.conda\":{\"name\":\"\xff\"}}}", Expect::kLeft},
      {"{\"packages\":{\"a\xc3-1-0.conda\":{}}}", Expect::kLeft},
      {"{\"info\":\"\xed\xa0\x80\"}", Expect::kLeft},
  };
  for (const auto& c : cases) compare(c.text, c.expect);
  // An index that ends just where the bytes written so far end, with more
  // after it that no index may have.
  std::string whole = R"({"packages":{"a-1-0.conda":{"name":"a","version":"1","x":""}}})";
  whole.insert(whole.size() - 4, 64 - whole.size(), 'p');
  compare(whole, Expect::kCopied);
  compare(whole + " {}", Expect::kLeft);
}

// An index read as it arrives, its window ending at every byte of
// characters of two, three and four bytes (and of a U+2028 the writer
// escapes) in its records: the same answer as read whole.
TEST(CondaSplice, CharactersCutWhereTheBytesSoFarEndAreReadWhole) {
  std::string text = R"({"packages":{)";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) text += ',';
    text += "\"a-" + std::to_string(i) + "-0.conda\":{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\"}";
  }
  text += "}}";
  for (const jsoncodec::Codec* codec : {&jsoncodec::Jsonmap(), &jsoncodec::Stdjson()}) {
    Trace fast = copying(text, *codec, false);
    ASSERT_TRUE(fast.out);
    for (size_t ahead = 1; ahead <= 48; ++ahead) {
      for (size_t step : {1, 2}) {
        Trace late = arriving(text, *codec, false, step, ahead);
        EXPECT_EQ(late.out, fast.out) << codec->Name() << ": " << step << " bytes at a time, " << ahead << " ahead";
      }
    }
  }
}

// Lists of dependencies, read 64 bytes a step from their first string where
// they are lists of plain strings: one unlike the others (an escape, a
// character the writer escapes, a bracket or a comma in a string, spacing,
// another kind of value) and the end of the list put at every place against
// those steps, and strings that cross them; lists that do not end as a list
// does are refused.
TEST(CondaSplice, ListsOfPlainStringsAgreeWithTheDecodingFilter) {
  const std::vector<std::string> odd = {
      R"("")",          R"("a]b,c\"d")", R"("\u0041")",   R"("q\"")",   "\"\xe2\x82\xac\"", "\"\xe2\x80\xa8\"",
      "1",              "[]",            "{}",            " \"s\"",     "\"s\" ",         "\"tab\there\"",
      R"("x","y")",     "\"\xc3\xa9\xf0\x9f\x98\x80\"",   R"("`~!@#$%^&*()_+{}|:<>?")",
      R"(",")",          R"("]")",         R"(",",",","]","]")",
  };
  std::vector<std::string> items;
  for (int i = 0; i < 12; ++i) items.push_back("\"pkg-" + std::to_string(i * 7919) + " >=1.0,<2\"");
  // The first string's length moves everything after it against the steps.
  auto record = [&](size_t pad, std::vector<std::string> list, const std::string& end = "") {
    list.insert(list.begin(), "\"" + std::string(pad, 'p') + "\"");
    std::string text = R"({"packages":{"a-1-0.conda":{"name":"a","version":"1","depends":[)";
    for (size_t i = 0; i < list.size(); ++i) text += (i > 0 ? "," : "") + list[i];
    return text + end + R"(],"z":1}}})";
  };
  // Both filters under both codecs give the same answer; whether the
  // copying one answered.
  Context contexts[] = {contextFor(jsoncodec::Jsonmap(), false), contextFor(jsoncodec::Stdjson(), false)};
  auto agree = [&](const std::string& text) {
    bool answered = false;
    for (Context& c : contexts) {
      SCOPED_TRACE(std::string(c.ctx.JSONCodec->Name()) + ": " + text);
      auto fast = spliceRepodata(text, "main", c.ctx);
      if (!fast) continue;
      answered = true;
      auto slow = filterRepodataDecoding(text, "main", c.ctx);
      EXPECT_TRUE(slow) << "answered a document the decoding filter refuses";
      if (slow) EXPECT_EQ(*fast, *slow);
    }
    return answered;
  };
  for (size_t pad = 0; pad < 64; ++pad) {
    SCOPED_TRACE(pad);
    EXPECT_TRUE(agree(record(pad, items)));
    EXPECT_TRUE(agree(record(pad, items, " ")));
    std::vector<std::string> longer = items;
    longer[3] = "\"" + std::string(150, 'l') + "\"";
    EXPECT_TRUE(agree(record(pad, longer)));
    for (size_t at : {size_t{0}, size_t{5}, items.size()}) {
      for (const std::string& o : odd) {
        std::vector<std::string> with = items;
        with.insert(with.begin() + static_cast<long>(at), o);
        // Only the tab is no JSON.
        EXPECT_EQ(agree(record(pad, with)), o.find('\t') == std::string::npos) << o;
      }
    }
    for (const std::string& end : {std::string(","), std::string("]"), std::string("}"), std::string(R"( "b")")}) {
      EXPECT_FALSE(agree(record(pad, items, end)));
    }
  }
}

// Records with the keys of the record before them, in its order, are read
// by that record's shape: a value of another kind, spacing, an escape or a
// different, extra or missing key at each member of the one between two
// such records, and damaged copies of an index of them, answer as the
// decoding filter does. Names b (denied) and d (hidden), and file names
// whose parts are neither a record's name nor its version, show a name or a
// version taken from the wrong place.
TEST(CondaSplice, RecordsWithTheKeysOfAnEarlierOneAgreeWithTheDecodingFilter) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"version", R"("1")"}, {"depends", R"(["x >=1","y"])"}, {"name", R"("a")"},
      {"size", "12"},        {"arch", "null"},                {"build", R"("0")"},
  };
  auto record = [&](const std::string& file, size_t at, const std::string& member) {
    std::string r = "\"" + file + "\":{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) r += ",";
      r += i == at ? member : "\"" + members[i].first + "\":" + members[i].second;
    }
    return r + "}";
  };
  auto index = [&](const std::string& between) {
    return R"({"packages":{)" + record("f-7-0.conda", members.size(), "") + "," + between + "," +
           record("f-7-2.conda", members.size(), "") + R"(},"packages.conda":{)" + record("f-7-3.conda", 0, R"("version":"2")") +
           "}}";
  };
  const std::vector<std::string> values = {
      R"("b")",       R"("d")",      R"("9")",     R"("")",        R"("\u0062")",  "\"\xe2\x80\xa8\"", R"({})",
      R"({"b":1,"a":2})", R"([])",   R"([1])",     R"(["b","a"])", R"([ "x"])",    R"(["x" ])",      " \"b\"",
      "\"b\" ",       "1.5e3",       "-0",         "01",           "1.",          "true",           "false",
      "nul",          "\"tab\there\"", R"("b",)",  R"("b"})",      R"("b)",       "",               R"(["x")",
  };
  int answered = 0, cases = 0;
  for (size_t at = 0; at < members.size(); ++at) {
    const std::string& key = members[at].first;
    for (const std::string& v : values) {
      ++cases;
      answered += compare(index(record("f-7-1.conda", at, "\"" + key + "\":" + v)), Expect::kAny) > 0;
    }
    // Another key, a key written with an escape, spacing about the colon, a
    // repeated key, a member more or less.
    for (const std::string& m :
         {"\"" + key + "x\":1", "\"\\u0061" + key + "\":1", "\"" + key + "\" :" + members[at].second,
          "\"" + key + "\": " + members[at].second, "\"" + members[(at + 1) % members.size()].first + "\":1",
          members[at].first == "name" ? std::string(R"("name":"b","name":"b")") : "\"" + key + "\":1,\"more\":2",
          std::string(R"("only":1)")}) {
      ++cases;
      answered += compare(index(record("f-7-1.conda", at, m)), Expect::kAny) > 0;
    }
  }
  // Most variants are JSON, and the comparison must mean something.
  EXPECT_GT(answered, cases / 2);

  std::string seed = index(record("f-7-1.conda", 2, R"("name":"d")"));
  uint64_t x = 2463534242ull;
  auto next = [&](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<size_t>(x % n);
  };
  const std::string noise = "{}[],:\"\\ 0a-\xe2";
  for (int round = 0; round < 120; ++round) {
    std::string text = seed;
    const size_t at = next(text.size());
    switch (next(3)) {
      case 0: text[at] = noise[next(noise.size())]; break;
      case 1: text.erase(at, 1); break;
      default: text.insert(at, text.substr(at, next(8))); break;
    }
    compare(text, Expect::kAny);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(CondaSplice, DeepNestingIsLeftToTheDecodingFilter) {
  // Deep but well within the bounds is copied; near or past the decoder's
  // bound is the decoding filter's (which reads a record one level
  // shallower than the index does).
  for (int depth : {50, 950, 998, 999, 1000, 1200}) {
    SCOPED_TRACE(depth);
    std::string v = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    compare(R"({"packages":{"a-1-0.conda":{"x":)" + v + "}}}", depth < 800 ? Expect::kCopied : Expect::kLeft);
    compare(R"({"info":)" + v + "}", depth < 800 ? Expect::kCopied : Expect::kLeft);
  }
}

// Damaged copies of an index: every one the copying filter answers, the
// decoding one answers alike.
TEST(CondaSplice, DamagedIndexesAgreeWithTheDecodingFilter) {
  const std::string seed = R"({"info":{"subdir":"linux-64","n":[1,2.5e3,-0,true,false,null]},)"
                           R"("packages":{"b-1-0.tar.bz2":{"name":"b","version":"1","depends":["x >=1"]},)"
                           R"("a-2-0.tar.bz2":{"version":"2","s":"q\"}\\u00e9","build":"0"},"zz":{"name":"zz"},)"
                           R"("c-9-0.tar.bz2":{"version":"9","name":"c"},"c-9-1.tar.bz2":{"name":"c","version":"9"}},)"
                           R"("packages.conda":{"d-3-0.conda":{"name":"d","version":"3"}},"removed":["d"]})";
  const std::string noise = "{}[],:\"\\ \n0a-\x80\xe2";
  uint64_t x = 88172645463325252ull;
  auto next = [&](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<size_t>(x % n);
  };
  int answered = 0;
  for (int round = 0; round < 600; ++round) {
    std::string text = seed;
    for (int k = 0, edits = 1 + static_cast<int>(next(3)); k < edits; ++k) {
      size_t at = next(text.size());
      switch (next(4)) {
        case 0: text[at] = noise[next(noise.size())]; break;
        case 1: text.erase(at, 1); break;
        case 2: text.insert(at, text.substr(at, next(12))); break;
        default: text.resize(at); break;
      }
      if (text.empty()) break;
    }
    answered += compare(text, Expect::kAny);
    if (testing::Test::HasFatalFailure()) return;
  }
  // The damage must leave some documents whole for the comparison to mean anything.
  EXPECT_GT(answered, 150);
}

// The copying filter decides every version of a name by its first where
// the engine answers that no rule tells the versions apart; the decoding
// filter asks about each version. Under each rule shape, both must drop the
// same records and leave the same decisions and counts behind.
TEST(CondaSplice, VersionsShareAVerdictOnlyWhereNoRuleTellsThemApart) {
  auto rule = [](const std::string& id, int priority, const std::string& decision, const std::string& match,
                 const std::string& extra = "") {
    return "  - id: " + id + "\n    priority: " + std::to_string(priority) + "\n    " + decision + "\n    match:\n" +
           match + extra;
  };
  auto rs = [](const std::string& rules) { return "id: rs\nrules:\n" + rules; };
  const std::string a = "      - purl: pkg:conda/main/a\n";
  const std::string a15 = "      - type: conda\n        namespace: main\n        name: a\n        version: 'vers:conda/>=1.5'\n";
  const std::string a2 = "      - purl: pkg:conda/main/a@2.0\n";
  firewall::testing::PolicyOptions disabled;
  disabled.disabled = {model::RuleRef{{"rs", 0}, "r", 0}};
  struct Shape {
    std::string name;
    std::vector<std::string> rules;
    firewall::testing::PolicyOptions options = {};
  };
  const std::vector<Shape> shapes = {
      {"none", {}},
      {"a whole name", {rs(rule("r", 5, "action: deny", a))}},
      {"one version", {rs(rule("r", 5, "action: deny", a2))}},
      {"a range", {rs(rule("r", 5, "action: deny", a15))}},
      {"a range under a severity", {rs(rule("r", 5, "severity: 5", a15))}},
      {"an allow of one version over the whole name",
       {rs(rule("r", 9, "action: allow", a2) + rule("d", 5, "action: deny", a))}},
      {"a deny of one version over an allow of the whole name",
       {rs(rule("r", 9, "action: deny", a2) + rule("d", 5, "action: allow", a))}},
      {"an exclude of one version", {rs(rule("r", 5, "action: deny", a, "    exclude:\n" + a2))}},
      {"a glob with a range",
       {rs(rule("r", 5, "action: hide", "      - type: conda\n        namespace: '*'\n        name: '?'\n        version: 'vers:conda/<2'\n"))}},
      {"a name in other letters", {rs(rule("r", 5, "action: deny", "      - purl: pkg:conda/main/A@1.0\n"))}},
      {"a range of another channel",
       {rs(rule("r", 5, "action: deny", "      - type: conda\n        namespace: other\n        name: a\n"
                                        "        version: 'vers:conda/>=1.5'\n"))}},
      {"a disabled range", {rs(rule("r", 5, "action: deny", a15, "    disabled: true\n"))}},
      {"a range the policy disables", {rs(rule("r", 5, "action: deny", a15))}, disabled},
      {"a range of another registry", {"id: rs\nvirtual_registries:\n  - name: other\nrules:\n" +
                                       rule("r", 5, "action: deny", a15)}},
      {"a range of this registry", {"id: rs\nvirtual_registries:\n  - name: reg\nrules:\n" +
                                    rule("r", 5, "action: deny", a15)}},
  };
  // Names a and b, their versions apart and side by side, versions the
  // package URL must escape, two builds of one version.
  std::string doc = R"({"packages":{)";
  const std::vector<std::string> versions = {"1.0", "2.0", "1.5", "0.1", "1.0+local", "1@2?x#y%z", "2.0.0rc1", "10"};
  int n = 0;
  for (const std::string name : {"a", "b", "a"}) {
    for (const auto& v : versions) {
      for (int build = 0; build < 2; ++build) {
        doc += (n > 0 ? "," : "");
        ++n;
        doc += std::string("\"") + name + "-" + std::to_string(n) + "-" + std::to_string(build) +
               R"(.conda":{"name":")" + name + R"(","version":")" + v + R"("})";
      }
    }
  }
  doc += "}}";
  int dropped = 0;
  size_t whole = 0;  // the answer when nothing is dropped
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Trace fast = copying(doc, jsoncodec::Stdjson(), false, shape.rules, shape.options);
    Trace slow = decoding(doc, jsoncodec::Stdjson(), false, shape.rules, shape.options);
    ASSERT_TRUE(fast.out);
    ASSERT_TRUE(slow.out);
    EXPECT_EQ(*fast.out, *slow.out);
    EXPECT_EQ(fast.decisions, slow.decisions);
    EXPECT_EQ(fast.counts, slow.counts);
    EXPECT_EQ(fast.warnings, slow.warnings);
    if (shape.rules.empty()) whole = fast.out->size();
    if (fast.out->size() < whole) ++dropped;
  }
  // Most shapes drop something, so that the comparison means something.
  EXPECT_GE(dropped, 10);
}

TEST(CondaSplice, FilterAnswersWhatEitherPathWrites) {
  Context c = contextFor(jsoncodec::Stdjson(), false);
  // Copied.
  auto out = filterRepodata(R"({"packages":{"b-1-0.conda":{},"a-1-0.conda":{"z":1,"y":2}}})", "main", c.ctx);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"packages":{"a-1-0.conda":{"y":2,"z":1}}})");
  // Left to the decoding filter, which keeps the later of two records.
  out = filterRepodata(R"({"packages":{"a-1-0.conda":{"v":1},"a-1-0.conda":{"v":2}}})", "main", c.ctx);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"packages":{"a-1-0.conda":{"v":2}}})");
  // Refused by it.
  EXPECT_FALSE(filterRepodata(R"({"packages":[]})", "main", c.ctx));
  EXPECT_FALSE(filterRepodata("{\"packages\":{\"a-1-0.conda\":\"\xff\"}}", "main", c.ctx));
}

}  // namespace
}  // namespace harbell::sentrel::conda
