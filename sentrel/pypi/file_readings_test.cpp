// A legacy file name that splits into a project and a version in more than
// one place, on a project page and as a download.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/pypi/pypi_test_util.h"

namespace harbell::sentrel::pypi {
namespace {

using namespace pypi::testing;
using Readings = std::vector<std::pair<std::string, std::string>>;

// Keeps the order the readings come in, since the tests compare it: the split at the last dash is
// first, so pkg-1.0-1.tar.gz gives pkg_1_0 1 before pkg 1.0-1.
Readings readingsOf(std::string_view file, FileNames how) {
  Readings out;
  for (auto& nv : pypiFilenameReadings(file, how)) out.emplace_back(nv.name, nv.version);
  return out;
}

TEST(FileReadings, EveryPlaceALegacyNameSplitsIsAReading) {
  struct Case {
    std::string file;
    // In these cases a download has only the readings whose version is a PEP 440 one, while a page
    // has every split. For a-1-2-3.zip, 3 and 2-3 (a post release) are versions and 1-2-3 is not,
    // so the download loses the reading of project a. Both casepkg versions end in a platform, so
    // that download has no reading at all.
    Readings page, download;
  } cases[] = {
      {"pkg-1.0-1.tar.gz", {{"pkg_1_0", "1"}, {"pkg", "1.0-1"}}, {{"pkg_1_0", "1"}, {"pkg", "1.0-1"}}},
      {"casepkg-2.0.macosx-10.9-x86_64.tar.gz",
       {{"casepkg_2_0_macosx", "10.9-x86_64"}, {"casepkg", "2.0.macosx-10.9-x86_64"}},
       {}},
      {"foo-bar-1.0.tar.gz", {{"foo_bar", "1.0"}, {"foo", "bar-1.0"}}, {{"foo_bar", "1.0"}}},
      {"a-1-2-3.zip", {{"a_1_2", "3"}, {"a_1", "2-3"}, {"a", "1-2-3"}}, {{"a_1_2", "3"}, {"a_1", "2-3"}}},
      {"pkg-1.0.tar.gz", {{"pkg", "1.0"}}, {{"pkg", "1.0"}}},
      // A wheel's and an egg's names have one reading.
      {"pkg-1.0-1-py3-none-any.whl", {{"pkg", "1.0"}}, {{"pkg", "1.0"}}},
      {"pkg-1.0-py3.11.egg", {{"pkg", "1.0"}}, {{"pkg", "1.0"}}},
      {"README", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readingsOf(c.file, FileNames::kPage), c.page) << c.file;
    EXPECT_EQ(readingsOf(c.file, FileNames::kDownload), c.download) << c.file;
  }
  // More parts than any distribution's name has: no reading, in time
  // linear in the name's length.
  std::string many = "pkg";
  // Some 200000 dashes in 400 KB: writing out a name and a version for each split would copy about
  // 80 GB, so a reader that does so shows as a test that hardly ends.
  for (int i = 0; i < 200000; ++i) many += "-1";
  EXPECT_TRUE(readingsOf(many + ".tar.gz", FileNames::kPage).empty());
  EXPECT_TRUE(readingsOf(many + ".tar.gz", FileNames::kDownload).empty());
}

// ExtractArtifactInfo answers with the first reading alone. The others must come out the same
// whether asked for by request or by path, or a rule on pkg could be missed for a file first read
// as pkg_1_0. A .metadata path has the readings of the file it belongs to.
TEST(FileReadings, DownloadsNameEveryOtherReading) {
  PyPITransformer t;
  struct Case {
    std::string path;
    std::string name, version;
    std::vector<std::pair<std::string, std::string>> others;
  } cases[] = {
      {"/packages/ab/pkg-1.0-1.tar.gz", "pkg_1_0", "1", {{"pkg", "1.0-1"}}},
      {"/packages/ab/pkg-1.0-1.tar.gz.metadata", "pkg_1_0", "1", {{"pkg", "1.0-1"}}},
      {"/packages/ab/pkg-1.0.tar.gz", "pkg", "1.0", {}},
      {"/packages/ab/pkg-1.0-1-py3-none-any.whl", "pkg", "1.0", {}},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "GET";
    r.path = c.path;
    auto art = t.ExtractArtifactInfo(r);
    // Stops here on no answer, as the next lines dereference it.
    ASSERT_TRUE(art) << c.path;
    EXPECT_EQ(art->Name, c.name) << c.path;
    EXPECT_EQ(art->Version, c.version) << c.path;
    std::vector<std::pair<std::string, std::string>> got, fromFile;
    for (auto& o : t.OtherArtifactReadings(r)) got.emplace_back(o.Name, o.Version);
    for (auto& o : t.OtherRepositoryPathReadings(c.path)) fromFile.emplace_back(o.Name, o.Version);
    EXPECT_EQ(got, c.others) << c.path;
    EXPECT_EQ(fromFile, c.others) << c.path;
  }
}

// The purls carry no version, so each rule covers its project whatever version a file name is read
// as, even one outside PEP 440 such as 2.0.macosx-10.9-x86_64.
const std::string kRulesOnProjects = R"(id: whole
rules:
  - id: no-pkg
    priority: 5
    action: deny
    match:
      - purl: pkg:pypi/pkg
  - id: no-casepkg
    priority: 5
    action: deny
    match:
      - purl: pkg:pypi/casepkg
)";

// Both denied projects are only the second reading of their file, after pkg_1_0 and
// casepkg_2_0_macosx, so a filter that judged just the first would keep the links. No rule names a
// reading of the third file, which stays byte for byte.
TEST(FileReadings, ARuleOnTheProjectTakesEveryReadingOffThePage) {
  const std::string page =
      "<html><body>\n"
      "<a href=\"/packages/pkg-1.0-1.tar.gz\">pkg-1.0-1.tar.gz</a>\n"
      "<a href=\"/packages/casepkg-2.0.macosx-10.9-x86_64.tar.gz\">x</a>\n"
      "<a href=\"/packages/other-1.0-1.tar.gz\">other-1.0-1.tar.gz</a>\n"
      "</body></html>\n";
  auto ctx = context(firewall::testing::policyOf({kRulesOnProjects}));
  auto resp = htmlResponse();
  std::string out = Transformer()->TransformManifest(page, resp, ctx);
  // An anchor is cut from its start tag to its end tag; the line break after it stays, hence the
  // two empty lines.
  EXPECT_EQ(out,
            "<html><body>\n\n\n"
            "<a href=\"/packages/other-1.0-1.tar.gz\">other-1.0-1.tar.gz</a>\n"
            "</body></html>\n");
}

// A resolver that answers from a table of "name@version".
struct TimesOf : PublishTimeResolver {
  std::map<std::string, std::chrono::system_clock::time_point> times;
  void Prefetch(std::string_view, const Registry&) override {}
  std::optional<std::chrono::system_clock::time_point> PublishTime(std::string_view name, std::string_view version,
                                                                   const Registry&) override {
    auto it = times.find(std::string(name) + "@" + std::string(version));
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
};

// A download is dated by each reading whose window applies: one held back,
// or that cannot be dated inside its window, refuses the file however the
// first reading fares.
TEST(FileReadings, EveryReadingInsideAWindowIsDated) {
  // Only pkg has a window. The first reading, pkg_1_0 1, matches no rule, so each outcome below
  // rests on the second, pkg 1.0-1.
  const std::string rules = R"(id: young
rules:
  - id: young-pkg
    priority: 5
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:pypi/pkg
)";
  const auto now = std::chrono::system_clock::now();
  // One day is inside the window of 7 days, 30 days is outside it.
  const auto young = now - std::chrono::hours(24), old = now - std::chrono::hours(24 * 30);
  http::Request r;
  r.method = "GET";
  r.path = "/packages/ab/pkg-1.0-1.tar.gz";
  struct Case {
    std::string what;
    std::map<std::string, std::chrono::system_clock::time_point> times;
    // refused expects an error in place of an answer; known expects a publish time in it;
    // otherReading expects it to name the reading that time belongs to.
    bool refused, known, otherReading;
  } cases[] = {
      {"held back by the window of the second reading", {{"pkg@1.0-1", young}}, false, true, true},
      {"out of that window", {{"pkg@1.0-1", old}}, false, false, false},
      {"that reading cannot be dated", {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A resolver and a transformer for each case, so that no case is answered from another's
    // times.
    auto resolver = std::make_shared<TimesOf>();
    resolver->times = c.times;
    PyPITransformer t;
    t.SetResolver(resolver);
    auto ctx = context(firewall::testing::policyOf({rules}));
    ctx.TransformResponse = false;
    auto answer = t.PublishTime(r, ctx);
    ASSERT_EQ(!answer, c.refused);
    if (!answer) {
      // The error names the reading that could not be dated, not the first one.
      EXPECT_EQ(answer.error().message(), "pypi: no publish time for pkg==1.0-1 inside a quarantine window");
      continue;
    }
    EXPECT_EQ(answer->Known, c.known);
    ASSERT_EQ(answer->Reading.has_value(), c.otherReading);
    if (c.otherReading) {
      // The time is the second reading's, and Reading says so, so that a caller does not take it
      // for that of pkg_1_0 1.
      EXPECT_EQ(answer->Time, young);
      EXPECT_EQ(answer->Reading->Name, "pkg");
      EXPECT_EQ(answer->Reading->Version, "1.0-1");
    }
    // Asking for the time notes no decision, even for a version inside its window, unlike
    // pypiQuarantineMark on a page.
    EXPECT_TRUE(ctx.Evaluation.Decisions().empty());
  }
}

}  // namespace
}  // namespace harbell::sentrel::pypi
