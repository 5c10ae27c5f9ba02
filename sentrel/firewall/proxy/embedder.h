// Multi-tenant embedding: a host that compiles rulesets itself hands the
// firewall its whole desired state (every ruleset with its owning tenant,
// every policy) and authenticates each proxied request to a tenant and a
// policy. apply turns a state into held rulesets and serving policies,
// keeping the last good revision of a policy serving when a new one does not
// build; authorizeCaller maps a request to the policy its caller may use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sentrel/firewall/core/compiled_ruleset.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/model/key.h"
#include "sentrel/model/policy.h"
#include "sentrel/model/rule.h"
#include "base/error.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {

extern const ErrorKind ErrUnauthorized;     // "unauthorized"
extern const ErrorKind ErrForeignRuleset;   // "ruleset belongs to another tenant"
extern const ErrorKind ErrRulesetMissing;   // "ruleset not loaded"
extern const ErrorKind ErrDuplicateKey;     // "key given twice"

// An authenticator's refusal with a reason: "unauthorized: <reason>", of
// kind ErrUnauthorized.
Error UnauthorizedError(std::string_view reason);
// The reason of the first UnauthorizedError in err's chain; empty when
// there is none.
std::string unauthorizedReason(const Error& err);

// One ruleset of a state; an empty tenant shares it with every tenant.
struct StateRuleset {
  std::string Tenant;
  std::shared_ptr<const CompiledRuleset> Ruleset;  // may be null
};

struct State {
  std::vector<StateRuleset> Rulesets;
  std::vector<model::Policy> Policies;
};

// What an apply did not take; both maps always exist, empty when nothing
// was refused.
struct Refused {
  std::map<model::Key, Error> Rulesets;
  std::map<model::Key, Error> Policies;
};

// The embedding API's compile step: a ruleset compiled for a State.
Result<std::shared_ptr<const CompiledRuleset>> CompileRuleset(const model::Ruleset& rs);

// Replaces the proxy's held rulesets and serving tenant policies with the
// state's. Never fails as a whole; what it could not take is returned.
Refused apply(firewallProxy& proxy, const State& state);

// Records the refusal gauge and logs a change of the refusal set. Caller
// holds policyMu.
void reportRefused(firewallProxy& proxy, const std::map<model::Key, Error>& rulesets,
                   const std::map<model::Key, Error>& policies);

// The policies whose key occurs once, in input order (each a copy); every
// key given more than once is added to refusedPolicies as ErrDuplicateKey.
std::vector<model::Policy> uniquePolicies(const std::vector<model::Policy>& policies,
                                          std::map<model::Key, Error>& refusedPolicies);

// A tenant policy built against the held rulesets; fallback (may be null)
// is searched for a ruleset that is not held or, when given, belongs to
// another tenant.
Result<PolicyPtr> buildTenantPolicy(const heldRulesets& held, const model::Policy& policy,
                                    const std::vector<CompiledRulesetPtr>* fallback);

// What to serve for one policy of a state, what to keep as its last good
// revision, and the new revision's error (if any).
struct revisionResult {
  PolicyPtr serve;
  std::optional<model::Policy> good;
  std::optional<Error> err;
};
revisionResult buildRevision(const heldRulesets& held, const model::Policy& revision, const model::Policy* lastGood,
                             const PolicyPtr& serving);

// What authorizeCaller lets through: the policy to evaluate against and the
// caller's credential (it travels in the request context, never upstream).
struct authorizedCaller {
  PolicyPtr policy;
  std::shared_ptr<const clientCredential> credential;
};

// Authenticates the request through the proxy's authenticator and finds the
// policy its caller may use. Removes the Authorization header whatever the
// outcome. Without a value it has already answered the client.
std::optional<authorizedCaller> authorizeCaller(firewallProxy& proxy, http::ResponseWriter& w, http::Request& r);

// Counts a refused caller by reason and answers 401 with WWW-Authenticate.
void refuseUnauthorized(firewallProxy& proxy, http::ResponseWriter& w, const http::Request& r,
                        std::string_view reason);

}  // namespace harbell::sentrel::firewall
