#include "src/cgroup/cgroup.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/files.h"
#include "base/format.h"

namespace harbell::cgroup {
namespace {

// What version 1 reports for a group without a limit: the largest multiple of
// the page size below 2^63.
constexpr int64_t kV1Unlimited = 9223372036854771712LL;

// Strict signed decimal: an optional sign and digits, nothing else.
Result<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return fail(errorf("parsing {}: invalid syntax", quote(s)));
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return fail(errorf("parsing {}: invalid syntax", quote(s)));
  uint64_t v = 0;
  const uint64_t max = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return fail(errorf("parsing {}: invalid syntax", quote(s)));
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return fail(errorf("parsing {}: value out of range", quote(s)));
    v = v * 10 + d;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

int detectCgroupVersion(const std::string& root) {
  if (path_exists(path_join(root, "cgroup.controllers"))) return 2;
  if (path_exists(path_join(root, "memory"))) return 1;
  return 0;
}

Result<int64_t> GetMemoryLimit(const std::string& root) {
  switch (detectCgroupVersion(root)) {
    case 2:
      return getCgroupV2MemoryLimit(root);
    case 1:
      return getCgroupV1MemoryLimit(root);
    default:
      return fail("unable to detect cgroup version: neither v1 nor v2 found");
  }
}

Result<int64_t> getCgroupV2MemoryLimit(const std::string& root) {
  auto controllers = read_file(path_join(root, "cgroup.controllers"));
  if (!controllers) return fail(wrap(controllers.error(), "failed to read cgroup.controllers"));
  if (controllers->find("memory") == std::string::npos) return fail("memory controller not available in cgroups v2");
  auto max = read_file(path_join(root, "memory.max"));
  if (!max) return fail(wrap(max.error(), "failed to read memory.max"));
  std::string_view text = trim(*max);
  if (text == "max") return 0;
  auto v = parseInt64(text);
  if (!v) return fail(wrap(v.error(), "failed to parse memory.max"));
  return *v;
}

Result<int64_t> getCgroupV1MemoryLimit(const std::string& root) {
  auto raw = read_file(path_join(path_join(root, "memory"), "memory.limit_in_bytes"));
  if (!raw) return fail(wrap(raw.error(), "failed to read memory.limit_in_bytes"));
  auto v = parseInt64(trim(*raw));
  if (!v) return fail(wrap(v.error(), "failed to parse memory.limit_in_bytes"));
  if (*v == kV1Unlimited) return 0;
  return *v;
}

std::string ConvertPercentageToKilobytes(const std::string& value, int64_t limit) {
  if (value.empty() || value.back() != '%' || limit == 0) return value;
  std::string number = value.substr(0, value.size() - 1);
  // strtod would skip leading blanks; a percentage never has them.
  if (number.empty() || std::isspace(static_cast<unsigned char>(number[0]))) return value;
  errno = 0;
  char* end = nullptr;
  double p = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return value;
  double kib = static_cast<double>(limit) * p / 100.0 / 1024.0;
  // Beyond what an integer holds (or not a number at all) there is nothing
  // sensible to send; the engine gets the setting as written and judges it.
  if (!std::isfinite(kib) || kib >= 9.2e18 || kib <= -9.2e18) return value;
  return fmt::format("{}k", static_cast<int64_t>(std::trunc(kib)));
}

}  // namespace harbell::cgroup
