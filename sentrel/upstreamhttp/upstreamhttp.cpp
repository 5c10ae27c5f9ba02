/*
 * Sends requests over a chosen transport and follows redirects itself, so that a rule can change
 * or refuse each hop. Do picks the transport once, then loops: send, resolve the Location through
 * libcurl's URL API, rebuild the next request from the first one, ask the rule. Both rules compare
 * next with via.front(), so via must not be empty when they run. The override is the one piece of
 * state shared between calls, and it is swapped atomically.
 */
#include "sentrel/upstreamhttp/upstreamhttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>

#include "base/format.h"

namespace harbell::sentrel::upstreamhttp {
namespace {

// Gives each Set call an object of its own, so its remover can recognise its installation even
// when the same transport is installed twice.
struct Lookup {
  std::shared_ptr<HttpClient> rt;
};

std::atomic<std::shared_ptr<Lookup>> g_override;

struct Url {
  std::string scheme, host, port;
  bool ok = false;
};

Url parse(std::string_view url) {
  Url out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) out.scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) out.host = part;
    curl_free(part);
    part = nullptr;
    // Without a default-port flag libcurl reports a port only if the URL names one; otherwise port
    // stays empty and Origin fills it in.
    if (curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) out.port = part;
    curl_free(part);
    out.ok = true;
  }
  curl_url_cleanup(u);
  return out;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Without a rule of the client's own: a bounded chain, and the usual
// credential headers kept off other hosts and off plain http once the chain
// began on https (they would cross the network in clear).
Status default_rule(HttpRequest& next, const std::vector<HttpRequest>& via) {
  if (via.size() >= 10) return fail(Error("stopped after 10 redirects"));
  auto plain = [](const std::string& url) { return to_lower(parse(url).scheme) == "http"; };
  // One https request anywhere in the chain is enough: http, https, http drops the headers on the
  // last hop too.
  bool downgraded = plain(next.url) && std::any_of(via.begin(), via.end(), [&](const HttpRequest& r) { return !plain(r.url); });
  if (downgraded || to_lower(parse(next.url).host) != to_lower(parse(via.front().url).host)) {
    std::erase_if(next.headers, [](const HttpHeader& h) {
      std::string n = to_lower(h.name);
      return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2" ||
             n == "proxy-authorization";
    });
  }
  return ok();
}

}  // namespace

std::string Origin(std::string_view url) {
  Url u = parse(url);
  std::string scheme = to_lower(u.scheme);
  std::string port = u.port;
  if (port.empty()) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  return scheme + "://" + to_lower(u.host) + ":" + port;
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string b(base), r(ref), out;
  if (curl_url_set(u, CURLUPART_URL, b.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

std::function<void()> Set(std::shared_ptr<HttpClient> transport) {
  auto mine = std::make_shared<Lookup>(Lookup{std::move(transport)});
  g_override.store(mine);
  return [mine] {
    // A failed exchange overwrites expected, hence the copy. A second call finds another pointer
    // or null and changes nothing.
    std::shared_ptr<Lookup> expected = mine;
    g_override.compare_exchange_strong(expected, nullptr);
  };
}

Status KeepCredentialsOnOrigin(HttpRequest& next, const std::vector<HttpRequest>& via) {
  if (via.size() >= 10) return fail(Error("stopped after 10 redirects"));
  const HttpRequest& first = via.front();
  if (Origin(next.url) != Origin(first.url)) {
    std::erase_if(next.headers, [&](const HttpHeader& h) {
      std::string n = to_lower(h.name);
      for (const auto& f : first.headers)
        if (to_lower(f.name) == n) return true;
      return false;
    });
  }
  return ok();
}

Result<HttpResponse> Do(const Client& client, HttpRequest request, std::stop_token stop) {
  // Read once, so a whole redirect chain uses one transport, kept alive by rt even if the override
  // is removed meanwhile.
  std::shared_ptr<Lookup> over = g_override.load();
  std::shared_ptr<HttpClient> rt = over ? over->rt : client.transport;
  if (!rt) rt = default_http_client();
  const RedirectRule& rule = client.check_redirect ? client.check_redirect : RedirectRule(default_rule);
  std::vector<HttpRequest> via;
  HttpRequest cur = std::move(request);
  for (;;) {
    HB_ASSIGN_OR_RETURN(HttpResponse resp, rt->send(cur, stop));
    auto location = resp.header("Location");
    if (!is_redirect(resp.status) || !location || location->empty()) return resp;
    std::string target = ResolveReference(cur.url, *location);
    if (target.empty()) return fail(errorf("{} {}: invalid redirect location", cur.method, url_for_display(cur.url)));
    via.push_back(cur);
    // Each redirected request starts with the first request's headers.
    HttpRequest next = via.front();
    next.url = target;
    if (resp.status == 301 || resp.status == 302 || resp.status == 303) {
      if (cur.method != "GET" && cur.method != "HEAD") {
        next.method = "GET";
        next.body.clear();
      } else {
        next.method = cur.method;
      }
    } else {
      // Taken from cur, not from the first request: after POST, 303, 307 cur is already a GET with
      // an empty body, and must stay so.
      next.method = cur.method;
      next.body = cur.body;
    }
    auto st = rule(next, via);
    if (!st) return fail(errorf("{} {}: {}", cur.method, url_for_display(target), st.error().message()));
    cur = std::move(next);
  }
}

}  // namespace harbell::sentrel::upstreamhttp
