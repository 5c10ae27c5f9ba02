// The runtime's shared state behind Runtime: programs by name, labels, the
// active program, parameters and the cache. Each member is guarded by the
// mutex beside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/bclrun/cache.h"
#include "engine/bclrun/interp.h"

namespace harbell::bclrun {

class Engine {
 public:
  std::function<void(const std::string&)> log;
  Cache cache;

  double paramNumber(const std::string& name, double def) const;
  std::string param(const std::string& name, const std::string& def = "") const;
  void setParam(const std::string& name, const std::string& value);
  std::string identity() const;
  void setIdentity(std::string id);

  LoadedP program(const std::string& name) const;
  // A label's program, or the program of that name.
  LoadedP resolve(const std::string& name) const;
  LoadedP active() const;
  void add(LoadedP p);
  void use(const std::string& name);
  void label(const std::string& label, const std::string& target);
  void discard(const std::string& name);
  std::string nextXid();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> params_;
  std::string identity_ = "rovarir";
  std::map<std::string, LoadedP> programs_;
  std::map<std::string, std::string> labels_;
  std::shared_ptr<const Loaded> active_;
  std::atomic<uint64_t> xid_{1000};
};

}  // namespace harbell::bclrun
