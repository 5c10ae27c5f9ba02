// What the firewall tells an ecosystem handler about one proxied request,
// and the small records handler capabilities answer with. A context belongs
// to one request; its copies (the one attached to the upstream request, the
// one handed to TransformManifest) share the Evaluation handles, whose own
// lock makes concurrent recording safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/http/server.h"
#include "base/log.h"

namespace harbell::sentrel::trust {
struct Material;
}  // namespace harbell::sentrel::trust

namespace harbell::sentrel::firewall {

struct Metrics;
struct clientCredential;
class Transformer;

// A PublishTime implementation wraps one of these (in its own message) to
// refuse a download URL whose signed publish time cannot be trusted.
extern const ErrorKind ErrUnsignedArtifactURL;  // "artifact URL carries no verifiable publish time"
extern const ErrorKind ErrTamperedArtifactURL;  // "artifact URL publish time failed verification"
extern const ErrorKind ErrExpiredArtifactURL;   // "artifact URL has expired"
// A look-up that was to answer from held publish times only found none.
extern const ErrorKind ErrPublishTimeNotHeld;  // "publish time not held"

// The request headers the integrated deployment requires. A set: callers
// must not rely on the order.
const std::array<std::string_view, 4>& fwHeaders();

// A package named by a request: its namespace (may be empty) and name, and
// for an artifact its version (may be empty when qualifiers identify it).
struct PackageRef {
  std::string Namespace;
  std::string Name;
  std::string Version;
};

// What a handler reads of one request (transformer.h names the method each
// answer is of).
struct RequestReading {
  std::optional<PackageRef> Package;   // ExtractPackageInfo
  std::optional<PackageRef> Artifact;  // ExtractArtifactInfo
  bool Listing = false;                // IsTransformResponse
  bool RefusesUnrecognised = false;    // PathGuard: false without one
  bool NamesNoPackage = false;
};

// One request as its handler reads it, each answer asked of the handler at
// most once: all of them in one reading from a RequestReader, else each of
// its own method when it is first needed. Kept for the handler and the
// request method, path and target it was read for (the steps between that
// read it change nothing else a handler reads), which it holds in place:
// a request of another method, path or target, or of another handler, is
// read afresh, and one too long to hold is read afresh every time it is
// asked about.
class HandlerReading {
 public:
  const std::optional<PackageRef>& Package(const Transformer& h, const http::Request& r);
  const std::optional<PackageRef>& Artifact(const Transformer& h, const http::Request& r);
  bool Listing(const Transformer& h, const http::Request& r);
  bool RefusesUnrecognised(const Transformer& h, const http::Request& r);
  bool NamesNoPackage(const Transformer& h, const http::Request& r);

 private:
  enum : uint8_t { kPackage = 1, kArtifact = 2, kListing = 4, kRefuses = 8, kNoPackage = 16, kAll = 31 };
  static constexpr size_t kKeyRoom = 240;
  // Whether the reading is of r by h.
  bool of(const Transformer& h, const http::Request& r) const;
  // Makes the reading r's, and reads it whole when the handler reads
  // everything at once; false when the answer of `part` is still to be read.
  bool known(const Transformer& h, const http::Request& r, uint8_t part);

  const Transformer* handler_ = nullptr;
  uint8_t known_ = 0;
  // The method, path and target read, one after the other; the target not
  // when it is the path.
  uint16_t methodSize_ = 0, pathSize_ = 0, targetSize_ = 0;
  bool targetIsPath_ = false;
  std::array<char, kKeyRoom> key_;
  RequestReading v_;
};

struct FirewallRequestContext {
  // The firewall's process log.
  log::Logger Logger{log::default_logger().handler()};
  // The request's evaluation: every decision is taken under its policy and
  // handlers record their decisions in it.
  firewall::Evaluation Evaluation;
  // Standalone only: the file fetched by its repository path; empty
  // otherwise. Internal to the engine.
  std::string repositoryPathFile;
  // Set only on the report-mode copy handed to TransformManifest: the
  // request's real evaluation (Evaluation is then under an allow-all policy).
  firewall::Evaluation Integrity;
  // The firewall's instruments; null on the report-mode copy.
  std::shared_ptr<firewall::Metrics> Metrics;
  // The order-keeping codec when preserve_order is on, else the plain one.
  const jsoncodec::Codec* JSONCodec = &jsoncodec::Stdjson();
  bool PreserveManifest = false;
  // Bytes; 0 or less means no limit.
  int64_t MaxManifestSize = 0;
  // HMAC key for metadata signed into rewritten URLs; empty when off.
  std::string SigningKey;
  // How long a signed URL stays valid; 0 means no expiry.
  Duration URLTTL{0};
  // Normalised package type, the key of the handler map.
  std::string PackageType;
  std::string RegistryName;
  // The upstream registry; only its scheme and host are forwarded to.
  std::string RemoteURL;
  // The registry's public base URL as its clients see it.
  std::string BaseURL;
  // The request came from the cache engine.
  bool Integrated = false;
  // The response is a manifest or listing that TransformManifest rewrites.
  bool TransformResponse = false;
  // The part of the upstream path in front of the path the handler sees.
  std::string PathPrefix;
  // Set by a handler's ModifyRequest that asks the upstream for another
  // document than the client's (the one it judges that document by): the
  // path the client asked for, as the handler saw it. Its TransformManifest
  // answers for this path. Read by that handler only.
  std::string AskedPath;
  // The client's credential, for the audit entry. Internal to the engine.
  std::shared_ptr<const clientCredential> credential;
  // The request's handler, once the request path looked it up (internal to
  // the engine), and how it reads the request: its preflight's reading,
  // which the handler's ModifyRequest may ask again for the request it is
  // given (a request of another path is read afresh).
  const Transformer* handler = nullptr;
  HandlerReading reading;

  // The check the response stage makes before it uses a context.
  Status Validate() const;
  // The path as the handler sees it, given the upstream path.
  std::string StripPath(std::string_view path) const;
  // The URL of a path on the remote registry (scheme, host and port of
  // RemoteURL, then PathPrefix and path); empty when RemoteURL has no host.
  std::string UpstreamURL(std::string_view path) const;
  // Where integrity results are recorded: Integrity when set, else
  // Evaluation.
  firewall::Evaluation IntegrityEvaluation() const;
};

// The context of a request from the cache engine. The four fwHeaders are
// required and removed from the request so they never reach the upstream.
Result<FirewallRequestContext> NewRequestContext(http::Request& request, const log::Logger& logger);

// A complete answer a handler gives without the upstream.
struct CachedResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// Trust material a handler verifies registry signatures with: the keys of
// the signing-key trust (sentrel/trust/trust.h defines it; include
// sentrel/firewall/rulesets/signing_trust.h to use it).
using Material = trust::Material;

// What a handler asks of the signing-key trust.
struct TrustUse {
  // The TUF repository the keys come from; empty: the firewall's default.
  std::string RepositoryURL;
  std::vector<std::string> Targets;
  // Whether the handler's signature checks are in force at that moment.
  std::function<bool(const log::Logger&)> Verifying;
  // Target name -> local file holding its content, to start on before the
  // repository answers.
  std::map<std::string, std::string> BootKeys;
};

}  // namespace harbell::sentrel::firewall
