#include "sentrel/firewall/logs/warn_limiter.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::firewall {
namespace {

TEST(WarnLimiter, OncePerMinutePerKeyAndBounded) {
  warnLimiter l;
  auto t0 = warnLimiter::Clock::time_point{} + std::chrono::hours(1);
  auto a = model::KeyOf("a", 0), b = model::KeyOf("", 7);
  EXPECT_TRUE(l.allow(a, t0));
  EXPECT_FALSE(l.allow(a, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(l.allow(b, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(l.allow(a, t0 + std::chrono::seconds(60)));
  EXPECT_FALSE(l.allow(a, t0 + std::chrono::seconds(61)));
  // Filling the map forgets every key at once.
  for (int i = 0; i < 1022; ++i) EXPECT_TRUE(l.allow(model::KeyOf("k" + std::to_string(i), 0), t0));
  EXPECT_TRUE(l.allow(model::KeyOf("last", 0), t0 + std::chrono::seconds(61)));
  EXPECT_TRUE(l.allow(a, t0 + std::chrono::seconds(62)));
}

}  // namespace
}  // namespace harbell::sentrel::firewall
