/*
 * Carries messages from publishers to subscribers through two stages of queues. The publish calls
 * wrap a payload and put it in one inbox; a single delivery thread takes messages out in order,
 * picks the subscriptions whose topic covers them and offers each a copy. The inbox and the
 * subscriber list share the bus's mutex, while each subscription has its own, so a slow reader
 * never holds the bus's lock. Shutdown marks the bus closed, wakes all waiters, closes the
 * subscriptions and joins the thread.
 */
#include "src/events/events.h"

#include <utility>

namespace harbell::events {

std::string String(ChangeEvent e) {
  switch (e) {
    case ChangeEvent::ACMEDomains:
      return "ACMEConfig.Domains";
    case ChangeEvent::TarrowPort:
      return "TarrowConfig.Port";
  }
  return "unknown";
}

// The match is exact: "ACME.Domains" gives ACMEDomains, while "ACME" or the String form
// "ACMEConfig.Domains" gives none.
std::optional<ChangeEvent> PathToChangeEvent(std::string_view field_path) {
  static const std::pair<std::string_view, ChangeEvent> kTable[] = {
      {"ACME.Domains", ChangeEvent::ACMEDomains},
      {"Tarrow.Port", ChangeEvent::TarrowPort},
  };
  for (const auto& [path, kind] : kTable)
    if (path == field_path) return kind;
  return std::nullopt;
}

std::string String(AlertLevel l) {
  switch (l) {
    case AlertLevel::None:
      return "none";
    case AlertLevel::Warning:
      return "warning";
    case AlertLevel::Error:
      return "error";
  }
  return "unknown";
}

// Consulted by PublishGeneral only; PublishConfigChange is lossless and PublishACME is not,
// whatever the type.
bool IsLossless(const EventType& type) {
  return type == kBrumeladmConnected || type == kBrumeladmDisconnected || type == kConfigReloaded ||
         type == kControlFatal || type == kHTTPSCertUpdated;
}

// The pointer form of any_cast yields null on a type mismatch instead of throwing, so both payload
// forms can be tried in turn. The match is on the exact stored type. The result points into the
// payload, so it must not be used after the message that owns it is gone.
const Event* Message::event() const {
  if (auto p = std::any_cast<std::shared_ptr<const Event>>(&Payload)) return p->get();
  if (auto p = std::any_cast<Event>(&Payload)) return p;
  return nullptr;
}

std::optional<ChangeEvent> Message::change() const {
  if (auto p = std::any_cast<ChangeEvent>(&Payload)) return *p;
  return std::nullopt;
}

void Waker::notify() {
  {
    // Set under the lock so that a waiter between its check and its sleep can't miss it. Several
    // notifications before one wait merge into one wake-up, so a reader should drain all its
    // subscriptions each time.
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Waker::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The result is that of the predicate, so a notification already pending is reported even when
  // stop has been requested.
  if (!cv_.wait(lock, stop, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Waker::wait_for(std::stop_token stop, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

std::optional<Message> Subscription::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  readable_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
  // Decided by the queue, not by why the wait ended: messages still queued are handed out after a
  // close or a stop request.
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  // Unlocked first so that a woken offer can take the mutex at once.
  lock.unlock();
  writable_.notify_all();
  return m;
}

std::optional<Message> Subscription::ReceiveFor(std::chrono::nanoseconds timeout, std::stop_token stop) {
  std::unique_lock lock(mu_);
  readable_.wait_for(lock, stop, timeout, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  writable_.notify_all();
  return m;
}

std::optional<Message> Subscription::TryReceive() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  writable_.notify_all();
  return m;
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

int64_t Subscription::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Runs on the delivery thread. With a capacity of 5 and five messages waiting, an ordinary message
// waits up to timeout and is then dropped, while a lossless one becomes the sixth at once; the
// next ordinary one then needs two reads before it fits.
bool Subscription::offer(const Message& msg, bool lossless, std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    // A lossless message goes behind whatever waits, beyond the bound if need
    // be, so the subscriber still reads everything in publication order.
    if (!lossless && !writable_.wait_for(lock, timeout, [&] { return queue_.size() < capacity_ || closed_; })) {
      ++dropped_;
      return false;
    }
    // The wait also ends when the queue is closed; that refusal is not counted in dropped_.
    if (closed_) return false;
    queue_.push_back(msg);
  }
  readable_.notify_all();
  // Notified after the message is queued, so a woken reader finds it.
  if (waker_) waker_->notify();
  return true;
}

void Subscription::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readable_.notify_all();
  writable_.notify_all();
  if (waker_) waker_->notify();
}

// The thread starts while the bus is still being constructed, so whatever deliveryLoop uses must
// be declared before loop_. The counters come later, and the loop doesn't touch them.
EventBus::EventBus(log::Logger logger, BrokerSettings settings)
    : settings_(settings), logger_(std::move(logger)), loop_([this] { deliveryLoop(); }) {}

EventBus::~EventBus() { Shutdown(); }

// Success means the message was accepted into the inbox, not that a subscriber has it.
Status EventBus::publish(std::string topic, std::any payload, bool lossless) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return fail(Error(kBrokerClosed));
    // Lossless messages never wait for room: the delivery task always makes
    // progress, and a publisher timing out would lose the message anyway.
    if (!lossless && !has_room_.wait_for(lock, settings_.PublishTimeout,
                                         [&] { return inbox_.size() < settings_.PublishQueue || closed_; })) {
      return fail(Error(kOperationTimedOut));
    }
    // A publisher that was waiting for room is also woken by Shutdown and must not queue anything
    // then.
    if (closed_) return fail(Error(kBrokerClosed));
    inbox_.push_back({Message{std::move(topic), std::move(payload)}, lossless});
  }
  has_work_.notify_one();
  return ok();
}

Status EventBus::PublishGeneral(const EventType& type, std::string source, std::any data) {
  // One shared record serves all subscribers, so copying a message copies only the pointer. source
  // is copied, not moved, because the error log below still needs it.
  auto ev = std::make_shared<const Event>(Event{type, std::chrono::system_clock::now(), source, std::move(data)});
  auto st = publish(std::string(kTopicEvents), std::shared_ptr<const Event>(ev), IsLossless(type));
  if (!st) {
    logger_.error("failed to publish event", {{"error", st.error()}, {"type", type}, {"source", source}});
    return fail(wrap(st.error(), "eb.broker.PublishGeneral(/events)"));
  }
  std::unique_lock lock(counters_mu_);
  ++counters_.GeneralEvents;
  return ok();
}

Status EventBus::PublishACME(const EventType& type, std::string source, std::any data) {
  // The Event travels by value, so each subscriber gets its own copy. These publications count as
  // general events too.
  auto st = publish(std::string(kTopicACME), Event{type, std::chrono::system_clock::now(), source, std::move(data)},
                    false);
  if (!st) {
    logger_.error("failed to publish event", {{"error", st.error()}, {"type", type}, {"source", source}});
    return fail(wrap(st.error(), "eb.broker.PublishACME(/acme)"));
  }
  std::unique_lock lock(counters_mu_);
  ++counters_.GeneralEvents;
  return ok();
}

Status EventBus::PublishConfigChange(std::string source, ChangeEvent kind) {
  auto st = publish(std::string(kTopicConfig), kind, true);
  if (!st) {
    logger_.error("failed to publish config change event",
                  {{"error", st.error()}, {"source", source}, {"change_event", String(kind)}});
    return fail(wrap(st.error(), "eb.broker.PublishConfigChange(/config)"));
  }
  std::unique_lock lock(counters_mu_);
  ++counters_.ConfigChangeEvents;
  return ok();
}

Result<std::shared_ptr<Subscription>> EventBus::Subscribe(const std::string& topic, std::shared_ptr<Waker> waker) {
  auto sub = std::make_shared<Subscription>(topic, settings_.SubscriberQueue, std::move(waker));
  {
    // Registration happens under the broker's lock, which the delivery task
    // also takes to pick up each publication, so anything published after
    // this returns is offered to the new subscriber.
    std::lock_guard lock(mu_);
    if (closed_) return fail(wrapf(Error(kBrokerClosed), "broker.Subscribe({})", quote(topic)));
    // Targets are chosen when a message leaves the inbox, so one published earlier but still
    // waiting there reaches the new subscriber as well.
    subscribers_.push_back(sub);
  }
  std::unique_lock lock(counters_mu_);
  ++counters_.TotalSubscribers;
  return sub;
}

namespace {
// Topics are paths: "/a" covers "/a" and "/a/b", not "/ab".
bool covers(std::string_view sub, std::string_view topic) {
  if (sub == topic) return true;
  // The length check keeps the index below in range. A subscription to "/" covers every topic
  // starting with a slash; an empty one covers only an empty topic.
  if (sub.empty() || topic.size() <= sub.size() || topic.substr(0, sub.size()) != sub) return false;
  return sub.back() == '/' || topic[sub.size()] == '/';
}
}  // namespace

void EventBus::deliveryLoop() {
  for (;;) {
    Pending item;
    std::vector<std::shared_ptr<Subscription>> targets;
    {
      std::unique_lock lock(mu_);
      has_work_.wait(lock, [&] { return !inbox_.empty() || closed_; });
      // Closing takes precedence over the inbox: what still waits there is not delivered.
      if (closed_) return;
      item = std::move(inbox_.front());
      inbox_.pop_front();
      for (const auto& s : subscribers_)
        if (covers(s->Topic(), item.msg.Topic)) targets.push_back(s);
    }
    has_room_.notify_all();
    // Offered without mu_, so publishers can go on meanwhile. Subscribers are served one after
    // another: three full ones can hold an ordinary message for 300 ms at the default settings.
    for (const auto& s : targets) s->offer(item.msg, item.lossless, settings_.DeliveryTimeout);
  }
}

Counters EventBus::GetCounters() const {
  std::shared_lock lock(counters_mu_);
  return counters_;
}

void EventBus::ResetCounters() {
  std::unique_lock lock(counters_mu_);
  // TotalSubscribers is cleared as well, so it counts subscriptions since the last reset, not
  // those that exist.
  counters_ = Counters{};
}

void EventBus::Shutdown() {
  // A concurrent second caller blocks here until the first has finished, so the thread has ended
  // whenever Shutdown returns.
  std::call_once(shutdown_once_, [this] {
    logger_.debug("shutting down the event bus");
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Copied under the same lock that sets closed_, so a concurrent Subscribe either appears in
      // this list or fails.
      subs = subscribers_;
    }
    has_work_.notify_all();
    has_room_.notify_all();
    // Closed before the join because the delivery thread may be waiting in offer for room; this
    // wakes it at once. The join must happen without mu_, which the loop needs in order to see
    // closed_.
    for (const auto& s : subs) s->close();
    if (loop_.joinable()) loop_.join();
  });
}

std::shared_ptr<EventBus> NewEventBus(log::Logger logger) { return std::make_shared<EventBus>(std::move(logger)); }

}  // namespace harbell::events
