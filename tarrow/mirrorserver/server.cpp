#include "tarrow/mirrorserver/server.h"

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/http/message.h"
#include "base/http/server.h"
#include "tarrow/mirror/url.h"
#include "tarrow/protocol/handler.h"

namespace harbell::tarrow::mirrorserver {
namespace {

using Clock = std::chrono::steady_clock;

// An upload-pack request is a list of wants and haves; even a large
// negotiation stays far below these.
constexpr std::size_t kMaxRequestBody = 64u << 20;
constexpr std::size_t kMaxInflatedBody = 64u << 20;
// How long a listing of references waits for the refresh it started.
constexpr std::chrono::milliseconds kRefreshWait{5000};

const std::string_view kOps[] = {"info/refs", "git-upload-pack", "git-receive-pack"};

// A path or name from a request, cut to a bound fit for a log line.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 200;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

struct Defer {
  std::function<void()> fn;
  ~Defer() { fn(); }
};

class BodyWriter : public protocol::Writer {
 public:
  explicit BodyWriter(http::ResponseWriter& w) : w_(w) {}
  Status write(std::string_view d) override { return w_.write(d); }

 private:
  http::ResponseWriter& w_;
};

// The error reply; after a partial body the status stands and the message
// follows what was sent.
void reply_error(http::ResponseWriter& w, int status, std::string_view message) {
  if (w.header_written()) {
    (void)w.write(std::string(message) + "\n");
    return;
  }
  http::write_error(w, status, message);
}

Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("inflate init failed");
  Defer end{[&] { inflateEnd(&z); }};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxInflatedBody) return fail("decompressed body too large");
    if (rc == Z_STREAM_END) return out;
    if (rc != Z_OK) return fail(errorf("gzip: {}", z.msg ? z.msg : "invalid data"));
    if (z.avail_in == 0 && z.avail_out != 0) return fail("gzip: unexpected end of data");
  }
}

// path with empty, "." and ".." segments resolved, keeping a trailing "/".
std::string clean_url_path(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') rooted.push_back('/');
  rooted.append(p);
  std::string c = mirror::clean_path(rooted);
  if (p.back() == '/' && c != "/") c += "/";
  return c;
}

// Whether the query of an info/refs request names the receive-pack service.
bool asks_receive_pack(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part == "service=git-receive-pack") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

std::optional<GitPath> match_git_path(std::string_view path) {
  // A match from a later slash is also one from the first slash with a
  // longer capture, so the first slash decides; the lazy capture makes the
  // first fitting end win, with ".git" taken when it is there.
  auto s0 = path.find('/');
  if (s0 == std::string_view::npos) return std::nullopt;
  for (std::size_t e = s0 + 2; e <= path.size(); ++e) {
    std::string_view rest = path.substr(e);
    for (std::string_view prefix : {std::string_view(".git/"), std::string_view("/")}) {
      if (rest.substr(0, prefix.size()) != prefix) continue;
      std::string_view after = rest.substr(prefix.size());
      for (std::string_view op : kOps) {
        if (after.substr(0, op.size()) == op) {
          std::string_view cap = path.substr(s0 + 1, e - s0 - 1);
          GitPath g;
          auto last = cap.rfind('/');
          if (last == std::string_view::npos) {
            g.repo = std::string(cap) + ".git";
          } else {
            g.org = std::string(cap.substr(0, last));
            g.repo = std::string(cap.substr(last + 1)) + ".git";
          }
          g.operation = std::string(op);
          return g;
        }
      }
    }
  }
  return std::nullopt;
}

std::string listen_address(std::string_view address, uint16_t port) {
  if (address.empty()) return fmt::format("127.0.0.1:{}", port);
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

std::shared_ptr<mirror::Manager> NewStore(const std::shared_ptr<Provider>& provider, log::Logger logger, std::string token,
                                          mirror::Limits limits) {
  std::weak_ptr<Provider> weak = provider;
  return std::make_shared<mirror::Manager>(
      provider->GetConfig().Storage, std::move(logger), std::move(token),
      [weak] {
        auto p = weak.lock();
        return p ? p->Remotes() : std::vector<std::string>{};
      },
      limits);
}

Server::Server(std::shared_ptr<Provider> provider, std::shared_ptr<EventSink> sink, std::string default_origin, log::Logger logger,
               std::string token, Timeouts timeouts, mirror::Limits limits)
    : provider_(std::move(provider)),
      logger_(std::move(logger)),
      sink_(std::move(sink)),
      defaultOrigin_(std::move(default_origin)),
      timeouts_(timeouts) {
  Config cfg = provider_->GetConfig();
  mirrorMgr_ = NewStore(provider_, logger_, std::move(token), limits);
  addr_ = listen_address(cfg.Address, cfg.Port);
}

Server::~Server() = default;

int Server::port() const { return port_.load(); }

Status Server::Run(std::stop_token stop) {
  http::ServerOptions opts;
  opts.header_timeout = timeouts_.header;
  opts.idle_timeout = timeouts_.idle;
  http::Server srv([this](http::Request& r, http::ResponseWriter& w) { handleRequest(r, w); }, opts);
  if (auto st = srv.listen(addr_); !st) return fail(wrapf(st.error(), "listen and serve on {}", addr_));
  port_ = srv.port();
  logger_.info("git mirror server listening", {{"addr", addr_}});
  // Stored mirrors follow their origins on a schedule of their own, so that
  // clients that only fetch packs (and a mirror nobody lists) see new
  // commits too.
  auto interval = std::chrono::seconds(std::max<int64_t>(0, provider_->GetConfig().RefreshInterval));
  std::jthread schedule([this, interval](std::stop_token t) { mirrorMgr_->RunSchedule(t, interval); });
  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, stop, [] { return false; });
  }
  // git processes of running requests (and clones) end now, so that their
  // handlers return and the server's stop does not wait on them.
  shutdown_.request_stop();
  mirrorMgr_->Stop();
  schedule.request_stop();
  schedule.join();
  srv.stop();
  port_ = 0;
  return ok();
}

void Server::handleRequest(http::Request& r, http::ResponseWriter& w) {
  auto start = Clock::now();
  Defer done{[&] {
    logger_.debug("request completed", {{"duration", Clock::now() - start}, {"path", shown(r.path)}, {"method", r.method}});
  }};
  try {
    serve(r, w);
  } catch (const std::exception& e) {
    logger_.error("panic recovered in handleRequest", {{"path", shown(r.path)}, {"method", r.method}, {"panic", e.what()}, {"stack", ""}});
    reply_error(w, 500, "Internal server error");
  } catch (...) {
    logger_.error("panic recovered in handleRequest", {{"path", shown(r.path)}, {"method", r.method}, {"panic", "unknown"}, {"stack", ""}});
    reply_error(w, 500, "Internal server error");
  }
}

void Server::serve(http::Request& r, http::ResponseWriter& w) {
  // A path with empty, "." or ".." segments is sent to its cleaned form.
  std::string cleaned = clean_url_path(r.path);
  if (cleaned != r.path) {
    std::string loc = cleaned;
    if (!r.query.empty()) loc += "?" + r.query;
    w.headers().set("Location", loc);
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(301);
    (void)w.write("<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
    return;
  }
  Config cfg = provider_->GetConfig();
  if (r.target == "/healthz" || r.target == "/readyz") {
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.write_header(200);
    (void)w.write("ready\n");
    return;
  }
  std::string proto = r.headers.get("Git-Protocol");
  if (!protocol::CheckProtocolVersion(proto)) {
    logger_.error("unsupported protocol version", {{"git_protocol", proto}});
    return reply_error(w, 400, "git protocol v2 required");
  }
  auto decoded = http::percent_decode(r.path);
  std::optional<GitPath> gp;
  if (decoded) gp = match_git_path(*decoded);
  if (!gp) {
    logger_.error("invalid URL", {{"path", shown(r.path)}});
    return reply_error(w, 400, "Bad request");
  }
  logger_.debug("request", {{"org", shown(gp->org)}, {"repo", shown(gp->repo)}, {"operation", gp->operation}});
  if (gp->operation == "git-receive-pack") {
    // Refused before anything is mirrored: a push must not make the mirror
    // clone a repository.
    logger_.warn("push attempt rejected", {{"org", shown(gp->org)}, {"repo", shown(gp->repo)}, {"remote_addr", r.remote_address}});
    return reply_error(w, 403, "Push not supported - read-only mirror");
  }
  std::string origin = r.headers.get("HB-Remote-URL");
  if (origin.empty()) origin = defaultOrigin_;
  if (origin.empty()) return reply_error(w, 400, "Missing origin");

  // git asks for the receive-pack advertisement before it pushes; the
  // mirror takes no pushes, whether it holds the repository or not, and a
  // push must not make it clone one.
  if (gp->operation == "info/refs" && asks_receive_pack(r.query)) {
    logger_.warn("push attempt rejected", {{"org", shown(gp->org)}, {"repo", shown(gp->repo)}, {"remote_addr", r.remote_address}});
    return reply_error(w, 403, "Push not supported - read-only mirror");
  }
  auto repo_dir = mirrorMgr_->InitMirror(origin, gp->org, gp->repo);
  if (!repo_dir) {
    logger_.error("InitMirror failed", {{"org", shown(gp->org)}, {"repo", shown(gp->repo)}, {"err", repo_dir.error()}});
    if (is(repo_dir.error(), mirror::kBadPath)) return reply_error(w, 400, "Bad request");
    if (is(repo_dir.error(), mirror::kBusy)) {
      w.headers().set("Retry-After", "10");
      return reply_error(w, 503, "Repository is being mirrored, try again later");
    }
    return reply_error(w, 500, "Failed to mirror repository");
  }
  // An upload-pack request is read whole before anything is served: a v2
  // reference listing refreshes the mirror like an advertisement does.
  std::string input;
  if (gp->operation == "git-upload-pack") {
    auto body = http::read_all(*r.body, kMaxRequestBody);
    if (!body) {
      logger_.error("error reading upload-pack request", {{"err", body.error()}});
      return reply_error(w, 400, "Bad request");
    }
    input = std::move(*body);
    if (r.headers.get("Content-Encoding") == "gzip") {
      auto inflated = gunzip(input);
      if (!inflated) {
        logger_.error("error creating gzip reader", {{"err", inflated.error()}});
        return reply_error(w, 400, "Failed to decompress request");
      }
      input = std::move(*inflated);
    }
  }
  bool lists_refs = gp->operation == "info/refs" ||
                    (proto == "version=2" && input.find("command=ls-refs") != std::string::npos);
  if (r.headers.get("BAC-Uncacheable") == "true") {
    logger_.debug("fetching updates", {{"repo_dir", *repo_dir}});
    // An origin that is down or slow does not take the stored repository
    // away: the client gets what the mirror holds.
    if (auto st = mirrorMgr_->FetchUpdates(*repo_dir); !st) {
      logger_.warn("failed to fetch updates, serving the stored repository", {{"err", st.error()}});
    }
  } else if (lists_refs) {
    // Clients cannot ask for origin traffic; a listing of references older
    // than the configured age brings new commits in, waiting a little for
    // them and otherwise serving what is stored.
    auto age = std::chrono::seconds(std::max<int64_t>(0, cfg.RefreshAge));
    if (auto st = mirrorMgr_->RefreshIfOlder(*repo_dir, age, kRefreshWait); !st) {
      logger_.warn("failed to refresh the mirror, serving the stored repository", {{"err", st.error()}});
    }
  }
  auto repo = mirrorMgr_->OpenRepository(*repo_dir);
  if (!repo) {
    logger_.error("failed to open repository", {{"err", repo.error()}});
    return reply_error(w, 500, "Failed to open repository");
  }
  std::string type = cfg.ProtocolHandler.empty() ? "shell" : cfg.ProtocolHandler;
  auto handler = protocol::NewHandler(type, *repo, *repo_dir, logger_, proto);
  if (!handler) {
    logger_.error("failed to create protocol handler", {{"type", type}, {"err", handler.error()}});
    return reply_error(w, 500, "Failed to create protocol handler");
  }
  // The handler stops when the client goes away (its writes then fail) and
  // when the server shuts down.
  std::stop_token request_stop = shutdown_.get_token();
  BodyWriter out(w);

  if (gp->operation == "info/refs") {
    logger_.debug("handling info/refs request");
    w.headers().set("Content-Type", "application/x-git-upload-pack-advertisement");
    w.headers().set("Cache-Control", "no-cache");
    if (auto st = (*handler)->HandleInfoRefs(request_stop, out); !st) {
      logger_.error("error handling info/refs", {{"err", st.error()}});
      return reply_error(w, 500, "Failed to handle info/refs");
    }
    return;
  }

  auto up_start = Clock::now();
  Defer up_done{[&] { logger_.info("upload-pack completed", {{"duration", Clock::now() - up_start}}); }};
  logger_.debug("handling upload-pack request");
  w.headers().set("Content-Type", "application/x-git-upload-pack-result");
  w.headers().set("Cache-Control", "no-cache");
  if (auto st = (*handler)->HandleUploadPack(request_stop, input, out); !st) {
    logger_.error("error handling upload-pack", {{"err", st.error()}});
    return reply_error(w, 500, "Failed to handle upload-pack");
  }
}

}  // namespace harbell::tarrow::mirrorserver
