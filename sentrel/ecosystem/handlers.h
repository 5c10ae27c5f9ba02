// The handler table: every ecosystem handler the firewall serves, keyed by
// its package type (the normalised FW-Package-Type value, aliases already
// mapped). The service builds it once and hands it to the firewall.
//
// Adding an ecosystem: one include and one line in handlers.cpp, and one
// target_link_libraries line for its library in this folder's CMakeLists.
// Link harbell_ecosystem_handlers to use the table.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "sentrel/firewall/handler/transformer.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {
struct FirewallConfig;
struct Metrics;
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::ecosystem {

using HandlerTable = std::map<std::string, firewall::TransformerPtr>;

// A fresh table of the ready handler values (handlers without resolvers;
// the service installs those afterwards).
HandlerTable DefaultHandlers();

// Gives the table's handlers their publish-time resolvers (Go, Maven, PyPI,
// NuGet, Terraform) and the VS Code marketplace look-up, configured from
// cfg. They count into the firewall's instruments, so a program calls this
// once the firewall exists and before it serves anything. A handler the
// table does not hold, or one of another type, is left as it is. logger
// must outlive the handlers.
void InstallResolvers(const HandlerTable& handlers, const firewall::FirewallConfig& cfg, const log::Logger* logger,
                      const std::shared_ptr<const firewall::Metrics>& metrics);

}  // namespace harbell::sentrel::ecosystem
