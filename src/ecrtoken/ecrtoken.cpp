/*
 * Keeps one file per AWS region holding a current ECR password. Prepare mints tokens for a
 * configuration about to be used, Activate makes that configuration's regions the active ones, and
 * Run calls Refresh on each tick to renew what is due. Both go through refresh, which picks
 * regions and keeps their deadlines in refreshAt_, while renew mints a token, has write replace
 * the file, and returns the next deadline. The mutex mu_ guards the deadlines and both region
 * lists.
 */
#include "src/ecrtoken/ecrtoken.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "src/aws/ecr.h"
#include "base/files.h"
#include "base/task_group.h"

namespace harbell::ecrtoken {
namespace {

// Bounds each mint, which runs with mu_ held, so one slow region cannot block the others for long.
constexpr auto kMintTimeout = std::chrono::seconds(10);
constexpr auto kRetryDelay = std::chrono::minutes(1);
constexpr auto kMinRenewDelay = std::chrono::minutes(1);

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Region names become file names: only the letters, digits and hyphens
// real regions use, so no configured value can reach another path.
bool valid_region(const std::string& r) {
  if (r.empty() || r.size() > 64) return false;
  return std::all_of(r.begin(), r.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Turns each four characters into 24 bits, then three bytes, less one per "=". "Ong=" gives 14,
// 39, 32 and a padding 0, which make 0x3A7800; with one pad only 0x3A and 0x78 come out, the text
// ":x".
Result<std::string> base64_decode(const std::string& in) {
  if (in.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding is accepted only in the last two places of the final group.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a pad was seen, any further data character is an error, so "Og=g" fails at byte 3.
      if (pad > 0 || (v[k] = value(c)) < 0) return fail(errorf("illegal base64 data at input byte {}", i + k));
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

// Splits at the first colon, so the password may itself contain colons. "AWS:x" gives "x"; another
// user name or an empty password is an error.
Result<std::string> decodeToken(const std::string& token) {
  auto decoded = base64_decode(token);
  if (!decoded) return fail(wrap(decoded.error(), "decode the token"));
  auto colon = decoded->find(':');
  if (colon == std::string::npos || decoded->substr(0, colon) != "AWS" || colon + 1 == decoded->size()) {
    return fail("the token is not an AWS:<password> credential");
  }
  return decoded->substr(colon + 1);
}

Result<MintResult> sdkMinter::Mint(const aws::Context& ctx, const std::string& region) {
  // A copy per call, so that one region's setting does not leak into the next mint.
  aws::LoadOptions o = options_;
  o.region = region;
  auto cfg = aws::load_config(o, ctx);
  if (!cfg) return fail(wrap(cfg.error(), "load AWS config"));
  auto data = aws::get_authorization_token(*cfg, ctx);
  if (!data) return fail(wrap(data.error(), "GetAuthorizationToken"));
  // These checks must precede the index and the dereference of expires_at below.
  if (data->empty() || (*data)[0].authorization_token.empty() || !(*data)[0].expires_at) {
    return fail("GetAuthorizationToken returned no token");
  }
  HB_ASSIGN_OR_RETURN(auto password, decodeToken((*data)[0].authorization_token));
  return MintResult{std::move(password), *(*data)[0].expires_at};
}

// Regions that need a token, each once and in order of first use. A registry counts only with
// remote auth, an ECR token and one of the two policies below.
std::vector<std::string> neededRegions(const TokenConfig& config) {
  std::vector<std::string> out;
  for (const auto& r : config.registries) {
    if (!r.remote_auth || !r.uses_ecr_token) continue;
    if (r.policy != "if_anonymous" && r.policy != "always") continue;
    if (!r.ecr_region) continue;  // the BCL generator reports it
    if (!contains(out, *r.ecr_region)) out.push_back(*r.ecr_region);
  }
  return out;
}

Result<std::unique_ptr<Manager>> Manager::New(log::Logger logger, const std::string& dir,
                                              aws::LoadOptions aws_options) {
  return newManager(std::move(logger), dir, std::make_shared<sdkMinter>(std::move(aws_options)));
}

Result<std::unique_ptr<Manager>> Manager::newManager(log::Logger logger, const std::string& dir,
                                                     std::shared_ptr<Minter> minter) {
  // Tokens of an earlier run never survive a start.
  if (auto r = remove_all(dir); !r) return fail(wrap(r.error(), "remove ECR token directory"));
  // Others may enter the directory; the mode of each token file decides who can read it.
  if (auto r = make_dirs(dir, 0755); !r) return fail(wrap(r.error(), "create ECR token directory"));
  return std::unique_ptr<Manager>(new Manager(dir, std::move(logger), std::move(minter)));
}

// Mints only for regions without a deadline yet; tokens already held are not renewed here.
void Manager::Prepare(const aws::Context& ctx, const TokenConfig& config) { refresh(ctx, config, false); }

void Manager::Refresh(const aws::Context& ctx, const TokenConfig& config) { refresh(ctx, config, true); }

// Until this call, refresh keeps the regions of the old active list as well as the new ones, so a
// configuration still in use does not lose its tokens.
void Manager::Activate() {
  std::lock_guard<std::mutex> l(mu_);
  active_ = prepared_;
}

// Waits a tick before the first refresh and asks for the configuration anew each time, so a reload
// is picked up.
void Manager::Run(std::stop_token stop, const std::function<TokenConfig()>& current) {
  while (!sleep_for(stop, tick_)) Refresh(aws::Context{stop}, current());
}

std::string Manager::Path(const std::string& region) const { return path_join(dir_, region); }

// Empty for a region that is not being tracked.
std::optional<Clock::time_point> Manager::due(const std::string& region) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = refreshAt_.find(region);
  if (it == refreshAt_.end()) return std::nullopt;
  return it->second;
}

void Manager::refresh(const aws::Context& ctx, const TokenConfig& config, bool renewal_due) {
  std::vector<std::string> needed = neededRegions(config);
  // Held through the mints as well, so Activate and due wait until a running refresh ends.
  std::lock_guard<std::mutex> l(mu_);
  if (!renewal_due) prepared_ = needed;
  // With a and b active and b and c needed, keep becomes a, b, c.
  std::vector<std::string> keep = active_;
  for (const auto& r : needed) {
    if (!contains(keep, r)) keep.push_back(r);
  }
  // Forgets the deadlines of dropped regions, so one that comes back later is minted at once.
  std::erase_if(refreshAt_, [&](const auto& kv) { return !contains(keep, kv.first); });
  for (const auto& region : keep) {
    auto it = refreshAt_.find(region);
    // A known region is skipped by Prepare in any case and by Refresh until its deadline. A failed
    // region has a deadline too, so Refresh retries it after kRetryDelay.
    if (it != refreshAt_.end() && (!renewal_due || now_() < it->second)) continue;
    refreshAt_[region] = renew(ctx, region);
  }
}

Clock::time_point Manager::renew(const aws::Context& ctx, const std::string& region) {
  // The name is checked first because it becomes part of a file path.
  Result<MintResult> minted = valid_region(region) ? minter_->Mint(ctx.with_timeout(kMintTimeout), region)
                                                   : fail(errorf("invalid region name {}", quote(region)));
  Status written = minted ? write(region, minted->password) : Status(fail(minted.error()));
  auto now = now_();
  if (!written) {
    logger_.error("failed to renew ECR token", {{"region", region}, {"error", written.error()}});
    return now + kRetryDelay;
  }
  logger_.info("renewed ECR token", {{"region", region}, {"expires", log::format_time(minted->expires)}});
  // Renews at half of the remaining life: 12 hours gives 6. With 90 seconds left the half is 45,
  // raised to one minute, and the same floor covers a token that has already expired.
  auto half = (minted->expires - now) / 2;
  return now + std::max<Clock::duration>(kMinRenewDelay, half);
}

// Writes a temporary file in the same directory and renames it over the old token, so readers see
// either the old or the new password whole.
Status Manager::write(const std::string& region, const std::string& password) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Valid region names contain no dot, so this name cannot equal any region's token path.
    tmp = path_join(dir_, fmt::format("{}.{}", region, rng() % 10000000000ULL));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try with a new number; other errors end the loop.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(wrap(os_error("open", tmp, errno), "create token file"));
  // Whatever happens, nothing stays under the temporary name.
  struct Cleanup {
    std::string path;
    // After a successful rename the temporary name no longer exists and this does nothing.
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  size_t off = 0;
  // write may take only part of the data, so continue from off; an interrupted call is repeated.
  while (off < password.size()) {
    ssize_t n = ::write(fd, password.data() + off, password.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(wrap(os_error("write", tmp, e), "write token file"));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(wrap(os_error("close", tmp, errno), "close token file"));
  // Done before the rename, so the file never appears under its final name with the owner-only
  // mode it was created with.
  HB_TRY(shareWithWorker(tmp));
  std::string dest = Path(region);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return fail(wrap(errorf("rename {} {}: {}", tmp, dest, errno_text(errno)), "rename token file"));
  }
  return ok();
}

Status Manager::shareWithWorker(const std::string& path) {
  return share_with_group_of(path, worker_user_, "token file");
}

}  // namespace harbell::ecrtoken
