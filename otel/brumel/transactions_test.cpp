/*
 * Tests the path from raw JSON texts to finished telemetry, in two stages. The Transactions tests
 * feed the pure helpers tables of input and expected result, then check how directives in a
 * transaction's logs shape its derived values and how a group's texts are decoded and linked into
 * a tree. The Spans tests run whole groups through ProcessGroup with in-memory exporters behind
 * real SDK providers, and read back the spans, log records and metric names. Spans can be read as
 * soon as ProcessGroup returns, but log records go through a batch processor and need a flush
 * first.
 */
#include "otel/brumel/transactions.h"

#include <gtest/gtest.h>

#include <limits>

#include "otel/brumel/spans.h"
#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metrics_sdk.h"
#include "otel/sdk/trace_sdk.h"

namespace harbell::otel::brumel {
namespace {

std::string attr(const telemetry::Attributes& a, std::string_view key) {
  for (const auto& kv : a)
    if (kv.key == key) return telemetry::to_string(kv.value);
  return "<absent>";
}

// The first case reads Process - Start = 0.75 as TTFB, Resp - Start = 0.8 as the total and
// Waitinglist - Req = 0.5 as the wait. The backend case uses Beresp for TTFB (5.1 - 5.0 = 0.1),
// BerespBody for the total and Connected for the connection (0.01). Without a Start entry TTFB and
// total stay 0, yet the wait is still found from Req: 1.25 - 1.0 = 0.25.
TEST(Transactions, Durations) {
  struct Case {
    std::vector<TimelineEntry> tl;
    Durations want;
  };
  const Case cases[] = {
      {{{"Start", 10.0}, {"Req", 10.0}, {"Waitinglist", 10.5}, {"Fetch", 10.7}, {"Process", 10.75}, {"Resp", 10.8}},
       {0.75, 0.8, 0.5, 0}},
      {{{"Start", 5.0}, {"Connected", 5.01}, {"Bereq", 5.02}, {"Beresp", 5.1}, {"BerespBody", 5.2}}, {0.1, 0.2, 0, 0.01}},
      {{{"Req", 1.0}, {"Waitinglist", 1.25}, {"Resp", 2.0}}, {0, 0, 0.25, 0}},
      {{}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Durations d = CalculateDurations(c.tl);
    // Differences such as 10.8 - 10.0 are not exact in binary floating point, so the comparison
    // allows a tiny error.
    EXPECT_NEAR(d.TTFB, c.want.TTFB, 1e-9);
    EXPECT_NEAR(d.Total, c.want.Total, 1e-9);
    EXPECT_NEAR(d.Waitlist, c.want.Waitlist, 1e-9);
    EXPECT_NEAR(d.Connection, c.want.Connection, 1e-9);
  }
}

// Values beyond 9e9 seconds either way are held at that edge, infinity included, and NaN becomes
// the epoch. The edge leaves room in a signed 64-bit nanosecond count: 9e9 s is 9e18 ns, below the
// limit of about 9.22e18. Converting a larger double to an integer directly would be undefined
// behaviour.
TEST(Transactions, TimestampsPastTheClockAreHeldAtItsEdge) {
  using std::chrono::seconds;
  const double inf = std::numeric_limits<double>::infinity();
  const telemetry::Timestamp epoch{};
  struct Case {
    double in;
    telemetry::Timestamp want;
  };
  const Case cases[] = {
      {100.5, epoch + std::chrono::milliseconds(100500)},
      {-2.25, epoch - std::chrono::milliseconds(2250)},
      {9e9, epoch + seconds(9000000000)},
      {1e300, epoch + seconds(9000000000)},
      {inf, epoch + seconds(9000000000)},
      {-1e19, epoch - seconds(9000000000)},
      {std::numeric_limits<double>::quiet_NaN(), epoch},
  };
  for (const auto& c : cases) EXPECT_EQ(ToTimestamp(c.in), c.want) << c.in;
}

// An override that parses wins over status and errors: " error3 " on a 500 gives 19, not 17. It is
// trimmed and its case is ignored, and a digit counts up from the level's base, so FATAL4 is 21 +
// 3 = 24. One that does not parse is handed back in unrecognised, and the severity falls back to
// the status, here 9 for a 200. Error text raises even a 200 to 17, and status 0 counts as 9.
TEST(Transactions, Severity) {
  struct Case {
    int64_t status;
    std::string errors, override_text;
    int want;
    std::string unrecognised;
  };
  const Case cases[] = {
      {200, "", "warn", 13, ""}, {500, "", " error3 ", 19, ""}, {200, "", "bogus", 9, "bogus"},
      {0, "", "", 9, ""},        {503, "", "", 17, ""},         {404, "", "", 13, ""},
      {200, "boom", "", 17, ""}, {200, "", "FATAL4", 24, ""},
  };
  for (const auto& c : cases) {
    auto r = TransactionSeverity(c.status, c.errors, c.override_text);
    EXPECT_EQ(r.severity, c.want) << c.override_text << c.status;
    EXPECT_EQ(r.unrecognised, c.unrecognised);
  }
}

// The parser takes lower-case hex, version 00 and exactly four parts; upper-case ids, version 01,
// a trailing part and an empty text are refused. The error message repeats the refused text as it
// came.
TEST(Transactions, TraceparentAndUtf8Values) {
  auto ok = ParseTraceparent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->trace_id.hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(ok->flags, 1);
  for (const char* bad : {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",
                          "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",
                          "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-x", ""}) {
    auto r = ParseTraceparent(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("unrecognized/malformed traceparent id: ") + bad);
  }
  // Valid multi-byte text passes unchanged, while control characters, quotes and bytes that are
  // not UTF-8 turn into visible backslash escapes. The lone byte 0xff thus becomes the four
  // characters \xff.
  const std::pair<std::string, std::string> values[] = {
      {"plain ünïcode", "plain ünïcode"}, {"a\nb", "a\\nb"}, {"x\xff", "x\\xff"}, {"say \"hi\"", "say \\\"hi\\\""},
      {"tab\there", "tab\\there"},
  };
  for (const auto& [in, want] : values) EXPECT_EQ(telemetry::to_string(UTF8Attribute("k", in).value), want) << in;
}

TEST(Transactions, DirectivesAndAttributes) {
  Transaction t;
  t.Side = "client";
  t.ID = "1";
  t.Handling = "miss";
  t.Req.Method = "get";
  t.Req.URL = "/a%20b?b=1";
  t.Req.Headers = {{"host", "example"}, {"user-agent", "npm"}};
  t.Resp.Status = 200;
  t.Timeline = {{"Start", 100.5}, {"Resp", 101}};
  // Repeated and malformed directives are mixed in on purpose. The first route wins, an empty
  // severity does not block the later "warn", and an attribute is split at its first equals sign,
  // so x gets "a=b". Attributes without an equals sign are dropped, as is an otel-log whose time
  // is not a number.
  t.Logs = {"otel-route: /pkg/{name}",
            "otel-route: /second",
            "otel-severity: ",
            "otel-severity: warn",
            "otel-attribute brumel.side=edge",
            "otel-attribute x=a=b",
            "otel-attribute y",
            "otel-attribute",
            "otel-log 12.25 hello world",
            "otel-log abc text",
            "otel-logging: false ",
            "otel-context: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"};
  // The two flags are set apart here, so an opt-in attribute must appear among the trace
  // attributes and stay out of the log attributes.
  Derived d = AugmentTransaction(t, 0, true, false);
  EXPECT_TRUE(d.ShouldLog);  // the trailing space keeps logging on
  EXPECT_EQ(d.Route, "/pkg/{name}");
  // The span name keeps the method as it was sent, while http.request.method holds the upper-case
  // form; the original is kept in method_original.
  EXPECT_EQ(d.SpanName, "get /pkg/{name}");
  EXPECT_EQ(d.Severity, 13);
  EXPECT_EQ(attr(d.TraceAttributes, "http.route"), "/pkg/{name}");
  EXPECT_EQ(attr(d.TraceAttributes, "http.request.method"), "GET");
  EXPECT_EQ(attr(d.TraceAttributes, "http.request.method_original"), "get");
  EXPECT_EQ(attr(d.LogAttributes, "http.request.method_original"), "<absent>");  // opt-in for traces only
  EXPECT_EQ(attr(d.TraceAttributes, "brumel.side"), "edge");
  EXPECT_EQ(attr(d.TraceAttributes, "x"), "a=b");
  EXPECT_EQ(attr(d.TraceAttributes, "y"), "<absent>");
  // The full URL joins the host header with the request URL, still percent-encoded; url.path is
  // decoded, so %20 turns into a space there.
  EXPECT_EQ(attr(d.TraceAttributes, "url.full"), "http://example/a%20b?b=1");
  EXPECT_EQ(attr(d.TraceAttributes, "url.path"), "/a b");
  EXPECT_EQ(attr(d.TraceAttributes, "url.query"), "b=1");
  EXPECT_EQ(attr(d.TraceAttributes, "url.scheme"), "http");
  EXPECT_EQ(attr(d.TraceAttributes, "http.response.status_code"), "200");
  ASSERT_EQ(d.LogEvents.size(), 1u);
  EXPECT_EQ(d.LogEvents[0].Message, "hello world");
  EXPECT_EQ(d.TraceID.hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(d.Timestamp, ToTimestamp(100.5));

  t.Side = "backend";
  t.Req.Headers.clear();
  // The logs are unchanged, so the same route directive now feeds url.template, the attribute for
  // outgoing requests. With the headers cleared there is no host: url.full is left out, while
  // url.scheme is present but empty.
  d = AugmentTransaction(t, 2, false, false);
  EXPECT_EQ(attr(d.TraceAttributes, "url.template"), "/pkg/{name}");
  EXPECT_EQ(attr(d.TraceAttributes, "http.request.resend_count"), "2");
  EXPECT_EQ(attr(d.TraceAttributes, "url.full"), "<absent>");
  EXPECT_EQ(attr(d.TraceAttributes, "url.scheme"), "");
  // A side that is neither client nor backend yields no trace attributes and no span name, even
  // though the logs still carry attribute and route directives.
  t.Side = "edge";
  d = AugmentTransaction(t, 0, false, false);
  EXPECT_TRUE(d.TraceAttributes.empty());
  EXPECT_EQ(d.SpanName, "");
}

// Covers a group that cannot be built, then how links resolve and how retries are counted.
TEST(Transactions, TreeErrorsAndResendCounts) {
  EXPECT_EQ(NewTransactionTree({}).error().message(), "cannot build transaction tree from empty transaction slice");
  // One bad transaction fails the whole group, and the message gives its zero-based index; the
  // valid first one is not returned.
  EXPECT_EQ(NewTransactionTree({R"({"id":"1"})", R"({"id":""})"}).error().message(),
            "transaction at index 1 has empty ID");
  auto bad = NewTransactionTree({R"({"id":"1","resp":{"status":"x"}})"});
  ASSERT_FALSE(bad);
  // rfind with position 0 is a starts-with test. The rest of the message comes from the decoder
  // and is not pinned here.
  EXPECT_EQ(bad.error().message().rfind("decoding transaction at index 0: ", 0), 0u);

  // The chain is c, b1, b2, b3. The fetch link starts b1 at 0, and each retry link adds one to the
  // count of the transaction holding it, which gives b2 = 1 and b3 = 2.
  auto tree = NewTransactionTree({R"({"id":"c","side":"client","links":[{"id":"b1","reason":"fetch"}]})",
                                  R"({"id":"b1","side":"backend","links":[{"id":"b2","reason":"retry"}]})",
                                  R"({"id":"b2","side":"backend","links":[{"id":"b3","reason":"retry"},{"id":"zz"}]})",
                                  R"({"id":"b3","side":"backend"})"});
  ASSERT_TRUE(tree);
  // Building the tree only resolves the links; resend counts need this separate call, started at
  // the root, which is the first transaction.
  CalculateResendCounts(*(*tree)[0]);
  EXPECT_EQ((*tree)[1]->ResendCount, 0);
  EXPECT_EQ((*tree)[2]->ResendCount, 1);
  EXPECT_EQ((*tree)[3]->ResendCount, 2);
  EXPECT_EQ((*tree)[2]->T.Links[1].Transaction, nullptr);  // an id not in the group

  // A repeated id names the last transaction that has it, in a small group
  // and in one large enough to be indexed.
  for (int fillers : {0, 40}) {
    // The link to f0 finds nothing when there are no fillers. With 40 of them it must resolve to
    // index 2, right after root and the first "twice", which shows that the larger group is looked
    // up correctly for unique ids too.
    std::vector<std::string> raws = {R"({"id":"root","links":[{"id":"twice"},{"id":"f0"}]})", R"({"id":"twice"})"};
    for (int i = 0; i < fillers; ++i) raws.push_back(fmt::format(R"({{"id":"f{}"}})", i));
    raws.push_back(R"({"id":"twice","bcl":"last"})");
    auto g = NewTransactionTree(raws);
    ASSERT_TRUE(g) << fillers;
    ASSERT_NE((*g)[0]->T.Links[0].Transaction, nullptr) << fillers;
    EXPECT_EQ((*g)[0]->T.Links[0].Transaction->T.Bcl, "last") << fillers;
    EXPECT_EQ((*g)[0]->T.Links[1].Transaction, fillers ? (*g)[2].get() : nullptr) << fillers;
  }
}

// One text sets every field of the record, so a decoder that loses or swaps a member shows up
// here. The unknown member at the end must be skipped without an error.
TEST(Transactions, DecodesEveryFieldTheToolWrites) {
  auto tree = NewTransactionTree({R"({"side":"backend","handling":"miss","id":"b1","bcl":"npm",)"
                                  R"("req":{"method":"GET","url":"/p","proto":"HTTP/1.1","bodyBytes":3,"hdrBytes":40,)"
                                  R"("headers":{"host":"a","x-dup":"1","x-dup":"2"}},)"
                                  R"("resp":{"status":503,"reason":"Busy","proto":"HTTP/2","bodyBytes":18446744073709551615,)"
                                  R"("hdrBytes":-1,"headers":{"age":"7"}},)"
                                  R"("timeline":[{"name":"Start","timestamp":1700000000.25},{"name":"Beresp","timestamp":1700000001}],)"
                                  R"("client":{"rAddr":"::1","rPort":50000,"sock":"a:80"},)"
                                  R"("backend":{"rAddr":"10.0.0.1","rPort":4873,"name":"npm","connReused":true},)"
                                  R"("links":[{"type":"bereq","id":"c1","reason":"retry"}],)"
                                  R"("logs":["l1","l\u00e9"],"errors":["e1"],"unknown":{"x":[1]}})"});
  ASSERT_TRUE(tree) << tree.error().message();
  const Transaction& t = (*tree)[0]->T;
  EXPECT_EQ(t.Side, "backend");
  EXPECT_EQ(t.Handling, "miss");
  EXPECT_EQ(t.ID, "b1");
  EXPECT_EQ(t.Bcl, "npm");
  EXPECT_EQ(t.Req.Method, "GET");
  EXPECT_EQ(t.Req.URL, "/p");
  EXPECT_EQ(t.Req.Proto, "HTTP/1.1");
  EXPECT_EQ(t.Req.BodyBytes, 3);
  EXPECT_EQ(t.Req.HdrBytes, 40);
  // A header given twice keeps its last value, since the map holds one value per name.
  EXPECT_EQ(t.Req.Headers, (std::map<std::string, std::string>{{"host", "a"}, {"x-dup", "2"}}));
  EXPECT_EQ(t.Resp.Status, 503);
  EXPECT_EQ(t.Resp.Reason, "Busy");
  EXPECT_EQ(t.Resp.Proto, "HTTP/2");
  EXPECT_EQ(t.Resp.BodyBytes, -1);  // an unsigned beyond int64 wraps, as it always has
  EXPECT_EQ(t.Resp.HdrBytes, -1);
  EXPECT_EQ(t.Resp.Headers, (std::map<std::string, std::string>{{"age", "7"}}));
  ASSERT_EQ(t.Timeline.size(), 2u);
  EXPECT_EQ(t.Timeline[0].Name, "Start");
  EXPECT_DOUBLE_EQ(t.Timeline[0].Timestamp, 1700000000.25);
  EXPECT_DOUBLE_EQ(t.Timeline[1].Timestamp, 1700000001);
  EXPECT_EQ(t.Client.RAddr, "::1");
  EXPECT_EQ(t.Client.RPort, 50000);
  EXPECT_EQ(t.Client.Sock, "a:80");
  EXPECT_EQ(t.Backend.RAddr, "10.0.0.1");
  EXPECT_EQ(t.Backend.RPort, 4873);
  EXPECT_EQ(t.Backend.Name, "npm");
  EXPECT_TRUE(t.Backend.ConnReused);
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_EQ(t.Links[0].Type, "bereq");
  EXPECT_EQ(t.Links[0].ID, "c1");
  EXPECT_EQ(t.Links[0].Reason, "retry");
  EXPECT_EQ(t.Logs, (std::vector<std::string>{"l1", "l\xc3\xa9"}));
  EXPECT_EQ(t.Errors, (std::vector<std::string>{"e1"}));
  // Raw keeps the transaction's own text, which later becomes the body of its log record.
  EXPECT_EQ((*tree)[0]->Raw.substr(0, 17), R"({"side":"backend")");

  // Null members leave the field as it was.
  auto nulls = NewTransactionTree({R"({"id":"n","side":null,"req":null,"resp":{"status":null,"headers":null},)"
                                   R"("timeline":null,"links":null,"logs":null,"backend":{"connReused":null}})"});
  ASSERT_TRUE(nulls) << nulls.error().message();
  // The record starts from its member defaults, so a null leaves an empty string, zero, an empty
  // list or false. This holds for whole objects and arrays as well as for single values.
  EXPECT_EQ((*nulls)[0]->T.Side, "");
  EXPECT_EQ((*nulls)[0]->T.Resp.Status, 0);
  EXPECT_TRUE((*nulls)[0]->T.Timeline.empty());
  EXPECT_FALSE((*nulls)[0]->T.Backend.ConnReused);
}

// Types are checked strictly, with no conversion between them: a quoted status, the number 1 for a
// boolean or 1.5 for a byte count fails the group. So do a second document after the first, a text
// cut short and a byte that is not valid UTF-8.
TEST(Transactions, RefusesATransactionOfTheWrongShape) {
  const char* cases[] = {
      R"([{"id":"1"}])",
      R"("1")",
      R"({"id":1})",
      R"({"id":"1","side":true})",
      R"({"id":"1","req":"GET"})",
      R"({"id":"1","req":{"bodyBytes":1.5}})",
      R"({"id":"1","req":{"headers":{"a":1}}})",
      R"({"id":"1","req":{"headers":["a"]}})",
      R"({"id":"1","resp":{"status":"200"}})",
      R"({"id":"1","timeline":[{"name":"Start","timestamp":"1"}]})",
      R"({"id":"1","timeline":{"name":"Start"}})",
      R"({"id":"1","timeline":[1]})",
      R"({"id":"1","backend":{"connReused":1}})",
      R"({"id":"1","links":[{"id":2}]})",
      R"({"id":"1","logs":"l"})",
      R"({"id":"1","errors":[1]})",
      R"({"id":"1"} {"id":"2"})",
      R"({"id":"1")",
      "{\"id\":\"\xff\"}",
  };
  for (const char* c : cases) {
    auto r = NewTransactionTree({c});
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().message().rfind("decoding transaction at index 0: ", 0), 0u) << c << ": " << r.error().message();
  }
}

// A complete telemetry pipeline whose exporters keep what they receive. Members are initialised in
// the order they are declared, so the exporters must stay above the providers built on them, and
// mp above the histograms made from its meter.
struct Sinks {
  struct Spans : SpanExporter {
    // Appends rather than replaces, so spans from several exports stay in the order they ended.
    Status export_spans(const std::vector<SpanData>& s, const Resource&, Deadline) override {
      got.insert(got.end(), s.begin(), s.end());
      return ok();
    }
    std::vector<SpanData> got;
  };
  struct Logs : LogExporter {
    Status export_logs(const std::vector<LogData>& l, const Resource&, Deadline) override {
      got.insert(got.end(), l.begin(), l.end());
      return ok();
    }
    std::vector<LogData> got;
  };
  std::shared_ptr<Spans> spans = std::make_shared<Spans>();
  std::shared_ptr<Logs> logs = std::make_shared<Logs>();
  // The simple processor hands over a span when it ends, which is why tests may read the spans
  // without a flush.
  std::shared_ptr<TracerProviderSdk> tp =
      std::make_shared<TracerProviderSdk>(Resource{}, nullptr, std::make_shared<SimpleSpanProcessor>(spans, Resource{}));
  BatchOptions bo;
  // Log records are batched; they are sure to be in the exporter only after flush().
  std::shared_ptr<LoggerProviderSdk> lp = std::make_shared<LoggerProviderSdk>(
      Resource{}, std::make_shared<BatchLogProcessor>(logs, Resource{}, bo));
  std::shared_ptr<MeterProviderSdk> mp = std::make_shared<MeterProviderSdk>(Resource{});
  // The leading "!" in the last argument excludes the named histogram; the first Spans test checks
  // that it is not collected.
  HistogramMeter h = NewHistogramMeter(mp->meter("brumel"), {0.1, 1}, {100, 1000}, "!brumel.client.duration.waitlist");
  // The result points at this object's histograms, so the Sinks must outlive the emitters and
  // whatever uses them.
  Emitters e() {
    Emitters x;
    x.tracer = tp->tracer("brumel");
    x.logger = lp->logger("brumel");
    x.histograms = &h;
    return x;
  }
  // Waits at most five seconds, so a stuck export makes the test fail instead of hang.
  void flush() { lp->force_flush(Clock::now() + std::chrono::seconds(5)); }
};

// Ends after the trace id; a test appends its own span id and flags, so spans built from this
// prefix share one trace.
constexpr const char* kCtx = "otel-context: 00-0af7651916cd43dd8448eb211c80319c-";

// A client transaction that fetched from a backend must give two spans in one trace, one log
// record per transaction and the histograms of both sides.
TEST(Spans, ClientAndBackendSpansLogsAndHistograms) {
  Sinks s;
  std::string client = std::string(R"({"id":"1","side":"client","handling":"miss","req":{"method":"GET","url":"/x"},)") +
                       R"("resp":{"status":503,"hdrBytes":10,"bodyBytes":20},)" +
                       R"("timeline":[{"name":"Start","timestamp":10},{"name":"Process","timestamp":10.5},{"name":"Resp","timestamp":11}],)" +
                       R"("links":[{"id":"2","reason":"fetch"}],"logs":[")" + kCtx + R"(b7ad6b7169203331-01"]})";
  std::string backend = std::string(R"({"id":"2","side":"backend","backend":{"name":"npm"},"req":{"method":"GET","url":"/x"},)") +
                        R"("resp":{"status":200},"timeline":[{"name":"Start","timestamp":10.1},{"name":"Beresp","timestamp":10.3}],)" +
                        R"("logs":[")" + kCtx + R"(00f067aa0ba902b7-01","otel-parent-context: 00-11111111111111111111111111111111-2222222222222222-01"]})";
  ASSERT_TRUE(ProcessGroup(s.e(), {client, backend}));
  s.flush();
  ASSERT_EQ(s.spans->got.size(), 2u);
  const SpanData& b = s.spans->got[0];  // the child ends first
  const SpanData& c = s.spans->got[1];
  EXPECT_EQ(c.kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(c.context.span_id.hex(), "b7ad6b7169203331");
  EXPECT_FALSE(c.parent_span_id.valid());
  // The 503 alone marks the span as failed; the description stays empty because the transaction
  // lists no errors.
  EXPECT_EQ(c.status, telemetry::StatusCode::kError);
  EXPECT_EQ(c.status_description, "");
  EXPECT_EQ(attr(c.attributes, "http.response.status_code"), "503");
  // There is one event for each timeline entry, and known labels such as Process are replaced by a
  // descriptive name.
  EXPECT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[1].name, "processing finished, ready to deliver the client response");
  EXPECT_EQ(c.end_time, ToTimestamp(11));
  EXPECT_EQ(b.kind, telemetry::SpanKind::kClient);
  EXPECT_EQ(b.parent_span_id.hex(), "b7ad6b7169203331");  // the parent-context directive is ignored
  EXPECT_EQ(b.context.trace_id, c.context.trace_id);
  EXPECT_EQ(b.events[1].name, "backend response headers received");

  ASSERT_EQ(s.logs->got.size(), 2u);
  // The log body is the raw text, unchanged. Log records come parent first, whereas the spans
  // arrive child first.
  EXPECT_EQ(std::get<std::string>(s.logs->got[0].record.body), client);
  EXPECT_EQ(s.logs->got[0].record.span_id.hex(), "b7ad6b7169203331");
  EXPECT_EQ(static_cast<int>(s.logs->got[0].record.severity), 17);

  auto rm = s.mp->collect();
  std::set<std::string> names;
  for (const auto& sm : rm.scopes)
    for (const auto& m : sm.metrics) names.insert(m.name);
  EXPECT_TRUE(names.count("brumel.client.duration.total"));
  EXPECT_TRUE(names.count("brumel.backend.duration.ttfb"));
  EXPECT_FALSE(names.count("brumel.client.duration.waitlist"));  // filtered out
}

// A restart is the same client request handled again, so both transactions belong to one span.
// Naming comes from the first and the outcome from the second: the span is "GET /first" with
// status 404.
TEST(Spans, RestartsContinueTheSpanAndCyclesAreCut) {
  Sinks s;
  std::string first = std::string(R"({"id":"1","side":"client","req":{"method":"GET"},"resp":{"status":200},)") +
                      R"("timeline":[{"name":"Start","timestamp":1},{"name":"Restart","timestamp":2}],)" +
                      R"("links":[{"id":"2","reason":"restart"}],"logs":[")" + kCtx + R"(b7ad6b7169203331-01","otel-route: /first"]})";
  std::string second = R"({"id":"2","side":"client","req":{"method":"GET"},"resp":{"status":404},"errors":["e1","e2"],)"
                       R"("timeline":[{"name":"Start","timestamp":3},{"name":"Resp","timestamp":4}],)"
                       R"("links":[{"id":"1","reason":"restart"}]})";  // a cycle back to the first
  ASSERT_TRUE(ProcessGroup(s.e(), {first, second}));
  ASSERT_EQ(s.spans->got.size(), 1u);
  const SpanData& sp = s.spans->got[0];
  EXPECT_EQ(sp.name, "GET /first");
  // Two entries from each transaction make four; following the link back to the first again would
  // add more.
  EXPECT_EQ(sp.events.size(), 4u);  // both transactions' timelines
  EXPECT_EQ(sp.status_description, "e1; e2");
  EXPECT_EQ(attr(sp.attributes, "http.response.status_code"), "404");
  EXPECT_EQ(attr(sp.attributes, "error.type"), "_OTHER");

  // A chain far deeper than the limit and self links end without
  // exhausting the stack.
  std::vector<std::string> chain;
  // Transaction i links to i + 1 as a retry and also to itself. The last retry link names id 1000,
  // which does not exist and so resolves to nothing.
  for (int i = 0; i < 1000; ++i)
    chain.push_back(fmt::format(R"({{"id":"{}","side":"backend","links":[{{"id":"{}","reason":"retry"}},{{"id":"{}"}}]}})", i,
                                i + 1, i));
  auto tree = NewTransactionTree(chain);
  ASSERT_TRUE(tree);
  CalculateResendCounts(*(*tree)[0]);
  // The count grows by one per link down to the depth limit of 64. Transaction 69 lies beyond it,
  // is never reached and keeps its initial 0.
  EXPECT_EQ((*tree)[kMaxLinkDepth]->ResendCount, kMaxLinkDepth);
  EXPECT_EQ((*tree)[kMaxLinkDepth + 5]->ResendCount, 0);
  ASSERT_TRUE(ProcessGroup(s.e(), chain));
}

}  // namespace
}  // namespace harbell::otel::brumel
