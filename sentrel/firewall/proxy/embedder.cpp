/*
 * Turns the full state handed in by the embedding program into the set of policies that serve, and
 * checks callers against that set. apply filters out bad and repeated entries, then under policyMu
 * updates the held rulesets, builds every policy through buildRevision and buildTenantPolicy, and
 * publishes the new map in one go. A revision that cannot be built falls back to the last good
 * one, so a bad update need not stop a policy that serves. authorizeCaller looks up the caller's
 * policy in what was published, compares tenants and answers the request itself when it refuses.
 */
#include "sentrel/firewall/proxy/embedder.h"

#include <algorithm>

#include "sentrel/firewall/core/ruleset_store.h"
#include "base/format.h"

namespace harbell::sentrel::firewall {

const ErrorKind ErrUnauthorized{"unauthorized"};
const ErrorKind ErrForeignRuleset{"ruleset belongs to another tenant"};
const ErrorKind ErrRulesetMissing{"ruleset not loaded"};
const ErrorKind ErrDuplicateKey{"key given twice"};

namespace {

// Marks an UnauthorizedError, whose message carries its reason.
const ErrorKind errUnauthorizedReason{"unauthorized reason"};
constexpr std::string_view kUnauthorizedPrefix = "unauthorized: ";

// Both errors in one, their messages on separate lines; the first stays
// recognisable by kind.
Error joinErrors(const Error& first, const Error& second) {
  return Error(first.message() + "\n" + second.message(), first);
}

// Keeps every error for a key instead of the last one: apply files all unusable rulesets under the
// empty key, and their messages gather there line by line.
void recordError(std::map<model::Key, Error>& into, const model::Key& key, Error err) {
  auto it = into.find(key);
  if (it == into.end())
    into.emplace(key, std::move(err));
  else
    it->second = joinErrors(it->second, err);
}

// Values are compared as pointers, not by content, so a ruleset compiled again counts as a change.
// Equal sizes plus every key of one found in the other make the key sets equal.
bool sameIndex(const std::unordered_map<model::Key, CompiledRulesetPtr>& a,
               const std::unordered_map<model::Key, CompiledRulesetPtr>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

bool sameTenants(const std::unordered_map<model::Key, std::string>& a,
                 const std::unordered_map<model::Key, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

// Two marks in one error: ErrUnauthorized underneath, which authorizeCaller tests for, and the
// private kind on the outside, by which unauthorizedReason finds the message to take the reason
// from.
Error UnauthorizedError(std::string_view reason) {
  return Error(std::string(kUnauthorizedPrefix) + std::string(reason), Error(ErrUnauthorized))
      .with_kind(errUnauthorizedReason);
}

// Walks from the error down its causes, so a reason is found even after wrapping. "unauthorized:
// unknown_token" loses its 14-character prefix and gives "unknown_token"; an error without a
// marked link gives an empty string.
std::string unauthorizedReason(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &errUnauthorizedReason) return e->message().substr(kUnauthorizedPrefix.size());
  }
  return "";
}

Result<std::shared_ptr<const CompiledRuleset>> CompileRuleset(const model::Ruleset& rs) {
  auto sum = checksumOf(rs);
  if (!sum) return fail(sum.error());
  auto compiled = compileRuleset(rs, *sum);
  if (!compiled) return fail(compiled.error());
  return std::make_shared<const CompiledRuleset>(std::move(*compiled));
}

// Refuses every policy whose key occurs more than once, so the order of the list never picks a
// winner: keys A, B, A give only B, with A refused. Counting needs its own pass, because the first
// A cannot be known as repeated when it is met.
std::vector<model::Policy> uniquePolicies(const std::vector<model::Policy>& policies,
                                          std::map<model::Key, Error>& refusedPolicies) {
  std::map<model::Key, int> count;
  for (const auto& p : policies) ++count[p.Key()];
  std::vector<model::Policy> out;
  for (const auto& p : policies) {
    if (count[p.Key()] > 1) {
      refusedPolicies.insert_or_assign(p.Key(), Error(ErrDuplicateKey));
      continue;
    }
    out.push_back(p);  // a copy, with its own ruleset and disabled-rule lists
  }
  return out;
}

// Picks the ruleset for each reference, then builds the policy from those alone. Without a
// fallback, a ruleset held for another tenant is an error; with one, the ruleset attached to the
// serving policy stands in when the held one is foreign or gone.
Result<PolicyPtr> buildTenantPolicy(const heldRulesets& held, const model::Policy& policy,
                                    const std::vector<CompiledRulesetPtr>* fallback) {
  // Refused before anything else, so a tenant's policy cannot take the place of the configured
  // one.
  if (policy.Key() == defaultPolicyKey())
    return fail(errorf("the key {} belongs to the configured policy", quote(defaultPolicyKey().ID())));
  std::unordered_map<model::Key, CompiledRulesetPtr> taken;
  for (const auto& ref : policy.Rulesets) {
    model::Key key = ref.Key();
    auto fromFallback = [&]() -> CompiledRulesetPtr {
      if (fallback == nullptr) return nullptr;
      for (const auto& c : *fallback)
        if (c && c->Key() == key) return c;
      return nullptr;
    };
    CompiledRulesetPtr found;
    auto it = held.index.find(key);
    if (it != held.index.end()) {
      // No recorded owner means that any tenant may use the ruleset; apply leaves the entry out
      // when the tenant is empty.
      auto owner = held.tenants.find(key);
      if (owner == held.tenants.end() || owner->second == policy.TenantID) {
        found = it->second;
      } else if (fallback == nullptr) {
        return fail(wrapf(Error(ErrForeignRuleset), "ruleset {}", keyString(key)));
      } else {
        found = fromFallback();
      }
    } else {
      found = fromFallback();
    }
    // One unresolved reference refuses the whole policy, so it never serves with part of its
    // rulesets.
    if (!found) return fail(wrapf(Error(ErrRulesetMissing), "ruleset {}", keyString(key)));
    taken[key] = std::move(found);
  }
  return buildPolicy(
      policy,
      [&taken](const model::Key& k) -> CompiledRulesetPtr {
        auto it = taken.find(k);
        return it == taken.end() ? nullptr : it->second;
      },
      nullptr);
}

// Three outcomes: the new revision serves; the last good one serves or the running policy stays,
// with the error set; or there is nothing to serve and only the error. An error therefore does not
// mean that the key has stopped serving.
revisionResult buildRevision(const heldRulesets& held, const model::Policy& revision, const model::Policy* lastGood,
                             const PolicyPtr& serving) {
  revisionResult out;
  auto built = buildTenantPolicy(held, revision, nullptr);
  if (built) {
    out.serve = *built;
    out.good = revision;
    return out;
  }
  Error err = built.error();
  // The last good revision counts only for the same tenant. If a key has passed to another tenant,
  // the former tenant's policy must not go on serving under it.
  if (lastGood != nullptr && lastGood->TenantID == revision.TenantID) {
    const std::vector<CompiledRulesetPtr>* attached = serving ? &serving->Engine.attached() : nullptr;
    auto rebuilt = buildTenantPolicy(held, *lastGood, attached);
    // Set before the outcome of the rebuild is looked at, so the last good revision is still there
    // for the next apply even if it could not be built this time.
    out.good = *lastGood;
    if (rebuilt) {
      out.serve = *rebuilt;
      out.err = err;
    } else {
      // May be null when nothing served under this key, in which case apply leaves the key out of
      // the new map.
      out.serve = serving;
      out.err = joinErrors(err, wrap(rebuilt.error(), "last good revision"));
    }
    return out;
  }
  out.err = err;
  return out;
}

void reportRefused(firewallProxy& proxy, const std::map<model::Key, Error>& rulesets,
                   const std::map<model::Key, Error>& policies) {
  if (proxy.metrics && proxy.metrics->Refused) {
    proxy.metrics->Refused->record(static_cast<int64_t>(rulesets.size()), {{"kind", "ruleset"}});
    proxy.metrics->Refused->record(static_cast<int64_t>(policies.size()), {{"kind", "policy"}});
  }
  std::vector<std::string> labels;
  for (const auto& [k, e] : rulesets) labels.push_back("ruleset " + keyString(k));
  for (const auto& [k, e] : policies) labels.push_back("policy " + keyString(k));
  std::sort(labels.begin(), labels.end());
  // Logs only when the set of refused keys changes, so applying the same bad state again stays
  // quiet, as does a new error for a key already refused. The metrics above are recorded on each
  // call, zeros included.
  if (labels == proxy.refusedKeys) return;
  proxy.refusedKeys = labels;
  if (labels.empty())
    proxy.logger.info("all rulesets and policies serve again");
  else
    proxy.logger.warn("apply refused rulesets or policies", {{"refused", labels}});
}

// The state is taken as complete, not as a change to the last one: a policy missing from it drops
// out of both the serving map and the last good revisions.
Refused apply(firewallProxy& proxy, const State& state) {
  Refused out;
  std::map<model::Key, int> count;
  // Only valid rulesets are counted, because the others have no key to read.
  for (const auto& sr : state.Rulesets)
    if (sr.Ruleset && sr.Ruleset->valid()) ++count[sr.Ruleset->Key()];

  heldRulesets next;
  for (size_t i = 0; i < state.Rulesets.size(); ++i) {
    const StateRuleset& sr = state.Rulesets[i];
    if (!sr.Ruleset || !sr.Ruleset->valid()) {
      recordError(out.Rulesets, model::Key(),
                  errorf("ruleset {} of tenant {} is nil or not from CompileRuleset", i, quote(sr.Tenant)));
      continue;
    }
    model::Key key = sr.Ruleset->Key();
    // Every copy is refused, not just the later ones, as with policies.
    if (count[key] > 1) {
      out.Rulesets.insert_or_assign(key, Error(ErrDuplicateKey));
      continue;
    }
    next.index[key] = sr.Ruleset->get();
    if (!sr.Tenant.empty()) next.tenants[key] = sr.Tenant;
  }

  std::vector<model::Policy> policies = uniquePolicies(state.Policies, out.Policies);

  // The filtering above works on locals and needs no lock. From here to the return the lock is
  // held, so two calls cannot mix their reading of the current map with each other's publishing.
  std::lock_guard lock(proxy.policyMu);
  if (!sameIndex(next.index, proxy.rulesets.index) || !sameTenants(next.tenants, proxy.rulesets.tenants)) {
    proxy.rulesets = std::move(next);
    proxy.recordRulesetsLocked();
  }

  auto current = proxy.policies.servingMap();
  auto serving = std::make_shared<PolicyMap>();
  std::map<model::Key, model::Policy> good;
  for (const auto& p : policies) {
    model::Key key = p.Key();
    // Points into proxy.policies.good, so that map must stay untouched until the loop is done; the
    // new revisions are gathered in a separate map and moved in afterwards.
    const model::Policy* lastGood = nullptr;
    if (auto it = proxy.policies.good.find(key); it != proxy.policies.good.end()) lastGood = &it->second;
    PolicyPtr now;
    if (current) {
      if (auto it = current->find(key); it != current->end()) now = it->second;
    }
    revisionResult r = buildRevision(proxy.rulesets, p, lastGood, now);
    // Error and policy are independent: a key can be reported as refused and still serve its last
    // good revision.
    if (r.err) out.Policies.insert_or_assign(key, *r.err);
    if (r.serve) (*serving)[key] = r.serve;
    if (r.good) good.insert_or_assign(key, *r.good);
  }
  proxy.policies.good = std::move(good);
  proxy.policies.publishLocked(std::move(serving));
  proxy.servingChanged();
  reportRefused(proxy, out.Rulesets, out.Policies);
  return out;
}

void refuseUnauthorized(firewallProxy& proxy, http::ResponseWriter& w, const http::Request&,
                        std::string_view reason) {
  std::string attr(reason);
  // Folds every other reason into "refused", which keeps the metric to four label values whatever
  // text an authenticator supplies.
  if (attr != "no_credential" && attr != "unknown_token" && attr != "foreign_policy") attr = "refused";
  if (proxy.metrics && proxy.metrics->UnauthorizedTotal) proxy.metrics->UnauthorizedTotal->add(1, {{"reason", attr}});
  // A 401 response has to carry a challenge, and it is set before write_error sends the response.
  w.headers().set("WWW-Authenticate", "Basic realm=\"Sentrel\"");
  http::write_error(w, 401, "Unauthorized");
}

// On refusal the response is already written when this returns nullopt, so the code calling it
// must not write another.
std::optional<authorizedCaller> authorizeCaller(firewallProxy& proxy, http::ResponseWriter& w, http::Request& r) {
  auto caller = proxy.authenticator->Authenticate(r);
  // Both the authentication and this copy read the headers, so they must come before Authorization
  // is removed below.
  auto credential = std::make_shared<const clientCredential>(credentialOf(proxy.cfg.Identity.get(), r.headers, false));
  // The caller's own credential never goes upstream.
  r.headers.del("Authorization");
  if (!caller) {
    // Only a refusal of the caller gives 401. Any other failure is the authenticator's own and
    // gives 500, so a client is not told that its credential is bad when it could not be checked.
    if (is(caller.error(), ErrUnauthorized)) {
      std::string reason = unauthorizedReason(caller.error());
      proxy.logger.debug("refused an unauthenticated request", {{"reason", reason}, {"path", r.path}});
      refuseUnauthorized(proxy, w, r, reason);
    } else {
      proxy.logger.error("could not authenticate the request", {{"err", caller.error()}});
      http::write_error(w, 500, "Internal server error");
    }
    return std::nullopt;
  }
  PolicyPtr policy = proxy.policies.lookup(caller->Policy);
  if (policy) {
    // A policy without a tenant is open to callers of every tenant; otherwise the two names must
    // be equal.
    if (policy->TenantID.empty() || policy->TenantID == caller->Tenant) return authorizedCaller{policy, credential};
    // The limiter holds back only the log line; the caller is refused either way.
    if (proxy.policyWarns.allow(caller->Policy, warnLimiter::Clock::now())) {
      proxy.logger.warn("refused a caller whose policy belongs to another tenant",
                        {{"tenant", caller->Tenant}, {"policy", keyString(caller->Policy)}});
    }
    refuseUnauthorized(proxy, w, r, "foreign_policy");
    return std::nullopt;
  }
  // Reached when the caller is known but its policy is not in the serving map. Each such request
  // is counted, while the warning is limited per policy key.
  if (proxy.metrics && proxy.metrics->PolicyUnavailableTotal) proxy.metrics->PolicyUnavailableTotal->add(1);
  if (proxy.policyWarns.allow(caller->Policy, warnLimiter::Clock::now())) {
    proxy.logger.warn("refused a caller whose policy is not serving",
                      {{"policy", keyString(caller->Policy)}, {"tenant", caller->Tenant}});
  }
  (void)requirePolicy(w, nullptr);
  return std::nullopt;
}

}  // namespace harbell::sentrel::firewall
