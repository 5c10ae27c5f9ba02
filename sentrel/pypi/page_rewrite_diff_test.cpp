// The page rewrites against the whole-document rewrites they replaced (kept
// in reference_rewrite.h): for every page of a corpus, and for hostile
// variants of each made by a fixed-seed generator, both must answer the same
// status, type and bytes and note the same decisions, under both JSON codecs
// and under policies that deny, hide, quarantine and report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/pypi/fuzz_util.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/pypi/pypi_test_util.h"
#include "sentrel/pypi/reference_rewrite.h"
#include "sentrel/trust/tuf.h"

namespace harbell::sentrel::pypi {
namespace {

namespace fs = std::filesystem;

// Each test gathers one corpus from a seed folder and the hand-written pages, then walks it once
// per entry of settings(). For each page and 150 variants of it, same() runs answer() twice, first
// with PyPITransformer and then with the reference rewrite, and compares the two results. The two
// runs share the policy, the codec and one FixedResolver, but each makes its own request context
// and response, so nothing that one rewrite notes can show up in the other. Variants depend only
// on the page and its seed, so a failing run can be repeated.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string here, not an error, and so goes into the
  // corpus as an empty page.
  ss << f.rdbuf();
  return ss.str();
}

// directory_iterator promises no order, and a page's place in the corpus picks the seed of its
// variants. Sorting the paths therefore keeps each page tied to the same variants from one run or
// machine to the next. A missing folder throws from the iterator's constructor.
std::vector<std::string> seeds(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) out.push_back(readFile(p));
  return out;
}

// Publish times for the HTML form: every version of every project two days
// old, so that a window of 7 or 30000 days holds it. One time for both
// rewrites of a page: the marks name the minute a window ends, and the
// clock may pass into the next between them.
struct FixedResolver : PublishTimeResolver {
  const std::chrono::system_clock::time_point published = std::chrono::system_clock::now() - std::chrono::hours(48);
  void Prefetch(std::string_view, const Registry&) override {}
  std::optional<std::chrono::system_clock::time_point> PublishTime(std::string_view, std::string_view,
                                                                   const Registry&) override {
    return published;
  }
};

// What is compared between the two rewrites. Decisions keep the order in which they were noted, so
// a decision noted twice or in another order counts as a difference.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  std::vector<std::string> decisions;
};

struct Setting {
  std::string name;
  // Borrowed, not owned. PyPITransformer compares this address with those of Stdjson() and
  // Jsonmap() to learn whether members are written in key order, so it has to point at those very
  // objects and not at a copy.
  const jsoncodec::Codec* codec;
  firewall::PolicyPtr policy;
  // Copied into the request context. When it is true, links to a host other than the remote's stay
  // as they are for the cache to move; otherwise they move onto the firewall's address too.
  bool integrated = false;
};

// Entries that leave out the last value keep integrated false. The two codecs matter beyond
// parsing: Stdjson writes members in key order and Jsonmap in the order read, so the pages with
// shuffled keys take different paths under each.
std::vector<Setting> settings() {
  return {
      {"fuzz-policy/jsonmap", &jsoncodec::Jsonmap(), fuzzing::fuzzPolicy()},
      {"fuzz-policy/stdjson", &jsoncodec::Stdjson(), fuzzing::fuzzPolicy()},
      {"demo-policy/jsonmap", &jsoncodec::Jsonmap(), testing::policy()},
      {"demo-policy/stdjson/integrated", &jsoncodec::Stdjson(), testing::policy(), true},
      {"demo-report/stdjson", &jsoncodec::Stdjson(), testing::policy("report")},
  };
}

// Runs one rewrite and collects what it left behind. The rewrite changes the response and the
// context in place, so status, type and decisions may only be read after it has returned.
template <class F>
Answer answer(const Setting& s, const std::string& type, const std::string& page, F&& rewrite) {
  auto ctx = fuzzing::context(*s.codec, s.policy);
  ctx.Integrated = s.integrated;
  firewall::UpstreamResponse resp = testing::response(type);
  resp.Request.headers.set("Authorization", "Basic dXNlcjpwYXNz");
  Answer a;
  // The rewrite takes its body by value, so the page is copied here. The caller still needs it
  // whole for the second rewrite and for the failure message.
  a.body = rewrite(page, resp, ctx);
  a.status = resp.Status;
  a.type = resp.Headers.get("Content-Type");
  for (const auto& d : ctx.Evaluation.Decisions()) a.decisions.push_back(d.Purl + " " + d.Effect + " " + d.RuleID);
  return a;
}

void same(const Setting& s, const std::string& type, const std::string& page, const std::string& what) {
  FixedResolver resolver;
  PyPITransformer handler;
  // The resolver lives on the stack, so the shared_ptr gets a deleter that does nothing; the usual
  // one would call delete on a local variable. The resolver is declared before the handler and so
  // outlives it.
  handler.SetResolver(std::shared_ptr<PublishTimeResolver>(&resolver, [](PublishTimeResolver*) {}));
  Answer now = answer(s, type, page, [&](std::string body, firewall::UpstreamResponse& r,
                                         firewall::FirewallRequestContext& ctx) {
    return handler.TransformManifest(std::move(body), r, ctx);
  });
  Answer before = answer(s, type, page, [&](std::string body, firewall::UpstreamResponse& r,
                                            firewall::FirewallRequestContext& ctx) {
    return reference::TransformManifest(std::move(body), r, ctx, &resolver);
  });
  // The whole page is printed because a variant exists only in memory.
  ASSERT_EQ(now.status, before.status) << s.name << " " << what << "\n" << page;
  // A refusal replaces the upstream's type with application/json, so this also checks that both
  // rewrites label their error bodies alike.
  ASSERT_EQ(now.type, before.type) << s.name << " " << what << "\n" << page;
  ASSERT_EQ(now.body, before.body) << s.name << " " << what << "\n" << page;
  ASSERT_EQ(now.decisions, before.decisions) << s.name << " " << what << "\n" << page;
}

// Variants of a page a hostile or careless upstream might send: bytes
// changed, dropped, repeated and inserted, from a fixed seed.
std::vector<std::string> variants(const std::string& page, uint64_t seed, int count) {
  static const std::vector<std::string> pieces = {
      " ",    "\n\t",  "{",          "}",   "[",          "]",    ",",         ":",       "\"",      "\\",
      "\\u",  "\\/",   "\\u2028",    "\xe2\x80\xa8", "\xe2\x80\xa9", "\\ud800", "\xff", "\xc3\xa9", "\\u00e9",
      "null", "1e400", "-0",         "\"yanked\":true,", "\"url\":\"../x\",", "\"filename\":\"a-1.0.zip\",",
      "<a href=\"/a-1.0.tar.gz\">",  "</a>", "<A HREF='x%2Fa-1.1.whl'>", "&amp;", "&#x2F;", "<!--", "-->",
      "<script>", "</script>", "<title>", "/>", "'", "=", "%41", "#", "?", "data-yanked=\"\"",
      "</ script>", "-- >", "\v", " href=", "<noscript>", "<base href=\"/a-1.0.tar.gz/\">", "/.", "%2F",
  };
  // The standard fixes this generator's output. The draws are reduced with % and not through a
  // library distribution, whose results may differ between implementations, so a seed means the
  // same edits everywhere.
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string v = page;
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can leave nothing, and the copying edit below takes a remainder by the size, which
    // must not be zero. An empty page therefore comes back unchanged in every variant.
    for (int e = 0; e < edits && !v.empty(); ++e) {
      // The range includes the size itself, so an insertion can land after the last byte.
      size_t at = rng() % (v.size() + 1);
      switch (rng() % 5) {
        case 0: v.insert(at, pieces[rng() % pieces.size()]); break;
        // erase stops at the end of the string: with 10 bytes, at 8 and a length of 5, only 2
        // bytes go. At the very end nothing is removed.
        case 1: v.erase(at, 1 + rng() % 8); break;
        case 2: {
          size_t from = rng() % v.size();
          size_t len = 1 + rng() % 40;
          // substr makes its own copy and cuts it at the end of the page, so inserting into the
          // string it came from is sound.
          v.insert(at, v.substr(from, len));
          break;
        }
        case 3:
          // The position may be one past the last byte, where there is nothing to overwrite; the
          // edit is then skipped.
          if (at < v.size()) v[at] = static_cast<char>(rng() % 256);
          break;
        default: {
          // White space between tokens: at a structural byte.
          size_t p = v.find_first_of("{}[],:", at);
          if (p != std::string::npos) v.insert(p, rng() % 2 ? " " : "\r\n ");
        }
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// TransformManifest picks the rewrite by this type; with it the body goes to the JSON path.
const char* kJSON = "application/vnd.pypi.simple.v1+json";

// Pages the seeds do not cover: written by hand to reach each way a member
// can be spelt.
std::vector<std::string> jsonPages() {
  // Read once, so that both files carrying it hold the same text. Among the pages below, the
  // nested ones reach depths of 999, 1000 and 1001: the enclosing object counts as one level, so
  // 998 brackets inside it make 999, while the page of bare brackets has 1001.
  const std::string recent = testing::recentUploadTime();
  return {
      // Keys and values with escapes, a repeated key at every level, keys out
      // of order, white space everywhere.
      R"( { "name" : "demo", "meta" : { "api-version" : "1.0", "api-version": "1.1" },
          "versions" : [ "1.0", "1.1", "1.2", "1.3", "1.4", "bad version" ],
          "files" : [
            { "url": "https://upstream.example/demo-1.0.tar.gz", "filename": "demo-1.0.tar.gz", "hashes": {"sha256": "00", "md5": "11", "sha256": "22"} },
            { "filename": "demo-1.1.tar.gz", "url": "https://upstream.example/demo-1.1.tar.gz" },
            { "fil\u0065name": "demo-1.2.zip", "url": "https:\/\/user:pw@other.example\/demo-1.2.zip", "yanked": false, "yanked": "old" },
            { "filename": "demo-1.3.whl", "url": "../demo-1.3.whl", "upload-time": ")" + recent + R"(" },
            { "filename": "demo-1.4.egg", "url": "//upstream.example/demo-1.4.egg", "data-dist-info-metadata": {"z": 1, "a": [true, null, -0.5e+3]} },
            { "filename": "demo-bad version.tar.gz", "url": "x" },
            { "filename": "unrelated-9.tar.gz", "url": "y" }
          ], "files": [
            { "filename": "demo-1.0.tar.gz", "url": "https://upstream.example/a\u2028b\u00e9\ud800.tar.gz", "upload-time": "2020-01-01T00:00:00Z" },
            { "filename": "demo-1.3.tar.gz", "url": "https://UPSTREAM.example:443/demo-1.3.tar.gz", "upload-time": ")" +
          recent + R"(" , "yanked": "x\u0000y" }
          ], "extra": {"b": {"d": 1, "c": 2, "d": 3}, "a": "\u2029 raw  "} }
)",
      // Every version denied: 403.
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.1"],"files":[]})",
      // Schema faults, one at a time.
      R"({"meta":{"api-version":"2.0"},"name":"demo","versions":[],"files":[]})",
      R"({"meta":{"api-version":"1.0"},"name":"demo","versions":["1.0"],"files":[]})",
      R"({"meta":[],"name":"demo","versions":["1.0"],"files":[]})",
      R"({"meta":{"api-version":"1.1"},"name":null,"versions":["1.0"],"files":[]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0",2],"files":[]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[1]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"url":"x"}]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.zip"}]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.zip","url":"ht tp://a b/%zz"}]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[{"filename":"demo-1.0.zip","url":"http://h:x/"}]})",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[]} x)",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[]}  )",
      "null",
      "[]",
      "{}",
      "\xef\xbb\xbf{}",
      std::string(1001, '[') + std::string(1001, ']'),
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[],"deep":)" + std::string(998, '[') +
          std::string(998, ']') + "}",
      R"({"meta":{"api-version":"1.1"},"name":"demo","versions":["1.0"],"files":[],"deep":)" + std::string(999, '[') +
          std::string(999, ']') + "}",
  };
}

// Pages whose files repeat one spelling, then break from it in one way at
// the third file: a member's name, order, count or white space, a value
// that is not a plain string or scalar, a nested object whose names
// repeat or are out of key order, or a fault.
std::vector<std::string> repeatedShapePages() {
  // Left open on purpose: the files are appended to it and the closing brackets come last.
  const std::string head = R"({"meta":{"api-version":"1.1"},"name":"a","versions":["1.0","1.1","1.2"],"files":[)";
  auto file = [](std::string_view version, std::string_view hashes, std::string_view yanked) {
    // hashes and yanked are pasted in as raw JSON text, without quotes being added. A caller can
    // thus pass a broken value, or slip in further members after it: false,"filename":"a-1.0.zip"
    // gives the file a second filename. The version is used in both the filename and the url,
    // which keeps the two in agreement.
    return fmt::format(R"({{"filename":"a-{0}.tar.gz","url":"https://upstream.example/p/a-{0}.tar.gz","hashes":{1},)"
                       R"("size":12,"upload-time":"2024-01-01T00:00:00Z","yanked":{2}}})",
                       version, hashes, yanked);
  };
  // PyPITransformer remembers where the file before held filename, url and upload-time and looks
  // there first. Two files of one shape settle those places, so that a third file which differs
  // makes the remembered place miss and the lookup fall back to searching the object. The trailing
  // comma is for that third file.
  const std::string plain = file("1.0", R"({"md5":"0","sha256":"1"})", "false") + "," +
                            file("1.1", R"({"md5":"0","sha256":"1"})", "false") + ",";
  // Each entry makes one page. The first keeps the common shape, as a control. The last is cut to
  // 60 characters, which ends it inside the url's string, right after "/p", so the brackets added
  // afterwards fall within a string that never closes.
  const std::vector<std::string> third = {
      file("1.2", R"({"md5":"0","sha256":"1"})", "false"),
      file("1.2", R"({"sha256":"1","md5":"0"})", "false"),
      file("1.2", R"({"md5":"0","md5":"1"})", "true"),
      file("1.2", R"({"md5":"0","sha256":"1","md5":"2"})", "null"),
      file("1.2", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":0})", "false"),
      file("1.2", R"({"md5":{"x":1}})", "false"),
      file("1.2", R"({"md5":[]})", "false"),
      file("1.2", R"({})", "-0.5e+3"),
      file("1.2", R"({"md5" :"0"})", "false"),
      file("1.2", R"({"md":"0"})", "false"),
      file("1.2", "{\"\xe2\x80\xa8\":\"0\"}", "false"),
      file("1.2", R"({"md5":"0"})", R"("old\u0041")"),
      file("1.2", R"({"md5":"0"})", "\"\xe2\x80\xa8\""),
      file("1.2", R"({"md5":"0"})", "\"\xe2\x82\xac\""),
      file("1.2", R"({"md5":"0"})", "[false]"),
      file("1.2", R"({"md5":"0"})", "false ").replace(0, 1, "{ "),
      file("1.2", R"({"md5":"0"})", R"(false,"filename":"a-1.0.zip")"),
      file("1.2", R"({"md5":"0"})", R"(false,"yanked":"x")"),
      R"({"filename":"a-1.2.tar.gz","url":"https://upstream.example/p/a-1.2.tar.gz"})",
      R"({"url":"https://upstream.example/p/a-1.2.tar.gz","filename":"a-1.2.tar.gz","hashes":{},"size":1,)"
      R"("upload-time":"2024-01-01T00:00:00Z","yanked":false})",
      R"({"filename":"a-1.2.tar.gz","url":"https://upstream.example/p/a-1.2.tar.gz","hashes":{},"size":1,)"
      R"("upload-time":"2024-01-01T00:00:00Z","yanked":false})",
      // Faults the page is refused for.
      file("1.2", R"({"md5":"0"})", "tru"),
      file("1.2", R"({"md5":"0"})", "01"),
      file("1.2", R"({"md5":"0"})", "1."),
      file("1.2", R"({"md5":"0"})", "\"\x01\""),
      file("1.2", R"({"md5":"0",})", "false"),
      file("1.2", R"({"md5"})", "false"),
      file("1.2", R"({"md5":"0"})", "false").substr(0, 60),
  };
  std::vector<std::string> out;
  for (const std::string& f : third) out.push_back(head + plain + f + "]}");
  return out;
}

// The names a-1.0, b-2.0 and c-3.0 are also what the HTML test swaps for demo names. The long
// attribute run is one x, a blank and 598 more x, since the replace swaps the second character.
// The last pages stop in the middle of a tag, at a bare "<", and with no text at all.
std::vector<std::string> htmlPages() {
  return {
      "<!DOCTYPE html><html><body>\n"
      "<a href=\"https://upstream.example/demo-1.0.tar.gz#sha256=00\" data-requires-python=\"&gt;=3.8\">demo-1.0.tar.gz</a>\n"
      "<a href='/demo-1.1.tar.gz'>x</a><A HREF=demo-1.2.zip DATA-YANKED>demo-1.2.zip</A>\n"
      "<a href=\"demo-1&#46;4.zip\" data-yanked=\"old\">y</a><a href=\"demo-1%2E3.whl\"/>\n"
      "<a href=\"x/demo-1.1.tar.gz?x=1#y\"><b>bold</b></a><a>no href</a><a href=\"demo-9.zip\">\n"
      "<!-- <a href=\"demo-1.1.tar.gz\"></a> --><script>\"<a href=demo-1.1.tar.gz></a>\"</script>\n"
      "<title><a href=demo-1.1.tar.gz></title><textarea><a href=demo-1.1.tar.gz></a></textarea>\n"
      "</body></html>\n",
      "<a href=\"a-1.0.tar.gz\">a</a><a href=\"b-2.0.whl\">b</a><a href=\"c-3.0.zip\">c",
      "<a href=\"a-1.0.tar.gz\" " + std::string(600, 'x').replace(1, 1, " ") + ">",
      [] {
        std::string s = "<p ";
        // Gives one start tag 513 attributes, x0 to x512, with no name repeated. The link after it
        // shows whether both rewrites still agree on what follows such a tag.
        for (int i = 0; i < 513; ++i) s += "x" + std::to_string(i) + " ";
        return s + "><a href=a-1.0.tar.gz>a</a>";
      }(),
      [] {
        std::string s = "</p ";
        // The same count on an end tag, where HTML gives attributes no meaning but a tokenizer
        // still has to read past them.
        for (int i = 0; i < 513; ++i) s += "x" + std::to_string(i) + " ";
        return s + "><a href=a-1.0.tar.gz>a</a>";
      }(),
      "<a href=\"b-1.0.tar.gz\" data-yanked=\"a\" data-yanked=\"b\">b</a></a><a/><a href=b-1.0.tar.gz></a x=y>",
      "<plaintext><a href=a-1.0.tar.gz></a>",
      "<a href=a-1.0.tar.gz",
      "<",
      "",
  };
}

TEST(PyPIPageRewrite, JSONPagesMatchTheWholeDocumentRewrite) {
  // An unset variable reads as null, which a std::string must not be built from. The fallback is
  // relative to the working directory.
  const std::string dir = std::string(std::getenv("HARBELL_SOURCE_DIR") ? std::getenv("HARBELL_SOURCE_DIR") : "../..") +
                          "/sentrel/pypi/testdata/fuzz/pypi_json_page_fuzz";
  std::vector<std::string> corpus = seeds(dir);
  // Checked before the hand-written pages are added; afterwards the corpus could never be empty,
  // and a folder without seeds would go unnoticed.
  ASSERT_FALSE(corpus.empty());
  for (auto& p : jsonPages()) corpus.push_back(p);
  for (auto& p : repeatedShapePages()) corpus.push_back(p);
  for (const Setting& s : settings()) {
    // Starts over for every setting, so the same page gets the same variants under each policy and
    // codec: the first page always uses seed 1, the second seed 2.
    uint64_t seed = 1;
    for (const std::string& page : corpus) {
      same(s, kJSON, page, "page");
      // A failed ASSERT leaves only same(), not the test. Without this check the loops would go on
      // and print a failure for page after page.
      if (::testing::Test::HasFatalFailure()) return;
      for (const std::string& v : variants(page, seed++, 150)) {
        same(s, kJSON, v, "variant");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(PyPIPageRewrite, HTMLPagesMatchTheTokenByTokenFilter) {
  const std::string dir = std::string(std::getenv("HARBELL_SOURCE_DIR") ? std::getenv("HARBELL_SOURCE_DIR") : "../..") +
                          "/sentrel/pypi/testdata/fuzz/pypi_html_page_fuzz";
  std::vector<std::string> corpus = seeds(dir);
  ASSERT_FALSE(corpus.empty());
  for (auto& p : htmlPages()) corpus.push_back(p);
  // The same pages with the demo project's names, which the demo policy
  // judges.
  const size_t n = corpus.size();
  // Runs to the size taken before the loop, since each pass appends a page; against the live size
  // it would go on over its own copies without end.
  for (size_t i = 0; i < n; ++i) {
    std::string p = corpus[i];
    for (auto [from, to] : {std::pair{"a-1.0", "demo-1.1"}, {"b-2.0", "demo-1.2"}, {"c-3.0", "demo-1.3"}}) {
      // The 5 is the length of each name searched for, so a name of another length would need
      // another count. "a-1.0.tar.gz" becomes "demo-1.1.tar.gz". The search resumes one byte on,
      // inside the new text, and still ends because no new name contains the old one.
      for (size_t at = p.find(from); at != std::string::npos; at = p.find(from, at + 1)) p.replace(at, 5, to);
    }
    // A page with none of the three names is added again unchanged, but its variants come from
    // another seed.
    corpus.push_back(p);
  }
  for (const Setting& s : settings()) {
    uint64_t seed = 1000;
    for (const std::string& page : corpus) {
      // text/html and application/vnd.pypi.simple.v1+html take the same branch in
      // TransformManifest, so one of them is enough here.
      same(s, "text/html", page, "page");
      if (::testing::Test::HasFatalFailure()) return;
      for (const std::string& v : variants(page, seed++, 150)) {
        same(s, "text/html", v, "variant");
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::pypi
