// The same faults as isolation_test.cpp, shown by running a generated
// generation in the substitute engine's runtime against a loopback origin:
// what one client is served must not carry another client's Host or another
// registry's links, and a wrapped link must not carry the client's
// credential to a host that is not one of the registry's remotes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "engine/bclrun/runtime.h"
#include "engine/bclrun/test_upstream.h"
#include "base/files.h"
#include "src/bcl/generate.h"

namespace harbell::bcl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using bclrun::testing::Reply;
using bclrun::testing::SeenRequest;
using bclrun::testing::Upstream;

config::Config load(const std::string& yaml) {
  config::Config cfg = config::newDefaultConfig();
  auto s = config::decodeConfigYAML(yaml, cfg);
  EXPECT_TRUE(s) << s.error().message();
  return cfg;
}

// One generation, generated into a fresh directory and loaded as the
// service loads it: every group labelled, the root program last and active.
class Generation {
 public:
  explicit Generation(const config::Config& cfg) {
    char tmpl[] = "/tmp/bclrun-gen-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    auto groups = GenerateBCLToFile(cfg, dir_, GenerateBCLToFileOptions{});
    EXPECT_TRUE(groups) << groups.error().message();
    if (!groups) return;
    for (const auto& g : *groups) {
      auto st = rt_.load(g.Name, path_join(g.Dir, g.Main), g.BCLPath());
      EXPECT_TRUE(st) << g.Name << ": " << st.error().message();
      if (!g.Label.empty()) rt_.label(g.Label, g.Name);
    }
    rt_.use("root");
  }
  ~Generation() { (void)remove_all(dir_); }

  bclrun::ClientResponse get(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
    bclrun::ClientRequest r;
    r.url = url;
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    return rt_.handle(r);
  }

 private:
  std::string dir_;
  bclrun::Runtime rt_;
};

std::string body(const bclrun::ClientResponse& r) { return r.body ? *r.body : ""; }

TEST(RunIsolationTest, ContentAddressedManifestsWithRewrittenLinksStayPerHostAndRegistry) {
  Upstream up([](const SeenRequest&) {
    Reply rep;
    rep.headers = {{"Content-Type", "application/json"}};
    rep.body = R"({"packages":{"acme/lib":{"1.0":{"dist":{"url":"https://github.com/acme/lib/archive/1.0.zip"}}}}})";
    return rep;
  });
  std::string remote = "http://127.0.0.1:" + std::to_string(up.port());
  Generation gen(load("virtual_registry:\n  registries:\n"
                      "    - name: phpa\n      remotes: [{url: '" + remote + "'}]\n"
                      "    - name: phpb\n      remotes: [{url: '" + remote + "'}]\n"));
  const std::string path = "/p/acme/lib$0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.json";
  struct Case {
    const char* host;
    const char* link_base;
  } cases[] = {
      // A crafted Host first: its links must reach no one else.
      {"phpa.attacker.example", "http://phpa.attacker.example/redirectz"},
      {"phpa", "http://phpa/redirectz"},
      {"phpb", "http://phpb/redirectz"},
  };
  for (const auto& c : cases) {
    auto r = gen.get(path, {{"Host", c.host}, {"User-Agent", "Composer/2.7.1"}});
    ASSERT_EQ(r.status, 200) << c.host << " " << body(r);
    EXPECT_THAT(body(r), HasSubstr(std::string("\"url\": \"") + c.link_base)) << c.host << ": " << body(r);
    if (std::string(c.host) != "phpa.attacker.example") {
      EXPECT_THAT(body(r), Not(HasSubstr("attacker"))) << c.host;
    }
  }
  // The same client again is served from the cache.
  size_t fetched = up.seen().size();
  auto again = gen.get(path, {{"Host", "phpa"}, {"User-Agent", "Composer/2.7.1"}});
  EXPECT_THAT(body(again), HasSubstr("\"url\": \"http://phpa/redirectz"));
  EXPECT_EQ(up.seen().size(), fetched);
}

TEST(RunIsolationTest, WrappedLinksReachOnlyTheRemotesOnLoopback) {
  Upstream up([](const SeenRequest& r) {
    Reply rep;
    rep.headers = {{"Content-Type", "application/octet-stream"}};
    rep.body = "file " + r.target;
    return rep;
  });
  std::string port = std::to_string(up.port());
  // "localhost" is a known host, but on loopback only the remote's own
  // host and port are ever reached.
  Generation gen(load("virtual_registry:\n  redirects:\n    extra_known_hosts: [localhost]\n  registries:\n"
                      "    - name: files\n      default: true\n      remotes: [{url: 'http://127.0.0.1:" + port + "'}]\n"));
  struct Case {
    std::string url;
    bool reached;
  } cases[] = {
      {"/redirectz/http/127.0.0.1:" + port + "/own/file.bin", true},
      {"/redirectz/http/localhost:" + port + "/foreign/file.bin", false},
      // An unsigned claim changes nothing, whatever its word.
      {"/redirectz;auth=none/http/localhost:" + port + "/claim-none/file.bin", false},
      {"/redirectz;auth=preflight/http/localhost:" + port + "/claim-preflight/file.bin", false},
      {"/redirectz/http/127.0.0.2:" + port + "/other-address/file.bin", false},
  };
  for (const auto& c : cases) {
    auto r = gen.get(c.url, {{"Host", "files"}, {"Authorization", "Bearer client-secret"}});
    std::string file = c.url.substr(c.url.find(port) + port.size());
    bool reached = false;
    for (const auto& s : up.seen()) {
      if (s.target != file) continue;
      reached = true;
      // The client's credential is for the registry's own remote.
      EXPECT_EQ(s.headers.count("authorization"), 1u) << c.url;
    }
    EXPECT_EQ(reached, c.reached) << c.url << " " << r.status << " " << body(r);
    if (!c.reached) EXPECT_EQ(r.status, 403) << c.url;
  }
}

// The signature of a link's matrix parameters (and of its target, when
// target is given), as the programs compute it.
std::string sign(const std::string& hex_key, const std::string& text) {
  std::string key;
  for (size_t i = 0; i + 1 < hex_key.size(); i += 2) {
    key.push_back(static_cast<char>(std::stoi(hex_key.substr(i, 2), nullptr, 16)));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, mac, 16);
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// With signing on, a signature over the parameters alone holds for the
// registry's own targets; one over the parameters and the target holds for
// that target only. Neither opens an internal address that is no remote.
TEST(RunIsolationTest, SignedLinksHoldForTheTargetsTheyCover) {
  Upstream up([](const SeenRequest& r) { return Reply{200, {}, "file " + r.target}; });
  std::string port = std::to_string(up.port());
  const std::string key = "00112233445566778899aabbccddeeff";
  ASSERT_EQ(::setenv("HB_ISOLATION_TEST_KEY", key.c_str(), 1), 0);
  Generation gen(load("virtual_registry:\n  redirects:\n    extra_known_hosts: [localhost]\n"
                      "    signing: {enabled: true, key_env: HB_ISOLATION_TEST_KEY}\n  registries:\n"
                      "    - name: files\n      default: true\n      remotes: [{url: 'http://127.0.0.1:" + port + "'}]\n"));
  const std::string own = "/http/127.0.0.1:" + port;
  const std::string foreign = "/http/localhost:" + port;
  struct Case {
    std::string url, file;
    bool reached;
  } cases[] = {
      {"/redirectz;ptype=generic;sig=" + sign(key, ";ptype=generic") + own + "/params.bin", "/params.bin", true},
      {"/redirectz;ptype=generic;sig=" + sign(key, ";ptype=generic" + own + "/target.bin") + own + "/target.bin",
       "/target.bin", true},
      // The target's signature does not carry over to another path.
      {"/redirectz;ptype=generic;sig=" + sign(key, ";ptype=generic" + own + "/target.bin") + own + "/moved.bin",
       "/moved.bin", false},
      {"/redirectz;auth=preflight;sig=" + sign(key, ";auth=preflight") + foreign + "/preflight.bin", "/preflight.bin",
       false},
      {"/redirectz;ptype=generic;sig=" + sign(key, ";ptype=generic" + foreign + "/covered.bin") + foreign +
           "/covered.bin",
       "/covered.bin", false},
      {"/redirectz;auth=preflight;sig=AAAAAAAAAAAAAAAAAAAAAA" + own + "/forged.bin", "/forged.bin", false},
  };
  for (const auto& c : cases) {
    auto r = gen.get(c.url, {{"Host", "files"}, {"Authorization", "Bearer client-secret"}});
    bool reached = false;
    for (const auto& s : up.seen()) reached = reached || s.target == c.file;
    EXPECT_EQ(reached, c.reached) << c.url << " " << r.status << " " << body(r);
    if (!c.reached) EXPECT_EQ(r.status, 403) << c.url;
  }
  ::unsetenv("HB_ISOLATION_TEST_KEY");
}

// The root program picks the registry by the package type it computes and
// the registry then classifies the request itself: for these paths both
// have to reach the same type, so each request lands on the origin of the
// registry that serves its type.
TEST(RunIsolationTest, RootRoutesEachPathToTheRegistryOfItsType) {
  Upstream images([](const SeenRequest&) { return Reply{200, {}, "images"}; });
  Upstream packages([](const SeenRequest&) { return Reply{200, {}, "packages"}; });
  Upstream rest([](const SeenRequest&) { return Reply{200, {}, "rest"}; });
  auto url = [](const Upstream& u) { return "http://127.0.0.1:" + std::to_string(u.port()); };
  Generation gen(load("virtual_registry:\n  registries:\n"
                      "    - name: images\n      routes: [{ecosystems: [oci]}]\n      remotes: [{url: '" +
                      url(images) + "'}]\n"
                      "    - name: packages\n      routes: [{ecosystems: [npm, pypi, go]}]\n      remotes: [{url: '" +
                      url(packages) + "'}]\n"
                      "    - name: rest\n      default: true\n      remotes: [{url: '" + url(rest) + "'}]\n"));
  struct Case {
    const char* path;
    const char* registry;
  } cases[] = {
      {"/team/v2/alpine/tags/list", "images"},
      {"/v2/library/alpine/tags/list", "images"},
      {"/mirror/npm/left-pad", "packages"},
      {"/api/pypi/remote/simple/requests/", "packages"},
      {"/golang.org/x/text/@v/list", "packages"},
      {"/nothing/known/here", "rest"},
  };
  for (const auto& c : cases) {
    auto r = gen.get(c.path, {{"Host", "cache.example"}});
    EXPECT_EQ(body(r), c.registry) << c.path << " (status " << r.status << ")";
  }
}

// An outside proxy's /package-reroute names the upstream URL; the root
// finds the registry by the URL's host. An IPv6 host comes with brackets,
// the registries' host lists hold it without.
TEST(RunIsolationTest, PackageRerouteFindsIPv6Remotes) {
  Upstream v4([](const SeenRequest& r) { return Reply{200, {}, "v4 " + r.target}; });
  std::string port = std::to_string(v4.port());
  Generation gen(load("virtual_registry:\n  package_reroute: {enabled: true}\n  registries:\n"
                      "    - name: six\n      remotes: [{url: 'http://[::1]:" + port + "'}]\n"
                      "    - name: four\n      remotes: [{url: 'http://127.0.0.1:" + port + "'}]\n"));
  auto four = gen.get("/package-reroute?url=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fa%2Ffile.tgz", {{"Host", "cache"}});
  EXPECT_EQ(body(four), "v4 /a/file.tgz");
  // The IPv6 registry takes the request (its fetch may fail: nothing
  // listens on [::1] here); the root no longer answers 404 for it.
  auto six = gen.get("/package-reroute?url=http%3A%2F%2F%5B%3A%3A1%5D%3A" + port + "%2Fa%2Ffile.tgz", {{"Host", "cache"}});
  EXPECT_NE(six.status, 404) << body(six);
  EXPECT_NE(six.status, 403) << body(six);
  auto other = gen.get("/package-reroute?url=http%3A%2F%2F%5B%3A%3A2%5D%3A" + port + "%2Fa", {{"Host", "cache"}});
  EXPECT_EQ(other.status, 404);
}

}  // namespace
}  // namespace harbell::bcl
