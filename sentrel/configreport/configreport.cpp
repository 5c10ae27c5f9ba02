#include "sentrel/configreport/configreport.h"

#include <algorithm>
#include <set>

#include "base/redact.h"

namespace harbell::sentrel::configreport {

bool DValue::operator==(const DValue& o) const {
  if (kind != o.kind || text != o.text || items != o.items || fields.size() != o.fields.size()) return false;
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name != o.fields[i].name || !(fields[i].value == o.fields[i].value)) return false;
  return true;
}

std::string RestartRequiredError::Error() const {
  std::vector<std::string> parts;
  if (!Fields.empty()) parts.push_back("configuration changes not allowed for fields: " + format_list(Fields));
  if (!Sources.empty()) {
    std::vector<std::string> q;
    for (const auto& s : Sources) q.push_back(quote(s));
    parts.push_back("remote ruleset sources " + format_list(q) + " changed, which needs a restart");
  }
  return join(parts, "; ");
}

std::string Revision() {
#ifdef SENTREL_REVISION
  std::string rev = SENTREL_REVISION;
#else
  std::string rev;
#endif
  if (rev.empty()) return "";
#if defined(SENTREL_REVISION_DIRTY) && SENTREL_REVISION_DIRTY
  return rev + "-dirty";
#else
  return rev;
#endif
}

namespace detail {

std::string member_name(const config::Field& d) {
  if (!d.field_name.empty()) return std::string(d.field_name);
  std::string out;
  bool up = true;
  for (char c : d.key) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

std::string show_list(const std::vector<std::string>& items) { return format_list(items); }

namespace {

std::string shown(const DValue& v, bool secret);

std::string record_text(const DValue& v) {
  // A URL key (a webhook's, a registry's) may carry a password or a token
  // in its query; the report is a log line like any other.
  if (v.kind == DValue::Kind::kLeaf) return redact_urls_in(v.text);
  std::vector<std::string> parts;
  if (v.kind == DValue::Kind::kList) {
    for (const auto& e : v.items) parts.push_back(record_text(e));
    return format_list(parts);
  }
  for (const auto& f : v.fields) parts.push_back(f.name + ":" + shown(f.value, f.secret));
  return "{" + join(parts, " ") + "}";
}

std::string shown(const DValue& v, bool secret) {
  if (secret) return v.zero ? "[unset]" : "[redacted]";
  return record_text(v);
}

std::string join_path(const std::string& parent, const std::string& seg) { return parent.empty() ? seg : parent + "." + seg; }

// The names of a named list (element records with a unique non-empty Name),
// or nothing.
std::optional<std::vector<std::string>> names_of(const DValue& list) {
  if (list.elem_zero.empty()) return std::nullopt;
  const auto& proto = list.elem_zero[0].fields;
  auto it = std::find_if(proto.begin(), proto.end(), [](const Field& f) { return f.name == "Name"; });
  if (it == proto.end() || it->value.kind != DValue::Kind::kLeaf) return std::nullopt;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& e : list.items) {
    std::string n;
    for (const auto& f : e.fields)
      if (f.name == "Name") n = f.value.text;
    if (n.empty() || !seen.insert(n).second) return std::nullopt;
    names.push_back(n);
  }
  return names;
}

struct Walk {
  std::vector<Change> out;

  void whole(const DValue& a, const DValue& b, const std::string& path, const std::string& ypath, bool secret,
             bool change_error) {
    if (a == b) return;
    out.push_back({path, ypath, false, shown(a, secret), shown(b, secret), change_error ? "error" : ""});
  }

  Status node(const DValue& a, const DValue& b, const std::string& path, const std::string& ypath, bool secret,
              bool change_error) {
    if (a.kind != b.kind) return fail(errorf("node kind mismatch at {}: {} vs {}", path, kind(a), kind(b)));
    if (a.kind == DValue::Kind::kLeaf || secret || change_error) {
      whole(a, b, path, ypath, secret, change_error);
      return ok();
    }
    if (a.kind == DValue::Kind::kRecord) {
      std::vector<size_t> order(a.fields.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a.fields[x].name < a.fields[y].name; });
      for (size_t i : order) {
        const Field& fa = a.fields[i];
        auto fb = std::find_if(b.fields.begin(), b.fields.end(), [&](const Field& f) { return f.name == fa.name; });
        if (fb == b.fields.end()) continue;
        HB_TRY(node(fa.value, fb->value, join_path(path, fa.name), join_path(ypath, fa.yaml), fa.secret, fa.change_error));
      }
      return ok();
    }
    // A list of records.
    const DValue& zero = a.elem_zero.empty() ? b.elem_zero[0] : a.elem_zero[0];
    auto na = names_of(a), nb = names_of(b);
    if (na && nb) {
      for (size_t i = 0; i < b.items.size(); ++i) {
        auto at = std::find(na->begin(), na->end(), (*nb)[i]);
        const DValue& old = at == na->end() ? zero : a.items[static_cast<size_t>(at - na->begin())];
        std::string idx = "[" + std::to_string(i) + "]";
        HB_TRY(node(old, b.items[i], path + idx, ypath + idx, false, false));
      }
      if (!a.items.empty() && *na != *nb) out.push_back({path, ypath, false, format_list(*na), format_list(*nb), ""});
      return ok();
    }
    size_t n = std::max(a.items.size(), b.items.size());
    for (size_t i = 0; i < n; ++i) {
      std::string idx = "[" + std::to_string(i) + "]";
      if (i < a.items.size() && i < b.items.size()) {
        HB_TRY(node(a.items[i], b.items[i], path + idx, ypath + idx, false, false));
      } else if (i < b.items.size()) {
        HB_TRY(node(zero, b.items[i], path + idx, ypath + idx, false, false));
      } else {
        out.push_back({path + idx, ypath + idx, false, record_text(a.items[i]), "[removed]", ""});
      }
    }
    return ok();
  }

  static std::string kind(const DValue& v) {
    switch (v.kind) {
      case DValue::Kind::kRecord: return "struct";
      case DValue::Kind::kList: return "slice";
      default: return "leaf";
    }
  }
};

struct Report {
  std::vector<std::pair<std::string, std::string>> entries;

  void walk(const std::string& path, const DValue& def, const DValue& val, bool secret, int depth) {
    if (secret || depth >= 10 || def.kind != val.kind || val.kind == DValue::Kind::kLeaf) {
      if (def == val) return;
      entries.emplace_back(path, secret ? (val.zero ? "[unset]" : "[redacted]") : record_text(val));
      return;
    }
    if (val.kind == DValue::Kind::kList) {
      for (size_t i = 0; i < val.items.size(); ++i) {
        const DValue& d = i < def.items.size() ? def.items[i] : val.elem_zero[0];
        walk(path + "[" + std::to_string(i) + "]", d, val.items[i], false, depth + 1);
      }
      return;
    }
    for (size_t i = 0; i < val.fields.size(); ++i) {
      const Field& f = val.fields[i];
      const DValue& d = i < def.fields.size() ? def.fields[i].value : f.value;
      std::string key = f.yaml.empty() ? to_lower(f.name) : f.yaml;
      walk(path.empty() ? key : path + "." + key, d, f.value, f.secret, depth + 1);
    }
  }
};

std::string section_of(const std::string& path) {
  auto open = path.find('[');
  if (open != std::string::npos) {
    auto close = path.find(']', open);
    if (close != std::string::npos && close + 1 < path.size() && path[close + 1] == '.') return path.substr(0, close + 1);
  }
  return path.substr(0, path.find('.'));
}

}  // namespace

Result<std::vector<Change>> compare(const DValue& a, const DValue& b) {
  Walk w;
  auto st = w.node(a, b, "", "", false, false);
  if (!st) return fail(wrap(st.error(), "comparing nodes"));
  return std::move(w.out);
}

std::vector<std::vector<std::string>> lines(const std::string& root, const DValue& defaults, const DValue& value) {
  Report r;
  r.walk(root, defaults, value, false, 0);
  if (r.entries.empty()) return {{"section", root}};
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> order;
  for (const auto& [path, v] : r.entries) {
    std::string sec = section_of(path);
    auto it = std::find(order.begin(), order.end(), sec);
    if (it == order.end()) {
      order.push_back(sec);
      out.push_back({"section", sec});
      it = order.end() - 1;
    }
    auto& line = out[static_cast<size_t>(it - order.begin())];
    std::string key = path.size() > sec.size() + 1 ? path.substr(sec.size() + 1) : path;
    if (key == "name") {
      line.insert(line.begin() + 2, {key, v});
    } else {
      line.push_back(key);
      line.push_back(v);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace harbell::sentrel::configreport
