#include "base/body_budget.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace harbell {
namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Pieces appended to a buffer of a bound under a budget: what it holds, and
// whether the last piece was refused.
TEST(BoundedBuffer, HoldsUpToItsBoundAndWithinTheBudget) {
  struct Case {
    const char* name;
    std::size_t bound, budget;
    std::vector<std::size_t> pieces;
    std::size_t want_size;
    bool last_refused;
    // Whether the budget has room for the copy that take() makes.
    bool take_fits;
  } cases[] = {
      {"small pieces within the bound", 100, 1 << 20, {10, 20, 30}, 60, false, true},
      {"exactly the bound", 100, 1 << 20, {60, 40}, 100, false, true},
      {"one byte past the bound", 100, 1 << 20, {60, 41}, 60, true, true},
      {"large pieces", 40 << 20, 96 << 20, {8 << 20, 8 << 20, 8 << 20, 8 << 20, 8 << 20}, 40 << 20, false, true},
      // 20 MiB of pages do not fit a budget of 16 MiB, though the bound would allow them.
      {"budget smaller than the bound", 64 << 20, 16 << 20, {8 << 20, 8 << 20, 4 << 20}, 16 << 20, true, false},
      // Doubling to 32 MiB would not fit, the 20 MiB needed do.
      {"no head room left in the budget", 64 << 20, 24 << 20, {8 << 20, 8 << 20, 4 << 20}, 20 << 20, false, false},
  };
  for (const auto& c : cases) {
    BodyBudget budget(c.budget);
    {
      BoundedBuffer b(budget, c.bound);
      bool refused = false;
      std::string expect;
      char fill = 'a';
      for (std::size_t n : c.pieces) {
        std::string piece(n, fill++);
        auto st = b.append(piece);
        refused = !st;
        if (st) expect += piece;
        if (!st) break;
      }
      EXPECT_EQ(refused, c.last_refused) << c.name;
      EXPECT_EQ(b.size(), c.want_size) << c.name;
      EXPECT_TRUE(b.view() == expect) << c.name;
      EXPECT_LE(b.capacity(), std::max<std::size_t>(c.bound + 4096, 4096)) << c.name;
      EXPECT_LE(budget.used(), c.budget) << c.name;
      EXPECT_EQ(budget.used(), b.capacity()) << c.name;
      auto got = b.take();
      EXPECT_EQ(got.has_value(), c.take_fits) << c.name;
      if (got) {
        EXPECT_TRUE(*got == expect) << c.name;
        EXPECT_EQ(budget.used(), 0u) << c.name;
      } else {
        EXPECT_TRUE(is(got.error(), ErrBodyBudget)) << c.name << ": " << got.error().message();
        EXPECT_EQ(budget.used(), b.capacity()) << c.name;
      }
    }
    EXPECT_EQ(budget.used(), 0u) << c.name;
  }
}

// Many readers at once share one budget: those that find it full are
// refused, none holds more than its share, and all of it comes back.
TEST(BoundedBuffer, ConcurrentReadersShareOneBudgetAndGiveItBack) {
  BodyBudget budget(std::size_t{96} << 20);
  const long before = rss_kib();
  std::atomic<int> filled{0}, refused{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      BoundedBuffer b(budget, std::size_t{32} << 20);
      std::string piece(64 << 10, 'z');
      while (b.room() >= piece.size()) {
        if (!b.append(piece)) {
          ++refused;
          return;
        }
        std::size_t u = budget.used(), m = most.load();
        while (u > m && !most.compare_exchange_weak(m, u)) {
        }
      }
      ++filled;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(filled + refused, 16);
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(most.load(), budget.limit());
  EXPECT_EQ(budget.used(), 0u);
  // The pages went back to the system, not to an allocator's free lists,
  // which would keep most of the budget resident. Not nothing stays: the
  // threads' cached stacks and, in a sanitized build, the shadow of every
  // page ever mapped (an eighth of it) hold some 20 MiB of the 96.
  EXPECT_LT(rss_kib() - before, static_cast<long>(budget.limit() / 3 / 1024))
      << "KiB still resident after every buffer was freed";
}

TEST(BudgetCharge, HoldsItsShareUntilReleased) {
  BodyBudget budget(1000);
  {
    auto a = BudgetCharge::take(budget, 600);
    ASSERT_TRUE(a);
    EXPECT_FALSE(BudgetCharge::take(budget, 500));
    EXPECT_EQ(budget.used(), 600u);
    auto b = BudgetCharge::take(budget, 400);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.used(), 1000u);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(BudgetCharge::take(budget, 1001));
}

}  // namespace
}  // namespace harbell
