// The resource: attributes that describe this process, attached to every
// exported span, log record and metric.
#pragma once

#include <string>
#include <string_view>

#include "otel/sdk/environment.h"
#include "base/error.h"
#include "base/telemetry/attributes.h"

namespace harbell::otel {

struct Resource {
  telemetry::Attributes attributes;

  // Sets key, replacing an earlier value of the same key in place.
  void set(std::string_view key, telemetry::OwnedValue value);
  // Attributes of other replace those of the same key here; new keys follow.
  void merge(const Resource& other);
  const telemetry::OwnedValue* find(std::string_view key) const;
  // The string value of key, or empty.
  std::string get(std::string_view key) const;
};

// The SDK's own description (telemetry.sdk.name, .language, .version).
Resource sdk_resource();
// The process: pid, executable name and path, command arguments, owner and
// runtime name, version and description.
Resource process_resource();
// os.type and os.description.
Resource os_resource();
// container.id from the control groups, when the process runs in one.
Resource container_resource();
// host.name.
Resource host_resource();
// OTEL_RESOURCE_ATTRIBUTES (comma-separated key=value, percent-encoded
// values) and then OTEL_SERVICE_NAME. A malformed list is an error; the
// attributes read before the fault are still returned in partial.
Result<Resource> environment_resource(const Environment& env, Resource* partial = nullptr);

// A container id in one /proc/self/cgroup or mountinfo text (64 hex digits
// in the last path element, as container runtimes write it), or empty.
std::string container_id_from_cgroup(std::string_view text);

// The host name, or empty when it cannot be read.
std::string host_name();

}  // namespace harbell::otel
