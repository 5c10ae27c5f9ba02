// Tests only: a TUF repository made by testdata/tufrepo.py (signed with
// securesystemslib) and served by testdata/serve.py from a temporary folder
// on loopback, for every test that needs signing keys delivered over TUF.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace harbell::sentrel::trust::testing {

// Debian's interpreter: securesystemslib is installed for it.
inline constexpr const char* kPython = "/usr/bin/python3";

// The source tree: HARBELL_SOURCE_DIR as the test runner sets it, else two
// folders up from the test's own folder.
inline std::string SourceDir() {
  const char* d = std::getenv("HARBELL_SOURCE_DIR");
  return d != nullptr ? d : "../..";
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool HaveSecuresystemslib() {
  return std::system((std::string(kPython) + " -c 'import securesystemslib' 2>/dev/null").c_str()) == 0;
}

class TufRepo {
 public:
  // target names the one key-file target; keyFile, when given, is its
  // content from the start (else the script writes its own keys).
  explicit TufRepo(std::string target = "npm-keys.json", const std::string& keyFile = "")
      : target_(std::move(target)) {
    char tmpl[] = "/tmp/tuf-repo-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    repo_ = dir_ / "repo";
    if (!keyFile.empty()) setTarget(keyFile);
    ok_ = run("init");
    if (!ok_) return;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      ok_ = false;
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = SourceDir() + "/sentrel/trust/testdata/serve.py";
    std::string dir = repo_.string();
    const char* argv[] = {kPython, script.c_str(), dir.c_str(), nullptr};
    if (posix_spawn(&pid_, kPython, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    // The server stops when its standard input closes.
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr || std::fscanf(f, "%d", &port_) != 1) ok_ = false;
    if (f != nullptr) std::fclose(f);
  }
  ~TufRepo() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TufRepo(const TufRepo&) = delete;
  TufRepo& operator=(const TufRepo&) = delete;

  bool ok() const { return ok_ && port_ > 0; }
  // One command of the repository script (see testdata/tufrepo.py).
  bool run(const std::string& args) const {
    std::string cmd = "TUFREPO_TARGET='" + target_ + "' " + kPython + " " + SourceDir() +
                      "/sentrel/trust/testdata/tufrepo.py " + repo_.string() + " " + args;
    return std::system(cmd.c_str()) == 0;
  }
  // The key file the next publish signs.
  void setTarget(const std::string& keyFile) const {
    std::filesystem::path p = repo_ / "targets" / target_;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << keyFile;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first root metadata, the one a client starts from.
  std::string root() const { return ReadFile(repo_ / "1.root.json"); }
  // The temporary folder; the repository itself is its "repo".
  std::filesystem::path dir() const { return dir_; }

 private:
  std::string target_;
  std::filesystem::path dir_, repo_;
  bool ok_ = false;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace harbell::sentrel::trust::testing

// Fails under CI, skips elsewhere, when the repository cannot be made.
#define REQUIRE_TUF_REPO(repo)                                                                    \
  if (!::harbell::sentrel::trust::testing::HaveSecuresystemslib() || !(repo).ok()) {              \
    if (std::getenv("CI") != nullptr) FAIL() << "python3-securesystemslib or python3 is missing"; \
    GTEST_SKIP() << "python3-securesystemslib is missing";                                        \
  }
