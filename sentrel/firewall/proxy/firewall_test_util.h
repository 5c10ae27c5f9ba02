// Shared helpers of the decision tests: rulesets from YAML text and policies
// built from them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/model/target.h"

namespace harbell::sentrel::firewall::testing {

// Captures at error level into a handler that no caller gets hold of, so whatever the ruleset
// store logs while a test builds its rules stays out of the logs the test inspects.
inline log::Logger quietLogger() { return log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kError)); }

// The defaults repeat the mode, default action and thresholds that testProxyConfig sets. The two
// are separate literals, so a change to one has to be made in the other if decision tests and
// proxy tests are to judge alike.
struct PolicyOptions {
  std::string defaultAction = "allow";
  double deny = 9;
  double allow = 4;
  std::string mode = "normal";
  int64_t quarantineDays = 0;
  std::vector<model::RuleRef> disabled;
};

// A policy attaching every given ruleset in order.
inline PolicyPtr policyOf(const std::vector<std::string>& yamls, const PolicyOptions& o = {}) {
  RulesetStore store(quietLogger());
  for (size_t i = 0; i < yamls.size(); ++i) {
    // The name comes from the position, rs0.yaml, rs1.yaml and so on, so that two equal texts
    // still go in under different names.
    auto st = store.AddText("rs" + std::to_string(i) + ".yaml", yamls[i]);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one. The failure is recorded here and the null below ends the build.
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) return nullptr;
  }
  model::Policy def;
  def.ID = "p";
  def.Mode = o.mode;
  def.DefaultAction = o.defaultAction;
  def.DefaultQuarantineDays = o.quarantineDays;
  def.SeverityDenyThreshold = o.deny;
  def.SeverityAllowThreshold = o.allow;
  // Taken after the loop, so that the references cover every text added above.
  def.Rulesets = store.Refs();
  def.DisabledRules = o.disabled;
  auto p = store.Build(def);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  // Null after a recorded failure. The test itself runs on, so a caller checks the pointer before
  // it uses the policy.
  return p ? *p : nullptr;
}

// A purl that does not parse marks the test as failed but still yields a default Target, so the
// caller's later checks run against that one.
inline model::Target target(const std::string& purl, const std::string& registry = "") {
  auto t = model::NewTargetFromPURL(purl, registry);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : model::Target{};
}

}  // namespace harbell::sentrel::firewall::testing

// ---- Loopback HTTP, a test handler, a response writer, an audit sink and a
// meter that keep what they see: shared by the proxy core, admin API,
// request path, embedder and standalone tests.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "sentrel/firewall/audit/audit_sink.h"
#include "sentrel/firewall/handler/transformer.h"
#include "base/http/server.h"
#include "base/http_client.h"
#include "base/telemetry/metrics.h"

namespace harbell::sentrel::firewall::testing {

// Keeps the status and body a handler wrote; the first status stands, and a
// body written without one means 200.
struct recordingWriter : http::ResponseWriter {
  // Nothing copies the headers when the status is written, so one set after write_header shows up
  // here as well.
  http::Headers h;
  // 0 stands for "nothing written yet", and header_written() relies on it.
  int code = 0;
  std::string body;
  http::Headers& headers() override { return h; }
  void write_header(int s) override {
    // write_header(403) followed by write_header(500) leaves 403.
    if (code == 0) code = s;
  }
  Status write(std::string_view d) override {
    // An empty body counts too: write("") on a fresh writer settles the status at 200.
    if (code == 0) code = 200;
    body += d;
    return ok();
  }
  // Leaves the code at 0 when nothing was written before, so header_written() is still false after
  // a flush alone.
  Status flush() override { return ok(); }
  // Records nothing; an aborted answer looks like one that ended with the status and body
  // collected so far.
  void abort() override {}
  bool header_written() const override { return code != 0; }
  int status() const override { return code; }
};

// Keeps every entry written; failWrites makes each write fail.
class memorySink : public AuditSink {
 public:
  Status Close() override { return ok(); }
  Status Reopen() override { return ok(); }
  bool Rotatable() const override { return false; }
  Status Write(const model::AuditEntry& e) override {
    // Returns before the entry is stored, so entries() holds just the entries whose write
    // succeeded.
    if (failWrites) return fail("audit disk full");
    std::lock_guard l(mu_);
    entries_.push_back(e);
    return ok();
  }
  // Returns a copy made under the lock, so a test can walk through it while requests on other
  // threads go on writing.
  std::vector<model::AuditEntry> entries() const {
    std::lock_guard l(mu_);
    return entries_;
  }
  // Kept in memory: a request audited here may be answered inline.
  bool writesAtOnce() const override { return true; }
  // Atomic because Write reads it before taking mu_, and a test may flip it while requests are
  // being served.
  std::atomic<bool> failWrites{false};

 private:
  mutable std::mutex mu_;
  std::vector<model::AuditEntry> entries_;
};

// A handler of a small made-up layout: "/<name>" is a package's listing,
// "/<name>/-/<name>-<version>.tgz" one version's download (also as a
// repository file). Its refusal is 403 with {"error":"blocked <rule id>"}.
class testHandler : public Transformer, public RepositoryPathReader {
 public:
  // Splits at the first "/-/". For "/left/-/left-1.2.tgz" the name is "left", the file
  // "left-1.2.tgz" has 12 characters, and 12 - 5 for "left-" - 4 for ".tgz" leaves the 3 of "1.2".
  // A listing comes back with an empty Version, which is how the methods below tell the two forms
  // apart.
  static std::optional<PackageRef> parse(std::string_view path) {
    if (!path.starts_with("/") || path.size() < 2) return std::nullopt;
    std::string_view rest = path.substr(1);
    auto dash = rest.find("/-/");
    if (dash == std::string_view::npos) {
      // Just the listing form refuses a slash in the name; the download form takes whatever stands
      // before "/-/" as it is.
      if (rest.find('/') != std::string_view::npos) return std::nullopt;
      return PackageRef{"", std::string(rest), ""};
    }
    std::string name(rest.substr(0, dash));
    std::string_view file = rest.substr(dash + 3);
    std::string prefix = name + "-";
    if (!file.starts_with(prefix) || !file.ends_with(".tgz")) return std::nullopt;
    // The length cannot drop below zero: the prefix ends in "-", which ".tgz" does not contain, so
    // the two cannot overlap. "/a/-/a-.tgz" gives a length of 0 and is refused on the next line.
    std::string_view version = file.substr(prefix.size(), file.size() - prefix.size() - 4);
    if (version.empty()) return std::nullopt;
    return PackageRef{"", name, std::string(version)};
  }
  // Answers for downloads alone; a listing parses but has no version, so it yields nothing here.
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    auto p = parse(r.path);
    if (!p || p->Version.empty()) return std::nullopt;
    return p;
  }
  // Answers for both forms, so a download comes back with its Version filled in as well.
  std::optional<PackageRef> ExtractPackageInfo(const http::Request& r) const override {
    auto p = parse(r.path);
    if (!p) return std::nullopt;
    return p;
  }
  // True for listings alone, the complement of ExtractArtifactInfo among the paths that parse.
  bool IsTransformResponse(const http::Request& r) const override {
    auto p = parse(r.path);
    return p && p->Version.empty();
  }
  void ModifyRequest(http::Request&, FirewallRequestContext&) const override {}
  // Hands the body back byte for byte, so a listing passes through the transform step without any
  // rule leaving a mark on it.
  std::string TransformManifest(std::string body, UpstreamResponse&, FirewallRequestContext&) const override {
    return body;
  }
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                          const log::Logger&) const override {
    // Set before write_header, since on a real connection the headers leave together with the
    // status.
    w.headers().set("Content-Type", "application/json");
    w.write_header(403);
    (void)w.write("{\"error\":\"blocked " + rule.ID + "\"}");
  }
  // Uses the same layout as a request path, leading slash included: "left/-/left-1.2.tgz" without
  // the slash yields nothing.
  std::optional<PackageRef> ReadRepositoryPath(std::string_view file) const override {
    auto p = parse(file);
    if (!p || p->Version.empty()) return std::nullopt;
    return p;
  }
};

// An HTTP server on 127.0.0.1 with a port of its own; stopped when dropped.
class loopbackServer {
 public:
  explicit loopbackServer(http::Handler h) : server_(std::move(h)) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // number is known only after listen, which is why port() and url() ask the server for it.
    auto st = server_.listen("127.0.0.1:0");
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
  ~loopbackServer() { server_.stop(); }
  int port() const { return server_.port(); }
  // The target is appended as given, so it needs its own leading slash.
  std::string url(std::string_view target = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(target);
  }

 private:
  http::Server server_;
};

// One exchange over loopback, never through an outbound proxy. A failed
// exchange comes back as status 0.
inline HttpResponse fetch(std::string method, std::string url, std::vector<HttpHeader> headers = {},
                          std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.use_proxy = false;
  // Bounds the wait, so a handler that never answers fails the test instead of hanging it.
  r.timeout = std::chrono::seconds(20);
  auto resp = default_http_client()->send(r);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  return resp ? *resp : HttpResponse{};
}

// Keeps the sum of each counter and the last value of each gauge or
// histogram recording, under "name{key=value,...}" with the attributes in
// the order given.
class recordingMeter : public telemetry::Meter {
 public:
  // Returns -1 for a key that was never recorded, which keeps it apart from a recorded 0. An
  // up-down counter can reach -1 by itself; values() tells the two cases apart. The braces belong
  // to the key even without attributes, as in "firewall_requests_total{}".
  double value(const std::string& key) const {
    std::lock_guard l(r_->mu);
    auto it = r_->values.find(key);
    return it == r_->values.end() ? -1 : it->second;
  }
  std::map<std::string, double> values() const {
    std::lock_guard l(r_->mu);
    return r_->values;
  }

 private:
  // The one store behind the meter and all its instruments, guarded by mu.
  struct rec {
    std::mutex mu;
    std::map<std::string, double> values;
    // Builds the key first: "http_errors_total" with method GET and route "/" becomes
    // "http_errors_total{method=GET,route=/}". The same attributes in another order make a
    // different key, so tests must spell them as the recording code does.
    void put(std::string_view name, telemetry::AttrView attrs, double v, bool sum) {
      std::string k(name);
      k += "{";
      bool first = true;
      for (const auto& kv : attrs) {
        if (!first) k += ",";
        first = false;
        k += std::string(kv.key) + "=";
        switch (kv.value.type()) {
          case telemetry::AttrValue::Type::kString: k += std::string(kv.value.str()); break;
          case telemetry::AttrValue::Type::kBool: k += kv.value.boolean() ? "true" : "false"; break;
          case telemetry::AttrValue::Type::kInt: k += std::to_string(kv.value.integer()); break;
          // std::to_string writes six decimals, so 0.5 appears in the key as "0.500000".
          case telemetry::AttrValue::Type::kDouble: k += std::to_string(kv.value.number()); break;
        }
      }
      k += "}";
      // Locked only now, as the key is built from locals and arguments and needs no protection.
      std::lock_guard l(mu);
      if (sum) {
        // A new key starts at 0, so the first add(3) gives 3.
        values[k] += v;
      } else {
        values[k] = v;
      }
    }
  };
  // Base is the telemetry interface to implement, T its value type, and Sum chooses between adding
  // to the stored value and replacing it.
  template <class Base, class T, bool Sum>
  struct inst : Base {
    inst(std::shared_ptr<rec> r, std::string n) : r(std::move(r)), name(std::move(n)) {}
    // Says yes so that code which asks before it records does not skip the recording.
    bool enabled() const override { return true; }
    // Everything is stored as double, so integers beyond 2^53 may lose their last digits.
    void put(T v, telemetry::AttrView a) { r->put(name, a, static_cast<double>(v), Sum); }
    std::shared_ptr<rec> r;
    std::string name;
  };
  template <class T>
  struct counter : inst<telemetry::Counter<T>, T, true> {
    using inst<telemetry::Counter<T>, T, true>::inst;
    // The this-> is required: put sits in a base that depends on T, where an unqualified name is
    // not looked up.
    void add(T v, telemetry::AttrView a) override { this->put(v, a); }
  };
  // Sums like counter, and a negative value lowers the total: add(2) then add(-1) leaves 1.
  template <class T>
  struct updown : inst<telemetry::UpDownCounter<T>, T, true> {
    using inst<telemetry::UpDownCounter<T>, T, true>::inst;
    void add(T v, telemetry::AttrView a) override { this->put(v, a); }
  };
  // Keeps no count or distribution; recording 0.2 and then 0.1 leaves 0.1.
  template <class T>
  struct histogram : inst<telemetry::Histogram<T>, T, false> {
    using inst<telemetry::Histogram<T>, T, false>::inst;
    void record(T v, telemetry::AttrView a) override { this->put(v, a); }
  };
  template <class T>
  struct gauge : inst<telemetry::Gauge<T>, T, false> {
    using inst<telemetry::Gauge<T>, T, false>::inst;
    void record(T v, telemetry::AttrView a) override { this->put(v, a); }
  };

 public:
  // Each call makes a new instrument over the same store, so two made under one name add into the
  // same entries. The options, buckets included, are ignored here and in the factories below.
  std::shared_ptr<telemetry::Counter<int64_t>> int64_counter(std::string_view n, const telemetry::InstrumentOptions&) override {
    return std::make_shared<counter<int64_t>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::Counter<double>> double_counter(std::string_view n, const telemetry::InstrumentOptions&) override {
    return std::make_shared<counter<double>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> int64_up_down_counter(std::string_view n,
                                                                           const telemetry::InstrumentOptions&) override {
    return std::make_shared<updown<int64_t>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::UpDownCounter<double>> double_up_down_counter(std::string_view n,
                                                                           const telemetry::InstrumentOptions&) override {
    return std::make_shared<updown<double>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::Histogram<int64_t>> int64_histogram(std::string_view n, const telemetry::InstrumentOptions&) override {
    return std::make_shared<histogram<int64_t>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::Histogram<double>> double_histogram(std::string_view n, const telemetry::InstrumentOptions&) override {
    return std::make_shared<histogram<double>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::Gauge<int64_t>> int64_gauge(std::string_view n, const telemetry::InstrumentOptions&) override {
    return std::make_shared<gauge<int64_t>>(r_, std::string(n));
  }
  std::shared_ptr<telemetry::Gauge<double>> double_gauge(std::string_view n, const telemetry::InstrumentOptions&) override {
    return std::make_shared<gauge<double>>(r_, std::string(n));
  }
  // The observable kinds drop their callback and return null, so nothing they would report reaches
  // values(). NewMetrics asks for none of them, and so does not take this null for a failure.
  std::shared_ptr<telemetry::ObservableInstrument> int64_observable_gauge(std::string_view, const telemetry::InstrumentOptions&,
                                                                          telemetry::ObservableCallback) override {
    return nullptr;
  }
  std::shared_ptr<telemetry::ObservableInstrument> double_observable_gauge(std::string_view, const telemetry::InstrumentOptions&,
                                                                           telemetry::ObservableCallback) override {
    return nullptr;
  }
  std::shared_ptr<telemetry::ObservableInstrument> int64_observable_counter(std::string_view, const telemetry::InstrumentOptions&,
                                                                            telemetry::ObservableCallback) override {
    return nullptr;
  }
  std::shared_ptr<telemetry::ObservableInstrument> double_observable_counter(std::string_view, const telemetry::InstrumentOptions&,
                                                                             telemetry::ObservableCallback) override {
    return nullptr;
  }
  std::shared_ptr<telemetry::ObservableInstrument> int64_observable_up_down_counter(
      std::string_view, const telemetry::InstrumentOptions&, telemetry::ObservableCallback) override {
    return nullptr;
  }

 private:
  // Shared with each instrument, which can therefore still record after the meter is gone.
  std::shared_ptr<rec> r_ = std::make_shared<rec>();
};

}  // namespace harbell::sentrel::firewall::testing

// ---- A proxy core with the test handler under "npm", its admin API on a
// loopback server, and what it logs, audits and measures kept.

#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/proxy/metrics.h"

namespace harbell::sentrel::firewall::testing {

// Integrated, admin API on 127.0.0.1, default policy "default" allowing
// what no rule matches (thresholds 9 and 4).
inline proxyConfig testProxyConfig() {
  proxyConfig c;
  c.Address = "127.0.0.1";
  c.Port = 0;
  c.APIAddress = "127.0.0.1:0";
  c.Deployment = "integrated";
  c.Policy.ID = "default";
  c.Policy.Mode = "normal";
  c.Policy.DefaultAction = "allow";
  c.Policy.SeverityDenyThreshold = 9;
  c.Policy.SeverityAllowThreshold = 4;
  c.Identity = std::make_shared<auditIdentity>();
  return c;
}

// Wires a firewallProxy to a log handler, sink and meter that the test shares with it, so a test
// drives fp or the admin server and then reads what was kept.
struct proxyHarness {
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  std::shared_ptr<memorySink> sink = std::make_shared<memorySink>();
  std::shared_ptr<recordingMeter> meter = std::make_shared<recordingMeter>();
  std::unique_ptr<firewallProxy> fp;
  // Declared after fp and so destroyed before it: the server stops while the proxy whose handler
  // it serves still exists. Null when the proxy has no admin handler.
  std::unique_ptr<loopbackServer> admin;

  explicit proxyHarness(proxyConfig cfg = testProxyConfig(), const proxySettings& settings = {},
                        SyncAndReload sync = {}, AuditFailurePolicy onFailure = AuditFailurePolicy::AuditFailOpen,
                        std::map<std::string, TransformerPtr> handlers = {{"npm", std::make_shared<testHandler>()}}) {
    // If the instruments cannot be made, the failure is recorded and the proxy is built with null
    // metrics.
    auto metrics = NewMetrics(*meter);
    EXPECT_TRUE(metrics);
    // The sink stays shared with the test, so setting sink->failWrites later makes audit writes
    // fail, and onFailure then decides how that is treated.
    auto audit = std::make_shared<AuditLogger>(sink, log::Logger(logs), nullptr, onFailure);
    fp = std::make_unique<firewallProxy>(std::move(cfg), settings, std::move(sync), log::Logger(logs), audit,
                                         std::move(handlers), metrics ? *metrics : nullptr);
    if (fp->adminHandler()) admin = std::make_unique<loopbackServer>(fp->adminHandler());
  }

  // Serves the default policy against these rulesets (YAML texts).
  Status load(const std::vector<std::string>& yamls) {
    RulesetStore store(quietLogger());
    // The first text that is refused ends the load with its error, before setRulesets is reached,
    // so the proxy is not touched.
    for (size_t i = 0; i < yamls.size(); ++i) HB_TRY(store.AddText("rs" + std::to_string(i) + ".yaml", yamls[i]));
    return fp->setRulesets(store);
  }

  // Empty without an admin server, so a test that turned the API off gets no usable URL.
  std::string adminURL(std::string_view target) const { return admin ? admin->url(target) : std::string(); }
};

}  // namespace harbell::sentrel::firewall::testing
