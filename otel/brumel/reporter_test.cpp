/*
 * Exercises the path from filter text to collected metrics, first piece by piece and then with a
 * real child process. The reporter is fed hand-made scrapes, and the provider is collected after
 * them to see which series exist and what they hold. The scraper test writes a small shell script
 * to stand for the counter tool and runs the loop on its own thread, joining it before the default
 * logger is restored.
 */
#include "otel/brumel/reporter.h"

#include <gtest/gtest.h>

#include "otel/sdk/metrics_sdk.h"

namespace harbell::otel::brumel {
namespace {

TEST(Filter, ParseAndKeep) {
  EXPECT_EQ(ParseMetricsFilter(""), (std::vector<Filter>{{"brumel.lock.*", true}}));
  // A lone "!" or "^" negates nothing and is dropped like a blank piece, so only the last of the
  // four survives.
  EXPECT_EQ(ParseMetricsFilter("!,^, ,!x"), (std::vector<Filter>{{"x", true}}));
  EXPECT_EQ(ParseMetricsFilter(" a , ^b"), (std::vector<Filter>{{"a", false}, {"b", true}}));
  struct Case {
    const char* filter;
    const char* name;
    bool keep;
  };
  // The pair of globs shows that the first match decides: cache.hits is kept by the first although
  // the second would reject it, while fetches reaches the second. The row with only
  // "brumel.main.*" shows that a positive glob does not exclude what it fails to match.
  const Case cases[] = {
      {"", "brumel.lock.creations", false},
      {"", "brumel.main.cache.hits", true},
      {"brumel.main.cache.*, !brumel.main.*", "brumel.main.cache.hits", true},
      {"brumel.main.cache.*, !brumel.main.*", "brumel.main.fetches", false},
      {"brumel.main.cache.*, !brumel.main.*", "brumel.backend.requests", true},
      {"brumel.main.*", "brumel.backend.requests", true},
      {"!brumel.*.requests", "brumel.backend.requests", false},  // * crosses dots
      {"!brumel.client.*", "brumel.client.duration.total", false},
      {"!brumel.main.cache.hit?", "brumel.main.cache.hits", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepMetric(ParseMetricsFilter(c.filter), c.name), c.keep) << c.filter << " " << c.name;
}

// The result points into rm, so rm must outlive any use of it beyond a null check.
const MetricData* find(const ResourceMetrics& rm, std::string_view name) {
  for (const auto& s : rm.scopes)
    for (const auto& m : s.metrics)
      if (m.name == name) return &m;
  return nullptr;
}

TEST(Reporter, InstrumentsFollowTheScrapes) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  MetricReporter r(provider->meter("brumel"), ParseMetricsFilter(""));
  // Of these eight counters four are reported. The boot one goes because reload_1 is the active
  // program, and RLCOL.bad goes because no metric name can be made from it.
  std::map<std::string, Counter> scrape = {
      {"MAIN.cache_hit", {"Cache hits", 5, "c"}},
      {"MAIN.n_object", {"Objects", UINT64_MAX, ""}},
      {"MAIN.bitmap", {"Bitmap", 1, "b"}},  // never reported
      {"LCK.a.creat", {"Locks", 2, "c"}},   // filtered out by default
      {"BBE.boot.d1.req", {"Backend requests", 3, "c"}},
      {"BBE.reload_1.d1.req", {"Backend requests", 4, "c"}},
      {"BBE.reload_1.d2.req", {"Backend requests", 6, "c"}},
      {"RLCOL.bad", {"", 1, "c"}},
  };
  // Update takes its map by value, so scrape itself is left intact.
  r.Update(scrape);
  EXPECT_EQ(r.Reported(), (std::vector<std::string>{"BBE.reload_1.d1.req", "BBE.reload_1.d2.req", "MAIN.cache_hit",
                                                    "MAIN.n_object"}));
  auto rm = provider->collect();
  const MetricData* hits = find(rm, "brumel.main.cache.hits");
  ASSERT_NE(hits, nullptr);
  EXPECT_EQ(hits->kind, InstrumentKind::kObservableUpDownCounter);
  EXPECT_EQ(hits->description, "Cache hits");
  EXPECT_EQ(std::get<int64_t>(hits->points.at(0).value), 5);
  const MetricData* objects = find(rm, "brumel.main.object.count");
  ASSERT_NE(objects, nullptr);
  EXPECT_EQ(objects->kind, InstrumentKind::kObservableGauge);
  // The scraped UINT64_MAX does not fit the signed point and is clamped.
  EXPECT_EQ(std::get<int64_t>(objects->points.at(0).value), INT64_MAX);
  const MetricData* backend = find(rm, "brumel.backend.requests");
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->points.size(), 2u);  // one series per counter, the boot one dropped


  // Series of one breakdown share the aggregate's description, whichever
  // counter created the instrument first.
  r.Update({{"MAIN.cache_hit", {"Cache hits", 5, "c"}},
            {"BBE.b2.d1.fail_eacces", {"Permission denied", 1, "c"}},
            {"BBE.b2.d1.fail", {"Backend failures", 2, "c"}}});
  auto withFailures = provider->collect();
  const MetricData* failed = find(withFailures, "brumel.backend.failed");
  ASSERT_NE(failed, nullptr);
  // The breakdown counter's own text, "Permission denied", must not win: fail and fail_eacces
  // share one metric name and differ only by the failure.type attribute.
  EXPECT_EQ(failed->description,
            "Backend failures (the series without failure.type is the aggregate, do not sum it with the breakdown)");
  EXPECT_EQ(failed->points.size(), 2u);

  // The next scrape: a value changes, a counter goes away.
  r.Update({{"MAIN.cache_hit", {"Cache hits", 9, "c"}}});
  rm = provider->collect();
  EXPECT_EQ(std::get<int64_t>(find(rm, "brumel.main.cache.hits")->points.at(0).value), 9);
  // MAIN.n_object was missing from the scrape, so its instrument was unregistered and the metric
  // is gone rather than frozen at its last value.
  EXPECT_EQ(find(rm, "brumel.main.object.count"), nullptr);
  EXPECT_EQ(r.Reported(), std::vector<std::string>{"MAIN.cache_hit"});
  // And comes back.
  r.Update({{"MAIN.cache_hit", {"Cache hits", 9, "c"}}, {"MAIN.n_object", {"Objects", 7, ""}}});
  // A returning counter is registered anew and reports 7, with nothing left over from the clamped
  // value of its first life.
  rm = provider->collect();
  EXPECT_EQ(std::get<int64_t>(find(rm, "brumel.main.object.count")->points.at(0).value), 7);
}

TEST(Scrape, RunsTheToolAndStopsOnRequest) {
  char dir[] = "/tmp/brumelstat-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string tool = std::string(dir) + "/stat";
  FILE* f = std::fopen(tool.c_str(), "w");
  // The script exits with 9 unless its first argument is -j, so the metric can appear only if the
  // scraper passes that flag. It writes to both streams to test that they are kept apart.
  std::fprintf(f,
               "#!/bin/sh\n[ \"$1\" = -j ] || exit 9\necho warning on stderr >&2\n"
               "echo '{\"version\":1,\"timestamp\":\"t\",\"counters\":{\"MAIN.cache_hit\":{\"description\":\"h\","
               "\"value\":3,\"flag\":\"c\"}}}'\n");
  std::fclose(f);
  // fopen creates the file without execute permission, and the scraper has to run it.
  chmod(tool.c_str(), 0755);
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto capture = std::make_shared<log::CaptureHandler>();
  auto before = log::default_logger();
  log::set_default(log::Logger(capture));
  std::stop_source stop;
  ScrapeOptions o;
  o.program = tool;
  o.interval = std::chrono::milliseconds(50);
  std::thread t([&] { (void)ScrapeMetrics(stop.get_token(), provider->meter("brumel"), o); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Collecting in a loop avoids guessing how long the first run takes. The deadline merely ends
  // the wait; the assertion after the join is what fails if the metric never came. The collected
  // temporary may die at once because the pointer is only tested.
  while (!find(provider->collect(), "brumel.main.cache.hits") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  t.join();
  log::set_default(before);
  // The scraper has ended by now, yet its metric is still collected, because ScrapeMetrics hands
  // its reporter to a process-wide holder on the way out.
  auto rm = provider->collect();
  ASSERT_NE(find(rm, "brumel.main.cache.hits"), nullptr);
  EXPECT_TRUE(capture->has("warning on stderr"));
  std::remove(tool.c_str());
  rmdir(dir);

  // A missing tool is an error record per attempt.
  capture = std::make_shared<log::CaptureHandler>();
  log::set_default(log::Logger(capture));
  std::stop_source stop2;
  o.program = "/nonexistent/brumelstat";
  // A failed run does not end the loop, so the thread goes on trying until it is told to stop.
  std::thread t2([&] { (void)ScrapeMetrics(stop2.get_token(), provider->meter("brumel"), o); });
  while (!capture->has("error executing brumelstat")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop2.request_stop();
  t2.join();
  log::set_default(before);
}

}  // namespace
}  // namespace harbell::otel::brumel
