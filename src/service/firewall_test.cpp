#include "src/service/firewall.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/signal_pipe.h"
#include "sentrel/firewall/firewall.h"

namespace harbell::service {
namespace {

config::Config withListener(std::string address, int64_t port) {
  config::Config cfg;
  config::HTTPConfig l;
  l.Address = std::move(address);
  l.Port = port;
  cfg.Brumel.HTTP.push_back(l);
  return cfg;
}

TEST(EmbeddedFirewall, WebhookPurgesThroughTheFirstHTTPListener) {
  struct Case {
    const char* address;
    int64_t port;
    const char* want;
  } cases[] = {
      {"0.0.0.0", 8080, "http://127.0.0.1:8080/purgez"},  // a wildcard is reached on loopback
      {"", 0, "http://127.0.0.1/purgez"},
      {"127.0.0.1", 80, "http://127.0.0.1:80/purgez"},
      {"::", 8080, "http://[::1]:8080/purgez"},
      {"[::]", 8080, "http://[::1]:8080/purgez"},
      {"::1", 8080, "http://[::1]:8080/purgez"},
      {"2001:db8::7", 8080, "http://[2001:db8::7]:8080/purgez"},
      {"[2001:db8::7]", 8080, "http://[2001:db8::7]:8080/purgez"},
      {"10.0.0.5", 8080, "http://10.0.0.5:8080/purgez"},
      {"cache.internal", 8080, "http://cache.internal:8080/purgez"},
  };
  for (const auto& c : cases) {
    auto fc = embeddedFirewallConfig(withListener(c.address, c.port));
    EXPECT_EQ(fc.Webhook.URL, c.want) << c.address;
    EXPECT_EQ(fc.Webhook.Method, "PURGE");
    EXPECT_EQ(fc.Webhook.Headers, (std::map<std::string, std::string>{{"Cache-Tags", "resource_manifest"}}));
  }
}

TEST(EmbeddedFirewall, DerivedSettings) {
  config::Config cfg;  // only HTTPS listeners, or none: the configured webhook stays
  cfg.Firewall.Engine.Webhook.URL = "https://hooks.example/reload";
  cfg.Firewall.Engine.Deployment = "standalone";
  auto fc = embeddedFirewallConfig(cfg);
  EXPECT_EQ(fc.Webhook.URL, "https://hooks.example/reload");
  EXPECT_EQ(fc.Deployment, "integrated");
  EXPECT_EQ(fc.Address, "127.0.0.1");
  EXPECT_EQ(fc.APIAddress, "127.0.0.1:6090");

  // The work directory and the audit log default below harbell's own work
  // directory, not in a system directory harbell may not write, and not
  // into standard output beside the process log.
  {
    config::Config defaults = config::newDefaultConfig();
    defaults.Harbell.WorkDir = "/srv/harbell";
    auto d = embeddedFirewallConfig(defaults);
    EXPECT_EQ(d.WorkDir, "/srv/harbell/firewall");
    EXPECT_EQ(d.AuditLogOutput, "/srv/harbell/firewall-audit.log");
    EXPECT_EQ(d.LogOutput, "");
    defaults.Firewall.Engine.WorkDir = "/var/cache/fw";
    defaults.Firewall.Engine.AuditLogOutput = "-";
    d = embeddedFirewallConfig(defaults);
    EXPECT_EQ(d.WorkDir, "/var/cache/fw");
    EXPECT_EQ(d.AuditLogOutput, "-");
  }

  cfg.Firewall.Engine.Address = "127.0.0.2";
  cfg.Firewall.Engine.APIAddress = "127.0.0.1:7000";
  fc = embeddedFirewallConfig(cfg);
  EXPECT_EQ(fc.Address, "127.0.0.2");
  EXPECT_EQ(fc.APIAddress, "127.0.0.1:7000");

  EXPECT_FALSE(wantsEmbeddedFirewall(cfg));
  config::RegistryConfig r;
  r.Name = "npm";
  r.EnableFirewall = true;
  cfg.VirtualRegistry.Registries.push_back(r);
  EXPECT_TRUE(wantsEmbeddedFirewall(cfg));
  cfg.Firewall.Remote.RemoteAddress = "10.0.0.9:6080";
  EXPECT_FALSE(wantsEmbeddedFirewall(cfg));
}

TEST(EmbeddedFirewall, TelemetrySettingsAreCopiedFieldByField) {
  config::OTelConfig o;
  o.ServiceName = "svc";
  o.Endpoint = "http://127.0.0.1:4318";
  o.Metrics = {true, "prometheus", "http://m", "grpc", 30, 90, "0.0.0.0", 9999};
  o.Tracing.Enabled = true;
  o.Tracing.Sampler = "traceidratio";
  o.Tracing.SamplerArg = 0.25;
  o.Tracing.ExportInterval = 7;
  o.Logs.Enabled = false;
  o.Logs.Protocol = "grpc";
  auto c = firewallOTelConfig(o);
  EXPECT_EQ(c.ServiceName, "svc");
  EXPECT_EQ(c.Endpoint, "http://127.0.0.1:4318");
  EXPECT_EQ(c.Metrics.Exporter, "prometheus");
  EXPECT_EQ(c.Metrics.Endpoint, "http://m");
  EXPECT_EQ(c.Metrics.Protocol, "grpc");
  EXPECT_EQ(c.Metrics.ExportInterval, 90);
  EXPECT_EQ(c.Metrics.PrometheusHost, "0.0.0.0");
  EXPECT_EQ(c.Metrics.PrometheusPort, 9999);
  EXPECT_TRUE(c.Tracing.Enabled);
  EXPECT_EQ(c.Tracing.Sampler, "traceidratio");
  EXPECT_DOUBLE_EQ(c.Tracing.SamplerArg, 0.25);
  EXPECT_EQ(c.Tracing.ExportInterval, 7);
  EXPECT_FALSE(c.Logs.Enabled);
  EXPECT_EQ(c.Logs.Protocol, "grpc");
}


TEST(EmbeddedFirewall, TakesASighupSentBeforeItsTaskRuns) {
  // The service makes the firewall's reloader before it says READY=1; the
  // firewall's daemon subscribes only once its task runs. A SIGHUP sent in
  // between (a service manager's, as soon as it read READY=1) must still
  // reopen the firewall's logs and reload its rulesets.
  char tmpl[] = "/tmp/service-firewall-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string work = tmpl;
  config::Config cfg = config::newDefaultConfig();
  cfg.Harbell.WorkDir = work;
  config::RegistryConfig r;
  r.Name = "npm";
  r.EnableFirewall = true;
  config::RemoteConfig remote;
  remote.URL = "https://registry.npmjs.org";
  r.Remotes.push_back(remote);
  cfg.VirtualRegistry.Registries.push_back(r);
  auto fw = initFirewall(cfg, log::Logger(std::make_shared<log::CaptureHandler>()));
  ASSERT_TRUE(fw);
  const std::string audit = embeddedFirewallConfig(cfg).AuditLogOutput;
  ASSERT_TRUE(path_exists(audit));

  // Harbell's own subscription, made before any task: it keeps a handler
  // installed, so the signal below cannot end the test process whatever
  // the reloader did.
  auto harbellPipe = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(harbellPipe);
  auto reloader = std::make_shared<firewallSIGHUP>(fw);
  ASSERT_EQ(::rename(audit.c_str(), (audit + ".1").c_str()), 0);
  ::kill(::getpid(), SIGHUP);

  auto daemonPipe = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(daemonPipe);
  std::stop_source stop;
  std::jthread task([&] { (void)reloader->Run(stop.get_token(), **daemonPipe); });
  // A reopened audit log is made anew at its path.
  bool reopened = false;
  for (int i = 0; i < 600 && !reopened; ++i) {
    reopened = path_exists(audit);
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.request_stop();
  task.join();
  EXPECT_TRUE(reopened) << "the SIGHUP sent before the firewall's task ran was lost";
  (void)remove_all(work);
}

}  // namespace
}  // namespace harbell::service
