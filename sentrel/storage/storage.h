// The storage budget of the firewall's ruleset caches: the declared size,
// the measured usage of the cache directory and a usage level that warns as
// it rises. The budget guides and warns; it never deletes anything. A null
// Monitor (none declared) is valid: CanGrow is true, Usage is -1.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::storage {

// "10G", " 512m ", "1 t", "100": K, M, G, T in powers of 1024. Refuses
// fractions, a trailing B, negative sizes and sizes beyond 64 bits ("size is
// too large").
Result<int64_t> ParseSize(std::string_view text);

// Total bytes of the entries below path, links counted by their own size; a
// missing path (or one that vanishes during the walk) is 0.
Result<int64_t> DirSize(const std::string& path);

class Monitor {
 public:
  // Null when declared <= 0. Warns when the file system is much smaller
  // than the declared size.
  static std::shared_ptr<Monitor> New(std::string path, int64_t declared, log::Logger logger);

  // Records a measurement; logs when the level rises.
  void EvaluateUsage(int64_t used);
  bool CanGrow() const;
  std::pair<int64_t, Status> Usage() const;
  int64_t Declared() const { return declared_; }
  const std::string& path() const { return path_; }
  int level() const;

  Monitor(std::string path, int64_t declared, log::Logger logger)
      : path_(std::move(path)), declared_(declared), logger_(std::move(logger)) {}

 private:
  int level_for(int64_t used) const;

  std::string path_;
  int64_t declared_;
  log::Logger logger_;
  mutable std::mutex mu_;
  int level_ = 0;
};

// The functions on a possibly absent monitor.
bool CanGrow(const std::shared_ptr<Monitor>& m);
std::pair<int64_t, Status> Usage(const std::shared_ptr<Monitor>& m);
int64_t Declared(const std::shared_ptr<Monitor>& m);
void EvaluateUsage(const std::shared_ptr<Monitor>& m, int64_t used);

}  // namespace harbell::sentrel::storage
