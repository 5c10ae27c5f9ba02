// Splits the request-log tool's output, a stream of JSON values (one array
// of transactions per request group), into groups of raw transaction texts
// without decoding them. Bounded: a group larger than the limit, nesting
// deeper than the limit, unbalanced brackets, or anything but an array or
// null at the top level is a decoding error, after which the stream is not
// read further. A transaction whose own text is not JSON fails only its
// group, when the group's tree is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::otel::brumel {

class GroupSplitter {
 public:
  explicit GroupSplitter(size_t max_group_bytes = size_t{16} << 20, size_t max_depth = 256)
      : max_group_(max_group_bytes), max_depth_(max_depth) {}

  void feed(std::string_view data) { buf_.append(data); }
  // The next complete group (possibly empty, for [] or null), nullopt when
  // more input is needed, or the decoding error.
  Result<std::optional<std::vector<std::string>>> next();
  // At the end of the input: an error when a value was left unfinished.
  Status finish() const;

 private:
  std::string buf_;
  size_t pos_ = 0;
  // Where the scan of an unfinished array stopped, so that each byte is
  // looked at once however the input is cut.
  bool scanning_ = false;
  size_t scan_ = 0;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  size_t elem_start_ = std::string::npos;
  std::vector<std::pair<size_t, size_t>> elements_;
  std::string open_;  // the open brackets, innermost last
  size_t max_group_;
  size_t max_depth_;
};

}  // namespace harbell::otel::brumel
