// Metrics API: meters hand out instruments; recording through an instrument
// is thread-safe, costs nanoseconds and does not allocate once an attribute
// set has been seen. The implementation behind it is installed process-wide
// (telemetry.h); until then every instrument records nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/telemetry/attributes.h"

namespace harbell::telemetry {

// What an instrument is created with. Empty buckets give a histogram the
// default explicit boundaries (default_histogram_buckets()).
struct InstrumentOptions {
  std::string description;
  std::string unit;
  std::vector<double> buckets;
};

// 0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000.
const std::vector<double>& default_histogram_buckets();

class Instrument {
 public:
  virtual ~Instrument() = default;
  // False when recording has no effect (a no-op provider, a metric filtered
  // out): callers may skip building attributes.
  virtual bool enabled() const = 0;
};

// A monotonic sum; negative increments are ignored.
template <class T>
class Counter : public Instrument {
 public:
  virtual void add(T value, AttrView attrs) = 0;
  void add(T value) { add(value, AttrView{}); }
};

// A sum that may go down.
template <class T>
class UpDownCounter : public Instrument {
 public:
  virtual void add(T value, AttrView attrs) = 0;
  void add(T value) { add(value, AttrView{}); }
};

// A distribution over explicit bucket boundaries (plus count, sum, min, max).
template <class T>
class Histogram : public Instrument {
 public:
  virtual void record(T value, AttrView attrs) = 0;
  void record(T value) { record(value, AttrView{}); }
};

// The last value recorded wins.
template <class T>
class Gauge : public Instrument {
 public:
  virtual void record(T value, AttrView attrs) = 0;
  void record(T value) { record(value, AttrView{}); }
};

// Handed to an observable instrument's callback at each collection.
class ObserverResult {
 public:
  virtual ~ObserverResult() = default;
  virtual void observe(int64_t value, AttrView attrs) = 0;
  virtual void observe(double value, AttrView attrs) = 0;
  void observe(int64_t value) { observe(value, AttrView{}); }
  void observe(double value) { observe(value, AttrView{}); }
};

// Called on the collecting thread (a metric reader's), never concurrently
// with itself; must not block.
using ObservableCallback = std::function<void(ObserverResult&)>;

// An asynchronous instrument. Its callback runs while this handle lives;
// dropping the handle unregisters the callback.
class ObservableInstrument : public Instrument {};

// Creates instruments of one instrumentation scope. Creating an instrument
// twice with the same name and kind yields one stream. Thread-safe.
class Meter {
 public:
  virtual ~Meter() = default;
  virtual std::shared_ptr<Counter<int64_t>> int64_counter(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<Counter<double>> double_counter(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<UpDownCounter<int64_t>> int64_up_down_counter(std::string_view name,
                                                                        const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<UpDownCounter<double>> double_up_down_counter(std::string_view name,
                                                                        const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<Histogram<int64_t>> int64_histogram(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<Histogram<double>> double_histogram(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<Gauge<int64_t>> int64_gauge(std::string_view name, const InstrumentOptions& opts = {}) = 0;
  virtual std::shared_ptr<Gauge<double>> double_gauge(std::string_view name, const InstrumentOptions& opts = {}) = 0;

  virtual std::shared_ptr<ObservableInstrument> int64_observable_gauge(std::string_view name, const InstrumentOptions& opts,
                                                                       ObservableCallback callback) = 0;
  virtual std::shared_ptr<ObservableInstrument> double_observable_gauge(std::string_view name, const InstrumentOptions& opts,
                                                                        ObservableCallback callback) = 0;
  virtual std::shared_ptr<ObservableInstrument> int64_observable_counter(std::string_view name, const InstrumentOptions& opts,
                                                                         ObservableCallback callback) = 0;
  virtual std::shared_ptr<ObservableInstrument> double_observable_counter(std::string_view name,
                                                                          const InstrumentOptions& opts,
                                                                          ObservableCallback callback) = 0;
  virtual std::shared_ptr<ObservableInstrument> int64_observable_up_down_counter(std::string_view name,
                                                                                 const InstrumentOptions& opts,
                                                                                 ObservableCallback callback) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  // The meter of one instrumentation scope ("harbell", "brumel", "sentrel").
  virtual std::shared_ptr<Meter> meter(std::string_view name, std::string_view version = {}) = 0;
};

}  // namespace harbell::telemetry
