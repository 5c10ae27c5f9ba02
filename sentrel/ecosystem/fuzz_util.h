// What the fuzz targets of the ecosystem handlers share: a logger that
// writes nowhere and a request context for one listing rewrite.
#pragma once

#include <memory>

#include "base/log.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/handler/request_context.h"

namespace harbell::sentrel::ecosystem::fuzzing {

// Formats what reaches it at error level, and keeps none of it.
inline log::Logger quietLogger() {
  return log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
}

// A context for one listing rewrite in registry "reg" under policy; the
// target sets what its handler reads beyond that.
inline firewall::FirewallRequestContext requestContext(const firewall::PolicyPtr& policy = firewall::allowAll()) {
  firewall::FirewallRequestContext ctx;
  ctx.Logger = quietLogger();
  ctx.Evaluation = firewall::Evaluation::New(policy, "listing", "reg");
  return ctx;
}

}  // namespace harbell::sentrel::ecosystem::fuzzing
