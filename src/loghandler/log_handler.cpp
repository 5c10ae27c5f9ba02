/*
 * Turns a level and an output name into a handler, and keeps loggers already handed out working
 * while that handler is replaced. createHandler opens the output; reloadableHandler sits in front
 * of the result and looks it up in its slot for each record. ProcessLog joins the two: it opens
 * the new output before taking its lock, swaps handler, file and settings together under it, and
 * closes the old file last. That order matters, because the swap waits for records in progress, so
 * the close cannot cut one off.
 */
#include "src/loghandler/log_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace harbell::loghandler {

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The mutex is held for the whole line, so two threads cannot mix their lines and Close cannot
// take the descriptor away halfway through one.
void LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (fd_ >= 0 && left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    // write may accept less than it was given: if 100 of 300 bytes go out, the next pass starts at
    // byte 100 with 200 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Status LogFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return fail(errorf("close {}: file already closed", path_));
  int fd = fd_;
  // Cleared before the result of close is known, so that even after a failed close neither the
  // destructor nor a second Close touches the descriptor number again.
  fd_ = -1;
  if (::close(fd) != 0) return fail(os_error("close", path_, errno));
  return ok();
}

namespace {

// Drops every record before it is formatted.
class DiscardHandler : public log::Handler, public std::enable_shared_from_this<DiscardHandler> {
 public:
  bool enabled(log::Level) const override { return false; }
  void handle(const log::Record&) override {}
  // There is nothing to derive for records that are never written, so the same object serves.
  // shared_from_this needs a shared_ptr owner, which createHandler provides.
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs&) override { return shared_from_this(); }
  std::shared_ptr<log::Handler> with_group(std::string_view) override { return shared_from_this(); }
};

Result<log::Level> parseLevel(std::string_view text) {
  std::string l = to_lower(text);
  if (l.empty() || l == "info") return log::Level::kInfo;
  if (l == "debug") return log::Level::kDebug;
  if (l == "warn" || l == "warning") return log::Level::kWarn;
  if (l == "error") return log::Level::kError;
  // Quotes the text as it was configured, not the lower-case copy used for comparing.
  return fail(errorf("invalid log level: {}", text));
}

}  // namespace

Result<CreatedHandler> createHandler(std::string_view logLevel, std::string_view logOutput) {
  // Checked before the output, so a bad level fails even for "discard" and never creates a file.
  HB_ASSIGN_OR_RETURN(log::Level level, parseLevel(logLevel));
  std::string out = to_lower(logOutput);
  if (out.empty() || out == "discard") return CreatedHandler{std::make_shared<DiscardHandler>(), nullptr};
  if (out == "stdout") return CreatedHandler{std::make_shared<log::TextHandler>(log::stream_sink(stdout), level), nullptr};
  if (out == "stderr") return CreatedHandler{std::make_shared<log::TextHandler>(log::stream_sink(stderr), level), nullptr};
  // Taken from logOutput rather than the lower-case copy, since file names can be case-sensitive.
  std::string path(logOutput);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(wrapf(os_error("open", path, errno), "failed to open log file {}", path));
  auto file = std::make_shared<LogFile>(path, fd);
  // The file is shared: the handler writes to it as its sink, and the caller keeps a reference for
  // closing it.
  return CreatedHandler{std::make_shared<log::TextHandler>(file, level), file};
}

reloadableHandler::reloadableHandler(std::shared_ptr<log::Handler> handler) : slot_(std::make_shared<handlerSlot>()) {
  slot_->handler = std::move(handler);
}

void reloadableHandler::install(std::shared_ptr<log::Handler> handler) {
  std::unique_lock lock(slot_->mu);
  slot_->handler = std::move(handler);
}

std::shared_ptr<log::Handler> reloadableHandler::current() const {
  std::shared_ptr<log::Handler> h = slot_->handler;
  // Order counts: group "req" followed by attribute id gives req.id, while an attribute added
  // before the group stays outside it.
  for (const auto& d : derived_) h = d.group.empty() ? h->with_attrs(d.attrs) : h->with_group(d.group);
  return h;
}

bool reloadableHandler::enabled(log::Level level) const {
  std::shared_lock lock(slot_->mu);
  return slot_->handler->enabled(level);
}

void reloadableHandler::handle(const log::Record& record) {
  // Held until the record is written. The slot's handler is asked directly below, because calling
  // this class's own enabled would lock the same mutex twice on one thread.
  std::shared_lock lock(slot_->mu);
  // The level may have changed since the caller asked.
  if (!slot_->handler->enabled(record.level)) return;
  current()->handle(record);
}

std::shared_ptr<log::Handler> reloadableHandler::with_attrs(const log::Attrs& attrs) {
  if (attrs.empty()) return shared_from_this();
  // The new handler gets its own copy of the steps but shares the slot, so its parent is unchanged
  // and both follow the next install.
  auto steps = derived_;
  steps.push_back(derivation{{}, attrs});
  return std::make_shared<reloadableHandler>(slot_, std::move(steps));
}

std::shared_ptr<log::Handler> reloadableHandler::with_group(std::string_view name) {
  // An empty name must not become a step, since current takes an empty group to mean attributes.
  if (name.empty()) return shared_from_this();
  auto steps = derived_;
  steps.push_back(derivation{std::string(name), {}});
  return std::make_shared<reloadableHandler>(slot_, std::move(steps));
}

void LogState::installLogHandler(std::shared_ptr<log::Handler> handler) {
  if (!logHandler) {
    logHandler = std::make_shared<reloadableHandler>(std::move(handler));
    logger = log::Logger(logHandler);
    return;
  }
  logHandler->install(std::move(handler));
}

void closeLogFile(const std::shared_ptr<LogFile>& file, const log::Logger& logger, std::string_view warning) {
  if (!file) return;
  if (auto st = file->Close(); !st) logger.warn(warning, {{"error", st.error()}});
}

Result<log::Logger> ProcessLog::Install(const LogSettings& settings) {
  HB_ASSIGN_OR_RETURN(CreatedHandler created, createHandler(settings.level, settings.output));
  std::shared_ptr<LogFile> old;
  log::Logger logger = log::default_logger();
  {
    std::unique_lock lock(mu_);
    old = state_.logFile;
    state_.installLogHandler(created.handler);
    state_.logFile = created.file;
    settings_ = settings;
    logger = state_.logger;
  }
  // Runs without mu_, and any warning already goes to the new output.
  closeLogFile(old, logger, "closing the previous log file");
  return logger;
}

Result<ProcessLog::Prepared> ProcessLog::Prepare(const LogSettings& settings) const {
  // Reads no member and so takes no lock, but a file output is already open, and created if it was
  // absent, when this returns.
  HB_ASSIGN_OR_RETURN(CreatedHandler created, createHandler(settings.level, settings.output));
  return Prepared{settings, std::move(created)};
}

void ProcessLog::Commit(Prepared prepared) {
  std::shared_ptr<LogFile> old;
  log::Logger logger = log::default_logger();
  {
    std::unique_lock lock(mu_);
    old = state_.logFile;
    state_.installLogHandler(prepared.created.handler);
    state_.logFile = prepared.created.file;
    settings_ = prepared.settings;
    logger = state_.logger;
  }
  closeLogFile(old, logger, "closing the previous log file");
}

void ProcessLog::Discard(Prepared prepared) const { closeLogFile(prepared.created.file, Logger(), "closing the unused log file"); }

Status ProcessLog::Reopen() {
  // ReopenLogFile calls the lambda with mu_ already read-locked, so it reads settings_ without
  // locking.
  return ReopenLogFile(mu_, state_, [this] { return settings_; });
}

log::Logger ProcessLog::Logger() const {
  std::shared_lock lock(mu_);
  return state_.logger;
}

}  // namespace harbell::loghandler
