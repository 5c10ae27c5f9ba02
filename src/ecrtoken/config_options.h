// What the token files need of the configuration record.
#pragma once

#include "src/config/config.h"
#include "src/ecrtoken/ecrtoken.h"

namespace harbell::ecrtoken {

TokenConfig TokenConfigFrom(const config::Config& cfg);

}  // namespace harbell::ecrtoken
