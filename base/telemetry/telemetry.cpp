/*
 * Keeps the process-wide meter, tracer and logger providers, together with the do-nothing
 * implementations that stand in until real ones are installed. The free functions meter(),
 * tracer() and logger() copy the current provider pointer under one mutex and then call the
 * provider with the mutex released. An object obtained from a no-op provider stays a no-op after a
 * real provider is installed, so code that wants the new one has to ask again. No-op spans still
 * carry a context for propagation, and their memory is recycled through small per-thread lists.
 */
#include "base/telemetry/telemetry.h"

#include <mutex>

namespace harbell::telemetry {
namespace {


// The no-op instruments hold no state, so one object of each kind can serve all names and threads
// at once.
class NoopCounterI final : public Counter<int64_t> {
 public:
  bool enabled() const override { return false; }
  void add(int64_t, AttrView) override {}
};
class NoopCounterD final : public Counter<double> {
 public:
  bool enabled() const override { return false; }
  void add(double, AttrView) override {}
};
class NoopUpDownI final : public UpDownCounter<int64_t> {
 public:
  bool enabled() const override { return false; }
  void add(int64_t, AttrView) override {}
};
class NoopUpDownD final : public UpDownCounter<double> {
 public:
  bool enabled() const override { return false; }
  void add(double, AttrView) override {}
};
class NoopHistI final : public Histogram<int64_t> {
 public:
  bool enabled() const override { return false; }
  void record(int64_t, AttrView) override {}
};
class NoopHistD final : public Histogram<double> {
 public:
  bool enabled() const override { return false; }
  void record(double, AttrView) override {}
};
class NoopGaugeI final : public Gauge<int64_t> {
 public:
  bool enabled() const override { return false; }
  void record(int64_t, AttrView) override {}
};
class NoopGaugeD final : public Gauge<double> {
 public:
  bool enabled() const override { return false; }
  void record(double, AttrView) override {}
};
class NoopObservable final : public ObservableInstrument {
 public:
  bool enabled() const override { return false; }
};

class NoopMeter final : public Meter {
 public:
  // Name and options are ignored: each request for a kind returns the same shared instrument, so
  // creating one here allocates nothing.
  std::shared_ptr<Counter<int64_t>> int64_counter(std::string_view, const InstrumentOptions&) override { return ci_; }
  std::shared_ptr<Counter<double>> double_counter(std::string_view, const InstrumentOptions&) override { return cd_; }
  std::shared_ptr<UpDownCounter<int64_t>> int64_up_down_counter(std::string_view, const InstrumentOptions&) override {
    return ui_;
  }
  std::shared_ptr<UpDownCounter<double>> double_up_down_counter(std::string_view, const InstrumentOptions&) override {
    return ud_;
  }
  std::shared_ptr<Histogram<int64_t>> int64_histogram(std::string_view, const InstrumentOptions&) override { return hi_; }
  std::shared_ptr<Histogram<double>> double_histogram(std::string_view, const InstrumentOptions&) override { return hd_; }
  std::shared_ptr<Gauge<int64_t>> int64_gauge(std::string_view, const InstrumentOptions&) override { return gi_; }
  std::shared_ptr<Gauge<double>> double_gauge(std::string_view, const InstrumentOptions&) override { return gd_; }
  // The callback is destroyed without ever being called, and dropping the returned handle has
  // nothing to unregister.
  std::shared_ptr<ObservableInstrument> int64_observable_gauge(std::string_view, const InstrumentOptions&,
                                                               ObservableCallback) override {
    return obs_;
  }
  std::shared_ptr<ObservableInstrument> double_observable_gauge(std::string_view, const InstrumentOptions&,
                                                                ObservableCallback) override {
    return obs_;
  }
  std::shared_ptr<ObservableInstrument> int64_observable_counter(std::string_view, const InstrumentOptions&,
                                                                 ObservableCallback) override {
    return obs_;
  }
  std::shared_ptr<ObservableInstrument> double_observable_counter(std::string_view, const InstrumentOptions&,
                                                                  ObservableCallback) override {
    return obs_;
  }
  std::shared_ptr<ObservableInstrument> int64_observable_up_down_counter(std::string_view, const InstrumentOptions&,
                                                                         ObservableCallback) override {
    return obs_;
  }

 private:
  std::shared_ptr<Counter<int64_t>> ci_ = std::make_shared<NoopCounterI>();
  std::shared_ptr<Counter<double>> cd_ = std::make_shared<NoopCounterD>();
  std::shared_ptr<UpDownCounter<int64_t>> ui_ = std::make_shared<NoopUpDownI>();
  std::shared_ptr<UpDownCounter<double>> ud_ = std::make_shared<NoopUpDownD>();
  std::shared_ptr<Histogram<int64_t>> hi_ = std::make_shared<NoopHistI>();
  std::shared_ptr<Histogram<double>> hd_ = std::make_shared<NoopHistD>();
  std::shared_ptr<Gauge<int64_t>> gi_ = std::make_shared<NoopGaugeI>();
  std::shared_ptr<Gauge<double>> gd_ = std::make_shared<NoopGaugeD>();
  std::shared_ptr<ObservableInstrument> obs_ = std::make_shared<NoopObservable>();
};

class NoopMeterProvider final : public MeterProvider {
 public:
  // All scopes share the single meter, whatever name and version they ask for.
  std::shared_ptr<Meter> meter(std::string_view, std::string_view) override { return noop_meter(); }
};

// Blocks of freed no-op spans kept by each thread for its next ones: every
// request starts a few spans, and without a recording provider each is no
// more than a context, which the allocator took longer to hand out and take
// back than the rest of its life cost. A span ended on another thread than
// the one that started it goes to that thread's blocks; each thread keeps a
// few and frees the rest, and frees its own when it ends.
//
// Under AddressSanitizer every block goes back to the allocator: a kept block
// would hide a span used after it was dropped, which the allocator's
// quarantine and the sanitizers' checks of freed memory report.
#if defined(__SANITIZE_ADDRESS__)
#define HARBELL_SPAN_BLOCKS_KEPT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, while Clang is asked through __has_feature. The query
// sits in its own nested #if because a preprocessor that lacks __has_feature could not parse it on
// the same line as the defined() test.
#define HARBELL_SPAN_BLOCKS_KEPT 0
#endif
#endif
#ifndef HARBELL_SPAN_BLOCKS_KEPT
// Applies only when nothing has set the count yet, so a build without the sanitizer can define its
// own.
#define HARBELL_SPAN_BLOCKS_KEPT 8
#endif
class SpanBlocks {
 public:
  static constexpr int kKept = HARBELL_SPAN_BLOCKS_KEPT;

  static void* take(std::size_t n) {
    // closed_ has to be tested before blocks() is called, since after the thread's list is
    // destroyed it must not be touched again.
    if (kKept > 0 && !closed_) {
      SpanBlocks& b = blocks();
      // The block freed last is reused first: with count_ at 3 this returns free_[2] and leaves 2.
      // The size n is not compared with the block, which works because NoopSpan is the sole user
      // and is final, so all blocks have one size. Using this list for a second class would break
      // that.
      if (b.count_ > 0) return b.free_[--b.count_];
    }
    return ::operator new(n);
  }

  static void give(void* p) noexcept {
    if (kKept > 0 && !closed_) {
      SpanBlocks& b = blocks();
      // Bounds the array: with 8 kept, a ninth block falls through to the allocator.
      if (b.count_ < kKept) {
        b.free_[b.count_++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

  ~SpanBlocks() {
    // A span dropped later on this thread (by a destructor that runs after
    // this one) goes back to the allocator.
    closed_ = true;
    while (count_ > 0) ::operator delete(free_[--count_]);
  }

 private:
  static SpanBlocks& blocks() {
    // Created on a thread's first use of the list and destroyed when that thread ends. As no other
    // thread reaches it, the list needs no lock.
    thread_local SpanBlocks b;
    return b;
  }
  // Trivially destructible, so that it can be read until the thread's end.
  static thread_local bool closed_;

  // A zero-length array is not valid standard C++, so one unused slot remains when nothing is
  // kept.
  void* free_[kKept > 0 ? kKept : 1];
  int count_ = 0;
};
thread_local bool SpanBlocks::closed_ = false;

class NoopSpan final : public Span {
 public:
  explicit NoopSpan(const SpanContext& ctx) : ctx_(ctx) {}
  // std::make_unique<NoopSpan> picks up this operator new, so spans from both start_span() and
  // noop_span() draw on the kept blocks. The pair must stay together, since the blocks handed to
  // give() may be reused or freed.
  static void* operator new(std::size_t n) { return SpanBlocks::take(n); }
  static void operator delete(void* p) noexcept { SpanBlocks::give(p); }
  bool recording() const override { return false; }
  // The context is the one thing a no-op span remembers; it is fixed at construction, and the
  // setters below leave it alone.
  SpanContext context() const override { return ctx_; }
  void set_attribute(std::string_view, AttrValue) override {}
  void add_event(std::string_view, Timestamp, AttrView) override {}
  void set_status(StatusCode, std::string_view) override {}
  void update_name(std::string_view) override {}
  void end(std::optional<Timestamp>) override {}

 private:
  SpanContext ctx_;
};

class NoopTracer final : public Tracer {
 public:
  bool enabled() const override { return false; }
  std::unique_ptr<Span> start_span(std::string_view, const SpanStartOptions& opts) override {
    // Without a recorder the span carries preset ids or its parent's context,
    // so what it propagates to children stays the same.
    SpanContext ctx = opts.parent;
    // A preset trace id counts only without a valid parent, so a child never leaves its parent's
    // trace.
    if (!ctx.valid() && opts.trace_id.valid()) ctx.trace_id = opts.trace_id;
    // A preset span id replaces the parent's. Parent trace T, span P with preset S gives T and S;
    // without a preset the result is T and P, so children attach to P as if this span were not
    // there.
    if (opts.span_id.valid()) ctx.span_id = opts.span_id;
    // With its own id the context describes a span started here, so a remote flag inherited from
    // the parent no longer applies. When the parent's span id is kept, its flag is kept too.
    if (opts.span_id.valid()) ctx.remote = false;
    return std::make_unique<NoopSpan>(ctx);
  }
};

class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> tracer(std::string_view, std::string_view) override { return tracer_; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NoopTracer>();
};

class NoopLogger final : public Logger {
 public:
  bool enabled(Severity) const override { return false; }
  // The record is taken by value and simply discarded; callers can avoid building it by asking
  // enabled() first.
  void emit(LogRecord) override {}
};

class NoopLoggerProvider final : public LoggerProvider {
 public:
  std::shared_ptr<Logger> logger(std::string_view, std::string_view) override { return logger_; }

 private:
  std::shared_ptr<Logger> logger_ = std::make_shared<NoopLogger>();
};

// mu guards the three pointers. They are never null: globals() fills them with no-op providers,
// and the setters replace a null argument with one, which is why callers can dereference them
// unchecked.
struct Globals {
  std::mutex mu;
  std::shared_ptr<MeterProvider> meters;
  std::shared_ptr<TracerProvider> tracers;
  std::shared_ptr<LoggerProvider> loggers;
};

Globals& globals() {
  // Initialising a function-local static runs the lambda once, and concurrent first callers wait
  // for it. The object is never deleted, so the providers it holds remain usable by code that runs
  // during static destruction.
  static Globals* g = [] {
    auto* g = new Globals;
    g->meters = noop_meter_provider();
    g->tracers = noop_tracer_provider();
    g->loggers = noop_logger_provider();
    return g;
  }();
  return *g;
}

}  // namespace

const std::vector<double>& default_histogram_buckets() {
  // The 15 ascending boundaries divide values into 16 ranges, counting the open one above 10000.
  static const std::vector<double> kBuckets = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return kBuckets;
}

std::shared_ptr<Meter> noop_meter() {
  // Built on the first call and shared by later ones, as are the no-op providers below.
  static const auto m = std::make_shared<NoopMeter>();
  return m;
}
std::shared_ptr<MeterProvider> noop_meter_provider() {
  static const auto p = std::make_shared<NoopMeterProvider>();
  return p;
}
std::shared_ptr<TracerProvider> noop_tracer_provider() {
  static const auto p = std::make_shared<NoopTracerProvider>();
  return p;
}
std::shared_ptr<LoggerProvider> noop_logger_provider() {
  static const auto p = std::make_shared<NoopLoggerProvider>();
  return p;
}
// Wraps ctx exactly as given, whereas NoopTracer::start_span() may first put preset ids into it.
std::unique_ptr<Span> noop_span(const SpanContext& ctx) { return std::make_unique<NoopSpan>(ctx); }

std::shared_ptr<MeterProvider> meter_provider() {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  // The copy is made under the lock, so the caller's provider stays alive even if another thread
  // installs a different one right afterwards.
  return g.meters;
}
std::shared_ptr<TracerProvider> tracer_provider() {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  return g.tracers;
}
std::shared_ptr<LoggerProvider> logger_provider() {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  return g.loggers;
}

void set_meter_provider(std::shared_ptr<MeterProvider> p) {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  // Passing null restores the no-op provider rather than storing a null pointer.
  g.meters = p ? std::move(p) : noop_meter_provider();
}
void set_tracer_provider(std::shared_ptr<TracerProvider> p) {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  g.tracers = p ? std::move(p) : noop_tracer_provider();
}
void set_logger_provider(std::shared_ptr<LoggerProvider> p) {
  auto& g = globals();
  std::lock_guard lock(g.mu);
  g.loggers = p ? std::move(p) : noop_logger_provider();
}

std::shared_ptr<Meter> meter(std::string_view name, std::string_view version) {
  // The mutex is already released when the provider's own meter() runs, so that call can take its
  // time or use these accessors itself. The temporary pointer keeps the provider alive until the
  // call returns.
  return meter_provider()->meter(name, version);
}
std::shared_ptr<Tracer> tracer(std::string_view name, std::string_view version) {
  return tracer_provider()->tracer(name, version);
}
std::shared_ptr<Logger> logger(std::string_view name, std::string_view version) {
  // Until a logger provider is installed this returns the shared no-op logger, whose enabled() is
  // false for all severities, so a log bridge built on it forwards nothing.
  return logger_provider()->logger(name, version);
}

}  // namespace harbell::telemetry
