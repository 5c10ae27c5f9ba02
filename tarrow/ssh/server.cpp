#include "tarrow/ssh/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "base/files.h"
#include "tarrow/ssh/authorized_keys.h"
#include "tarrow/ssh/commands.h"

// The message API of libssh is marked deprecated in favour of callbacks;
// it is the one that lets a session run on one blocking thread.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace harbell::tarrow::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stop leaves connections to end by themselves (each sees it
// within a second) before their sockets are shut down.
constexpr std::chrono::milliseconds kStopGrace{2'000};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// A key of the authorized_keys file with the options enforced for it.
struct ListedKey {
  Key key;
  AuthorizedLine line;
};

// The usable keys of an authorized_keys file; lines refused for their
// options, and keys that do not parse, are left out and said in refused.
Result<std::vector<ListedKey>> read_authorized_keys(const std::string& path, std::vector<std::string>* refused = nullptr) {
  HB_ASSIGN_OR_RETURN(std::string text, read_file(path));
  AuthorizedKeys parsed = parse_authorized_keys(text);
  if (refused) *refused = parsed.refused;
  std::vector<ListedKey> keys;
  for (auto& l : parsed.lines) {
    enum ssh_keytypes_e type = ssh_key_type_from_name(l.type.c_str());
    ssh_key key = nullptr;
    if (type == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(l.base64.c_str(), type, &key) != SSH_OK) {
      if (refused) refused->push_back(fmt::format("a key of type {:?} does not parse", l.type));
      continue;
    }
    keys.push_back({Key(key), std::move(l)});
  }
  return keys;
}

// The address of "ip:port" or "[ip]:port".
std::string address_only(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(remote.substr(0, remote.rfind(':')));
}

// Reads the host key, or makes one (Ed25519) and stores it readable by the
// owner only when the file does not exist yet.
Result<Key> load_host_key(const std::string& path, const log::Logger& logger) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return fail("generate host key failed");
    Key owned(key);
    char* b64 = nullptr;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK) return fail("export host key failed");
    std::string pem(b64);
    ssh_string_free_char(b64);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(wrapf(os_error("create", path, errno), "write host key {:?}", path));
    auto w = write_all(fd, pem, path);
    ::fsync(fd);
    ::close(fd);
    if (!w) return fail(wrapf(w.error(), "write host key {:?}", path));
    logger.info("generated SSH host key", {{"path", path}});
    return owned;
  }
  auto text = read_file(path);
  if (!text) return fail(wrapf(text.error(), "read host key {:?}", path));
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    logger.warn("SSH host key is readable by others", {{"path", path}});
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return fail(wrap(Error("not an unencrypted private key"), "parse host key"));
  }
  return Key(key);
}

// A session channel with the reads and writes the translation needs.
class Channel {
 public:
  Channel(ssh_channel ch, std::stop_token stop) : ch_(ch), stop_(std::move(stop)) {}

  Status write(std::string_view d) { return write_to(d, false); }
  Status write_stderr(std::string_view d) { return write_to(d, true); }

  // Reads exactly n bytes before deadline. The end of input is kEndOfInput,
  // the deadline kTimeout, a stop kCanceled.
  Status read_full(char* buf, std::size_t n, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
      if (stop_.stop_requested()) return fail(Error(kCanceled));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(Error(kTimeout));
      int r = ssh_channel_read_timeout(ch_, buf + got, static_cast<uint32_t>(std::min<std::size_t>(n - got, 1 << 20)), 0,
                                       static_cast<int>(std::min<long long>(left, 500)));
      if (r == SSH_ERROR) return fail(Error(kEndOfInput, "channel read failed"));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return fail(Error(kEndOfInput));
    }
    return ok();
  }

  // Reads what has arrived (at least one byte) before deadline.
  Result<std::size_t> read_some(char* buf, std::size_t n, Clock::time_point deadline) {
    while (true) {
      if (stop_.stop_requested()) return fail(Error(kCanceled));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(Error(kTimeout));
      int r = ssh_channel_read_timeout(ch_, buf, static_cast<uint32_t>(std::min<std::size_t>(n, 1 << 20)), 0,
                                       static_cast<int>(std::min<long long>(left, 500)));
      if (r == SSH_ERROR) return fail(Error(kEndOfInput, "channel read failed"));
      if (r > 0) return static_cast<std::size_t>(r);
      if (ssh_channel_is_eof(ch_) || ssh_channel_is_closed(ch_)) return fail(Error(kEndOfInput));
    }
  }

  void exit_status(int code) {
    ssh_channel_request_send_exit_status(ch_, code);
    ssh_channel_send_eof(ch_);
    ssh_channel_close(ch_);
  }

 private:
  Status write_to(std::string_view d, bool err) {
    auto last_progress = Clock::now();
    while (!d.empty()) {
      if (stop_.stop_requested()) return fail(Error(kCanceled));
      int n = err ? ssh_channel_write_stderr(ch_, d.data(), static_cast<uint32_t>(std::min<std::size_t>(d.size(), 1 << 20)))
                  : ssh_channel_write(ch_, d.data(), static_cast<uint32_t>(std::min<std::size_t>(d.size(), 1 << 20)));
      if (n == SSH_ERROR) return fail("channel write failed");
      if (n > 0) {
        d.remove_prefix(static_cast<std::size_t>(n));
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > std::chrono::seconds(120)) {
        return fail("channel write stalled");
      }
    }
    return ok();
  }

  ssh_channel ch_;
  std::stop_token stop_;
};

// One HTTP exchange with the cache engine over libcurl, the reply body
// streamed to a sink as it arrives.
struct Exchange {
  std::string url;
  std::string method = "GET";
  std::string host;
  std::string content_type;
  const std::string* body = nullptr;  // known length
  std::function<Result<std::size_t>(char*, std::size_t)> stream_body;  // chunked
  std::function<Status(int status, std::string_view data)> sink;
  Clock::time_point deadline;
  std::stop_token stop;
};

struct CurlState {
  Exchange* ex;
  CURL* curl;
  std::optional<Error> sink_error;
  std::size_t body_off = 0;
};

size_t on_write(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<CurlState*>(p);
  long status = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
  auto st = s->ex->sink(static_cast<int>(status), std::string_view(data, size * n));
  if (!st) {
    s->sink_error = st.error();
    return 0;
  }
  return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* p) {
  auto* s = static_cast<CurlState*>(p);
  auto r = s->ex->stream_body(buf, size * n);
  if (!r) return CURL_READFUNC_ABORT;
  return *r;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<CurlState*>(p);
  return s->ex->stop.stop_requested() ? 1 : 0;
}

// The status, or a transport failure (the sink's own failure included,
// as kind kCanceled when it was the sink).
Result<int> perform(Exchange& ex) {
  CURL* curl = curl_easy_init();
  if (!curl) return fail("curl init failed");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  CurlState state{&ex, curl, std::nullopt};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Host: " + ex.host).c_str());
  headers = curl_slist_append(headers, "Git-Protocol: version=2");
  if (!ex.content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + ex.content_type).c_str());
  if (ex.stream_body) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hguard(headers, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ex.deadline - Clock::now()).count();
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
  if (ex.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (ex.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ex.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &state);
    }
  }
  CURLcode rc = curl_easy_perform(curl);
  if (state.sink_error) return fail(Error(kCanceled, state.sink_error->message()));
  if (rc != CURLE_OK) return fail(Error(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

// Passes a response on, leaving out its first section (the pkt-lines up to
// and including the first flush) when asked: a stateful client reads the
// shallow list once, the stateless server repeats it in every answer.
class SectionSkipper {
 public:
  explicit SectionSkipper(bool skip) : skipping_(skip) {}
  Status feed(std::string_view d, const std::function<Status(std::string_view)>& out) {
    if (!skipping_) return out(d);
    pending_.append(d);
    while (skipping_) {
      if (pending_.size() < 4) return ok();
      std::size_t len = 0;
      for (int i = 0; i < 4; ++i) {
        char c = pending_[i];
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) return fail("invalid pkt-line in shallow section");
        len = len * 16 + static_cast<std::size_t>(v);
      }
      if (len == 0) {
        pending_.erase(0, 4);
        skipping_ = false;
        break;
      }
      if (len < 4) len = 4;
      if (pending_.size() < len) return ok();
      pending_.erase(0, len);
    }
    std::string rest;
    rest.swap(pending_);
    return rest.empty() ? ok() : out(rest);
  }

 private:
  bool skipping_;
  std::string pending_;
};

}  // namespace

struct Server::Impl {
  Key host_key;
};

Result<std::map<std::string, route>> buildRoutes(const std::vector<Route>& routes, std::optional<route>* default_route) {
  std::map<std::string, route> out;
  for (const auto& r : routes) {
    route x{r.RegistryName, r.HTTPBase, r.BrumelHost, r.BrumelBase};
    out[lower(r.RegistryName)] = x;
    if (r.Default) {
      if (default_route) *default_route = x;
      out["git"] = x;
    }
  }
  if (out.empty()) return fail("no registries with a remote to mirror");
  return out;
}

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<Provider> provider, log::Logger logger, Limits limits) {
  std::unique_ptr<Server> s(new Server());
  s->provider_ = provider;
  s->logger_ = logger;
  s->limits_ = limits;
  s->impl_ = std::make_unique<Impl>();
  Config cfg = provider->GetConfig();
  HB_ASSIGN_OR_RETURN(s->impl_->host_key, load_host_key(cfg.SSH.HostKey, logger));
  if (cfg.SSH.AuthorizedKeys.empty()) {
    return fail("ssh.authorized_keys must name the file of client public keys");
  }
  s->authorizedKeys_ = cfg.SSH.AuthorizedKeys;
  std::vector<std::string> refused;
  if (auto keys = read_authorized_keys(s->authorizedKeys_, &refused); !keys) {
    return fail(wrapf(keys.error(), "read authorized keys {:?}", s->authorizedKeys_));
  }
  for (const auto& why : refused) {
    logger.warn("authorized key refused", {{"path", s->authorizedKeys_}, {"reason", why}});
  }
  static const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)curl_ready;
  auto routes = buildRoutes(provider->Routes(), &s->defaultRoute_);
  if (!routes) return fail(wrap(routes.error(), "build routes"));
  s->routes_ = std::move(*routes);
  return s;
}

Server::~Server() { joinConns(); }

void Server::joinConns() {
  std::vector<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(conns_mu_);
    conns_cv_.wait(lock, [this] { return conns_.empty(); });
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

std::optional<route> Server::resolveRoute(std::string_view name) const {
  auto it = routes_.find(lower(name));
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

Status Server::Run(std::stop_token stop) {
  Config cfg = provider_->GetConfig();
  std::string host = cfg.Address.empty() ? "127.0.0.1" : cfg.Address;
  std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, cfg.SSH.Port)
                                                          : fmt::format("{}:{}", host, cfg.SSH.Port);
  ssh_bind bind = ssh_bind_new();
  std::unique_ptr<ssh_bind_struct, void (*)(ssh_bind)> guard(bind, ssh_bind_free);
  unsigned int port = cfg.SSH.Port;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, host.c_str());
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
  // The bind owns the key it is given and frees it with itself: hand it
  // over, or it would be freed a second time with the server.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, impl_->host_key.get()) != SSH_OK)
    return fail(errorf("host key: {}", ssh_get_error(bind)));
  (void)impl_->host_key.release();
  if (ssh_bind_listen(bind) != SSH_OK) return fail(errorf("listen {}: {}", addr, ssh_get_error(bind)));
  int fd = ssh_bind_get_fd(bind);
  // Port 0 leaves the choice to the system.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  port_ = static_cast<int>(port);
  logger_.info("Git SSH server listening", {{"addr", addr}});
  while (!stop.stop_requested()) {
    // Threads that have left their connection: joining them waits only for
    // their thread-local clean-up.
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> g(conns_mu_);
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    if (pr <= 0) continue;
    ssh_session session = ssh_new();
    if (ssh_bind_accept(bind, session) != SSH_OK) {
      if (stop.stop_requested()) {
        ssh_free(session);
        break;
      }
      logger_.error("SSH accept error", {{"err", std::string(ssh_get_error(bind))}});
      ssh_free(session);
      continue;
    }
    std::lock_guard<std::mutex> g(conns_mu_);
    if (conns_.size() >= static_cast<std::size_t>(limits_.max_connections)) {
      logger_.warn("SSH connection refused: too many connections");
      ssh_disconnect(session);
      ssh_free(session);
      continue;
    }
    // The thread looks at its own entry only under the lock, which is held
    // until the entry is complete.
    auto self = conns_.emplace(conns_.end());
    self->fd = ssh_get_fd(session);
    self->thread = std::thread([this, session, stop, self] {
      handleConn(session, "", stop);
      {
        // The socket closes with the session: a stop must no longer reach
        // a descriptor that may by then be another's.
        std::lock_guard<std::mutex> l(conns_mu_);
        self->fd = -1;
      }
      ssh_disconnect(session);
      ssh_free(session);
      std::lock_guard<std::mutex> l(conns_mu_);
      ended_.push_back(std::move(self->thread));
      conns_.erase(self);
      conns_cv_.notify_all();
    });
  }
  port_ = 0;
  // Every connection thread ends before Run returns: one still ending when
  // the process exits would leave its thread-local state (OpenSSL's, which
  // libssh uses) unfreed once the library's exit clean-up has run. The
  // threads see the stop within a poll of their session; one blocked
  // longer (a key exchange with a peer that sends nothing) has its socket
  // shut down, which ends any wait on it.
  {
    std::unique_lock<std::mutex> lock(conns_mu_);
    if (!conns_cv_.wait_for(lock, kStopGrace, [this] { return conns_.empty(); })) {
      for (auto& c : conns_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }
  joinConns();
  return ok();
}

namespace {

std::string peer_address(ssh_session s) {
  int fd = ssh_get_fd(s);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[64] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

constexpr std::size_t kMaxRefusalBytes = 64 * 1024;

std::string pktLine(std::string_view payload) { return fmt::format("{:04x}", payload.size() + 4) + std::string(payload); }

// One line of text for a refused request: an HTML page gives its title
// (less a leading status code), other text its first line; control
// characters are dropped and the length bounded.
std::string refusalText(std::string_view body) {
  std::string text;
  std::string low = lower(body.substr(0, kMaxRefusalBytes));
  if (auto t = low.find("<title>"); t != std::string::npos) {
    auto end = low.find("</title>", t);
    text = std::string(body.substr(t + 7, end == std::string::npos ? std::string::npos : end - t - 7));
    std::size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 3) text = text.substr(i);
  } else if (low.find("<html") != std::string::npos || low.find("<!doctype") != std::string::npos) {
    text.clear();
  } else {
    text = std::string(body.substr(0, body.find('\n')));
  }
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  }
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > 200) out.resize(200);
  return out;
}

// Translates one git-upload-pack or git-receive-pack command.
Status translateToHTTP(Channel& ch, const route& rt, const gitCommand& cmd, const Limits& limits, std::stop_token stop,
                       const log::Logger& logger) {
  auto deadline = Clock::now() + limits.command_total;
  std::string repo = repoPath(cmd.repo);
  std::string sep = (!repo.empty() && repo.front() == '/') ? "" : "/";
  std::string refs_url = rt.httpBase + sep + repo + "/info/refs?service=" + cmd.name;

  std::string refs;
  bool too_large = false;
  int refs_status = 0;
  std::string refusal;  // the body of an answer other than 200, bounded
  Exchange get{.url = refs_url, .host = rt.brumelHost, .sink = [&](int status, std::string_view d) -> Status {
                 refs_status = status;
                 if (status != 200) {
                   refusal.append(d.substr(0, std::min(d.size(), kMaxRefusalBytes - std::min(kMaxRefusalBytes, refusal.size()))));
                   return ok();
                 }
                 if (refs.size() + d.size() > kMaxInfoRefsBytes) {
                   too_large = true;
                   return fail("too large");
                 }
                 refs.append(d);
                 return ok();
               }, .deadline = deadline, .stop = stop};
  auto status = perform(get);
  if (too_large) {
    (void)ch.write_stderr("info/refs response too large\n");
    return fail(errorf("info/refs response exceeds {} bytes", kMaxInfoRefsBytes));
  }
  if (!status) {
    if (!is(status.error(), kCanceled)) (void)ch.write_stderr("cache temporarily unavailable\n");
    return fail(wrap(status.error(), "info/refs request"));
  }
  if (*status != 200) {
    // The client prints what reaches it: a line of text, never the page a
    // browser would get (a read-only registry answers pushes with one).
    std::string why = refusalText(refusal);
    if (why.empty()) why = fmt::format("the cache answered {}", *status);
    (void)ch.write_stderr(why + "\n");
    (void)ch.write(pktLine("ERR " + why));
    return fail(errorf("info/refs returned {}", *status));
  }
  std::string_view adv = stripServiceHeader(refs, cmd.name);
  if (auto st = ch.write(adv); !st) return fail(wrap(st.error(), "write info/refs to channel"));
  logger.debug("Sent info/refs", {{"repo", repo}, {"refs_bytes", adv.size()}});

  std::string url = rt.httpBase + sep + repo + "/" + cmd.name;
  std::string ctype = "application/x-" + cmd.name + "-request";

  // One POST whose 200 answer goes to the client (through skip, which may
  // leave out a repeated shallow section).
  auto post = [&](const std::string* body, bool chunked, SectionSkipper* skip) -> Status {
    Exchange ex{.url = url, .method = "POST", .host = rt.brumelHost, .content_type = ctype, .body = body,
                .sink = [&](int st, std::string_view d) -> Status {
                  if (st != 200) return ch.write_stderr(d);
                  if (skip) return skip->feed(d, [&](std::string_view x) { return ch.write(x); });
                  return ch.write(d);
                },
                .deadline = deadline, .stop = stop};
    if (chunked) {
      ex.stream_body = [&](char* buf, std::size_t n) -> Result<std::size_t> {
        // The client's whole input, as it arrives; its end ends the body.
        auto got = ch.read_some(buf, n, deadline);
        if (!got) {
          if (is(got.error(), kEndOfInput)) return std::size_t{0};
          return fail(got.error());
        }
        return *got;
      };
    }
    auto r = perform(ex);
    if (!r) {
      if (!is(r.error(), kCanceled)) (void)ch.write_stderr("cache temporarily unavailable\n");
      return fail(wrap(r.error(), "pack request"));
    }
    if (*r != 200) return fail(errorf("pack request returned {}", *r));
    logger.debug("Completed pack transfer");
    return ok();
  };

  if (cmd.name == "git-receive-pack") return post(nullptr, true, nullptr);

  auto read_cmd = [&]() -> Result<std::string> {
    auto until = std::min(deadline, Clock::now() + limits.command_read);
    return readPktLineCommand([&](char* b, std::size_t n) { return ch.read_full(b, n, until); });
  };
  auto ends_command = [](const Error& e) { return is(e, kEndOfInput) || is(e, kTimeout) || is(e, kCanceled); };

  bool v2 = adv.substr(0, 14) == "000eversion 2\n";
  if (v2) {
    // Protocol version 2 is stateless: every command stands alone.
    while (true) {
      auto c = read_cmd();
      if (!c) {
        if (ends_command(c.error())) return ok();
        return fail(wrap(c.error(), "read command from SSH channel"));
      }
      if (*c == "0000") continue;  // the client's closing flush
      HB_TRY(post(&*c, false, nullptr));
    }
  }

  // Version 0 over SSH is stateful: the client sends its wants once, then
  // rounds of haves, each ended by a flush and answered before it goes on,
  // then "done". The engine's upload-pack is stateless, so the rounds are
  // answered here with NAK and one request carries the wants and every have
  // with "done"; the answer to that is the real one.
  auto wants = read_cmd();
  if (!wants) {
    if (ends_command(wants.error())) return ok();
    return fail(wrap(wants.error(), "read command from SSH channel"));
  }
  if (*wants == "0000") return ok();  // nothing wanted
  bool deepen = wants->find("deepen") != std::string::npos;
  if (deepen) HB_TRY(post(&*wants, false, nullptr));  // the shallow list comes first
  std::string request = *wants;
  while (true) {
    auto until = std::min(deadline, Clock::now() + limits.command_read);
    char hdr[4];
    auto st = ch.read_full(hdr, 4, until);
    if (!st) {
      if (ends_command(st.error())) return ok();
      return fail(wrap(st.error(), "read command from SSH channel"));
    }
    std::string_view h(hdr, 4);
    if (h == "0000") {
      request.append(h);
      HB_TRY(ch.write("0008NAK\n"));
      continue;
    }
    std::size_t len = 0;
    for (char c : h) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (v < 0) return fail(errorf("read command from SSH channel: invalid pkt-line length {:?}", std::string(h)));
      len = len * 16 + static_cast<std::size_t>(v);
    }
    if (len < 4) return fail("read command from SSH channel: unexpected special packet");
    if (request.size() + len > kMaxCommandBytes) return fail(errorf("command data exceeds {} bytes", kMaxCommandBytes));
    std::string payload(len - 4, '\0');
    if (auto p = ch.read_full(payload.data(), payload.size(), until); !p) {
      return fail(wrap(p.error(), fmt::format("read pkt-line data ({} bytes)", payload.size())));
    }
    request.append(h);
    request.append(payload);
    if (payload == "done\n" || payload == "done") {
      // The flushes of the rounds were for the client's pacing only.
      std::string body = *wants;
      std::string_view rest = std::string_view(request).substr(wants->size());
      for (std::size_t i = 0; i < rest.size();) {
        std::size_t l = std::stoul(std::string(rest.substr(i, 4)), nullptr, 16);
        if (l == 0) {
          i += 4;
          continue;
        }
        body.append(rest.substr(i, l));
        i += l;
      }
      SectionSkipper skip(deepen);
      return post(&body, false, &skip);
    }
  }
}

}  // namespace

void Server::handleConn(void* raw, std::string, std::stop_token stop) {
  ssh_session s = static_cast<ssh_session>(raw);
  std::string remote = peer_address(s);
  long handshake_s = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(limits_.handshake).count());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &handshake_s);
  if (ssh_handle_key_exchange(s) != SSH_OK) {
    logger_.debug("SSH handshake failed", {{"remote", remote}, {"err", std::string(ssh_get_error(s))}});
    return;
  }
  long tick = 1;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &tick);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);

  // Authentication: a known registry as the user name and a listed key.
  auto auth_deadline = Clock::now() + limits_.auth;
  std::optional<route> rt;
  auto keys = read_authorized_keys(authorizedKeys_);
  if (!keys) {
    logger_.error("read authorized keys failed", {{"path", authorizedKeys_}, {"err", keys.error()}});
    return;
  }
  while (!rt) {
    if (stop.stop_requested() || Clock::now() > auth_deadline) {
      logger_.debug("SSH authentication timed out", {{"remote", remote}});
      return;
    }
    ssh_message msg = ssh_message_get(s);
    if (!msg) {
      if (ssh_is_connected(s) == 0 || ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return;
      continue;
    }
    std::unique_ptr<ssh_message_struct, void (*)(ssh_message)> mguard(msg, ssh_message_free);
    int type = ssh_message_type(msg);
    if (type == SSH_REQUEST_SERVICE) {
      ssh_message_service_reply_success(msg);
      continue;
    }
    if (type != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(msg);
      continue;
    }
    if (ssh_message_subtype(msg) != SSH_AUTH_METHOD_PUBLICKEY) {
      ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(msg);
      continue;
    }
    std::string user = lower(ssh_message_auth_user(msg) ? ssh_message_auth_user(msg) : "");
    auto found = resolveRoute(user);
    ssh_key offered = ssh_message_auth_pubkey(msg);
    bool listed = false;
    std::string ip = address_only(remote);
    std::time_t now = std::time(nullptr);
    for (const auto& k : *keys) {
      if (offered && ssh_key_cmp(k.key.get(), offered, SSH_KEY_CMP_PUBLIC) == 0 && line_allows(k.line, ip, now)) listed = true;
    }
    if (!found || !listed) {
      logger_.debug("SSH authentication refused", {{"remote", remote},
                                                  {"err", !found ? fmt::format("unknown registry: {:?}", user) : std::string("key not authorized")}});
      ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
      ssh_message_reply_default(msg);
      continue;
    }
    auto state = ssh_message_auth_publickey_state(msg);
    if (state == SSH_PUBLICKEY_STATE_NONE) {
      ssh_message_auth_reply_pk_ok_simple(msg);
    } else if (state == SSH_PUBLICKEY_STATE_VALID) {
      ssh_message_auth_reply_success(msg, 0);
      rt = found;
    } else {
      ssh_message_reply_default(msg);
    }
  }
  logger_.info("SSH connection established", {{"registry", rt->registryName}, {"remote", remote}});

  // Sessions: one channel at a time, its first exec runs the command.
  auto idle_deadline = Clock::now() + limits_.idle;
  ssh_channel chan = nullptr;
  while (true) {
    if (Clock::now() > idle_deadline) {
      logger_.debug("SSH connection idle", {{"remote", remote}});
      return;
    }
    ssh_message msg = ssh_message_get(s);
    if (!msg) {
      if (ssh_is_connected(s) == 0 || ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return;
      if (stop.stop_requested() && !chan) return;
      continue;
    }
    std::unique_ptr<ssh_message_struct, void (*)(ssh_message)> mguard(msg, ssh_message_free);
    idle_deadline = Clock::now() + limits_.idle;
    int type = ssh_message_type(msg);
    if (type == SSH_REQUEST_CHANNEL_OPEN) {
      if (ssh_message_subtype(msg) == SSH_CHANNEL_SESSION && !chan) {
        chan = ssh_message_channel_request_open_reply_accept(msg);
        if (!chan) logger_.error("Failed to accept session channel", {{"err", std::string(ssh_get_error(s))}});
      } else {
        ssh_message_reply_default(msg);
      }
      continue;
    }
    if (type != SSH_REQUEST_CHANNEL || !chan || ssh_message_channel_request_channel(msg) != chan) {
      ssh_message_reply_default(msg);
      continue;
    }
    if (ssh_message_subtype(msg) != SSH_CHANNEL_REQUEST_EXEC) {
      ssh_message_reply_default(msg);
      continue;
    }
    Channel ch(chan, stop);
    const char* command = ssh_message_channel_request_command(msg);
    auto cmd = parseGitCommand(command ? command : "");
    if (!cmd) {
      logger_.error("Failed to parse exec payload", {{"err", cmd.error()}});
      ssh_message_reply_default(msg);
      ch.exit_status(1);
      ssh_channel_free(chan);
      chan = nullptr;
      continue;
    }
    log::Logger lg = logger_.with({{"registry", rt->registryName}, {"command", cmd->name}});
    lg.debug("SSH exec command", {{"command", cmd->name}, {"repo", cmd->repo}, {"registry", rt->registryName}});
    ssh_message_channel_request_reply_success(msg);
    int code = 0;
    if (cmd->name == "git-upload-pack" || cmd->name == "git-receive-pack") {
      if (auto st = translateToHTTP(ch, *rt, *cmd, limits_, stop, lg); !st) {
        lg.error("SSH\u2192HTTP translation failed", {{"command", cmd->name}, {"err", st.error()}});
        code = 1;
      }
    } else if (cmd->name == "git-lfs-authenticate") {
      std::string body = lfsAuthResponse(rt->brumelBase, cmd->repo);
      lg.debug("Constructed LFS authenticate response", {{"repo", cmd->repo}, {"operation", cmd->operation}, {"href", body}});
      if (auto st = ch.write(body); !st) {
        lg.error("LFS authenticate failed", {{"err", st.error()}});
        code = 1;
      }
    } else {
      lg.warn("Unknown SSH command", {{"command", cmd->name}});
      (void)ch.write_stderr(fmt::format("unknown command: {}\n", cmd->name));
      code = 1;
    }
    ch.exit_status(code);
    ssh_channel_free(chan);
    chan = nullptr;
    idle_deadline = Clock::now() + limits_.idle;
  }
}

}  // namespace harbell::tarrow::ssh
