// The harbell section: the program's own process settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/yamlcfg/fields.h"

namespace harbell::config {

// Automatic reload when the configuration files change on disk.
struct ConfigWatchConfig {
  static constexpr std::string_view kYamlType = "config.ConfigWatchConfig";

  bool Enabled = false;
  int64_t Interval = 0;  // seconds

  template <class V>
  void visit(V& v) {
    v(Enabled,
      Key("enabled").live().usage(
          "Reload the configuration automatically when its files change on disk. When disabled, a reload has to "
          "be triggered with SIGHUP."),
      true);
    v(Interval, Key("interval").live().usage("How often to check the configuration files for changes, in seconds"),
      15);
  }

  // The watcher's polling interval; no fallback here.
  Duration WatchInterval() const { return std::chrono::seconds(Interval); }
  // The cross-field rules of this record alone, unwrapped.
  Status Validate() const;

  bool operator==(const ConfigWatchConfig&) const = default;
};

struct HarbellConfig {
  static constexpr std::string_view kYamlType = "config.HarbellConfig";

  std::string WorkDir;
  std::string LogOutput;
  std::string LogLevel;
  ConfigWatchConfig ConfigWatch;

  template <class V>
  void visit(V& v) {
    v(WorkDir, Key("work_dir").change_error(), "/var/lib/brumel-harbell");
    v(LogOutput, Key("log_output").live(), "stdout");
    v(LogLevel, Key("log_level").live(), "info");
    v(ConfigWatch, Key("config_watch").live().usage("Automatic reload of the configuration when its files change on disk"));
  }

  // The first problem of the section: the log level, then the watcher rule.
  Status Validate() const;

  bool operator==(const HarbellConfig&) const = default;
};

}  // namespace harbell::config
