// Carrying a store's book to its new directory, durably and across file
// systems, before the storage tool sees the new configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/service_notify.h"
#include "src/storage/storage.h"

namespace harbell::storage {

namespace {

void sendNotice(const StorageOS& os, const std::string& state) {
  if (os.notify) {
    os.notify(state);
  } else {
    (void)notifyServiceManagerSocket(state);
  }
}

std::string extendNotice(const StorageOS& os) {
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(os.startTimeoutExtension).count() * 2;
  return fmt::format("EXTEND_TIMEOUT_USEC={}", usec);
}

}  // namespace

std::optional<std::string> configValue(std::string_view line, std::string_view key) {
  std::string prefix = std::string(key) + " = \"";
  std::string_view t = trim(line);
  if (!starts_with(t, prefix)) return std::nullopt;
  t.remove_prefix(prefix.size());
  size_t end = t.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(t.substr(0, end));
}

std::map<std::string, std::string> devicePathsFromConfig(const std::string& text) {
  std::map<std::string, std::string> paths;
  std::string pending;
  for (const auto& line : split(text, "\n")) {
    if (auto id = configValue(line, "id")) {
      pending = *id;
    } else if (auto file = configValue(line, "filename"); file && !pending.empty()) {
      paths[pending] = *file;
      pending.clear();
    }
  }
  return paths;
}

Result<std::optional<struct stat>> statFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(os_error("stat", quote(path), errno));
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", quote(dir), errno));
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("syncing {}: {}", quote(dir), errno_text(e)));
  }
  if (::close(fd) != 0) return fail(os_error("close", quote(dir), errno));
  return ok();
}

std::function<void()> extendStartTimeout(std::function<int64_t()> progress, const StorageOS& os) {
  std::string notice = extendNotice(os);
  sendNotice(os, notice);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto state = std::make_shared<State>();
  std::thread ticker([state, progress = std::move(progress), os, notice] {
    int64_t last = progress();
    std::unique_lock lock(state->mu);
    for (;;) {
      if (state->cv.wait_for(lock, os.startTimeoutExtension, [&] { return state->stop; })) return;
      lock.unlock();
      int64_t now = progress();
      // A copy that did not grow for a whole interval gets no more notices.
      if (now == last) return;
      sendNotice(os, notice);
      last = now;
      lock.lock();
    }
  });
  auto joinable = std::make_shared<std::thread>(std::move(ticker));
  return [state, joinable] {
    {
      std::lock_guard lock(state->mu);
      state->stop = true;
    }
    state->cv.notify_all();
    if (joinable->joinable()) joinable->join();
  };
}

Status copyFile(const std::string& from, const std::string& to, const StorageOS& os) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error("open", quote(from), errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return fail(errorf("stat {}: {}", quote(from), errno_text(e)));
  }
  std::string tmp = to + ".incoming";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(os_error("open", quote(tmp), e));
  }
  auto stop = extendStartTimeout(
      [&tmp] {
        struct stat s;
        return ::stat(tmp.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : int64_t{0};
      },
      os);
  bool outOpen = true;
  auto failWith = [&](Error err) -> Status {
    stop();
    if (outOpen) ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith(errorf("copying {} to {}: {}", quote(from), quote(tmp), errno_text(errno)));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failWith(errorf("copying {} to {}: {}", quote(from), quote(tmp), errno_text(errno)));
      done += w;
    }
  }
  if (::fsync(out) != 0) return failWith(errorf("syncing {}: {}", quote(tmp), errno_text(errno)));
  outOpen = false;
  if (::close(out) != 0) return failWith(errorf("closing {}: {}", quote(tmp), errno_text(errno)));
  if (int e = os.rename(tmp, to); e != 0) {
    return failWith(Error(fmt::format("rename {} {}: {}", quote(tmp), quote(to), errno_text(e))));
  }
  stop();
  ::close(in);
  return ok();
}

Status QuellarManager::moveBook(const std::string& id, const std::string& from, const std::string& to) {
  auto src = statFile(from);
  if (!src) return fail(wrapf(src.error(), "book {} at {}", quote(id), from));
  auto dst = statFile(to);
  if (!dst) return fail(wrapf(dst.error(), "book {} at {}", quote(id), to));
  if (!src->has_value()) return ok();
  if (dst->has_value()) {
    if ((*src)->st_dev == (*dst)->st_dev && (*src)->st_ino == (*dst)->st_ino) return ok();
    return fail(errorf(
        "book {} exists at both {} and {}: remove the one to discard, keeping the book that matches the store",
        quote(id), from, to));
  }
  logger_.info("moving the KESSA4 book", {{"id", id}, {"from", from}, {"to", to}});
  std::string fromDir = path_dir(from), toDir = path_dir(to);
  auto syncSource = [&] {
    if (fromDir == toDir) return;
    if (auto st = syncDir(fromDir); !st) {
      logger_.warn("could not sync the directory the KESSA4 book came from", {{"id", id}, {"error", st.error()}});
    }
  };
  int e = os_.rename(from, to);
  if (e == 0) {
    if (auto st = syncDir(toDir); !st) return fail(wrapf(st.error(), "book {} at {}", quote(id), to));
    syncSource();
    logger_.info("moved the KESSA4 book", {{"id", id}, {"to", to}});
    return ok();
  }
  if (e != EXDEV) {
    return fail(Error(fmt::format("rename {} {}: {}", quote(from), quote(to), errno_text(e))));
  }
  if (auto st = copyFile(from, to, os_); !st) return fail(wrapf(st.error(), "moving book {} to {}", quote(id), to));
  if (auto st = syncDir(toDir); !st) return fail(wrapf(st.error(), "book {} at {}", quote(id), to));
  if (::unlink(from.c_str()) != 0) return fail(os_error("remove", quote(from), errno));
  // Only the source directory differs after a cross-device move.
  if (auto st = syncDir(fromDir); !st) {
    logger_.warn("could not sync the directory the KESSA4 book came from", {{"id", id}, {"error", st.error()}});
  }
  logger_.info("moved the KESSA4 book", {{"id", id}, {"to", to}});
  return ok();
}

Status QuellarManager::relocateBooks(const std::string& previous, const KESSAInfo& info) {
  if (previous.empty()) return ok();
  auto paths = devicePathsFromConfig(previous);
  for (const auto& book : info.Books) {
    auto old = paths.find(book.ID);
    if (old == paths.end() || old->second == book.Path) continue;
    auto store = paths.find(book.Store.ID);
    if (store == paths.end() || store->second != book.Store.Path) continue;
    HB_TRY(moveBook(book.ID, old->second, book.Path));
  }
  return ok();
}

}  // namespace harbell::storage
