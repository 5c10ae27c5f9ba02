/*
 * Exercises the program runtime end to end: small BCL programs are written to disk, loaded, and
 * sent requests, and the responses are compared with expected values. Where a program fetches, the
 * tests run local HTTP origins whose replies and request counts show whether an answer came from
 * the cache, a retry or another backend. Each test gets a new fixture with its own Runtime and
 * scratch directory, and a program must load before a request can reach it. Tests that load
 * several programs select one with use, while those with a single program send requests straight
 * after load. Within one test the cache is shared between programs, so tests that depend on a
 * first miss use separate URLs.
 */
#include "engine/bclrun/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "engine/bclrun/fetch.h"
#include "engine/bclrun/test_upstream.h"

namespace harbell::bclrun {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::Upstream;

// gtest builds a new fixture object for each test, so loaded programs, labels, parameters and
// cached objects do not carry over from one test to the next.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name together keep test processes that run at the same time out of
    // each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("bclrun_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // gtest calls TearDown before it destroys the fixture, so the files go while rt_ still exists.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens the file with truncation, so a second call with the same name replaces the content; the
  // nodes file test relies on that. The temporary stream closes at the end of its statement, so
  // the text is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Stores the text as name.bcl and loads it under the same name. The scratch directory goes along
  // as the third argument, and files named by include statements are placed there with write. The
  // Status is returned unchecked because some tests expect a refusal.
  Status load(const std::string& name, const std::string& text) {
    return rt_.load(name, write(name + ".bcl", text), dir_.string());
  }
  // Sends one request through the active program and waits for its response. Tests that need a
  // body, a client address or streaming fill in a ClientRequest themselves, since this helper sets
  // none of these.
  ClientResponse get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
    ClientRequest r;
    r.method = method;
    r.url = url;
    r.headers.set("Host", "example.test");
    for (auto& [k, v] : headers) r.headers.set(k, v);
    return rt_.handle(r);
  }
  // A missing header and an empty one both come back as an empty string, so a comparison with ""
  // cannot tell them apart.
  static std::string header(const ClientResponse& r, const std::string& name) {
    const std::string* v = r.headers.get(name);
    return v ? *v : "";
  }

  // Set in SetUp and not in a constructor; load and write must not be called before that.
  std::filesystem::path dir_;
  Runtime rt_;
};

// Puts the version line, the std import and a backend named up in front of rest. The program still
// has to assign bereq.backend itself. The rest may open with further imports, as the cache test
// does with quill.
std::string withBackend(int port, const std::string& rest) {
  return "bcl 4.1;\nimport std;\nbackend up { .host = \"127.0.0.1\"; .port = \"" + std::to_string(port) + "\"; }\n" + rest;
}

// Expressions and statements, each answering through synth with the value
// under test in the reason.
TEST_F(RuntimeTest, ExpressionsEvaluateAsTheDialectSays) {
  // An expression is written as "" + value where the result is not a string, which turns it into
  // text for the synth reason. A duration prints as seconds with three decimals, so 10s + 1m gives
  // 70.000. A failed conversion yields the fallback, so "4x" gives 7. A missing header equals ""
  // and yet does not match ".*". Bytes fb ff split into the six-bit values 62, 63 and 60, which
  // base64url writes as "-_8".
  struct Case {
    std::string expr, want;
  } cases[] = {
      {R"(regsub("a-b-c", "-", "+"))", "a+b-c"},
      {R"(regsuball("a-b-c", "-", "+"))", "a+b+c"},
      {R"(regsub("abc", "x", "y"))", "abc"},
      {R"(regsub("npm.example.test", "^([^.]*)\..*$", "\1"))", "npm"},
      {R"(regsuball("aaa", "", "-"))", "-a-a-a-"},
      {R"("" + (1 + 2 * 3))", "7"},
      {R"("" + (10s + 1m))", "70.000"},
      {R"("" + std.duration("1h", 0s))", "3600.000"},
      {R"("" + std.duration("bad", 5s))", "5.000"},
      {R"("" + std.integer("42", 0))", "42"},
      {R"("" + std.integer("4x", 7))", "7"},
      {R"("" + (std.bytes("10MB", 0B) > 1KB))", "true"},
      {R"("" + ("b" > "a"))", "true"},
      {R"("" + (req.http.Missing == ""))", "true"},
      {R"("" + (req.http.X-Set ~ "(?i)^YES$"))", "true"},
      {R"("" + (req.http.Missing ~ ".*"))", "false"},
      {R"("" + !req.http.Missing)", "true"},
      {R"(std.tolower("MiXeD"))", "mixed"},
      {R"(blob.encode(BASE64, blob.decode(IDENTITY, "user:pass")))", "dXNlcjpwYXNz"},
      {R"(blob.encode(BASE64URLNOPAD, blob.decode(HEX, "fbff")))", "-_8"},
      {R"(crypto.hex_encode(crypto.hash(SHA256, "abc")))", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {R"(crypto.hex_encode(crypto.hmac(SHA256, "key", "The quick brown fox jumps over the lazy dog")))",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      {R"(crypto.hex_encode(crypto.hash(SHA1, "abc")))", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {R"(crypto.hex_encode(crypto.hash(SHA224, "abc")))", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {R"(crypto.hex_encode(crypto.hash(SHA384, "abc")))",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {R"(crypto.hex_encode(crypto.hash(hash = SHA512, s = "abc")))",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {R"(crypto.hex_encode(crypto.hash(MD5, "abc")))", "900150983cd24fb0d6963f7d28e17f72"},
      {R"(crypto.hex_encode(crypto.hash(CRC32, "abc")))", "352441c2"},
      {R"(crypto.hex_encode(crypto.hmac(MD5, "key", "The quick brown fox jumps over the lazy dog")))",
       "80070713463e7749b90c2dc24911e275"},
      {R"(crypto.hex_encode(crypto.hmac(SHA1, "key", "The quick brown fox jumps over the lazy dog")))",
       "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9"},
      {R"(crypto.hex_encode(crypto.hmac(SHA512, "key", "The quick brown fox jumps over the lazy dog")))",
       "b42af09057bac1e2d41708e48a902e09b5ff7f12ab428a4fe86653c73dd248fb82f948a549f7b791a5b41915ee4d1ec3935357e4e2317250d0372afa2ebeeb3a"},
      {R"("" + crypto.constant_time_equal("abc", "abc") + crypto.constant_time_equal("abc", "abd"))", "truefalse"},
      {R"(str.split("a;b;c", 1, separators = ";"))", "b"},
      {R"(str.split("a b c", 2, " "))", "c"},
      {R"(str.split("a,b", 0))", "a"},
      {R"(uri.encode("a b+c&d=e/f~"))", "a%20b%2Bc%26d%3De%2Ff~"},
      {R"(uri.decode("a%20b%2F"))", "a b/"},
      {R"(uri.host("https://[::1]:8443/x"))", "[::1]"},
      {R"(hdrkit.get("Accept, X-Foo", "x-foo"))", "X-Foo"},
      {R"(rules.rewrite("npm.example.test"))", "npm"},
      {R"(rules.rewrite("pypi"))", "py"},
      {R"("[" + rules.rewrite("other") + "]")", "[]"},
      {R"("" + rules.match("zzz"))", "false"},
  };
  // Each case is a complete program of its own, so a load or run failure points to one expression.
  for (const auto& c : cases) {
    // The preamble imports the modules the expressions call, and bcl_init creates the rules object
    // that the rewrite cases use. Its three entries cover the three kinds of rule: glob, exact and
    // regex. The "other" case wraps its result in brackets so that an empty rewrite is visible in
    // the reason.
    std::string prog = R"(bcl 4.1;
import std;
import blob;
import crypto;
import uri;
import hdrkit;
import rewrite;
import str;
sub bcl_init {
  new rules = rewrite.ruleset({"
glob "npm[.:]*" "npm"
exact "pypi" "py"
regex "^o(th)er$" ""
"});
}
sub bcl_recv {
  return (synth(200, )" + c.expr + R"());
}
)";
    // Static so that the number survives the loop iterations and each program gets a name of its
    // own: e0, e1 and so on.
    static int n = 0;
    std::string name = "e" + std::to_string(n++);
    auto st = load(name, prog);
    ASSERT_TRUE(st) << c.expr << ": " << st.error().message();
    // Picks this case's program explicitly, because the ones from earlier cases are still loaded.
    rt_.use(name);
    // X-Set is what the case-insensitive match "(?i)^YES$" looks at; the cases on req.http.Missing
    // need that header to stay absent.
    auto r = get("/", {{"X-Set", "yes"}});
    EXPECT_EQ(r.status, 200) << c.expr;
    EXPECT_EQ(r.reason, c.want) << c.expr;
  }
}

// The urlkit calls pass no handle to each other: parse or normalize sets the URL that later calls
// in the same request edit and format.
TEST_F(RuntimeTest, UrlkitEditsOneUrlPerTask) {
  // The steps leave their result in req.http.R, which bcl_recv returns as the reason. Normalizing
  // lowercases scheme and host, drops port 443 for https, resolves /a/./b/../c to /a/c and decodes
  // %7e to "~". Deleting the only query parameter removes the "?" as well, and format after clear
  // gives an empty string.
  struct Case {
    std::string steps, want;
  } cases[] = {
      {R"(urlkit.normalize("HTTPS://Example.TEST:443/a/./b/../c%7e?x=1"); set req.http.R = urlkit.format();)",
       "https://example.test/a/c~?x=1"},
      {R"(urlkit.parse("http://h:8080/p;v=1/q?a=1&b=2#f"); set req.http.R = urlkit.format(part = "origin") + "|" + urlkit.format(part = "pathquery") + "|" + urlkit.format(part = "relative");)",
       "http://h:8080|/p;v=1/q?a=1&b=2|/p;v=1/q?a=1&b=2#f"},
      {R"(urlkit.parse("/x?signature=s&keep=1&X-Amz-Date=d&expires=9"); urlkit.query_delete("signature"); urlkit.query_filter(EXCLUDE, "^X-Amz-.+"); set req.http.R = urlkit.format() + " " + urlkit.query_get("keep", decode = false);)",
       "/x?keep=1&expires=9 1"},
      {R"(urlkit.parse("/x?a=1"); urlkit.query_delete("a"); set req.http.R = urlkit.format();)", "/x"},
      {R"(urlkit.parse("/a/b"); urlkit.path_set("/c"); set req.http.R = urlkit.format(); urlkit.clear(); set req.http.R = req.http.R + "|" + urlkit.format();)",
       "/c|"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "u" + std::to_string(n++);
    auto st = load(name, "bcl 4.1;\nimport urlkit;\nsub bcl_recv {\n" + c.steps + "\nreturn (synth(200, req.http.R));\n}\n");
    ASSERT_TRUE(st) << st.error().message();
    rt_.use(name);
    EXPECT_EQ(get("/").reason, c.want) << c.steps;
  }
}

// A cacheable answer is fetched once, then served from the cache until a
// purge by tag; a pass always goes to the origin.
TEST_F(RuntimeTest, CacheHitsMissesPassesAndPurges) {
  // The origin puts the requested path into the body, so a response that belongs to another object
  // would show.
  Upstream up([](const SeenRequest& r) {
    return Reply{200, {{"Cache-Control", "max-age=60"}, {"X-Path", r.target}}, "body of " + r.target};
  });
  // bcl_hash keys objects by URL alone. Each response is tagged with "all" and with its path, so
  // /a carries path_a, and those tags are what the PURGE branch looks up. The purge is answered in
  // bcl_recv and does not reach the origin.
  auto st = load("c", withBackend(up.port(), R"(
import quill;
sub bcl_recv {
  if (req.method == "PURGE") {
    return (synth(200, "Invalidated " + quill.purge_header(req.http.Cache-Tags, ", ") + " objects"));
  }
  if (req.url ~ "^/pass") { return (pass); }
  return (hash);
}
sub bcl_hash { hash_data(req.url); return (lookup); }
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_response {
  quill.add_key("all");
  quill.add_key("path_" + regsub(bereq.url, "^/", ""));
}
sub bcl_deliver { set resp.http.X-Hits = obj.hits; }
)"));
  ASSERT_TRUE(st) << st.error().message();
  auto a = get("/a");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(*a.body, "body of /a");
  auto b = get("/a");
  EXPECT_EQ(*b.body, "body of /a");
  // The second request for /a is the first hit on the stored object.
  EXPECT_EQ(header(b, "X-Hits"), "1");
  // One request at the origin for two answers shows that the second came from the cache.
  EXPECT_EQ(up.seen().size(), 1u);
  get("/pass");
  get("/pass");
  // Both passes reached the origin: 1 + 2 = 3.
  EXPECT_EQ(up.seen().size(), 3u);
  get("/b");
  // The header is split at ", " into two tags. Only path_a belongs to a stored object, so the
  // count is 1, and the unknown tag adds nothing. The fetch of /b just before brought the origin
  // to four requests.
  EXPECT_EQ(get("/", {{"Cache-Tags", "path_a, nothing"}}, "PURGE").reason, "Invalidated 1 objects");
  get("/a");
  get("/b");
  EXPECT_EQ(up.seen().size(), 5u);  // /a again, /b from the cache
  // Counts /b and the refetched /a. The two passed responses were given the same tag but are not
  // stored, and the copy of /a purged earlier is not counted again.
  EXPECT_EQ(get("/", {{"Cache-Tags", "all"}}, "PURGE").reason, "Invalidated 2 objects");
}

// A 503 is retried up to max_retries and then answered by backend_error; a
// restart runs the client side again with req.restarts counted.
TEST_F(RuntimeTest, RetriesRestartsAndErrors) {
  // Atomic because the origin's handler runs while the test thread is waiting inside handle.
  std::atomic<int> calls{0};
  Upstream up([&](const SeenRequest&) {
    ++calls;
    return Reply{503, {}, "down"};
  });
  // The program reads this value back as server.param.max_retries, so the limit is applied by the
  // BCL condition below.
  rt_.setParam("max_retries", "2");
  // The /restart path stays on the client side and makes no fetch, which keeps the call count
  // below about /x alone.
  auto st = load("r", withBackend(up.port(), R"(
sub bcl_recv {
  if (req.url == "/restart" && req.restarts < 2) { return (restart); }
  if (req.url == "/restart") { return (synth(200, "restarts " + req.restarts)); }
  return (pass);
}
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_response {
  if (beresp.status == 503 && bereq.retries < server.param.max_retries) { return (retry); }
  set beresp.http.X-Retries = bereq.retries;
}
)"));
  ASSERT_TRUE(st) << st.error().message();
  auto r = get("/x");
  EXPECT_EQ(r.status, 503);
  // Retries 0 and 1 are below the limit and retry. At 2 the condition is false, so
  // bcl_backend_response falls through, sets X-Retries and lets the 503 out.
  EXPECT_EQ(header(r, "X-Retries"), "2");
  // The first attempt plus two retries.
  EXPECT_EQ(calls.load(), 3);
  // Restarts 0 and 1 return restart; the third run of bcl_recv sees 2 and answers.
  EXPECT_EQ(get("/restart").reason, "restarts 2");
}

// When no connection can be made there is no response to inspect, so control goes to
// bcl_backend_error, whose synthetic text becomes the body.
TEST_F(RuntimeTest, UnreachableBackendGoesToBackendError) {
  int port;
  {
    // Started only to obtain a port number. The inner scope destroys the origin before the program
    // is loaded, so nobody listens on that port when the request comes.
    Upstream gone([](const SeenRequest&) { return Reply{}; });
    port = gone.port();
  }
  auto st = load("e", withBackend(port, R"(
sub bcl_recv { return (pass); }
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_error {
  set beresp.http.Content-Type = "text/plain";
  synthetic("unreachable " + beresp.status);
  return (deliver);
}
)"));
  ASSERT_TRUE(st) << st.error().message();
  auto r = get("/");
  EXPECT_EQ(r.status, 503);
  // The status was already 503 when bcl_backend_error ran, since the text built there contains it.
  EXPECT_EQ(*r.body, "unreachable 503");
}

// A label hands the request to another program; bcl.use swaps the active
// program while a loaded one keeps its own objects.
TEST_F(RuntimeTest, LabelsAndProgramSwitches) {
  // The target echoes X-Root, a header only the root program sets, so the reason shows that the
  // request arrived with the root's changes.
  ASSERT_TRUE(load("target", "bcl 4.1;\nsub bcl_recv { return (synth(200, \"target saw \" + req.http.X-Root)); }\n"));
  // The label exists before the program that names it in return (label(...)) is loaded.
  rt_.label("label_t", "target");
  ASSERT_TRUE(load("root", "bcl 4.1;\nsub bcl_recv { set req.http.X-Root = \"yes\"; return (label(label_t)); }\n"));
  rt_.use("root");
  EXPECT_EQ(get("/").reason, "target saw yes");
  ASSERT_TRUE(load("root2", "bcl 4.1;\nsub bcl_recv { return (synth(201)); }\n"));
  rt_.use("root2");
  EXPECT_EQ(get("/").status, 201);
  // The first root is still loaded after the switch to root2 and can be selected again without
  // another load.
  rt_.use("root");
  rt_.discard("label_t");
  // The label is looked up when the request runs: the root program stays active, but handing over
  // to a discarded label gives a 503.
  EXPECT_EQ(get("/").status, 503);
}

// Built-in subroutines of several files run in include order; a return
// inside a called subroutine ends the built-in one.
TEST_F(RuntimeTest, IncludedBuiltinsRunInOrder) {
  // Both files go into the scratch directory under the names that the include statements use.
  write("first.bcl", "bcl 4.1;\nsub bcl_recv { set req.http.X-Order = req.http.X-Order + \"1\"; }\n");
  write("second.bcl", "bcl 4.1;\nsub hb_stop { if (req.url == \"/stop\") { return (synth(299, \"stopped \" + req.http.X-Order)); } }\n"
                      "sub bcl_recv { set req.http.X-Order = req.http.X-Order + \"2\"; call hb_stop; }\n");
  // Four bcl_recv bodies take part: the first sets "0", first.bcl appends "1", second.bcl appends
  // "2", and the last one answers. An include thus takes its place at the position of the
  // statement, between the two bodies of the main file.
  auto st = load("inc", "bcl 4.1;\nsub bcl_recv { set req.http.X-Order = \"0\"; }\ninclude \"first.bcl\";\n"
                        "include \"second.bcl\";\nsub bcl_recv { return (synth(200, req.http.X-Order)); }\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(get("/").reason, "012");
  // second.bcl appends its "2" before calling hb_stop, so the string is complete. The synth
  // returned from hb_stop ends the whole chain, otherwise the last bcl_recv would answer with 200
  // and a plain "012".
  EXPECT_EQ(get("/stop").reason, "stopped 012");
}

TEST_F(RuntimeTest, AclsMatchTheMostSpecificEntry) {
  auto st = load("acl", R"(bcl 4.1;
acl a { "127.0.0.0"/8; !"127.0.0.2"; "::1"; }
sub bcl_recv { if (client.ip ~ a) { return (synth(200)); } return (synth(403)); }
)");
  ASSERT_TRUE(st) << st.error().message();
  for (auto [ip, want] : std::vector<std::pair<std::string, int>>{{"127.0.0.1", 200}, {"127.0.0.2", 403}, {"::1", 200}, {"10.0.0.1", 403}}) {
    // Built by hand because the client address is the input under test and get does not set it.
    ClientRequest r;
    r.client_ip = ip;
    EXPECT_EQ(rt_.handle(r).status, want) << ip;
  }
}

// The second substitution looks for text that only the first one produces. If the order were
// reversed, or if each edit saw the body as fetched, "redirectz" would remain in the result.
TEST_F(RuntimeTest, BodyEditsApplyInOrderToTheFetchedBody) {
  Upstream up([](const SeenRequest&) {
    return Reply{200, {{"Content-Type", "application/json"}}, R"({"tarball":"https://origin.test/a.tgz"})"};
  });
  auto st = load("b", withBackend(up.port(), R"(
import bodyedit;
sub bcl_recv { return (hash); }
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_response {
  bodyedit.substitute("\x22(https?)://origin\.test/", {""http://cache.test/redirectz/\1/"});
  bodyedit.substitute("redirectz", "r");
}
)"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*get("/").body, R"({"tarball":"http://cache.test/r/https/a.tgz"})");
}

// Origin a fails with 500 and b answers. The first attempt goes to a through d1, the 500 leads to
// a retry, and the same lb.backend() call then yields b because a was already tried in this fetch.
TEST_F(RuntimeTest, DirectorsTryEachBackendOncePerFetch) {
  std::atomic<int> a_calls{0}, b_calls{0};
  Upstream a([&](const SeenRequest&) { return ++a_calls, Reply{500, {}, "a"}; });
  Upstream b([&](const SeenRequest&) { return ++b_calls, Reply{200, {}, "b"}; });
  // The fallback director prefers the lower priority number. resolve_backend is applied before the
  // assignment so that bereq.backend can be tested for being empty and its name read. The retry
  // depends on lb still having a healthy member, which ends the loop once the members are used up.
  // The last regsub takes the director's name out of a backend name that begins with "pavo.d2.".
  auto st = load("d", "bcl 4.1;\nimport std;\nimport pavo;\nimport dnswatch;\nimport utils;\n"
                      "sub bcl_init {\n  new lb = pavo.fallback();\n"
                      "  new g1 = dnswatch.group(\"http://127.0.0.1:" + std::to_string(a.port()) + "\");\n"
                      "  new g2 = dnswatch.group(\"http://127.0.0.1:" + std::to_string(b.port()) + "\");\n"
                      "  new d1 = pavo.random();\n  new d2 = pavo.random();\n"
                      "  d1.subscribe(g1.backend());\n  d2.subscribe(g2.backend());\n"
                      "  lb.add_backend(d1.backend(), priority = 1);\n  lb.add_backend(d2.backend(), priority = 2);\n}\n"
                      "sub bcl_recv { return (pass); }\n"
                      "sub bcl_backend_fetch { set bereq.backend = utils.resolve_backend(lb.backend()); "
                      "if (!bereq.backend) { return (error(503, \"none left\")); } set bereq.http.X-Name = bereq.backend.name; }\n"
                      "sub bcl_backend_response { if (beresp.status >= 500 && std.healthy(lb.backend())) { return (retry); } "
                      "set beresp.http.X-Name = regsub(bereq.http.X-Name, \"^pavo\\.([^\\.]+)\\..*\", \"\\1\"); }\n");
  ASSERT_TRUE(st) << st.error().message();
  auto r = get("/");
  EXPECT_EQ(*r.body, "b");
  // d2 is the director that holds g2 and so origin b; the name was recorded again on the second
  // attempt.
  EXPECT_EQ(header(r, "X-Name"), "d2");
  // A second call here would mean that the retry picked the failed backend again.
  EXPECT_EQ(a_calls.load(), 1);
  EXPECT_EQ(b_calls.load(), 1);
}

// A nodes file names every upstream of the group, as bare "host:port" or
// as a URL, and the group follows the file as it is rewritten.
TEST_F(RuntimeTest, NodesGroupsReadEveryEntryAndFollowTheFile) {
  // Three origins with distinct bodies, of which c is left out of the first version of the file,
  // so a "c" can only appear after the rewrite.
  Upstream a([](const SeenRequest&) { return Reply{500, {}, "a"}; });
  Upstream b([](const SeenRequest&) { return Reply{200, {}, "b"}; });
  Upstream c([](const SeenRequest&) { return Reply{200, {}, "c"}; });
  auto entry = [](const char* name, int port) { return fmt::format("{} = 127.0.0.1:{}\n", name, port); };
  // Comment lines with "#" and ";" and a section heading are mixed in and must not count as nodes.
  // The second entry uses the URL form.
  std::string nodes = write("nodes.ini", "# nodes\n[cluster]\n; none here\n" + entry("node-a", a.port()) +
                                             "node-b = http://127.0.0.1:" + std::to_string(b.port()) + "\n");
  // A single group is subscribed to the fallback director, so the retry after a 500 has to move on
  // between the addresses of one group, not between directors.
  auto st = load("n", "bcl 4.1;\nimport std;\nimport pavo;\nimport nodes;\nimport utils;\n"
                      "sub bcl_init {\n  new grp = nodes.config_group(\"" + nodes + "\");\n"
                      "  new lb = pavo.fallback();\n  lb.subscribe(grp.backend());\n}\n"
                      "sub bcl_recv { return (pass); }\n"
                      "sub bcl_backend_fetch { set bereq.backend = utils.resolve_backend(lb.backend()); "
                      "if (!bereq.backend) { return (error(503, \"none left\")); } }\n"
                      "sub bcl_backend_response { if (beresp.status >= 500) { return (retry); } }\n");
  ASSERT_TRUE(st) << st.error().message();
  auto r = get("/");
  ASSERT_EQ(r.status, 200) << r.reason;
  EXPECT_EQ(*r.body, "b");  // the second entry, after the first failed

  // Replaces the whole file, so a and b disappear from the group. The request that follows,
  // without a reload or a pause, must already use c.
  write("nodes.ini", entry("node-c", c.port()));
  r = get("/");
  ASSERT_EQ(r.status, 200) << r.reason;
  EXPECT_EQ(*r.body, "c");

  write("nodes.ini", "# every node gone\n");
  // With no entries left the director has nothing to offer, resolve_backend gives an empty
  // backend, and the program returns its own error text.
  EXPECT_EQ(get("/").reason, "none left");
}

// The cluster ring over a subscribed group counts each address as a node:
// one object goes to one node, and set_subtype(RANDOM, n) spreads it over
// the first n of them, never further.
TEST_F(RuntimeTest, ClusterRingSpreadsOverItsFirstNodes) {
  // One counter for each origin; the index in the array equals the number the origin returns as
  // its body.
  std::atomic<int> calls[3] = {0, 0, 0};
  // Makes the handler for origin i. The index is captured by value because the handler is called
  // long after this call has returned, while the counters are shared by reference.
  auto origin = [&](int i) {
    return [&calls, i](const SeenRequest&) { return ++calls[i], Reply{200, {}, std::to_string(i)}; };
  };
  Upstream u0(origin(0)), u1(origin(1)), u2(origin(2));
  std::string nodes = write("nodes.ini", fmt::format("a = 127.0.0.1:{}\nb = 127.0.0.1:{}\nc = 127.0.0.1:{}\n",
                                                     u0.port(), u1.port(), u2.port()));
  // The subtype statement is pasted into bcl_backend_fetch ahead of cluster.backend(), and an
  // empty one tests the default. HASH with 2 still ends at one node, because the same object
  // hashes to the same choice each time.
  struct Case {
    std::string subtype;
    int nodes_used;
  } cases[] = {{"", 1}, {"cluster.set_subtype(RANDOM, 2);", 2}, {"cluster.set_subtype(HASH, 2);", 1}};
  int n = 0;
  for (const auto& c : cases) {
    // The origins and their counters serve all three cases, so the counts start from zero each
    // time.
    for (auto& k : calls) k = 0;
    std::string name = "r" + std::to_string(n++);
    // Zero ttl, grace and keep leave nothing to reuse, so each of the requests for the same URL
    // becomes a fetch and the director has to choose again.
    auto st = load(name, "bcl 4.1;\nimport pavo;\nimport nodes;\n"
                         "sub bcl_init {\n  new grp = nodes.config_group(\"" + nodes + "\");\n"
                         "  new cluster = pavo.hash();\n  cluster.subscribe(grp.backend());\n}\n"
                         "sub bcl_recv { return (hash); }\n"
                         "sub bcl_backend_fetch { " + c.subtype + " set bereq.backend = cluster.backend(); }\n"
                         "sub bcl_backend_response { set beresp.ttl = 0s; set beresp.grace = 0s; set beresp.keep = 0s; }\n");
    ASSERT_TRUE(st) << st.error().message();
    rt_.use(name);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(get("/same-object").status, 200) << c.subtype;
    int used = 0, total = 0;
    // Adds 1 to used for a counter above zero, and the counter itself to total.
    for (auto& k : calls) used += k > 0, total += k;
    // If any of the 40 requests had been served from the cache, the node count below would rest on
    // fewer choices.
    EXPECT_EQ(total, 40) << c.subtype;
    // 40 fair coin flips all alike would be a one in 2^39 chance.
    EXPECT_EQ(used, c.nodes_used) << c.subtype;
  }
}

// utils.fast_304 rearms the revalidated object as it was stored: the 304's
// headers do not reach it. Without it they are merged in.
TEST_F(RuntimeTest, Fast304RearmsTheStoredObject) {
  // Runs the same sequence twice, with utils.fast_304 as the only difference between the two
  // programs.
  for (bool fast : {false, true}) {
    std::atomic<int> fetches{0};
    Upstream up([&](const SeenRequest& r) {
      ++fetches;
      // The headers an origin records are looked up by lower-case names.
      auto inm = r.headers.find("if-none-match");
      // The 304 carries X-Version 2 and the full answer 1, so the version in a later response
      // tells whether the headers of the 304 were merged into the object.
      if (inm != r.headers.end() && inm->second == "\"v1\"") return Reply{304, {{"ETag", "\"v1\""}, {"X-Version", "2"}}, ""};
      return Reply{200, {{"ETag", "\"v1\""}, {"X-Version", "1"}}, "body"};
    });
    std::string name = fast ? "fast" : "slow";
    // The object is fresh for 50 ms and then only kept for revalidation. On a 304 the ttl is
    // raised to an hour so that the third request is a hit and shows what was stored.
    auto st = load(name, withBackend(up.port(), "import utils;\n"
                                                "sub bcl_recv { return (hash); }\n"
                                                "sub bcl_backend_fetch { set bereq.backend = up; }\n"
                                                "sub bcl_backend_response {\n"
                                                "  set beresp.ttl = 0.05s;\n  set beresp.grace = 0s;\n  set beresp.keep = 1h;\n"
                                                "  if (beresp.was_304) {\n    set beresp.ttl = 1h;\n" +
                                                    std::string(fast ? "    utils.fast_304();\n" : "") + "  }\n}\n"));
    ASSERT_TRUE(st) << st.error().message();
    rt_.use(name);
    std::string url = "/" + name;  // the cache outlives a program
    EXPECT_EQ(header(get(url), "X-Version"), "1");
    // Longer than the 50 ms ttl. With no grace the object may not be served as it is, and within
    // keep it can still be revalidated.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto revalidated = get(url);
    auto hit = get(url);
    std::string want = fast ? "1" : "2";
    EXPECT_EQ(header(revalidated, "X-Version"), want) << name;
    EXPECT_EQ(*revalidated.body, "body") << name;
    // Checked on the hit as well, because the revalidated response alone would not show which
    // headers stayed in the cache.
    EXPECT_EQ(header(hit, "X-Version"), want) << name;
    EXPECT_EQ(*hit.body, "body") << name;
    EXPECT_EQ(fetches.load(), 2) << name;  // the third request was a hit
  }
}

// The stored object replaces a failed fetch: the 500 is abandoned, the old object is delivered,
// and its life is extended so that the next request does not ask the origin again.
TEST_F(RuntimeTest, StaleObjectsAnswerWhenTheOriginFails) {
  std::atomic<bool> down{false};
  Upstream up([&](const SeenRequest&) {
    // The flag is flipped between requests by the test thread while the origin reads it in its
    // handler, hence the atomic.
    return down ? Reply{500, {}, "down"} : Reply{200, {}, "fresh"};
  });
  // An error with no stored object to fall back on is delivered as it is. The statements after the
  // if apply to good answers only and give the object 50 ms of freshness and an hour of keep.
  auto st = load("s", withBackend(up.port(), R"(
import stale;
sub bcl_recv { return (hash); }
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_response {
  if (beresp.status >= 500) {
    if (stale.exists()) { stale.revive(ttl = 5s, grace = 1h); stale.deliver(); return (abandon); }
    return (deliver);
  }
  set beresp.ttl = 0.05s;
  set beresp.grace = 0s;
  set beresp.keep = 1h;
}
)"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*get("/").body, "fresh");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  down = true;
  auto r = get("/");
  // The status is that of the stored object, not the 500 the origin just sent.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.body, "fresh");
  // The origin was asked a second time, so the stale object was used after a real failure and not
  // because it still counted as fresh.
  EXPECT_EQ(up.seen().size(), 2u);
  EXPECT_EQ(*get("/").body, "fresh");  // revived for 5s
  EXPECT_EQ(up.seen().size(), 2u);
}

// An object past its ttl but within keep is revalidated with its own
// validators; a 304 keeps its body.
TEST_F(RuntimeTest, KeptObjectsAreRevalidated) {
  // Answers 304 only for its own validator "v1". Any other If-None-Match, or none, gets the full
  // body.
  Upstream up([](const SeenRequest& r) {
    auto inm = r.headers.find("if-none-match");
    if (inm != r.headers.end() && inm->second == "\"v1\"") return Reply{304, {{"ETag", "\"v1\""}, {"X-Fresh", "yes"}}, ""};
    return Reply{200, {{"ETag", "\"v1\""}, {"Content-Type", "application/json"}}, "{\"v\":1}"};
  });
  auto st = load("k", withBackend(up.port(), R"(
sub bcl_recv { return (hash); }
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_response {
  set beresp.http.X-Was-304 = beresp.was_304;
  set beresp.ttl = 0.05s;
  set beresp.grace = 0s;
  set beresp.keep = 1h;
}
)"));
  ASSERT_TRUE(st) << st.error().message();
  // The client sends a validator of its own. This fetch has to fill the cache with a full body, so
  // the validator must not be forwarded.
  EXPECT_EQ(*get("/m", {{"If-None-Match", "\"client\""}}).body, "{\"v\":1}");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = get("/m");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.body, "{\"v\":1}");
  // The program sets this header on both fetches, so its value here was written during the
  // revalidation.
  EXPECT_EQ(header(r, "X-Was-304"), "true");
  // X-Fresh came with the 304 only and Content-Type with the first 200 only, so the object now
  // holds the headers of both.
  EXPECT_EQ(header(r, "X-Fresh"), "yes");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  // Taken as a local copy, which the non-const lookup with operator[] below needs.
  auto seen = up.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.count("if-none-match"), 0u);  // the client's validator stays behind
  EXPECT_EQ(seen[1].headers["if-none-match"], "\"v1\"");
}

// The broken pattern "(" is an argument in bcl_recv, so it does not stop the load and fails when
// the request evaluates it. The same pattern in a ruleset is refused at load, as
// LoadRefusesProgramsItCannotRun shows.
TEST_F(RuntimeTest, RunTimeFaultsAnswer503) {
  auto st = load("f", "bcl 4.1;\nsub bcl_recv { return (synth(200, regsub(\"x\", \"(\", \"y\"))); }\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(get("/").status, 503);
}

// A function the substitute does not know fails the request, whatever the
// module; the ones it runs (with no effect, for some) answer.
TEST_F(RuntimeTest, UnknownModuleFunctionsFailAtRunTime) {
  // The status tells whether the call could run: 200 means that control went on to the synth after
  // it, 503 that the call failed the request. Reading a file that does not exist counts as
  // running.
  struct Case {
    std::string module, call;
    int status;
  } cases[] = {
      {"kessa4", "kessa4.set_storage(EPHEMERAL)", 200},
      {"kessa4", "kessa4.set_size(1)", 503},
      {"pavo", "pavo.pick()", 503},
      {"pavo", "pavo.self_identify(\"x\")", 503},
      {"dnswatch", "dnswatch.resolve(\"x\")", 503},
      {"nodes", "nodes.reload()", 503},
      {"cubby", "cubby.get(\"x\")", 503},
      {"rewrite", "rewrite.match(\"x\")", 503},
      {"file", "file.read(\"/nonexistent/file\")", 200},
      {"file", "file.write(\"/tmp/x\")", 503},
      {"otel", "otel.log(\"x\")", 200},
      {"otel", "otel.span_event(\"x\")", 200},
      {"otel", "otel.flush()", 503},
      {"accounting", "accounting.set_namespace(\"ns\")", 200},
      {"accounting", "accounting.create_namespace(\"ns\")", 200},
      {"accounting", "accounting.add_keys(\"k\")", 200},
      {"accounting", "accounting.delete_namespace(\"ns\")", 503},
      {"tls", "tls.is_tls()", 200},
      {"tls", "tls.version()", 503},
      {"lorrin", "lorrin.classify()", 200},
      {"lorrin", "lorrin.guess()", 503},
      {"hdrkit", "hdrkit.write(REQ, \"X-A\", \"b\")", 503},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "m" + std::to_string(n++);
    auto st = load(name, "bcl 4.1;\nimport " + c.module + ";\nsub bcl_recv {\n  " + c.call +
                             ";\n  return (synth(200));\n}\n");
    // A call to an unknown function must still load, so that a program fails only on the paths
    // that reach the call.
    ASSERT_TRUE(st) << c.call << ": " << st.error().message();
    rt_.use(name);
    EXPECT_EQ(get("/").status, c.status) << c.call;
  }
}

// The request body's hash under the algorithm and encoding the program
// names; a keyed hash the algorithm cannot make is a fault.
TEST_F(RuntimeTest, BodyHashesHonourAlgorithmAndEncoding) {
  // The expected text is compared only for status 200. The last case shows that CRC32, which
  // crypto.hash accepts, cannot serve as the base of an HMAC. The 20 bytes of SHA1 take 27
  // characters without padding, while the 16 bytes of MD5 in plain BASE64 end in "==".
  struct Case {
    std::string expr;
    int status;
    std::string want;
  } cases[] = {
      {"bodyedit.req_body_hash(SHA256, HEX)", 200,
       "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5"},
      {"bodyedit.req_body_hash(SHA512, HEX)", 200,
       "70b33ce9c9047e30f917e7ea13e42f7767008c3f4f9c9baf49e4390fc625549e9625eee39b94545074e8a1824cf3f238463b11bc03d97348e0fc2999ca1fff7f"},
      {"bodyedit.req_body_hash(MD5, BASE64)", 200, "Mhw89IbtUJFk7eweGYH+yA=="},
      {"bodyedit.req_body_hash(hash = SHA1, encoding = BASE64URLNOPAD)", 200, "8H5agVYTxavt3EtoIkekxC2Kld8"},
      {"crypto.hex_encode(crypto.hmac(CRC32, \"k\", \"m\"))", 503, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "h" + std::to_string(n++);
    auto st = load(name, "bcl 4.1;\nimport bodyedit;\nimport crypto;\nsub bcl_recv {\n  return (synth(200, " + c.expr +
                             "));\n}\n");
    ASSERT_TRUE(st) << c.expr << ": " << st.error().message();
    rt_.use(name);
    // get cannot carry a body, so the request is assembled here. The expected hashes belong to the
    // exact text "payload".
    ClientRequest r;
    r.method = "POST";
    r.headers.set("Host", "example.test");
    r.body = "payload";
    auto resp = rt_.handle(r);
    EXPECT_EQ(resp.status, c.status) << c.expr;
    if (c.status == 200) {
      EXPECT_EQ(resp.reason, c.want) << c.expr;
    }
  }
}

// Covers a syntax error, an include that cannot be found, and a rule set with a broken regex. The
// last one shows that bcl_init runs during load, so a failure in it refuses the program.
TEST_F(RuntimeTest, LoadRefusesProgramsItCannotRun) {
  EXPECT_FALSE(load("bad1", "bcl 4.1;\nsub bcl_recv { set req.http.X = ; }\n"));
  EXPECT_FALSE(load("bad2", "bcl 4.1;\ninclude \"missing.bcl\";\n"));
  EXPECT_FALSE(load("bad3", "bcl 4.1;\nimport rewrite;\nsub bcl_init { new r = rewrite.ruleset({\"\nregex \"(\" \"x\"\n\"}); }\n"));
  // None of the refused programs may have become the active one.
  EXPECT_FALSE(rt_.hasActive());
}

// A probed origin that turns sick and recovers: the directors move to the
// spare while it is sick and back once enough probes pass again, and
// std.healthy follows (for the group, through a director this fetch did
// not use). The probe may be named, written in place, or the template of a
// DNS group.
TEST_F(RuntimeTest, ProbesTrackAnOriginThatGoesDownAndComesBack) {
  // decl holds the top-level declarations and init the statements of bcl_init; checked is the
  // argument given to std.healthy. In the group case checked names a second director over the same
  // group, one that no fetch goes through.
  struct Case {
    std::string name, decl, init, checked;
  };
  // Healthy means at least 2 good results among the last 3. Starting with 2 makes the origin
  // usable before any probe has run. Only status 204 counts as good, which is what /health returns
  // while the origin is up.
  const std::string probe = ".url = \"/health\"; .timeout = 1s; .interval = 50ms; .window = 3; .threshold = 2; "
                            ".initial = 2; .expected_response = 204;";
  std::atomic<bool> down{false};
  Upstream primary([&](const SeenRequest& r) {
    // Only the health path depends on down; other paths keep answering "primary". A move to the
    // spare can therefore come only from the probes and not from a failed fetch.
    if (r.target == "/health") return down ? Reply{503, {}, ""} : Reply{204, {}, ""};
    return Reply{200, {}, "primary"};
  });
  Upstream spare([&](const SeenRequest&) { return Reply{200, {}, "spare"}; });
  const std::string p = std::to_string(primary.port()), s = std::to_string(spare.port());
  // The three cases attach the same probe settings in different ways: by name, written inside the
  // backend, and as a template on a DNS group.
  const std::vector<Case> cases = {
      {"named", "probe hp { " + probe + " }\nbackend primary { .host = \"127.0.0.1\"; .port = \"" + p + "\"; .probe = hp; }\n",
       "  lb.add_backend(primary, priority = 1);\n", "primary"},
      {"inplace", "backend primary { .host = \"127.0.0.1\"; .port = \"" + p + "\"; .probe = { " + probe + " }; }\n",
       "  lb.add_backend(primary, priority = 1);\n", "primary"},
      {"group", "probe hp { " + probe + " }\n",
       "  new g = dnswatch.group(\"http://127.0.0.1:" + p + "\");\n  new d = pavo.random();\n"
       "  new seen = pavo.random();\n  g.set_probe_template(hp);\n  d.subscribe(g.backend());\n"
       "  seen.subscribe(g.backend());\n  lb.add_backend(d.backend(), priority = 1);\n",
       "seen.backend()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The origin is shared by the cases and has to be up when the next program is loaded.
    down = false;
    auto st = load(c.name, "bcl 4.1;\nimport std;\nimport pavo;\nimport dnswatch;\n" + c.decl +
                               "backend spare { .host = \"127.0.0.1\"; .port = \"" + s + "\"; }\n"
                               "sub bcl_init {\n  new lb = pavo.fallback();\n" + c.init +
                               "  lb.add_backend(spare, priority = 2);\n}\n"
                               "sub bcl_recv { return (pass); }\n"
                               "sub bcl_backend_fetch { set bereq.backend = lb.backend(); }\n"
                               "sub bcl_backend_response { set beresp.http.X-Healthy = std.healthy(" + c.checked + "); }\n");
    ASSERT_TRUE(st) << st.error().message();
    rt_.use(c.name);
    // Waits until the answer comes from `want` (at most 10 s).
    auto await = [&](const std::string& want) {
      ClientResponse r;
      for (int i = 0; i < 200; ++i) {
        r = get("/");
        if (r.body && *r.body == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return r;
    };
    // Sent without waiting, so it relies on .initial = 2 meeting the threshold.
    auto r = get("/");
    EXPECT_EQ(*r.body, "primary");
    EXPECT_EQ(header(r, "X-Healthy"), "true");
    down = true;
    r = await("spare");
    EXPECT_EQ(*r.body, "spare");
    // The spare delivered this response, but the header speaks about the primary, which is sick
    // now.
    EXPECT_EQ(header(r, "X-Healthy"), "false");
    down = false;
    r = await("primary");
    EXPECT_EQ(*r.body, "primary");
    EXPECT_EQ(header(r, "X-Healthy"), "true");
    rt_.use("none");
  }
  // Looks for at least one probe request that carried a Host header. Ordinary fetches are told
  // apart by their path.
  bool probed = false;
  for (const auto& r : primary.seen()) probed |= r.target == "/health" && r.headers.count("host") > 0;
  EXPECT_TRUE(probed);
}

// A probe that can never pass (nobody listens) keeps a backend sick from
// the first probe on, and a backend that starts below its threshold is
// sick until probes pass.
TEST_F(RuntimeTest, ProbesMarkUnreachableAndUnprovenBackendsSick) {
  // Answers 200 on /ok and 404 elsewhere, so a probe URL decides alone whether the probe passes.
  Upstream up([&](const SeenRequest& r) { return Reply{r.target == "/ok" ? 200 : 404, {}, "up"}; });
  int closed;
  {
    // Gives a port that is closed again as soon as the inner scope ends.
    Upstream gone([](const SeenRequest&) { return Reply{}; });
    closed = gone.port();
  }
  struct Case {
    std::string name, port, props;
    std::string want;  // std.healthy after the probes ran
  };
  // The refused cases check that a failed connection counts against both HTTP and TCP probes. With
  // .initial = 0 a backend starts sick, so "true" can only come from probes that passed; the last
  // case needs two of them.
  const std::vector<Case> cases = {
      {"refused", std::to_string(closed), ".url = \"/ok\"; .interval = 50ms; .window = 2; .threshold = 1;", "false"},
      {"tcp_refused", std::to_string(closed), ".tcponly = 1; .interval = 50ms; .window = 2; .threshold = 1;", "false"},
      {"tcp_open", std::to_string(up.port()), ".tcponly = 1; .interval = 50ms; .initial = 0; .window = 2; .threshold = 1;", "true"},
      {"wrong_status", std::to_string(up.port()), ".url = \"/missing\"; .interval = 50ms; .window = 2; .threshold = 1;", "false"},
      {"recovers_from_initial", std::to_string(up.port()), ".url = \"/ok\"; .interval = 50ms; .initial = 0; .window = 3; .threshold = 2;", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is made in bcl_recv from std.healthy, with no fetch to the backend, so its health
    // rests on the probes.
    auto st = load(c.name, "bcl 4.1;\nimport std;\nbackend b { .host = \"127.0.0.1\"; .port = \"" + c.port +
                               "\"; .probe = { " + c.props + " }; }\n"
                               "sub bcl_recv { return (synth(200, \"\" + std.healthy(b))); }\n");
    ASSERT_TRUE(st) << st.error().message();
    rt_.use(c.name);
    std::string got;
    // Polls for up to 100 rounds of 50 ms and stops at the wanted value; otherwise the last value
    // seen goes into the check below.
    for (int i = 0; i < 100; ++i) {
      got = get("/").reason;
      if (got == c.want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Random directors share the fetches of the best priority at hand by
// weight; a member of weight 0 or of a worse priority is not chosen while
// another one is there.
TEST_F(RuntimeTest, RandomDirectorsHonourWeightsAndPriorities) {
  struct Case {
    std::string name, a_args, b_args;
    // Weights 3 to 1 give an expected 90 of 120 with a standard deviation near 4.7, and even
    // weights give 60 with about 5.5. Both ranges reach about four deviations either way, so
    // chance failures are rare. The other two cases leave no room for chance and need exactly 120
    // or 0; there priority 1 beats priority 2 even against a lower weight on the other side.
    int lo, hi;  // fetches of 120 that may reach a
  };
  const std::vector<Case> cases = {
      {"three_to_one", "weight = 3, priority = 1", "weight = 1, priority = 1", 70, 110},
      {"even", "weight = 1", "weight = 1", 38, 82},
      {"zero_weight", "weight = 1", "weight = 0", 120, 120},
      {"priority_first", "weight = 1, priority = 2", "weight = 5, priority = 1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> a_calls{0};
    Upstream a([&](const SeenRequest&) { return ++a_calls, Reply{200, {}, "a"}; });
    Upstream b([&](const SeenRequest&) { return Reply{200, {}, "b"}; });
    auto st = load(c.name, "bcl 4.1;\nimport std;\nimport pavo;\n"
                           "backend a { .host = \"127.0.0.1\"; .port = \"" + std::to_string(a.port()) + "\"; }\n"
                           "backend b { .host = \"127.0.0.1\"; .port = \"" + std::to_string(b.port()) + "\"; }\n"
                           "sub bcl_init {\n  new lb = pavo.random();\n  lb.add_backend(a, " + c.a_args +
                           ");\n  lb.add_backend(b, " + c.b_args + ");\n}\n"
                           "sub bcl_recv { return (pass); }\n"
                           "sub bcl_backend_fetch { set bereq.backend = lb.backend(); }\n");
    ASSERT_TRUE(st) << st.error().message();
    rt_.use(c.name);
    // The programs pass each request, so 120 requests make 120 choices by the director. Origin b
    // needs no counter, since whatever did not reach a went to b.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(get("/").status, 200);
    EXPECT_GE(a_calls.load(), c.lo);
    EXPECT_LE(a_calls.load(), c.hi);
  }
}

// Only a passed answer the program leaves unedited goes out as it arrives,
// and only to a caller that can send it; the streamed bytes are the
// origin's, and a retry drops the stream of the attempt it replaces.
TEST_F(RuntimeTest, PassedUneditedAnswersStream) {
  std::atomic<int> calls{0};
  // 3 MiB of one letter, a body large enough to differ from the three-byte cases in how it
  // arrives.
  const std::string big(3 << 20, 'a');
  Upstream up([&](const SeenRequest& r) {
    ++calls;
    // Fails on odd calls, counted over the whole test. The plain and big cases use calls 1 and 2,
    // so the retry case gets its 500 on call 3 and its 200 on call 4. A case added before it that
    // changes the parity would make it succeed at once and test no retry.
    if (r.target == "/pass/retry" && calls % 2 == 1) return Reply{500, {}, "first"};
    return Reply{200, {}, r.target == "/pass/big" ? big : "abc"};
  });
  // A substitution is requested only for URLs that contain "edit", which leaves the other passed
  // answers unedited.
  auto st = load("st", withBackend(up.port(), R"(
import bodyedit;
sub bcl_recv { if (req.url ~ "^/pass") { return (pass); } return (hash); }
sub bcl_backend_fetch { set bereq.backend = up; }
sub bcl_backend_response {
  if (req.url ~ "edit") { bodyedit.substitute("b", "X"); }
  if (beresp.status == 500) { return (retry); }
}
)"));
  ASSERT_TRUE(st) << st.error().message();
  // may_stream is what the caller allows and streamed what the runtime should then do. The plain
  // URL appears with both settings, so only the caller's permission differs.
  struct Case {
    std::string url;
    bool may_stream, streamed;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/pass/plain", true, true, "abc"},
      {"/pass/big", true, true, big},
      {"/pass/retry", true, true, "abc"},
      {"/pass/plain", false, false, "abc"},
      {"/pass/edit", true, false, "aXc"},
      {"/cached", true, false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.may_stream ? " may stream" : ""));
    ClientRequest r;
    r.url = c.url;
    r.headers.set("Host", "example.test");
    r.may_stream = c.may_stream;
    ClientResponse out = rt_.handle(r);
    EXPECT_EQ(out.status, 200);
    // Stops the test on a mismatch, since the steps below read the body in a different way for
    // each outcome.
    ASSERT_EQ(out.stream != nullptr, c.streamed);
    std::string body = *out.body;
    if (out.stream) {
      // The content comes through one channel only: a streamed response has an empty body next to
      // its stream.
      EXPECT_EQ(body, "");
      // The full length is known before the first chunk is read.
      EXPECT_EQ(out.stream->length(), static_cast<int64_t>(c.body.size()));
      std::string chunk;
      while (out.stream->next(chunk)) body += chunk;
      // The end of the chunks alone does not prove a whole body; complete tells a finished stream
      // from a broken one, as the next test shows.
      EXPECT_TRUE(out.stream->complete());
    }
    // Size and equality are checked separately so that a mismatch in the 3 MiB case reports a
    // length and does not print both bodies.
    EXPECT_EQ(body.size(), c.body.size());
    EXPECT_TRUE(body == c.body);
  }
}

// An answer cut off upstream reads as incomplete, so the front can end the
// connection instead of presenting a short body as whole.
TEST_F(RuntimeTest, StreamCutOffUpstreamIsIncomplete) {
  // A plain socket lets the test promise more bytes in Content-Length than it sends. The port is
  // left at zero, so the system picks a free one, and getsockname reads it back after the bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 4);
  // Serves a single connection. The socket is listening before the thread starts, so a connection
  // made before accept runs waits in the queue.
  std::thread origin([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    // Announces 1000 bytes, sends 10 and closes.
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten b";
    (void)::write(c, out.data(), out.size());
    ::close(c);
  });
  // sin_port is in network byte order and has to be converted before it goes into the program
  // text.
  auto st = load("cut", withBackend(ntohs(a.sin_port), "sub bcl_recv { return (pass); }\n"
                                                      "sub bcl_backend_fetch { set bereq.backend = up; }\n"));
  ASSERT_TRUE(st) << st.error().message();
  ClientRequest r;
  r.headers.set("Host", "example.test");
  r.may_stream = true;
  ClientResponse out = rt_.handle(r);
  ASSERT_TRUE(out.stream != nullptr);
  // The length is the one the origin announced, not the number of bytes that arrive.
  EXPECT_EQ(out.stream->length(), 1000);
  std::string body, chunk;
  while (out.stream->next(chunk)) body += chunk;
  // The bytes that did arrive are still handed out before the stream ends.
  EXPECT_EQ(body, "only ten b");
  EXPECT_FALSE(out.stream->complete());
  // The thread must be finished with the listening socket before it is closed.
  origin.join();
  ::close(fd);
}

// Programs shaped to exhaust the stack: deeply nested blocks are refused
// at load, and so is a chain of operators too long to run; a shorter
// chain runs.
TEST_F(RuntimeTest, DeepProgramsDoNotExhaustTheStack) {
  // Builds 100000 nested if blocks with matching closing braces, so the text is well formed and
  // only its depth can be the reason for the refusal.
  std::string nested = "bcl 4.1;\nsub bcl_recv {\n";
  for (int i = 0; i < 100000; ++i) nested += "if (true) {";
  nested += "return (synth(200));";
  for (int i = 0; i < 100000; ++i) nested += "}";
  nested += "\n}\n";
  EXPECT_FALSE(load("nested", nested));

  // Builds "" + "a" + "a" and so on with n operators, which evaluates to n letters.
  auto chain = [](int n) {
    std::string text = "bcl 4.1;\nsub bcl_recv { return (synth(200, \"\"";
    for (int i = 0; i < n; ++i) text += " + \"a\"";
    return text + ")); }\n";
  };
  EXPECT_FALSE(load("long", chain(100000)));
  ASSERT_TRUE(load("short", chain(500)));
  rt_.use("short");
  auto r = get("/");
  EXPECT_EQ(r.status, 200);
  // Each of the 500 operators added one letter, so the chain was evaluated completely.
  EXPECT_EQ(r.reason.size(), 500u);
}

// An origin's lifetime too long for a double is cached, not a fault.
TEST_F(RuntimeTest, OverlongMaxAgeIsCached) {
  // Both directives are tried. 400 nines exceed the largest double, which is about 1.8e308, so the
  // value cannot be held as a finite number of seconds.
  for (const char* name : {"max-age", "s-maxage"}) {
    Upstream up([&](const SeenRequest&) {
      return Reply{200, {{"Cache-Control", std::string(name) + "=" + std::string(400, '9')}}, "long lived"};
    });
    // Gives "om" for max-age and "os" for s-maxage, used both as the program name and as the path.
    std::string prog = std::string("o") + (name[0] == 'm' ? "m" : "s");
    ASSERT_TRUE(load(prog, withBackend(up.port(), "sub bcl_recv { return (hash); }\n"
                                                  "sub bcl_hash { hash_data(req.url); return (lookup); }\n"
                                                  "sub bcl_backend_fetch { set bereq.backend = up; }\n")));
    rt_.use(prog);
    // The cache outlives programs: each case asks for its own object.
    EXPECT_EQ(*get("/" + prog).body, "long lived");
    // Served from the cache: the count below stays at one fetch for two requests, so the huge
    // lifetime was not taken as zero or as already expired.
    EXPECT_EQ(*get("/" + prog).body, "long lived");
    EXPECT_EQ(up.seen().size(), 1u) << name;
  }
}

}  // namespace
}  // namespace harbell::bclrun
