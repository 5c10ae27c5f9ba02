// Requests per second of the substitute engine answering a cached hit over
// loopback HTTP/1.1, beside a fixed-answer loopback server, one keep-alive
// client each. For information only: the substitute is not tuned for speed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/bclrun/runtime.h"
#include "engine/bclrun/test_upstream.h"
#include "engine/rovarir/http_front.h"

namespace {

using harbell::bclrun::testing::Reply;
using harbell::bclrun::testing::SeenRequest;
using harbell::bclrun::testing::Upstream;
namespace asio = boost::asio;

// Returns a connected blocking socket that the caller must close, or -1. A failed socket() needs
// no check of its own, since connect() on -1 fails too.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for earlier
  // data to be acknowledged, which would distort the rate.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET on a kept-alive connection; false when the answer is not a 200
// with the whole body.
bool get(int fd, std::string& buf) {
  static const std::string req = "GET /pkg.tgz HTTP/1.1\r\nHost: bench.test\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  char tmp[16384];
  for (;;) {
    // The buffer is examined before any read, because it may already hold bytes left by the
    // previous call.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The prefix is 16 characters long and stoul stops at the carriage return. With a 4096-byte
      // body the answer is complete once end + 4 + 4096 bytes are buffered.
      size_t cl = buf.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) {
        bool ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
        buf.erase(0, end + 4 + len);
        return ok;
      }
    }
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// Every iteration shares one connection, so connection setup stays out of the timed loop. Closing
// the socket afterwards is also what lets a server thread waiting for the next request finish.
void run(benchmark::State& state, int port) {
  int fd = connectTo(port);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    if (!get(fd, buf)) {
      state.SkipWithError("bad answer");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

const std::string kBody(4096, 'x');

void BM_FixedAnswerServer(benchmark::State& state) {
  Upstream up([](const SeenRequest&) { return Reply{200, {}, kBody}; });
  run(state, up.port());
}
// Wall time is measured because the answering happens outside this thread, whose CPU time alone
// would miss it.
BENCHMARK(BM_FixedAnswerServer)->UseRealTime();

void BM_EngineCachedHit(benchmark::State& state) {
  // The one-hour max-age lets the origin's answer be stored, so requests after the first need not
  // go back to it.
  Upstream up([](const SeenRequest&) { return Reply{200, {{"Cache-Control", "max-age=3600"}}, kBody}; });
  auto dir = std::filesystem::temp_directory_path() / ("engine_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the runtime loads it.
  std::ofstream(dir / "main.bcl") << "bcl 4.1;\nbackend up { .host = \"127.0.0.1\"; .port = \"" << up.port()
                                  << "\"; }\nsub bcl_recv { return (hash); }\n"
                                     "sub bcl_hash { hash_data(req.url); return (lookup); }\n"
                                     "sub bcl_backend_fetch { set bereq.backend = up; }\n";
  harbell::bclrun::Runtime rt;
  if (!rt.load("bench", (dir / "main.bcl").string(), dir.string())) {
    state.SkipWithError("program does not load");
    return;
  }
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor already listens once constructed, so the
  // client can connect even before the thread reaches accept().
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int port = acc.local_endpoint().port();
  std::thread server([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io);
    acc.accept(s, ec);
    if (!ec) {
      harbell::rovarir::serveConnection(std::move(s), [&](harbell::bclrun::ClientRequest r) { return rt.handle(std::move(r)); });
    }
  });
  run(state, port);
  // Returns once run() has closed its socket and serveConnection sees the end of the stream. The
  // join must come before io, acc and rt go out of scope, since the thread uses them by reference.
  server.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineCachedHit)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
