/*
 * Builds lists of key/value attributes about the running process from /proc, system calls and two
 * environment variables. Each detector starts from an empty Resource and writes through set, which
 * keeps a key from appearing twice. A source that cannot be read leaves its attribute out without
 * an error; only environment_resource reports a failure. The detectors share no state, so they can
 * run in whatever order suits the caller, while the order of merging decides which value wins for
 * a repeated key.
 */
#include "otel/sdk/resource.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/format.h"

namespace harbell::otel {

void Resource::set(std::string_view key, telemetry::OwnedValue value) {
  for (auto& a : attributes)
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  attributes.emplace_back(std::string(key), std::move(value));
}

void Resource::merge(const Resource& other) {
  for (const auto& a : other.attributes) set(a.key, a.value);
}

// The pointer refers into attributes, so a later set of the same key overwrites the value behind
// it.
const telemetry::OwnedValue* Resource::find(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.key == key) return &a.value;
  return nullptr;
}

std::string Resource::get(std::string_view key) const {
  const auto* v = find(key);
  return v ? telemetry::to_string(*v) : std::string();
}

Resource sdk_resource() {
  Resource r;
  r.set("telemetry.sdk.language", std::string("cpp"));
  r.set("telemetry.sdk.name", std::string("harbell"));
  r.set("telemetry.sdk.version", std::string("1.0.0"));
  return r;
}

namespace {

// A file that cannot be opened gives an empty string, which the callers treat as nothing to
// report.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Resource process_resource() {
  Resource r;
  r.set("process.pid", static_cast<int64_t>(getpid()));
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    r.set("process.executable.path", path);
    r.set("process.executable.name", path.substr(path.rfind('/') + 1));
  }
  std::string cmdline = read_file("/proc/self/cmdline");
  // size() - 1 drops the NUL after the last argument and would wrap around on empty text, hence
  // the check.
  if (!cmdline.empty()) {
    // NUL-separated arguments; the list is sent as one text, blank-joined.
    std::vector<std::string> args = split(std::string_view(cmdline).substr(0, cmdline.size() - 1), std::string_view("\0", 1));
    r.set("process.command_args", join(args, " "));
  }
  struct passwd pw, *res = nullptr;
  char pwbuf[1024];
  // getpwuid_r returns 0 with a null res when the user has no entry, so both are tested.
  if (getpwuid_r(geteuid(), &pw, pwbuf, sizeof pwbuf, &res) == 0 && res) r.set("process.owner", std::string(pw.pw_name));
  r.set("process.runtime.name", std::string("libstdc++"));
  r.set("process.runtime.version", std::to_string(__cplusplus));
  r.set("process.runtime.description", std::string("C++ ") + __VERSION__);
  return r;
}

Resource os_resource() {
  Resource r;
  r.set("os.type", std::string("linux"));
  struct utsname u;
  if (uname(&u) == 0)
    r.set("os.description", std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine);
  return r;
}

std::string container_id_from_cgroup(std::string_view text) {
  for (std::string_view line : split(text, "\n")) {
    line = trim(line);
    // The id is the last 64 hex digits of the line's path, possibly
    // followed by ".scope".
    if (ends_with(line, ".scope")) line.remove_suffix(6);
    if (line.size() < 64) continue;
    std::string_view tail = line.substr(line.size() - 64);
    bool hex = true;
    for (char c : tail)
      if (hex_digit(c) < 0) hex = false;
    if (!hex) continue;
    if (line.size() > 64) {
      char before = line[line.size() - 65];
      // With 65 hex digits the tail still passes the check above, so only the character before it
      // reveals the longer run. In "/docker/" plus an id that character is '/', which is accepted.
      if (hex_digit(before) >= 0) continue;  // longer than an id
    }
    return std::string(tail);
  }
  return {};
}

Resource container_resource() {
  Resource r;
  std::string id = container_id_from_cgroup(read_file("/proc/self/cgroup"));
  if (!id.empty()) r.set("container.id", id);
  return r;
}

std::string host_name() {
  // Zero filling and the reserved last byte keep buf terminated even when a long name is cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Resource host_resource() {
  Resource r;
  std::string h = host_name();
  if (!h.empty()) r.set("host.name", h);
  return r;
}

namespace {

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must exist: "%2" has size 2, so 0 + 2 >= 2 rejects it, while "%20" becomes 2 <<
    // 4 | 0 = 32, a blank.
    if (i + 2 >= in.size()) return false;
    int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

}  // namespace

Result<Resource> environment_resource(const Environment& env, Resource* partial) {
  Resource r;
  std::string list = env.get("OTEL_RESOURCE_ATTRIBUTES");
  Status fault = ok();
  if (!trim(list).empty()) {
    for (std::string_view item : split(list, ",")) {
      item = trim(item);
      if (item.empty()) continue;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        fault = fail(errorf("missing value: {}", quote(item)));
        break;
      }
      std::string key(trim(item.substr(0, eq)));
      std::string value;
      if (key.empty()) {
        fault = fail(errorf("missing key: {}", quote(item)));
        break;
      }
      // Trimming comes before decoding, so a blank written as %20 at either end of the value
      // survives.
      if (!percent_decode(trim(item.substr(eq + 1)), value)) {
        fault = fail(errorf("invalid percent encoding: {}", quote(item)));
        break;
      }
      r.set(key, value);
    }
  }
  std::string name = env.get("OTEL_SERVICE_NAME");
  // Applied after the list and even after a fault in it, so this name replaces a service.name from
  // the list and also reaches partial.
  if (!name.empty()) r.set("service.name", name);
  if (!fault) {
    if (partial) *partial = r;
    return fail(wrap(fault.error(), "invalid OTEL_RESOURCE_ATTRIBUTES"));
  }
  return r;
}

}  // namespace harbell::otel
