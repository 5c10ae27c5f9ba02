// Packs built from the entries a repository already stores: each selected
// object is sent with its stored compressed bytes, and a stored delta whose
// base travels in the same pack stays a delta (its base offset rewritten),
// so serving a clone costs copying, not inflating, searching deltas and
// recompressing. Objects that cannot be sent as stored (loose objects, a
// delta whose base the pack leaves out) are written whole.
//
// One writer serves one request on one thread, with the repository handle
// of that request.
#pragma once

#include <git2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::tarrow::protocol {

class StoredPackWriter {
 public:
  // Reads the pack files (index, data, bitmap) of the repository folder.
  // Fails when one cannot be read as a version 2 index with its pack, so
  // that the caller can build the pack another way.
  static Result<std::unique_ptr<StoredPackWriter>> Open(git_repository* repo, const std::string& repo_dir);
  ~StoredPackWriter();

  // Selects every object reachable from wants and not from the common
  // objects. A stored reachability bitmap answers when it covers the wants
  // and the common commits; otherwise the commits and trees are walked.
  Status add_reachable(const std::vector<git_oid>& wants, const std::vector<git_oid>& common, std::stop_token stop);
  // Selects each of commits with its whole tree, and the wanted objects
  // that are not commits (tags, with what they point at when that is no
  // commit): the pack of a shallow fetch.
  Status add_commits(const std::vector<git_oid>& commits, const std::vector<git_oid>& wants, std::stop_token stop);

  std::size_t object_count() const;

  // Writes the pack of the selected objects to sink, in pieces. Without
  // ofs_delta the client cannot read offset deltas: they go as reference
  // deltas.
  Status write(bool ofs_delta, std::stop_token stop, const std::function<Status(std::string_view)>& sink);

  struct Stats {
    bool bitmap = false;       // the selection came from a stored bitmap
    std::size_t stored = 0;    // entries copied as stored (deltas included)
    std::size_t deltas = 0;    // of those, deltas
    std::size_t whole = 0;     // objects inflated and compressed anew
  };
  const Stats& stats() const { return stats_; }

  struct Impl;

 private:
  explicit StoredPackWriter(std::unique_ptr<Impl> impl);
  Status write_pack(bool ofs_delta, std::stop_token stop, const std::function<Status(std::string_view)>& sink);
  std::unique_ptr<Impl> impl_;
  Stats stats_;
};

}  // namespace harbell::tarrow::protocol
