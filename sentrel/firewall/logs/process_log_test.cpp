#include "sentrel/firewall/logs/process_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace harbell::sentrel::firewall {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProcessLog, ParseLogLevel) {
  struct Case {
    std::string in;
    log::Level want;
  };
  for (const auto& c : std::vector<Case>{{"", log::Level::kInfo}, {"WARNING", log::Level::kWarn},
                                         {"Debug", log::Level::kDebug}, {"error", log::Level::kError}}) {
    auto l = parseLogLevel(c.in);
    ASSERT_TRUE(l) << c.in;
    EXPECT_EQ(*l, c.want) << c.in;
  }
  auto bad = parseLogLevel("trace");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown log_level \"trace\" (expected one of: debug, error, info, warn, warning)");
}

TEST(ProcessLog, FileOutputFollowsTheSharedLevelAndReopens) {
  char tmpl[] = "/tmp/h4log.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/fw.log";
  auto level = std::make_shared<levelVar>(log::Level::kInfo);
  auto made = newLogger(level, path);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_NE(made->sink, nullptr);
  auto child = made->logger.with({{"component", "x"}});
  child.debug("hidden");
  child.info("shown", {{"k", "v w"}});
  level->set(log::Level::kDebug);
  child.debug("now shown");
  std::string text = slurp(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("level=INFO msg=shown component=x k=\"v w\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"now shown\""), std::string::npos) << text;

  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  made->logger.info("before reopen");
  ASSERT_TRUE(made->sink->Reopen());
  made->logger.info("after reopen");
  EXPECT_NE(slurp(path + ".1").find("before reopen"), std::string::npos);
  EXPECT_NE(slurp(path).find("after reopen"), std::string::npos);
  EXPECT_EQ(slurp(path).find("before reopen"), std::string::npos);
  EXPECT_TRUE(made->sink->Close());
  remove_all(dir);

  auto missing = newLogger(level, "/nonexistent-dir/fw.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("opening log file \"/nonexistent-dir/fw.log\": ", 0), 0u)
      << missing.error().message();
  for (std::string std : {"", "stdout", "stderr", "otel"}) {
    auto l = newLogger(level, std);
    ASSERT_TRUE(l) << std;
    EXPECT_EQ(l->sink, nullptr) << std;
  }
}

TEST(ProcessLog, FanoutReachesEveryHandlerAtTheSharedLevel) {
  auto level = std::make_shared<levelVar>(log::Level::kWarn);
  auto a = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  auto b = std::make_shared<log::CaptureHandler>(log::Level::kError);
  log::Logger logger(std::make_shared<fanoutHandler>(level, std::vector<std::shared_ptr<log::Handler>>{a, b}));
  logger.info("dropped");
  logger.warn("w");
  logger.with_group("g").error("e", {{"k", 1}});
  EXPECT_EQ(a->entries().size(), 2u);
  ASSERT_EQ(b->entries().size(), 1u);
  EXPECT_EQ(b->entries()[0].attr("g.k"), "1");
}

}  // namespace
}  // namespace harbell::sentrel::firewall
