/*
 * Puts local boot files in front of a wrapped ruleset source until that source has rulesets to
 * offer, and again after a forced fall-back. Rulesets, Open and MarkLoaded each ask booting()
 * afresh, so a caller has to keep the source from changing between listing, opening and marking.
 */
#include "sentrel/firewall/rulesets/boot_fetcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "sentrel/rulesetsource/rulesetsource.h"

namespace harbell::sentrel::firewall {

// Worked out on each call, not stored: unless forced_ is set, booting ends by itself as soon as
// the wrapped source lists a ruleset.
bool bootFetcher::booting() const { return forced_.load() || wrapped_->Rulesets().empty(); }

std::vector<std::string> bootFetcher::Rulesets() {
  if (booting()) return rulesets_;
  return wrapped_->Rulesets();
}

Result<std::unique_ptr<std::istream>> bootFetcher::Open(std::stop_token stop, const std::string& ruleset) {
  if (!booting()) return wrapped_->Open(stop, ruleset);
  // Only the files selected at construction are served, so a name can never
  // reach outside the boot directory.
  if (std::find(rulesets_.begin(), rulesets_.end(), ruleset) == rulesets_.end()) {
    return fail(errorf("ruleset {}: {} is not in boot_path", quote(Name()), quote(ruleset)));
  }
  std::string path = dir_;
  if (!path.empty() && path.back() != '/') path += '/';
  path += ruleset;
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!in->is_open()) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<std::istream>(std::move(in));
}

Result<bool> bootFetcher::Sync(std::stop_token stop, std::function<bool()> canGrow) {
  auto r = wrapped_->Sync(stop, std::move(canGrow));
  // A failed sync leaves forced_ set, so the boot files stay in use.
  if (!r) return r;
  // exchange reads and clears the flag in one step, so if syncs overlap just one of them reports
  // the forced change.
  if (forced_.exchange(false)) return true;
  return *r;
}

void bootFetcher::MarkLoaded() {
  // While forced, the boot rulesets were loaded, not the source's own.
  if (forced_.load()) return;
  wrapped_->MarkLoaded();
  // Asked again after the wrapped call: with an empty wrapped list it was the boot files that were
  // loaded, and ownLoaded_ stays as it was.
  if (!booting()) ownLoaded_.store(true);
}

void bootFetcher::restore(std::stop_token stop, const log::Logger& logger) {
  if (auto st = wrapped_->Restore(stop); !st) {
    logger.warn("could not restore the ruleset cache", {{"fetcher", Name()}, {"err", st.error()}});
  }
  // Checked after Restore, since a restored cache can give the wrapped source rulesets and so end
  // booting.
  if (booting()) {
    logger.info("starting on boot rulesets until the first sync",
                {{"fetcher", Name()}, {"boot_path", dir_}, {"rulesets", rulesets_.size()}});
  } else {
    logger.info("starting on cached rulesets until the first sync",
                {{"fetcher", Name()}, {"rulesets", wrapped_->Rulesets().size()}});
  }
}

Result<RulesetFetcherPtr> withBootPath(RulesetFetcherPtr f, const std::string& bootPath, const std::string& subPath,
                                       const std::vector<std::string>& subPaths) {
  if (bootPath.empty()) return f;
  std::vector<std::string> subs = subPath.empty() ? subPaths : std::vector<std::string>{subPath};
  HB_ASSIGN_OR_RETURN(auto b, newBootFetcher(std::move(f), bootPath, subs));
  return RulesetFetcherPtr(std::move(b));
}

Result<std::shared_ptr<bootFetcher>> newBootFetcher(RulesetFetcherPtr f, const std::string& dir,
                                                    const std::vector<std::string>& subPaths) {
  // Selected before f is moved from, as the error still needs its name.
  auto list = rulesetsource::SelectDir(dir, subPaths);
  if (!list) return fail(wrapf(list.error(), "ruleset {}: boot_path {}", quote(f->Name()), quote(dir)));
  return std::make_shared<bootFetcher>(std::move(f), dir, std::move(*list));
}

}  // namespace harbell::sentrel::firewall
