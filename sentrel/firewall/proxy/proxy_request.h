// The request path of the proxy listener: what happens to one request from
// its arrival until it goes upstream, and the answers the firewall gives
// instead when it must not (a refusal in the ecosystem's own format, 400,
// 403, 405, 502, 503). The methods of firewallProxy it defines
// (proxyRequest, proxy, proxyError) are declared with the proxy core; this
// header holds the pieces of the path that stand on their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/firewall/handler/transformer.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/message.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {

class firewallProxy;

// The answer a handler writes a refusal into, so that the audit entry can
// carry its status before anything is sent. The first status written counts;
// body bytes written while no status was set make it 200. Touched by one
// request's thread only.
class bufferedResponse : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void write_header(int status) override;
  Status write(std::string_view data) override;
  Status flush() override { return ok(); }
  void abort() override {}
  bool header_written() const override { return status_ != 0; }
  // 0 until a status was written.
  int status() const override { return status_; }
  const std::string& body() const { return body_; }

  // Copies each header into w (replacing values of the same name), writes
  // the status (200 when none was written) and the body.
  Status sendTo(http::ResponseWriter& w) const;

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

// GET and HEAD always; any other method only when the handler is
// MethodAware and allows it. No handler: GET and HEAD only.
bool methodAllowed(const Transformer* handler, std::string_view method);

// The audit block reason of an error a PublishTime answered: "unsigned_url",
// "tampered_url", "expired_url" (found through any wrapping, in that order),
// else "invalid_publish_time".
std::string publishTimeBlockReason(const Error& err);

// The registries an integrated request may name, and the upstream origins
// (scheme, host and port) each may be forwarded to. The cache engine names
// both in request headers; any local process can send such headers, so the
// proxy forwards only to what the configuration lists. Immutable once built.
class integratedRemotes {
 public:
  // One entry per registry of the configuration; several entries of one
  // name list that registry's several remotes. Entries without a name or
  // with a remote_url that is not an absolute http(s) URL allow nothing.
  static std::shared_ptr<const integratedRemotes> From(const std::vector<RegistryConfig>& registries);

  // Refuses a registry the list does not have, or a remote URL whose origin
  // is not one of that registry's.
  Status check(std::string_view registry, std::string_view remoteURL) const;
  bool empty() const { return origins_.empty(); }
  // The registry's remote URLs as configured (trimmed), in order; none for
  // a registry the list does not have.
  std::vector<std::string> remotes(std::string_view registry) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> origins_;
  std::map<std::string, std::vector<std::string>, std::less<>> remotes_;
};

// "scheme://host:port" of an absolute http(s) URL, the scheme and host in
// lower case and the port always written; an error for anything else.
Result<std::string> urlOrigin(std::string_view url);

// Sets the scheme, host and port of into to those http::parse_url reads in
// the remote URL (nothing else of into changes), or refuses the URL exactly
// where parse_url refuses it, with its error (into is then unchanged).
Status readRemoteOrigin(std::string_view url, http::Url& into);

// The request path's handling of a cached answer, and of refusals written
// by the handler before anything was fetched. A true result means the answer
// has been written.
bool servedFromCache(firewallProxy& fp, http::ResponseWriter& w, const http::Request& r, FirewallRequestContext& ctx,
                     const Transformer* handler);
void refusePreflight(firewallProxy& fp, http::ResponseWriter& w, const http::Request& r, FirewallRequestContext& ctx,
                     const Transformer* handler, const model::RulePtr& rule);

// A request on a route the firewall guards that it cannot identify, kept
// out like a denied package and recorded as one is (kind "request", block
// reason "unrecognised_request": no rule decided it, the request could not
// be read); refuse writes the refusal. In report mode it is recorded as what
// would have been refused, and passed, unless the audit log cannot record
// it (503). True when the request was answered.
bool refuseUnrecognised(firewallProxy& fp, http::ResponseWriter& w, const std::string& registry,
                        const PolicyPtr& policy, const std::shared_ptr<const clientCredential>& credential,
                        const std::function<void(http::ResponseWriter&)>& refuse);

// A request's context attached to its upstream exchange while the reverse
// proxy runs it: the response stage and the error handler take it back and
// record in it the response's decisions and audit entry. It refers to the
// caller's context, which must outlive the attachment; the caller reads
// nothing of it after the exchange but its package type, which neither
// changes. A copy per request (once to attach it, once in the response
// stage) cost a dozen allocations on every download. A request is handled
// on one thread from start to end, so the attachment is the thread's;
// scopes nest.
class attachedContext {
 public:
  // Takes the URL over: a URL passed by value was moved twice.
  attachedContext(FirewallRequestContext& ctx, http::Url&& upstream);
  ~attachedContext();
  attachedContext(const attachedContext&) = delete;
  attachedContext& operator=(const attachedContext&) = delete;

  // The attachment of the exchange this thread runs, or null.
  static const attachedContext* current();
  FirewallRequestContext& context() const { return ctx_; }
  // Where the request goes upstream.
  const http::Url& upstream() const { return upstream_; }
  // Its text, for logs (not redacted here); written when asked, since
  // only a failed exchange asks.
  std::string upstreamURL() const { return upstream_.text(); }

 private:
  FirewallRequestContext& ctx_;
  http::Url upstream_;
  const attachedContext* previous_;
};

// The reverse proxy's director: points the outbound request at the
// upstream URL of the exchange this thread runs. Without one the URL stays
// empty and the exchange fails.
void directUpstream(http::Request& in, http::ClientRequest& out);

}  // namespace harbell::sentrel::firewall
