/*
 * Turns declared configuration paths into a lookup index and answers which reload class a concrete
 * path has. The header's templates walk the record types and call field_class for one field at a
 * time, which settles its class or rejects the declaration. MakeIndex then splits the resulting
 * map into three lists by class. Index::Class searches those lists for the longest match, and
 * Index::json prints them.
 */
#include "src/reload/reload.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace harbell::reload {

namespace {

// Every bracketed part becomes "[]": registries[2] reads registries[].
std::string normalise(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '[') {
      size_t close = path.find(']', i + 1);
      // A '[' with no closing bracket is copied as an ordinary character, so "a[2" stays "a[2".
      if (close != std::string_view::npos) {
        out += "[]";
        i = close;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

bool covers(std::string_view declared, std::string_view path) {
  if (path == declared) return true;
  // The length check also keeps the read of path[declared.size()] below in range.
  if (path.size() <= declared.size() || path.substr(0, declared.size()) != declared) return false;
  char next = path[declared.size()];
  // The match must end at a key boundary: "firewall" covers "firewall.port" and "firewall[]" but
  // not "firewalls", where the next character is 's'.
  return next == '.' || next == '[';
}

}  // namespace

std::string Index::Class(std::string_view raw) const {
  std::string path = normalise(raw);
  std::string result = Default;
  long best = -1;
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&Live, kLive}, {&Restart, kRestart}, {&Refused, kRefused}};
  for (const auto& [list, cls] : lists) {
    for (const auto& p : *list) {
      // The strict comparison leaves a tie with the earlier list, in the order live, restart,
      // refused. For "firewall.rulesets[3].git.url", "firewall" scores 8 and
      // "firewall.rulesets[].git" scores 23, so the latter decides.
      if (covers(p, path) && static_cast<long>(p.size()) > best) {
        best = static_cast<long>(p.size());
        result = std::string(cls);
      }
    }
  }
  return result;
}

std::string Index::json() const {
  nlohmann::json j;
  j["default"] = Default;
  if (!Live.empty()) j["live"] = Live;
  if (!Restart.empty()) j["restart"] = Restart;
  if (!Refused.empty()) j["refused"] = Refused;
  return j.dump();
}

Index MakeIndex(const DeclaredMap& declared) {
  Index idx;
  for (const auto& [path, cls] : declared) {
    // A path whose class is none of the three names enters no list.
    if (cls == kLive) idx.Live.push_back(path);
    else if (cls == kRestart) idx.Restart.push_back(path);
    else if (cls == kRefused) idx.Refused.push_back(path);
  }
  std::sort(idx.Live.begin(), idx.Live.end());
  std::sort(idx.Restart.begin(), idx.Restart.end());
  std::sort(idx.Refused.begin(), idx.Refused.end());
  return idx;
}

namespace detail {

Result<std::string> field_class(std::string_view record, std::string_view field, const config::Field& d,
                                std::string_view inherited) {
  std::string reload;
  bool bad = false;
  switch (d.reload_class) {
    case config::Reload::kInherit: break;
    case config::Reload::kLive: reload = kLive; break;
    case config::Reload::kRestart: reload = kRestart; break;
    default:
      // An unknown value is kept as its number, so the change check below can quote it and takes
      // precedence over the bad-value error.
      reload = std::to_string(static_cast<int>(d.reload_class));
      bad = true;
  }
  if (d.change_mark == config::Change::kError) {
    // An empty reload means that no class was declared, the one case in which change:"error"
    // yields refused.
    if (reload.empty()) return std::string(kRefused);
    return fail(fmt::format("{}.{} has change:\"error\" and reload:{}, which contradict each other", record, field,
                            quote(reload)));
  }
  if (reload.empty()) return std::string(inherited);
  if (bad) {
    return fail(fmt::format("{}.{} has reload:{}, which is not {} or {} (change:\"error\" is what refuses)", record,
                            field, quote(reload), quote(kLive), quote(kRestart)));
  }
  return reload;
}

}  // namespace detail

}  // namespace harbell::reload
