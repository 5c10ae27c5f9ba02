#include "engine/bclrun/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/bclrun/test_upstream.h"

namespace harbell::bclrun {
namespace {

using namespace std::chrono_literals;

// Limits come from programs as numbers of seconds: tiny, huge or NaN ones
// must become the limit they say, never "none" or a wrapped one.
TEST(BclrunFetch, LimitsFromProgramsHoldAtTheirEnds) {
  testing::Upstream up([](const testing::SeenRequest& r) {
    if (r.target == "/slow") std::this_thread::sleep_for(2500ms);
    if (r.target == "/silent") std::this_thread::sleep_for(4s);
    return testing::Reply{200, {}, "ok"};
  });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name, path;
    double connect, timeout, stall;
    int status;
  };
  const std::vector<Case> cases = {
      // 0.4 ms truncated to 0 ms, which curl reads as no limit at all.
      {"a timeout under a millisecond still bounds the transfer", "/silent", 3.5, 0.0004, 0, 0},
      // 1e300 s cast to long wraps, and the floor of 1 s then cut the wait.
      {"a stall limit past what a duration holds is held there", "/slow", 3.5, 0, 1e300, 200},
      {"overflowing and NaN limits are no fault", "/fast", nan, 1e300, 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(up.port()) + c.path;
    req.connect_timeout = c.connect;
    req.timeout = c.timeout;
    req.stall_timeout = c.stall;
    const auto start = std::chrono::steady_clock::now();
    FetchResponse resp = fetch(req);
    EXPECT_EQ(resp.status, c.status) << resp.error;
    if (c.status == 0) EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace harbell::bclrun
