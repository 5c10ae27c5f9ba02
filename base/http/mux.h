// A request multiplexer: exact paths ("/api/eval"), subtrees ending in "/"
// (with "/" catching every request no other pattern takes) and single-segment
// wildcards ("/api/rulesets/{rsid}/rules/{id}") whose values reach the
// handler percent-decoded. A pattern may begin with a method ("POST /x").
// Patterns are registered before serving; matching is then lock-free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"

namespace harbell::http {

class Mux {
 public:
  // An invalid or duplicate pattern is an error.
  Status handle(std::string_view pattern, Handler handler);

  // Runs the handler of the best match: an exact or wildcard pattern before
  // a subtree, the longest subtree first, a pattern with a method before
  // one without. No match answers 404, a path match with another method 405.
  void serve(Request& r, ResponseWriter& w) const;

  // The handler the server calls.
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
  };
  std::vector<Route> routes_;
  std::size_t max_segments_ = 0;  // of the longest pattern
};

}  // namespace harbell::http
