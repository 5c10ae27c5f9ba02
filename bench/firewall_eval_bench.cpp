// The evaluation endpoint under load: wrk against "/api/eval" with a file
// audit sink and with the discarding sink, side by side in one run with
// nginx answering a fixed "return 200" on loopback (requests per second as
// a ratio to nginx's taken round by round, min/median/max, and p99). The
// policy holds 2,000 rules over 1,000 packages, so the evaluation is not a
// trivial miss. Every variant must answer as it is meant to, once checked
// by hand and then in every wrk run (the allowed ones only with 2xx, the
// denied ones never), else the run fails; so does a missing wrk or nginx
// under CI=true.
//
// Usage: firewall_eval_bench [--seconds N] [--connections N] [--rounds N]
// (other arguments, such as those run-benchmarks.sh passes, are ignored).
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "sentrel/firewall/audit/audit_log.h"
#include "sentrel/firewall/audit/audit_sink.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/handler/transformer_test_util.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/spawn.h"
#include "base/telemetry/telemetry.h"

namespace {

using namespace harbell;
using namespace harbell::sentrel::firewall;
using harbell::bench::median;

// The evaluation endpoint asks only whether a handler is registered.
class evalOnlyHandler : public fakes::nullTransformer {
 public:
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const sentrel::model::Rule&,
                          const log::Logger&) const override {
    w.write_header(403);
  }
};

std::string rulesetYAML() {
  std::string y = "id: bench\nrules:\n";
  for (int i = 0; i < 1000; ++i) {
    y += fmt::format("  - id: d{0}\n    action: deny\n    match:\n      - purl: pkg:npm/pkg{0}@1.0.0\n", i);
    y += fmt::format("  - id: h{0}\n    action: hide\n    match:\n      - type: npm\n        name: \"pkg{0}-*\"\n", i);
  }
  return y;
}

struct served {
  std::unique_ptr<firewallProxy> fp;
  std::unique_ptr<http::Server> server;
};

served serve(std::shared_ptr<AuditSink> sink, const std::string& yaml) {
  log::Logger quiet(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  auto metrics = NewMetrics(*telemetry::noop_meter());
  proxyConfig cfg;
  cfg.Address = "127.0.0.1";
  cfg.APIAddress = "127.0.0.1:0";
  cfg.Deployment = "integrated";
  cfg.Policy.ID = "default";
  cfg.Policy.Mode = "normal";
  cfg.Policy.DefaultAction = "allow";
  cfg.Policy.SeverityDenyThreshold = 9;
  cfg.Policy.SeverityAllowThreshold = 4;
  cfg.Identity = std::make_shared<auditIdentity>();
  auto audit = std::make_shared<AuditLogger>(std::move(sink), quiet, nullptr, AuditFailurePolicy::AuditFailOpen);
  served s;
  s.fp = std::make_unique<firewallProxy>(cfg, proxySettings{}, nullptr, quiet, audit,
                                         std::map<std::string, TransformerPtr>{{"npm", std::make_shared<evalOnlyHandler>()}},
                                         *metrics);
  RulesetStore store(quiet);
  if (!store.AddText("bench.yaml", yaml) || !s.fp->setRulesets(store)) return {};
  s.server = std::make_unique<http::Server>(s.fp->adminHandler());
  if (!s.server->listen("127.0.0.1:0")) return {};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 32, rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[++i]);
    else if (a == "--connections") connections = std::atoi(argv[++i]);
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
  }
  if (!bench::onPath("wrk")) return bench::peerMissing("wrk", "no wrk on PATH");
  if (!bench::onPath("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) {
    return bench::peerMissing("nginx", "no nginx on PATH or in /usr/sbin");
  }
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));

  char tmpl[] = "/tmp/firewall-eval-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir(tmpl);

  // nginx with a fixed answer, as many workers as the firewall server has
  // I/O threads.
  int nginxPort = bench::freePort();
  std::filesystem::create_directories(dir / "nginx" / "logs");
  {
    std::ofstream conf(dir / "nginx" / "nginx.conf");
    conf << "worker_processes 2;\npid " << (dir / "nginx" / "nginx.pid").string() << ";\nerror_log stderr error;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  client_body_temp_path " << (dir / "nginx").string() << ";\n"
         << "  proxy_temp_path " << (dir / "nginx").string() << ";\n  fastcgi_temp_path " << (dir / "nginx").string()
         << ";\n  uwsgi_temp_path " << (dir / "nginx").string() << ";\n  scgi_temp_path " << (dir / "nginx").string()
         << ";\n  server {\n    listen 127.0.0.1:" << nginxPort
         << ";\n    location / { default_type application/json; return 200 '{\"action\":\"allow\"}\\n'; }\n  }\n}\n";
  }
  std::string nginxBin = bench::onPath("nginx") ? "nginx" : "/usr/sbin/nginx";
  auto nginx = spawn_process(nginxBin,
                             {"nginx", "-p", (dir / "nginx").string(), "-c", (dir / "nginx" / "nginx.conf").string(),
                              "-g", "daemon off;"},
                             SpawnOptions{.search_path = true});
  if (!nginx) {
    return bench::peerMissing("nginx", nginx.error().message());
  }
  auto stop_nginx = [&] {
    ::kill(*nginx, SIGTERM);
    int st = 0;
    ::waitpid(*nginx, &st, 0);
  };
  if (!bench::waitListening(nginxPort)) {
    std::fprintf(stderr, "nginx did not start listening\n");
    stop_nginx();
    return 1;
  }

  std::string yaml = rulesetYAML();
  auto file = jsonSink::openFile((dir / "audit.log").string());
  if (!file) {
    std::fprintf(stderr, "audit file: %s\n", file.error().message().c_str());
    stop_nginx();
    return 1;
  }
  served withFile = serve(*file, yaml);
  served withDiscard = serve(std::make_shared<discardSink>(), yaml);
  if (!withFile.server || !withDiscard.server) {
    std::fprintf(stderr, "could not start the firewall's admin API\n");
    stop_nginx();
    return 1;
  }

  // A hit on the exact index (denied: 403, as the generated programs see it)
  // and a miss that falls to the default rule (200).
  const std::string query = "/api/eval?purl=pkg:npm/pkg500@1.0.0&registry=npmjs";
  const std::string allowQuery = "/api/eval?purl=pkg:npm/left-pad@1.3.0&registry=npmjs";
  std::string nginxURL = fmt::format("http://127.0.0.1:{}{}", nginxPort, allowQuery);
  struct variant {
    std::string name;
    int port;
    std::string target;
    int status;  // what the endpoint answers this query
    std::vector<double> rps, p99, ratio;
  };
  std::vector<variant> variants = {
      {"file sink, allow", withFile.server->port(), allowQuery, 200, {}, {}, {}},
      {"file sink, deny", withFile.server->port(), query, 403, {}, {}, {}},
      {"discard, allow", withDiscard.server->port(), allowQuery, 200, {}, {}, {}},
      {"discard, deny", withDiscard.server->port(), query, 403, {}, {}, {}},
  };
  int rc = 0;
  // Each variant answers what it is named for before its rate counts.
  {
    http::Transport client;
    auto statusOf = [&](int port, const std::string& target) {
      http::ClientRequest req;
      req.url = *http::parse_url(fmt::format("http://127.0.0.1:{}{}", port, target));
      auto resp = client.round_trip(req);
      if (!resp) return 0;
      std::string sink(4096, '\0');
      while (true) {
        auto n = resp->body->read(sink.data(), sink.size());
        if (!n || *n == 0) break;
      }
      return resp->status;
    };
    if (int st = statusOf(nginxPort, allowQuery); st != 200) {
      std::fprintf(stderr, "nginx answered %d, not 200\n", st);
      rc = 1;
    }
    for (const auto& v : variants) {
      if (int st = statusOf(v.port, v.target); st != v.status) {
        std::fprintf(stderr, "%s answered %d, not %d\n", v.name.c_str(), st, v.status);
        rc = 1;
      }
    }
  }
  std::vector<double> nginxRPS, nginxP99;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    auto n = bench::runWrk(nginxURL, seconds, connections);
    if (!bench::wrkAnswered("nginx", n, true)) {
      rc = 1;
      break;
    }
    nginxRPS.push_back(n.rps);
    nginxP99.push_back(n.p99_ms);
    std::printf("round %d: nginx %.0f req/s p99 %.2f ms", round + 1, n.rps, n.p99_ms);
    for (auto& v : variants) {
      auto r = bench::runWrk(fmt::format("http://127.0.0.1:{}{}", v.port, v.target), seconds, connections);
      if (!bench::wrkAnswered(v.name.c_str(), r, v.status < 300)) {
        rc = 1;
        break;
      }
      v.rps.push_back(r.rps);
      v.p99.push_back(r.p99_ms);
      v.ratio.push_back(r.rps / n.rps);
      std::printf(" | %s %.0f req/s p99 %.2f ms (%.2f)", v.name.c_str(), r.rps, r.p99_ms, r.rps / n.rps);
    }
    std::printf("\n");
  }
  if (rc == 0) {
    std::printf("median: nginx %.0f req/s, p99 %.2f ms\n", median(nginxRPS), median(nginxP99));
    for (auto& v : variants) {
      bench::Spread sp = bench::spread(v.ratio);
      std::printf("median: %-17s %.0f req/s, p99 %.2f ms; ratio to nginx min %.3f, median %.3f, max %.3f\n",
                  v.name.c_str(), median(v.rps), median(v.p99), sp.min, sp.median, sp.max);
    }
  }
  withFile.server->stop();
  withDiscard.server->stop();
  stop_nginx();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
