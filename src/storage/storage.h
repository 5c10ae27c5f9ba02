// Persistent storage of the engine: writes kessa4.conf from the configured
// stores, applies it with the engine's storage tool and carries books to a
// changed directory. Runs once per process start, on the start-up path.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace harbell::storage {

// One configured store (brumel.storage.stores[i]).
struct StoreConfig {
  std::string Name;
  std::string Path;
  std::string Size;
  std::string Category;
  std::string BookSize;
  std::string BookPath;
};

struct KESSAStoreInfo {
  std::string ID;
  std::string Path;
  std::string Size;
};

struct KESSABookInfo {
  std::string ID;
  std::string Path;
  std::string Size;
  KESSAStoreInfo Store;
};

struct KESSACategory {
  std::string Name;
  std::vector<std::string> Stores;
  std::map<std::string, KESSACategory> SubCategories;  // ordered by byte order of name
};

struct KESSAInfo {
  std::vector<KESSABookInfo> Books;
  KESSACategory RootCategory{"root", {}, {}};
  std::string DefaultCategory;
  std::string StateLogPath;
};

inline constexpr const char* kDefaultBookSize = "5G";
inline constexpr int64_t kFilesystemOverheadFloor = 1073741824;
inline constexpr const char* kConfigFileName = "kessa4.conf";
inline constexpr const char* kToolName = "mkfs.kessa4";

// The operating system as relocation and the tool runs see it; tests swap
// single operations to inject faults (a rename that fails with EXDEV).
struct StorageOS {
  // rename(2): returns 0 or an errno value.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Sends one notice to the service manager; failures are ignored.
  std::function<void(const std::string& state)> notify;
  // The interval of the progress checks while a book is copied.
  std::chrono::milliseconds startTimeoutExtension{30000};
  static StorageOS Default();
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status EnsureStorage() = 0;
  virtual std::vector<std::string> GetBrumelStorageArgs() = 0;
};

class QuellarManager : public Manager {
 public:
  QuellarManager(std::string kessaDir, std::vector<StoreConfig> stores, std::string defaultCategory,
                 log::Logger logger, StorageOS os = StorageOS::Default());

  Status EnsureStorage() override;
  std::vector<std::string> GetBrumelStorageArgs() override;

  Result<KESSAInfo> KESSAInfoFromConfig() const;
  Result<std::string> GenerateConfig(const KESSAInfo& info) const;
  Result<std::string> ReadExistingConfig() const;
  Status ConfigureKESSA(const std::string& text);
  Status ResizeKESSA();

  // Relocation of books whose directory changed (one step of EnsureStorage).
  Status relocateBooks(const std::string& previous, const KESSAInfo& info);
  Status moveBook(const std::string& id, const std::string& from, const std::string& to);

  const std::string& config_path() const { return kessaConfig_; }

 private:
  Status checkBookPaths() const;
  // The path that keeps the last applied text while a new one is applied.
  std::string appliedCopyPath() const { return kessaConfig_ + ".applied"; }
  Status restoreAfterFailure(const std::string& previous, bool hadFile);

  std::string kessaDir_;
  std::string kessaConfig_;
  std::vector<StoreConfig> stores_;
  std::string defaultCategory_;
  log::Logger logger_;
  StorageOS os_;
};

std::unique_ptr<Manager> NewStorageManager(std::string kessaDir, std::vector<StoreConfig> stores,
                                           std::string defaultCategory, log::Logger logger);

// Refuses values that would change the structure of kessa4.conf when written
// into it (quotes, backslashes, control characters; category names that are
// not plain words). Configuration validation calls it for brumel.storage.
Status ValidateStorageValues(const std::vector<StoreConfig>& stores, const std::string& defaultCategory);

struct Sizes {
  std::string store;
  std::string book;
};
Result<Sizes> calculateSizes(const std::string& total, const std::string& book, bool separate);
Result<int64_t> parseSizeString(const std::string& s);
std::string formatSizeString(int64_t bytes);
bool sameVolume(const std::string& a, const std::string& b);
std::optional<dev_t> volumeOf(const std::string& path);

// Relocation helpers, exposed for tests.
Status copyFile(const std::string& from, const std::string& to, const StorageOS& os);
Status syncDir(const std::string& dir);
Result<std::optional<struct stat>> statFile(const std::string& path);
std::map<std::string, std::string> devicePathsFromConfig(const std::string& text);
std::optional<std::string> configValue(std::string_view line, std::string_view key);
// Sends the first notice at once and then one per interval while progress()
// grows; the returned function stops it (call it exactly once).
std::function<void()> extendStartTimeout(std::function<int64_t()> progress, const StorageOS& os);

}  // namespace harbell::storage
