#include "sentrel/firewall/proxy/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "sentrel/firewall/proxy/firewall_test_util.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::loopbackServer;
using testing::proxyHarness;
using testing::testProxyConfig;

// What one webhook target saw.
struct seen {
  std::string method, path;
  http::Headers headers;
};

struct target {
  std::mutex mu;
  std::vector<seen> requests;
  std::function<void(http::Request&, http::ResponseWriter&)> answer = [](http::Request&, http::ResponseWriter& w) {
    w.write_header(204);
  };
  loopbackServer server{[this](http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      requests.push_back({r.method, r.target, r.headers});
    }
    answer(r, w);
  }};
  std::vector<seen> got() {
    std::lock_guard l(mu);
    return requests;
  }
};

proxyHarness withHook(const FirewallWebhookConfig& hook) {
  proxySettings s;
  s.Webhook = hook;
  return proxyHarness(testProxyConfig(), s);
}

TEST(Webhook, SendsTheConfiguredRequest) {
  target t;
  FirewallWebhookConfig hook;
  hook.URL = t.server.url("/purgez?x=1");
  hook.Headers = {{"cache-tags", "resource_manifest, other_tag"}, {"X-PURGE-KEY", "k"}};
  {
    auto h = withHook(hook);
    h.fp->sendWebhook();
    hook.Method = "PURGE";
    h.fp->setSettings([&] {
      proxySettings s;
      s.Webhook = hook;
      return s;
    }());
    h.fp->sendWebhook();
    // Every purge is logged at info with its target, method, tag count and status.
    ASSERT_TRUE(h.logs->has("webhook sent"));
    auto e = h.logs->entries().back();
    EXPECT_EQ(e.level, log::Level::kInfo);
    EXPECT_EQ(e.attr("method"), "PURGE");
    EXPECT_EQ(e.attr("tags"), "2");
    EXPECT_EQ(e.attr("status"), "204");
    EXPECT_EQ(e.attr("url"), webhookURLForLog(hook.URL));
  }
  auto got = t.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[1].method, "PURGE");
  for (const auto& g : got) {
    EXPECT_EQ(g.path, "/purgez?x=1");
    EXPECT_EQ(g.headers.get("Cache-Tags"), "resource_manifest, other_tag");
    EXPECT_EQ(g.headers.get("X-Purge-Key"), "k");
  }

  // Nothing configured: nothing sent.
  auto none = withHook({});
  none.fp->sendWebhook();
  EXPECT_EQ(t.got().size(), 2u);
}

TEST(Webhook, RefusalsAndFailuresAreOnlyLogged) {
  struct {
    int status;
    std::string message;
  } cases[] = {{304, "webhook refused"}, {500, "webhook refused"}, {200, "webhook sent"}, {299, "webhook sent"}};
  for (const auto& c : cases) {
    target t;
    t.answer = [&](http::Request&, http::ResponseWriter& w) {
      w.write_header(c.status);
      if (c.status != 304) (void)w.write("body nobody reads");
    };
    FirewallWebhookConfig hook;
    hook.URL = t.server.url("/");
    auto h = withHook(hook);
    h.fp->sendWebhook();
    EXPECT_TRUE(h.logs->has(c.message)) << c.status;
  }

  // Unreachable, a method that is no token, a URL that does not parse.
  int closedPort = 0;
  {
    loopbackServer gone([](http::Request&, http::ResponseWriter&) {});
    closedPort = gone.port();
  }
  struct {
    std::string url, method, message;
  } failures[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/", "", "could not send the webhook"},
      {"http://127.0.0.1:1/", "BAD METHOD", "could not create the webhook request"},
      {"::not a url::", "", "could not create the webhook request"},
  };
  for (const auto& f : failures) {
    FirewallWebhookConfig hook;
    hook.URL = f.url;
    hook.Method = f.method;
    auto h = withHook(hook);
    auto start = std::chrono::steady_clock::now();
    h.fp->sendWebhook();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
    EXPECT_TRUE(h.logs->has(f.message)) << f.url;
  }
}

TEST(Webhook, HeadersNeverFollowARedirectToAnotherOrigin) {
  target elsewhere, same;
  target first;
  std::string elsewhereURL = elsewhere.server.url("/landed");
  first.answer = [&](http::Request& r, http::ResponseWriter& w) {
    if (r.path == "/hop") {
      w.headers().set("Location", "/stay");
      w.write_header(307);
      return;
    }
    if (r.path == "/stay") {
      w.headers().set("Location", elsewhereURL);
      w.write_header(302);
      return;
    }
    w.write_header(204);
  };
  FirewallWebhookConfig hook;
  hook.URL = first.server.url("/hop");
  hook.Method = "PURGE";
  hook.Headers = {{"X-Purge-Secret", "hunter2"}, {"Authorization", "Bearer t"}};
  auto h = withHook(hook);
  h.fp->sendWebhook();

  auto hops = first.got();
  ASSERT_EQ(hops.size(), 2u);
  // On its own origin the redirect keeps the headers.
  EXPECT_EQ(hops[1].path, "/stay");
  EXPECT_EQ(hops[1].headers.get("X-Purge-Secret"), "hunter2");
  auto landed = elsewhere.got();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].path, "/landed");
  EXPECT_FALSE(landed[0].headers.has("X-Purge-Secret"));
  EXPECT_FALSE(landed[0].headers.has("Authorization"));
  (void)same;
}

TEST(Webhook, LogsShowNoQueryAndNoPassword) {
  int closedPort = 0;
  {
    loopbackServer gone([](http::Request&, http::ResponseWriter&) {});
    closedPort = gone.port();
  }
  FirewallWebhookConfig hook;
  hook.URL = "http://purger:pa55word@127.0.0.1:" + std::to_string(closedPort) + "/purgez?key=s3cret&x=1#frag";
  auto h = withHook(hook);
  h.fp->sendWebhook();
  bool found = false;
  for (const auto& e : h.logs->entries()) {
    EXPECT_EQ(e.line.find("pa55word"), std::string::npos) << e.line;
    EXPECT_EQ(e.line.find("s3cret"), std::string::npos) << e.line;
    if (e.message == "could not send the webhook") {
      found = true;
      EXPECT_EQ(e.attr("url"), "http://purger:xxxxx@127.0.0.1:" + std::to_string(closedPort) + "/purgez");
    }
  }
  EXPECT_TRUE(found);

  struct {
    std::string in, want;
  } cases[] = {
      {"http://a/b?c=d", "http://a/b"},
      {"https://u:p@h:1/x#y", "https://u:xxxxx@h:1/x"},
      {"http://h", "http://h"},
      {"http://u:pa?ss#w@h/x?k=v", "http://u:xxxxx@h/x"},
      {"http://tok@h/p?mail=a@b", "http://xxxxx@h/p"},
      {"https://ghp_0123456789abcdefABCDEF0123456789abcd:x-oauth-basic@h/p", "https://xxxxx:xxxxx@h/p"},
      {"https://TOKEN:@h/p", "https://xxxxx:xxxxx@h/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(webhookURLForLog(c.in), c.want) << c.in;

  // A URL that does not parse is refused with an error that quotes it:
  // neither its password nor its query reaches the log that way either.
  for (std::string url : {"http://purger:pa55word@127.0.0.1:80x/purgez?key=s3cret",
                          "http://purger:pa55word@127.0.0.1:80x/purgez?key=s3cret\x01"}) {
    hook.URL = url;
    auto bad = withHook(hook);
    bad.fp->sendWebhook();
    bool refused = false;
    for (const auto& e : bad.logs->entries()) {
      EXPECT_EQ(e.line.find("pa55word"), std::string::npos) << e.line;
      EXPECT_EQ(e.line.find("s3cret"), std::string::npos) << e.line;
      refused = refused || e.message == "could not create the webhook request";
    }
    EXPECT_TRUE(refused) << url;
  }
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"cache-tags", "Cache-Tags"}, {"X-PURGE-KEY", "X-Purge-Key"}, {"a--b", "A--B"}, {"", ""}}) {
    EXPECT_EQ(canonicalHeaderKey(in), want) << in;
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
