// The ecosystem handler interface. The firewall engine knows no package
// format: which paths name a package or a version, which responses are
// manifests, how a manifest is filtered and what a refusal looks like to an
// ecosystem's clients is each handler's business. A handler implements
// Transformer and, where it offers more, any of the one-method capability
// interfaces below, which the engine asks for through handler_cast.
//
// Threads: one handler object serves every request of its package type, on
// many request threads at once, for the firewall's whole life. Every method
// may be called concurrently with any other and must be safe for that; a
// cache a handler keeps is its own to guard. Requests are served on the HTTP
// server's worker threads, so a method may block (on the upstream, on a
// lock), but each blocked call holds up its own request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/model/rule.h"
#include "base/http/server.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// The upstream answer a manifest rewrite sees. Request is the upstream
// request, its path with PathPrefix removed when one is set.
struct UpstreamResponse {
  int Status = 200;
  http::Headers Headers;
  http::Request Request;
};

class Transformer;
class CachingTransformer;
class DownloadLinkRewriter;
class MethodAware;
class PackageDownloadTransformer;
class PublishTimeResolver;
class VersionPublishTime;
class QualifyingTransformer;
class ReloadAware;
class PathGuard;
class RepositoryPathReader;
class AmbiguousFileReader;
class TrustUser;
class RequestReader;

// The capabilities a handler offers, worked out once for a handler whose
// construction has ended (RecordCapabilities): a request asks for several,
// and each dynamic_cast walked the handler's whole class tree (all of it
// for a capability the handler lacks).
struct HandlerCapabilities {
  std::tuple<const CachingTransformer*, const DownloadLinkRewriter*, const MethodAware*,
             const PackageDownloadTransformer*, const PublishTimeResolver*, const VersionPublishTime*,
             const QualifyingTransformer*, const ReloadAware*, const PathGuard*, const RepositoryPathReader*,
             const AmbiguousFileReader*, const TrustUser*, const RequestReader*>
      offered{};

  // Whether C is one of the capabilities recorded.
  template <class C>
  static constexpr bool records = []<class... T>(std::tuple<T...>*) {
    return (std::is_same_v<const C*, T> || ...);
  }(static_cast<decltype(offered)*>(nullptr));

  // What the handler's whole object offers.
  static HandlerCapabilities Of(const Transformer& t);
  template <class C>
  const C* get() const {
    return std::get<const C*>(offered);
  }
};

class Transformer {
 public:
  Transformer() = default;
  // A copy is another handler: its capabilities are its own to record.
  Transformer(const Transformer&) noexcept {}
  Transformer& operator=(const Transformer&) noexcept { return *this; }
  virtual ~Transformer() = default;

  // Works out what this handler offers, once; handler_cast answers from it
  // from then on. For a handler whose construction has ended (the engine
  // records every handler it holds before it serves): while one runs as the
  // base of a larger class, its capabilities are not yet those of the whole
  // object. Safe to call from several threads.
  void RecordCapabilities() const {
    std::call_once(capabilitiesOnce_, [this] {
      capabilities_ = HandlerCapabilities::Of(*this);
      capabilitiesKnown_.store(true, std::memory_order_release);
    });
  }
  // The recorded capabilities, or null before RecordCapabilities.
  const HandlerCapabilities* Capabilities() const {
    return capabilitiesKnown_.load(std::memory_order_acquire) ? &capabilities_ : nullptr;
  }

  // Whether the request names one version of a package (an artifact).
  // Called by the artifact preflight once the package preflight let the
  // request through (never for a file fetched by its repository path), and
  // by the repository-path look-ups for handlers without
  // RepositoryPathReader, with a made-up GET request whose path is the file
  // path and whose header set is empty. Pure: no I/O.
  virtual std::optional<PackageRef> ExtractArtifactInfo(const http::Request& request) const = 0;

  // Whether the request concerns a whole package (all its versions); the
  // version of the answer is unused. Called by the package preflight on
  // every request with a handler that is not a repository-path fetch, and
  // on a copy of the upstream request (path with PathPrefix removed again)
  // when a manifest must be refused as unverifiable. Pure: no I/O.
  virtual std::optional<PackageRef> ExtractPackageInfo(const http::Request& request) const = 0;

  // True makes the request a listing: its response goes through
  // TransformManifest, conditional and range headers are dropped and gzip
  // is asked for. Called once per proxied request before any preflight, on
  // the request whose repository-manager prefix was already moved into
  // PathPrefix; not called for a repository-path fetch. Pure: no I/O.
  virtual bool IsTransformResponse(const http::Request& request) const = 0;

  // May change the outbound request (path, query, headers such as Accept)
  // and the live context: the proxy reads RemoteURL and PathPrefix only
  // afterwards. Called after the preflights let the request through and
  // before the cache check and the upstream call, only for requests not
  // fetched by a repository path; ctx.reading holds the preflight's reading
  // of the request. Should not block.
  virtual void ModifyRequest(http::Request& request, FirewallRequestContext& ctx) const = 0;

  // Rewrites a listing's 200 answer. body is complete and decompressed (at
  // most MaxManifestSize bytes); ctx is a copy whose Evaluation (and
  // IntegrityEvaluation) take the handler's decisions. Returns the body to
  // send, uncompressed; may set response.Status to 403 to refuse the whole
  // manifest (the engine adds the blocking rule's headers). Called by the
  // response stage; may block on upstream look-ups the handler makes.
  virtual std::string TransformManifest(std::string body, UpstreamResponse& response,
                                        FirewallRequestContext& ctx) const = 0;

  // Writes the ecosystem's own refusal of a request refused before it went
  // upstream. w is a buffer whose header set already holds FW-Rule-ID and
  // FW-Ruleset-ID when the rule's action is deny; the handler sets its
  // headers, its status (the first one written counts; body bytes without a
  // status mean 200) and its body. rule refused the version, or is in force
  // for it when a publish time was rejected; it may be the default rule.
  // Called on the request's thread; should not block.
  virtual void WritePreflightDeny(http::ResponseWriter& w, const http::Request& request, const model::Rule& rule,
                                  const log::Logger& logger) const = 0;

  // Whether a request that none of the methods above reads is one the
  // ecosystem's clients need that is neither a package document nor a
  // package file (the registry's root, its service discovery, its signing
  // keys, the list of every name). On a route that guards the ecosystem the
  // standalone request guard passes such a request unjudged and refuses
  // every other one it cannot identify, whether or not the handler also
  // guards the paths it does not read (PathGuard). Asked on the path the handler reads
  // (repository-manager prefix removed). Pure. By default none is.
  virtual bool NamesNoPackage(const http::Request& request) const {
    (void)request;
    return false;
  }

 private:
  mutable std::once_flag capabilitiesOnce_;
  mutable HandlerCapabilities capabilities_;
  mutable std::atomic<bool> capabilitiesKnown_{false};
};

using TransformerPtr = std::shared_ptr<Transformer>;

// Without it every request goes upstream.
class CachingTransformer {
 public:
  virtual ~CachingTransformer() = default;
  // A complete answer without the upstream, or nothing. Asked only in mode
  // "normal" with PreserveManifest off, after the preflights (and
  // ModifyRequest), before the upstream call. On an answer the handler has
  // already recorded in ctx.Evaluation the decisions it reflects (a
  // replayed digest, or the request marked blocked).
  virtual std::optional<CachedResponse> TryServeFromCache(const http::Request& request,
                                                          FirewallRequestContext& ctx) const = 0;
};

// A marker: in report mode the handler's manifests are still rewritten
// (its download links point at the firewall); without it they pass unchanged.
class DownloadLinkRewriter {
 public:
  virtual ~DownloadLinkRewriter() = default;
  virtual void RewritesDownloadLinks() const = 0;
};

// Without it only GET and HEAD are accepted.
class MethodAware {
 public:
  virtual ~MethodAware() = default;
  // Asked for every request whose method is neither GET nor HEAD; false
  // answers 405. Pure.
  virtual bool AllowsMethod(std::string_view method) const = 0;
};

// Without it package-level requests are never downloads.
class PackageDownloadTransformer {
 public:
  virtual ~PackageDownloadTransformer() = default;
  // Asked by the package preflight when ExtractPackageInfo answered; true
  // records the request as a download of the whole package. Pure.
  virtual bool IsPackageDownload(const http::Request& request) const = 0;
};

// A publish time a handler reads for a download.
struct PublishTimeAnswer {
  std::chrono::system_clock::time_point Time;
  bool Known = false;
  // Set when the time is that of another reading of the file (see
  // AmbiguousFileReader) than the one ExtractArtifactInfo reads: that
  // reading's own window is the one the time is held against.
  std::optional<PackageRef> Reading = std::nullopt;
};

// Without it there is no quarantine check at download time.
class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // Asked by the artifact preflight in mode "normal" once the version was
  // not denied (not for a repository-path fetch). An error refuses the
  // request (its reason from the ErrUnsigned/Tampered/ExpiredArtifactURL it
  // wraps); a known time inside the quarantine window refuses it as
  // quarantined; unknown lets it through. A handler whose file names are
  // ambiguous dates each reading that has a window, and answers the first
  // one its window holds back (Reading set when it is not the first
  // reading). May block on an upstream look-up.
  virtual Result<PublishTimeAnswer> PublishTime(const http::Request& request, FirewallRequestContext& ctx) const = 0;
};

// A download named by its version rather than by its file, as the cache
// engine names one to the evaluation API: the registry's remote stands in
// for the request the file would have come in. Such a look-up carries
// nothing of the client's: the engine alone knows whether the remote gets
// the client's credentials.
struct VersionDownload {
  PackageRef Package;
  // The remote's path (no trailing "/"); ctx.RemoteURL is the remote.
  std::string RemotePath;
};

// How far a VersionPublishTime call may go for an answer.
enum class DateLookup {
  kHeld,   // only what the handler's resolver holds: ErrPublishTimeNotHeld when that is not enough
  kFetch,  // as PublishTime: the resolver may ask upstream
};

// Without it a download judged by version through the evaluation API is
// judged by rules only.
class VersionPublishTime {
 public:
  virtual ~VersionPublishTime() = default;
  // The check PublishTime makes for a download's file, for a version: the
  // same window test, resolver and refusal of a version that cannot be
  // dated inside a window. Asked in mode "normal" once the version was not
  // denied; ctx carries the evaluation, the registry and its remote.
  virtual Result<PublishTimeAnswer> PublishTimeOf(const VersionDownload& download, FirewallRequestContext& ctx,
                                                  DateLookup lookup) const = 0;
};

// Without it versions are evaluated without qualifiers.
class QualifyingTransformer {
 public:
  virtual ~QualifyingTransformer() = default;
  // Package-URL qualifiers (key, value) of the artifact, asked by the
  // artifact preflight after ExtractArtifactInfo. Pure.
  virtual std::vector<std::pair<std::string, std::string>> ExtractArtifactQualifiers(
      const http::Request& request) const = 0;
};

// Without it nothing is dropped on reconfiguration.
class ReloadAware {
 public:
  virtual ~ReloadAware() = default;
  // Called by live reconfiguration when what handlers keep between requests
  // is no longer valid (among others when preserve_order changes): drop the
  // caches of processed manifests. Runs on the reconfiguring thread while
  // requests continue.
  virtual void OnRulesetReload() const = 0;
};

// Without it a request neither extraction recognises goes upstream as it is.
class PathGuard {
 public:
  virtual ~PathGuard() = default;
  // Asked by the preflight, after the package and artifact preflights let
  // the request through, only on a request with a handler that is not a
  // repository-path fetch: true refuses it (403, audited as blocked) before
  // it goes upstream, as a path that may name a package file in a shape the
  // handler cannot read. Pure.
  virtual bool RefusesUnrecognisedPath(const http::Request& request) const = 0;
};

// Without it ExtractArtifactInfo is asked with a made-up request.
class RepositoryPathReader {
 public:
  virtual ~RepositoryPathReader() = default;
  // The package version a repository file (such as /a/b-1.0.tar.gz) is.
  // Asked by the repository-path look-ups. Pure.
  virtual std::optional<PackageRef> ReadRepositoryPath(std::string_view file) const = 0;
};

// Without it a download is the one version ExtractArtifactInfo or
// ReadRepositoryPath reads.
class AmbiguousFileReader {
 public:
  virtual ~AmbiguousFileReader() = default;
  // The other versions a download's file may be besides the one
  // ExtractArtifactInfo (for a request) or ReadRepositoryPath (for a
  // repository file) reads, where its name splits into a package name and a
  // version in more than one place: the preflight refuses the download when
  // a rule refuses any of them. Pure.
  virtual std::vector<PackageRef> OtherArtifactReadings(const http::Request& request) const = 0;
  virtual std::vector<PackageRef> OtherRepositoryPathReadings(std::string_view file) const = 0;
};

// Without it each answer of RequestReading is asked of its own method, when
// it is first needed.
class RequestReader {
 public:
  virtual ~RequestReader() = default;
  // Every answer of RequestReading for the request, each as its own method
  // gives it (ExtractPackageInfo, ExtractArtifactInfo, IsTransformResponse,
  // PathGuard's RefusesUnrecognisedPath, NamesNoPackage), from one reading
  // of it: a download is asked each of them about one path. Pure.
  virtual RequestReading ReadRequest(const http::Request& request) const = 0;
};

// The current trust material, or null before any is known.
using TrustGetter = std::function<std::shared_ptr<const Material>()>;

// What UseTrust answers: the handler to register instead, what it asks of
// the trust, and whether it asks at all (false: Use is ignored).
struct TrustAnswer {
  TransformerPtr Handler;
  TrustUse Use;
  bool Asks = false;
};

// Without it the handler gets no signing keys.
class TrustUser {
 public:
  virtual ~TrustUser() = default;
  // Asked once per handler while the firewall is built, on the building
  // thread; the answer's handler replaces this one under the same package
  // type. An error fails the construction.
  virtual Result<TrustAnswer> UseTrust(const FirewallConfig& config, TrustGetter trust) const = 0;
};

// The capability C of a handler, or null when it does not offer it: what
// RecordCapabilities recorded, else (a handler the engine does not hold, or
// one still being built, or a C that is no capability recorded, such as a
// handler's own class) what its object offers now.
template <class C>
const C* handler_cast(const Transformer* t) {
  if (t == nullptr) return nullptr;
  if constexpr (HandlerCapabilities::records<C>) {
    if (const HandlerCapabilities* caps = t->Capabilities()) return caps->get<C>();
  }
  return dynamic_cast<const C*>(t);
}

inline HandlerCapabilities HandlerCapabilities::Of(const Transformer& t) {
  HandlerCapabilities c;
  std::apply([&](auto&... cap) { ((cap = dynamic_cast<std::remove_reference_t<decltype(cap)>>(&t)), ...); },
             c.offered);
  return c;
}

}  // namespace harbell::sentrel::firewall
