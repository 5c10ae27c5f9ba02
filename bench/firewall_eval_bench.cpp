// The evaluation endpoint under load: wrk against "/api/eval" with a file
// audit sink and with the discarding sink, side by side in one run with
// nginx answering a fixed "return 200" on loopback (requests per second as
// a ratio to nginx's, and p99). The policy holds 2,000 rules over 1,000
// packages, so the evaluation is not a trivial miss.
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

#include "sentrel/firewall/audit/audit_log.h"
#include "sentrel/firewall/audit/audit_sink.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/handler/transformer.h"
#include "base/http/server.h"
#include "base/spawn.h"
#include "base/telemetry/telemetry.h"

namespace {

using namespace harbell;
using namespace harbell::sentrel::firewall;

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  long non2xx = 0;
};

double to_ms(const std::string& v) {
  double x = std::stod(v);
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

WrkResult run_wrk(const std::string& url, int seconds, int connections) {
  std::string cmd = fmt::format("wrk -t2 -c{} -d{}s --latency '{}' 2>&1", connections, seconds, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  WrkResult r;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    if (auto pos = l.find("Requests/sec:"); pos != std::string::npos) r.rps = std::stod(l.substr(pos + 13));
    if (auto pos = l.find("Non-2xx or 3xx responses:"); pos != std::string::npos) r.non2xx = std::stol(l.substr(pos + 25));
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

bool wait_listening(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// The evaluation endpoint asks only whether a handler is registered.
class evalOnlyHandler : public Transformer {
 public:
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request&) const override { return std::nullopt; }
  std::optional<PackageRef> ExtractPackageInfo(const http::Request&) const override { return std::nullopt; }
  bool IsTransformResponse(const http::Request&) const override { return false; }
  void ModifyRequest(http::Request&, FirewallRequestContext&) const override {}
  std::string TransformManifest(std::string body, UpstreamResponse&, FirewallRequestContext&) const override {
    return body;
  }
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
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));

  char tmpl[] = "/tmp/firewall-eval-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::filesystem::path dir(tmpl);

  // nginx with a fixed answer, as many workers as the firewall server has
  // I/O threads.
  int nginxPort = free_port();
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
  auto nginx = spawn_process("nginx",
                             {"nginx", "-p", (dir / "nginx").string(), "-c", (dir / "nginx" / "nginx.conf").string(),
                              "-g", "daemon off;"},
                             SpawnOptions{.search_path = true});
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s (is nginx installed?)\n", nginx.error().message().c_str());
    return 1;
  }
  auto stop_nginx = [&] {
    ::kill(*nginx, SIGTERM);
    int st = 0;
    ::waitpid(*nginx, &st, 0);
  };
  if (!wait_listening(nginxPort)) {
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
    std::vector<double> rps, p99, ratio;
  };
  std::vector<variant> variants = {
      {"file sink, allow", withFile.server->port(), allowQuery, {}, {}, {}},
      {"file sink, deny", withFile.server->port(), query, {}, {}, {}},
      {"discard, allow", withDiscard.server->port(), allowQuery, {}, {}, {}},
      {"discard, deny", withDiscard.server->port(), query, {}, {}, {}},
  };
  std::vector<double> nginxRPS, nginxP99;
  int rc = 0;
  for (int round = 0; round < rounds && rc == 0; ++round) {
    auto n = run_wrk(nginxURL, seconds, connections);
    if (n.rps == 0) {
      std::fprintf(stderr, "wrk gave no figures (is wrk installed?)\n");
      rc = 1;
      break;
    }
    nginxRPS.push_back(n.rps);
    nginxP99.push_back(n.p99_ms);
    std::printf("round %d: nginx %.0f req/s p99 %.2f ms", round + 1, n.rps, n.p99_ms);
    for (auto& v : variants) {
      auto r = run_wrk(fmt::format("http://127.0.0.1:{}{}", v.port, v.target), seconds, connections);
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
      std::printf("median: %-17s %.0f req/s, p99 %.2f ms, %.2f of nginx's rate\n", v.name.c_str(), median(v.rps),
                  median(v.p99), median(v.ratio));
    }
  }
  withFile.server->stop();
  withDiscard.server->stop();
  stop_nginx();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
