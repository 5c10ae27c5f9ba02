// The program's reloadable log handler: loggers handed out once keep writing
// to the current output at the current level, however often the level or
// the output changes at run time, and a log file can be reopened after an
// outside rotation moved it away.
//
// The configuration manager owns one LogState and calls installLogHandler
// and ReopenLogFile under its own read-write lock as documented below.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace harbell::loghandler {

// A log file opened by createHandler. Writes after Close are dropped, so a
// handler that outlives its file can never write to a reused descriptor.
class LogFile : public log::Sink {
 public:
  LogFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~LogFile() override;
  void write_line(std::string_view line) override;
  // Closes the file; an error names the path and the cause.
  Status Close();
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_;
};

struct CreatedHandler {
  std::shared_ptr<log::Handler> handler;
  std::shared_ptr<LogFile> file;  // null unless the output is a file
};

// A text handler for level ("", "info", "debug", "warn", "warning", "error",
// any case) and output ("" or "discard", "stdout", "stderr", any case; else
// a file path, opened for appending with mode 0644).
Result<CreatedHandler> createHandler(std::string_view logLevel, std::string_view logOutput);

// The shared cell holding the current underlying handler.
struct handlerSlot {
  std::shared_mutex mu;
  std::shared_ptr<log::Handler> handler;
};

// One step by which a handler was derived: a group when group is non-empty,
// else attributes.
struct derivation {
  std::string group;
  log::Attrs attrs;
};

// A handler that writes through whatever its slot holds at the time of each
// record, replaying its own derivation steps on it. Records are written under
// the slot's read lock; install takes the write lock, so it returns only
// after every record in progress has been written, and a replaced file may
// be closed right away.
class reloadableHandler : public log::Handler, public std::enable_shared_from_this<reloadableHandler> {
 public:
  // A root handler on a new slot holding handler.
  explicit reloadableHandler(std::shared_ptr<log::Handler> handler);
  reloadableHandler(std::shared_ptr<handlerSlot> slot, std::vector<derivation> derived)
      : slot_(std::move(slot)), derived_(std::move(derived)) {}

  // Replaces the slot's handler for this handler and every one derived from
  // or sharing its slot.
  void install(std::shared_ptr<log::Handler> handler);

  bool enabled(log::Level level) const override;
  void handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs& attrs) override;
  std::shared_ptr<log::Handler> with_group(std::string_view name) override;

 private:
  // The slot's handler with the derivations applied; caller holds the read lock.
  std::shared_ptr<log::Handler> current() const;

  std::shared_ptr<handlerSlot> slot_;
  std::vector<derivation> derived_;
};

// The configuration manager's log fields. Every member is guarded by the
// manager's read-write lock.
struct LogState {
  // The logger the manager hands out: the process default until the first
  // install, then a logger over logHandler.
  log::Logger logger = log::default_logger();
  // The root handler; null until the first install.
  std::shared_ptr<reloadableHandler> logHandler;
  // The log file in use; null when the output is not a file.
  std::shared_ptr<LogFile> logFile;

  // First call: makes the slot and the root handler and a logger over it.
  // Later calls swap the slot's handler; loggers given out before follow.
  // The caller holds the manager's write lock.
  void installLogHandler(std::shared_ptr<log::Handler> handler);
};

// Closes a file that was replaced or never taken into use; a failure is
// logged as a warning with message `warning` and changes nothing else.
void closeLogFile(const std::shared_ptr<LogFile>& file, const log::Logger& logger, std::string_view warning);

// The committed harbell.log_level and harbell.log_output.
struct LogSettings {
  std::string level;
  std::string output;
};

// Reopens the log file in use (after an outside rotation moved it away).
// mu is the manager's read-write lock, which guards state and what
// `committed` reads; committed is called under the read lock. Without a log
// file nothing happens. On failure the old handler and file stay in use.
template <class SharedMutex>
Status ReopenLogFile(SharedMutex& mu, LogState& state, const std::function<LogSettings()>& committed) {
  LogSettings settings;
  std::shared_ptr<LogFile> current;
  {
    std::shared_lock lock(mu);
    settings = committed();
    current = state.logFile;
  }
  if (!current) return ok();
  auto created = createHandler(settings.level, settings.output);
  if (!created) return fail(wrap(created.error(), "createHandler (reopen)"));
  std::shared_ptr<LogFile> old;
  log::Logger logger = log::default_logger();
  {
    std::unique_lock lock(mu);
    old = state.logFile;
    state.installLogHandler(created->handler);
    state.logFile = created->file;
    logger = state.logger;
  }
  closeLogFile(old, logger, "closing the rotated log file");
  logger.info("reopened log file", {{"log_output", settings.output}});
  return ok();
}

// The program's log output as the configuration manager drives it: one
// object per process holding the LogState and the settings in force, guarded
// by its own lock (a swap holds it alone; records never take it).
// Thread-safe.
class ProcessLog {
 public:
  // A handler made for new settings and not yet taken into use.
  struct Prepared {
    LogSettings settings;
    CreatedHandler created;
  };

  // Load: makes the handler for the settings, installs it, closes a previous
  // file (warning "closing the previous log file") and returns the logger
  // over the root handler. createHandler's error is returned unwrapped.
  Result<log::Logger> Install(const LogSettings& settings);

  // Reload, in three steps: Prepare opens what new settings need (nothing is
  // swapped yet), then either Commit swaps it in and closes the previous file
  // or Discard closes the unused one ("closing the unused log file").
  Result<Prepared> Prepare(const LogSettings& settings) const;
  void Commit(Prepared prepared);
  void Discard(Prepared prepared) const;

  // SIGHUP: reopens the log file in use at the same path; nothing happens
  // when the output is not a file.
  Status Reopen();

  // The logger over the root handler (the default logger before Install).
  log::Logger Logger() const;

 private:
  mutable std::shared_mutex mu_;
  LogState state_;
  LogSettings settings_;
};

}  // namespace harbell::loghandler
