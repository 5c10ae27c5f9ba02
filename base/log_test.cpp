/*
 * Checks the text line form, level filtering, groups, captured records and level names. The
 * handler tests keep their own pointer to the sink or capture handler behind the Logger and read
 * back through it what was logged. The process-wide logger is not touched.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace harbell::log {
namespace {

class StringSink : public Sink {
 public:
  void write_line(std::string_view line) override { out += line; }
  std::string out;
};

TEST(TextHandler, LineFormAndQuoting) {
  auto sink = std::make_shared<StringSink>();
  Logger l(std::make_shared<TextHandler>(sink, Level::kInfo));
  l.info("configuration reloaded", {{"path", "/etc/x.yaml"}, {"n", 3}, {"empty", ""}, {"msg2", "a b"},
                                    {"ok", true}, {"took", std::chrono::milliseconds(1500)}, {"ratio", 0.5}});
  std::regex want(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=INFO msg="configuration reloaded" )"
      R"(path=/etc/x.yaml n=3 empty="" msg2="a b" ok=true took=1.5s ratio=0.5\n)");
  EXPECT_TRUE(std::regex_match(sink->out, want)) << sink->out;
}

TEST(TextHandler, LevelFilterGroupsAndAttrs) {
  auto sink = std::make_shared<StringSink>();
  Logger l(std::make_shared<TextHandler>(sink, Level::kWarn));
  l.info("dropped");
  EXPECT_EQ(sink->out, "");
  // registry is added before the group opens and stays bare, while rule_id comes after it and gets
  // the "fw." prefix. The message is quoted for its '='.
  l.with({{"registry", "npm"}}).with_group("fw").warn("x=y", {{"rule_id", "r1"}});
  EXPECT_NE(sink->out.find(R"(level=WARN msg="x=y" registry=npm fw.rule_id=r1)"), std::string::npos) << sink->out;
  sink->out.clear();
  l.error("e", {{"error", Error("bad \"thing\"")}});
  EXPECT_NE(sink->out.find(R"(error="bad \"thing\"")"), std::string::npos) << sink->out;
}

TEST(Capture, RecordsEntries) {
  auto cap = std::make_shared<CaptureHandler>();
  Logger l(cap);
  l.with({{"a", 1}}).debug("hello", {{"b", "x"}});
  auto e = cap->entries();
  // The record was handled by the copy that with() made, yet cap sees it, because both share one
  // entry list.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].attr("a"), "1");
  EXPECT_EQ(e[0].attr("b"), "x");
  EXPECT_TRUE(cap->has("hello"));
}

TEST(Level, Names) {
  EXPECT_EQ(level_name(Level::kDebug), "DEBUG");
  EXPECT_EQ(level_name(Level::kError), "ERROR");
  EXPECT_EQ(level_name(static_cast<Level>(2)), "INFO+2");
}

}  // namespace
}  // namespace harbell::log
