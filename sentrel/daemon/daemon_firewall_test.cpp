// The daemon over a real firewall engine, on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sentrel/daemon/daemon.h"
#include "base/signal_pipe.h"
#include "sentrel/firewall/firewall.h"
#include "base/http_client.h"

namespace harbell::sentrel::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A file that is missing or cannot be opened reads as an empty string, so the tests can poll a log
// before it exists or just after it was renamed away.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs cond about every 10 ms on the calling thread and once more after the limit, so a condition
// that turned true during the last sleep still counts. cond may run many times and may have side
// effects.
bool eventually(const std::function<bool()>& cond, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The address attribute of the log line "serving <name>".
std::string servingAddress(const std::string& log, const std::string& name) {
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    // The closing quote is part of the match, so a name that merely begins another endpoint's name
    // does not match.
    if (l.find("msg=\"serving " + name + "\"") == std::string::npos) continue;
    auto at = l.find("address=");
    if (at == std::string::npos) continue;
    auto end = l.find(' ', at);
    return l.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  }
  return "";
}

TEST(FirewallDaemon, ServesProbesReopensLogsAndStops) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hbfwd.XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path is copied to dir only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/rules");
  std::ofstream(dir + "/rules/a.yaml")
      << "id: a\ndate: 2024-01-01\nrules:\n  - id: r0\n    action: deny\n    match:\n      - purl: pkg:npm/evil\n";

  firewall::FirewallConfig c = firewall::DefaultConfig();
  c.Deployment = "integrated";
  c.Address = "127.0.0.1";
  // Port 0 lets the system choose for both listeners; the real ports are known only from the
  // "serving" log lines, which carry the bound address.
  c.Port = 0;
  c.APIAddress = "127.0.0.1:0";
  c.WorkDir = dir + "/work";
  c.LogOutput = dir + "/process.log";
  c.AuditLogOutput = dir + "/audit.log";
  c.NPM.Signatures.Enabled = false;
  c.Rulesets = {firewall::FirewallRulesetConfig{dir + "/rules", std::nullopt, std::nullopt}};
  auto fw = firewall::New(c, fwotel::DefaultConfig(), {}, "");
  ASSERT_NE(fw, nullptr) << readFile(c.LogOutput);

  // Keeps a SIGHUP handler installed while the daemon's task gets going.
  auto own = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(own);
  std::stop_source stop;
  std::optional<Status> result;
  // result is written on this thread and read only after join, which orders the two accesses
  // without a lock.
  std::jthread run([&] { result = New(fw)->Run(stop.get_token()); });

  std::string proxy, admin;
  ASSERT_TRUE(eventually([&] {
    std::string log = readFile(c.LogOutput);
    proxy = servingAddress(log, "proxy");
    admin = servingAddress(log, "admin API");
    return !proxy.empty() && !admin.empty();
  })) << readFile(c.LogOutput);

  for (const auto& address : {proxy, admin}) {
    // Both listeners are wrapped by withProbes, so each answers the probes itself before the
    // engine's handler sees the request. /readyz gives 200 only once the engine reports Ready.
    for (std::string path : {"/healthz", "/readyz"}) {
      SCOPED_TRACE(address + path);
      HttpRequest req;
      req.url = "http://" + address + path;
      req.use_proxy = false;
      auto res = default_http_client()->send(req);
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "ready\n");
    }
  }

  // An open descriptor follows the renamed file, so new lines show up under the old path only
  // after the engine has opened its log again by name.
  std::filesystem::rename(c.LogOutput, c.LogOutput + ".1");
  // Each attempt sends another SIGHUP. Reopening again does no harm, and one matching line in the
  // new file is enough.
  EXPECT_TRUE(eventually([&] {
    ::kill(::getpid(), SIGHUP);
    return readFile(c.LogOutput).find("reopened logs on SIGHUP") != std::string::npos;
  }));

  stop.request_stop();
  run.join();
  // The optional is checked first: it would be empty had Run not returned. "stopped Sentrel" is
  // logged only when Run's tasks ended in success.
  ASSERT_TRUE(result && *result) << readFile(c.LogOutput);
  EXPECT_THAT(readFile(c.LogOutput), HasSubstr("msg=\"stopped Sentrel\""));
  std::filesystem::remove_all(dir);
}

// A port nothing listens on right now.
int unusedPort() {
  // The zeroed address leaves the port at 0, so bind picks a free one, getsockname reads it back
  // and close releases it for the caller to use.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Covers what differs when the engine owns its process: the service manager's notices, no admin
// listener, and a metrics listener on a configured port.
TEST(FirewallDaemon, StandaloneEngineOwnsItsProcess) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hbfwd.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/rules");
  std::ofstream(dir + "/rules/a.yaml")
      << "id: a\ndate: 2024-01-01\nrules:\n  - id: r0\n    action: deny\n    match:\n      - purl: pkg:npm/evil\n";

  // The service manager's end of NOTIFY_SOCKET.
  std::string sock = dir + "/notify";
  // Datagrams keep their boundaries, so one recv returns exactly one notice. The socket must be
  // bound before the daemon runs, or READY=1 has nowhere to go.
  int sm = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(sm, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // 200 * 1000 microseconds is 200 ms. This timeout is what ends the receive loop below, so
  // finding no notice costs that long.
  timeval tv{0, 200 * 1000};
  ::setsockopt(sm, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setenv("NOTIFY_SOCKET", sock.c_str(), 1);
  // Reading takes the notices off the socket: a notice returned once is not in a later result.
  auto notices = [&] {
    std::vector<std::string> out;
    char buf[256];
    for (ssize_t n; (n = ::recv(sm, buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  };

  firewall::FirewallConfig c = firewall::DefaultConfig();
  c.Address = "127.0.0.1";
  // A fixed port rather than 0, because the /readyz request below builds its URL from the
  // configuration and not from the log.
  c.Port = unusedPort();
  // An empty address turns the admin API off; the checks below expect a null handler and no
  // "serving admin API" line.
  c.APIAddress = "";
  c.WorkDir = dir + "/work";
  c.LogOutput = dir + "/process.log";
  c.AuditLogOutput = dir + "/audit.log";
  c.NPM.Signatures.Enabled = false;
  c.Rulesets = {firewall::FirewallRulesetConfig{dir + "/rules", std::nullopt, std::nullopt}};
  firewall::RegistryConfig reg;
  reg.Name = "npmjs";
  reg.RemoteURL = "https://registry.npmjs.org";
  firewall::RouteConfig route;
  route.PathPrefix = "/npm";
  reg.Routes = {route};
  c.Registries = {reg};
  fwotel::Config otel = fwotel::DefaultConfig();
  otel.Metrics.Exporter = "prometheus";
  otel.Metrics.PrometheusHost = "127.0.0.1";
  otel.Metrics.PrometheusPort = static_cast<uint16_t>(unusedPort());
  otel.Logs.Enabled = false;
  auto fw = firewall::New(c, otel, {}, "9.9.9");
  ASSERT_NE(fw, nullptr) << readFile(c.LogOutput);
  EXPECT_TRUE(fw->OwnsProcess());
  EXPECT_EQ(fw->AdminHandler(), nullptr);

  std::stop_source stop;
  std::optional<Status> result;
  std::jthread run([&] { result = New(fw)->Run(stop.get_token()); });
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] { return !(got = notices()).empty(); })) << readFile(c.LogOutput);
  EXPECT_EQ(got, std::vector<std::string>{"READY=1"});

  std::string log = readFile(c.LogOutput);
  EXPECT_EQ(servingAddress(log, "admin API"), "");
  std::string metrics = servingAddress(log, "metrics");
  ASSERT_EQ(metrics, otel.PrometheusAddr()) << log;
  HttpRequest req;
  // The metrics handler is not wrapped in the probes, so even /healthz returns the metrics text
  // here and not "ready".
  req.url = "http://" + metrics + "/healthz";
  req.use_proxy = false;
  auto res = default_http_client()->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("target_info"));
  EXPECT_THAT(res->body, HasSubstr("firewall_"));

  req.url = "http://127.0.0.1:" + std::to_string(c.Port) + "/readyz";
  res = default_http_client()->send(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);

  stop.request_stop();
  run.join();
  ASSERT_TRUE(result && *result) << readFile(c.LogOutput);
  // READY=1 was already taken off the socket above, so only the notice sent after the engine's
  // Close remains.
  EXPECT_EQ(notices(), std::vector<std::string>{"STOPPING=1"});
  log = readFile(c.LogOutput);
  // The version is the last argument given to firewall::New above.
  EXPECT_THAT(log, HasSubstr("msg=\"starting Sentrel\" version=9.9.9"));
  EXPECT_THAT(log, HasSubstr("msg=\"stopped Sentrel\""));
  ::unsetenv("NOTIFY_SOCKET");
  ::close(sm);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace harbell::sentrel::daemon
