#include "sentrel/firewall/audit/audit_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {
namespace {

Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error("open", path, errno));
  return fd;
}

}  // namespace

jsonSink::Io jsonSink::systemIo() {
  return Io{[](int fd, const char* data, size_t n) { return ::write(fd, data, n); },
            [](int fd, off_t length) { return ::ftruncate(fd, length); }};
}

jsonSink::jsonSink(int fd, Io io) : io_(std::move(io)), fd_(fd) {}

jsonSink::~jsonSink() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<jsonSink>> jsonSink::openFile(const std::string& path, Io io) {
  HB_ASSIGN_OR_RETURN(int fd, openAppend(path));
  return std::shared_ptr<jsonSink>(new jsonSink(fd, path, std::move(io)));
}

const std::string& jsonSink::name() const {
  static const std::string out = "/dev/stdout", err = "/dev/stderr";
  return path_.empty() ? (fd_ == 2 ? err : out) : path_;
}

Status jsonSink::writeOut(std::string_view data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    ssize_t n = io_.write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", name(), errno));
    }
    if (n == 0) return fail(os_error("write", name(), ENOSPC));
    written += static_cast<size_t>(n);
  }
  return ok();
}

bool jsonSink::mendLocked() {
  if (cut_ == 0) return true;
  // A file is cut back to its last whole entry; the sink is the file's only
  // writer, so the cut bytes are the last ones.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= cut_ &&
      io_.truncate(fd_, st.st_size - static_cast<off_t>(cut_)) == 0) {
    cut_ = 0;
    return true;
  }
  // A pipe or terminal keeps what it got: the cut line is ended instead.
  size_t n = 0;
  if (writeOut("\n", n)) {
    cut_ = 0;
    return true;
  }
  return false;
}

Status jsonSink::Write(const model::AuditEntry& entry) {
  std::string line = entry.ToJSON();
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (fd_ < 0) return fail(os_error("write", name(), EBADF));
  // A cut line left by an earlier failure is mended first; when that fails
  // too, this entry still opens a line of its own.
  size_t lead = 0;
  if (!mendLocked()) {
    line.insert(line.begin(), '\n');
    lead = 1;
  }
  // One write call per entry, so that lines of concurrent writers sharing
  // the file never interleave.
  size_t written = 0;
  Status st = writeOut(line, written);
  if (st) {
    cut_ = 0;
    return st;
  }
  if (written >= lead) {
    // The leading line end went out: what is cut now is this entry alone.
    if (lead == 1) cut_ = 0;
    cut_ += written - lead;
  }
  (void)mendLocked();
  return st;
}

Status jsonSink::Reopen() {
  if (path_.empty()) return ok();
  std::lock_guard lock(mu_);
  auto fd = openAppend(path_);
  if (!fd) return fail(wrap(fd.error(), "reopening audit log file"));
  // The rotated file keeps whole lines only if its cut entry goes now.
  (void)mendLocked();
  cut_ = 0;
  int old = fd_;
  fd_ = *fd;
  if (::close(old) != 0) return fail(wrap(os_error("close", path_, errno), "closing rotated audit log file"));
  return ok();
}

Status jsonSink::Close() {
  std::lock_guard lock(mu_);
  if (!owned_ || fd_ < 0) return ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(os_error("close", path_, errno));
  return ok();
}

telemetry::Severity auditSeverity(const model::AuditEntry& e) {
  if (e.EnforcedAction == "deny" || e.EnforcedAction == "hide") return telemetry::Severity::kWarn;
  if (e.Outcome == "filtered" || e.Outcome == "blocked" || e.Malicious) return telemetry::Severity::kWarn;
  return telemetry::Severity::kInfo;
}

std::chrono::system_clock::time_point auditRecordTime(std::string_view ts) {
  // Exactly the form the audit logger writes: 2024-05-06T07:08:09.120Z.
  auto now = std::chrono::system_clock::now();
  if (ts.size() != 24 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':' ||
      ts[19] != '.' || ts[23] != 'Z') {
    return now;
  }
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return false;
      out = out * 10 + (ts[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, ms;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s) ||
      !num(20, 3, ms)) {
    return now;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return now;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

std::string newAuditID() { return model::NewUUIDv7(std::chrono::system_clock::now()); }

bool otelSink::enabled(const model::AuditEntry& entry) const {
  return logger_ != nullptr && logger_->enabled(auditSeverity(entry));
}

Status otelSink::Write(const model::AuditEntry& e) {
  if (!logger_) return ok();
  telemetry::LogRecord r;
  r.timestamp = auditRecordTime(e.TS);
  r.body = std::string("package evaluation");
  r.severity = auditSeverity(e);
  auto counts = e.DecisionCounts();
  auto& a = r.attributes;
  a.reserve(24);
  a.emplace_back("id", e.ID);
  a.emplace_back("kind", e.Kind);
  a.emplace_back("purl", e.Purl);
  a.emplace_back("rule_id", e.RuleID);
  a.emplace_back("ruleset_id", e.RulesetID);
  a.emplace_back("action", e.Action);
  a.emplace_back("enforced_action", e.EnforcedAction);
  a.emplace_back("registry", e.Registry);
  a.emplace_back("policy_id", e.PolicyID);
  a.emplace_back("mode", e.Mode);
  a.emplace_back("outcome", e.Outcome);
  a.emplace_back("versions_dropped", int64_t{counts[0]});
  a.emplace_back("versions_flagged", int64_t{counts[1]});
  a.emplace_back("versions_quarantined", int64_t{counts[2]});
  a.emplace_back("decisions_count", static_cast<int64_t>(e.Decisions.size()));
  if (e.Cached) a.emplace_back("cached", true);
  if (e.Malicious) a.emplace_back("malicious", true);
  if (!e.BlockReason.empty()) a.emplace_back("block_reason", e.BlockReason);
  if (!e.DecidedAt.empty()) a.emplace_back("decided_at", e.DecidedAt);
  if (!e.CredentialHash.empty()) a.emplace_back("credential_hash", e.CredentialHash);
  if (!e.User.empty()) a.emplace_back("user", e.User);
  if (e.RuleSystemID != 0) a.emplace_back("rule_system_id", e.RuleSystemID);
  if (e.RulesetSystemID != 0) a.emplace_back("ruleset_system_id", e.RulesetSystemID);
  if (e.PolicySystemID != 0) a.emplace_back("policy_system_id", e.PolicySystemID);
  if (e.HTTPStatus != 0) a.emplace_back("http_status", e.HTTPStatus);
  logger_->emit(std::move(r));
  return ok();
}

Result<std::shared_ptr<AuditSink>> newAuditSink(std::string_view output) {
  if (output == "stdout" || output == "-") return std::shared_ptr<AuditSink>(std::make_shared<jsonSink>(1));
  if (output == "stderr") return std::shared_ptr<AuditSink>(std::make_shared<jsonSink>(2));
  if (output == "otel") return std::shared_ptr<AuditSink>(std::make_shared<otelSink>(telemetry::logger_provider()->logger("sentrel/audit")));
  if (output.empty() || output == "discard") return std::shared_ptr<AuditSink>(std::make_shared<discardSink>());
  HB_ASSIGN_OR_RETURN(auto sink, jsonSink::openFile(std::string(output)));
  return std::shared_ptr<AuditSink>(std::move(sink));
}

}  // namespace harbell::sentrel::firewall
