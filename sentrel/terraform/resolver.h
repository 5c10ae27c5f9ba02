// Publish times of Terraform provider versions, read from a registry's
// version 2 provider document for the listings and mirror indexes that carry
// none. What was learned is kept in memory per provider (at most 4,096
// providers and 64 MiB together, the oldest fetch going first),
// fresh for two minutes after a success and thirty seconds after a failure
// (so that an unreachable registry is asked at most twice a minute per
// provider), and one fetch per provider runs at a time however many requests
// ask. The registry is asked without any of the clients' credentials. Safe
// for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/terraform/terraform.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::terraform {

// The public registry the setting defaults to.
inline constexpr std::string_view kDefaultRegistryURL = "https://registry.terraform.io";

struct ResolverLimits {
  size_t maxEntries = 4096;
  // What the kept publish times may take in memory together; a provider
  // whose times alone are more is not kept.
  size_t maxBytes = size_t{64} << 20;
  std::chrono::seconds fresh{120};
  std::chrono::seconds failureMemory{30};
  std::chrono::milliseconds timeout{5000};
  size_t maxBody = size_t{16} << 20;
};

// What tests replace: the clock and the transport.
struct ResolverOptions {
  std::function<TimePoint()> now;
  std::shared_ptr<HttpClient> transport;  // null: the process default
  ResolverLimits limits;
};

// The resolver of baseURL's version 2 API (trailing "/" removed), or null
// when baseURL is empty, not an http(s) URL or has no host. logger and
// metrics may be null.
std::shared_ptr<PublishTimeResolver> NewPublishTimeResolver(std::string baseURL, const log::Logger* logger,
                                                            std::shared_ptr<const firewall::Metrics> metrics,
                                                            ResolverOptions options = {});

// The publish time of every "provider-versions" element of a provider
// document; an error when the body is not a JSON object.
Result<std::map<std::string, TimePoint>> parseProviderVersions(std::string body);

}  // namespace harbell::sentrel::terraform
