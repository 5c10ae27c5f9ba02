// The proxy listener end to end over loopback: a real firewallProxy behind
// the HTTP server, a small upstream that records what reaches it, and a test
// handler whose paths are "/<name>" (a listing of versions, one a line) and
// "/<name>/-/<name>-<version>.tgz" (a download).
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/firewall/audit/audit_log.h"
#include "sentrel/firewall/handler/link_origins.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/proxy/proxy_request.h"
#include "sentrel/firewall/proxy/proxy_response.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {
namespace {

using namespace std::chrono_literals;

// ---- recording instruments, spans and audit entries ----

struct Recorded {
  std::mutex mu;
  std::vector<std::string> lines;  // "name{k=v,...}"
  void add(const std::string& name, telemetry::AttrView attrs) {
    std::string s = name + "{";
    for (const auto& kv : attrs) {
      s += std::string(kv.key) + "=" +
           (kv.value.type() == telemetry::AttrValue::Type::kString ? std::string(kv.value.str()) : "#") + ",";
    }
    s += "}";
    std::lock_guard l(mu);
    lines.push_back(s);
  }
  int count(const std::string& line) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  int prefixed(const std::string& prefix) {
    std::lock_guard l(mu);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](auto& s) { return starts_with(s, prefix); }));
  }
};

struct recCounter : telemetry::Counter<int64_t> {
  recCounter(std::shared_ptr<Recorded> r, std::string n) : r(std::move(r)), name(std::move(n)) {}
  bool enabled() const override { return true; }
  void add(int64_t, telemetry::AttrView a) override { r->add(name, a); }
  std::shared_ptr<Recorded> r;
  std::string name;
};
struct recHistogram : telemetry::Histogram<double> {
  recHistogram(std::shared_ptr<Recorded> r, std::string n) : r(std::move(r)), name(std::move(n)) {}
  bool enabled() const override { return true; }
  void record(double, telemetry::AttrView a) override { r->add(name, a); }
  std::shared_ptr<Recorded> r;
  std::string name;
};

struct SpanLog {
  std::mutex mu;
  // name -> attributes and status of every ended span
  struct Ended {
    std::string name;
    std::map<std::string, std::string> attrs;
    bool error = false;
    std::string description;
  };
  std::vector<Ended> ended;
  std::optional<Ended> find(const std::string& name) {
    std::lock_guard l(mu);
    for (auto& e : ended) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }
};

struct recSpan : telemetry::Span {
  recSpan(std::shared_ptr<SpanLog> log, std::string name, telemetry::SpanContext ctx)
      : log(std::move(log)), ctx(ctx) {
    e.name = std::move(name);
  }
  bool recording() const override { return true; }
  telemetry::SpanContext context() const override { return ctx; }
  void set_attribute(std::string_view key, telemetry::AttrValue v) override {
    e.attrs[std::string(key)] = v.type() == telemetry::AttrValue::Type::kString ? std::string(v.str())
                                                                                : std::to_string(v.integer());
  }
  void add_event(std::string_view, telemetry::Timestamp, telemetry::AttrView) override {}
  void set_status(telemetry::StatusCode code, std::string_view d) override {
    e.error = code == telemetry::StatusCode::kError;
    e.description = std::string(d);
  }
  void update_name(std::string_view n) override { e.name = std::string(n); }
  void end(std::optional<telemetry::Timestamp>) override {
    if (done) return;
    done = true;
    std::lock_guard l(log->mu);
    log->ended.push_back(e);
  }
  std::shared_ptr<SpanLog> log;
  telemetry::SpanContext ctx;
  SpanLog::Ended e;
  bool done = false;
};

struct recTracer : telemetry::Tracer {
  std::shared_ptr<SpanLog> log = std::make_shared<SpanLog>();
  std::atomic<uint8_t> next{1};
  bool enabled() const override { return true; }
  std::unique_ptr<telemetry::Span> start_span(std::string_view name, const telemetry::SpanStartOptions& o) override {
    telemetry::SpanContext c;
    c.trace_id.bytes[0] = 1;
    c.span_id.bytes[0] = next++;
    auto s = std::make_unique<recSpan>(log, std::string(name), c);
    for (const auto& a : o.attributes) {
      s->e.attrs[a.key] = telemetry::to_string(a.value);
    }
    return s;
  }
};

struct memorySink : AuditSink {
  std::mutex mu;
  std::vector<model::AuditEntry> entries;
  std::atomic<bool> failing{false};
  Status Close() override { return ok(); }
  Status Reopen() override { return ok(); }
  bool Rotatable() const override { return false; }
  Status Write(const model::AuditEntry& e) override {
    if (failing) return fail(Error("disk full"));
    std::lock_guard l(mu);
    entries.push_back(e);
    return ok();
  }
  std::vector<model::AuditEntry> all() {
    std::lock_guard l(mu);
    return entries;
  }
};

// ---- the upstream ----

struct Seen {
  std::string method, target;
  http::Headers headers;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // When set, writes the body after the headers in place of body.
  std::function<void(http::ResponseWriter&)> stream;
};

class fakeUpstream {
 public:
  fakeUpstream() : server_([this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0"));
  }
  ~fakeUpstream() { server_.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }
  void answer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  // Called inside the upstream handler before it answers.
  std::function<void()> hook;

 private:
  void serve(http::Request& r, http::ResponseWriter& w) {
    Answer a;
    {
      std::lock_guard l(mu_);
      seen_.push_back({r.method, r.target, r.headers});
      a = answer_;
    }
    if (hook) hook();
    for (auto& [k, v] : a.headers) w.headers().set(k, v);
    if (!a.chunked && !w.headers().has("Content-Length")) w.headers().set("Content-Length", std::to_string(a.body.size()));
    w.write_header(a.status);
    if (a.stream) {
      a.stream(w);
    } else if (a.chunked) {
      (void)w.flush();
      for (size_t i = 0; i < a.body.size(); i += 7) {
        (void)w.write(std::string_view(a.body).substr(i, 7));
        (void)w.flush();
      }
    } else if (r.method != "HEAD") {
      (void)w.write(a.body);
    }
  }
  std::mutex mu_;
  Answer answer_;
  std::vector<Seen> seen_;
  http::Server server_;
};

// ---- the test handler ----

struct handlerKnobs {
  std::atomic<bool> throwInModify{false};
  std::atomic<bool> refuseManifest{false};
  // Record a signature that does not verify, a finding that counts in
  // every mode.
  std::atomic<bool> badSignature{false};
  // Pass the upstream body unchanged after a filtering failure, marked.
  std::atomic<bool> unfiltered{false};
  std::string modifyRemote;  // set RemoteURL in ModifyRequest when not empty
  std::mutex mu;
  std::string lastBody;
  std::string lastPath;
  std::atomic<int> transforms{0};
  std::function<void()> inTransform;
};

class testHandler : public Transformer {
 public:
  explicit testHandler(std::shared_ptr<handlerKnobs> k) : k(std::move(k)) {}

  // "/<name>/-/<name>-<version>.tgz"
  std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
    auto parts = split(r.path, "/");
    if (parts.size() != 4 || parts[2] != "-" || !ends_with(parts[3], ".tgz")) return std::nullopt;
    std::string file = parts[3].substr(0, parts[3].size() - 4);
    if (!starts_with(file, parts[1] + "-")) return std::nullopt;
    return PackageRef{"", parts[1], file.substr(parts[1].size() + 1)};
  }
  std::optional<PackageRef> ExtractPackageInfo(const http::Request& r) const override {
    auto parts = split(r.path, "/");
    if (parts.size() != 2 || parts[1].empty()) return std::nullopt;
    return PackageRef{"", parts[1], ""};
  }
  bool IsTransformResponse(const http::Request& r) const override { return ExtractPackageInfo(r).has_value(); }
  void ModifyRequest(http::Request&, FirewallRequestContext& ctx) const override {
    if (k->throwInModify) throw std::runtime_error("handler fault");
    if (!k->modifyRemote.empty()) ctx.RemoteURL = k->modifyRemote;
  }
  // Keeps the versions the policy allows, one a line.
  std::string TransformManifest(std::string body, UpstreamResponse& resp, FirewallRequestContext& ctx) const override {
    ++k->transforms;
    if (k->inTransform) k->inTransform();
    {
      std::lock_guard l(k->mu);
      k->lastBody = body;
      k->lastPath = resp.Request.path;
    }
    std::string name = resp.Request.path.substr(1);
    if (k->badSignature) {
      (void)ctx.IntegrityEvaluation().Unverifiable("npm", "", name, Error("signature does not verify"));
    }
    if (k->unfiltered) {
      ctx.Evaluation.Unfiltered();
      return body;
    }
    if (k->refuseManifest) {
      auto target = NewTarget("npm", "", name, "", ctx.RegistryName, {});
      auto rule = ctx.Evaluation.DefaultRule();
      ctx.Evaluation.Blocked(rule);
      resp.Status = 403;
      return "manifest refused\n";
    }
    std::string out;
    for (const auto& v : split(body, "\n")) {
      if (v.empty()) continue;
      auto t = NewTarget("npm", "", name, v, ctx.RegistryName, {});
      if (!t) continue;
      auto rule = ctx.Evaluation.Evaluate(*t);
      if (rule && ctx.Evaluation.EnforcedAction(rule->Action) != "allow") continue;
      out += v + "\n";
    }
    return out;
  }
  void WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                          const log::Logger&) const override {
    w.headers().set("Content-Type", "application/json");
    w.write_header(403);
    (void)w.write("{\"error\":\"blocked by " + rule.ID + "\"}");
  }

  std::shared_ptr<handlerKnobs> k;
};

struct methodAwareHandler : testHandler, MethodAware {
  using testHandler::testHandler;
  bool AllowsMethod(std::string_view m) const override { return m == "POST"; }
};

struct linkRewritingHandler : testHandler, DownloadLinkRewriter {
  using testHandler::testHandler;
  void RewritesDownloadLinks() const override {}
};

struct publishTimeHandler : testHandler, PublishTimeResolver {
  using testHandler::testHandler;
  std::function<Result<PublishTimeAnswer>()> answer;
  Result<PublishTimeAnswer> PublishTime(const http::Request&, FirewallRequestContext&) const override {
    return answer();
  }
};

struct cachingHandler : testHandler, CachingTransformer {
  using testHandler::testHandler;
  std::optional<CachedResponse> TryServeFromCache(const http::Request& r, FirewallRequestContext& ctx) const override {
    if (r.path != "/cached") return std::nullopt;
    ctx.Evaluation.Subject("pkg:npm/cached", ctx.Evaluation.DefaultRule());
    ctx.Evaluation.ReportAlways();
    return CachedResponse{200, "text/plain", "from cache\n"};
  }
};

const std::string kRules = R"(id: rs
rules:
  - id: deny-evil
    priority: 5
    action: deny
    reason: known bad
    match:
      - purl: pkg:npm/evil
  - id: deny-bad-one
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/mixed@1.0.0
)";

struct Response {
  int status = 0;
  http::Headers headers;
  std::string body;
};

std::string gzipOf(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- the fixture ----

class ProxyPath : public ::testing::Test {
 protected:
  void SetUp() override { knobs = std::make_shared<handlerKnobs>(); }
  void TearDown() override {
    if (server) server->stop();
    setRewriteLimits({});
  }

  struct Options {
    std::shared_ptr<Transformer> handler;
    AuditFailurePolicy audit = AuditFailurePolicy::AuditFailOpen;
    bool loadRules = true;
    bool preserve = false;
    int64_t maxManifest = 0;
    int64_t quarantineDays = 0;
    bool verifying = false;
    std::vector<RegistryConfig> registries;  // empty: "reg" at the upstream
  };

  void start() { start(Options{}); }
  void start(Options o) {
    capture = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
    log::Logger logger(capture);
    handler = o.handler ? o.handler : std::make_shared<testHandler>(knobs);

    FirewallConfig fc;
    fc.PreserveManifest = o.preserve;
    fc.MaxManifestSize = o.maxManifest;
    fc.Registries = o.registries.empty() ? std::vector<RegistryConfig>{{"reg", upstream.url(), "", {}}} : o.registries;

    proxyConfig pc;
    pc.Address = "127.0.0.1";
    pc.Deployment = "integrated";
    pc.Policy.ID = "default";
    pc.Policy.Mode = "normal";
    pc.Policy.DefaultAction = "allow";
    pc.Policy.DefaultQuarantineDays = o.quarantineDays;
    pc.Policy.SeverityDenyThreshold = 9;
    pc.Policy.SeverityAllowThreshold = 4;
    pc.Tracer = tracer;
    pc.Identity = std::make_shared<auditIdentity>();
    pc.UpstreamTransport = std::make_shared<http::Transport>();
    if (o.verifying) pc.VerifiesSignatures["npm"] = [](const log::Logger&) { return true; };

    auto m = std::make_shared<Metrics>();
    m->RequestsTotal = std::make_shared<recCounter>(rec, "firewall_requests_total");
    m->ManifestsTotal = std::make_shared<recCounter>(rec, "firewall_manifests_total");
    m->ProxyDuration = std::make_shared<recHistogram>(rec, "firewall_proxy_duration_seconds");
    m->ManifestDuration = std::make_shared<recHistogram>(rec, "firewall_manifest_duration_seconds");

    auto audit = std::make_shared<AuditLogger>(sink, logger, nullptr, o.audit);
    fp = std::make_unique<firewallProxy>(pc, newProxySettings(fc, nullptr), nullptr, logger, audit,
                                         std::map<std::string, TransformerPtr>{{"npm", handler}}, m);
    if (o.loadRules) {
      RulesetStore store(testing::quietLogger());
      ASSERT_TRUE(store.AddText("rs.yaml", kRules));
      auto st = fp->setRulesets(store);
      ASSERT_TRUE(st) << st.error().message();
    }
    server = std::make_unique<http::Server>(fp->handler());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
  }

  void mode(const std::string& m) { ASSERT_TRUE(fp->swapMode(m)); }

  Response send(const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> extra = {}, bool fwHeaders = true) {
    http::ClientRequest req;
    req.method = method;
    req.url = *http::parse_url("http://127.0.0.1:" + std::to_string(server->port()) + target);
    if (fwHeaders) {
      req.headers.set("FW-Package-Type", "npm");
      req.headers.set("FW-Base-URL", "http://cache.example/npm");
      req.headers.set("FW-Remote-URL", upstream.url());
      req.headers.set("FW-Registry-Name", "reg");
    }
    for (auto& [k, v] : extra) {
      if (v.empty()) {
        req.headers.del(k);
      } else {
        req.headers.set(k, v);
      }
    }
    auto resp = client.round_trip(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    Response out{resp->status, resp->headers, {}};
    auto body = http::read_all(*resp->body, 1 << 26);
    if (body) out.body = *body;
    return out;
  }

  bool logged(std::string_view msg) { return capture->has(msg); }

  std::shared_ptr<handlerKnobs> knobs;
  std::shared_ptr<Transformer> handler;
  fakeUpstream upstream;
  std::shared_ptr<memorySink> sink = std::make_shared<memorySink>();
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::shared_ptr<recTracer> tracer = std::make_shared<recTracer>();
  std::shared_ptr<log::CaptureHandler> capture;
  std::unique_ptr<firewallProxy> fp;
  std::unique_ptr<http::Server> server;
  http::Transport client;
};

// ---- request path ----

TEST_F(ProxyPath, RefusesRequestsLackingARequiredHeader) {
  start();
  for (const char* name : {"FW-Package-Type", "FW-Base-URL", "FW-Remote-URL", "FW-Registry-Name"}) {
    SCOPED_TRACE(name);
    auto r = send("GET", "/lodash", {{name, ""}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad request\n");
  }
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_TRUE(sink->all().empty());
  EXPECT_TRUE(logged("failed to create firewall request context"));
}

TEST_F(ProxyPath, ForwardsToTheRemoteOriginWithTheClientsPathAndNoFirewallHeaders) {
  start({.registries = {{"reg", upstream.url() + "/ignored/path?x=1", "", {}}}});
  upstream.answer({200, {{"Content-Type", "application/octet-stream"}}, "tarball"});
  auto r = send("GET", "/lodash/-/lodash-4.17.21.tgz?client=q",
                {{"FW-Remote-URL", upstream.url() + "/ignored/path?x=1"},
                 {"FW-Client-Authorization", "Bearer secret-token"},
                 {"FW-Client-Job-Token", "job"},
                 {"If-None-Match", "\"e\""}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "tarball");
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/lodash/-/lodash-4.17.21.tgz?client=q");
  EXPECT_EQ(seen[0].headers.get("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
  for (const auto& f : seen[0].headers.fields()) EXPECT_FALSE(starts_with(to_lower(f.name), "fw-")) << f.name;
  // A download keeps its conditional headers.
  EXPECT_EQ(seen[0].headers.get("If-None-Match"), "\"e\"");
  // Audited before it went upstream: no status, and the client's credential.
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "download");
  EXPECT_EQ(entries[0].HTTPStatus, 0);
  EXPECT_FALSE(entries[0].CredentialHash.empty());
}

TEST_F(ProxyPath, ForwardsOnlyToRegistriesAndRemotesTheConfigurationHas) {
  fakeUpstream second;
  std::string other = "http://127.0.0.1:" + std::to_string(second.port());
  start({.registries = {{"reg", upstream.url(), "", {}}, {"reg", other + "/mirror", "", {}}, {"solo", other, "", {}}}});
  struct Case {
    std::string registry, remote;
    int status;
  } cases[] = {
      {"reg", upstream.url(), 200},
      {"reg", other, 200},                                  // the registry's second remote
      {"reg", upstream.url() + "/any/path?q=1", 200},       // only the origin counts
      {"solo", upstream.url(), 403},                        // a remote of another registry
      {"unknown", upstream.url(), 403},                     // a registry the configuration lacks
      {"reg", "http://127.0.0.1:1", 403},                   // another port
      {"reg", "https://127.0.0.1:" + std::to_string(upstream.port()), 403},  // another scheme
      {"reg", "http://localhost:" + std::to_string(upstream.port()), 403},   // another host name
      {"reg", "not a url", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry + " " + c.remote);
    size_t before = upstream.seen().size() + second.seen().size();
    auto r = send("GET", "/lodash/-/lodash-1.0.0.tgz", {{"FW-Registry-Name", c.registry}, {"FW-Remote-URL", c.remote}});
    EXPECT_EQ(r.status, c.status);
    size_t after = upstream.seen().size() + second.seen().size();
    EXPECT_EQ(after - before, c.status == 200 ? 1u : 0u);
    if (c.status == 403) { EXPECT_EQ(r.body, "Forbidden\n"); }
  }
  EXPECT_TRUE(logged("refusing a request for a registry or remote the configuration does not have"));
}

TEST_F(ProxyPath, AnEmbeddingHostsListReplacesTheConfiguredRegistries) {
  start();
  EXPECT_EQ(send("GET", "/lodash/-/lodash-1.0.0.tgz").status, 200);
  fp->hostRemotes.store(integratedRemotes::From({{"host-reg", upstream.url(), "", {}}}));
  EXPECT_EQ(send("GET", "/lodash/-/lodash-1.0.0.tgz").status, 403);
  EXPECT_EQ(send("GET", "/lodash/-/lodash-1.0.0.tgz", {{"FW-Registry-Name", "host-reg"}}).status, 200);
  // An empty list from the host allows nothing.
  fp->hostRemotes.store(integratedRemotes::From({}));
  EXPECT_EQ(send("GET", "/lodash/-/lodash-1.0.0.tgz", {{"FW-Registry-Name", "host-reg"}}).status, 403);
  EXPECT_EQ(upstream.seen().size(), 2u);
}

TEST_F(ProxyPath, ChecksTheMethodAgainstTheHandler) {
  auto aware = std::make_shared<methodAwareHandler>(knobs);
  struct Case {
    std::shared_ptr<Transformer> handler;
    std::string method, type;
    int status;
  } cases[] = {
      {nullptr, "POST", "npm", 405},          // no MethodAware
      {nullptr, "POST", "nohandler", 405},    // no handler at all
      {nullptr, "DELETE", "npm", 405},
      {aware, "POST", "npm", 200},
      {aware, "PUT", "npm", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.type);
    knobs = std::make_shared<handlerKnobs>();
    start({.handler = c.handler});
    auto r = send(c.method, "/lodash/-/lodash-1.0.0.tgz", {{"FW-Package-Type", c.type}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 405) { EXPECT_EQ(r.body, "Method not allowed\n"); }
    EXPECT_FALSE(r.headers.has("Allow"));
    server->stop();
  }
}

// Any local process can reach this listener and name a package type: one
// that no handler reads is refused and recorded, never fetched unjudged.
TEST_F(ProxyPath, RefusesPackageTypesNoHandlerReads) {
  start();
  for (const char* type : {"Conda", "zzz", "git", "web", "generic"}) {
    SCOPED_TRACE(type);
    sink->entries.clear();
    for (const char* path : {"/evil", "/evil-lib/-/evil-lib-1.1.0.tgz"}) {
      auto r = send("GET", path, {{"FW-Package-Type", type}});
      EXPECT_EQ(r.status, 403);
    }
    EXPECT_EQ(send("HEAD", "/evil", {{"FW-Package-Type", type}}).status, 403);
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& e : entries) {
      EXPECT_EQ(e.HTTPStatus, 403);
      EXPECT_EQ(e.Outcome, "blocked");
      EXPECT_EQ(e.BlockReason, "unrecognised_request");
    }
  }
  EXPECT_TRUE(upstream.seen().empty());
}

// A version the handler reads but that names no package a rule can be asked
// about (empty or dot segments in its name) is refused, not fetched.
TEST_F(ProxyPath, RefusesAVersionNoRuleCanBeAskedAbout) {
  struct unnamingHandler : testHandler {
    using testHandler::testHandler;
    std::optional<PackageRef> ExtractArtifactInfo(const http::Request& r) const override {
      auto p = testHandler::ExtractArtifactInfo(r);
      if (p && p->Name != "ok") p->Name = p->Name == "dots" ? "x/../y" : "x//y";
      return p;
    }
  };
  start({.handler = std::make_shared<unnamingHandler>(knobs)});
  for (const char* name : {"dots", "empty"}) {
    SCOPED_TRACE(name);
    sink->entries.clear();
    auto r = send("GET", fmt::format("/{0}/-/{0}-1.0.0.tgz", name));
    EXPECT_EQ(r.status, 403);
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].BlockReason, "unrecognised_request");
  }
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_EQ(send("GET", "/ok/-/ok-1.0.0.tgz").status, 200);
}

TEST_F(ProxyPath, AnswersNoPolicyBeforeRulesetsLoad) {
  start({.loadRules = false});
  auto r = send("GET", "/lodash");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "No policy loaded yet\n");
  EXPECT_EQ(r.headers.get("Retry-After"), "5");
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_TRUE(sink->all().empty());
}

TEST_F(ProxyPath, PackageDenyByMode) {
  struct Case {
    std::string mode;
    int status;
    bool upstream;
    std::string enforced;  // of the audit entry's subject
  } cases[] = {
      {"normal", 403, false, "deny"},
      {"hide", 200, true, ""},
      {"report", 200, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    sink->entries.clear();
    rec->lines.clear();
    tracer->log->ended.clear();
    start();
    mode(c.mode);
    size_t before = upstream.seen().size();
    upstream.answer({200, {}, "1.0.0\n2.0.0\n"});
    auto r = send("GET", "/evil");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(upstream.seen().size() - before, c.upstream ? 1u : 0u);
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 1u);
    if (c.mode == "normal") {
      EXPECT_EQ(r.body, "{\"error\":\"blocked by deny-evil\"}");
      EXPECT_EQ(r.headers.get("FW-Rule-ID"), "deny-evil");
      EXPECT_EQ(r.headers.get("FW-Ruleset-ID"), "rs");
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(entries[0].HTTPStatus, 403);
      EXPECT_EQ(entries[0].Outcome, "blocked");
      EXPECT_EQ(rec->count("firewall_requests_total{package_type=npm,action=deny,rule_id=deny-evil,mode=normal,}"),
                1);
      auto span = tracer->log->find("firewall.proxy");
      ASSERT_TRUE(span);
      EXPECT_EQ(span->attrs["firewall.decision"], "deny");
      EXPECT_EQ(span->attrs["firewall.deny_kind"], "preflight_package");
      EXPECT_EQ(span->attrs["firewall.rule_id"], "deny-evil");
      EXPECT_EQ(span->attrs["firewall.ruleset_id"], "rs");
    } else {
      EXPECT_FALSE(r.headers.has("FW-Rule-ID"));
      EXPECT_EQ(entries[0].HTTPStatus, 200);
      EXPECT_EQ(entries[0].RuleID, "deny-evil");
      EXPECT_EQ(entries[0].EnforcedAction, c.mode == "hide" ? "hide" : "allow");
    }
    server->stop();
  }
}

TEST_F(ProxyPath, VersionDenyRefusesTheDownloadAndLetsOthersThroughAuditedFirst) {
  start();
  auto denied = send("GET", "/mixed/-/mixed-1.0.0.tgz");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.headers.get("FW-Rule-ID"), "deny-bad-one");
  EXPECT_TRUE(upstream.seen().empty());
  auto span = tracer->log->find("firewall.proxy");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->attrs["firewall.deny_kind"], "preflight_artifact");

  upstream.answer({200, {}, "ok"});
  auto allowed = send("GET", "/mixed/-/mixed-2.0.0.tgz");
  EXPECT_EQ(allowed.status, 200);
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].HTTPStatus, 403);
  EXPECT_EQ(entries[1].HTTPStatus, 0);
  EXPECT_EQ(entries[1].Kind, "download");
}

TEST_F(ProxyPath, UnreachableUpstreamIsA502AfterTheDownloadsOneEntry) {
  start({.registries = {{"reg", "http://127.0.0.1:1", "", {}}}});
  auto r = send("GET", "/lodash/-/lodash-1.0.0.tgz", {{"FW-Remote-URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(logged("proxy request failed"));
  EXPECT_EQ(sink->all().size(), 1u);
}

TEST_F(ProxyPath, DownloadTimeQuarantineAndPublishTimeRefusals) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::string mode;
    std::function<Result<PublishTimeAnswer>()> answer;
    int status;
    std::string denyKind, blockReason;
  } cases[] = {
      {"fresh version", "normal", [=]() -> Result<PublishTimeAnswer> { return PublishTimeAnswer{now - 24h, true}; },
       403, "preflight_quarantine", ""},
      {"fresh version in hide mode", "hide",
       [=]() -> Result<PublishTimeAnswer> { return PublishTimeAnswer{now - 24h, true}; }, 200, "", ""},
      {"old version", "normal", [=]() -> Result<PublishTimeAnswer> { return PublishTimeAnswer{now - 24h * 30, true}; },
       200, "", ""},
      {"unknown time", "normal", []() -> Result<PublishTimeAnswer> { return PublishTimeAnswer{}; }, 200, "", ""},
      {"expired URL", "normal",
       []() -> Result<PublishTimeAnswer> { return fail(wrap(Error(ErrExpiredArtifactURL), "signed URL")); }, 403,
       "preflight_publish_time", "expired_url"},
      {"tampered URL", "normal", []() -> Result<PublishTimeAnswer> { return fail(Error(ErrTamperedArtifactURL)); },
       403, "preflight_publish_time", "tampered_url"},
      {"other failure", "normal", []() -> Result<PublishTimeAnswer> { return fail(Error("registry down")); }, 403,
       "preflight_publish_time", "invalid_publish_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->entries.clear();
    tracer->log->ended.clear();
    auto h = std::make_shared<publishTimeHandler>(knobs);
    h->answer = c.answer;
    start({.handler = h, .quarantineDays = 7});
    mode(c.mode);
    auto r = send("GET", "/lodash/-/lodash-1.0.0.tgz");
    EXPECT_EQ(r.status, c.status);
    // The rule in force is the default allow rule: no rule headers.
    EXPECT_FALSE(r.headers.has("FW-Rule-ID"));
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 1u);
    if (c.status == 403) {
      EXPECT_EQ(entries[0].Outcome, "blocked");
      EXPECT_EQ(entries[0].BlockReason, c.blockReason);
      auto span = tracer->log->find("firewall.proxy");
      ASSERT_TRUE(span);
      EXPECT_EQ(span->attrs["firewall.deny_kind"], c.denyKind);
    } else {
      EXPECT_EQ(entries[0].HTTPStatus, 0);
    }
    server->stop();
  }
}

TEST_F(ProxyPath, FailClosedAuditRefusesUnrecordedDownloadsOnly) {
  start({.audit = AuditFailurePolicy::AuditFailClosed});
  sink->failing = true;
  auto download = send("GET", "/lodash/-/lodash-1.0.0.tgz");
  EXPECT_EQ(download.status, 503);
  EXPECT_EQ(download.body, "Service unavailable\n");
  EXPECT_TRUE(upstream.seen().empty());
  EXPECT_TRUE(logged("refusing a download with no audit entry"));
  auto refused = send("GET", "/evil");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"blocked by deny-evil\"}");
  // A listing whose entry cannot be written is not delivered either.
  upstream.answer({200, {}, "1.0.0\n"});
  auto listing = send("GET", "/lodash");
  EXPECT_EQ(listing.status, 502);
  EXPECT_TRUE(logged("refusing a response with no audit entry"));
}

TEST_F(ProxyPath, ListingsGoUpstreamWholeAndGzipped) {
  start();
  upstream.answer({200, {}, "1.0.0\n"});
  auto r = send("GET", "/lodash",
                {{"If-None-Match", "\"x\""},
                 {"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"},
                 {"If-Range", "\"x\""},
                 {"Range", "bytes=0-10"},
                 {"Accept-Encoding", "br"}});
  EXPECT_EQ(r.status, 200);
  auto seen = upstream.seen();
  ASSERT_EQ(seen.size(), 1u);
  for (auto name : {"If-None-Match", "If-Modified-Since", "If-Range", "Range"}) {
    EXPECT_FALSE(seen[0].headers.has(name)) << name;
  }
  EXPECT_EQ(seen[0].headers.get("Accept-Encoding"), "gzip");
}

TEST_F(ProxyPath, HandlerFaultIsA500AndTheRequestStillCompletes) {
  knobs->throwInModify = true;
  start();
  auto r = send("GET", "/lodash");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal server error\n");
  EXPECT_TRUE(logged("panic recovered in proxy"));
  EXPECT_TRUE(logged("request completed"));
  EXPECT_EQ(rec->prefixed("firewall_proxy_duration_seconds{package_type=npm"), 1);
  auto span = tracer->log->find("firewall.proxy");
  ASSERT_TRUE(span);
  EXPECT_TRUE(span->error);
  EXPECT_EQ(span->description, "panic in proxy");
  EXPECT_TRUE(upstream.seen().empty());
}

TEST_F(ProxyPath, RemoteURLAHandlerBrokeIsA400AuditedAsBlocked) {
  knobs->modifyRemote = "http://";
  start();
  auto r = send("GET", "/lodash");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad request\n");
  EXPECT_TRUE(logged("failed to parse remote URL"));
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].HTTPStatus, 400);
  EXPECT_EQ(entries[0].Outcome, "blocked");
}

TEST_F(ProxyPath, CachedAnswersAreAuditedBeforeTheyAreSent) {
  start({.handler = std::make_shared<cachingHandler>(knobs), .audit = AuditFailurePolicy::AuditFailClosed});
  auto r = send("GET", "/cached");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from cache\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain");
  EXPECT_TRUE(upstream.seen().empty());
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].HTTPStatus, 200);

  sink->failing = true;
  auto refused = send("GET", "/cached");
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(logged("refusing a cached response with no audit entry"));
  // The cache answers only in mode normal.
  sink->failing = false;
  mode("hide");
  upstream.answer({200, {}, ""});
  send("GET", "/cached");
  EXPECT_EQ(upstream.seen().size(), 1u);
}

TEST_F(ProxyPath, ACallerCredentialOnTheContextWinsOverTheHeaders) {
  start();
  http::Request r;
  r.method = "GET";
  r.path = "/lodash/-/lodash-1.0.0.tgz";
  r.target = r.path;
  r.headers.set("Authorization", "Bearer from-headers");
  http::StringBodyReader empty("");
  r.body = &empty;
  FirewallRequestContext ctx;
  ctx.Logger = log::Logger(capture);
  ctx.PackageType = "npm";
  ctx.RegistryName = "reg";
  ctx.RemoteURL = upstream.url();
  ctx.BaseURL = "http://fw";
  ctx.credential = std::make_shared<const clientCredential>(parseAuthorization("Bearer from-caller"));
  bufferedResponse w;
  fp->proxy(r, w, fp->snapshot(), ctx);
  EXPECT_EQ(w.status(), 200);
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 1u);
  auto identity = std::make_shared<auditIdentity>();
  EXPECT_EQ(entries[0].CredentialHash, identity->credentialHash(parseAuthorization("Bearer from-caller")));
}

// ---- response stage ----

TEST_F(ProxyPath, RewritesAListingAndDropsWhatVouchedForTheUpstreamBody) {
  start();
  upstream.answer({200,
                   {{"ETag", "\"abc\""},
                    {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"},
                    {"x-checksum-sha1", "deadbeef"},
                    {"Digest", "sha-256=x"},
                    {"Content-Type", "text/plain"}},
                   "1.0.0\n2.0.0\n"});
  auto r = send("GET", "/mixed");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "2.0.0\n");
  EXPECT_EQ(r.headers.get("Content-Length"), "6");
  for (auto name : {"ETag", "Last-Modified", "X-Checksum-Sha1", "Digest"}) EXPECT_FALSE(r.headers.has(name)) << name;
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "listing");
  EXPECT_EQ(entries[0].HTTPStatus, 200);
  EXPECT_EQ(rec->count("firewall_manifests_total{package_type=npm,status=ok,mode=normal,}"), 1);
  EXPECT_EQ(rec->prefixed("firewall_manifest_duration_seconds{package_type=npm"), 1);
  auto span = tracer->log->find("firewall.transform_manifest");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->attrs["firewall.manifest.input_bytes"], "12");
  EXPECT_EQ(span->attrs["firewall.manifest.output_bytes"], "6");
}

TEST_F(ProxyPath, AListingServedUnfilteredIsCountedOnceUnderItsOwnStatusAndMarked) {
  for (const std::string m : {"normal", "report"}) {
    SCOPED_TRACE(m);
    rec = std::make_shared<Recorded>();
    sink = std::make_shared<memorySink>();
    knobs->unfiltered = true;
    if (server) server->stop();
    start({.handler = std::make_shared<linkRewritingHandler>(knobs)});
    mode(m);
    upstream.answer({200, {{"Content-Type", "text/plain"}}, "1.0.0\n2.0.0\n"});
    auto r = send("GET", "/mixed");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1.0.0\n2.0.0\n");
    EXPECT_EQ(rec->prefixed("firewall_manifests_total{"), 1);
    EXPECT_EQ(rec->count("firewall_manifests_total{package_type=npm,status=unfiltered,mode=" + m + ",}"), 1);
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].Unfiltered);
  }
}

TEST_F(ProxyPath, PassesAnswersThatNeedNoRewriting) {
  struct Case {
    std::string name, method, path;
    Answer answer;
    int status;
    bool bodyHeadersKept;
    int manifestsPassthrough;
  } cases[] = {
      {"304", "GET", "/lodash", {304, {{"ETag", "\"v\""}}, ""}, 304, true, 0},
      // A listing that is not there goes on without what the upstream
      // wrote in its place, and without the tag of that body.
      {"404", "GET", "/lodash", {404, {{"ETag", "\"v\""}}, "missing"}, 404, false, 0},
      {"download", "GET", "/lodash/-/lodash-1.0.0.tgz", {200, {{"ETag", "\"v\""}}, "bytes"}, 200, true, 1},
      {"empty manifest", "GET", "/lodash", {200, {{"ETag", "\"v\""}}, ""}, 200, true, 0},
      {"HEAD of a download", "HEAD", "/lodash/-/lodash-1.0.0.tgz", {200, {{"ETag", "\"v\""}}, "bytes"}, 200, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knobs->transforms = 0;
    rec->lines.clear();
    sink->entries.clear();
    start();
    upstream.answer(c.answer);
    auto r = send(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(knobs->transforms, 0);
    EXPECT_EQ(r.headers.has("ETag"), c.bodyHeadersKept);
    if (!c.bodyHeadersKept) { EXPECT_FALSE(r.headers.has("Content-Type")); }
    if (c.method == "GET") { EXPECT_EQ(r.body, c.bodyHeadersKept ? c.answer.body : ""); }
    EXPECT_EQ(rec->prefixed("firewall_manifests_total{package_type=npm,status=passthrough"), c.manifestsPassthrough);
    if (c.path == "/lodash" && c.method == "GET") {
      auto entries = sink->all();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].HTTPStatus, c.status);
    }
    server->stop();
  }
}

// The cache follows its redirect links only to origins a handler named: an
// upstream that names one itself, on any answer, is not heard.
TEST_F(ProxyPath, AnUpstreamCannotNameLinkOriginsItself) {
  struct Case {
    std::string name, path;
    int status;
  } cases[] = {
      {"listing", "/mixed", 200},
      {"download", "/lodash/-/lodash-1.0.0.tgz", 200},
      {"missing", "/lodash", 404},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.answer({c.status,
                     {{std::string(kLinkOriginsHeader), "http://10.0.0.1:22"}, {"Content-Type", "text/plain"}},
                     "1.0.0\n"});
    auto r = send("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.headers.has(kLinkOriginsHeader));
  }
}

TEST_F(ProxyPath, UnverifiableStatusIsRefusedWhileSignaturesAreChecked) {
  for (std::string m : {"normal", "hide", "report"}) {
    SCOPED_TRACE(m);
    rec->lines.clear();
    sink->entries.clear();
    start({.verifying = true});
    mode(m);
    upstream.answer({203, {}, "1.0.0\n"});
    auto r = send("GET", "/lodash");
    EXPECT_EQ(r.status, m == "report" ? 203 : 502);
    EXPECT_EQ(rec->prefixed("firewall_manifests_total{package_type=npm,status=error"), m == "report" ? 0 : 1);
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].HTTPStatus, m == "report" ? 203 : 502);
    server->stop();
  }
}

// A listing answered with another success than 200 reaches the client as
// the upstream wrote it unless it is refused: its versions were never
// judged, whether or not signatures are checked.
TEST_F(ProxyPath, ListingsAnsweredWithAnotherSuccessAreRefused) {
  for (int status : {201, 203, 206, 226}) {
    for (std::string m : {"normal", "hide", "report"}) {
      SCOPED_TRACE(fmt::format("{} {}", status, m));
      knobs->transforms = 0;
      rec->lines.clear();
      sink->entries.clear();
      start();
      mode(m);
      upstream.answer({status, {{"Content-Type", "text/plain"}}, "1.0.0\n2.0.0\n"});
      auto r = send("GET", "/lodash");
      EXPECT_EQ(knobs->transforms, 0);
      auto entries = sink->all();
      ASSERT_EQ(entries.size(), 1u);
      if (m == "report") {
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, "1.0.0\n2.0.0\n");
        EXPECT_TRUE(entries[0].Unfiltered);
        EXPECT_EQ(rec->count("firewall_manifests_total{package_type=npm,status=unfiltered,mode=report,}"), 1);
      } else {
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body.find("2.0.0"), std::string::npos);
        EXPECT_EQ(entries[0].HTTPStatus, 502);
        EXPECT_EQ(rec->prefixed("firewall_manifests_total{package_type=npm,status=error"), 1);
      }
      server->stop();
    }
  }
  // A download is no listing.
  start();
  upstream.answer({206, {}, "bytes"});
  EXPECT_EQ(send("GET", "/lodash/-/lodash-1.0.0.tgz").status, 206);
}

// A HEAD of a listing gets the status and headers its GET gets: the
// upstream's own HEAD answer would say 200 where the GET is refused, with
// whatever the upstream put in its headers about the document. A HEAD of a
// download is forwarded as it is.
TEST_F(ProxyPath, AHeadOfAListingIsJudgedAsItsGet) {
  struct Case {
    std::string name, path;
    Answer answer;
    bool refuse;
    int status;
    std::string upstreamMethod, getBody;
  } cases[] = {
      {"filtered", "/mixed", {200, {{"ETag", "\"v\""}, {"Content-Type", "text/plain"}}, "1.0.0\n2.0.0\n"}, false,
       200, "GET", "2.0.0\n"},
      {"refused by its handler", "/lodash", {200, {{"Content-Type", "text/plain"}}, "1.0.0\n"}, true, 403, "GET", ""},
      {"answered with another success", "/lodash", {203, {{"Content-Type", "text/plain"}}, "1.0.0\n"}, false, 502,
       "GET", ""},
      {"missing", "/lodash", {404, {{"Content-Type", "text/plain"}}, "missing"}, false, 404, "GET", ""},
      {"download", "/lodash/-/lodash-1.0.0.tgz", {200, {{"Content-Type", "application/octet-stream"}}, "bytes"},
       false, 200, "HEAD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    knobs->refuseManifest = c.refuse;
    start();
    upstream.answer(c.answer);
    auto get = send("GET", c.path);
    auto head = send("HEAD", c.path);
    EXPECT_EQ(get.status, c.status);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.body, "");
    if (!c.getBody.empty()) { EXPECT_EQ(get.body, c.getBody); }
    // The HEAD declares the length of the body its GET gets (the proxy's
    // own failure answer has none to declare).
    if (c.status != 502) { EXPECT_EQ(head.headers.get("Content-Length"), get.headers.get("Content-Length")); }
    EXPECT_EQ(head.headers.has("ETag"), get.headers.has("ETag"));
    auto seen = upstream.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, c.upstreamMethod);
    server->stop();
  }
  knobs->refuseManifest = false;
}

TEST_F(ProxyPath, DecodesGzipAndRefusesEncodingsItCannotRead) {
  start();
  struct Case {
    std::string name, encoding, body;
    bool chunked;
    int status;
  } cases[] = {
      {"gzip", "gzip", gzipOf("1.0.0\n2.0.0\n"), false, 200},
      {"gzip chunked", "gzip", gzipOf("1.0.0\n2.0.0\n"), true, 200},
      {"two gzip members", "gzip", gzipOf("1.0.0\n") + gzipOf("2.0.0\n"), false, 200},
      {"identity chunked", "", "1.0.0\n2.0.0\n", true, 200},
      {"GZIP", "GZIP", gzipOf("1.0.0\n"), false, 502},
      {"x-gzip", "x-gzip", gzipOf("1.0.0\n"), false, 502},
      {"br", "br", "xx", false, 502},
      {"two encodings", "gzip, br", gzipOf("1.0.0\n"), false, 502},
      {"not gzip", "gzip", "plain text, not gzip", false, 502},
      {"truncated gzip", "gzip", gzipOf("1.0.0\n2.0.0\n").substr(0, 15), false, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a{200, {}, c.body, c.chunked};
    if (!c.encoding.empty()) a.headers.push_back({"Content-Encoding", c.encoding});
    upstream.answer(a);
    auto r = send("GET", "/lodash");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "1.0.0\n2.0.0\n");
      EXPECT_FALSE(r.headers.has("Content-Encoding"));
      EXPECT_EQ(r.headers.get("Content-Length"), "12");
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_TRUE(logged("upstream used a content encoding this proxy cannot decompress"));
  EXPECT_TRUE(logged("error creating gzip reader"));
  EXPECT_TRUE(logged("error reading response body"));
}

TEST_F(ProxyPath, BoundsTheDecompressedManifest) {
  const int64_t n = 4096;
  start({.maxManifest = n});
  std::string exact(n - 6, 'x');
  exact = "1.0.0\n" + exact;
  struct Case {
    std::string name, body;
    bool gzip;
    int status;
  } cases[] = {
      {"exactly the limit", exact, false, 200},
      {"one byte over", exact + "y", false, 502},
      {"exactly the limit, gzip", exact, true, 200},
      {"one byte over, gzip, small when compressed", exact + "y", true, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a{200, {}, c.gzip ? gzipOf(c.body) : c.body};
    if (c.gzip) a.headers.push_back({"Content-Encoding", "gzip"});
    upstream.answer(a);
    auto r = send("GET", "/lodash");
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_TRUE(logged("upstream manifest exceeds maximum size"));
  EXPECT_EQ(manifestLimit(0), static_cast<int64_t>(compresscodec::GetLimits().max_bytes));
  EXPECT_EQ(manifestLimit(int64_t{1} << 50), static_cast<int64_t>(compresscodec::GetLimits().max_bytes));
}

// Empty gzip members decode to nothing, so neither the bound on the decoded
// manifest nor the idle time-out ends a body made of them.
TEST_F(ProxyPath, EndlessEmptyGzipMembersAreCutByTheirInputAndTheirTime) {
  using namespace std::chrono;
  const std::string member = gzipOf("");
  struct Case {
    std::string name;
    milliseconds gap;      // between two members
    milliseconds maxRead;  // the whole read's time bound
    std::string cause;     // what the logged error names
  } cases[] = {
      {"as fast as the socket takes them", milliseconds(0), milliseconds(300'000), "compressed bytes"},
      {"one every 10 ms", milliseconds(10), milliseconds(1'000), "not read within the time allowed"},
  };
  start({.maxManifest = 4096});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = getRewriteLimits();
    limits.maxRead = c.maxRead;
    setRewriteLimits(limits);
    // Shared with the upstream's writer, which may still be running when
    // this iteration's locals are gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Answer a{200, {{"Content-Encoding", "gzip"}}, "", true};
    a.stream = [&member, done, gap = c.gap](http::ResponseWriter& w) {
      // The upstream gives up by itself long after the proxy should have.
      const auto until = steady_clock::now() + seconds(40);
      std::string burst;
      for (int i = 0; i < (gap.count() > 0 ? 1 : 512); ++i) burst += member;
      while (!*done && steady_clock::now() < until) {
        if (!w.write(burst) || !w.flush()) return;
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
      }
    };
    upstream.answer(a);
    const auto t0 = steady_clock::now();
    auto r = send("GET", "/lodash");
    const auto took = steady_clock::now() - t0;
    *done = true;
    EXPECT_EQ(r.status, 502);
    EXPECT_LT(took, seconds(20));
    bool named = false;
    for (const auto& e : capture->entries()) {
      named |= e.message == "error reading response body" && e.attr("err").find(c.cause) != std::string::npos;
    }
    EXPECT_TRUE(named);
  }
}

TEST_F(ProxyPath, ReportModeRewritesOnlyForLinkRewritersAndRemovesNothingButRecordsWhatItWouldRemove) {
  for (bool rewriter : {false, true}) {
    SCOPED_TRACE(rewriter);
    knobs->transforms = 0;
    rec->lines.clear();
    sink->entries.clear();
    std::shared_ptr<Transformer> h;
    if (rewriter) {
      h = std::make_shared<linkRewritingHandler>(knobs);
    } else {
      h = std::make_shared<testHandler>(knobs);
    }
    knobs->badSignature = true;
    start({.handler = h});
    mode("report");
    upstream.answer({200, {{"ETag", "\"v\""}}, "1.0.0\n2.0.0\n"});
    auto r = send("GET", "/mixed");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1.0.0\n2.0.0\n");
    // Once under the real policy for the entry, and for a link rewriter once
    // more against allow-all for the answer.
    EXPECT_EQ(knobs->transforms, rewriter ? 2 : 1);
    // The integrity finding and what enforcing would drop both reach the
    // request's own entry, enforced as nothing.
    auto entries = sink->all();
    ASSERT_EQ(entries.size(), 1u);
    bool signature = false, denied = false;
    for (const auto& d : entries[0].Decisions) {
      signature = signature || d.RuleID == "npm-registry-signature";
      if (d.RuleID == "deny-bad-one") {
        denied = true;
        EXPECT_EQ(d.Effect, "dropped");
        EXPECT_EQ(d.EnforcedEffect, "none");
      }
    }
    EXPECT_TRUE(signature);
    EXPECT_TRUE(denied);
    EXPECT_EQ(entries[0].Mode, "report");
    EXPECT_EQ(r.headers.has("ETag"), !rewriter);
    EXPECT_EQ(rec->prefixed("firewall_manifests_total{package_type=npm,status=report_only,mode=report"),
              rewriter ? 0 : 1);
    server->stop();
  }
}

TEST_F(ProxyPath, PreservedManifestsPassUnlessSignaturesAreChecked) {
  for (bool verifying : {false, true}) {
    SCOPED_TRACE(verifying);
    knobs->transforms = 0;
    rec->lines.clear();
    start({.preserve = true, .verifying = verifying});
    upstream.answer({200, {{"ETag", "\"v\""}}, "1.0.0\n2.0.0\n"});
    auto r = send("GET", "/mixed");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(knobs->transforms, verifying ? 1 : 0);
    EXPECT_EQ(r.headers.has("ETag"), !verifying);
    EXPECT_EQ(rec->count("firewall_manifests_total{package_type=npm,status=preserved,mode=normal,}"), 1);
    server->stop();
  }
}

TEST_F(ProxyPath, AHandlerRefusalCarriesTheBlockingRule) {
  knobs->refuseManifest = true;
  start();
  // The default rule blocks; make it a deny so that it names itself.
  upstream.answer({200, {}, "1.0.0\n"});
  auto r = send("GET", "/lodash");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "manifest refused\n");
  auto entries = sink->all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].HTTPStatus, 403);
  EXPECT_EQ(entries[0].Outcome, "blocked");
}

TEST_F(ProxyPath, ConcurrentRewritesPastTheLimitAreRefusedNotQueuedForever) {
  setRewriteLimits({1, 200ms});
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  knobs->inTransform = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  start();
  upstream.answer({200, {}, "1.0.0\n"});
  auto slow = std::async(std::launch::async, [&] {
    http::Transport t;
    http::ClientRequest req;
    req.url = *http::parse_url("http://127.0.0.1:" + std::to_string(server->port()) + "/lodash");
    req.headers.set("FW-Package-Type", "npm");
    req.headers.set("FW-Base-URL", "http://cache.example/npm");
    req.headers.set("FW-Remote-URL", upstream.url());
    req.headers.set("FW-Registry-Name", "reg");
    auto resp = t.round_trip(req);
    return resp ? resp->status : -1;
  });
  entered.get_future().wait();
  auto busy = send("GET", "/lodash");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.get("Retry-After"), "5");
  EXPECT_EQ(busy.body, "Service unavailable\n");
  release.set_value();
  EXPECT_EQ(slow.get(), 200);
  // The slot is free again once the first answer was sent.
  EXPECT_EQ(send("GET", "/lodash").status, 200);
}

TEST(ProxyResponse, WithoutAnAttachedContextTheHookRefuses) {
  proxyConfig pc;
  firewallProxy fp(pc, proxySettings{}, nullptr, testing::quietLogger(), nullptr, {}, nullptr);
  http::Request r;
  http::ClientResponse resp;
  auto st = fp.modifyResponse(r, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "missing firewall context in request");

  FirewallRequestContext ctx;  // no evaluation
  attachedContext attached(ctx, *http::parse_url("http://x"));
  st = fp.modifyResponse(r, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid firewall request context: FirewallRequestContext evaluation is not set");
}

TEST(ProxyRequest, BufferedResponseKeepsTheFirstStatus) {
  struct Case {
    std::function<void(bufferedResponse&)> write;
    int sent;
    std::string body;
  } cases[] = {
      {[](bufferedResponse& b) { (void)b.write("x"); }, 200, "x"},
      {[](bufferedResponse& b) {
         b.write_header(403);
         b.write_header(500);
       },
       403, ""},
      {[](bufferedResponse&) {}, 200, ""},
  };
  for (const auto& c : cases) {
    bufferedResponse b;
    c.write(b);
    bufferedResponse out;
    out.headers().set("X-Old", "1");
    ASSERT_TRUE(b.sendTo(out));
    EXPECT_EQ(out.status(), c.sent);
    EXPECT_EQ(out.body(), c.body);
  }
}

TEST(ProxyRequest, PublishTimeBlockReasons) {
  struct Case {
    Error err;
    std::string reason;
  } cases[] = {
      {Error(ErrUnsignedArtifactURL), "unsigned_url"},
      {wrap(Error(ErrTamperedArtifactURL), "terraform"), "tampered_url"},
      {wrap(wrap(Error(ErrExpiredArtifactURL), "a"), "b"), "expired_url"},
      {Error("anything else"), "invalid_publish_time"},
  };
  for (const auto& c : cases) EXPECT_EQ(publishTimeBlockReason(c.err), c.reason) << c.err.message();
}

TEST(ProxyRequest, HeaderListsOfARewrittenBody) {
  http::Headers h;
  for (auto name : {"ETag", "Last-Modified", "Content-MD5", "Digest", "Content-Digest", "Repr-Digest",
                    "x-checksum-sha256", "X-Checksum-Md5", "Content-Length", "Content-Type", "Content-Encoding",
                    "Cache-Control"}) {
    h.add(name, "v");
  }
  http::Headers v = h;
  dropValidators(v);
  EXPECT_EQ(v.size(), 4u);  // the three body headers and Cache-Control
  dropBodyHeaders(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.fields()[0].name, "Cache-Control");
  for (int s : {201, 203, 206, 299}) EXPECT_TRUE(unverifiedSuccess(s)) << s;
  for (int s : {200, 204, 304, 404, 199, 300}) EXPECT_FALSE(unverifiedSuccess(s)) << s;
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

TEST(ProxyRequest, OriginsCompareSchemeHostAndPort) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"HTTPS://Registry.Example.ORG", "https://registry.example.org:443"},
      {"https://registry.example.org:443/npm/?x=1", "https://registry.example.org:443"},
      {"http://user:secret@127.0.0.1:8080/path", "http://127.0.0.1:8080"},
      {"http://[::1]/", "http://[::1]:80"},
      {"ftp://example.org", ""},
      {"registry.example.org", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    auto o = urlOrigin(c.url);
    EXPECT_EQ(o ? *o : "", c.origin) << c.url;
  }
  auto allowed = integratedRemotes::From({{"npm", "https://registry.example.org", "", {}},
                                          {"npm", "http://mirror.example:8080/npm", "", {}},
                                          {"", "https://nameless.example", "", {}},
                                          {"broken", "not a url", "", {}}});
  EXPECT_TRUE(allowed->check("npm", "https://REGISTRY.example.org:443/other"));
  EXPECT_TRUE(allowed->check("npm", "http://mirror.example:8080"));
  EXPECT_FALSE(allowed->check("npm", "http://mirror.example"));
  EXPECT_FALSE(allowed->check("NPM", "https://registry.example.org"));
  EXPECT_FALSE(allowed->check("", "https://nameless.example"));
  EXPECT_FALSE(allowed->check("broken", "not a url"));
}

// The remote URL's origin is read from its head, and a thread keeps the last
// head it read: whatever follows the head, or comes before it on the
// thread, must leave the reading and the refusal exactly parse_url's.
TEST(ProxyRequest, RemoteOriginReadsAsParseURLDoes) {
  auto same = [](std::string_view url) {
    auto want = http::parse_url(url);
    http::Url got;
    got.path = "/kept";
    got.host = "untouched";
    Status st = readRemoteOrigin(url, got);
    ASSERT_EQ(st.has_value(), want.has_value()) << quote(url);
    EXPECT_EQ(got.path, "/kept");
    if (!want) {
      EXPECT_EQ(st.error().message(), want.error().message()) << quote(url);
      EXPECT_EQ(got.host, "untouched");
      return;
    }
    EXPECT_EQ(got.scheme, want->scheme) << quote(url);
    EXPECT_EQ(got.host, want->host) << quote(url);
    EXPECT_EQ(got.port, want->port) << quote(url);
  };
  // In this order: each one after one of the same head, or of a head that
  // differs only past it.
  const std::string_view cases[] = {
      "http://127.0.0.1:8080/left-pad/-/left-pad-1.3.0.tgz",
      "http://127.0.0.1:8080/left-pad/-/left-pad-1.3.0.tgz?a=b#c",
      "http://127.0.0.1:8080/bad\x01path",
      "http://127.0.0.1:8080/tab\tpath",
      "http://127.0.0.1:8080/del\x7f",
      "http://127.0.0.1:8080",
      "http://127.0.0.1:8080?q",
      "http://127.0.0.1:8080#f",
      "http://127.0.0.1:80800/x",
      "http://127.0.0.1:80x/x",
      "HTTP://User:Pw@Example.COM:443/x",
      "http://user@host@other:1/x",
      "http://[::1]:8080/x",
      "http://[::1]x/x",
      "http://[::1/x",
      "http://[::1]/x",
      "http:///x",
      "http://",
      "://host/x",
      "host/x",
      "ht tp://host/x",
      "h\x01://host/x",
      "http://ho st/x",
      "http://host\\x/y",
      "http://host:/x",
      "http://host/x://y",
      "http://host?x://y/z",
      "http://host#x/y",
      "http://host",
      "http://hostx/y",
      "http://host:1/y",
      "http://host@x/y",
      "http://host]/y",
      "http://host\x01",
      // Heads that differ from the one before in letter case alone: the
      // host keeps its case, so the kept head must be matched exactly.
      "http://h",
      "HTTP://H",
      "http://ha",
      "http://hA/x",
      "http://hA:8080/x",
      "http://Ha:8080/x",
      "http://user@hA:1/x",
      "http://USER@HA:1/x",
      "http://user@ha:1/x",
      "http://[::a]:9/x",
      "http://[::A]:9/x",
  };
  for (std::string_view url : cases) same(url);

  // Hostile URLs: random bytes among the ones parse_url reads, behind
  // heads repeated so that the kept one is asked of each.
  const std::string heads[] = {"http://127.0.0.1:8080", "http://h", "http://H", "HTTPS://[::1]:9", "http://a@b:c", "x://"};
  const std::string alphabet = std::string(":/?#@[]%\\ aAhHzZ09.-") + std::string("\x00\x01\x7f\x80", 4);
  std::mt19937 rng(20261218);
  for (int i = 0; i < 40000; ++i) {
    std::string url = heads[rng() % std::size(heads)];
    if (rng() % 4 == 0) url = url.substr(0, rng() % (url.size() + 1));
    for (size_t n = rng() % 12; n > 0; --n) url.push_back(alphabet[rng() % alphabet.size()]);
    same(url);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
