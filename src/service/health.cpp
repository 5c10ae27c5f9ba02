/*
 * Probes one URL with libcurl and turns the outcome into a Status; only the response left after
 * redirects counts, and only its numeric code decides. While the transfer runs, curl calls back
 * into this code: the header callback leaves the latest status line in an Exchange owned by the
 * caller's frame, and the body callback discards the bytes. The kept status line merely words the
 * error afterwards. Handle, Exchange and error buffer belong to one call, so calls share nothing
 * but the one-time library setup.
 */
#include "src/service/health.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.h"

namespace harbell::service {

namespace {

// The reason phrase when the final response carried none (HTTP/2).
std::string standardReason(long code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Exchange {
  std::string statusLine;  // of the latest response
};

// Runs once per header line, for each response of a redirect chain, so a later status line
// replaces an earlier one. The data has no terminating null, hence the view with a length.
// Returning anything but size * n makes curl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (starts_with(line, "HTTP/")) ex->statusLine = std::string(trim(line));
  return size * n;
}

// Claims the whole body as consumed; without a write callback curl would print it to standard
// output.
size_t onBody(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

Status checkHealth(const std::string& url) {
  // Global setup must be complete before a handle is made, so concurrent first calls wait here for
  // it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(errorf("client.Get: Get {}: cannot create an HTTP client", quote(url)));
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Together with the empty proxy below, this keeps proxy environment variables from rerouting the
  // probe.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 4000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // curl can fail without filling the buffer; the generic text for the code is used then.
    std::string why = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    return fail(errorf("client.Get: Get {}: {}", quote(url), why));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code == 200) return ok();
  // "HTTP/1.1 503 Service Unavailable" -> "503 Service Unavailable"
  std::string status = fmt::format("{} {}", code, standardReason(code));
  // "HTTP/2 503" leaves just "503" here, without a blank, so the text built from the table stays.
  auto sp = ex.statusLine.find(' ');
  if (sp != std::string::npos) {
    std::string rest(trim(std::string_view(ex.statusLine).substr(sp + 1)));
    if (rest.find(' ') != std::string::npos) status = rest;
  }
  // A code without a known phrase gives "418 "; the trim drops that blank.
  return fail(errorf("{} answered {}", url, std::string(trim(status))));
}

}  // namespace harbell::service
