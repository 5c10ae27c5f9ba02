// The marketplace look-up behind the quarantine fallback: asks the upstream
// gallery's extension query for an extension's complete version list and
// keeps each answer for five minutes (at most 512 extensions and 32 MiB
// together, the oldest answer going first). One fetch per
// extension runs at a time however many answers need it; each is bounded to
// 5 seconds and its answer to 64 MiB; after repeated failures in a row the
// gallery is left alone for a while (a circuit breaker). No request carries
// anything of the client's: the look-ups are the firewall's own.
//
// Safe for concurrent use; the lock over the cache is never held during a
// fetch or a wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/vscode/vscode.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::vscode {

struct ResolverLimits {
  std::chrono::milliseconds timeout{5000};
  std::chrono::seconds fresh{300};
  size_t maxEntries = 512;
  // What the kept version lists may take in memory together; one larger
  // than this is answered but not kept.
  size_t maxBytes = size_t{32} << 20;
  size_t maxBody = size_t{64} << 20;
  // Failed fetches in a row that open the breaker; it stays open for
  // cooldown, then lets one fetch through to decide.
  int breakerThreshold = 5;
  std::chrono::seconds cooldown{30};
};

// What tests replace: the clock and the transport.
struct ResolverOptions {
  std::function<TimePoint()> now;
  std::shared_ptr<HttpClient> transport;  // null: the process default
  ResolverLimits limits;
};

// A resolver with empty tables. A null logger discards.
std::shared_ptr<VersionResolver> NewVersionResolver(const log::Logger* logger, ResolverOptions options = {});

// The body of the extension query that asks for every version of one
// extension.
std::string versionQueryBody(std::string_view publisher, std::string_view name);

}  // namespace harbell::sentrel::vscode
