/*
 * Turns started and ended spans into SpanData records and passes them through a processor to an
 * exporter. A tracer picks the ids, asks the sampler, and returns either a recording span or a
 * no-op one; the recording span gathers changes in its own SpanData and moves that to the
 * processor when it ends. Provider, tracers and spans share one State, so tracers and spans can
 * outlive the provider. Shutdown first sets a flag there, after which new spans do not record and
 * ending spans are discarded, and then stops the processor.
 */
#include "otel/sdk/trace_sdk.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/telemetry/telemetry.h"

namespace harbell::otel {

using telemetry::AttrValue;
using telemetry::AttrView;
using telemetry::SpanContext;

// The callback uses exporter_ and resource_, which are declared before worker_, so they exist
// before the worker is built and are destroyed after it. Keep that member order.
BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource, BatchOptions opts)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      worker_(opts, [this](std::vector<SpanData>& batch, Deadline d) {
        return exporter_->export_spans(batch, resource_, d);
      }) {
  // Lets a stopping worker cut the exporter's retry waits short, so that they do not use up the
  // shutdown deadline.
  worker_.set_on_stop([this] { exporter_->interrupt(); });
}

// Has no effect if shutdown already ran, because call_once lets its body through once.
BatchSpanProcessor::~BatchSpanProcessor() { (void)shutdown(Clock::now() + worker_.options().export_timeout); }

void BatchSpanProcessor::on_end(SpanData span) { worker_.add(std::move(span)); }

bool BatchSpanProcessor::force_flush(Deadline deadline) { return worker_.force_flush(deadline); }

// The worker stops before the exporter because its callback still hands batches to the exporter.
// Callers that arrive during the first shutdown wait for it, and later ones get its stored status;
// their own deadline is not used.
Status BatchSpanProcessor::shutdown(Deadline deadline) {
  std::call_once(shut_, [&] {
    worker_.shutdown(deadline);
    shutdown_status_ = exporter_->shutdown(deadline);
  });
  return shutdown_status_;
}

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter, Resource resource)
    : exporter_(std::move(exporter)), resource_(std::move(resource)) {}

// Exports under the lock, which keeps the exporter's rule of one calling thread at a time and
// stops shutdown from resetting exporter_ halfway through an export.
void SimpleSpanProcessor::on_end(SpanData span) {
  std::lock_guard lock(mu_);
  if (!exporter_) return;
  std::vector<SpanData> one;
  one.push_back(std::move(span));
  (void)exporter_->export_spans(one, resource_, Clock::now() + std::chrono::seconds(10));
}

Status SimpleSpanProcessor::shutdown(Deadline deadline) {
  std::lock_guard lock(mu_);
  if (!exporter_) return ok();
  auto st = exporter_->shutdown(deadline);
  // The empty pointer marks the processor as shut: later spans are dropped and a second shutdown
  // returns ok.
  exporter_.reset();
  return st;
}

namespace {

class FixedSampler final : public Sampler {
 public:
  explicit FixedSampler(bool on) : on_(on) {}
  bool should_sample(const SamplingParams&) const override { return on_; }

 private:
  bool on_;
};

// Decides from the trace id alone, so samplers with the same ratio agree on every span of a trace.
// The bound is the ratio scaled to 63 bits: 0.25 gives 2^61, and a quarter of the possible 63-bit
// values lie below it.
class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double ratio) {
    if (ratio >= 1)
      bound_ = UINT64_MAX;
    else if (ratio <= 0)
      bound_ = 0;
    else
      bound_ = static_cast<uint64_t>(ratio * static_cast<double>(uint64_t{1} << 63));
    always_ = ratio >= 1;
  }
  bool should_sample(const SamplingParams& p) const override {
    if (always_) return true;
    uint64_t x = 0;
    // Reads the last eight id bytes as a big-endian number; the shift below then drops its lowest
    // bit to match the 63-bit bound. With ratio 0.25, bytes starting 0x3f are sampled and bytes
    // starting 0x40 are not.
    for (int i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    return (x >> 1) < bound_;
  }

 private:
  uint64_t bound_;
  bool always_;
};

class ParentBased final : public Sampler {
 public:
  explicit ParentBased(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  bool should_sample(const SamplingParams& p) const override {
    // A valid parent decides either way: an unsampled one gives an unsampled child without the
    // root sampler being asked.
    if (p.parent.valid()) return p.parent.sampled();
    return root_->should_sample(p);
  }

 private:
  std::shared_ptr<Sampler> root_;
};

}  // namespace

// The ratio matters for kTraceIdRatio only; the other kinds ignore it.
std::shared_ptr<Sampler> make_sampler(SamplerKind kind, double ratio, bool parent_based) {
  std::shared_ptr<Sampler> root;
  switch (kind) {
    case SamplerKind::kAlwaysOn:
      root = std::make_shared<FixedSampler>(true);
      break;
    case SamplerKind::kAlwaysOff:
      root = std::make_shared<FixedSampler>(false);
      break;
    case SamplerKind::kTraceIdRatio:
      root = std::make_shared<RatioSampler>(ratio);
      break;
  }
  if (parent_based) return std::make_shared<ParentBased>(root);
  return root;
}

IdGenerator::IdGenerator()
    : rng_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {}

// Two 64-bit draws fill the 16 bytes, and both are repeated until valid() accepts the id. The lock
// is held throughout because rng_ changes with each draw and tracers on several threads share it.
telemetry::TraceId IdGenerator::trace_id() {
  telemetry::TraceId id;
  std::lock_guard lock(mu_);
  do {
    uint64_t a = rng_(), b = rng_();
    for (int i = 0; i < 8; ++i) {
      id.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
      id.bytes[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
  } while (!id.valid());
  return id;
}

telemetry::SpanId IdGenerator::span_id() {
  telemetry::SpanId id;
  std::lock_guard lock(mu_);
  do {
    uint64_t a = rng_();
    for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(a >> (8 * i));
  } while (!id.valid());
  return id;
}

// Held by shared_ptr in the provider, each tracer and each recording span. The fields are set in
// the provider's constructor; afterwards only ids, which has its own lock, and the atomic flag
// change.
struct TracerProviderSdk::State {
  Resource resource;
  std::shared_ptr<Sampler> sampler;
  std::shared_ptr<SpanProcessor> processor;
  IdGenerator ids;
  std::atomic<bool> shut{false};
};

namespace {

class SpanSdk final : public telemetry::Span {
 public:
  SpanSdk(std::shared_ptr<TracerProviderSdk::State> state, SpanData data)
      : state_(std::move(state)), data_(std::move(data)) {}
  // A span dropped without an explicit end is still delivered, with the current time as its end;
  // after an explicit end this does nothing.
  ~SpanSdk() override { end(std::nullopt); }

  bool recording() const override { return !ended_; }
  SpanContext context() const override { return data_.context; }
  void set_attribute(std::string_view key, AttrValue value) override {
    if (ended_) return;
    // Looks for the key before checking the limit, so a span that already has 128 attributes can
    // still change one of them. Only a new key is counted as dropped.
    for (auto& a : data_.attributes)
      if (a.key == key) {
        a.value = telemetry::own(value);
        return;
      }
    if (data_.attributes.size() >= kMaxSpanAttributes) {
      data_.dropped_attributes++;
      return;
    }
    data_.attributes.emplace_back(std::string(key), telemetry::own(value));
  }
  void add_event(std::string_view name, telemetry::Timestamp time, AttrView attrs) override {
    if (ended_) return;
    if (data_.events.size() >= kMaxSpanEvents) {
      data_.dropped_events++;
      return;
    }
    // A span that has one event usually gets a few: room for them at once.
    if (data_.events.empty()) data_.events.reserve(8);
    data_.events.push_back(SpanEvent{std::string(name), time, telemetry::own(attrs)});
  }
  void set_status(telemetry::StatusCode code, std::string_view description) override {
    if (ended_) return;
    // Ok is final; an error keeps its description only.
    if (data_.status == telemetry::StatusCode::kOk) return;
    if (code == telemetry::StatusCode::kUnset) return;
    data_.status = code;
    // Ok after an error clears the error's text, and a later error replaces an earlier one.
    data_.status_description = code == telemetry::StatusCode::kError ? std::string(description) : std::string();
  }
  void update_name(std::string_view name) override {
    if (!ended_) data_.name = std::string(name);
  }
  void end(std::optional<telemetry::Timestamp> end_time) override {
    if (ended_) return;
    // Set before data_ is moved away, so that later setters return early and a second end, the
    // destructor's included, cannot deliver the span again.
    ended_ = true;
    data_.end_time = end_time.value_or(std::chrono::system_clock::now());
    if (!state_->shut.load(std::memory_order_acquire)) state_->processor->on_end(std::move(data_));
  }

 private:
  std::shared_ptr<TracerProviderSdk::State> state_;
  SpanData data_;
  bool ended_ = false;
};

class TracerSdk final : public telemetry::Tracer {
 public:
  TracerSdk(std::shared_ptr<TracerProviderSdk::State> state, Scope scope)
      : state_(std::move(state)), scope_(std::move(scope)) {}
  bool enabled() const override { return !state_->shut.load(std::memory_order_acquire); }

  std::unique_ptr<telemetry::Span> start_span(std::string_view name, const telemetry::SpanStartOptions& opts) override {
    SpanContext ctx;
    const SpanContext& parent = opts.parent;
    // A child always belongs to its parent's trace; a preset trace id only
    // names the trace of a root.
    ctx.trace_id = parent.valid() ? parent.trace_id : opts.trace_id.valid() ? opts.trace_id : state_->ids.trace_id();
    ctx.span_id = opts.span_id.valid() ? opts.span_id : state_->ids.span_id();
    // After shutdown the sampler is not asked and the span counts as unsampled. It still gets a
    // full context, so its ids can be passed on to children.
    bool sampled = enabled() && state_->sampler->should_sample(SamplingParams{parent, ctx.trace_id});
    ctx.trace_flags = sampled ? telemetry::kTraceFlagSampled : 0;
    if (!sampled) return telemetry::noop_span(ctx);
    SpanData d;
    d.scope = scope_;
    d.context = ctx;
    if (parent.valid()) {
      d.parent_span_id = parent.span_id;
      d.parent_remote = parent.remote;
    }
    d.name = std::string(name);
    d.kind = opts.kind;
    d.start_time = opts.start_time.value_or(std::chrono::system_clock::now());
    // Room for a few set while the span runs (its outcome, typically), so
    // that the first of them does not move every attribute.
    d.attributes.reserve(std::min(opts.attributes.size() + 4, kMaxSpanAttributes));
    d.attributes.assign(opts.attributes.begin(), opts.attributes.end());
    // The first 128 start attributes are kept: with 130 given, two are cut and dropped_attributes
    // starts at 2.
    if (d.attributes.size() > kMaxSpanAttributes) {
      d.dropped_attributes = static_cast<uint32_t>(d.attributes.size() - kMaxSpanAttributes);
      d.attributes.resize(kMaxSpanAttributes);
    }
    return std::make_unique<SpanSdk>(state_, std::move(d));
  }

 private:
  std::shared_ptr<TracerProviderSdk::State> state_;
  Scope scope_;
};

}  // namespace

TracerProviderSdk::TracerProviderSdk(Resource resource, std::shared_ptr<Sampler> sampler,
                                     std::shared_ptr<SpanProcessor> processor)
    : state_(std::make_shared<State>()) {
  state_->resource = std::move(resource);
  // A null sampler means every span is sampled. The processor has no such default and is used
  // without a null check, so callers must pass one.
  state_->sampler = sampler ? std::move(sampler) : make_sampler(SamplerKind::kAlwaysOn, 1, false);
  state_->processor = std::move(processor);
}

std::shared_ptr<telemetry::Tracer> TracerProviderSdk::tracer(std::string_view name, std::string_view version) {
  return std::make_shared<TracerSdk>(state_, Scope{std::string(name), std::string(version)});
}

bool TracerProviderSdk::force_flush(Deadline deadline) { return state_->processor->force_flush(deadline); }

Status TracerProviderSdk::shutdown(Deadline deadline) {
  // The exchange lets one caller through to the processor; others get ok at once, even while that
  // first shutdown is still running.
  if (state_->shut.exchange(true)) return ok();
  return state_->processor->shutdown(deadline);
}

}  // namespace harbell::otel
