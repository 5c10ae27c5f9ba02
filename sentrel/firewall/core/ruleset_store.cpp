/*
 * Finds ruleset files, turns their texts into compiled rulesets and builds policies that attach
 * them. Load resolves its paths to files and passes each through AddStream to AddText, which
 * either takes a compiled ruleset from an earlier store or decodes and compiles the text; insert
 * then records it by key and in load order. Accepted texts also feed a running SHA-256, while the
 * store has one, which sameInputs compares. The reuse sources must be set before texts are added,
 * and a policy can be built only after the rulesets it names are in.
 */
#include "sentrel/firewall/core/ruleset_store.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/format.h"

namespace harbell::sentrel::firewall {
namespace {

// "[12]" -> "[]".
std::string collapsePositions(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '[') {
      size_t j = i + 1;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
      // Digits must stand between the brackets and the closing one must follow: "rules[12].x"
      // becomes "rules[].x", while "odd[x]" and an unclosed "[12" are copied as they are.
      if (j > i + 1 && j < p.size() && p[j] == ']') {
        out += "[]";
        i = j + 1;
        continue;
      }
    }
    out += p[i++];
  }
  return out;
}

// Every line with its line end, except those that begin with "date:": a
// republished ruleset whose only change is its date is not a change.
// Empty when the digest cannot be made, which never matches.
std::string textSHA256(std::string_view text) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), sum, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(sum), len);
}

// Each input is framed as name, newline, kept lines and a zero byte, so the name counts and the
// order in which inputs are added counts too.
void feedDigest(EVP_MD_CTX* ctx, std::string_view name, std::string_view text) {
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestUpdate(ctx, "\n", 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    // Only a line with "date:" at its very start is skipped; an indented date belongs to something
    // nested and still changes the digest.
    if (!starts_with(line, "date:")) EVP_DigestUpdate(ctx, line.data(), line.size());
    pos = end;
  }
  const char zero = 0;
  EVP_DigestUpdate(ctx, &zero, 1);
}

std::string describeRef(const model::RulesetRef& ref) {
  if (ref.SystemID != 0) return fmt::format("system_id {}", ref.SystemID);
  return quote(ref.ID);
}

}  // namespace

ignoredFields summarizeIgnored(const std::vector<std::string>& paths) {
  ignoredFields out;
  out.count = static_cast<int>(paths.size());
  std::set<std::string> unique;
  // The count was taken before this step: "rules[0].foo" and "rules[3].foo" count as 2 but leave
  // the single path "rules[].foo".
  for (const auto& p : paths) unique.insert(collapsePositions(p));
  out.paths.assign(unique.begin(), unique.end());
  return out;
}

Result<std::vector<std::string>> rulesetFilesIn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(errorf("ruleset path {}: {}", quote(path), errno_text(errno)));
  }
  // Whatever is not a directory is returned unchecked, so Load has to test for a regular file
  // itself.
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{path};
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return fail(errorf("ruleset folder {}: {}", quote(path), errno_text(errno)));
  }
  // Trailing slashes go so that "dir/" and "dir" yield the same file names, which are part of the
  // digest; "/" becomes empty and still gives "/a.yaml".
  std::string base = path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. lstat does not follow links, so a link to a
    // directory is kept here, as it is when the type is known, and Load refuses it if its name
    // ends like a ruleset's.
    if (e->d_type == DT_UNKNOWN) {
      struct stat est {};
      isDir = ::lstat((base + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    }
    if (isDir) continue;
    if (ends_with(name, ".yaml") || ends_with(name, ".yml")) names.push_back(std::move(name));
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) {
    return fail(errorf("ruleset folder {}: {}", quote(path), errno_text(readErr)));
  }
  // readdir promises no order. Sorting makes the load order repeatable, and with it the digest and
  // which of two duplicates is reported.
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  files.reserve(names.size());
  for (const auto& n : names) files.push_back(base + "/" + n);
  return files;
}

Result<PolicyPtr> buildPolicy(const model::Policy& def, const RulesetLookup& lookup, const OverridesPtr& overrides) {
  if (auto err = model::Validate(&def)) return fail(err->AsError());
  std::vector<CompiledRulesetPtr> attached;
  attached.reserve(def.Rulesets.size());
  for (const auto& ref : def.Rulesets) {
    // An empty lookup function counts as finding nothing, so a policy that attaches a ruleset then
    // fails instead of calling it.
    CompiledRulesetPtr rs = lookup ? lookup(ref.Key()) : nullptr;
    if (!rs) {
      return fail(errorf("policy {} attaches ruleset {}, which is not loaded", quote(def.ID), describeRef(ref)));
    }
    attached.push_back(std::move(rs));
  }
  // This has to come before attached is moved into the engine below, since the disabled references
  // are resolved against it.
  OverridesPtr ov = withDisabledRules(overrides, attached, def.DisabledRules);
  auto p = std::make_shared<Policy>();
  p->ID = def.ID;
  p->SystemID = def.SystemID;
  p->TenantID = def.TenantID;
  p->Mode = def.Mode;
  p->DefaultQuarantineDays = def.DefaultQuarantineDays;
  p->Engine = RuleEngine(std::move(attached), makeDefaultRule(def.DefaultAction, "Default action when no rules match"),
                         def.SeverityDenyThreshold, def.SeverityAllowThreshold, std::move(ov));
  return PolicyPtr(std::move(p));
}

RulesetStore::RulesetStore(log::Logger logger) : logger_(std::move(logger)) {
  inputs_ = EVP_MD_CTX_new();
  // Without a digest context the store still loads rulesets; sameInputs just reports false.
  if (inputs_ != nullptr && EVP_DigestInit_ex(inputs_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(inputs_);
    inputs_ = nullptr;
  }
}

RulesetStore::~RulesetStore() { EVP_MD_CTX_free(inputs_); }

Status RulesetStore::Load(const std::vector<std::string>& paths) {
  // All paths are resolved before the first file is read, so a missing path fails with nothing
  // added. A file that fails later leaves the earlier ones in the store.
  std::vector<std::string> files;
  for (const auto& path : paths) {
    logger_.debug("searching for rulesets", {{"path", path}});
    if (path.empty()) continue;
    HB_ASSIGN_OR_RETURN(auto found, rulesetFilesIn(path));
    for (auto& f : found) {
      logger_.debug("found ruleset", {{"path", f}});
      files.push_back(std::move(f));
    }
  }
  for (const auto& file : files) {
    // A FIFO or device named like a ruleset would block or never end the
    // read; a ruleset file is a regular file of bounded size.
    constexpr off_t kMaxRulesetFile = 64 << 20;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      return fail(errorf("ruleset file {}: {}", quote(file), errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return fail(errorf("reading ruleset {}: not a regular file", quote(file)));
    if (st.st_size > kMaxRulesetFile) return fail(errorf("reading ruleset {}: larger than 64 MiB", quote(file)));
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
      return fail(errorf("ruleset file {}: {}", quote(file), errno_text(errno)));
    }
    if (auto added = AddStream(file, in); !added) return fail(wrapf(added.error(), "ruleset file {}", quote(file)));
  }
  return ok();
}

Status RulesetStore::AddStream(const std::string& name, std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(errorf("reading ruleset {}: read failed", quote(name)));
  return AddText(name, text);
}

Status RulesetStore::AddText(const std::string& name, std::string_view text) {
  // This hash covers the whole text, unlike the running digest, so a text in which only the date
  // is new is decoded again.
  inputRecord rec{textSHA256(text), nullptr, std::nullopt};
  if (prevInputs_ != nullptr) {
    auto it = prevInputs_->texts_.find(name);
    if (it != prevInputs_->texts_.end() && it->second.compiled && it->second.sha256 == rec.sha256 &&
        !rec.sha256.empty()) {
      // An unchanged input: decoding it again would only yield the ruleset
      // whose compiled form the earlier generation already holds.
      const CompiledRulesetPtr& c = it->second.compiled;
      // insert still checks for duplicates here; only decoding, checksumming and compiling are
      // skipped.
      if (auto st = insert(c, name); !st)
        return fail(st.error());
      // The saved ignored fields are copied because no decoder runs to report them.
      if (it->second.ignored) ignored_[c->ruleset.ID] = *it->second.ignored;
      if (inputs_ != nullptr) feedDigest(inputs_, name, text);
      texts_[name] = it->second;
      logger_.debug("loaded ruleset", {{"id", c->ruleset.ID}, {"rules", c->ruleset.Rules.size()}});
      return ok();
    }
  }
  auto decoded = model::DecodeRulesetLenient(text);
  if (!decoded) return fail(decoded.error());
  // A refused ruleset returns here, before the digest, the text records and the ignored fields are
  // touched, so these describe accepted inputs only.
  if (auto st = add(decoded->ruleset, name); !st) return fail(st.error());
  if (!decoded->unknown.empty()) {
    ignored_[decoded->ruleset.ID] = summarizeIgnored(decoded->unknown);
    rec.ignored = ignored_[decoded->ruleset.ID];
  }
  if (inputs_ != nullptr) feedDigest(inputs_, name, text);
  rec.compiled = rulesets_.back();
  texts_[name] = std::move(rec);
  logger_.debug("loaded ruleset", {{"id", decoded->ruleset.ID}, {"rules", decoded->ruleset.Rules.size()}});
  return ok();
}

Status RulesetStore::Add(const model::Ruleset& rs) {
  // Without its text the ruleset cannot take part in the input digest, so
  // this store never compares equal to another and the next reload commits.
  EVP_MD_CTX_free(inputs_);
  inputs_ = nullptr;
  return add(rs);
}

// Compiling is avoided when the earlier generation holds the same key with an equal checksum; both
// stores then share that very object, so it must not be changed.
Result<CompiledRulesetPtr> RulesetStore::compile(const model::Ruleset& rs) {
  auto sum = checksumOf(rs);
  if (!sum) return fail(wrapf(sum.error(), "checksumming ruleset {}", quote(rs.ID)));
  if (prev_ != nullptr) {
    auto it = prev_->find(rs.Key());
    if (it != prev_->end() && it->second && it->second->checksum == *sum) return it->second;
  }
  return compileRuleset(rs, *sum);
}

Status RulesetStore::add(const model::Ruleset& rs, const std::string& origin) {
  HB_ASSIGN_OR_RETURN(CompiledRulesetPtr c, compile(rs));
  return insert(std::move(c), origin);
}

Status RulesetStore::insert(CompiledRulesetPtr c, const std::string& origin) {
  const rulesetSummary& rs = c->ruleset;
  model::Key k = rs.Key();
  // The duplicate test precedes all writes, so a refused ruleset leaves origins_, byKey_ and
  // rulesets_ in step.
  if (byKey_.count(k) > 0) {
    auto first = origins_.find(k);
    std::string where = first != origins_.end() ? fmt::format(" in {}", quote(first->second)) : "";
    if (rs.SystemID != 0)
      return fail(errorf("firewall ruleset {}: system_id {} already exists{}", quote(rs.ID), rs.SystemID, where));
    return fail(errorf("firewall ruleset ID {} already exists{}", quote(rs.ID), where));
  }
  // A ruleset added as a value has no origin, and a later duplicate's message then lacks the " in
  // ..." part.
  if (!origin.empty()) origins_.emplace(k, origin);
  byKey_.emplace(k, c);
  rulesets_.push_back(std::move(c));
  return ok();
}

std::vector<model::RulesetRef> RulesetStore::Refs() const {
  std::vector<model::RulesetRef> refs;
  refs.reserve(rulesets_.size());
  for (const auto& rs : rulesets_) refs.push_back({rs->ruleset.ID, rs->ruleset.SystemID});
  return refs;
}

CompiledRulesetPtr RulesetStore::find(const model::Key& k) const {
  auto it = byKey_.find(k);
  return it == byKey_.end() ? nullptr : it->second;
}

Result<PolicyPtr> RulesetStore::Build(const model::Policy& def) const {
  // With no earlier overrides passed in, the override map holds only the definition's own disabled
  // references.
  return buildPolicy(def, [this](const model::Key& k) { return find(k); }, nullptr);
}

bool RulesetStore::digest(std::string* out) const {
  if (inputs_ == nullptr) return false;
  // Finalising a copy leaves the running digest as it was.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) return false;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool okay = EVP_MD_CTX_copy_ex(copy, inputs_) == 1 && EVP_DigestFinal_ex(copy, sum, &len) == 1;
  EVP_MD_CTX_free(copy);
  if (okay) out->assign(reinterpret_cast<const char*>(sum), len);
  return okay;
}

bool RulesetStore::sameInputs(const RulesetStore& other) const {
  std::string a, b;
  // A store without a digest is unequal even to itself, which errs towards treating a reload as a
  // change.
  if (!digest(&a) || !other.digest(&b)) return false;
  return a == b;
}

size_t RulesetStore::ruleCount() const {
  size_t n = 0;
  for (const auto& rs : rulesets_) n += rs->rules.size();
  return n;
}

std::pair<size_t, size_t> RulesetStore::selectorCounts() const {
  size_t exact = 0, globs = 0;
  for (const auto& rs : rulesets_) {
    exact += rs->exact.size();
    globs += rs->patterns.size();
  }
  return {exact, globs};
}

std::map<std::string, const rulesetSummary*> RulesetStore::rulesetsByID() const {
  std::map<std::string, const rulesetSummary*> out;
  for (const auto& rs : rulesets_) out[rs->ruleset.ID] = &rs->ruleset;
  return out;
}

Status CheckRulesetFiles(const std::vector<std::string>& paths) {
  // The discarding sink keeps the check out of the log, so the returned status is its only result.
  RulesetStore store(log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));
  return store.Load(paths);
}

}  // namespace harbell::sentrel::firewall
