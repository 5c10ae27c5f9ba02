// The request context the fuzz targets rewrite pages under: a policy that
// denies, hides and quarantines some versions of every project named "a"
// to "c", without any file or network access.
#pragma once

#include <memory>
#include <string>

#include "sentrel/ecosystem/fuzz_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/pypi/pypi.h"

namespace harbell::sentrel::pypi::fuzzing {

inline firewall::PolicyPtr fuzzPolicy() {
  static const firewall::PolicyPtr p = firewall::FixturePolicy({R"(id: rs
rules:
  - {id: d, priority: 5, action: deny, match: [{purl: "pkg:pypi/a@1.0"}]}
  - {id: h, priority: 5, action: hide, reason: "x\"<y>&", match: [{purl: "pkg:pypi/b"}]}
  - {id: q, priority: 5, action: allow, quarantine_days: 30000, match: [{purl: "pkg:pypi/c"}]}
)"});
  return p;
}

inline firewall::FirewallRequestContext context(const jsoncodec::Codec& codec,
                                                firewall::PolicyPtr policy = fuzzPolicy()) {
  auto ctx = ecosystem::fuzzing::requestContext(policy);
  ctx.JSONCodec = &codec;
  ctx.RegistryName = "reg";
  ctx.BaseURL = "http://fw.local:8080";
  ctx.RemoteURL = "https://upstream.example";
  return ctx;
}

}  // namespace harbell::sentrel::pypi::fuzzing
