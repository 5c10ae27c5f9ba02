#include "otel/brumel/groups.h"

#include <gtest/gtest.h>

namespace harbell::otel::brumel {
namespace {

using Groups = std::vector<std::vector<std::string>>;

Result<Groups> split_all(std::string_view in, size_t step, size_t max_group = 1 << 20, size_t max_depth = 64) {
  GroupSplitter s(max_group, max_depth);
  Groups out;
  for (size_t i = 0; i < in.size(); i += step) {
    s.feed(in.substr(i, step));
    for (;;) {
      auto g = s.next();
      if (!g) return fail(g.error());
      if (!*g) break;
      out.push_back(**g);
    }
  }
  if (auto st = s.finish(); !st) return fail(st.error());
  return out;
}

TEST(Groups, SplitsWhateverTheCuts) {
  const std::string in = R"( [{"a":1}, {"b":[1,{"c":"]"}]}]
[]
null [ {"s":"x\"y,z"} ,"t" ]
[{"e":"\\","f":"]\\\"[,"},"\\\\"]
)";
  const Groups want = {
      {R"j({"a":1})j", R"j({"b":[1,{"c":"]"}]})j"},
      {},
      {},
      {R"j({"s":"x\"y,z"})j", R"j("t")j"},
      {R"j({"e":"\\","f":"]\\\"[,"})j", R"j("\\\\")j"},
  };
  for (size_t step : {1, 2, 3, 7, 1000}) {
    auto got = split_all(in, step);
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    EXPECT_EQ(*got, want) << step;
  }
}

TEST(Groups, FaultsAndBounds) {
  const std::pair<std::string, std::size_t> bad[] = {
      {"{\"a\":1}", 1},                  // not an array
      {"[1,,2]", 1},                     // not JSON
      {"[1,2}", 1},                      // unbalanced
      {"[1,2", 1},                       // cut off at the end
      {"nul", 1},                        // cut off scalar
      {"nulx", 1},
      {"[" + std::string(100, '[') , 1},  // deeper than the limit
      {"[\"" + std::string(5000, 'x') + "\"]", 1},  // larger than the limit
  };
  for (const auto& [text, step] : bad)
    for (size_t cut : {step, size_t{7}, text.size()}) {
      auto got = split_all(text, cut, 4096, 64);
      EXPECT_FALSE(got) << text.substr(0, 20) << " in pieces of " << cut;
    }
  // The splitter checks structure only: an element that is not JSON passes
  // here and fails its group's tree instead.
  auto loose = split_all("[tru, {\"a\":1}]", 1);
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, (Groups{{"tru", "{\"a\":1}"}}));

  // Groups before a fault are still delivered.
  GroupSplitter s;
  s.feed("[1] 5");
  auto first = s.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, std::vector<std::string>{"1"});
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace harbell::otel::brumel
