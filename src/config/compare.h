// Comparison of two configuration records into a list of changes, driven by
// the records' field descriptions: YAML paths, presence changes, lists of
// named records matched by name, secrets never shown.
//
// Thread safety: the functions keep no mutable state; any thread may call
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "src/config/config.h"
#include "src/events/events.h"

namespace harbell::config {

// Shown in place of a secret that holds a value, and of one that is empty.
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kUnset = "[unset]";
// The new value of a list element that only the old list has.
inline constexpr std::string_view kRemoved = "[removed]";

// One difference between two records.
struct configChange {
  // The announced kind when Action is "event"; 0 otherwise.
  events::ChangeEvent ChangeEvent{};
  // Field path ("VirtualRegistry.Registries[0].Name") and YAML path
  // ("virtual_registry.registries[0].name") of the changed key or element.
  std::string Path;
  std::string YAMLPath;
  // The key is hidden from YAML.
  bool Derived = false;
  // The values as shown: secrets as "[redacted]" or "[unset]", a list of
  // named records as its name list, a removed element's new value as
  // "[removed]". Records print as {Field:value ...}, lists as [a b].
  std::string OldValue;
  std::string NewValue;
  // The key's change mark: "event", "error" or empty.
  std::string Action;

  bool operator==(const configChange&) const = default;
};

// Every difference between old_cfg and new_cfg: depth first, a record's keys
// ordered by field name, list elements by position.
Result<std::vector<configChange>> compareConfigs(const Config& old_cfg, const Config& new_cfg);

// A field's segment in field paths: its declared .field() name, else its
// YAML key's words capitalised, known initialisms in capitals
// ("auth_ttl" -> "AuthTTL").
std::string fieldPathName(const Field& d);

// The changes whose key is not hidden from YAML, in order.
std::vector<configChange> reportableChanges(const std::vector<configChange>& changes);

// The YAML paths of the first `limit` changes.
std::vector<std::string> changedPaths(const std::vector<configChange>& changes, size_t limit);

// The start-up report of cfg against the defaults: one attribute list per
// section (first "section", then "name" when the section has one, then the
// keys relative to the section with their new values). A record equal to the
// defaults gives one empty line.
Result<std::vector<log::Attrs>> effectiveConfigLines(const Config& cfg);

// The section that groups a YAML path in the start-up report:
// "virtual_registry.registries[0]" for a key below that element,
// "harbell" for "harbell.log_level".
std::string sectionOf(std::string_view yaml_path);

}  // namespace harbell::config
