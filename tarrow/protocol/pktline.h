// git's pkt-line framing: four hexadecimal length digits (the length counts
// them too), then the payload; "0000" is a flush, "0001" a delimiter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::tarrow::protocol {

inline constexpr std::size_t kMaxPktPayload = 65516;

// One pkt-line holding payload (at most kMaxPktPayload bytes).
std::string pkt_line(std::string_view payload);
inline constexpr std::string_view kFlushPkt = "0000";

struct Pkt {
  enum Kind { kData, kFlush, kDelim, kResponseEnd } kind = kData;
  std::string_view payload;  // without the length; for kData only
};

// Reads pkt-lines from a buffer that holds a whole request.
class PktReader {
 public:
  explicit PktReader(std::string_view data) : data_(data) {}
  // The next packet; nullopt at the end of the input; an error for a
  // malformed or cut-off packet.
  Result<std::optional<Pkt>> next();
  // The next packet without consuming it.
  Result<std::optional<Pkt>> peek();
  bool at_end() const { return pos_ >= data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// payload without one trailing newline.
std::string_view chomp(std::string_view payload);

}  // namespace harbell::tarrow::protocol
