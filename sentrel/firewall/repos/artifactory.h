// Repository-manager prefixes (Artifactory, and through repoManagerPrefix
// also Nexus and Maven Central) moved out of request paths, so that a
// handler sees its ecosystem's own path while the upstream URL stays the
// same; and the look-up of an Artifactory repository's package type, which
// lets files fetched by their storage path be checked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/log.h"
#include "base/single_flight.h"

namespace harbell::sentrel::firewall {

// The first non-empty of ArtifactoryPrefix, NexusPrefix and
// MavenCentralPrefix; always a leading part of path.
std::string repoManagerPrefix(std::string_view path, std::string_view packageType);
std::string ArtifactoryPrefix(std::string_view path, std::string_view packageType);
std::string artifactoryMavenPrefix(std::string_view path);
std::string artifactoryNPMStoragePrefix(std::string_view path);
bool isNPMTarballPath(std::string_view path);

// Where a repository-manager prefix moves from a request's path behind the
// prefix already moved out of it: the prefix and path that result; nullopt
// when nothing moves.
struct prefixMove {
  std::string prefix;
  std::string path;
};
std::optional<prefixMove> repoManagerPrefixMove(std::string_view prefix, std::string_view path,
                                                std::string_view packageType);
// Moves a repository-manager prefix from the request's path into
// ctx.PathPrefix, as repoManagerPrefixMove says.
void stripRepoManagerPrefix(http::Request& request, FirewallRequestContext& ctx);
// Keeps "/api/terraform" in the path the Terraform handler sees.
void keepTerraformRegistryMarker(http::Request& request, FirewallRequestContext& ctx);
// Where the request path moves the path the handler of packageType reads,
// given the route's prefix: the repository-manager prefix moved out
// (stripRepoManagerPrefix), then Terraform's registry marker kept
// (keepTerraformRegistryMarker); nullopt when neither moves anything.
std::optional<prefixMove> handlerPathMove(std::string_view prefix, std::string_view path,
                                          std::string_view packageType);

// Artifactory package type (lower case) -> firewall package type.
const std::map<std::string, std::string, std::less<>>& artifactoryPackageTypes();

// The account of an artifactory block: the remote it belongs to and its
// Authorization header; none without password_env.
struct ArtifactoryAccount {
  std::string remote;
  http::Headers header;
};
Result<std::optional<ArtifactoryAccount>> account(const ArtifactoryConfig& cfg);
// ttl of the block: type_cache_ttl when positive, else 1 hour.
Duration ttl(const ArtifactoryConfig& cfg);

// scheme://host[:port] and the path without a trailing "/" and a final
// "/artifactory"; only http and https URLs with a host and no user.
Result<std::string> artifactoryRemote(std::string_view raw);

// The remotes a configuration knows: its artifactory account's and every
// registry's remote, normalised as artifactoryRemote does.
std::set<std::string> knownArtifactoryRemotes(const FirewallConfig& cfg);
// Refuses a remote outside known, so that a caller cannot make the firewall
// send credentials to a host of its choosing.
Status checkKnownRemote(std::string_view remote, const std::set<std::string>& known);

// The forwarded client credentials ("FW-Client-" copies) under their own
// names; none when there are none.
std::optional<http::Headers> clientCredentialsFrom(const http::Headers& headers);
// SHA-256 (lower-case hex) over the sorted names and their values; empty
// for an empty set.
std::string headerHash(const http::Headers& headers);

// "refused": Artifactory refused the credential (a 4xx answer).
extern const ErrorKind errRepoTypeRefused;

// The arguments of one look-up.
struct artifactoryLookup {
  std::string remote;  // normalised Artifactory base
  std::string repo;
  http::Headers client;                   // possibly empty
  std::optional<http::Headers> account;  // or none
  Duration ttl{std::chrono::hours(1)};
};

// Repository types looked up over Artifactory's REST API and cached.
// Thread-safe; the lock is never held across a network call, and
// concurrent look-ups of one repository with one credential share one call.
class repoTypes {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // count receives each look-up's outcome ("hit", "fetched", "failed",
  // "refused", "unsupported").
  repoTypes(log::Logger logger, std::function<void(std::string_view outcome)> count = {},
            Clock now = [] { return std::chrono::system_clock::now(); });

  // The firewall package type of the repository. Blocks on Artifactory for
  // at most the client's 5-second time-out per attempt.
  Result<std::string> packageType(const artifactoryLookup& l);

 private:
  struct repoTypeEntry {
    std::string packageType;
    std::chrono::system_clock::time_point fetchedAt;
  };
  struct looked {
    std::string type;
    std::string outcome;
    std::optional<Error> err;
  };
  looked lookup(const artifactoryLookup& l);
  Result<std::string> fetch(const http::Headers& h, const artifactoryLookup& l);
  Result<std::pair<std::string, int>> get(const std::string& remote, const std::string& repo, const http::Headers& h);
  bool warn(const std::string& key);

  upstreamhttp::Client client_;
  log::Logger logger_;
  std::function<void(std::string_view)> count_;
  SingleFlight<std::string, Result<std::string>> group_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, repoTypeEntry> types_;
  std::map<std::string, std::chrono::system_clock::time_point> failed_;
  std::map<std::string, std::chrono::system_clock::time_point> refused_;
  std::map<std::string, std::chrono::system_clock::time_point> warned_;
};

}  // namespace harbell::sentrel::firewall
