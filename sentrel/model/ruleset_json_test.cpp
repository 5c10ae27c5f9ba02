/*
 * Pins the exact JSON text of rulesets, rules, registry scopes and selectors, from a decoded YAML
 * ruleset and from values filled in by hand. Whole strings are compared, so a change in member
 * order, omission rules, escaping or number format fails the test.
 */
#include <gtest/gtest.h>

#include "sentrel/model/rule.h"

namespace harbell::sentrel::model {
namespace {

TEST(RulesetJSONTest, FieldOrderAndOmissions) {
  auto d = DecodeRulesetLenient(std::string(R"(
id: corp
title: Corporate
date: "2026-01-01"
description: <b>&</b>
virtual_registries: [{name: npm-internal}]
rules:
  - id: evil
    aliases: [evil-2]
    priority: 5
    match:
      - purl: pkg:npm/evil
      - type: oci
        namespace: library
        name: nginx
        version: vers:generic/>=1.0
        qualifiers: {tag: "1.*", arch: amd64}
    exclude: [{type: npm, name: evil, version: 1.0.0}]
    severity: 7.5
    malicious: true
    reason: known bad
    quarantine_days: 0
  - id: plain
    action: allow
    match: [{type: pypi, name: requests}]
)"));
  // Has to stop the test on failure, since the next statement dereferences d.
  ASSERT_TRUE(d) << d.error().message();
  // The qualifiers are given as tag, arch and come out sorted as arch, tag. The ruleset_id stays
  // empty because the rules were decoded but not compiled, quarantine_days keeps its explicit 0,
  // and the description's angle brackets and ampersand pass through unescaped.
  EXPECT_EQ(d->ruleset.ToJSON(),
            R"({"id":"corp","rules":[)"
            R"({"id":"evil","aliases":["evil-2"],"ruleset_id":"","priority":5,"match":[{"purl":"pkg:npm/evil"},)"
            R"({"type":"oci","namespace":"library","name":"nginx","version":"vers:generic/>=1.0","qualifiers":{"arch":"amd64","tag":"1.*"}}],)"
            R"("exclude":[{"type":"npm","name":"evil","version":"1.0.0"}],"severity":7.5,"malicious":true,"reason":"known bad",)"
            R"("quarantine_days":0,"disabled":false},)"
            R"({"id":"plain","ruleset_id":"","match":[{"type":"pypi","name":"requests"}],"action":"allow","disabled":false}],)"
            R"("title":"Corporate","date":"2026-01-01","description":"<b>&</b>","virtual_registries":[{"name":"npm-internal"}]})");

  // A compiled rule names its ruleset; whole severities print without a fraction.
  Rule r;
  r.ID = "x";
  r.RulesetID = "corp";
  r.RulesetSystemID = 12;
  r.SystemID = 7;
  r.Severity = 9.0;
  r.Disabled = true;
  EXPECT_EQ(r.ToJSON(), R"({"id":"x","system_id":7,"ruleset_id":"corp","ruleset_system_id":12,"severity":9,"disabled":true})");
  EXPECT_EQ(RegistryScope{"a\"b"}.ToJSON(), R"({"name":"a\"b"})");
  Selector empty;
  EXPECT_EQ(empty.ToJSON(), "{}");
}

}  // namespace
}  // namespace harbell::sentrel::model
