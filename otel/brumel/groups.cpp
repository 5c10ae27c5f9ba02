#include "otel/brumel/groups.h"

#include <nlohmann/json.hpp>

namespace harbell::otel::brumel {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::optional<std::vector<std::string>>> GroupSplitter::next() {
  using Out = std::optional<std::vector<std::string>>;
  if (!scanning_) {
    while (pos_ < buf_.size() && space(buf_[pos_])) ++pos_;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (buf_.empty()) return Out{};
    char first = buf_[0];
    if (first == 'n') {
      if (buf_.size() < 4) return Out{};
      if (buf_.compare(0, 4, "null") != 0) return fail(Error("invalid character in request-log output"));
      pos_ = 4;
      return Out(std::vector<std::string>{});
    }
    if (first != '[') return fail(Error("request-log output holds a value that is not an array"));
    scanning_ = true;
    scan_ = 0;
    depth_ = 0;
    in_string_ = escape_ = false;
    elem_start_ = std::string::npos;
    elements_.clear();
  }
  for (; scan_ < buf_.size(); ++scan_) {
    size_t i = scan_;
    if (i >= max_group_) return fail(errorf("request group larger than {} bytes", max_group_));
    char c = buf_[i];
    if (in_string_) {
      if (escape_)
        escape_ = false;
      else if (c == '\\')
        escape_ = true;
      else if (c == '"')
        in_string_ = false;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
      if (depth_ == 1 && elem_start_ == std::string::npos) elem_start_ = i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (depth_ == 1 && elem_start_ == std::string::npos) elem_start_ = i;
      if (++depth_ > max_depth_) return fail(errorf("request group nested deeper than {}", max_depth_));
      continue;
    }
    if (c == ']' || c == '}') {
      if (--depth_ == 0) {
        if (elem_start_ != std::string::npos) elements_.emplace_back(elem_start_, i);
        std::string_view whole(buf_.data(), i + 1);
        if (!nlohmann::json::accept(whole)) return fail(Error("invalid JSON in request-log output"));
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
