// The outbound HTTP/1.1 transport: one exchange per round_trip, bodies
// streamed both ways, connections kept alive in a pool, and each phase of an
// exchange bounded on its own (connecting and the TLS handshake, waiting for
// the response headers, each single wait for the next part of a body) rather
// than the exchange as a whole. It offers no HTTP/2, adds no Accept-Encoding,
// never decompresses, follows no redirect and uses no outbound proxy.
// round_trip may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/message.h"

namespace harbell::http {

// A connection or handshake that did not complete in time.
inline constexpr ErrorKind kConnectTimeout{"connect timeout"};
// No response headers within the header time-out.
inline constexpr ErrorKind kHeaderTimeout{"timeout awaiting response headers"};
// A single wait for response body data outlasted the read idle time-out.
inline constexpr ErrorKind kReadIdleTimeout{"read idle timeout"};
// The peer took no request body bytes for a whole write idle period.
inline constexpr ErrorKind kWriteIdleTimeout{"write idle timeout"};

struct TransportOptions {
  // Opening the connection, and again the TLS handshake.
  std::chrono::milliseconds connect_timeout{30'000};
  // From the end of the request to the end of the response headers; 0: none.
  std::chrono::milliseconds response_header_timeout{60'000};
  // Each wait for response body data; 0: none.
  std::chrono::milliseconds read_idle_timeout{0};
  // Each wait for the peer to take more request bytes; 0: none.
  std::chrono::milliseconds write_idle_timeout{0};
  // Idle connections kept per host, and how long each is kept.
  int max_idle_per_host = 64;
  std::chrono::milliseconds idle_connection_timeout{90'000};
  // Extra certificate authorities (PEM file) besides the system's.
  std::string ca_file;
  // Response headers larger than this fail the exchange.
  std::size_t max_header_bytes = 1 << 20;
};

struct ClientRequest {
  std::string method = "GET";
  Url url;
  // Sent as given, after Host; Content-Length and Transfer-Encoding are set
  // by the transport from content_length.
  Headers headers;
  // The body, or null. Read on the calling thread while the request is sent.
  BodyReader* body = nullptr;
  // Its length, or -1 to send it chunked.
  int64_t content_length = 0;
};

// A response body streamed from the connection. Reading it to the end gives
// the connection back to the pool; closing it earlier closes the connection.
class ResponseBody : public BodyReader {
 public:
  virtual void close() = 0;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  // Content-Length, or -1 when the length is unknown (chunked, or ended by
  // closing the connection).
  int64_t content_length = -1;
  std::unique_ptr<ResponseBody> body;  // never null
};

// One upstream exchange; the seam where transports are wrapped.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<ClientResponse> round_trip(ClientRequest& request) = 0;
};

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. Any status is a response; transport failures are errors
  // (of the kinds above where a time-out ended them).
  Result<ClientResponse> round_trip(ClientRequest& request) override;
  // Closes the pooled idle connections.
  void close_idle_connections();
  const TransportOptions& options() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace harbell::http
