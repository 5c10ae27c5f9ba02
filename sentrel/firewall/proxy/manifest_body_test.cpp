// Reading manifest bodies under decompression bombs: each read stays within
// its own bound, and a burst of them within one budget together.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/message.h"
#include "sentrel/firewall/proxy/proxy_response.h"

namespace harbell::sentrel::firewall {
namespace {

// gzip of n zero bytes, made once per size.
std::string gzip_zeros(std::size_t n) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = n;;) {
    std::size_t k = std::min(left, zeros.size());
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(k);
    left -= k;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  return out;
}

// The process's peak resident size in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(ManifestBody, TheBufferNeverGrowsPastTheBound) {
  // Doubling from 32 KiB would pass 3 MiB + 1 on its way to 4 MiB.
  const int64_t limit = 3 << 20;
  for (std::size_t size : {std::size_t{1000}, std::size_t(limit), std::size_t(limit) + 5000}) {
    std::string body(size, 'x');
    http::StringBodyReader r(body);
    auto got = readManifestBody(r, "", limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), std::min<std::size_t>(size, limit + 1));
    EXPECT_LE(got->capacity(), static_cast<std::size_t>(limit) + 1) << size;
  }
}

// 40 bombs at once, 1 GB of zeros each in about 1 MB of gzip, read with a
// 64 MiB bound: each buffer stays within its bound, and together they stay
// within the budget of all reads, however many run.
TEST(ManifestBody, ConcurrentBombsStayWithinOneBudget) {
  const std::string bomb = gzip_zeros(std::size_t{1} << 30);
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  const int64_t limit = int64_t{64} << 20;
  reset_peak_rss();
  long before = peak_rss_kib();
  std::atomic<int> over_bound{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      http::StringBodyReader r(bomb);
      auto got = readManifestBody(r, "gzip", limit);
      if (!got) {
        if (got.error().message().find("manifest bodies being read hold") != std::string::npos) {
          ++refused;
        } else {
          ++other;
        }
        return;
      }
      if (got->size() == static_cast<std::size_t>(limit) + 1 && got->capacity() <= static_cast<std::size_t>(limit) + 1)
        ++over_bound;
    });
  }
  for (auto& t : threads) t.join();
  long peak = peak_rss_kib();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(over_bound.load() + refused.load(), 40);
  EXPECT_GT(over_bound.load(), 0);
  // The budget is 768 MiB; 40 buffers of 64 MiB would be 2.5 GiB (5 GiB when
  // each doubled past its bound).
  std::fprintf(stderr, "peak RSS grew by %ld MiB for 40 bombs (%d read to the bound, %d refused)\n",
               (peak - before) / 1024, over_bound.load(), refused.load());
  EXPECT_LT(peak - before, 1536L * 1024);
}

}  // namespace
}  // namespace harbell::sentrel::firewall
