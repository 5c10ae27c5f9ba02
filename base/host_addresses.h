// The names and addresses under which this host's own listeners can be
// reached from outside the loopback range: a link that names one of them
// leads back into this host, like one to 127.0.0.1 does.
#pragma once

#include <string>
#include <vector>

namespace harbell {

// Every address of this host's network interfaces (as getifaddrs lists them
// when called: IPv4 dotted, IPv6 in its short text form without brackets or
// zone) and the host's name, lower case, sorted, each once. Empty when
// neither can be read. Safe to call from several threads.
std::vector<std::string> hostAddresses();

}  // namespace harbell
