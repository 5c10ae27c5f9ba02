// Signing-key trust: which handlers verify registry signatures, the one TUF
// source their keys come from (boot files first, then the repository,
// refreshed while the firewall runs), and the URL-signing key of rewritten
// download links. Built once with the firewall; afterwards Trust,
// NextTrustRefresh and RefreshTrust may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/trust/trust.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// The handlers of a firewall, keyed by normalised package type.
using TransformerMap = std::map<std::string, TransformerPtr>;
// Package type -> whether that handler's signature checks are in force now.
using VerifierMap = std::map<std::string, std::function<bool(const log::Logger&)>>;
// Changes the trust source's settings before the source is made (tests point
// it at their own repository and root).
using TrustConfigOption = std::function<void(trust::Config&)>;

// The URL-signing key of a signing block: empty when signing is off, else
// the bytes decoded from the hexadecimal text of the variable key_env names.
Result<std::string> resolveKey(const SigningConfig& signing);

// resolveKey of the configuration's redirects.signing, its failure wrapped as
// "signing key error: ..."; warns when key_env is set but signing is off.
// With signing off the answer is the process's random key
// (matrixparams::ProcessKey), announced once at info level.
Result<std::string> signingKey(const FirewallConfig& cfg, const log::Logger& logger);

// What asking the handlers gave: the handlers to register (TrustUsers
// replaced by what they answered), the combined request for keys and the
// verifier of every handler that asked.
struct trustUsage {
  TransformerMap handlers;
  TrustUse use;
  VerifierMap verifiers;
};

// Asks every TrustUser handler, in package-type order, what it needs.
Result<trustUsage> useTrust(const TransformerMap& handlers, const FirewallConfig& cfg, const TrustGetter& trust);

// The firewall's trust source and its logging. Without a handler that asks
// for keys there is no source: Trust is null, NextTrustRefresh is 0 and
// bootTrust and RefreshTrust do nothing.
class signingTrust {
 public:
  using Clock = trust::Source::Clock;

  explicit signingTrust(log::Logger logger, Clock now = nullptr);
  ~signingTrust();
  signingTrust(const signingTrust&) = delete;
  signingTrust& operator=(const signingTrust&) = delete;

  // Asks the handlers (replacing them in place), warns when npm checks are
  // enabled but the npm handler does not verify, and creates the source when
  // any handler asks. Called once, while the firewall is built.
  Result<VerifierMap> configure(TransformerMap& handlers, std::string_view version, const FirewallConfig& cfg,
                                const TrustConfigOption& option = nullptr);

  // The key getter handed to the handlers: the current material, or null.
  // Valid for as long as any copy of it lives, independent of this object.
  TrustGetter getter() const;

  std::shared_ptr<const Material> Trust() const;
  std::chrono::nanoseconds NextTrustRefresh() const;
  // One refresh attempt, logged.
  Status RefreshTrust(std::stop_token stop = {});
  // Loads the boot key files (when some are configured), at start.
  Status bootTrust();

  bool enabled() const;
  const std::string& repository() const { return repository_; }
  // The settings the source was made with (empty without a source).
  const trust::Config& config() const;

 private:
  struct shared;

  log::Logger logger_;
  Clock now_;
  std::shared_ptr<shared> shared_;
  std::string repository_;
  std::string cacheRoot_;
};

}  // namespace harbell::sentrel::firewall
