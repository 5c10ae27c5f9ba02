// The firewall's pass-through cost as a client meets it: the standalone
// daemon (built as the program builds it: the default ecosystem handlers,
// the route mux, the request context, the preflight evaluation, the metrics
// middleware and the traced upstream transport, behind the daemon's
// listener with its probes) proxies an allowed npm tarball from a local
// upstream. wrk runs against the daemon and against the upstream directly,
// in turn, round by round; the rate ratio and the added p99 are reported
// pair by pair (min/median/max). Both must answer every request with a
// success and the same body, else the run fails. Then a large artifact goes
// through the same daemon, with the process's resident memory before and
// after.
//
// Usage: firewall_proxy_bench [--seconds N] [--connections N] [--rounds N] [--gigabytes N]
// (other arguments, such as those run-benchmarks.sh passes, are ignored).
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "sentrel/daemon/daemon.h"
#include "sentrel/ecosystem/handlers.h"
#include "sentrel/firewall/firewall.h"
#include "sentrel/fwotel/fwotel.h"

namespace {

using namespace harbell;
namespace fw = harbell::sentrel::firewall;

long statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

struct Fetched {
  int status = 0;
  std::string body;
  std::string error;
};

// One GET, its body read whole.
Fetched fetch(http::Transport& client, const std::string& url) {
  Fetched out;
  http::ClientRequest req;
  auto u = http::parse_url(url);
  if (!u) return Fetched{0, "", u.error().message()};
  req.url = *u;
  auto resp = client.round_trip(req);
  if (!resp) return Fetched{0, "", resp.error().message()};
  out.status = resp->status;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = resp->body->read(buf.data(), buf.size());
    if (!n) return Fetched{out.status, out.body, n.error().message()};
    if (*n == 0) break;
    out.body.append(buf.data(), *n);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 32, rounds = 3;
  int64_t gigabytes = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[++i]);
    else if (a == "--connections") connections = std::atoi(argv[++i]);
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--gigabytes") gigabytes = std::atoll(argv[++i]);
  }
  if (!bench::onPath("wrk")) return bench::peerMissing("wrk", "no wrk on PATH");
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));

  char tmpl[] = "/tmp/firewall-proxy-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir(tmpl);
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };

  // The upstream: a tarball-sized answer, or a streamed artifact of the
  // asked size for the large package.
  static const std::string tarball(2048, 't');
  const int64_t artifactSize = gigabytes << 30;
  http::Server upstream([&](http::Request& r, http::ResponseWriter& w) {
    w.headers().set("Content-Type", "application/octet-stream");
    if (r.path.find("/large/-/") != std::string::npos) {
      w.headers().set("Content-Length", std::to_string(artifactSize));
      std::string chunk(256 * 1024, 'a');
      for (int64_t left = artifactSize; left > 0;) {
        auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (!w.write(std::string_view(chunk.data(), n))) return;
        left -= static_cast<int64_t>(n);
      }
      return;
    }
    (void)w.write(tarball);
  });
  if (!upstream.listen("127.0.0.1:0")) return 1;

  // The standalone firewall in front of it, with a ruleset that denies
  // other packages, so that the allowed request is judged, not waved on.
  std::filesystem::create_directories(dir / "rules");
  {
    std::ofstream rules(dir / "rules" / "bench.yaml");
    rules << "id: bench\ndate: 2024-01-01\nrules:\n";
    for (int i = 0; i < 200; ++i) {
      rules << fmt::format("  - id: d{0}\n    action: deny\n    match:\n      - purl: pkg:npm/denied{0}@1.0.0\n", i);
    }
  }
  fw::FirewallConfig c = fw::DefaultConfig();
  c.Deployment = "standalone";
  c.Address = "127.0.0.1";
  c.Port = bench::freePort();
  c.APIAddress = "";
  c.WorkDir = (dir / "work").string();
  c.LogOutput = (dir / "process.log").string();
  c.AuditLogOutput = (dir / "audit.log").string();
  c.NPM.Signatures.Enabled = false;
  c.Rulesets = {fw::FirewallRulesetConfig{(dir / "rules").string(), std::nullopt, std::nullopt}};
  fw::RegistryConfig reg;
  reg.Name = "npmjs";
  reg.RemoteURL = fmt::format("http://127.0.0.1:{}", upstream.port());
  reg.BaseURL = fmt::format("http://127.0.0.1:{}/npm", c.Port);
  fw::RouteConfig route;
  route.PathPrefix = "/npm";
  reg.Routes = {route};
  c.Registries = {reg};
  // Metrics kept for a scrape, as a deployment that exports them runs;
  // nothing leaves the machine.
  sentrel::fwotel::Config otel = sentrel::fwotel::DefaultConfig();
  otel.Metrics.Exporter = "prometheus";
  otel.Metrics.PrometheusHost = "127.0.0.1";
  otel.Metrics.PrometheusPort = static_cast<uint16_t>(bench::freePort());
  otel.Logs.Enabled = false;
  auto handlers = sentrel::ecosystem::DefaultHandlers();
  auto firewall = fw::New(c, otel, handlers, "bench");
  if (!firewall) {
    std::fprintf(stderr, "the firewall did not build:\n%s\n", bench::readFile(c.LogOutput).c_str());
    cleanup();
    return 1;
  }
  sentrel::ecosystem::InstallResolvers(handlers, firewall->config(), &firewall->Logger(), firewall->Metrics);
  std::stop_source stop;
  std::optional<Status> ran;
  std::jthread daemon([&] { ran = sentrel::daemon::New(firewall)->Run(stop.get_token()); });
  auto finish = [&](int rc) {
    stop.request_stop();
    daemon.join();
    upstream.stop();
    if (ran && !*ran) {
      std::fprintf(stderr, "the daemon failed: %s\n", ran->error().message().c_str());
      rc = 1;
    }
    cleanup();
    return rc;
  };

  http::Transport client;
  std::string front = fmt::format("http://127.0.0.1:{}", c.Port);
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = bench::waitListening(c.Port) && fetch(client, front + "/readyz").status == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) {
    std::fprintf(stderr, "the daemon did not become ready:\n%s\n", bench::readFile(c.LogOutput).c_str());
    return finish(1);
  }

  const std::string path = "/npm/lodash/-/lodash-4.17.21.tgz";
  std::string directURL = fmt::format("http://127.0.0.1:{}{}", upstream.port(), path);
  std::string proxyURL = front + path;
  // Both answer the same: the firewall passed the artifact as it came.
  Fetched d = fetch(client, directURL), p = fetch(client, proxyURL);
  if (d.status != 200 || p.status != 200 || d.body != p.body || d.body != tarball) {
    std::fprintf(stderr, "direct answered %d (%zu bytes%s%s), through the firewall %d (%zu bytes%s%s): not the same\n",
                 d.status, d.body.size(), d.error.empty() ? "" : ", ", d.error.c_str(), p.status, p.body.size(),
                 p.error.empty() ? "" : ", ", p.error.c_str());
    return finish(1);
  }
  // And the daemon judges what it passes: a denied version is refused.
  if (Fetched denied = fetch(client, front + "/npm/denied7/-/denied7-1.0.0.tgz"); denied.status != 403) {
    std::fprintf(stderr, "a denied artifact answered %d through the firewall, not 403\n", denied.status);
    return finish(1);
  }

  std::vector<double> directRPS, proxyRPS, ratios, addedP99;
  for (int round = 0; round < rounds; ++round) {
    auto dr = bench::runWrk(directURL, seconds, connections);
    auto pr = bench::runWrk(proxyURL, seconds, connections);
    if (!bench::wrkAnswered("direct", dr, true) || !bench::wrkAnswered("through the firewall", pr, true)) return finish(1);
    directRPS.push_back(dr.rps);
    proxyRPS.push_back(pr.rps);
    ratios.push_back(pr.rps / dr.rps);
    addedP99.push_back(pr.p99_ms - dr.p99_ms);
    std::printf("round %d: direct %.0f req/s p99 %.2f ms | firewall %.0f req/s p99 %.2f ms | ratio %.3f\n", round + 1,
                dr.rps, dr.p99_ms, pr.rps, pr.p99_ms, pr.rps / dr.rps);
  }
  std::printf("median: direct %.0f req/s, firewall %.0f req/s\n", bench::median(directRPS), bench::median(proxyRPS));
  bench::printSpread("firewall/direct req/s", ratios);
  bench::Spread p99 = bench::spread(addedP99);
  std::printf("added p99 ms: min %.2f, median %.2f, max %.2f\n", p99.min, p99.median, p99.max);

  // A large artifact through the daemon, read by a streaming client.
  long beforePeak = statusKB("VmHWM:"), before = statusKB("VmRSS:");
  http::ClientRequest req;
  req.url = *http::parse_url(front + "/npm/large/-/large-1.0.0.tgz");
  auto resp = client.round_trip(req);
  if (!resp || resp->status != 200) {
    std::fprintf(stderr, "artifact: %s\n", resp ? fmt::format("status {}", resp->status).c_str() : resp.error().message().c_str());
    return finish(1);
  }
  std::vector<char> buf(64 * 1024);
  int64_t got = 0;
  for (;;) {
    auto n = resp->body->read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "artifact: %s\n", n.error().message().c_str());
      return finish(1);
    }
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  std::printf("artifact: %lld bytes passed (%s); RSS %ld kB before, %ld kB after; peak RSS %ld kB before, %ld kB after\n",
              static_cast<long long>(got), got == artifactSize ? "complete" : "INCOMPLETE", before, statusKB("VmRSS:"),
              beforePeak, statusKB("VmHWM:"));
  return finish(got == artifactSize ? 0 : 1);
}
