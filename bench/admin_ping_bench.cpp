// Round trips of "ping" over the admin channel against the substitute
// engine: commands per second through the whole path (queue, framing,
// loopback TCP, the engine's parsing and reply).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "src/brumeladm/server.h"

// Runs a server on a background thread, starts the engine as a child process pointed at that
// server's port, and times pings once the connection event has arrived. The secret reaches both
// sides: directly to the server, through a file to the engine. Setup and teardown stay outside the
// timed loop.
extern char** environ;

namespace {

using namespace harbell;

std::string enginePath() {
  if (const char* dir = std::getenv("HARBELL_BINARY_DIR")) return path_join(dir, "engine/rovarir/rovarir");
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator, hence the byte held back above; a failed call (-1) leaves an
  // empty string.
  self[n > 0 ? n : 0] = 0;
  // <build>/src/brumeladm/admin_ping_bench -> <build>/engine/rovarir/rovarir
  return path_join(path_dir(path_dir(path_dir(self))), "engine/rovarir/rovarir");
}

void BM_AdminPing(benchmark::State& state) {
  char tmpl[] = "/tmp/admin_ping_bench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string secret(32, 's');
  (void)write_file_atomic(path_join(dir, "secret"), secret, 0600);

  // Set from the server's event callback and polled here, so it is atomic; the callback's copy of
  // the pointer shares ownership.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  brumeladm::Server server(0, secret, log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kError)),
                           [connected](const std::string& type, const auto&) {
                             if (type == brumeladm::kEventConnected) *connected = true;
                           },
                           std::chrono::seconds(10));
  std::stop_source stop;
  std::thread runner([&] { (void)server.Run(stop.get_token()); });
  uint16_t port = server.WaitListening(std::chrono::seconds(5));

  std::string exe = enginePath(), s = path_join(dir, "secret"), m = fmt::format("localhost:{}", port);
  // These pointers borrow the buffers of exe, s and m, which must stay unchanged until the spawn.
  std::vector<char*> argv = {exe.data(), const_cast<char*>("-S"), s.data(), const_cast<char*>("-M"), m.data(),
                             const_cast<char*>("-F"), const_cast<char*>("-f"), const_cast<char*>(""), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start rovarir");
  }
  posix_spawn_file_actions_destroy(&fa);
  // Waits at most about 10 seconds: 1000 polls of 10 ms.
  for (int i = 0; i < 1000 && !*connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!*connected) state.SkipWithError("rovarir did not connect");

  int64_t failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      if (!server.Ping()) ++failures;
    }
  }
  // One iteration is 10000 pings, so 2 seconds of wall time would report 5000 per second.
  state.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10000, benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The stop request must precede join, which blocks until Run returns.
  stop.request_stop();
  runner.join();
  (void)remove_all(dir);
}
BENCHMARK(BM_AdminPing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
