/*
 * Copies the discovery settings, tags and listener ports out of the configuration record.
 */
#include "src/discovery/config_options.h"

namespace harbell::discovery {

Options OptionsFromConfig(const config::Config& cfg) {
  Options o;
  o.enabled = cfg.Cluster.IsDiscoveryConfigured();
  if (const auto& aws = cfg.Cluster.GetAwsData()) {
    for (const auto& t : aws->Tags) o.tags.push_back({t.Key, t.Values});
  }
  o.interval = config::DiscoveryInterval(cfg.Cluster.GetAwsData());
  // Only the first listener counts; without one the port stays unset, which clusterEndpoint treats
  // like 0.
  if (!cfg.Brumel.HTTP.empty()) o.first_http_port = static_cast<int>(cfg.Brumel.HTTP.front().Port);
  if (!cfg.Brumel.HTTPS.empty()) o.first_https_port = static_cast<int>(cfg.Brumel.HTTPS.front().Port);
  return o;
}

}  // namespace harbell::discovery
