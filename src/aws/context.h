// What an AWS call may use: a stop request from its task and a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/format.h"

namespace harbell::aws {

struct Context {
  Context() = default;
  explicit Context(std::stop_token s) : stop(std::move(s)) {}

  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // This context, its deadline no later than now + d.
  Context with_timeout(Duration d) const {
    Context c = *this;
    auto at = std::chrono::steady_clock::now() + d;
    if (!c.deadline || at < *c.deadline) c.deadline = at;
    return c;
  }

  // The time a step may take: cap, shortened to what is left before the
  // deadline; an error once the context is done.
  Result<Duration> budget(Duration cap) const {
    if (stop.stop_requested()) return fail(Error(kCanceled));
    if (!deadline) return cap;
    auto left = std::chrono::duration_cast<Duration>(*deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) return fail(Error(kTimeout));
    return left < cap ? left : cap;
  }
};

}  // namespace harbell::aws
