/*
 * Turns a list of YAML paths into one configuration record and a digest of what was read.
 * ReadFiles takes the list from its argument or the environment, insists on a named file and hands
 * over to mergeConfigFiles, which decodes file after file onto the same record, so a later file
 * overrides an earlier one. Called directly, mergeConfigFiles accepts an empty list and yields the
 * defaults. Two helpers stand apart: one prepares a directory, the other parses the watch switch.
 */
#include "src/config/loader.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"

namespace harbell::config {

const ErrorKind kNoConfigFiles{"no configuration files given, use --config or set HARBELL_CONFIG"};

std::vector<std::string> getConfigFiles() {
  const char* env = std::getenv("HARBELL_CONFIG");
  if (env == nullptr || *env == '\0') return {};
  return split(env, ":");
}

std::vector<std::string> configFilesOr(const std::vector<std::string>& files) {
  if (!files.empty()) return files;
  return getConfigFiles();
}

ConfigDigest::ConfigDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
ConfigDigest::~ConfigDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The length keeps file boundaries in the hash: name a with content bc feeds "a:2:bc", so a byte
// moved from one file to the next changes the digest.
void ConfigDigest::add(std::string_view name, std::string_view content) {
  std::string head = fmt::format("{}:{}:", name, content.size());
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), head.data(), head.size());
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), content.data(), content.size());
}

// Finalises the context, so call it once, after the last add.
std::string ConfigDigest::hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), sum, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

Result<MergedConfig> mergeConfigFiles(const std::vector<std::string>& files) {
  MergedConfig merged{newDefaultConfig(), {}};
  ConfigDigest digest;
  for (const std::string& path : files) {
    if (path.empty()) continue;
    auto content = read_regular_file(path, kMaxConfigFileSize);
    if (!content) return fail(wrapf(content.error(), "failed to read config file {}", quote(path)));
    // The path is hashed as written, so another spelling of the same file gives another digest.
    digest.add(path, *content);
    if (auto st = decodeConfigYAML(*content, merged.config); !st) {
      return fail(wrapf(st.error(), "failed to decode config file {}", quote(path)));
    }
  }
  merged.digest = digest.hex();
  return merged;
}

namespace {
bool hasNamedFile(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (!f.empty()) return true;
  }
  return false;
}
}  // namespace

Result<Config> ReadFiles(const std::vector<std::string>& files) {
  std::vector<std::string> list = configFilesOr(files);
  if (!hasNamedFile(list)) return fail(Error(kNoConfigFiles));
  HB_ASSIGN_OR_RETURN(MergedConfig merged, mergeConfigFiles(list));
  return std::move(merged.config);
}

Result<std::string> initDir(const std::vector<std::string>& parts) {
  std::string joined = join(parts, "/");
  HB_ASSIGN_OR_RETURN(std::string path, absolute_path(joined));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // A missing path is created; another failure, such as ENOTDIR below a plain file, is returned.
    if (e != ENOENT) return fail(os_error("stat", path, e));
    HB_TRY(make_dirs(path, 0755));
  }
  return path;
}

Result<std::optional<bool>> parseConfigWatch(std::string_view text) {
  std::string v = to_lower(trim(text));
  if (v.empty()) return std::optional<bool>();
  static constexpr std::string_view kOn[] = {"1", "t", "y", "on", "yes", "true", "enable", "enabled"};
  static constexpr std::string_view kOff[] = {"0", "f", "n", "no", "off", "false", "disable", "disabled"};
  for (std::string_view w : kOn) {
    if (v == w) return std::optional<bool>(true);
  }
  for (std::string_view w : kOff) {
    if (v == w) return std::optional<bool>(false);
  }
  // Quotes the text as given, before trimming and lower-casing.
  return fail(errorf("HARBELL_CONFIG_WATCH: unrecognized value {}, use on or off", quote(text)));
}

}  // namespace harbell::config
