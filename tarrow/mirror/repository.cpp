#include "tarrow/mirror/repository.h"

#include <git2.h>

#include <mutex>

namespace harbell::tarrow::mirror {

Repository::~Repository() { git_repository_free(repo_); }

void init_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string libgit2_error(int code) {
  const git_error* e = git_error_last();
  if (e && e->message) return e->message;
  return "libgit2 error " + std::to_string(code);
}

}  // namespace harbell::tarrow::mirror
