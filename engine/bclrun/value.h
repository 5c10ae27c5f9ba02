// Run-time values of the interpreter and the header lists they are read
// from. A value is a small tagged union; backends and objects are shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbell::bclrun {

// What the probe of a backend found last: healthy or sick.
struct Health {
  std::atomic<bool> up{true};
};

// One upstream the engine may fetch from.
struct Backend {
  std::string name;
  std::string scheme = "http";
  std::string host;         // name or address to connect to
  std::string port;
  std::string address;      // resolved address to connect to (empty: host)
  std::string host_header;  // Host sent when the request carries none
  double connect_timeout = 3.5;
  double first_byte_timeout = 60;
  std::shared_ptr<Health> health;  // set while a probe watches it; none: healthy
  bool healthy() const { return !health || health->up.load(); }
};
using BackendP = std::shared_ptr<Backend>;

class Object;

struct Value {
  enum Kind { kNull, kString, kInt, kReal, kDuration, kBytes, kBool, kBackend, kDirector, kAcl, kEnum } kind = kNull;
  std::string s;        // string, enum, acl name
  double n = 0;         // numbers, durations (seconds), sizes (bytes), bools
  BackendP backend;     // kBackend
  std::shared_ptr<Object> director;  // kDirector: a director standing for its choice

  static Value str(std::string v) {
    Value x;
    x.kind = kString;
    x.s = std::move(v);
    return x;
  }
  static Value num(double v, Kind k = kInt) {
    Value x;
    x.kind = k;
    x.n = v;
    return x;
  }
  static Value boolean(bool b) { return num(b ? 1 : 0, kBool); }
  static Value dur(double secs) { return num(secs, kDuration); }

  bool null() const { return kind == kNull; }
  bool numeric() const { return kind == kInt || kind == kReal || kind == kDuration || kind == kBytes || kind == kBool; }
  // The text a value reads as when joined to a string.
  std::string text() const;
  bool truthy() const;
};

std::string formatDuration(double secs);

// Parses a duration text such as "3600s", "1.5h" or "10" (seconds); false
// when it does not read as one.
bool parseDuration(std::string_view s, double& out);
bool parseBytes(std::string_view s, double& out);

bool iequals(std::string_view a, std::string_view b);

// Header fields in arrival order; names compare without case.
class Headers {
 public:
  const std::string* get(std::string_view name) const;
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void unset(std::string_view name);
  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace harbell::bclrun
