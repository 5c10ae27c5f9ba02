// Reload classes of configuration keys (live, restart, refused), read from the
// field descriptions of the configuration records: a key takes the class
// declared on it, else its parent's; the root is restart.
//
// Thread safety: an Index never changes after it is built; Class may be called
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yamlcfg/fields.h"

namespace harbell::reload {

inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kRestart = "restart";
inline constexpr std::string_view kRefused = "refused";

// Declared paths by class; a path is listed only where its class differs from
// the one it inherits.
struct Index {
  std::string Default = std::string(kRestart);
  std::vector<std::string> Live;
  std::vector<std::string> Restart;
  std::vector<std::string> Refused;

  // The class of a YAML path such as "virtual_registry.registries[2].remotes[0].url":
  // that of the longest declared path covering it (whole keys only), else Default.
  std::string Class(std::string_view path) const;
  // The JSON form ({"default":..., "live": [...], ...}, empty lists left out),
  // compact.
  std::string json() const;
  bool operator==(const Index&) const = default;
};

// Path to declared class.
using DeclaredMap = std::map<std::string, std::string>;

// Builds the index from a declared map (lists sorted by byte order).
Index MakeIndex(const DeclaredMap& declared);

namespace detail {

using TypeKey = const void*;
template <class T>
TypeKey key_of() {
  static constexpr char k = 0;
  return &k;
}

// The class a field declares, given the class it inherits.
Result<std::string> field_class(std::string_view record, std::string_view field, const config::Field& d,
                                std::string_view inherited);

template <class T>
Status classify(const std::string& path, const std::string& inherited, DeclaredMap& out,
                std::vector<TypeKey> chain);

template <class R>
struct FieldWalk {
  const std::string* path;
  const std::string* inherited;
  DeclaredMap* out;
  const std::vector<TypeKey>* chain;
  Status status;
  int position = 0;

  template <class T>
  void operator()(T&, const config::Field& d) {
    ++position;
    if (!status) return;
    if (!d.is_inline && d.key == "-") return;
    std::string field_name = d.key.empty() ? "#" + std::to_string(position) : std::string(d.key);
    if (!d.is_inline && d.key.empty()) {
      status = fail(fmt::format("{}.{} has no yaml name: give it one, or tag an embedded struct inline",
                                R::kYamlType, field_name));
      return;
    }
    auto cls = field_class(R::kYamlType, field_name, d, *inherited);
    if (!cls) {
      status = fail(cls.error());
      return;
    }
    if (d.is_inline) {
      if (*cls != *inherited) {
        status = fail(fmt::format("{}.{} is inlined, so its class belongs on its fields", R::kYamlType, field_name));
        return;
      }
      status = classify<T>(*path, *inherited, *out, *chain);
      return;
    }
    std::string p = path->empty() ? std::string(d.key) : *path + "." + std::string(d.key);
    if (*cls != *inherited) (*out)[p] = *cls;
    status = classify<T>(p, *cls, *out, *chain);
  }
  template <class T, class D>
  void operator()(T& f, const config::Field& d, const D&) {
    (*this)(f, d);
  }
};

template <class T>
Status classify(const std::string& path, const std::string& inherited, DeclaredMap& out,
                std::vector<TypeKey> chain) {
  if constexpr (config::Record<T>) {
    for (TypeKey k : chain) {
      if (k == key_of<T>()) return fail(fmt::format("type {} contains itself", T::kYamlType));
    }
    chain.push_back(key_of<T>());
    T probe{};
    FieldWalk<T> walk{&path, &inherited, &out, &chain, ok()};
    probe.visit(walk);
    return walk.status;
  } else if constexpr (config::is_vector<T>::value || config::is_string_map<T>::value) {
    if constexpr (config::is_vector<T>::value) {
      return classify<typename T::value_type>(path + "[]", inherited, out, std::move(chain));
    } else {
      return classify<typename T::mapped_type>(path + "[]", inherited, out, std::move(chain));
    }
  } else if constexpr (config::is_optional<T>::value) {
    return classify<typename T::value_type>(path, inherited, out, std::move(chain));
  } else {
    return ok();
  }
}

}  // namespace detail

// The declared map of record type T, or the first fault of its declarations
// ("reload: ...").
template <class T>
Result<DeclaredMap> Declared() {
  DeclaredMap out;
  auto st = detail::classify<T>("", std::string(kRestart), out, {});
  if (!st) return fail(wrap(st.error(), "reload"));
  return out;
}

// The index of record type T.
template <class T>
Result<Index> Of() {
  if constexpr (config::is_optional<T>::value) {
    return Of<typename T::value_type>();
  } else if constexpr (!config::Record<T>) {
    return fail(fmt::format("reload: want a struct, got {}", config::yaml_type_name<T>()));
  } else {
    HB_ASSIGN_OR_RETURN(auto declared, Declared<T>());
    return MakeIndex(declared);
  }
}

template <class T>
Result<Index> Of(const T&) {
  return Of<T>();
}

}  // namespace harbell::reload
