// A policy made from ruleset texts, for the benchmarks and fuzz targets (the
// unit tests' helpers pull in gtest): the default policy -- normal mode,
// "allow", severity thresholds 9 and 4 -- over every ruleset given, in order.
// A text that does not load or a policy that does not build ends the
// process: the fixture itself is wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

inline PolicyPtr FixturePolicy(const std::vector<std::string>& rulesets, int64_t defaultQuarantineDays = 0) {
  RulesetStore store(log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));
  for (size_t i = 0; i < rulesets.size(); ++i) {
    auto st = store.AddText("rs-" + std::to_string(i) + ".yaml", rulesets[i]);
    if (!st) {
      std::fprintf(stderr, "fixture ruleset %zu: %s\n", i, st.error().message().c_str());
      std::abort();
    }
  }
  model::Policy def;
  def.ID = "p";
  def.Mode = "normal";
  def.DefaultAction = "allow";
  def.DefaultQuarantineDays = defaultQuarantineDays;
  def.SeverityDenyThreshold = 9;
  def.SeverityAllowThreshold = 4;
  def.Rulesets = store.Refs();
  auto built = store.Build(def);
  if (!built) {
    std::fprintf(stderr, "fixture policy: %s\n", built.error().message().c_str());
    std::abort();
  }
  return *built;
}

}  // namespace harbell::sentrel::firewall
