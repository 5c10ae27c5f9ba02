// The admin API: "/api/eval", "/api/rulesets/{rsid}/rules/{id}",
// "/api/mode" and "/api/update", methods of firewallProxy (firewall_proxy.h)
// defined in admin_api.cpp, with the helpers of admin_access.h.
#pragma once

#include "sentrel/firewall/config/admin_access.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
