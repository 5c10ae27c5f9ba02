/*
 * Tests the telemetry layer from id parsing up to the bridge that turns log lines into telemetry
 * records. The id, severity and attribute tests check plain values. The provider is process-wide
 * state, so tests that rely on the no-op one install nullptr first rather than trust what an
 * earlier test left. Small recording doubles take the place of a real logger, which lets the later
 * tests inspect what was emitted.
 */
#include "base/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/telemetry/log_bridge.h"

namespace harbell::telemetry {
namespace {

TEST(TraceIds, HexRoundTripAndRejects) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case trace_cases[] = {
      {"0af7651916cd43dd8448eb211c80319c", true},
      {"0AF7651916CD43DD8448EB211C80319C", true},
      {"0af7651916cd43dd8448eb211c80319", false},    // short
      {"0af7651916cd43dd8448eb211c80319cc", false},  // long
      {"0af7651916cd43dd8448eb211c80319g", false},   // not hex
      {"", false},
  };
  for (const auto& c : trace_cases) {
    auto id = TraceId::from_hex(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id) {
      // Upper-case digits are accepted, but hex() writes lower case, so the round trip is compared
      // in lower case.
      EXPECT_EQ(id->hex(), to_lower(std::string(c.text)));
    }
  }
  // Parsing and validity are separate questions: all zeros is well-formed hex and yields an id,
  // which is then not valid.
  EXPECT_FALSE(TraceId::from_hex("00000000000000000000000000000000")->valid());
  EXPECT_TRUE(SpanId::from_hex("b7ad6b7169203331")->valid());
  EXPECT_FALSE(SpanId::from_hex("0000000000000000")->valid());
  EXPECT_FALSE(SpanId::from_hex("b7ad6b716920333").has_value());
  // Any one byte set makes an id valid, whichever word it falls in.
  for (size_t i = 0; i < 16; ++i) {
    // The lowest and the highest bit of a byte.
    for (uint8_t v : {uint8_t{1}, uint8_t{0x80}}) {
      TraceId t;
      t.bytes[i] = v;
      EXPECT_TRUE(t.valid()) << i;
      // A SpanId has only eight bytes, so the upper indexes apply to the trace id alone.
      if (i < 8) {
        SpanId s;
        s.bytes[i] = v;
        EXPECT_TRUE(s.valid()) << i;
      }
    }
  }
}

TEST(Severity, TextFollowsTheLogDataModel) {
  // Each name covers four numbers, the later three with a suffix: 9 is INFO, 10 is INFO2 and 12 is
  // INFO4. Numbers outside 1 to 24 have no text.
  const std::pair<int, std::string_view> cases[] = {
      {0, ""}, {1, "TRACE"}, {5, "DEBUG"}, {9, "INFO"}, {10, "INFO2"}, {12, "INFO4"},
      {13, "WARN"}, {17, "ERROR"}, {21, "FATAL"}, {24, "FATAL4"}, {25, ""},
  };
  for (auto [n, text] : cases) EXPECT_EQ(severity_text(static_cast<Severity>(n)), text) << n;
}

TEST(Severity, FromLogLevels) {
  EXPECT_EQ(severity_of(log::Level::kDebug), Severity::kDebug);
  EXPECT_EQ(severity_of(log::Level::kInfo), Severity::kInfo);
  EXPECT_EQ(severity_of(log::Level::kWarn), Severity::kWarn);
  EXPECT_EQ(severity_of(log::Level::kError), Severity::kError);
  // A level far below debug ends at trace instead of becoming a number outside the severity range.
  EXPECT_EQ(severity_of(static_cast<log::Level>(-100)), Severity::kTrace);
}

TEST(Attributes, OwnAndViewKeepTypes) {
  std::string s = "GET";
  Attributes owned = own(AttrView{{"method", s}, {"status", 200}, {"ratio", 0.5}, {"tls", true}});
  // Stops the test here on a wrong size, since the lines below index the list.
  ASSERT_EQ(owned.size(), 4u);
  EXPECT_EQ(owned[0], Attribute("method", "GET"));
  EXPECT_EQ(std::get<int64_t>(owned[1].value), 200);
  EXPECT_EQ(std::get<double>(owned[2].value), 0.5);
  EXPECT_EQ(std::get<bool>(owned[3].value), true);
  EXPECT_EQ(to_string(owned[1].value), "200");
  EXPECT_EQ(to_string(owned[2].value), "0.5");
  EXPECT_EQ(to_string(owned[3].value), "true");
  EXPECT_EQ(view_of(owned[0].value), AttrValue("GET"));
  EXPECT_FALSE(view_of(owned[1].value) == AttrValue(200.0));  // types differ
}

TEST(Noop, RecordsNothingAndPropagatesIds) {
  set_meter_provider(nullptr);
  set_tracer_provider(nullptr);
  auto m = meter("harbell");
  auto c = m->int64_counter("requests");
  EXPECT_FALSE(c->enabled());
  c->add(1, {{"a", "b"}});

  SpanStartOptions opts;
  opts.parent.trace_id = *TraceId::from_hex("0af7651916cd43dd8448eb211c80319c");
  opts.parent.span_id = *SpanId::from_hex("b7ad6b7169203331");
  opts.parent.remote = true;
  auto child = tracer("t")->start_span("x", opts);
  EXPECT_FALSE(child->recording());
  // With no ids of its own in the options, the no-op span passes on its parent's context whole,
  // the remote flag included.
  EXPECT_EQ(child->context(), opts.parent);

  opts.trace_id = *TraceId::from_hex("11111111111111111111111111111111");
  opts.span_id = *SpanId::from_hex("2222222222222222");
  auto preset = tracer("t")->start_span("x", opts);
  EXPECT_EQ(preset->context().trace_id, opts.parent.trace_id);  // a child stays in its parent's trace
  EXPECT_EQ(preset->context().span_id, opts.span_id);
  // The preset span id makes this a new local span, so the parent's remote flag is not inherited.
  EXPECT_FALSE(preset->context().remote);
}

#if defined(__SANITIZE_ADDRESS__)
#define HARBELL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested rather than joined with the check above, because a preprocessor without __has_feature
// could not parse the call.
#define HARBELL_TEST_ASAN 1
#endif
#endif

#ifdef HARBELL_TEST_ASAN
// A no-op span used after it was dropped must be reported by the sanitizer
// build like any freed object, not read quietly from a block kept for the
// next span.
TEST(NoopDeathTest, SpanUsedAfterItsEndIsReported) {
  // This style runs the test binary afresh for the dying child instead of only forking, which
  // matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_tracer_provider(nullptr);
  auto t = tracer("t");
  EXPECT_DEATH(
      {
        Span* dangling = t->start_span("x", {}).get();
        // Several spans before it, so that a kept block is not handed out
        // again before the use.
        for (int i = 0; i < 3; ++i) t->start_span("y", {});
        fprintf(stderr, "%d\n", static_cast<int>(dangling->recording()));
      },
      "use-after-free|invalid vptr");
}
#endif

// No-op spans come from blocks each thread keeps: a span must carry its own
// context however many are alive at once, whichever thread drops it, and
// one dropped after its thread's blocks are gone (by a later destructor of
// that thread) goes back to the allocator.
TEST(Noop, SpansKeepTheirContextsAcrossThreads) {
  set_tracer_provider(nullptr);
  auto t = tracer("t");
  // Starts a span marked with i + 1 in both ids. The offset keeps the ids non-zero for i = 0, so
  // the parent context is valid.
  auto started = [&](int i) {
    SpanStartOptions opts;
    opts.parent.trace_id.bytes[0] = static_cast<uint8_t>(i + 1);
    opts.parent.span_id.bytes[7] = static_cast<uint8_t>(i + 1);
    return t->start_span("x", opts);
  };
  std::vector<std::unique_ptr<Span>> spans;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) spans.push_back(started(i));
    // Dropped on other threads, half of them each.
    std::vector<std::unique_ptr<Span>> half(std::make_move_iterator(spans.begin() + 20),
                                            std::make_move_iterator(spans.end()));
    // The entries from 20 on were moved from and are null; this leaves spans 0 to 19 for the first
    // thread.
    spans.resize(20);
    // The two threads work on separate vectors, so they need no lock.
    std::thread a([&] {
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(spans[i]->context().trace_id.bytes[0], i + 1);
        spans[i].reset();
      }
      // Taken from the blocks this thread was just given.
      for (int i = 0; i < 10; ++i) EXPECT_EQ(started(100 + i)->context().span_id.bytes[7], 101 + i);
    });
    std::thread b([&] {
      for (int i = 0; i < 20; ++i) {
        // half[0] was started with i = 20 and so carries 21.
        EXPECT_EQ(half[i]->context().span_id.bytes[7], i + 21);
        half[i].reset();
      }
    });
    a.join();
    b.join();
    // Empties the vector so that the next round's split at 20 again falls between its own spans.
    spans.clear();
  }
  std::thread late([&] {
    // Made before the thread's blocks, so destroyed after them.
    thread_local std::vector<std::unique_ptr<Span>> kept;
    kept.push_back(started(1));
    for (int i = 0; i < 12; ++i) started(i);  // fills the blocks
    kept.push_back(started(2));
    kept.push_back(started(3));
  });
  // Thread-local destructors finish before join() returns, so a bad release shows up within this
  // test.
  late.join();
}

// Keeps what emit() is given without consulting enabled(), so filtering by severity is left to the
// caller.
class RecordingLogger : public Logger {
 public:
  bool enabled(Severity s) const override { return s >= Severity::kInfo; }
  void emit(LogRecord r) override {
    // Guards appends only; the tests read the records directly once logging is done.
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
  std::mutex mu;
  std::vector<LogRecord> records;
};

// Hands out one shared logger whatever the name, and notes the names asked for.
class RecordingProvider : public LoggerProvider {
 public:
  std::shared_ptr<Logger> logger(std::string_view name, std::string_view) override {
    names.emplace_back(name);
    return the_logger;
  }
  std::vector<std::string> names;
  std::shared_ptr<RecordingLogger> the_logger = std::make_shared<RecordingLogger>();
};

TEST(Providers, InstalledProviderIsUsedAndNullRestoresNoop) {
  auto p = std::make_shared<RecordingProvider>();
  set_logger_provider(p);
  EXPECT_EQ(logger("sentrel"), p->the_logger);
  EXPECT_EQ(p->names, std::vector<std::string>{"sentrel"});
  set_logger_provider(nullptr);
  // The recording logger would accept this severity, so a refusal shows that it is no longer
  // installed.
  EXPECT_FALSE(logger("sentrel")->enabled(Severity::kFatal));
}

TEST(LogBridge, CarriesMessageLevelAttributesAndGroups) {
  auto rec = std::make_shared<RecordingLogger>();
  // The bridge itself lets debug through, which leaves the recording logger's threshold to drop
  // the first line.
  log::Logger l(log_bridge(rec, log::Level::kDebug));
  l.debug("dropped by the logger's own severity check");
  l.with({{"component", "firewall"}}).with_group("req").warn("blocked", {{"status", 403}, {"purl", "pkg:npm/x"}});
  ASSERT_EQ(rec->records.size(), 1u);
  const auto& r = rec->records[0];
  EXPECT_EQ(std::get<std::string>(r.body), "blocked");
  EXPECT_EQ(r.severity, Severity::kWarn);
  EXPECT_EQ(r.severity_text, "WARN");
  EXPECT_NE(r.timestamp, Timestamp{});
  // The component was added before the group opened and keeps its bare key; later keys get the
  // "req." prefix. The number 403 arrives as text.
  EXPECT_EQ(r.attributes, (Attributes{{"component", "firewall"}, {"req.status", "403"}, {"req.purl", "pkg:npm/x"}}));
}

TEST(LogBridge, TeeSendsToBoth) {
  auto a = std::make_shared<RecordingLogger>();
  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  log::Logger l(tee_handler(capture, log_bridge(a)));
  l.info("hello", {{"k", "v"}});
  l.debug("neither");
  EXPECT_TRUE(capture->has("hello"));
  // One entry on each side means the info line arrived once and the debug line reached neither.
  EXPECT_EQ(capture->entries().size(), 1u);
  EXPECT_EQ(a->records.size(), 1u);
}

}  // namespace
}  // namespace harbell::telemetry
