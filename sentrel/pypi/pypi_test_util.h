// Fixtures of the handler tests: a policy over a small ruleset, request
// contexts and upstream responses.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/trust/tuf.h"

namespace harbell::sentrel::pypi::testing {

// Builds the inputs a page rewrite test needs: a policy, a request context holding it, and an
// upstream response to rewrite. A test passes the result of policy() to context(), runs the
// rewrite, then reads the log lines back through capture(). The rules give versions 1.1 to 1.4 of
// demo one outcome each, so their equal priorities never compete. The response path names the same
// project.
inline const std::string kRules = R"(id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    match:
      - purl: pkg:pypi/demo@1.1
  - id: hide-review
    priority: 5
    action: hide
    reason: under review
    match:
      - purl: pkg:pypi/demo@1.2
  - id: hide-silent
    priority: 5
    action: hide
    match:
      - purl: pkg:pypi/demo@1.4
  - id: young
    priority: 5
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:pypi/demo@1.3
)";

// With "report", the reference JSON rewrite also evaluates versions that are not valid PEP 440,
// which it otherwise drops.
inline firewall::PolicyPtr policy(const std::string& mode = "normal") {
  firewall::testing::PolicyOptions o;
  o.mode = mode;
  return firewall::testing::policyOf({kRules}, o);
}

inline firewall::FirewallRequestContext context(firewall::PolicyPtr p) {
  firewall::FirewallRequestContext ctx;
  ctx.Logger = log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kDebug));
  ctx.Evaluation = firewall::Evaluation::New(std::move(p), "listing", "reg");
  ctx.JSONCodec = &jsoncodec::Jsonmap();
  ctx.PackageType = "pypi";
  ctx.RegistryName = "reg";
  ctx.BaseURL = "http://fw.local:8080/base";
  ctx.RemoteURL = "https://upstream.example/";
  ctx.TransformResponse = true;
  return ctx;
}

// Null once a test gives the context a Logger with another kind of handler, since the downcast
// then fails.
inline std::shared_ptr<log::CaptureHandler> capture(const firewall::FirewallRequestContext& ctx) {
  return std::dynamic_pointer_cast<log::CaptureHandler>(ctx.Logger.handler());
}

inline firewall::UpstreamResponse response(const std::string& type) {
  firewall::UpstreamResponse r;
  r.Status = 200;
  r.Headers.set("Content-Type", type);
  r.Request.method = "GET";
  // Relative links in an HTML page are resolved against this path.
  r.Request.path = "/simple/demo/";
  return r;
}
inline firewall::UpstreamResponse jsonResponse() { return response("application/vnd.pypi.simple.v1+json"); }
inline firewall::UpstreamResponse htmlResponse() { return response("text/html; charset=utf-8"); }

// An upload time a day ago, whole seconds, in RFC 3339.
inline std::string recentUploadTime() {
  // One day old falls inside the 7-day window of rule "young", so version 1.3 with this time is
  // still quarantined.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(24));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2. The literal Z
  // holds because gmtime_r fills tm in UTC.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

using RecordingWriter = firewall::testing::recordingWriter;

}  // namespace harbell::sentrel::pypi::testing
