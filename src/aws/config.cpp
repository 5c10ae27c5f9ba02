/*
 * Works out the region, the endpoints and the one credential source that AWS calls use.
 * load_config reads the environment and the shared files, merges the chosen profile, and picks the
 * first source whose settings are present; it does not fetch credentials itself. Static keys are
 * held as they are, while web identity, container and instance metadata sources are fetch
 * functions inside a CachingProvider, run at the first retrieve and again near expiry. Web
 * identity goes through call_api with an unsigned request. One ImdsClient, with its session token,
 * serves both the region lookup and the metadata credentials.
 */
#include "src/aws/config.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "src/aws/client.h"
#include "src/aws/xml.h"
#include "base/files.h"

namespace harbell::aws {
namespace {

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

// The shared configuration and credentials files: "[section]" lines and
// "key = value" lines; indented lines continue a nested block, which
// nothing here reads.
Result<IniFile> parse_ini(const std::string& path, const std::string& text) {
  IniFile out;
  std::string current;
  // Kept apart from current, since "[]" opens a section whose name is empty.
  bool in_section = false;
  int line_no = 0;
  for (auto& raw : split(text, "\n")) {
    // Counted before lines are skipped, so that error messages give the position in the file.
    ++line_no;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = trim(line);
    // Blank lines must be gone before line[0] and t[0] are looked at.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Indentation shows only in the untrimmed line. After "s3 =", the line "
    // max_concurrent_requests = 10" is dropped here instead of becoming a key of the profile.
    if (line[0] == ' ' || line[0] == '\t') continue;
    if (t[0] == '[') {
      if (t.back() != ']') return fail(errorf("parse {} line {}: unterminated section header", path, line_no));
      current = std::string(trim(t.substr(1, t.size() - 2)));
      in_section = true;
      // Creates the section even if no key follows, so an empty profile still counts as found. A
      // repeated header adds to the earlier section.
      out[current];
      continue;
    }
    // Splits at the first '=', so a value may hold more of them: "k = a=b" gives "a=b".
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return fail(errorf("parse {} line {}: expected key = value", path, line_no));
    if (!in_section) return fail(errorf("parse {} line {}: key outside a section", path, line_no));
    // Keys are lowered and lookups use lower-case names; section names keep their case. When a key
    // is repeated, the later value wins.
    std::string key = to_lower(trim(t.substr(0, eq)));
    std::string value(trim(t.substr(eq + 1)));
    out[current][key] = value;
  }
  return out;
}

// A file that does not exist gives an empty optional, as having none is normal. One that exists
// but cannot be read or parsed is an error, and load_config stops on it.
Result<std::optional<IniFile>> read_ini(const std::string& path) {
  if (!path_exists(path)) return std::optional<IniFile>();
  auto text = read_file(path);
  if (!text) return fail(wrapf(text.error(), "read {}", path));
  HB_ASSIGN_OR_RETURN(auto ini, parse_ini(path, *text));
  return std::optional<IniFile>(std::move(ini));
}

// Unset and empty variables look the same to the callers, so setting a variable to "" acts like
// removing it.
std::string env(const Getenv& getenv, const std::string& name) { return getenv(name).value_or(""); }

// Credentials that never change.
class StaticProvider : public CredentialsProvider {
 public:
  StaticProvider(Credentials c) : creds_(std::move(c)) {}
  Result<Credentials> retrieve(const Context&) override { return creds_; }
  std::string source() const override { return creds_.source; }

 private:
  Credentials creds_;
};

// Keeps temporary credentials until five minutes before they lapse.
class CachingProvider : public CredentialsProvider {
 public:
  using Fetch = std::function<Result<Credentials>(const Context&)>;
  CachingProvider(std::string source, Fetch fetch) : source_(std::move(source)), fetch_(std::move(fetch)) {}

  Result<Credentials> retrieve(const Context& ctx) override {
    // Held during the fetch as well: callers that arrive meanwhile wait and then find the new
    // credentials in the cache instead of fetching again.
    std::lock_guard<std::mutex> l(mu_);
    auto now = std::chrono::system_clock::now();
    // Credentials without an expiry are kept for good. With an expiry of 12:00 the cache answers
    // until 11:55; from then on each call tries a refresh, and a failed one still yields the old
    // credentials until 12:00.
    if (cached_ && (!cached_->expires || now < *cached_->expires - std::chrono::minutes(5))) return *cached_;
    auto fresh = fetch_(ctx);
    if (!fresh) {
      // Still-valid credentials outlive a failed early refresh.
      if (cached_ && cached_->expires && now < *cached_->expires) return *cached_;
      return fresh;
    }
    // The fetch functions leave source unset, so it is stamped here before the copy is cached.
    fresh->source = source_;
    cached_ = *fresh;
    return fresh;
  }
  std::string source() const override { return source_; }

 private:
  std::string source_;
  // Runs with mu_ held, so it must not call retrieve on the same provider: the mutex is not
  // recursive and would deadlock.
  Fetch fetch_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// Nothing configured and instance metadata off.
class NoCredentials : public CredentialsProvider {
 public:
  // The error comes at the first use, not from load_config, so a program can start without
  // credentials.
  Result<Credentials> retrieve(const Context&) override {
    return fail(
        "no AWS credentials found (environment, shared files, web identity, container credentials; instance "
        "metadata is disabled)");
  }
  std::string source() const override { return "none"; }
};

// The JSON credential document of the container endpoint and of the
// instance metadata ("AccessKeyId", "SecretAccessKey", "Token", "Expiration").
Result<Credentials> parse_credential_json(const std::string& body, const std::string& what) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("{}: decode credentials: {}", what, e.what()));
  }
  // A missing key, a value that is not a string and a document that is not an object all read as
  // "". They end in the error about missing keys below instead of an exception.
  auto str = [&](const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  // Checked only if present, so a document without "Code" is judged by its keys alone.
  if (j.is_object() && j.contains("Code") && str("Code") != "Success") {
    return fail(errorf("{}: credentials not available: {}", what, str("Code")));
  }
  Credentials c;
  c.access_key_id = str("AccessKeyId");
  c.secret_access_key = str("SecretAccessKey");
  c.session_token = str("Token");
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return fail(what + ": credentials lack AccessKeyId or SecretAccessKey");
  }
  std::string exp = str("Expiration");
  // Without an Expiration the credentials count as lasting and CachingProvider never renews them.
  // An unreadable one is therefore an error, not treated as absent.
  if (!exp.empty()) {
    auto t = parse_iso8601(exp);
    if (!t) return fail(errorf("{}: bad Expiration {}", what, quote(exp)));
    c.expires = *t;
  }
  return c;
}

// Takes two reads: the base path lists role names, and the path of a role holds its credential
// document.
Result<Credentials> fetch_imds(ImdsClient& imds, const Context& ctx) {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = imds.get(base, ctx);
  if (!roles) return fail(wrap(roles.error(), "no EC2 IMDS role found"));
  // Only the first line counts: a list of "role-a" and "role-b" uses "role-a".
  std::string role(trim(split(*roles, "\n")[0]));
  if (role.empty()) return fail("no EC2 IMDS role found: empty role list");
  auto doc = imds.get(base + role, ctx);
  if (!doc) return fail(wrap(doc.error(), "failed to refresh cached credentials from instance metadata"));
  return parse_credential_json(*doc, "instance metadata credentials");
}

// The host is taken from the URL as the transport (libcurl) reads it, user
// information and all, and compared as an address: a text test would pass
// "http://127.0.0.1@evil.example/" or "http://127.0.0.1.evil.example/".
bool loopback_or_container_host(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // A URL that libcurl cannot parse counts as not local, so the caller refuses it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || part == nullptr) return false;
  std::string host = to_lower(part);
  curl_free(part);
  // libcurl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || host == "169.254.170.2" || host == "169.254.170.23";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    in6_addr container{};
    ::inet_pton(AF_INET6, "fd00:ec2::23", &container);
    // Compared as bytes, so another spelling of the same address, such as "fd00:ec2:0:0:0:0:0:23",
    // matches too.
    return IN6_IS_ADDR_LOOPBACK(&v6) || std::memcmp(&v6, &container, sizeof v6) == 0;
  }
  return false;
}

struct ContainerSettings {
  std::string url;
  std::string token;
  // Wins over token when set. It is read again on each fetch, so a replaced file takes effect at
  // the next refresh.
  std::string token_file;
};

Result<Credentials> fetch_container(const ContainerSettings& s, HttpClient& http, const Context& ctx) {
  HttpRequest req;
  req.url = s.url;
  // Seen from a proxy, a loopback or link-local address would mean a different machine.
  req.use_proxy = false;
  std::string token = s.token;
  if (!s.token_file.empty()) {
    auto t = read_file(s.token_file);
    if (!t) return fail(wrap(t.error(), "read container authorization token"));
    token = std::string(trim(*t));
  }
  if (!token.empty()) req.headers.push_back({"Authorization", token});
  HB_ASSIGN_OR_RETURN(req.timeout, ctx.budget(std::chrono::seconds(5)));
  auto resp = http.send(req, ctx.stop);
  if (!resp) return fail(wrap(resp.error(), "container credentials"));
  if (resp->status != 200) return fail(errorf("container credentials: status {}", resp->status));
  return parse_credential_json(resp->body, "container credentials");
}

// Copied into the fetch function when the configuration loads, so each refresh uses the same role
// and session name.
struct WebIdentitySettings {
  std::string token_file;
  std::string role_arn;
  std::string session_name;
};

Result<Credentials> fetch_web_identity(const WebIdentitySettings& s, const AwsConfig& cfg, const Context& ctx) {
  // Read on each fetch because such tokens are short-lived and the file gets rewritten; a token
  // kept from start-up would lapse.
  auto token = read_file(s.token_file);
  if (!token) return fail(wrap(token.error(), "read web identity token file"));
  ApiRequest req;
  req.service = "sts";
  req.operation = "AssumeRoleWithWebIdentity";
  // The web identity token in the body is the proof of identity. Signing would need the very
  // credentials this call is to obtain, and the cfg passed in has no provider set.
  req.sign = false;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  req.body = form_encode({{"Action", "AssumeRoleWithWebIdentity"},
                          {"Version", "2011-06-15"},
                          {"RoleArn", s.role_arn},
                          {"RoleSessionName", s.session_name},
                          {"WebIdentityToken", std::string(trim(*token))}});
  HB_ASSIGN_OR_RETURN(auto resp, call_api(cfg, req, ctx));
  HB_ASSIGN_OR_RETURN(auto doc, XmlDocument::parse(resp.body));
  XmlNode c = doc.root().child("AssumeRoleWithWebIdentityResult").child("Credentials");
  Credentials out;
  out.access_key_id = c.child_text("AccessKeyId");
  out.secret_access_key = c.child_text("SecretAccessKey");
  out.session_token = c.child_text("SessionToken");
  // A reply of another shape leaves these fields empty and is caught here.
  if (out.access_key_id.empty() || out.secret_access_key.empty()) {
    return fail("AssumeRoleWithWebIdentity: reply holds no credentials");
  }
  if (auto t = parse_iso8601(c.child_text("Expiration"))) out.expires = *t;
  return out;
}

std::string default_session_name() {
  auto ns = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("harbell-{}", ns);
}

}  // namespace

// Copies each value, since the pointer from getenv may become invalid when the environment
// changes.
Getenv process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Accepts UTC times only. The first 19 characters must match the date and time pattern in full, an
// optional fraction is dropped, and what remains must be "Z" or "+00:00".
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view s) {
  s = trim(s);
  // The shortest valid form is 19 characters plus "Z". The check also keeps both substr calls in
  // range.
  if (s.size() < 20) return std::nullopt;
  // Zeroed because strptime sets only the fields its pattern names.
  struct tm tm {};
  std::string head(s.substr(0, 19));
  const char* end = strptime(head.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    // For ".123Z" i stops at 4, which leaves "Z".
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest.remove_prefix(i);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

ImdsClient::ImdsClient(std::string endpoint, std::shared_ptr<HttpClient> http)
    : endpoint_(std::move(endpoint)), http_(std::move(http)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

Result<std::string> ImdsClient::token(const Context& ctx, bool renew) {
  // Held during the request, so callers arriving together share one new token.
  std::lock_guard<std::mutex> l(mu_);
  if (!renew && !token_.empty() && std::chrono::steady_clock::now() < token_expires_) return token_;
  constexpr int kTtl = 21600;
  HttpRequest req;
  req.method = "PUT";
  req.url = endpoint_ + "/latest/api/token";
  req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTtl)}};
  req.use_proxy = false;
  HB_ASSIGN_OR_RETURN(req.timeout, ctx.budget(std::chrono::seconds(2)));
  auto resp = http_->send(req, ctx.stop);
  if (!resp) return fail(wrap(resp.error(), "get instance metadata token"));
  if (resp->status != 200 || resp->body.empty()) {
    return fail(errorf("get instance metadata token: status {}", resp->status));
  }
  token_ = resp->body;
  // Dropped a minute early, after 21540 of the 21600 seconds, so that a token does not lapse on
  // its way. The steady clock keeps changes of the system time out of this.
  token_expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(kTtl - 60);
  return token_;
}

Result<std::string> ImdsClient::get(const std::string& path, const Context& ctx) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second pass forces a new token, since the cached one was just refused although its time
    // had not run out.
    HB_ASSIGN_OR_RETURN(auto tok, token(ctx, attempt > 0));
    HttpRequest req;
    req.url = endpoint_ + path;
    req.headers = {{"X-aws-ec2-metadata-token", tok}};
    req.use_proxy = false;
    HB_ASSIGN_OR_RETURN(req.timeout, ctx.budget(std::chrono::seconds(2)));
    auto resp = http_->send(req, ctx.stop);
    if (!resp) return fail(wrapf(resp.error(), "get instance metadata {}", path));
    if (resp->status == 401) continue;  // the token lapsed or was revoked: renew once
    if (resp->status != 200) return fail(errorf("get instance metadata {}: status {}", path, resp->status));
    return resp->body;
  }
  // Reached only when the renewed token was answered with 401 too.
  return fail(errorf("get instance metadata {}: token refused", path));
}

// The first non-empty answer wins: the endpoints map, the variable for the service ("ec2" reads
// AWS_ENDPOINT_URL_EC2), the general variable, then an address built from the region.
Result<std::string> AwsConfig::endpoint(const std::string& service) const {
  if (auto it = endpoints.find(service); it != endpoints.end() && !it->second.empty()) return it->second;
  std::string specific = env(getenv, "AWS_ENDPOINT_URL_" + to_upper(service));
  if (!specific.empty()) return specific;
  std::string general = env(getenv, "AWS_ENDPOINT_URL");
  if (!general.empty()) return general;
  if (region.empty()) {
    // The global address lets web identity credentials be fetched while no region is known.
    if (service == "sts") return std::string("https://sts.amazonaws.com");
    return fail("resolve endpoint: no AWS region configured");
  }
  std::string suffix = starts_with(region, "cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  if (service == "ecr") return fmt::format("https://api.ecr.{}.{}", region, suffix);
  return fmt::format("https://{}.{}.{}", service, region, suffix);
}

Result<AwsConfig> load_config(LoadOptions opts, const Context& ctx) {
  AwsConfig cfg;
  cfg.getenv = opts.getenv ? opts.getenv : process_environment();
  cfg.http = opts.http ? opts.http : default_http_client();
  cfg.endpoints = opts.endpoints;
  // Refers to a member of the local cfg, so a function that outlives this call must not capture
  // it.
  const Getenv& ge = cfg.getenv;

  // The shared files and the profile.
  std::string home = env(ge, "HOME");
  std::string cred_path = env(ge, "AWS_SHARED_CREDENTIALS_FILE");
  // With neither the variable nor HOME set the path stays empty, and the file is skipped below.
  if (cred_path.empty() && !home.empty()) cred_path = home + "/.aws/credentials";
  std::string conf_path = env(ge, "AWS_CONFIG_FILE");
  if (conf_path.empty() && !home.empty()) conf_path = home + "/.aws/config";
  std::string profile = env(ge, "AWS_PROFILE");
  if (profile.empty()) profile = env(ge, "AWS_DEFAULT_PROFILE");
  // Noted before the default name is filled in: a named profile that is in neither file is an
  // error, while a missing "default" is not.
  bool explicit_profile = !profile.empty();
  if (profile.empty()) profile = "default";

  Section prof;
  bool found = false;
  if (!conf_path.empty()) {
    HB_ASSIGN_OR_RETURN(auto conf, read_ini(conf_path));
    if (conf) {
      // The configuration file writes "[profile p]" but plain "[default]"; the credentials file
      // uses the bare name for both.
      std::string name = profile == "default" ? "default" : "profile " + profile;
      if (auto it = conf->find(name); it != conf->end()) {
        prof = it->second;
        found = true;
      }
    }
  }
  if (!cred_path.empty()) {
    HB_ASSIGN_OR_RETURN(auto creds, read_ini(cred_path));
    if (creds) {
      if (auto it = creds->find(profile); it != creds->end()) {
        // Laid over the values from the configuration file: keys present in both take this file's
        // value, and others, such as region, remain.
        for (const auto& [k, v] : it->second) prof[k] = v;
        found = true;
      }
    }
  }
  if (explicit_profile && !found) return fail(errorf("failed to get shared config profile, {}", profile));

  // The region.
  cfg.region = opts.region;
  // Each step fills only a region that is still empty: the caller's option, then AWS_REGION,
  // AWS_DEFAULT_REGION and the profile.
  if (cfg.region.empty()) cfg.region = env(ge, "AWS_REGION");
  if (cfg.region.empty()) cfg.region = env(ge, "AWS_DEFAULT_REGION");
  if (cfg.region.empty() && prof.count("region")) cfg.region = prof["region"];

  // Only "true", in any letter case, turns metadata off; a value such as "1" leaves it on.
  bool imds_disabled = to_lower(env(ge, "AWS_EC2_METADATA_DISABLED")) == "true";
  std::string imds_endpoint = opts.imds_endpoint;
  if (imds_endpoint.empty()) imds_endpoint = env(ge, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (imds_endpoint.empty()) imds_endpoint = kDefaultImdsEndpoint;
  std::shared_ptr<ImdsClient> imds;
  // A null pointer stands for disabled in the tests below.
  if (!imds_disabled) imds = std::make_shared<ImdsClient>(imds_endpoint, cfg.http);

  if (cfg.region.empty() && opts.region_from_imds && imds) {
    // Off EC2 this fails quickly; discovery then reports the missing region
    // on every poll instead of failing start-up.
    auto r = imds->get("/latest/meta-data/placement/region", ctx.with_timeout(std::chrono::seconds(3)));
    if (r) cfg.region = std::string(trim(*r));
  }

  // The credential source, in the standard order.
  std::string env_id = env(ge, "AWS_ACCESS_KEY_ID");
  if (env_id.empty()) env_id = env(ge, "AWS_ACCESS_KEY");
  std::string env_secret = env(ge, "AWS_SECRET_ACCESS_KEY");
  if (env_secret.empty()) env_secret = env(ge, "AWS_SECRET_KEY");
  auto web_identity = [&](WebIdentitySettings s) {
    if (s.session_name.empty()) s.session_name = default_session_name();
    // Copied before cfg.credentials is set. The provider therefore holds a configuration that does
    // not point back to the provider, which would keep both alive forever.
    AwsConfig sts = cfg;  // the STS call itself is unsigned
    return std::make_shared<CachingProvider>(
        "web identity", [s, sts](const Context& c) { return fetch_web_identity(s, sts, c); });
  };

  // Needs both halves: an id without a secret is passed over, and the search goes on with the
  // profile.
  if (!env_id.empty() && !env_secret.empty()) {
    cfg.credentials = std::make_shared<StaticProvider>(
        Credentials{env_id, env_secret, env(ge, "AWS_SESSION_TOKEN"), std::nullopt, "environment"});
  } else if (!prof["aws_access_key_id"].empty() && !prof["aws_secret_access_key"].empty()) {
    cfg.credentials = std::make_shared<StaticProvider>(Credentials{
        prof["aws_access_key_id"], prof["aws_secret_access_key"], prof["aws_session_token"], std::nullopt,
        "shared credentials"});
  } else if (!prof["role_arn"].empty() && !prof["web_identity_token_file"].empty()) {
    cfg.credentials = web_identity({prof["web_identity_token_file"], prof["role_arn"], prof["role_session_name"]});
  } else if (!prof["role_arn"].empty() || !prof["credential_process"].empty() || !prof["sso_start_url"].empty() ||
             !prof["sso_session"].empty()) {
    // Stops here instead of falling through, as a later source could silently act under another
    // identity than the profile asks for.
    return fail(errorf("profile {}: only static keys and web identity roles are supported", quote(profile)));
  } else if (!env(ge, "AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env(ge, "AWS_ROLE_ARN").empty()) {
    cfg.credentials = web_identity(
        {env(ge, "AWS_WEB_IDENTITY_TOKEN_FILE"), env(ge, "AWS_ROLE_ARN"), env(ge, "AWS_ROLE_SESSION_NAME")});
  } else if (!env(ge, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
             !env(ge, "AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    ContainerSettings s;
    std::string rel = env(ge, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    // The relative form wins if both are set. The slashes are evened out, so "v2/c" and "/v2/c"
    // give the same URL.
    if (!rel.empty()) {
      std::string host = opts.container_endpoint.empty() ? kDefaultContainerEndpoint : opts.container_endpoint;
      while (!host.empty() && host.back() == '/') host.pop_back();
      s.url = host + (starts_with(rel, "/") ? rel : "/" + rel);
    } else {
      s.url = env(ge, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
      // Credentials over plain HTTP only from this machine or the container
      // agent's fixed addresses: anything else could read the token sent.
      if (!starts_with(to_lower(s.url), "https://") && !loopback_or_container_host(s.url)) {
        return fail(errorf("container credentials URL {} must use https or a loopback host",
                           quote(url_for_display(s.url))));
      }
    }
    s.token = env(ge, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    s.token_file = env(ge, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    // The function outlives this call, so it captures its own shared pointer and not a reference
    // into the local cfg.
    auto http = cfg.http;
    cfg.credentials = std::make_shared<CachingProvider>(
        "container", [s, http](const Context& c) { return fetch_container(s, *http, c); });
  } else if (imds) {
    cfg.credentials =
        std::make_shared<CachingProvider>("imds", [imds](const Context& c) { return fetch_imds(*imds, c); });
  } else {
    // Reached only with metadata disabled, as an enabled client is taken as the last resort
    // without checking that it answers.
    cfg.credentials = std::make_shared<NoCredentials>();
  }
  return cfg;
}

}  // namespace harbell::aws
