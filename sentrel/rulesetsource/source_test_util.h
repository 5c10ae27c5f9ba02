// Test helpers of the remote ruleset sources: a log handler that keeps each
// record as one line, and a peer process on loopback that the tests fetch
// from, started through the one spawn helper and reaped when it goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/spawn.h"

namespace harbell::sentrel::rulesetsource::testing {

// Keeps every record as "message key=value ...".
struct RecordingLog : log::Handler {
  std::vector<std::string> lines;
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override {
    std::string line(r.message);
    for (const auto& a : *r.attrs) line += " " + a.key + "=" + a.value.text();
    lines.push_back(line);
  }
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs&) override { return nullptr; }
  std::shared_ptr<log::Handler> with_group(std::string_view) override { return nullptr; }
  // How many lines begin with msg.
  size_t count(std::string_view msg) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(msg, 0) == 0;
    return n;
  }
};

// A server process on loopback. A stand-in started by announcing() writes
// the port it listens on first and serves until its standard input closes;
// one started by signalled() listens where its arguments say and stops on
// SIGTERM.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& o) noexcept { *this = std::move(o); }
  Peer& operator=(Peer&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      stdin_ = o.stdin_;
      port_ = o.port_;
      o.pid_ = -1;
      o.stdin_ = -1;
      o.port_ = 0;
    }
    return *this;
  }
  ~Peer() { stop(); }

  // port() is 0 when the stand-in did not start or named no port.
  static Peer announcing(const std::vector<std::string>& argv) {
    Peer p;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return p;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return p;
    }
    SpawnOptions o;
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    auto pid = spawn_process(argv[0], argv, o);
    close(in[0]);
    close(out[1]);
    p.stdin_ = in[1];
    if (!pid) {
      close(out[0]);
      return p;
    }
    p.pid_ = *pid;
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr) {
      close(out[0]);
    } else {
      if (std::fscanf(f, "%d", &p.port_) != 1) p.port_ = 0;
      std::fclose(f);
    }
    return p;
  }

  // exe is looked up in $PATH. Fails when it cannot start.
  static Result<Peer> signalled(const std::vector<std::string>& argv, int port) {
    SpawnOptions o;
    o.search_path = true;
    auto pid = spawn_process(argv[0], argv, o);
    if (!pid) return fail(pid.error());
    Peer p;
    p.pid_ = *pid;
    p.port_ = port;
    return p;
  }

  int port() const { return port_; }

  // Closes the stand-in's input (or sends SIGTERM) and waits for it.
  void stop() {
    if (stdin_ >= 0) {
      close(stdin_);
    } else if (pid_ > 0) {
      kill(pid_, SIGTERM);
    }
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    stdin_ = -1;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace harbell::sentrel::rulesetsource::testing
