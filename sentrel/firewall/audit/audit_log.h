// The firewall's single audit logger: completes each entry with its id and
// time, writes it to the sink, and counts and reports failed writes (every
// one counted, one warning a minute with the number left unreported).
// Read-only after construction; LogContext is called from every request task.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "sentrel/firewall/audit/audit_sink.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/logs/warn_limiter.h"
#include "base/log.h"
#include "base/telemetry/metrics.h"

namespace harbell::sentrel::firewall {

enum class AuditFailurePolicy { AuditFailOpen = 0, AuditFailClosed = 1 };

class AuditLogger {
 public:
  // A null sink is replaced by a discardSink. entriesTotal is the counter
  // "firewall_audit_entries_total", or null.
  AuditLogger(std::shared_ptr<AuditSink> sink, std::optional<log::Logger> logger,
              std::shared_ptr<telemetry::Counter<int64_t>> entriesTotal, AuditFailurePolicy onFailure);

  // Writes one entry, taken over from the caller (who keeps what is left of
  // it); an error only under AuditFailClosed.
  Status LogContext(model::AuditEntry&& entry) const;
  Status Log(model::AuditEntry entry) const { return LogContext(std::move(entry)); }
  Status Reopen() const { return sink_->Reopen(); }
  bool rotatable() const { return sink_->Rotatable(); }
  // Whether an entry is written without waiting on a reader (see the sink's).
  bool writesAtOnce() const { return sink_->writesAtOnce(); }
  Status Close() const { return sink_->Close(); }
  const std::shared_ptr<AuditSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<AuditSink> sink_;
  std::optional<log::Logger> logger_;
  std::shared_ptr<telemetry::Counter<int64_t>> entriesTotal_;
  AuditFailurePolicy onFailure_;
  // A sink that fails every write (a full disk) must not flood the process
  // log, which may well sit on the same disk.
  struct failureWarnings {
    warnLimiter limiter;
    std::atomic<int64_t> unreported{0};
  };
  std::shared_ptr<failureWarnings> warnings_ = std::make_shared<failureWarnings>();
};

// The entry one audit record is written in: this thread's own, whose
// strings keep their storage from one record to the next (an entry made and
// dropped for each request cost its allocations and the destruction of its
// two dozen members), or a fresh one while the thread's is taken by a
// record being written. It comes as the last record left it: the holder
// writes it over whole (Reset, or Evaluation::EntryInto) before anything
// else. Held for one record, on one thread.
class threadEntry {
 public:
  threadEntry();
  ~threadEntry();
  threadEntry(const threadEntry&) = delete;
  threadEntry& operator=(const threadEntry&) = delete;
  model::AuditEntry& operator*() { return *entry_; }
  model::AuditEntry* operator->() { return entry_; }

 private:
  std::optional<model::AuditEntry> own_;
  model::AuditEntry* entry_;
  bool took_ = false;
};

struct AuditLoggerOptions {
  std::shared_ptr<AuditSink> sink;  // an embedder's own; never closed by the firewall
  std::optional<AuditFailurePolicy> policy;
};

// The audit logger of a configuration and the sink the firewall owns (null
// when the sink was passed in), or the error of opening the audit file.
Result<std::pair<std::shared_ptr<AuditLogger>, std::shared_ptr<AuditSink>>> newAuditLoggerFor(
    const FirewallConfig& cfg, const AuditLoggerOptions& opts, std::optional<log::Logger> logger,
    std::shared_ptr<telemetry::Counter<int64_t>> entriesTotal);

}  // namespace harbell::sentrel::firewall
