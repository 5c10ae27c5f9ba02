#include "sentrel/firewall/proxy/proxy_request.h"

#include <execinfo.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/firewall/repos/artifactory_repository_path.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/proxy/proxy_response.h"
#include "sentrel/firewall/proxy/standalone.h"
#include "sentrel/firewall/core/rule_engine.h"
#include "sentrel/model/audit.h"
#include "sentrel/model/target.h"
#include "base/bytes.h"
#include "base/http/fiber.h"
#include "base/format.h"
#include "base/http/proxy.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {

// ---- bufferedResponse ----

void bufferedResponse::write_header(int status) {
  if (status_ == 0) status_ = status;
}

Status bufferedResponse::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
  return ok();
}

Status bufferedResponse::sendTo(http::ResponseWriter& w) const {
  for (const auto& f : headers_.fields()) w.headers().del(f.name);
  for (const auto& f : headers_.fields()) w.headers().add(f.name, f.value);
  w.write_header(status_ != 0 ? status_ : 200);
  if (body_.empty()) return ok();
  return w.write(body_);
}

// ---- plain functions ----

bool methodAllowed(const Transformer* handler, std::string_view method) {
  if (method == "GET" || method == "HEAD") return true;
  const auto* aware = handler_cast<MethodAware>(handler);
  return aware != nullptr && aware->AllowsMethod(method);
}

std::string publishTimeBlockReason(const Error& err) {
  if (is(err, ErrUnsignedArtifactURL)) return "unsigned_url";
  if (is(err, ErrTamperedArtifactURL)) return "tampered_url";
  if (is(err, ErrExpiredArtifactURL)) return "expired_url";
  return "invalid_publish_time";
}

Result<std::string> urlOrigin(std::string_view text) {
  auto u = http::parse_url(text);
  if (!u) return fail(u.error());
  if (u->host.empty()) return fail(Error("URL has no host"));
  http::Url o;
  o.scheme = to_lower(u->scheme);
  if (o.scheme != "http" && o.scheme != "https") return fail(errorf("scheme {} is not http or https", quote(o.scheme)));
  o.host = to_lower(u->host);
  o.port = u->port_or_default();
  return o.scheme + "://" + o.authority();
}

std::shared_ptr<const integratedRemotes> integratedRemotes::From(const std::vector<RegistryConfig>& registries) {
  auto r = std::make_shared<integratedRemotes>();
  for (const auto& reg : registries) {
    std::string name(trim(reg.Name));
    if (name.empty()) continue;
    auto origin = urlOrigin(trim(reg.RemoteURL));
    if (!origin) continue;
    r->origins_[name].insert(*origin);
    r->remotes_[name].emplace_back(trim(reg.RemoteURL));
  }
  return r;
}

std::vector<std::string> integratedRemotes::remotes(std::string_view registry) const {
  auto it = remotes_.find(registry);
  return it == remotes_.end() ? std::vector<std::string>() : it->second;
}

Status integratedRemotes::check(std::string_view registry, std::string_view remoteURL) const {
  auto it = origins_.find(registry);
  if (it == origins_.end()) return fail(errorf("registry {} is not configured", quote(registry)));
  auto origin = urlOrigin(remoteURL);
  if (!origin) return fail(wrapf(origin.error(), "remote URL {}", quote(redact_url(remoteURL))));
  if (!it->second.count(*origin)) {
    return fail(errorf("remote {} is not a remote of registry {}", quote(*origin), quote(registry)));
  }
  return ok();
}

// Only the URL's head ("scheme://authority", up to the first "/", "?" or
// "#" past the first "://") and a control byte anywhere in it decide what
// is read and whether the URL is refused. The head is the registry's
// remote, the same for request after request: each thread keeps the
// reading of the last head it parsed, since a parse of the whole URL, path
// and query copied, cost a thousand instructions a request. A URL that
// begins with the kept head, followed by its end or one of those three
// bytes, has that head: the head's own first "://" is the URL's first, and
// the head holds none of the three past it. A refused URL is parsed whole,
// for the error its whole text gives.
Status readRemoteOrigin(std::string_view url, http::Url& into) {
  struct lastHead {
    std::string text;
    http::Url read;
  };
  thread_local lastHead last;
  auto headEnds = [](std::string_view u, size_t at) {
    return at == u.size() || u[at] == '/' || u[at] == '?' || u[at] == '#';
  };
  auto take = [&into](const http::Url& u) {
    into.scheme = u.scheme;
    into.host = u.host;
    into.port = u.port;
  };
  if (!has_control_byte(url)) {
    const std::string& kept = last.text;
    if (!kept.empty() && url.starts_with(kept) && headEnds(url, kept.size())) {
      take(last.read);
      return ok();
    }
    if (size_t sep = url.find("://"); sep != std::string_view::npos) {
      size_t end = sep + 3;
      while (!headEnds(url, end)) ++end;
      if (auto u = http::parse_url(url.substr(0, end))) {
        last.text.assign(url.substr(0, end));
        last.read = std::move(*u);
        take(last.read);
        return ok();
      }
    }
  }
  auto u = http::parse_url(url);
  if (!u) return fail(u.error());
  take(*u);
  return ok();
}

// ---- attachedContext ----

namespace {
thread_local const attachedContext* t_attached = nullptr;
// A request served on a fiber keeps its context across its upstream wait.
const http::KeptPerFiber<const attachedContext*> kKeptAttached([]() -> void* { return &t_attached; });
}  // namespace

attachedContext::attachedContext(FirewallRequestContext& ctx, http::Url&& upstream)
    : ctx_(ctx), upstream_(std::move(upstream)), previous_(t_attached) {
  t_attached = this;
}

void directUpstream(http::Request&, http::ClientRequest& out) {
  if (const auto* a = attachedContext::current()) out.url = a->upstream();
}

attachedContext::~attachedContext() { t_attached = previous_; }

const attachedContext* attachedContext::current() { return t_attached; }

// ---- the preflight ----

namespace {

const model::RulePtr& noRule() {
  static const model::RulePtr kRule = std::make_shared<const model::Rule>();
  return kRule;
}

// The enforced action of a rule under the evaluation's mode; empty for none.
model::Action enforced(const Evaluation& ev, const model::RulePtr& rule) {
  return rule ? ev.EnforcedAction(rule->Action) : model::Action();
}

// What the preflight steps share for one request.
struct preflight {
  firewallProxy& fp;
  http::ResponseWriter& w;
  http::Request& r;
  FirewallRequestContext& fwContext;
  const Transformer* transformer;
  telemetry::Span& span;

  bool refused() { return packageRefused() || artifactRefused() || unreadablePathRefused(); }

  // Refuses a request that names no package the rules could be asked
  // about, recorded as an unrecognised one.
  bool refuseUnreadable() {
    span.set_attribute("firewall.decision", "deny");
    span.set_attribute("firewall.deny_kind", "preflight_unreadable_path");
    fwContext.Evaluation.ReportAlways();
    fwContext.Evaluation.BlockedFor(nullptr, "unrecognised_request");
    (void)fp.finish(fwContext, 403);
    http::write_error(w, 403, "Forbidden: the firewall cannot read this package path");
    return true;
  }

  // A path the handler cannot read may still name a file the upstream
  // serves: refused rather than passed unjudged.
  bool unreadablePathRefused() {
    if (!fwContext.reading.RefusesUnrecognised(*transformer, r)) return false;
    fwContext.Logger.debug("refusing a path the handler cannot read",
                           {{"package_type", fwContext.PackageType}, {"registry", fwContext.RegistryName}});
    span.set_attribute("firewall.decision", "deny");
    span.set_attribute("firewall.deny_kind", "preflight_unreadable_path");
    fwContext.Evaluation.Blocked(nullptr);
    (void)fp.finish(fwContext, 403);
    http::write_error(w, 403, "Forbidden: the firewall cannot read this package path");
    return true;
  }

  bool packageRefused() {
    const std::optional<PackageRef>& pkg = fwContext.reading.Package(*transformer, r);
    if (!pkg) return false;
    if (!model::NameIdentifiesPackage(fwContext.PackageType, pkg->Namespace, pkg->Name)) {
      // A name that no package of the ecosystem has is no package the rules
      // could be asked about, though a server that trims it may serve one.
      fwContext.Logger.debug("refusing a package name the ecosystem does not have",
                             {{"package_type", fwContext.PackageType}, {"registry", fwContext.RegistryName}});
      return refuseUnreadable();
    }
    const auto* pd = handler_cast<PackageDownloadTransformer>(transformer);
    bool download = pd != nullptr && pd->IsPackageDownload(r);
    auto& ev = fwContext.Evaluation;
    auto rule = download ? ev.PreflightDownload(fwContext.PackageType, pkg->Namespace, pkg->Name, fwContext.RegistryName)
                         : ev.PreflightSubject(fwContext.PackageType, pkg->Namespace, pkg->Name, fwContext.RegistryName);
    if (rule && enforced(ev, rule) == "deny") {
      fwContext.Logger.debug("manifest preflight deny", {{"package_type", fwContext.PackageType},
                                                         {"namespace", pkg->Namespace},
                                                         {"name", pkg->Name},
                                                         {"rule_id", rule->ID},
                                                         {"ruleset_id", rule->RulesetID},
                                                         {"registry", fwContext.RegistryName}});
      deny("preflight_package", rule);
      return true;
    }
    if (!download) return false;
    return auditDownload();
  }

  bool artifactRefused() {
    const std::optional<PackageRef>& art = fwContext.reading.Artifact(*transformer, r);
    if (!art) return false;
    std::vector<purl::Qualifier> qualifiers;
    if (const auto* q = handler_cast<QualifyingTransformer>(transformer)) {
      for (auto& [k, v] : q->ExtractArtifactQualifiers(r)) qualifiers.push_back({k, v});
    }
    std::vector<PackageRef> others;
    if (const auto* a = handler_cast<AmbiguousFileReader>(transformer)) others = a->OtherArtifactReadings(r);
    return versionRefused(art->Namespace, art->Name, art->Version, qualifiers, true, others);
  }

  bool repositoryPathRefused() {
    auto art = ReadRepositoryPath(*transformer, fwContext.repositoryPathFile);
    if (!art) return false;
    std::vector<PackageRef> others;
    if (const auto* a = handler_cast<AmbiguousFileReader>(transformer)) {
      others = a->OtherRepositoryPathReadings(fwContext.repositoryPathFile);
    }
    return versionRefused(art->Namespace, art->Name, art->Version, {}, false, others);
  }

  // others: the other versions the same file may be; a rule that refuses
  // one of them refuses the download, since its name alone cannot tell
  // which it is.
  bool versionRefused(const std::string& ns, const std::string& name, const std::string& version,
                      const std::vector<purl::Qualifier>& qualifiers, bool quarantine,
                      const std::vector<PackageRef>& others = {}) {
    auto target = NewTarget(fwContext.PackageType, ns, name, version, fwContext.RegistryName, qualifiers);
    std::vector<model::Target> otherTargets;
    for (const PackageRef& o : others) {
      if (!target) break;
      auto t = NewTarget(fwContext.PackageType, o.Namespace, o.Name, o.Version, fwContext.RegistryName, qualifiers);
      if (!t) {
        target = fail(t.error());
        break;
      }
      otherTargets.push_back(std::move(*t));
    }
    if (!target) {
      // A version the handler read but no rule can be asked about (empty or
      // dot segments in its name) would otherwise pass unjudged.
      fwContext.Logger.debug("artifact preflight: could not build target", {{"err", target.error()}});
      return refuseUnreadable();
    }
    // Built only when its lines are written: every download passes here.
    auto logger = !fwContext.Logger.enabled(log::Level::kDebug)
                      ? fwContext.Logger
                      : fwContext.Logger.with({{"package_type", fwContext.PackageType},
                                               {"namespace", ns},
                                               {"name", name},
                                               {"version", version},
                                               {"registry", fwContext.RegistryName}});
    auto& ev = fwContext.Evaluation;
    auto rule = ev.EvaluateSubject(*target);
    if (rule && enforced(ev, rule) == "deny") {
      logger.debug("artifact preflight deny",
                   {{"purl", target->Purl.to_string()}, {"rule_id", rule->ID}, {"ruleset_id", rule->RulesetID}});
      deny("preflight_artifact", rule);
      return true;
    }
    for (const model::Target& other : otherTargets) {
      auto otherRule = ev.EvaluateSubject(other);
      if (otherRule && enforced(ev, otherRule) == "deny") {
        logger.debug("artifact preflight deny",
                     {{"purl", other.Purl.to_string()}, {"rule_id", otherRule->ID}, {"ruleset_id", otherRule->RulesetID}});
        deny("preflight_artifact", otherRule);
        return true;
      }
    }
    if (quarantine && publishTimeRefused(logger, *target, rule)) return true;
    // A listing is audited by the response stage, with the answer's status.
    if (fwContext.TransformResponse) return false;
    return auditDownload();
  }

  bool publishTimeRefused(const log::Logger& logger, const model::Target& target, const model::RulePtr& rule) {
    const auto* resolver = handler_cast<PublishTimeResolver>(transformer);
    auto& ev = fwContext.Evaluation;
    if (resolver == nullptr || ev.Mode() != "normal") return false;
    auto published = resolver->PublishTime(r, fwContext);
    if (!published) {
      logger.debug("artifact preflight: publish time rejected", {{"err", published.error()}});
      span.set_attribute("firewall.decision", "deny");
      span.set_attribute("firewall.deny_kind", "preflight_publish_time");
      ev.BlockedFor(rule, publishTimeBlockReason(published.error()));
      refusePreflight(fp, w, r, fwContext, transformer, rule);
      return true;
    }
    if (!published->Known) return false;
    // The time of another reading of the file is held against that
    // reading's own rule.
    std::string purl = target.Purl.to_string();
    model::RulePtr held = rule;
    if (const auto& reading = published->Reading) {
      auto other = NewTarget(fwContext.PackageType, reading->Namespace, reading->Name, reading->Version,
                             fwContext.RegistryName, {});
      if (!other || !ev.Policy()) {
        span.set_attribute("firewall.decision", "deny");
        span.set_attribute("firewall.deny_kind", "preflight_publish_time");
        ev.BlockedFor(rule, "invalid_publish_time");
        refusePreflight(fp, w, r, fwContext, transformer, rule);
        return true;
      }
      purl = other->Purl.to_string();
      held = ev.Policy()->Engine.Evaluate(*other);
    }
    if (ev.Quarantined(purl, held, published->Time, std::chrono::system_clock::now())) {
      logger.debug("artifact preflight quarantine deny",
                   {{"published", formatDecisionTime(published->Time)},
                    {"purl", purl},
                    {"rule_id", held ? held->ID : std::string()},
                    {"ruleset_id", held ? held->RulesetID : std::string()}});
      deny("preflight_quarantine", held);
      return true;
    }
    return false;
  }

  void deny(std::string_view kind, const model::RulePtr& rule) {
    span.set_attribute("firewall.decision", "deny");
    span.set_attribute("firewall.deny_kind", kind);
    span.set_attribute("firewall.rule_id", rule ? rule->ID : std::string());
    span.set_attribute("firewall.ruleset_id", rule ? rule->RulesetID : std::string());
    fwContext.Evaluation.Blocked(rule);
    refusePreflight(fp, w, r, fwContext, transformer, rule);
  }

  // A download is audited before it goes upstream, so that a transfer the
  // audit log cannot record never starts.
  bool auditDownload() {
    if (auto st = fp.finish(fwContext, 0); !st) {
      fp.logger.error("refusing a download with no audit entry", {{"err", st.error()}});
      http::write_error(w, 503, "Service unavailable");
      return true;
    }
    return false;
  }
};

// The stack of the thread that caught a fault, as text.
std::string stackText() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** names = backtrace_symbols(frames, n);
  if (names == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    out += names[i];
  }
  free(names);
  return out;
}

// The client's path moved below the remote: "/" joins a prefix and a path
// that would otherwise run into each other, since a path that does not
// begin with "/" is no origin-form target.
std::string upstreamPath(const std::string& prefix, const std::string& path) {
  std::string p = prefix + path;
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

}  // namespace

bool servedFromCache(firewallProxy& fp, http::ResponseWriter& w, const http::Request& r, FirewallRequestContext& ctx,
                     const Transformer* handler) {
  const auto* caching = handler_cast<CachingTransformer>(handler);
  if (caching == nullptr) return false;
  auto answer = caching->TryServeFromCache(r, ctx);
  if (!answer) return false;
  if (auto st = fp.finish(ctx, answer->Status); !st) {
    fp.logger.error("refusing a cached response with no audit entry", {{"err", st.error()}});
    http::write_error(w, 503, "Service unavailable");
    return true;
  }
  w.headers().set("Content-Type", answer->ContentType);
  w.headers().set("Content-Length", std::to_string(answer->Body.size()));
  w.write_header(answer->Status);
  if (auto st = w.write(answer->Body); !st) fp.logger.debug("write cached response failed", {{"err", st.error()}});
  return true;
}

void refusePreflight(firewallProxy& fp, http::ResponseWriter& w, const http::Request& r, FirewallRequestContext& ctx,
                     const Transformer* handler, const model::RulePtr& rule) {
  const model::RulePtr& in = rule ? rule : noRule();
  bufferedResponse buf;
  setRuleHeaders(buf.headers(), in.get());
  handler->WritePreflightDeny(buf, r, *in, fp.logger);
  // The request is refused whether or not its entry could be written.
  (void)fp.finish(ctx, buf.status());
  if (fp.metrics && fp.metrics->RequestsTotal) {
    auto mode = ctx.Evaluation.Mode();
    fp.metrics->RequestsTotal->add(1, {{"package_type", ctx.PackageType},
                                       {"action", in->Action},
                                       {"rule_id", in->ID},
                                       {"mode", mode}});
  }
  if (auto st = buf.sendTo(w); !st) fp.logger.debug("write refusal failed", {{"err", st.error()}});
}

bool refuseUnrecognised(firewallProxy& fp, http::ResponseWriter& w, const std::string& registry,
                        const PolicyPtr& policy, const std::shared_ptr<const clientCredential>& credential,
                        const std::function<void(http::ResponseWriter&)>& refuse) {
  const bool reporting = policy && policy->Mode == "report";
  model::AuditEntry entry;
  entry.Kind = "request";
  entry.Action = "deny";
  entry.EnforcedAction = reporting ? "allow" : "deny";
  entry.Registry = registry;
  if (policy) {
    entry.PolicyID = policy->ID;
    entry.PolicySystemID = policy->SystemID;
    entry.Mode = policy->Mode;
  }
  entry.Outcome = reporting ? "served" : "blocked";
  entry.BlockReason = "unrecognised_request";
  if (!reporting) entry.HTTPStatus = 403;
  stampEntry(fp.cfg.Identity.get(), entry, credential ? *credential : clientCredential{});
  Status st = fp.auditLogger->LogContext(std::move(entry));
  if (!st) {
    fp.logger.error("failed to record a request the firewall cannot identify",
                    {{"err", st.error()}, {"registry", registry}});
  }
  if (reporting) {
    // A pass the audit log cannot show is not made.
    if (st) return false;
    http::write_error(w, 503, "Service unavailable");
    return true;
  }
  refuse(w);
  return true;
}

// ---- firewallProxy: the request path ----

void firewallProxy::proxyRequest(http::Request& r, http::ResponseWriter& w) {
  auto ctx = NewRequestContext(r, logger);
  if (!ctx) {
    logger.error("failed to create firewall request context", {{"err", ctx.error()}});
    http::write_error(w, 400, "Bad request");
    return;
  }
  auto snap = snapshot();
  // The headers come from whoever reaches the listener: forward only to a
  // registry and remote the configuration has.
  std::shared_ptr<const integratedRemotes> host = hostRemotes.load();
  const integratedRemotes* allowed =
      host ? host.get() : (snap.settings ? snap.settings->IntegratedRemotes.get() : nullptr);
  Status trusted = allowed != nullptr ? allowed->check(ctx->RegistryName, ctx->RemoteURL)
                                      : Status(fail(Error("no registries are configured")));
  if (!trusted) {
    // One warning a minute: the names come from whoever sends the request,
    // so they make no key of their own.
    static warnLimiter refusals;
    static const model::Key kRefusal = model::KeyOf("integrated-request-refused", 0);
    if (refusals.allow(kRefusal, warnLimiter::Clock::now())) {
      logger.warn("refusing a request for a registry or remote the configuration does not have",
                  {{"err", trusted.error()}, {"registry", ctx->RegistryName}, {"url", redact_url(ctx->RemoteURL)}});
    }
    http::write_error(w, 403, "Forbidden");
    return;
  }
  ctx->Metrics = std::const_pointer_cast<Metrics>(metrics);
  if (snap.settings) {
    ctx->JSONCodec = snap.settings->JSONCodec;
    ctx->PreserveManifest = snap.settings->PreserveManifest;
    ctx->MaxManifestSize = snap.settings->MaxManifestSize;
  }
  proxy(r, w, snap, *ctx);
}

namespace {

// The steps of the request path from the handler look-up to the upstream
// call; proxy wraps them with recovery, timing and the span.
void servePath(firewallProxy& fp, http::Request& r, http::ResponseWriter& w, const requestSnapshot& snap,
               FirewallRequestContext& fwContext, telemetry::Span& span) {
  // Looked up once for the request: the standalone route's guard may have.
  if (fwContext.handler == nullptr) fwContext.handler = fp.transformer(fwContext.PackageType);
  const Transformer* handler = fwContext.handler;
  if (!methodAllowed(handler, r.method)) {
    http::write_error(w, 405, "Method not allowed");
    return;
  }
  PolicyPtr policy = requirePolicy(w, snap.policy);
  if (!policy) return;

  if (fwContext.repositoryPathFile.empty()) {
    stripRepoManagerPrefix(r, fwContext);
    keepTerraformRegistryMarker(r, fwContext);
    if (handler != nullptr) fwContext.TransformResponse = fwContext.reading.Listing(*handler, r);
  }
  bool listing = fwContext.TransformResponse;
  fwContext.Evaluation = Evaluation::New(policy, listing ? "listing" : "download", fwContext.RegistryName);
  if (listing && r.method != "HEAD") fwContext.Evaluation.ReportAlways();

  // The cache sends here only what a handler is to judge: a package type no
  // handler reads (any local process can reach this listener and name one)
  // would otherwise be fetched with no check at all.
  if (handler == nullptr && fwContext.Integrated) {
    fwContext.Logger.warn("refusing a request for a package type the firewall does not read",
                          {{"package_type", fwContext.PackageType}, {"registry", fwContext.RegistryName}});
    span.set_attribute("firewall.decision", "deny");
    span.set_attribute("firewall.deny_kind", "unknown_package_type");
    fwContext.Evaluation.ReportAlways();
    fwContext.Evaluation.BlockedFor(nullptr, "unrecognised_request");
    (void)fp.finish(fwContext, 403);
    http::write_error(w, 403, "Forbidden: the firewall does not read this package type");
    return;
  }

  // A credential that caller authorization left on the context wins over
  // the request's headers.
  if (!fwContext.credential) {
    fwContext.credential =
        std::make_shared<const clientCredential>(credentialOf(fp.cfg.Identity.get(), r.headers, fwContext.Integrated));
  }
  if (fwContext.Integrated) stripClientHeaders(r.headers);

  // The cache fetches through this listener whatever its parser takes for a
  // document of the ecosystem, in shapes much broader than any handler
  // reads: what the handler does not identify may still be a document the
  // upstream serves, so it is refused here as on a standalone route that
  // guards the ecosystem, and a file only its name identifies is judged as
  // that file.
  if (handler != nullptr && fwContext.Integrated && fwContext.repositoryPathFile.empty()) {
    switch (identify(*handler, r, fwContext.reading)) {
      case identification::file:
        fwContext.repositoryPathFile = r.path;
        break;
      case identification::none:
        fwContext.Logger.debug("refusing a path the handler cannot identify",
                               {{"package_type", fwContext.PackageType}, {"registry", fwContext.RegistryName}});
        span.set_attribute("firewall.decision", "deny");
        span.set_attribute("firewall.deny_kind", "unrecognised_request");
        if (refuseUnrecognised(fp, w, fwContext.RegistryName, policy, fwContext.credential,
                               [](http::ResponseWriter& out) {
                                 // Read by the cache, and by clients, as the firewall's refusals are.
                                 out.headers().set("Content-Type", "application/json");
                                 out.write_header(403);
                                 (void)out.write(R"({"error":"Blocked by firewall: cannot identify this path"})");
                               })) {
          return;
        }
        break;
      case identification::read:
      case identification::noPackage:
        break;
    }
  }

  if (handler != nullptr) {
    preflight pf{fp, w, r, fwContext, handler, span};
    if (!fwContext.repositoryPathFile.empty()) {
      if (pf.repositoryPathRefused()) return;
    } else {
      if (pf.refused()) return;
      handler->ModifyRequest(r, fwContext);
      if (listing) {
        // The firewall rewrites whole manifests only.
        for (auto name : {"If-None-Match", "If-Modified-Since", "If-Range", "Range"}) r.headers.del(name);
      }
    }
  }

  if (policy->Mode == "normal" && !fwContext.PreserveManifest && servedFromCache(fp, w, r, fwContext, handler)) return;

  // Only the remote's scheme and host: its own path, query and user
  // information play no part.
  http::Url upstream;
  Status remote = readRemoteOrigin(fwContext.RemoteURL, upstream);
  if (remote && upstream.host.empty()) remote = fail(Error("missing host"));
  if (!remote) {
    fp.logger.error("failed to parse remote URL", {{"url", redact_url(fwContext.RemoteURL)}, {"err", remote.error()}});
    fwContext.Evaluation.Blocked(nullptr);
    (void)fp.finish(fwContext, 400);
    http::write_error(w, 400, "Bad request");
    return;
  }

  upstream.path = upstreamPath(fwContext.PathPrefix, r.path);
  upstream.query = r.query;
  upstream.has_query = !r.query.empty() || r.target.find('?') != std::string::npos;
  r.path = upstream.path;
  r.target = upstream.request_target();
  r.headers.set("Host", upstream.authority());
  // Some servers and frameworks take the path or the method from these
  // instead of the request line: the upstream would serve what was never
  // judged here.
  r.headers.del_if([](const http::Headers::Field& f) {
    static constexpr std::string_view kNames[] = {"X-Original-URL", "X-Rewrite-URL", "X-HTTP-Method-Override",
                                                  "X-HTTP-Method", "X-Method-Override"};
    // Each of them begins with "X-" in either case: every field of every
    // request is asked, and few are any of them.
    if (f.name.size() < 2 || (f.name[0] != 'X' && f.name[0] != 'x') || f.name[1] != '-') return false;
    for (std::string_view name : kNames) {
      if (http::iequals(f.name, name)) return true;
    }
    return false;
  });

  if (listing) r.headers.set("Accept-Encoding", "gzip");
  // A document the firewall judges by its body is judged on a HEAD as on
  // its GET: the upstream's own HEAD answer would pass what the GET refuses
  // (an image tag's denied digest in Docker-Content-Digest, a listing's
  // status). The document is fetched and judged, and the server writes the
  // answer's status and headers without its body.
  const bool headAsGet = listing && r.method == "HEAD";
  if (headAsGet) r.method = "GET";

  if (fp.logger.enabled(log::Level::kDebug)) {
    fp.logger.debug("proxying request", {{"url", redact_url(upstream.text())},
                                         {"method", r.method},
                                         {"host", upstream.authority()},
                                         {"package_type", fwContext.PackageType}});
  }

  // The reverse proxy's hooks find the context and the upstream URL here.
  attachedContext attached(fwContext, std::move(upstream));
  fp.reverseProxy->serve(r, w);
  if (headAsGet) r.method = "HEAD";
}

}  // namespace

void firewallProxy::proxy(http::Request& r, http::ResponseWriter& w, const requestSnapshot& snap,
                          FirewallRequestContext& fwContext) {
  auto start = std::chrono::steady_clock::now();
  if (fwContext.SigningKey.empty()) {
    fwContext.SigningKey = cfg.SigningKey;
    fwContext.URLTTL = cfg.URLTTL;
  }
  telemetry::SpanStartOptions so;
  // Copied for a tracer that records them only.
  if (tracer->enabled()) {
    so.attributes = {{"firewall.package_type", fwContext.PackageType},
                     {"firewall.registry", fwContext.RegistryName},
                     {"http.request.method", r.method},
                     {"url.path", r.path}};
  }
  auto span = traceStart("firewall.proxy", std::move(so));
  {
    spanScope scope(span->context());
    try {
      servePath(*this, r, w, snap, fwContext, *span);
    } catch (const std::exception& e) {
      logger.error("panic recovered in proxy",
                   {{"path", r.path}, {"method", r.method}, {"panic", std::string(e.what())}, {"stack", stackText()}});
      span->set_status(telemetry::StatusCode::kError, "panic in proxy");
      if (w.header_written()) {
        w.abort();
      } else {
        http::write_error(w, 500, "Internal server error");
      }
    } catch (...) {
      logger.error("panic recovered in proxy",
                   {{"path", r.path}, {"method", r.method}, {"panic", "unknown exception"}, {"stack", stackText()}});
      span->set_status(telemetry::StatusCode::kError, "panic in proxy");
      if (w.header_written()) {
        w.abort();
      } else {
        http::write_error(w, 500, "Internal server error");
      }
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (metrics && metrics->ProxyDuration) {
    metrics->ProxyDuration->record(std::chrono::duration<double>(elapsed).count(),
                                   {{"package_type", fwContext.PackageType}});
  }
  if (logger.enabled(log::Level::kDebug)) {
    logger.debug("request completed", {{"duration", elapsed}, {"path", r.path}, {"method", r.method}});
  }
  span->end();
}

void firewallProxy::proxyError(http::Request& r, http::ResponseWriter& w, const Error& err) {
  const attachedContext* attached = attachedContext::current();
  std::string url = attached != nullptr ? attached->upstreamURL() : r.target;
  logger.warn("proxy request failed", {{"url", redact_url(url)}, {"err", err}});
  bool busy = is(err, errRewriteBusy);
  if (attached != nullptr) {
    FirewallRequestContext& ctx = attached->context();
    if (is(err, kCanceled)) ctx.Evaluation.Abandoned();
    ctx.Evaluation.Blocked(nullptr);
    // An entry already written (a download's) is not written again.
    (void)finish(ctx, busy ? 503 : 502);
  }
  if (busy) {
    w.headers().set("Retry-After", "5");
    http::write_error(w, 503, "Service unavailable");
    return;
  }
  w.write_header(502);
}

}  // namespace harbell::sentrel::firewall
