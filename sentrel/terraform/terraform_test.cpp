/*
 * Runs a handler against policies, a fixed clock and fabricated upstream responses, and compares
 * what comes out byte for byte. Most tests build a Fixture, adjust its context (signing key,
 * lifetime, integrated mode), pass a body through transform and then read the returned text
 * together with the stored response's status and headers. Quarantine tests first install a fake
 * resolver and fill in publish times. The archive tests close the circle: links written into a
 * download description are cut apart again and given to PublishTime, which has to accept the file
 * they were issued for and refuse others.
 */
#include "sentrel/terraform/terraform.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/handler/link_origins.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/matrixparams/matrixparams.h"

namespace harbell::sentrel::terraform {
namespace {

using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;
using ecosystem::testing::responseFor;
using firewall::testing::PolicyOptions;
using namespace std::chrono_literals;

// The tests rely on which versions these rules touch: aws 1.1.0 is denied, aws 1.2.0 hidden, and
// acme/gone is denied as a whole because its purl has no version. slow/thing is allowed but held
// for seven days. Only deny-old carries a reason, so only its warnings end in ": known bad";
// adding a reason to another rule changes the expected strings.
const std::string kRules = R"(id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    reason: known bad
    match:
      - purl: pkg:terraform/hashicorp/aws@1.1.0
  - id: hide-meh
    priority: 5
    action: hide
    match:
      - purl: pkg:terraform/hashicorp/aws@1.2.0
  - id: deny-gone
    priority: 5
    action: deny
    match:
      - purl: pkg:terraform/acme/gone
  - id: slow
    priority: 5
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:terraform/slow/thing
)";

// Publish times by "ns/name" and version; counts the prefetches.
class fakeResolver : public PublishTimeResolver {
 public:
  // The default host equals the host of the fixture's RemoteURL. The handler quarantines a mirror
  // path only when the host it names is the resolver's, so a different default would switch off
  // the quarantine the mirror test expects.
  explicit fakeResolver(std::string host = "registry.terraform.io") : host_(std::move(host)) {}
  std::string Host() const override { return host_; }
  // Records the call and loads nothing, as the times are already in the map. Tests compare the
  // whole list, so a second prefetch for one listing shows up as a failure.
  void Prefetch(std::string_view ns, std::string_view name) override {
    std::lock_guard lock(mu_);
    prefetched.push_back(std::string(ns) + "/" + std::string(name));
  }
  // Joins the parts to "ns/name@version" and looks for exactly that text; namespace and name must
  // therefore arrive in lower case, as parse yields them. A version missing from the map answers
  // nullopt, meaning its time is unknown, which is different from a very old time.
  std::optional<TimePoint> PublishTime(std::string_view ns, std::string_view name,
                                       std::string_view version) override {
    std::lock_guard lock(mu_);
    auto it = times.find(std::string(ns) + "/" + std::string(name) + "@" + std::string(version));
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, TimePoint> times;
  // One "ns/name" per Prefetch call, in call order and with repeats kept.
  std::vector<std::string> prefetched;

 private:
  std::string host_;
  // The interface promises that methods may be called from many threads at once, so both methods
  // that touch the containers lock it. The host needs no lock because it does not change after
  // construction.
  std::mutex mu_;
};

// Expected dates and expiries are written out against this instant. A version published 24 hours
// earlier, on 2027-01-14, with a seven-day window is free on 2027-01-21. Moving the instant means
// recomputing these dates and each literal exp value below.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z

// One handler with its request context and its last response. Tests make a new one for each case
// because decisions collect in the context's Evaluation and would otherwise carry over from one
// case to the next.
struct Fixture {
  // The days and the mode go into the policy itself, so they have to be chosen here; the remaining
  // context fields can be set afterwards. With days at 0 only the rule for slow/thing brings a
  // quarantine window.
  explicit Fixture(int64_t days = 0, std::string mode = "normal") : c({kRules}, options(days, mode), "terraform") {
    handler.setClockForTest([] { return kNow; });
    // Links are compared with this host to decide whether they belong to the upstream, and it is
    // part of what an archive signature covers.
    c.ctx.RemoteURL = "https://registry.terraform.io";
    // Ends in a slash on purpose: the rewritten links are expected with a single slash between the
    // port and the path.
    c.ctx.BaseURL = "https://fw.example:8443/";
  }
  // Static because it runs in the constructor's initialiser list, before the fixture's own members
  // exist.
  static PolicyOptions options(int64_t days, const std::string& mode) {
    PolicyOptions o;
    o.quarantineDays = days;
    o.mode = mode;
    return o;
  }
  // Builds a new response for the path and keeps it in the fixture, so that a test can look at
  // Status and Headers after the call. Each call replaces the previous response; a test that needs
  // an unusual status or a header from the upstream sets up the response itself and calls
  // TransformManifest directly.
  std::string transform(const std::string& path, const std::string& body) {
    response = responseFor(path, "application/json");
    return handler.TransformManifest(body, response, c.ctx);
  }
  // Installs the resolver and also returns it, so the test and the handler share one object: times
  // added through the returned pointer after this call are seen by the next transform.
  std::shared_ptr<fakeResolver> withResolver(std::string host = "registry.terraform.io") {
    auto r = std::make_shared<fakeResolver>(std::move(host));
    handler.SetResolver(r);
    return r;
  }
  ecosystem::testing::Context c;
  TerraformTransformer handler;
  firewall::UpstreamResponse response;
};

// Rows come in near pairs that mark where a kind ends. "5.1.0" is a version while "1.0" and "5.1"
// are not, so those paths name nothing. A namespace with a dot makes a versions path unrecognised,
// but an archive path stays an archive with an empty namespace. "acme-rt-ns-corp" reads as "corp"
// below /api/terraform/ and stays whole below /v1/.
TEST(TerraformParse, RecognisesEveryRequestKind) {
  struct Case {
    std::string target;
    kind k;
    // Fields a kind does not carry are expected empty, so a value leaking from a half-matched path
    // fails the row. The host is filled for the two mirror kinds only and keeps its port, as in
    // "registry.terraform.io:443".
    std::string ns, name, version, host;
  };
  const std::vector<Case> cases = {
      {"/.well-known/terraform.json", kind::kindDiscovery, "", "", "", ""},
      {"/x/.well-known/terraform.json", kind::kindNone, "", "", "", ""},
      {"/v1/providers/HashiCorp/AWS/versions", kind::kindVersions, "hashicorp", "aws", "", ""},
      {"/api/terraform/v1/providers/acme-rt-ns-corp/aws/versions", kind::kindVersions, "corp", "aws", "", ""},
      {"/v1/providers/acme-rt-ns-corp/aws/versions", kind::kindVersions, "acme-rt-ns-corp", "aws", "", ""},
      {"/v1/providers/hashi.corp/aws/versions", kind::kindNone, "", "", "", ""},
      {"/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64", kind::kindDownload, "hashicorp", "aws", "5.1.0", ""},
      {"/v1/providers/hashicorp/aws/5.1.0-beta.1+x/download/linux/amd64", kind::kindDownload, "hashicorp", "aws",
       "5.1.0-beta.1+x", ""},
      {"/v1/providers/hashicorp/aws/1.0/download/linux/amd64", kind::kindNone, "", "", "", ""},
      {"/registry.terraform.io/HashiCorp/aws/index.json", kind::kindMirrorIndex, "hashicorp", "aws", "",
       "registry.terraform.io"},
      {"/Registry.Terraform.io:443/hashicorp/aws/5.1.0.json", kind::kindMirrorVersion, "hashicorp", "aws", "5.1.0",
       "registry.terraform.io:443"},
      {"/localhost/hashicorp/aws/index.json", kind::kindNone, "", "", "", ""},
      {"/providers/terraform-provider-aws/5.1.0/terraform-provider-aws_5.1.0_linux_amd64.zip?namespace=HashiCorp",
       kind::kindArchive, "hashicorp", "aws", "5.1.0", ""},
      {"/providers/terraform-provider-aws/5.1.0/file.zip", kind::kindArchive, "", "aws", "5.1.0", ""},
      {"/providers/terraform-provider-aws/5.1.0/file.zip?namespace=bad.ns", kind::kindArchive, "", "aws", "5.1.0", ""},
      {"/providers/terraform-provider-aws/5.1/file.zip?namespace=hashicorp", kind::kindNone, "", "", "", ""},
      {"/providers/external/a/b/c/terraform-provider-google_4.2.0_linux_amd64.zip?namespace=hashicorp",
       kind::kindArchive, "hashicorp", "google", "4.2.0", ""},
      // A provider version's release files, wherever the registry or a
      // mirror keeps them.
      {"/files/acme/widget/1.0.0/terraform-provider-widget_1.0.0_linux_amd64.zip?namespace=acme", kind::kindArchive,
       "acme", "widget", "1.0.0", ""},
      {"/files/acme/widget/1.0.0/terraform-provider-widget_1.0.0_SHA256SUMS?namespace=acme", kind::kindArchive,
       "acme", "widget", "1.0.0", ""},
      {"/files/acme/widget/1.0.0/terraform-provider-widget_1.0.0_SHA256SUMS.sig?namespace=acme", kind::kindArchive,
       "acme", "widget", "1.0.0", ""},
      {"/dl/terraform-provider-widget_1.0.0_SHA256SUMS.72D7468F.sig", kind::kindArchive, "", "widget", "1.0.0", ""},
      {"/registry.terraform.io/hashicorp/aws/terraform-provider-aws_5.1.0_linux_amd64.zip?namespace=hashicorp",
       kind::kindArchive, "hashicorp", "aws", "5.1.0", ""},
      {"/v1/providers/hashicorp/a%ZZ/versions", kind::kindNone, "", "", "", ""},
      {"/somewhere/else", kind::kindNone, "", "", "", ""},
      // Read as a registry that merges slashes and drops a trailing one
      // reads them.
      {"/v1/providers/hashicorp/aws/versions/", kind::kindVersions, "hashicorp", "aws", "", ""},
      {"/v1/providers//hashicorp/aws//versions//", kind::kindVersions, "hashicorp", "aws", "", ""},
      {"/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64/", kind::kindDownload, "hashicorp", "aws", "5.1.0", ""},
      {"/v1//providers/hashicorp/aws/5.1.0//download/linux/amd64", kind::kindDownload, "hashicorp", "aws", "5.1.0",
       ""},
      {"/.well-known/terraform.json/", kind::kindDiscovery, "", "", "", ""},
      {"/registry.terraform.io/hashicorp/aws//index.json/", kind::kindMirrorIndex, "hashicorp", "aws", "",
       "registry.terraform.io"},
      {"/registry.terraform.io/hashicorp/aws/5.1.0.json/", kind::kindMirrorVersion, "hashicorp", "aws", "5.1.0",
       "registry.terraform.io"},
      {"/providers/terraform-provider-aws/5.1.0/f.zip/?namespace=hashicorp", kind::kindArchive, "hashicorp", "aws",
       "5.1.0", ""},
      {"/providers/terraform-provider-aws//5.1.0//f.zip?namespace=hashicorp", kind::kindArchive, "hashicorp", "aws",
       "5.1.0", ""},
      {"/providers/external/a/b//c/terraform-provider-google_4.2.0_linux_amd64.zip/?namespace=hashicorp",
       kind::kindArchive, "hashicorp", "google", "4.2.0", ""},
      {"/v1/providers/hashicorp/aws/versions%2F", kind::kindVersions, "hashicorp", "aws", "", ""},
      {"/", kind::kindNone, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request r = get(c.target);
    // parse reads the path and the query from separate fields, so a target with a question mark is
    // divided here: "/a/f.zip?namespace=x" becomes path "/a/f.zip" and query "namespace=x". A
    // target without one is used as get made it.
    const size_t q = c.target.find('?');
    if (q != std::string::npos) {
      r.path = c.target.substr(0, q);
      r.query = c.target.substr(q + 1);
    }
    resource got = parse(r);
    EXPECT_EQ(got.kind, c.k);
    EXPECT_EQ(got.Namespace, c.ns);
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.Version, c.version);
    EXPECT_EQ(got.Host, c.host);
  }
}

TEST(TerraformHandler, NamesPackagesArtifactsAndListings) {
  TerraformTransformer h;
  struct Case {
    std::string path, query;
    bool listing;
    // nullopt means the handler must name nothing, which is not the same as naming something with
    // an empty namespace.
    std::optional<std::string> pkg, artifact;  // "ns/name" and "ns/name@version"
  };
  const std::vector<Case> cases = {
      {"/.well-known/terraform.json", "", true, std::nullopt, std::nullopt},
      {"/v1/providers/hashicorp/aws/versions", "", true, std::nullopt, std::nullopt},
      {"/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64", "", true, "hashicorp/aws", "hashicorp/aws@5.1.0"},
      {"/registry.terraform.io/hashicorp/aws/index.json", "", true, std::nullopt, std::nullopt},
      {"/registry.terraform.io/hashicorp/aws/5.1.0.json", "", true, "hashicorp/aws", "hashicorp/aws@5.1.0"},
      {"/providers/terraform-provider-aws/5.1.0/f.zip", "namespace=hashicorp", false, "hashicorp/aws",
       "hashicorp/aws@5.1.0"},
      {"/providers/terraform-provider-aws/5.1.0/f.zip", "", false, std::nullopt, "/aws@5.1.0"},
      {"/elsewhere", "", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    http::Request r = get(c.path);
    r.query = c.query;
    EXPECT_EQ(h.IsTransformResponse(r), c.listing);
    auto pkg = h.ExtractPackageInfo(r);
    EXPECT_EQ(pkg ? std::optional<std::string>(pkg->Namespace + "/" + pkg->Name) : std::nullopt, c.pkg);
    auto art = h.ExtractArtifactInfo(r);
    EXPECT_EQ(art ? std::optional<std::string>(art->Namespace + "/" + art->Name + "@" + art->Version) : std::nullopt,
              c.artifact);
  }

  // A path in a local provider directory is read from its start and must run down to the platform.
  // The refused variants lack the architecture, have a two-part version, or begin with another
  // directory.
  auto rp = h.ReadRepositoryPath("/.terraform/providers/HashiCorp/aws/5.1.0/linux/amd64");
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->Namespace + "/" + rp->Name + "@" + rp->Version, "hashicorp/aws@5.1.0");
  EXPECT_FALSE(h.ReadRepositoryPath("/.terraform/providers/hashicorp/aws/5.1.0/linux"));
  EXPECT_FALSE(h.ReadRepositoryPath("/.terraform/providers/hashicorp/aws/5.1/linux/amd64"));
  EXPECT_FALSE(h.ReadRepositoryPath("/x/.terraform/providers/hashicorp/aws/5.1.0/linux/amd64"));
}

// A listing yields no package reference, so ModifyRequest is what gives the evaluation its
// subject. The comparison is of the beginning only, leaving room for whatever the purl adds after
// the name, and the path sent upstream has to stay as it was.
TEST(TerraformHandler, SetsTheSubjectOfListings) {
  Fixture f;
  http::Request r = get("/v1/providers/hashicorp/aws/versions");
  f.handler.ModifyRequest(r, f.c.ctx);
  EXPECT_EQ(f.c.ctx.Evaluation.SubjectPurl().rfind("pkg:terraform/hashicorp/aws", 0), 0u)
      << f.c.ctx.Evaluation.SubjectPurl();
  EXPECT_EQ(r.path, "/v1/providers/hashicorp/aws/versions");
}

// Version 1.1.0 is denied and leaves a warning behind the upstream's own; 1.2.0 is hidden and
// disappears without a word, since a warning would reveal it. Entries that are not objects or have
// no version are dropped as well. The expected text has its keys in alphabetical order because a
// changed body is written anew.
TEST(TerraformVersions, RemovesDeniedAndHiddenAndWarns) {
  Fixture f;
  const std::string body =
      R"({"id":"hashicorp/aws","versions":[{"version":"1.0.0","platforms":[{"os":"linux"}]},)"
      R"({"version":"1.1.0","platforms":[]},{"version":"1.2.0"},"junk",{"nover":true}],"warnings":["upstream"]})";
  std::string out = f.transform("/v1/providers/hashicorp/aws/versions", body);
  EXPECT_EQ(out,
            R"({"id":"hashicorp/aws","versions":[{"platforms":[{"os":"linux"}],"version":"1.0.0"}],"warnings":)"
            R"(["upstream","Sentrel: version 1.1.0 of hashicorp/aws denied by rule \"deny-old\" in ruleset \"rs\": )"
            R"(known bad"]})");
  EXPECT_EQ(f.response.Status, 200);
}

// When nothing would remain, the entries stay with empty platforms, which gives the warning a
// listing to travel in and still offers nothing to install. The second entry gains a platforms
// list it never had. A "warnings" value that is no list, here 7, is replaced. Two versions read
// "all versions of", a single one is named.
TEST(TerraformVersions, AllDeniedKeepsEntriesWithoutPlatforms) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"versions":[{"version":"1.0.0","platforms":[{"os":"linux"}]},{"version":"2.0.0"}],"warnings":7})",
       R"({"versions":[{"platforms":[],"version":"1.0.0"},{"platforms":[],"version":"2.0.0"}],"warnings":)"
       R"(["Sentrel: all versions of acme/gone denied by rule \"deny-gone\" in ruleset \"rs\""]})"},
      {R"({"versions":[{"version":"1.0.0","platforms":[{"os":"linux"}]}]})",
       R"({"versions":[{"platforms":[],"version":"1.0.0"}],"warnings":)"
       R"(["Sentrel: version 1.0.0 of acme/gone denied by rule \"deny-gone\" in ruleset \"rs\""]})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.transform("/v1/providers/acme/gone/versions", c.body), c.want);
    bool flagged = false;
    // Looks at every decision instead of the last, so the test does not depend on where in the
    // evaluation the flagged one is recorded.
    for (const auto& d : f.c.ctx.Evaluation.Decisions()) flagged |= d.Effect == "flagged";
    EXPECT_TRUE(flagged);
  }
}

// The window comes from the rule for slow/thing, not from the policy, whose default is 0 here.
// Seven of eight versions are a day old; the warning names five with their dates and counts the
// other two. Because 1.8.0 remains, the held versions are removed outright and do not come back
// with empty platforms.
TEST(TerraformVersions, QuarantinesYoungVersionsOncePrefetched) {
  Fixture f(0);
  auto r = f.withResolver();
  std::string versions;
  for (int i = 1; i <= 8; ++i) {
    const std::string v = "1." + std::to_string(i) + ".0";
    if (!versions.empty()) versions += ",";
    versions += R"({"version":")" + v + R"("})";
    // 1.8.0 is old enough; the others were published a day ago.
    r->times["slow/thing@" + v] = kNow - (i == 8 ? 30 * 24h : 24h);
  }
  std::string out = f.transform("/v1/providers/slow/thing/versions", R"({"versions":[)" + versions + "]}");
  EXPECT_EQ(out, R"({"versions":[{"version":"1.8.0"}],"warnings":["Sentrel: 7 versions, 1.1.0 until 2027-01-21, )"
                 R"(1.2.0 until 2027-01-21, 1.3.0 until 2027-01-21, 1.4.0 until 2027-01-21, 1.5.0 until 2027-01-21 )"
                 R"(and 2 more of slow/thing in quarantine"]})");
  // One listing of eight versions costs a single prefetch for the provider, not one for each
  // version.
  EXPECT_EQ(r->prefetched, std::vector<std::string>{"slow/thing"});

  // A window that ends beyond what the clock can count still names a date:
  // the last one a four-digit year can write when it lies past it.
  struct Long {
    int64_t days;
    std::string until;
  };
  // The start is 2027-01-14 in each row. 200,000 days later is the year 2574, past what a 64-bit
  // count of nanoseconds since 1970 can hold, and 4,000,000 days would pass the year 9999. In the
  // last row, even turning the days into seconds would overflow 64 bits, so the limit has to apply
  // before the multiplication.
  for (const auto& c : std::vector<Long>{{200'000, "2574-08-14"},
                                         {1'000'000, "4764-12-11"},
                                         {4'000'000, "9999-12-31"},
                                         {std::numeric_limits<int64_t>::max() / 2, "9999-12-31"}}) {
    SCOPED_TRACE(c.days);
    Fixture l(c.days);
    // The only version is held, so the listing falls back to entries with empty platforms, which
    // is why the expected body still contains 1.0.0.
    l.withResolver()->times["hashicorp/aws@1.0.0"] = kNow - 24h;
    EXPECT_EQ(l.transform("/v1/providers/hashicorp/aws/versions", R"({"versions":[{"version":"1.0.0"}]})"),
              R"({"versions":[{"platforms":[],"version":"1.0.0"}],"warnings":["Sentrel: version 1.0.0 until )" +
                  c.until + R"( of hashicorp/aws in quarantine"]})");
  }

  // Without a window the resolver is never asked.
  Fixture g(0);
  auto none = g.withResolver();
  g.transform("/v1/providers/hashicorp/aws/versions", R"({"versions":[{"version":"1.0.0"}]})");
  EXPECT_TRUE(none->prefetched.empty());
}

// The index has no place for warnings, so refused versions simply vanish. Version 1.3.0 is an hour
// old under a three-day window: it goes when the path names the resolver's host, whatever the case
// and with port 443 written out, and stays for mirror.example, whose files the resolver's times do
// not describe. The deny and hide rules hold on any host.
TEST(TerraformMirror, IndexFiltersAndQuarantinesOnlyForTheResolversHost) {
  const std::string body = R"({"versions":{"1.0.0":{},"1.1.0":{},"1.2.0":{},"1.3.0":{}}})";
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/registry.terraform.io/hashicorp/aws/index.json", R"({"versions":{"1.0.0":{}}})"},
      {"/REGISTRY.terraform.io:443/hashicorp/aws/index.json", R"({"versions":{"1.0.0":{}}})"},
      {"/mirror.example/hashicorp/aws/index.json", R"({"versions":{"1.0.0":{},"1.3.0":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fixture f(3);
    auto r = f.withResolver();
    r->times["hashicorp/aws@1.3.0"] = kNow - 1h;
    EXPECT_EQ(f.transform(c.path, body), c.want);
  }
  Fixture f;
  // A mirror index keeps its versions in an object and a registry listing keeps them in an array.
  // The wrong shape is answered with 502, so an unfiltered body is not passed on.
  EXPECT_EQ(f.transform("/registry.terraform.io/hashicorp/aws/index.json", R"({"versions":[]})"),
            "{\"errors\":[\"mirror version listing has no versions\"]}\n");
  EXPECT_EQ(f.response.Status, 502);
}

// A denied version is answered 403 with the rule named; a hidden one and one in quarantine are
// answered 404 "not found", so the client cannot tell that they exist. In each case the upstream's
// body is replaced in full and the evaluation counts as blocked.
TEST(TerraformSingle, RefusesRefusedVersions) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string denied = "{\"errors\":[\"provider blocked by firewall (rule \\\"deny-old\\\", ruleset \\\"rs\\\")\"]}\n";
  const std::string notFound = "{\"errors\":[\"not found\"]}\n";
  const std::vector<Case> cases = {
      {"/v1/providers/hashicorp/aws/1.1.0/download/linux/amd64", 403, denied},
      {"/registry.terraform.io/hashicorp/aws/1.1.0.json", 403, denied},
      {"/v1/providers/hashicorp/aws/1.2.0/download/linux/amd64", 404, notFound},
      {"/v1/providers/slow/thing/1.0.0/download/linux/amd64", 404, notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fixture f;
    auto r = f.withResolver();
    // A day old against the rule's seven, so slow/thing 1.0.0 is still held. The entry is of no
    // use to the rows for aws.
    r->times["slow/thing@1.0.0"] = kNow - 24h;
    EXPECT_EQ(f.transform(c.path, R"({"download_url":"x"})"), c.body);
    EXPECT_EQ(f.response.Status, c.status);
    EXPECT_EQ(f.response.Headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(f.response.Headers.has("Cache-Control"));
    EXPECT_TRUE(f.c.ctx.Evaluation.IsBlocked());
  }
  // Policy mode hide turns a deny into a hide.
  Fixture hide(0, "hide");
  EXPECT_EQ(hide.transform("/v1/providers/hashicorp/aws/1.1.0/download/linux/amd64", "{}"), notFound);
}

TEST(TerraformSingle, RewritesArchiveLinksOnTheUpstream) {
  Fixture f;
  f.c.ctx.SigningKey = "k";
  const std::string body =
      R"({"download_url":"https://registry.terraform.io/providers/terraform-provider-aws/5.1.0/a.zip?x=1",)"
      R"("os":"linux","shasums_signature_url":"https://elsewhere.example/providers/terraform-provider-aws/5.1.0/s.sig",)"
      R"("shasums_url":"https://registry.terraform.io/SHA256SUMS"})";
  std::string out = f.transform("/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64", body);
  // What is signed is the purl, the upstream host and the path, each on its own line. The query is
  // not covered, so "x=1" does not appear here.
  const std::string sig = matrixparams::Sign(
      "k", "pkg:terraform/hashicorp/aws@5.1.0\nregistry.terraform.io\n/providers/terraform-provider-aws/5.1.0/a.zip",
      "");
  EXPECT_EQ(out, R"({"download_url":"https://fw.example:8443/providers/terraform-provider-aws/5.1.0/a.zip?x=1)"
                 R"(&namespace=hashicorp&fwsig=%3Bsig%3D)" + sig.substr(5) +
                     R"(","os":"linux","shasums_signature_url":"https://elsewhere.example/providers/)"
                     R"(terraform-provider-aws/5.1.0/s.sig","shasums_url":"https://fw.example:8443/SHA256SUMS"})");

  // With a lifetime the signature covers an expiry.
  Fixture ttl;
  ttl.c.ctx.SigningKey = "k";
  // One hour is 3,600 seconds, so the expiry is 1,800,000,000 + 3,600 = 1800003600. It stands
  // before the signature, in the part the signature covers.
  ttl.c.ctx.URLTTL = std::chrono::hours(1);
  out = ttl.transform("/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64",
                      R"({"download_url":"https://registry.terraform.io/providers/terraform-provider-aws/5.1.0/a.zip"})");
  EXPECT_NE(out.find("fwsig=%3Bexp%3D1800003600%3Bsig%3D"), std::string::npos) << out;
  // A lifetime longer than the clock can add to now still gives its end.
  ttl.c.ctx.URLTTL = std::chrono::hours(2'500'000);
  out = ttl.transform("/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64",
                      R"({"download_url":"https://registry.terraform.io/providers/terraform-provider-aws/5.1.0/a.zip"})");
  EXPECT_NE(out.find("fwsig=%3Bexp%3D10800000000%3Bsig%3D"), std::string::npos) << out;

  // Integrated: links stay.
  Fixture integrated;
  integrated.c.ctx.Integrated = true;
  // Compared with the input itself: in integrated mode the body has to pass byte for byte, key
  // order included.
  EXPECT_EQ(integrated.transform("/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64", body), body);
}

// Integrated, the cache admits a provider file only when a passed
// description linked to it: the handler names those files, in the form the
// cache reads a request for one, and never lets the upstream name any.
TEST(TerraformSingle, IntegratedNamesTheFilesAPassedDescriptionLinksTo) {
  // The first row shows the forms side by side. The upstream's link shrinks to its path, with
  // case, port and query ignored. For another host the default port 443 is left out of the file
  // name but written out in the origin, while 8080 appears in both. In the relative row "../../a/"
  // climbs from ".../5.1.0/download/linux/" to ".../5.1.0/a/", and "other_url" is not a link the
  // handler reads.
  struct Case {
    const char* path;
    std::string body;
    const char* want;     // the header, nullptr when absent
    const char* origins;  // the other hosts' origins named, nullptr when none
  };
  const std::vector<Case> cases = {
      {"/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64",
       R"({"download_url":"https://REGISTRY.terraform.io:8443/files/aws/terraform-provider-aws_5.1.0_linux_amd64.zip?x=1",)"
       R"("shasums_url":"HTTPS://cdn.example:443/aws/terraform-provider-aws_5.1.0_SHA256SUMS",)"
       R"("shasums_signature_url":"http://cdn.example:8080/aws/terraform-provider-aws_5.1.0_SHA256SUMS.sig"})",
       "/files/aws/terraform-provider-aws_5.1.0_linux_amd64.zip "
       "https://cdn.example/aws/terraform-provider-aws_5.1.0_SHA256SUMS "
       "http://cdn.example:8080/aws/terraform-provider-aws_5.1.0_SHA256SUMS.sig",
       "https://cdn.example:443 http://cdn.example:8080"},
      // A relative link resolves against the description; one in a form the
      // cache cannot compare (escapes, a login, runs of slashes, another
      // scheme) is left out, and its file is then refused.
      {"/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64",
       R"({"download_url":"../../a/terraform-provider-aws_5.1.0_linux_amd64.zip",)"
       R"("shasums_url":"https://registry.terraform.io/files/%61ws/SHA256SUMS",)"
       R"("shasums_signature_url":"https://u:p@cdn.example/s.sig","other_url":"https://registry.terraform.io/x"})",
       "/v1/providers/hashicorp/aws/5.1.0/a/terraform-provider-aws_5.1.0_linux_amd64.zip", nullptr},
      {"/v1/providers/hashicorp/aws/5.1.0/download/linux/amd64",
       R"({"download_url":"https://registry.terraform.io//a.zip","shasums_url":"ftp://cdn.example/s",)"
       R"("shasums_signature_url":"//cdn.example/s.sig"})",
       nullptr, nullptr},
      {"/registry.terraform.io/hashicorp/aws/5.1.0.json",
       R"({"archives":{"linux_amd64":{"url":"terraform-provider-aws_5.1.0_linux_amd64.zip"},)"
       R"("darwin_arm64":{"url":"https://cdn.example/terraform-provider-aws_5.1.0_darwin_arm64.zip"}}})",
       "/registry.terraform.io/hashicorp/aws/terraform-provider-aws_5.1.0_linux_amd64.zip "
       "https://cdn.example/terraform-provider-aws_5.1.0_darwin_arm64.zip", "https://cdn.example:443"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.c.ctx.Integrated = true;
    f.response = responseFor(c.path, "application/json");
    // Planted as if the upstream had sent it. Rows without any usable link expect the header to be
    // absent, so the handler must remove it even when it has nothing to put in its place.
    f.response.Headers.set(std::string(kIssuedFilesHeader), "/from/the/upstream.zip");
    EXPECT_EQ(f.handler.TransformManifest(c.body, f.response, f.c.ctx), c.body) << c.path;
    if (c.want == nullptr) {
      EXPECT_FALSE(f.response.Headers.has(std::string(kIssuedFilesHeader))) << c.body;
    } else {
      EXPECT_EQ(f.response.Headers.get(std::string(kIssuedFilesHeader)), c.want) << c.body;
    }
    // The cache reaches a file on another host only through an origin named
    // for it.
    if (c.origins == nullptr) {
      EXPECT_FALSE(f.response.Headers.has(firewall::kLinkOriginsHeader)) << c.body;
    } else {
      EXPECT_EQ(f.response.Headers.get(firewall::kLinkOriginsHeader), c.origins) << c.body;
    }
  }
  // A refused description names nothing, and neither does the upstream.
  Fixture f;
  f.c.ctx.Integrated = true;
  f.response = responseFor("/v1/providers/hashicorp/aws/1.1.0/download/linux/amd64", "application/json");
  f.response.Headers.set(std::string(kIssuedFilesHeader), "/from/the/upstream.zip");
  (void)f.handler.TransformManifest(R"({"download_url":"terraform-provider-aws_1.1.0_linux_amd64.zip"})",
                                    f.response, f.c.ctx);
  // Version 1.1.0 is denied, so neither the planted name nor the link in the refused body may
  // survive.
  EXPECT_FALSE(f.response.Headers.has(std::string(kIssuedFilesHeader)));
}

// Mirror links stay relative, since they already lead back through the host that served the
// document; they only gain the namespace, which a file name such as
// "terraform-provider-aws_5.1.0_darwin_arm64.zip" does not contain. "../../../providers/" is
// resolved to see that it is an archive path, yet written back as it came. An entry that is not an
// object passes untouched.
TEST(TerraformSingle, MirrorArchiveListGetsNamespaceOnArchivePaths) {
  Fixture f;
  const std::string body =
      R"({"archives":{"linux_amd64":{"url":"../../../providers/terraform-provider-aws/5.1.0/a.zip","hashes":["h1:x"]},)"
      R"("darwin_arm64":{"url":"terraform-provider-aws_5.1.0_darwin_arm64.zip"},"windows_386":"odd"}})";
  std::string out = f.transform("/registry.terraform.io/hashicorp/aws/5.1.0.json", body);
  EXPECT_EQ(out, R"({"archives":{"darwin_arm64":{"url":"terraform-provider-aws_5.1.0_darwin_arm64.zip?)"
                 R"(namespace=hashicorp"},)"
                 R"("linux_amd64":{"hashes":["h1:x"],"url":"../../../providers/terraform-provider-aws/5.1.0/)"
                 R"(a.zip?namespace=hashicorp"},"windows_386":"odd"}})");
  // Nothing to rewrite: the body passes byte for byte.
  const std::string plain = R"({ "archives": {"x": {"url": "mailto:a@b"}} })";
  EXPECT_EQ(f.transform("/registry.terraform.io/hashicorp/aws/5.1.0.json", plain), plain);
}

// A service address on the upstream's host would lead clients past the firewall, so it is moved to
// the base URL, with the host compared regardless of case. Relative addresses already resolve to
// the firewall, other hosts are left alone, and so is a service whose value is an object. The
// first row also keeps its spaces, since nothing in it changes.
TEST(TerraformDiscovery, RebasesAbsoluteServicesOnTheUpstream) {
  struct Case {
    bool integrated;
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {false, R"({"providers.v1": "/v1/providers/", "modules.v1": "/v1/modules/"})",
       R"({"providers.v1": "/v1/providers/", "modules.v1": "/v1/modules/"})"},
      {false, R"({"providers.v1":"https://Registry.Terraform.io/v1/providers/","login.v1":{"client":"x"},)"
              R"("modules.v1":"https://other.example/v1/modules/"})",
       R"({"login.v1":{"client":"x"},"modules.v1":"https://other.example/v1/modules/",)"
       R"("providers.v1":"https://fw.example:8443/v1/providers/"})"},
      {true, R"({"providers.v1":"https://registry.terraform.io/v1/providers/"})",
       R"({"providers.v1":"https://registry.terraform.io/v1/providers/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture f;
    f.c.ctx.Integrated = c.integrated;
    EXPECT_EQ(f.transform("/.well-known/terraform.json", c.body), c.want);
  }
}

// A listing that cannot be parsed, or whose versions are missing or of the wrong type, is answered
// 502 instead of being passed on unfiltered. The last two rows send the same broken JSON on paths
// that are no listing, where the body is not the handler's to judge and goes through with status
// 200.
TEST(TerraformManifest, RefusesWhatItCannotRead) {
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/v1/providers/hashicorp/aws/versions", "{nope", 502, "{\"errors\":[\"registry response is not valid JSON\"]}\n"},
      {"/v1/providers/hashicorp/aws/versions", R"({"versions":{}})", 502,
       "{\"errors\":[\"registry version listing has no versions\"]}\n"},
      {"/v1/providers/hashicorp/aws/versions", R"({"id":1})", 502,
       "{\"errors\":[\"registry version listing has no versions\"]}\n"},
      {"/providers/terraform-provider-aws/5.1.0/a.zip", "{nope", 200, "{nope"},
      {"/elsewhere.json", "{nope", 200, "{nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Fixture f;
    EXPECT_EQ(f.transform(c.path, c.body), c.want);
    EXPECT_EQ(f.response.Status, c.status);
  }
  Fixture f;
  // An empty evaluation has no policy to judge versions by. The handler must then answer 500 and
  // not treat the missing policy as permission.
  f.c.ctx.Evaluation = {};
  EXPECT_EQ(f.transform("/v1/providers/hashicorp/aws/versions", "{}"),
            "{\"errors\":[\"internal error processing terraform response\"]}\n");
  EXPECT_EQ(f.response.Status, 500);
  // Other statuses pass through.
  Fixture g;
  g.response = responseFor("/v1/providers/hashicorp/aws/versions");
  // Broken JSON under a 404 shows that the body is not even parsed: only the successful answer of
  // a registry is filtered, and its error reaches the client as it was sent.
  g.response.Status = 404;
  EXPECT_EQ(g.handler.TransformManifest("{nope", g.response, g.c.ctx), "{nope");
}

// Each row asks for the same file, and only the query, the key and the mode differ. Acceptance is
// an answer with Known false, because a valid link proves where it came from but says nothing
// about when the version was published.
TEST(TerraformArchive, VerifiesSignedLinks) {
  const std::string kPath = "/providers/terraform-provider-aws/5.1.0/terraform-provider-aws_5.1.0_linux_amd64.zip";
  const std::string identity = "pkg:terraform/hashicorp/aws@5.1.0\nregistry.terraform.io\n" + kPath;
  // The parameters travel as one query value, so ";" and "=" are percent-encoded, the same form
  // the handler writes into links.
  auto escape = [](std::string s) {
    std::string out;
    for (char c : s) out += c == ';' ? "%3B" : c == '=' ? "%3D" : std::string(1, c);
    return out;
  };
  struct Case {
    std::string name;
    std::string query;
    std::string key = "k";
    bool integrated = false;
    std::string err;  // empty: accepted
    // Read only when err is set, and dereferenced without a check, so each row that expects an
    // error has to name its kind too.
    const ErrorKind* kind = nullptr;
  };
  const std::string good = escape(matrixparams::Sign("k", identity, ""));
  // The clock stands at 1800000000, so an exp one second later is accepted and one second earlier
  // is expired. Without a namespace a file is refused even when there is no key, but accepted in
  // integrated mode, where links are not rewritten. With a namespace, no key and no quarantine, an
  // unsigned link passes.
  const std::vector<Case> cases = {
      {"signed", "namespace=hashicorp&fwsig=" + good},
      {"signed, lifetime left", "namespace=hashicorp&fwsig=" + escape(matrixparams::Sign("k", identity, ";exp=1800000001"))},
      {"signed, lifetime past the clock's range",
       "namespace=hashicorp&fwsig=" + escape(matrixparams::Sign("k", identity, ";exp=999999999999999999"))},
      {"expired", "namespace=hashicorp&fwsig=" + escape(matrixparams::Sign("k", identity, ";exp=1799999999")), "k",
       false, "terraform: URL for hashicorp/aws@5.1.0 expired: artifact URL has expired", &firewall::ErrExpiredArtifactURL},
      {"malformed exp", "namespace=hashicorp&fwsig=" + escape(matrixparams::Sign("k", identity, ";exp=soon")), "k",
       false,
       "terraform: malformed exp \"soon\" on hashicorp/aws@5.1.0: artifact URL publish time failed verification",
       &firewall::ErrTamperedArtifactURL},
      {"other namespace", "namespace=evil&fwsig=" + good, "k", false,
       "terraform: invalid signature on evil/aws@5.1.0: artifact URL publish time failed verification",
       &firewall::ErrTamperedArtifactURL},
      // A pre-release's link with its suffix moved out of the version names
      // the same signed bytes: it must not open the release's archive.
      {"pre-release's signature", "namespace=hashicorp&fwsig=" + escape("-rc1" + matrixparams::Sign("k", identity + "-rc1", "")),
       "k", false, "terraform: invalid signature on hashicorp/aws@5.1.0: artifact URL publish time failed verification",
       &firewall::ErrTamperedArtifactURL},
      {"longer patch's signature",
       "namespace=hashicorp&fwsig=" + escape("0" + matrixparams::Sign("k", identity + "0", ";exp=1800000001")), "k",
       false, "terraform: invalid signature on hashicorp/aws@5.1.0: artifact URL publish time failed verification",
       &firewall::ErrTamperedArtifactURL},
      {"forged", "namespace=hashicorp&fwsig=%3Bsig%3DAAAAAAAAAAAAAAAAAAAAAA", "k", false,
       "terraform: invalid signature on hashicorp/aws@5.1.0: artifact URL publish time failed verification",
       &firewall::ErrTamperedArtifactURL},
      {"unsigned", "namespace=hashicorp", "k", false,
       "terraform: provider file hashicorp/aws@5.1.0 is not signed: artifact URL carries no verifiable publish time",
       &firewall::ErrUnsignedArtifactURL},
      {"no namespace", "", "", false,
       "terraform: provider file aws@5.1.0 names no namespace: artifact URL carries no verifiable publish time",
       &firewall::ErrUnsignedArtifactURL},
      {"no namespace, integrated", "", "", true},
      {"no key, no quarantine", "namespace=hashicorp", ""},
      {"signed over the provider version alone", "namespace=hashicorp&fwsig=" +
       escape(matrixparams::Sign("k", "pkg:terraform/hashicorp/aws@5.1.0", "")), "k", false,
       "terraform: invalid signature on hashicorp/aws@5.1.0: artifact URL publish time failed verification",
       &firewall::ErrTamperedArtifactURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.c.ctx.SigningKey = c.key;
    f.c.ctx.Integrated = c.integrated;
    http::Request r = get(kPath);
    r.query = c.query;
    auto got = f.handler.PublishTime(r, f.c.ctx);
    // The ASSERT lines leave the whole test at the first failing row, since going on would read a
    // value or an error that is not there; later rows are then not run.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_FALSE(got->Known);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_TRUE(is(got.error(), *c.kind));
    }
  }
}

// With no key there is nothing to check a link against, yet a quarantine window applies: an
// archive fetched directly would get around the version listing, so it is refused. Removing the
// resolver ends the quarantine, and the same request is accepted.
TEST(TerraformArchive, UnsignedRefusedWithoutKeyWhileQuarantineApplies) {
  Fixture f(3);
  f.withResolver();
  http::Request r = get("/providers/terraform-provider-aws/5.1.0/a.zip");
  r.query = "namespace=hashicorp";
  auto got = f.handler.PublishTime(r, f.c.ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), firewall::ErrUnsignedArtifactURL));
  // Without a resolver there is no quarantine to skip.
  f.handler.SetResolver(nullptr);
  EXPECT_TRUE(f.handler.PublishTime(r, f.c.ctx));
  // Other requests are never verified.
  EXPECT_TRUE(f.handler.PublishTime(get("/v1/providers/hashicorp/aws/versions"), f.c.ctx));
}

// Checks signing and verifying against each other instead of against a signature computed in the
// test. The description is requested as "HashiCorp/AWS", so the link verifies only if both sides
// use the lower-case names.
TEST(TerraformArchive, LinksTheHandlerSignsVerify) {
  Fixture f;
  f.c.ctx.SigningKey = matrixparams::ProcessKey();
  f.c.ctx.URLTTL = std::chrono::minutes(5);
  std::string out = f.transform(
      "/v1/providers/HashiCorp/AWS/5.1.0/download/linux/amd64",
      R"({"download_url":"https://registry.terraform.io/providers/terraform-provider-aws/5.1.0/a.zip"})");
  const std::string prefix = R"({"download_url":"https://fw.example:8443)";
  ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
  // The two characters taken off the end are the closing quote and brace, which works because
  // download_url is the only key in the body.
  std::string target = out.substr(prefix.size(), out.size() - prefix.size() - 2);
  http::Request r = get(target.substr(0, target.find('?')));
  r.query = target.substr(target.find('?') + 1);
  EXPECT_TRUE(f.handler.PublishTime(r, f.c.ctx));
  // Five minutes and a second later the link has expired.
  f.handler.setClockForTest([] { return kNow + std::chrono::seconds(301); });
  auto late = f.handler.PublishTime(r, f.c.ctx);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), firewall::ErrExpiredArtifactURL));
}

// First collects the three links issued for one version and checks that each opens its own file.
// Then each case changes one thing, the path, the upstream or the prefix, and the same signature
// must fail.
TEST(TerraformArchive, ASignedLinkAdmitsOnlyTheFileItWasIssuedFor) {
  Fixture f;
  f.c.ctx.SigningKey = "k";
  // Despite the name this ends in the start of a file name; "linux_amd64.zip" or "SHA256SUMS" is
  // added to it directly.
  const std::string dir = "/files/acme/widget/1.0.0/terraform-provider-widget_1.0.0_";
  std::string out = f.transform("/v1/providers/acme/widget/1.0.0/download/linux/amd64",
                                R"({"download_url":"https://registry.terraform.io)" + dir + R"(linux_amd64.zip",)"
                                R"("shasums_url":"https://registry.terraform.io)" + dir + R"(SHA256SUMS",)"
                                R"("shasums_signature_url":"https://registry.terraform.io)" + dir + R"(SHA256SUMS.sig"})");
  // Each release file's link names its namespace and verifies where it leads.
  std::map<std::string, std::string> queries;
  for (const std::string key : {"download_url", "shasums_url", "shasums_signature_url"}) {
    SCOPED_TRACE(key);
    const size_t at = out.find("\"" + key + "\":\"");
    ASSERT_NE(at, std::string::npos) << out;
    // Skips the opening quote, the key and the three characters between key and value: for
    // "download_url" that is 12 + 4 = 16 characters from the match.
    const size_t start = at + key.size() + 4;
    std::string link = out.substr(start, out.find('"', start) - start);
    const std::string host = "https://fw.example:8443";
    ASSERT_EQ(link.rfind(host, 0), 0u) << link;
    link = link.substr(host.size());
    const size_t q = link.find('?');
    ASSERT_NE(q, std::string::npos) << link;
    http::Request r = get(link.substr(0, q));
    r.query = link.substr(q + 1);
    EXPECT_EQ(r.query.rfind("namespace=acme&fwsig=", 0), 0u) << r.query;
    EXPECT_EQ(f.handler.ExtractArtifactInfo(r)->Version, "1.0.0");
    EXPECT_TRUE(f.handler.PublishTime(r, f.c.ctx));
    // Keyed by the path the link leads to, so the cases below can put one file's query on another
    // file's path.
    queries[r.path] = r.query;
  }
  // Indexing would insert an empty query for an unknown path. Such a request would be refused as
  // unsigned and not as tampered, so the cases below would notice the mix-up.
  const std::string zipQuery = queries[dir + "linux_amd64.zip"];
  struct Case {
    std::string name, path, query;
    std::string remote = "https://registry.terraform.io", prefix = "";
  };
  // The query still says namespace=acme in the first case, so only the path tells evil's archive
  // from the one that was signed. The last two cases keep path and query and change where the
  // firewall would fetch the file from.
  const std::vector<Case> cases = {
      {"another namespace's archive of the same name and version",
       "/files/evil/widget/1.0.0/terraform-provider-widget_1.0.0_linux_amd64.zip", zipQuery},
      {"another platform's archive", dir + "darwin_arm64.zip", zipQuery},
      {"the archive's link on its checksums", dir + "SHA256SUMS", zipQuery},
      {"the checksums' link on the archive", dir + "linux_amd64.zip", queries[dir + "SHA256SUMS"]},
      {"the same path on another registry", dir + "linux_amd64.zip", zipQuery, "https://other.example"},
      {"the same path below another prefix", dir + "linux_amd64.zip", zipQuery, "https://registry.terraform.io",
       "/mirror"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture g;
    // The same key that issued the links; with another one each case would fail for that reason
    // and prove nothing about the path, host or prefix.
    g.c.ctx.SigningKey = "k";
    g.c.ctx.RemoteURL = c.remote;
    g.c.ctx.PathPrefix = c.prefix;
    http::Request r = get(c.path);
    r.query = c.query;
    // Requests that are not archives are not verified, so this makes sure the path is recognised
    // and the refusal below really comes from the signature.
    ASSERT_TRUE(g.handler.ExtractArtifactInfo(r));
    auto got = g.handler.PublishTime(r, g.c.ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), firewall::ErrTamperedArtifactURL)) << got.error().message();
  }
}

// The rule's action picks the message. A deny names the rule and its ruleset; any other action,
// here allow, means that the policy did not object and the link itself failed, so the client is
// told to go through the download description. The status is 403 both times.
TEST(TerraformPreflight, WritesTheRefusal) {
  TerraformTransformer h;
  model::Rule deny;
  deny.ID = "deny-old";
  deny.RulesetID = "rs";
  deny.Action = "deny";
  model::Rule allow = deny;
  allow.Action = "allow";
  struct Case {
    const model::Rule* rule;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {&deny, "{\"errors\":[\"provider blocked by firewall (rule \\\"deny-old\\\", ruleset \\\"rs\\\")\"]}\n"},
           {&allow, "{\"errors\":[\"provider file refused by firewall: its link was not issued by the firewall, fetch "
                    "it through the download description\"]}\n"}}) {
    RecordingWriter w;
    h.WritePreflightDeny(w, get("/x"), *c.rule, log::Logger(std::make_shared<log::CaptureHandler>()));
    EXPECT_EQ(w.statusCode, 403);
    EXPECT_EQ(w.h.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.body);
  }
}

// Up to five versions are written out. From the sixth on the count comes first and the rest is
// summed up, so six give "and 1 more". An empty list still yields "version " with its trailing
// space.
TEST(TerraformWarnings, ListsVersions) {
  EXPECT_EQ(listVersions({}), "version ");
  EXPECT_EQ(listVersions({"1.0.0"}), "version 1.0.0");
  EXPECT_EQ(listVersions({"1.2.0", "1.3.0"}), "versions 1.2.0, 1.3.0");
  EXPECT_EQ(listVersions({"a", "b", "c", "d", "e", "f"}), "6 versions, a, b, c, d, e and 1 more");
}

}  // namespace
}  // namespace harbell::sentrel::terraform
