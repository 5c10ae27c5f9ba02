#include "base/http/mux.h"

#include <algorithm>

#include "base/format.h"

namespace harbell::http {

Status Mux::handle(std::string_view pattern, Handler handler) { return handle(pattern, std::move(handler), nullptr); }

Status Mux::handle(std::string_view pattern, Handler handler, InlineCheck answers_inline) {
  Route r;
  r.answers_inline = std::move(answers_inline);
  r.pattern = std::string(pattern);
  r.handler = std::move(handler);
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = trim(pattern.substr(sp + 1));
    if (r.method.empty()) return fail(errorf("pattern {}: empty method", quote(pattern)));
  }
  if (path.empty() || path.front() != '/') return fail(errorf("pattern {}: path must begin with \"/\"", quote(pattern)));
  std::string_view body = path.substr(1);
  if (!body.empty() && body.back() == '/') {
    r.subtree = true;
    body.remove_suffix(1);
  } else if (body.empty()) {
    r.subtree = true;
  }
  std::vector<std::string> seen;
  if (!body.empty()) {
    for (const auto& part : split(body, "/")) {
      Segment s;
      if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
        s.wildcard = true;
        s.text = part.substr(1, part.size() - 2);
        if (s.text.empty() || s.text.find_first_of("{}") != std::string::npos) {
          return fail(errorf("pattern {}: bad wildcard {}", quote(pattern), quote(part)));
        }
        for (const auto& n : seen) {
          if (n == s.text) return fail(errorf("pattern {}: wildcard {} repeated", quote(pattern), quote(n)));
        }
        seen.push_back(s.text);
      } else {
        if (part.find_first_of("{}") != std::string::npos) {
          return fail(errorf("pattern {}: bad wildcard {}", quote(pattern), quote(part)));
        }
        s.text = part;
      }
      r.segments.push_back(std::move(s));
    }
  }
  for (const auto& other : routes_) {
    if (other.method == r.method && other.subtree == r.subtree && other.segments.size() == r.segments.size()) {
      bool same = true;
      for (std::size_t i = 0; i < r.segments.size() && same; ++i) {
        const auto &a = other.segments[i], &b = r.segments[i];
        same = a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
      }
      if (same) return fail(errorf("pattern {} conflicts with pattern {}", quote(pattern), quote(other.pattern)));
    }
  }
  max_segments_ = std::max(max_segments_, r.segments.size());
  routes_.push_back(std::move(r));
  return ok();
}

const Mux::Route* Mux::match(const Request& req, std::vector<std::optional<std::string>>& decoded, bool& path_matched,
                             std::vector<std::string>* allowed) const {
  // Request segments, decoded; a segment with a malformed escape matches
  // only subtrees above it. A route reads no segment past its own, so only
  // as many are decoded as the longest pattern has: a mux of "/" alone
  // decodes none, though every request counts its segments.
  std::string_view p = req.path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const std::size_t count = p.empty() ? 0 : static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1;
  decoded.clear();
  decoded.reserve(std::min(count, max_segments_));
  for (std::size_t start = 0; decoded.size() < std::min(count, max_segments_);) {
    auto end = p.find('/', start);
    auto d = percent_decode(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    decoded.push_back(d ? std::optional<std::string>(std::move(*d)) : std::nullopt);
    start = end + 1;
  }

  const Route* best = nullptr;
  int best_score = -1;
  path_matched = false;
  for (const auto& r : routes_) {
    std::size_t n = r.segments.size();
    if (r.subtree) {
      // "/a/" takes "/a/" and everything below it, not "/a".
      if (n > 0 && count < n + 1) continue;
    } else if (count != n) {
      continue;
    }
    bool match = true;
    int literals = 0;
    for (std::size_t i = 0; i < n && match; ++i) {
      if (!decoded[i]) {
        match = false;
      } else if (r.segments[i].wildcard) {
        // A wildcard names a segment: "/a/rules/" has none to give.
        match = !decoded[i]->empty();
      } else {
        match = *decoded[i] == r.segments[i].text;
        ++literals;
      }
    }
    if (!match) continue;
    path_matched = true;
    if (!r.method.empty() && allowed != nullptr) allowed->push_back(r.method);
    if (!r.method.empty() && r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
    // Exact and wildcard patterns outrank subtrees; then more literal
    // segments; then a method over none.
    int score = (r.subtree ? 0 : 1 << 20) + static_cast<int>(n) * 1024 + literals * 2 + (r.method.empty() ? 0 : 1);
    if (r.method == req.method) score += 1;
    if (score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  return best;
}

namespace {

// The decoded segments of the request being matched, kept by each thread
// with their storage: every request is matched once or twice. A handler
// that matches again on its thread (a mux below this one) does so only
// after this match's segments are read.
std::vector<std::optional<std::string>>& threadSegments() {
  thread_local std::vector<std::optional<std::string>> decoded;
  return decoded;
}

}  // namespace

void Mux::serve(Request& req, ResponseWriter& w) const {
  std::vector<std::optional<std::string>>& decoded = threadSegments();
  bool path_matched = false;
  const Route* best = match(req, decoded, path_matched, nullptr);
  if (best == nullptr) {
    if (path_matched) {
      // The methods the path allows, gathered only for the answer that
      // lists them.
      std::vector<std::string> allowed;
      match(req, decoded, path_matched, &allowed);
      w.headers().set("Allow", join(allowed, ", "));
      write_error(w, 405, "Method Not Allowed");
      return;
    }
    write_error(w, 404, "404 page not found");
    return;
  }
  req.path_values.clear();
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].wildcard) req.path_values.emplace(best->segments[i].text, *decoded[i]);
  }
  best->handler(req, w);
}

bool Mux::answers_inline(const Request& req) const {
  std::vector<std::optional<std::string>>& decoded = threadSegments();
  bool path_matched = false;
  const Route* best = match(req, decoded, path_matched, nullptr);
  if (best == nullptr) return true;
  return best->answers_inline && best->answers_inline(req);
}

Handler Mux::handler() const {
  Handler h = [this](Request& r, ResponseWriter& w) { serve(r, w); };
  for (const auto& r : routes_) {
    if (r.answers_inline) return answering_inline(std::move(h), [this](const Request& r) { return answers_inline(r); });
  }
  return h;
}

}  // namespace harbell::http
