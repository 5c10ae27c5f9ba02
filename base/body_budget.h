// Bodies that are read whole into memory (manifests, indexes, decompressed
// answers) share a byte budget, so that a burst of them, each within its own
// bound, cannot add up past it. Their buffers are mapped pages of their own:
// growing one moves its pages instead of copying them, and the memory of a
// finished or failed read goes back to the system at once rather than
// staying behind in an allocator's arenas. Thread-safe.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell {

inline constexpr ErrorKind ErrBodyBudget{"bodies being read hold the whole memory budget"};

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The one every body read of the process shares: 768 MiB, so that with
  // what the process holds besides bodies (its code, threads, connections)
  // a burst of large bodies keeps it within a gigabyte.
  static BodyBudget& process();

  // Takes bytes from the budget, or fails (ErrBodyBudget) taking nothing.
  Status take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// A share of a budget held for as long as it lives (a decoder's own state).
class BudgetCharge {
 public:
  BudgetCharge() = default;
  ~BudgetCharge() { release(); }
  BudgetCharge(BudgetCharge&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.bytes_ = 0; }
  BudgetCharge& operator=(BudgetCharge&&) = delete;
  static Result<BudgetCharge> take(BodyBudget& budget, std::size_t bytes);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// Bytes appended up to a bound, in pages charged to a budget. Not
// thread-safe; one reader owns it.
class BoundedBuffer {
 public:
  BoundedBuffer(BodyBudget& budget, std::size_t bound) : budget_(budget), bound_(bound) {}
  ~BoundedBuffer();
  BoundedBuffer(const BoundedBuffer&) = delete;
  BoundedBuffer& operator=(const BoundedBuffer&) = delete;

  // Appends data; fails when the bound would be passed (nothing is then
  // appended) or when the budget has no room for more pages.
  Status append(std::string_view data);
  std::size_t size() const { return size_; }
  // Bytes that still fit within the bound.
  std::size_t room() const { return bound_ - size_; }
  std::string_view view() const { return {data_, size_}; }
  // The bytes as a string of their own; the copy is charged while both are
  // held, and the buffer's pages are then given back.
  Result<std::string> take();
  // The pages held now, charged to the budget.
  std::size_t capacity() const { return capacity_; }

 private:
  Status reserve(std::size_t want);
  void unmap();

  BodyBudget& budget_;
  const std::size_t bound_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// ---- implementation ----

namespace body_budget_detail {

inline std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

inline std::size_t round_to_pages(std::size_t n) {
  std::size_t p = page_size();
  return (n + p - 1) / p * p;
}

// Beyond this a buffer grows by this much at a time rather than doubling,
// so that what it holds unused stays small against the budget.
constexpr std::size_t kGrowStep = std::size_t{16} << 20;

}  // namespace body_budget_detail

inline BodyBudget& BodyBudget::process() {
  static BodyBudget budget(std::size_t{768} << 20);
  return budget;
}

inline Status BodyBudget::take(std::size_t bytes) {
  std::size_t now = used_.load();
  do {
    if (bytes > limit_ || now > limit_ - bytes) {
      return fail(Error(ErrBodyBudget, fmt::format("bodies being read hold {} of {} bytes already", now, limit_)));
    }
  } while (!used_.compare_exchange_weak(now, now + bytes));
  return ok();
}

inline Result<BudgetCharge> BudgetCharge::take(BodyBudget& budget, std::size_t bytes) {
  if (auto st = budget.take(bytes); !st) return fail(st.error());
  BudgetCharge c;
  c.budget_ = &budget;
  c.bytes_ = bytes;
  return c;
}

inline void BudgetCharge::release() {
  if (bytes_ == 0) return;
  budget_->give(bytes_);
  bytes_ = 0;
}

inline BoundedBuffer::~BoundedBuffer() { unmap(); }

inline void BoundedBuffer::unmap() {
  if (data_ == nullptr) return;
  ::munmap(data_, capacity_);
  budget_.give(capacity_);
  data_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

inline Status BoundedBuffer::reserve(std::size_t want) {
  std::size_t grown = capacity_ < body_budget_detail::kGrowStep ? capacity_ * 2 : capacity_ + body_budget_detail::kGrowStep;
  std::size_t cap = body_budget_detail::round_to_pages(std::min(std::max(want, grown), bound_));
  if (cap <= capacity_) return ok();
  // Only the added pages are charged: a mapping that grows keeps its pages
  // (the kernel moves them), so the old and the new size are never held at
  // once.
  std::size_t more = cap - capacity_;
  if (auto st = budget_.take(more); !st) {
    // Without the head room, what is needed may still fit.
    std::size_t exact = body_budget_detail::round_to_pages(std::min(want, bound_));
    if (exact >= cap || !budget_.take(exact - capacity_)) return st;
    cap = exact;
    more = cap - capacity_;
  }
  void* p = data_ == nullptr ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    int err = errno;
    budget_.give(more);
    return fail(errorf("body buffer of {} bytes: {}", cap, std::strerror(err)));
  }
  data_ = static_cast<char*>(p);
  capacity_ = cap;
  return ok();
}

inline Status BoundedBuffer::append(std::string_view data) {
  if (data.size() > room()) return fail(errorf("body passes its bound of {} bytes", bound_));
  if (size_ + data.size() > capacity_) {
    if (auto st = reserve(size_ + data.size()); !st) return st;
  }
  if (!data.empty()) std::memcpy(data_ + size_, data.data(), data.size());
  size_ += data.size();
  return ok();
}

inline Result<std::string> BoundedBuffer::take() {
  auto copy = BudgetCharge::take(budget_, size_);
  if (!copy) return fail(copy.error());
  std::string out(data_ == nullptr ? "" : data_, size_);
  unmap();
  return out;
}

}  // namespace harbell
