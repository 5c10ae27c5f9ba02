// brumellog-json (substitute): prints request groups, one JSON array of
// transactions per group, as the engine's request-log tool does, and then
// keeps running like a tool following a live log until it is killed.
//
//   brumellog-json -t off [-n dir] -g request
//
// BRUMELLOG_JSON_INPUT names a file whose text is written first, as it is
// (else two built-in groups: a client transaction with its backend fetch,
// and a pass without a backend). BRUMELLOG_JSON_FOLLOW names a file that is
// then followed: whatever is appended to it is written on. Misbehaviour
// through BRUMELLOG_JSON_FAULT: "garbage" writes a line that is not JSON
// after the input, "exit=N" exits with N after the input (N=0 is a clean
// end), "stall" writes nothing at all, "flood" writes the built-in groups
// without end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "brumellog-json: %s\nusage: brumellog-json -t off [-n dir] -g request\n", why);
  return 2;
}

std::string builtin_groups() {
  double t = static_cast<double>(std::time(nullptr));
  char buf[4096];
  std::snprintf(
      buf, sizeof buf,
      "[{\"side\":\"client\",\"id\":\"1\",\"handling\":\"miss\",\"bcl\":\"boot\","
      "\"req\":{\"method\":\"GET\",\"url\":\"/npm/left-pad\",\"proto\":\"HTTP/1.1\",\"hdrBytes\":120,\"bodyBytes\":0,"
      "\"headers\":{\"host\":\"cache.local\",\"user-agent\":\"npm/10\"}},"
      "\"resp\":{\"status\":200,\"reason\":\"OK\",\"proto\":\"HTTP/1.1\",\"hdrBytes\":300,\"bodyBytes\":2048},"
      "\"client\":{\"rAddr\":\"127.0.0.1\",\"rPort\":50000,\"sock\":\"a0\"},"
      "\"timeline\":[{\"name\":\"Start\",\"timestamp\":%.3f},{\"name\":\"Req\",\"timestamp\":%.3f},"
      "{\"name\":\"Fetch\",\"timestamp\":%.3f},{\"name\":\"Process\",\"timestamp\":%.3f},"
      "{\"name\":\"Resp\",\"timestamp\":%.3f}],"
      "\"links\":[{\"type\":\"bereq\",\"id\":\"2\",\"reason\":\"fetch\"}],"
      "\"logs\":[\"otel-route: /npm/{package}\"],\"errors\":[]},"
      "{\"side\":\"backend\",\"id\":\"2\",\"bcl\":\"boot\","
      "\"req\":{\"method\":\"GET\",\"url\":\"/left-pad\",\"hdrBytes\":150,\"bodyBytes\":0,\"headers\":{}},"
      "\"resp\":{\"status\":200,\"hdrBytes\":280,\"bodyBytes\":2048,\"headers\":{}},"
      "\"backend\":{\"rAddr\":\"127.0.0.1\",\"rPort\":4873,\"name\":\"npm\",\"connReused\":false},"
      "\"timeline\":[{\"name\":\"Start\",\"timestamp\":%.3f},{\"name\":\"Connected\",\"timestamp\":%.3f},"
      "{\"name\":\"Bereq\",\"timestamp\":%.3f},{\"name\":\"Beresp\",\"timestamp\":%.3f},"
      "{\"name\":\"BerespBody\",\"timestamp\":%.3f}],\"links\":[],\"logs\":[],\"errors\":[]}]\n"
      "[{\"side\":\"client\",\"id\":\"3\",\"handling\":\"pass\",\"req\":{\"method\":\"POST\",\"url\":\"/x\"},"
      "\"resp\":{\"status\":503},\"timeline\":[{\"name\":\"Start\",\"timestamp\":%.3f},"
      "{\"name\":\"Resp\",\"timestamp\":%.3f}],\"links\":[],\"logs\":[],\"errors\":[\"no backend\"]}]\n",
      t, t + 0.001, t + 0.002, t + 0.030, t + 0.031, t + 0.002, t + 0.005, t + 0.006, t + 0.025, t + 0.029, t + 0.1,
      t + 0.2);
  return buf;
}

void write_all(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(1);  // the reader went away
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool tail_off = false, grouped = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "-t") {
      tail_off = value() == "off";
    } else if (a == "-g") {
      grouped = value() == "request";
    } else if (a == "-n") {
      if (value().empty()) return usage("-n needs a directory");
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (!tail_off || !grouped) return usage("expected -t off and -g request");
  std::string fault = std::getenv("BRUMELLOG_JSON_FAULT") ? std::getenv("BRUMELLOG_JSON_FAULT") : "";
  if (fault == "stall") {
    for (;;) pause();
  }
  if (fault == "flood") {
    for (;;) write_all(builtin_groups());
  }
  if (const char* f = std::getenv("BRUMELLOG_JSON_INPUT")) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    write_all(ss.str());
  } else {
    write_all(builtin_groups());
  }
  if (fault == "garbage") write_all("this is not json\n");
  if (fault.rfind("exit=", 0) == 0) {
    std::fprintf(stderr, "brumellog-json: log abandoned\n");
    return std::atoi(fault.c_str() + 5);
  }
  std::streamoff followed = 0;
  const char* follow = std::getenv("BRUMELLOG_JSON_FOLLOW");
  for (;;) {
    if (follow) {
      std::ifstream in(follow, std::ios::binary);
      in.seekg(0, std::ios::end);
      std::streamoff size = in.tellg();
      if (size > followed) {
        in.seekg(followed);
        std::string chunk(static_cast<size_t>(size - followed), '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        write_all(chunk);
        followed = size;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
