/*
 * Checks the memory-limit lookup and the percentage conversion. The lookup runs against a
 * temporary tree shaped like the control-group mount: a test writes just the files of one version,
 * and their presence decides which branch GetMemoryLimit takes. Rewriting a file between calls
 * works because the limit is read afresh each time. The conversion touches no files and is driven
 * from a table.
 */
#include "src/cgroup/cgroup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.h"

namespace harbell::cgroup {
namespace {

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cgroup_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { (void)remove_all(root_); }
  // Creates the folders above rel first, so a nested path such as memory/memory.limit_in_bytes
  // makes the tree look like version 1.
  void put(const std::string& rel, const std::string& content) {
    std::string p = path_join(root_, rel);
    ASSERT_TRUE(make_dirs(path_dir(p)));
    ASSERT_TRUE(write_file_atomic(p, content));
  }
  std::string root_;
};

TEST_F(CgroupTree, V2Limits) {
  put("cgroup.controllers", "cpuset cpu io memory pids\n");
  put("memory.max", "max\n");
  EXPECT_EQ(detectCgroupVersion(root_), 2);
  ASSERT_TRUE(GetMemoryLimit(root_));
  EXPECT_EQ(*GetMemoryLimit(root_), 0);

  put("memory.max", "2147483648\n");
  EXPECT_EQ(*GetMemoryLimit(root_), 2147483648);

  put("memory.max", "lots\n");
  auto bad = GetMemoryLimit(root_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to parse memory.max: ", 0), 0u) << bad.error().message();
}

TEST_F(CgroupTree, V2WithoutMemoryController) {
  put("cgroup.controllers", "cpu io pids\n");
  auto r = GetMemoryLimit(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory controller not available in cgroups v2");
}

TEST_F(CgroupTree, V2MissingMemoryMax) {
  put("cgroup.controllers", "memory\n");
  auto r = GetMemoryLimit(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to read memory.max: ", 0), 0u) << r.error().message();
}

TEST_F(CgroupTree, V1Limits) {
  // This number, 2^63 - 4096, is how version 1 says "no limit", and it comes back as 0.
  put("memory/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(detectCgroupVersion(root_), 1);
  EXPECT_EQ(*GetMemoryLimit(root_), 0);
  put("memory/memory.limit_in_bytes", "1073741824\n");
  EXPECT_EQ(*GetMemoryLimit(root_), 1073741824);
  // Above 2^63 - 1, so parsing fails instead of wrapping to a wrong limit.
  put("memory/memory.limit_in_bytes", "99999999999999999999\n");
  auto r = GetMemoryLimit(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to parse memory.limit_in_bytes: ", 0), 0u);
}

TEST_F(CgroupTree, NeitherVersion) {
  auto r = GetMemoryLimit(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unable to detect cgroup version: neither v1 nor v2 found");
}

// Truncation shows in the 33% row: 2147483648 * 0.33 / 1024 is 692060.16, which gives 692060k.
// 1e400 overflows to infinity in strtod and so comes back as written.
TEST(ConvertPercentage, Table) {
  struct Case {
    std::string value;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"80%", 0, "80%"},
      {"50%", 2147483648, "1048576k"},
      {"12.5%", 2147483648, "262144k"},
      {"33%", 2147483648, "692060k"},
      {"2G", 2147483648, "2G"},
      {"abc%", 2147483648, "abc%"},
      {"%", 2147483648, "%"},
      {" 50%", 2147483648, " 50%"},
      {"", 2147483648, ""},
      {"1e400%", 2147483648, "1e400%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertPercentageToKilobytes(c.value, c.limit), c.want) << c.value;
  }
}

}  // namespace
}  // namespace harbell::cgroup
