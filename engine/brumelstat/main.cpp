// brumelstat (substitute): prints the engine's counters as one JSON document.
//
//   brumelstat -j [-n dir]
//
// The counters come from the JSON object in the file named by
// BRUMELSTAT_COUNTERS (counter name -> {"description","value","flag"}),
// else from a small built-in set whose values grow with every run in the
// same instance directory (kept in <dir>/.brumelstat-runs when -n is given).
// BRUMELSTAT_FAULT makes it misbehave: "garbage" prints a text that is not
// JSON, "flat" prints the older flat form, "stall" never finishes, "stderr"
// writes a warning line to standard error first, "exit=N" exits with N.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "brumelstat: %s\nusage: brumelstat -j [-n dir]\n", why);
  return 2;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long bump_runs(const std::string& dir) {
  if (dir.empty()) return 1;
  std::string path = dir + "/.brumelstat-runs";
  long n = std::atol(read_file(path.c_str()).c_str()) + 1;
  std::ofstream(path) << n << "\n";
  return n;
}

std::string counter(const char* name, const char* desc, long value, const char* flag) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "\"%s\":{\"description\":\"%s\",\"value\":%ld,\"flag\":\"%s\"}", name, desc, value,
                flag);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-j") {
      json = true;
    } else if (a == "-n") {
      if (++i >= argc) return usage("-n needs a directory");
      dir = argv[i];
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (!json) return usage("only -j output is supported");
  std::string fault = std::getenv("BRUMELSTAT_FAULT") ? std::getenv("BRUMELSTAT_FAULT") : "";
  if (fault == "stall") {
    for (;;) pause();
  }
  if (fault.rfind("exit=", 0) == 0) {
    std::fprintf(stderr, "brumelstat: cannot open the shared counters\n");
    return std::atoi(fault.c_str() + 5);
  }
  if (fault == "garbage") {
    std::printf("Could not open BSC file\n<html>\n");
    return 0;
  }
  if (fault == "stderr") std::fprintf(stderr, "brumelstat: warning: counters are stale\n");

  std::string counters;
  if (const char* f = std::getenv("BRUMELSTAT_COUNTERS")) {
    counters = read_file(f);
    // The file holds an object; its members become the counters.
    auto a = counters.find('{'), b = counters.rfind('}');
    counters = a == std::string::npos || b == std::string::npos || b <= a ? "" : counters.substr(a + 1, b - a - 1);
  } else {
    long n = bump_runs(dir);
    counters = counter("MAIN.client_req", "Good client requests received", 10 * n, "c") + "," +
               counter("MAIN.cache_hit", "Cache hits", 7 * n, "c") + "," +
               counter("MAIN.cache_miss", "Cache misses", 3 * n, "c") + "," +
               counter("MAIN.fetch_head", "Fetch no body (HEAD)", n, "c") + "," +
               counter("MAIN.n_object", "object structs made", 42, "g") + "," +
               counter("MAIN.bitmap_flags", "A bitmap, never a metric", 5, "b") + "," +
               counter("MGT.uptime", "Management process uptime", 100 + n, "c") + "," +
               counter("BBE.boot.default.req", "Backend requests sent", 2 * n, "c") + "," +
               counter("BBE.boot.default.fail_eacces", "Connections failed with EACCES", 0, "c") + "," +
               counter("LCK.sms.creat", "Created locks", 1, "c") + "," +
               counter("KESSA4_STORE.book1.store1.g_bytes_used", "Bytes used", 4096, "g");
  }
  char ts[64];
  std::time_t now = std::time(nullptr);
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", std::gmtime(&now));
  if (fault == "flat")
    std::printf("{\"timestamp\":\"%s\"%s%s}\n", ts, counters.empty() ? "" : ",", counters.c_str());
  else
    std::printf("{\"version\":1,\"timestamp\":\"%s\",\"counters\":{%s}}\n", ts, counters.c_str());
  return 0;
}
