/*
 * Keeps three version strings in one mutex-guarded object that Set overwrites and the getters copy
 * from under the lock; the revision is a build-time constant and is read without it.
 */
#include "src/version/version.h"

#include <mutex>

#include "base/format.h"

namespace harbell::version {

// Written by the build from the checkout's state.
extern const char* const kBuildRevision;

namespace {

struct Versions {
  std::mutex mu;
  std::string harbell = "unknown";
  std::string firewall = "unknown";
  std::string tarrow = "unknown";
};

Versions& versions() {
  // Built on first use, which the language makes thread-safe.
  static Versions v;
  return v;
}

std::string orUnknown(std::string_view s) {
  auto t = trim(s);
  return t.empty() ? "unknown" : std::string(t);
}

}  // namespace

void Set(std::string_view harbell, std::string_view firewall, std::string_view tarrow) {
  auto& v = versions();
  // One lock covers all three writes, but separate getter calls may still straddle a Set.
  std::lock_guard lock(v.mu);
  v.harbell = orUnknown(harbell);
  v.firewall = orUnknown(firewall);
  v.tarrow = orUnknown(tarrow);
}

std::string Harbell() {
  auto& v = versions();
  std::lock_guard lock(v.mu);
  return v.harbell;
}

std::string Firewall() {
  auto& v = versions();
  std::lock_guard lock(v.mu);
  return v.firewall;
}

std::string Tarrow() {
  auto& v = versions();
  std::lock_guard lock(v.mu);
  return v.tarrow;
}

std::string Revision() { return kBuildRevision; }

}  // namespace harbell::version
