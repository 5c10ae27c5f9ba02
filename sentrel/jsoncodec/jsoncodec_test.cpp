/*
 * Checks the two codecs, the string and number writer and the plain-run scanner. Most tests follow
 * one path: text is decoded, read or edited through Object views, encoded, and compared with an
 * exact expected text or with a part of an error message. One test instead runs a large corpus
 * through Encode and through a second, member-by-member writer, which must agree, and uses the
 * view API as a third opinion. That corpus is partly read from JSON files found relative to the
 * working directory. The scanner is tested directly on raw buffers, byte by byte.
 */
#include "sentrel/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sentrel/jsoncodec/escapes.h"
#include "sentrel/jsoncodec/storage.h"
#include "sentrel/jsoncodec/writer.h"

namespace harbell::sentrel::jsoncodec {
namespace {

// Failures come back as text starting with "error: ", so a refused input shows up in the caller's
// comparison as a readable mismatch instead of a dereferenced empty result.
std::string roundtrip(const Codec& c, std::string_view in) {
  auto obj = c.Decode(in);
  if (!obj) return "error: " + obj.error().message();
  auto out = c.Encode(*obj);
  if (!out) return "error: " + out.error().message();
  return *out;
}

// Each input has two expected texts, because the codecs differ only in member order: {"b":1,"a":2}
// stays as it is in one and becomes {"a":2,"b":1} in the other.
TEST(JsonCodecTest, RoundTripsThroughBothCodecs) {
  struct Case {
    std::string in;
    std::string keep;    // order-keeping codec
    std::string sorted;  // plain codec
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
      {" { } ", "{}", "{}"},
      // Numbers keep their literal text, integers beyond 2^53 included.
      {R"({"n":9007199254740993,"f":1.50,"o":1.0,"e":1e21,"m":-0,"big":123456789012345678901234567890})",
       R"({"n":9007199254740993,"f":1.50,"o":1.0,"e":1e21,"m":-0,"big":123456789012345678901234567890})",
       R"({"big":123456789012345678901234567890,"e":1e21,"f":1.50,"m":-0,"n":9007199254740993,"o":1.0})"},
      // A repeated key keeps the later value at the later place.
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})", R"({"a":3,"b":2})"},
      // Escapes: HTML characters stay; the canonical escapes are written.
      {R"({"s":"<a href=\"x\">&amp;\u003c\/ \u2028 \u00e9 \u0001 \t"})",
       "{\"s\":\"<a href=\\\"x\\\">&amp;</ \\u2028 \xc3\xa9 \\u0001 \\t\"}",
       "{\"s\":\"<a href=\\\"x\\\">&amp;</ \\u2028 \xc3\xa9 \\u0001 \\t\"}"},
      // A raw U+2029 in the input is written escaped.
      {"{\"s\":\"x\xe2\x80\xa9y\"}", R"({"s":"x\u2029y"})", R"({"s":"x\u2029y"})"},
      // Lone surrogates become U+FFFD; a pair becomes one character.
      {R"({"s":"\ud800 \udc00 \ud83d\ude00"})", "{\"s\":\"\xef\xbf\xbd \xef\xbf\xbd \xf0\x9f\x98\x80\"}",
       "{\"s\":\"\xef\xbf\xbd \xef\xbf\xbd \xf0\x9f\x98\x80\"}"},
      {R"({"l":[1,[2,{"z":true,"y":null}],"x"],"k":false})", R"({"l":[1,[2,{"z":true,"y":null}],"x"],"k":false})",
       R"({"k":false,"l":[1,[2,{"y":null,"z":true}],"x"]})"},
      // Escaped keys sort by their decoded bytes.
      {R"({"\u0062":1,"a":2,"\u00e9":3})", "{\"b\":1,\"a\":2,\"\xc3\xa9\":3}", "{\"a\":2,\"b\":1,\"\xc3\xa9\":3}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(Jsonmap(), c.in), c.keep) << c.in;
    EXPECT_EQ(roundtrip(Stdjson(), c.in), c.sorted) << c.in;
  }
}

// Both codecs must refuse every row. Their wording differs only where the top level is not an
// object; syntax errors share the same fragment.
TEST(JsonCodecTest, RefusesMalformedInput) {
  struct Case {
    // A std::string and not a C string, since one row holds a zero byte: it is built with an
    // explicit length of 9, without which the text would end at that byte.
    std::string in;
    std::string keep_error;   // substring of the order-keeping codec's error
    std::string plain_error;  // substring of the plain codec's error
  };
  const std::vector<Case> cases = {
      {"[1,2]", "expected '{'", "cannot unmarshal array"},
      {"\"x\"", "expected '{'", "cannot unmarshal string"},
      {"{\"a\":1} x", "after top-level value", "after top-level value"},
      {"{\"a\":1}{}", "after top-level value", "after top-level value"},
      {"{\"a\":1", "unexpected end", "unexpected end"},
      {"{\"a\" 1}", "after object key", "after object key"},
      {"{\"a\":01}", "after object key:value pair", "after object key:value pair"},
      {"{\"a\":1.}", "after decimal point", "after decimal point"},
      {"{\"a\":1e}", "in exponent", "in exponent"},
      {"{\"a\":-}", "in numeric literal", "in numeric literal"},
      {"{\"a\":tru}", "in literal true", "in literal true"},
      {"{\"a\":\"\\x\"}", "in string escape code", "in string escape code"},
      {"{\"a\":\"\\u12\"}", "hexadecimal character escape", "hexadecimal character escape"},
      {"{\"a\":\"x\ny\"}", "in string literal", "in string literal"},
      {std::string("{\"a\":\"\xff\"}"), "invalid UTF-8", "invalid UTF-8"},
      {std::string("{\"a\":\"x\0\"}", 9), "in string literal", "in string literal"},
      {"{\"a\":[1,]}", "looking for beginning of value", "looking for beginning of value"},
      {"{,}", "looking for beginning of object key", "looking for beginning of object key"},
      {"", "unexpected end", "unexpected end"},
      {std::string(500, '[') + std::string(500, ']'), "expected '{'", "cannot unmarshal"},
      {"{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}", "exceeded max depth", "exceeded max depth"},
  };
  // Only a fragment of the message is matched, so text around it may change without touching the
  // table. The 500 brackets stay inside the depth bound and fail on the kind of the top level; the
  // 2000 nested under a key fail on depth.
  for (const auto& c : cases) {
    auto a = Jsonmap().Decode(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_NE(a.error().message().find(c.keep_error), std::string::npos) << c.in << " -> " << a.error().message();
    auto b = Stdjson().Decode(c.in);
    ASSERT_FALSE(b) << c.in;
    EXPECT_NE(b.error().message().find(c.plain_error), std::string::npos) << c.in << " -> " << b.error().message();
  }
}

// The brackets are never closed, yet the depth error is expected and not an unexpected end,
// because the bound is passed before the input runs out.
TEST(JsonCodecTest, TopLevelArrayTooDeepIsMalformedFirst) {
  // Malformed input is reported as such before the top-level kind is checked.
  auto r = Jsonmap().Decode(std::string(2000, '['));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exceeded max depth"), std::string::npos) << r.error().message();
}

// The literal null gives a usable result with no members: reads find nothing, Set has no effect,
// and encoding gives null again. The order-keeping codec refuses the same input.
TEST(JsonCodecTest, PlainCodecReadsNullAsObjectWithoutStorage) {
  auto obj = Stdjson().Decode("null");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->Len(), 0u);
  EXPECT_FALSE(obj->Get("a"));
  obj->Set("a", 1);  // must not crash
  EXPECT_EQ(*Stdjson().Encode(*obj), "null");
  EXPECT_FALSE(Jsonmap().Decode("null"));
}

// Replacing a leaves it first, but deleting and then setting it puts it after c, as a new key.
// Deleting an absent key must change nothing, so the length is 2 and not 1.
TEST(JsonCodecTest, SetKeepsPlaceAndDeleteMovesToEnd) {
  auto obj = *Jsonmap().Decode(R"({"a":1,"b":2,"c":3})");
  obj.Set("a", "x");
  EXPECT_EQ(*Jsonmap().Encode(obj), R"({"a":"x","b":2,"c":3})");
  obj.Delete("a");
  obj.Delete("missing");
  EXPECT_EQ(obj.Len(), 2u);
  // The key was deleted above, so this is an insertion at the end: b, c, a, and then d.
  obj.Set("a", Value(2.5));
  obj.Set("d", nullptr);
  EXPECT_EQ(*Jsonmap().Encode(obj), R"({"b":2,"c":3,"a":2.5,"d":null})");
  // A member holding null must be told apart from an absent one: Get returns a value here, and
  // that value is null.
  auto d = obj.Get("d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_null());
}

TEST(JsonCodecTest, LargeObjectsKeepLookupsConsistent) {
  // Past the linear-scan size a hash index serves lookups; deleting and
  // re-adding keys must keep it in step with the members.
  std::string in = "{";
  // Builds "k0":0,"k1":1 and so on up to k99; the comma is left out only before the first member.
  for (int i = 0; i < 100; ++i) in += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  in += ",\"k5\":\"dup\"}";
  for (const Codec* c : {&Jsonmap(), &Stdjson()}) {
    auto obj = *c->Decode(in);
    // The text has 101 members, but k5 occurs twice, so 100 remain and the later value wins.
    EXPECT_EQ(obj.Len(), 100u);
    EXPECT_EQ(obj.Get("k5")->as_string(), "dup");
    obj.Delete("k7");
    EXPECT_FALSE(obj.Get("k7"));
    obj.Set("k7", "back");
    obj.Set("k200", true);
    EXPECT_EQ(obj.Get("k7")->as_string(), "back");
    EXPECT_TRUE(obj.Get("k200")->as_bool());
    // 100 members, less the deleted k7, plus k7 again and k200, make 101.
    EXPECT_EQ(obj.Len(), 101u);
    auto out = *c->Encode(obj);
    auto again = *c->Decode(out);
    EXPECT_EQ(again.Len(), 101u);
    EXPECT_EQ(again.Get("k99")->number_text(), "99");
  }
  auto obj = *Jsonmap().Decode(in);
  obj.Delete("k7");
  obj.Set("k7", 7);
  std::string out = *Jsonmap().Encode(obj);
  // The tail ,"k7":7} is exactly 8 characters long. It shows the re-added key after the repeated
  // k5, which was last when the text was read.
  EXPECT_EQ(out.substr(out.size() - 8), ",\"k7\":7}");
}

// Separates the two kinds of sharing: the change to tarball needs no Set on the parent, while
// push_back and the replaced element stay in the local list until it is stored.
TEST(JsonCodecTest, NestedViewsShareStorageListsDoNot) {
  for (const Codec* c : {&Jsonmap(), &Stdjson()}) {
    auto obj = *c->Decode(R"({"dist":{"tarball":"a"},"list":[{"x":1},2]})");
    auto dist = obj.Get("dist")->as_object();
    dist.Set("tarball", "b");
    auto list = obj.Get("list")->as_list();
    list.push_back(3);
    list[1] = "changed";
    // A list element that is an object is a view: changes to it show.
    list[0].as_object().Set("x", 5);
    EXPECT_EQ(*c->Encode(obj), R"({"dist":{"tarball":"b"},"list":[{"x":5},2]})");
    // Only now do "changed" and 3 reach the document. The element with x was already 5 there,
    // because the copied list held a view of the same object.
    obj.Set("list", list);
    EXPECT_EQ(*c->Encode(obj), R"({"dist":{"tarball":"b"},"list":[{"x":5},"changed",3]})");
  }
}

TEST(JsonCodecTest, EditsShowAtEveryDepth) {
  // Small objects far down are read again when used: what is read, set and
  // deleted there must be what the document holds and writes.
  for (int depth = 1; depth <= 6; ++depth) {
    for (bool viaList : {false, true}) {
      std::string open, close;
      for (int i = 0; i < depth; ++i) {
        open += R"({"a":)";
        close += "}";
      }
      std::string in = open + R"({"y":2,"x":1})" + close;
      if (viaList) in = R"({"l":[)" + in + "]}";
      // One expected text serves both codecs, since x and z are already in ascending order and
      // each outer level has a single key. The input has y before x, which the plain codec could
      // not write unchanged.
      std::string want = open + R"({"x":5,"z":[true]})" + close;
      if (viaList) want = R"({"l":[)" + want + "]}";
      for (const Codec* c : {&Jsonmap(), &Stdjson()}) {
        auto root = c->Decode(in);
        ASSERT_TRUE(root) << in;
        // The view is copied out of a temporary list. That is enough to edit the document, because
        // the copy refers to the same storage as the list element.
        Object at = viaList ? root->Get("l")->as_list()[0].as_object() : *root;
        for (int i = 0; i < depth; ++i) at = at.Get("a")->as_object();
        EXPECT_EQ(at.Len(), 2u);
        EXPECT_EQ(at.Get("y")->number_text(), "2");
        at.Delete("y");
        at.Set("x", 5);
        at.Set("z", List{Value(true)});
        EXPECT_EQ(at.Get("x")->number_text(), "5");
        EXPECT_EQ(at.Len(), 2u);
        // Encoding starts from the root, not from the edited view, so an edit that stayed local to
        // the view would be caught here.
        EXPECT_EQ(*c->Encode(*root), want) << c->Name() << " depth " << depth << " list " << viaList;
      }
    }
  }
}

// Deleting the member being visited must neither end the walk nor skip its neighbour: c is still
// seen after b is gone. The second walk checks that returning false stops after the first member.
TEST(JsonCodecTest, DeleteDuringAllContinuesWithNextMember) {
  auto obj = *Jsonmap().Decode(R"({"a":1,"b":2,"c":3})");
  std::vector<std::string> seen;
  obj.All([&](std::string_view k, const Value&) {
    seen.emplace_back(k);
    if (k == "b") obj.Delete("b");
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*Jsonmap().Encode(obj), R"({"a":1,"c":3})");
  seen.clear();
  obj.All([&](std::string_view k, const Value&) {
    seen.emplace_back(k);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
}

TEST(JsonCodecTest, EncodeRefusesTheOtherCodecsObjects) {
  auto keep = *Jsonmap().Decode(R"({"a":1})");
  auto plain = *Stdjson().Decode(R"({"a":1})");
  auto r = Stdjson().Encode(keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json codec mismatch: stdjson codec cannot encode jsonmap object");
  r = Jsonmap().Encode(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json codec mismatch: jsonmap codec cannot encode stdjson object");
  // An object without storage has no codec to match, so this codec refuses it, whereas the plain
  // codec writes the one it reads from null as null.
  EXPECT_FALSE(Jsonmap().Encode(Object()));
}

TEST(JsonCodecTest, ObjectsFromAnotherDocumentAreCopied) {
  auto a = *Jsonmap().Decode(R"({"a":1})");
  {
    auto b = *Jsonmap().Decode(R"({"inner":{"s":"text","n":[1,{"m":2}]}})");
    // The inner object arrives as a view onto b's document. It holds a string, a list and an
    // object inside that list, so the copy has to go through every level.
    a.Set("b", *b.Get("inner"));
  }  // b's document is gone; a must not refer to it
  EXPECT_EQ(*Jsonmap().Encode(a), R"({"a":1,"b":{"s":"text","n":[1,{"m":2}]}})");
}

// The inner object gets its own ancestor as a member, so a walk over the tree would never end. Set
// accepts this; it is Encode that stops, at the depth bound, and returns an error.
TEST(JsonCodecTest, CyclesAreRefusedNotFollowed) {
  auto a = *Jsonmap().Decode(R"({"a":{}})");
  auto inner = a.Get("a")->as_object();
  inner.Set("up", a);
  auto r = Jsonmap().Encode(a);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("max depth"), std::string::npos);
}

// Values built in code take a different route from parsed ones: doubles are formatted in shortest
// form (3.0 gives 3, 1e21 gives 1e+21), while the int64 above 2^53 keeps all its digits because it
// never becomes a double.
TEST(JsonCodecTest, ValuesSetByHandlers) {
  auto obj = *Stdjson().Decode("{}");
  obj.Set("count", Value(3.0));
  obj.Set("ratio", Value(1.5e-7));
  obj.Set("huge", Value(1e21));
  obj.Set("int", int64_t{9007199254740993});
  obj.Set("text", std::string("a\"b\\c\x01\n<>&\xe2\x80\xa8"));
  // Decode refuses this byte in input, but a string set from code is accepted and the byte is
  // written as the character U+FFFD.
  obj.Set("bad", std::string("x\xff" "y"));
  obj.Set("list", List{Value(true), Value(), Value("s")});
  EXPECT_EQ(*Stdjson().Encode(obj),
            "{\"bad\":\"x\xef\xbf\xbdy\",\"count\":3,\"huge\":1e+21,\"int\":9007199254740993,"
            "\"list\":[true,null,\"s\"],\"ratio\":1.5e-7,\"text\":\"a\\\"b\\\\c\\u0001\\n<>&\\u2028\"}");
  // Set reports nothing for a NaN; the refusal comes from Encode and covers the whole object, not
  // just this member.
  obj.Set("nan", Value(std::nan("")));
  EXPECT_FALSE(Stdjson().Encode(obj));

  auto n = Value::FromNumberText("-12.5e3");
  ASSERT_TRUE(n);
  EXPECT_DOUBLE_EQ(n->as_double(), -12500);
  // The whole text has to be one JSON number, so even a trailing space is refused.
  EXPECT_FALSE(Value::FromNumberText("12 "));
  EXPECT_FALSE(Value::FromNumberText("0x1"));
  EXPECT_EQ(Value(int64_t{42}).as_int64(), 42);
  EXPECT_FALSE(Value::FromNumberText("1.5")->as_int64());
  // Number text outside the range of a double is still valid JSON: reading it as a double
  // overflows to infinity and underflows to zero instead of failing.
  EXPECT_EQ(Value::FromNumberText("1e400")->as_double(), HUGE_VAL);
  EXPECT_EQ(Value::FromNumberText("-1e-400")->as_double(), 0.0);
}

TEST(JsonCodecTest, GetFieldReportsMissingAndMistypedMembers) {
  auto obj = *Jsonmap().Decode(R"({"s":"x","n":1,"z":null,"o":{},"l":[1]})");
  EXPECT_EQ(*GetField<std::string>(obj, "s"), "x");
  EXPECT_EQ(GetField<List>(obj, "l")->size(), 1u);
  EXPECT_EQ(GetField<Object>(obj, "o")->Len(), 0u);
  struct Case {
    std::string key;
    // The result type is a template argument and cannot be stored in a table, so this number picks
    // which GetField is called below.
    int want;  // 0 string, 1 list, 2 object
    std::string error;
  };
  const std::vector<Case> cases = {
      {"absent", 0, "missing field: \"absent\""},
      {"n", 0, "field \"n\" is number, expected string"},
      {"z", 0, "field \"z\" is null, expected string"},
      {"o", 1, "field \"o\" is object, expected list"},
      {"l", 2, "field \"l\" is list, expected object"},
      {"s", 2, "field \"s\" is string, expected object"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.want == 0) got = GetField<std::string>(obj, c.key).error().message();
    if (c.want == 1) got = GetField<List>(obj, c.key).error().message();
    if (c.want == 2) got = GetField<Object>(obj, c.key).error().message();
    EXPECT_EQ(got, c.error);
  }
}

// Edits in the shapes handlers make: members set and deleted one, two and
// three levels down, an object inside a list changed through its view, and an
// object moved under another one.
void editAround(Object& root, int seed) {
  int i = seed;
  // The views are gathered first and edited after the walk, because members added during All may
  // or may not be visited.
  std::vector<Object> children;
  root.All([&](std::string_view, const Value& v) {
    if (v.is_object()) children.push_back(v.as_object());
    // The counter moves only for elements that are objects, so every second one is marked. The
    // element is const, hence the copied Object; the copy is a view, and Set through it changes
    // the document.
    if (v.is_list())
      for (const Value& e : v.as_list())
        if (e.is_object() && ++i % 2 == 0) Object(e.as_object()).Set("seen", true);
    return true;
  });
  for (Object& c : children) {
    std::vector<Object> grand;
    std::string first;
    c.All([&](std::string_view k, const Value& v) {
      if (first.empty()) first = std::string(k);
      if (v.is_object()) grand.push_back(v.as_object());
      return true;
    });
    // With seed 0, no lists and three object children, the counter runs 1, 2, 3: the first child
    // loses a member, the second has one replaced by [1], and the third is left alone.
    switch (++i % 4) {
      case 0: c.Set("added", "x"); break;
      case 1: if (!first.empty()) c.Delete(first); break;
      case 2: if (!first.empty()) c.Set(first, Value(List{Value(1)})); break;
      default: break;  // left alone
    }
    // The views were taken before the switch above, so grand[0] may belong to a member just
    // deleted or replaced. Writing through such a view must not bring it back into the output.
    for (size_t g = 0; g < grand.size(); g += 3) grand[g].Set("tarball", "http://127.0.0.1/x.tgz");
    // One level further down, where small objects are read again on use.
    for (size_t g = 1; g < grand.size(); g += 3) {
      std::optional<Object> deeper;
      // Finds the first member that is an object; returning false as soon as deeper is set ends
      // the walk.
      grand[g].All([&](std::string_view, const Value& v) {
        if (v.is_object()) deeper = v.as_object();
        return !deeper;
      });
      if (!deeper) continue;
      std::string key;
      deeper->All([&](std::string_view k, const Value&) {
        key = std::string(k);
        return false;
      });
      // An empty key counts as no key here, so an object whose first key is empty gets the new
      // member even when the counter is even.
      if (i % 2 == 0 && !key.empty()) deeper->Delete(key);
      else deeper->Set("deep", 1);
    }
    // The object usually remains under its old key too, so one piece of storage is reached by two
    // keys and must be written in both places.
    if (grand.size() > 1 && i % 5 == 0) c.Set("moved", grand.back());
  }
}

// The texts every handler's tests read, and copies damaged the ways that
// make input bytes differ from what would be written: whitespace, other
// escapes, repeated and unordered keys, a raw line separator, a flipped byte.
std::vector<std::string> corpusWithDamagedCopies() {
  std::vector<std::string> docs = {
      R"({"a":{"b":{"c":[{"d":1},{"e":"\/x"}]},"f":"g"},"h":[[{"i":{}}]]})",
      R"({"z":{"y":{"x":1}},"a":{"b":2,"a":1},"m":{"k":"\u00e9\u001F\u0008"}})",
  };
  // Entries of one shape whose keys are written with escapes, then others
  // whose keys differ in an escaped letter and sort in another order.
  std::string shapes = R"({"outer":{"inner":{)";
  // The raw strings leave the escapes for the decoder to read. The first six entries have keys b
  // and bx, which sort right after a; the last six have n and nx, which sort between m and y. An
  // order worked out for one entry is thus wrong for another with the same layout.
  for (int i = 0; i < 12; ++i) {
    const std::string k = i < 6 ? R"(\u0062)" : R"(\u006e)";
    shapes += (i > 0 ? ",\"e" : "\"e") + std::to_string(i) + R"(":{"z":1,")" + k + R"(x":2,")" + k + R"(":3,"y":4,")" +
              (i % 2 ? "a" : R"(\u0061)") + R"(":5,"m":6,"l":7,"k":8,"j":{"q":9,"p":10}})";
  }
  docs.push_back(shapes + "}}}");
  // Starts at the parent of the working directory, so the set of files depends on where the test
  // is run. Only .json files under a testdata directory and of at most 1 MiB are taken.
  for (const auto& e : std::filesystem::recursive_directory_iterator("..")) {
    const std::string path = e.path().string();
    if (!e.is_regular_file() || e.path().extension() != ".json" || path.find("/testdata/") == std::string::npos ||
        e.file_size() > (1 << 20))
      continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    docs.push_back(ss.str());
  }
  // Counts matches from 0 and returns the text unchanged when there are too few: with nth 1, a/b/c
  // becomes a/b\/c if the slash is given its escape.
  auto replaceNth = [](std::string s, std::string_view from, std::string_view to, size_t nth) {
    size_t at = 0;
    for (size_t k = 0; (at = s.find(from, at)) != std::string::npos; ++k, at += from.size())
      if (k == nth) return s.replace(at, from.size(), to);
    return s;
  };
  // A fixed seed gives the same sequence of random numbers on every run.
  std::mt19937 rng(7);
  // Taken before the loop appends to docs; testing against the growing size would damage the
  // copies again and never finish.
  const size_t originals = docs.size();
  for (size_t d = 0; d < originals; ++d) {
    // Has to be a copy: push_back may reallocate docs, which would leave a reference to the
    // element dangling.
    const std::string s = docs[d];
    for (size_t nth : {1, 3, 8}) {
      // Blind text replacements, so a copy may no longer be valid JSON, for instance when the e of
      // true is escaped. The test that uses the corpus skips whatever does not decode.
      docs.push_back(replaceNth(s, ",\"", ", \"", nth));
      docs.push_back(replaceNth(s, "/", "\\/", nth));
      docs.push_back(replaceNth(s, "e", "\\u0065", nth));
      docs.push_back(replaceNth(s, "{\"", "{\"dup\":1,\"dup\":2,\"", nth));
      // The tilde is 0x7E, above all ASCII letters and digits, so a key put first in the text
      // belongs near the end in sorted output.
      docs.push_back(replaceNth(s, "{\"", "{\"~last\":0,\"", nth));
      docs.push_back(replaceNth(s, "\":\"", "\":\"\xe2\x80\xa8", nth));
      docs.push_back(replaceNth(s, "\\n", "\\u000a", nth));
    }
    // An empty file would make the modulo below divide by zero. The shift is 0 to 6, so the top
    // bit is never flipped and an ASCII byte stays ASCII.
    for (int k = 0; k < 4 && !s.empty(); ++k) {
      std::string flipped = s;
      flipped[rng() % flipped.size()] ^= static_cast<char>(1 << (rng() % 7));
      docs.push_back(std::move(flipped));
    }
  }
  return docs;
}

// The document as the view API shows it (All, Get, Len), written compactly
// in member order: what the order-keeping codec must write.
std::string viewText(const Value& v);
// Besides writing the text, this cross-checks the three ways of reading an object: each key that
// All reports must be found by Get with the same kind, and the count must equal Len. A
// disagreement puts a marker in the text, which then fails the comparison in the caller.
std::string viewText(const Object& o) {
  std::string out = "{";
  size_t seen = 0;
  o.All([&](std::string_view k, const Value& v) {
    if (seen++ > 0) out += ',';
    AppendString(out, k);
    out += ':';
    auto got = o.Get(k);
    out += got && got->kind() == v.kind() ? viewText(v) : "<Get disagrees>";
    return true;
  });
  if (seen != o.Len()) out += "<Len disagrees>";
  return out + "}";
}
// Numbers are copied as their literal text and strings go through AppendString, so the result can
// be compared byte for byte with encoded output.
std::string viewText(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return v.as_bool() ? "true" : "false";
    case Kind::kNumber: return v.number_text();
    case Kind::kString: {
      std::string out;
      AppendString(out, v.as_string());
      return out;
    }
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.as_list().size(); ++i) out += (i > 0 ? "," : "") + viewText(v.as_list()[i]);
      return out + "]";
    }
    case Kind::kObject: return viewText(v.as_object());
  }
  return "";
}

TEST(JsonCodecTest, CopyingUntouchedBytesWritesWhatTheWholeTreeWriterWrites) {
  size_t decoded = 0;
  const auto docs = corpusWithDamagedCopies();
  for (size_t d = 0; d < docs.size(); ++d) {
    for (const Codec* c : {&Jsonmap(), &Stdjson()}) {
      for (bool edit : {false, true}) {
        // Decoded afresh for every combination, so the edits of one round cannot reach the next
        // and the unedited round sees a document nobody has touched.
        auto obj = c->Decode(docs[d]);
        if (!obj) continue;
        ++decoded;
        if (edit) editAround(*obj, static_cast<int>(d));
        auto copied = c->Encode(*obj);
        auto whole = detail::EncodeMemberwise(*obj);
        // The two writers must also agree on refusing: an object that one can write and the other
        // cannot is a failure, even though there is no text to compare.
        ASSERT_EQ(copied.has_value(), whole.has_value()) << c->Name() << " doc " << d << ":\n" << docs[d];
        if (copied) {
          ASSERT_EQ(*copied, *whole) << c->Name() << " doc " << d << " edit " << edit << ":\n" << docs[d];
          // viewText follows the order in which All reports members, which is the written order
          // for this codec; the plain codec's output is sorted, so it is not compared this way.
          if (c == &Jsonmap()) ASSERT_EQ(viewText(*obj), *copied) << "doc " << d << " edit " << edit << ":\n" << docs[d];
        }
      }
    }
  }
  // Each text can add at most 4, for two codecs with and without edits, so this asks for more than
  // a quarter of all attempts to decode.
  EXPECT_GT(decoded, docs.size());  // the corpus was found and most of it reads
}

TEST(JsonCodecTest, CopiedObjectsKeepTheDepthBound) {
  // An object read near the top and moved to near the depth bound is too
  // deep to write there, copied or not.
  std::string deep = R"({"keep":{"x":{"y":{"z":1}}},"chain":)";
  // The root, 997 objects with an n and the innermost empty one make 999 nested levels, which must
  // still decode and encode.
  for (int i = 0; i < 997; ++i) deep += R"({"n":)";
  deep += "{}";
  for (int i = 0; i < 997; ++i) deep += "}";
  deep += "}";
  for (const Codec* c : {&Jsonmap(), &Stdjson()}) {
    auto root = c->Decode(deep);
    ASSERT_TRUE(root) << root.error().message();
    ASSERT_TRUE(c->Encode(*root));
    Object at = root->Get("chain")->as_object();
    // The chain object is level 2, so 996 steps lead to level 998. The moved object then starts at
    // level 999 and, with x and y inside it, reaches 1001, although it was only at level 2 where
    // it was read.
    for (int i = 0; i < 996; ++i) at = at.Get("n")->as_object();
    at.Set("moved", *root->Get("keep"));
    auto r = c->Encode(*root);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("max depth"), std::string::npos) << r.error().message();
  }
}

TEST(JsonWriterTest, EscapesAsClientsExpect) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"<>&", "\"<>&\""},
      {"\b\f\n\r\t\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  // Both writer functions append to the string and do not replace it, which is why one string can
  // collect all three results.
  AppendNumber(out, 1.0);
  out += ' ';
  AppendNumber(out, 1e-7);
  out += ' ';
  AppendNumber(out, 123456.789);
  EXPECT_EQ(out, "1 1e-7 123456.789");
}

TEST(JsonEscapesTest, PlainRunsEndAtTheFirstByteAScannerMustRead) {
  // Every byte that is not a stop, bytes above 0x7F among them (a signed
  // comparison would take those for control bytes), in a run long enough
  // for every width of the vector paths and their tails.
  std::vector<char> plain;
  // Counts in int, since a char could not hold 0x100 and the loop would not end. 0xE2 is left out
  // because the UTF-8 forms of U+2028 and U+2029 begin with it, so a scanner has to look closer
  // there.
  for (int b = 0x20; b < 0x100; ++b)
    if (b != '"' && b != '\\' && b != 0xE2) plain.push_back(static_cast<char>(b));
  const std::vector<unsigned char> stops = {'"', '\\', 0xE2, 0x00, 0x01, '\t', '\n', 0x1F};
  for (size_t len = 0; len <= 200; ++len) {
    // Sized exactly, so that a read past the end is the sanitizer's.
    std::vector<char> buf(len);
    // There are 221 plain bytes and 7 shares no factor with 221, so no byte repeats within a run;
    // adding len shifts the pattern for each length.
    for (size_t i = 0; i < len; ++i) buf[i] = plain[(i * 7 + len) % plain.size()];
    const char* b = buf.data();
    ASSERT_EQ(SkipPlainString(b, b + len) - b, static_cast<ptrdiff_t>(len)) << "no stop in " << len;
    // Tries every position in every length, so a stop falls at each offset within a vector block
    // as well as in the leftover bytes after the last full block.
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char stop : stops) {
        const char keep = buf[at];
        buf[at] = static_cast<char>(stop);
        // A second stop after the first must not be the one found.
        if (at + 1 < len) buf[len - 1] = '"';
        ASSERT_EQ(SkipPlainString(b, b + len) - b, static_cast<ptrdiff_t>(at))
            << "stop 0x" << std::hex << int(stop) << std::dec << " at " << at << " of " << len;
        // Started past it, the run goes on to the next stop or the end.
        const char* from = b + at + 1;
        const char* next = SkipPlainString(from, b + len);
        // After the first stop the next is the quote in the last byte. When the stop was itself
        // last, the start equals the end and an empty run must return the end.
        ASSERT_EQ(next - b, static_cast<ptrdiff_t>(at + 1 < len ? len - 1 : len)) << "after " << at << " of " << len;
        // Both changed bytes are put back, the last one by the formula that filled it, so the next
        // round again has exactly the stops it sets.
        buf[at] = keep;
        if (at + 1 < len) buf[len - 1] = plain[((len - 1) * 7 + len) % plain.size()];
      }
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::jsoncodec
