/*
 * Turns measurements into points and hands them out as one snapshot. Counters, up-down counters,
 * gauges and histograms update a cell per attribute set under the instrument's own mutex, while
 * observable instruments store no values and run their callback at collection. The provider holds
 * one entry per scope name and version, and meters add instruments to their entry under the
 * provider's mutex. collect() copies the instrument pointers under that mutex, releases it, and
 * then reads the instruments one by one, so recording does not compete for the provider's lock.
 */
#include "otel/sdk/metrics_sdk.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <chrono>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/telemetry/telemetry.h"

namespace harbell::otel {

using telemetry::AttrValue;
using telemetry::AttrView;
using telemetry::Attributes;
using telemetry::InstrumentOptions;
using telemetry::KeyValue;

// The switch has no default, so a compiler can warn about a kind added to the enum but not here.
// The return after it covers values outside the enum.
MetricShape shape_of(InstrumentKind k) {
  switch (k) {
    case InstrumentKind::kCounter:
    case InstrumentKind::kObservableCounter:
      return MetricShape::kMonotonicSum;
    case InstrumentKind::kUpDownCounter:
    case InstrumentKind::kObservableUpDownCounter:
      return MetricShape::kNonMonotonicSum;
    case InstrumentKind::kHistogram:
      return MetricShape::kHistogram;
    case InstrumentKind::kGauge:
    case InstrumentKind::kObservableGauge:
      return MetricShape::kGauge;
  }
  return MetricShape::kGauge;
}

// Accepts 1 to 255 characters, a letter first, then letters, digits and _ . - /. So
// "http.server/2xx" passes and "2xx" does not. The ranges are spelled out to keep the result
// independent of the locale.
bool valid_instrument_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-' && c != '/') return false;
  return true;
}

namespace {

// Shifts and odd multipliers spread each input bit over the word, so that close inputs, such as
// the integers 1 and 2, land far apart.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Eight bytes a step: every recording hashes each of its attributes' keys
// and string values.
uint64_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The masks keep equal bit patterns of different types apart: integer 0 and double 0.0 are both
// all zero bits and would otherwise hash alike. A collision is still allowed, since same_set makes
// the final decision.
uint64_t hash_value(const AttrValue& v) {
  switch (v.type()) {
    case AttrValue::Type::kString:
      return hash_text(v.str());
    case AttrValue::Type::kBool:
      return v.boolean() ? 0x9e3779b97f4a7c15ULL : 0x7f4a7c159e3779b9ULL;
    case AttrValue::Type::kInt:
      return mix(static_cast<uint64_t>(v.integer()) ^ 0x1234);
    case AttrValue::Type::kDouble: {
      double d = v.number();
      uint64_t bits;
      // Copying the bytes reads the bit pattern without breaking the aliasing rules.
      std::memcpy(&bits, &d, sizeof bits);
      return mix(bits ^ 0x4321);
    }
  }
  return 0;
}

// Order does not matter in an attribute set, so the per-attribute hashes are
// added.
uint64_t hash_view(AttrView attrs) {
  // Each pair is mixed before it is added, so it matters which value belongs to which key.
  // Different sets can still meet: mix(0) is 0, so the set a="a" and the set b="b" both give 1 + 0
  // = 1.
  uint64_t h = attrs.size();
  for (const KeyValue& kv : attrs) h += mix(hash_text(kv.key) ^ hash_value(kv.value));
  return h;
}

// Compares without regard to order: the sizes must match and each entry of the view must be found
// in the stored set. This relies on keys being distinct within a set. The search is quadratic,
// which suits short attribute lists.
bool same_set(AttrView view, const Attributes& stored) {
  if (view.size() != stored.size()) return false;
  for (const KeyValue& kv : view) {
    bool found = false;
    for (const auto& a : stored)
      if (a.key == kv.key && telemetry::view_of(a.value) == kv.value) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

Timestamp now() { return std::chrono::system_clock::now(); }

// The cells of one instrument, one per attribute set. The owner's mutex
// guards it.
template <class Cell>
class CellTable {
 public:
  // Returns the cell for an attribute set, creating it on first use; init runs once per new cell,
  // before the caller sees it. The result is not null and stays valid as long as the table,
  // because the vector holds pointers and its growth does not move the cells.
  Cell* find_or_add(AttrView attrs, const std::function<void(Cell&)>& init) {
    uint64_t h = hash_view(attrs);
    // Several sets may share a hash, hence the multimap and the full comparison of each candidate.
    auto [lo, hi] = index_.equal_range(h);
    for (auto it = lo; it != hi; ++it)
      if (same_set(attrs, it->second->attributes)) return it->second;
    // The limit is tested after the lookup, so sets already known keep their own cells when the
    // table is full. Further sets all share one overflow cell, which bounds memory while their
    // measurements still count in the total.
    if (cells_.size() >= kMaxAttributeSets) {
      if (!overflow_) {
        overflow_ = std::make_unique<Cell>();
        overflow_->attributes = {{"otel.metric.overflow", true}};
        init(*overflow_);
      }
      return overflow_.get();
    }
    auto cell = std::make_unique<Cell>();
    // The cell outlives this call, so it stores its own copy of the attributes.
    cell->attributes = telemetry::own(attrs);
    init(*cell);
    Cell* raw = cell.get();
    cells_.push_back(std::move(cell));
    index_.emplace(h, raw);
    return raw;
  }
  template <class F>
  void each(F&& f) const {
    for (const auto& c : cells_) f(*c);
    // The overflow cell is outside both cells_ and index_, so it needs its own visit, or its
    // measurements would be missing from the output.
    if (overflow_) f(*overflow_);
  }

 private:
  std::vector<std::unique_ptr<Cell>> cells_;
  std::unordered_multimap<uint64_t, Cell*> index_;
  std::unique_ptr<Cell> overflow_;
};

// What collect() needs from a synchronous instrument. The descriptive fields are filled in under
// the provider's lock before the stream is listed and are not changed afterwards, so they can be
// read later without a lock.
struct Stream {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind;
  ValueKind value_kind;
  virtual ~Stream() = default;
  virtual void collect(MetricData& out, Timestamp start, Timestamp at) = 0;
};

template <class T>
constexpr ValueKind value_kind_of() {
  return std::is_same_v<T, double> ? ValueKind::kDouble : ValueKind::kInt;
}

// Integers are finite by nature; the compile-time branch keeps isfinite away from them.
template <class T>
bool finite(T v) {
  if constexpr (std::is_same_v<T, double>)
    return std::isfinite(v);
  else
    return true;
}

// Running state for one attribute set of a sum or gauge. The time is set for gauges alone; sums
// leave it at its default.
template <class T>
struct ValueCell {
  Attributes attributes;
  T value{};
  Timestamp time{};
};

// Generates an instrument class that callers use through BASE and collection uses through Stream.
// MONO drops negative values; LAST overwrites instead of adding. Adding 5, -2 and 3 gives 8 with
// MONO and 6 without; recording them with LAST gives 3. Values that are not finite are dropped
// first, as one NaN would spoil a sum for good. collect() leaves the cells as they are, so sums
// keep growing from the start time. A LAST point carries the time of its recording, a sum the time
// of the collection.
#define HARBELL_SYNC_ADAPTER(NAME, BASE, METHOD, MONO, LAST)          \
  template <class T>                                                  \
  class NAME final : public BASE<T>, public Stream {                  \
   public:                                                            \
    bool enabled() const override { return true; }                    \
    void METHOD(T v, AttrView attrs) override { impl(v, attrs); }     \
    void collect(MetricData& out, Timestamp s, Timestamp a) override { \
      std::lock_guard lock(mu_);                                      \
      cells_.each([&](const ValueCell<T>& c) {                        \
        DataPoint p;                                                  \
        p.attributes = c.attributes;                                  \
        p.start_time = s;                                             \
        p.time = LAST ? c.time : a;                                   \
        p.value = c.value;                                            \
        out.points.push_back(std::move(p));                           \
      });                                                             \
    }                                                                 \
                                                                      \
   private:                                                           \
    void impl(T v, AttrView attrs) {                                  \
      if (!finite(v)) return;                                         \
      if (MONO && v < 0) return;                                      \
      std::lock_guard lock(mu_);                                      \
      ValueCell<T>* c = cells_.find_or_add(attrs, [](ValueCell<T>&) {}); \
      if (LAST) {                                                     \
        c->value = v;                                                 \
        c->time = now();                                              \
      } else {                                                        \
        c->value += v;                                                \
      }                                                               \
    }                                                                 \
    std::mutex mu_;                                                   \
    CellTable<ValueCell<T>> cells_;                                   \
  };

// The last two arguments are MONO and LAST: up-down counters accept negative values, and gauges
// keep the latest one.
HARBELL_SYNC_ADAPTER(SumCounter, telemetry::Counter, add, true, false)
HARBELL_SYNC_ADAPTER(SumUpDown, telemetry::UpDownCounter, add, false, false)
HARBELL_SYNC_ADAPTER(LastGauge, telemetry::Gauge, record, false, true)
#undef HARBELL_SYNC_ADAPTER

struct HistCell {
  Attributes attributes;
  std::vector<uint64_t> counts;
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
};

// Sorts measurements into buckets. The bounds must rise strictly, as the binary search depends on
// it, and they stay fixed after construction, so the bucket is found before the mutex is taken.
template <class T>
class HistStream final : public telemetry::Histogram<T>, public Stream {
 public:
  explicit HistStream(std::vector<double> bounds) : bounds_(std::move(bounds)) {}
  bool enabled() const override { return true; }
  void record(T value, AttrView attrs) override {
    // Integers are recorded as doubles too, so sum, min and max are exact only up to 2^53.
    double v = static_cast<double>(value);
    if (!std::isfinite(v)) return;
    // Bucket i holds (bounds[i-1], bounds[i]].
    size_t idx = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
    std::lock_guard lock(mu_);
    // One count more than there are bounds: the last bucket takes what lies above the highest
    // bound. With bounds 5 and 10, the value 5 goes to bucket 0, 7 to bucket 1 and 11 to bucket 2.
    HistCell* c = cells_.find_or_add(attrs, [&](HistCell& c) { c.counts.assign(bounds_.size() + 1, 0); });
    c->counts[idx]++;
    // A count of 0 marks the first value, which sets both min and max; otherwise the initial 0
    // would stay as the minimum of positive values. The count must therefore be raised after these
    // two lines.
    if (c->count == 0 || v < c->min) c->min = v;
    if (c->count == 0 || v > c->max) c->max = v;
    c->count++;
    c->sum += v;
  }
  void collect(MetricData& out, Timestamp start, Timestamp at) override {
    // The whole copy is made under the mutex, so count, sum and buckets of a point belong to the
    // same set of recordings.
    std::lock_guard lock(mu_);
    cells_.each([&](const HistCell& c) {
      DataPoint p;
      p.attributes = c.attributes;
      p.start_time = start;
      p.time = at;
      p.histogram.bounds = bounds_;
      p.histogram.counts = c.counts;
      p.histogram.count = c.count;
      p.histogram.sum = c.sum;
      p.histogram.min = c.min;
      p.histogram.max = c.max;
      out.points.push_back(std::move(p));
    });
  }

 private:
  std::vector<double> bounds_;
  std::mutex mu_;
  CellTable<HistCell> cells_;
};

// Gathers what one callback run reports. It lives for a single run, so its points need no lock and
// a set that is not reported again drops out of the next collection.
class Observer final : public telemetry::ObserverResult {
 public:
  explicit Observer(ValueKind vk) : vk_(vk) {}
  void observe(int64_t v, AttrView attrs) override { put(attrs, v); }
  void observe(double v, AttrView attrs) override {
    if (!std::isfinite(v)) return;
    // An integer instrument cuts the fraction off: 2.9 is stored as 2.
    if (vk_ == ValueKind::kInt)
      put(attrs, static_cast<int64_t>(v));
    else
      put(attrs, v);
  }
  std::vector<DataPoint> points;

 private:
  void put(AttrView attrs, std::variant<int64_t, double> v) {
    // A double instrument widens integers, so the points of one instrument all hold the same
    // alternative of the variant.
    if (vk_ == ValueKind::kDouble && std::holds_alternative<int64_t>(v))
      v = static_cast<double>(std::get<int64_t>(v));
    // The last observation of a set wins within one callback run.
    for (auto& p : points)
      if (same_set(attrs, p.attributes)) {
        p.value = v;
        return;
      }
    // At the limit, new sets are dropped with no overflow point; sets already seen were updated
    // above and still change.
    if (points.size() >= kMaxAttributeSets) return;
    DataPoint p;
    p.attributes = telemetry::own(attrs);
    p.value = v;
    points.push_back(std::move(p));
  }
  ValueKind vk_;
};

// Unlike the synchronous instruments, this one is not a Stream: the provider refers to it weakly,
// and it reports only while the caller keeps it.
class ObservableStream final : public telemetry::ObservableInstrument {
 public:
  ObservableStream(telemetry::ObservableCallback cb) : callback_(std::move(cb)) {}
  bool enabled() const override { return true; }
  std::string name, description, unit;
  InstrumentKind kind;
  ValueKind value_kind;
  void run(MetricData& out, Timestamp start, Timestamp at) {
    Observer obs(value_kind);
    {
      // The mutex is held while the callback runs, so a callback must not start a collection that
      // would reach this same instrument again.
      std::lock_guard lock(mu_);
      if (callback_) callback_(obs);
    }
    // The callback supplies attributes and values; the times are added here so that they agree
    // with the rest of the collection.
    for (auto& p : obs.points) {
      p.start_time = start;
      p.time = at;
      out.points.push_back(std::move(p));
    }
  }

 private:
  std::mutex mu_;  // callbacks never run concurrently with themselves
  telemetry::ObservableCallback callback_;
};

}  // namespace

// State shared by the provider and its meters. mu guards the list of meters and the lists inside
// each entry, not the values in the instruments. start is the common start time of all points.
struct MeterProviderSdk::Impl {
  std::mutex mu;
  Timestamp start = now();
  struct MeterEntry {
    Scope scope;
    // Strong references keep a synchronous instrument and its totals after the caller lets go of
    // it; by_key indexes the same streams for reuse.
    std::vector<std::shared_ptr<Stream>> streams;
    std::map<std::string, std::shared_ptr<Stream>> by_key;
    // Weak references let an observable instrument end with its owner, along with what its
    // callback captured.
    std::vector<std::weak_ptr<ObservableStream>> observables;
  };
  // Meters hold plain pointers to entries, so entries are allocated singly and are not removed.
  std::vector<std::unique_ptr<MeterEntry>> meters;
};

namespace {

// Two requests share a stream when name, kind and value type agree, with the case of the name
// ignored: an integer counter "Requests" gives "requests|0|0". A valid name cannot contain "|", so
// the parts stay distinct.
std::string stream_key(std::string_view name, InstrumentKind k, ValueKind vk) {
  return to_lower(name) + "|" + std::to_string(static_cast<int>(k)) + "|" + std::to_string(static_cast<int>(vk));
}

class MeterSdk final : public telemetry::Meter {
 public:
  MeterSdk(std::shared_ptr<MeterProviderSdk::Impl> impl, MeterProviderSdk::Impl::MeterEntry* entry)
      : impl_(std::move(impl)), entry_(entry) {}

  // Shared path for creating synchronous instruments. A bad name yields a working instrument that
  // records nothing, so callers need no error handling. Otherwise the lookup and the insert happen
  // under one lock, so two threads asking for the same instrument get the same one. The first
  // request decides description, unit and buckets; later ones have theirs ignored.
  template <class Inst, class Make>
  std::shared_ptr<Inst> sync(std::string_view name, const InstrumentOptions& opts, InstrumentKind kind, ValueKind vk,
                             Make make, std::shared_ptr<Inst> (*noop)(telemetry::Meter&)) {
    if (!valid_instrument_name(name)) {
      log::warn("invalid instrument name, recording nothing", {{"name", std::string(name)}});
      return noop(*telemetry::noop_meter());
    }
    std::lock_guard lock(impl_->mu);
    std::string key = stream_key(name, kind, vk);
    auto it = entry_->by_key.find(key);
    if (it != entry_->by_key.end()) {
      // The map stores the Stream side of the object, and the cast crosses over to the instrument
      // side that callers use.
      if (auto same = std::dynamic_pointer_cast<Inst>(it->second)) return same;
    }
    auto made = make();
    // The fields are filled in before the stream is listed, so a collection does not meet a
    // half-described instrument.
    made->name = std::string(name);
    made->description = opts.description;
    made->unit = opts.unit;
    made->kind = kind;
    made->value_kind = vk;
    entry_->streams.push_back(made);
    entry_->by_key[key] = made;
    return made;
  }

  std::shared_ptr<telemetry::Counter<int64_t>> int64_counter(std::string_view n, const InstrumentOptions& o) override {
    return sync<telemetry::Counter<int64_t>>(
        n, o, InstrumentKind::kCounter, ValueKind::kInt, [] { return std::make_shared<SumCounter<int64_t>>(); },
        [](telemetry::Meter& m) { return m.int64_counter("x"); });
  }
  std::shared_ptr<telemetry::Counter<double>> double_counter(std::string_view n, const InstrumentOptions& o) override {
    return sync<telemetry::Counter<double>>(
        n, o, InstrumentKind::kCounter, ValueKind::kDouble, [] { return std::make_shared<SumCounter<double>>(); },
        [](telemetry::Meter& m) { return m.double_counter("x"); });
  }
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> int64_up_down_counter(std::string_view n,
                                                                           const InstrumentOptions& o) override {
    return sync<telemetry::UpDownCounter<int64_t>>(
        n, o, InstrumentKind::kUpDownCounter, ValueKind::kInt, [] { return std::make_shared<SumUpDown<int64_t>>(); },
        [](telemetry::Meter& m) { return m.int64_up_down_counter("x"); });
  }
  std::shared_ptr<telemetry::UpDownCounter<double>> double_up_down_counter(std::string_view n,
                                                                           const InstrumentOptions& o) override {
    return sync<telemetry::UpDownCounter<double>>(
        n, o, InstrumentKind::kUpDownCounter, ValueKind::kDouble, [] { return std::make_shared<SumUpDown<double>>(); },
        [](telemetry::Meter& m) { return m.double_up_down_counter("x"); });
  }
  std::shared_ptr<telemetry::Histogram<int64_t>> int64_histogram(std::string_view n, const InstrumentOptions& o) override {
    // The bounds are worked out before the lock is taken and go unused when the instrument already
    // exists.
    auto b = bounds(o);
    return sync<telemetry::Histogram<int64_t>>(
        n, o, InstrumentKind::kHistogram, ValueKind::kInt, [&] { return std::make_shared<HistStream<int64_t>>(b); },
        [](telemetry::Meter& m) { return m.int64_histogram("x"); });
  }
  std::shared_ptr<telemetry::Histogram<double>> double_histogram(std::string_view n, const InstrumentOptions& o) override {
    auto b = bounds(o);
    return sync<telemetry::Histogram<double>>(
        n, o, InstrumentKind::kHistogram, ValueKind::kDouble, [&] { return std::make_shared<HistStream<double>>(b); },
        [](telemetry::Meter& m) { return m.double_histogram("x"); });
  }
  std::shared_ptr<telemetry::Gauge<int64_t>> int64_gauge(std::string_view n, const InstrumentOptions& o) override {
    return sync<telemetry::Gauge<int64_t>>(
        n, o, InstrumentKind::kGauge, ValueKind::kInt, [] { return std::make_shared<LastGauge<int64_t>>(); },
        [](telemetry::Meter& m) { return m.int64_gauge("x"); });
  }
  std::shared_ptr<telemetry::Gauge<double>> double_gauge(std::string_view n, const InstrumentOptions& o) override {
    return sync<telemetry::Gauge<double>>(
        n, o, InstrumentKind::kGauge, ValueKind::kDouble, [] { return std::make_shared<LastGauge<double>>(); },
        [](telemetry::Meter& m) { return m.double_gauge("x"); });
  }

  // Makes a new instrument at each call, without looking for an earlier one, because each has its
  // own callback. Equal names and kinds are brought together at collection instead.
  std::shared_ptr<telemetry::ObservableInstrument> observable(std::string_view name, const InstrumentOptions& o,
                                                              telemetry::ObservableCallback cb, InstrumentKind kind,
                                                              ValueKind vk) {
    if (!valid_instrument_name(name)) {
      log::warn("invalid instrument name, recording nothing", {{"name", std::string(name)}});
      return telemetry::noop_meter()->int64_observable_gauge("x", o, nullptr);
    }
    auto s = std::make_shared<ObservableStream>(std::move(cb));
    s->name = std::string(name);
    s->description = o.description;
    s->unit = o.unit;
    s->kind = kind;
    s->value_kind = vk;
    std::lock_guard lock(impl_->mu);
    entry_->observables.push_back(s);
    return s;
  }
  std::shared_ptr<telemetry::ObservableInstrument> int64_observable_gauge(std::string_view n, const InstrumentOptions& o,
                                                                          telemetry::ObservableCallback cb) override {
    return observable(n, o, std::move(cb), InstrumentKind::kObservableGauge, ValueKind::kInt);
  }
  std::shared_ptr<telemetry::ObservableInstrument> double_observable_gauge(std::string_view n, const InstrumentOptions& o,
                                                                           telemetry::ObservableCallback cb) override {
    return observable(n, o, std::move(cb), InstrumentKind::kObservableGauge, ValueKind::kDouble);
  }
  std::shared_ptr<telemetry::ObservableInstrument> int64_observable_counter(std::string_view n, const InstrumentOptions& o,
                                                                            telemetry::ObservableCallback cb) override {
    return observable(n, o, std::move(cb), InstrumentKind::kObservableCounter, ValueKind::kInt);
  }
  std::shared_ptr<telemetry::ObservableInstrument> double_observable_counter(std::string_view n, const InstrumentOptions& o,
                                                                             telemetry::ObservableCallback cb) override {
    return observable(n, o, std::move(cb), InstrumentKind::kObservableCounter, ValueKind::kDouble);
  }
  std::shared_ptr<telemetry::ObservableInstrument> int64_observable_up_down_counter(
      std::string_view n, const InstrumentOptions& o, telemetry::ObservableCallback cb) override {
    return observable(n, o, std::move(cb), InstrumentKind::kObservableUpDownCounter, ValueKind::kInt);
  }

 private:
  // Yields the strictly rising bounds that HistStream needs, so 10, 5, 10 and infinity become 5
  // and 10. Infinity can go, as the last bucket has no upper limit. NaN has to go before the sort,
  // because it breaks the ordering that sort relies on.
  static std::vector<double> bounds(const InstrumentOptions& o) {
    std::vector<double> b = o.buckets.empty() ? telemetry::default_histogram_buckets() : o.buckets;
    // Boundaries must rise strictly; anything else is put in order.
    b.erase(std::remove_if(b.begin(), b.end(), [](double d) { return !std::isfinite(d); }), b.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return b;
  }

  // Holding the shared state keeps entry_ valid even when the meter outlives the provider.
  std::shared_ptr<MeterProviderSdk::Impl> impl_;
  MeterProviderSdk::Impl::MeterEntry* entry_;
};

}  // namespace

MeterProviderSdk::MeterProviderSdk(Resource resource)
    : resource_(std::move(resource)), impl_(std::make_shared<Impl>()) {}
MeterProviderSdk::~MeterProviderSdk() = default;

// Returns a fresh, light handle each time, but equal name and version lead to the same entry, and
// so to the same instruments. Both are compared exactly, unlike instrument names.
std::shared_ptr<telemetry::Meter> MeterProviderSdk::meter(std::string_view name, std::string_view version) {
  std::lock_guard lock(impl_->mu);
  Impl::MeterEntry* entry = nullptr;
  for (auto& m : impl_->meters)
    if (m->scope.name == name && m->scope.version == version) entry = m.get();
  if (!entry) {
    impl_->meters.push_back(std::make_unique<Impl::MeterEntry>());
    entry = impl_->meters.back().get();
    entry->scope = Scope{std::string(name), std::string(version)};
  }
  return std::make_shared<MeterSdk>(impl_, entry);
}

ResourceMetrics MeterProviderSdk::collect() {
  ResourceMetrics out;
  out.resource = resource_;
  // One time is taken for the whole collection, so sums and histograms from different meters line
  // up.
  Timestamp at = now();
  // Strong copies of one meter's lists, which keep the instruments alive after the lock is
  // released.
  struct Pending {
    Scope scope;
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<std::shared_ptr<ObservableStream>> observables;
  };
  std::vector<Pending> pending;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& m : impl_->meters) {
      Pending p{m->scope, m->streams, {}};
      auto& obs = m->observables;
      // Dead observables are cleared out here, so the list does not grow without end. One may
      // still expire right after this, so the result of lock() is tested as well.
      obs.erase(std::remove_if(obs.begin(), obs.end(), [](const auto& w) { return w.expired(); }), obs.end());
      for (auto& w : obs)
        if (auto s = w.lock()) p.observables.push_back(std::move(s));
      pending.push_back(std::move(p));
    }
  }
  // Instruments are read outside the provider's lock so that a slow
  // callback never holds up instrument creation.
  for (auto& p : pending) {
    ScopeMetrics sm;
    sm.scope = p.scope;
    for (auto& s : p.streams) {
      MetricData md{s->name, s->description, s->unit, s->kind, s->value_kind, {}};
      s->collect(md, impl_->start, at);
      // An instrument that has recorded nothing has no cells and is left out.
      if (!md.points.empty()) sm.metrics.push_back(std::move(md));
    }
    for (auto& o : p.observables) {
      // Observables with the same name and kind add their points to one metric, described by the
      // first of them. The pointer is looked up afresh for each observable, since push_back may
      // move the metrics.
      MetricData* md = nullptr;
      for (auto& existing : sm.metrics)
        if (existing.name == o->name && existing.kind == o->kind) md = &existing;
      if (!md) {
        sm.metrics.push_back(MetricData{o->name, o->description, o->unit, o->kind, o->value_kind, {}});
        md = &sm.metrics.back();
      }
      o->run(*md, impl_->start, at);
    }
    // A callback may report nothing and leave its metric empty. Such metrics go, then scopes
    // without metrics, so an empty scopes list tells the reader that there is nothing to export.
    std::erase_if(sm.metrics, [](const MetricData& m) { return m.points.empty(); });
    if (!sm.metrics.empty()) out.scopes.push_back(std::move(sm));
  }
  return out;
}

}  // namespace harbell::otel
