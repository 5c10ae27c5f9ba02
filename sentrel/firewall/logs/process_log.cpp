#include "sentrel/firewall/logs/process_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/telemetry/log_bridge.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {
namespace {

Result<int> openAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error("open", path, errno));
  return fd;
}

}  // namespace

const std::vector<std::string>& ValidLogLevels() {
  static const std::vector<std::string> names = {"debug", "error", "info", "warn", "warning"};
  return names;
}

Result<log::Level> parseLogLevel(std::string_view name) {
  if (name.empty()) return log::Level::kInfo;
  std::string l = to_lower(name);
  if (l == "debug") return log::Level::kDebug;
  if (l == "info") return log::Level::kInfo;
  if (l == "warn" || l == "warning") return log::Level::kWarn;
  if (l == "error") return log::Level::kError;
  return fail(errorf("unknown log_level {} (expected one of: {})", quote(name), join(ValidLogLevels(), ", ")));
}

Result<std::shared_ptr<reopenableWriter>> reopenableWriter::open(const std::string& path) {
  HB_ASSIGN_OR_RETURN(int fd, openAppend(path));
  return std::shared_ptr<reopenableWriter>(new reopenableWriter(fd, path));
}

reopenableWriter::~reopenableWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void reopenableWriter::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  // A failed write is lost: the logger does not report to the code that logs.
  (void)write_all(fd_, line, path_);
}

Status reopenableWriter::Reopen() {
  std::lock_guard lock(mu_);
  auto fd = openAppend(path_);
  if (!fd) return fail(wrap(fd.error(), "reopening log file"));
  int old = fd_;
  fd_ = *fd;
  if (old >= 0 && ::close(old) != 0) return fail(wrap(os_error("close", path_, errno), "closing rotated log file"));
  return ok();
}

Status reopenableWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(os_error("close", path_, errno));
  return ok();
}

void fanoutHandler::handle(const log::Record& r) {
  for (const auto& h : handlers_) {
    // One handler's trouble must not keep the record from the others.
    try {
      if (h->enabled(r.level)) h->handle(r);
    } catch (const std::exception&) {
    }
  }
}

std::shared_ptr<log::Handler> fanoutHandler::with_attrs(const log::Attrs& attrs) {
  std::vector<std::shared_ptr<log::Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->with_attrs(attrs));
  return std::make_shared<fanoutHandler>(level_, std::move(hs));
}

std::shared_ptr<log::Handler> fanoutHandler::with_group(std::string_view name) {
  std::vector<std::shared_ptr<log::Handler>> hs;
  for (const auto& h : handlers_) hs.push_back(h->with_group(name));
  return std::make_shared<fanoutHandler>(level_, std::move(hs));
}

Result<processLog> newLogger(std::shared_ptr<levelVar> level, std::string_view output) {
  // The text handlers pass everything; the shared level filters in front of
  // them, so a level change needs no new handlers.
  auto text = [](std::shared_ptr<log::Sink> sink) {
    return std::make_shared<log::TextHandler>(std::move(sink), log::Level::kDebug);
  };
  std::vector<std::shared_ptr<log::Handler>> handlers;
  std::shared_ptr<LogSink> logSink;
  if (output == "otel") {
    handlers.push_back(text(log::stream_sink(stderr)));
    handlers.push_back(telemetry::log_bridge(telemetry::logger_provider()->logger("sentrel/log"), log::Level::kDebug));
  } else if (output.empty() || output == "stdout") {
    handlers.push_back(text(log::stream_sink(stdout)));
  } else if (output == "stderr") {
    handlers.push_back(text(log::stream_sink(stderr)));
  } else {
    auto w = reopenableWriter::open(std::string(output));
    if (!w) return fail(wrapf(w.error(), "opening log file {}", quote(output)));
    handlers.push_back(text(*w));
    logSink = *w;
  }
  return processLog{log::Logger(std::make_shared<fanoutHandler>(std::move(level), std::move(handlers))),
                    std::move(logSink)};
}

}  // namespace harbell::sentrel::firewall
