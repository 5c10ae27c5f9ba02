#include "sentrel/pypi/names.h"

#include <gtest/gtest.h>

#include <limits>

#include "sentrel/pypi/url.h"
#include "sentrel/trust/tuf.h"

namespace harbell::sentrel::pypi {
namespace {

TEST(Names, NormalisesProjectNames) {
  struct Case {
    std::string in, normal, json;
  } cases[] = {
      {"Foo.Bar", "foo_bar", "foo-bar"},
      {"a--b__c..d", "a_b_c_d", "a-b-c-d"},
      {"A-_.b", "a_b", "a-b"},
      {"requests", "requests", "requests"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pypiNormalizeName(c.in), c.normal) << c.in;
    EXPECT_EQ(jsonName(c.in), c.json) << c.in;
  }
}

TEST(Names, LowersTheLettersTheInstallerLowersToASCII) {
  // The installer lowers names with Python's str.lower(): the Kelvin sign
  // is "k" to it, and "\u0130" an "i" with a combining dot; other letters
  // outside ASCII are left as they are.
  struct Case {
    std::string in, normal, json;
  } cases[] = {
      {"\xE2\x84\xAA" "evin", "kevin", "kevin"},
      {"Foo_\xE2\x84\xAA", "foo_k", "foo-k"},
      {"\xC4\xB0x", "i\xCC\x87x", "i\xCC\x87x"},
      {"\xC4\x80" "b", "\xC4\x80" "b", "\xC4\x80" "b"},
      {"\xE2\x84\xAB", "\xE2\x84\xAB", "\xE2\x84\xAB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pypiNormalizeName(c.in), c.normal) << c.in;
    EXPECT_EQ(jsonName(c.in), c.json) << c.in;
  }
  // File names on a page and downloads read the same way.
  auto nv = pypiFilenameToNameVersion("\xE2\x84\xAA" "evin-1.0.tar.gz");
  ASSERT_TRUE(nv);
  EXPECT_EQ(nv->name, "kevin");
  std::vector<std::string> declared = {"1.0"};
  std::unordered_set<std::string_view> set(declared.begin(), declared.end());
  EXPECT_EQ(FileVersionMatcher("kevin", set).match("\xE2\x84\xAA" "evin-1.0-py3-none-any.whl"),
            std::optional<std::string_view>("1.0"));
  EXPECT_EQ(FileVersionMatcher("\xE2\x84\xAA" "evin", set).match("KEVIN-1.0.tar.gz"),
            std::optional<std::string_view>("1.0"));
}

TEST(Names, ReadsNameAndVersionFromFileNames) {
  // ok: a page's link reads so; download: a download does too (its version
  // must be a valid one).
  struct Case {
    std::string file;
    bool ok;
    std::string name, version;
    bool download = true;
  } cases[] = {
      {"pkg-1.0.tar.gz", true, "pkg", "1.0"},
      {"Foo.Bar-2.0-py3-none-any.whl", true, "foo_bar", "2.0"},
      {"foo_bar-2.0-cp311-cp311-manylinux_2_17_x86_64.whl", true, "foo_bar", "2.0"},
      {"My.Pkg-1.0rc1.zip", true, "my_pkg", "1.0rc1"},
      {"pkg-12.tar.bz2", true, "pkg", "12"},
      {"pkg-v2.egg", true, "pkg", "v2"},
      {"casepkg-2.0-py2.7.egg", true, "casepkg", "2.0"},
      {"Case_Pkg-2.0rc1-py3.11-linux-x86_64.egg", true, "case_pkg", "2.0rc1"},
      // The longest name whose rest still reads as a version: a two-part
      // rest always does.
      {"foo-bar-baz.tar.gz", true, "foo", "bar-baz", false},
      {"foo-bar-1.0.tar.gz", true, "foo_bar", "1.0"},
      {"foo-bar.tar.gz", false, "", ""},
      {"pkg.tar.gz", false, "", ""},
      {"pkg-1.0.exe", false, "", ""},
      {"pkg-1.0-py3.whl", false, "", ""},
      {"pkg-abc-py3-none-any.whl", false, "", ""},
      {"README", false, "", ""},
      // A tree built for one platform carries the platform after the
      // version: no valid version, so no download it can be judged as.
      {"casepkg-2.0.linux-x86_64.tar.gz", true, "casepkg", "2.0.linux-x86_64", false},
      {"casepkg-2.0.win32.zip", true, "casepkg", "2.0.win32", false},
      {"casepkg-2.0.macosx-10.9-x86_64.tar.gz", true, "casepkg_2_0_macosx", "10.9-x86_64", false},
      {"pkg-1.0-x.tar.gz", true, "pkg", "1.0-x", false},
      {"pkg-1.0.linux-py3-none-any.whl", true, "pkg", "1.0.linux", false},
  };
  for (const auto& c : cases) {
    auto nv = pypiFilenameToNameVersion(c.file, FileNames::kPage);
    ASSERT_EQ(nv.has_value(), c.ok) << c.file;
    EXPECT_EQ(pypiFilenameToNameVersion(c.file).has_value(), c.ok && c.download) << c.file;
    if (!nv) continue;
    EXPECT_EQ(nv->name, c.name) << c.file;
    EXPECT_EQ(nv->version, c.version) << c.file;
  }
}

TEST(Names, MatchesFilesToDeclaredVersionsLongestFirst) {
  std::vector<std::string> declared = {"1.0", "1.0.1", "2.0-beta", "3"};
  std::unordered_set<std::string_view> set(declared.begin(), declared.end());
  FileVersionMatcher m("My.Pkg", set);
  struct Case {
    std::string file;
    std::string version;  // empty: none
  } cases[] = {
      {"my_pkg-1.0.1.tar.gz", "1.0.1"},
      {"My-Pkg-1.0-py3-none-any.whl", "1.0"},
      {"my.pkg-1.0.1.dev1.tar.gz", "1.0.1"},
      {"my_pkg-2.0-beta.zip", "2.0-beta"},
      {"my_pkg-3-py2.py3-none-any.whl", "3"},
      {"my_pkg-1.00.tar.gz", ""},
      {"my_pkg-4.0.tar.gz", ""},
      {"other-1.0.tar.gz", ""},
      {"my_pkg.tar.gz", ""},
      // The name is read up to each "-" in turn, its runs of separators one
      // "_" even across a "-"; once it differs from the project's, or runs
      // past it, no later "-" matches.
      {"MY..PKG-1.0.1.tar.gz", "1.0.1"},
      {"my_-pkg-1.0.1.tar.gz", "1.0.1"},
      {"my_pkg_-1.0.1.tar.gz", ""},
      {"my_pkgx-1.0.1.tar.gz", ""},
      {"mx-pkg-1.0.1.tar.gz", ""},
      {"my-pkg--1.0.1.tar.gz", ""},
      {"my-pkg-9-1.0.1.tar.gz", ""},
  };
  for (const auto& c : cases) {
    auto v = m.match(c.file);
    EXPECT_EQ(v ? std::string(*v) : "", c.version) << c.file;
  }

  // Long file names from a hostile page cost time in their length, not in
  // its square: a name of many parts, and a version part with many dots.
  std::string dots = "my_pkg-1.0";
  for (int i = 0; i < 200000; ++i) dots += ".1";
  EXPECT_EQ(m.match(dots + ".tar.gz"), std::optional<std::string_view>("1.0.1"));
  std::string dashes = "my";
  for (int i = 0; i < 200000; ++i) dashes += "-x";
  EXPECT_FALSE(m.match(dashes + "-1.0.tar.gz"));
  std::string pkgDashes = "my-pkg";
  for (int i = 0; i < 200000; ++i) pkgDashes += "--";
  EXPECT_FALSE(m.match(pkgDashes + "x-1.0.tar.gz"));
}

TEST(Names, TellsVersionsFromOtherTexts) {
  for (std::string v : {"1.0", "v1.0", " 1.0 ", "1.0RC1", "1!2.0.post1.dev3+local.7", "2024.1", "1.0-1"}) {
    EXPECT_TRUE(validPEP440(v)) << v;
  }
  for (std::string v : {"latest", "1.0-", "", "1.0+", "dev", "1..0"}) EXPECT_FALSE(validPEP440(v)) << v;
  for (std::string v : {"12", "v1", "1+build", "bar-baz", "a.b"}) EXPECT_TRUE(genericVersion(v)) << v;
  for (std::string v : {"", "abc", "py3", "v"}) EXPECT_FALSE(genericVersion(v)) << v;
}

TEST(Names, WritesTheEndOfTheQuarantineWindow) {
  auto t = trust::ParseRFC3339("2025-03-07T09:26:59.9Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(quarantineReason(*t, 7), "quarantined until 2025-03-14 09:26 UTC");
  EXPECT_EQ(quarantineReason(*t, 0), "quarantined until 2025-03-07 09:26 UTC");
  EXPECT_EQ(quarantineReason(*t, 300), "quarantined until 2026-01-01 09:26 UTC");
  // A window the clock cannot count in nanoseconds still names a date.
  EXPECT_EQ(quarantineReason(*t, 1000000), "quarantined until 4763-02-02 09:26 UTC");
  EXPECT_EQ(quarantineReason(*t, std::numeric_limits<int64_t>::max()), "quarantined until 9999-12-31 23:59 UTC");
}

TEST(URLs, TakesReferencesApartAndMovesThemOntoAnotherOrigin) {
  auto base = parseLooseURL("http://fw.local:8080/base/path");
  ASSERT_TRUE(base);
  struct Case {
    std::string in;
    bool ok;
    std::string moved;  // empty: stays (no scheme or host)
  } cases[] = {
      {"https://files.example/packages/a.whl#sha256=1", true, "http://fw.local:8080/packages/a.whl#sha256=1"},
      {"https://u:p@files.example:8443/p?q=1", true, "http://u:p@fw.local:8080/p?q=1"},
      {"https://[::1]:9/x", true, "http://fw.local:8080/x"},
      {"https://files.example", true, "http://fw.local:8080"},
      {"../../packages/a.whl", true, ""},
      {"/packages/a.whl", true, ""},
      {"//files.example/a.whl", true, ""},
      {"file:///tmp/a", true, ""},
      {"https://files.example/%zz", false, ""},
      {"https://files.example/a\nb", false, ""},
      // Controls in the first eight bytes, past them and in the last few;
      // bytes above 0x7f are none.
      {"\x1fhttps://files.example/a", false, ""},
      {"https://files.example/abcdefgh\x7f", false, ""},
      {"https://files.example/ab\x7f" "cdefghijklmnop", false, ""},
      {"https://files.example/abcdefghijklmnop\x01qrstuvwxyz", false, ""},
      {"https://files.example/caf\xc3\xa9-\x80\xff\xfe.whl", true, "http://fw.local:8080/caf\xc3\xa9-\x80\xff\xfe.whl"},
      {":nothing", false, ""},
      {"https://files.example:port/a", false, ""},
  };
  for (const auto& c : cases) {
    auto u = parseLooseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    bool moves = !u->scheme.empty() && !u->host.empty();
    EXPECT_EQ(moves ? withOrigin(*u, *base) : "", c.moved) << c.in;
  }
}

// Texts of every length up to a few words, equal, and differing in one
// byte at each place or in their length.
TEST(Names, ComparesTextsByEveryByte) {
  for (size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(sameText(a, std::string(n, 'x'))) << n;
    EXPECT_FALSE(sameText(a, std::string(n + 1, 'x'))) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(sameText(a, b)) << n << " " << i;
    }
  }
}

// A page's file URLs read one after another are each read as alone: those
// that begin as the one before, and those that share only some of its
// beginning, a mark in it or a fault after it.
TEST(URLs, ReadsURLAfterURLAsEachAlone) {
  const std::string urls[] = {
      "https://files.example/packages/a.whl",
      "https://files.example/packages/b.whl#sha256=1",
      "https://files.example/p?q=%zz",
      "https://files.example/%zz",
      "https://files.example/%4",
      "https://files.example/a%41b",
      "https://files.example/a\x01b",
      "https://files.example/a\x7f",
      "https://files.example?x",
      "https://files.example#x",
      "https://files.example",
      "https://files.example:8443/a.whl",
      "https://files.example.org/a.whl",
      "https://files.exampl/a.whl",
      "https://u:p@files.example:8443/p?q=1",
      "https://u:p@files.example:8443/p/q",
      "https://u:p@files.example:8443/p/r#x",
      "https://u:p@files.example:port/p/r",
      "https://[::1]:9/x",
      "https://[::1]:9/y",
      "https://[::1/x",
      "https://fi%41es.example/a",
      "https://fi%41es.example/b",
      "http://h/a",
      "//h/a",
      "//h/b",
      "/packages/a.whl",
      "../a.whl",
      ":x",
      "",
      "https://files.example/packages/a.whl",
  };
  // In that order, then each after the first, whose origin the others
  // share or nearly share.
  std::vector<std::string> order(std::begin(urls), std::end(urls));
  for (const std::string& url : urls) {
    order.push_back(urls[0]);
    order.push_back(url);
  }
  LooseURLReader reader;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& url : order) {
      auto got = reader.parse(url);
      auto want = parseLooseURLView(url);
      ASSERT_EQ(got.has_value(), want.has_value()) << url;
      if (!got) {
        EXPECT_EQ(got.error().message(), want.error().message()) << url;
        continue;
      }
      EXPECT_EQ(got->scheme, want->scheme) << url;
      EXPECT_EQ(got->userinfo, want->userinfo) << url;
      EXPECT_EQ(got->hasUserinfo, want->hasUserinfo) << url;
      EXPECT_EQ(got->host, want->host) << url;
      EXPECT_EQ(got->hostname, want->hostname) << url;
      EXPECT_EQ(got->rest, want->rest) << url;
      // Views into the URL read, as a page's links are kept.
      for (std::string_view part : {got->scheme, got->host, got->hostname, got->rest}) {
        if (part.empty()) continue;
        EXPECT_GE(part.data(), url.data()) << url;
        EXPECT_LE(part.data() + part.size(), url.data() + url.size()) << url;
      }
    }
  }
}

// A page's filter asks for the names of one href after another in the
// same storage: each answer is what asking for that href alone gives, the
// common link read by its shortcut and every other one in full.
TEST(URLs, NamesHrefAfterHrefAsEachAlone) {
  const std::string hrefs[] = {
      "https://files.example/packages/ab/demo-1.0-py3-none-any.whl#sha256=00",
      "https://files.example/packages/demo-1.0.tar.gz?x=1",
      "https://files.example/p/demo-1.0.tar.gz/",
      "https://files.example",
      "https://files.example/p/demo-2.0.whl%23.tar.gz",
      "https://files.example/p/./demo-1.0.tar.gz",
      "https://files.example/p/../demo-1.0.tar.gz",
      "https://files.example/p/demo-1.0.tar.gz;x=1",
      "https://files.example/p\\demo-1.0.tar.gz",
      "https://files.example/p/de\tmo-1.0.tar.gz",
      " https://files.example/p/demo-1.0.tar.gz",
      "../../packages/demo-1.0.tar.gz",
      "demo-1.0.tar.gz",
      "/packages/demo-1.0.tar.gz",
      "//files.example/demo-1.0.tar.gz",
      "///demo-1.0.tar.gz",
      "",
      "file:demo-1.0.tar.gz",
      "https://files.example/p/.demo-1.0.tar.gz",
      "https://files.example/p/demo%252d1.0.tar.gz",
  };
  for (const std::string base : {"/simple/demo/", "/simple/./demo/", "/simple;x/demo/", "/simple\\demo/", "/"}) {
    ClientFileNames names(base);
    for (int round = 0; round < 2; ++round) {
      for (const std::string& href : hrefs) {
        const std::span<const std::string_view> got = names.of(href);
        const std::vector<std::string> want = clientFileNames(href, base);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << base << " " << href;
      }
    }
  }
}

// The readings of one name after another in the same storage are those of
// each name alone: a long reading before a short one leaves nothing of it.
TEST(Names, ReadsNameAfterNameAsEachAlone) {
  const std::string files[] = {
      "pkg-1.0-1-2-3.tar.gz",  "pkg-1.0.tar.gz",          "Demo_Pkg-2.0-py3-none-any.whl", "pkg-1.0.egg",
      "pkg-1.0-py3.8.egg",     "not-a-distribution.txt", "pkg.tar.gz",                    "a-b-c-1.0-2.zip",
      "pkg-1.0-1.tar.gz",      "x-1.tar.bz2",
      // Wheels of one version after one another, and names that share the
      // beginning of their parts but read otherwise.
      "Demo_Pkg-2.0-cp38-cp38-linux.whl", "Demo_Pkg-2.0-x.whl", "Demo_Pkg-2.0-a-b-c-d.whl", "Demo_Pkg-2.0-a-b-c.zip",
      "Demo_Pkg-2.0-py3-none-any.whl", "Demo_Pkg-2.0x-py3-none-any.whl", "Demo_Pkg-2.0.x-py3-none-any.whl",
      "Demo_Pkg-2.0.x-py2-none-any.whl", "Demo_Pkg-v!-py3-none-any.whl", "Demo_Pkg-v!-py2-none-any.whl",
      "Demo_Pkg-2.0-py3-none-any.WHL", "Other-2.0-py3-none-any.whl",
  };
  auto check = [](FilenameReadings& readings, const std::string& f, FileNames how) {
    const std::span<const NameVersion> got = readings.of(f, how);
    // A fresh reader for each name, as pypiFilenameReadings is.
    FilenameReadings alone;
    const std::span<const NameVersion> want = alone.of(f, how);
    ASSERT_EQ(got.size(), want.size()) << f << " " << static_cast<int>(how);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << f;
      EXPECT_EQ(got[i].version, want[i].version) << f;
    }
  };
  for (const FileNames how : {FileNames::kPage, FileNames::kDownload}) {
    FilenameReadings readings;
    for (int round = 0; round < 2; ++round) {
      for (const std::string& f : files) check(readings, f, how);
    }
  }
  // One reader asked both ways in turn, name by name.
  FilenameReadings both;
  for (const std::string& f : files) {
    for (const FileNames how : {FileNames::kPage, FileNames::kDownload}) check(both, f, how);
  }
  EXPECT_EQ(pypiFilenameReadings("pkg-1.0-1.tar.gz", FileNames::kPage).size(), 2u);
  EXPECT_EQ(pypiFilenameReadings("pkg-1.0-1.tar.gz", FileNames::kPage)[1].name, "pkg");
}

}  // namespace
}  // namespace harbell::sentrel::pypi
