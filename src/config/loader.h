// Reading configuration files: the file list, the merge of several files
// over the defaults, the content digest, the work directory and the
// HARBELL_CONFIG_WATCH switch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "src/config/config.h"

namespace harbell::config {

// "no configuration files given, use --config or set HARBELL_CONFIG"
extern const ErrorKind kNoConfigFiles;

// The paths in HARBELL_CONFIG, split at every ":" (empty entries kept).
std::vector<std::string> getConfigFiles();
// files when not empty, else getConfigFiles().
std::vector<std::string> configFilesOr(const std::vector<std::string>& files);

// SHA-256 over "%s:%d:" (name, length) and the content of each non-empty
// name, in list order, as 64 lower-case hex digits.
class ConfigDigest {
 public:
  ConfigDigest();
  ~ConfigDigest();
  ConfigDigest(const ConfigDigest&) = delete;
  ConfigDigest& operator=(const ConfigDigest&) = delete;
  void add(std::string_view name, std::string_view content);
  std::string hex();

 private:
  void* ctx_;
};

// The largest configuration file read; a larger one (or /dev/zero named by
// mistake) is refused rather than read into memory.
inline constexpr size_t kMaxConfigFileSize = 16 << 20;

struct MergedConfig {
  Config config;
  std::string digest;
};

// A fresh default record with every file decoded onto it in order. On error
// nothing of the merge is returned.
Result<MergedConfig> mergeConfigFiles(const std::vector<std::string>& files);

// The merged record without validation; at least one file must be named.
Result<Config> ReadFiles(const std::vector<std::string>& files);

// The parts joined with "/", made absolute against the current directory
// (empty means the current directory) and created with mode 0755 if missing.
Result<std::string> initDir(const std::vector<std::string>& parts);

// HARBELL_CONFIG_WATCH: nullopt when empty (the configuration decides), else
// forced on or off; an unrecognised value is an error.
Result<std::optional<bool>> parseConfigWatch(std::string_view text);

}  // namespace harbell::config
