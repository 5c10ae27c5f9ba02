// The memory limit that the Linux control group puts on this process, and the
// turning of a percentage engine setting into kibibytes of that limit.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::cgroup {

// Where the control-group file system is mounted on a normal host.
inline constexpr std::string_view kDefaultRoot = "/sys/fs/cgroup";

// 2 when root holds cgroup.controllers, 1 when it holds the memory folder,
// 0 when neither.
int detectCgroupVersion(const std::string& root = std::string(kDefaultRoot));

// The limit in bytes, 0 when the group sets none. root lets tests point at a
// temporary tree laid out like /sys/fs/cgroup.
Result<int64_t> GetMemoryLimit(const std::string& root = std::string(kDefaultRoot));

Result<int64_t> getCgroupV2MemoryLimit(const std::string& root);
Result<int64_t> getCgroupV1MemoryLimit(const std::string& root);

// "80%" with a 2 GiB limit gives "1677721k"; any value that is not a
// percentage, or any value when limit is 0, comes back unchanged.
std::string ConvertPercentageToKilobytes(const std::string& value, int64_t limit);

}  // namespace harbell::cgroup
