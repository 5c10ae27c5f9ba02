// A request multiplexer: exact paths ("/api/eval"), subtrees ending in "/"
// (with "/" catching every request no other pattern takes) and single-segment
// wildcards ("/api/rulesets/{rsid}/rules/{id}") whose values reach the
// handler percent-decoded. A pattern may begin with a method ("POST /x").
// Patterns are registered before serving; matching is then lock-free. A
// route may say which of its requests it answers without blocking (see
// answering_inline in server.h); the others are answered on workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"

namespace harbell::http {

class Mux {
 public:
  // An invalid or duplicate pattern is an error.
  Status handle(std::string_view pattern, Handler handler);
  // The same, with the check of which requests the handler answers without
  // blocking.
  Status handle(std::string_view pattern, Handler handler, InlineCheck answers_inline);

  // Runs the handler of the best match: an exact or wildcard pattern before
  // a subtree, the longest subtree first, a pattern with a method before
  // one without. No match answers 404, a path match with another method 405.
  void serve(Request& r, ResponseWriter& w) const;

  // Whether the route serve() would choose for r answers it without
  // blocking: the answers of no match (404, 405) do; a route registered
  // without a check does not.
  bool answers_inline(const Request& r) const;

  // The handler the server calls; it carries answers_inline when a route
  // has a check.
  Handler handler() const;

 private:
  struct Segment {
    std::string text;
    bool wildcard = false;
  };
  struct Route {
    std::string method;  // empty for any
    std::vector<Segment> segments;
    bool subtree = false;
    std::string pattern;
    Handler handler;
    InlineCheck answers_inline;  // null: never
  };
  // The best route for r, with the decoded segments its wildcards take; null
  // with path_matched and allowed set for a 404 or 405.
  const Route* match(const Request& r, std::vector<std::optional<std::string>>& decoded, bool& path_matched,
                     std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
  std::size_t max_segments_ = 0;  // of the longest pattern
};

}  // namespace harbell::http
