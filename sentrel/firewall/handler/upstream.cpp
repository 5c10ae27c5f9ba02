/*
 * Builds the HTTP transport used towards the upstream and gives its idle time-outs errors of their
 * own. parseUpstreamTimeouts reads the configured durations, and newUpstreamTransport fills in the
 * zero ones and wraps an http::Transport in a bodyIdleTransport. On each exchange, round_trip
 * translates a stalled write and puts the answer's body in an idleBody, which does the same for a
 * stalled read. The inner transport does the timing; the wrappers hold the duration just to report
 * it.
 */
#include "sentrel/firewall/handler/upstream.h"

#include <chrono>

#include "base/redact.h"

namespace harbell::sentrel::firewall {

namespace {

// Rounds up, so that a short positive limit does not become zero: 0.4 ms gives 1 ms.
std::chrono::milliseconds to_ms(Duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); }

// The body of an ordinary response: a wait for data longer than the idle
// time-out ends the exchange as stalled. Time the reader spends between
// reads does not count; the limit applies only while a read waits.
class idleBody : public http::ResponseBody {
 public:
  // The URL is written out (and redacted) only for the warning: every
  // proxied answer passes here, and few stall.
  idleBody(std::unique_ptr<http::ResponseBody> body, Duration timeout, http::Url url, log::Logger logger)
      : body_(std::move(body)), timeout_(timeout), url_(std::move(url)), logger_(std::move(logger)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto r = body_->read(buf, n);
    if (!r && is(r.error(), http::kReadIdleTimeout)) {
      logger_.warn("upstream response body stalled, ending the request",
                   {{"url", redact_url(url_.text())}, {"body_idle_timeout", timeout_}});
      // Ends the exchange even if the reader drops the body on the error. A reader that still
      // calls close() reaches body_ a second time.
      body_->close();
      return fail(Error(errUpstreamStalled,
                        fmt::format("{} for {}", errUpstreamStalled.name, format_duration(timeout_))));
    }
    return r;
  }

  void close() override { body_->close(); }

 private:
  std::unique_ptr<http::ResponseBody> body_;
  Duration timeout_;
  http::Url url_;
  log::Logger logger_;
};

}  // namespace

// Zero stands for "not set", so a limit configured as zero gets the default too.
upstreamTimeouts upstreamTimeouts::orDefaults() const {
  upstreamTimeouts t = *this;
  if (t.connect.count() == 0) t.connect = std::chrono::seconds(30);
  if (t.responseHeader.count() == 0) t.responseHeader = std::chrono::seconds(60);
  if (t.bodyIdle.count() == 0) t.bodyIdle = std::chrono::seconds(60);
  return t;
}

Result<upstreamTimeouts> parseUpstreamTimeouts(const UpstreamConfig& c) {
  upstreamTimeouts t;
  // out refers into t, so the loop below fills the result in place.
  struct Field {
    const std::string& text;
    Duration& out;
    std::string_view key;
  } fields[] = {{c.ConnectTimeout, t.connect, "connect_timeout"},
                {c.ResponseHeaderTimeout, t.responseHeader, "response_header_timeout"},
                {c.BodyIdleTimeout, t.bodyIdle, "body_idle_timeout"}};
  for (auto& f : fields) {
    // An empty setting keeps the field's initial value; orDefaults replaces it later if that is
    // zero.
    if (f.text.empty()) continue;
    if (!parse_duration(f.text, f.out)) return fail(errorf("upstream.{}: invalid duration {}", f.key, quote(f.text)));
  }
  return t;
}

bodyIdleTransport::bodyIdleTransport(std::shared_ptr<http::Transport> next, Duration timeout, log::Logger logger)
    : next_(std::move(next)), timeout_(timeout), logger_(std::move(logger)) {}

Result<http::ClientResponse> bodyIdleTransport::round_trip(http::ClientRequest& request) {
  auto resp = next_->round_trip(request);
  if (!resp) {
    if (is(resp.error(), http::kWriteIdleTimeout)) {
      // The transport's error is passed along with the new kind, and its message stays in the
      // text.
      return fail(Error(fmt::format("{} for {}: {}", errUpstreamNotReading.name, format_duration(timeout_),
                                    resp.error().message()),
                        resp.error())
                      .with_kind(errUpstreamNotReading));
    }
    return resp;
  }
  // A switched protocol has no idle limit.
  if (resp->status == 101) return resp;
  resp->body = std::make_unique<idleBody>(std::move(resp->body), timeout_, request.url, logger_);
  return resp;
}

void bodyIdleTransport::CloseIdleConnections() { next_->close_idle_connections(); }

std::shared_ptr<bodyIdleTransport> newUpstreamTransport(const upstreamTimeouts& timeouts, log::Logger logger,
                                                        std::string ca_file) {
  auto t = timeouts.orDefaults();
  http::TransportOptions o;
  o.connect_timeout = to_ms(t.connect);
  o.response_header_timeout = to_ms(t.responseHeader);
  o.read_idle_timeout = to_ms(t.bodyIdle);
  // Both directions share bodyIdle, so the single timeout_ given to the wrapper is right in either
  // error message.
  o.write_idle_timeout = to_ms(t.bodyIdle);
  o.ca_file = std::move(ca_file);
  return std::make_shared<bodyIdleTransport>(std::make_shared<http::Transport>(std::move(o)), t.bodyIdle,
                                             std::move(logger));
}

}  // namespace harbell::sentrel::firewall
