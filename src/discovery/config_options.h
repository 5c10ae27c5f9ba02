// Discovery's options from the configuration record.
#pragma once

#include "src/config/config.h"
#include "src/discovery/discovery.h"

namespace harbell::discovery {

// cluster.discovery and the first HTTP and HTTPS listeners of cfg.
Options OptionsFromConfig(const config::Config& cfg);

}  // namespace harbell::discovery
