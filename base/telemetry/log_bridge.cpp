/*
 * Connects the process's log handlers to telemetry: one handler converts log records and emits
 * them to a Logger, another passes each record to two handlers. Deriving a handler with attributes
 * or a group builds a new object and leaves the bridge it came from unchanged, so handlers with
 * different contexts can share one Logger.
 */
#include "base/telemetry/log_bridge.h"

#include <chrono>
#include <string>

namespace harbell::telemetry {
namespace {

class BridgeHandler final : public log::Handler {
 public:
  BridgeHandler(std::shared_ptr<Logger> logger, log::Level min_level, Attributes attrs, std::string group)
      : logger_(std::move(logger)), min_level_(min_level), attrs_(std::move(attrs)), group_(std::move(group)) {}

  bool enabled(log::Level level) const override {
    return level >= min_level_ && logger_->enabled(severity_of(level));
  }

  void handle(const log::Record& r) override {
    // Filters again here, so a caller that skipped enabled() still cannot emit a record below the
    // minimum level.
    if (!enabled(r.level)) return;
    LogRecord rec;
    rec.timestamp = r.time;
    rec.observed_timestamp = std::chrono::system_clock::now();
    rec.severity = severity_of(r.level);
    rec.severity_text = log::level_name(r.level);
    rec.body = std::string(r.message);
    // Attributes bound earlier come first and already carry their prefix; only the record's own
    // keys get the current group.
    rec.attributes = attrs_;
    for (const auto& a : *r.attrs) rec.attributes.emplace_back(group_ + a.key, a.value.text());
    logger_->emit(std::move(rec));
  }

  std::shared_ptr<log::Handler> with_attrs(const log::Attrs& attrs) override {
    Attributes next = attrs_;
    // The prefix is fixed when the attribute is bound. With group "a." the key "k" is stored as
    // "a.k", and a later with_group("b") changes the prefix to "a.b." for new keys only.
    for (const auto& a : attrs) next.emplace_back(group_ + a.key, a.value.text());
    return std::make_shared<BridgeHandler>(logger_, min_level_, std::move(next), group_);
  }

  std::shared_ptr<log::Handler> with_group(std::string_view name) override {
    // An empty name keeps the current prefix; appending it would add a stray ".".
    if (name.empty()) return std::make_shared<BridgeHandler>(logger_, min_level_, attrs_, group_);
    return std::make_shared<BridgeHandler>(logger_, min_level_, attrs_, group_ + std::string(name) + ".");
  }

 private:
  std::shared_ptr<Logger> logger_;
  log::Level min_level_;
  Attributes attrs_;
  std::string group_;
};

class TeeHandler final : public log::Handler {
 public:
  TeeHandler(std::shared_ptr<log::Handler> a, std::shared_ptr<log::Handler> b) : a_(std::move(a)), b_(std::move(b)) {}
  bool enabled(log::Level level) const override { return a_->enabled(level) || b_->enabled(level); }
  void handle(const log::Record& r) override {
    // enabled() is true when either side wants the level, so each side is asked again before it
    // gets the record.
    if (a_->enabled(r.level)) a_->handle(r);
    if (b_->enabled(r.level)) b_->handle(r);
  }
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs& attrs) override {
    return std::make_shared<TeeHandler>(a_->with_attrs(attrs), b_->with_attrs(attrs));
  }
  std::shared_ptr<log::Handler> with_group(std::string_view name) override {
    return std::make_shared<TeeHandler>(a_->with_group(name), b_->with_group(name));
  }

 private:
  std::shared_ptr<log::Handler> a_, b_;
};

}  // namespace

Severity severity_of(log::Level level) {
  // Log levels step by 4 from debug (-4) as severity numbers do from 5.
  int n = static_cast<int>(level) + 9;
  // Info, 0, becomes 0 + 9 = 9. Levels outside the range are clamped: -12 gives -3 and becomes 1,
  // since 0 would mean unspecified, and 20 gives 29 and becomes 24.
  if (n < 1) n = 1;
  if (n > 24) n = 24;
  return static_cast<Severity>(n);
}

std::shared_ptr<log::Handler> log_bridge(std::shared_ptr<Logger> logger, log::Level min_level) {
  return std::make_shared<BridgeHandler>(std::move(logger), min_level, Attributes{}, std::string());
}

std::shared_ptr<log::Handler> tee_handler(std::shared_ptr<log::Handler> a, std::shared_ptr<log::Handler> b) {
  return std::make_shared<TeeHandler>(std::move(a), std::move(b));
}

}  // namespace harbell::telemetry
