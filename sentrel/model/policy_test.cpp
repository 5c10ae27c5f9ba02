#include "sentrel/model/policy.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::model {
namespace {

Policy good() {
  Policy p;
  p.ID = "default";
  p.Mode = "normal";
  p.DefaultAction = "allow";
  return p;
}

TEST(PolicyTest, Validate) {
  EXPECT_EQ(Validate(nullptr)->Error(), "policy is nil");
  EXPECT_FALSE(Validate(&static_cast<const Policy&>(good())));
  struct Case {
    void (*edit)(Policy&);
    const char* want;
  };
  const Case cases[] = {
      {[](Policy& p) { p.ID = ""; }, "id: required, unless system_id is set"},
      {[](Policy& p) { p.Mode = "Normal"; }, "policy \"default\": mode: \"Normal\" is not normal, hide or report"},
      {[](Policy& p) { p.Mode = ""; }, "policy \"default\": mode: \"\" is not normal, hide or report"},
      {[](Policy& p) { p.DefaultAction = "Deny"; }, "policy \"default\": default_action: \"Deny\" is not allow, hide or deny"},
      {[](Policy& p) { p.DefaultQuarantineDays = -2; }, "policy \"default\": default_quarantine_days: -2 is negative"},
      {[](Policy& p) { p.Rulesets = {{"a", 0}, {}}; }, "policy \"default\": rulesets[1].id: required, unless system_id is set"},
      {[](Policy& p) { p.Rulesets = {{"", 3}, {"a", 0}, {"", 3}}; }, "policy \"default\": rulesets[2].system_id: 3 is already attached"},
      {[](Policy& p) { p.Rulesets = {{"a", 0}, {"a", 0}}; }, "policy \"default\": rulesets[1].id: \"a\" is already attached"},
      {[](Policy& p) { p.DisabledRules = {{{}, "r", 0}}; }, "policy \"default\": disabled_rules[0].ruleset.id: required, unless system_id is set"},
      {[](Policy& p) { p.DisabledRules = {{{"rs", 0}, "", 0}}; }, "policy \"default\": disabled_rules[0].id: required, unless system_id is set"},
  };
  for (const auto& c : cases) {
    Policy p = good();
    c.edit(p);
    auto e = Validate(&p);
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e->Error(), c.want);
    EXPECT_TRUE(is(e->AsError(), ErrValidate));
  }
  // A system id alone identifies the policy; its errors carry no policy id.
  Policy s = good();
  s.ID = "";
  s.SystemID = 7;
  EXPECT_FALSE(Validate(&s));
  s.Mode = "x";
  EXPECT_EQ(Validate(&s)->PolicyID, "");
  // A reference by id and one by system id never collide.
  Policy mixed = good();
  mixed.Rulesets = {{"a", 0}, {"a", 9}};
  EXPECT_FALSE(Validate(&mixed));
}

TEST(PolicyTest, Keys) {
  EXPECT_EQ(KeyOf("a", 0).ID(), "a");
  EXPECT_EQ(KeyOf("a", 5).ID(), "");
  EXPECT_EQ(KeyOf("a", 5).SystemID(), 5);
  EXPECT_TRUE(KeyOf("", 0).IsZero());
  EXPECT_EQ(KeyOf("x", 5), KeyOf("y", 5));
  RuleRef r{{"rs", 0}, "rule", 0};
  EXPECT_EQ(r.Key(), KeyOf("rule", 0));
}

TEST(PolicyTest, JSON) {
  Policy p = good();
  p.SeverityDenyThreshold = 7;
  p.SeverityAllowThreshold = 2.5;
  EXPECT_EQ(p.ToJSON(),
            R"({"id":"default","mode":"normal","default_action":"allow","default_quarantine_days":0,)"
            R"("severity_deny_threshold":7,"severity_allow_threshold":2.5,"rulesets":[]})");
  p.SystemID = 3;
  p.TenantID = "t";
  p.Rulesets = {{"a", 0}};
  p.DisabledRules = {{{"", 4}, "r", 0}};
  EXPECT_EQ(p.ToJSON(),
            R"({"id":"default","system_id":3,"tenant_id":"t","mode":"normal","default_action":"allow",)"
            R"("default_quarantine_days":0,"severity_deny_threshold":7,"severity_allow_threshold":2.5,)"
            R"("rulesets":[{"id":"a"}],"disabled_rules":[{"ruleset":{"system_id":4},"id":"r"}]})");
}

TEST(ValidationErrorTest, TextForm) {
  ValidationError e = newError(kInvalid, "", "bad");
  EXPECT_EQ(e.Error(), "bad");
  e.wrap(Error("cause"));
  EXPECT_EQ(e.Error(), "bad: cause");
  auto as = e.AsError();
  EXPECT_TRUE(is(as, ErrValidate));
  ASSERT_NE(as.cause(), nullptr);
  EXPECT_EQ(as.cause()->message(), "cause");
  e.Field = "version";
  e.at("match[0]");
  EXPECT_EQ(e.Field, "match[0].version");
  e.RulesetID = "rs";
  e.RuleID = "r";
  e.PolicyID = "p";
  EXPECT_EQ(e.Error(), "policy \"p\": ruleset \"rs\": rule \"r\": match[0].version: bad: cause");
}

}  // namespace
}  // namespace harbell::sentrel::model
