// The health probe behind the -healthcheck switch: one GET of a listener's
// /healthz, for a container's health check. Thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace harbell::service {

// Asks url once (no proxy, server certificate not verified, at most 10
// redirects, 4 seconds in all). Success only on a final status 200;
// otherwise "client.Get: ..." for a transport failure or
// "<url> answered <code> <reason>".
Status checkHealth(const std::string& url);

}  // namespace harbell::service
