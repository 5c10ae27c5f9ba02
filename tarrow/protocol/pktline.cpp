/*
 * Frames and parses git's pkt-lines. pkt_line builds one packet, and PktReader walks a request
 * buffer, moving pos_ past each packet it returns. Payloads are views into that buffer, so it has
 * to outlive them.
 */
#include "tarrow/protocol/pktline.h"

#include <fmt/format.h>

namespace harbell::tarrow::protocol {
namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The length includes its own four digits: "NAK" and a newline give 0008.
std::string pkt_line(std::string_view payload) {
  std::string out = fmt::format("{:04x}", payload.size() + 4);
  out.append(payload);
  return out;
}

std::string_view chomp(std::string_view payload) {
  if (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
  return payload;
}

Result<std::optional<Pkt>> PktReader::peek() {
  std::size_t saved = pos_;
  auto r = next();
  pos_ = saved;
  return r;
}

Result<std::optional<Pkt>> PktReader::next() {
  if (pos_ >= data_.size()) return std::optional<Pkt>{};
  if (data_.size() - pos_ < 4) return fail("unexpected end of input in pkt-line header");
  std::size_t len = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hexval(data_[pos_ + i]);
    if (v < 0) return fail(fmt::format("invalid pkt-line length {:?}", std::string(data_.substr(pos_, 4))));
    len = len * 16 + static_cast<std::size_t>(v);
  }
  Pkt p;
  // Lengths 0 to 2 are special packets without payload, 3 is invalid and 4 is an empty data
  // packet. "0009done" and a newline yield five payload bytes.
  if (len < 4) {
    pos_ += 4;
    p.kind = len == 0 ? Pkt::kFlush : len == 1 ? Pkt::kDelim : Pkt::kResponseEnd;
    if (len == 3) return fail("invalid pkt-line length \"0003\"");
    return std::optional<Pkt>(p);
  }
  if (len == 4) {
    pos_ += 4;
    return std::optional<Pkt>(p);  // an empty data packet
  }
  if (data_.size() - pos_ < len) return fail("unexpected end of input in pkt-line payload");
  p.payload = data_.substr(pos_ + 4, len - 4);
  pos_ += len;
  return std::optional<Pkt>(p);
}

}  // namespace harbell::tarrow::protocol
