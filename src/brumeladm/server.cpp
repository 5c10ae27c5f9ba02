/*
 * Runs the listening side of the admin channel and hands commands from calling threads to the
 * connected engine. Run accepts one connection at a time, readBanner authenticates it, and
 * handleConnection then loops: nextRequest takes a request from slot_, runOn sends it and reads
 * the reply, and the waiting exec is woken through cv_. mu_ guards slot_, done_ and each request's
 * answer. The two eventfds carry the same news to poll, which cannot wait on a condition variable.
 * Once raiseDone has set done_ it stays set, so a Server can serve only one Run.
 */
#include "src/brumeladm/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/files.h"

namespace harbell::brumeladm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Duration kAuthTimeout = std::chrono::seconds(5);
constexpr size_t kReadBuffer = 4096;

const ErrorKind kIOTimeout{"i/o timeout"};
// The engine hung up between commands: how every stop and restart of the
// engine ends its connection, so it is no error.
const ErrorKind kClosedByEngine{"connection closed by the engine"};

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

// Milliseconds left until deadline for poll, rounded up, at least 0.
int msUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounding up keeps a rest of 0.2 ms from becoming 0, which waitFor takes as expired; the cap
  // keeps the count within int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Control characters would let one argument end the command line early and
// start another; a line that holds one is never sent.
bool holdsControl(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

Result<int> listenOn(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error(errno_text(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error(errno_text(e)));
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void signalFd(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void drainFd(int fd) {
  uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

}  // namespace

// Shared by the calling thread and the connection task, so it outlives a caller that times out
// while its command is on the wire. command and timeout are fixed before it is queued; answered
// and response are accessed under mu_.
struct Server::Request {
  std::string command;
  Duration timeout;
  bool answered = false;
  BrumelResponse response;
};

// One engine connection with deadline-bounded reads and writes.
class Server::Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { close(); }
  // May be called repeatedly: fd_ becomes -1 after the first time, so a descriptor number reused
  // elsewhere is not closed by mistake.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  Result<void> writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      // MSG_DONTWAIT leaves the waiting to waitFor, where the deadline holds, and MSG_NOSIGNAL
      // turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(errorf("write: {}", errno_text(errno)));
      HB_TRY(waitFor(POLLOUT, deadline, "write"));
    }
    return {};
  }

  // Reads at least min and at most max bytes into buf.
  Result<size_t> readAtLeast(char* buf, size_t min, size_t max, Clock::time_point deadline) {
    size_t got = 0;
    while (got < min) {
      // Asks for up to max although min is enough, so one call can pick up the body along with the
      // header. buf must have room for max bytes and min must not exceed max.
      ssize_t n = ::recv(fd_, buf + got, max - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return fail(got == 0 ? Error("EOF") : Error("unexpected EOF"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errorf("read: {}", errno_text(errno)));
      HB_TRY(waitFor(POLLIN, deadline, "read"));
    }
    return got;
  }

 private:
  // Success means only that poll reported something, an error or hangup included; the caller's
  // next send or recv finds out which. The remaining time is worked out anew on each pass, so
  // interruptions do not extend the deadline.
  Result<void> waitFor(short events, Clock::time_point deadline, const char* what) {
    for (;;) {
      int ms = msUntil(deadline);
      if (ms == 0) return fail(Error(kIOTimeout, fmt::format("{}: i/o timeout", what)));
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(errorf("{}: poll: {}", what, errno_text(errno)));
      if (rc > 0) return {};
    }
  }

  int fd_;
};

Server::Server(uint16_t port, std::string secret, log::Logger logger, Publisher publish, Duration cmdTimeout)
    : port_(port),
      secret_(std::move(secret)),
      logger_(std::move(logger)),
      publish_(std::move(publish)),
      cmdTimeout_(cmdTimeout) {
  doneFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  requestFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Run polls these descriptors and exec writes to them, so both must have finished before
// destruction.
Server::~Server() {
  if (doneFd_ >= 0) ::close(doneFd_);
  if (requestFd_ >= 0) ::close(requestFd_);
}

uint16_t Server::WaitListening(Duration timeout) const {
  std::unique_lock lk(listenMu_);
  listenCv_.wait_for(lk, timeout, [&] { return listeningPort_.load() != 0; });
  return listeningPort_.load();
}

std::string Server::GetBanner() const {
  std::lock_guard lk(bannerMu_);
  return banner_;
}
std::string Server::GetEnvironment() const {
  std::lock_guard lk(bannerMu_);
  return environment_;
}
std::string Server::GetVersion() const {
  std::lock_guard lk(bannerMu_);
  return version_;
}

void Server::publish(const char* type, const std::map<std::string, std::string>& data) {
  if (publish_) publish_(type, data);
}

// Reached both from the stop callback, on whichever thread requests the stop, and when Run exits;
// only the first call has an effect. doneFd_ is not drained, so it stays readable and ends later
// polls as well.
void Server::raiseDone() {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
  }
  // Callers waiting for a free slot and callers waiting for an answer share cv_, so notify_all is
  // needed; a single wakeup could go to the wrong one.
  cv_.notify_all();
  signalFd(doneFd_);
}

// One reply: the 13-byte header, then N bytes of body and a line feed, read
// through a buffer made for this reply. The header and the body each get the
// full time limit.
static Result<BrumelResponse> readReplyOn(auto& conn, Duration timeout) {
  char buf[kReadBuffer];
  auto got = conn.readAtLeast(buf, kHeaderSize, sizeof buf, Clock::now() + timeout);
  if (!got) return fail(wrap(got.error(), "failed to read header"));
  auto header = parseReplyHeader(std::string_view(buf, kHeaderSize));
  if (!header) return fail(header.error());
  // Checked before the body is allocated, which caps the allocation at 100,000,000 bytes including
  // the line feed.
  if (header->length > 99'999'999) return fail(errorf("invalid body length '{}': too large", header->length));
  size_t want = static_cast<size_t>(header->length) + 1;
  std::string body(want, '\0');
  // Part of the body may have come with the header. For a length of 5, want is 6; if 15 bytes were
  // read, 2 of them are body and 4 are still to be read.
  size_t have = std::min(want, *got - kHeaderSize);
  body.replace(0, have, buf + kHeaderSize, have);
  if (have < want) {
    auto rest = conn.readAtLeast(body.data() + have, want - have, want - have, Clock::now() + timeout);
    if (!rest) return fail(wrap(rest.error(), "failed to read body"));
  }
  if (body.back() != '\n') return fail("missing trailing newline after body");
  body.pop_back();
  return BrumelResponse{header->status, std::move(body)};
}

static Result<BrumelResponse> runOn(auto& conn, const std::string& cmd, Duration timeout) {
  if (cmd.empty()) return fail("empty command given");
  std::string line = cmd;
  line += '\n';
  // The write has its own time limit, apart from those of the reply, so one command can hold the
  // connection longer than timeout.
  HB_TRY(conn.writeAll(line, Clock::now() + timeout));
  return readReplyOn(conn, timeout);
}

Result<void> Server::Run(std::stop_token stop) {
  // Declared first so that it is destroyed last: whichever way Run returns, done_ is set and
  // waiting callers fail with kShuttingDown rather than waiting out their timeouts.
  struct DoneOnExit {
    Server* s;
    ~DoneOnExit() { s->raiseDone(); }
  } doneOnExit{this};
  // Runs at once if stop was requested already. raiseDone makes doneFd_ readable, which wakes the
  // polls below and in nextRequest.
  std::stop_callback onStop(stop, [this] { raiseDone(); });

  logger_.debug("starting brumeladm server on localhost", {{"port", static_cast<int64_t>(port_)}});
  std::vector<int> listeners;
  auto v4 = listenOn(AF_INET, port_);
  if (!v4) return fail(Error(fmt::format("net.Listen(port: {}): listen tcp 127.0.0.1:{}: {}", port_, port_, v4.error().message()), v4.error()));
  listeners.push_back(*v4);
  uint16_t actual = boundPort(*v4);
  // localhost may name ::1 as well; without IPv6 on the host the engine still
  // reaches 127.0.0.1.
  auto v6 = listenOn(AF_INET6, actual);
  if (v6) {
    listeners.push_back(*v6);
  } else {
    logger_.debug("admin port not open on ::1", {{"port", static_cast<int64_t>(actual)}, {"error", v6.error()}});
  }
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{listeners};
  {
    // The store is atomic, yet it is made under listenMu_: otherwise it could fall between a
    // waiter's check and its sleep, and the notification would be missed.
    std::lock_guard lk(listenMu_);
    listeningPort_.store(actual);
  }
  listenCv_.notify_all();

  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({doneFd_, POLLIN, 0});
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(errorf("listener.Accept(): poll: {}", errno_text(errno)));
    if (fds[0].revents != 0) {
      logger_.debug("context canceled, stopping brumeladm server");
      return {};
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int cfd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
        return fail(errorf("listener.Accept(): {}", errno_text(errno)));
      }
      int one = 1;
      setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Conn conn(cfd);
      std::string remote = peerText(cfd);
      logger_.debug("BrumelAdm connection established from brumeld", {{"remote_addr", remote}});
      if (peerCheck_) {
        auto verdict = peerCheck_(cfd);
        if (!verdict) {
          // Not the engine harbell started: it must not see a challenge
          // answer or any command.
          logger_.warn("refused admin connection from a process other than the engine",
                       {{"remote_addr", remote}, {"error", verdict.error()}});
          continue;
        }
      }
      // Blocks until this connection ends. Others wait in the listen backlog meanwhile, which is
      // what keeps the engine connections to one at a time.
      auto handled = handleConnection(conn);
      if (!handled && is(handled.error(), kClosedByEngine)) {
        logger_.debug("BrumelAdm connection closed by brumeld");
      } else if (!handled) {
        logger_.error("error handling connection", {{"error", handled.error()}});
      }
      conn.close();
      logger_.debug("BrumelAdm connection closed");
      if (publish_) {
        publish(kEventDisconnected, {{"remote_addr", remote}});
        logger_.debug("published BrumelAdm disconnected event");
      }
      // A stop that arrived during the connection is honoured before another pending one is
      // accepted.
      std::lock_guard lk(mu_);
      if (done_) {
        logger_.debug("context canceled, stopping brumeladm server");
        return {};
      }
    }
  }
}

Result<void> Server::handleConnection(Conn& conn) {
  {
    // Only the banner is cleared; GetEnvironment and GetVersion keep the previous values until the
    // new login succeeds.
    std::lock_guard lk(bannerMu_);
    bannerReceived_ = false;
    banner_.clear();
  }
  std::string local = localText(conn.fd());
  std::string remote = peerText(conn.fd());
  auto auth = readBanner(conn);
  if (!auth) {
    logger_.error("failed to read Brumel banner or authenticate",
                  {{"error", auth.error()}, {"local_addr", local}, {"remote_addr", remote}});
    conn.close();
    return fail(wrap(auth.error(), "banner/authentication failed"));
  }
  // Announced only after authentication, from this task: a publisher that waited for a command
  // here would block the loop that has to answer it.
  publish(kEventConnected, {{"remote_addr", remote}, {"local_addr", local}});

  for (;;) {
    // Stays empty when nextRequest returns null because of done_, which is how a server stop is
    // told apart from a lost connection.
    Error connErr;
    auto req = nextRequest(conn, connErr);
    if (!req) {
      conn.close();
      if (connErr.message().empty()) return {};  // server stopping
      return fail(connErr);
    }
    auto reply = runOn(conn, req->command, req->timeout);
    if (!reply) {
      {
        std::lock_guard lk(mu_);
        // The caller gets the failure as a status 400 response. The connection is given up, since
        // a reply arriving late would be read as the answer to the next command.
        req->response = BrumelResponse{400, reply.error().message()};
        req->answered = true;
      }
      cv_.notify_all();
      conn.close();
      return fail(wrap(reply.error(), "readFromConnection"));
    }
    if (reply->statusCode != kStatusOK) {
      logger_.warn("command failed",
                   {{"command", req->command}, {"status", reply->statusCode}, {"payload", reply->payload}});
    }
    {
      std::lock_guard lk(mu_);
      req->response = std::move(*reply);
      req->answered = true;
    }
    cv_.notify_all();
  }
}

// done_ is looked at before slot_, so no new command starts during a stop. If the connection fails
// instead, a request in slot_ stays there for the next connection as long as its caller waits.
std::shared_ptr<Server::Request> Server::nextRequest(Conn& conn, Error& connErr) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (done_) return nullptr;
      if (slot_) {
        auto req = std::move(slot_);
        slot_.reset();
        cv_.notify_all();  // the place is free for the next caller
        return req;
      }
    }
    // Waits with no time limit, as an idle connection is normal. A request queued after the check
    // above makes requestFd_ readable, so it is not missed.
    pollfd fds[3] = {{doneFd_, POLLIN, 0}, {requestFd_, POLLIN, 0}, {conn.fd(), POLLIN | POLLRDHUP, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      connErr = errorf("poll: {}", errno_text(errno));
      return nullptr;
    }
    // Drained before the loop goes back to slot_, so a signal sent after the drain still wakes the
    // next poll. A signal left over from a request already taken just costs one extra pass.
    if (fds[1].revents != 0) drainFd(requestFd_);
    if (fds[2].revents != 0) {
      // The engine speaks only when asked: readable while idle means it hung
      // up (or broke the protocol). Notice it now, so that its reconnect is
      // accepted and announced without waiting for the next command.
      char c;
      ssize_t n = ::recv(conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) {
        connErr = Error(kClosedByEngine);
        return nullptr;
      }
      if (n > 0) {
        connErr = Error("unexpected data from the engine between commands");
        return nullptr;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        connErr = errorf("connection failed: {}", errno_text(errno));
        return nullptr;
      }
    }
  }
}

Result<void> Server::readBanner(Conn& conn) {
  auto challenge = readReplyOn(conn, kAuthTimeout);
  if (!challenge) {
    logger_.error("authentication challenge read failed", {{"error", challenge.error()}, {"timeout_used", kAuthTimeout}});
    return fail(wrap(challenge.error(), "failed to read authentication challenge"));
  }
  if (challenge->statusCode != kStatusAuth) {
    std::string_view p = challenge->payload;
    while (!p.empty() && p.front() == '\n') p.remove_prefix(1);
    while (!p.empty() && p.back() == '\n') p.remove_suffix(1);
    return fail(errorf("expected authentication challenge (status {}), got status {}: {}", kStatusAuth,
                       challenge->statusCode, p));
  }
  // The answer goes straight through runOn, since exec's queue is served only after this method
  // has succeeded.
  auto answer = runOn(conn, authAnswer(challengeOf(challenge->payload), secret_), kAuthTimeout);
  if (!answer) return fail(wrap(answer.error(), "authentication failed"));
  if (answer->statusCode != kStatusOK) {
    return fail(errorf("authentication rejected by Brumel (status {}): {}", answer->statusCode, answer->payload));
  }
  Banner b = parseBanner(answer->payload);
  std::lock_guard lk(bannerMu_);
  banner_ = answer->payload;
  bannerReceived_ = true;
  environment_ = std::move(b.environment);
  version_ = std::move(b.version);
  return {};
}

Result<BrumelResponse> Server::exec(const std::string& cmd, Duration timeout) {
  // Refused before queueing: nothing is sent and the connection stays up.
  if (cmd.empty()) return fail(Error("command failed: empty command given"));
  if (holdsControl(cmd)) {
    logger_.error("refusing to send a command that holds a control character", {{"command", quote(cmd)}});
    return fail(Error("command failed: command holds a control character and was not sent"));
  }
  auto req = std::make_shared<Request>();
  req->command = cmd;
  req->timeout = timeout;

  std::unique_lock lk(mu_);
  // There are two waits with a full timeout each, first for the slot and then for the answer: with
  // 5 s a caller may be blocked for nearly 10 s.
  auto deadline = Clock::now() + timeout;
  if (!cv_.wait_until(lk, deadline, [&] { return done_ || !slot_; })) {
    lk.unlock();
    logger_.error("Brumeladm command timed out waiting to send", {{"command", cmd}, {"timeout", timeout}});
    return fail(Error(kCommandTimedOut, "command timed out"));
  }
  if (done_) return fail(Error(kShuttingDown, "server shutting down"));
  slot_ = req;
  // slot_ is set before the signal, and both under mu_, so the connection task finds the request
  // when it wakes.
  signalFd(requestFd_);

  deadline = Clock::now() + timeout;
  cv_.wait_until(lk, deadline, [&] { return done_ || req->answered; });
  // Tests answered rather than done_, so an answer that arrived together with a stop is still
  // delivered.
  if (!req->answered) {
    // A caller that gave up takes its command back: it must never reach a
    // later engine connection as a stale first command.
    if (slot_ == req) slot_.reset();
    bool shutting = done_;
    lk.unlock();
    cv_.notify_all();
    if (shutting) return fail(Error(kShuttingDown, "server shutting down"));
    logger_.error("Brumeladm command timed out", {{"command", cmd}, {"timeout", timeout}});
    return fail(Error(kCommandTimedOut, "command timed out"));
  }
  BrumelResponse resp = std::move(req->response);
  lk.unlock();
  if (resp.statusCode == kStatusOK) {
    logger_.debug("Brumeladm command succeeded",
                  {{"command", cmd}, {"status", resp.statusCode}, {"payload", resp.payload}, {"response", resp.payload}});
    return resp;
  }
  logger_.error("Brumeladm command failed", {{"command", cmd}, {"status", resp.statusCode}, {"response", resp.payload}});
  // Any status but kStatusOK becomes an error here, including the 400 made up for a failed
  // connection.
  return fail(Error("command failed: " + resp.payload));
}

}  // namespace harbell::brumeladm
