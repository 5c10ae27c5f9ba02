#include "sentrel/firewall/handler/link_origins.h"

#include <algorithm>
#include <cctype>

namespace harbell::sentrel::firewall {

std::string LinkOrigin(std::string_view url) {
  auto u = http::parse_url(url);
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return {};
  std::string host = u->host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The engine compares origins as text: only a host it writes the same way
  // is named.
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos) return {};
  const std::string port = u->port_or_default();
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return {};
  return u->scheme + "://" + host + ":" + port;
}

LinkOrigins::LinkOrigins(std::string_view remoteURL) : remote_(LinkOrigin(remoteURL)) {}

void LinkOrigins::Add(std::string_view link) {
  if (!seen_.empty() && link.starts_with(seen_)) return;
  std::string origin = LinkOrigin(link);
  if (origin.empty()) return;
  // Up to the first "/", "?" or "#" after the first "://": the parse takes
  // its scheme and authority from that text alone.
  const size_t scheme = link.find("://");
  const size_t end = scheme == std::string_view::npos ? scheme : link.find_first_of("/?#", scheme + 3);
  seen_ = end == std::string_view::npos ? std::string() : std::string(link.substr(0, end + 1));
  if (origin == remote_) return;
  if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return;
  if (origins_.size() >= kMaxLinkOrigins) return;
  origins_.push_back(std::move(origin));
}

void LinkOrigins::Write(http::Headers& headers) const {
  if (origins_.empty()) {
    headers.del(kLinkOriginsHeader);
    return;
  }
  std::string joined;
  for (const auto& o : origins_) {
    if (!joined.empty()) joined += ' ';
    joined += o;
  }
  headers.set(kLinkOriginsHeader, joined);
}

}  // namespace harbell::sentrel::firewall
