// Structured logging: a message plus key/value attributes, written by a
// swappable handler. Loggers are cheap values; all methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace harbell::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (other values as "INFO+2" and the like).
std::string level_name(Level l);

// One attribute value. Strings, integers, floats, booleans, durations and
// errors print in their own text form.
class Value {
 public:
  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  Value(I i) : v_(static_cast<uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(Duration d) : v_(d) {}
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const Error& e) : v_(e.message()) {}
  Value(const std::vector<std::string>& list) : v_(format_list(list)) {}

  // The value's text, unquoted.
  std::string text() const;

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool, Duration> v_;
};

struct Attr {
  std::string key;
  Value value;
};

using Attrs = std::vector<Attr>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  const Attrs* attrs;  // never null
};

// A log sink. with_attrs/with_group return handlers that add context to
// every record; they never change this handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> with_attrs(const Attrs& attrs) = 0;
  virtual std::shared_ptr<Handler> with_group(std::string_view name) = 0;
};

// A writer of log lines; writes of whole lines never interleave.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Writes to a stdio stream it does not own (stdout, stderr).
std::shared_ptr<Sink> stream_sink(std::FILE* f);
// Drops everything.
std::shared_ptr<Sink> discard_sink();

// The text line form: time=... level=INFO msg=... key=value, values quoted
// when empty or holding a blank, '=', '"' or a non-printing character.
class TextHandler : public Handler, public std::enable_shared_from_this<TextHandler> {
 public:
  TextHandler(std::shared_ptr<Sink> sink, Level min_level);
  bool enabled(Level level) const override;
  void handle(const Record& record) override;
  std::shared_ptr<Handler> with_attrs(const Attrs& attrs) override;
  std::shared_ptr<Handler> with_group(std::string_view name) override;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_level_;
  std::string prefix_;      // pre-rendered attributes from with_attrs
  std::string group_path_;  // "a.b." for nested groups
};

// Formats one value for a text line (quoted when needed).
std::string text_value(std::string_view s);
// The time form of log lines: RFC 3339 with milliseconds and a numeric offset.
std::string format_time(std::chrono::system_clock::time_point t);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void log(Level level, std::string_view msg, const Attrs& attrs = {}) const;
  void debug(std::string_view msg, const Attrs& attrs = {}) const { log(Level::kDebug, msg, attrs); }
  void info(std::string_view msg, const Attrs& attrs = {}) const { log(Level::kInfo, msg, attrs); }
  void warn(std::string_view msg, const Attrs& attrs = {}) const { log(Level::kWarn, msg, attrs); }
  void error(std::string_view msg, const Attrs& attrs = {}) const { log(Level::kError, msg, attrs); }
  bool enabled(Level level) const { return handler_->enabled(level); }

  Logger with(const Attrs& attrs) const;
  Logger with_group(std::string_view name) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger. Until set_default is called it writes text lines
// at info level to standard output.
Logger default_logger();
void set_default(Logger logger);

inline void debug(std::string_view msg, const Attrs& attrs = {}) { default_logger().debug(msg, attrs); }
inline void info(std::string_view msg, const Attrs& attrs = {}) { default_logger().info(msg, attrs); }
inline void warn(std::string_view msg, const Attrs& attrs = {}) { default_logger().warn(msg, attrs); }
inline void error(std::string_view msg, const Attrs& attrs = {}) { default_logger().error(msg, attrs); }

// Lines logged on the calling thread from now on are handed to one writer
// thread instead of being written in place, for a thread that must never
// wait on whatever reads the log (an event loop serving many connections:
// a stalled reader of its log would stop them all). The writer writes them
// in the order they were logged. Its queue holds a bounded number of lines:
// a line logged while it is full is dropped, never waited for, and the
// next line that finds room is preceded by a warning with the count of
// those dropped. What is queued is written before the process exits, and
// flush_lines_written_aside waits for it.
void write_lines_aside_on_this_thread();
// Waits until every line handed to the writer so far has been written.
void flush_lines_written_aside();
// The most lines the writer's queue holds.
inline constexpr std::size_t kLinesAside = 4096;

// A handler that keeps records in memory, for tests.
class CaptureHandler : public Handler {
 public:
  struct Entry {
    Level level;
    std::string message;
    Attrs attrs;
    std::string line;  // the record as a text line, without time
    std::string attr(std::string_view key) const;
  };
  explicit CaptureHandler(Level min_level = Level::kDebug);
  bool enabled(Level level) const override { return level >= min_level_; }
  void handle(const Record& record) override;
  std::shared_ptr<Handler> with_attrs(const Attrs& attrs) override;
  std::shared_ptr<Handler> with_group(std::string_view name) override;
  std::vector<Entry> entries() const;
  // True when some entry's message equals msg.
  bool has(std::string_view msg) const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<Shared> shared_;
  Level min_level_;
  Attrs attrs_;
  std::string group_path_;
};

}  // namespace harbell::log
