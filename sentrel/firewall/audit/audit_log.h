// The firewall's single audit logger: completes each entry with its id and
// time, writes it to the sink, and counts and reports failed writes.
// Read-only after construction; LogContext is called from every request task.
#pragma once

#include <memory>
#include <optional>

#include "sentrel/firewall/audit/audit_sink.h"
#include "sentrel/firewall/config/config.h"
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

  // Writes one entry; an error only under AuditFailClosed.
  Status LogContext(model::AuditEntry entry) const;
  Status Log(model::AuditEntry entry) const { return LogContext(std::move(entry)); }
  Status Reopen() const { return sink_->Reopen(); }
  bool rotatable() const { return sink_->Rotatable(); }
  Status Close() const { return sink_->Close(); }
  const std::shared_ptr<AuditSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<AuditSink> sink_;
  std::optional<log::Logger> logger_;
  std::shared_ptr<telemetry::Counter<int64_t>> entriesTotal_;
  AuditFailurePolicy onFailure_;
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
