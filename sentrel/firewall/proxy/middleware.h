// Counts and times every request of the firewall's listeners and stamps each
// response with a Server-Timing header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sentrel/firewall/proxy/metrics.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {

// The first of "/api/rulesets", "/api/update", "/api/eval", "/api/mode" that
// begins the path, else "/": the route label stays one of five values
// whatever paths clients send.
std::string_view routeFromPath(std::string_view path);

// The Server-Timing value of a request that took us microseconds:
// "total;dur=" and the milliseconds with one decimal, as "{:.1f}" writes
// them.
std::string serverTimingValue(int64_t us);

// Wraps one request's response writer; touched only by that request's task.
class metricsResponseWriter : public http::ResponseWriter {
 public:
  metricsResponseWriter(http::ResponseWriter& w, std::chrono::steady_clock::time_point start) : w_(w), start_(start) {}
  http::Headers& headers() override { return w_.headers(); }
  void write_header(int status) override;
  Status write(std::string_view data) override;
  // Sending the headers early is a first write as far as the recorded
  // status and Server-Timing go.
  Status flush() override;
  void abort() override { w_.abort(); }
  bool header_written() const override { return w_.header_written(); }
  int status() const override { return w_.status(); }

  int recordedStatus() const { return status_; }

 private:
  void first(int status);
  http::ResponseWriter& w_;
  std::chrono::steady_clock::time_point start_;
  int status_ = 200;
  bool wroteHeader_ = false;
};

http::Handler metricsMiddleware(http::Handler next, std::shared_ptr<const Metrics> metrics);

}  // namespace harbell::sentrel::firewall
