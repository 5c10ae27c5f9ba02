#include "engine/rovarir/http_front.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "engine/bclrun/fetch.h"

namespace harbell::rovarir {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

namespace {

bool hopByHop(const std::string& name) {
  static const char* kHop[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length", "Upgrade", "TE", "Trailer"};
  for (const char* h : kHop) {
    if (bclrun::iequals(name, h)) return true;
  }
  return false;
}

void writeAll(tcp::socket& s, const std::string& head, const std::string* body) {
  std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(head)};
  if (body != nullptr && !body->empty()) bufs.push_back(boost::asio::buffer(*body));
  boost::asio::write(s, bufs);
}

// Sends a body as it arrives from the origin: length-delimited when the
// origin gave the length, else chunked (or, to an HTTP/1.0 client, up to
// the close). A body cut off upstream ends the connection without the
// final chunk, so the client sees it incomplete. False: the connection is
// finished.
bool writeStream(tcp::socket& s, std::string head, bclrun::BodyStream& stream, bool keep, bool http10) {
  int64_t length = stream.length();
  bool chunked = length < 0 && !http10;
  if (length < 0 && http10) keep = false;
  if (length >= 0) head += fmt::format("Content-Length: {}\r\n", length);
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(head), ec);
  std::string chunk;
  int64_t sent = 0;
  while (!ec && stream.next(chunk)) {
    if (chunk.empty()) continue;
    sent += static_cast<int64_t>(chunk.size());
    if (chunked) {
      std::string size = fmt::format("{:x}\r\n", chunk.size());
      std::vector<boost::asio::const_buffer> bufs{boost::asio::buffer(size), boost::asio::buffer(chunk),
                                                  boost::asio::buffer("\r\n", 2)};
      boost::asio::write(s, bufs, ec);
    } else {
      boost::asio::write(s, boost::asio::buffer(chunk), ec);
    }
  }
  if (ec) return false;
  bool whole = stream.complete() && (length < 0 || sent == length);
  if (whole && chunked) boost::asio::write(s, boost::asio::buffer("0\r\n\r\n", 5), ec);
  if (ec || !whole || !keep) {
    s.shutdown(tcp::socket::shutdown_send, ec);
    return false;
  }
  return true;
}

void simple(tcp::socket& s, int status, const char* reason) {
  std::string body = std::string(reason) + "\n";
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                 status, reason, body.size());
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(head + body), ec);
}

// How a request's Transfer-Encoding lets its body be read: 0 when it can
// be (no such field, or chunked alone), else the status that refuses it.
// A front proxy that frames the body otherwise than this engine would find
// the next request inside it, so anything but chunked as the only coding is
// refused rather than read as no body: a coding nobody registered is not
// understood (501); a final coding other than chunked, or chunked twice,
// leaves the length unknown (400); a known coding before chunked would have
// to be decoded, and none is implemented here (501).
int transferCodingRefusal(const http::request_parser<http::string_body>::value_type& req) {
  static constexpr std::string_view kKnown[] = {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress", "identity"};
  std::vector<std::string_view> codings;
  bool present = false;
  auto trim = [](std::string_view c) {
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    return c;
  };
  for (const auto& f : req) {
    if (!bclrun::iequals(std::string_view(f.name_string().data(), f.name_string().size()), "Transfer-Encoding"))
      continue;
    present = true;
    std::string_view v(f.value().data(), f.value().size());
    for (size_t i = 0; i <= v.size();) {
      size_t j = std::min(v.find(',', i), v.size());
      if (std::string_view c = trim(v.substr(i, j - i)); !c.empty()) codings.push_back(c);
      i = j + 1;
    }
  }
  if (!present) return 0;
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted.
  if (req.version() < 11) return 400;
  int chunked = 0;
  for (std::string_view c : codings) {
    // A coding's parameters do not change what it is.
    std::string_view name = trim(c.substr(0, c.find(';')));
    if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](std::string_view k) { return bclrun::iequals(name, k); }))
      return 501;
    if (bclrun::iequals(name, "chunked")) ++chunked;
  }
  // Chunked takes no parameters: "chunked;x=1" is not a framing to trust.
  if (codings.empty() || !bclrun::iequals(codings.back(), "chunked") || chunked != 1) return 400;
  return codings.size() == 1 ? 0 : 501;
}

// Whether a Host value is `uri-host [":" port]` in the spelling of a name a
// route can hold: a name of letters, digits and the marks a name may carry
// (an IPv4 address is one), or an IPv6 address in brackets, then a decimal
// port. An escape, a user part, brackets around anything else or a stray
// byte is refused rather than routed: to the program it is a name no route
// holds, so it would fall to the default registry, while a server behind
// may read it as the guarded name it spells.
bool hostValid(std::string_view v) {
  std::string_view port;
  bool has_port = false;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(v.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return false;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    size_t colon = v.find(':');
    std::string_view name = v.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = v.substr(colon + 1);
    }
    static constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
    for (char c : name) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
    }
  }
  if (!has_port || port.empty()) return true;
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(std::string(port)) <= 65535;
}

// Whether the request names its host as HTTP/1.1 asks: one Host field, of a
// valid value; HTTP/1.0 may leave it out. With two, this engine and a server
// behind it could each route by another.
bool hostAcceptable(const http::request_parser<http::string_body>::value_type& req) {
  int seen = 0;
  bool valid = true;
  for (const auto& f : req) {
    if (!bclrun::iequals(std::string_view(f.name_string().data(), f.name_string().size()), "Host")) continue;
    ++seen;
    valid = valid && hostValid(std::string_view(f.value().data(), f.value().size()));
  }
  if (seen > 1 || !valid) return false;
  return seen == 1 || req.version() < 11;
}

// Answers and closes, reading (and dropping) for a moment what the client
// still sends: closing with unread data would reset the connection, and the
// client could lose the answer before it reads it.
void refuseAndClose(tcp::socket& s, int status, const char* reason) {
  simple(s, status, reason);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  timeval tv{0, 200 * 1000};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char scratch[16 * 1024];
  for (int i = 0; i < 10; ++i) {
    s.read_some(boost::asio::buffer(scratch), ec);
    if (ec) return;
  }
}

}  // namespace

void serveConnection(tcp::socket socket, const RequestHandler& handler) {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  std::string client_ip = "127.0.0.1", server_ip = "127.0.0.1", server_port;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) client_ip = remote.address().to_string();
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    server_ip = local.address().to_string();
    server_port = std::to_string(local.port());
  }
  if (client_ip.rfind("::ffff:", 0) == 0) client_ip = client_ip.substr(7);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(64 * 1024);
    http::read_header(socket, buf, parser, ec);
    if (!ec) {
      if (int status = transferCodingRefusal(parser.get()); status != 0)
        return refuseAndClose(socket, status, status == 501 ? "Not Implemented" : "Bad Request");
      if (!hostAcceptable(parser.get())) return refuseAndClose(socket, 400, "Bad Request");
      if (!parser.is_done()) http::read(socket, buf, parser, ec);
    }
    if (ec == http::error::body_limit) return simple(socket, 413, "Payload Too Large");
    if (ec == http::error::header_limit) return simple(socket, 431, "Request Header Fields Too Large");
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return;
    if (ec) return simple(socket, 400, "Bad Request");
    auto& req = parser.get();
    bclrun::ClientRequest in;
    in.method = std::string(req.method_string());
    in.url = std::string(req.target());
    in.proto = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The body arrives whole: how it was framed is not the program's concern.
      if (bclrun::iequals(name, "Transfer-Encoding")) continue;
      in.headers.add(name, std::string(f.value()));
    }
    if (parser.chunked()) in.headers.set("Content-Length", std::to_string(req.body().size()));
    in.body = std::move(req.body());
    in.client_ip = client_ip;
    in.server_ip = server_ip;
    in.server_port = server_port;
    in.may_stream = true;
    bool keep = req.keep_alive();
    bool in_proto_10 = req.version() == 10;
    bool head_only = in.method == "HEAD";
    bclrun::ClientResponse out = handler(std::move(in));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", out.status, out.reason);
    std::string length;
    for (const auto& [k, v] : out.headers.fields()) {
      if (bclrun::iequals(k, "Content-Length")) length = v;
      if (hopByHop(k)) continue;
      head += k + ": " + v + "\r\n";
    }
    bool no_body = out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200);
    const std::string* body = out.body.get();
    if (out.stream && !no_body && !head_only) {
      if (!writeStream(socket, head, *out.stream, keep, in_proto_10)) return;
      continue;
    }
    if (!no_body) {
      // A HEAD answer keeps the length the origin gave for the body it did not send.
      if (!(head_only && body != nullptr && body->empty() && !length.empty())) length = std::to_string(body ? body->size() : 0);
      head += "Content-Length: " + length + "\r\n";
    }
    head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    try {
      writeAll(socket, head, head_only || no_body ? nullptr : body);
    } catch (const std::exception&) {
      return;
    }
    if (!keep) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

}  // namespace harbell::rovarir
