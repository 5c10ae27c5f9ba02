// Identity of policies, rulesets and rules: a text id or a 64-bit system id,
// whichever is set.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace harbell::sentrel::model {

// 0 means that no system id is set.
using SystemID = int64_t;

// A plain value, comparable and usable as a map key. At most one of the two
// parts is set; the zero key stands for a missing identity.
class Key {
 public:
  Key() = default;
  const std::string& ID() const { return id_; }
  model::SystemID SystemID() const { return systemID_; }
  bool IsZero() const { return systemID_ == 0 && id_.empty(); }
  auto operator<=>(const Key&) const = default;
  bool operator==(const Key&) const = default;

  friend Key KeyOf(std::string id, model::SystemID system_id);

 private:
  model::SystemID systemID_ = 0;
  std::string id_;
};

// The key of an (id, system id) pair: the system id when it is not 0,
// otherwise the text id.
Key KeyOf(std::string id, SystemID system_id);

}  // namespace harbell::sentrel::model

template <>
struct std::hash<harbell::sentrel::model::Key> {
  size_t operator()(const harbell::sentrel::model::Key& k) const noexcept {
    return std::hash<std::string>()(k.ID()) ^ (std::hash<int64_t>()(k.SystemID()) << 1);
  }
};
