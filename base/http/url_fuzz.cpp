// URLs and path segments from outside (remotes in requests, request paths):
// parsing never crashes, escaping a segment reads back as itself, and
// decoding and the hop-by-hop removal agree with their plain forms below.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/http/message.h"

namespace {

using harbell::http::Headers;

// A byte at a time, the form the decoder had before it copied runs whole.
std::optional<std::string> plain_decode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// One removal per name, the form before the single pass.
void plain_remove_hop_by_hop(Headers& h) {
  for (const auto& v : h.values("Connection")) {
    for (const auto& part : harbell::split(v, ",")) {
      auto name = harbell::trim(part);
      if (!name.empty()) h.del(name);
    }
  }
  for (std::string_view name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                                "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.del(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  using namespace harbell::http;
  if (auto u = parse_url(in)) {
    // What a parsed URL writes parses again to the same parts.
    auto again = parse_url(u->text());
    if (again && (again->host != u->host || again->port != u->port || again->path != u->path)) std::abort();
    (void)u->request_target();
  }
  auto decoded = percent_decode(in);
  auto plain = plain_decode(in);
  if (decoded.has_value() != plain.has_value() || (plain && *decoded != *plain)) std::abort();
  auto back = percent_decode(escape_path_segment(in));
  if (!back || *back != in) std::abort();
  // The input split in three: a Connection value and two field names.
  std::string_view rest(in);
  auto piece = [&] {
    auto nl = rest.find('\n');
    auto p = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return std::string(p);
  };
  std::string listed = piece(), first = piece(), second = piece();
  Headers h;
  h.add("Connection", listed);
  h.add(first, "x");
  h.add("Keep-Alive", "y");
  h.add(second, "z");
  h.add("connection", in);
  h.add(in, "w");
  Headers oracle = h;
  remove_hop_by_hop(h);
  plain_remove_hop_by_hop(oracle);
  if (h.size() != oracle.size()) std::abort();
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h.fields()[i].name != oracle.fields()[i].name || h.fields()[i].value != oracle.fields()[i].value) std::abort();
  }
  return 0;
}
