// Policies shared by every place where the firewall and its handlers talk to
// upstream registries outside the proxied request path: a process-wide
// override of the transport, and the redirect rule that keeps the first
// request's headers (credentials among them) on the origin they were meant
// for. Every function here may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace harbell::sentrel::upstreamhttp {

// Decides whether to follow a redirect: next is the request about to be
// sent (it starts with the first request's headers and may be changed), via
// the requests made so far, oldest first. An error stops the chain.
using RedirectRule = std::function<Status(HttpRequest& next, const std::vector<HttpRequest>& via)>;

// A client: a transport (null: the process's default) and a redirect rule
// (null: at most 10 redirects, and Authorization and Cookie headers dropped
// when the host changes or the chain falls from https to http).
struct Client {
  std::shared_ptr<HttpClient> transport;
  RedirectRule check_redirect;
};

// Installs a process-wide transport that Do uses instead of each client's
// own, and returns a function that removes it again, unless another Set has
// replaced it since.
std::function<void()> Set(std::shared_ptr<HttpClient> transport);

// Sends the request through the client (or the installed override), following
// redirects (301, 302, 303 turn into GET without a body; 307 and 308 repeat
// the method and body) as the client's rule allows. The caller's client is
// never changed.
Result<HttpResponse> Do(const Client& client, HttpRequest request, std::stop_token stop = {});

// The redirect rule: stops with "stopped after 10 redirects" once ten requests
// were made; when next leaves the first request's origin, removes every
// header the first request carried.
Status KeepCredentialsOnOrigin(HttpRequest& next, const std::vector<HttpRequest>& via);

// "scheme://host:port", lower-cased, with the scheme's default port (80 for
// http, 443 for https, empty otherwise) when the URL names none.
std::string Origin(std::string_view url);

// Resolves a Location value against the URL it answered; empty on failure.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace harbell::sentrel::upstreamhttp
