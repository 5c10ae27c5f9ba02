// The handler table: every ecosystem handler the firewall serves, keyed by
// its package type (the normalised FW-Package-Type value, aliases already
// mapped). The service builds it once and hands it to the firewall.
//
// Adding an ecosystem: one include and one line in handlers.cpp, and one
// target_link_libraries line for its library in this folder's CMakeLists.
// Link harbell_ecosystem_handlers to use the table.
#pragma once

#include <map>
#include <string>

#include "sentrel/firewall/transformer.h"

namespace harbell::sentrel::ecosystem {

using HandlerTable = std::map<std::string, firewall::TransformerPtr>;

// A fresh table of the ready handler values (handlers without resolvers;
// the service installs those afterwards).
HandlerTable DefaultHandlers();

}  // namespace harbell::sentrel::ecosystem
