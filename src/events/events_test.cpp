#include "src/events/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace harbell::events {
namespace {

using namespace std::chrono_literals;

struct BusFixture : ::testing::Test {
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>();
  log::Logger logger{capture};

  static std::string typeOf(const Message& m) {
    const Event* e = m.event();
    return e ? e->Type : "";
  }
  static int seqOf(const Message& m) { return std::any_cast<int>(m.event()->Data); }
};

TEST_F(BusFixture, PublishWithoutSubscribersSucceedsAndCounts) {
  EventBus bus(logger);
  ASSERT_TRUE(bus.PublishGeneral(kTarrowCacheDeleted, "tarrow"));
  ASSERT_TRUE(bus.PublishConfigChange("config.manager", ChangeEvent::ACMEDomains));
  auto c = bus.GetCounters();
  EXPECT_EQ(c.GeneralEvents, 1);
  EXPECT_EQ(c.ConfigChangeEvents, 1);
  EXPECT_EQ(c.TotalSubscribers, 0);
  ASSERT_TRUE(bus.Subscribe(std::string(kTopicACME)));
  EXPECT_EQ(bus.GetCounters().TotalSubscribers, 1);
  bus.ResetCounters();
  c = bus.GetCounters();
  EXPECT_EQ(c.GeneralEvents + c.ConfigChangeEvents + c.TotalSubscribers, 0);
}

TEST_F(BusFixture, DeliversEventRecordsAndChangesOnTheirTopics) {
  EventBus bus(logger);
  auto events = bus.Subscribe(std::string(kTopicEvents)).value();
  auto config = bus.Subscribe(std::string(kTopicConfig)).value();
  auto all = bus.Subscribe("/").value();  // topics are paths: "/" covers both

  std::map<std::string, std::string> addrs{{"remote_addr", "127.0.0.1:4000"}, {"local_addr", "127.0.0.1:6082"}};
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(bus.PublishGeneral(kBrumeladmConnected, "brumeladm", addrs));
  ASSERT_TRUE(bus.PublishConfigChange("config.manager", ChangeEvent::TarrowPort));

  auto m = events->ReceiveFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Topic, "/events");
  const Event* e = m->event();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "brumeladm.connected");
  EXPECT_EQ(e->Source, "brumeladm");
  EXPECT_GE(e->Timestamp, before);
  EXPECT_EQ((std::any_cast<std::map<std::string, std::string>>(e->Data)), addrs);
  EXPECT_FALSE(m->change());

  auto c = config->ReceiveFor(5s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Topic, "/config");
  EXPECT_EQ(c->change(), ChangeEvent::TarrowPort);
  EXPECT_EQ(c->event(), nullptr);

  auto a1 = all->ReceiveFor(5s), a2 = all->ReceiveFor(5s);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->Topic, "/events");
  EXPECT_EQ(a2->Topic, "/config");
  // Every subscriber shares the one published record.
  EXPECT_EQ(a1->event(), e);
  EXPECT_FALSE(events->TryReceive());
}

// A subscriber that stops reading keeps its first five messages and loses the
// ordinary ones after that, while an attentive subscriber gets everything.
TEST_F(BusFixture, SlowSubscriberLosesOnlyOrdinaryMessages) {
  EventBus bus(logger);
  auto slow = bus.Subscribe(std::string(kTopicEvents)).value();
  auto attentive = bus.Subscribe(std::string(kTopicEvents)).value();

  // seq 0..6 ordinary, then the five lossless types interleaved with more
  // ordinary ones.
  std::vector<EventType> types(7, kTarrowRepoInvalidated);
  for (const auto& t :
       {kBrumeladmConnected, kConfigReloaded, kControlFatal, kBrumeladmDisconnected, kHTTPSCertUpdated}) {
    types.push_back(t);
    types.push_back(kTarrowRepoInvalidated);
  }
  std::vector<int> attentive_got;
  std::jthread reader([&] {
    while (attentive_got.size() < types.size()) {
      auto m = attentive->ReceiveFor(10s);
      if (!m) return;
      attentive_got.push_back(seqOf(*m));
    }
  });
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < types.size(); ++i) ASSERT_TRUE(bus.PublishGeneral(types[i], "test", static_cast<int>(i)));
  reader.join();
  std::vector<int> all(types.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  EXPECT_EQ(attentive_got, all);
  // Each ordinary message beyond the first five cost the delivery task its
  // 100 ms wait on the slow subscriber: 2 + 5 of them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);

  std::vector<int> got;
  while (auto m = slow->TryReceive()) got.push_back(seqOf(*m));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 7, 9, 11, 13, 15}));
  EXPECT_EQ(slow->Dropped(), 7);
  EXPECT_EQ(attentive->Dropped(), 0);
  EXPECT_EQ(bus.GetCounters().GeneralEvents, static_cast<int64_t>(types.size()));
}

TEST_F(BusFixture, FullPublishQueueTimesOutOrdinaryPublicationsOnly) {
  // A delivery time-out longer than the publication limit holds the delivery
  // task on the stuck subscriber long enough for the publish queue to fill.
  BrokerSettings s;
  s.DeliveryTimeout = 5s;
  EventBus bus(logger, s);
  auto stuck = bus.Subscribe(std::string(kTopicEvents)).value();
  auto changes = bus.Subscribe(std::string(kTopicConfig)).value();
  // 0..4 fill the stuck queue, 5 holds the delivery task, 6..10 fill the
  // publish queue (the last of them waits until 5 has been taken up).
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(bus.PublishGeneral(kTarrowCacheDeleted, "tarrow", i));

  auto start = std::chrono::steady_clock::now();
  auto st = bus.PublishGeneral(kTarrowRepoInvalidated, "service", 99);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "eb.broker.PublishGeneral(/events): operation timed out");
  EXPECT_TRUE(is(st.error(), kOperationTimedOut));
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 3s);
  auto entries = capture->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "failed to publish event");
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].attr("error"), "operation timed out");
  EXPECT_EQ(entries[0].attr("type"), std::string(kTarrowRepoInvalidated));
  EXPECT_EQ(entries[0].attr("source"), "service");
  EXPECT_EQ(bus.GetCounters().GeneralEvents, 11);

  // Lossless publications enter the full queue at once.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus.PublishConfigChange("config.manager", ChangeEvent::ACMEDomains));
  ASSERT_TRUE(bus.PublishGeneral(kConfigReloaded, "config.manager", 100));
  ASSERT_TRUE(bus.PublishGeneral(kHTTPSCertUpdated, "service", 101));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Once the subscriber reads again, everything but the timed-out
  // publication arrives in order.
  std::vector<int> got;
  while (got.size() < 12) {
    auto m = stuck->ReceiveFor(10s);
    ASSERT_TRUE(m);
    got.push_back(seqOf(*m));
  }
  std::vector<int> want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100};
  EXPECT_EQ(got, want);
  auto c = changes->ReceiveFor(10s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->change(), ChangeEvent::ACMEDomains);
}

TEST_F(BusFixture, ShutdownClosesQueuesAndRefusesFurtherUse) {
  EventBus bus(logger);
  auto sub = bus.Subscribe(std::string(kTopicEvents)).value();
  ASSERT_TRUE(bus.PublishGeneral(kConfigReloaded, "config.manager"));
  // Wait for delivery before shutting down.
  auto m = sub->ReceiveFor(5s);
  ASSERT_TRUE(m);
  bus.Shutdown();
  EXPECT_TRUE(capture->has("shutting down the event bus"));
  EXPECT_FALSE(sub->Receive());  // closed: returns instead of blocking
  EXPECT_TRUE(sub->Closed());

  auto s2 = bus.Subscribe(std::string(kTopicEvents));
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "broker.Subscribe(\"/events\"): Broker has been closed");
  EXPECT_TRUE(is(s2.error(), kBrokerClosed));
  auto p = bus.PublishGeneral(kConfigReloaded, "config.manager");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "eb.broker.PublishGeneral(/events): Broker has been closed");
  auto c = bus.PublishConfigChange("config.manager", ChangeEvent::ACMEDomains);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "eb.broker.PublishConfigChange(/config): Broker has been closed");
  EXPECT_TRUE(capture->has("failed to publish config change event"));
  auto counters = bus.GetCounters();
  EXPECT_EQ(counters.GeneralEvents, 1);
  EXPECT_EQ(counters.TotalSubscribers, 1);
  bus.Shutdown();  // second call does nothing
}

TEST_F(BusFixture, WakerLetsOneReaderServeBothTopics) {
  EventBus bus(logger);
  auto waker = std::make_shared<Waker>();
  auto events = bus.Subscribe(std::string(kTopicEvents), waker).value();
  auto config = bus.Subscribe(std::string(kTopicConfig), waker).value();

  // For each reload handled: how many change events had been read by then.
  // The manager publishes a reload's changes, then the reload, and waits
  // until the reader has handled it before the next reload, so every count
  // is exact: a reader that handled a reload before its changes arrived
  // would see fewer, one that saw the next reload's changes more.
  std::mutex mu;
  std::condition_variable handled;
  std::vector<int> changes_at_reload;
  std::jthread reader([&](std::stop_token stop) {
    int changes = 0;
    while (waker->wait(stop)) {
      while (auto e = events->TryReceive()) {
        // Change events are read before the reload they belong to is handled.
        while (auto c = config->TryReceive()) changes += c->change() == ChangeEvent::ACMEDomains;
        std::lock_guard lock(mu);
        changes_at_reload.push_back(changes);
        handled.notify_all();
      }
      std::lock_guard lock(mu);
      if (changes_at_reload.size() == 3) return;
    }
  });
  int published = 0;
  for (int reload = 0; reload < 3; ++reload) {
    for (int i = 0; i < reload; ++i, ++published)
      ASSERT_TRUE(bus.PublishConfigChange("config.manager", ChangeEvent::ACMEDomains));
    ASSERT_TRUE(bus.PublishGeneral(kConfigReloaded, "config.manager", published));
    std::unique_lock lock(mu);
    ASSERT_TRUE(handled.wait_for(lock, 10s, [&] { return changes_at_reload.size() == size_t(reload) + 1; }))
        << "reload " << reload << " was not handled";
  }
  reader.join();
  EXPECT_EQ(changes_at_reload, (std::vector<int>{0, 1, 3}));
}

TEST_F(BusFixture, ConcurrentPublishersKeepPerPublisherOrder) {
  EventBus bus(logger);
  auto sub = bus.Subscribe(std::string(kTopicEvents)).value();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::jthread> pubs;
  for (int t = 0; t < kThreads; ++t)
    pubs.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(bus.PublishGeneral(kConfigReloaded, std::to_string(t), i));
    });
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = sub->ReceiveFor(10s);
    ASSERT_TRUE(m);
    int t = std::stoi(m->event()->Source);
    EXPECT_EQ(seqOf(*m), next[t]++);
  }
  EXPECT_EQ(sub->Dropped(), 0);
}

TEST(EventNames, StringsAndPaths) {
  EXPECT_EQ(String(ChangeEvent::ACMEDomains), "ACMEConfig.Domains");
  EXPECT_EQ(String(ChangeEvent::TarrowPort), "TarrowConfig.Port");
  EXPECT_EQ(String(static_cast<ChangeEvent>(7)), "unknown");
  EXPECT_EQ(String(AlertLevel::None), "none");
  EXPECT_EQ(String(AlertLevel::Warning), "warning");
  EXPECT_EQ(String(AlertLevel::Error), "error");
  EXPECT_EQ(String(static_cast<AlertLevel>(3)), "unknown");
  EXPECT_EQ(PathToChangeEvent("ACME.Domains"), ChangeEvent::ACMEDomains);
  EXPECT_EQ(PathToChangeEvent("Tarrow.Port"), ChangeEvent::TarrowPort);
  EXPECT_FALSE(PathToChangeEvent("ACME.Email"));
}

}  // namespace
}  // namespace harbell::events
