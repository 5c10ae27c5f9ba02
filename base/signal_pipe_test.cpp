#include "base/signal_pipe.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace harbell {
namespace {

// Everything that listens for a signal in one process shares one handler:
// a second listener (the embedded firewall beside the configuration
// reloader, say) must not take the signal from the first.
TEST(SignalPipe, EveryOpenPipeOfASignalSeesItAndOnlyItsOwnSignal) {
  auto a = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(a) << a.error().message();
  auto b = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(b) << b.error().message();
  auto term = SignalPipe::open(SIGTERM);
  ASSERT_TRUE(term) << term.error().message();

  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE((*a)->drain());
  EXPECT_TRUE((*b)->drain());
  EXPECT_FALSE((*a)->drain()) << "two signals since the last drain count as one";
  EXPECT_FALSE((*term)->drain()) << "SIGHUP reached the SIGTERM pipe";

  // Closing one pipe leaves the handler for the other.
  b->reset();
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE((*a)->drain());
}

TEST(SignalPipe, WaitReturnsOnTheSignalOrOnStop) {
  auto p = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(p) << p.error().message();
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return (*p)->wait(stop.get_token()); });
  ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waited.get());

  std::stop_source never;
  auto signalled = std::async(std::launch::async, [&] { return (*p)->wait(never.get_token()); });
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(signalled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(signalled.get());
}

TEST(SignalPipe, RefusesOtherSignalsAndTooManyListeners) {
  auto usr = SignalPipe::open(SIGUSR1);
  ASSERT_FALSE(usr);
  std::vector<std::unique_ptr<SignalPipe>> open;
  for (int i = 0; i < 8; ++i) {
    auto p = SignalPipe::open(SIGINT);
    ASSERT_TRUE(p) << i << ": " << p.error().message();
    open.push_back(std::move(*p));
  }
  auto ninth = SignalPipe::open(SIGINT);
  ASSERT_FALSE(ninth);
  EXPECT_NE(ninth.error().message().find("too many listeners"), std::string::npos) << ninth.error().message();
}

}  // namespace
}  // namespace harbell
