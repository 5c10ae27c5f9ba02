// Shared helpers of the decision tests: rulesets from YAML text and policies
// built from them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sentrel/firewall/policy.h"
#include "sentrel/firewall/ruleset_store.h"
#include "sentrel/model/target.h"

namespace harbell::sentrel::firewall::testing {

inline log::Logger quietLogger() { return log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kError)); }

struct PolicyOptions {
  std::string defaultAction = "allow";
  double deny = 9;
  double allow = 4;
  std::string mode = "normal";
  int64_t quarantineDays = 0;
  std::vector<model::RuleRef> disabled;
};

// A policy attaching every given ruleset in order.
inline PolicyPtr policyOf(const std::vector<std::string>& yamls, const PolicyOptions& o = {}) {
  RulesetStore store(quietLogger());
  for (size_t i = 0; i < yamls.size(); ++i) {
    auto st = store.AddText("rs" + std::to_string(i) + ".yaml", yamls[i]);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    if (!st) return nullptr;
  }
  model::Policy def;
  def.ID = "p";
  def.Mode = o.mode;
  def.DefaultAction = o.defaultAction;
  def.DefaultQuarantineDays = o.quarantineDays;
  def.SeverityDenyThreshold = o.deny;
  def.SeverityAllowThreshold = o.allow;
  def.Rulesets = store.Refs();
  def.DisabledRules = o.disabled;
  auto p = store.Build(def);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

inline model::Target target(const std::string& purl, const std::string& registry = "") {
  auto t = model::NewTargetFromPURL(purl, registry);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : model::Target{};
}

}  // namespace harbell::sentrel::firewall::testing
