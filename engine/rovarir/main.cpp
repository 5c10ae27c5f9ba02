// rovarir: the substitute cache engine harbell drives in tests and in the
// default run. It takes the engine's command line, connects back to harbell's
// admin port, answers the admin protocol from its in-memory state, and serves
// "/healthz" and "/readyz" on its HTTP listeners; once programs are loaded
// it runs them for every request on those listeners. See README.md.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "engine/bclrun/runtime.h"
#include "engine/rovarir/engine.h"
#include "engine/rovarir/http_front.h"
#include "base/files.h"
#include "base/format.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace harbell::rovarir {
namespace {

// Handed to the engine at construction and also printed by -V and in the start-up line, so the
// three agree.
constexpr const char* kVersion = "brumel-7.5.0 substitute";
constexpr size_t kMaxCommandLine = 1 << 20;

void say(const std::string& line) {
  // Errors go to standard error, like the engine's own.
  FILE* f = starts_with(line, "Error:") ? stderr : stdout;
  // The whole line goes out in one call, since the runtime gets this function too and may log from
  // connection threads. The flush makes it visible at once when the output is a pipe.
  std::fprintf(f, "%s\n", line.c_str());
  std::fflush(f);
}

// The port stays text because the resolver takes it as a string.
struct Listener {
  std::string host;
  std::string port;
  bool https = false;
};

// The parsed command line. run() insists on secret_file and admin; an empty instance_dir or an
// unset boot_program means the option was not given.
struct Options {
  std::string secret_file;
  std::string admin;  // host:port
  std::string instance_dir;
  bool foreground = false;
  std::optional<std::string> boot_program;
  std::vector<Listener> listeners;
  std::vector<std::string> storage;
  std::vector<std::string> settings;
};

// "host:port", "[v6]:port", ":port" or a host alone.
Listener parseListen(const std::string& arg, bool& ok) {
  Listener l;
  std::string addr = arg;
  // The protocol is what follows the last comma: "[::1]:8080,https" leaves "[::1]:8080" as the
  // address and sets https, while any suffix but http or https is refused.
  auto comma = arg.rfind(',');
  if (comma != std::string::npos) {
    std::string proto = arg.substr(comma + 1);
    addr = arg.substr(0, comma);
    if (proto == "https") {
      l.https = true;
    } else if (proto != "http") {
      ok = false;
      return l;
    }
  }
  // Brackets are handled before the colon search, because an IPv6 address has colons of its own
  // and the last one would be taken for the port separator.
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) {
      ok = false;
      return l;
    }
    l.host = addr.substr(1, close - 1);
    l.port = close + 1 < addr.size() && addr[close + 1] == ':' ? addr.substr(close + 2) : "80";
  } else if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    l.host = addr.substr(0, colon);
    l.port = addr.substr(colon + 1);
  } else {
    l.host = addr;
    l.port = l.https ? "443" : "80";
  }
  if (l.host.empty()) l.host = "0.0.0.0";
  // "host:" ends up here with an empty port and is refused.
  ok = !l.port.empty();
  return l;
}

// Returns the exit status for a bad command line, so that run() can report and leave in one
// statement.
int usage(const std::string& why) {
  say("Error: " + why);
  std::fprintf(stderr, "usage: rovarir -S secret-file -M host:port [-n dir] [-F] [-f file] [-a addr,http|https]... "
                       "[-s storage]... [-p name=value]... | -V\n");
  return 2;
}

// The test control file: read again before each decision so that a test can
// change the engine's behaviour while it runs.
struct Control {
  // Passed to the engine with each command, so a change in the file applies from the next one.
  LoadRules rules;
  int64_t delay_ms = 0;
  // Limits delay_ms to these commands; when empty, the delay applies to every command the engine
  // handles.
  std::vector<std::string> delay_commands;
  // Commands answered on one connection before it is dropped; 0 turns this off.
  int64_t drop_after = 0;
  std::vector<std::string> hangup_on;
  // Status of a bogus reply sent ahead of the challenge; 0 sends none.
  int64_t first_status = 0;
  bool ignore_sigterm = false;
  int64_t exit_code = 0;
  // Commands answered over all connections before the process exits; 0 turns this off.
  int64_t exit_after = 0;
  int64_t reconnect_delay_ms = 200;
};

Control readControl() {
  Control c;
  const char* path = std::getenv("ROVARIR_CONTROL");
  // With the variable unset or empty, or the file unreadable, the defaults apply and no fault is
  // injected.
  if (path == nullptr || *path == 0) return c;
  auto text = read_file(path);
  if (!text) return c;
  try {
    auto j = nlohmann::json::parse(*text);
    auto strings = [&](const char* key, std::vector<std::string>& out) {
      // A missing key leaves the default in place; a value of another type throws and ends in the
      // warning below.
      if (j.contains(key)) out = j[key].get<std::vector<std::string>>();
    };
    strings("refuse_load", c.rules.refuse_load);
    strings("refuse_import", c.rules.refuse_import);
    strings("delay_commands", c.delay_commands);
    strings("hangup_on", c.hangup_on);
    c.delay_ms = j.value("delay_ms", int64_t(0));
    c.drop_after = j.value("drop_after", int64_t(0));
    c.first_status = j.value("first_status", int64_t(0));
    c.ignore_sigterm = j.value("ignore_sigterm", false);
    c.exit_code = j.value("exit_code", int64_t(0));
    c.exit_after = j.value("exit_after", int64_t(0));
    c.reconnect_delay_ms = j.value("reconnect_delay_ms", int64_t(200));
  } catch (const std::exception& e) {
    say(fmt::format("Warning: ignoring control file {}: {}", path, e.what()));
  }
  return c;
}

// One JSON line per admin command (and per connection change), for tests.
class Transcript {
 public:
  Transcript() {
    const char* path = std::getenv("ROVARIR_TRANSCRIPT");
    // Opened for appending, so a restarted engine adds to the transcript of the earlier run.
    if (path != nullptr && *path != 0) out_.open(path, std::ios::app);
  }
  void command(const std::string& line, int status) {
    if (!out_) return;
    nlohmann::ordered_json j;
    // Numbers the commands over all admin connections of this process; connection events carry no
    // number.
    j["seq"] = ++seq_;
    j["command"] = line;
    j["status"] = status;
    // Flushed line by line so that a test can read the entry while the engine is still running.
    out_ << j.dump() << '\n' << std::flush;
  }
  void event(const std::string& what) {
    if (!out_) return;
    nlohmann::ordered_json j;
    j["event"] = what;
    out_ << j.dump() << '\n' << std::flush;
  }

 private:
  std::ofstream out_;
  int64_t seq_ = 0;
};

// Yields 32 lower-case letters, one for each random byte: byte 27 gives 27 % 26 = 1, a "b".
// Without random bytes the process aborts rather than send a predictable challenge.
std::string randomChallenge() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  std::string out;
  for (unsigned char c : raw) out += kLetters[c % 26];
  return out;
}

// The digest is SHA-256 over the challenge, a newline, the secret, the challenge again and a
// newline, written as 64 lower-case hex digits. The secret goes in byte for byte, so a trailing
// newline in its file counts.
std::string expectedAuth(const std::string& challenge, const std::string& secret) {
  std::string input = challenge + "\n" + secret + challenge + "\n";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Differences are gathered over the full length instead of stopping at the first, so the time
// taken does not tell how much of a guess was right. Only a length mismatch returns early, and the
// expected length is fixed.
bool constantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Runs what the admin session loads: every change the engine accepts is
// passed on to the program runtime.
class RuntimeHost : public ProgramHost {
 public:
  explicit RuntimeHost(bclrun::Runtime& rt) : rt_(rt) {}
  Result<void> load(const std::string& name, const std::string& path, const std::string& bcl_path) override {
    auto r = rt_.load(name, path, bcl_path);
    if (!r) {
      // The checker passed it, so the message names what the runtime lacks.
      std::string m = r.error().message();
      const std::string prefix = "Message from BCC-compiler:\n";
      // Searching backwards from position 0 can match only at the very start, so the same text
      // further inside a message is left alone.
      if (m.rfind(prefix, 0) == 0) m = m.substr(prefix.size());
      return fail(m);
    }
    return {};
  }
  void use(const std::string& name) override { rt_.use(name); }
  void label(const std::string& label, const std::string& program) override { rt_.label(label, program); }
  void discard(const std::string& name) override { rt_.discard(name); }
  void param(const std::string& name, const std::string& value) override { rt_.setParam(name, value); }

 private:
  bclrun::Runtime& rt_;
};

// Ties the admin session, the listeners and the program runtime together. The coroutines all run
// on the one thread in io.run(), so engine_, transcript_, served_ and exiting_ need no lock. Each
// HTTP connection has a thread of its own, which reaches only runtime_, the atomic running_, the
// unchanging not_ready_ and, under conns_mu_, the connection lists. finish() stops the io_context,
// after which run() calls endConnections().
class Rovarir {
 public:
  Rovarir(asio::io_context& io, Options opts, std::string secret)
      : io_(io), signals_(io, SIGTERM, SIGINT), opts_(std::move(opts)), secret_(std::move(secret)), engine_(kVersion, say),
        runtime_(say), host_(runtime_) {
    engine_.setHost(&host_);
    // The last component of the -n directory serves as the runtime's identity.
    if (!opts_.instance_dir.empty()) runtime_.setIdentity(path_base(opts_.instance_dir));
    const char* marker = std::getenv("ROVARIR_NOT_READY_FILE");
    // The marker defaults to tmp/not-ready beside the secret file. It is only ever tested for
    // existence here.
    not_ready_ = marker != nullptr && *marker != 0 ? std::string(marker)
                                                   : path_join(path_join(path_dir(opts_.secret_file), "tmp"), "not-ready");
  }

  Engine& engine() { return engine_; }
  int exitCode() const { return exit_code_; }

  // Binds the first address each name resolves to and does not try the others. The first failure
  // returns false, and run() then exits with status 2.
  bool openListeners() {
    for (const auto& l : opts_.listeners) {
      try {
        tcp::resolver resolver(io_);
        auto results = resolver.resolve(l.host, l.port, tcp::resolver::passive);
        bool bound = false;
        for (const auto& r : results) {
          auto acc = std::make_shared<tcp::acceptor>(io_);
          acc->open(r.endpoint().protocol());
          acc->set_option(asio::socket_base::reuse_address(true));
          acc->bind(r.endpoint());
          acc->listen();
          // The port is read back from the socket, so a listener asked for port 0 logs the one the
          // kernel picked.
          say(fmt::format("Info: listening on {}:{} ({})", r.endpoint().address().to_string(),
                          acc->local_endpoint().port(), l.https ? "https" : "http"));
          asio::co_spawn(io_, acceptLoop(acc, l.https), asio::detached);
          bound = true;
          break;
        }
        if (!bound) throw std::runtime_error("no address");
      } catch (const std::exception& e) {
        say(fmt::format("Error: Could not get socket {}:{}: {}", l.host, l.port, e.what()));
        return false;
      }
    }
    return true;
  }

  // Connects, runs one session, waits and starts again until finish() has been called. Errors from
  // a session, such as the peer closing, end up here as exceptions and lead to a reconnect.
  awaitable<void> adminLoop() {
    auto [host, port] = splitHostPort(opts_.admin);
    // Keeps repeated connection failures to one warning; a successful connection arms it again.
    bool warned = false;
    for (;;) {
      tcp::socket sock(io_);
      bool connected = false;
      try {
        tcp::resolver resolver(io_);
        auto results = co_await resolver.async_resolve(host, port, use_awaitable);
        co_await asio::async_connect(sock, results, use_awaitable);
        connected = true;
      } catch (const std::exception& e) {
        if (!warned) say(fmt::format("Warning: admin connection to {} failed: {}; retrying", opts_.admin, e.what()));
        warned = true;
      }
      if (connected) {
        warned = false;
        // Replies are small and each is waited for, so they are sent without Nagle's delay.
        sock.set_option(tcp::no_delay(true));
        transcript_.event("connected");
        try {
          co_await session(sock);
        } catch (const std::exception& e) {
          say(fmt::format("Debug: admin session ended: {}", e.what()));
        }
        boost::system::error_code ec;
        sock.close(ec);
        transcript_.event("disconnected");
        if (exiting_) co_return;
      }
      // The delay is read afresh each time, and applies after a failed connect as well as after an
      // ended session. The wait stands outside the handlers because co_await is not allowed in a
      // catch block.
      asio::steady_timer t(io_, std::chrono::milliseconds(readControl().reconnect_delay_ms));
      co_await t.async_wait(use_awaitable);
    }
  }

  awaitable<void> watchSignals() {
    for (;;) {
      int sig = co_await signals_.async_wait(use_awaitable);
      // Read when the signal arrives, so a test can still change the exit code or ignore_sigterm
      // just before sending it. SIGINT is never ignored.
      Control c = readControl();
      if (sig == SIGTERM && c.ignore_sigterm) {
        say(fmt::format("Info: Manager got SIGTERM (not-ready marker {}), ignoring it as the control file asks",
                        path_exists(not_ready_) ? "present" : "absent"));
        continue;
      }
      // Tests read whether harbell marked the engine not ready before it
      // asked it to stop.
      say(fmt::format("Info: Manager got {} (not-ready marker {})", sig == SIGTERM ? "SIGTERM" : "SIGINT",
                      path_exists(not_ready_) ? "present" : "absent"));
      engine_.stopWorker();
      // Connections are still served while endConnections() waits, and from here on their health
      // paths answer 503.
      running_ = false;
      say("Info: Manager dies");
      finish(static_cast<int>(c.exit_code));
      co_return;
    }
  }

 private:
  // Needs a port after the host. "[::1]:6082" gives "::1" and "6082", as close + 2 steps over the
  // bracket and the colon.
  static std::pair<std::string, std::string> splitHostPort(const std::string& hp) {
    if (!hp.empty() && hp[0] == '[') {
      auto close = hp.find(']');
      return {hp.substr(1, close - 1), hp.substr(close + 2)};
    }
    auto colon = hp.rfind(':');
    return {hp.substr(0, colon), hp.substr(colon + 1)};
  }

  // Must run on the io thread, as the coroutines do. Stopping the io_context makes io.run() return
  // without waiting for the listeners or timers still pending; exit_code_ is set by then for run()
  // to return.
  void finish(int code) {
    exit_code_ = code;
    exiting_ = true;
    io_.stop();
  }

  // Reply by value and no braced temporaries in co_await expressions: g++ 12
  // destroys such temporaries twice.
  awaitable<void> send(tcp::socket& sock, Reply r) {
    // Kept in a local because async_write only refers to the bytes, which must live until the
    // write completes.
    std::string framed = frameReply(r);
    co_await asio::async_write(sock, asio::buffer(framed), use_awaitable);
  }

  // A read may bring in more than one line. The rest stays in buf for the next call, so a session
  // must pass the same buffer throughout. End of file, or kMaxCommandLine bytes without a newline,
  // throws and so ends the session.
  awaitable<std::optional<std::string>> readLine(tcp::socket& sock, std::string& buf) {
    size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxCommandLine), '\n', use_awaitable);
    // n counts the newline: for "ping\r\n" it is 6, the cut leaves "ping\r", and the carriage
    // return is dropped below.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<std::string> out(std::move(line));
    co_return out;
  }

  // One admin connection: challenge, answer, banner, then a command and a reply in turn. Returning
  // leaves the socket to adminLoop(), which closes it and reconnects.
  awaitable<void> session(tcp::socket& sock) {
    std::string buf;

    Control c = readControl();
    // The real challenge still follows, so a client that reads past the bogus reply can go on.
    if (c.first_status != 0) {
      Reply wrong{static_cast<int>(c.first_status), "not a challenge (control file)"};
      co_await send(sock, wrong);
    }
    std::string challenge = randomChallenge();
    Reply challengeReply{kAuth, challenge + "\n\nAuthentication required.\n"};
    co_await send(sock, challengeReply);
    auto answer = co_await readLine(sock, buf);
    // The whole line is compared, "auth " included. There is one attempt per connection, and the
    // next connection gets a new challenge.
    std::string expected = "auth " + expectedAuth(challenge, secret_);
    if (!answer || !constantTimeEqual(*answer, expected)) {
      transcript_.command("auth", kAuth);
      say("Warning: admin authentication failed");
      Reply refused{kAuth, "Authentication failed"};
      co_await send(sock, refused);
      co_return;
    }
    transcript_.command("auth", kOK);
    int64_t onThisConnection = 0;
    Reply welcome{kOK, engine_.banner()};
    co_await send(sock, welcome);
    say("Info: admin connection authenticated");

    for (;;) {
      auto line = co_await readLine(sock, buf);
      if (!line) co_return;
      // Read after the command has arrived, not before the wait for it, so that a change made
      // while the session was idle already applies.
      c = readControl();
      std::vector<std::string> argv;
      Reply r;
      if (!splitCommand(*line, argv)) {
        // Never reaches the engine, but is recorded and counted like any other command.
        r = {kSyntax, "Syntax Error: bad quoting"};
      } else {
        std::string name = argv.empty() ? "" : argv[0];
        if (std::find(c.hangup_on.begin(), c.hangup_on.end(), name) != c.hangup_on.end()) {
          // Status 0 marks a command that got no reply; the engine has not seen it either.
          transcript_.command(*line, 0);
          say(fmt::format("Warning: hanging up on {} as the control file asks", quote(name)));
          co_return;
        }
        r = engine_.handle(argv, c.rules);
        // Copied for the connection threads before any delay, so requests already see a started or
        // stopped worker when the admin reply arrives.
        running_ = engine_.workerRunning();
        if (c.delay_ms > 0 && (c.delay_commands.empty() || std::find(c.delay_commands.begin(), c.delay_commands.end(),
                                                                     name) != c.delay_commands.end())) {
          // Waiting on a timer instead of sleeping keeps the signal handling and the listeners
          // going meanwhile.
          asio::steady_timer t(io_, std::chrono::milliseconds(c.delay_ms));
          co_await t.async_wait(use_awaitable);
        }
      }
      // Written before the reply, so a test that has the reply finds the command in the
      // transcript.
      transcript_.command(*line, r.status);
      ++served_;
      ++onThisConnection;
      co_await send(sock, r);
      if (r.status == kClose) co_return;
      if (c.exit_after > 0 && served_ >= c.exit_after) {
        // An exit code of 0 turns into 1 here, so that this exit always looks like a failure;
        // after a signal 0 stays 0.
        say(fmt::format("Error: exiting with status {} as the control file asks", c.exit_code ? c.exit_code : 1));
        finish(c.exit_code ? static_cast<int>(c.exit_code) : 1);
        co_return;
      }
      // Authentication does not count: with drop_after 3 the third command is still answered and
      // the fourth needs a new connection.
      if (c.drop_after > 0 && onThisConnection >= c.drop_after) {
        say("Warning: dropping the admin connection as the control file asks");
        co_return;
      }
    }
  }

  awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acc, bool https) {
    for (;;) {
      tcp::socket s = co_await acc->async_accept(use_awaitable);
      if (https) {
        // TLS is not served by the substitute: the port is held, and a
        // connection is closed at once.
        boost::system::error_code ec;
        s.close(ec);
        continue;
      }
      // One thread per connection: the programs block on upstream fetches.
      // A second descriptor of the socket lets the exit shut it down
      // without racing the thread's close of its own.
      int fd = ::fcntl(s.native_handle(), F_DUPFD_CLOEXEC, 0);
      std::vector<std::thread> ended;
      {
        std::lock_guard l(conns_mu_);
        // Finished threads are collected at the next accept, or at exit by endConnections().
        ended.swap(ended_);
        // The thread reaches its own entry only under the lock, held until
        // the entry is complete.
        auto self = conns_.emplace(conns_.end());
        self->fd = fd;
        self->thread = std::thread([this, self, sock = std::move(s)]() mutable {
          serveConnection(std::move(sock), [this](bclrun::ClientRequest req) { return handle(std::move(req)); });
          std::lock_guard l(conns_mu_);
          // Closed under the lock and just before the entry goes, so endConnections() cannot shut
          // down a descriptor number that has since been reused.
          if (self->fd >= 0) ::close(self->fd);
          // The thread hands over its own handle before the entry is erased, because destroying a
          // std::thread that is still joinable terminates the process.
          ended_.push_back(std::move(self->thread));
          conns_.erase(self);
          conns_cv_.notify_all();
        });
      }
      // Threads that have left their connection: joining them waits only
      // for their thread-local clean-up.
      for (auto& t : ended) t.join();
    }
  }

 public:
  // Ends the connections and joins their threads, so that none is still
  // ending, freeing OpenSSL's per-thread state (the fetches' TLS), once the
  // process has run the library's exit clean-up. A request being answered
  // may finish; an idle connection ends at once, one whose client does not
  // read after a while. A thread still waiting on an upstream after that is
  // left to the exit, so that a stuck upstream cannot hold the engine.
  void endConnections() {
    // Call only with conns_mu_ held, as it walks conns_.
    auto shut = [&](int how) {
      for (auto& c : conns_) {
        if (c.fd >= 0) ::shutdown(c.fd, how);
      }
    };
    std::vector<std::thread> ended;
    {
      std::unique_lock l(conns_mu_);
      // Ending only the read side makes a thread waiting for the next request see end of file,
      // while a response under way can still be written.
      shut(SHUT_RD);
      if (!conns_cv_.wait_for(l, std::chrono::seconds(2), [&] { return conns_.empty(); })) {
        // After two seconds the write side goes too, which frees threads blocked on a client that
        // does not read. They get five more seconds.
        shut(SHUT_RDWR);
        conns_cv_.wait_for(l, std::chrono::seconds(5), [&] { return conns_.empty(); });
      }
      if (!conns_.empty()) {
        say(fmt::format("Warning: {} connections still waiting on an upstream at exit", conns_.size()));
        for (auto& c : conns_) c.thread.detach();
      }
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

 private:

  // Without a running worker, or with a program that has no bcl_recv of
  // its own, only the engine's health paths answer.
  bclrun::ClientResponse handle(bclrun::ClientRequest req) {
    // Taken once, so that one answer does not mix two states if the worker stops meanwhile.
    bool running = running_;
    if (running && runtime_.activeDefines("bcl_recv")) return runtime_.handle(std::move(req));
    // Cuts the query off: "/healthz?x=1" compares as "/healthz", and a URL without "?" is kept
    // whole.
    std::string path = req.url.substr(0, req.url.find('?'));
    bclrun::ClientResponse r;
    r.status = 404;
    if (path == "/healthz") r.status = running ? 200 : 503;
    // Looked up on every request, so creating or removing the marker shows at the next probe.
    if (path == "/readyz") r.status = running && !path_exists(not_ready_) ? 200 : 503;
    r.reason = r.status == 200 ? "OK" : r.status == 503 ? "Service Unavailable" : "Not Found";
    r.headers.set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::make_shared<const std::string>(r.reason + "\n");
    return r;
  }

  asio::io_context& io_;
  // Installed at construction, before the first output line, so that a
  // SIGTERM never meets the default action.
  asio::signal_set signals_;
  Options opts_;
  std::string secret_;
  Engine engine_;
  bclrun::Runtime runtime_;
  RuntimeHost host_;
  // Atomic because connection threads read it while the io thread writes it. It is refreshed after
  // each handled admin command, so it stays false until the first one.
  std::atomic<bool> running_{false};
  Transcript transcript_;
  std::string not_ready_;
  int64_t served_ = 0;
  int exit_code_ = 0;
  bool exiting_ = false;
  // The connection threads and a descriptor of each one's socket, and the
  // threads that have left their connection and wait to be joined.
  struct Conn {
    // Joinable until the thread moves it to ended_ on leaving.
    std::thread thread;
    int fd = -1;
  };
  // Guards conns_, ended_ and the descriptors in the entries.
  std::mutex conns_mu_;
  std::condition_variable conns_cv_;
  // A list, because each thread holds an iterator to its entry, which must survive the adding and
  // erasing of others.
  std::list<Conn> conns_;
  std::vector<std::thread> ended_;
};

// Returns 2 for a bad command line or a failed start, and otherwise the code given to finish().
int run(int argc, char** argv) {
  Options o;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next element as the option's value by advancing i, so the loop does not see it
    // again; false when there is none.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-V") {
      version = true;
    } else if (a == "-F") {
      o.foreground = true;
    } else if (a == "-S") {
      if (!value(o.secret_file)) return usage("-S needs a file");
    } else if (a == "-M") {
      if (!value(o.admin)) return usage("-M needs host:port");
    } else if (a == "-n") {
      if (!value(o.instance_dir)) return usage("-n needs a directory");
    } else if (a == "-f") {
      if (!value(v)) return usage("-f needs a file (or an empty argument)");
      // An empty argument is accepted and means starting without a program.
      if (!v.empty()) o.boot_program = v;
    } else if (a == "-a") {
      if (!value(v)) return usage("-a needs address[,proto]");
      bool ok = true;
      Listener l = parseListen(v, ok);
      if (!ok) return usage(fmt::format("bad listen address {}", quote(v)));
      o.listeners.push_back(l);
    } else if (a == "-s") {
      if (!value(v)) return usage("-s needs an argument");
      o.storage.push_back(v);
    } else if (a == "-p") {
      if (!value(v)) return usage("-p needs name=value");
      o.settings.push_back(v);
    } else if (starts_with(a, "-p ")) {
      // The engine takes an option letter and its setting as one element too.
      o.settings.push_back(std::string(trim(std::string_view(a).substr(3))));
    } else {
      return usage(fmt::format("unknown option {}", quote(a)));
    }
  }
  // Checked after the whole line is parsed but before the required options: -V works without -S
  // and -M, yet an unknown option beside it is still an error.
  if (version) {
    std::printf("rovarir (%s)\n", kVersion);
    return 0;
  }
  if (o.secret_file.empty() || o.admin.empty()) return usage("-S and -M are required");
  if (o.admin.find(':') == std::string::npos) return usage(fmt::format("-M {} is not host:port", quote(o.admin)));
  auto secret = read_file(o.secret_file);
  if (!secret) return usage(fmt::format("cannot read secret file: {}", secret.error().message()));
  if (secret->empty()) return usage(fmt::format("secret file {} is empty", o.secret_file));
  // Another length is only worth a warning; the bytes are used as they are.
  if (secret->size() != 32) say(fmt::format("Warning: secret file holds {} bytes, expected 32", secret->size()));
  if (!o.instance_dir.empty()) {
    auto made = make_dirs(o.instance_dir, 0755);
    if (!made) return usage(fmt::format("cannot create -n directory: {}", made.error().message()));
  }
  if (!o.foreground) say("Warning: running in the foreground anyway (-F not given)");

  // Declared before r, which refers to it and has to be destroyed first.
  asio::io_context io;
  Rovarir r(io, o, *secret);
  // Parameters are set before the boot program loads, and both before a port is opened, so a bad
  // one ends the process without ever having listened.
  for (const auto& s : o.settings) {
    std::string err;
    if (!r.engine().setStartupParam(s, err)) {
      say(err);
      return 2;
    }
  }
  if (o.boot_program) {
    Reply boot = r.engine().loadBoot(*o.boot_program);
    if (boot.status != kOK) {
      say("Error: " + boot.body);
      return 2;
    }
  }
  say("Debug: Platform: Linux,substitute,x86_64,-junix,-smalloc,-sdefault,-hcritbit");
  say(fmt::format("Info: rovarir {} starting, admin port {}", kVersion, o.admin));
  // The ports are bound before the admin connection is attempted, so harbell finds them open once
  // it hears from the engine.
  if (!r.openListeners()) return 2;
  asio::co_spawn(io, r.watchSignals(), asio::detached);
  asio::co_spawn(io, r.adminLoop(), asio::detached);
  io.run();
  // The io_context has stopped, so no accept loop can add a connection while this waits.
  r.endConnections();
  return r.exitCode();
}

}  // namespace
}  // namespace harbell::rovarir

int main(int argc, char** argv) { return harbell::rovarir::run(argc, argv); }
