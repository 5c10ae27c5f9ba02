// ECR registry token files: one file per AWS region holding the password of
// that region's current authorisation token, renewed at half its remaining
// lifetime and readable by the engine's worker.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "src/aws/config.h"
#include "base/log.h"

namespace harbell::ecrtoken {

using Clock = std::chrono::system_clock;

struct MintResult {
  std::string password;  // a secret: never logged
  Clock::time_point expires;
};

class Minter {
 public:
  virtual ~Minter() = default;
  virtual Result<MintResult> Mint(const aws::Context& ctx, const std::string& region) = 0;
};

// Mints with the process's own AWS credentials (ECR GetAuthorizationToken).
class sdkMinter : public Minter {
 public:
  explicit sdkMinter(aws::LoadOptions options = {}) : options_(std::move(options)) {}
  Result<MintResult> Mint(const aws::Context& ctx, const std::string& region) override;

 private:
  aws::LoadOptions options_;  // endpoints and environment (tests: loopback)
};

// The password of a GetAuthorizationToken token text ("AWS:<password>" in
// padded standard base64).
Result<std::string> decodeToken(const std::string& token);

// What the token files need of one registry of the configuration.
struct RegistryTokenNeed {
  bool remote_auth = false;     // remote_auth is given
  bool uses_ecr_token = false;  // UsesECRToken of that block
  std::string policy;           // remote_auth.policy
  std::optional<std::string> ecr_region;  // ECRRegion; absent when it reports an error
};

// The part of the configuration the token files follow.
struct TokenConfig {
  std::vector<RegistryTokenNeed> registries;
};

// Each region once, in the order of first appearance.
std::vector<std::string> neededRegions(const TokenConfig& config);

class Manager {
 public:
  // Empties and recreates dir; mints nothing yet.
  static Result<std::unique_ptr<Manager>> New(log::Logger logger, const std::string& dir,
                                              aws::LoadOptions aws_options = {});
  static Result<std::unique_ptr<Manager>> newManager(log::Logger logger, const std::string& dir,
                                                     std::shared_ptr<Minter> minter);

  // Before a BCL generation is built: mints the regions it needs that have
  // no token yet. Never fails; failures are logged and retried by Run.
  void Prepare(const aws::Context& ctx, const TokenConfig& config);
  // Renews every region whose time has come.
  void Refresh(const aws::Context& ctx, const TokenConfig& config);
  // The prepared regions become the ones in use.
  void Activate();
  // Every 60 seconds, Refresh with the current configuration, until stop.
  void Run(std::stop_token stop, const std::function<TokenConfig()>& current);
  // The token file of a region; no I/O, no lock.
  std::string Path(const std::string& region) const;

  // Test seams: the clock, the worker's user name and the tick.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  void set_worker_user(std::string name) { worker_user_ = std::move(name); }
  void set_tick(Duration tick) { tick_ = tick; }
  // When a region is next due (tests).
  std::optional<Clock::time_point> due(const std::string& region) const;

 private:
  Manager(std::string dir, log::Logger logger, std::shared_ptr<Minter> minter)
      : dir_(std::move(dir)), logger_(std::move(logger)), minter_(std::move(minter)) {}

  void refresh(const aws::Context& ctx, const TokenConfig& config, bool renewal_due);
  Clock::time_point renew(const aws::Context& ctx, const std::string& region);
  Status write(const std::string& region, const std::string& password);
  Status shareWithWorker(const std::string& path);

  std::string dir_;
  log::Logger logger_;
  std::shared_ptr<Minter> minter_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::string worker_user_ = "brumel";
  Duration tick_ = std::chrono::seconds(60);

  mutable std::mutex mu_;  // held through whole passes, mints and writes included
  std::map<std::string, Clock::time_point> refreshAt_;
  std::vector<std::string> prepared_;
  std::vector<std::string> active_;
};

}  // namespace harbell::ecrtoken
