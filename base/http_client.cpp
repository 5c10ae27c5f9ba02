/*
 * Performs one blocking HTTP exchange per send() call, each on a curl easy handle of its own. The
 * request becomes curl options, then curl_easy_perform calls back into on_header, on_body and
 * on_progress, which share the Transfer on send()'s stack. A callback can only tell curl to go on
 * or stop; send() works out afterwards, from the Transfer, the curl code and the stop token, which
 * kind of error to return.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace harbell {
namespace {

struct Transfer {
  HttpResponse response;
  std::size_t limit = 0;
  bool too_large = false;
  bool in_final_headers = true;
  std::stop_token stop;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Checked before appending, so the stored body never outgrows the limit: with a limit of 4, a
  // first chunk of 10 bytes is refused whole. A body of exactly the limit passes.
  if (t->response.body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (starts_with(line, "HTTP/")) {
    // A new status line: an interim (1xx) or redirect response's headers are
    // dropped so only the final response's remain.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon. Returning n rather than 0 lets the transfer
  // go on.
  if (colon == std::string_view::npos) return n;
  t->response.headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Any value but 0 makes curl abort with CURLE_ABORTED_BY_CALLBACK. Curl also calls this while no
  // data flows, so a silent server can be given up on.
  return t->stop.stop_requested() ? 1 : 0;
}

long to_millis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // At least 1, since curl takes a total time-out of 0 as no limit at all.
  return ms < 1 ? 1 : static_cast<long>(ms);
}

class CurlClient : public HttpClient {
 public:
  CurlClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Result<HttpResponse> send(const HttpRequest& req, std::stop_token stop) override {
    std::string what = fmt::format("{} {}", req.method, url_for_display(req.url));
    if (stop.stop_requested()) return fail(Error(kCanceled, what + ": context canceled"));

    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail(what + ": cannot create transfer");
    CURL* h = curl.get();

    Transfer t;
    t.limit = req.max_response_bytes;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* list = nullptr;
    for (const auto& hd : req.headers) {
      // Curl reads "Name:" without a value as an order to drop that header; "Name;" sends it with
      // an empty value.
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      list = curl_slist_append(list, line.c_str());
    }
    // Never wait for "100 Continue": services here answer the body directly.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_millis(req.timeout));
    // Capped by the total: with the default 10 s to connect and a timeout of 200 ms, connecting
    // gets 200 ms.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(std::min(req.connect_timeout, req.timeout)));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (!req.use_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      // Not a custom method name: curl would then wait for the body that a HEAD response announces
      // but does not carry.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // Curl keeps this pointer without copying, so req.body must stay unchanged until the
        // transfer ends. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // Comes first because curl reports the refused chunk only as a general write error.
      if (t.too_large) {
        return fail(Error(kResponseTooLarge,
                          fmt::format("{}: response body larger than {} bytes", what, req.max_response_bytes)));
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) {
        return fail(Error(kCanceled, what + ": context canceled"));
      }
      // Curl may fail without filling errbuf, hence the generic text for the code as a fallback.
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Error(kTimeout, what + ": " + detail));
      return fail(what + ": " + detail);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = to_lower(name);
  for (const auto& h : headers) {
    if (to_lower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> default_http_client() {
  // Built on the first call, thread-safely, so curl's global set-up runs once for this client and
  // before its first transfer.
  static std::shared_ptr<HttpClient> client = std::make_shared<CurlClient>();
  return client;
}

std::string url_for_display(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  // A user name and password before the host are credentials too.
  auto scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.rfind('@', url.find('/', start));
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

}  // namespace harbell
