// File helpers: whole-file reads, durable atomic writes, directories with modes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell {

// The whole content of path.
Result<std::string> read_file(const std::string& path);

// Reads a regular file (a symbolic link to one counts) of at most max_bytes.
// Anything else fails at once without blocking: "<path> is not a regular
// file" (a FIFO, a device such as /dev/zero, a directory) or "<path> is larger
// than N bytes".
Result<std::string> read_regular_file(const std::string& path, size_t max_bytes);

// Writes data to path through a temporary file beside it, fsyncs it, sets
// mode, renames it into place and fsyncs the directory, so readers see
// either the old or the new content, never a torn one.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates path and its missing parents with mode (like mkdir -p); succeeds
// when path already is a directory.
Status make_dirs(const std::string& path, mode_t mode = 0755);

// Removes path and everything below it; succeeds when it does not exist.
Status remove_all(const std::string& path);

bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// fsync of a file or directory by path.
Status sync_path(const std::string& path);

// Writes all of data to fd, retrying short writes; path names the file in errors.
Status write_all(int fd, std::string_view data, const std::string& path);

// When running as root, gives path to root and the primary group of user
// with mode 0640, so that user's processes can read it and nobody else can.
// Does nothing when not root or when the user does not exist. what names the
// file in errors ("token file").
Status share_with_group_of(const std::string& path, const std::string& user, std::string_view what);

// path joined to name with one "/".
std::string path_join(std::string_view dir, std::string_view name);
// The directory part of path ("." when it has none).
std::string path_dir(std::string_view path);
// The last element of path.
std::string path_base(std::string_view path);
// path made absolute against the current directory and cleaned.
Result<std::string> absolute_path(std::string_view path);

// The error text of errno value e ("no such file or directory").
std::string errno_text(int e);
// An Error "<what> <path>: <errno text>" for the current errno.
Error os_error(std::string_view what, std::string_view path, int e);

}  // namespace harbell
