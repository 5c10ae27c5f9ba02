// Test helpers of the ruleset sources and reloads: a scripted in-memory
// source, ruleset texts, temporary directories, a counting reload counter
// and the records of a capturing logger.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/rulesets/syncer.h"
#include "base/log.h"
#include "base/telemetry/metrics.h"

namespace harbell::sentrel::firewall::testing {

// A new directory, removed with everything in it when the test program
// exits: the tests hand these to syncers and reloads that may still write
// into them until their own end, so each test cannot remove its own.
inline std::string tempDir() {
  struct Made {
    std::mutex mu;
    std::vector<std::string> dirs;
    ~Made() {
      for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Made made;
  std::string tmpl = (std::filesystem::temp_directory_path() / "hbsync.XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  if (d != nullptr) {
    std::lock_guard l(made.mu);
    made.dirs.push_back(tmpl);
  }
  return tmpl;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One ruleset whose rules each deny one npm package.
inline std::string rulesetYAML(const std::string& id, const std::vector<std::string>& packages,
                               const std::string& date = "2024-01-01", const std::string& title = "") {
  std::string s = "id: " + id + "\ndate: " + date + "\n";
  if (!title.empty()) s += "title: " + title + "\n";
  s += "rules:\n";
  for (size_t i = 0; i < packages.size(); ++i) {
    s += "  - id: r" + std::to_string(i) + "\n    action: deny\n    match:\n      - purl: pkg:npm/" +
         packages[i] + "\n";
  }
  return s;
}

// A source held in memory; tests script what it offers and how its syncs go.
class FakeFetcher : public RulesetFetcher {
 public:
  explicit FakeFetcher(std::string name, std::string cacheDir = "")
      : name_(std::move(name)), cacheDir_(std::move(cacheDir)) {}

  std::string CacheDir() const override { return cacheDir_; }
  Duration FetchTimeout() const override { return timeout; }
  Duration Interval() const override { return interval; }
  void MarkLoaded() override {
    std::lock_guard l(mu);
    ++marks;
    loaded = files;
  }
  std::string Name() const override { return name_; }
  Result<std::unique_ptr<std::istream>> Open(std::stop_token, const std::string& ruleset) override {
    std::lock_guard l(mu);
    ++opens;
    auto it = files.find(ruleset);
    if (it == files.end()) return fail(errorf("{} is not offered", ruleset));
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(it->second));
  }
  Status Restore(std::stop_token) override {
    std::lock_guard l(mu);
    ++restores;
    if (!restoreError.empty()) return fail(Error(restoreError));
    for (auto& [k, v] : restored) files[k] = v;
    return ok();
  }
  std::vector<std::string> Rulesets() override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : files) out.push_back(k);
    return out;
  }
  Result<bool> Sync(std::stop_token stop, std::function<bool()> canGrow) override {
    std::unique_lock l(mu);
    ++syncs;
    lastCanGrow = canGrow ? canGrow() : true;
    if (blockUntilStopped) {
      l.unlock();
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail(Error("sync stopped"));
    }
    if (duringSync) {
      auto hook = duringSync;
      l.unlock();
      hook();
      l.lock();
    }
    if (!syncError.empty()) return fail(Error(syncError));
    if (!next.empty()) {
      files = next;
      next.clear();
    }
    return files != loaded;
  }

  // Scripting, guarded by mu.
  std::mutex mu;
  std::map<std::string, std::string> files;     // offered now
  std::map<std::string, std::string> next;      // offered after the next good sync
  std::map<std::string, std::string> restored;  // what Restore finds on disk
  std::map<std::string, std::string> loaded;
  std::string syncError, restoreError;
  bool blockUntilStopped = false;
  std::function<void()> duringSync;  // runs inside Sync, without mu
  bool lastCanGrow = true;
  int syncs = 0, restores = 0, opens = 0, marks = 0;
  Duration interval = std::chrono::hours(1);
  Duration timeout = std::chrono::seconds(30);

 private:
  std::string name_, cacheDir_;
};

// Counts what the reload counter is told, by status.
class StatusCounter : public telemetry::Counter<int64_t> {
 public:
  bool enabled() const override { return true; }
  void add(int64_t v, telemetry::AttrView attrs) override {
    std::lock_guard l(mu_);
    for (const auto& kv : attrs) {
      if (kv.key == "status") counts_[std::string(kv.value.str())] += v;
    }
  }
  int64_t count(const std::string& status) const {
    std::lock_guard l(mu_);
    auto it = counts_.find(status);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
};

struct CapturedLog {
  std::shared_ptr<log::CaptureHandler> handler = std::make_shared<log::CaptureHandler>(log::Level::kDebug);
  log::Logger logger{handler};

  // The text lines (without time) of the records with this message.
  std::vector<std::string> lines(std::string_view msg) const {
    std::vector<std::string> out;
    for (const auto& e : handler->entries()) {
      if (e.message == msg) out.push_back(e.line);
    }
    return out;
  }
  size_t count(std::string_view msg) const { return lines(msg).size(); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : handler->entries()) out.push_back(e.message);
    return out;
  }
};

}  // namespace harbell::sentrel::firewall::testing
