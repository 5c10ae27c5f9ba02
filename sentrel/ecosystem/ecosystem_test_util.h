// Test helpers of the ecosystem handlers: a request context over a policy
// built from ruleset YAML, a response writer that records what a refusal
// wrote, a counter that records what the evaluation routine counted, and an
// upstream on loopback that answers from a table.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/firewall/handler/transformer.h"
#include "base/http/server.h"
#include "base/log.h"

namespace harbell::sentrel::ecosystem::testing {

// One counter add: its value and its attributes as text.
struct CountedAdd {
  int64_t value;
  std::map<std::string, std::string> attrs;
};

class RecordingCounter : public telemetry::Counter<int64_t> {
 public:
  bool enabled() const override { return true; }
  void add(int64_t value, telemetry::AttrView attrs) override {
    CountedAdd a{value, {}};
    for (const auto& kv : telemetry::own(attrs)) a.attrs[kv.key] = telemetry::to_string(kv.value);
    std::lock_guard lock(mu_);
    adds_.push_back(std::move(a));
  }
  std::vector<CountedAdd> adds() const {
    std::lock_guard lock(mu_);
    return adds_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CountedAdd> adds_;
};

// A response writer that keeps what a handler wrote; fail makes every body
// write fail, as a client that went away would.
struct RecordingWriter : http::ResponseWriter {
  http::Headers h;
  int statusCode = 0;
  std::string body;
  bool fail = false;
  http::Headers& headers() override { return h; }
  void write_header(int s) override {
    if (statusCode == 0) statusCode = s;
  }
  Status write(std::string_view d) override {
    if (fail) return harbell::fail(Error("client went away"));
    if (statusCode == 0) statusCode = 200;
    body += d;
    return ok();
  }
  Status flush() override { return ok(); }
  void abort() override {}
  bool header_written() const override { return statusCode != 0; }
  int status() const override { return statusCode; }
};

// A context for one manifest rewrite under a policy made of the given
// rulesets, with captured logs and a recording request counter.
struct Context {
  std::shared_ptr<log::CaptureHandler> logs = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  std::shared_ptr<RecordingCounter> requests = std::make_shared<RecordingCounter>();
  firewall::FirewallRequestContext ctx;

  explicit Context(const std::vector<std::string>& rulesets, const firewall::testing::PolicyOptions& o = {},
                   const std::string& packageType = "npm") {
    auto policy = firewall::testing::policyOf(rulesets, o);
    ctx.Logger = log::Logger(logs);
    ctx.Evaluation = firewall::Evaluation::New(policy, "listing", "reg");
    auto metrics = std::make_shared<firewall::Metrics>();
    metrics->RequestsTotal = requests;
    ctx.Metrics = metrics;
    ctx.PackageType = packageType;
    ctx.RegistryName = "reg";
    ctx.BaseURL = "https://fw.example:8443/npm/";
    ctx.RemoteURL = "https://registry.example/";
    ctx.TransformResponse = true;
  }

  // effect of the decision recorded for purl, or "" when none.
  std::string effectOf(const std::string& purl) const {
    for (const auto& d : ctx.Evaluation.Decisions()) {
      if (d.Purl == purl) return d.Effect;
    }
    return "";
  }
};

inline firewall::UpstreamResponse responseFor(const std::string& path, const std::string& contentType = "") {
  firewall::UpstreamResponse r;
  r.Status = 200;
  r.Request.method = "GET";
  r.Request.path = path;
  r.Request.target = path;
  if (!contentType.empty()) r.Headers.set("Content-Type", contentType);
  r.Headers.set("Cache-Control", "max-age=300");
  return r;
}

inline http::Request get(const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  return r;
}

// An RFC 3339 time the given number of days before now.
inline std::string daysAgo(int days) {
  auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return firewall::formatDecisionTime(t);
}

// An upstream on loopback: answers each path from a table (404 when the path
// is not in it) and keeps what it was asked, in order, request bodies
// included. Safe from the server's threads and the test's at once.
class TableServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Sent after the content type, which they may replace.
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, makes the body from the request's body instead, for an
    // upstream whose answer depends on the query posted to it.
    std::function<std::string(std::string_view requestBody)> bodyFor;
  };
  struct Asked {
    std::string method, target, path;
    http::Headers headers;
    std::string body;
  };

  explicit TableServer(std::string contentType = "application/json") : contentType_(std::move(contentType)) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0"));
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + std::string(path);
  }
  void answer(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<Asked> requests() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<std::string> paths() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& a : asked_) out.push_back(a.path);
    return out;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return asked_.size();
  }

 private:
  void serve(http::Request& r, http::ResponseWriter& w) {
    Answer a;
    Asked asked{r.method, r.target, r.path, r.headers, ""};
    if (auto b = http::read_all(*r.body, 1 << 20)) asked.body = std::move(*b);
    {
      std::lock_guard l(mu_);
      asked_.push_back(asked);
      auto it = answers_.find(r.path);
      if (it == answers_.end()) {
        a.status = 404;
      } else {
        a = it->second;
      }
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    w.headers().set("Content-Type", contentType_);
    for (const auto& [k, v] : a.headers) w.headers().set(k, v);
    w.write_header(a.status);
    (void)w.write(a.bodyFor ? a.bodyFor(asked.body) : a.body);
  }

  const std::string contentType_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Asked> asked_;
  // Last: stopped first when the object goes, before what it answers from.
  http::Server server_{[this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }};
};

}  // namespace harbell::sentrel::ecosystem::testing
