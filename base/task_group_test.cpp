/*
 * Exercises the failure, exception and parent-stop paths of TaskGroup, the sharing of calls in
 * SingleFlight, and the text and kind of wrapped errors. Waiting tasks sleep on their stop token
 * for up to 30 seconds, so the group tests finish quickly only when the stop reaches them.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/single_flight.h"

namespace harbell {
namespace {

TEST(TaskGroup, FirstFailureStopsTheOthers) {
  TaskGroup g;
  std::atomic<bool> other_saw_stop{false};
  g.go("waits", [&](std::stop_token st) {
    sleep_for(st, std::chrono::seconds(30));
    other_saw_stop = st.stop_requested();
    return ok();
  });
  g.go("fails", [](std::stop_token) -> Status { return fail("boom"); });
  // Wakes on the stop that follows "boom", so its own error arrives second and must not replace
  // the first.
  g.go("fails later", [](std::stop_token st) -> Status {
    sleep_for(st, std::chrono::seconds(30));
    return fail("second");
  });
  auto st = g.wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_TRUE(other_saw_stop);
}

TEST(TaskGroup, ExceptionBecomesTheGroupsError) {
  TaskGroup g;
  g.go("throws", [](std::stop_token) -> Status { throw std::runtime_error("bad reply"); });
  g.go("waits", [](std::stop_token st) {
    sleep_for(st, std::chrono::seconds(30));
    return ok();
  });
  auto st = g.wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "task throws: bad reply");
}

TEST(TaskGroup, ParentStopPropagates) {
  std::stop_source parent;
  TaskGroup g(parent.get_token());
  g.go("waits", [](std::stop_token st) {
    sleep_for(st, std::chrono::seconds(30));
    return ok();
  });
  parent.request_stop();
  // A stop from the parent is not a failure: no task returned an error, so the group reports
  // success.
  EXPECT_TRUE(g.wait());
}

TEST(SingleFlight, CoalescesConcurrentCalls) {
  SingleFlight<std::string, int> sf;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  std::vector<std::jthread> threads;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      sum += sf.run("k", [&] {
        ++calls;
        while (!release) std::this_thread::yield();
        return 7;
      });
    });
  }
  // Give the waiters time to join the leader's call.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  // Destroying the jthreads joins them, so sum and calls are final before the checks.
  threads.clear();
  // Each of the 8 callers adds 7, so the sum is 56 whether a caller ran the function or shared a
  // result; fewer than 8 calls shows that some shared.
  EXPECT_EQ(sum, 56);
  EXPECT_LT(calls, 8);
}

TEST(Error, WrapKeepsCauseAndKind) {
  Error base(kTimeout, "command timed out");
  Error e = wrap(wrap(base, "ping"), "handle event (brumeladm.connected)");
  // Each wrap puts its text in front, so the outermost context reads first.
  EXPECT_EQ(e.message(), "handle event (brumeladm.connected): ping: command timed out");
  EXPECT_TRUE(is(e, kTimeout));
  EXPECT_FALSE(is(e, kCanceled));
  EXPECT_EQ(fmt::format("{}", e), e.message());
}

}  // namespace
}  // namespace harbell
