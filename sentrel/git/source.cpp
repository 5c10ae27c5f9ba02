/*
 * Keeps a bare, shallow clone of a repository under the work directory by running the git program,
 * and serves ruleset files out of it. New() checks the settings, Restore() or the first Sync()
 * opens or creates the clone, and Sync() compares the remote ref with the local one, fetches if
 * they differ and says whether to reload. Rulesets() and Open() then serve the recorded listing,
 * and MarkLoaded() notes which content the caller has taken over, so that a later Sync() can
 * recognise equal content. One mutex guards this state; Sync() and Restore() hold it through their
 * git runs, and the private helpers rely on that.
 */
#include "sentrel/git/source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/spawn.h"
#include "sentrel/rulesetsource/rulesetsource.h"

extern char** environ;

namespace harbell::sentrel::git {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 16 << 20 is 16777216 bytes, counted for each collected stream. Ruleset files are read through
// run_git() too, so this is also the largest file that can be served.
constexpr size_t kMaxOutput = 16 << 20;
// Written into every clone this source creates: only marked directories are
// ever removed. git ignores unknown files in a bare repository.
constexpr const char* kMarker = "sentrel-git-cache";

schema::Cond unset() { return schema::Not(schema::Set()); }

// Folds git's multi-line messages into one line for error texts: "a\nb\n" becomes "a; b". Trimming
// first keeps the final newline from leaving a separator at the end.
std::string one_line(std::string_view s) {
  std::string t(trim(s));
  std::string out;
  for (char c : t) {
    if (c == '\n') {
      out += "; ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Standard base64 with its padding, as HTTP Basic authentication expects. "token:x" has 7 bytes,
// so the buffer gets 4 * 3 + 1 = 13 and the result is the 12 characters "dG9rZW46eA==".
std::string b64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Searches PATH as a shell would, where an empty entry means the current directory. It lets New()
// report a missing git by name instead of leaving that to the first command.
bool git_installed() {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    std::string p = (dir.empty() ? "." : dir) + "/git";
    if (::access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs git with args in a process group of its own; stdout and stderr are
// collected together. The group is killed when stop is requested or the
// deadline passes.
Result<std::string> run_git(const std::vector<std::string>& args, const std::vector<std::string>& env, std::stop_token stop,
                            Clock::time_point deadline, bool separate_stderr = false) {
  // The second pipe is made even when stderr goes into the first. Its write end then has no user
  // in the child, so it reports end of file at once and the loop below can treat both cases alike.
  // O_CLOEXEC keeps programs started by other threads from inheriting the ends and holding the
  // pipes open.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(errorf("pipe: {}", std::strerror(errno)));
  }
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = spawn_process("git", argv,
                               {.stdout_fd = out[1],
                                .stderr_fd = separate_stderr ? err[1] : out[1],
                                .search_path = true,
                                .env = env,
                                .replace_env = true,
                                .new_process_group = true});
  ::close(out[1]);
  ::close(err[1]);
  if (!spawned) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(errorf("exec: \"git\": {}", spawned.error().message()));
  }
  const pid_t pid = *spawned;
  std::string text, errtext;
  bool killed = false, too_much = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Ends when both pipes have reported end of file. That can happen only because the parent has
  // closed its own copies of the write ends above.
  while (open_fds > 0) {
    if (!killed && (stop.stop_requested() || Clock::now() >= deadline)) {
      ::kill(-pid, SIGKILL);
      killed = true;
      // The deadline is reused for a second phase: a process that left the group could survive the
      // kill and keep a pipe open, and after five more seconds the loop gives up on it.
      deadline = Clock::now() + std::chrono::seconds(5);  // bounded wait for the pipes
    } else if (killed && Clock::now() >= deadline) {
      break;
    }
    // Nothing wakes poll when stop is requested, so the wait is cut into slices of 100 ms, after
    // which the check above runs again.
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, which retires this entry while the other one is still
        // being read.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& dst = i == 0 ? text : errtext;
      // Checked before appending, so the collected text never exceeds the limit. After the kill
      // the loop goes on reading and discards a chunk that does not fit, and the caller's deadline
      // stays in force.
      if (dst.size() + static_cast<size_t>(r) > kMaxOutput) {
        too_much = true;
        if (!killed) ::kill(-pid, SIGKILL);
        killed = true;
        continue;
      }
      dst.append(buf, static_cast<size_t>(r));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  if (::waitpid(pid, &status, killed ? 0 : 0) < 0) status = -1;
  std::string shown = separate_stderr ? errtext : text;
  // A run that was killed counts as failed even if git had already exited with 0, since its output
  // may be cut short.
  if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = too_much ? "output too large" : killed ? "signal: killed"
                      : WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                          : "signal: killed";
    Error e(why);
    // A stop request or a missed deadline carries kTimeout as the cause, so callers can tell it
    // from a failure of git; output that is too large does not.
    if (killed && !too_much) e = Error(kTimeout, why);
    return fail(Error(fmt::format("{}: {}", why, one_line(shown)), e));
  }
  // Combined output is trimmed so that ids and settings can be compared directly. Separate output
  // is file content and must stay byte for byte.
  return separate_stderr ? text : std::string(trim(text));
}

}  // namespace

// The conditions describe what is refused, not what is required: "exactly one key source" is
// written as both set or both unset. Each rule is bound to one record type, so Validate() runs the
// check separately for the block, its auth and its github_app. The list is built on first use and
// then shared.
const std::vector<schema::Rule>& SchemaRules() {
  using namespace schema;
  static const std::vector<Rule> rules = {
      RefuseWhen<Config>("firewall.rulesets[].git", Has("name", unset()), "name is required"),
      RefuseWhen<Config>("firewall.rulesets[].git", Has("url", unset()), "url is required"),
      RefuseWhen<Config>("firewall.rulesets[].git", AllOf({Has("sub_path", unset()), Not(Has("sub_paths", NonEmpty()))}),
                         "sub_path or sub_paths is required"),
      RefuseWhen<Config>("firewall.rulesets[].git", AllOf({Has("sub_path", Set()), Has("sub_paths", NonEmpty())}),
                         "set only one of sub_path or sub_paths"),
      RefuseWhen<AuthConfig>("firewall.rulesets[].git.auth", AllOf({Has("token_env", Set()), Has("github_app", Object())}),
                             "set only one of token_env or github_app"),
      RefuseWhen<GitHubAppConfig>("firewall.rulesets[].git.auth.github_app", Has("client_id", unset()), "client_id is required"),
      RefuseWhen<GitHubAppConfig>(
          "firewall.rulesets[].git.auth.github_app",
          AnyOf({AllOf({Has("private_key_path", Set()), Has("private_key_env", Set())}),
                 AllOf({Has("private_key_path", unset()), Has("private_key_env", unset())})}),
          "set exactly one of private_key_path or private_key_env"),
  };
  return rules;
}

namespace {

// Credentials written into a URL would reach git's arguments, the clone's
// configuration, log records and error texts; they belong in auth instead.
// Over http(s) any user part is refused (a token is often sent as the user
// name); other schemes (ssh://git@host/...) may name a user but no password.
bool url_carries_credentials(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool found = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto has = [&](CURLUPart p) {
      char* v = nullptr;
      bool present = curl_url_get(u, p, &v, 0) == CURLUE_OK && v != nullptr;
      curl_free(v);
      return present;
    };
    char* scheme = nullptr;
    std::string sch;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) sch = to_lower(scheme);
    curl_free(scheme);
    found = has(CURLUPART_PASSWORD) || ((sch == "http" || sch == "https") && has(CURLUPART_USER));
  }
  curl_url_cleanup(u);
  return found;
}

// The URL without its user part, for messages about a refused URL.
std::string without_userinfo(const std::string& url) {
  auto scheme_end = url.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto at = url.find('@', start);
  auto path = url.find_first_of("/?#", start);
  if (at == std::string::npos || (path != std::string::npos && at > path)) return url_for_display(url);
  return url_for_display(url.substr(0, start) + url.substr(at + 1));
}

}  // namespace

// Returns the first problem found, under the ruleset's name. The schema rules go first because the
// later steps build on them: the name is present and only one of the two sub path settings is in
// use. The name also becomes a directory name in New(), hence the check of its form.
Status Validate(const Config& c) {
  auto wrapn = [&](Error e) { return fail(wrapf(std::move(e), "git ruleset {}", quote(c.Name))); };
  if (auto st = schema::Check(SchemaRules(), &c); !st) return wrapn(st.error());
  if (auto st = rulesetsource::CheckName(c.Name); !st) return wrapn(st.error());
  if (url_carries_credentials(c.URL))
    return fail(errorf("git ruleset {}: url must not carry credentials, set auth.token_env instead, got {}", quote(c.Name),
                       quote(without_userinfo(c.URL))));
  for (const auto& s : c.SubPath.empty() ? c.SubPaths : std::vector<std::string>{c.SubPath}) {
    if (auto st = rulesetsource::CheckSubPath(s); !st) return wrapn(st.error());
    // A leading colon starts git's special pathspec syntax. The cleaned form is tested because
    // that is what New() stores and later passes to git.
    if (starts_with(rulesetsource::CleanPath(s), ":"))
      return fail(errorf("git ruleset {}: sub path must name a file or a directory, not a pattern, got {}", quote(c.Name), quote(s)));
  }
  // The parsed values are dropped; New() parses the same text again and dereferences the results
  // without a test, relying on this check.
  if (auto d = rulesetsource::ParseDuration("interval", c.Interval, std::chrono::hours(1)); !d) return wrapn(d.error());
  if (auto d = rulesetsource::ParseDuration("fetch_timeout", c.FetchTimeout, std::chrono::seconds(30)); !d) return wrapn(d.error());
  if (c.Auth) {
    if (auto st = schema::Check(SchemaRules(), &*c.Auth); !st) return wrapn(st.error());
    if (c.Auth->GitHubApp) {
      if (auto st = schema::Check(SchemaRules(), &*c.Auth->GitHubApp); !st) return wrapn(st.error());
      const std::string& api = c.Auth->GitHubApp->APIBaseURL;
      // An empty value is valid and makes the token source use its default API address.
      if (!api.empty()) {
        CURLU* u = curl_url();
        std::string scheme, host, query, frag;
        bool parsed = curl_url_set(u, CURLUPART_URL, api.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
        auto get = [&](CURLUPart p, std::string& o) {
          char* v = nullptr;
          if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v != nullptr) o = v;
          curl_free(v);
        };
        if (parsed) {
          get(CURLUPART_SCHEME, scheme);
          get(CURLUPART_HOST, host);
          get(CURLUPART_QUERY, query);
          get(CURLUPART_FRAGMENT, frag);
        }
        curl_url_cleanup(u);
        scheme = to_lower(scheme);
        if (!parsed || (scheme != "http" && scheme != "https") || host.empty())
          return fail(errorf("git ruleset {}: github_app.api_base_url must be an absolute http(s) URL, got {}", quote(c.Name), quote(api)));
        if (url_carries_credentials(api))
          return fail(errorf("git ruleset {}: github_app.api_base_url must not carry credentials, got {}", quote(c.Name),
                             quote(without_userinfo(api))));
        if (!query.empty() || !frag.empty())
          return fail(errorf("git ruleset {}: github_app.api_base_url must not have a query or fragment, got {}", quote(c.Name), quote(api)));
      }
    }
  }
  return ok();
}

// Prepares the settings only; the clone and the remote are first touched by Restore() or Sync().
// Validation must come first, since the durations below are taken without looking for errors.
Result<std::unique_ptr<GitFetcher>> GitFetcher::New(log::Logger logger, Config cfg) {
  HB_TRY(Validate(cfg));
  if (!git_installed()) return fail(errorf("git ruleset {}: git is not installed or not in PATH", quote(cfg.Name)));
  auto f = std::unique_ptr<GitFetcher>(new GitFetcher(logger));
  f->name_ = cfg.Name;
  f->url_ = cfg.URL;
  f->ref_ = cfg.Ref.empty() ? "main" : cfg.Ref;
  f->interval_ = *rulesetsource::ParseDuration("interval", cfg.Interval, std::chrono::hours(1));
  f->fetch_timeout_ = *rulesetsource::ParseDuration("fetch_timeout", cfg.FetchTimeout, std::chrono::seconds(30));
  // One clone per ruleset name: work directory "/var/cache/fw" and name "rules" give
  // "/var/cache/fw/git/rules".
  f->repo_ = cfg.WorkDir + "/git/" + cfg.Name;
  for (const auto& s : cfg.SubPath.empty() ? cfg.SubPaths : std::vector<std::string>{cfg.SubPath})
    f->sub_paths_.push_back(rulesetsource::CleanPath(s));
  if (cfg.Auth) {
    f->token_env_ = cfg.Auth->TokenEnv;
    if (cfg.Auth->GitHubApp) {
      f->key_env_ = cfg.Auth->GitHubApp->PrivateKeyEnv;
      HB_ASSIGN_OR_RETURN(f->app_, GitHubAppTokenSource::New(cfg.Name, *cfg.Auth->GitHubApp, cfg.URL, logger));
    }
  }
  if (!f->token_env_.empty()) {
    // Read only to report a missing token at start-up; credential_env() reads the variable again
    // for each fetch.
    const char* v = std::getenv(f->token_env_.c_str());
    if (v == nullptr || *v == '\0')
      return fail(errorf("git ruleset {}: auth token env {} is empty", quote(cfg.Name), quote(f->token_env_)));
  }
  return f;
}

// Runs git with this process's environment, changed as follows. Credentials come in through extra
// and not through args, because a process's arguments can be listed by others on the machine. The
// deadline counts from the start of each command, so a Sync() that needs several may take longer
// than fetch_timeout_ in total.
Result<std::string> GitFetcher::git(const std::vector<std::string>& args, const std::vector<std::string>& extra,
                                    std::stop_token stop) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string k(kv.substr(0, eq));
    // The secrets' own variables never reach git.
    if ((!token_env_.empty() && k == token_env_) || (!key_env_.empty() && k == key_env_)) continue;
    env[k] = std::string(kv.substr(eq + 1));
  }
  // Without this git could wait at a terminal for a user name until the deadline; LC_ALL=C keeps
  // its messages untranslated. The map lets these values and those from extra replace inherited
  // ones of the same name.
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["LC_ALL"] = "C";
  for (const auto& e : extra) {
    // Each entry must contain '='. The split is at the first one, so a base64 value that ends in
    // '=' stays whole.
    auto eq = e.find('=');
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return run_git(args, list, stop, Clock::now() + fetch_timeout_);
}

// --git-dir is an option of git itself and has to stand before the subcommand: {"config", ...}
// becomes {"--git-dir", repo_, "config", ...}.
std::vector<std::string> GitFetcher::repo_args(std::vector<std::string> args) const {
  args.insert(args.begin(), {"--git-dir", repo_});
  return args;
}

// To be called once the rulesets of the last Sync() are in use. fetch() compares later content
// with this hash, so calling it after a failed load would make an equal republication look already
// loaded.
void GitFetcher::MarkLoaded() {
  std::lock_guard lock(mu_);
  loaded_hash_ = content_hash_;
}

std::vector<std::string> GitFetcher::Rulesets() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : rulesets_) out.push_back(r.path);
  return out;
}

// Only a path from the current listing can be opened. The lock covers just the lookup of its
// object id; the read runs outside it, and since the id names fixed content, a listing replaced
// meanwhile cannot mix two versions. The whole file is held in memory.
Result<std::unique_ptr<std::istream>> GitFetcher::Open(const std::string& path, std::stop_token stop) {
  std::string oid;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : rulesets_)
      if (r.path == path) oid = r.oid;
  }
  if (oid.empty()) return fail(errorf("git ruleset {}: {} has not been fetched", quote(name_), quote(path)));
  std::vector<std::string> env;
  // Reading a local object needs no credentials, so git gets a minimal environment. stderr is kept
  // apart because a warning mixed into the output would become part of the ruleset.
  auto data = run_git(repo_args({"cat-file", "blob", oid}), {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}, stop,
                      Clock::now() + fetch_timeout_, true);
  if (!data) return fail(wrapf(data.error(), "reading ruleset blob {}", oid));
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(*data)));
}

// Tries the branch before the tag, the same preference as in fetch(). The suffix ^{commit} follows
// an annotated tag to the commit it points at.
Result<std::string> GitFetcher::local_commit(std::stop_token stop) {
  auto b = git(repo_args({"rev-parse", "refs/remotes/origin/" + ref_ + "^{commit}"}), {}, stop);
  if (b) return b;
  auto t = git(repo_args({"rev-parse", "refs/tags/" + ref_ + "^{commit}"}), {}, stop);
  if (t) return t;
  return fail(errorf("ref {} not found as branch or tag in local clone", quote(ref_)));
}

// Lists the files each sub path selects in the commit, with their object ids. Each sub path must
// yield at least one file; a single empty one fails the whole call, so callers never take over a
// partial listing.
Result<std::vector<RulesetBlob>> GitFetcher::resolve(const std::string& commit, std::stop_token stop) {
  std::map<std::string, std::string> found;
  for (const auto& sub : sub_paths_) {
    // --literal-pathspecs switches off wildcards, and -z ends records with NUL and leaves file
    // names unquoted, so unusual names arrive unchanged.
    auto out = git(repo_args({"--literal-pathspecs", "ls-tree", "-r", "-z", commit, "--", sub}), {}, stop);
    if (!out) return fail(wrapf(out.error(), "listing {} in git tree", quote(sub)));
    int n = 0;
    for (const auto& rec : split(*out, std::string_view("\0", 1))) {
      // A record reads "100644 blob <id>", a tab, then the path. A piece without a tab, such as
      // the empty one after the last NUL, is skipped.
      auto tab = rec.find('\t');
      if (tab == std::string::npos) continue;
      std::string path = rec.substr(tab + 1);
      if (!rulesetsource::Selects(sub, path)) continue;
      auto fields = split(rec.substr(0, tab), " ");
      // Submodules are listed with the type "commit" and have no content here.
      if (fields.size() != 3 || fields[1] != "blob") continue;
      // Keyed by path, so a file reached through two sub paths appears once, and the result is
      // sorted. fetch() depends on that order when it compares listings.
      found[path] = fields[2];
      ++n;
    }
    if (n == 0) return fail(errorf("no ruleset found at {} in git tree", quote(sub)));
  }
  std::vector<RulesetBlob> list;
  for (auto& [p, o] : found) list.push_back({p, o});
  return list;
}

// Creates the empty clone; the first fetch fills it. The marker is written right after init and
// before the settings, so that if a later step fails, the next open_repo() recognises the
// directory as its own and can replace it.
Status GitFetcher::init_repo(std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(fs::path(repo_).parent_path(), ec);
  if (ec) return fail(errorf("creating repo parent dir: {}", ec.message()));
  ::chmod(fs::path(repo_).parent_path().c_str(), 0700);
  // The empty --template keeps git from copying its sample hooks and other template files into the
  // clone.
  if (auto r = git({"init", "--bare", "--quiet", "--template=", repo_}, {}, stop); !r)
    return fail(wrapf(r.error(), "creating repo {}", quote(repo_)));
  {
    std::ofstream marker(fs::path(repo_) / kMarker);
    if (!marker) return fail(errorf("creating repo {}: cannot write its marker", quote(repo_)));
  }
  // Without reflogs a replaced commit is no longer referenced, so gc can drop it. Automatic gc is
  // off because maintain() decides when to repack.
  for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
           {"remote.origin.url", url_}, {"core.logAllRefUpdates", "false"}, {"gc.auto", "0"}}) {
    if (auto r = git(repo_args({"config", kv.first, kv.second}), {}, stop); !r)
      return fail(wrapf(r.error(), "configuring repo {}", quote(repo_)));
  }
  initialized_ = true;
  return ok();
}

// Reuses the clone on disk if git can read it, it belongs to the configured URL and it holds the
// configured ref; otherwise the clone is removed and made anew. The tests stop at the first
// failure, which becomes the logged reason.
Status GitFetcher::open_repo(std::stop_token stop) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path counts as present and
  // goes through the checks below.
  if (fs::exists(fs::symlink_status(repo_, ec))) {
    std::string reason;
    if (!git(repo_args({"rev-parse", "--git-dir"}), {}, stop)) {
      reason = "not a readable git repository";
    } else if (auto u = git(repo_args({"config", "--get", "remote.origin.url"}), {}, stop); !u || *u != url_) {
      reason = "configured url does not match the cached remote";
    } else if (!local_commit(stop)) {
      reason = "configured ref is not in the cache";
    }
    if (reason.empty()) {
      initialized_ = true;
      HB_ASSIGN_OR_RETURN(std::string commit, local_commit(stop).map_error([&](Error e) { return wrapf(e, "resolving ref {}", quote(ref_)); }));
      // A clone without the configured files is kept, for instance after sub_path was changed. The
      // listing stays empty, which makes the next fetch() resolve again or fetch regardless of the
      // storage budget.
      auto list = resolve(commit, stop);
      if (!list) {
        logger_.debug("git cache does not carry the configured rulesets yet",
                      {{"name", name_}, {"path", repo_}, {"sub_path", sub_paths_}});
      } else {
        rulesets_ = std::move(*list);
      }
      return ok();
    }
    // Only a clone this source made (it carries the marker) is removed;
    // anything else at the path is refused, never deleted.
    bool ours = fs::is_directory(fs::symlink_status(repo_, ec)) &&
                fs::is_regular_file(fs::symlink_status(fs::path(repo_) / kMarker, ec));
    if (!ours) return fail(errorf("removing unusable repo: {} is not a cache directory made by the firewall", repo_));
    fs::remove_all(repo_, ec);
    if (ec) return fail(errorf("removing unusable repo: {}", ec.message()));
    logger_.info("discarded git cache", {{"name", name_}, {"path", repo_}, {"reason", reason}, {"url", url_for_display(url_)}, {"ref", ref_}});
  }
  return init_repo(stop);
}

// Makes rulesets from an earlier run available without contacting the remote. Once the clone is
// open, further calls do nothing.
Status GitFetcher::Restore(std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (!initialized_) return open_repo(stop);
  return ok();
}

// Returns the additions to the environment for one authenticated git run, or an empty list for
// anonymous access. The GIT_CONFIG_* variables set an option for that run only, so the header is
// not written to the clone's configuration.
Result<std::vector<std::string>> GitFetcher::credential_env(std::stop_token stop) {
  std::string user, secret;
  if (app_) {
    HB_ASSIGN_OR_RETURN(secret, app_->Token(stop));
    // The user name GitHub expects with an installation token.
    user = "x-access-token";
  } else if (!token_env_.empty()) {
    const char* v = std::getenv(token_env_.c_str());
    if (v == nullptr || *v == '\0') return fail(errorf("git ruleset {}: auth token env {} is empty", quote(name_), quote(token_env_)));
    secret = v;
    user = "token";
  }
  if (secret.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader",
                                  "GIT_CONFIG_VALUE_0=Authorization: Basic " + b64(user + ":" + secret)};
}

// Digest over one "path hash" line per file, so a renamed file changes the result as well. If a
// file cannot be read or hashed the result is empty, which fetch() takes as "changed": an extra
// reload rather than a missed one.
std::string GitFetcher::hash_rulesets(const std::vector<RulesetBlob>& list, std::stop_token stop) {
  std::string lines;
  for (const auto& r : list) {
    auto data = run_git(repo_args({"cat-file", "blob", r.oid}), {"LC_ALL=C", "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}, stop,
                        Clock::now() + fetch_timeout_, true);
    if (!data) {
      logger_.warn("could not read the ruleset to compare it against the loaded one", {{"name", name_}, {"err", data.error()}});
      return "";
    }
    std::istringstream in(*data);
    auto h = rulesetsource::ContentHash(in);
    if (!h) {
      logger_.warn("could not read the ruleset to compare it against the loaded one", {{"name", name_}, {"err", h.error()}});
      return "";
    }
    lines += r.path + " " + *h + "\n";
  }
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(lines.data(), lines.size(), md, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high four bits come first: 0x3f gives d[3] and d[15], "3f".
    out.push_back(d[md[i] >> 4]);
    out.push_back(d[md[i] & 15]);
  }
  return out;
}

// Repacks the clone when enough loose objects have gathered. Failures are only logged, as the
// rulesets can be served without a repack.
void GitFetcher::maintain(std::stop_token stop) {
  auto out = git(repo_args({"count-objects", "-v"}), {}, stop);
  if (!out) {
    logger_.warn("could not measure the loose git objects", {{"name", name_}, {"err", out.error()}});
    return;
  }
  int64_t bytes = 0;
  for (const auto& line : split(*out, "\n")) {
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string key = line.substr(0, c);
    // These two keys cover loose objects and stray files; "size-pack" is left out because a repack
    // would not shrink it much. git gives the values in KiB, hence the factor 1024.
    if (key != "size" && key != "size-garbage") continue;
    bytes += std::atoll(std::string(trim(line.substr(c + 1))).c_str()) * 1024;
  }
  // 4 << 20 is 4194304 bytes, so a reported total of 4096 is the first that starts gc.
  if (bytes < (4 << 20)) return;
  auto r = git(repo_args({"gc", "--prune=now", "--quiet"}), {}, stop);
  if (!r) {
    logger_.warn("could not repack the git clone", {{"name", name_}, {"err", r.error()}});
  } else {
    logger_.debug("repacked git clone", {{"name", name_}, {"path", repo_}, {"loose_bytes", bytes}});
  }
}

// Returns true when the caller should load the rulesets again. Asking for the remote id first
// avoids a fetch when nothing has moved. Only the two commands that contact the remote receive the
// credentials.
Result<bool> GitFetcher::fetch(std::stop_token stop, const std::function<bool()>& can_grow) {
  HB_ASSIGN_OR_RETURN(auto creds, credential_env(stop));
  // Both names are requested at once. --refs leaves out the extra entries with peeled tags, so an
  // annotated tag shows the id of its tag object.
  auto ls = git(repo_args({"ls-remote", "--refs", "origin", "refs/heads/" + ref_, "refs/tags/" + ref_}), creds, stop);
  if (!ls) return fail(wrapf(ls.error(), "listing remote refs for {}", quote(ref_)));
  std::string branch, tag;
  for (const auto& line : split(*ls, "\n")) {
    std::istringstream fields(line);
    std::string id, name;
    fields >> id >> name;
    // Compared in full because ls-remote patterns also match the tail of longer ref names.
    if (name == "refs/heads/" + ref_) branch = id;
    if (name == "refs/tags/" + ref_) tag = id;
  }
  std::string remote_id, refspec, local_ref;
  // A branch wins over a tag of the same name. The plus sign in the refspec accepts a rewritten
  // history or a moved tag.
  if (!branch.empty()) {
    remote_id = branch;
    refspec = fmt::format("+refs/heads/{}:refs/remotes/origin/{}", ref_, ref_);
    local_ref = "refs/remotes/origin/" + ref_;
  } else if (!tag.empty()) {
    remote_id = tag;
    refspec = fmt::format("+refs/tags/{}:refs/tags/{}", ref_, ref_);
    local_ref = "refs/tags/" + ref_;
  } else {
    return fail(errorf("ref {} not found as branch or tag on {}", quote(ref_), url_for_display(url_)));
  }
  // No ^{commit} here: for an annotated tag the remote id is that of the tag object, and a commit
  // id would never equal it.
  auto local = git(repo_args({"rev-parse", local_ref}), {}, stop);
  if (local && *local == remote_id) {
    // The ref is current, but the listing can still be empty if open_repo() could not resolve the
    // sub paths. They are tried again, which gives either a first listing or an error that names
    // the missing path.
    if (!rulesets_.empty()) return false;
    HB_ASSIGN_OR_RETURN(std::string commit, local_commit(stop).map_error([&](Error e) { return wrapf(e, "resolving ref {}", quote(ref_)); }));
    HB_ASSIGN_OR_RETURN(rulesets_, resolve(commit, stop));
    return true;
  }
  // The budget holds a fetch back only while there are rulesets to serve; without a listing the
  // fetch goes ahead. The repack may free the space that the next attempt needs.
  if (can_grow && !rulesets_.empty() && !can_grow()) {
    logger_.warn("skipping git fetch, storage budget exceeded", {{"name", name_}, {"path", repo_}, {"remote_sha", remote_id}});
    maintain(stop);
    return false;
  }
  if (auto f = git(repo_args({"fetch", "--depth", "1", "--force", "--quiet", "origin", refspec}), creds, stop); !f)
    return fail(wrapf(f.error(), "fetching from {}", url_for_display(url_)));
  HB_ASSIGN_OR_RETURN(std::string commit, local_commit(stop).map_error([&](Error e) { return wrapf(e, "resolving ref {}", quote(ref_)); }));
  HB_ASSIGN_OR_RETURN(auto list, resolve(commit, stop));
  // The commit moved, but paths and blob ids are the same, and equal ids mean equal content.
  if (list == rulesets_) {
    maintain(stop);
    return false;
  }
  rulesets_ = std::move(list);
  // Has to follow the new listing and precede the comparison below. Different blobs can still have
  // equal content hashes, and then no reload is needed.
  content_hash_ = hash_rulesets(rulesets_, stop);
  maintain(stop);
  // An empty hash means "unknown" on either side, for example before MarkLoaded() was first called
  // with a hash, and leads to a reload.
  if (loaded_hash_.empty() || content_hash_.empty() || content_hash_ != loaded_hash_) return true;
  logger_.debug("rulesets republished with no rule changes, skipping reload", {{"name", name_}, {"rulesets", static_cast<int64_t>(rulesets_.size())}});
  return false;
}

// Opens the clone itself if Restore() was not called. can_grow runs with the mutex held, so it
// must not call back into methods that lock it.
Result<bool> GitFetcher::Sync(std::stop_token stop, std::function<bool()> can_grow) {
  std::lock_guard lock(mu_);
  if (!initialized_) HB_TRY(open_repo(stop));
  return fetch(stop, can_grow);
}

}  // namespace harbell::sentrel::git
