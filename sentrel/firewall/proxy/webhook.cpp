#include "sentrel/firewall/proxy/webhook.h"

#include <atomic>
#include <cctype>
#include <chrono>

#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/http/message.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {

namespace {

// The whole exchange, redirects included, fits in this.
constexpr auto kWebhookTimeout = std::chrono::seconds(10);
// The answer is not read; this only bounds what the client buffers.
constexpr std::size_t kWebhookMaxResponse = 1 << 20;

std::atomic<std::shared_ptr<HttpClient>> gTransport;

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    upper = c == '-';
  }
  return out;
}

std::string webhookURLForLog(std::string_view url) {
  auto sep = url.find("://");
  std::size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  // The user information ends at the last "@" before the path, so that a
  // password holding an unescaped "?" or "#" is not cut in two and half
  // shown.
  std::string_view authority = url.substr(from, url.find('/', from) - from);
  std::string out(url.substr(0, from));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    auto secret = user.find_first_of(":?#");
    std::string_view name = user.substr(0, secret);
    std::optional<std::string_view> password;
    if (secret != std::string_view::npos) password = user.substr(secret + 1);
    // A token given as the user name (alone, or beside an empty or
    // placeholder password) is as secret as a password.
    out.append(secret_user_name(name, password) ? "xxxxx" : std::string(name));
    if (password) out.append(":xxxxx");
    out.push_back('@');
    from += at + 1;
  }
  auto cut = url.find_first_of("?#", from);
  out.append(url.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from));
  return out;
}

void setWebhookTransport(std::shared_ptr<HttpClient> transport) { gTransport.store(std::move(transport)); }

void firewallProxy::sendWebhook(std::stop_token stop) const {
  proxySettingsPtr s = settings();
  const FirewallWebhookConfig& hook = s->Webhook;
  if (hook.URL.empty()) return;
  std::string shownURL = webhookURLForLog(hook.URL);

  HttpRequest req;
  req.method = hook.Method.empty() ? "GET" : hook.Method;
  const std::string method = req.method;
  req.url = hook.URL;
  req.timeout = kWebhookTimeout;
  req.max_response_bytes = kWebhookMaxResponse;
  if (!validMethod(req.method)) {
    logger.error("could not create the webhook request",
                 {{"url", shownURL}, {"err", fmt::format("net/http: invalid method {}", quote(req.method))}});
    return;
  }
  // Error texts quote the URL they fail on: they are logged with the
  // shown form in its place.
  auto scrub = [&](std::string msg) {
    for (const auto& [raw, shown] : {std::pair{quote(hook.URL), quote(shownURL)}, std::pair{hook.URL, shownURL}}) {
      for (auto at = msg.find(raw); at != std::string::npos; at = msg.find(raw, at + shown.size())) {
        msg.replace(at, raw.size(), shown);
      }
    }
    return redact_urls_in(msg);
  };
  if (auto u = http::parse_url(hook.URL); !u) {
    logger.error("could not create the webhook request", {{"url", shownURL}, {"err", scrub(u.error().message())}});
    return;
  }
  for (const auto& [name, value] : hook.Headers) {
    std::string key = canonicalHeaderKey(name);
    if (key.empty() || !validMethod(key) || !validHeaderValue(value)) {
      logger.error("could not create the webhook request",
                   {{"url", shownURL}, {"err", fmt::format("invalid header {}", quote(key))}});
      return;
    }
    std::erase_if(req.headers, [&](const HttpHeader& h) { return http::iequals(h.name, key); });
    req.headers.push_back({key, value});
  }

  // Configured headers often carry a purge secret: a redirect to another
  // origin gets none of them, and every hop shares one deadline.
  auto deadline = std::chrono::steady_clock::now() + kWebhookTimeout;
  upstreamhttp::Client client;
  client.transport = gTransport.load();
  if (!client.transport) client.transport = default_http_client();
  client.check_redirect = [deadline](HttpRequest& next, const std::vector<HttpRequest>& via) -> Status {
    HB_TRY(upstreamhttp::KeepCredentialsOnOrigin(next, via));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return fail(Error(kTimeout, "webhook deadline exceeded while following redirects"));
    next.timeout = std::chrono::duration_cast<Duration>(left);
    return ok();
  };

  auto resp = upstreamhttp::Do(client, std::move(req), stop);
  if (!resp) {
    logger.error("could not send the webhook", {{"url", shownURL}, {"err", scrub(resp.error().message())}});
    return;
  }
  // Each send purges cached documents, so it is worth a line at info: what
  // went where, how many cache tags it named, and what the target said.
  size_t tags = 0;
  for (const auto& [name, value] : hook.Headers) {
    if (!http::iequals(name, "Cache-Tags")) continue;
    for (size_t i = 0; i < value.size();) {
      size_t end = value.find_first_of(", ", i);
      if (end == std::string::npos) end = value.size();
      if (end > i) ++tags;
      i = end + 1;
    }
  }
  log::Attrs attrs = {{"url", shownURL}, {"method", method}, {"tags", tags}, {"status", resp->status}};
  if (resp->status >= 200 && resp->status <= 299) {
    logger.info("webhook sent", attrs);
  } else {
    logger.warn("webhook refused", attrs);
  }
}

}  // namespace harbell::sentrel::firewall
