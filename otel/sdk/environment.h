// The OTEL_ settings the SDK reads, captured once from the process
// environment. Start-up code overlays values from the configuration here
// instead of calling setenv, which is unsafe once other threads run (any
// getenv elsewhere may read a torn environment).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harbell::otel {

class Environment {
 public:
  // Every OTEL_ variable of the process environment at this moment.
  static Environment capture();
  // From explicit values (tests).
  explicit Environment(std::map<std::string, std::string, std::less<>> values = {}) : values_(std::move(values)) {}

  // The value when set (an empty value counts as set).
  std::optional<std::string> lookup(std::string_view name) const;
  // The value, or empty when unset.
  std::string get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace harbell::otel
