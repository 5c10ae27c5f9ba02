/*
 * Checks hostAddresses() against the running machine: a sorted list without duplicates, holding
 * IPv4 loopback and the lowercased host name.
 */
#include "base/host_addresses.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace harbell {
namespace {

TEST(HostAddresses, HoldsLoopbackAndTheHostNameEachOnce) {
  std::vector<std::string> got = hostAddresses();
  auto has = [&](const std::string& s) { return std::find(got.begin(), got.end(), s) != got.end(); };
  // Every Linux host has its loopback interface up.
  EXPECT_TRUE(has("127.0.0.1")) << got.size();
  char name[256] = {};
  // The byte held back keeps name zero-terminated even when gethostname truncates.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(has(lower)) << lower;
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Compares neighbours only, so it relies on the sorted order to rule out duplicates.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  // An IPv6 entry must be bare: fe80::1 passes, [fe80::1] and fe80::1%eth0 fail.
  for (const std::string& s : got) EXPECT_EQ(s.find_first_of("[]%"), std::string::npos) << s;
}

}  // namespace
}  // namespace harbell
