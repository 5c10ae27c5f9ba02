#include "sentrel/firewall/core/glob_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::firewall {
namespace {

// Globs whose longest inner literals share three-byte pieces, so that the
// piece each literal is filed under sits at its start, in its middle or at
// its end, and names hold a piece without its literal, a literal cut off by
// the name's end, or a literal twice.
const std::vector<std::string> kGlobs = {
    "*malware*", "*alware*",  "*ware-x*",  "*xmal*",   "?mal-ware*", "*mal?ware*", "*ma[lL]ware*",
    "a*lwa*",    "*mama*",    "*amam*",    "*-x-x*",   "*x-x-*",     "*war*e*",    "lo*dash-1*",
    "*dash-1*",  "lo?ash-1*", "*ash-12*",  "*h-12*",   "*sh-1*",     "*aaa*",      "*aaaa*",
    "*malware-x*", "*x-malware-x-*", "*lodash-12-x*", "*aaaaaaaaa*", "l?dash-12-x*", "*ware-x-x*",
};

const std::vector<std::string> kNames = {
    "malware",   "xmalware",     "malwarex",   "amalware-x", "alware",    "alwar",    "malwar",
    "mal-ware",  "xmal-ware",    "mamalware",  "mamama",     "amamam",    "x-x-x",    "-x-x-",
    "xmaware",   "ware-",        "ware-x",     "lodash-12",  "lodash-1",  "dash-12",  "ash-12x",
    "h-12",      "sh-12",        "aaa",        "aaaa",       "aaaaa",     "malLware", "malwaremalware",
    "lowardash-1", "lo-ash-12",  "ma",         "",         "amalware-x-x-", "x-malware-x-", "lodash-12-x",
    "xlodash-12-x", "lodash-12-", "aaaaaaaaa",   "aaaaaaaa", "malware-x",     "ware-x-x",     "ware-x-",
};

// The index may hand out rules that do not match; it must never leave out
// one that does, and what it hands out is ascending and each once.
TEST(GlobIndex, NeverLeavesOutARuleWhoseGlobTakesThePackage) {
  std::string y = "id: a\nrules:\n";
  for (size_t i = 0; i < kGlobs.size(); ++i) {
    y += "  - id: g" + std::to_string(i) + "\n    priority: 5\n    action: deny\n    match:\n"
         "      - type: npm\n        name: '" + kGlobs[i] + "'\n";
  }
  auto p = testing::policyOf({y});
  ASSERT_NE(p, nullptr);
  const auto& attached = p->Engine.attached();
  const GlobIndex index(attached);
  const auto& patterns = attached[0]->patterns;
  ASSERT_EQ(patterns.size(), kGlobs.size());

  std::vector<std::string> names = kNames;
  // And names pieced together from the globs' own fragments and single
  // letters, with a fixed seed.
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"mal", "ware", "al", "wa", "-x", "x", "ma", "lo", "dash-1", "ash-",
                                           "h-", "1",   "2",  "a",  "l",  "-",  "re", "aa", "-x-", "12-x"};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    for (int k = std::uniform_int_distribution<int>(1, 5)(rng); k > 0; --k)
      s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    names.push_back(s);
  }
  int taken = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    model::Target t;
    t.PackageType = "npm";
    t.Name = name;
    t.Version = "1.0.0";
    std::vector<uint32_t> got;
    index.candidates(indexKey("npm", "", name), 3, name.size(), got);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!t.MatchesAnyPackageSelector(patterns[i]->Match)) continue;
      ++taken;
      EXPECT_TRUE(std::binary_search(got.begin(), got.end(), static_cast<uint32_t>(i))) << kGlobs[i];
    }
  }
  // The names must reach the globs for the check to mean anything.
  EXPECT_GT(taken, 1000) << taken;
}

}  // namespace
}  // namespace harbell::sentrel::firewall
