#include "sentrel/firewall/proxy/firewall_proxy.h"

#include <malloc.h>

#include <fmt/format.h>

#include <utility>

#include "sentrel/firewall/config/admin_access.h"
#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/firewall/proxy/middleware.h"
#include "sentrel/firewall/proxy/proxy_request.h"
#include "sentrel/firewall/config/registry_router.h"
#include "base/format.h"
#include "base/http/fiber.h"
#include "base/http/mux.h"
#include "base/http/proxy.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {

namespace {

thread_local telemetry::SpanContext tCurrentSpan;
// A request served on a fiber keeps its span across its upstream waits.
const http::KeptPerFiber<telemetry::SpanContext> kKeptSpan([]() -> void* { return &tCurrentSpan; });

// Numbers the proxies a process makes, so that a thread's snapshot cache
// never takes one proxy's pair for another's.
std::atomic<uint64_t> gProxies{0};

// The pair this thread last took from a proxy's snapshot, and the number
// of its publication.
struct snapshotCache {
  uint64_t proxy = 0;
  uint64_t gen = 0;
  std::weak_ptr<const proxySettings> settings;
  std::weak_ptr<const Policy> policy;
  bool hasPolicy = false;
};
thread_local snapshotCache tSnapshot;

// Builds the default policy of b's inputs; no lock is needed.
Status buildInto(builtDefault& b) {
  auto built = buildPolicy(
      b.def,
      [&b](const model::Key& k) -> CompiledRulesetPtr {
        auto it = b.index.find(k);
        return it == b.index.end() ? nullptr : it->second;
      },
      b.overrides);
  if (!built) return fail(built.error());
  b.policy = *built;
  return ok();
}

// "00-<trace id>-<span id>-<flags>" of the W3C trace context; an invalid
// context for anything else.
telemetry::SpanContext parseTraceparent(std::string_view v) {
  telemetry::SpanContext ctx;
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-' || v.substr(0, 2) == "ff") return ctx;
  auto tid = telemetry::TraceId::from_hex(v.substr(3, 32));
  auto sid = telemetry::SpanId::from_hex(v.substr(36, 16));
  if (!tid || !sid) return ctx;
  unsigned flags = 0;
  for (char c : v.substr(53, 2)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return telemetry::SpanContext{};
    flags = flags * 16 + static_cast<unsigned>(d);
  }
  ctx.trace_id = *tid;
  ctx.span_id = *sid;
  ctx.trace_flags = static_cast<uint8_t>(flags);
  ctx.remote = true;
  return ctx.valid() ? ctx : telemetry::SpanContext{};
}

std::string formatTraceparent(const telemetry::SpanContext& ctx) {
  return fmt::format("00-{}-{}-{:02x}", ctx.trace_id.hex(), ctx.span_id.hex(), ctx.trace_flags);
}

// A client span around each upstream exchange, its context sent along so
// that the upstream's spans join the request's trace.
class tracingTransport : public http::RoundTripper {
 public:
  tracingTransport(std::shared_ptr<http::RoundTripper> next, std::shared_ptr<telemetry::Tracer> tracer)
      : next_(std::move(next)), tracer_(std::move(tracer)) {}

  Result<http::ClientResponse> round_trip(http::ClientRequest& req) override {
    telemetry::SpanStartOptions opts;
    opts.kind = telemetry::SpanKind::kClient;
    opts.parent = tCurrentSpan;
    // A tracer that records nothing reads no name: none is made for it.
    auto span = tracer_->enabled() ? tracer_->start_span("HTTP " + req.method, opts) : tracer_->start_span("HTTP", opts);
    if (span->recording()) {
      span->set_attribute("http.request.method", req.method);
      span->set_attribute("server.address", req.url.host);
    }
    if (span->context().valid()) req.headers.set("traceparent", formatTraceparent(span->context()));
    auto resp = next_->round_trip(req);
    if (!resp) {
      span->set_status(telemetry::StatusCode::kError, resp.error().message());
    } else {
      span->set_attribute("http.response.status_code", static_cast<int64_t>(resp->status));
      if (resp->status >= 500) span->set_status(telemetry::StatusCode::kError);
    }
    span->end();
    return resp;
  }

 private:
  std::shared_ptr<http::RoundTripper> next_;
  std::shared_ptr<telemetry::Tracer> tracer_;
};

// Refuses every exchange; stands in when the construction gave no transport.
class noTransport : public http::RoundTripper {
 public:
  Result<http::ClientResponse> round_trip(http::ClientRequest&) override {
    return fail("no upstream transport configured");
  }
};

}  // namespace

telemetry::SpanContext currentSpanContext() { return tCurrentSpan; }

spanScope::spanScope(const telemetry::SpanContext& ctx) : previous_(tCurrentSpan) { tCurrentSpan = ctx; }
spanScope::~spanScope() { tCurrentSpan = previous_; }

http::Handler traceHandler(http::Handler next, std::shared_ptr<telemetry::Tracer> tracer) {
  if (!tracer) tracer = telemetry::noop_tracer_provider()->tracer("sentrel");
  return [next = std::move(next), tracer = std::move(tracer)](http::Request& r, http::ResponseWriter& w) {
    telemetry::SpanStartOptions opts;
    opts.kind = telemetry::SpanKind::kServer;
    opts.parent = parseTraceparent(r.headers.get("traceparent"));
    // A tracer that records nothing reads no name: none is made for it.
    auto span = tracer->enabled() ? tracer->start_span(fmt::format("{} {}", r.method, routeFromPath(r.path)), opts)
                                  : tracer->start_span(routeFromPath(r.path), opts);
    if (span->recording()) {
      span->set_attribute("http.request.method", r.method);
      span->set_attribute("url.path", r.path);
      span->set_attribute("operation", "firewall");
    }
    {
      spanScope scope(span->context());
      next(r, w);
    }
    int status = w.header_written() ? w.status() : 200;
    span->set_attribute("http.response.status_code", static_cast<int64_t>(status));
    if (status >= 500) span->set_status(telemetry::StatusCode::kError);
    span->end();
  };
}

std::string listenAddress(std::string_view address, int64_t port) {
  if (port < 0) return std::string(address);
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

proxySettings newProxySettings(const FirewallConfig& cfg, std::shared_ptr<const registryRouter> router) {
  proxySettings s;
  s.Webhook = cfg.Webhook;
  s.PreserveManifest = cfg.PreserveManifest;
  s.MaxManifestSize = cfg.MaxManifestSize;
  s.JSONCodec = &jsoncodec::ForPreserveOrder(cfg.PreserveOrder);
  s.Router = std::move(router);
  // A faulty account is refused by the configuration's preparation before
  // settings are ever built from it.
  if (auto acct = account(cfg.Artifactory); acct && *acct) {
    s.ArtifactoryAccount = (*acct)->header;
    s.ArtifactoryRemote = (*acct)->remote;
  }
  s.ArtifactoryTypeTTL = ttl(cfg.Artifactory);
  s.KnownArtifactoryRemotes = knownArtifactoryRemotes(cfg);
  s.IntegratedRemotes = integratedRemotes::From(cfg.Registries);
  // An unreadable token is refused by the configuration's preparation; here
  // it only keeps the guarded routes closed.
  s.AdminTokenRequired = !cfg.APITokenEnv.empty();
  if (auto token = adminToken(cfg)) s.AdminToken = *token;
  return s;
}

PolicyPtr requirePolicy(http::ResponseWriter& w, const PolicyPtr& policy) {
  if (policy) return policy;
  w.headers().set("Retry-After", "5");
  http::write_error(w, 503, "No policy loaded yet");
  return nullptr;
}

firewallProxy::firewallProxy(proxyConfig config, const proxySettings& initial, SyncAndReload sync, log::Logger log,
                             std::shared_ptr<AuditLogger> audit, std::map<std::string, TransformerPtr> handlers,
                             std::shared_ptr<const Metrics> instruments)
    : logger(std::move(log)),
      auditLogger(std::move(audit)),
      metrics(std::move(instruments)),
      cfg(std::move(config)),
      syncAndReload(std::move(sync)),
      id_(gProxies.fetch_add(1, std::memory_order_relaxed) + 1) {
  for (auto& [type, h] : handlers) {
    // What each handler offers is worked out here, once: every request
    // asks for several of its capabilities.
    if (h) h->RecordCapabilities();
    transformers.emplace(type, std::move(h));
  }
  tracer = cfg.Tracer ? cfg.Tracer : telemetry::noop_tracer_provider()->tracer("sentrel");
  authenticator = cfg.Authenticator;
  settings_.store(std::make_shared<const proxySettings>(initial));
  if (!auditLogger) auditLogger = std::make_shared<AuditLogger>(nullptr, logger, nullptr, AuditFailurePolicy::AuditFailOpen);

  auto lookups = metrics ? metrics->ArtifactoryRepositoryTypeLookupsTotal : nullptr;
  repoTypes = std::make_unique<firewall::repoTypes>(logger, [lookups](std::string_view outcome) {
    if (lookups) lookups->add(1, {{"outcome", outcome}});
  });

  {
    std::lock_guard lock(policyMu);
    policies.def = cfg.Policy;
    publishLocked();
  }
  listenAddr_ = listenAddress(cfg.Address, cfg.Port);

  std::shared_ptr<http::RoundTripper> upstream = cfg.UpstreamTransport;
  if (!upstream) upstream = std::make_shared<noTransport>();
  http::ProxyOptions po;
  // The request path prepares the outgoing request completely; the
  // director only takes the upstream URL it attached.
  po.director = directUpstream;
  po.modify_response = [this](http::Request& in, http::ClientResponse& resp) { return modifyResponse(in, resp); };
  po.error_handler = [this](http::Request& in, http::ResponseWriter& w, const Error& err) { proxyError(in, w, err); };
  reverseProxy = std::make_unique<http::ReverseProxy>(std::make_shared<tracingTransport>(upstream, tracer), po);

  auto mux = std::make_shared<http::Mux>();
  if (cfg.Deployment == "standalone") {
    (void)mux->handle("/", [this](http::Request& r, http::ResponseWriter& w) { standaloneRequest(r, w); });
  } else {
    (void)mux->handle("/", [this](http::Request& r, http::ResponseWriter& w) { proxyRequest(r, w); });
  }
  // The handler keeps its multiplexer alive: Mux::handler() refers to it.
  handler_ = traceHandler(
      metricsMiddleware([mux](http::Request& r, http::ResponseWriter& w) { mux->serve(r, w); }, metrics), tracer);
  if (cfg.Deployment == "standalone") {
    handler_ = http::serving_on_fibers(std::move(handler_), [this](const http::Request& r) { return servesOnFiber(r); });
  }

  if (!cfg.APIAddress.empty()) {
    apiListenAddr_ = cfg.APIAddress;
    auto admin = std::make_shared<http::Mux>();
    (void)registerAdminAPI(*admin);
    (void)admin->handle("/", [this](http::Request& r, http::ResponseWriter& w) { handleNotFound(r, w); });
    adminHandler_ = http::answering_inline(
        traceHandler(
            metricsMiddleware([admin](http::Request& r, http::ResponseWriter& w) { admin->serve(r, w); }, metrics),
            tracer),
        [admin](const http::Request& r) { return admin->answers_inline(r); });
  }
}

firewallProxy::~firewallProxy() = default;

requestSnapshot firewallProxy::snapshot() const {
  snapshotCache& c = tSnapshot;
  const uint64_t gen = servingGen_.load(std::memory_order_acquire);
  if (c.proxy == id_ && c.gen == gen) {
    // Both halves of one publication, unless a later one dropped either:
    // that one is then the published pair.
    requestSnapshot s{c.settings.lock(), c.policy.lock()};
    if (s.settings && (s.policy || !c.hasPolicy)) return s;
  }
  std::shared_ptr<const servingState> st = serving_.load();
  c.proxy = id_;
  c.gen = st->gen;
  c.settings = st->snap.settings;
  c.policy = st->snap.policy;
  c.hasPolicy = st->snap.policy != nullptr;
  return st->snap;
}

void firewallProxy::publishLocked() {
  if (commitsOpen_ > 0) return;
  auto st = std::make_shared<servingState>();
  st->snap.settings = settings();
  st->snap.policy = policies.lookup(defaultPolicyKey());
  st->gen = servingGen_.load(std::memory_order_relaxed) + 1;
  const uint64_t gen = st->gen;
  serving_.store(std::move(st));
  servingGen_.store(gen, std::memory_order_release);
}

void firewallProxy::servingChanged() {
  ++inputsSeq_;
  publishLocked();
}

void firewallProxy::commit(const std::function<void()>& fn) {
  std::lock_guard one(commitMu_);
  {
    std::lock_guard lock(policyMu);
    ++commitsOpen_;
  }
  struct closing {
    firewallProxy& p;
    ~closing() {
      std::lock_guard lock(p.policyMu);
      --p.commitsOpen_;
      p.publishLocked();
    }
  } close{*this};
  fn();
}

proxySettingsPtr firewallProxy::settings() const {
  auto s = settings_.load();
  return s ? s : std::make_shared<const proxySettings>();
}

void firewallProxy::setSettings(proxySettings s) {
  auto next = std::make_shared<const proxySettings>(std::move(s));
  std::lock_guard lock(policyMu);
  settings_.store(std::move(next));
  publishLocked();
}

const Transformer* firewallProxy::transformer(std::string_view packageType) const {
  auto it = transformers.find(packageType);
  return it == transformers.end() ? nullptr : it->second.get();
}

Status firewallProxy::setRulesets(const RulesetStore& store) {
  Status st = [&]() -> Status {
    HB_ASSIGN_OR_RETURN(builtDefault b, buildDefault(std::nullopt, &store));
    return serveBuilt(std::move(b));
  }();
  // Decoding and compiling rulesets leaves megabytes of freed nodes in the
  // allocator's arenas, which glibc keeps for reuse: an idle firewall gives
  // them back. A reload is rare enough for the walk over the arenas.
  malloc_trim(0);
  return st;
}

Status firewallProxy::redefine(model::Policy def, const RulesetStore* store) {
  HB_ASSIGN_OR_RETURN(builtDefault b, buildDefault(std::move(def), store));
  return serveBuilt(std::move(b));
}

builtDefault firewallProxy::readInputsLocked(std::optional<model::Policy> requested,
                                             std::optional<std::vector<CompiledRulesetPtr>> given) const {
  builtDefault b;
  b.inputs = inputsSeq_;
  b.def = requested ? *requested : policies.def;
  b.def.Mode = policies.def.Mode;
  b.requested = std::move(requested);
  b.given = std::move(given);
  b.builds = b.given.has_value() || policies.defBuilt != nullptr;
  if (!b.builds) return b;
  if (b.given) {
    b.def.Rulesets.clear();
    for (const auto& rs : *b.given) {
      b.index[rs->Key()] = rs;
      b.def.Rulesets.push_back(model::RulesetRef{rs->ruleset.ID, rs->ruleset.SystemID});
    }
  } else {
    b.index = rulesets.index;
    b.def.Rulesets = policies.def.Rulesets;
  }
  // An override survives only while its rule exists and it still differs
  // from the rule's own flag.
  auto kept = std::make_shared<Overrides>();
  if (policies.overrides) {
    for (const auto& [key, disabled] : *policies.overrides) {
      auto rs = b.index.find(key.ruleset);
      if (rs == b.index.end()) continue;
      const model::RulePtr* rule = rs->second->ruleOf(key.rule);
      if (rule == nullptr) continue;
      if ((*rule)->Disabled == disabled) continue;
      kept->emplace(key, disabled);
    }
  }
  if (!kept->empty()) b.overrides = std::move(kept);
  return b;
}

Result<builtDefault> firewallProxy::buildDefault(std::optional<model::Policy> def, const RulesetStore* store) const {
  std::optional<std::vector<CompiledRulesetPtr>> given;
  if (store != nullptr) given = store->rulesets();
  builtDefault b = [&] {
    std::lock_guard lock(policyMu);
    return readInputsLocked(std::move(def), std::move(given));
  }();
  if (b.builds) HB_TRY(buildInto(b));
  return b;
}

Status firewallProxy::serveBuilt(builtDefault b) {
  std::lock_guard lock(policyMu);
  if (b.inputs != inputsSeq_) {
    // Something the policy was built from changed while it was built: it is
    // built again here, under the lock, which only the rare change racing a
    // reload waits for (requests never take it).
    builtDefault again = readInputsLocked(std::move(b.requested), std::move(b.given));
    if (again.builds) HB_TRY(buildInto(again));
    b = std::move(again);
  }
  if (!b.builds) {
    policies.def = std::move(b.def);
    ++inputsSeq_;
    return ok();
  }
  rulesets.index = std::move(b.index);
  rulesets.tenants.clear();
  policies.overrides = std::move(b.overrides);
  policies.def = std::move(b.def);
  if (b.given) recordRulesetsLocked();
  policies.serveDefaultLocked(std::move(b.policy));
  servingChanged();
  return ok();
}

void firewallProxy::recordRulesetsLocked() {
  if (!metrics) return;
  int64_t rules = 0;
  for (const auto& [key, rs] : rulesets.index) rules += static_cast<int64_t>(rs->rules.size());
  if (metrics->RulesetsLoaded) metrics->RulesetsLoaded->record(static_cast<int64_t>(rulesets.index.size()));
  if (metrics->RulesLoaded) metrics->RulesLoaded->record(rules);
}

PolicyPtr firewallProxy::servingPolicy(http::ResponseWriter& w) const { return requirePolicy(w, snapshot().policy); }

model::Mode firewallProxy::mode() const {
  std::lock_guard lock(policyMu);
  return policies.def.Mode;
}

Result<model::Mode> firewallProxy::swapMode(const model::Mode& m) {
  if (m != "normal" && m != "hide" && m != "report") {
    return fail(fmt::format("unknown mode {} (expected one of: {}, {}, {})", quote(m), "normal", "hide", "report"));
  }
  std::lock_guard lock(policyMu);
  model::Mode previous = policies.def.Mode;
  policies.def.Mode = m;
  if (policies.defBuilt) {
    auto p = std::make_shared<Policy>(*policies.defBuilt);
    p->Mode = m;
    policies.serveDefaultLocked(std::move(p));
  }
  // A policy being built meanwhile takes the mode it read: it is built again.
  servingChanged();
  return previous;
}

Status firewallProxy::finish(FirewallRequestContext& ctx, int status) {
  threadEntry held;
  model::AuditEntry& entry = *held;
  if (!ctx.Evaluation.EntryInto(entry)) return ok();
  entry.HTTPStatus = status;
  stampEntry(cfg.Identity.get(), entry, ctx.credential ? *ctx.credential : clientCredential{});
  return auditLogger->LogContext(std::move(entry));
}

Status firewallProxy::validate() const {
  if (!logger.handler()) return fail("firewall proxy logger is not set");
  if (!handler_) return fail("firewall proxy HTTP handler is not set");
  if (!policies.lookup(defaultPolicyKey())) return fail("firewall proxy policy is not set");
  return ok();
}

std::unique_ptr<telemetry::Span> firewallProxy::traceStart(std::string_view name, telemetry::SpanStartOptions opts) const {
  if (!opts.parent.valid()) opts.parent = tCurrentSpan;
  return tracer->start_span(name, opts);
}

}  // namespace harbell::sentrel::firewall
