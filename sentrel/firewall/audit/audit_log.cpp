/*
 * Turns a finished audit entry into a sink write and decides whether a failed write reaches the
 * caller. newAuditLoggerFor picks the sink and policy, then builds the logger around them.
 * LogContext fills in what the entry lacks, writes it, then warns, counts and applies the policy
 * in turn. threadEntry lends out a per-thread entry for callers to fill, apart from the logger's
 * own state.
 */
#include "sentrel/firewall/audit/audit_log.h"

#include "base/format.h"

namespace harbell::sentrel::firewall {

AuditLogger::AuditLogger(std::shared_ptr<AuditSink> sink, std::optional<log::Logger> logger,
                         std::shared_ptr<telemetry::Counter<int64_t>> entriesTotal, AuditFailurePolicy onFailure)
    : sink_(sink ? std::move(sink) : std::make_shared<discardSink>()),
      logger_(std::move(logger)),
      entriesTotal_(std::move(entriesTotal)),
      onFailure_(onFailure) {}

Status AuditLogger::LogContext(model::AuditEntry&& entry) const {
  // An entry the sink declines gets no id or time and is not counted, yet the caller sees success.
  if (!sink_->enabled(entry)) return ok();
  // One clock reading serves both fields, so a filled-in id and time stamp agree.
  auto now = std::chrono::system_clock::now();
  if (entry.TS.empty()) format_utc_millis(now, entry.TS);
  if (entry.ID.empty()) model::NewUUIDv7(now, entry.ID);
  Status st = sink_->Write(entry);
  if (!st && logger_) {
    static const model::Key kWriteFailures = model::KeyOf("audit-write", 0);
    if (warnings_->limiter.allow(kWriteFailures, warnLimiter::Clock::now())) {
      // The exchange reads and clears in one step, so concurrent failures are not lost. After 500
      // failures in one window, the first has warned with 0 and the next warning carries 499.
      logger_->warn("could not write an audit entry",
                    {{"err", st.error()}, {"unreported_failures", warnings_->unreported.exchange(0)}});
    } else {
      warnings_->unreported.fetch_add(1);
    }
  }
  if (entriesTotal_ && entriesTotal_->enabled()) {
    entriesTotal_->add(1, {{"result", st ? "written" : "failed"}});
  }
  if (!st && onFailure_ == AuditFailurePolicy::AuditFailClosed) return st;
  return ok();
}

namespace {
struct threadSlot {
  model::AuditEntry entry;
  bool taken = false;
};
thread_local threadSlot tSlot;
}  // namespace

threadEntry::threadEntry() {
  threadSlot& slot = tSlot;
  // A nested holder must not overwrite the outer record; took_ stays false, so its destructor
  // leaves the slot taken.
  if (slot.taken) {
    entry_ = &own_.emplace();
    return;
  }
  slot.taken = took_ = true;
  entry_ = &slot.entry;
}

threadEntry::~threadEntry() {
  if (took_) tSlot.taken = false;
}

Result<std::pair<std::shared_ptr<AuditLogger>, std::shared_ptr<AuditSink>>> newAuditLoggerFor(
    const FirewallConfig& cfg, const AuditLoggerOptions& opts, std::optional<log::Logger> logger,
    std::shared_ptr<telemetry::Counter<int64_t>> entriesTotal) {
  AuditFailurePolicy policy = opts.policy.value_or(AuditFailurePolicy::AuditFailOpen);
  if (opts.sink) {
    if (!cfg.AuditLogOutput.empty() && cfg.AuditLogOutput != "stdout" && logger) {
      logger->warn("audit entries go to the sink passed to New, audit_log_output is ignored",
                   {{"audit_log_output", cfg.AuditLogOutput}});
    }
    return std::make_pair(std::make_shared<AuditLogger>(opts.sink, std::move(logger), std::move(entriesTotal), policy),
                          std::shared_ptr<AuditSink>());
  }
  HB_ASSIGN_OR_RETURN(auto sink, newAuditSink(cfg.AuditLogOutput));
  return std::make_pair(std::make_shared<AuditLogger>(sink, std::move(logger), std::move(entriesTotal), policy), sink);
}

}  // namespace harbell::sentrel::firewall
