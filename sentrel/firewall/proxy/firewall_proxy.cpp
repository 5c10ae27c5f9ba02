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
#include "base/http/mux.h"
#include "base/http/proxy.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {

namespace {

thread_local telemetry::SpanContext tCurrentSpan;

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
    auto span = tracer_->start_span("HTTP " + req.method, opts);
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
      syncAndReload(std::move(sync)) {
  for (auto& [type, h] : handlers) transformers.emplace(type, std::move(h));
  tracer = cfg.Tracer ? cfg.Tracer : telemetry::noop_tracer_provider()->tracer("sentrel");
  authenticator = cfg.Authenticator;
  settings_.store(std::make_shared<const proxySettings>(initial));
  servingChanged();
  if (!auditLogger) auditLogger = std::make_shared<AuditLogger>(nullptr, logger, nullptr, AuditFailurePolicy::AuditFailOpen);

  auto lookups = metrics ? metrics->ArtifactoryRepositoryTypeLookupsTotal : nullptr;
  repoTypes = std::make_unique<firewall::repoTypes>(logger, [lookups](std::string_view outcome) {
    if (lookups) lookups->add(1, {{"outcome", outcome}});
  });

  policies.def = cfg.Policy;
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
  {
    std::shared_lock lock(commitMu_);
    if (cachedGen_ == servingGen_.load(std::memory_order_acquire)) return cached_;
  }
  std::unique_lock lock(commitMu_);
  // The generation is read before what it stands for: a publication in
  // between leaves the newer state under the older number, read again by
  // the next request, never the older state under the newer number.
  const uint64_t gen = servingGen_.load(std::memory_order_acquire);
  if (cachedGen_ != gen) {
    requestSnapshot s;
    s.settings = settings_.load();
    if (!s.settings) s.settings = std::make_shared<const proxySettings>();
    s.policy = policies.lookup(defaultPolicyKey());
    cached_ = std::move(s);
    cachedGen_ = gen;
  }
  return cached_;
}

void firewallProxy::commit(const std::function<void()>& fn) {
  committing_.fetch_add(1, std::memory_order_acq_rel);
  struct done {
    std::atomic<int>& n;
    ~done() { n.fetch_sub(1, std::memory_order_acq_rel); }
  } mark{committing_};
  std::unique_lock lock(commitMu_);
  fn();
}

proxySettingsPtr firewallProxy::settings() const {
  auto s = settings_.load();
  return s ? s : std::make_shared<const proxySettings>();
}

void firewallProxy::setSettings(proxySettings s) {
  settings_.store(std::make_shared<const proxySettings>(std::move(s)));
  servingChanged();
}

const Transformer* firewallProxy::transformer(std::string_view packageType) const {
  auto it = transformers.find(packageType);
  return it == transformers.end() ? nullptr : it->second.get();
}

Status firewallProxy::setRulesets(const RulesetStore& store) {
  Status st = [&] {
    std::lock_guard lock(policyMu);
    return serveLocked(policies.def, &store);
  }();
  // Decoding and compiling rulesets leaves megabytes of freed nodes in the
  // allocator's arenas, which glibc keeps for reuse: an idle firewall gives
  // them back. A reload is rare enough for the walk over the arenas.
  malloc_trim(0);
  return st;
}

Status firewallProxy::redefine(model::Policy def, const RulesetStore* store) {
  std::lock_guard lock(policyMu);
  def.Mode = policies.def.Mode;
  if (store != nullptr || policies.defBuilt) return serveLocked(std::move(def), store);
  policies.def = std::move(def);
  return ok();
}

Status firewallProxy::serveLocked(model::Policy def, const RulesetStore* store) {
  std::unordered_map<model::Key, CompiledRulesetPtr> index;
  if (store != nullptr) {
    def.Rulesets.clear();
    for (const auto& rs : store->rulesets()) {
      index[rs->Key()] = rs;
      def.Rulesets.push_back(model::RulesetRef{rs->ruleset.ID, rs->ruleset.SystemID});
    }
  } else {
    index = rulesets.index;
    def.Rulesets = policies.def.Rulesets;
  }

  // An override survives only while its rule exists and it still differs
  // from the rule's own flag.
  auto kept = std::make_shared<Overrides>();
  if (policies.overrides) {
    for (const auto& [key, disabled] : *policies.overrides) {
      auto rs = index.find(key.ruleset);
      if (rs == index.end()) continue;
      const model::RulePtr* rule = rs->second->ruleOf(key.rule);
      if (rule == nullptr) continue;
      if ((*rule)->Disabled == disabled) continue;
      kept->emplace(key, disabled);
    }
  }
  OverridesPtr keptPtr = kept->empty() ? nullptr : OverridesPtr(kept);

  auto built = buildPolicy(
      def,
      [&index](const model::Key& k) -> CompiledRulesetPtr {
        auto it = index.find(k);
        return it == index.end() ? nullptr : it->second;
      },
      keptPtr);
  if (!built) return fail(built.error());

  rulesets.index = std::move(index);
  rulesets.tenants.clear();
  policies.overrides = keptPtr;
  policies.def = std::move(def);
  if (store != nullptr) recordRulesetsLocked();
  policies.serveDefaultLocked(*built);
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
    servingChanged();
  }
  return previous;
}

Status firewallProxy::finish(FirewallRequestContext& ctx, int status) {
  auto entry = ctx.Evaluation.Entry();
  if (!entry) return ok();
  entry->HTTPStatus = status;
  stampEntry(cfg.Identity.get(), *entry, ctx.credential ? *ctx.credential : clientCredential{});
  return auditLogger->LogContext(std::move(*entry));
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
