// The firewall's pass-through cost: wrk against a route that proxies to a
// local upstream through the firewall's upstream transport, side by side in
// one run with the same wrk against the upstream directly (requests per
// second ratio and added p99). Then a 1 GB artifact through the same proxy,
// with the process's peak resident memory before and after.
//
// Usage: firewall_proxy_bench [--seconds N] [--connections N] [--gigabytes N]
// (other arguments, such as those run-benchmarks.sh passes, are ignored).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sentrel/firewall/handler/upstream.h"
#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/server.h"

namespace {

using namespace harbell;

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
};

double to_ms(const std::string& v) {
  double x = std::stod(v);
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

WrkResult run_wrk(const std::string& url, int seconds, int connections) {
  std::string cmd = fmt::format("wrk -t2 -c{} -d{}s --latency {} 2>&1", connections, seconds, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  WrkResult r;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (auto pos = l.find("Requests/sec:"); pos != std::string::npos) r.rps = std::stod(l.substr(pos + 13));
    if (auto pos = l.find(" 99%"); pos != std::string::npos) {
      std::string v = l.substr(pos + 4);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r\n") + 1);
      r.p99_ms = to_ms(v);
    }
  }
  ::pclose(p);
  return r;
}

long peak_rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 32;
  int64_t gigabytes = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[++i]);
    else if (a == "--connections") connections = std::atoi(argv[++i]);
    else if (a == "--gigabytes") gigabytes = std::atoll(argv[++i]);
  }
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));

  // The upstream: a small manifest-sized answer, or a streamed artifact of
  // the asked size.
  static const std::string manifest(2048, 'm');
  http::Server upstream([](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/artifact") {
      int64_t size = std::stoll(r.query_value("bytes"));
      w.headers().set("Content-Length", std::to_string(size));
      std::string chunk(256 * 1024, 'a');
      for (int64_t left = size; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (!w.write(std::string_view(chunk.data(), n))) return;
        left -= static_cast<int64_t>(n);
      }
      return;
    }
    w.headers().set("Content-Type", "application/json");
    (void)w.write(manifest);
  });
  if (!upstream.listen("127.0.0.1:0")) return 1;
  auto target = *http::parse_url("http://127.0.0.1:" + std::to_string(upstream.port()));

  auto transport = sentrel::firewall::newUpstreamTransport({}, log::default_logger());
  http::ReverseProxy proxy(transport, http::ProxyOptions{.director = [&](http::Request& in, http::ClientRequest& out) {
                             out.url = target;
                             out.url.path = in.path;
                             out.url.query = in.query;
                             out.url.has_query = !in.query.empty();
                           }});
  http::Server front([&](http::Request& r, http::ResponseWriter& w) { proxy.serve(r, w); });
  if (!front.listen("127.0.0.1:0")) return 1;

  std::string direct_url = fmt::format("http://127.0.0.1:{}/npm/lodash", upstream.port());
  std::string proxy_url = fmt::format("http://127.0.0.1:{}/npm/lodash", front.port());
  std::vector<double> direct_rps, proxy_rps, direct_p99, proxy_p99, ratios;
  for (int round = 0; round < 3; ++round) {
    auto d = run_wrk(direct_url, seconds, connections);
    auto p = run_wrk(proxy_url, seconds, connections);
    if (d.rps == 0 || p.rps == 0) {
      std::fprintf(stderr, "wrk gave no figures (is wrk installed?)\n");
      return 1;
    }
    direct_rps.push_back(d.rps);
    proxy_rps.push_back(p.rps);
    direct_p99.push_back(d.p99_ms);
    proxy_p99.push_back(p.p99_ms);
    ratios.push_back(p.rps / d.rps);
    std::printf("round %d: direct %.0f req/s p99 %.2f ms | proxied %.0f req/s p99 %.2f ms | ratio %.2f\n", round + 1,
                d.rps, d.p99_ms, p.rps, p.p99_ms, p.rps / d.rps);
  }
  std::printf("pass-through median: direct %.0f req/s, proxied %.0f req/s, ratio %.2f, added p99 %.2f ms\n",
              median(direct_rps), median(proxy_rps), median(ratios), median(proxy_p99) - median(direct_p99));

  // A large artifact through the proxy, read by a streaming client.
  long before_peak = peak_rss_kb();
  long before = rss_kb();
  http::Transport client;
  int64_t size = gigabytes << 30;
  http::ClientRequest req;
  req.url = *http::parse_url(fmt::format("http://127.0.0.1:{}/artifact?bytes={}", front.port(), size));
  auto resp = client.round_trip(req);
  if (!resp) {
    std::fprintf(stderr, "artifact: %s\n", resp.error().message().c_str());
    return 1;
  }
  std::vector<char> buf(64 * 1024);
  int64_t got = 0;
  for (;;) {
    auto n = resp->body->read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "artifact: %s\n", n.error().message().c_str());
      return 1;
    }
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  std::printf("artifact: %lld bytes passed (%s); RSS %ld kB before, %ld kB after; peak RSS %ld kB before, %ld kB after\n",
              static_cast<long long>(got), got == size ? "complete" : "INCOMPLETE", before, rss_kb(), before_peak,
              peak_rss_kb());
  front.stop();
  upstream.stop();
  return got == size ? 0 : 1;
}
