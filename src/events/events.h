// The in-process event bus: every announcement of the system (admin
// connection up or down, configuration reloaded, certificate changed, fatal
// control failure, mirror invalidation) travels on one of three topics.
//
// Delivery is bounded: publications wait at most one second for room in the
// publish queue of five, and the single delivery task waits at most 100 ms
// for room in each subscriber's queue of five before it drops the message for
// that subscriber. Messages the service cannot afford to lose (see
// IsLossless) are exempt: they are queued beyond both bounds, never wait and
// are never dropped, so a lagging reader still sees them, in order.
//
// Thread-safe: any thread may publish and subscribe at any time.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace harbell::events {

// Topic names. A subscriber of a topic also receives what is published on
// paths below it; none of these lies below another.
inline constexpr std::string_view kTopicEvents = "/events";
inline constexpr std::string_view kTopicConfig = "/config";
inline constexpr std::string_view kTopicACME = "/acme";

// What a general event announces.
using EventType = std::string;

inline const EventType kBrumeladmConnected = "brumeladm.connected";
inline const EventType kBrumeladmDisconnected = "brumeladm.disconnected";
inline const EventType kControlFatal = "control.fatal";
inline const EventType kConfigReloaded = "config.reloaded";
inline const EventType kHTTPSCertUpdated = "https.cert_updated";
inline const EventType kTarrowRepoInvalidated = "tarrow.repo_invalidated";
inline const EventType kTarrowCacheDeleted = "tarrow.cache_deleted";
inline const EventType kACMEForceUpdate = "acme.force_update";

// One general event. Published records are shared by every subscriber and
// never changed after publication.
struct Event {
  EventType Type;
  std::chrono::system_clock::time_point Timestamp;
  std::string Source;
  // The event's details; what it holds depends on Type (for example a
  // std::map<std::string, std::string> of addresses, or an Error). Empty when
  // the event has none.
  std::any Data;
};

// A configuration change that is announced by itself.
enum class ChangeEvent : int {
  ACMEDomains = 0,  // acme.domains
  TarrowPort = 1,   // tarrow.port
};

// "ACMEConfig.Domains", "TarrowConfig.Port", "unknown" for any other value.
std::string String(ChangeEvent e);

// The announced kind of a changed field, by its field path ("ACME.Domains").
std::optional<ChangeEvent> PathToChangeEvent(std::string_view field_path);

// How loud a component's alert state is.
enum class AlertLevel : int { None = 0, Warning = 1, Error = 2 };
// "none", "warning", "error", "unknown" for any other value.
std::string String(AlertLevel l);

// A component that reports an alert level to telemetry.
class AlertProvider {
 public:
  virtual ~AlertProvider() = default;
  virtual events::AlertLevel AlertLevel() const = 0;
};

// Whether a general event of this type must reach every subscriber even when
// it lags: losing one would leave the service without programs in the engine,
// with a wrong idea of the admin channel, ignoring a fatal failure, or
// serving an old certificate after a renewal. brumeladm.connected,
// brumeladm.disconnected, config.reloaded, control.fatal and
// https.cert_updated are lossless; so is every ChangeEvent on "/config", which the
// service reads as part of handling config.reloaded.
bool IsLossless(const EventType& type);

// One delivered message: the topic it was published on and its payload.
// Payloads: std::shared_ptr<const Event> on "/events", ChangeEvent on
// "/config", Event by value on "/acme".
struct Message {
  std::string Topic;
  std::any Payload;

  // The general event carried (shared or by value), or null.
  const Event* event() const;
  // The configuration change carried, or none.
  std::optional<ChangeEvent> change() const;
};

// Lets one reader wait on several subscriptions at once: every message
// delivered to a subscription that carries this waker wakes it.
class Waker {
 public:
  void notify();
  // Waits until notified since the last wait, or until stop is requested.
  // Returns false when stopped.
  bool wait(std::stop_token stop);
  // As wait, giving up after timeout; returns false on stop or time-out.
  bool wait_for(std::stop_token stop, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// The receiving end of one subscription: a queue that the bus fills and the
// subscriber drains. Closed by Shutdown; messages queued before the close can
// still be read.
class Subscription {
 public:
  // Blocks until a message arrives, the queue is closed and empty, or stop is
  // requested; none in the last two cases.
  std::optional<Message> Receive(std::stop_token stop = {});
  // As Receive, giving up after timeout.
  std::optional<Message> ReceiveFor(std::chrono::nanoseconds timeout, std::stop_token stop = {});
  // The next message if one is waiting.
  std::optional<Message> TryReceive();
  // True once the queue is closed and drained.
  bool Closed() const;
  const std::string& Topic() const { return topic_; }
  // Messages dropped for this subscriber because its queue stayed full.
  int64_t Dropped() const;

  // Internal to the bus.
  Subscription(std::string topic, size_t capacity, std::shared_ptr<Waker> waker)
      : topic_(std::move(topic)), capacity_(capacity), waker_(std::move(waker)) {}
  // Queues msg: at once when lossless, else waiting at most timeout for room.
  // False when the message was dropped.
  bool offer(const Message& msg, bool lossless, std::chrono::nanoseconds timeout);
  void close();

 private:
  const std::string topic_;
  const size_t capacity_;
  const std::shared_ptr<Waker> waker_;
  mutable std::mutex mu_;
  std::condition_variable_any readable_;
  std::condition_variable writable_;
  std::deque<Message> queue_;
  bool closed_ = false;
  int64_t dropped_ = 0;
};

// Error kinds of the broker.
inline constexpr ErrorKind kOperationTimedOut{"operation timed out"};
inline constexpr ErrorKind kBrokerClosed{"Broker has been closed"};

struct Counters {
  int64_t GeneralEvents = 0;
  int64_t ConfigChangeEvents = 0;
  int64_t TotalSubscribers = 0;
};

// Bounds of the broker; the defaults are the system's.
struct BrokerSettings {
  size_t SubscriberQueue = 5;
  size_t PublishQueue = 5;
  std::chrono::nanoseconds DeliveryTimeout = std::chrono::milliseconds(100);
  std::chrono::nanoseconds PublishTimeout = std::chrono::seconds(1);
};

class EventBus {
 public:
  explicit EventBus(log::Logger logger, BrokerSettings settings = {});
  ~EventBus();  // shuts down
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Publishes an Event on "/events". Fails with
  // "eb.broker.PublishGeneral(/events): ..." when the publish queue stays full
  // (ordinary types only) or the bus was shut down.
  Status PublishGeneral(const EventType& type, std::string source, std::any data = {});
  // Publishes kind on "/config".
  Status PublishConfigChange(std::string source, ChangeEvent kind);
  // Publishes an Event (by value) on "/acme", for the ACME manager alone;
  // it waits for room as an ordinary general event does.
  Status PublishACME(const EventType& type, std::string source, std::any data = {});
  // Registers a subscriber of topic; every message published after this
  // returns reaches it. waker, when given, is notified on every delivery.
  Result<std::shared_ptr<Subscription>> Subscribe(const std::string& topic, std::shared_ptr<Waker> waker = nullptr);

  Counters GetCounters() const;
  void ResetCounters();
  // Closes every subscriber's queue and ends the delivery task; later
  // publications and subscriptions fail with "Broker has been closed".
  // A second call does nothing.
  void Shutdown();

 private:
  struct Pending {
    Message msg;
    bool lossless;
  };
  Status publish(std::string topic, std::any payload, bool lossless);
  void deliveryLoop();

  const BrokerSettings settings_;
  log::Logger logger_;

  std::mutex mu_;  // guards everything below up to the counters
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::deque<Pending> inbox_;
  std::vector<std::shared_ptr<Subscription>> subscribers_;
  bool closed_ = false;
  std::once_flag shutdown_once_;
  std::thread loop_;

  mutable std::shared_mutex counters_mu_;
  Counters counters_;
};

// The one bus of the process is made with the configuration manager's logger.
std::shared_ptr<EventBus> NewEventBus(log::Logger logger);

}  // namespace harbell::events
