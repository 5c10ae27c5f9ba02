/*
 * Checks origin comparison, header stripping, the transport override and redirect following. The
 * pure functions are tested on tables of URLs. Do runs against two kinds of far end: a Python
 * server in a child process, which echoes what really arrived over the network, and in-memory
 * transports, which need no network and can play https hosts. The server's script is found by a
 * relative path, so the tests depend on the working directory.
 */
#include "sentrel/upstreamhttp/upstreamhttp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

// Handed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace harbell::sentrel::upstreamhttp {
namespace {

// The Python server on two loopback ports; it stops when its stdin closes.
class Peer {
 public:
  // Blocks until the child has printed its two port numbers or closed its output. When a step
  // fails the ports stay or become 0, which ok() reports as false.
  Peer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the write end of its own stdin, or it would never see end of file
    // when the destructor closes the parent's end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {"python3", "testdata/redirect_server.py", nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With the parent's copy of the write end closed, a child that dies early, or never started,
    // gives fscanf an end of file instead of an endless wait.
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f != nullptr && std::fscanf(f, "%d %d", &a_, &b_) != 2) a_ = b_ = 0;
    if (f != nullptr) std::fclose(f);
  }
  ~Peer() {
    // Closing comes before waiting: the child exits on end of file, so waitpid first would hang.
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return a_ > 0 && b_ > 0; }
  std::string a(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(a_) + std::string(path); }
  std::string b(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(b_) + std::string(path); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int a_ = 0, b_ = 0;
};

// Builds a server URL that answers with a redirect to the given target. Everything but letters,
// digits, '-', '.' and '_' is percent-encoded ("/" becomes "%2F"), so a target with its own query
// stays one parameter value and redirects can be nested inside one another.
std::string redirect_to(const std::string& from_base, const std::string& to, int code = 302) {
  std::string enc;
  for (char c : to) {
    if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      enc.push_back(c);
    } else {
      // Holds '%', two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      enc += buf;
    }
  }
  return from_base + "/redirect?code=" + std::to_string(code) + "&to=" + enc;
}

// The ftp row has no known default port, so its origin ends in a bare colon; the IPv6 row shows
// that the brackets stay part of the host.
TEST(OriginTest, NormalisesSchemeHostAndPort) {
  struct Case {
    std::string url, origin;
  };
  const std::vector<Case> cases = {
      {"http://Example.COM/a", "http://example.com:80"},
      {"http://example.com:80/a", "http://example.com:80"},
      {"HTTPS://example.com/a?b", "https://example.com:443"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"ftp://example.com/x", "ftp://example.com:"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(Origin(c.url), c.origin) << c.url;
}

TEST(KeepCredentialsOnOriginTest, DropsFirstRequestHeadersOffOrigin) {
  HttpRequest first{.url = "http://example.com:80/a", .headers = {{"Authorization", "Bearer t"}, {"X-Api-Key", "k"}}};
  struct Case {
    std::string url;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"http://example.com/b", true},    // explicit port 80 is the same origin
      {"http://EXAMPLE.com/b", true},    // letter case of the host does not count
      {"https://example.com/b", false},  // scheme change
      {"http://example.com:8080/b", false},
      {"http://other.example/b", false},
  };
  for (const auto& c : cases) {
    HttpRequest next = first;
    next.url = c.url;
    // Not among the first request's headers, so it must survive in every case: 3 headers remain
    // when the credentials are kept, 1 when both are dropped.
    next.headers.push_back({"Referer", "added for the redirect"});
    ASSERT_TRUE(KeepCredentialsOnOrigin(next, {first}));
    EXPECT_EQ(next.headers.size(), c.kept ? 3u : 1u) << c.url;
    EXPECT_EQ(next.headers.back().name, "Referer");
  }
  // Same origin throughout, so the length of via alone causes the refusal.
  std::vector<HttpRequest> ten(10, first);
  HttpRequest next = first;
  auto st = KeepCredentialsOnOrigin(next, ten);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stopped after 10 redirects");
}

// Each transport answers with a status of its own, so the status tells which one Do used.
TEST(SetTest, RestoreOnlyRemovesItsOwnOverride) {
  struct Fixed : HttpClient {
    int status;
    explicit Fixed(int s) : status(s) {}
    Result<HttpResponse> send(const HttpRequest&, std::stop_token) override { return HttpResponse{.status = status}; }
  };
  auto own = std::make_shared<Fixed>(200);
  Client client{.transport = own};
  EXPECT_EQ(Do(client, {.url = "http://unused.invalid/"})->status, 200);  // no override: the client's own
  auto restore1 = Set(std::make_shared<Fixed>(201));
  auto restore2 = Set(std::make_shared<Fixed>(202));
  EXPECT_EQ(Do(client, {.url = "http://unused.invalid/"})->status, 202);
  // The second override is installed by now, so the first remover finds a pointer that is not its
  // own and leaves it there.
  restore1();
  EXPECT_EQ(Do(client, {.url = "http://unused.invalid/"})->status, 202);
  // Removing the second override clears the slot rather than bringing back the first, so the
  // client's own transport answers again.
  restore2();
  EXPECT_EQ(Do(client, {.url = "http://unused.invalid/"})->status, 200);
  EXPECT_EQ(client.transport, own);
}

TEST(DoTest, RedirectsKeepCredentialsOnTheirOrigin) {
  Peer peer;
  // A machine without python3 skips the test, but with CI set it fails, so that the coverage
  // cannot vanish unnoticed there.
  if (!peer.ok()) {
    if (std::getenv("CI") != nullptr) FAIL() << "python3 redirect server did not start";
    GTEST_SKIP() << "python3 redirect server did not start";
  }
  Client client{.check_redirect = KeepCredentialsOnOrigin};
  std::vector<HttpHeader> creds = {{"Authorization", "Bearer secret"}, {"X-Registry-Token", "tok"}};

  // Same origin: the credentials arrive.
  auto r = Do(client, {.url = redirect_to(peer.a(""), peer.a("/echo")), .headers = creds, .use_proxy = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->body.find("authorization: Bearer secret"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("x-registry-token: tok"), std::string::npos);

  // Another origin (another port): none of the first request's headers go.
  r = Do(client, {.url = redirect_to(peer.a(""), peer.b("/echo")), .headers = creds, .use_proxy = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.find("secret"), std::string::npos) << r->body;
  // "tok" also occurs in the header name x-registry-token, so this rules out the name as well as
  // the value.
  EXPECT_EQ(r->body.find("tok"), std::string::npos) << r->body;

  // Out and back: only the first origin counts, so they come back.
  std::string back = redirect_to(peer.b(""), peer.a("/echo"));
  // Three requests: a, b, then a again. Do rebuilds each one from the first request's headers, so
  // what was stripped for b is present again for the last hop.
  r = Do(client, {.url = redirect_to(peer.a(""), back), .headers = creds, .use_proxy = false});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("authorization: Bearer secret"), std::string::npos) << r->body;

  // A relative Location resolves against the answering URL.
  r = Do(client, {.url = peer.b("/redirect?to=/echo"), .headers = creds, .use_proxy = false});
  // The echo is on b's port, the same origin as the first request, so the token's arrival also
  // shows that host and port were taken from the answering URL.
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("x-registry-token: tok"), std::string::npos);

  // 303 turns a POST into a GET without body; 307 repeats both.
  r = Do(client, {.method = "POST", .url = redirect_to(peer.a(""), peer.a("/echo"), 303), .body = "payload",
                  .use_proxy = false});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("method: GET"), std::string::npos) << r->body;
  r = Do(client, {.method = "POST", .url = redirect_to(peer.a(""), peer.a("/echo"), 307), .body = "payload",
                  .use_proxy = false});
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("method: POST"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("body: payload"), std::string::npos);

  // A chain longer than ten stops, and the eleventh request is never sent.
  std::string url = peer.a("/echo");
  // Wraps the echo URL in eleven redirects, so reaching it would take twelve requests; each pass
  // encodes the previous URL once more.
  for (int i = 0; i < 11; ++i) url = redirect_to(peer.a(""), url);
  r = Do(client, {.url = url, .use_proxy = false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped after 10 redirects"), std::string::npos) << r.error().message();

  // Without a rule of its own the client still keeps Authorization at home.
  r = Do(Client{}, {.url = redirect_to(peer.a(""), "http://localhost:" + peer.b("/echo").substr(17)), .headers = creds,
                    .use_proxy = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.find("secret"), std::string::npos) << r->body;
}

// Answers from a script of redirects and records what each request carried.
class ScriptedTransport : public HttpClient {
 public:
  explicit ScriptedTransport(std::map<std::string, std::string> redirects) : redirects_(std::move(redirects)) {}
  Result<HttpResponse> send(const HttpRequest& req, std::stop_token) override {
    // Recorded before the lookup, so the final request, which gets the 200, is in the list too.
    sent.push_back(req);
    auto it = redirects_.find(req.url);
    // A URL outside the script ends the chain.
    if (it == redirects_.end()) return HttpResponse{.status = 200};
    return HttpResponse{.status = 302, .headers = {{"Location", it->second}}};
  }
  std::vector<HttpRequest> sent;

 private:
  std::map<std::string, std::string> redirects_;
};

// A redirect from https to http would put credentials on the wire in clear,
// on the same host as much as on another.
TEST(DoTest, DefaultRuleDropsCredentialsWhenTheSchemeFallsToHttp) {
  struct Case {
    std::string name, from, to;
    bool kept;
  } cases[] = {
      {"same host, https to http", "https://h.example/a", "http://h.example/b", false},
      {"same host, https to http on its port", "https://h.example:8443/a", "http://h.example:8443/b", false},
      {"same host, https to https", "https://h.example/a", "https://h.example/b", true},
      {"same host, http to http", "http://h.example/a", "http://h.example/b", true},
      {"same host, http to https", "http://h.example/a", "https://h.example/b", true},
      {"another host", "https://h.example/a", "https://other.example/b", false},
  };
  for (const auto& c : cases) {
    // One scripted redirect makes exactly two requests: sent[0] is the original and sent[1] the
    // one the rule has worked on.
    auto t = std::make_shared<ScriptedTransport>(std::map<std::string, std::string>{{c.from, c.to}});
    auto r = Do(Client{.transport = t},
                {.url = c.from, .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"Accept", "x"}}});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_EQ(t->sent.size(), 2u) << c.name;
    const auto& second = t->sent[1];
    auto has = [&](std::string_view name) {
      return std::any_of(second.headers.begin(), second.headers.end(), [&](const HttpHeader& h) { return h.name == name; });
    };
    EXPECT_EQ(has("Authorization"), c.kept) << c.name;
    EXPECT_EQ(has("Cookie"), c.kept) << c.name;
    // Accept is no credential and must arrive in every case, which shows that the rule removes
    // headers by name instead of clearing them all.
    EXPECT_TRUE(has("Accept")) << c.name;
  }
}

}  // namespace
}  // namespace harbell::sentrel::upstreamhttp
