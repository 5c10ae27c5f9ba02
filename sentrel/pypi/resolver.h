// Publish times of a project's releases, read from a package-index JSON API
// for the HTML pages that carry none: first the project's own registry
// (with the client's credentials, which never leave that origin), then a
// configured public API (without any). What was learned is kept in memory
// for a while, failed look-ups are remembered briefly, and one fetch per
// project runs at a time however many pages ask. Safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/log.h"

namespace harbell::sentrel::pypi {

// The public JSON API root the setting defaults to.
inline constexpr std::string_view kDefaultAPIURL = "https://pypi.org/pypi";

struct ResolverLimits {
  size_t maxEntries = 4096;
  // What the kept publish times may take in memory together (the oldest
  // fetch goes first); a project whose times alone are more is not kept.
  size_t maxBytes = size_t{64} << 20;
  size_t maxFailures = 4096;
  std::chrono::seconds fresh{120};
  std::chrono::seconds failureMemory{30};
  std::chrono::milliseconds timeout{5000};
  size_t maxBody = size_t{64} << 20;
};

// What tests replace: the clock and the transports of the two clients.
struct ResolverOptions {
  std::function<std::chrono::system_clock::time_point()> now;
  std::shared_ptr<HttpClient> transport;  // null: the process default
  ResolverLimits limits;
};

// fallback is the public JSON API root (one trailing "/" dropped; empty:
// only each registry's own API); logger and metrics may be null.
PublishTimeResolverPtr NewPublishTimeResolver(std::string fallback, const log::Logger* logger,
                                              std::shared_ptr<const firewall::Metrics> metrics,
                                              ResolverOptions options = {});

// The earliest upload time per release of a JSON API answer; an error when
// the body is not a JSON object.
Result<std::map<std::string, std::chrono::system_clock::time_point>> parseReleases(std::string body);

}  // namespace harbell::sentrel::pypi
