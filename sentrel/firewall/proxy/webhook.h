// The reload webhook: one outgoing request that tells whatever stands in
// front of the firewall that the rules it serves have changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http_client.h"

namespace harbell::sentrel::firewall {

// The header name in canonical form: each dash-separated word capitalised,
// the rest lower case ("cache-tags" becomes "Cache-Tags").
std::string canonicalHeaderKey(std::string_view name);

// The webhook's URL as logs show it: no query, no fragment, no password.
std::string webhookURLForLog(std::string_view url);

// The transport of every webhook; tests put a transport of their own in
// place (null restores the process's default client).
void setWebhookTransport(std::shared_ptr<HttpClient> transport);

}  // namespace harbell::sentrel::firewall
