// The firewall's process log: its level, shared by every handler and changed
// in place, and its output (standard output, standard error, a file that can
// be reopened after rotation, or OpenTelemetry records with standard error).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// "debug", "error", "info", "warn", "warning".
const std::vector<std::string>& ValidLogLevels();

// Empty is info; otherwise the lower-cased name must be in the level table.
Result<log::Level> parseLogLevel(std::string_view name);

// One per engine; read and written atomically, so a change reaches every
// handler at once.
class levelVar {
 public:
  explicit levelVar(log::Level l = log::Level::kInfo) : v_(static_cast<int>(l)) {}
  log::Level get() const { return static_cast<log::Level>(v_.load(std::memory_order_relaxed)); }
  void set(log::Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

// What the engine reopens on SIGHUP and closes when it closes.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Status Close() = 0;
  virtual Status Reopen() = 0;
};

// A log file appended to, moved to a fresh file of the same path on Reopen.
// Writes, reopening and closing are serialised, so a reopen never splits a
// line.
class reopenableWriter : public LogSink, public log::Sink {
 public:
  static Result<std::shared_ptr<reopenableWriter>> open(const std::string& path);
  ~reopenableWriter() override;
  void write_line(std::string_view line) override;
  Status Reopen() override;
  Status Close() override;

 private:
  reopenableWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  std::string path_;
};

// Passes each record to several handlers, filtered by the shared level.
class fanoutHandler : public log::Handler {
 public:
  fanoutHandler(std::shared_ptr<levelVar> level, std::vector<std::shared_ptr<log::Handler>> handlers)
      : level_(std::move(level)), handlers_(std::move(handlers)) {}
  bool enabled(log::Level l) const override { return l >= level_->get(); }
  void handle(const log::Record& r) override;
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs& attrs) override;
  std::shared_ptr<log::Handler> with_group(std::string_view name) override;

 private:
  std::shared_ptr<levelVar> level_;
  std::vector<std::shared_ptr<log::Handler>> handlers_;
};

struct processLog {
  log::Logger logger;
  std::shared_ptr<LogSink> sink;  // null unless the output is a file
};

// output: empty or "stdout", "stderr", "otel" (standard error and the
// OpenTelemetry bridge "sentrel/log"), else a file path (compared exactly).
Result<processLog> newLogger(std::shared_ptr<levelVar> level, std::string_view output);

}  // namespace harbell::sentrel::firewall
