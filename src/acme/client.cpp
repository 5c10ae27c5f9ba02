// RFC 8555 over libcurl, with JWS ES256 signatures from OpenSSL.
#include "src/acme/client.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace harbell::acme {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Base64 with the URL alphabet and no padding, as JWS requires. Three bytes make four characters;
// a tail of one byte makes two and a tail of two makes three, so "M" gives "TQ" and "Ma" gives
// "TWE". Empty input gives an empty string.
std::string b64url(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = byte(i) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

// Takes the oldest error of this thread's OpenSSL queue and empties the rest, so a later failure
// does not report a stale cause. With an empty queue the text is what alone.
std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> encodePrivateKey(EVP_PKEY* key) {
  // "type-specific" gives PKCS #1 for RSA and SEC 1 for EC keys.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  if (!ctx) return fail(Error(opensslError("encoding a private key")));
  unsigned char* data = nullptr;
  size_t len = 0;
  int rc = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (rc != 1) return fail(Error(opensslError("encoding a private key")));
  // The encoder allocated data, so it is copied into the string and then released with
  // OPENSSL_free.
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

Result<Pkey> decodePrivateKey(const std::string& pem) {
  // The BIO reads pem in place without a copy; pem must live until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!k) return fail(Error(opensslError("reading a private key")));
  return Pkey(k);
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// libcurl may deliver a body in several pieces, hence the append. Returning a count other than the
// one received would abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Called once per header line. The status line and the blank end line have no colon and are
// skipped; a repeated header keeps its last value.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  std::string_view line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = to_lower(trim(line.substr(0, colon)));
    (*static_cast<std::map<std::string, std::string>*>(ud))[name] = std::string(trim(line.substr(colon + 1)));
  }
  return size * n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which is how cancelling the
// context interrupts a running transfer.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ud)->Err() ? 0 : 1;
}

// Sleeps for d unless the context ends first.
Status sleepCtx(const Context& ctx, std::chrono::milliseconds d) {
  // Sleeps in steps of 20 ms, so the end of the context is noticed within about one step instead
  // of after the whole of d.
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    HB_TRY(ctx.Err());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ctx.Err();
}

// Certificates come from held_ first, then from the cache, then from a new order; a background
// thread renews those in held_. Two locks split the work: protoMu_ covers a whole order, network
// waits included, and mu_ covers the map for short moments. ServeHTTP01 takes neither, which it
// must not, since the authority's request arrives while an order holds protoMu_.
class Rfc8555Client : public Client {
 public:
  explicit Rfc8555Client(ClientSettings s) : s_(std::move(s)) {
    static std::once_flag once;
    // Global libcurl setup has to happen once and before other threads use the library, so it
    // precedes the start of the renewal thread.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    renewer_ = std::jthread([this](std::stop_token st) { renewLoop(st); });
  }
  ~Rfc8555Client() override {
    // The stop request ends the wait and, through the context built in renewLoop, also a renewal
    // in progress. The join follows when renewer_ is destroyed.
    renewer_.request_stop();
    {
      std::lock_guard l(mu_);
      cv_.notify_all();
    }
  }

  Result<CertificateAnswer> GetCertificate(const Context& ctx, const std::string& name) override;
  HTTPAnswer ServeHTTP01(const std::string& host, const std::string& path) override;

 private:
  struct Held {
    CertificateAnswer answer;
  };

  Result<HttpResponse> http(const Context& ctx, const std::string& method, const std::string& url,
                            const std::string& body, const std::string& accept = "");
  Status ensureDirectory(const Context& ctx);
  Result<std::string> nonce(const Context& ctx);
  Result<HttpResponse> post(const Context& ctx, const std::string& url, const std::optional<json>& payload,
                            bool useJwk = false, const std::string& accept = "");
  Status ensureAccount(const Context& ctx);
  Result<std::string> sign(const std::string& input);
  json jwk() const;
  Result<CertificateAnswer> obtain(const Context& ctx, const std::string& domain);
  Result<CertificateAnswer> obtainOrder(const Context& ctx, const std::string& domain);
  Status authorize(const Context& ctx, const std::string& authzURL);
  Result<json> poll(const Context& ctx, const std::string& url, const std::string& pendingWhile);
  void hold(const std::string& domain, const CertificateAnswer& a);
  void renewLoop(std::stop_token st);
  Error problem(const HttpResponse& r, std::string_view what) const;

  ClientSettings s_;
  std::mutex protoMu_;  // one protocol exchange at a time: nonces, account, orders
  // Null until ensureDirectory has fetched and checked it, then kept for the client's life.
  json directory_;
  // Unused nonces from earlier replies; taking one removes it, because the server accepts each
  // just once.
  std::vector<std::string> nonces_;
  Pkey accountKey_;
  // The account URL, empty until registered; it names the account key in later requests.
  std::string kid_;

  std::mutex mu_;  // guards held_
  std::condition_variable_any cv_;
  std::map<std::string, Held> held_;
  uint64_t generation_ = 0;  // bumped whenever held_ changes
  // Declared last so that it is destroyed, and thereby joined, before the members its loop uses.
  std::jthread renewer_;
};

// Expects a JSON problem document. A body that is not one, such as a proxy's HTML page, is quoted
// instead, cut to 200 bytes.
Error Rfc8555Client::problem(const HttpResponse& r, std::string_view what) const {
  std::string type, detail;
  try {
    json j = json::parse(r.body);
    type = j.value("type", "");
    detail = j.value("detail", "");
  } catch (const json::exception&) {
    detail = std::string(r.body.substr(0, 200));
  }
  return errorf("acme: {}: {} {}: {}", what, r.status, type, detail);
}

// Makes one transfer and returns any HTTP status as a success; callers judge the status. Errors
// mean that no complete reply came or that the context ended.
Result<HttpResponse> Rfc8555Client::http(const Context& ctx, const std::string& method, const std::string& url,
                                         const std::string& body, const std::string& accept) {
  HB_TRY(ctx.Err());
  CURL* c = curl_easy_init();
  if (!c) return fail(Error("acme: cannot start an HTTP request"));
  HttpResponse resp;
  curl_slist* hdrs = nullptr;
  if (method == "POST") hdrs = curl_slist_append(hdrs, "Content-Type: application/jose+json");
  if (!accept.empty()) hdrs = curl_slist_append(hdrs, ("Accept: " + accept).c_str());
  hdrs = curl_slist_append(hdrs, "User-Agent: harbell-acme");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  // Keeps libcurl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining()).count();
  // At least 1 ms, since libcurl takes 0 as no timeout, and at most a minute even when the context
  // has no deadline.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(remaining, 1, 60000)));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (!s_.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s_.caBundle.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy, so body must live until the transfer ends. The
    // size is given explicitly so that it need not look for a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  // onProgress aborts just when the context has ended, so its error is there to return.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(ctx.Err().error());
  if (rc != CURLE_OK) {
    // A libcurl timeout may be the context's own deadline; in that case the caller gets the
    // context's error.
    if (auto st = ctx.Err(); !st) return fail(st.error());
    return fail(errorf("acme: {} {}: {}", method, url, curl_easy_strerror(rc)));
  }
  return resp;
}

Status Rfc8555Client::ensureDirectory(const Context& ctx) {
  if (!directory_.is_null()) return ok();
  HB_ASSIGN_OR_RETURN(auto r, http(ctx, "GET", s_.directoryURL, ""));
  if (r.status != 200) return fail(problem(r, "fetching the directory " + s_.directoryURL));
  try {
    json d = json::parse(r.body);
    for (const char* k : {"newNonce", "newAccount", "newOrder"}) {
      if (!d.contains(k) || !d[k].is_string()) return fail(errorf("acme: directory {} lacks {}", s_.directoryURL, k));
    }
    // Stored only after the three URLs were found to be strings, so nonce, ensureAccount and
    // obtainOrder can read them without checks. After a failure it stays null and the next call
    // fetches again.
    directory_ = std::move(d);
  } catch (const json::exception& e) {
    return fail(errorf("acme: directory {}: {}", s_.directoryURL, e.what()));
  }
  return ok();
}

// Prefers a saved nonce, the newest first, and asks the server only when none is left. Needs the
// directory to be loaded.
Result<std::string> Rfc8555Client::nonce(const Context& ctx) {
  if (!nonces_.empty()) {
    std::string n = nonces_.back();
    nonces_.pop_back();
    return n;
  }
  HB_ASSIGN_OR_RETURN(auto r, http(ctx, "HEAD", directory_["newNonce"].get<std::string>(), ""));
  std::string n = r.header("replay-nonce");
  if (n.empty()) return fail(Error("acme: the server gave no nonce"));
  return n;
}

json Rfc8555Client::jwk() const {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(accountKey_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(accountKey_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  unsigned char bx[32], by[32];
  // Padded on the left to 32 bytes: a coordinate with leading zero bytes would otherwise come out
  // shorter, and the key would not match its thumbprint.
  BN_bn2binpad(x, bx, 32);
  BN_bn2binpad(y, by, 32);
  BN_free(x);
  BN_free(y);
  // Members in lexical order, as the thumbprint wants them.
  json j = json::object();
  j["crv"] = "P-256";
  j["kty"] = "EC";
  j["x"] = b64url(std::string_view(reinterpret_cast<char*>(bx), 32));
  j["y"] = b64url(std::string_view(reinterpret_cast<char*>(by), 32));
  return j;
}

Result<std::string> Rfc8555Client::sign(const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string der;
  // The first EVP_DigestSign call, without a buffer, reports the largest size. The second signs
  // and sets the true length, which varies with DER, so der is resized twice.
  bool good = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, accountKey_.get()) == 1 &&
              EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (good) {
    der.resize(len);
    good = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!good) return fail(Error(opensslError("acme: signing a request")));
  // JWS wants r and s as two 32-byte numbers, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return fail(Error(opensslError("acme: reading a signature")));
  unsigned char raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), 64);
}

// Signs and sends one ACME request. Without a payload the encoded payload is empty, which is RFC
// 8555's POST-as-GET; an empty JSON object is different and encodes to "e30". With useJwk the
// request carries the full public key, otherwise kid_, which must then be set.
Result<HttpResponse> Rfc8555Client::post(const Context& ctx, const std::string& url, const std::optional<json>& payload,
                                         bool useJwk, const std::string& accept) {
  constexpr int kMaxBadNonce = 10;
  for (int attempt = 0;; ++attempt) {
    // Taken anew in each round, because the nonce is part of the signed header and a refused one
    // cannot be used again.
    HB_ASSIGN_OR_RETURN(std::string n, nonce(ctx));
    json prot = {{"alg", "ES256"}, {"nonce", n}, {"url", url}};
    if (useJwk) {
      prot["jwk"] = jwk();
    } else {
      prot["kid"] = kid_;
    }
    std::string p64 = b64url(prot.dump());
    std::string pl64 = payload ? b64url(payload->dump()) : "";
    // The signature covers exactly these two encoded strings joined by a dot, so the same strings
    // go into the body.
    HB_ASSIGN_OR_RETURN(std::string sig, sign(p64 + "." + pl64));
    json body = {{"protected", p64}, {"payload", pl64}, {"signature", b64url(sig)}};
    HB_ASSIGN_OR_RETURN(auto r, http(ctx, "POST", url, body.dump(), accept));
    // Error replies bring nonces too, and after a badNonce reply this is the one the next attempt
    // takes.
    if (auto rn = r.header("replay-nonce"); !rn.empty()) nonces_.push_back(rn);
    // Attempts 0 to 9 may be repeated, so after at most 11 requests the refusal itself goes back
    // to the caller.
    if (r.status == 400 && r.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos &&
        attempt < kMaxBadNonce) {
      s_.logger.debug("ACME server refused a nonce, retrying", {{"url", url}, {"attempt", attempt + 1}});
      continue;
    }
    return r;
  }
}

Status Rfc8555Client::ensureAccount(const Context& ctx) {
  HB_TRY(ensureDirectory(ctx));
  if (!kid_.empty()) return ok();
  // The key outlives a failed registration, so a later call goes straight to registering again
  // with the same key.
  if (!accountKey_) {
    auto pem = s_.cache->Get(ctx, "acme_account+key");
    // The second name is tried only when the first is missing. Any other cache error ends the call
    // below, since making a new key then would create a second account while the old key may still
    // exist.
    if (!pem && is(pem.error(), kCacheMiss)) pem = s_.cache->Get(ctx, "acme_account.key");
    if (pem) {
      HB_ASSIGN_OR_RETURN(accountKey_, decodePrivateKey(*pem));
    } else if (is(pem.error(), kCacheMiss)) {
      EVP_PKEY* k = EVP_EC_gen("P-256");
      if (!k) return fail(Error(opensslError("acme: generating the account key")));
      accountKey_.reset(k);
      HB_ASSIGN_OR_RETURN(std::string enc, encodePrivateKey(k));
      HB_TRY(s_.cache->Put(ctx, "acme_account+key", enc));
    } else {
      return fail(pem.error());
    }
  }
  json req = {{"termsOfServiceAgreed", true}};
  if (!s_.email.empty()) req["contact"] = json::array({"mailto:" + s_.email});
  // Signed with the full key, as there is no account URL yet. The server answers 201 for a new
  // account and 200 for a key it already knows, which is how a restart finds its account again.
  HB_ASSIGN_OR_RETURN(auto r, post(ctx, directory_["newAccount"].get<std::string>(), req, true));
  if (r.status != 200 && r.status != 201) return fail(problem(r, "registering the account"));
  kid_ = r.header("location");
  if (kid_.empty()) return fail(Error("acme: the account has no URL"));
  return ok();
}

// Asks for url until its status is no longer among those in pendingWhile, then returns the
// document; the caller decides whether that status is good. There is no limit on rounds, so only
// the context, an error or the server ends the loop.
Result<json> Rfc8555Client::poll(const Context& ctx, const std::string& url, const std::string& pendingWhile) {
  auto wait = std::chrono::milliseconds(200);
  for (;;) {
    HB_ASSIGN_OR_RETURN(auto r, post(ctx, url, std::nullopt));
    if (r.status != 200) return fail(problem(r, "polling " + url));
    json j;
    try {
      j = json::parse(r.body);
    } catch (const json::exception& e) {
      return fail(errorf("acme: polling {}: {}", url, e.what()));
    }
    std::string status = j.value("status", "");
    // The list has a space before and after each word, so only whole words match. A missing status
    // searches for two spaces, finds none and is returned.
    if (pendingWhile.find(" " + status + " ") == std::string::npos) return j;
    auto next = wait;
    if (auto ra = r.header("retry-after"); !ra.empty()) {
      // Seconds as digits; anything longer than the cap is the cap.
      int64_t secs = 0;
      auto [end, ec] = std::from_chars(ra.data(), ra.data() + ra.size(), secs);
      // "3" waits 3 s; "15", or digits too large for 64 bits, waits 10 s. A date or a negative
      // number is ignored and the loop's own wait applies.
      if (end == ra.data() + ra.size() && (ec == std::errc() || ec == std::errc::result_out_of_range) && ra[0] != '-') {
        next = ec == std::errc() && secs < 10 ? std::chrono::milliseconds(std::chrono::seconds(secs))
                                               : std::chrono::milliseconds(std::chrono::seconds(10));
      }
    }
    HB_TRY(sleepCtx(ctx, next));
    // Without Retry-After the waits are 200, 400, 800 and 1600 ms, then 2 s each.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(2));
  }
}

Status Rfc8555Client::authorize(const Context& ctx, const std::string& authzURL) {
  HB_ASSIGN_OR_RETURN(auto r, post(ctx, authzURL, std::nullopt));
  if (r.status != 200) return fail(problem(r, "fetching the authorization"));
  json authz;
  try {
    authz = json::parse(r.body);
  } catch (const json::exception& e) {
    return fail(errorf("acme: authorization {}: {}", authzURL, e.what()));
  }
  std::string status = authz.value("status", "");
  // The authority may still hold a valid authorization from an earlier order; then there is
  // nothing to prove.
  if (status == "valid") return ok();
  if (status != "pending") return fail(errorf("acme: authorization {} is {}", authzURL, status));
  std::string token, chURL;
  for (const auto& ch : authz.value("challenges", json::array())) {
    if (ch.value("type", "") == "http-01") {
      token = ch.value("token", "");
      chURL = ch.value("url", "");
    }
  }
  if (token.empty() || chURL.empty()) return fail(errorf("acme: authorization {} offers no http-01 challenge", authzURL));
  // The thumbprint hashes the key's JSON with sorted members and no spaces, which is the form
  // dump() gives by default.
  std::string thumb = b64url(sha256(jwk().dump()));
  std::string key = token + "+http-01";
  // Must be stored before the challenge is accepted below, because the authority may ask for it at
  // once. ServeHTTP01 looks it up under this same key.
  HB_TRY(s_.cache->Put(ctx, key, token + "." + thumb));
  // Removes the challenge answer on each way out from here on. It uses a background context so
  // that the removal is still tried when ctx has ended.
  struct Cleanup {
    Rfc8555Client* c;
    std::string key;
    ~Cleanup() { (void)c->s_.cache->Delete(Context::Background(), key); }
  } cleanup{this, key};
  // The empty object tells the server to begin validation; a request without payload would merely
  // read the challenge.
  HB_ASSIGN_OR_RETURN(auto accepted, post(ctx, chURL, json::object()));
  if (accepted.status != 200) return fail(problem(accepted, "accepting the challenge"));
  HB_ASSIGN_OR_RETURN(json done, poll(ctx, authzURL, " pending processing "));
  if (done.value("status", "") == "valid") return ok();
  std::string detail;
  for (const auto& ch : done.value("challenges", json::array())) {
    if (ch.contains("error")) detail = ch["error"].value("detail", "");
  }
  return fail(errorf("acme: authorization for {} failed: {}", done["identifier"].value("value", ""), detail));
}

Result<CertificateAnswer> Rfc8555Client::obtain(const Context& ctx, const std::string& domain) {
  // The server's replies are outside input: a field of the wrong type makes
  // the JSON library throw, and that must end this order, not the process.
  try {
    return obtainOrder(ctx, domain);
  } catch (const json::exception& e) {
    return fail(errorf("acme: unexpected reply while ordering a certificate for {}: {}", domain, e.what()));
  }
}

Result<CertificateAnswer> Rfc8555Client::obtainOrder(const Context& ctx, const std::string& domain) {
  // Held for the whole order, because nonces_, kid_ and accountKey_ are used throughout. Orders
  // for different domains therefore run one after another.
  std::lock_guard l(protoMu_);
  HB_TRY(ensureAccount(ctx));
  json req = {{"identifiers", json::array({{{"type", "dns"}, {"value", domain}}})}};
  HB_ASSIGN_OR_RETURN(auto r, post(ctx, directory_["newOrder"].get<std::string>(), req));
  if (r.status != 201 && r.status != 200) return fail(problem(r, "creating an order"));
  std::string orderURL = r.header("location");
  json order;
  try {
    order = json::parse(r.body);
  } catch (const json::exception& e) {
    return fail(errorf("acme: order: {}", e.what()));
  }
  // Each authorization must be valid before finalizing; the first failure ends the order.
  for (const auto& a : order.value("authorizations", json::array())) HB_TRY(authorize(ctx, a.get<std::string>()));

  // Each order gets a new key, so a renewal does not reuse the previous certificate's key.
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return fail(Error(opensslError("acme: generating a certificate key")));
  Pkey certKey(k);
  X509_REQ* csr = X509_REQ_new();
  X509_NAME* name = X509_REQ_get_subject_name(csr);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domain.c_str()), -1,
                             -1, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  std::string san = "DNS:" + domain;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(csr, exts);
  // The request holds its own encoding of the extensions, so the stack and the extension in it can
  // be freed already.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Set before signing, since the signature covers the public key.
  X509_REQ_set_pubkey(csr, certKey.get());
  bool signedOK = X509_REQ_sign(csr, certKey.get(), EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  // With der null, i2d_X509_REQ allocates the buffer itself. A failed signature gives -1 and
  // shares the error path below.
  int derLen = signedOK ? i2d_X509_REQ(csr, &der) : -1;
  X509_REQ_free(csr);
  if (derLen <= 0) return fail(Error(opensslError("acme: making the certificate request")));
  std::string csrDER(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  HB_ASSIGN_OR_RETURN(auto fin, post(ctx, order.value("finalize", ""), json{{"csr", b64url(csrDER)}}));
  if (fin.status != 200) return fail(problem(fin, "finalizing the order"));
  // "ready" counts as pending because the server may still show it shortly after the finalize
  // request.
  HB_ASSIGN_OR_RETURN(json done, poll(ctx, orderURL, " pending ready processing "));
  if (done.value("status", "") != "valid") {
    return fail(errorf("acme: order for {} is {}", domain, done.value("status", "")));
  }
  HB_ASSIGN_OR_RETURN(auto cert, post(ctx, done.value("certificate", ""), std::nullopt, false,
                                      "application/pem-certificate-chain"));
  if (cert.status != 200) return fail(problem(cert, "downloading the certificate"));

  HB_ASSIGN_OR_RETURN(std::string keyPEM, encodePrivateKey(certKey.get()));
  // Keep only the CERTIFICATE blocks of the chain, each re-encoded, leaf first.
  std::string chain;
  BIO* in = BIO_new_mem_buf(cert.body.data(), static_cast<int>(cert.body.size()));
  // Skips blocks of other kinds and returns null at the end of the input or at a block it cannot
  // read.
  while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    // The pointer belongs to the BIO, so the text is copied before BIO_free.
    chain.append(p, static_cast<size_t>(n));
    BIO_free(out);
    X509_free(x);
  }
  BIO_free(in);
  // The loop ends through a failed read, which leaves an error in the queue that a later message
  // would otherwise quote.
  ERR_clear_error();
  CertificateAnswer a;
  // Private key first, then leaf and intermediates, all in one cache entry; the parser passes over
  // the key when the entry is read back.
  a.chainPEM = keyPEM + chain;
  auto leaf = parseLeafCertificateFromChain(chain);
  if (!leaf) return fail(wrapf(leaf.error(), "acme: certificate for {}", domain));
  // Checked before the write, so a certificate for another name does not reach the cache.
  HB_TRY(leaf->VerifyHostname(domain));
  a.leaf = *leaf;
  HB_TRY(s_.cache->Put(ctx, domain + "+rsa", a.chainPEM));
  return a;
}

void Rfc8555Client::hold(const std::string& domain, const CertificateAnswer& a) {
  std::lock_guard l(mu_);
  held_[domain] = Held{a};
  // Wakes renewLoop, whose planned wake-up may be too late for the certificate just added.
  ++generation_;
  cv_.notify_all();
}

Result<CertificateAnswer> Rfc8555Client::GetCertificate(const Context& ctx, const std::string& name) {
  // The policy comes before any cache or network access, so a refused name costs no order. Without
  // a policy every name is admitted.
  if (auto st = s_.hostPolicy ? s_.hostPolicy(name) : ok(); !st) return fail(wrap(st.error(), "acme"));
  auto now = Clock::now();
  {
    std::lock_guard l(mu_);
    auto it = held_.find(name);
    // An expired certificate is not served from memory; the call goes on to the cache and then to
    // a new order.
    if (it != held_.end() && it->second.answer.leaf && now < it->second.answer.leaf->NotAfter) {
      return it->second.answer;
    }
  }
  if (auto cached = s_.cache->Get(ctx, name + "+rsa")) {
    auto leaf = parseLeafCertificateFromChain(*cached);
    // An entry that does not parse, covers another name or is out of date is treated like a miss,
    // and the new order overwrites it.
    if (leaf && leaf->VerifyHostname(name) && now > leaf->NotBefore && now < leaf->NotAfter) {
      CertificateAnswer a{*cached, *leaf};
      hold(name, a);
      return a;
    }
  } else if (!is(cached.error(), kCacheMiss)) {
    return fail(cached.error());
  }
  // Runs without mu_, so other names can still be answered from held_ while this order takes its
  // time.
  HB_ASSIGN_OR_RETURN(auto a, obtain(ctx, name));
  hold(name, a);
  return a;
}

HTTPAnswer Rfc8555Client::ServeHTTP01(const std::string& hostHeader, const std::string& path) {
  std::string host = hostHeader;
  // "a.test:80" becomes "a.test". A host with a bracket, such as "[::1]:80", is left whole, as its
  // colons do not all mark a port.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  if (s_.hostPolicy) {
    if (auto st = s_.hostPolicy(host); !st) return {403, "acme: " + st.error().message()};
  }
  if (!starts_with(path, kChallengePrefix)) return {404, "acme: not a challenge path"};
  std::string token = path.substr(kChallengePrefix.size());
  // The token becomes part of a cache key, so an empty one or one with a further path segment is
  // turned away first.
  if (token.empty() || token.find('/') != std::string::npos) return {404, "acme: no such challenge"};
  auto data = s_.cache->Get(Context::Background().WithTimeout(std::chrono::seconds(5)), token + "+http-01");
  if (!data) return {404, data.error().message()};
  return {200, *data};
}

// Finds one due certificate per round and renews it, or sleeps until the earliest due time. mu_ is
// held except while waiting and during the order, so GetCertificate can serve the old certificate
// meanwhile. Failures are kept in retryAt, which belongs to this thread alone.
void Rfc8555Client::renewLoop(std::stop_token st) {
  std::map<std::string, Clock::time_point> retryAt;
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    auto now = Clock::now();
    std::string due;
    // With nothing to renew the loop still wakes once a day.
    auto next = now + std::chrono::hours(24);
    for (const auto& [domain, h] : held_) {
      if (!h.answer.leaf) continue;
      const auto& leaf = *h.answer.leaf;
      auto window = renewalWindow(s_.renewBefore, leaf.NotAfter - leaf.NotBefore);
      // With 90 days of life and a window of 30, this is day 60. A retry time after a failure can
      // only push it later.
      auto at = leaf.NotAfter - window;
      if (auto r = retryAt.find(domain); r != retryAt.end() && r->second > at) at = r->second;
      if (at <= now && due.empty()) due = domain;
      next = std::min(next, at);
    }
    if (due.empty()) {
      // Read under the lock, so a change made by hold before the wait begins is not missed;
      // spurious wake-ups leave the number the same and wait on.
      uint64_t seen = generation_;
      cv_.wait_until(l, st, next, [&] { return generation_ != seen; });
      continue;
    }
    l.unlock();
    s_.logger.info("renewing a certificate", {{"domain", due}});
    Context ctx{st, std::nullopt};
    auto renewed = obtain(ctx.WithTimeout(std::chrono::minutes(10)), due);
    l.lock();
    if (renewed) {
      retryAt.erase(due);
      // No change of generation_ is needed: the loop waiting on it is this one, and it reads held_
      // again next.
      held_[due] = Held{*renewed};
      s_.logger.info("renewed a certificate",
                     {{"domain", due}, {"expires_at", log::format_time(renewed->leaf->NotAfter)}});
    } else if (!st.stop_requested()) {
      auto left = held_[due].answer.leaf->NotAfter - Clock::now();
      // A tenth of the time left, between 1 s and 10 min: 50 minutes left means a retry in 5, and
      // 30 hours left means 10 minutes. After expiry the value is negative and becomes 1 s.
      auto backoff = std::clamp<Clock::duration>(left / 10, std::chrono::seconds(1), std::chrono::minutes(10));
      retryAt[due] = Clock::now() + backoff;
      s_.logger.error("failed to renew a certificate", {{"domain", due}, {"error", renewed.error()}});
    }
  }
}

}  // namespace

Duration renewalWindow(Duration renewBefore, Duration lifetime) {
  // A window as long as the lifetime would make a new certificate due at once, and the loop would
  // order without end. With 30 days asked and 7 days of life, the result is 56 hours, so renewal
  // comes after 112. An unknown lifetime, zero or less, leaves the setting unchanged.
  if (lifetime <= Duration::zero() || renewBefore < lifetime) return renewBefore;
  return lifetime / 3;
}

std::shared_ptr<Client> NewClient(ClientSettings settings) {
  return std::make_shared<Rfc8555Client>(std::move(settings));
}

}  // namespace harbell::acme
