/*
 * Builds a policy's digest from one text in a fixed order: settings, then ruleset checksums, then
 * the overrides that apply. Beside it stand the shared pass-through policy and the helpers for
 * policy keys.
 */
#include "sentrel/firewall/core/policy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_set>

#include "sentrel/firewall/core/compiled_ruleset.h"
#include "base/format.h"

namespace harbell::sentrel::firewall {

std::string Policy::Fingerprint() const {
  std::string text = fmt::format("{} {} {} {} {} {} {}\n", quote(ID), SystemID, quote(Mode), DefaultQuarantineDays,
                                 quote(Engine.DefaultRule() ? Engine.DefaultRule()->Action : std::string()),
                                 format_g(Engine.denyThreshold()), format_g(Engine.allowThreshold()));
  std::unordered_set<model::Key> attachedKeys;
  for (const auto& rs : Engine.attached()) {
    // Appended in attachment order, so swapping two rulesets with different checksums changes the
    // digest.
    text.append(reinterpret_cast<const char*>(rs->checksum.data()), rs->checksum.size());
    attachedKeys.insert(rs->Key());
  }
  if (const auto& ov = Engine.overrides()) {
    std::vector<std::pair<ruleKey, bool>> entries;
    for (const auto& [k, v] : *ov) {
      // An override for a ruleset not attached here can't affect a decision, so toggling it leaves
      // the digest as it was.
      if (attachedKeys.count(k.ruleset) > 0) entries.emplace_back(k, v);
    }
    // Sorted so that the map's iteration order can't reach the digest.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return compareRuleKeys(a.first, b.first) < 0; });
    for (const auto& [k, v] : entries) {
      text += fmt::format("{} {} {} {} {}\n", k.ruleset.SystemID(), quote(k.ruleset.ID()), k.rule.SystemID(),
                          quote(k.rule.ID()), v ? "true" : "false");
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), sum, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xaf becomes "af", and 32 bytes give 64 characters.
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

const PolicyPtr& allowAll() {
  static const PolicyPtr p = [] {
    auto pol = std::make_shared<Policy>();
    pol->Mode = "report";
    pol->Engine = RuleEngine({}, makeDefaultRule("allow", ""), 0, 0, nullptr);
    return PolicyPtr(std::move(pol));
  }();
  return p;
}

const model::Key& defaultPolicyKey() {
  static const model::Key k = model::KeyOf("default", 0);
  return k;
}

std::string keyString(const model::Key& k) {
  // Zero means unset: system id 42 prints as 42, while defaultPolicyKey() prints its quoted id.
  if (k.SystemID() != 0) return std::to_string(k.SystemID());
  return quote(k.ID());
}

}  // namespace harbell::sentrel::firewall
