#include "src/version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace harbell::version {
namespace {

TEST(Version, SetTrimsAndFillsUnknown) {
  EXPECT_EQ(Harbell(), "unknown");  // before Set
  Set(" 0.25.0\n", "0.13.0", " \t ");
  EXPECT_EQ(Harbell(), "0.25.0");
  EXPECT_EQ(Firewall(), "0.13.0");
  EXPECT_EQ(Tarrow(), "unknown");
  Set("", "", "0.1.2");
  EXPECT_EQ(Harbell(), "unknown");
  EXPECT_EQ(Firewall(), "unknown");
  EXPECT_EQ(Tarrow(), "0.1.2");
}

TEST(Version, RevisionIsACommitOrEmpty) {
  // Built from a git checkout: a full commit id, "-dirty" for local changes.
  // Built elsewhere: empty.
  std::string r = Revision();
  EXPECT_TRUE(r.empty() || std::regex_match(r, std::regex("[0-9a-f]{40}(-dirty)?"))) << r;
}

}  // namespace
}  // namespace harbell::version
