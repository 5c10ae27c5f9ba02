/*
 * Runs the upstream transport against loopback peers that stall, reset, read slowly, redirect,
 * upgrade or speak TLS, and checks which waits end an exchange, with which error, and whether a
 * warning is logged. Tests build the transport from one set of short limits, and the peers' sleeps
 * lie on a chosen side of those limits, so the two must be changed together. A test usually sends
 * a request through round_trip, drains the body with read_body, and compares the elapsed time with
 * a bound between the expected limit and the peer's own delay. The first test needs no peer: it
 * covers parsing and defaults alone.
 */
#include "sentrel/firewall/handler/upstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

#include "base/http/raw_peer.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {
namespace {

using namespace std::chrono_literals;
using http::testing::RawPeer;
namespace ht = http::testing;

// Collects what the transport logs. The handler is declared before the logger because members are
// initialised in declaration order and the logger is built from it.
struct Captured {
  std::shared_ptr<log::CaptureHandler> handler = std::make_shared<log::CaptureHandler>();
  log::Logger logger{handler};
  std::vector<log::CaptureHandler::Entry> warnings() const {
    std::vector<log::CaptureHandler::Entry> out;
    for (auto& e : handler->entries()) {
      // Entries of other levels are left out, so a test can demand an exact number of warnings
      // whatever else is logged.
      if (e.level == log::Level::kWarn) out.push_back(e);
    }
    return out;
  }
};

// A request body of n bytes made up as it is read, so a 64 MiB upload needs no buffer of that
// size. A request holds only a pointer to it, so it must outlive the exchange.
class Pattern : public http::BodyReader {
 public:
  explicit Pattern(int64_t n) : left_(n) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Once left_ has reached 0 this gives 0, which marks the end of the body.
    auto k = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(buf, 'p', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

// The parsed URL is dereferenced unchecked, so callers must pass one that parses.
http::ClientRequest request(const std::string& url, std::string method = "GET") {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = *http::parse_url(url);
  return r;
}

// The peers below are timed around these values: a wait meant to fail lasts well over 300ms, one
// meant to pass stays well under it or falls where no limit runs.
upstreamTimeouts short_timeouts() {
  return upstreamTimeouts{.connect = 1s, .responseHeader = 300ms, .bodyIdle = 300ms};
}

// Reads the whole body, pausing between reads; returns the bytes and the
// first error.
std::pair<std::string, std::optional<Error>> read_body(http::ResponseBody& b, std::chrono::milliseconds pause = 0ms) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = b.read(buf, sizeof buf);
    // What arrived before the failure is returned beside it, so a test can check that the data
    // ahead of a stall was delivered.
    if (!n) return {got, n.error()};
    if (*n == 0) return {got, std::nullopt};
    got.append(buf, *n);
    // The pause falls between two reads, when nothing is waiting for the upstream.
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

// Each field is defaulted on its own: with only connect set to 10s, the other two still become
// 60s.
TEST(UpstreamTimeouts, DefaultsFillOnlyZeroFields) {
  struct Case {
    upstreamTimeouts in, want;
  } cases[] = {
      {{}, {30s, 60s, 60s}},
      {{10s, 0s, 0s}, {10s, 60s, 60s}},
      {{1s, 2s, 3s}, {1s, 2s, 3s}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.orDefaults(), c.want);

  UpstreamConfig cfg;
  cfg.ConnectTimeout = "1m30s";
  auto t = parseUpstreamTimeouts(cfg);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->connect, 90s);
  // Parsing leaves an absent text at zero and does not apply the 60s default; that is the separate
  // step of orDefaults.
  EXPECT_EQ(t->bodyIdle, 0s);
  // The connect text is still valid here, so the error has to name the one key that is malformed.
  cfg.BodyIdleTimeout = "soon";
  auto bad = parseUpstreamTimeouts(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "upstream.body_idle_timeout: invalid duration \"soon\"");
}

// The peer promises 100 bytes, sends 10 and goes silent with the connection open, so only the idle
// limit can end the read early.
TEST(UpstreamTransport, StalledBodyEndsTheRequestWithOneWarning) {
  RawPeer stalls([](int fd) {
    ht::read_head(fd);
    ht::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    // Has to outlast the 1200ms bound below, or a read ended by the peer closing could pass for
    // one ended after 300ms.
    std::this_thread::sleep_for(1500ms);
    return true;
  });
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);
  auto req = request(stalls.url("/pkg/-/pkg-1.0.tgz?token=secret"));
  auto resp = t->round_trip(req);
  ASSERT_TRUE(resp) << resp.error().message();
  // Started once the headers are in, so it measures the body wait alone.
  auto start = std::chrono::steady_clock::now();
  auto [got, err] = read_body(*resp->body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(got, "first part");
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(*err, errUpstreamStalled));
  EXPECT_EQ(err->message(), "upstream response body stalled for 300ms");
  auto w = log.warnings();
  // The body is read until it fails, and that whole sequence may log the stall just once.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "upstream response body stalled, ending the request");
  // The URL as logs show every URL: the token's value is not among it.
  EXPECT_EQ(w[0].attr("url").rfind(stalls.url("/pkg/-/pkg-1.0.tgz"), 0), 0u) << w[0].attr("url");
  EXPECT_EQ(w[0].attr("url").find("secret"), std::string::npos) << w[0].attr("url");
  EXPECT_EQ(w[0].attr("body_idle_timeout"), "300ms");

  // The message writes the configured time-out in its unit form.
  http::TransportOptions o;
  o.read_idle_timeout = 300ms;
  // The inner transport ends the read after 300ms while the wrapper is told 60s. The expected text
  // "1m0s" shows that the wrapper words the message from its own value, and the test need not wait
  // a minute.
  bodyIdleTransport minute(std::make_shared<http::Transport>(o), 60s, log.logger);
  auto req2 = request(stalls.url("/again"));
  auto resp2 = minute.round_trip(req2);
  ASSERT_TRUE(resp2);
  auto [got2, err2] = read_body(*resp2->body);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "upstream response body stalled for 1m0s");
}

// The idle limit covers a read that is waiting, not the reader's own pauses, and a broken
// connection must keep its own error.
TEST(UpstreamTransport, TimeBetweenReadsDoesNotCountAndAResetIsNoStall) {
  RawPeer quick([](int fd) {
    ht::read_head(fd);
    ht::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + std::string(12000, 'q'));
    // Keeps the connection open while the client reads: 12000 bytes through a 4096 byte buffer
    // take at least three reads, so the pauses alone add up to 1200ms.
    std::this_thread::sleep_for(2500ms);
    return true;
  });
  RawPeer resets([](int fd) {
    ht::read_head(fd);
    ht::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'r'));
    // Gives the response head time to arrive before the reset, yet stays far below the 300ms idle
    // limit, so the failure cannot be a time-out.
    std::this_thread::sleep_for(50ms);
    ht::reset_close(fd);
    return false;
  });
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);
  auto req = request(quick.url());
  auto resp = t->round_trip(req);
  ASSERT_TRUE(resp);
  // Three reads of 4 KiB with pauses longer than the idle time-out.
  auto [got, err] = read_body(*resp->body, 400ms);
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(got.size(), 12000u);

  auto req2 = request(resets.url());
  auto resp2 = t->round_trip(req2);
  ASSERT_TRUE(resp2);
  auto [got2, err2] = read_body(*resp2->body);
  ASSERT_TRUE(err2);
  EXPECT_FALSE(is(*err2, errUpstreamStalled)) << err2->message();
  // The log is shared by both exchanges, so this covers the slow reader as well as the reset.
  EXPECT_TRUE(log.warnings().empty());
}

TEST(UpstreamTransport, UploadsEndOnlyWhenTheUpstreamStopsReading) {
  // Declared before the peer whose handler refers to it, so it is destroyed after that peer.
  std::atomic<bool> release{false};
  RawPeer deaf([&](int fd) {
    ht::read_head(fd);
    while (!release) std::this_thread::sleep_for(20ms);
    return true;
  }, 4096);
  // Takes 16 MB, the first 12 MB in slices with pauses shorter than the
  // idle time-out (together longer than any one limit), the rest at once
  // (so what the sockets buffer drains quickly), then answers: neither the
  // slow upload nor the header wait fails it.
  RawPeer steady([](int fd) {
    ht::read_head(fd);
    int64_t got = 0;
    char buf[16384];
    // Up to 12 MB a read takes at most 16384 bytes and is followed by a 1ms pause. That makes at
    // least 732 pauses, so the upload lasts over 700ms although each single wait is far shorter
    // than 300ms.
    while (got < 16'000'000) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A closed or failed connection ends the handler without an answer, which the client then
      // sees as a failed exchange.
      if (n <= 0) return true;
      got += n;
      if (got < 12'000'000) std::this_thread::sleep_for(1ms);
    }
    ht::send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\ndone");
    return true;
  }, 4096);
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);

  // Far more than the sockets are expected to buffer, so writing must block once the peer stops
  // reading.
  Pattern big(64 << 20);
  auto req = request(deaf.url("/upload"), "PUT");
  req.body = &big;
  req.content_length = 64 << 20;
  auto resp = t->round_trip(req);
  // Set before the assertions: a failing ASSERT leaves the test at once, and the peer's loop ends
  // on nothing but this flag.
  release = true;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), errUpstreamNotReading));
  // Only the start is compared because the port numbers that follow differ from run to run. The
  // wrapper's own text comes first and the underlying write error is kept behind it.
  EXPECT_EQ(resp.error().message().rfind("upstream stopped reading for 300ms: write tcp 127.0.0.1:", 0), 0u)
      << resp.error().message();
  EXPECT_NE(resp.error().message().find("i/o timeout"), std::string::npos);

  Pattern body(16'000'000);
  auto req2 = request(steady.url("/upload"), "PUT");
  req2.body = &body;
  // Must match the count the steady peer waits for; with fewer bytes it would go on receiving and
  // never answer.
  req2.content_length = 16'000'000;
  auto start = std::chrono::steady_clock::now();
  auto resp2 = t->round_trip(req2);
  ASSERT_TRUE(resp2) << resp2.error().message();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 400ms);  // longer than any one limit
  EXPECT_EQ(resp2->status, 201);
  EXPECT_EQ(read_body(*resp2->body).first, "done");
}

// The peer answers after 1000ms against a header limit of 300ms. The 900ms bound proves that the
// exchange ended before any answer was sent.
TEST(UpstreamTransport, SlowHeadersFailTheExchange) {
  RawPeer slow([](int fd) {
    ht::read_head(fd);
    std::this_thread::sleep_for(1000ms);
    ht::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    return true;
  });
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);
  auto req = request(slow.url());
  auto start = std::chrono::steady_clock::now();
  auto resp = t->round_trip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), http::kHeaderTimeout)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(UpstreamTransport, PassesEncodedBodiesAsTheyAreAndReusesConnections) {
  // Guards the two collections below, which the server's handler fills while the test runs.
  std::mutex mu;
  std::vector<std::string> accept_encodings;
  std::set<std::string> peers;
  // The length is given because the data contains zero bytes, at the first of which a plain C
  // string would end.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);
  http::Server upstream([&](http::Request& r, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      // The marker tells a missing header from an empty one: the transport must not add an
      // Accept-Encoding of its own.
      accept_encodings.push_back(r.headers.has("Accept-Encoding") ? r.headers.get("Accept-Encoding") : "<none>");
      // Each new connection comes from another client port, so the number of distinct addresses
      // counts the connections.
      peers.insert(r.remote_address);
    }
    w.headers().set("Content-Encoding", "gzip");
    w.headers().set("Content-Type", "application/json");
    (void)w.write(gz);
  });
  ASSERT_TRUE(upstream.listen("127.0.0.1:0"));
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);
  for (int i = 0; i < 3; ++i) {
    auto req = request("http://127.0.0.1:" + std::to_string(upstream.port()) + "/manifest");
    auto resp = t->round_trip(req);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->headers.get("Content-Encoding"), "gzip");
    // Reading to the end matters beyond the comparison: a connection can be used again only once
    // its response is fully consumed.
    EXPECT_EQ(read_body(*resp->body).first, gz);
  }
  EXPECT_EQ(accept_encodings, (std::vector<std::string>{"<none>", "<none>", "<none>"}));
  EXPECT_EQ(peers.size(), 1u);

  // A body closed before its end takes its connection with it.
  auto req = request("http://127.0.0.1:" + std::to_string(upstream.port()) + "/manifest");
  auto resp = t->round_trip(req);
  ASSERT_TRUE(resp);
  char one;
  ASSERT_TRUE(resp->body->read(&one, 1));
  resp->body->close();
  auto again = request("http://127.0.0.1:" + std::to_string(upstream.port()) + "/manifest");
  auto resp2 = t->round_trip(again);
  ASSERT_TRUE(resp2);
  EXPECT_EQ(read_body(*resp2->body).first, gz);
  // The request closed after one byte still used the first connection; only the one after it had
  // to open a second.
  EXPECT_EQ(peers.size(), 2u);
}

TEST(UpstreamTransport, RedirectsGoBackToTheClientWithTheCredentialsStayingHere) {
  std::atomic<int> elsewhere_hits{0};
  // Stands in for the redirect target and counts requests; a transport that followed the 302 would
  // show up here.
  http::Server elsewhere([&](http::Request&, http::ResponseWriter& w) {
    ++elsewhere_hits;
    (void)w.write("stolen");
  });
  // Has to listen before the upstream is asked, because the Location header is built from its
  // port.
  ASSERT_TRUE(elsewhere.listen("127.0.0.1:0"));
  http::Server upstream([&](http::Request&, http::ResponseWriter& w) {
    w.headers().set("Location", "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/x");
    w.write_header(302);
  });
  ASSERT_TRUE(upstream.listen("127.0.0.1:0"));
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);
  auto req = request("http://127.0.0.1:" + std::to_string(upstream.port()) + "/pkg");
  req.headers.set("Authorization", "Bearer configured");
  auto resp = t->round_trip(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  read_body(*resp->body);
  EXPECT_EQ(elsewhere_hits, 0);
}

// After a 101 the body is a raw two-way stream that may rightly be quiet, so the 300ms idle limit
// must no longer apply.
TEST(UpstreamTransport, SwitchedProtocolsHaveNoIdleLimit) {
  RawPeer upgrades([](int fd) {
    ht::read_head(fd);
    ht::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\nhello");
    // More than twice the idle limit; were it still in force, the read would fail after "hello".
    std::this_thread::sleep_for(700ms);
    ht::send_all(fd, " world");
    return true;
  });
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger);
  auto req = request(upgrades.url());
  req.headers.set("Connection", "Upgrade");
  req.headers.set("Upgrade", "test");
  auto resp = t->round_trip(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 101);
  auto [got, err] = read_body(*resp->body);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(log.warnings().empty());
}

// A self-signed certificate for 127.0.0.1, written to a PEM file the
// transport trusts, and a TLS peer that would take HTTP/2 if offered.
struct TlsPeer {
  // Owned by this object and released in its destructor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  std::string ca_file;
  // Guards offered and requests, which the peer's handler writes and the test reads.
  std::mutex mu;
  std::vector<std::string> offered;  // ALPN protocols each client offered
  std::vector<std::string> requests;
  std::unique_ptr<RawPeer> peer;

  // The peer is created last because its handler uses the finished context.
  TlsPeer() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same, so the certificate is its own authority and its file can be
    // handed over as the trusted one.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // A host given as an IP address is matched against an entry of this kind, so the common name
    // alone would not do.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers every field set above; a later change would
    // make it invalid.
    X509_sign(cert, key, EVP_sha256());
    // The process id keeps test processes running side by side apart. Within one process only one
    // such peer may exist at a time.
    ca_file = (std::filesystem::temp_directory_path() / ("h6-tls-" + std::to_string(::getpid()) + ".pem")).string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);

    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // OpenSSL calls this only for a client that sends an ALPN list, so offered stays empty for one
    // that sends none.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void* arg) -> int {
          auto* self = static_cast<TlsPeer*>(arg);
          std::string list;
          // Each name in the list follows a byte holding its length. For 2 "h2" 8 "http/1.1" the
          // index goes 0, 3, 12 and the text becomes "h2,http/1.1,".
          for (unsigned int i = 0; i < inlen; i += 1 + in[i]) list += std::string(reinterpret_cast<const char*>(in + i + 1), in[i]) + ",";
          {
            std::lock_guard lock(self->mu);
            self->offered.push_back(list);
          }
          for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
            // The answer may point into the client's own list, so nothing is copied.
            if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          }
          // Goes on with the handshake without a chosen protocol instead of failing it.
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    peer = std::make_unique<RawPeer>([this](int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A client that breaks off the handshake, such as the one refusing the certificate, leaves
      // no request behind.
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lock(mu);
          requests.push_back(got);
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      // Frees the TLS state only; SSL_set_fd does not hand over the descriptor.
      SSL_free(ssl);
      return true;
    });
  }
  ~TlsPeer() {
    // The peer goes first because its handler uses the context, the mutex and both lists.
    peer.reset();
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    std::filesystem::remove(ca_file);
  }
};

TEST(UpstreamTransport, SpeaksHttp11OverTlsAndBoundsTheHandshake) {
  TlsPeer tls;
  Captured log;
  auto t = newUpstreamTransport(short_timeouts(), log.logger, tls.ca_file);
  auto req = request("https://127.0.0.1:" + std::to_string(tls.peer->port()) + "/simple/requests/");
  auto resp = t->round_trip(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(read_body(*resp->body).first, "hello");
  {
    std::lock_guard lock(tls.mu);
    ASSERT_EQ(tls.requests.size(), 1u);
    EXPECT_EQ(tls.requests[0].rfind("GET /simple/requests/ HTTP/1.1\r\n", 0), 0u);
    // No protocol was offered at all, so the peer could not pick h2.
    for (const auto& o : tls.offered) EXPECT_EQ(o.find("h2"), std::string::npos) << o;
  }

  // Without the certificate's authority the peer is not trusted.
  auto untrusting = newUpstreamTransport(short_timeouts(), log.logger);
  auto req2 = request("https://127.0.0.1:" + std::to_string(tls.peer->port()) + "/");
  auto refused = untrusting->round_trip(req2);
  ASSERT_FALSE(refused);
  // The refusal must come from the handshake itself, before any request is sent.
  EXPECT_NE(refused.error().message().find("tls: handshake"), std::string::npos) << refused.error().message();

  // A peer that accepts and never speaks TLS ends the exchange on the
  // connect time-out.
  RawPeer mute([](int fd) {
    std::this_thread::sleep_for(1500ms);
    return true;
  });
  auto req3 = request("https://127.0.0.1:" + std::to_string(mute.port()) + "/");
  auto start = std::chrono::steady_clock::now();
  auto hung = t->round_trip(req3);
  ASSERT_FALSE(hung);
  // The TCP connection did succeed, so this shows that the handshake counts towards the connect
  // limit.
  EXPECT_TRUE(is(hung.error(), http::kConnectTimeout)) << hung.error().message();
  EXPECT_EQ(hung.error().message(), "net/http: TLS handshake timeout");
  // Lies between the 1s connect limit and the 1500ms after which the peer gives up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

}  // namespace
}  // namespace harbell::sentrel::firewall
