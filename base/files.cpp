/*
 * File and path helpers that report failures as error values naming the operation, the path and
 * the system's reason. Reads and writes loop over raw descriptors, retry when a signal interrupts
 * them and close what they opened on failure too. Replacing a file goes through a temporary
 * neighbour, a sync and a rename, and ends by syncing the directory. The join, dir and base
 * helpers work on the text alone and never touch the disk.
 */
#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace harbell {

// Lower-cases the first letter so the text reads on after a colon, as in "open /x: no such file or
// directory". The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string errno_text(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error os_error(std::string_view what, std::string_view path, int e) {
  return Error(fmt::format("{} {}: {}", what, path, errno_text(e)));
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(os_error("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The descriptor is checked after opening rather than the path before it, so the type and size
// belong to the very file that is read. A file of exactly max_bytes is accepted.
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error(path + " is not a regular file"));
  }
  auto too_large = [&] { return Error(path + " is larger than " + std::to_string(max_bytes) + " bytes"); };
  // Refuses an oversized file before reading any of it; the check in the loop still counts the
  // bytes that really arrive.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(too_large());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail(too_large());
    }
  }
  ::close(fd);
  return out;
}

// A write may accept only part of the data, so the loop drops what was taken and continues with
// the rest. The descriptor stays open either way; closing it is the caller's job.
Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Gives the file to root and the user's group with mode 0640. Without root privileges, or when the
// user does not exist, it leaves the file as it is and reports success.
Status share_with_group_of(const std::string& path, const std::string& user, std::string_view what) {
  if (::geteuid() != 0) return ok();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // getpwnam_r returns its error code instead of setting errno; ERANGE means the buffer was too
  // small for the entry, so it doubles from 16384 bytes.
  while ((rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // These codes mean "no such user" on some C libraries.
  if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return ok();
  if (rc != 0) return fail(wrap(Error(errno_text(rc)), fmt::format("look up the {} user", user)));
  if (found == nullptr) return ok();
  int r;
  do {
    // The group changes before the mode, so that group read access is not granted to the previous
    // group in between.
    r = ::chown(path.c_str(), 0, pw.pw_gid);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(wrap(os_error("chown", path, errno), fmt::format("chown {}", what)));
  if (::chmod(path.c_str(), 0640) != 0) return fail(wrap(os_error("chmod", path, errno), fmt::format("chmod {}", what)));
  return ok();
}

Status sync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", path, errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error("sync", path, e));
  return ok();
}

// Readers of path see either the old contents or the whole new ones. An error from the last step,
// the directory sync, comes after the rename, so the new file is then already in place.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file sits in the target's directory because rename cannot cross filesystems.
  // With O_EXCL, a name that is already taken fails the call instead of overwriting that file.
  std::string tmp = fmt::format("{}.tmp{:x}", path, rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error("create", tmp, errno));
  auto cleanup = [&] {
    ::close(fd);
    ::unlink(tmp.c_str());
  };
  if (auto st = write_all(fd, data, tmp); !st) {
    cleanup();
    return st;
  }
  // The umask may have removed bits from the mode given to open; fchmod sets it exactly. The sync
  // comes before the rename so that path does not come to name data that a crash could still lose.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    cleanup();
    return fail(os_error("sync", tmp, e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("rename", path, e));
  }
  return sync_path(path_dir(path));
}

// Creates missing parents first, by recursion. With only /a present, /a/b/c recurses to /a, which
// returns at once, then makes /a/b and /a/b/c.
Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(Error(fmt::format("mkdir {}: not a directory", path)));
  }
  std::string parent = path_dir(path);
  if (parent != path && parent != "." && parent != "/") HB_TRY(make_dirs(parent, mode));
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error("mkdir", path, errno));
  return ok();
}

Status remove_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(Error(fmt::format("remove {}: {}", path, ec.message())));
  return ok();
}

// lstat does not follow links, so a symlink whose target is gone still exists here, whereas
// is_directory looks at the target.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A leading slash in name does not make it absolute: "/a" and "/b" give "/a/b".
std::string path_join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

// Trailing slashes are not stripped, so "/a/b/" gives "/a/b", while path_base gives "b" for the
// same path.
std::string path_dir(std::string_view path) {
  auto p = path.find_last_of('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

std::string path_base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto p = path.find_last_of('/');
  if (p == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(p + 1));
}

Result<std::string> absolute_path(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path.empty() ? "." : path), ec);
  if (ec) return fail(Error(fmt::format("absolute path of {}: {}", path, ec.message())));
  // Normalising resolves "." and ".." in the text only, without following symlinks. It can leave a
  // trailing slash, as "/x/." becomes "/x/", which the loop below removes while keeping the root.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace harbell
