// A state notice to the service manager over the datagram socket that
// NOTIFY_SOCKET names ("READY=1", "STOPPING=1", "EXTEND_TIMEOUT_USEC=...").
// Written here rather than taken from libsystemd: that library and the
// compression and crypto libraries it loads kept 0.8 MB resident in every
// idle daemon for one datagram. Safe to call from several threads.
#pragma once

#include <string_view>

namespace harbell {

// As sd_notify(0, state): greater than zero once the notice was sent, zero
// when NOTIFY_SOCKET is unset or empty (no manager listens), a negative
// errno when the address is not an absolute path or an abstract name
// ("@name") or the notice could not be sent. NOTIFY_SOCKET stays set.
int notifyServiceManagerSocket(std::string_view state);

}  // namespace harbell
