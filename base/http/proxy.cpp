#include "base/http/proxy.h"

#include <memory>

#include "base/log.h"

namespace harbell::http {

namespace {

// Methods whose request content has no meaning: an upstream may ignore the
// framing of such a body and read it as a request of its own (one this
// proxy never judged, whose answer then waits on a pooled connection for
// the next client). Such a request is refused, never forwarded.
bool takes_no_body(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "TRACE" || method == "CONNECT";
}

// The buffer a pass copies the answer's body through: one per thread,
// kept, since a request handled on a thread runs to its end there and
// allocating it for every answer cost a 32 KB allocation and release per
// proxied request. A pass nested in another on the same thread (a body
// reader that proxies) takes one of its own. Not zero-filled: it is
// written before it is read.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t size) {
    if (taken_) {
      own_.reset(new char[size]);
      data_ = own_.get();
      return;
    }
    if (size_ < size) {
      kept_.reset(new char[size]);
      size_ = size;
    }
    taken_ = true;
    data_ = kept_.get();
  }
  ~BodyBuffer() {
    if (!own_) taken_ = false;
  }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  char* data() const { return data_; }

 private:
  static thread_local std::unique_ptr<char[]> kept_;
  static thread_local std::size_t size_;
  static thread_local bool taken_;
  std::unique_ptr<char[]> own_;
  char* data_ = nullptr;
};

thread_local std::unique_ptr<char[]> BodyBuffer::kept_;
thread_local std::size_t BodyBuffer::size_ = 0;
thread_local bool BodyBuffer::taken_ = false;

}  // namespace

ReverseProxy::ReverseProxy(std::shared_ptr<RoundTripper> transport, ProxyOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

void ReverseProxy::serve(Request& in, ResponseWriter& w) const {
  auto on_error = [&](const Error& err) {
    if (options_.error_handler) {
      options_.error_handler(in, w, err);
    } else {
      write_error(w, 502, "Bad Gateway");
    }
  };

  if (in.content_length != 0 && takes_no_body(in.method)) {
    return write_error(w, 400, "Bad Request: a " + in.method + " request must not have a body");
  }

  ClientRequest out;
  out.method = in.method;
  // The client's address joins the chain of proxies it came through: the
  // chain goes last, after the fields that are forwarded as they came.
  std::string_view client_ip = in.remote_address;
  if (auto c = client_ip.rfind(':'); c != std::string_view::npos) client_ip = client_ip.substr(0, c);
  if (client_ip.size() >= 2 && client_ip.front() == '[') client_ip = client_ip.substr(1, client_ip.size() - 2);
  if (client_ip.empty()) {
    copy_forwardable(in.headers, out.headers, {"Host", "Expect"});
  } else {
    copy_forwardable(in.headers, out.headers, {"Host", "Expect", "X-Forwarded-For"});
    std::string chain;
    bool first = true;
    for (const auto& f : in.headers.fields()) {
      if (!iequals(f.name, "X-Forwarded-For")) continue;
      if (!first) chain += ", ";
      first = false;
      chain += f.value;
    }
    if (!chain.empty()) chain += ", ";
    chain += client_ip;
    out.headers.add("X-Forwarded-For", chain);
  }
  out.body = in.content_length != 0 ? in.body : nullptr;
  out.content_length = in.content_length;
  options_.director(in, out);

  auto resp = transport_->round_trip(out);
  if (!resp) return on_error(resp.error());
  if (options_.modify_response) {
    auto st = options_.modify_response(in, *resp);
    if (!st) {
      resp->body->close();
      return on_error(st.error());
    }
  }

  remove_hop_by_hop(resp->headers);
  // The upstream's fields move over: nothing reads them from the response after this.
  Headers& out_headers = w.headers();
  if (out_headers.empty()) {
    // The set as a whole, with the room the answer's parser gave it.
    out_headers = std::move(resp->headers);
  } else {
    // With room for the few the layers above add before the head goes out.
    out_headers.reserve(out_headers.size() + resp->headers.size() + 4);
    for (auto& f : resp->headers.release()) out_headers.add(std::move(f));
  }
  w.write_header(resp->status);
  // Unknown lengths are streamed as they come (event streams, slow
  // listings); known ones go out as the buffer fills.
  bool flush_each = resp->content_length < 0;
  if (flush_each && !w.flush()) {
    resp->body->close();
    return;
  }
  BodyBuffer buffer(options_.buffer_size);
  char* buf = buffer.data();
  for (;;) {
    auto n = resp->body->read(buf, options_.buffer_size);
    if (!n) {
      log::debug("upstream response body ended early", {{"err", n.error()}, {"path", in.path}});
      w.abort();
      return;
    }
    if (*n == 0) break;
    if (!w.write(std::string_view(buf, *n))) {
      resp->body->close();
      return;
    }
    if (flush_each && !w.flush()) {
      resp->body->close();
      return;
    }
  }
  resp->body->close();
}

}  // namespace harbell::http
