#include "tarrow/mirror/manager.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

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
  if (bad) return fail(errorf("repository path {:?} escapes storage directory", joined));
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

Manager::Manager(std::string storage_dir, log::Logger logger, std::string token, RemotesFn remotes)
    : storageDir_(std::move(storage_dir)), logger_(std::move(logger)), token_(std::move(token)), remotes_(std::move(remotes)) {
  init_libgit2();
}

std::shared_ptr<std::mutex> Manager::lock_for(const std::string& repo_dir) {
  std::lock_guard<std::mutex> g(locks_mu_);
  auto& m = locks_[repo_dir];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::vector<std::string> Manager::git_env(const std::string& url) const {
  // Never ask a terminal for credentials, and keep the token out of the
  // command line (other users can read that): git takes it from the
  // environment, scoped to the origin of the URL being fetched.
  std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS="};
  if (!token_.empty()) {
    auto u = parse_url(url);
    std::string scope = u ? u->scheme + "://" + u->host_port() + "/" : url;
    // git sends the extra header on every request of the operation, also
    // to the new base URL after a redirect of the first request, wherever
    // it points: with a token, redirects are not followed at all.
    env.push_back("GIT_CONFIG_COUNT=2");
    env.push_back("GIT_CONFIG_KEY_0=http." + scope + ".extraHeader");
    env.push_back("GIT_CONFIG_VALUE_0=Authorization: Bearer " + token_);
    env.push_back("GIT_CONFIG_KEY_1=http.followRedirects");
    env.push_back("GIT_CONFIG_VALUE_1=false");
  }
  return env;
}

Result<Manager::Target> Manager::checkTarget(std::string_view origin, std::string_view org, std::string_view name) {
  std::string raw = std::string(origin) + "/" + std::string(org) + "/" + std::string(name);
  auto url = parse_url(raw);
  if (!url) {
    logger_.error("invalid URL", {{"err", url.error()}});
    return fail(url.error());
  }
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
      Error e = errorf("origin {:?} is not below a configured registry remote", redact_url(origin));
      logger_.error("origin refused", {{"origin", redact_url(origin)}, {"err", e}});
      return fail(e);
    }
  }
  std::string host = url->host_port();
  HB_TRY(validateStoragePath(host, org, name));
  return Target{raw, url->redacted(), host};
}

Result<bool> Manager::HasMirror(std::string_view origin, std::string_view org, std::string_view name) {
  HB_ASSIGN_OR_RETURN(Target t, checkTarget(origin, org, name));
  HB_ASSIGN_OR_RETURN(std::string storage, absolute_path(storageDir_));
  std::string repo_dir = clean_path(storage + "/" + t.host + "/" + std::string(org) + "/" + std::string(name));
  struct stat st{};
  return ::stat(repo_dir.c_str(), &st) == 0;
}

Result<std::string> Manager::InitMirror(std::string_view origin, std::string_view org, std::string_view name) {
  auto start = Clock::now();
  logger_.debug("InitMirror", {{"origin", redact_url(origin)}, {"storage_dir", storageDir_}, {"org", org}, {"name", name}});
  Defer done{[&] {
    logger_.debug("InitMirror completed", {{"duration", Clock::now() - start}, {"org", org}, {"name", name}});
  }};
  HB_ASSIGN_OR_RETURN(Target t, checkTarget(origin, org, name));
  const std::string& raw = t.raw;
  const std::string& host = t.host;
  auto host_dir = initDir({storageDir_, host});
  if (!host_dir) {
    logger_.error("initDir failed", {{"storage_dir", storageDir_}, {"host", host}, {"err", host_dir.error()}});
    return fail(host_dir.error());
  }
  auto org_dir = initDir({*host_dir, org});
  if (!org_dir) {
    logger_.error("initDir failed", {{"host_dir", *host_dir}, {"org", org}, {"err", org_dir.error()}});
    return fail(org_dir.error());
  }
  std::string repo_dir = clean_path(*org_dir + "/" + std::string(name));
  auto lock = lock_for(repo_dir);
  std::lock_guard<std::mutex> g(*lock);
  struct stat st{};
  if (::stat(repo_dir.c_str(), &st) != 0) {
    logger_.info("mirroring new repository", {{"url", t.shown}});
    if (auto c = cloneMirror(raw, repo_dir); !c) {
      return fail(wrap(c.error(), "failed to clone mirror"));
    }
  } else {
    logger_.info("found existing mirror", {{"repo_dir", repo_dir}});
  }
  return repo_dir;
}

Status Manager::cloneMirror(const std::string& url, const std::string& repo_dir) {
  auto start = Clock::now();
  std::string shown = redact_url(url);
  Defer done{[&] { logger_.info("git clone completed", {{"duration", Clock::now() - start}, {"url", shown}}); }};
  // Clone beside the final folder and move it into place only when the
  // clone is complete: a half-made folder would pass for a mirror later.
  std::string base = path_base(repo_dir);
  std::string tmp = path_dir(repo_dir) + "/." + base + ".clone-" + random_suffix();
  ProcessResult pr;
  auto st = run_process({.argv = {"git", "clone", "--mirror", "--quiet", "--", url, tmp}, .extra_env = git_env(url)}, "",
                        [](std::string_view) { return ok(); }, {}, &pr);
  if (!st) {
    (void)remove_all(tmp);
    return fail(wrap(process_error(st.error(), pr), "git clone failed"));
  }
  if (::rename(tmp.c_str(), repo_dir.c_str()) != 0) {
    Error e = os_error("rename", repo_dir, errno);
    (void)remove_all(tmp);
    return fail(wrap(e, "git clone failed"));
  }
  return ok();
}

Status Manager::FetchUpdates(const std::string& repo_dir) {
  auto start = Clock::now();
  logger_.debug("FetchUpdates", {{"repo_dir", repo_dir}});
  Defer done{[&] { logger_.debug("FetchUpdates completed", {{"duration", Clock::now() - start}, {"repo_dir", repo_dir}}); }};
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
  std::lock_guard<std::mutex> g(*lock);
  std::vector<std::string> env = git_env(origin_url);
  auto before = ref_snapshot(repo_dir, env);
  ProcessResult pr;
  auto st = run_process({.argv = {"git", "-C", repo_dir, "fetch", "--prune", "--quiet", "origin", "+refs/*:refs/*"}, .extra_env = env},
                        "", [](std::string_view) { return ok(); }, {}, &pr);
  if (!st) return fail(wrap(process_error(st.error(), pr), "git fetch failed"));
  auto after = ref_snapshot(repo_dir, env);
  if (before && after && *before == *after) {
    logger_.info("repository already up to date");
  } else {
    logger_.info("successfully fetched updates");
  }
  return ok();
}

Result<std::shared_ptr<Repository>> Manager::OpenRepository(const std::string& repo_dir) const {
  auto start = Clock::now();
  git_repository* repo = nullptr;
  int rc = git_repository_open_ext(&repo, repo_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc != 0) return fail(wrap(Error(libgit2_error(rc)), "failed to open repository"));
  auto handle = std::make_shared<Repository>(repo, repo_dir);
  logger_.debug("opened repository", {{"duration", Clock::now() - start}, {"repo_dir", repo_dir}});
  return handle;
}

}  // namespace harbell::tarrow::mirror
