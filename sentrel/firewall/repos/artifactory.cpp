#include "sentrel/firewall/repos/artifactory.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sentrel/firewall/repos/maven_central.h"
#include "sentrel/firewall/repos/nexus.h"
#include "sentrel/firewall/config/schema.h"
#include "sentrel/schema/schema.h"
#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {

const ErrorKind errRepoTypeRefused{"refused"};

namespace {

constexpr std::size_t kMapLimit = 4095;
constexpr std::size_t kWarnedLimit = 1024;
constexpr auto kRetryAfter = std::chrono::seconds(30);

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A header name in its canonical form: each dash-separated word
// capitalised, the rest lower case.
std::string canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == '-') {
      upper = true;
      continue;
    }
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

}  // namespace

std::string repoManagerPrefix(std::string_view path, std::string_view packageType) {
  if (auto p = ArtifactoryPrefix(path, packageType); !p.empty()) return p;
  if (auto p = NexusPrefix(path, packageType); !p.empty()) return p;
  return MavenCentralPrefix(path, packageType);
}

std::string ArtifactoryPrefix(std::string_view path, std::string_view packageType) {
  // Looked up and compared in place: a map of strings and the two API
  // prefixes built as strings to compare with cost more than the rest of
  // the look-up, made for each request more than once.
  static constexpr std::pair<std::string_view, std::string_view> kSegments[] = {
      {"npm", "npm"},     {"pypi", "pypi"},   {"gem", "gems"},          {"hex", "hex"},      {"cargo", "cargo"},
      {"conda", "conda"}, {"bazel", "bazelmodules"}, {"golang", "go"}, {"terraform", "terraform"}};
  if (packageType == "maven") return artifactoryMavenPrefix(path);
  std::string_view segment;
  for (const auto& [type, seg] : kSegments) {
    if (type == packageType) {
      segment = seg;
      break;
    }
  }
  if (segment.empty()) return {};
  // The length of "/api/<segment>/" when p begins with it, else 0.
  auto api = [&](std::string_view p) -> std::size_t {
    if (!starts_with(p, "/api/")) return 0;
    p.remove_prefix(5);
    if (!starts_with(p, segment) || p.size() == segment.size() || p[segment.size()] != '/') return 0;
    return 5 + segment.size() + 1;
  };
  std::size_t start;
  if (std::size_t n = api(path); n > 0) {
    start = n;
  } else if (starts_with(path, "/artifactory") && (n = api(path.substr(12))) > 0) {
    start = 12 + n;
  } else {
    return packageType == "npm" ? artifactoryNPMStoragePrefix(path) : std::string();
  }
  if (packageType == "terraform" && starts_with(path.substr(start), "v1/providers/")) return {};
  auto end = path.find('/', start);
  return std::string(end == std::string_view::npos ? path : path.substr(0, end));
}

std::string artifactoryMavenPrefix(std::string_view path) {
  if (!starts_with(path, "/artifactory/")) return {};
  auto rest = path.substr(13);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  if (!isMavenPath(rest.substr(slash))) return {};
  return "/artifactory/" + std::string(rest.substr(0, slash));
}

std::string artifactoryNPMStoragePrefix(std::string_view path) {
  if (!starts_with(path, "/artifactory/")) return {};
  auto rest = path.substr(13);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  auto repo = rest.substr(0, slash);
  if (repo.empty() || repo == "-" || repo == "api") return {};
  if (!isNPMTarballPath(rest.substr(slash + 1))) return {};
  return "/artifactory/" + std::string(repo);
}

bool isNPMTarballPath(std::string_view path) {
  auto cut = path.find("/-/");
  if (cut == std::string_view::npos) return false;
  auto pkg = path.substr(0, cut);
  auto file = path.substr(cut + 3);
  if (!ends_with(file, ".tgz") || pkg.empty()) return false;
  auto slash = pkg.find('/');
  if (slash == std::string_view::npos) return pkg.front() != '@';
  auto scope = pkg.substr(0, slash);
  auto name = pkg.substr(slash + 1);
  return scope.front() == '@' && scope.size() > 1 && !name.empty() && name.find('/') == std::string_view::npos;
}

namespace {
void set_path(http::Request& r, std::string path) {
  r.path = std::move(path);
  r.target = r.query.empty() ? r.path : r.path + "?" + r.query;
}
}  // namespace

std::optional<prefixMove> repoManagerPrefixMove(std::string_view prefix, std::string_view path,
                                                std::string_view packageType) {
  // Read in place: a path without a prefix, the usual one, is answered with
  // nothing copied.
  if (!prefix.empty()) {
    std::string whole;
    whole.reserve(prefix.size() + path.size());
    whole.append(prefix).append(path);
    auto x = repoManagerPrefix(whole, packageType);
    if (!x.empty()) {
      if (!starts_with(x, prefix) || x.size() == prefix.size() || x[prefix.size()] != '/') return std::nullopt;
      std::string rest(path.substr(x.size() - prefix.size()));
      return prefixMove{std::move(x), std::move(rest)};
    }
  }
  auto y = repoManagerPrefix(path, packageType);
  if (y.empty()) return std::nullopt;
  std::string joined;
  joined.reserve(prefix.size() + y.size());
  joined.append(prefix).append(y);
  return prefixMove{std::move(joined), std::string(path.substr(y.size()))};
}

void stripRepoManagerPrefix(http::Request& request, FirewallRequestContext& ctx) {
  auto moved = repoManagerPrefixMove(ctx.PathPrefix, request.path, ctx.PackageType);
  if (!moved) return;
  ctx.PathPrefix = std::move(moved->prefix);
  set_path(request, std::move(moved->path));
}

namespace {
constexpr std::string_view kTerraformMarker = "/api/terraform";

// Whether a path the Terraform handler reads below the prefix takes the
// registry marker back from its end.
bool keepsTerraformMarker(std::string_view prefix, std::string_view path, std::string_view packageType) {
  return packageType == "terraform" && starts_with(path, "/v1/providers/") && ends_with(prefix, kTerraformMarker);
}
}  // namespace

void keepTerraformRegistryMarker(http::Request& request, FirewallRequestContext& ctx) {
  if (!keepsTerraformMarker(ctx.PathPrefix, request.path, ctx.PackageType)) return;
  ctx.PathPrefix.resize(ctx.PathPrefix.size() - kTerraformMarker.size());
  set_path(request, std::string(kTerraformMarker) + request.path);
}

std::optional<prefixMove> handlerPathMove(std::string_view prefix, std::string_view path,
                                          std::string_view packageType) {
  std::optional<prefixMove> moved = repoManagerPrefixMove(prefix, path, packageType);
  std::string_view p = moved ? std::string_view(moved->prefix) : prefix;
  std::string_view rest = moved ? std::string_view(moved->path) : path;
  if (!keepsTerraformMarker(p, rest, packageType)) return moved;
  prefixMove kept{std::string(p.substr(0, p.size() - kTerraformMarker.size())),
                  std::string(kTerraformMarker).append(rest)};
  return kept;
}

const std::map<std::string, std::string, std::less<>>& artifactoryPackageTypes() {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"npm", "npm"},     {"maven", "maven"}, {"gradle", "maven"}, {"pypi", "pypi"},
      {"go", "golang"},   {"gems", "gem"},    {"hex", "hex"},      {"cargo", "cargo"},
      {"bazelmodules", "bazel"}, {"terraform", "terraform"}};
  return kTypes;
}

Duration ttl(const ArtifactoryConfig& cfg) {
  return cfg.TypeCacheTTL.value.count() > 0 ? cfg.TypeCacheTTL.value : Duration(std::chrono::hours(1));
}

Result<std::optional<ArtifactoryAccount>> account(const ArtifactoryConfig& cfg) {
  static const std::vector<schema::Rule> kRules = SchemaRules();
  HB_TRY(schema::Check(kRules, &cfg));
  if (cfg.PasswordEnv.empty()) return std::optional<ArtifactoryAccount>();
  auto remote = artifactoryRemote(cfg.URL);
  if (!remote) return fail(wrap(remote.error(), "artifactory.url"));
  const char* secret = std::getenv(cfg.PasswordEnv.c_str());
  if (secret == nullptr || *secret == '\0') {
    return fail(errorf("artifactory.password_env names {}, which is unset or empty", quote(cfg.PasswordEnv)));
  }
  ArtifactoryAccount a;
  a.remote = *remote;
  if (!cfg.Username.empty()) {
    a.header.set("Authorization", "Basic " + base64(cfg.Username + ":" + secret));
  } else {
    a.header.set("Authorization", std::string("Bearer ") + secret);
  }
  return std::optional<ArtifactoryAccount>(std::move(a));
}

Result<std::string> artifactoryRemote(std::string_view raw) {
  auto refuse = [&] {
    return fail(errorf("remote must be an http or https URL with a host and no user, got {}", quote(redact_url(raw))));
  };
  if (raw.find("://") == std::string_view::npos) return refuse();
  auto u = http::parse_url(raw);
  if (!u) return fail(wrap(Error(redact_urls_in(u.error().message())), "remote"));
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->userinfo.empty()) return refuse();
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (ends_with(path, "/artifactory")) path.resize(path.size() - 12);
  return u->scheme + "://" + u->authority() + path;
}

std::set<std::string> knownArtifactoryRemotes(const FirewallConfig& cfg) {
  std::set<std::string> known;
  if (auto r = artifactoryRemote(cfg.Artifactory.URL)) known.insert(*r);
  for (const auto& reg : cfg.Registries) {
    if (auto r = artifactoryRemote(std::string(trim(reg.RemoteURL)))) known.insert(*r);
  }
  return known;
}

Status checkKnownRemote(std::string_view remote, const std::set<std::string>& known) {
  // The text reaches the client a refusal is sent to: it names no address.
  if (known.count(std::string(remote)) == 0) return fail(Error("the remote is not an Artifactory this firewall is configured for"));
  return ok();
}

std::optional<http::Headers> clientCredentialsFrom(const http::Headers& headers) {
  static constexpr std::string_view kNames[] = {"Authorization", "X-Jfrog-Art-Api", "Private-Token", "Deploy-Token",
                                                "Job-Token"};
  http::Headers out;
  for (auto name : kNames) {
    for (const auto& v : headers.values("FW-Client-" + std::string(name))) out.add(name, v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string headerHash(const http::Headers& headers) {
  if (headers.empty()) return {};
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& f : headers.fields()) byName[canonical(f.name)].push_back(f.value);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (const auto& [name, values] : byName) {
    for (const auto& v : values) {
      std::string line = name + ": " + v + "\n";
      EVP_DigestUpdate(md, line.data(), line.size());
    }
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

repoTypes::repoTypes(log::Logger logger, std::function<void(std::string_view)> count, Clock now)
    : client_{nullptr, upstreamhttp::KeepCredentialsOnOrigin},
      logger_(std::move(logger)),
      count_(std::move(count)),
      now_(std::move(now)) {}

Result<std::pair<std::string, int>> repoTypes::get(const std::string& remote, const std::string& repo,
                                                   const http::Headers& h) {
  HttpRequest req;
  req.method = "GET";
  req.url = remote + "/artifactory/api/repositories/" + http::escape_path_segment(repo);
  for (const auto& f : h.fields()) {
    if (!http::iequals(f.name, "Accept")) req.headers.push_back({f.name, f.value});
  }
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(5);
  // A configuration is small; a larger answer is not one.
  constexpr std::size_t kMaxConfiguration = std::size_t{1} << 20;
  req.max_response_bytes = kMaxConfiguration;
  auto resp = upstreamhttp::Do(client_, std::move(req));
  if (!resp) {
    // The failure's own text names the Artifactory's address, which the
    // refusal a client reads must not: it stays the cause, for the log.
    if (is(resp.error(), kResponseTooLarge)) {
      return fail(Error(fmt::format("repository {}: reading the configuration: the answer is larger than {} bytes",
                                    repo, kMaxConfiguration),
                        resp.error()));
    }
    return fail(Error(fmt::format("repository {}: the Artifactory could not be asked for its type", repo), resp.error()));
  }
  if (resp->status != 200) return std::pair<std::string, int>{"", resp->status};
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  std::string problem;
  std::string type;
  if (j.is_discarded()) {
    problem = "the answer is not JSON";
  } else if (!j.is_object()) {
    problem = "the answer is not a JSON object";
  } else if (auto it = j.find("packageType"); it != j.end() && !it->is_null()) {
    if (it->is_string()) {
      type = it->get<std::string>();
    } else {
      problem = "packageType is not a string";
    }
  }
  if (!problem.empty()) return fail(errorf("repository {}: reading the configuration: {}", repo, problem));
  if (type.empty()) return fail(errorf("repository {}: the configuration names no packageType", repo));
  return std::pair<std::string, int>{to_lower(type), 200};
}

Result<std::string> repoTypes::fetch(const http::Headers& h, const artifactoryLookup& l) {
  auto answer = get(l.remote, l.repo, h);
  if (!answer) return fail(answer.error());
  if (answer->second == 400 && ends_with(l.repo, "-cache") && l.repo.size() > 6) {
    answer = get(l.remote, l.repo.substr(0, l.repo.size() - 6), h);
    if (!answer) return fail(answer.error());
  }
  int status = answer->second;
  if (status == 200) return answer->first;
  if (status >= 400 && status <= 499) return fail(Error(errRepoTypeRefused, fmt::format("refused: {}", status)));
  return fail(errorf("artifactory answered {} for repository {}", status, l.repo));
}

repoTypes::looked repoTypes::lookup(const artifactoryLookup& l) {
  const std::string key = l.remote + '\0' + l.repo;
  auto now = now_();
  std::optional<std::chrono::system_clock::time_point> refusedAt;
  {
    std::lock_guard lock(mu_);
    if (auto it = types_.find(key); it != types_.end() && now - it->second.fetchedAt < l.ttl) {
      return {it->second.packageType, "hit", std::nullopt};
    }
    if (auto it = failed_.find(key); it != failed_.end() && now - it->second < kRetryAfter) {
      return {"", "failed",
              errorf("the lookup of repository {} failed less than {} ago", l.repo, format_duration(kRetryAfter))};
    }
    if (auto it = refused_.find(key); it != refused_.end()) refusedAt = it->second;
  }
  struct attempt {
    http::Headers headers;
    bool client;
  };
  std::vector<attempt> attempts;
  if (!l.client.empty()) attempts.push_back({l.client, true});
  if (!refusedAt || now - *refusedAt >= kRetryAfter) attempts.push_back({l.account.value_or(http::Headers{}), false});
  for (const auto& a : attempts) {
    std::string flight = key + '\0' + headerHash(a.headers);
    auto result = group_.run(flight, [&] { return fetch(a.headers, l); });
    if (result) {
      std::lock_guard lock(mu_);
      if (types_.size() > kMapLimit) types_.clear();
      types_[key] = repoTypeEntry{*result, now_()};
      failed_.erase(key);
      if (!a.client) refused_.erase(key);
      return {*result, "fetched", std::nullopt};
    }
    if (!is(result.error(), errRepoTypeRefused)) {
      std::lock_guard lock(mu_);
      if (failed_.size() > kMapLimit) failed_.clear();
      failed_[key] = now_();
      return {"", "failed", result.error()};
    }
    if (!a.client) {
      std::lock_guard lock(mu_);
      if (refused_.size() > kMapLimit) refused_.clear();
      refused_[key] = now_();
    }
  }
  return {"", "refused",
          errorf("artifactory refused to say what type repository {} is to every credential tried", l.repo)};
}

Result<std::string> repoTypes::packageType(const artifactoryLookup& l) {
  auto r = lookup(l);
  if (!r.err) {
    auto& table = artifactoryPackageTypes();
    auto it = table.find(to_lower(r.type));
    if (it == table.end()) {
      r.outcome = "unsupported";
      r.err = errorf("repository {} is of type {}, whose repository paths the firewall does not read", l.repo,
                     quote(r.type));
    } else {
      r.type = it->second;
    }
  }
  if (count_) count_(r.outcome);
  if (r.err) {
    if (warn(l.remote + '\0' + l.repo)) {
      logger_.warn("cannot check files by their Artifactory repository path",
                   {{"remote", l.remote},
                    {"repository", l.repo},
                    {"outcome", r.outcome},
                    {"err", *r.err},
                    {"cause", r.err->cause() != nullptr ? r.err->cause()->message() : std::string()}});
    }
    return fail(*r.err);
  }
  return r.type;
}

bool repoTypes::warn(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (auto it = warned_.find(key); it != warned_.end() && now - it->second < std::chrono::seconds(60)) return false;
  if (warned_.size() >= kWarnedLimit) warned_.clear();
  warned_[key] = now;
  return true;
}

}  // namespace harbell::sentrel::firewall
