// The proxy core: the object behind the firewall's two HTTP listeners. It
// holds what every request reads (the current settings and the serving
// policies, each published whole through an atomic reference) and the
// operations that replace them: serving a default policy built against new
// rulesets or a new definition, swapping the mode, and running a whole
// reconfiguration as one step no request sees half done.
//
// Lock order, outermost first: the firewall's core lock, the syncer's lock,
// commitMu (one commit at a time), policyMu (held rulesets, policy store,
// mode, and the publication of what requests read). A request takes neither:
// it reads the published snapshot without a lock. A default policy is built
// with no lock held, from inputs read under policyMu, and served under it
// only if those inputs did not change meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sentrel/firewall/audit/audit_log.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/policy_store.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/logs/warn_limiter.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/model/key.h"
#include "sentrel/model/policy.h"
#include "sentrel/model/rule.h"
#include "sentrel/model/target.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/telemetry/trace.h"

namespace harbell::http {
class Mux;
class ReverseProxy;
}  // namespace harbell::http

namespace harbell::sentrel::firewall {

class integratedRemotes;
class registryRouter;
class repoTypes;

// Who a request's caller is, as an Authenticator tells it.
struct Caller {
  std::string Tenant;
  // The policy the caller is evaluated against.
  model::Key Policy;
};

// Caller authentication of a multi-tenant host. Called on request threads,
// many at once; must be thread-safe. A refusal is an error that is (or
// wraps) the unauthorized kind of the embedding API.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<Caller> Authenticate(const http::Request& request) const = 0;
};

// What the construction fixes for the proxy's life.
struct proxyConfig {
  std::string Address;
  // Negative: the listen address is Address alone.
  int64_t Port = 0;
  // Listen address of the admin API; empty disables it.
  std::string APIAddress;
  std::string Deployment;  // "standalone" or "integrated"
  // The default policy's definition as the configuration gives it.
  model::Policy Policy;
  // HMAC key for signed URL metadata; empty when signing is off.
  std::string SigningKey;
  Duration URLTTL{0};
  // Null: spans go to a tracer that records nothing.
  std::shared_ptr<telemetry::Tracer> Tracer;
  std::shared_ptr<const auditIdentity> Identity;
  // Null in this program (no caller authorization).
  std::shared_ptr<const firewall::Authenticator> Authenticator;
  // Per package type: whether its registry signatures are verified now.
  std::map<std::string, std::function<bool(const log::Logger&)>> VerifiesSignatures;
  // The transport towards the upstream registries.
  std::shared_ptr<http::RoundTripper> UpstreamTransport;
};

// The part of the configuration a live reconfiguration replaces. Published
// whole through an atomic reference; never changed once published.
struct proxySettings {
  FirewallWebhookConfig Webhook;
  bool PreserveManifest = false;
  int64_t MaxManifestSize = 0;
  const jsoncodec::Codec* JSONCodec = &jsoncodec::Stdjson();
  // Standalone routing table; null in the integrated deployment.
  std::shared_ptr<const registryRouter> Router;
  // The header carrying the configured Artifactory account's credential.
  std::optional<http::Headers> ArtifactoryAccount;
  // The Artifactory that account may be sent to.
  std::string ArtifactoryRemote;
  Duration ArtifactoryTypeTTL{std::chrono::hours(1)};
  // Artifactory remotes the configuration knows (its account's and every
  // registry's): an evaluation by storage path may ask no other.
  std::set<std::string> KnownArtifactoryRemotes;
  // The secret every admin route but "/api/eval" requires as
  // "Authorization: Bearer <token>", read from the variable api_token_env
  // names (adminToken). A required token that could not be read refuses
  // those routes rather than opening them.
  std::string AdminToken;
  bool AdminTokenRequired = false;
  // The registries and remotes an integrated request may name (the request
  // path refuses any other; proxy_request.h).
  std::shared_ptr<const integratedRemotes> IntegratedRemotes;
};

using proxySettingsPtr = std::shared_ptr<const proxySettings>;

proxySettings newProxySettings(const FirewallConfig& cfg, std::shared_ptr<const registryRouter> router);

// What one request reads at its start; either part may be null.
struct requestSnapshot {
  proxySettingsPtr settings;
  PolicyPtr policy;
};

// A default policy built and not yet served, with what serving it replaces:
// firewallProxy::buildDefault makes it without holding a lock while it
// builds, firewallProxy::serveBuilt serves it.
struct builtDefault {
  // The definition asked for; none: the one the proxy holds.
  std::optional<model::Policy> requested;
  // The rulesets of the store the build was given; none: the held ones.
  std::optional<std::vector<CompiledRulesetPtr>> given;
  model::Policy def;
  std::unordered_map<model::Key, CompiledRulesetPtr> index;
  OverridesPtr overrides;
  // False when no policy was ever built and no rulesets are given: only
  // the definition is recorded then.
  bool builds = false;
  PolicyPtr policy;
  // The proxy's count of changes to the inputs when they were read.
  uint64_t inputs = 0;
};

// The held rulesets: the index by ruleset key, and the owning tenant of each
// ruleset a multi-tenant host applied (empty otherwise). Guarded by policyMu.
struct heldRulesets {
  std::unordered_map<model::Key, CompiledRulesetPtr> index;
  std::unordered_map<model::Key, std::string> tenants;
};

// Syncs the remote ruleset sources and reloads every ruleset.
using SyncAndReload = std::function<Status(std::stop_token)>;

// Each request's span context while traceHandler serves it, so spans started
// deeper in the request (traceStart) become its children. Per thread: a
// handler runs on one thread from start to end.
telemetry::SpanContext currentSpanContext();

// Makes a span's context the current one for the scope's lifetime.
class spanScope {
 public:
  explicit spanScope(const telemetry::SpanContext& ctx);
  ~spanScope();
  spanScope(const spanScope&) = delete;
  spanScope& operator=(const spanScope&) = delete;

 private:
  telemetry::SpanContext previous_;
};

// The tracing wrapper of both listeners: a server span named by the method
// and routeFromPath of the path, its context current while next runs.
http::Handler traceHandler(http::Handler next, std::shared_ptr<telemetry::Tracer> tracer);

// The policy, or when there is none the 503 "No policy loaded yet" answer
// with Retry-After 5 written and null returned.
PolicyPtr requirePolicy(http::ResponseWriter& w, const PolicyPtr& policy);

// FW-Rule-ID and FW-Ruleset-ID for a rule whose own action is deny (each
// only when its id is set); nothing for any other rule.
void setRuleHeaders(http::Headers& h, const model::Rule* rule);

// A refusal's message as the "error" text of an evaluation answer: one line
// whose JSON form holds no escape but those of quotes, backslashes and the
// HTML-safe letters (control and line-separating characters become spaces,
// bytes that are no UTF-8 the replacement character).
std::string refusalText(std::string_view msg);

// Writes a decision of the evaluation endpoint: status, headers and body.
void writeEvalResponse(http::ResponseWriter& w, const log::Logger& logger, const model::Action& enforced,
                       const model::Rule& rule);

// Threads that outlive the request that started them (the publish-time
// look-ups of the evaluation endpoint). Each is joined by a later start or
// by join(), so that none is still ending, freeing thread-local state such
// as OpenSSL's, once the process has run its exit clean-up.
class outlivingThreads {
 public:
  enum class started { yes, busy, closed };
  ~outlivingThreads() { join(); }
  // Runs fn on a thread of its own unless max of them are running or join
  // has begun.
  started start(std::function<void()> fn, size_t max) {
    std::vector<std::thread> ended;
    started out = started::yes;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      if (closed_) {
        out = started::closed;
      } else if (running_.size() >= max) {
        out = started::busy;
      } else {
        // The thread reaches its own handle only under the lock, held
        // until the handle is in place.
        auto self = running_.emplace(running_.end());
        *self = std::thread([this, self, fn = std::move(fn)] {
          fn();
          std::lock_guard l(mu_);
          ended_.push_back(std::move(*self));
          running_.erase(self);
          cv_.notify_all();
        });
      }
    }
    for (auto& t : ended) t.join();
    return out;
  }
  // Refuses further starts and waits until every thread started has ended.
  void join() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      cv_.wait(lock, [&] { return running_.empty(); });
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> running_;
  std::vector<std::thread> ended_;
  bool closed_ = false;
};

// Built once by the firewall's construction and kept for its whole life.
// Every method may be called from any thread unless it says otherwise.
class firewallProxy {
 public:
  // Cannot fail. transformers maps package types to their handlers.
  firewallProxy(proxyConfig cfg, const proxySettings& settings, SyncAndReload syncAndReload, log::Logger logger,
                std::shared_ptr<AuditLogger> auditLogger, std::map<std::string, TransformerPtr> transformers,
                std::shared_ptr<const Metrics> metrics);
  ~firewallProxy();
  firewallProxy(const firewallProxy&) = delete;
  firewallProxy& operator=(const firewallProxy&) = delete;

  // The registries and remotes an embedding host serves through this
  // firewall; when set, integrated requests are checked against them
  // instead of the configured registries (which an integrated deployment
  // does not have). Replaced whole while requests run.
  std::atomic<std::shared_ptr<const integratedRemotes>> hostRemotes;

  // The proxy listener's handler: tracing, then metrics, then routing.
  const http::Handler& handler() const { return handler_; }
  // Whether the standalone proxy serves r on a fiber (fiber_route.cpp).
  bool servesOnFiber(const http::Request& r) const;
  // The admin listener's handler; empty without an admin address.
  const http::Handler& adminHandler() const { return adminHandler_; }
  const std::string& listenAddr() const { return listenAddr_; }
  const std::string& apiListenAddr() const { return apiListenAddr_; }

  // ---- State every request reads (firewall_proxy.cpp) ----

  // Takes no lock and never waits: what the last publication published.
  requestSnapshot snapshot() const;
  // Runs fn as one step against every snapshot: what it publishes is seen
  // by requests together, once it returns. fn must be short (build a policy
  // before, with buildDefault); publications of other threads meanwhile are
  // seen when it returns as well.
  void commit(const std::function<void()>& fn);
  proxySettingsPtr settings() const;
  // Publishes new settings; a reconfiguration does so inside commit.
  void setSettings(proxySettings s);
  // Tells snapshot() that the serving policies, or what the default policy
  // is built from, changed; every such change calls it after publishing.
  // Caller holds policyMu.
  void servingChanged();

  // Serves the default policy built against a new set of rulesets.
  Status setRulesets(const RulesetStore& store);
  // Serves a changed default-policy definition (its mode is ignored: only
  // swapMode changes the mode). Without a store the held rulesets are kept;
  // when no policy was ever built only the definition is recorded.
  Status redefine(model::Policy def, const RulesetStore* store);
  // The first half of redefine (of setRulesets when def is none): builds
  // the policy with no lock held while it builds, and serves nothing. An
  // error when the policy cannot be built.
  Result<builtDefault> buildDefault(std::optional<model::Policy> def, const RulesetStore* store) const;
  // The second half: serves what buildDefault built. When the policy's
  // inputs changed meanwhile (a rule switched, the mode swapped), builds it
  // again from the current ones, under policyMu; an error then only when
  // that build fails, with nothing served.
  Status serveBuilt(builtDefault b);
  // Caller holds policyMu.
  void recordRulesetsLocked();

  // servingPolicy: requirePolicy of a fresh snapshot's policy.
  PolicyPtr servingPolicy(http::ResponseWriter& w) const;

  model::Mode mode() const;
  // The previous mode; an error for anything but normal, hide and report.
  Result<model::Mode> swapMode(const model::Mode& m);

  // Writes the request's audit entry once; later calls find nothing to
  // write and succeed. An error only when the audit logger refuses.
  Status finish(FirewallRequestContext& ctx, int status);

  // The proxy can serve: logger, handler and a serving policy are there.
  Status validate() const;

  // A span of the firewall's tracer, a child of the current span unless
  // opts names a parent.
  std::unique_ptr<telemetry::Span> traceStart(std::string_view name, telemetry::SpanStartOptions opts = {}) const;

  // The handler of a package type, or null.
  const Transformer* transformer(std::string_view packageType) const;

  // ---- Admin API (admin_api.cpp) ----

  // Adds "/api/update", "/api/eval", "/api/rulesets/{rsid}/rules/{id}" and
  // "/api/mode" to mux.
  Status registerAdminAPI(http::Mux& mux);
  void handleAPIEval(http::Request& r, http::ResponseWriter& w);
  void handleAPIRule(http::Request& r, http::ResponseWriter& w);
  void handleAPIMode(http::Request& r, http::ResponseWriter& w);
  void handleAPIUpdate(http::Request& r, http::ResponseWriter& w);
  // The guard of every admin route but the evaluation endpoint (token,
  // JSON content type for changes, loopback without a token); false when it
  // has answered.
  bool adminAllowed(http::Request& r, http::ResponseWriter& w, bool changes);
  // The admin listener's fallback: 404 "Not found".
  void handleNotFound(http::Request& r, http::ResponseWriter& w);
  // The rule as now evaluated (null when there is no such rule or no built
  // policy) and its effective disabled state before the call.
  std::pair<model::RulePtr, bool> setRuleDisabled(std::string_view rsid, std::string_view id, bool disabled);
  // The target a storage path on an Artifactory names (query keys "path",
  // "remote", "registry"); the error text is the reason. A file whose name
  // the handler reads in more than one way is each reading: the others go
  // to others, when given.
  Result<model::Target> repositoryPathTarget(const http::Request& r, std::vector<model::Target>* others = nullptr) const;

  // ---- Reload webhook (webhook.cpp) ----

  // Sends the configured webhook once, synchronously (at most 10 seconds);
  // failures are only logged.
  void sendWebhook(std::stop_token stop = {}) const;

  // ---- Request path (proxy_request.cpp, owned by the request path) ----

  // The proxy listener's catch-all route in the integrated deployment.
  void proxyRequest(http::Request& r, http::ResponseWriter& w);
  // The request path both deployments share. ctx is the request's own,
  // which the path records its reading and decisions in.
  void proxy(http::Request& r, http::ResponseWriter& w, const requestSnapshot& snap, FirewallRequestContext& ctx);
  // The reverse proxy's error handler.
  void proxyError(http::Request& r, http::ResponseWriter& w, const Error& err);

  // ---- Response stage (proxy_response.cpp, owned by the request path) ----

  // The reverse proxy's response hook.
  Status modifyResponse(http::Request& r, http::ClientResponse& resp);

  // ---- Standalone handler (standalone.cpp, owned by the standalone side) ----

  // The proxy listener's catch-all route in the standalone deployment.
  void standaloneRequest(http::Request& r, http::ResponseWriter& w);

  // ---- Fields (the Parts name them; kept open to the engine's own files) ----

  log::Logger logger;
  std::shared_ptr<AuditLogger> auditLogger;
  std::unique_ptr<http::ReverseProxy> reverseProxy;
  std::map<std::string, TransformerPtr, std::less<>> transformers;
  std::shared_ptr<const Metrics> metrics;
  std::shared_ptr<telemetry::Tracer> tracer;  // never null
  proxyConfig cfg;
  SyncAndReload syncAndReload;
  std::shared_ptr<const Authenticator> authenticator;
  warnLimiter policyWarns;
  std::vector<std::string> refusedKeys;  // guarded by policyMu
  std::unique_ptr<firewall::repoTypes> repoTypes;
  // How long an evaluation waits for a download's publish time to be read:
  // well inside the time the cache engine waits for its answer. A look-up
  // still running then goes on, and what it learns serves the next request.
  std::chrono::milliseconds evalDatingDeadline{15000};
  // The look-ups still running; the firewall's close waits for them.
  mutable outlivingThreads datingLookups;

  mutable std::mutex policyMu;
  heldRulesets rulesets;  // guarded by policyMu
  policyStore policies;   // all but the serving map guarded by policyMu

 private:
  http::Handler handler_;
  http::Handler adminHandler_;
  std::string listenAddr_;
  std::string apiListenAddr_;
  std::atomic<proxySettingsPtr> settings_;

  // What snapshot() hands out. A request reads its copy of the pair the
  // thread last took, kept by weak references, while servingGen_ still
  // names it, and the published pair otherwise: loading an atomic reference
  // (or taking a shared lock) for every request made request threads spin,
  // for as long as the thread holding its internal lock was preempted,
  // which with many more threads than cores was often. The weak references
  // keep nothing alive that a later publication dropped.
  struct servingState {
    requestSnapshot snap;
    uint64_t gen = 0;
  };
  // Caller holds policyMu: publishes the current settings and default
  // policy as one pair, unless a commit is open.
  void publishLocked();
  std::atomic<std::shared_ptr<const servingState>> serving_;
  std::atomic<uint64_t> servingGen_{0};
  const uint64_t id_;  // this proxy among every one the process made
  std::mutex commitMu_;
  int commitsOpen_ = 0;      // guarded by policyMu
  uint64_t inputsSeq_ = 0;   // guarded by policyMu
  // Caller holds policyMu: reads the inputs of a default policy (the
  // requested definition and given rulesets, or the held ones).
  builtDefault readInputsLocked(std::optional<model::Policy> requested,
                                std::optional<std::vector<CompiledRulesetPtr>> given) const;
};

// The listen address of Address and Port: Address alone for a negative
// port, else host:port with an IPv6 literal in brackets.
std::string listenAddress(std::string_view address, int64_t port);

}  // namespace harbell::sentrel::firewall
