// Watches the configured certificate and key files through inotify on their
// directories and announces "https.cert_updated" when one of them changed
// and still holds a valid certificate or key. A file edited in place, one
// renamed over, and one reached through a symbolic link that is swapped
// (as mounted secret volumes do) are all seen: every event in a watched
// directory re-reads the identity (inode, size, modification time) of each
// watched file. A change of mode alone changes none of these.
//
// Thread safety: Start runs on one task; Close and HasWatcher may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "src/service/service.h"

namespace harbell::events {
class EventBus;
}

namespace harbell::service {

// What identifies one version of a file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// A readable file holding a parseable PEM certificate or private key.
Status validateCertificateOrKeyFile(const std::string& path);

class FileCertificateMonitor : public CertificateMonitor {
 public:
  FileCertificateMonitor(log::Logger logger, std::shared_ptr<events::EventBus> bus);
  ~FileCertificateMonitor() override;

  // Watches paths until stop is requested (success) or the watch fails. A
  // file that cannot be read at the start fails at once.
  Status Start(std::stop_token stop, const std::vector<std::string>& paths) override;
  bool HasWatcher() const override;
  Status Close() override;

 private:
  Status addCertificateFile(const std::string& path);
  Status addWatch(const std::string& dir);
  Status monitorLoop(std::stop_token stop);
  void rescan(const std::string& trigger, uint32_t mask);
  void publishCertEvent(const std::string& path, const std::string& operation);

  log::Logger logger_;
  std::shared_ptr<events::EventBus> bus_;

  mutable std::mutex fdMu_;  // guards fd_
  int fd_ = -1;

  mutable std::shared_mutex mu_;  // guards the two below
  std::map<std::string, FileIdentity> watchedFiles_;  // by absolute path
  std::map<int, std::string> watchDirs_;              // inotify watch -> directory
};

}  // namespace harbell::service
