/*
 * Sends one API call as a POST and turns whatever comes back into a response or an error that
 * names the operation. call_api resolves the endpoint once, then builds, optionally signs and
 * sends a new request on each of up to three attempts. A failed reply goes through api_error_text,
 * whose text decides, together with the status, whether another attempt is worthwhile. The last
 * failure is kept across attempts, so the caller learns why the service refused.
 */
#include "src/aws/client.h"

#include <nlohmann/json.hpp>

#include "src/aws/xml.h"
#include "base/task_group.h"

namespace harbell::aws {
namespace {

// The service's error code and message from an XML or JSON error reply.
std::string api_error_text(const HttpResponse& resp) {
  std::string code;
  std::string message;
  std::string_view body = trim(resp.body);
  if (!body.empty() && body.front() == '<') {
    if (auto doc = XmlDocument::parse(body)) {
      XmlNode root = doc->root();
      // EC2: Response/Errors/Error; STS and other query APIs: ErrorResponse/Error.
      XmlNode err = root.child("Errors").child("Error");
      if (!err) err = root.child("Error");
      code = err.child_text("Code");
      message = err.child_text("Message");
    }
  } else if (!body.empty() && body.front() == '{') {
    // A body that does not parse leaves code and message empty, and the header below can still
    // supply the code.
    try {
      auto j = nlohmann::json::parse(body);
      if (j.contains("__type") && j["__type"].is_string()) code = j["__type"].get<std::string>();
      for (const char* k : {"message", "Message"}) {
        if (j.contains(k) && j[k].is_string()) message = j[k].get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
  }
  if (code.empty()) code = resp.header("x-amzn-ErrorType").value_or("");
  // "prefix#Code:http://..." forms carry the code between '#' and ':'.
  if (auto hash = code.find('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  if (code.empty() && message.empty()) return "";
  return message.empty() ? code : code + ": " + message;
}

// text begins with the error code, so the prefix also matches "ThrottlingException: Rate
// exceeded". The text is tested because throttling can arrive with status 400, which alone would
// not be retried.
bool retryable_status(int status, const std::string& text) {
  return status >= 500 || status == 429 || starts_with(text, "Throttling") ||
         starts_with(text, "RequestLimitExceeded");
}

std::string host_of(const std::string& url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += "&";
    out += uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  return out;
}

Result<HttpResponse> call_api(const AwsConfig& config, const ApiRequest& request, const Context& ctx) {
  auto endpoint = config.endpoint(request.service);
  if (!endpoint) return fail(wrap(endpoint.error(), request.operation));
  std::string url = *endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string host = host_of(url);
  url += "/";

  constexpr int kAttempts = 3;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto budget = ctx.budget(std::chrono::seconds(30));
    if (!budget) {
      // When time runs out between attempts, the failure of the previous attempt says more than
      // the spent budget does.
      if (attempt > 1) return fail(wrap(last, request.operation));
      return fail(Error(request.operation + ": " + budget.error().message(), budget.error()));
    }
    // Built anew each time: the previous attempt moved the headers and body away, and a signature
    // is tied to the time it was made.
    SignableRequest sreq;
    sreq.method = "POST";
    sreq.path = "/";
    sreq.headers.push_back({"Host", host});
    for (const auto& h : request.headers) sreq.headers.push_back(h);
    sreq.body = request.body;
    if (request.sign) {
      // Asked for on every attempt, so a retry can use refreshed credentials. A failure here ends
      // the call without a retry.
      auto creds = config.credentials->retrieve(ctx);
      if (!creds) return fail(wrapf(creds.error(), "{}: retrieve credentials", request.operation));
      sign(sreq, *creds, SigningScope{config.region, request.service}, std::chrono::system_clock::now());
    }
    HttpRequest hreq;
    hreq.method = "POST";
    hreq.url = url;
    hreq.headers = std::move(sreq.headers);
    hreq.body = std::move(sreq.body);
    hreq.timeout = *budget;
    auto resp = config.http->send(hreq, ctx.stop);
    if (!resp) {
      // Cancellation is final; other transport errors are kept in last and retried.
      if (is(resp.error(), kCanceled)) return fail(wrap(resp.error(), request.operation));
      last = resp.error();
    } else if (resp->status >= 200 && resp->status < 300) {
      return resp;
    } else {
      std::string text = api_error_text(*resp);
      last = text.empty() ? errorf("https response error StatusCode: {}", resp->status)
                          : errorf("https response error StatusCode: {}, api error {}", resp->status, text);
      if (!retryable_status(resp->status, text)) break;
    }
    if (attempt < kAttempts) {
      // Waits 200 ms after the first attempt and 400 ms after the second, with none after the
      // third. A true result ends the loop, and the last error is returned.
      if (sleep_for(ctx.stop, std::chrono::milliseconds(100 << attempt))) break;
    }
  }
  return fail(wrap(last, request.operation));
}

}  // namespace harbell::aws
