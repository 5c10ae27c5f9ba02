// The origins of the links to other hosts that a passed document keeps, as
// a handler names them to the cache engine. The engine moves such links into
// its redirect form by a text substitution that never sees their hosts, and
// it follows a redirect link only to an origin it can vouch for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/message.h"

namespace harbell::sentrel::firewall {

// Integrated, the response header that names those origins, space-separated,
// each "scheme://host:port" in lower case with the port written out. Only
// the firewall sets it: a copy the upstream sent is dropped before any
// handler runs.
inline constexpr std::string_view kLinkOriginsHeader = "FW-Link-Origins";

// The most origins named for one document: a page that links to more hosts
// than this has the others' links refused when they are followed.
inline constexpr std::size_t kMaxLinkOrigins = 16;

// Collects the origins of one document's kept links. Not thread-safe.
class LinkOrigins {
 public:
  // Links to the remote's own origin need no naming: the engine reaches its
  // remotes anyway.
  explicit LinkOrigins(std::string_view remoteURL);

  // Names the origin of an absolute http or https link. A link in another
  // form, with a host that is not plain letters, digits, dots and dashes
  // (an address in brackets, an escape), or past the bound is not named.
  void Add(std::string_view link);

  // Sets kLinkOriginsHeader to the named origins, or removes it when there
  // are none.
  void Write(http::Headers& headers) const;

  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::string remote_;
  std::vector<std::string> origins_;
  // The last link's text up to the end of its authority when it had an
  // origin: a document links most of its files through one origin, and a
  // link that begins with the same text has that origin or none, so it
  // names nothing new.
  std::string seen_;
};

// "scheme://host:port" of an absolute http or https URL in the form above;
// empty when it has none.
std::string LinkOrigin(std::string_view url);

}  // namespace harbell::sentrel::firewall
