#include "sentrel/firewall/audit/audit_sink.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/files.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {
namespace {

// Opened for reading too, so that a cut entry can be found again among the
// lines appended behind it; a file that may only be written is appended to
// one entry at a time.
Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error("open", path, errno));
  return fd;
}

// Whether whole-line appends may go out without the sink's own lock.
bool appendsAlone(int fd) {
  struct stat st {};
  int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) != 0 &&
         (flags & O_ACCMODE) == O_RDWR;
}

// Whether writes to fd go out without waiting on a reader or a network: a
// regular file on a file system of this machine's own disks or memory. A
// write to a network or user-space file system can wait on its server, so
// any file system not known here counts as one that may wait.
bool regularFile(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // zfs
      return true;
    default:
      return false;
  }
}

}  // namespace

jsonSink::Io jsonSink::systemIo() {
  return Io{[](int fd, const char* data, size_t n) { return ::write(fd, data, n); },
            [](int fd, off_t length) { return ::ftruncate(fd, length); }};
}

jsonSink::jsonSink(int fd, Io io) : io_(std::move(io)), fd_(fd), regular_(regularFile(fd)) {}

jsonSink::jsonSink(int fd, std::string path, Io io)
    : io_(std::move(io)), fd_(fd), owned_(true), appends_(appendsAlone(fd)), path_(std::move(path)),
      regular_(regularFile(fd)) {}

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
  Status st = writeEntry(entry);
  const bool failed = !st;
  if (failing_.load(std::memory_order_relaxed) != failed) failing_.store(failed, std::memory_order_relaxed);
  return st;
}

Status jsonSink::writeEntry(const model::AuditEntry& entry) {
  // Each thread writes its lines into a buffer of its own, kept for its
  // next line unless a long one (a listing's thousands of decisions) grew it.
  thread_local std::string tLine;
  struct kept {
    std::string& s;
    ~kept() {
      if (s.capacity() > (64u << 10)) std::string().swap(s);
    }
  } keep{tLine};
  std::string& line = tLine;
  entry.ToJSON(line);
  line.push_back('\n');
  size_t written = 0;
  {
    std::shared_lock lock(mu_);
    if (appends_ && fd_ >= 0 && cut_.load(std::memory_order_acquire) == 0) {
      ssize_t n = io_.write(fd_, line.data(), line.size());
      if (n == static_cast<ssize_t>(line.size())) return ok();
      if (n < 0 && errno != EINTR) return fail(os_error("write", name(), errno));
      if (n == 0) return fail(os_error("write", name(), ENOSPC));
      if (n > 0) written = static_cast<size_t>(n);
    }
  }
  std::unique_lock lock(mu_);
  if (fd_ < 0) return fail(os_error("write", name(), EBADF));
  if (written > 0) {
    // Other appends may have gone out behind the cut piece while this
    // writer held only the shared lock.
    bool found = false;
    bool mended = pieceAtEnd(line, written, found);
    if (!found) {
      written = 0;
    } else if (!mended) {
      return fail(os_error("write", name(), ENOSPC));
    }
  }
  return writeLocked(std::move(line), written);
}

bool jsonSink::pieceAtEnd(std::string_view line, size_t& written, bool& found) {
  found = false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The lines behind the piece are those appended while its writer waited
  // for the exclusive lock: a few, never this much.
  constexpr size_t kMaxBehind = 1 << 20;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t span = std::min(size, written + kMaxBehind);
  std::string tail(span, '\0');
  size_t got = 0;
  while (got < span) {
    ssize_t n = ::pread(fd_, tail.data() + got, span - got, static_cast<off_t>(size - span + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  std::string_view piece = line.substr(0, written);
  // The piece is followed by the start of an entry (or nothing). An entry's
  // first bytes hold its own id, so only an entry cut inside those could
  // match another's start, and that one goes on inside its id, not with
  // the start of an entry.
  size_t at = std::string_view(tail).rfind(piece);
  while (at != std::string_view::npos && at + written < span && tail[at + written] != '{') {
    at = at == 0 ? std::string_view::npos : std::string_view(tail).rfind(piece, at - 1);
  }
  if (at == std::string_view::npos) return false;
  found = true;
  if (at + written == span) return true;
  // Lines went out behind the piece: they move up over it, in place, into
  // space the file already holds, and the file is cut by the piece's length.
  const off_t from = static_cast<off_t>(size - span + at);
  std::string_view behind = std::string_view(tail).substr(at + written);
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_APPEND) != 0) return false;
  size_t put = 0;
  while (put < behind.size()) {
    ssize_t n = ::pwrite(fd_, behind.data() + put, behind.size() - put, from + static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  bool moved = put == behind.size() && io_.truncate(fd_, static_cast<off_t>(size - written)) == 0;
  if (!moved) {
    // Put back what was there: the piece stays glued, the lines behind it
    // stay whole.
    std::string_view was = std::string_view(tail).substr(at);
    for (size_t back = 0; back < was.size();) {
      ssize_t n = ::pwrite(fd_, was.data() + back, was.size() - back, from + static_cast<off_t>(back));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      back += static_cast<size_t>(n);
    }
  }
  (void)::fcntl(fd_, F_SETFL, flags);
  if (!moved) return false;
  written = 0;
  return true;
}

Status jsonSink::writeLocked(std::string line, size_t written) {
  // A cut line left by an earlier failure is mended first; when that fails
  // too, this entry still opens a line of its own.
  size_t lead = 0;
  if (written == 0 && !mendLocked()) {
    line.insert(line.begin(), '\n');
    lead = 1;
  }
  // One write call per entry, so that lines of concurrent writers sharing
  // the file never interleave.
  size_t more = 0;
  Status st = writeOut(std::string_view(line).substr(written), more);
  written += more;
  if (st) {
    cut_.store(0, std::memory_order_release);
    return st;
  }
  if (written >= lead) {
    // The leading line end went out: what is cut now is this entry alone.
    size_t cut = lead == 1 ? 0 : cut_.load(std::memory_order_relaxed);
    cut_.store(cut + written - lead, std::memory_order_release);
  }
  (void)mendLocked();
  return st;
}

Status jsonSink::Reopen() {
  if (path_.empty()) return ok();
  std::unique_lock lock(mu_);
  auto fd = openAppend(path_);
  if (!fd) return fail(wrap(fd.error(), "reopening audit log file"));
  // The rotated file keeps whole lines only if its cut entry goes now.
  (void)mendLocked();
  cut_.store(0, std::memory_order_release);
  int old = fd_;
  fd_ = *fd;
  appends_ = appendsAlone(fd_);
  regular_.store(regularFile(fd_), std::memory_order_relaxed);
  if (::close(old) != 0) return fail(wrap(os_error("close", path_, errno), "closing rotated audit log file"));
  return ok();
}

Status jsonSink::Close() {
  std::unique_lock lock(mu_);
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
