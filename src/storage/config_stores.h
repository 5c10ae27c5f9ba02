// The stores of brumel.storage as the storage manager reads them. Header
// only, so that the storage library itself stays free of the configuration
// record; the service and the configuration checks both use it.
#pragma once

#include <vector>

#include "src/config/brumel_config.h"
#include "src/storage/storage.h"

namespace harbell::storage {

inline std::vector<StoreConfig> StoreConfigsFrom(const std::vector<config::StoreConfig>& stores) {
  std::vector<StoreConfig> out;
  out.reserve(stores.size());
  for (const auto& s : stores) out.push_back({s.Name, s.Path, s.Size, s.Category, s.BookSize, s.BookPath});
  return out;
}

}  // namespace harbell::storage
