/*
 * Checks which single description a DescriptionResolver gives a metric name that several counters
 * share, and what it logs while choosing. Counters go in as a map, the result is read by metric
 * name, and log records are caught by a handler that stands in as the default logger. Google Test
 * builds a new fixture for each test, so the resolver starts with no remembered choices. Within a
 * test the same resolver is called repeatedly, and the order of those calls matters because
 * earlier choices bind later ones.
 */
#include "otel/brumel/descriptions.h"

#include <gtest/gtest.h>

#include <memory>

namespace harbell::otel::brumel {
namespace {

// Captures the default logger's records for the lifetime of the fixture.
class DescriptionsTest : public ::testing::Test {
 protected:
  // The default logger is global to the test binary, so TearDown must put the saved one back or
  // later tests would log into this fixture's handler.
  void SetUp() override {
    before_ = log::default_logger();
    log::set_default(log::Logger(capture_));
  }
  void TearDown() override { log::set_default(before_); }

  // Compares the whole message text, so the constants below must equal the resolver's wording
  // exactly; otherwise the result is empty and the size checks fail.
  std::vector<log::CaptureHandler::Entry> records(std::string_view message) const {
    std::vector<log::CaptureHandler::Entry> out;
    for (auto& e : capture_->entries())
      if (e.message == message) out.push_back(e);
    return out;
  }

  // Shared with the installed logger; the fixture keeps its own pointer so it can read the entries
  // back.
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
  log::Logger before_ = log::default_logger();
  DescriptionResolver resolver_;
};

constexpr std::string_view kShared = "metric name shared by counters that are not one metric, its description is arbitrary";
constexpr std::string_view kChanged = "metric name description changed, keeping the one it was registered with";
constexpr std::string_view kNone = "metric name has no description, no counter describes the whole family";

TEST_F(DescriptionsTest, FamiliesGetOneDescriptionEach) {
  std::map<std::string, Counter> counters = {
      // A breakdown with its aggregate: the aggregate's text, with the note.
      {"BBE.boot.default.fail", {"Backend failures", 1, "c"}},
      {"BBE.boot.default.fail_eacces", {"Permission denied", 1, "c"}},
      {"BBE.boot.default.fail_etimedout", {"Timed out", 1, "c"}},
      // A fixed family text, whatever the members say.
      {"MAIN.fetch_head", {"Fetch for HEAD", 1, "c"}},
      {"MAIN.fetch_bodyless", {"Fetch without body", 1, "c"}},
      // One counter, its own text.
      {"MAIN.cache_hit", {"Cache hits", 1, "c"}},
      // A bitmap counter takes no part.
      {"MAIN.n_object", {"Objects", 1, "b"}},
  };
  auto d = resolver_.Descriptions(counters);
  EXPECT_EQ(d["brumel.backend.failed"],
            "Backend failures (the series without failure.type is the aggregate, do not sum it with the breakdown)");
  EXPECT_EQ(d["brumel.main.fetches"], "Number of backend fetches, by fetch type");
  EXPECT_EQ(d["brumel.main.cache.hits"], "Cache hits");
  // Uses count() because operator[] would insert an empty entry and hide that the name is absent.
  EXPECT_EQ(d.count("brumel.main.object.count"), 0u);
  // Three backend counters share a name here, yet an aggregate with its breakdown must not be
  // reported as unrelated counters.
  EXPECT_TRUE(capture_->entries().empty());
}

TEST_F(DescriptionsTest, UnrelatedCountersOnOneNameWarnOnceAndKeepTheFirstText) {
  // Both counters end up on brumel.kessa4.byte.used. The map orders them by key, so KESSA4_BANJRN
  // comes before KESSA4_MEM although it is written second.
  std::map<std::string, Counter> counters = {
      {"KESSA4_MEM.m1.g_bytes", {"Memory bytes in use", 1, "g"}},
      {"KESSA4_BANJRN.b1.g_bytes", {"Journal bytes in use", 1, "g"}},
  };
  auto d = resolver_.Descriptions(counters);
  // The member that sorts first by counter name wins.
  EXPECT_EQ(d["brumel.kessa4.byte.used"], "Journal bytes in use");
  auto shared = records(kShared);
  // ASSERT stops the test here, since indexing shared[0] on an empty vector would be undefined.
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].level, log::Level::kWarn);
  EXPECT_EQ(shared[0].attrs.front().key, "name");
  EXPECT_EQ(shared[0].attr("name"), "brumel.kessa4.byte.used");
  EXPECT_EQ(shared[0].attr("counters"),
            "KESSA4_BANJRN.b1.g_bytes \"Journal bytes in use\", KESSA4_MEM.m1.g_bytes \"Memory bytes in use\"");

  // A later scrape that derives another text keeps the first, and says so once.
  counters.erase("KESSA4_BANJRN.b1.g_bytes");
  // With the journal counter gone, each pass derives "Memory bytes in use"; three passes show that
  // the mismatch is logged once, not per scrape.
  for (int i = 0; i < 3; i++) {
    d = resolver_.Descriptions(counters);
    EXPECT_EQ(d["brumel.kessa4.byte.used"], "Journal bytes in use");
  }
  auto changed = records(kChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].attr("registered"), "Journal bytes in use");
  EXPECT_EQ(changed[0].attr("derived"), "Memory bytes in use");
  EXPECT_EQ(records(kShared).size(), 1u);
}

TEST_F(DescriptionsTest, AFamilyWithoutTextStaysEmpty) {
  std::map<std::string, Counter> counters = {{"MAIN.cache_hit", {"", 1, "c"}}};
  EXPECT_EQ(resolver_.Descriptions(counters)["brumel.main.cache.hits"], "");
  auto none = records(kNone);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].level, log::Level::kDebug);
  // In this record "counters" is the number of members, while the shared-name warning lists them
  // with their texts.
  EXPECT_EQ(none[0].attr("counters"), "1");

  // An empty text counts as a choice too: a description that turns up later is logged as a change
  // but does not replace it.
  counters["MAIN.cache_hit"].Desc = "Cache hits";
  EXPECT_EQ(resolver_.Descriptions(counters)["brumel.main.cache.hits"], "");
  EXPECT_EQ(resolver_.Descriptions(counters)["brumel.main.cache.hits"], "");
  EXPECT_EQ(records(kChanged).size(), 1u);
  EXPECT_EQ(records(kNone).size(), 1u);
}

TEST_F(DescriptionsTest, RejectedAndUnnamedCountersBelongToNoFamily) {
  std::map<std::string, Counter> counters = {
      {"MAIN.cache_hit", {"Cache hits", 1, "c"}},
      {"MAIN.fetch_head", {"Fetch for HEAD", 1, "c"}},
      {"RLCOL.nocollection", {"x", 1, "c"}},
  };
  auto keep = [](std::string_view metric) { return metric != "brumel.main.fetches"; };
  for (int i = 0; i < 2; i++) {  // the second call runs from the translation cache
    auto d = resolver_.Descriptions(counters, keep);
    // Only the cache counter is left: keep rejects the fetch metric, and RLCOL.nocollection has no
    // parenthesised collection, so ComputePrometheusInfo returns an error for it.
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d["brumel.main.cache.hits"], "Cache hits");
  }
  // Once kept again, the cached translation still names the family.
  auto d = resolver_.Descriptions(counters);
  EXPECT_EQ(d["brumel.main.fetches"], "Number of backend fetches, by fetch type");
}

}  // namespace
}  // namespace harbell::otel::brumel
