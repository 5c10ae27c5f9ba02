#include "src/acme/manager.h"

#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "src/events/events.h"

namespace harbell::acme {

namespace {

using Clock = std::chrono::system_clock;

const char* kProductionURL = "https://acme-v02.api.letsencrypt.org/directory";
const char* kStagingURL = "https://acme-staging-v02.api.letsencrypt.org/directory";

Status defaultValidate(const Settings& s) {
  if (s.Domains.empty()) return ok();
  if (s.FetchTimeoutSec <= 0) return fail(Error("acme: fetch_timeout_sec must be positive"));
  if (s.RenewBeforeDays < 0) return fail(Error("acme: renew_before_days must not be negative"));
  const std::string& ca = s.CAServer;
  if (ca == "prod" || ca == "production" || ca == "stage" || ca == "staging") return ok();
  auto scheme = ca.find("://");
  if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= ca.size() || ca[scheme + 3] == '/') {
    return fail(errorf("acme: ca_server {} must be prod, production, stage, staging or a URL", quote(ca)));
  }
  return ok();
}

std::vector<std::string> cacheKeys(const std::string& domain) {
  return {domain + "+rsa", domain + "+ecdsa", domain};
}

}  // namespace

std::string getCAURL(const std::string& ca) {
  if (ca == "prod" || ca == "production") return kProductionURL;
  if (ca == "stage" || ca == "staging") return kStagingURL;
  return ca;
}

Manager::Manager(log::Logger logger, ManagerOptions options)
    : opts_(std::move(options)), logger_(std::move(logger)), waker_(std::make_shared<events::Waker>()) {}

void Manager::RequestUpdate() {
  updateRequested_ = true;
  waker_->notify();
}

Manager::~Manager() {
  std::unique_ptr<ChallengeServer> server;
  {
    std::unique_lock l(mu_);
    server = std::move(server_);
    acmeClient_.reset();
  }
  if (server) (void)server->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(1)));
}

Result<std::unique_ptr<Manager>> Manager::New(log::Logger logger, ManagerOptions options) {
  Settings s = options.settings();
  logger.debug("creating ACME manager", {{"domains", s.Domains}});
  auto validate = options.validate ? options.validate : defaultValidate;
  if (auto st = validate(s); !st) {
    logger.error("ACME configuration validation failed", {{"error", st.error()}});
    return fail(wrap(st.error(), "invalid ACME configuration"));
  }
  std::unique_ptr<Manager> m(new Manager(std::move(logger), std::move(options)));
  if (s.Domains.empty()) {
    m->logger_.debug("ACME manager created (disabled)");
    return m;
  }
  // Only the cache is consulted here: the authority's validation requests
  // cannot reach the challenge server before the engine serves.
  if (auto st = m->enable(Context::Background(), false); !st) {
    (void)m->Shutdown(Context::Background());
    return fail(wrap(st.error(), "failed to enable ACME"));
  }
  return m;
}

bool Manager::enabled() const {
  std::shared_lock l(mu_);
  return enabled_;
}

int Manager::ChallengePort() const {
  std::shared_lock l(mu_);
  return server_ ? server_->Port() : 0;
}

std::shared_ptr<Client> Manager::client() const {
  std::shared_lock l(mu_);
  return acmeClient_;
}

std::shared_ptr<Cache> Manager::cache() const {
  std::shared_lock l(mu_);
  return eventCache_;
}

Status Manager::enable(const Context& ctx, bool fetchMissing) {
  {
    std::unique_lock l(mu_);
    if (enabled_) {
      l.unlock();
      logger_.debug("ACME already enabled, skipping enable");
      return ok();
    }
  }
  Settings s = opts_.settings();
  std::string cacheDir = path_join(s.WorkDir, "acme");
  logger_.debug("enabling ACME", {{"email", s.Email},
                                  {"domains", s.Domains},
                                  {"cache_dir", cacheDir},
                                  {"ca_server", s.CAServer},
                                  {"renew_before_days", s.RenewBeforeDays},
                                  {"fetch_timeout_sec", s.FetchTimeoutSec}});
  auto settings = opts_.settings;
  auto domains = [settings] { return settings().Domains; };
  auto cache = std::make_shared<eventCache>(std::make_shared<DirCache>(cacheDir), domains, logger_,
                                            BusPublisher(opts_.bus));
  ClientSettings cs;
  cs.cache = cache;
  cs.email = s.Email;
  cs.directoryURL = getCAURL(s.CAServer);
  cs.hostPolicy = [domains](const std::string& host) -> Status {
    for (const auto& d : domains()) {
      if (d == host) return ok();
    }
    return fail(errorf("host {} not configured in ACME domains", quote(host)));
  };
  cs.renewBefore = s.GetRenewDuration();
  cs.caBundle = opts_.caBundle;
  cs.logger = logger_;
  auto client = NewClient(std::move(cs));

  std::unique_ptr<ChallengeServer> server;
  bool haveServer;
  {
    std::shared_lock l(mu_);
    haveServer = server_ != nullptr;
  }
  if (!haveServer && s.Port > 0) {
    std::string address = fmt::format("127.0.0.1:{}", s.Port);
    auto started = ChallengeServer::Start(
        "127.0.0.1", s.Port, [this](const std::string& host, const std::string& path) { return GetHTTPHandler()(host, path); },
        logger_);
    if (!started) {
      logger_.error("failed to bind ACME HTTP server", {{"address", address}, {"error", started.error()}});
      return fail(wrap(wrapf(started.error(), "failed to listen on {}", address), "failed to start ACME HTTP server"));
    }
    logger_.info("started the HTTP server for ACME challenges", {{"port", s.Port}});
    server = std::move(*started);
  }
  {
    std::unique_lock l(mu_);
    if (server) server_ = std::move(server);
    acmeClient_ = client;
    eventCache_ = cache;
    enabled_ = true;
  }
  if (!s.Domains.empty()) {
    auto timeout = clamped_seconds(s.FetchTimeoutSec);
    logger_.debug("ensuring certificates are available", {{"domains", s.Domains}, {"timeout", timeout}});
    if (auto st = ensureCertificates(ctx.WithTimeout(timeout), fetchMissing); !st) {
      logger_.error("failed to ensure certificates", {{"error", st.error()}, {"domains", s.Domains}});
      return fail(wrap(st.error(), "failed to ensure certificates are available"));
    }
    logger_.debug("all certificates ensured", {{"domains", s.Domains}});
  }
  logger_.info("enabled ACME",
               {{"domains", s.Domains}, {"ca_server", s.CAServer}, {"renew_before_days", s.RenewBeforeDays}});
  return ok();
}

void Manager::disable() {
  bool was;
  {
    std::unique_lock l(mu_);
    was = enabled_;
    enabled_ = false;
    acmeClient_.reset();
    eventCache_.reset();
  }
  if (was) {
    logger_.info("disabled ACME");
  } else {
    logger_.debug("ACME already disabled, skipping disable");
  }
}

Result<LeafCertificate> Manager::parseCertificateData(const std::string& data, const std::string& domain) const {
  auto leaf = parseLeafCertificateFromChain(data);
  if (!leaf) return fail(wrap(leaf.error(), "failed to parse certificate chain"));
  if (auto st = leaf->VerifyHostname(domain); !st) {
    return fail(wrapf(st.error(), "certificate is not valid for domain {}", domain));
  }
  return leaf;
}

bool Manager::checkCachedCertificate(const Context& ctx, const std::string& domain) {
  if (!client()) return false;
  auto c = cache();
  for (const auto& key : cacheKeys(domain)) {
    auto data = c->Get(ctx, key);
    if (!data) continue;
    auto leaf = parseCertificateData(*data, domain);
    if (!leaf) {
      logger_.warn("failed to parse cached certificate, removing corrupted cache entry",
                   {{"key", key}, {"domain", domain}, {"error", leaf.error()}});
      if (auto st = c->Delete(Context::Background(), key); !st) {
        logger_.error("failed to remove corrupted certificate from cache",
                      {{"key", key}, {"domain", domain}, {"error", st.error()}});
      } else {
        logger_.warn("removed a corrupted certificate from the cache", {{"key", key}, {"domain", domain}});
      }
      continue;
    }
    auto now = Clock::now();
    if (now > leaf->NotBefore && now < leaf->NotAfter) return true;
  }
  return false;
}

Status Manager::fetchCertificate(const Context& ctx, const std::string& domain) {
  logger_.debug("fetching a certificate", {{"domain", domain}});
  auto start = std::chrono::steady_clock::now();
  auto answer = client()->GetCertificate(ctx, domain);
  auto duration = std::chrono::steady_clock::now() - start;
  if (!answer) {
    std::vector<std::string> cacheErrors;
    auto c = cache();
    for (const auto& key : cacheKeys(domain)) {
      if (auto st = c->Delete(Context::Background(), key); !st) {
        cacheErrors.push_back(fmt::format("{}: {}", key, st.error()));
      }
    }
    if (cacheErrors.empty()) {
      logger_.error("failed to fetch a certificate, cleared the cached entries for the domain",
                    {{"domain", domain}, {"error", answer.error()}, {"duration", duration}});
    } else {
      logger_.error("failed to fetch a certificate, and could not clear every cached entry for the domain",
                    {{"domain", domain},
                     {"error", answer.error()},
                     {"duration", duration},
                     {"cache_error", join(cacheErrors, "\n")}});
    }
    return fail(wrapf(answer.error(), "failed to fetch certificate for domain {}", domain));
  }
  log::Attrs attrs{{"domain", domain}, {"duration", duration}};
  if (answer->leaf) {
    attrs.push_back({"expires_at", log::format_time(answer->leaf->NotAfter)});
    attrs.push_back({"expires_in", std::chrono::duration_cast<Duration>(answer->leaf->NotAfter - Clock::now())});
    attrs.push_back({"serial_number", answer->leaf->SerialNumber});
    attrs.push_back({"issuer", answer->leaf->IssuerCommonName});
  }
  logger_.info("fetched a certificate", attrs);
  return ok();
}

Status Manager::ensureCertificates(const Context& ctx, bool fetchMissing) {
  auto start = std::chrono::steady_clock::now();
  auto domains = opts_.settings().Domains;
  if (domains.empty()) return ok();
  std::vector<std::string> valid, missing;
  for (const auto& d : domains) {
    if (checkCachedCertificate(ctx, d)) {
      valid.push_back(d);
      logger_.debug("valid certificate found in the cache", {{"domain", d}});
    } else {
      missing.push_back(d);
      logger_.info("certificate missing or invalid", {{"domain", d}});
    }
  }
  logger_.debug("certificate verification completed", {{"total_domains", domains.size()},
                                                       {"valid_certificates", valid.size()},
                                                       {"missing_certificates", missing.size()},
                                                       {"valid_domains", valid},
                                                       {"missing_domains", missing}});
  if (missing.empty()) {
    logger_.debug("all certificates are available", {{"verification_duration", std::chrono::steady_clock::now() - start}});
    return ok();
  }
  if (!fetchMissing) {
    logger_.info("certificates missing from the cache are requested once the engine serves",
                 {{"missing_domains", missing}});
    return ok();
  }
  logger_.debug("starting certificate fetching", {{"domains_to_fetch", missing}});
  std::vector<std::string> failed;
  size_t fetched = 0;
  for (const auto& d : missing) {
    if (auto st = fetchCertificate(ctx, d); !st) {
      failed.push_back(d);
      logger_.error("certificate fetching failed for domain, continuing with others", {{"failed_domain", d},
                                                                                        {"successful_fetches", fetched},
                                                                                        {"total_needed", missing.size()},
                                                                                        {"error", st.error()}});
    } else {
      ++fetched;
    }
  }
  if (fetched == 0) {
    logger_.error("all certificate fetches failed, aborting",
                  {{"failed_domains", failed}, {"total_failures", failed.size()}});
    return fail(errorf("failed to fetch certificates for all domains: {}", format_list(failed)));
  }
  if (!failed.empty()) {
    logger_.warn("some certificate fetches failed, but proceeding with available certificates",
                 {{"successful_fetches", fetched}, {"failed_domains", failed}});
    return ok();
  }
  auto total = std::chrono::steady_clock::now() - start;
  logger_.debug("all certificates fetched successfully",
                {{"domains_fetched", fetched}, {"total_duration", total}, {"average_per_domain", total / fetched}});
  return ok();
}

void Manager::triggerRenewal(bool cachedOnly, std::stop_token stop) {
  Settings settings = opts_.settings();
  auto domains = settings.Domains;
  auto timeout = clamped_seconds(settings.FetchTimeoutSec);
  logger_.debug("checking certificate renewals", {{"total_domains", domains.size()}});
  auto c = client();
  if (domains.empty() || !c) return;
  auto start = std::chrono::steady_clock::now();
  int successful = 0, errors = 0;
  for (const auto& d : domains) {
    // Before the engine serves, only what the cache holds is taken up (the
    // client then renews it by itself); nothing is ordered.
    if (stop.stop_requested()) return;
    if (cachedOnly && !checkCachedCertificate(Context{stop, std::nullopt}, d)) continue;
    auto t0 = std::chrono::steady_clock::now();
    auto answer = c->GetCertificate(Context{stop, std::nullopt}.WithTimeout(timeout), d);
    auto duration = std::chrono::steady_clock::now() - t0;
    if (!answer) {
      ++errors;
      logger_.error("error renewing certificate", {{"domain", d}, {"error", answer.error()}, {"duration", duration}});
      continue;
    }
    ++successful;
    log::Attrs attrs{{"domain", d}, {"duration", duration}};
    if (answer->leaf) {
      attrs.push_back({"expires_in", std::chrono::duration_cast<Duration>(answer->leaf->NotAfter - Clock::now())});
    }
    logger_.debug("certificate check completed", attrs);
  }
  auto total = std::chrono::steady_clock::now() - start;
  logger_.debug("certificate renewal check completed", {{"total_domains", domains.size()},
                                                       {"successful", successful},
                                                       {"errors", errors},
                                                       {"total_duration", total},
                                                       {"average_per_domain", total / domains.size()}});
}

Status Manager::reconfigure(const Context& ctx) {
  Settings s = opts_.settings();
  bool on = enabled();
  if (on && s.Domains.empty()) {
    logger_.debug("ACME domains removed, disabling ACME");
    disable();
  } else if (on) {
    logger_.info("ACME domains updated", {{"domains", s.Domains}});
    triggerRenewal(false, ctx.stop);
  } else if (!s.Domains.empty()) {
    logger_.debug("ACME domains added, enabling ACME", {{"domains", s.Domains}});
    // The engine serves by now, so missing certificates are requested at once.
    return enable(ctx, true);
  } else {
    logger_.debug("ACME remains disabled");
  }
  return ok();
}

Status Manager::Maintain(std::stop_token stop) {
  Settings s = opts_.settings();
  auto waker = waker_;
  std::shared_ptr<events::Subscription> acmeSub, configSub, generalSub;
  if (opts_.bus) {
    auto sub = opts_.bus->Subscribe(std::string(events::kTopicACME), waker);
    if (!sub) return fail(wrap(sub.error(), "ACME subscribe to /acme"));
    acmeSub = *sub;
  }
  logger_.debug("starting ACME renewal loop", {{"domains", s.Domains}});
  if (opts_.bus) {
    auto sub = opts_.bus->Subscribe(std::string(events::kTopicConfig), waker);
    if (!sub) {
      logger_.error("failed to subscribe to event bus", {{"error", sub.error()}});
    } else {
      configSub = *sub;
    }
    // The bus publishes general events on "/events" only, so a request sent
    // as a general event is taken from there as well.
    if (auto general = opts_.bus->Subscribe(std::string(events::kTopicEvents), waker)) generalSub = *general;
  }
  auto nextTick = std::chrono::steady_clock::now() + opts_.renewalPeriod;
  triggerRenewal(true, stop);
  Context ctx{stop, std::nullopt};
  while (!stop.stop_requested()) {
    auto wait = nextTick - std::chrono::steady_clock::now();
    if (wait > Duration::zero()) waker->wait_for(stop, wait);
    if (stop.stop_requested()) break;
    if (std::chrono::steady_clock::now() >= nextTick) {
      nextTick += opts_.renewalPeriod;
      triggerRenewal(false, stop);
    }
    bool requested = updateRequested_.exchange(false);
    while (generalSub) {
      auto msg = generalSub->TryReceive();
      if (!msg) break;
      if (const events::Event* e = msg->event(); e && e->Type == events::kACMEForceUpdate) requested = true;
    }
    if (requested) triggerRenewal(false, stop);
    while (acmeSub) {
      auto msg = acmeSub->TryReceive();
      if (!msg) break;
      if (const events::Event* e = msg->event()) {
        if (e->Type == events::kACMEForceUpdate) {
          triggerRenewal(false, stop);
        } else {
          logger_.debug("ACME ignored an unrelated event from the event bus", {{"event", e->Type}});
        }
      } else {
        logger_.error("invalid event received from event bus", {{"event", msg->Topic}});
      }
    }
    while (configSub) {
      auto msg = configSub->TryReceive();
      if (!msg) break;
      auto change = msg->change();
      if (!change) {
        logger_.error("invalid event type received from config change bus",
                      {{"expected", "events.ChangeEvent"}, {"got", std::string(msg->Payload.type().name())}});
      } else if (*change == events::ChangeEvent::ACMEDomains) {
        logger_.debug("ACME configuration changed, reconfiguring");
        if (auto st = reconfigure(ctx); !st) logger_.error("failed to reconfigure ACME", {{"error", st.error()}});
      }
    }
  }
  return ok();
}

Result<std::string> Manager::GetCertificatePath(const std::string& domain) const {
  Settings s = opts_.settings();
  if (s.Domains.empty()) return fail(Error("ACME is not enabled"));
  std::string dir = path_join(s.WorkDir, "acme");
  for (const auto& key : cacheKeys(domain)) {
    std::string p = path_join(dir, key);
    if (path_exists(p)) return p;
  }
  return fail(errorf("certificate file does not exist for domain {}: {}", domain, path_join(dir, domain + "+rsa")));
}

Manager::Paths Manager::GetAllCertificatePaths() const {
  Paths out;
  auto domains = opts_.settings().Domains;
  if (domains.empty()) {
    out.status = fail(Error("ACME is not enabled"));
    return out;
  }
  std::vector<std::string> missing;
  for (const auto& d : domains) {
    auto p = GetCertificatePath(d);
    if (!p) {
      logger_.warn("certificate file does not exist for domain, skipping", {{"domain", d}, {"error", p.error()}});
      missing.push_back(d);
    } else {
      out.paths[d] = *p;
    }
  }
  if (!missing.empty()) out.status = fail(errorf("certificates not available for domains: {}", format_list(missing)));
  return out;
}

ChallengeServer::Handler Manager::GetHTTPHandler() const {
  auto c = client();
  if (!opts_.settings().Domains.empty() && c) {
    return [c](const std::string& host, const std::string& path) { return c->ServeHTTP01(host, path); };
  }
  return [](const std::string&, const std::string&) { return HTTPAnswer{404, "ACME is not enabled\n"}; };
}

Status Manager::Shutdown(const Context& ctx) {
  ChallengeServer* server;
  {
    std::shared_lock l(mu_);
    server = server_.get();
  }
  if (!server) return ok();
  logger_.debug("shutting down the ACME HTTP server");
  auto st = server->Shutdown(ctx);
  if (!st) logger_.error("failed to shutdown ACME HTTP server gracefully", {{"error", st.error()}});
  return st;
}

}  // namespace harbell::acme
