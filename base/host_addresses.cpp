/*
 * Collects the interface addresses and the host name into one lower-case, sorted list without
 * duplicates; a source that cannot be read simply adds nothing.
 */
#include "base/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace harbell {

std::vector<std::string> hostAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface entry may carry no address at all.
      if (a->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = nullptr;
      if (a->ifa_addr->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(a->ifa_addr->sa_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    freeifaddrs(list);
  }
  char name[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps the name terminated even when it is
  // cut short.
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') out.emplace_back(name);
  for (std::string& s : out) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring duplicates, so lower-casing and sorting have to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace harbell
