/*
 * Exchanges a GitHub App's private key for installation tokens of one repository. Construction
 * derives owner and repository from the repository URL and proves that the key can be loaded,
 * without sending a request. After that Token() drives everything: it returns the cached token or
 * has mint() sign a JWT, look up the installation and trade the JWT for a token. The installation
 * id, the token and its expiry outlive a call, and the helpers use them without locking, so mint()
 * and what it calls must run under the mutex that Token() holds.
 */
#include "sentrel/git/githubapp.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sentrel/trust/tuf.h"
#include "base/format.h"

namespace harbell::sentrel::git {

using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

// 1 << 20 is 1048576 bytes; request() gives it to the HTTP client as the limit for one response
// body.
constexpr size_t kMaxAnswer = 1 << 20;

// Base64url without padding, the form JWT segments need: standard base64 is written first, then
// the padding is cut and the two characters with a meaning in URLs are swapped. The single byte
// "a" becomes "YQ==" and then "YQ"; empty input gives an empty string.
std::string b64url(std::string_view s) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 input bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // The returned length does not count the NUL, so this resize also drops it.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Keeps a large error page from filling an error text. The limit applies after trimming and the
// dots come on top, so a body of 600 bytes yields 515.
std::string truncate_for_error(std::string_view body) {
  std::string t(trim(body));
  if (t.size() > 512) return t.substr(0, 512) + "...";
  return t;
}

}  // namespace

// Looks only at the scheme and the path; the host is not compared with anything, so a GitHub
// Enterprise server works as well. The path must hold exactly two non-empty parts once the outer
// slashes are gone: "/acme/rules.git" gives "acme" and "rules".
Result<std::pair<std::string, std::string>> ParseGitHubRepoURL(std::string_view url) {
  std::string u(url);
  CURLU* h = curl_url();
  std::string scheme, path;
  bool parsed = false;
  // The flag makes curl accept schemes it has no handler for, so that the scheme test below
  // decides about them. The scp-like form git@host:path has no scheme and fails here; both cases
  // end in the same message.
  if (h != nullptr && curl_url_set(h, CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &p, 0) == CURLUE_OK) scheme = to_lower(p);
    curl_free(p);
    // Cleared so that after a failed second lookup curl_free gets a null pointer, not the string
    // that was just freed.
    p = nullptr;
    if (curl_url_get(h, CURLUPART_PATH, &p, 0) == CURLUE_OK) path = p;
    curl_free(p);
    parsed = true;
  }
  curl_url_cleanup(h);
  if (!parsed || (scheme != "http" && scheme != "https"))
    return fail(errorf("requires an http(s) repository url, got {}", quote(url)));
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto parts = split(p, "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
    return fail(errorf("cannot derive owner and repository from url {}, expected the form https://host/owner/repo.git",
                       quote(url)));
  std::string repo = parts[1];
  if (repo.size() >= 4 && ends_with(repo, ".git")) repo.resize(repo.size() - 4);
  return std::make_pair(parts[0], repo);
}

// Builds header.payload.signature, where the signature covers the first two encoded segments with
// the dot between them. The claims are encoded byte for byte and not checked to be JSON.
Result<std::string> SignRS256(std::string_view pem, std::string_view claims) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return fail(Error("parsing private key: no RSA private key in PEM data"));
  // From here each return frees the key; the raw pointer stays usable until the function ends.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> k(key, EVP_PKEY_free);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return fail(Error("parsing private key: the key is not an RSA key"));
  std::string input = b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The call with a null buffer only asks for the largest possible signature size. The second call
  // signs and sets len to the real size, hence the second resize. A 2048-bit key gives 256 bytes,
  // which are 342 characters in the token.
  bool good = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (good) {
    sig.resize(len);
    good = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!good) return fail(Error("signing JWT: RSA signature failed"));
  return input + "." + b64url(sig);
}

std::string GitHubAppTokenSource::prefix() const { return fmt::format("git ruleset {}: github_app", quote(name_)); }

// The URL is parsed before the key is read, so when both are bad the URL is the one reported. A
// null client or clock selects the default HTTP client or the system clock.
Result<std::unique_ptr<GitHubAppTokenSource>> GitHubAppTokenSource::New(std::string name, const GitHubAppConfig& cfg,
                                                                       std::string_view repo_url, log::Logger logger,
                                                                       std::shared_ptr<HttpClient> client, Clock now) {
  auto s = std::unique_ptr<GitHubAppTokenSource>(new GitHubAppTokenSource(std::move(logger)));
  s->name_ = std::move(name);
  auto or_ = ParseGitHubRepoURL(repo_url);
  if (!or_) return fail(wrap(or_.error(), s->prefix()));
  s->owner_ = or_->first;
  s->repo_ = or_->second;
  s->api_base_ = cfg.APIBaseURL.empty() ? kGitHubAPI : cfg.APIBaseURL;
  while (!s->api_base_.empty() && s->api_base_.back() == '/') s->api_base_.pop_back();
  s->client_id_ = cfg.ClientID;
  s->key_path_ = cfg.PrivateKeyPath;
  s->key_env_ = cfg.PrivateKeyEnv;
  s->client_ = client ? std::move(client) : default_http_client();
  s->now_ = now ? std::move(now) : Clock([] { return SysClock::now(); });
  HB_ASSIGN_OR_RETURN(std::string key, s->private_key());
  (void)key;  // read again for every JWT: a replaced key takes effect at once
  return s;
}

// The file path wins; the environment variable is looked at only when no path is configured, and
// an empty variable counts as missing. Errors name the path or the variable, not the content.
Result<std::string> GitHubAppTokenSource::private_key() const {
  std::string pem;
  if (!key_path_.empty()) {
    std::ifstream f(key_path_, std::ios::binary);
    if (!f) return fail(errorf("{}: reading private_key_path: open {}: {}", prefix(), key_path_, std::strerror(errno)));
    std::stringstream ss;
    ss << f.rdbuf();
    pem = ss.str();
  } else if (key_env_.empty()) {
    return fail(errorf("{}: no private key configured", prefix()));
  } else {
    const char* v = std::getenv(key_env_.c_str());
    if (v == nullptr || *v == '\0') return fail(errorf("{}: private key env {} is empty", prefix(), quote(key_env_)));
    pem = v;
  }
  // Checked here so that a key of the wrong kind fails at construction.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool rsa = key != nullptr && EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  // EVP_PKEY_free accepts null, so a failed parse needs no branch. Below, the pointer is only
  // compared with null to choose the message.
  EVP_PKEY_free(key);
  if (!rsa) return fail(errorf("{}: parsing private key: {}", prefix(), key == nullptr ? "no PEM private key found" : "the key is not an RSA key"));
  return pem;
}

// With now = 1000 the claims say iat 940 and exp 1540. Back-dating by a minute tolerates a server
// clock that runs slightly behind, and the span of 600 seconds stays within the ten minutes GitHub
// allows.
Result<std::string> GitHubAppTokenSource::sign_jwt() const {
  HB_ASSIGN_OR_RETURN(std::string pem, private_key());
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", client_id_}, {"iat", now - 60}, {"exp", now + 540}};
  auto jwt = SignRS256(pem, claims.dump());
  if (!jwt) return fail(errorf("{}: {}", prefix(), jwt.error().message()));
  return jwt;
}

// Fails only when the client returns no response; an HTTP error status is a normal result here,
// and the callers judge it.
Result<GitHubAppTokenSource::Api> GitHubAppTokenSource::request(const std::string& method, const std::string& url,
                                                                const std::string& jwt, std::stop_token stop) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = 15s;
  req.max_response_bytes = kMaxAnswer;
  req.headers = {{"Authorization", "Bearer " + jwt},
                 {"Accept", "application/vnd.github+json"},
                 {"X-GitHub-Api-Version", "2022-11-28"}};
  auto resp = client_->send(req, stop);
  if (!resp) return fail(wrap(resp.error(), fmt::format("{}: {} {}", prefix(), method, url_for_display(url))));
  return Api{resp->status, std::move(resp->body)};
}

// Zero stands for "not known yet", so the lookup runs once and its result serves later calls until
// mint() clears it. An answer whose "id" is absent or not an integer leaves id at zero and is
// refused.
Result<int64_t> GitHubAppTokenSource::installation_id(const std::string& jwt, std::stop_token stop) {
  if (install_id_ != 0) return install_id_;
  HB_ASSIGN_OR_RETURN(Api a, request("GET", fmt::format("{}/repos/{}/{}/installation", api_base_, owner_, repo_), jwt, stop));
  if (a.status < 200 || a.status > 299)
    return fail(errorf("{}: looking up the installation for {}/{} failed: {}: {}", prefix(), owner_, repo_, a.status,
                       truncate_for_error(a.body)));
  int64_t id = 0;
  try {
    auto j = nlohmann::json::parse(a.body);
    if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) id = j["id"].get<int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("{}: decoding installation response: {}", prefix(), e.what()));
  }
  if (id == 0) return fail(errorf("{}: installation response for {}/{} has no id", prefix(), owner_, repo_));
  install_id_ = id;
  logger_.info("resolved GitHub App installation", {{"name", name_}, {"owner", owner_}, {"repo", repo_}, {"installation_id", id}});
  return id;
}

// Uses install_id_ directly, so installation_id() must have succeeded before. status is handed out
// separately because the error carries only text: it stays 0 when no response came, which lets
// mint() tell a 404 from a transport failure.
Result<GitHubAppTokenSource::Minted> GitHubAppTokenSource::request_token(const std::string& jwt, std::stop_token stop,
                                                                         int& status) {
  status = 0;
  HB_ASSIGN_OR_RETURN(Api a, request("POST", fmt::format("{}/app/installations/{}/access_tokens", api_base_, install_id_), jwt, stop));
  status = a.status;
  if (a.status < 200 || a.status > 299)
    return fail(errorf("{}: installation token request failed: {}: {}", prefix(), a.status, truncate_for_error(a.body)));
  Minted m;
  std::string expires;
  try {
    auto j = nlohmann::json::parse(a.body);
    // Thrown into the handler below so that a JSON array or number is reported as a decoding
    // failure, just like malformed text.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "answer is not an object", nullptr);
    if (j.contains("token") && j["token"].is_string()) m.token = j["token"].get<std::string>();
    if (j.contains("expires_at") && j["expires_at"].is_string()) expires = j["expires_at"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("{}: decoding installation token response: {}", prefix(), e.what()));
  }
  if (m.token.empty()) return fail(errorf("{}: installation token response missing token", prefix()));
  // A missing expiry is mapped to the epoch, which the test two lines down refuses. The same error
  // therefore covers an absent, a non-string and an empty field.
  auto t = expires.empty() ? Result<SysClock::time_point>(SysClock::time_point()) : trust::ParseRFC3339(expires);
  if (!t) return fail(errorf("{}: decoding installation token response: {}", prefix(), t.error().message()));
  if (*t == SysClock::time_point()) return fail(errorf("{}: installation token response missing expires_at", prefix()));
  m.expires = *t;
  return m;
}

// A 404 for the token means that the remembered installation may no longer exist, so it is looked
// up again and the request repeated once. The same JWT serves all requests of the call; a second
// failure goes to the caller.
Result<GitHubAppTokenSource::Minted> GitHubAppTokenSource::mint(std::stop_token stop) {
  HB_ASSIGN_OR_RETURN(std::string jwt, sign_jwt());
  HB_TRY(installation_id(jwt, stop));
  int status = 0;
  auto m = request_token(jwt, stop, status);
  if (!m && status == 404) {
    logger_.warn("GitHub App installation not found, re-resolving",
                 {{"name", name_}, {"installation_id", install_id_}, {"err", m.error()}});
    // Must be cleared first, or installation_id() would return the stale id without asking.
    install_id_ = 0;
    HB_TRY(installation_id(jwt, stop));
    m = request_token(jwt, stop, status);
  }
  return m;
}

// The lock is held through the network requests, so callers that arrive during a refresh wait and
// then find the new token instead of minting their own.
Result<std::string> GitHubAppTokenSource::Token(std::stop_token stop) {
  std::lock_guard lock(mu_);
  auto now = now_();
  // The comparison is strict: with an expiry at 12:00 the token is reused at 11:54 and renewed
  // from 11:55 on.
  if (!token_.empty() && now + 5min < expires_) return token_;
  auto m = mint(stop);
  if (!m) {
    // Hides a failed refresh during the last five minutes of the old token. Nothing is stored, so
    // the next call tries again.
    if (!token_.empty() && now < expires_) {
      logger_.warn("using the cached GitHub App token after a refresh failure",
                   {{"name", name_},
                    {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(expires_.time_since_epoch()).count()},
                    {"err", m.error()}});
      return token_;
    }
    return fail(m.error());
  }
  if (!(m->expires > now + 5min)) {
    logger_.warn("GitHub App token expires sooner than expected, check for clock skew",
                 {{"name", name_},
                  {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(m->expires.time_since_epoch()).count()},
                  {"now", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()}});
    // Keeping the stated expiry would make each call mint a new token. Ten minutes from now means
    // that this one is reused for about five.
    m->expires = now + 10min;
  }
  token_ = m->token;
  expires_ = m->expires;
  return token_;
}

}  // namespace harbell::sentrel::git
