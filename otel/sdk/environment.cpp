/*
 * Keeps a private copy of the process's OTEL_ variables, which lookups and changes then use
 * without touching the real environment.
 */
#include "otel/sdk/environment.h"

#include <cstring>

extern char** environ;

namespace harbell::otel {

Environment Environment::capture() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("OTEL_", 0) != 0) continue;
    // The split is at the first "=", so OTEL_X=a=b gives the value "a=b".
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first entry when a name occurs twice.
    env.values_.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> Environment::lookup(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Environment::get(std::string_view name) const { return lookup(name).value_or(std::string()); }

void Environment::set(std::string_view name, std::string_view value) {
  values_.insert_or_assign(std::string(name), std::string(value));
}

void Environment::unset(std::string_view name) {
  // The map's transparent comparison finds a string_view without building a string; the erase then
  // goes by iterator.
  auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

}  // namespace harbell::otel
