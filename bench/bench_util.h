// What the benchmarks in this folder share: a missing peer's verdict, wrk
// runs and their figures, medians and the min/median/max of pairwise
// ratios, timed child processes with their peak memory, loopback ports,
// and the npm packument the JSON benchmarks rewrite. Header-only; each
// benchmark is a program of its own and uses it from its main thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harbell::bench {

inline bool underCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The exit code of a benchmark whose peer cannot run: a failure under
// CI=true, where the set-up installs every peer; elsewhere a skip that says
// so.
inline int peerMissing(std::string_view peer, std::string_view why) {
  std::fprintf(stderr, "peer %.*s is missing: %.*s\n", static_cast<int>(peer.size()), peer.data(),
               static_cast<int>(why.size()), why.data());
  if (underCI()) return 1;
  std::printf("skipped: %.*s is not available\n", static_cast<int>(peer.size()), peer.data());
  return 0;
}

// Whether a program is found on PATH.
inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

// The spread of ratios taken pair by pair (one per round of A then B).
inline Spread spread(const std::vector<double>& v) {
  if (v.empty()) return {};
  return Spread{*std::min_element(v.begin(), v.end()), median(v), *std::max_element(v.begin(), v.end())};
}

inline void printSpread(const char* what, const std::vector<double>& ratios) {
  Spread s = spread(ratios);
  std::printf("ratio %s: min %.3f, median %.3f, max %.3f over %zu pairs\n", what, s.min, s.median, s.max, ratios.size());
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- wrk ----

struct WrkResult {
  bool ran = false;
  double rps = 0;
  double p99_ms = 0;
  long requests = 0;
  long non2xx = 0;         // "Non-2xx or 3xx responses"
  long socketErrors = 0;   // connect, read, write and timeout errors together
};

inline double toMs(const std::string& v) {
  double x = std::stod(v);
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

// One wrk run against url (two threads, the given connections and seconds).
inline WrkResult runWrk(const std::string& url, int seconds, int connections) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s --latency '" + url +
                    "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  WrkResult r;
  if (p == nullptr) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (auto pos = l.find("Requests/sec:"); pos != std::string::npos) {
      r.rps = std::stod(l.substr(pos + 13));
      r.ran = true;
    }
    if (auto pos = l.find(" requests in "); pos != std::string::npos) r.requests = std::stol(l.substr(0, pos));
    if (auto pos = l.find("Non-2xx or 3xx responses:"); pos != std::string::npos) r.non2xx = std::stol(l.substr(pos + 25));
    if (auto pos = l.find("Socket errors:"); pos != std::string::npos) {
      long total = 0;
      for (const char* field : {"connect ", "read ", "write ", "timeout "}) {
        auto f = l.find(field, pos);
        if (f != std::string::npos) total += std::stol(l.substr(f + std::strlen(field)));
      }
      r.socketErrors = total;
    }
    if (auto pos = l.find(" 99%"); pos != std::string::npos) {
      std::string v = l.substr(pos + 4);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r\n") + 1);
      r.p99_ms = toMs(v);
    }
  }
  ::pclose(p);
  return r;
}

// Whether every request of a wrk run got the kind of answer the variant is
// for: all 2xx/3xx (allowed) or none (refused). Prints why not.
inline bool wrkAnswered(const char* name, const WrkResult& r, bool expectSuccess) {
  if (!r.ran || r.requests <= 0) {
    std::fprintf(stderr, "%s: wrk gave no figures\n", name);
    return false;
  }
  long want = expectSuccess ? 0 : r.requests;
  if (r.non2xx != want) {
    std::fprintf(stderr, "%s: %ld of %ld answers were not %s\n", name, expectSuccess ? r.non2xx : r.requests - r.non2xx,
                 r.requests, expectSuccess ? "2xx/3xx" : "refusals");
    return false;
  }
  return true;
}

// ---- loopback ----

// A port nothing listens on right now (the kernel's choice).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Waits up to ten seconds for a listener on the loopback port.
inline bool waitListening(int port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---- timed child processes ----

struct Sample {
  double secs = 0;
  double cold = 0;
  long peak_kb = 0;
};

// Runs args as a child process. Without whole, its standard output is read
// as "<work seconds> <first-round seconds>"; with it, the wall time of the
// process counts and its standard output goes to outPath. False when it
// could not run or did not exit 0.
inline bool spawnTimed(std::vector<std::string> args, bool whole, Sample& s, const char* outPath = nullptr) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = whole ? ::open(outPath != nullptr ? outPath : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644) : pipefd[1];
    ::dup2(out, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (pid < 0) return false;
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  s.peak_kb = ru.ru_maxrss;
  s.secs = whole ? wall : std::atof(got.c_str());
  s.cold = whole ? wall : std::atof(got.c_str() + std::min(got.size(), got.find(' ') + 1));
  return true;
}

// The path of the running program, for re-running it as a child.
inline std::string selfExe() {
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return len > 0 ? std::string(exe, static_cast<size_t>(len)) : std::string("/proc/self/exe");
}

// ---- the npm packument ----

namespace detail {
inline std::string hex(std::mt19937_64& rng, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(d[rng() & 15]);
  return s;
}

inline std::string b64(std::mt19937_64& rng, int n) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(d[rng() % 64]);
  return s;
}
}  // namespace detail

// The versions whose publish time is `recent` in a packument made with one.
inline bool youngVersion(int v) { return v % 100 == 37; }

// A packument shaped like the registry's: top-level fields, "versions" with
// one object per version (tarball links under registryURL), "time" with one
// entry per version. With recent, the young versions were published then.
// The same arguments give the same bytes.
inline std::string makePackument(int versions, const std::string& registryURL, const std::string& recent = "") {
  using detail::b64;
  using detail::hex;
  std::mt19937_64 rng(42);
  std::string out = R"({"_id":"bench-pkg","_rev":"1234-)" + hex(rng, 32) +
                    R"(","name":"bench-pkg","description":"A package for measuring manifest rewrites",)"
                    R"("dist-tags":{"latest":"1.0.)" + std::to_string(versions - 1) + R"("},"versions":{)";
  std::string time = R"("time":{"created":"2020-01-01T00:00:00.000Z")";
  for (int v = 0; v < versions; ++v) {
    std::string ver = "1.0." + std::to_string(v);
    if (v > 0) out += ',';
    out += "\"" + ver + "\":{\"name\":\"bench-pkg\",\"version\":\"" + ver + "\",";
    out += "\"description\":\"A package for measuring manifest rewrites, release " + ver +
           (v % 50 == 0 ? " \\u00e9t\\u00e9 \\\"quoted\\\"\\nnext line" : " with a plain description text") + "\",";
    out += R"("main":"index.js","scripts":{"test":"node test/run.js","build":"tsc -p .","lint":"eslint src"},)";
    out += R"("repository":{"type":"git","url":"git+https://github.com/example/bench-pkg.git"},)";
    out += R"("keywords":["bench","manifest","json","rewrite","firewall"],)";
    out += R"("author":{"name":"Example Author","email":"author@example.com"},"license":"MIT",)";
    out += "\"dependencies\":{";
    for (int d = 0; d < 75; ++d) {
      if (d > 0) out += ',';
      out += "\"dependency-number-" + std::to_string(d) + "\":\"^" + std::to_string(d % 7) + "." +
             std::to_string(v % 13) + "." + std::to_string(d) + "\"";
    }
    out += "},\"devDependencies\":{";
    for (int d = 0; d < 45; ++d) {
      if (d > 0) out += ',';
      out += "\"dev-dependency-" + std::to_string(d) + "\":\"~" + std::to_string(d) + ".0.0\"";
    }
    out += R"(},"engines":{"node":">=14"},"gitHead":")" + hex(rng, 40) + R"(",)";
    out += "\"_id\":\"bench-pkg@" + ver + R"(","_nodeVersion":"18.12.0","_npmVersion":"9.1.0",)";
    out += R"("dist":{"integrity":"sha512-)" + b64(rng, 86) + R"(==","shasum":")" + hex(rng, 40) + "\",";
    out += "\"tarball\":\"" + registryURL + "bench-pkg/-/bench-pkg-" + ver + ".tgz\",";
    out += "\"fileCount\":" + std::to_string(20 + v % 30) + ",\"unpackedSize\":" + std::to_string(100000 + v * 37) + ",";
    out += R"("signatures":[{"keyid":"SHA256:jl3bwswu80PjjokCgh0o2w5c2U4LhQAE57gj9cz1kzA","sig":"MEUCI)" +
           b64(rng, 90) + R"("}]},)";
    out += R"("_npmUser":{"name":"publisher","email":"publisher@example.com"},"directories":{},)";
    out += R"("maintainers":[{"name":"publisher","email":"publisher@example.com"},{"name":"second","email":"second@example.com"}],)";
    out += R"("_npmOperationalInternal":{"host":"s3://npm-registry-packages","tmp":"tmp/bench-pkg_)" + ver + "_" +
           std::to_string(1600000000000LL + v) + R"(_0.)" + std::to_string(rng() % 1000000) + R"("},)";
    out += R"("_hasShrinkwrap":false})";
    time += ",\"" + ver + "\":\"" +
            (!recent.empty() && youngVersion(v) ? recent : "2021-01-01T00:00:" + std::to_string(10 + v % 50) + ".000Z") +
            "\"";
  }
  out += "}," + time +
         R"(,"modified":"2024-01-01T00:00:00.000Z"},"maintainers":[{"name":"publisher","email":"publisher@example.com"}],)";
  out += R"("readme":"# bench-pkg\n\nA package.","readmeFilename":"README.md","license":"MIT"})";
  return out;
}

}  // namespace harbell::bench
