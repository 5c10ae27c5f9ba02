// The one transport every proxied request to an upstream registry goes
// through. It bounds each phase of an exchange on its own (connecting and the
// TLS handshake, waiting for the response headers, each single wait for body
// data in either direction) and never the exchange as a whole, so a transfer
// that keeps moving may take as long as it needs while a stalled one ends.
// It speaks HTTP/1.1 only and never decompresses. Safe for concurrent use.
#pragma once

#include <memory>

#include "sentrel/firewall/config/config.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// A response body that waited longer than the body idle time-out.
inline constexpr ErrorKind errUpstreamStalled{"upstream response body stalled"};
// An upstream that took no request body bytes for a whole idle period.
inline constexpr ErrorKind errUpstreamNotReading{"upstream stopped reading"};

// The parsed upstream time-outs; a zero duration stands for the default.
struct upstreamTimeouts {
  Duration connect{0};
  Duration responseHeader{0};
  Duration bodyIdle{0};

  // Zero durations replaced by 30s (connect), 60s (response header) and 60s
  // (body idle).
  upstreamTimeouts orDefaults() const;
  bool operator==(const upstreamTimeouts&) const = default;
};

// The time-outs of an upstream section; an empty text is zero, a malformed
// one an error naming its key.
Result<upstreamTimeouts> parseUpstreamTimeouts(const UpstreamConfig& c);

// Wraps the pooled HTTP/1.1 transport: stalls of a response body are logged
// and reported as errUpstreamStalled, a request body the upstream stops
// taking as errUpstreamNotReading.
class bodyIdleTransport : public http::RoundTripper {
 public:
  bodyIdleTransport(std::shared_ptr<http::Transport> next, Duration timeout, log::Logger logger);

  // One upstream exchange. A failure before the response is returned as the
  // underlying transport reported it (time-outs of connecting and of the
  // response headers included), except a request body the upstream stopped
  // reading. Blocks the calling thread; the body reads block too.
  Result<http::ClientResponse> round_trip(http::ClientRequest& request) override;
  void CloseIdleConnections();
  Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<http::Transport> next_;
  Duration timeout_;
  log::Logger logger_;
};

std::shared_ptr<bodyIdleTransport> newUpstreamTransport(const upstreamTimeouts& timeouts, log::Logger logger,
                                                        std::string ca_file = {});

}  // namespace harbell::sentrel::firewall
