#include "tarrow/mirror/manager.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "base/files.h"
#include "tarrow/mirror/process.h"
#include "tarrow/mirror/url.h"

namespace harbell::tarrow::mirror {
namespace {

using Clock = std::chrono::steady_clock;

struct Defer {
  std::function<void()> fn;
  ~Defer() { fn(); }
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string git_failure(const ProcessResult& r) {
  std::string text = r.stderr_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The last line of git's complaint is the one that says what failed.
  if (auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
  return text;
}

Error process_error(const Error& e, const ProcessResult& r) {
  std::string detail = git_failure(r);
  if (detail.empty()) return e;
  return Error(e.message() + " (" + detail + ")", e);
}

constexpr std::size_t kMaxDepth = 16;      // segments of the origin path, organisation and name
constexpr std::size_t kMaxSegment = 255;   // one folder name
constexpr std::size_t kMaxRepoPath = 1024; // the whole path below the host folder
constexpr std::size_t kMaxShown = 200;     // of a path in a log line or an error text

// text cut to a bound fit for a log line.
std::string bounded(std::string_view text) {
  if (text.size() <= kMaxShown) return std::string(text);
  return std::string(text.substr(0, kMaxShown)) + "...";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One round of percent-decoding; an escape that is not one stays as it is.
std::string decode_once(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A segment is refused when it, or what any further round of decoding
// makes of it, is a dot segment or holds a separator.
Status check_segment(std::string_view seg) {
  if (seg.empty()) return fail("repository path has an empty segment");
  if (seg.size() > kMaxSegment) return fail("repository path has a segment that is too long");
  std::string cur(seg);
  for (int round = 0; round < 8; ++round) {
    if (cur == "." || cur == ".." || cur.find_first_of("/\\") != std::string::npos) {
      return fail(errorf("repository path segment {:?} is a dot segment or holds a separator", bounded(seg)));
    }
    std::string lower = cur;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view esc : {"%2f", "%5c", "%2e"}) {
      if (lower.find(esc) != std::string::npos) {
        return fail(errorf("repository path segment {:?} holds an escaped \"/\", \"\\\" or \".\"", bounded(seg)));
      }
    }
    std::string next = decode_once(cur);
    if (next == cur) break;
    cur = std::move(next);
  }
  return ok();
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

Result<std::string> ref_snapshot(const std::string& repo_dir, const std::vector<std::string>& env) {
  std::string out;
  ProcessResult pr;
  auto st = run_process({.argv = {"git", "-C", repo_dir, "for-each-ref", "--format=%(objectname) %(refname)"}, .extra_env = env},
                        "", [&](std::string_view d) { out.append(d); return ok(); }, {}, &pr);
  if (!st) return fail(process_error(st.error(), pr));
  return out;
}

// Objects in the repository (packed and loose), from git count-objects.
Result<int64_t> object_count(const std::string& repo_dir) {
  std::string out;
  ProcessResult pr;
  auto st = run_process({.argv = {"git", "-C", repo_dir, "count-objects", "-v"}}, "",
                        [&](std::string_view d) { out.append(d); return ok(); }, {}, &pr);
  if (!st) return fail(process_error(st.error(), pr));
  int64_t total = 0;
  for (auto line : split(out, '\n')) {
    for (std::string_view key : {"count: ", "in-pack: "}) {
      if (line.substr(0, key.size()) == key) total += std::strtoll(std::string(line.substr(key.size())).c_str(), nullptr, 10);
    }
  }
  return total;
}

}  // namespace

std::string clean_path(std::string_view path) {
  bool abs = !path.empty() && path.front() == '/';
  std::vector<std::string_view> out;
  for (auto seg : split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!abs) out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string r = abs ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) r += "/";
    r += out[i];
  }
  if (r.empty()) r = ".";
  return r;
}

Status validateStoragePath(std::string_view host, std::string_view org, std::string_view name) {
  std::string joined = std::string(host) + "/" + std::string(org) + "/" + std::string(name);
  std::string cleaned = clean_path(joined);
  bool bad = host.empty() || name.empty() || cleaned == "." || cleaned.front() == '/' || cleaned == ".." ||
             cleaned.rfind("../", 0) == 0;
  if (bad) return fail(errorf("repository path {:?} escapes storage directory", bounded(joined)));
  return ok();
}

Status validateRepoNames(std::string_view org, std::string_view name) {
  if (org.size() + name.size() > kMaxRepoPath) return fail("repository path is too long");
  if (name.find('/') != std::string_view::npos) return fail("repository name holds a \"/\"");
  std::size_t depth = 1;
  HB_TRY(check_segment(name));
  if (!org.empty()) {
    for (auto seg : split(org, '/')) {
      if (++depth > kMaxDepth) return fail("repository path is too deep");
      HB_TRY(check_segment(seg));
    }
  }
  return ok();
}

Result<std::string> initDir(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "/";
    joined += parts[i];
  }
  HB_ASSIGN_OR_RETURN(std::string abs, absolute_path(joined));
  struct stat st{};
  if (::stat(abs.c_str(), &st) == 0) return abs;
  if (errno != ENOENT) return fail(os_error("stat", abs, errno));
  HB_TRY(make_dirs(abs, 0755));
  return abs;
}

Manager::Manager(std::string storage_dir, log::Logger logger, std::string token, RemotesFn remotes, Limits limits)
    : storageDir_(std::move(storage_dir)),
      logger_(std::move(logger)),
      token_(std::move(token)),
      remotes_(std::move(remotes)),
      limits_(limits) {
  init_libgit2();
}

void Manager::Stop() { stop_.request_stop(); }

Manager::~Manager() {
  Stop();
  std::lock_guard<std::mutex> g(background_mu_);
  for (auto& b : background_) b.thread.join();
}

Status Manager::RefreshIfOlder(const std::string& repo_dir, std::chrono::seconds age, std::chrono::milliseconds wait) {
  auto now = Clock::now();
  {
    std::lock_guard<std::mutex> g(locks_mu_);
    auto it = refreshed_.find(repo_dir);
    if (it != refreshed_.end() && now - it->second < age) return ok();
    // Marked now, so that the requests arriving meanwhile do not each start
    // one; a failed refresh is tried again after age.
    refreshed_[repo_dir] = now;
  }
  auto promise = std::make_shared<std::promise<Status>>();
  std::shared_future<Status> done = promise->get_future().share();
  {
    std::lock_guard<std::mutex> g(background_mu_);
    if (stop_.stop_requested()) return fail(Error(kCanceled));
    std::erase_if(background_, [](Background& b) {
      if (b.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      b.thread.join();
      return true;
    });
    background_.push_back({std::thread([this, repo_dir, promise] { promise->set_value(FetchUpdates(repo_dir)); }), done});
  }
  if (done.wait_for(wait) == std::future_status::ready) return done.get();
  logger_.info("refresh still running, serving the stored repository", {{"repo_dir", bounded(repo_dir)}});
  return ok();
}

void Manager::discoverStored() {
  namespace fs = std::filesystem;
  auto storage = absolute_path(storageDir_);
  if (!storage) return;
  // A store is host folders, then the remote's path, the organisation and
  // the name: no deeper than the names allow, and never followed through a
  // link. The walk is bounded so that a huge or looping folder cannot hold
  // the schedule up.
  constexpr int kMaxWalkDepth = static_cast<int>(kMaxDepth) + 1;
  constexpr std::size_t kMaxEntries = 200000;
  std::error_code ec;
  fs::recursive_directory_iterator it(*storage, fs::directory_options::skip_permission_denied, ec), end;
  std::size_t seen = 0;
  std::vector<std::pair<std::string, fs::file_time_type>> found;
  for (; !ec && it != end && ++seen <= kMaxEntries; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e2;
    if (!entry.is_directory(e2) || entry.is_symlink(e2)) {
      it.disable_recursion_pending();
      continue;
    }
    std::string name = entry.path().filename().string();
    // Clones in progress live in ".clone-*" folders of the storage root.
    if (it.depth() == 0 && name.rfind(".clone-", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".git") == 0 && fs::is_regular_file(entry.path() / "HEAD", e2) &&
        fs::is_directory(entry.path() / "objects", e2)) {
      // The last fetch wrote FETCH_HEAD; a mirror never fetched was last
      // touched when its clone configured it.
      fs::file_time_type when = fs::file_time_type::min();
      for (const char* f : {"FETCH_HEAD", "config"}) {
        auto t = fs::last_write_time(entry.path() / f, e2);
        if (!e2 && t > when) when = t;
      }
      found.emplace_back(entry.path().string(), when);
      it.disable_recursion_pending();
      continue;
    }
    if (it.depth() >= kMaxWalkDepth) it.disable_recursion_pending();
  }
  auto now_fs = fs::file_time_type::clock::now();
  auto now = Clock::now();
  std::lock_guard<std::mutex> g(locks_mu_);
  for (const auto& [dir, when] : found) {
    // Never fetched nor configured as far as the folder tells: due at once.
    Clock::duration age = std::chrono::hours(24 * 365);
    if (when != fs::file_time_type::min()) age = std::chrono::duration_cast<Clock::duration>(now_fs - when);
    if (age < Clock::duration::zero()) age = Clock::duration::zero();
    refreshed_.emplace(dir, now - age);
  }
  logger_.info("scheduled refresh found stored mirrors", {{"count", static_cast<int64_t>(found.size())}});
}

void Manager::RunSchedule(std::stop_token stop, std::chrono::seconds interval) {
  if (interval <= std::chrono::seconds(0)) return;
  discoverStored();
  std::mutex mu;
  std::condition_variable_any cv;
  // Stop() ends the wait as well as the running git process.
  std::stop_callback on_stop(stop_.get_token(), [&] {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  });
  auto stopped = [&] { return stop.stop_requested() || stop_.stop_requested(); };
  while (!stopped()) {
    auto now = Clock::now();
    auto next = now + interval;
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> g(locks_mu_);
      for (const auto& [dir, at] : refreshed_) {
        if (now - at >= interval) due.push_back(dir);
        else next = std::min(next, at + interval);
      }
    }
    for (const auto& dir : due) {
      if (stopped()) break;
      struct stat st{};
      if (::stat(dir.c_str(), &st) != 0) {
        // Deleted from the store: nothing to refresh any more.
        std::lock_guard<std::mutex> g(locks_mu_);
        refreshed_.erase(dir);
        continue;
      }
      {
        // Marked before it runs, like a refresh a listing starts: a failed
        // one is tried again after the interval, not in a tight loop.
        std::lock_guard<std::mutex> g(locks_mu_);
        auto it = refreshed_.find(dir);
        if (it == refreshed_.end() || Clock::now() - it->second < interval) continue;
        it->second = Clock::now();
      }
      logger_.debug("scheduled refresh", {{"repo_dir", bounded(dir)}});
      if (auto r = FetchUpdates(dir); !r && !stopped()) {
        logger_.warn("scheduled refresh failed, serving the stored repository", {{"repo_dir", bounded(dir)}, {"err", r.error()}});
      }
    }
    if (!due.empty()) continue;
    std::unique_lock<std::mutex> g(mu);
    cv.wait_until(g, stop, next, [&] { return stop_.stop_requested(); });
  }
}

std::shared_ptr<std::timed_mutex> Manager::lock_for(const std::string& repo_dir) {
  std::lock_guard<std::mutex> g(locks_mu_);
  auto& m = locks_[repo_dir];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

std::string Manager::credential_for(const Url& url) const {
  if (!remotes_) return {};
  std::string best;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& r : remotes_()) {
    auto ru = parse_url(r);
    if (!ru || !is_below(url, *ru)) continue;
    std::size_t len = ru->path.size();
    while (len > 0 && ru->path[len - 1] == '/') --len;
    if (found && len <= best_len) continue;
    found = true;
    best_len = len;
    best = decode_once(ru->userinfo);
  }
  return best;
}

std::optional<Error> Manager::recent_failure(const std::string& repo_dir) {
  std::lock_guard<std::mutex> g(locks_mu_);
  auto it = failed_.find(repo_dir);
  if (it == failed_.end()) return std::nullopt;
  if (Clock::now() - it->second.at >= limits_.failure_ttl) {
    failed_.erase(it);
    return std::nullopt;
  }
  return it->second.error;
}

void Manager::remember_failure(const std::string& repo_dir, const Error& e) {
  if (limits_.failure_ttl <= std::chrono::milliseconds(0)) return;
  auto now = Clock::now();
  std::lock_guard<std::mutex> g(locks_mu_);
  if (failed_.size() >= kMaxFailures) {
    std::erase_if(failed_, [&](const auto& kv) { return now - kv.second.at >= limits_.failure_ttl; });
  }
  if (failed_.size() >= kMaxFailures) {
    // Still full of fresh failures: the oldest makes room.
    auto oldest = std::min_element(failed_.begin(), failed_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    failed_.erase(oldest);
  }
  failed_.insert_or_assign(repo_dir, Failure{now, e});
}

std::vector<std::string> Manager::git_env(const std::string& url, const std::string& userinfo) const {
  // Never ask a terminal for credentials, and keep the token out of the
  // command line (other users can read that): git takes it from the
  // environment, scoped to the origin of the URL being fetched. An origin
  // that stalls or trickles is given up rather than holding the repository.
  std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS="};
  std::vector<std::pair<std::string, std::string>> cfg = {
      {"http.lowSpeedLimit", std::to_string(limits_.low_speed_bytes)},
      {"http.lowSpeedTime", std::to_string(limits_.low_speed_time.count())},
  };
  std::string auth;
  if (!userinfo.empty()) {
    auth = "Authorization: Basic " + base64(userinfo);
  } else if (!token_.empty()) {
    auth = "Authorization: Bearer " + token_;
  }
  if (!auth.empty()) {
    auto u = parse_url(url);
    std::string scope = u ? u->scheme + "://" + u->host_port() + "/" : url;
    // git sends the extra header on every request of the operation, also
    // to the new base URL after a redirect of the first request, wherever
    // it points: with a credential, redirects are not followed at all.
    cfg.emplace_back("http." + scope + ".extraHeader", auth);
    cfg.emplace_back("http.followRedirects", "false");
  }
  env.push_back("GIT_CONFIG_COUNT=" + std::to_string(cfg.size()));
  for (std::size_t i = 0; i < cfg.size(); ++i) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, cfg[i].first));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, cfg[i].second));
  }
  return env;
}

namespace {
std::string t_shown(const Url& u) { return bounded(u.redacted()); }
}  // namespace

Result<Manager::Target> Manager::checkTarget(std::string_view origin, std::string_view org, std::string_view name) {
  std::string base(origin);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string raw = base + "/" + (org.empty() ? std::string() : std::string(org) + "/") + std::string(name);
  auto url = parse_url(raw);
  if (!url) {
    logger_.error("invalid URL", {{"err", url.error()}});
    return fail(url.error());
  }
  // The store is keyed on the whole remote: its scheme (plain http keeps
  // the bare host folder), host, port and path, so that two remotes on one
  // host never share a mirror.
  std::string host = url->scheme == "http" ? url->host_port() : url->scheme + "+" + url->host_port();
  std::string origin_path = parse_url(base) ? parse_url(base)->path : std::string();
  std::string org_path = origin_path.empty() ? std::string(org) : origin_path.substr(1) + (org.empty() ? "" : "/" + std::string(org));
  if (auto st = validateStoragePath(host, org_path, name); !st) return fail(st.error().with_kind(kBadPath));
  if (auto st = validateRepoNames(org_path, name); !st) return fail(st.error().with_kind(kBadPath));
  if (remotes_) {
    bool allowed = false;
    for (const auto& r : remotes_()) {
      auto ru = parse_url(r);
      if (ru && is_below(*url, *ru)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) {
      Error e = errorf("repository {:?} is not below a configured registry remote", t_shown(*url));
      logger_.error("origin refused", {{"origin", bounded(redact_url(origin))}, {"err", e}});
      return fail(e);
    }
  }
  Target t;
  t.raw = raw;
  t.url = url->scheme + "://" + url->host_port() + url->path;
  t.shown = bounded(url->redacted());
  // A credential comes from the configuration alone: user information in
  // the origin a request names is ignored, so that a client reaching the
  // mirror cannot change what later refreshes send.
  t.userinfo = credential_for(*url);
  t.rel_dir = clean_path(host + "/" + org_path + "/" + std::string(name));
  return t;
}

Result<bool> Manager::HasMirror(std::string_view origin, std::string_view org, std::string_view name) {
  HB_ASSIGN_OR_RETURN(Target t, checkTarget(origin, org, name));
  HB_ASSIGN_OR_RETURN(std::string storage, absolute_path(storageDir_));
  std::string repo_dir = storage + "/" + t.rel_dir;
  struct stat st{};
  return ::stat(repo_dir.c_str(), &st) == 0;
}

Result<std::string> Manager::InitMirror(std::string_view origin, std::string_view org, std::string_view name) {
  auto start = Clock::now();
  logger_.debug("InitMirror",
                {{"origin", bounded(redact_url(origin))}, {"storage_dir", storageDir_}, {"org", bounded(org)}, {"name", bounded(name)}});
  Defer done{[&] {
    logger_.debug("InitMirror completed", {{"duration", Clock::now() - start}, {"org", bounded(org)}, {"name", bounded(name)}});
  }};
  HB_ASSIGN_OR_RETURN(Target t, checkTarget(origin, org, name));
  HB_ASSIGN_OR_RETURN(std::string storage, absolute_path(storageDir_));
  std::string repo_dir = storage + "/" + t.rel_dir;
  // A mirror that exists is served as it is: a clone or refresh running
  // for it must not hold this read up.
  struct stat st{};
  if (::stat(repo_dir.c_str(), &st) == 0) {
    logger_.info("found existing mirror", {{"repo_dir", bounded(repo_dir)}});
    return repo_dir;
  }
  auto lock = lock_for(repo_dir);
  std::unique_lock<std::timed_mutex> g(*lock, std::defer_lock);
  if (!g.try_lock_for(limits_.lock_wait)) {
    return fail(Error(kBusy, "another clone of the repository is still running"));
  }
  if (::stat(repo_dir.c_str(), &st) == 0) {
    logger_.info("found existing mirror", {{"repo_dir", bounded(repo_dir)}});
    return repo_dir;
  }
  // A repository the origin just would not give is not asked for again
  // for a while: a flood of requests for it must not become a flood of
  // clones.
  if (auto f = recent_failure(repo_dir)) {
    logger_.info("first clone failed recently, not asking the origin again", {{"url", t.shown}});
    return fail(*f);
  }
  logger_.info("mirroring new repository", {{"url", t.shown}});
  if (auto c = cloneMirror(t, storage, repo_dir); !c) {
    Error e = wrap(c.error(), "failed to clone mirror");
    // A clone ended by shutdown says nothing about the origin.
    if (!is(c.error(), kCanceled) && !stop_.stop_requested()) remember_failure(repo_dir, e);
    return fail(e);
  }
  return repo_dir;
}

Status Manager::cloneMirror(const Target& t, const std::string& storage, const std::string& repo_dir) {
  auto start = Clock::now();
  Defer done{[&] { logger_.info("git clone completed", {{"duration", Clock::now() - start}, {"url", t.shown}}); }};
  if (stop_.stop_requested()) return fail(Error(kCanceled));
  // Clone into a folder of the storage root and move it into place only
  // when the clone is complete: a half-made folder would pass for a mirror
  // later, and a failed clone must not leave the folders above it behind.
  std::string tmp = storage + "/.clone-" + random_suffix();
  ProcessResult pr;
  auto st = run_process({.argv = {"git", "clone", "--mirror", "--quiet", "--", t.url, tmp},
                         .extra_env = git_env(t.url, t.userinfo),
                         .deadline = limits_.git_deadline},
                        "", [](std::string_view) { return ok(); }, stop_.get_token(), &pr);
  if (!st) {
    (void)remove_all(tmp);
    return fail(wrap(process_error(st.error(), pr), "git clone failed"));
  }
  auto packed = repack(tmp);
  // Later refreshes read where to fetch from here; it never holds a
  // credential (the URL given to git has none).
  std::string parent = path_dir(repo_dir);
  if (auto mk = make_dirs(parent, 0755); !mk) {
    (void)remove_all(tmp);
    return fail(wrap(mk.error(), "git clone failed"));
  }
  if (::rename(tmp.c_str(), repo_dir.c_str()) != 0) {
    Error e = os_error("rename", repo_dir, errno);
    (void)remove_all(tmp);
    return fail(wrap(e, "git clone failed"));
  }
  {
    std::lock_guard<std::mutex> lg(locks_mu_);
    if (packed) packed_[repo_dir] = *packed;
    refreshed_[repo_dir] = Clock::now();
  }
  return ok();
}

std::optional<int64_t> Manager::repack(const std::string& repo_dir) {
  auto start = Clock::now();
  // Later repacks (git gc) keep the bitmap too.
  ProcessResult pr;
  auto nothing = [](std::string_view) { return ok(); };
  (void)run_process({.argv = {"git", "-C", repo_dir, "config", "repack.writeBitmaps", "true"}}, "", nothing, stop_.get_token(), &pr);
  auto st = run_process({.argv = {"git", "-C", repo_dir, "repack", "-a", "-d", "-q", "--write-bitmap-index"},
                         .deadline = limits_.git_deadline},
                        "", nothing, stop_.get_token(), &pr);
  if (!st) {
    // The repository stays as fetched: slower to serve, not wrong.
    logger_.warn("git repack failed", {{"repo_dir", bounded(repo_dir)}, {"err", process_error(st.error(), pr)}});
    return std::nullopt;
  }
  logger_.debug("git repack completed", {{"duration", Clock::now() - start}, {"repo_dir", bounded(repo_dir)}});
  auto n = object_count(repo_dir);
  if (!n) return std::nullopt;
  return *n;
}

Status Manager::FetchUpdates(const std::string& repo_dir) {
  auto start = Clock::now();
  logger_.debug("FetchUpdates", {{"repo_dir", bounded(repo_dir)}});
  Defer done{[&] { logger_.debug("FetchUpdates completed", {{"duration", Clock::now() - start}, {"repo_dir", bounded(repo_dir)}}); }};
  auto repo = OpenRepository(repo_dir);
  if (!repo) return fail(repo.error());
  std::string origin_url;
  {
    // Read straight from the configuration: libgit2 1.5's remote look-up
    // leaks PCRE2 match data for every configuration entry it matches
    // against, on every refresh.
    git_config* cfg = nullptr;
    if (git_repository_config_snapshot(&cfg, (*repo)->get()) == 0) {
      const char* u = nullptr;
      if (git_config_get_string(&u, cfg, "remote.origin.url") == 0 && u) origin_url = u;
      git_config_free(cfg);
    }
  }
  repo->reset();
  auto lock = lock_for(repo_dir);
  std::unique_lock<std::timed_mutex> g(*lock, std::try_to_lock);
  if (!g.owns_lock()) {
    // The refresh running now brings the same references.
    logger_.info("refresh already running", {{"repo_dir", bounded(repo_dir)}});
    return ok();
  }
  std::string userinfo;
  std::vector<std::string> env;
  auto u = parse_url(origin_url);
  if (u) userinfo = credential_for(*u);
  if (u && !u->userinfo.empty()) {
    // A mirror made before credentials were kept out of the config: the
    // URL is stored again without them, and its credential serves only
    // where the configuration names none.
    if (userinfo.empty()) userinfo = decode_once(u->userinfo);
    std::string clean = u->scheme + "://" + u->host_port() + u->path;
    ProcessResult spr;
    (void)run_process({.argv = {"git", "-C", repo_dir, "remote", "set-url", "origin", clean}}, "",
                      [](std::string_view) { return ok(); }, stop_.get_token(), &spr);
    origin_url = clean;
  }
  env = git_env(origin_url, userinfo);
  auto before = ref_snapshot(repo_dir, env);
  ProcessResult pr;
  auto st = run_process({.argv = {"git", "-C", repo_dir, "fetch", "--prune", "--quiet", "origin", "+refs/*:refs/*"},
                         .extra_env = env,
                         .deadline = limits_.git_deadline},
                        "", [](std::string_view) { return ok(); }, stop_.get_token(), &pr);
  if (!st) return fail(wrap(process_error(st.error(), pr), "git fetch failed"));
  auto after = ref_snapshot(repo_dir, env);
  if (before && after && *before == *after) {
    logger_.info("repository already up to date");
  } else {
    logger_.info("successfully fetched updates");
  }
  // Fetched objects arrive in packs of their own without a bitmap; once
  // enough have come in, one pack with a bitmap serves clones faster.
  if (auto n = object_count(repo_dir); n) {
    int64_t added = 0;
    {
      std::lock_guard<std::mutex> lg(locks_mu_);
      auto it = packed_.find(repo_dir);
      if (it == packed_.end()) it = packed_.emplace(repo_dir, *n).first;
      added = *n - it->second;
    }
    if (added >= kRepackAfterObjects) {
      if (auto packed = repack(repo_dir)) {
        std::lock_guard<std::mutex> lg(locks_mu_);
        packed_[repo_dir] = *packed;
      }
    }
  }
  return ok();
}

Result<std::shared_ptr<Repository>> Manager::OpenRepository(const std::string& repo_dir) const {
  auto start = Clock::now();
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc != 0) return fail(wrap(Error(libgit2_error(rc)), "failed to open repository"));
  auto handle = std::make_shared<Repository>(repo, repo_dir);
  logger_.debug("opened repository", {{"duration", Clock::now() - start}, {"repo_dir", bounded(repo_dir)}});
  return handle;
}

}  // namespace harbell::tarrow::mirror
