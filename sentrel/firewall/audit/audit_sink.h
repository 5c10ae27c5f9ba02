// Where audit entries go: JSON lines on standard output, standard error or an
// appended file (reopened after rotation), OpenTelemetry log records, or
// nowhere.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sentrel/model/audit.h"
#include "base/error.h"
#include "base/telemetry/logs.h"

namespace harbell::sentrel::firewall {

// Write is called from every request task at once; implementations
// serialise what needs it.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual Status Close() = 0;
  virtual Status Reopen() = 0;
  virtual bool Rotatable() const = 0;
  virtual Status Write(const model::AuditEntry& entry) = 0;
  // Whether the sink wants this entry at all; asked before anything else.
  virtual bool enabled(const model::AuditEntry&) const { return true; }
  // Whether a write goes out without waiting on a reader, as an append to
  // a regular file or a queue that drops when full does: a request may then
  // be answered on a server's I/O thread. A pipe or terminal stalls its
  // writer while its reader lags.
  virtual bool writesAtOnce() const { return false; }
};

// One JSON object per line, "<", ">" and "&" as they are. Every write is
// tried afresh: a full disk loses the entries written while it is full, not
// every later one. A write cut short is taken back (a file is truncated to
// its last whole entry) or, where that cannot be done, its line is ended, so
// that no later entry is glued onto a cut one.
// On a file opened for appending, entries of concurrent writers go out at
// once, each as one append of its whole line (the kernel keeps whole
// appends apart); only a failed or cut append, a reopen and a close wait for
// the others. Other outputs (a pipe, a terminal) take one entry at a time.
class jsonSink : public AuditSink {
 public:
  // The calls behind the sink, replaceable so that tests can inject a full
  // disk: as ::write and ::ftruncate, -1 with errno on failure.
  struct Io {
    std::function<ssize_t(int fd, const char* data, size_t n)> write;
    std::function<int(int fd, off_t length)> truncate;
  };
  static Io systemIo();

  // On a descriptor it does not own (standard output or error).
  explicit jsonSink(int fd, Io io = systemIo());
  ~jsonSink() override;
  static Result<std::shared_ptr<jsonSink>> openFile(const std::string& path, Io io = systemIo());

  Status Close() override;
  Status Reopen() override;
  bool Rotatable() const override { return !path_.empty(); }
  Status Write(const model::AuditEntry& entry) override;
  bool writesAtOnce() const override {
    return regular_.load(std::memory_order_relaxed) && !failing_.load(std::memory_order_relaxed);
  }

 private:
  jsonSink(int fd, std::string path, Io io);
  Status writeEntry(const model::AuditEntry& entry);
  // Writes data whole, or returns the error with written set to the bytes
  // that went out before it.
  Status writeOut(std::string_view data, size_t& written);
  // Takes back or ends the cut line at the output's end; true when the
  // output ends at a line boundary again.
  bool mendLocked();
  // After an append of line cut at its first `written` bytes while other
  // appends may have gone out behind it: true when the piece is still the
  // file's last bytes (the line can be continued); else the piece is taken
  // out from between the lines behind it and written is reset to 0. False
  // with written unchanged when the piece cannot be found or taken out.
  bool pieceAtEnd(std::string_view line, size_t& written, bool& found);
  // Writes line from its byte `written` on, under the exclusive lock.
  Status writeLocked(std::string line, size_t written);
  const std::string& name() const;

  Io io_;
  // Shared: one whole-line append to a file opened for appending. Exclusive:
  // everything else.
  std::shared_mutex mu_;
  int fd_ = -1;
  bool owned_ = false;
  // Whether fd_ is a regular file opened with O_APPEND, where whole-line
  // appends need no lock of ours.
  bool appends_ = false;
  std::string path_;
  // Bytes of a cut entry at the output's end that could not be taken back
  // or ended yet; 0 when the output ends with a whole line. Written under
  // the exclusive lock, read under the shared one.
  std::atomic<size_t> cut_{0};
  // Whether fd_ is a regular file; set again on reopening.
  std::atomic<bool> regular_{false};
  // Whether the last write failed. A failure is logged, and the cut line it
  // may leave is mended with reads and writes of the file, so until a write
  // goes out again the requests this sink records go to a worker.
  std::atomic<bool> failing_{false};
};

// OpenTelemetry log records on the process-wide logger "sentrel/audit".
class otelSink : public AuditSink {
 public:
  explicit otelSink(std::shared_ptr<telemetry::Logger> logger) : logger_(std::move(logger)) {}
  Status Close() override { return ok(); }
  Status Reopen() override { return ok(); }
  bool Rotatable() const override { return false; }
  Status Write(const model::AuditEntry& entry) override;
  bool enabled(const model::AuditEntry& entry) const override;
  // Records go to the logger's batch queue, which drops rather than waits.
  bool writesAtOnce() const override { return true; }

 private:
  std::shared_ptr<telemetry::Logger> logger_;
};

class discardSink : public AuditSink {
 public:
  Status Close() override { return ok(); }
  Status Reopen() override { return ok(); }
  bool Rotatable() const override { return false; }
  Status Write(const model::AuditEntry&) override { return ok(); }
  bool enabled(const model::AuditEntry&) const override { return false; }
  bool writesAtOnce() const override { return true; }
};

// The sink audit_log_output names (compared exactly): "stdout" (or "-"), "stderr",
// "otel", "discard" or empty, else a file path.
Result<std::shared_ptr<AuditSink>> newAuditSink(std::string_view output);

// 13 (warn) for entries that refused or hid something, else 9 (info).
telemetry::Severity auditSeverity(const model::AuditEntry& e);
// The time an entry's time stamp denotes, or now when it does not parse.
std::chrono::system_clock::time_point auditRecordTime(std::string_view ts);
// A new UUID of version 7 in its 36-character text form.
std::string newAuditID();

}  // namespace harbell::sentrel::firewall
