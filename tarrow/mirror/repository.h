// An open mirror repository (a libgit2 handle), shared by the handlers of
// one request. libgit2 objects of one repository are not shared between
// threads: each request opens its own.
#pragma once

#include <memory>
#include <string>

struct git_repository;

namespace harbell::tarrow::mirror {

class Repository {
 public:
  Repository(git_repository* repo, std::string path) : repo_(repo), path_(std::move(path)) {}
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  git_repository* get() const { return repo_; }
  const std::string& path() const { return path_; }

 private:
  git_repository* repo_;
  std::string path_;
};

// Makes sure libgit2 is initialised (once per process).
void init_libgit2();
// The message of libgit2's last error on this thread.
std::string libgit2_error(int code);

}  // namespace harbell::tarrow::mirror
