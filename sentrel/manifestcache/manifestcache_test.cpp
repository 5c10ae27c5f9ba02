#include "sentrel/manifestcache/manifestcache.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::manifestcache {
namespace {

using namespace std::chrono_literals;

struct Meta {
  int64_t extra = 0;
  int64_t Size() const { return extra; }
};

struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
};

Body body(size_t n) { return std::make_shared<const std::string>(n, 'x'); }

TEST(ManifestCacheTest, EvictsLeastRecentlyUsedPastTheEntryLimit) {
  Cache<Meta> c;
  for (int i = 0; i < 32; ++i) c.Put("k" + std::to_string(i), body(1), {});
  ASSERT_TRUE(c.Get("k0"));  // protects k0 from the next eviction
  c.Put("k32", body(1), {});
  EXPECT_EQ(c.Len(), 32u);
  EXPECT_TRUE(c.Get("k0"));
  EXPECT_FALSE(c.Get("k1"));
  EXPECT_TRUE(c.Get("k32"));
}

TEST(ManifestCacheTest, ExpiresOnlyAfterTheTTL) {
  FakeClock clock;
  Cache<Meta> c({.TTL = 10s}, [&] { return clock.t; });
  c.Put("a", body(3), {});
  clock.t += 10s;
  EXPECT_TRUE(c.Get("a"));  // exactly at the expiry: still served
  clock.t += 1ns;
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Bytes(), 0);
}

TEST(ManifestCacheTest, ByteLimitCountsMetadataAndKeepsTheNewEntry) {
  Cache<Meta> c({.MaxBytes = 100});
  c.Put("a", body(30), {.extra = 10});
  c.Put("b", body(30), {});
  EXPECT_EQ(c.Bytes(), 70);
  // Replacing b with a larger body evicts a, never b itself.
  c.Put("b", body(80), {});
  EXPECT_FALSE(c.Get("a"));
  ASSERT_TRUE(c.Get("b"));
  EXPECT_EQ(c.Get("b")->body->size(), 80u);
  EXPECT_EQ(c.Bytes(), 80);
  // Too large for the cache: the key's entry goes and nothing is stored.
  c.Put("b", body(60), {.extra = 41});
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Bytes(), 0);
}

TEST(ManifestCacheTest, FlushAndSharedBodies) {
  Cache<Meta> c;
  auto b = body(5);
  c.Put("a", b, {.extra = 2});
  auto e = c.Get("a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->body.get(), b.get());  // stored and returned without copying
  EXPECT_EQ(e->meta.extra, 2);
  c.Flush();
  EXPECT_FALSE(c.Get("a"));
  EXPECT_EQ(c.Bytes(), 0);
}

TEST(ManifestCacheTest, KeyPartsCannotShift) {
  EXPECT_NE(Key({"ab", "c"}), Key({"a", "bc"}));
  EXPECT_EQ(Key({"a", "b"}), std::string("a\0b", 3));
  EXPECT_EQ(Key({}), "");
}

TEST(ManifestCacheTest, MetadataWithoutSizeCountsZero) {
  Cache<std::string> c({.MaxBytes = 10});
  c.Put("a", body(10), std::string(1000, 'm'));
  EXPECT_TRUE(c.Get("a"));
}

}  // namespace
}  // namespace harbell::sentrel::manifestcache
