// Publish times of Go module versions for version lists, which carry none:
// each version's ".info" answer on the list's own registry, asked with the
// client's own credentials, which never leave that origin. A module version
// never changes, so a time once read is kept (up to a bound); a failed
// look-up is remembered briefly. One list asks about a bounded number of
// versions, a few at a time, within one deadline: what is not learned in time
// stays unknown, for the handler to treat the safe way. Safe for concurrent
// use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/message.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::golang {

// Where a module's versions live: the URL of its "@v/" directory on the
// registry (ending in "/"), and the credential headers the client sent.
struct InfoSource {
  std::string VersionDir;
  http::Headers Header;
};

// What a version's ".info" said. Known without a time: the registry answered
// but gave no usable "Time" (the single-version answer then goes through, so
// the list keeps the version too).
struct InfoTime {
  bool Known = false;
  std::optional<std::chrono::system_clock::time_point> Time;
};

class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // One answer per version, in order. Versions are asked in the order given
  // (the caller puts the ones that matter most first) until the limits are
  // reached; the rest stay unknown. Blocks on the look-ups.
  virtual std::vector<InfoTime> PublishTimes(const InfoSource& source, const std::vector<std::string>& versions) = 0;
};
using PublishTimeResolverPtr = std::shared_ptr<PublishTimeResolver>;

struct ResolverLimits {
  // Look-ups one call starts at most (answers already held do not count).
  size_t maxLookups = 64;
  // Look-ups one call runs at once.
  size_t concurrency = 8;
  // One look-up, and all of one call's look-ups together.
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds deadline{10000};
  size_t maxEntries = 100000;
  size_t maxFailures = 4096;
  std::chrono::seconds failureMemory{30};
  size_t maxBody = size_t{64} << 10;
};

struct ResolverOptions {
  std::shared_ptr<HttpClient> transport;  // null: the process default
  ResolverLimits limits;
};

// logger may be null.
PublishTimeResolverPtr NewPublishTimeResolver(const log::Logger* logger, ResolverOptions options = {});

// A version as a file name of the protocol: upper case as "!" and the lower
// letter, then escaped as one path segment.
std::string escapeVersion(std::string_view version);

}  // namespace harbell::sentrel::golang
