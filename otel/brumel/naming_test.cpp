/*
 * Checks the naming and parsing side of the counter pipeline with literal inputs and expected
 * outputs. A table drives counter names through to dotted metric names and attributes, and further
 * cases cover the two JSON forms, the choice of the active program and the line splitting of a
 * child's standard error. Cases that expect log records collect them in a capturing handler and
 * read it back. Where that handler replaces the process-wide default logger, the previous one is
 * put back within the same test.
 */
#include "otel/brumel/naming.h"

#include <gtest/gtest.h>

namespace harbell::otel::brumel {
namespace {

using Attrs = std::map<std::string, std::string>;

TEST(Naming, CounterNamesBecomeMetricsWithAttributes) {
  struct Case {
    std::string counter;
    std::string name;
    Attrs attrs;
  };
  // Rows that look alike pin down different rules. The lock name is what lies between the first
  // and last dot, so LCK.a.b.destroy gives "a.b" and LCK.creat gives an empty name. In the generic
  // fallback ABC.Some-Thing..x is lowercased, its dash becomes an underscore and the empty segment
  // vanishes. A 100ms bucket is given in seconds, le 0.1. KESSA4_STORE.b1, which has no store
  // segment, comes back unprefixed and in its own case.
  const Case cases[] = {
      {"MAIN.cache_hit", "brumel.main.cache.hits", {}},
      {"MAIN.fetch_head", "brumel.main.fetches", {{"fetch.type", "head"}}},
      {"MAIN.fetch_failed", "brumel.main.failed_fetches", {}},
      {"MAIN.fetch_stale_deliver", "brumel.main.stale.fetch_delivers", {}},
      {"MAIN.sess_fail_econnaborted", "brumel.main.session.failed", {{"failure.type", "econnaborted"}}},
      {"MAIN.sess_fail", "brumel.main.session.failed", {}},
      {"MAIN.shm_writes", "brumel.main.shm.writes", {}},
      {"MAIN.unknown_thing", "brumel.main.unknown_thing", {}},
      {"BBE.boot.default.req", "brumel.backend.requests", {{"bcl", "boot"}, {"backend.name", "default"}}},
      {"BBE.boot.default.fail_eacces", "brumel.backend.failed",
       {{"bcl", "boot"}, {"backend.name", "default"}, {"failure.type", "eacces"}}},
      {"BBE.boot.default.helddown", "brumel.backend.failed",
       {{"bcl", "boot"}, {"backend.name", "default"}, {"failure.type", "helddown"}}},
      {"BBE.b1.pavo.dir1.(sa4:10.0.0.1:80).req", "brumel.backend.requests",
       {{"bcl", "b1"}, {"backend.type", "pavo"}, {"backend.name", "dir1"}, {"backend.ip", "10.0.0.1"},
        {"backend.port", "80"}}},
      {"BBE.b1.skiff.id7.(10.0.0.2).(http://x).(ttl:30).conn", "brumel.backend.connections",
       {{"bcl", "b1"}, {"backend.type", "skiff"}, {"backend.id", "id7"}, {"backend.ip", "10.0.0.2"},
        {"backend.url", "http://x"}}},
      {"BBE", "brumel.bbe", {}},  // no group without the dot
      {"LCK.mylock.creat", "brumel.lock.creations", {{"lock.name", "mylock"}}},
      {"LCK.creat", "brumel.lock.creations", {{"lock.name", ""}}},
      {"LCK.a.b.destroy", "brumel.lock.destructions", {{"lock.name", "a.b"}}},
      {"MEMPOOL.busyobj.allocs", "brumel.mempool.allocations", {{"pool.name", "busyobj"}}},
      {"WAITER.w.remclose", "brumel.waiter.remote.closes", {{"waiter.name", "w"}}},
      {"MGT.child_start", "brumel.child.starts", {}},
      {"BROTLI.c_br", "brumel.brotli.compressions", {}},
      {"SLICER.slice_req", "brumel.slicer.slice.requests", {}},
      {"ACCG.std.total.client_hit_req_bodybytes", "brumel.accounting.client.request.bodybytes",
       {{"accounting.level", "total"}, {"handling", "hit"}}},
      {"ACCG.ns1.k1.client_5xx_count", "brumel.accounting.client.responses",
       {{"accounting.namespace", "ns1"}, {"accounting.key", "k1"}, {"status.code", "5xx"}}},
      {"ACCG.std.sub.client_miss_count", "brumel.accounting.client.misses", {{"accounting.level", "sub"}}},
      {"ACCG.std.sub.client_pipe_count", "brumel.accounting.client.pipes", {{"accounting.level", "sub"}}},
      {"ACCG.std.sub.backend_resp_hdrbytes", "brumel.accounting.backend.response.hdrbytes",
       {{"accounting.level", "sub"}}},
      {"ACCG.std.sub.other_thing", "brumel.accounting.other_thing", {{"accounting.level", "sub"}}},
      {"KESSA_STORE.s0.g_alloc_4k_extents", "brumel.kessa3.store.extent.used",
       {{"kessa3.store", "s0"}, {"kessa3.extent_size", "4k"}}},
      {"KESSA_STORE.s0.c_aio_finished_read", "brumel.kessa3.store.finished",
       {{"kessa3.store", "s0"}, {"io.type", "read"}}},
      {"KESSA_STORE.s0.g_alloc_extents", "brumel.kessa3.store.extent.all.used", {{"kessa3.store", "s0"}}},
      {"KESSA4_BOOK.b1.c_quill_iter_100ms", "brumel.kessa4.book.quill.duration_seconds.bucket",
       {{"kessa4.book", "b1"}, {"le", "0.1"}}},
      {"KESSA4_STORE.b1", "KESSA4_STORE.b1", {}},
      {"KESSA4_STORE.b1.s1.g_reserve_class_small", "brumel.kessa4.store.chunks.reserved",
       {{"kessa4.book", "b1"}, {"kessa4.store", "s1"}, {"kessa4.class", "small"}}},
      {"KESSA4_STORE.b1.s1.c_io_finished_read", "brumel.kessa4.store.io.finished",
       {{"kessa4.book", "b1"}, {"kessa4.store", "s1"}, {"io.type", "read"}}},
      {"KESSA4_BANJRN.b1.g_bytes", "brumel.kessa4.byte.used", {{"kessa4.book", "b1"}}},
      {"ABC.Some-Thing..x", "brumel.abc.some_thing.x", {}},
      {"X.y.x.y.z", "brumel.x.y.x.y.z", {}},
      {"RLCOL.(c1).hits", "brumel.rlcol.hits", {{"collection.name", "c1"}}},
  };
  for (const auto& c : cases) {
    auto got = ComputePrometheusInfo(c.counter);
    // This has to stop the test before got is dereferenced below; the counter is streamed so that
    // a failing row can be told apart.
    ASSERT_TRUE(got) << c.counter;
    EXPECT_EQ(got->name, c.name) << c.counter;
    EXPECT_EQ(got->attributes, c.attrs) << c.counter;
  }
  // RLCOL has no generic fallback: without a parenthesised collection the result is an error whose
  // text names the counter and the pattern it missed.
  auto bad = ComputePrometheusInfo("RLCOL.nocollection");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "metric \"RLCOL.nocollection\" doesn't match RLCOL regex: RLCOL\\.\\((?<collection>.*)\\).(?<metric>.*)");
}

TEST(Stats, BothFormsAndMistypedFields) {
  Stats s;
  ASSERT_TRUE(UnmarshalStats(
      R"({"version":1,"timestamp":"t1","counters":{"MAIN.cache_hit":{"description":"hits","value":5,"flag":"c"}}})", s));
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.Timestamp, "t1");
  ASSERT_EQ(s.Counters.size(), 1u);
  EXPECT_EQ(s.Counters["MAIN.cache_hit"].Value, 5u);
  EXPECT_EQ(s.Counters["MAIN.cache_hit"].Flag, "c");

  // Version 2 is read as the flat form, where a top-level object is a counter. The wrapper key
  // "counters" thus becomes one counter with no value of its own, hence 0, and Version keeps its
  // default.
  Stats v2;
  ASSERT_TRUE(UnmarshalStats(R"({"version":2,"timestamp":"t2","counters":{"a":{"value":1}}})", v2));
  EXPECT_EQ(v2.Version, 0);
  EXPECT_EQ(v2.Timestamp, "t2");
  ASSERT_EQ(v2.Counters.size(), 1u);
  EXPECT_EQ(v2.Counters.count("counters"), 1u);
  EXPECT_EQ(v2.Counters["counters"].Value, 0u);

  // Complaints about field types go to the default logger, so it is swapped for the capture while
  // parsing and restored before the checks run.
  auto capture = std::make_shared<log::CaptureHandler>();
  auto before = log::default_logger();
  log::set_default(log::Logger(capture));
  Stats flat;
  ASSERT_TRUE(UnmarshalStats(
      R"({"timestamp":"t3","A.x":{"description":7,"value":"x","flag":[]},"A.y":{"value":12.9},"skip":3,"A.z":{"value":null}})",
      flat));
  log::set_default(before);
  // A.x, A.y and A.z count, while "skip" is not an object and does not. A mistyped field keeps its
  // default and does not cost the counter its entry.
  EXPECT_EQ(flat.Counters.size(), 3u);
  EXPECT_EQ(flat.Counters["A.x"].Value, 0u);
  EXPECT_EQ(flat.Counters["A.x"].Desc, "");
  // A fraction is truncated, not rounded: 12.9 gives 12.
  EXPECT_EQ(flat.Counters["A.y"].Value, 12u);
  EXPECT_TRUE(capture->has("counter has unexpected value type"));
  EXPECT_TRUE(capture->has("counter has unexpected description type"));
  EXPECT_TRUE(capture->has("counter has unexpected flag type"));
  // All three records come from A.x. The null value of A.z and the number under "skip" are passed
  // over without a record.
  EXPECT_EQ(capture->entries().size(), 3u);

  Stats none;
  // An array is valid JSON but not an object, so it fails just as malformed text does.
  EXPECT_FALSE(UnmarshalStats("[1,2]", none));
  EXPECT_FALSE(UnmarshalStats("not json", none));
}

TEST(Naming, ActiveBCL) {
  auto names = [](std::initializer_list<const char*> l) {
    std::map<std::string, Counter> m;
    for (auto n : l) m[n] = {};
    return m;
  };
  // The reload with the later date in its name wins over the older one and over boot. Boot is
  // chosen when no reload is present, and a program with another kind of name gives an empty
  // result.
  EXPECT_EQ(FindActiveBCL(names({"BBE.boot.a.req", "BBE.reload_20240101.a.req", "BBE.reload_20230101.a.req"})),
            "reload_20240101");
  EXPECT_EQ(FindActiveBCL(names({"BBE.boot.a.req", "MAIN.x"})), "boot");
  EXPECT_EQ(FindActiveBCL(names({"BBE.other.a.req"})), "");
}

TEST(SlogWriter, OneRecordPerLine) {
  auto capture = std::make_shared<log::CaptureHandler>();
  log::Logger l(capture);
  SlogWriter w(&l, "brumelstat");
  // The return value is the length of the block, newlines included, not the number of records:
  // these 4 bytes yield two records.
  EXPECT_EQ(w.Write("a\n\nb"), 4u);
  EXPECT_EQ(w.Write("."), 1u);
  auto e = capture->entries();
  // Two records in all show that neither the empty line nor the lone dot was logged.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].message, "a");
  EXPECT_EQ(e[1].message, "b");
  EXPECT_EQ(e[1].attr("source"), "brumelstat");
  EXPECT_EQ(e[1].level, log::Level::kWarn);
}

}  // namespace
}  // namespace harbell::otel::brumel
