// Turns the engine's output, chunk by chunk, into log records at the level
// its prefixes name. One writer per output stream; not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace harbell::brumel {

// The longest line that is logged, line end included.
inline constexpr size_t kMaxLogLine = 64 * 1024;

class logWriter {
 public:
  logWriter(log::Logger logger, std::string source)
      : logger_(std::move(logger)), source_(std::move(source)) {}

  // Logs every line of chunk; a line split across two chunks becomes two
  // records. Always takes the whole chunk.
  size_t Write(std::string_view chunk);

 private:
  log::Logger logger_;
  std::string source_;
  log::Level lastLevel_ = log::Level::kInfo;
};

}  // namespace harbell::brumel
