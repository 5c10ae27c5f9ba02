#include "sentrel/firewall/proxy/middleware.h"

#include <fmt/format.h>

#include <charconv>

namespace harbell::sentrel::firewall {

std::string_view routeFromPath(std::string_view path) {
  for (std::string_view r : {"/api/rulesets", "/api/update", "/api/eval", "/api/mode"}) {
    if (path.starts_with(r)) return r;
  }
  return "/";
}

std::string serverTimingValue(int64_t us) {
  // Tenths of a millisecond from integers: every answer carries the value,
  // and formatting a double cost more than the rest of the header. The
  // quotient's rounding can differ from the exact one only at a half-way
  // remainder or where a double holds too few decimals; those go through
  // the double as before.
  if (us < 0 || us % 100 == 50 || us > (int64_t{1} << 40)) {
    return fmt::format("total;dur={:.1f}", static_cast<double>(us) / 1000.0);
  }
  int64_t tenths = us / 100 + (us % 100 > 50 ? 1 : 0);
  char buf[40] = "total;dur=";
  char* end = std::to_chars(buf + 10, buf + sizeof buf - 2, tenths / 10).ptr;
  *end++ = '.';
  *end++ = static_cast<char>('0' + tenths % 10);
  return std::string(buf, end);
}

void metricsResponseWriter::first(int status) {
  status_ = status;
  wroteHeader_ = true;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
  // Set before the status line goes out, so the client sees it; it replaces
  // any value copied from an upstream response.
  w_.headers().set("Server-Timing", serverTimingValue(us));
}

void metricsResponseWriter::write_header(int status) {
  if (!wroteHeader_) first(status);
  w_.write_header(status);
}

Status metricsResponseWriter::write(std::string_view data) {
  if (!wroteHeader_) first(200);
  return w_.write(data);
}

Status metricsResponseWriter::flush() {
  if (!wroteHeader_) first(200);
  return w_.flush();
}

http::Handler metricsMiddleware(http::Handler next, std::shared_ptr<const Metrics> metrics) {
  return [next = std::move(next), metrics = std::move(metrics)](http::Request& req, http::ResponseWriter& w) {
    auto start = std::chrono::steady_clock::now();
    std::string_view route = routeFromPath(req.path);
    metricsResponseWriter mw(w, start);
    next(req, mw);
    if (!metrics) return;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char statusBuf[16];
    auto end = fmt::format_to_n(statusBuf, sizeof statusBuf, "{}", mw.recordedStatus()).out;
    std::string_view status(statusBuf, static_cast<size_t>(end - statusBuf));
    if (metrics->HTTPRequestsTotal) {
      metrics->HTTPRequestsTotal->add(1, {{"method", req.method}, {"route", route}, {"status", status}});
    }
    if (mw.recordedStatus() >= 500 && metrics->HTTPErrorsTotal) {
      metrics->HTTPErrorsTotal->add(1, {{"method", req.method}, {"route", route}, {"status", status}});
    }
    if (metrics->HTTPRequestDuration) {
      metrics->HTTPRequestDuration->record(secs, {{"method", req.method}, {"route", route}});
    }
  };
}

}  // namespace harbell::sentrel::firewall
