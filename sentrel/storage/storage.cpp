/*
 * Turns size texts into byte counts, sums what lies under a cache directory and holds the sum
 * against a declared budget. CanGrow and Usage walk the directory anew on each call and leave the
 * stored level alone; it moves when a caller hands a figure to EvaluateUsage. The free functions
 * at the end let callers hold a null monitor, which stands for no budget.
 */
#include "sentrel/storage/storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <filesystem>

#include "base/format.h"

namespace harbell::sentrel::storage {

namespace fs = std::filesystem;

// The suffix is cut off before the number is parsed, so errors quote the text without it: "1.5G"
// is refused as "1.5". An unknown letter such as P stays in the number and fails there.
Result<int64_t> ParseSize(std::string_view text) {
  std::string s(trim(to_upper(text)));
  if (s.empty()) return fail(Error("empty size"));
  int64_t mult = 1;
  switch (s.back()) {
    case 'K': mult = int64_t{1} << 10; break;
    case 'M': mult = int64_t{1} << 20; break;
    case 'G': mult = int64_t{1} << 30; break;
    case 'T': mult = int64_t{1} << 40; break;
    default: break;
  }
  if (mult != 1) s.pop_back();
  std::string_view num = trim(s);
  std::string_view digits = num;
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars takes a leading minus but no plus, so the plus is stripped above and "+-1" has to
  // be refused here. On overflow r.ptr still stands behind the last digit, which lets such numbers
  // through to the next check.
  bool bad = digits.empty() || r.ec == std::errc::invalid_argument || r.ptr != digits.data() + digits.size() ||
             (plus && digits[0] == '-');
  if (bad) return fail(errorf("invalid size {}: strconv.ParseInt: parsing {}: invalid syntax", quote(s), quote(num)));
  if (r.ec == std::errc::result_out_of_range) return fail(errorf("invalid size {}: size is too large", quote(s)));
  if (n < 0) return fail(errorf("size must be non-negative: {}", n));
  // Dividing the limit keeps the check itself from overflowing: for T it is 8388607, so 8388608T,
  // exactly 2^63, is refused.
  if (n > INT64_MAX / mult) return fail(errorf("invalid size {}: size is too large", quote(s)));
  return n * mult;
}

Result<int64_t> DirSize(const std::string& path) {
  int64_t total = 0;
  std::error_code ec;
  auto gone = [](const std::error_code& e) { return e == std::errc::no_such_file_or_directory; };
  if (!fs::exists(fs::symlink_status(path, ec))) return int64_t{0};
  fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
  if (ec) return gone(ec) ? Result<int64_t>(0) : fail(errorf("walking {}: {}", path, ec.message()));
  // A failed increment yields the end iterator and so ends the loop; ec must be read afterwards to
  // tell an error from a finished walk.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    struct stat sb;
    if (::lstat(it->path().c_str(), &sb) != 0) {
      ec = std::error_code(errno, std::generic_category());
      break;
    }
    total += sb.st_size;
  }
  if (ec) {
    if (gone(ec)) return int64_t{0};
    return fail(errorf("walking {}: {}", path, ec.message()));
  }
  return total;
}

std::shared_ptr<Monitor> Monitor::New(std::string path, int64_t declared, log::Logger logger) {
  if (declared <= 0) return nullptr;
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) {
    logger.warn("could not stat the storage path for the capacity check", {{"path", path}, {"err", std::string(std::strerror(errno))}});
  } else {
    auto total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
    if (total < static_cast<int64_t>(static_cast<double>(declared) * 0.9))
      logger.warn("storage filesystem is materially smaller than the declared size",
                  {{"path", path}, {"total_bytes", total}, {"declared_bytes", declared}});
  }
  return std::make_shared<Monitor>(std::move(path), declared, std::move(logger));
}

// With 1000 declared, 799 is level 0, 800 level 1 and 1000 level 2, the same point at which
// CanGrow turns false.
int Monitor::level_for(int64_t used) const {
  if (used >= declared_) return 2;
  if (used >= static_cast<int64_t>(static_cast<double>(declared_) * 0.8)) return 1;
  return 0;
}

// The level also falls, without a log line, so that a later rise is reported again. Logging
// happens after the lock is released.
void Monitor::EvaluateUsage(int64_t used) {
  int prev, now;
  {
    std::lock_guard lock(mu_);
    prev = level_;
    now = level_ = level_for(used);
  }
  if (now <= prev) return;
  log::Attrs attrs = {{"path", path_}, {"used_bytes", used}, {"declared_bytes", declared_}};
  if (now == 2) {
    logger_.error("storage usage has exceeded the declared size", attrs);
  } else {
    logger_.warn("storage usage is approaching the declared size", attrs);
  }
}

int Monitor::level() const {
  std::lock_guard lock(mu_);
  return level_;
}

bool Monitor::CanGrow() const {
  auto used = DirSize(path_);
  // A failed measurement counts as room to grow.
  if (!used) return true;
  return *used < declared_;
}

std::pair<int64_t, Status> Monitor::Usage() const {
  auto used = DirSize(path_);
  if (!used) return {-1, fail(used.error())};
  return {*used, ok()};
}

bool CanGrow(const std::shared_ptr<Monitor>& m) { return m == nullptr || m->CanGrow(); }
std::pair<int64_t, Status> Usage(const std::shared_ptr<Monitor>& m) {
  // An ok status tells "no budget" from a failed measurement, which is also -1 but carries its
  // error.
  if (m == nullptr) return {-1, ok()};
  return m->Usage();
}
int64_t Declared(const std::shared_ptr<Monitor>& m) { return m == nullptr ? 0 : m->Declared(); }
void EvaluateUsage(const std::shared_ptr<Monitor>& m, int64_t used) {
  if (m != nullptr) m->EvaluateUsage(used);
}

}  // namespace harbell::sentrel::storage
