// Publish times of Go module versions for version lists, which carry none:
// each version's ".info" answer on the list's own registry, asked with the
// client's own credentials, which never leave that origin. A module version
// never changes, so a time once read is kept (up to a bound); a failed
// look-up is remembered briefly. Look-ups run on a small pool of workers
// shared by every list, so the upstream sees at most that many at once
// whatever the number of clients, and each version is asked once however
// many lists name it. A list waits for its versions up to a deadline; what is
// not learned by then stays unknown for the handler to treat the safe way,
// while the workers go on timing it for the lists that follow. Safe for
// concurrent use.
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
// the list keeps the version too). Pending: not known yet, its look-up is
// queued or running (as opposed to one that failed or was not taken on).
struct InfoTime {
  bool Known = false;
  bool Pending = false;
  std::optional<std::chrono::system_clock::time_point> Time;
};

// How long PublishTimes waits for look-ups it starts.
enum class Wait {
  kUntilDeadline,  // up to ResolverLimits::deadline
  kNoWait,         // answers held now; the look-ups go on in the background
};

class PublishTimeResolver {
 public:
  virtual ~PublishTimeResolver() = default;
  // One answer per version, in order. Versions are queued in the order given
  // (the caller puts the ones that matter most first) until the limits are
  // reached; the rest stay unknown, not pending. Blocks as wait says.
  virtual std::vector<InfoTime> PublishTimes(const InfoSource& source, const std::vector<std::string>& versions,
                                             Wait wait = Wait::kUntilDeadline) = 0;
};
using PublishTimeResolverPtr = std::shared_ptr<PublishTimeResolver>;

struct ResolverLimits {
  // Look-ups one call queues at most (answers held or already queued do not
  // count): a long list is timed whole, a hostile one cannot queue more.
  size_t maxLookups = 2048;
  // Look-ups queued by all calls together.
  size_t maxQueued = 8192;
  // Workers, shared by every call: the look-ups the upstream sees at once.
  size_t concurrency = 8;
  // One look-up, and how long one call waits for the look-ups it needs.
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
