#include "otel/brumel/groups.h"

#include <algorithm>
#include <cstring>


namespace harbell::otel::brumel {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::optional<std::vector<std::string>>> GroupSplitter::next() {
  using Out = std::optional<std::vector<std::string>>;
  if (!scanning_) {
    while (pos_ < buf_.size() && space(buf_[pos_])) ++pos_;
    // Consumed input is dropped in large steps, not after every group.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= (size_t{1} << 16))) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (pos_ >= buf_.size()) return Out{};
    char first = buf_[pos_];
    if (first == 'n') {
      if (buf_.size() - pos_ < 4) return Out{};
      if (buf_.compare(pos_, 4, "null") != 0) return fail(Error("invalid character in request-log output"));
      pos_ += 4;
      return Out(std::vector<std::string>{});
    }
    if (first != '[') return fail(Error("request-log output holds a value that is not an array"));
    scanning_ = true;
    scan_ = pos_;
    depth_ = 0;
    in_string_ = escape_ = false;
    elem_start_ = std::string::npos;
    elements_.clear();
    open_.clear();
  }
  for (; scan_ < buf_.size(); ++scan_) {
    size_t i = scan_;
    if (i - pos_ >= max_group_) return fail(errorf("request group larger than {} bytes", max_group_));
    if (in_string_) {
      if (escape_) {
        escape_ = false;
        continue;
      }
      // Strings are most of the text: jump to the quote that may end this
      // one, or to a backslash before it, without stopping at each byte
      // (and never past the group's size limit, which is checked above).
      size_t limit = std::min(buf_.size(), pos_ + max_group_);
      const char* base = buf_.data();
      const void* q = std::memchr(base + i, '"', limit - i);
      size_t stop = q ? static_cast<size_t>(static_cast<const char*>(q) - base) : limit;
      const void* b = std::memchr(base + i, '\\', stop - i);
      if (b) {
        scan_ = static_cast<size_t>(static_cast<const char*>(b) - base);
        escape_ = true;
      } else if (q) {
        scan_ = stop;
        in_string_ = false;
      } else {
        scan_ = limit - 1;  // the loop steps onto the limit
      }
      continue;
    }
    char c = buf_[i];
    if (c == '"') {
      in_string_ = true;
      if (depth_ == 1 && elem_start_ == std::string::npos) elem_start_ = i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (depth_ == 1 && elem_start_ == std::string::npos) elem_start_ = i;
      if (++depth_ > max_depth_) return fail(errorf("request group nested deeper than {}", max_depth_));
      open_.push_back(c);
      continue;
    }
    if (c == ']' || c == '}') {
      if (open_.empty() || open_.back() != (c == ']' ? '[' : '{')) return fail(Error("unbalanced request-log output"));
      open_.pop_back();
      if (--depth_ == 0) {
        if (elem_start_ != std::string::npos) elements_.emplace_back(elem_start_, i);
        // The elements themselves are decoded when the group's tree is
        // built; here only the structure is checked, so each transaction is
        // parsed once.
        std::vector<std::string> group;
        group.reserve(elements_.size());
        for (auto [s, e] : elements_) {
          std::string_view v(buf_.data() + s, e - s);
          while (!v.empty() && space(v.back())) v.remove_suffix(1);
          group.emplace_back(v);
        }
        pos_ = i + 1;
        scanning_ = false;
        return Out(std::move(group));
      }
      continue;
    }
    if (depth_ == 1) {
      if (c == ',') {
        if (elem_start_ == std::string::npos) return fail(Error("invalid JSON in request-log output"));
        elements_.emplace_back(elem_start_, i);
        elem_start_ = std::string::npos;
      } else if (!space(c) && elem_start_ == std::string::npos) {
        elem_start_ = i;
      }
    }
  }
  return Out{};
}

Status GroupSplitter::finish() const {
  if (scanning_) return fail(Error("unexpected end of request-log output"));
  for (size_t i = pos_; i < buf_.size(); ++i)
    if (!space(buf_[i])) return fail(Error("unexpected end of request-log output"));
  return ok();
}

}  // namespace harbell::otel::brumel
