/*
 * Checks the exporter from the inside out: first the name mapping as a table, then the rendered
 * text of a real provider, and last a running server reached over loopback HTTP. The text checks
 * search for whole blocks of consecutive lines, so they fix the order of lines and labels as well
 * as the values. A change in label order or number formatting will therefore fail here.
 */
#include "otel/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include "base/http_client.h"

namespace harbell::otel {
namespace {

TEST(PrometheusNames, DottedNamesUnitsAndTotals) {
  struct Case {
    std::string_view name, unit;
    MetricShape shape;
    std::string_view want;
  };
  // The rows pair up rules that can collide. A histogram keeps "total" inside its name and gets
  // the unit behind it, while for a counter "requests.total" loses "_total", gains "_seconds" and
  // gets "_total" back at the end. Names that already end in their unit must not get it twice.
  const Case cases[] = {
      {"brumel.client.duration.total", "s", MetricShape::kHistogram, "brumel_client_duration_total_seconds"},
      {"brumel.client.request.bytes", "byte", MetricShape::kHistogram, "brumel_client_request_bytes"},
      {"brumel.backend.response.bytes", "By", MetricShape::kHistogram, "brumel_backend_response_bytes"},
      {"brumel.main.client_req", "", MetricShape::kMonotonicSum, "brumel_main_client_req_total"},
      {"brumel.main.client_req", "{request}", MetricShape::kMonotonicSum, "brumel_main_client_req_total"},
      {"tarrow_sync_total", "", MetricShape::kMonotonicSum, "tarrow_sync_total"},
      {"requests.total", "s", MetricShape::kMonotonicSum, "requests_seconds_total"},
      {"harbell_uptime_seconds", "", MetricShape::kGauge, "harbell_uptime_seconds"},
      {"uptime", "s", MetricShape::kGauge, "uptime_seconds"},
      {"uptime_seconds", "s", MetricShape::kGauge, "uptime_seconds"},
      {"throughput", "By/s", MetricShape::kGauge, "throughput_bytes_per_second"},
      {"ratio", "1", MetricShape::kGauge, "ratio"},
      {"queue.depth", "", MetricShape::kNonMonotonicSum, "queue_depth"},
      {"a-b/c..d", "", MetricShape::kGauge, "a_b_c_d"},
      {"9lives", "", MetricShape::kGauge, "_9lives"},
  };
  // The name is streamed so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(prometheus_metric_name(c.name, c.unit, c.shape), c.want) << c.name;

  // "a:b" shows the difference from metric names, where a colon is kept.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"http.response.status_code", "http_response_status_code"},
      {"backend.name", "backend_name"},
      {"9x", "key_9x"},
      {"a:b", "a_b"},
  };
  for (auto [k, want] : labels) EXPECT_EQ(prometheus_label_name(k), want);
}

TEST(PrometheusText, FamiliesHistogramsAndEscaping) {
  Resource r;
  r.set("service.name", std::string("harbell"));
  auto provider = std::make_shared<MeterProviderSdk>(r);
  auto m = provider->meter("brumel");
  // The value holds a real quote, backslash and newline, one for each escape that label values
  // need.
  m->int64_counter("brumel.main.client_req", {"Client requests received", "", {}})->add(3, {{"path", "a\"b\\c\nd"}});
  // With bounds 0.1 and 1, the value 0.05 lands in the first bucket and 0.5 in the second, so the
  // running totals are 1, 2, 2 and the sum is 0.55.
  auto h = m->double_histogram("brumel.client.duration.total", {"Total", "s", {0.1, 1}});
  h->record(0.05, {{"handling", "hit"}});
  h->record(0.5, {{"handling", "hit"}});
  // Another scope with the same metric name joins the same family.
  provider->meter("other")->int64_counter("brumel.main.client_req")->add(1);

  std::string text = prometheus_text(provider->collect());
  EXPECT_NE(text.find("target_info{service_name=\"harbell\"} 1\n"), std::string::npos) << text;
  // One search string spans HELP, TYPE and both samples, which proves that the two scopes' points
  // are adjacent under a single header. The second counter gives no description; the family keeps
  // the first one.
  EXPECT_NE(text.find("# HELP brumel_main_client_req_total Client requests received\n"
                      "# TYPE brumel_main_client_req_total counter\n"
                      "brumel_main_client_req_total{path=\"a\\\"b\\\\c\\nd\",otel_scope_name=\"brumel\"} 3\n"
                      "brumel_main_client_req_total{otel_scope_name=\"other\"} 1\n"),
            std::string::npos)
      << text;
  // "le" comes last, after the scope label, and the "+Inf" bucket equals the count.
  EXPECT_NE(text.find("brumel_client_duration_total_seconds_bucket{handling=\"hit\",otel_scope_name=\"brumel\",le=\"0.1\"} 1\n"
                      "brumel_client_duration_total_seconds_bucket{handling=\"hit\",otel_scope_name=\"brumel\",le=\"1\"} 2\n"
                      "brumel_client_duration_total_seconds_bucket{handling=\"hit\",otel_scope_name=\"brumel\",le=\"+Inf\"} 2\n"
                      "brumel_client_duration_total_seconds_sum{handling=\"hit\",otel_scope_name=\"brumel\"} 0.55\n"
                      "brumel_client_duration_total_seconds_count{handling=\"hit\",otel_scope_name=\"brumel\"} 2\n"),
            std::string::npos)
      << text;
  // First and last match at the same position means the TYPE line occurs once; the block check
  // above already showed that it is present.
  EXPECT_EQ(text.find("# TYPE brumel_main_client_req_total"), text.rfind("# TYPE brumel_main_client_req_total"));
}

TEST(PrometheusServer, ServesMetricsAndRefusesTakenAddress) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  provider->meter("harbell")->int64_gauge("harbell_services_running")->record(3, {{"version", "1.0"}});
  // Port "0" lets the system choose a free port, so the test does not depend on a fixed one; the
  // real number is read back through port().
  auto srv = PrometheusServer::start(provider, "127.0.0.1", "0");
  ASSERT_TRUE(srv) << srv.error().message();
  int port = (*srv)->port();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  // Keeps the loopback request from being sent through a configured proxy.
  req.use_proxy = false;
  auto resp = default_http_client()->send(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(resp->body.find("harbell_services_running{version=\"1.0\",otel_scope_name=\"harbell\"} 3"),
            std::string::npos)
      << resp->body;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/other";
  EXPECT_EQ(default_http_client()->send(req)->status, 404);

  // The first server is still listening, so binding its port again must fail; shutting it down
  // earlier would defeat this check.
  auto again = PrometheusServer::start(provider, "127.0.0.1", std::to_string(port));
  ASSERT_FALSE(again);
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // system's own error text after it open.
  EXPECT_EQ(again.error().message().rfind("binding address 127.0.0.1:" + std::to_string(port) + " for Prometheus exporter: ", 0),
            0u)
      << again.error().message();
  (*srv)->shutdown();
}

}  // namespace
}  // namespace harbell::otel
