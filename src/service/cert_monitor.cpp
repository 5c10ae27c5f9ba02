/*
 * Watches certificate and key files through inotify and publishes an event when one has changed
 * and still parses. Start registers the directory of each path and then blocks in monitorLoop
 * until a stop is requested or the watcher fails. The inotify events only wake the loop: after
 * each batch, rescan compares the stored identity of every watched file with the one on disk,
 * validates what differs and publishes it. fdMu_ guards the inotify descriptor, mu_ the maps of
 * directories and files.
 */
#include "src/service/cert_monitor.h"

#include <errno.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "src/acme/cache.h"
#include "base/files.h"
#include "base/format.h"
#include "src/events/events.h"

namespace harbell::service {

namespace {

// Counted over the whole life of the loop and not reset by a good read: ten errors are logged, the
// eleventh ends it.
constexpr int kMaxWatcherErrors = 10;
// Events that can change what a path reads: a finished write, an entry
// created, removed or renamed (a symbolic link swapped over is a rename).
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Example: IN_CREATE with IN_MOVED_TO gives "CREATE|RENAME". Both halves of a move give a single
// RENAME.
std::string maskText(uint32_t m) {
  std::vector<std::string> ops;
  if (m & IN_CREATE) ops.push_back("CREATE");
  if (m & IN_CLOSE_WRITE) ops.push_back("WRITE");
  if (m & IN_DELETE) ops.push_back("REMOVE");
  if (m & (IN_MOVED_FROM | IN_MOVED_TO)) ops.push_back("RENAME");
  if (m & IN_Q_OVERFLOW) ops.push_back("OVERFLOW");
  return join(ops, "|");
}

Result<FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  // stat follows links, so the identity is that of the file behind the link, and pointing the link
  // elsewhere shows up as a change.
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("stat", path, errno));
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  return id;
}

// The directory of the file a symbolic link leads to, or empty.
std::string linkTargetDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  std::string dir = path_dir(buf);
  // A target in the link's own directory also gives an empty result, because that directory is
  // watched already. A link /a/cert.pem to /b/cert.pem gives "/b".
  return dir == path_dir(path) ? std::string() : dir;
}

}  // namespace

// Accepts a certificate or, failing that, a private key in PEM form. If the text is neither, the
// certificate error is the one returned.
Status validateCertificateOrKeyFile(const std::string& path) {
  auto cert = acme::ValidateCertificateFile(path);
  if (cert) return ok();
  auto text = read_file(path);
  if (!text) return fail(text.error());
  // The BIO reads straight from text without copying it, so text must stay unchanged until the key
  // is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // Wipes the key material from memory on both outcomes; a parsed key has its own copy.
  OPENSSL_cleanse(text->data(), text->size());
  if (key != nullptr) {
    EVP_PKEY_free(key);
    return ok();
  }
  // The failed parse leaves entries in the thread's OpenSSL error queue, which a later, unrelated
  // call could otherwise report as its own.
  ERR_clear_error();
  return fail(cert.error());
}

FileCertificateMonitor::FileCertificateMonitor(log::Logger logger, std::shared_ptr<events::EventBus> bus)
    : logger_(std::move(logger)), bus_(std::move(bus)) {}

FileCertificateMonitor::~FileCertificateMonitor() { (void)Close(); }

bool FileCertificateMonitor::HasWatcher() const {
  std::lock_guard lk(fdMu_);
  return fd_ >= 0;
}

Status FileCertificateMonitor::Close() {
  std::lock_guard lk(fdMu_);
  if (fd_ < 0) return ok();
  int rc = ::close(fd_);
  // Reset even if close failed, so that a second Close, such as the destructor's, does not close a
  // number that may belong to another file by then.
  fd_ = -1;
  if (rc != 0) return fail(os_error("close", "certificate watcher", errno));
  return ok();
}

// Runs on the caller's thread until the monitoring ends. Without paths it returns success at once
// and creates no watcher. One path that cannot be added fails the whole start.
Status FileCertificateMonitor::Start(std::stop_token stop, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    logger_.debug("no certificate files to monitor");
    return ok();
  }
  {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(wrap(os_error("inotify_init1", "", errno), "failed to create file watcher"));
    std::lock_guard lk(fdMu_);
    fd_ = fd;
  }
  for (const auto& p : paths) {
    if (auto st = addCertificateFile(p); !st) {
      (void)Close();
      return fail(wrapf(st.error(), "monitor addCertificateFile({})", quote(p)));
    }
    logger_.debug("monitoring certificate file", {{"path", p}});
  }
  if (auto st = monitorLoop(stop); !st) return fail(wrap(st.error(), "monitorLoop"));
  return ok();
}

Status FileCertificateMonitor::addWatch(const std::string& dir) {
  int fd;
  {
    std::lock_guard lk(fdMu_);
    fd = fd_;
  }
  int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask | IN_ONLYDIR);
  if (wd < 0) return fail(os_error("inotify_add_watch", dir, errno));
  std::unique_lock lk(mu_);
  watchDirs_[wd] = dir;  // the same directory twice gives the same watch
  return ok();
}

Status FileCertificateMonitor::addCertificateFile(const std::string& path) {
  auto abs = absolute_path(path);
  if (!abs) return fail(wrap(abs.error(), "failed to resolve absolute path"));
  // Read before the watch is added: a change in between then differs from the stored identity and
  // is found at the next rescan.
  auto id = identityOf(*abs);
  if (!id) return fail(wrap(id.error(), "failed to stat certificate file"));
  // The directory is watched, not the file: a watch on the file would stay with the old inode when
  // a new file is renamed over it.
  if (auto st = addWatch(path_dir(*abs)); !st) return fail(wrap(st.error(), "failed to add file to watcher"));
  // A link into another directory: edits of the file it leads to are seen
  // there.
  if (std::string target = linkTargetDir(*abs); !target.empty()) {
    if (auto st = addWatch(target); !st) return fail(wrap(st.error(), "failed to add file to watcher"));
  }
  std::unique_lock lk(mu_);
  watchedFiles_[*abs] = *id;
  return ok();
}

Status FileCertificateMonitor::monitorLoop(std::stop_token stop) {
  // poll waits without a timeout, so a stop request needs a descriptor of its own to wake it.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    (void)Close();
    return fail(os_error("eventfd", "", errno));
  }
  // Runs on the thread that requests the stop, or right here if that has already happened.
  std::stop_callback onStop(stop, [wake] {
    uint64_t one = 1;
    ssize_t n = ::write(wake, &one, sizeof one);
    (void)n;
  });
  // Closes both descriptors on every way out of the loop below.
  struct Closer {
    FileCertificateMonitor* self;
    int wake;
    ~Closer() {
      ::close(wake);
      (void)self->Close();
    }
  } closer{this, wake};

  int errors = 0;
  // Room for 16 events with names of the greatest length, aligned because the bytes are read as
  // inotify_event.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (!stop.stop_requested()) {
    int fd;
    {
      std::lock_guard lk(fdMu_);
      fd = fd_;
    }
    if (fd < 0) return fail("watcher closed unexpectedly");
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("poll", "certificate watcher", errno));
    }
    // A stop goes before pending file events and counts as a normal end.
    if (pfds[1].revents != 0 || stop.stop_requested()) return ok();
    if (pfds[0].revents & (POLLNVAL | POLLHUP)) return fail("watcher closed unexpectedly");
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      Error err = os_error("read", "certificate watcher", errno);
      if (++errors > kMaxWatcherErrors) return fail(wrapf(err, "more than {} errors from watcher. last", kMaxWatcherErrors));
      logger_.error("certificate monitor watcher error", {{"error", err}});
      continue;
    }
    if (got == 0) return fail("watcher closed unexpectedly");

    uint32_t seen = 0;
    std::string trigger;
    for (char* p = buf; p < buf + got;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Records vary in length: the header is followed by ev->len bytes of padded name.
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        Error err("event queue overflow");
        if (++errors > kMaxWatcherErrors) {
          return fail(wrapf(err, "more than {} errors from watcher. last", kMaxWatcherErrors));
        }
        logger_.error("certificate monitor watcher error", {{"error", err}});
        seen |= IN_Q_OVERFLOW;
        continue;
      }
      if (ev->mask & IN_IGNORED) {  // the directory went away
        std::unique_lock lk(mu_);
        watchDirs_.erase(ev->wd);
        continue;
      }
      if ((ev->mask & kWatchMask) == 0) continue;
      std::string dir;
      {
        std::shared_lock lk(mu_);
        auto it = watchDirs_.find(ev->wd);
        // An event still queued for a directory that was dropped above has no entry any more.
        if (it == watchDirs_.end()) continue;
        dir = it->second;
      }
      std::string path = ev->len > 0 ? path_join(dir, ev->name) : dir;
      bool watched;
      {
        std::shared_lock lk(mu_);
        watched = watchedFiles_.contains(path);
      }
      if (watched) logger_.debug("certificate file event", {{"path", path}, {"operation", maskText(ev->mask)}});
      seen |= ev->mask;
      if (trigger.empty() || watched) trigger = path;
    }
    // One pass per batch: the identities of all watched files are read
    // again, so a rename of a directory link is seen through the files.
    if (seen != 0) rescan(trigger, seen);
  }
  return ok();
}

void FileCertificateMonitor::rescan(const std::string& trigger, uint32_t mask) {
  std::vector<std::pair<std::string, FileIdentity>> files;
  {
    // Works on a copy, so mu_ is not held while files are read and events published.
    std::shared_lock lk(mu_);
    files.assign(watchedFiles_.begin(), watchedFiles_.end());
  }
  for (auto& [path, old] : files) {
    auto now = identityOf(path);
    if (!now) {
      // An inode of 0 marks a file already reported missing, so later batches stay quiet until it
      // returns.
      if (old.ino != 0) {
        logger_.error("failed to read the status of a changed certificate file", {{"path", path}, {"error", now.error()}});
        std::unique_lock lk(mu_);
        watchedFiles_[path] = FileIdentity{};  // reported once; a re-creation counts as a change
      }
      continue;
    }
    if (*now == old) continue;
    // The stored identity is left alone here, so the coming write still counts as a change.
    if (now->size == 0) {
      // Created and not written yet: its content comes with the write.
      logger_.debug("certificate file is empty, waiting for its content", {{"path", path}});
      continue;
    }
    {
      std::unique_lock lk(mu_);
      // Stored before validation: an invalid file is logged once and looked at again only after it
      // changes.
      watchedFiles_[path] = *now;
    }
    // The link may lead to a new directory now, where later edits will happen. Failing to watch it
    // does not hold back the event.
    if (std::string target = linkTargetDir(path); !target.empty()) {
      if (auto st = addWatch(target); !st) logger_.warn("cannot watch the target of a certificate link", {{"path", path}, {"error", st.error()}});
    }
    if (auto st = validateCertificateOrKeyFile(path); !st) {
      logger_.error("invalid certificate file after modification", {{"path", path}, {"error", st.error()}});
      continue;
    }
    logger_.info("certificate file updated", {{"path", path}});
    publishCertEvent(path, "file_updated");
  }
}

void FileCertificateMonitor::publishCertEvent(const std::string& path, const std::string& operation) {
  if (!bus_) {
    logger_.error("event bus not available, cannot publish certificate event");
    return;
  }
  // The event carries no path; path and operation go to the debug log only.
  if (auto st = bus_->PublishGeneral(events::kHTTPSCertUpdated, "service"); !st) {
    logger_.error("failed to publish certificate event to EventBus", {{"error", st.error()}});
    return;
  }
  logger_.debug("published certificate update event", {{"cert_path", path}, {"operation", operation}});
}

}  // namespace harbell::service
