// The storage block of the firewall configuration: where the remote ruleset
// caches live and the budget declared for them.
#pragma once

#include <string>
#include <string_view>

#include "base/yamlcfg/fields.h"

namespace harbell::sentrel::storage {

struct Config {
  static constexpr std::string_view kYamlType = "storage.Config";

  std::string Path;
  std::string Size;  // e.g. "10G"; K, M, G, T in powers of 1024

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Path, Key("path").omitempty().usage("Storage path for ruleset caches (overrides work_dir for caches when set)"));
    v(Size, Key("size").omitempty().usage("Declared storage size (e.g. '10G'). Start fails when the first ruleset sync leaves more on disk; later syncs stop growing the caches once it is reached."));
  }

  bool operator==(const Config&) const = default;
};

}  // namespace harbell::sentrel::storage
