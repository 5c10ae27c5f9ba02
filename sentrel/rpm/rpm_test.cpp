/*
 * Tests RPM metadata filtering at two levels: the parsing and rendering functions alone, and a
 * whole handler talking to an upstream of canned answers. The central path rewrites repomd.xml,
 * which makes the handler fetch, filter and cache the primary list, and then asks the cache for
 * that list and compares its bytes with the checksums and sizes just written. The order matters,
 * because a cache lookup finds nothing until a rewrite or a direct list request has filled the
 * entry. A fixture holds one upstream and one handler, so contexts made from it share a cache but
 * keep their own decisions and logs. Failure cases run under both the enforcing and the report
 * mode, since the two must answer differently.
 */
#include "sentrel/rpm/rpm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::rpm {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::RecordingCounter;
using ecosystem::testing::RecordingWriter;
using ecosystem::testing::get;
using ecosystem::testing::responseFor;

// The base policy of nearly all tests. It has one deny and one hide rule so that both actions are
// seen to remove a package from a list; bash and norel match neither rule and stay.
const std::string kRules = R"(id: rs
rules:
  - id: deny-evil
    priority: 5
    action: deny
    reason: malware
    match:
      - purl: pkg:rpm/evil
  - id: hide-hidden
    priority: 5
    action: hide
    match:
      - purl: pkg:rpm/hidden
)";

// A second ruleset, added to kRules where a test needs a different policy: it removes bash too,
// and its presence alone must make an existing cache entry unreachable.
const std::string kDenyBash = R"(id: rs2
rules:
  - id: deny-bash
    priority: 5
    action: deny
    match:
      - purl: pkg:rpm/bash
)";

// Kept apart from the list so that the expected output can embed the same bytes. The escaped
// ampersand and the nested rpm:entry with its own name attribute would show any re-encoding of the
// package, or a header reader that took "glibc" for the package's name.
const std::string kBash =
    "\n  <name>bash</name>\n  <arch>x86_64</arch>\n  <version epoch=\"0\" ver=\"5.1.8\" rel=\"6.el9\"/>\n"
    "  <format><rpm:license>GPL &amp; more</rpm:license><rpm:requires><rpm:entry name=\"glibc\"/></rpm:requires>"
    "</format>\n";

// Five packages, one for each outcome: bash passes, evil is denied, hidden is hidden, nover is
// dropped for its empty version, and norel passes although it has no release. Under kRules the
// count therefore goes from 5 to 2.
std::string primaryXML(const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<metadata xmlns=\"http://linux.duke.edu/metadata/common\" xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" "
         "packages=\"5\">\n"
         "<package type=\"rpm\">" + kBash + "</package>\n"
         "<package type=\"rpm\"><name>evil</name><arch>noarch</arch><version epoch=\"0\" ver=\"1.0\" rel=\"1\"/>"
         "</package>\n"
         "<package type=\"rpm\"><name>hidden</name><arch>noarch</arch><version ver=\"2.0\" rel=\"1\"/></package>\n"
         "<package type=\"rpm\"><name>nover</name><arch>noarch</arch><version ver=\"\" rel=\"1\"/></package>\n"
         "<package><name>norel</name><version ver=\"3\"/></package>\n" + extra + "</metadata>\n";
}

// Holds an entry for each treatment the rewrite gives. The primary entry has stale sha1 values and
// sizes 10 and 20, so leftovers are easy to spot; filelists carries a prefixed attribute and a
// comment that must survive; the three _db entries and primary_zck must vanish while filelists_zck
// stays; updateinfo has escaped characters in an attribute value.
std::string repomdXML(const std::string& primaryHref = "repodata/abc-primary.xml.gz") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\" xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">\n"
         "  <revision>1700000000</revision>\n"
         "  <tags><content>binary-x86_64</content></tags>\n"
         "  <data type=\"primary\">\n"
         "    <checksum type=\"sha1\">0123</checksum>\n"
         "    <open-checksum type=\"sha1\">4567</open-checksum>\n"
         "    <location href=\"" + primaryHref + "\"/>\n"
         "    <timestamp>1700000000</timestamp>\n"
         "    <size>10</size>\n"
         "    <open-size>20</open-size>\n"
         "  </data>\n"
         "  <data type=\"filelists\" xml:base=\"x\">\n"
         "    <checksum type=\"sha256\">89ab</checksum>\n"
         "    <location href=\"repodata/def-filelists.xml.gz\"/>\n"
         "  <!-- kept as written --></data>\n"
         "  <data type=\"primary_db\"><location href=\"repodata/p.sqlite.bz2\"/></data>\n"
         "  <data type=\"other_db\"><location href=\"repodata/o.sqlite.bz2\"/></data>\n"
         "  <data type=\"filelists_db\"><location href=\"repodata/f.sqlite.bz2\"/></data>\n"
         "  <data type=\"primary_zck\"><location href=\"repodata/p.xml.zck\"/></data>\n"
         "  <data type=\"filelists_zck\"><location href=\"repodata/f.xml.zck\"/></data>\n"
         "  <data type=\"updateinfo\" note=\"a&amp;b &#34;q&#34;\"><location href=\"repodata/u.xml.xz\"/></data>\n"
         "</repomd>\n";
}

// Computes the digest independently of the handler, in the lower-case hex form repomd.xml uses.
// Two digits per byte keep leading zeros, so the 32 bytes give 64 characters.
std::string sha256(std::string_view d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// An upstream of canned answers by URL that records what it was asked.
struct FakeUpstream : HttpClient {
  // Guards the two containers below inside the methods. Some tests read asked directly, which they
  // do after the handler's call has returned.
  std::mutex mu;
  std::map<std::string, HttpResponse> answers;
  std::vector<HttpRequest> asked;

  // A later answer for the same URL replaces the earlier one.
  void put(const std::string& url, std::string body, int status = 200) {
    std::lock_guard lock(mu);
    answers[url] = HttpResponse{status, {}, std::move(body)};
  }
  // The 302 goes back to the caller as it is and is not followed here, so the redirect rule under
  // test decides whether the target is ever asked for.
  void redirect(const std::string& url, const std::string& to) {
    std::lock_guard lock(mu);
    answers[url] = HttpResponse{302, {{"Location", to}}, ""};
  }
  // URLs must match exactly, including any path prefix. A request is recorded before the lookup,
  // so an unexpected fetch shows up in asked even when it gets the 404. An unknown URL is an
  // ordinary 404 answer and not a transport error.
  Result<HttpResponse> send(const HttpRequest& r, std::stop_token) override {
    std::lock_guard lock(mu);
    asked.push_back(r);
    auto it = answers.find(r.url);
    if (it == answers.end()) return HttpResponse{404, {}, "not found"};
    return it->second;
  }
  // Lists requests in the order they came, repeats included, so its size is the number of fetches
  // made.
  std::vector<std::string> urls() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : asked) out.push_back(r.url);
    return out;
  }
};

// Differs from the 1700000000 in the input, so that finding it in the output proves the timestamp
// was rewritten. A fixed clock also lets two rewrites be compared as whole strings.
constexpr int64_t kNow = 1760000000;

struct Fixture {
  // Must stay declared before h: members are initialised in this order, and the handler's options
  // copy this pointer.
  std::shared_ptr<FakeUpstream> up = std::make_shared<FakeUpstream>();
  std::shared_ptr<RecordingCounter> manifests = std::make_shared<RecordingCounter>();
  // The empty braces leave the cache configuration at its defaults. Each fixture gets a new
  // handler and so starts with an empty cache.
  RPMTransformer h{RPMTransformer::Options{
      up, {}, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }}};

  // Contexts made with the same rules reach the same cache entries, so a test takes a fresh one
  // per request to see the decisions of that request alone.
  Context context(const std::vector<std::string>& rules = {kRules}, const std::string& mode = "normal") {
    firewall::testing::PolicyOptions o;
    o.mode = mode;
    Context c(rules, o, "rpm");
    // Puts the fixture's counter in place of the context's own, so that anything the handler
    // itself counted as a manifest would be seen across contexts.
    c.ctx.Metrics->ManifestsTotal = manifests;
    return c;
  }

  // The repomd.xml of the repository at root as the handler rewrites it.
  std::string rewrite(Context& c, const std::string& root, const std::string& body) {
    // The response is local and its status is lost on return; tests that check for a 502 call
    // TransformManifest themselves.
    auto resp = responseFor(root + "repodata/repomd.xml", "text/xml");
    return h.TransformManifest(body, resp, c.ctx);
  }

  // An empty auth means the request has no Authorization header at all, rather than one with an
  // empty value.
  std::optional<firewall::CachedResponse> cached(Context& c, const std::string& path, const std::string& auth = "") {
    auto r = get(path);
    if (!auth.empty()) r.headers.set("Authorization", auth);
    return h.TryServeFromCache(r, c.ctx);
  }

};

// Finds the first match only and gives an empty string when either mark is absent. In a rewritten
// repomd.xml the first sha256 checksum is the primary's, because that entry comes before filelists
// with its 89ab; "<open-checksum" does not match "<checksum".
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  size_t b = s.find(to, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

// Builds the key under which decisions are looked up. The version has to be given as
// version-release, for example "1.0-1" for evil; epoch and arch are not part of it.
std::string purl(const std::string& name, const std::string& version) {
  return firewall::VersionPurl("rpm", "", name, version, "reg");
}

TEST(FilterPrimary, KeepsOnlyAllowedPackagesByteForByte) {
  Context c({kRules}, {}, "rpm");
  auto out = filterPrimary(primaryXML(), c.ctx);
  ASSERT_TRUE(out) << out.error().message();
  // Compares the whole document, so whitespace counts too: the dropped packages leave no blank
  // lines behind, and norel keeps its start tag without a type attribute.
  EXPECT_EQ(*out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
            "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"2\">\n"
            "<package type=\"rpm\">" + kBash + "</package>\n"
            "<package><name>norel</name><version ver=\"3\"/></package>\n"
            "</metadata>\n");
  EXPECT_EQ(c.effectOf(purl("evil", "1.0-1")), "dropped");
  EXPECT_EQ(c.effectOf(purl("hidden", "2.0-1")), "dropped");
  // An allowed package leaves no effect behind; only the removed ones are looked up as "dropped".
  EXPECT_EQ(c.effectOf(purl("bash", "5.1.8-6.el9")), "");
  EXPECT_TRUE(c.logs->has("primary.xml: dropping package with empty name or version"));
  // Every package with a name and version was evaluated and counted, the
  // one without a version was not.
  EXPECT_EQ(c.requests->adds().size(), 4u);
}

// The three rulesets together remove the four packages that have a version, and nover goes for
// lack of one. The result must still be a well-formed list with a count of 0, not an error or an
// empty body.
TEST(FilterPrimary, EveryPackageRemovedLeavesAnEmptyList) {
  Context c({kRules, kDenyBash, R"(id: rs3
rules:
  - id: deny-norel
    priority: 5
    action: deny
    match:
      - purl: pkg:rpm/norel
)"},
            {}, "rpm");
  auto out = filterPrimary(primaryXML(), c.ctx);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("packages=\"0\">\n</metadata>\n"), std::string::npos) << *out;
  // The opening bracket in the search matters: the packages attribute of the metadata element
  // would match without it.
  EXPECT_EQ(out->find("<package"), std::string::npos);
}

// Input that cannot be read must give an error and not a shortened list, which would look like a
// valid repository with packages gone. The cases fail at different stages: no root element, input
// ending inside a package, an unknown entity in a package header, and an unquoted attribute value.
TEST(FilterPrimary, UnreadableListsAreErrors) {
  Context c({kRules}, {}, "rpm");
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<other/>", "primary.xml: no <metadata> element"},
      {"<metadata><package><name>a</name>", "decode <package>"},
      {"<metadata><package><name>a&bad;</name><version ver=\"1\"/></package></metadata>", "decode package header"},
      {"<metadata packages=1></metadata>", "primary.xml token"},
  };
  for (const auto& k : cases) {
    auto out = filterPrimary(k.body, c.ctx);
    ASSERT_FALSE(out) << k.body;
    // Compares a fragment only, since the scanner may add details around it.
    EXPECT_NE(out.error().message().find(k.error), std::string::npos) << out.error().message();
  }
}

TEST(RepomdOutput, AttributesKeepTheirNamesAsWritten) {
  // Prefixed attributes keep their prefix, declarations stay declarations;
  // dropping a prefix would change an attribute's meaning or write one
  // name twice.
  const struct {
    std::string attrs;  // as the input writes them on the element
    std::string want;   // as the output must write them
  } cases[] = {
      {"type=\"t\"", "type=\"t\""},
      {"type=\"t\" xml:base=\"http://mirror.example/\"", "type=\"t\" xml:base=\"http://mirror.example/\""},
      {"xmlns:a=\"urn:a\" type=\"t\" a:type=\"u\"", "xmlns:a=\"urn:a\" type=\"t\" a:type=\"u\""},
      {"xmlns=\"urn:d\" rpm:x=\"1\" xml:lang=\"en\"", "xmlns=\"urn:d\" rpm:x=\"1\" xml:lang=\"en\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.attrs);
    // The raw model alone is of interest here, so the element has no type the typed model would
    // know and an arbitrary child.
    auto doc = parseRepomd("<repomd xmlns:rpm=\"urn:r\"><data " + k.attrs + "><x/></data></repomd>");
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ(doc->Raw.size(), 1u);
    EXPECT_EQ(renderRawData(doc->Raw[0]), "<data " + k.want + "><x/></data>");

    Context c({kRules}, {}, "rpm");
    // The same attributes go through the other writer. Here the rpm prefix is not declared
    // anywhere, yet rpm:x must come out as written. The packages attribute is last in the input
    // and must stay last, with 9 replaced by 0.
    auto out = filterPrimary("<metadata " + k.attrs + " packages=\"9\"></metadata>", c.ctx);
    ASSERT_TRUE(out) << out.error().message();
    // The input has no XML declaration; the output gains one.
    EXPECT_EQ(*out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata " + k.want +
                        " packages=\"0\">\n</metadata>\n");
  }
}

// Runs once for each compression the handler can write, the plain form included, because the
// checksum and size of the packed bytes depend on the codec while the open ones describe the text.
TEST(RPMTransformer, RepomdNamesTheFilteredListThatIsThenServedFromTheCache) {
  const struct {
    std::string href;
    const compresscodec::Codec* codec;
    std::string contentType;
  } codecs[] = {
      {"repodata/abc-primary.xml.gz", &compresscodec::Gzip(), "application/x-gzip"},
      {"repodata/abc-primary.xml.zst", &compresscodec::Zstd(), "application/zstd"},
      {"repodata/abc-primary.xml.xz", &compresscodec::XZ(), "application/x-xz"},
      {"repodata/primary.xml", &compresscodec::Plain(), "application/xml"},
  };
  for (const auto& k : codecs) {
    SCOPED_TRACE(k.href);
    Fixture f;
    // Packs the upstream list with the codec its name implies; the handler has nothing but the
    // name to choose its decompressor by.
    auto packed = compresscodec::CompressAll(*k.codec, primaryXML());
    ASSERT_TRUE(packed);
    f.up->put("https://registry.example/el9/x86_64/" + k.href, *packed);
    Context c = f.context();
    std::string out = f.rewrite(c, "/el9/x86_64/", repomdXML(k.href));

    const std::string prefix =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\" xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">\n"
        "  <revision>1700000000</revision>\n"
        "  <tags><content>binary-x86_64</content></tags><data type=\"primary\">\n"
        "    <checksum type=\"sha256\">";
    // The data element follows the tags element with no line break: the whitespace between
    // top-level elements is not carried over, and the generated primary entry takes the place of
    // the original.
    ASSERT_EQ(out.substr(0, prefix.size()), prefix) << out;
    // The other entries pass as written (attribute values re-escaped); the
    // prebuilt databases and the primary's zchunk file are gone.
    EXPECT_NE(out.find("</data><data type=\"filelists\" xml:base=\"x\">\n"
                       "    <checksum type=\"sha256\">89ab</checksum>\n"
                       "    <location href=\"repodata/def-filelists.xml.gz\"/>\n"
                       "  <!-- kept as written --></data>"
                       "<data type=\"filelists_zck\"><location href=\"repodata/f.xml.zck\"/></data>"
                       "<data type=\"updateinfo\" note=\"a&amp;b &#34;q&#34;\"><location href=\"repodata/u.xml.xz\"/>"
                       "</data>\n</repomd>"),
              std::string::npos)
        << out;
    // "sha1" is in the list because the checksum and the open-checksum of the primary entry both
    // had that type; either one left over would describe the unfiltered file.
    for (const char* gone : {"primary_db", "other_db", "filelists_db", "primary_zck", "sha1"})
      EXPECT_EQ(out.find(gone), std::string::npos) << gone;
    // The location keeps the upstream's href, so the client asks for the usual path, which the
    // cache then answers.
    EXPECT_NE(out.find("    <location href=\"" + k.href + "\"></location>\n    <timestamp>" +
                       std::to_string(kNow) + "</timestamp>\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(c.ctx.Evaluation.Decisions().empty()) << "filtering decisions belong to the list's own request";

    // The client then asks for the list: the cached bytes, whose checksums
    // and sizes repomd.xml gave, with the filtering decisions replayed.
    Context c2 = f.context();
    // Uses another context than the rewrite did, so the decisions found in it further down can
    // only have come from the cache entry.
    auto hit = f.cached(c2, "/el9/x86_64/" + k.href);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->Status, 200);
    EXPECT_EQ(hit->ContentType, k.contentType);
    auto text = compresscodec::DecompressAll(*k.codec, hit->Body);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("packages=\"2\""), std::string::npos);
    // The checksum and size cover the packed bytes as sent, the open variants the text after
    // unpacking. Swapping them would make a client reject the file; with the plain codec the two
    // pairs are equal.
    EXPECT_EQ(between(out, "<checksum type=\"sha256\">", "<"), sha256(hit->Body));
    EXPECT_EQ(between(out, "<open-checksum type=\"sha256\">", "<"), sha256(*text));
    EXPECT_EQ(between(out, "<size>", "<"), std::to_string(hit->Body.size()));
    EXPECT_EQ(between(out, "<open-size>", "<"), std::to_string(text->size()));
    EXPECT_EQ(c2.effectOf(purl("evil", "1.0-1")), "dropped");
    auto entry = c2.ctx.Evaluation.Entry();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->Cached);
    EXPECT_FALSE(entry->Unfiltered);

    // A second rewrite is answered from the cache without the upstream.
    Context c3 = f.context();
    EXPECT_EQ(f.rewrite(c3, "/el9/x86_64/", repomdXML(k.href)), out);
    // One fetch in total: the first rewrite made it, and neither the list request nor the second
    // rewrite went upstream.
    EXPECT_EQ(f.up->urls().size(), 1u);
    EXPECT_FALSE(c3.ctx.Evaluation.WasUnfiltered());
  }
}

TEST(RPMTransformer, RepositoriesWithTheSameListNamesKeepTheirOwnLists) {
  Fixture f;
  // Plain metadata names: both repositories call their list primary.xml.gz.
  f.up->put("https://registry.example/a/repodata/primary.xml.gz", *compresscodec::CompressAll(
                                                                       compresscodec::Gzip(), primaryXML()));
  f.up->put("https://registry.example/b/repodata/primary.xml.gz",
            *compresscodec::CompressAll(compresscodec::Gzip(),
                                        "<metadata packages=\"1\"><package><name>only-b</name><version ver=\"9\"/>"
                                        "</package></metadata>"));
  // Both rewrites go through one handler, so an entry keyed by the list's name alone would let /b/
  // overwrite or reuse the list of /a/.
  Context ca = f.context();
  Context cb = f.context();
  std::string a = f.rewrite(ca, "/a/", repomdXML("repodata/primary.xml.gz"));
  std::string b = f.rewrite(cb, "/b/", repomdXML("repodata/primary.xml.gz"));
  EXPECT_NE(between(a, "<checksum type=\"sha256\">", "<"), between(b, "<checksum type=\"sha256\">", "<"));
  // Two fetches show that the second repository was not answered from the first one's entry.
  EXPECT_EQ(f.up->urls().size(), 2u);

  // Asks for the lists after both were stored, and for the later one first, so each must still
  // match the checksum in its own repomd.xml.
  for (const auto& [path, repomd, want] :
       {std::tuple{"/b/repodata/primary.xml.gz", b, "only-b"}, std::tuple{"/a/repodata/primary.xml.gz", a, "bash"}}) {
    Context c = f.context();
    auto hit = f.cached(c, path);
    ASSERT_TRUE(hit) << path;
    EXPECT_EQ(between(repomd, "<checksum type=\"sha256\">", "<"), sha256(hit->Body)) << path;
    auto text = compresscodec::DecompressAll(compresscodec::Gzip(), hit->Body);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(want), std::string::npos) << path;
  }
  // A repository never rewritten has no entry, even though its list has the same name.
  EXPECT_FALSE(f.cached(ca, "/c/repodata/primary.xml.gz"));
}

TEST(RPMTransformer, ListIsFetchedWithThePathPrefixAndTheRegistryCredentials) {
  Fixture f;
  f.up->put("https://registry.example/mirror/el9/repodata/p-primary.xml.gz",
            *compresscodec::CompressAll(compresscodec::Gzip(), primaryXML()));
  Context c = f.context();
  // The handler sees paths without the prefix, while the upstream needs it: /el9/ for the client
  // is /mirror/el9/ in the fetched URL.
  c.ctx.PathPrefix = "/mirror";
  auto resp = responseFor("/el9/repodata/repomd.xml");
  // The credentials come from the request the response belongs to; the fetch of the list has to
  // carry them, as a private repository would refuse it otherwise.
  resp.Request.headers.set("Authorization", "Bearer upstream-token");
  std::string out = f.h.TransformManifest(repomdXML("repodata/p-primary.xml.gz"), resp, c.ctx);
  EXPECT_NE(out.find("<checksum type=\"sha256\">"), std::string::npos) << out;
  ASSERT_EQ(f.up->asked.size(), 1u);
  EXPECT_EQ(f.up->asked[0].url, "https://registry.example/mirror/el9/repodata/p-primary.xml.gz");
  bool sent = false;
  for (const auto& hd : f.up->asked[0].headers) sent |= hd.name == "Authorization" && hd.value == "Bearer upstream-token";
  EXPECT_TRUE(sent);
  // The client's path has no prefix; the cache answers it, but only to a
  // request with the credentials the list was fetched with.
  EXPECT_TRUE(f.cached(c, "/el9/repodata/p-primary.xml.gz", "Bearer upstream-token"));
  // Neither an anonymous request nor one with a different token may receive a list that was read
  // with this token.
  for (const std::string other : {"", "Bearer another-token"}) {
    EXPECT_FALSE(f.cached(c, "/el9/repodata/p-primary.xml.gz", other)) << other;
  }
  // A list read without credentials is cached apart from it.
  Context c2 = f.context();
  c2.ctx.PathPrefix = "/mirror";
  auto bare = responseFor("/el9/repodata/p-primary.xml.gz");
  std::string served = f.h.TransformManifest(*compresscodec::CompressAll(compresscodec::Gzip(), primaryXML()), bare,
                                             c2.ctx);
  // The anonymous request now hits, with exactly the bytes served to the anonymous reader.
  auto anonymous = f.cached(c2, "/el9/repodata/p-primary.xml.gz");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->Body, served);
  // The anonymous entry was stored beside the authenticated one and did not replace it.
  EXPECT_TRUE(f.cached(c2, "/el9/repodata/p-primary.xml.gz", "Bearer upstream-token"));
}

TEST(RPMTransformer, FailuresAreRefusedEnforcingAndServedMarkedInReportMode) {
  const std::string gz = *compresscodec::CompressAll(compresscodec::Gzip(), primaryXML());
  const struct {
    std::string name;
    std::string href;
    // Prepares the upstream. Where a case must fail on its address, as with the escaped dots and
    // the redirect, the target holds a good list, so that the refusal cannot be a plain 404. With
    // root /el9/, "repodata/%2e%2e/%2e%2e/elsewhere/..." resolves to /elsewhere/..., which is
    // outside.
    std::function<void(FakeUpstream&)> setup;
    // Empty marks the unsupported compression, the one case where report mode still rewrites the
    // document and leaves just the primary entry alone.
    std::string error;
  } cases[] = {
      {"escapes the repository path", "../elsewhere/repodata/primary.xml.gz", [](FakeUpstream&) {},
       "primary location \"../elsewhere/repodata/primary.xml.gz\" escapes repo path /el9/"},
      {"escapes the repository path with escaped dots", "repodata/%2e%2e/%2e%2e/elsewhere/repodata/primary.xml.gz",
       [gz](FakeUpstream& u) { u.put("https://registry.example/elsewhere/repodata/primary.xml.gz", gz); },
       "escapes repo path /el9/"},
      {"another host", "https://other.example/el9/repodata/primary.xml.gz", [](FakeUpstream&) {},
       "escapes repo origin https://registry.example"},
      {"upstream status", "repodata/primary.xml.gz", [](FakeUpstream& u) {
         u.put("https://registry.example/el9/repodata/primary.xml.gz", "gone", 410);
       },
       "fetch primary: upstream returned 410 for https://registry.example/el9/repodata/primary.xml.gz"},
      {"cross-origin redirect", "repodata/primary.xml.gz",
       [gz](FakeUpstream& u) {
         u.redirect("https://registry.example/el9/repodata/primary.xml.gz", "https://cdn.example/p.xml.gz");
         u.put("https://cdn.example/p.xml.gz", gz);
       },
       "refusing cross-origin redirect to https://cdn.example"},
      {"not compressed as named", "repodata/primary.xml.gz",
       [](FakeUpstream& u) { u.put("https://registry.example/el9/repodata/primary.xml.gz", "plain text"); },
       "decompress primary"},
      {"unreadable list", "repodata/primary.xml",
       [](FakeUpstream& u) { u.put("https://registry.example/el9/repodata/primary.xml", "<metadata><package>"); },
       "filter primary"},
      {"unsupported compression", "repodata/primary.xml.bz2", [](FakeUpstream&) {}, ""},
  };
  // Each case runs twice with a fixture of its own, so that nothing cached or requested in one
  // mode can affect the other.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // Enforcing: the reason, never the unfiltered repository.
      Fixture f;
      k.setup(*f.up);
      Context c = f.context();
      auto resp = responseFor("/el9/repodata/repomd.xml", "text/xml");
      std::string out = f.h.TransformManifest(repomdXML(k.href), resp, c.ctx);
      // The handler sets the status on the response it was given; the returned text is the new
      // body.
      EXPECT_EQ(resp.Status, 502);
      EXPECT_TRUE(starts_with(out, "repository index could not be filtered: ")) << out;
      EXPECT_NE(out.find(k.error.empty() ? "unsupported primary compression" : k.error), std::string::npos) << out;
      // Nothing unfiltered was handed out, so the mark must be absent and the request counts as
      // blocked instead.
      EXPECT_FALSE(c.ctx.Evaluation.WasUnfiltered());
      EXPECT_TRUE(c.ctx.Evaluation.IsBlocked());
      EXPECT_EQ(f.h.cachedEntries(), 0u);
    }
    Fixture f;
    k.setup(*f.up);
    Context c = f.context({kRules}, "report");
    const std::string in = repomdXML(k.href);
    std::string out = f.rewrite(c, "/el9/", in);
    if (k.error.empty()) {
      // The entry stays as it was, so that the list passes unchanged too.
      EXPECT_NE(out.find("<data type=\"primary\">\n    <checksum type=\"sha1\">0123</checksum>"), std::string::npos)
          << out;
      EXPECT_TRUE(c.logs->has("unsupported primary compression; passing through"));
    } else {
      // The document goes out byte for byte, so its original checksums still fit the original
      // list.
      EXPECT_EQ(out, in);
      bool logged = false;
      for (const auto& e : c.logs->entries()) {
        if (e.message == "rewrite repomd failed" && e.level == log::Level::kError) {
          logged = true;
          EXPECT_NE(e.attr("err").find(k.error), std::string::npos) << e.attr("err");
          EXPECT_EQ(e.attr("path"), "/el9/repodata/repomd.xml");
        }
      }
      EXPECT_TRUE(logged);
    }
    // Passing on the upstream document must not mean that the redirect was followed after all.
    for (const auto& r : f.up->asked) EXPECT_EQ(r.url.find("cdn.example"), std::string::npos);
    EXPECT_TRUE(c.ctx.Evaluation.WasUnfiltered());
    // The engine counts the manifest once, from the mark; the handler
    // counting too would count one document twice.
    EXPECT_TRUE(f.manifests->adds().empty());
    auto entry = c.ctx.Evaluation.Entry();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->Unfiltered);
    EXPECT_NE(entry->ToJSON().find("\"unfiltered\":true"), std::string::npos);
    EXPECT_EQ(f.h.cachedEntries(), 0u) << "nothing is cached from a failed filtering";
  }
}

// A client may ask for a list whose repomd.xml it already holds, so the handler filters the body
// it is given and needs no fetch of its own.
TEST(RPMTransformer, PrimaryRequestedWithoutRepomdIsFilteredAndCached) {
  Fixture f;
  const std::string gz = *compresscodec::CompressAll(compresscodec::Gzip(), primaryXML());
  Context c = f.context();
  auto resp = responseFor("/el9/repodata/abc-primary.xml.gz");
  std::string out = f.h.TransformManifest(gz, resp, c.ctx);
  // The answer has to be packed again in the codec the path names, here gzip.
  auto text = compresscodec::DecompressAll(compresscodec::Gzip(), out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("evil"), std::string::npos);
  EXPECT_EQ(c.effectOf(purl("evil", "1.0-1")), "dropped");
  Context c2 = f.context();
  auto hit = f.cached(c2, "/el9/repodata/abc-primary.xml.gz");
  ASSERT_TRUE(hit);
  // Later requests must get the very bytes served first, or their checksum would change from one
  // download to the next.
  EXPECT_EQ(hit->Body, out);

  // A body that does not decompress is refused; in report mode it passes
  // unchanged, marked.
  Context c4 = f.context();
  auto resp4 = responseFor("/el9/repodata/other-primary.xml.gz");
  EXPECT_NE(f.h.TransformManifest("junk", resp4, c4.ctx), "junk");
  // Without a mode given, the context enforces; the same body in report mode below comes back as
  // "junk".
  EXPECT_EQ(resp4.Status, 502);
  EXPECT_TRUE(c4.logs->has("serve primary failed"));
  Context c3 = f.context({kRules}, "report");
  auto resp3 = responseFor("/el9/repodata/other-primary.xml.gz");
  EXPECT_EQ(f.h.TransformManifest("junk", resp3, c3.ctx), "junk");
  EXPECT_TRUE(c3.logs->has("serve primary failed"));
  EXPECT_TRUE(c3.ctx.Evaluation.Entry()->Unfiltered);
}

TEST(RPMTransformer, ReloadAndPolicyChangesMissTheCache) {
  Fixture f;
  f.up->put("https://registry.example/el9/repodata/primary.xml.gz",
            *compresscodec::CompressAll(compresscodec::Gzip(), primaryXML()));
  Context c = f.context();
  f.rewrite(c, "/el9/", repomdXML("repodata/primary.xml.gz"));
  EXPECT_TRUE(f.cached(c, "/el9/repodata/primary.xml.gz"));
  // The entry made under kRules is still stored, but the added ruleset gives another key. A hit
  // would serve a list that still offers bash.
  Context other = f.context({kRules, kDenyBash});
  EXPECT_FALSE(f.cached(other, "/el9/repodata/primary.xml.gz"));
  // A reload empties the cache for every policy, so the context that hit before misses now.
  f.h.OnRulesetReload();
  EXPECT_EQ(f.h.cachedEntries(), 0u);
  EXPECT_FALSE(f.cached(c, "/el9/repodata/primary.xml.gz"));
}

TEST(RPMTransformer, RecognisesDownloadsAndMetadata) {
  RPMTransformer h;
  // A file name is split at its last two hyphens, after the arch and the extension:
  // python3-foo-bar-1.2-3.noarch.rpm gives python3-foo-bar and 1.2-3. One hyphen, as in a-1, is
  // too few. The path is decoded first, so lib%2Bplus becomes lib+plus, and the extension must be
  // exactly .rpm in lower case at the end.
  const struct {
    std::string path;
    bool artifact;
    std::string name, version;
  } downloads[] = {
      {"/el9/x86_64/Packages/bash-5.1.8-6.el9.x86_64.rpm", true, "bash", "5.1.8-6.el9"},
      {"/Packages/b/python3-foo-bar-1.2-3.noarch.rpm", true, "python3-foo-bar", "1.2-3"},
      {"/p/lib%2Bplus-1-2.x86_64.rpm", true, "lib+plus", "1-2"},
      {"/foo.rpm", false, "", ""},
      {"/x/a-1.noarch.rpm", false, "", ""},
      {"/x/bash-5-1.x86_64.RPM", false, "", ""},
      {"/x/bash-5-1.x86_64.rpm.sig", false, "", ""},
  };
  for (const auto& d : downloads) {
    auto ref = h.ExtractArtifactInfo(get(d.path));
    ASSERT_EQ(ref.has_value(), d.artifact) << d.path;
    if (!ref) continue;
    EXPECT_EQ(ref->Namespace, "");
    EXPECT_EQ(ref->Name, d.name);
    EXPECT_EQ(ref->Version, d.version);
  }
  // A response is transformed when it is repomd.xml or a primary list in a compression the handler
  // knows, directly below repodata. Hence the false results for .bz2, for the extra directory x,
  // and for a path whose escapes cannot be decoded.
  const struct {
    std::string path;
    bool transform;
  } listings[] = {
      {"/el9/repodata/repomd.xml", true},     {"/el9/repodata/abc-primary.xml.gz", true},
      {"/repodata/primary.xml", true},        {"/el9/repodata/primary.xml.zst", true},
      {"/el9/repodata/primary.xml.bz2", false}, {"/el9/repodata/x/primary.xml", false},
      {"/el9/repodata/filelists.xml.gz", false}, {"/el9/repodata/repomd.xml.asc", false},
      {"/el9/bad%zz/repodata/repomd.xml", false},
  };
  for (const auto& l : listings) EXPECT_EQ(h.IsTransformResponse(get(l.path)), l.transform) << l.path;
  // The other metadata passes as naming no package only under the names
  // its tools write: another spelling of a list may be the list itself to a
  // server that folds it.
  const struct {
    std::string path;
    bool noPackage;
  } metadata[] = {
      {"/el9/repodata/filelists.xml.gz", true},   {"/el9/repodata/abc-other.xml.zst", true},
      {"/el9/repodata/repomd.xml.asc", true},     {"/el9/RPM-GPG-KEY-centos", true},
      {"/el9/repodata/REPOMD.XML", false},        {"/el9/repodata/Repomd.xml", false},
      {"/el9/repodata/%20repomd.xml", false},     {"/el9/repodata/repomd.xml.", false},
      {"/el9/repodata/repomd.xml%20", false},     {"/el9/repodata/PRIMARY.XML.GZ", false},
      {"/el9/repodata/abc-primary.xml.gz.", false}, {"/el9/repodata/primary.xml.bz2", false},
      {"/el9/repodata/.hidden", false},           {"/el9/Packages/a-1-1.noarch.rpm", false},
  };
  // The bz2 list is false here as well as in the listings above: it is not filtered, yet it does
  // name packages, so it must not pass as other metadata.
  for (const auto& m : metadata) EXPECT_EQ(h.NamesNoPackage(get(m.path)), m.noPackage) << m.path;
  // repomd.xml describes a repository and no single package, so there is nothing to name.
  EXPECT_FALSE(h.ExtractPackageInfo(get("/el9/repodata/repomd.xml")));
  // The last repodata directory counts, since a repository may itself lie below one of that name.
  // Without such a directory the path comes back whole.
  EXPECT_EQ(primaryHrefFromPath("/a/repodata/b/repodata/x-primary.xml.gz"), "repodata/x-primary.xml.gz");
  EXPECT_EQ(primaryHrefFromPath("primary.xml"), "primary.xml");
}

TEST(RPMTransformer, RefusalIsPlainTextWithTheReason) {
  RPMTransformer h;
  // An empty reason drops the colon as well, so the sentence does not end in a dangling ": ". Both
  // forms end with a line break.
  for (const auto& [reason, body] :
       {std::pair{"malware", "package blocked by firewall (rule \"r1\", ruleset \"s1\"): malware\n"},
        std::pair{"", "package blocked by firewall (rule \"r1\", ruleset \"s1\")\n"}}) {
    model::Rule rule;
    rule.ID = "r1";
    rule.RulesetID = "s1";
    rule.Reason = reason;
    rule.Action = "deny";
    RecordingWriter w;
    h.WritePreflightDeny(w, get("/x/a-1-2.noarch.rpm"), rule, log::Logger(std::make_shared<log::CaptureHandler>()));
    EXPECT_EQ(w.statusCode, 403);
    EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, body);
  }
}

TEST(RepoRoot, RootsAndRedirects) {
  // The port stays because it is part of the origin; the fragment goes, as it is never sent to a
  // server.
  auto root = repoRootFromRepomdURL("https://r.example:8443/a/b/repodata/repomd.xml#frag");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "https://r.example:8443/a/b/");
  auto bad = repoRootFromRepomdURL("https://r.example/a/repomd.xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected path to end in \"/repodata/repomd.xml\", got \"/a/repomd.xml\"");
  EXPECT_EQ(repoRootFromRepomdURL("").error().message(), "repomd request URL is nil");

  auto ok = resolveWithinRepo("https://r.example:8443/a/b/", "repodata/./x-primary.xml.gz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "https://r.example:8443/a/b/repodata/x-primary.xml.gz");
  // Leaving out the port means 443 for https, which is another origin than 8443 even though host
  // and path agree.
  EXPECT_FALSE(resolveWithinRepo("https://r.example:8443/a/b/", "https://r.example/a/b/repodata/p.xml"));
  // "/a/bc/" begins with "/a/b" but not with "/a/b/", so the comparison has to include the root's
  // closing slash.
  EXPECT_FALSE(resolveWithinRepo("https://r.example:8443/a/b/", "/a/bc/repodata/p.xml"));
  // Dots and slashes written as escapes leave the repository as well: an
  // upstream reads them as the characters.
  for (const char* href : {"repodata/%2e%2e/%2E%2E/c/p.xml", "repodata/..%2F..%2Fc/p.xml", "%2e%2e/c/p.xml"}) {
    // All three spellings resolve to /a/c/p.xml. From /a/b/repodata/ two steps up lead to /a/, and
    // from /a/b/ one step does.
    auto out = resolveWithinRepo("https://r.example:8443/a/b/", href);
    ASSERT_FALSE(out) << href << " -> " << *out;
    EXPECT_NE(out.error().message().find("escapes repo path"), std::string::npos) << out.error().message();
  }
  // An escape alone is no ground for refusal: %2D is a hyphen and the path stays below the root.
  EXPECT_TRUE(resolveWithinRepo("https://r.example:8443/a/b/", "repodata/x%2Dprimary.xml.gz"));

  // via holds the requests made so far, the oldest first, and the next one is compared with
  // via[0].
  std::vector<HttpRequest> via(1);
  via[0].url = "https://r.example/a";
  HttpRequest next;
  next.url = "https://r.example/b";
  EXPECT_TRUE(sameHostRedirect(next, via));
  // The host is the same but the scheme is not; following would send the request's credentials
  // unencrypted.
  next.url = "http://r.example/b";
  EXPECT_EQ(sameHostRedirect(next, via).error().message(), "refusing cross-origin redirect to http://r.example");
  // Fills via up to ten copies of the first request. The next URL is on the same origin again, so
  // the count alone must cause the refusal.
  via.resize(10, via[0]);
  next.url = "https://r.example/b";
  EXPECT_EQ(sameHostRedirect(next, via).error().message(), "stopped after 10 redirects");
}

}  // namespace
}  // namespace harbell::sentrel::rpm
