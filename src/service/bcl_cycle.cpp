// The BCL generation cycle: one configuration becomes one numbered
// generation on disk, is hashed, loaded into the engine under
// generation-suffixed names, labelled and switched to with the root program
// last; what the engine no longer needs is discarded afterwards. A failed
// load puts the previous generation back, so the engine always keeps a
// valid active program.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <limits>
#include <regex>

#include "base/files.h"
#include "base/host_addresses.h"
#include "src/brumel/brumel.h"
#include "src/config/manager.h"
#include "src/discovery/discovery.h"
#include "src/ecrtoken/config_options.h"
#include "src/ecrtoken/ecrtoken.h"
#include "src/events/events.h"
#include "src/service/params.h"
#include "src/service/service.h"

namespace fs = std::filesystem;

namespace harbell::service {

namespace {

// Capture group 1 holds the digits that maxBCLGeneration parses. The pattern is tied to the form
// programName writes, so the two must change together.
const std::regex& bclGenerationSuffix() {
  static const std::regex re(R"(_g(\d+)$)");
  return re;
}
const std::regex& bclGenerationDirName() {
  static const std::regex re(R"(^g\d+$)");
  return re;
}

// Group "web" in generation 7 becomes "web_g7". The suffix lets programs of two generations be
// loaded side by side.
std::string programName(const bcl::BCLGroup& g, uint64_t n) { return fmt::format("{}_g{}", g.Name, n); }

// Either sign is enough: a temperature starting with "label/" or a recorded label target.
bool isLabel(const brumeladm::BCLEntry& e) { return starts_with(e.Temperature, "label/") || !e.LabelTarget.empty(); }

Error ioError(const std::string& what, const std::error_code& ec) { return Error(fmt::format("{}: {}", what, ec.message())); }

// Owns one OpenSSL digest context for its lifetime. Copying is disabled because two objects would
// free the same context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool update(const void* data, size_t n) { return EVP_DigestUpdate(ctx_, data, n) == 1; }
  // Finalises the digest, so it must be the last call on the object. SHA-256 gives 32 bytes,
  // printed as 64 lowercase hex digits.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// Finds the largest generation number among the engine's entry names, or 0 if no name carries one.
// For "boot", "web_g3" and "main_g12" the result is 12.
uint64_t maxBCLGeneration(const std::vector<brumeladm::BCLEntry>& entries) {
  uint64_t best = 0;
  for (const auto& e : entries) {
    std::smatch m;
    if (!std::regex_search(e.Name, m, bclGenerationSuffix())) continue;
    std::string digits = m[1];
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;  // too large
    best = std::max(best, v);
  }
  return best;
}

// Digests relative paths and file contents but not the name of dir itself. Identical trees under
// g7 and g8 therefore hash the same, which is what lets reloadBCL recognise an unchanged
// configuration.
Result<std::string> hashBCLTree(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return fail(ioError(fmt::format("walk {}", dir), ec));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ioError(fmt::format("walk {}", dir), ec));
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) return fail(ioError(fmt::format("walk {}", dir), sec));
    // symlink_status does not follow links, so a link to a directory is listed as an entry rather
    // than walked.
    if (!fs::is_directory(st)) files.push_back(it->path());
  }
  // An iterator that reports an error becomes equal to the end iterator and stops the loop, so a
  // failed increment has to be checked again here.
  if (ec) return fail(ioError(fmt::format("walk {}", dir), ec));
  // Directory iteration has no defined order; without the sort the same tree could give different
  // hashes.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  Sha256 h;
  static const char kNul = '\0';
  for (const auto& p : files) {
    std::error_code rec;
    fs::path rel = fs::relative(p, dir, rec);
    if (rec) return fail(ioError(fmt::format("relative path for {}", p.native()), rec));
    std::string relText = rel.generic_string();
    // The NUL bytes separate a path from its contents and one file from the next. Without them a
    // file "a" holding "bc" and a file "ab" holding "c" would both feed "abc" to the digest.
    if (!h.update(relText.data(), relText.size()) || !h.update(&kNul, 1)) {
      return fail(errorf("hash path {}: digest update failed", relText));
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) return fail(errorf("open {}: {}", p.native(), errno_text(errno)));
    char buf[64 * 1024];
    while (in) {
      in.read(buf, sizeof buf);
      // The last read usually comes up short and sets the stream's fail state, yet gcount still
      // gives the bytes obtained, so they are hashed before the loop ends.
      if (in.gcount() > 0 && !h.update(buf, static_cast<size_t>(in.gcount()))) {
        return fail(errorf("hash {}: digest update failed", p.native()));
      }
    }
    // Reaching the end of the file also ends the loop; bad() singles out a real read error.
    if (in.bad()) return fail(errorf("hash {}: read failed", p.native()));
    if (!h.update(&kNul, 1)) return fail(errorf("hash separator for {}: digest update failed", relText));
  }
  return h.hex();
}

// Looks at the engine's list as well as the recorded number, since a failed load can leave
// higher-numbered programs behind. With current 4 and "web_g6" still listed, the next is 7.
// Reusing a listed number would make loadBCLProgram take the old program for the new one and skip
// the load.
Result<uint64_t> Service::nextBCLGeneration(uint64_t current) {
  auto list = brumeladmSrv_->BCLListStructured();
  if (!list) return fail(wrap(list.error(), "failed to get BCL list"));
  uint64_t highest = std::max(current, maxBCLGeneration(list->Entries));
  // One more would wrap to 0, which means "nothing deployed".
  if (highest == std::numeric_limits<uint64_t>::max()) {
    return fail(Error("failed to number the next BCL generation: the engine lists the largest generation number"));
  }
  return highest + 1;
}

std::string Service::bclGenerationDir(uint64_t n) const {
  return path_join(path_join(workDir_, "bcl"), fmt::format("g{}", n));
}

// Reads all three fields under one shared lock, so the number, hash and groups belong to the same
// generation.
BCLState Service::getBCLState() const {
  std::shared_lock lock(mu_);
  return BCLState{bclGeneration_, bclHash_, bclGroups_};
}

// Records a generation as the deployed one; reloadBCL calls it only after the engine has switched.
// The token manager is activated before mu_ is taken, so that call does not run under the lock.
void Service::setBCLState(uint64_t n, std::string hash, std::vector<bcl::BCLGroup> groups) {
  if (ecrTokens_) ecrTokens_->Activate();
  std::unique_lock lock(mu_);
  bclGeneration_ = n;
  bclHash_ = std::move(hash);
  bclGroups_ = std::move(groups);
}

// Writes generation n to its own directory and returns its groups with the tree's hash. Nothing is
// loaded into the engine here, so a caller can still drop the result.
Result<std::pair<std::vector<bcl::BCLGroup>, std::string>> Service::generateBCLGeneration(std::stop_token ctx,
                                                                                          uint64_t n) {
  config::Config cfg = confManager_.GetConfig();
  std::string dir = bclGenerationDir(n);
  // Files left by an earlier attempt with the same number would otherwise end up in the new tree
  // and its hash. In a reload n is above the current generation, so this does not touch the
  // directory in use.
  if (auto st = remove_all(dir); !st) return fail(wrapf(st.error(), "clean BCL directory {}", dir));
  if (auto st = make_dirs(dir, 0755); !st) return fail(wrapf(st.error(), "create BCL directory {}", dir));
  logger_.debug("generating BCL from configuration", {{"target", dir}, {"generation", n}});

  bcl::GenerateBCLToFileOptions opts;
  if (discovery_) opts.NodesConfigFilePath = discovery_->NodesConfigFilePath();
  if (brumelManager_) opts.NotReadyFilePath = brumelManager_->GetNotReadyFilePath();
  opts.LorrinUnavailable = !getLorrinUsable();
  // Read at every generation, so a reload sees addresses added since.
  opts.HostAddresses = hostAddresses();
  if (ecrTokens_) {
    // Prepare comes before generation because the ECRTokenFile callback asks the same manager for
    // a region's path.
    ecrTokens_->Prepare(aws::Context(ctx), ecrtoken::TokenConfigFrom(cfg));
    ecrtoken::Manager* tokens = ecrTokens_.get();
    opts.ECRTokenFile = [tokens](const std::string& region) { return tokens->Path(region); };
  }

  auto groups = bcl::GenerateBCLToFile(cfg, dir, opts);
  if (!groups) return fail(wrap(groups.error(), "generate BCL"));
  for (const auto& g : *groups) logger_.debug("BCL generated", {{"dir", g.Dir}, {"main", g.Main}, {"root", g.Root}});
  auto hash = hashBCLTree(dir);
  if (!hash) return fail(wrap(hash.error(), "hash BCL tree"));
  return std::make_pair(std::move(*groups), std::move(*hash));
}

// Brings a generation into use: non-root programs first, then the root, then the labels that
// already existed, and last the switch. HB_TRY leaves at the first failure, so a failed program
// load happens before any existing label has moved. reloadBCL also uses this to restore the
// previous generation.
Status Service::loadBCLGroups(const std::vector<bcl::BCLGroup>& groups, uint64_t n) {
  auto list = brumeladmSrv_->BCLListStructured();
  if (!list) return fail(wrap(list.error(), "failed to get BCL list"));
  // Both sets are a snapshot from before the first load. Later steps rely on labels still meaning
  // "existed at the start" and do not update it.
  std::set<std::string> loaded;
  std::set<std::string> labels;
  for (const auto& e : list->Entries) {
    loaded.insert(e.Name);
    if (isLabel(e)) labels.insert(e.Name);
  }

  const bcl::BCLGroup* root = nullptr;
  for (const auto& g : groups) {
    if (g.Root) {
      root = &g;
      continue;
    }
    logger_.debug("loading a BCL group into Brumel", {{"name", g.Name}, {"generation", n}});
    std::string name = programName(g, n);
    HB_TRY(loadBCLProgram(name, loaded, g));
    // A label the engine lacks is created at once, so it is there when the root program is loaded.
    // One that exists keeps its old target for now.
    if (labels.count(g.Label) == 0) HB_TRY(labelBCLProgram(g.Label, name));
  }
  // Found only after the loop, so the other groups may already be loaded by then; the cleanup in
  // reloadBCL discards them.
  if (root == nullptr) return fail(errorf("no root BCL group in generation {}", n));
  std::string rootName = programName(*root, n);
  HB_TRY(loadBCLProgram(rootName, loaded, *root));
  // Moves the labels that existed beforehand, now that all programs of this generation are loaded.
  // Groups labelled in the first loop are skipped.
  for (const auto& g : groups) {
    if (g.Root || labels.count(g.Label) == 0) continue;
    HB_TRY(labelBCLProgram(g.Label, programName(g, n)));
  }

  logger_.debug("setting BCL as active", {{"name", rootName}});
  // The previous root stays active until this call, though the labels may already point to the new
  // programs.
  auto r = brumeladmSrv_->BCLUse(rootName);
  if (!r) return fail(wrap(r.error(), "failed to execute bcl.use command"));
  if (r->statusCode != 200) return fail(errorf("bcl.use command failed with status {}: {}", r->statusCode, r->payload));
  logger_.debug("activated BCL", {{"name", rootName}});
  return ok();
}

// Loads one program unless the engine has it, and treats a name that is already present as
// success. A rollback depends on this: programs of the previous generation that are still loaded
// are skipped, leaving just the labels and the switch to redo.
Status Service::loadBCLProgram(const std::string& name, const std::set<std::string>& loaded,
                               const bcl::BCLGroup& group) {
  if (loaded.count(name) != 0) {
    logger_.debug("BCL already exists, skipping load", {{"name", name}});
    return ok();
  }
  // Paths go on the admin line quoted like any parameter value: a blank in
  // a folder name must not split the argument.
  auto p = brumeladmSrv_->ParamSet("bcl_path", adminArgument(group.BCLPath()));
  if (!p) return fail(wrap(p.error(), "failed to execute param.set command"));
  if (p->statusCode != 200) return fail(errorf("param.set command failed with status {}: {}", p->statusCode, p->payload));

  std::string entry = path_join(group.Dir, group.Main);
  logger_.debug("loading BCL", {{"name", name}, {"bclPath", entry}});
  std::string exists = "Already a BCL named " + name;
  auto r = brumeladmSrv_->BCLLoad(name, adminArgument(entry));
  // A program missing from the snapshot may still exist by now. The duplicate can come back as an
  // error or as status 106 with the same message, so both forms are checked.
  if (!r) {
    if (r.error().message().find(exists) != std::string::npos) {
      logger_.debug("BCL already exists, continuing", {{"name", name}});
      return ok();
    }
    return fail(wrap(r.error(), "failed to execute bcl.load command"));
  }
  if (r->statusCode == 106 && r->payload.find(exists) != std::string::npos) {
    logger_.debug("BCL already exists, continuing", {{"name", name}});
    return ok();
  }
  if (r->statusCode != 200) return fail(errorf("bcl.load command failed with status {}: {}", r->statusCode, r->payload));
  logger_.debug("successfully loaded BCL configuration", {{"bcl_name", name}});
  // Counts programs really loaded, not reloads: three new groups add 3, and skipped ones add
  // nothing.
  count(&Counters::BCLReloads);
  return ok();
}

Status Service::labelBCLProgram(const std::string& label, const std::string& name) {
  logger_.debug("assigning label to BCL", {{"name", name}, {"label", label}});
  auto r = brumeladmSrv_->BCLLabel(label, name);
  if (!r) return fail(wrap(r.error(), "failed to execute bcl.label command"));
  if (r->statusCode != 200) return fail(errorf("bcl.label command failed with status {}: {}", r->statusCode, r->payload));
  return ok();
}

// Discards engine entries that do not belong to generation n. It returns no error: leftovers are
// logged and tried again at the next reload, so a failed cleanup does not fail the deployment.
void Service::reconcileLoadedBCLs(const std::vector<bcl::BCLGroup>& groups, uint64_t n) {
  std::set<std::string> keep = {"boot"};
  for (const auto& g : groups) {
    keep.insert(programName(g, n));
    if (!g.Root) keep.insert(g.Label);
  }
  auto list = brumeladmSrv_->BCLListStructured();
  if (!list) {
    logger_.warn("failed to list BCLs for cleanup", {{"error", list.error()}});
    return;
  }
  std::vector<std::string> labels;
  std::vector<std::string> programs;
  std::set<std::string> targets;
  for (const auto& e : list->Entries) {
    // The active entry is spared even if it is not in keep, as can happen when a rollback failed
    // and another generation is still in use.
    if (keep.count(e.Name) != 0 || e.Status == "active") continue;
    if (isLabel(e)) {
      labels.push_back(e.Name);
      if (!e.LabelTarget.empty()) targets.insert(e.LabelTarget);
    } else {
      programs.push_back(e.Name);
    }
  }
  std::vector<std::string> later;
  for (const auto& p : programs) {
    // Programs that a doomed label points at wait until the labels are gone, as do those whose
    // first discard failed. With label "old" pointing to "old_g3" and a former root "main_g3", the
    // order is main_g3, old, old_g3.
    if (targets.count(p) != 0 || !discardBCL(p)) later.push_back(p);
  }
  for (const auto& l : labels) {
    if (!discardBCL(l)) logger_.warn("failed to discard BCL label, will retry on next reload", {{"name", l}});
  }
  for (const auto& p : later) {
    if (!discardBCL(p)) logger_.warn("failed to discard BCL program, will retry on next reload", {{"name", p}});
  }
}

// Logs failures at debug level only, since a first refusal may be cured by the second pass; the
// caller warns when no further try follows.
bool Service::discardBCL(const std::string& name) {
  logger_.debug("discarding BCL", {{"name", name}});
  auto r = brumeladmSrv_->BCLDiscard(name);
  if (!r) {
    logger_.debug("failed to execute bcl.discard command", {{"name", name}, {"error", r.error()}});
    return false;
  }
  if (r->statusCode != 200) {
    logger_.debug("bcl.discard command failed", {{"name", name}, {"status", r->statusCode}, {"payload", r->payload}});
    return false;
  }
  return true;
}

// Removes generation directories other than keep, judging by name: "g12" qualifies, while other
// names in the directory are left alone. Failures are logged and do not stop the rest.
void Service::removeStaleBCLGenerationDirs(uint64_t keep) {
  std::string dir = path_join(workDir_, "bcl");
  std::string keepName = fmt::format("g{}", keep);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logger_.warn("failed to read BCL directory for cleanup", {{"dir", dir}, {"error", ec.message()}});
    return;
  }
  // Paths are collected first and removed after the walk, so the directory does not change while
  // it is being iterated.
  std::vector<fs::path> stale;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::error_code sec;
    // is_directory follows links, so links to directories need their own test to be left out.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    if (!std::regex_match(name, bclGenerationDirName()) || name == keepName) continue;
    stale.push_back(it->path());
  }
  // After a read error the directories found so far are still removed below.
  if (ec) logger_.warn("failed to read BCL directory for cleanup", {{"dir", dir}, {"error", ec.message()}});
  for (const auto& p : stale) {
    if (auto st = remove_all(p.string()); !st) {
      logger_.warn("failed to remove BCL generation directory", {{"dir", p.string()}, {"error", st.error()}});
    }
  }
}

// Builds the next generation, compares it with the deployed one and switches only if they differ.
// The recorded state changes only at the very end, so after any failure it still describes the
// previous generation and the next reload starts from there.
Status Service::reloadBCL(std::stop_token ctx) {
  BCLState cur = getBCLState();
  if (cur.generation == 0) {
    logger_.debug("no BCL generation deployed yet, skipping BCL reload");
    return ok();
  }
  auto next = nextBCLGeneration(cur.generation);
  if (!next) return fail(wrap(next.error(), "determine next BCL generation"));
  auto gen = generateBCLGeneration(ctx, *next);
  if (!gen) {
    // Keeping only the current generation also removes the half-written directory of the failed
    // one.
    removeStaleBCLGenerationDirs(cur.generation);
    return fail(wrapf(gen.error(), "generate BCL generation {}", *next));
  }
  auto& [groups, hash] = *gen;
  if (hash == cur.hash) {
    logger_.debug("generated BCL is unchanged, skipping BCL reload");
    // The new tree is dropped, since the engine goes on using the old one. Cleaning up here as
    // well retries discards that failed in earlier reloads.
    reconcileLoadedBCLs(cur.groups, cur.generation);
    removeStaleBCLGenerationDirs(cur.generation);
    return ok();
  }
  logger_.debug("configuration change requires a BCL reload", {{"generation", *next}});
  if (auto st = loadBCLGroups(groups, *next); !st) {
    logger_.error("failed to load new BCL generation, rolling back", {{"generation", *next}, {"error", st.error()}});
    // With current 4 and next 5, labels already moved to _g5 programs go back to _g4 and the old
    // root is made active again; the cleanup then discards the _g5 programs. A failed rollback is
    // only logged, and the caller gets the original load error.
    if (auto rb = loadBCLGroups(cur.groups, cur.generation); !rb) {
      logger_.error("rollback to previous BCL generation failed", {{"generation", cur.generation}, {"error", rb.error()}});
    }
    reconcileLoadedBCLs(cur.groups, cur.generation);
    removeStaleBCLGenerationDirs(cur.generation);
    return fail(wrapf(st.error(), "load BCL generation {}", *next));
  }
  reconcileLoadedBCLs(groups, *next);
  removeStaleBCLGenerationDirs(*next);
  // Taken before groups is moved into the state, after which its size could no longer be relied
  // on.
  size_t count = groups.size();
  setBCLState(*next, hash, std::move(groups));
  logger_.info("reloaded BCL", {{"generation", *next}, {"groups", count}});
  return ok();
}

Status Service::handleConfigReloaded(std::stop_token ctx, const events::Event&) {
  Status st;
  if (IsBrumelAdmConnected()) {
    st = reloadBCL(ctx);
  } else {
    logger_.info("configuration reloaded but brumeladm is not connected, deferring the BCL reload to the next connect");
  }
  // Counts handled events whatever their outcome, so deferred and failed reloads are included.
  count(&Counters::BCLReloadRuns);
  return st;
}

}  // namespace harbell::service
