// Extraction of a downloaded ruleset archive (zip, tar, gzip-compressed tar)
// into an empty directory: only ruleset files the sub paths select are
// written; entry names that leave the archive, names written twice and
// content beyond the limit fail the whole extraction. Nothing outside the
// target directory is touched, so the caller removes only that directory
// after a failure.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::httpsource {

struct File {
  std::string path;    // cleaned, slash-separated, relative to the target
  std::string sha256;  // lower-case hex of the bytes written
  bool operator==(const File&) const = default;
};

// sub_paths are cleaned; limit bounds the bytes written (and, for gzip, the
// bytes the archive unpacks to). Returns the written files sorted by path.
Result<std::vector<File>> Extract(const std::string& archive_path, const std::string& target_dir,
                                  const std::vector<std::string>& sub_paths, int64_t limit, std::stop_token stop = {});

}  // namespace harbell::sentrel::httpsource
