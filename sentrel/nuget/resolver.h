// Publish times of NuGet versions looked up in a second registration service
// (the configured registration base) for registration leaves that carry no
// "published" date. What was learned is kept in memory per package id; an
// index is fresh for 2 minutes, a failed index or page is not asked again
// for 30 seconds, each request is bounded to 5 seconds and 64 MiB, what is
// kept is bounded by count and by bytes, one
// Prefetch reads at most one index and 8 pages, concurrent look-ups of one
// index or page are joined, and after repeated failures in a row the whole
// service is left alone for a while (a circuit breaker). No request carries
// anything of the client's: the look-ups are the firewall's own, and pages
// an index names are read only from the registration base's origin.
//
// Safe for concurrent use; the lock guarding the cache is never held during
// a network request or a version comparison.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/nuget/nuget.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::nuget {

struct ResolverLimits {
  std::chrono::milliseconds timeout{5000};
  std::chrono::seconds fresh{120};
  std::chrono::seconds retry{30};
  size_t maxIDs = 4096;
  // What the kept publish times may take in memory together, counted again
  // as pages merge into an entry (the oldest fetch goes first); a package
  // whose times alone are more is not kept.
  size_t maxBytes = size_t{64} << 20;
  size_t maxPages = 8;
  size_t maxBody = size_t{64} << 20;
  // Failed requests in a row that open the breaker; it stays open for
  // retry, then lets one request through to decide.
  int breakerThreshold = 5;
};

// What tests replace: the clock and the transport.
struct ResolverOptions {
  std::function<TimePoint()> now;
  std::shared_ptr<HttpClient> transport;  // null: the process default
  ResolverLimits limits;
};

// The resolver for the registration base (trailing "/" removed), or null
// when the base is empty or not a URL with a host (each logged). A null
// logger discards.
std::shared_ptr<PublishTimeResolver> NewPublishTimeResolver(std::string_view baseURL, const log::Logger* logger,
                                                            ResolverOptions options = {});

// What one registration document tells: publish times by normalised
// version (from 2000 on; leaves without a usable date are skipped) and, for
// an index, the pages it references by URL instead of inlining them.
struct RegistrationPage {
  std::string url, lower, upper;
};
struct RegistrationRead {
  std::map<std::string, TimePoint> versions;
  std::vector<RegistrationPage> pages;
};
Result<RegistrationRead> readRegistrationIndex(std::string body);
Result<RegistrationRead> readRegistrationPage(std::string body);

// The form versions are stored and looked up in: "1.0" and "1.0.0.0" are
// "1.0.0", build metadata is dropped, case is ignored.
std::string normalizeVersion(std::string_view version);

}  // namespace harbell::sentrel::nuget
