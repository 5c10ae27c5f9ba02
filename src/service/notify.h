// Notices to the service manager over NOTIFY_SOCKET ("READY=1",
// "STOPPING=1", "EXTEND_TIMEOUT_USEC=..."). Without a service manager they go
// nowhere; a failure to notify never matters to the caller. Thread-safe.
#pragma once

#include <string>

namespace harbell::service {

// Sends one notice; false when it could not be sent (or there is no socket).
bool notifyServiceManager(const std::string& state);

}  // namespace harbell::service
