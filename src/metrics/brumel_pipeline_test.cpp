#include "src/metrics/brumel_pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace harbell::metrics {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char d[] = "/tmp/pipeline-XXXXXX";
    path = mkdtemp(d);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = path + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
};

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST(Pipeline, ConfigFromTheOtelSection) {
  config::OTelConfig o;
  EXPECT_EQ(PipelineConfigFrom("", o).ScrapeInterval, std::chrono::seconds(10));
  o.Metrics.ScrapeInterval = 30;
  auto c = PipelineConfigFrom("/var/lib/e1", o);
  EXPECT_EQ(c.ScrapeInterval, std::chrono::seconds(30));
  EXPECT_EQ(c.Workdir, "/var/lib/e1");
  EXPECT_EQ(c.DurationBuckets.size(), 11u);
  EXPECT_EQ(c.SizeBuckets.size(), 8u);
}

TEST(Pipeline, ReadsGroupsRestartsTheToolAndStops) {
  TempDir dir;
  std::string args_file = dir.path + "/args";
  PipelineConfig cfg;
  cfg.Workdir = "/var/lib/e1";
  cfg.Backoff = std::chrono::milliseconds(50);
  cfg.StatProgram = dir.script("stat", "echo '{}'");
  // Two groups and an empty one, a stderr line, then exit 3: the reader
  // restarts the tool after the back-off.
  cfg.LogProgram = dir.script("log", "echo \"$@\" >> " + args_file +
                                         "\necho '[{\"id\":1},{\"id\":2}] [] [{\"id\":3}]'\necho oops >&2\nexit 3");
  std::mutex mu;
  std::vector<std::vector<std::string>> groups;
  cfg.ProcessGroup = [&](std::stop_token, std::vector<std::string>& g) {
    std::lock_guard lock(mu);
    groups.push_back(g);
  };
  auto capture = std::make_shared<log::CaptureHandler>();
  BrumelPipeline p(log::Logger(capture), cfg);
  std::stop_source svc;
  ASSERT_TRUE(p.Start(svc.get_token()));
  ASSERT_TRUE(p.Start(svc.get_token()));  // running already: nothing happens
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return groups.size() >= 4;
  }));
  ASSERT_TRUE(p.Stop(std::chrono::seconds(10)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(groups[0], (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));
    EXPECT_EQ(groups[1], (std::vector<std::string>{R"({"id":3})"}));
  }
  std::ifstream in(args_file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "-t off -n /var/lib/e1 -g request");
  auto entries = capture->entries();
  auto count = [&](std::string_view msg) {
    return std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.message == msg; });
  };
  EXPECT_EQ(count("started the in-process Brumel OTEL pipeline"), 1);
  EXPECT_GE(count("brumellog-json exited, restarting after backoff"), 1);
  EXPECT_GE(count("oops"), 1);
  EXPECT_EQ(count("stopped the in-process Brumel OTEL pipeline"), 1);
  EXPECT_TRUE(p.Stop(std::chrono::seconds(1)));  // not running: nothing logged
  EXPECT_EQ(capture->entries().size(), entries.size());
}

TEST(Pipeline, DecodingErrorEndsAToolThatKeepsWriting) {
  TempDir dir;
  PipelineConfig cfg;
  cfg.Backoff = std::chrono::milliseconds(50);
  cfg.StatProgram = dir.script("stat", "exit 0");
  // Garbage, then it would write forever into a pipe nobody reads.
  cfg.LogProgram = dir.script("log", "echo 'garbage'\nwhile :; do echo '[1]'; done");
  auto capture = std::make_shared<log::CaptureHandler>();
  BrumelPipeline p(log::Logger(capture), cfg);
  std::stop_source svc;
  ASSERT_TRUE(p.Start(svc.get_token()));
  // The tool is killed so that the restart path runs it again.
  ASSERT_TRUE(eventually([&] {
    auto e = capture->entries();
    return std::count_if(e.begin(), e.end(), [](const auto& x) { return x.message == "error decoding brumellog-json output"; }) >= 2;
  }));
  EXPECT_TRUE(capture->has("brumellog-json exited, restarting after backoff"));
  // The service's stop ends the pipeline on its own, before Stop.
  svc.request_stop();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Stop(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(capture->has("Brumel OTEL pipeline did not stop within the timeout"));
}

// A stop that times out leaves the pipeline's tasks ending in the
// background; the pipeline still must not be gone before they have, or the
// process can exit with one of its threads still freeing its thread-local
// state (OpenSSL keeps its per-thread state so) after the library's exit
// clean-up has run. A group that takes longer than the stop's wait, in a
// thread whose state takes a while to free, shows a thread still ending.
TEST(Pipeline, DestructionWaitsForTasksAStopLeftRunning) {
  static std::atomic<int> made{0}, freed{0};
  struct SlowState {
    SlowState() { ++made; }
    ~SlowState() {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ++freed;
    }
  };
  TempDir dir;
  PipelineConfig cfg;
  cfg.Backoff = std::chrono::milliseconds(50);
  cfg.StatProgram = dir.script("stat", "exit 0");
  cfg.LogProgram = dir.script("log", "echo '[{\"id\":1}]'\nsleep 30");
  std::atomic<bool> entered{false};
  cfg.ProcessGroup = [&](std::stop_token, std::vector<std::string>&) {
    thread_local SlowState state;
    (void)state;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  auto capture = std::make_shared<log::CaptureHandler>();
  {
    BrumelPipeline p(log::Logger(capture), cfg);
    ASSERT_TRUE(p.Start(std::stop_token{}));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    ASSERT_TRUE(p.Stop(std::chrono::milliseconds(20)));
    EXPECT_TRUE(capture->has("Brumel OTEL pipeline did not stop within the timeout"));
  }
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(freed.load(), made.load()) << "the pipeline was gone while one of its threads was still ending";
}

TEST(Pipeline, MissingToolsAreLoggedAndRetried) {
  PipelineConfig cfg;
  cfg.Backoff = std::chrono::milliseconds(20);
  cfg.StatProgram = "/nonexistent/brumelstat";
  cfg.LogProgram = "/nonexistent/brumellog-json";
  auto capture = std::make_shared<log::CaptureHandler>();
  auto before = log::default_logger();
  log::set_default(log::Logger(capture));
  BrumelPipeline p(log::Logger(capture), cfg);
  ASSERT_TRUE(p.Start({}));
  ASSERT_TRUE(eventually([&] {
    auto e = capture->entries();
    return std::count_if(e.begin(), e.end(), [](const auto& x) {
             return x.message == "Brumel pipeline task failed, restarting after backoff" &&
                    x.attr("error").rfind("starting brumellog-json: ", 0) == 0 && x.attr("task") == "log-trace-reader";
           }) >= 2 &&
           std::any_of(e.begin(), e.end(), [](const auto& x) { return x.message == "error executing brumelstat"; });
  }));
  ASSERT_TRUE(p.Stop(std::chrono::seconds(10)));
  log::set_default(before);
}

}  // namespace
}  // namespace harbell::metrics
