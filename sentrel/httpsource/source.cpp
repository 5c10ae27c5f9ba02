/*
 * Polls an archive URL and keeps the rulesets selected from it in one directory per source name.
 * New validates the configuration and derives the fixed fields; the first Restore or Sync then
 * calls adopt, which takes over a cache found on disk or tries to remove it. From then on meta_
 * describes the files in dir_, supplies the validators for the next request, and is replaced after
 * the new state is on disk. content_hash_ stands for those files and loaded_hash_ for what the
 * caller last reported through MarkLoaded; Sync answers by comparing them. The private methods
 * take no lock and rely on their public callers holding mu_.
 */
#include "sentrel/httpsource/source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sentrel/rulesetsource/rulesetsource.h"
#include "sentrel/storage/storage.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"

namespace harbell::sentrel::httpsource {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Every directory this source makes holds this file: only such directories
// are ever removed, so a cache path that points at something else is left alone.
constexpr const char* kMarker = ".sentrel-http-cache";

// Writes two lower-case digits per byte, high half first: 0xA7 gives d[10] and d[7], so "a7".
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// Gives nullopt when the file cannot be opened, while an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Parsed {
  std::string scheme, host, user, fragment, full;
  bool ok = false;
};

// The string copy supplies the closing NUL that libcurl needs and a string_view does not promise.
// CURLU_NON_SUPPORT_SCHEME lets a scheme libcurl cannot fetch through, so that validate refuses it
// with its own message. A part the URL lacks leaves its field empty; a URL that does not parse
// leaves ok false.
Parsed parse_url(std::string_view url) {
  Parsed p;
  CURLU* u = curl_url();
  std::string s(url);
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto get = [&](CURLUPart part, std::string& out) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme);
    get(CURLUPART_HOST, p.host);
    get(CURLUPART_USER, p.user);
    get(CURLUPART_FRAGMENT, p.fragment);
    get(CURLUPART_URL, p.full);
    p.ok = true;
  }
  curl_url_cleanup(u);
  return p;
}

schema::Cond unset() { return schema::Not(schema::Set()); }

}  // namespace

std::string DisplayURL(std::string_view url) {
  CURLU* u = curl_url();
  std::string s(url), out;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &v, 0) == CURLUE_OK) out = v;
    curl_free(v);
  } else {
    out = url_for_display(url);
  }
  curl_url_cleanup(u);
  return out;
}

const std::vector<schema::Rule>& SchemaRules() {
  using namespace schema;
  // Built on the first call and shared from then on. The two sub_path rules together leave exactly
  // one of SubPath and SubPaths filled, which validate and New rely on when they choose between
  // them.
  static const std::vector<Rule> rules = {
      RefuseWhen<Config>("firewall.rulesets[].http", Has("name", unset()), "name is required"),
      RefuseWhen<Config>("firewall.rulesets[].http", Has("url", unset()), "url is required"),
      RefuseWhen<Config>("firewall.rulesets[].http", AllOf({Has("sub_path", unset()), Not(Has("sub_paths", NonEmpty()))}),
                         "sub_path or sub_paths is required"),
      RefuseWhen<Config>("firewall.rulesets[].http", AllOf({Has("sub_path", Set()), Has("sub_paths", NonEmpty())}),
                         "set only one of sub_path or sub_paths"),
      RefuseWhen<AuthConfig>("firewall.rulesets[].http.auth", Has("token_env", unset()), "token_env is required"),
  };
  return rules;
}

namespace {

// The schema rules run first, so later checks may take name, url and one kind of sub path as
// present. The out parameters are written after the last check, so a refused config leaves them
// alone; Validate passes null for all three because it needs just the verdict.
Status validate(const Config& c, int64_t* max_size, Duration* interval, Duration* timeout) {
  HB_TRY(schema::Check(SchemaRules(), &c));
  HB_TRY(rulesetsource::CheckName(c.Name));
  Parsed u = parse_url(c.URL);
  std::string scheme = to_lower(u.scheme);
  if (!u.ok || (scheme != "http" && scheme != "https") || u.host.empty())
    return fail(errorf("url must be an absolute http(s) URL, got {}", quote(c.URL)));
  // The message shows the DisplayURL form, so the credentials it refuses are not repeated in it.
  if (!u.user.empty())
    return fail(errorf("url must not carry credentials, set auth.token_env instead, got {}", quote(DisplayURL(c.URL))));
  if (!u.fragment.empty()) return fail(errorf("url must not have a fragment, got {}", quote(DisplayURL(c.URL))));
  if (!c.SubPath.empty()) {
    HB_TRY(rulesetsource::CheckSubPath(c.SubPath));
  } else {
    for (const auto& s : c.SubPaths) HB_TRY(rulesetsource::CheckSubPath(s));
  }
  HB_ASSIGN_OR_RETURN(Duration iv, rulesetsource::ParseDuration("interval", c.Interval, std::chrono::hours(1)));
  HB_ASSIGN_OR_RETURN(Duration ft, rulesetsource::ParseDuration("fetch_timeout", c.FetchTimeout, std::chrono::seconds(30)));
  // An empty max_size keeps the default of 256 << 20 = 268435456 bytes.
  int64_t size = kDefaultMaxSize;
  if (!c.MaxSize.empty()) {
    auto s = storage::ParseSize(c.MaxSize);
    if (!s) return fail(wrapf(s.error(), "invalid max_size {}", quote(c.MaxSize)));
    if (*s <= 0) return fail(errorf("max_size must be positive, got {}", quote(c.MaxSize)));
    size = *s;
  }
  if (c.Auth) HB_TRY(schema::Check(SchemaRules(), &*c.Auth));
  if (max_size != nullptr) *max_size = size;
  if (interval != nullptr) *interval = iv;
  if (timeout != nullptr) *timeout = ft;
  return ok();
}

}  // namespace

Status Validate(const Config& cfg) {
  auto st = validate(cfg, nullptr, nullptr, nullptr);
  if (!st) return fail(wrapf(st.error(), "http ruleset {}", quote(cfg.Name)));
  return ok();
}

Result<std::unique_ptr<HTTPFetcher>> HTTPFetcher::New(log::Logger logger, Config cfg, std::shared_ptr<HttpClient> client) {
  auto f = std::unique_ptr<HTTPFetcher>(new HTTPFetcher(std::move(logger)));
  auto st = validate(cfg, &f->max_size_, &f->interval_, &f->fetch_timeout_);
  if (!st) return fail(wrapf(st.error(), "http ruleset {}", quote(cfg.Name)));
  f->name_ = cfg.Name;
  // url_ is the form libcurl writes back, query included, and the hash is taken from it. URLs
  // ending in ?v=1 and ?v=2 therefore differ in url_sha_ although display_ is the same for both.
  f->url_ = parse_url(cfg.URL).full;
  f->display_ = DisplayURL(cfg.URL);
  f->url_sha_ = sha256(f->url_);
  // Paths are stored cleaned and in configured order. read_cache compares this list with the
  // stored one element by element, so a mere change of order also discards the cache.
  for (const auto& s : cfg.SubPath.empty() ? cfg.SubPaths : std::vector<std::string>{cfg.SubPath})
    f->sub_paths_.push_back(rulesetsource::CleanPath(s));
  f->http_dir_ = cfg.WorkDir + "/http";
  f->dir_ = f->http_dir_ + "/" + cfg.Name;
  f->client_ = client ? std::move(client) : default_http_client();
  if (cfg.Auth) {
    // Keeps the variable's name, not its value. This read is an early check; sync reads the
    // variable again on each run, so a new value is used without a new fetcher.
    f->token_env_ = cfg.Auth->TokenEnv;
    const char* v = std::getenv(f->token_env_.c_str());
    if (v == nullptr || *v == '\0')
      return fail(errorf("http ruleset {}: auth token env {} is empty", quote(cfg.Name), quote(f->token_env_)));
  }
  return f;
}

// To be called once the caller has loaded the current rulesets; until then Sync keeps answering
// true, even when the server reports no change.
void HTTPFetcher::MarkLoaded() {
  std::lock_guard lock(mu_);
  loaded_hash_ = content_hash_;
}

// The path must equal one listed in meta_, so no other file under dir_ can be opened this way. A
// stream already open goes on reading the old file after a later Sync replaces the directory.
Result<std::unique_ptr<std::istream>> HTTPFetcher::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  if (meta_) {
    for (const auto& f : meta_->files) {
      if (f.path != path) continue;
      auto in = std::make_unique<std::ifstream>(dir_ + "/" + path, std::ios::binary);
      if (!*in) return fail(errorf("open {}/{}: {}", dir_, path, std::strerror(errno)));
      return std::unique_ptr<std::istream>(std::move(in));
    }
  }
  return fail(errorf("http ruleset {}: {} has not been fetched", quote(name_), quote(path)));
}

// Makes no request and succeeds even when the cache is discarded; Rulesets is then empty. Calling
// it before Sync is optional, since Sync adopts the cache itself.
Status HTTPFetcher::Restore() {
  std::lock_guard lock(mu_);
  if (!initialized_) adopt();
  return ok();
}

std::vector<std::string> HTTPFetcher::Rulesets() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (meta_)
    for (const auto& f : meta_->files) out.push_back(f.path);
  return out;
}

Result<bool> HTTPFetcher::Sync(std::stop_token stop, std::function<bool()> can_grow) {
  std::lock_guard lock(mu_);
  if (!initialized_) adopt();
  auto st = sync(stop, can_grow);
  if (!st) return fail(wrapf(st.error(), "http ruleset {}", quote(name_)));
  // An empty content_hash_ means hash_files could not read a ruleset; that counts as changed, so
  // an unreadable state is not mistaken for the loaded one.
  return content_hash_.empty() || content_hash_ != loaded_hash_;
}

void HTTPFetcher::remove_ours(const std::string& dir, std::string_view failure_msg) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link at this path is not a directory
  // here and is refused with a warning. A missing path returns silently, which the cleanup after a
  // successful swap relies on.
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return;
  // Only a real directory that this source made goes; remove_all never
  // follows symbolic links inside it.
  if (!fs::is_directory(st) || !fs::exists(fs::symlink_status(fs::path(dir) / kMarker, ec))) {
    logger_.warn(failure_msg, {{"name", name_}, {"path", dir}, {"err", std::string("not a cache directory made by the firewall")}});
    return;
  }
  fs::remove_all(dir, ec);
  if (ec) logger_.warn(failure_msg, {{"name", name_}, {"path", dir}, {"err", ec.message()}});
}

// Returns the metadata if it fits the present configuration and the files on disk. Nullopt with an
// empty reason means there is no metadata file; otherwise reason says why the cache is unusable.
std::optional<Metadata> HTTPFetcher::read_cache(std::string& reason) {
  reason.clear();
  std::string path = dir_ + "/.source.json";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  auto raw = read_file(path);
  if (!raw) {
    reason = fmt::format("open {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  Metadata m;
  // at() throws on a missing key and get() on a wrong type, so both end in the catch below. etag
  // and last_modified fall back to "" because write_metadata omits them when empty.
  try {
    auto j = nlohmann::json::parse(*raw);
    m.url = j.at("url").get<std::string>();
    m.url_sha256 = j.at("url_sha256").get<std::string>();
    m.sub_paths = j.at("sub_paths").get<std::vector<std::string>>();
    m.etag = j.value("etag", "");
    m.last_modified = j.value("last_modified", "");
    m.archive_sha256 = j.at("archive_sha256").get<std::string>();
    for (const auto& f : j.at("files")) m.files.push_back({f.at("path").get<std::string>(), f.at("sha256").get<std::string>()});
  } catch (const nlohmann::json::exception& e) {
    reason = std::string("unreadable metadata: ") + e.what();
    return std::nullopt;
  }
  if (m.url_sha256 != url_sha_) {
    reason = "configured url changed";
    return std::nullopt;
  }
  if (m.sub_paths != sub_paths_) {
    reason = "configured sub paths changed";
    return std::nullopt;
  }
  if (m.files.empty()) {
    reason = "no rulesets in the cache";
    return std::nullopt;
  }
  for (const auto& f : m.files) {
    // Paths come from our own file, but stay inside the cache all the same.
    std::string clean = rulesetsource::CleanPath(f.path);
    // An absolute path or one leading upwards is not read at all and ends like a missing file. One
    // bad file rejects the whole cache.
    auto data = clean[0] == '/' || starts_with(clean, "..") ? std::nullopt : read_file(dir_ + "/" + clean);
    if (!data || sha256(*data) != f.sha256) {
      reason = "cached ruleset missing or modified";
      return std::nullopt;
    }
  }
  return m;
}

void HTTPFetcher::adopt() {
  // Set before the outcome is known, so the disk is examined once per fetcher; after that meta_ is
  // what counts.
  initialized_ = true;
  std::string reason;
  auto m = read_cache(reason);
  if (m) {
    meta_ = std::move(*m);
    content_hash_ = hash_files(*meta_);
    return;
  }
  if (!reason.empty()) logger_.info("discarding http ruleset cache", {{"name", name_}, {"path", dir_}, {"reason", reason}});
  // Also reached when there was no metadata file, to clear a directory left without one.
  remove_ours(dir_, "could not remove http ruleset cache");
}

std::string HTTPFetcher::hash_files(const Metadata& m) {
  std::string lines;
  for (const auto& f : m.files) {
    std::ifstream in(dir_ + "/" + f.path, std::ios::binary);
    auto h = in ? rulesetsource::ContentHash(in) : Result<std::string>(fail(errorf("open {}: {}", f.path, std::strerror(errno))));
    if (!h) {
      logger_.warn("could not read the ruleset to compare it against the loaded one", {{"name", name_}, {"err", h.error()}});
      return "";
    }
    // The path is hashed along with the content, so a renamed ruleset counts as a change even if
    // its bytes are the same.
    lines += f.path + " " + *h + "\n";
  }
  return sha256(lines);
}

// Writes a temporary file in the same directory, flushes it and renames it over .source.json, so a
// reader finds either the old or the new text, not a half-written one.
Status HTTPFetcher::write_metadata(const std::string& dir, const Metadata& m) {
  ojson j;
  j["url"] = m.url;
  j["url_sha256"] = m.url_sha256;
  j["sub_paths"] = m.sub_paths;
  if (!m.etag.empty()) j["etag"] = m.etag;
  if (!m.last_modified.empty()) j["last_modified"] = m.last_modified;
  j["archive_sha256"] = m.archive_sha256;
  j["files"] = ojson::array();
  for (const auto& f : m.files) j["files"].push_back({{"path", f.path}, {"sha256", f.sha256}});
  // The replace handler substitutes invalid UTF-8, which a server's header value may contain,
  // where the default handler would throw.
  std::string data = j.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string tmpl = dir + "/.source.json.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(errorf("create {}: {}", tmpl, std::strerror(errno)));
  // Declared after mkstemp has filled in the real name. Once the rename has succeeded that name is
  // gone and the unlink does nothing.
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } cleanup{tmpl};
  bool good = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  // Saved here because close may overwrite errno.
  int err = errno;
  if (::close(fd) != 0 && good) return fail(errorf("close {}: {}", tmpl, std::strerror(errno)));
  if (!good) return fail(errorf("write {}: {}", tmpl, std::strerror(err)));
  if (::rename(tmpl.c_str(), (dir + "/.source.json").c_str()) != 0)
    return fail(errorf("rename {}: {}", tmpl, std::strerror(errno)));
  return ok();
}

// rename cannot replace a directory that has entries, so the old one is first moved to a name such
// as ".rules.staging-Ab12Cd.old". dir_ is absent between the two renames; mu_ keeps Open from
// looking during that time.
Status HTTPFetcher::swap(const std::string& staging) {
  std::string old = staging + ".old";
  bool had_old = ::rename(dir_.c_str(), old.c_str()) == 0;
  if (!had_old && errno != ENOENT) return fail(errorf("rename {}: {}", dir_, std::strerror(errno)));
  if (::rename(staging.c_str(), dir_.c_str()) != 0) {
    int err = errno;
    // Puts the old directory back, so that meta_ still describes what is in dir_.
    if (had_old) ::rename(old.c_str(), dir_.c_str());
    return fail(errorf("rename {}: {}", staging, std::strerror(err)));
  }
  if (had_old) remove_ours(old, "could not remove superseded http ruleset");
  return ok();
}

Status HTTPFetcher::sync(std::stop_token stop, const std::function<bool()>& can_grow) {
  if (::mkdir(http_dir_.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errorf("mkdir {}: {}", http_dir_, std::strerror(errno)));
  std::string token;
  if (!token_env_.empty()) {
    const char* v = std::getenv(token_env_.c_str());
    if (v == nullptr || *v == '\0') return fail(errorf("auth token env {} is empty", quote(token_env_)));
    token = v;
  }
  HttpRequest req;
  req.url = url_;
  req.timeout = fetch_timeout_;
  req.max_response_bytes = static_cast<size_t>(max_size_);
  // Remembers whether a validator was sent: a 304 is accepted as an answer to one, and otherwise
  // is an unexpected status.
  bool conditional = false;
  // Without meta_ there are no files to fall back on, so the request asks for the full archive.
  // ETag is preferred, and Last-Modified serves when there is none.
  if (meta_) {
    if (!meta_->etag.empty()) {
      req.headers.push_back({"If-None-Match", meta_->etag});
      conditional = true;
    } else if (!meta_->last_modified.empty()) {
      req.headers.push_back({"If-Modified-Since", meta_->last_modified});
      conditional = true;
    }
  }
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});

  // Once the chain has left the first origin, the token never comes back.
  upstreamhttp::Client client{.transport = client_, .check_redirect = [](HttpRequest& next, const std::vector<HttpRequest>& via) -> Status {
    if (via.size() >= 10) return fail(Error("stopped after 10 redirects"));
    std::string first = upstreamhttp::Origin(via.front().url);
    bool left = upstreamhttp::Origin(next.url) != first;
    // Looks at the earlier hops as well. For a chain A, B, A, next is back at A, but via[1] is B,
    // so left is true and the header is dropped.
    for (size_t i = 1; i < via.size(); ++i) left = left || upstreamhttp::Origin(via[i].url) != first;
    if (left) std::erase_if(next.headers, [](const HttpHeader& h) { return to_lower(h.name) == "authorization"; });
    return ok();
  }};
  auto resp = upstreamhttp::Do(client, req, stop);
  if (!resp) {
    if (is(resp.error(), kResponseTooLarge)) return fail(errorf("fetching {}: archive is over max_size of {} bytes", display_, max_size_));
    // The client's own text names the full URL: keep only the cause.
    std::string msg = resp.error().message();
    // Keeps what follows the last ": ", so "x: y: timed out" becomes "timed out".
    auto at = msg.rfind(": ");
    std::string cause = at == std::string::npos ? msg : msg.substr(at + 2);
    if (starts_with(cause, "failed to parse Location header")) cause = "redirect with an invalid Location";
    if (msg.find("invalid redirect location") != std::string::npos) cause = "redirect with an invalid Location";
    return fail(Error(fmt::format("fetching {}: {}", display_, cause), resp.error()));
  }
  if (resp->status == 304 && conditional) return ok();
  if (resp->status != 200) return fail(errorf("fetching {}: unexpected status {}", display_, resp->status));
  std::string etag = resp->header("ETag").value_or("");
  std::string last_modified = resp->header("Last-Modified").value_or("");
  // Covers a server that answers 200 with the same ETag instead of 304.
  if (meta_ && !etag.empty() && etag == meta_->etag) return ok();
  if (etag.empty() && last_modified.empty() && !warned_) {
    warned_ = true;
    logger_.warn("http ruleset source sends neither ETag nor Last-Modified, every poll downloads it in full",
                 {{"name", name_}, {"url", display_}});
  }
  // Over budget, the present rulesets stay and the sync still succeeds. With no cache yet the
  // budget is not asked, so a first download goes ahead.
  if (meta_ && can_grow && !can_grow()) {
    logger_.warn("skipping http ruleset download, storage budget exceeded", {{"name", name_}, {"url", display_}});
    return ok();
  }
  if (static_cast<int64_t>(resp->body.size()) > max_size_)
    return fail(errorf("fetching {}: archive is over max_size of {} bytes", display_, max_size_));

  std::string dl = http_dir_ + "/." + name_ + ".download-XXXXXX";
  int fd = ::mkstemp(dl.data());
  if (fd < 0) return fail(errorf("fetching {}: create {}: {}", display_, dl, std::strerror(errno)));
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } dl_cleanup{dl};
  bool good = ::write(fd, resp->body.data(), resp->body.size()) == static_cast<ssize_t>(resp->body.size());
  if (::close(fd) != 0 || !good) return fail(errorf("fetching {}: write {}: {}", display_, dl, std::strerror(errno)));

  // The stored url is the display form, so the query does not reach the disk; url_sha_ identifies
  // the full URL.
  Metadata next{display_, url_sha_, sub_paths_, etag, last_modified, sha256(resp->body), {}};
  // The archive is now on disk and hashed, so its memory is given back before extraction.
  resp->body.clear();
  resp->body.shrink_to_fit();
  // Same bytes under new validators: the files stay and just the metadata is rewritten, so the
  // next request carries the new ETag or date. content_hash_ stays valid.
  if (meta_ && next.archive_sha256 == meta_->archive_sha256) {
    next.files = meta_->files;
    HB_TRY(write_metadata(dir_, next));
    meta_ = std::move(next);
    return ok();
  }
  std::string staging = http_dir_ + "/." + name_ + ".staging-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return fail(errorf("mkdtemp {}: {}", staging, std::strerror(errno)));
  // Runs on every exit from here on. After a successful swap the staging path no longer exists and
  // remove_ours returns at once.
  struct RemoveStaging {
    HTTPFetcher* f;
    std::string p;
    ~RemoveStaging() { f->remove_ours(p, "could not remove http ruleset staging directory"); }
  } staging_cleanup{this, staging};
  // The marker goes in before the extraction, because remove_ours refuses a directory without it.
  // It moves along into dir_ with the swap.
  std::ofstream(staging + "/" + kMarker).flush();
  ::chmod((staging + "/" + kMarker).c_str(), 0600);
  auto files = Extract(dl, staging, sub_paths_, max_size_, stop);
  if (!files) return fail(wrapf(files.error(), "extracting {}", display_));
  next.files = std::move(*files);
  // Written into staging, so the metadata arrives in dir_ together with the files it describes.
  HB_TRY(write_metadata(staging, next));
  HB_TRY(swap(staging));
  meta_ = std::move(next);
  // Must follow the swap and the new meta_, since hash_files reads the files from dir_.
  content_hash_ = hash_files(*meta_);
  return ok();
}

}  // namespace harbell::sentrel::httpsource
