/*
 * Probes backends in the background and publishes whether they are up. probeSpec() turns a probe's
 * properties into bounded settings, and watch() registers a target and hands out its shared
 * Health. One thread in run() takes the target due first, probes it, and recomputes the health
 * from a sliding window of results. The lock covers the targets and their windows but is released
 * during the probe itself.
 */
#include "engine/bclrun/probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <fcntl.h>

#include "engine/bclrun/cache.h"
#include "engine/bclrun/fetch.h"
#include "base/format.h"

namespace harbell::bclrun {

namespace {

// A missing key, a group or an empty value all give null, so the caller keeps its default.
const Property* prop(const std::map<std::string, Property>& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.is_group || !it->second.value) return nullptr;
  return &it->second;
}

// A bare TCP connect within the time-out.
bool tcpConnect(const std::string& address, const std::string& port, double timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be numeric; a service name makes the lookup fail.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // Tries the addresses in turn until one connects; the timeout applies to each attempt, not to
  // the whole loop.
  for (addrinfo* p = res; p != nullptr && !ok; p = p->ai_next) {
    int fd = socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // The program's timeout held to what poll takes (a plain cast of a
      // larger one is undefined); a positive one stays at least 1 ms.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(clamped_seconds(timeout)).count();
      const int wait = timeout > 0 ? static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max())) : 0;
      if (poll(&pfd, 1, wait) == 1) {
        // A ready socket means the attempt has ended, not that it succeeded; SO_ERROR tells which.
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

// A value outside its range is ignored and the default stays. The order matters: the window is
// settled first, then the threshold is held to it, then the initial count. A window of 8 with a
// threshold of 10 gives a threshold of 8.
ProbeSettings probeSpec(const std::map<std::string, Property>& props) {
  ProbeSettings s;
  if (const auto* p = prop(props, "url"); p && !p->value->text.empty() && p->value->text[0] == '/') s.url = p->value->text;
  if (const auto* p = prop(props, "timeout"); p && p->value->number > 0) s.timeout = p->value->number;
  if (const auto* p = prop(props, "interval"); p && p->value->number > 0) s.interval = p->value->number;
  if (const auto* p = prop(props, "window"); p && p->value->number >= 1 && p->value->number <= 64) {
    s.window = static_cast<int>(p->value->number);
  }
  // Both are capped by the window (at most 64) below; bounding them first
  // also keeps the conversion to int defined for any number a program holds.
  if (const auto* p = prop(props, "threshold"); p && p->value->number >= 1) {
    s.threshold = static_cast<int>(std::min(p->value->number, 64.0));
  }
  s.threshold = std::min(s.threshold, s.window);
  if (const auto* p = prop(props, "initial"); p && p->value->number >= 0) {
    s.initial = static_cast<int>(std::min(p->value->number, 64.0));
  }
  // No property can make this negative, so a negative value means none was accepted; it then takes
  // the threshold, and the target starts as up.
  s.initial = s.initial < 0 ? s.threshold : std::min(s.initial, s.window);
  if (const auto* p = prop(props, "expected_response"); p && p->value->number >= 100 && p->value->number <= 999) {
    s.expected = static_cast<int>(p->value->number);
  }
  if (const auto* p = prop(props, "tcponly"); p && p->value->number != 0) s.tcponly = true;
  return s;
}

Prober::~Prober() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so run() cannot check the flag and then miss the wake-up. The join waits
    // for a probe in progress.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Calls with the same key share one target and its Health; the settings of the first call stay in
// force.
std::shared_ptr<Health> Prober::watch(const Backend& b, const std::string& probe, const ProbeSettings& settings) {
  std::string key = probe + " " + b.scheme + "://" + (b.address.empty() ? b.host : b.address) + ":" + b.port + " " +
                    b.host_header;
  std::lock_guard lock(mu_);
  auto& t = targets_[key];
  if (!t) {
    t = std::make_shared<Target>();
    t->backend = b;
    t->backend.health = nullptr;
    t->settings = settings;
    t->health = std::make_shared<Health>();
    // The window starts with `initial` good results, the oldest first.
    for (int i = 0; i < settings.window; ++i) t->window.push_back(i >= settings.window - settings.initial);
    t->health->up = settings.initial >= settings.threshold;
    t->due = 0;  // probed at once
    // Started with the first target. The new thread waits for the lock held here, so it finds the
    // target complete.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Wakes run() from a wait for a later target, so that it picks this one up.
    cv_.notify_all();
  }
  return t->health;
}

// Runs without the lock; it reads just the backend and settings, which stay as watch() stored
// them.
bool Prober::probeOnce(const Target& t) {
  const Backend& b = t.backend;
  std::string address = b.address.empty() ? b.host : b.address;
  if (t.settings.tcponly) return tcpConnect(address, b.port, t.settings.timeout);
  FetchRequest req;
  // An IPv6 address has to be bracketed in a URL, or its colons would run into the port.
  std::string host = b.host.find(':') != std::string::npos ? "[" + b.host + "]" : b.host;
  req.url = b.scheme + "://" + host + ":" + b.port + t.settings.url;
  if (!b.address.empty() && b.address != b.host) {
    std::string addr = b.address.find(':') != std::string::npos ? "[" + b.address + "]" : b.address;
    req.resolve = b.host + ":" + b.port + ":" + addr;
  }
  if (!b.host_header.empty()) req.headers.set("Host", b.host_header);
  req.headers.set("Connection", "close");
  req.connect_timeout = std::min(t.settings.timeout, b.connect_timeout);
  req.timeout = t.settings.timeout;
  FetchResponse resp = fetch(req);
  return resp.status == t.settings.expected;
}

void Prober::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Shared ownership keeps the target alive while the lock is released.
    std::shared_ptr<Target> next;
    for (auto& [_, t] : targets_) {
      if (!next || t->due < next->due) next = t;
    }
    double now = Cache::now();
    if (!next) {
      cv_.wait(lock);
      continue;
    }
    if (next->due > now) {
      // Ends early on a new target or on stop; the loop then chooses again, so a stray wake-up
      // does no harm.
      cv_.wait_for(lock, std::chrono::duration<double>(next->due - now));
      continue;
    }
    // Released so that watch() and the destructor do not wait for the network.
    lock.unlock();
    bool good = probeOnce(*next);
    lock.lock();
    next->window.push_back(good);
    while (static_cast<int>(next->window.size()) > next->settings.window) next->window.pop_front();
    int count = static_cast<int>(std::count(next->window.begin(), next->window.end(), true));
    // Counts good results in the whole window, not in a row: with window 8 and threshold 3, three
    // good ones anywhere keep it up.
    next->health->up = count >= next->settings.threshold;
    // Counted from the end of the probe, so a slow one pushes back its next turn.
    next->due = Cache::now() + next->settings.interval;
  }
}

}  // namespace harbell::bclrun
