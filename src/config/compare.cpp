/*
 * Compares two configurations and lists the differences as changed paths with old and new values
 * as text; it also renders a configuration as log lines by comparing it with the defaults. The
 * walk starts in compareStruct, which takes each field through a cached table of type-erased
 * functions to compareValue, and from there into nested records, lists or plain values. All steps
 * share one context: the output list and the two current paths. Each step extends the paths before
 * comparing, and a PathMark shortens them again when the step ends.
 */
#include "src/config/compare.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cctype>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/redact.h"

namespace harbell::config {
namespace {

// ---- Names -----------------------------------------------------------------

// Key words that keep their capitals in field names.
const std::unordered_map<std::string_view, std::string_view>& initialisms() {
  // The map holds views of string literals, which live as long as the program. Lookup is by whole
  // word, which is why the plurals bcls and urls have entries of their own.
  static const std::unordered_map<std::string_view, std::string_view> words = {
      {"acme", "ACME"}, {"api", "API"},   {"bcl", "BCL"},     {"bcls", "BCLs"},   {"ca", "CA"},
      {"cli", "CLI"},   {"esi", "ESI"},   {"h2", "H2"},       {"http", "HTTP"},   {"https", "HTTPS"},
      {"id", "ID"},     {"ip", "IP"},     {"lru", "LRU"},     {"npm", "NPM"},     {"nuget", "NuGet"},
      {"ocsp", "OCSP"}, {"otel", "OTel"}, {"pypi", "PyPI"},   {"tcp", "TCP"},     {"tls", "TLS"},
      {"ttl", "TTL"},   {"url", "URL"},   {"urls", "URLs"},   {"iovs", "IOVs"},   {"tcponly", "TCPOnly"},
  };
  return words;
}

// The record field name of a YAML key: "virtual_registry" -> "VirtualRegistry",
// "auth_ttl" -> "AuthTTL".
std::string fieldName(std::string_view key) {
  std::string out;
  for (const std::string& part : split(key, "_")) {
    // Doubled or leading underscores give empty parts; skipping them also keeps part[0] below
    // valid.
    if (part.empty()) continue;
    auto it = initialisms().find(part);
    if (it != initialisms().end()) {
      out += it->second;
    } else {
      // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
      // first.
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      out.append(part, 1);
    }
  }
  return out;
}


// "firewall.FirewallConfig" -> "FirewallConfig": the field name of an
// embedded record.
std::string_view shortTypeName(std::string_view type) {
  size_t dot = type.rfind('.');
  return dot == std::string_view::npos ? type : type.substr(dot + 1);
}

std::string fieldName(const Field& d) { return fieldPathName(d); }

std::string_view actionName(Change c) {
  switch (c) {
    case Change::kError: return "error";
    case Change::kEvent: return "event";
    default: return "";
  }
}

// YAML paths shown redacted whatever their tags.
bool isSecretPath(std::string_view yaml_path) { return yaml_path == "firewall.webhook.headers"; }

// ---- Paths -----------------------------------------------------------------

// The field path and YAML path of the node being compared, extended and
// shortened in place as the walk goes down and up.
struct Paths {
  std::string field;
  std::string yaml;
};

void appendSegment(std::string& path, std::string_view seg) {
  // An embedded record has no YAML key: its type name joins the field path while the YAML path
  // stays as it is.
  if (seg.empty()) return;
  if (!path.empty()) path += '.';
  path += seg;
}

// Restores both paths to their length at construction.
class PathMark {
 public:
  // Storing the lengths is enough because code below a mark just appends, and nested marks are
  // undone in reverse order as their scopes end.
  explicit PathMark(Paths& p) : p_(p), field_(p.field.size()), yaml_(p.yaml.size()) {}
  ~PathMark() {
    p_.field.resize(field_);
    p_.yaml.resize(yaml_);
  }
  PathMark(const PathMark&) = delete;
  PathMark& operator=(const PathMark&) = delete;

 private:
  Paths& p_;
  size_t field_;
  size_t yaml_;
};

void child(Paths& p, std::string_view field_seg, std::string_view yaml_seg) {
  appendSegment(p.field, field_seg);
  appendSegment(p.yaml, yaml_seg);
}

void index(Paths& p, size_t i) {
  // Room for the largest 64-bit index: 20 digits, two brackets and the terminator make 23 bytes.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "[%zu]", i);
  p.field.append(buf, static_cast<size_t>(n));
  p.yaml.append(buf, static_cast<size_t>(n));
}

// ---- Shown values ----------------------------------------------------------

template <class T>
void text(std::string& out, const T& v);

struct RecordText {
  std::string* out;
  bool first = true;
  template <class T>
  void operator()(T& f, const Field& d) {
    if (!first) *out += ' ';
    first = false;
    if (d.is_inline) {
      if constexpr (Record<T>) *out += shortTypeName(T::kYamlType);
    } else {
      *out += fieldName(d);
    }
    *out += ':';
    text(*out, f);
  }
  // Fields described with a default arrive here; the default plays no part in the text.
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

// Values print as a Go program's %+v would: records as {Field:value ...},
// lists as [a b], maps as map[k:v], an absent block as <nil>.
template <class T>
void text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // Shown values reach the start-up log: a URL given with a password or a
    // token never appears whole.
    if (v.find("://") == std::string::npos) out += v; else out += redact_urls_in(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is an integral type too, so it has to be tested before the integral branch, which would
    // print 1 or 0.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += format_g(v);
  } else if constexpr (CustomScalar<T>) {
    out += v.to_yaml();
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      text(out, v[i]);
    }
    out += ']';
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      // A present block is marked like a Go pointer, as in &{Enabled:true Interval:15}.
      if constexpr (Record<typename T::value_type>) out += '&';
      text(out, *v);
    }
  } else if constexpr (is_string_map<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      text(out, val);
    }
    out += ']';
  } else if constexpr (Record<T>) {
    out += '{';
    RecordText rt{&out};
    // visit is not const, since a decoder writes through it. This visitor just reads, so the cast
    // leaves v unchanged.
    const_cast<T&>(v).visit(rt);
    out += '}';
  } else {
    // The condition depends on T, so it fails only when a type without a branch above is used.
    static_assert(sizeof(T) == 0, "no text form for this field type");
  }
}

template <class T>
std::string textOf(const T& v) {
  std::string s;
  text(s, v);
  return s;
}

// The tags of one field node that steer the comparison.
struct Tags {
  bool secret = false;
  bool hidden = false;  // yaml name "-"
  Change change = Change::kNone;
};

template <class T>
bool absentOrZero(const T& v) {
  if constexpr (is_optional<T>::value) {
    // A present value that is itself zero counts the same as an absent one.
    return !v || absentOrZero(*v);
  } else {
    // Zero is a freshly constructed value, not the default from the field's description.
    static const T zero{};
    return v == zero;
  }
}

// A value as a change shows it: secrets never appear.
template <class T>
std::string shown(const Tags& t, std::string_view yaml_path, const T& v) {
  // When a secret changes from one value to another, old and new show the same marker; the path
  // alone tells that it changed.
  if (t.secret || isSecretPath(yaml_path)) return std::string(absentOrZero(v) ? kUnset : kRedacted);
  return textOf(v);
}

// ---- The walk --------------------------------------------------------------

struct Ctx {
  std::vector<configChange>* out;
  Paths p;
};

void add(Ctx& c, bool derived, std::string old_value, std::string new_value, Change action) {
  configChange ch;
  // The paths are read from the context as they stand, so a caller has to add its segments first.
  ch.Path = c.p.field;
  ch.YAMLPath = c.p.yaml;
  ch.Derived = derived;
  ch.OldValue = std::move(old_value);
  ch.NewValue = std::move(new_value);
  ch.Action = std::string(actionName(action));
  if (action == Change::kEvent) {
    if (auto kind = events::PathToChangeEvent(ch.Path)) ch.ChangeEvent = *kind;
  }
  c.out->push_back(std::move(ch));
}

// Declared ahead because records and lists contain values that lead back here.
template <class T>
void compareValue(Ctx& c, const Tags& t, const T& o, const T& n);

// One field of a record type, as the comparison needs it.
struct FieldEntry {
  std::string name;       // field name; children are compared in its byte order
  std::string_view yaml;  // YAML key; empty for an embedded record
  Tags tags;
  size_t position = 0;  // declaration position
  // Untyped pointers let one table serve fields of different types. Each function must get the
  // address of the field its entry was built from, and position is what makes them match.
  void (*compare)(Ctx&, const Tags&, const void*, const void*) = nullptr;
  bool (*bothAbsent)(const void*, const void*) = nullptr;
  std::string (*show)(const Tags&, std::string_view, const void*) = nullptr;
};

template <class T>
void compareErased(Ctx& c, const Tags& t, const void* o, const void* n) {
  compareValue(c, t, *static_cast<const T*>(o), *static_cast<const T*>(n));
}
template <class T>
bool bothAbsentErased(const void* o, const void* n) {
  if constexpr (is_optional<T>::value) {
    return !*static_cast<const T*>(o) && !*static_cast<const T*>(n);
  } else {
    return false;
  }
}
template <class T>
std::string showErased(const Tags& t, std::string_view yaml_path, const void* v) {
  return shown(t, yaml_path, *static_cast<const T*>(v));
}

struct TableBuilder {
  std::vector<FieldEntry>* out;
  template <class T>
  void operator()(T&, const Field& d) {
    FieldEntry e;
    if (d.is_inline) {
      if constexpr (Record<T>) e.name = std::string(shortTypeName(T::kYamlType));
    } else {
      e.name = fieldName(d);
      // A view of the key, kept in a static table, so keys must be literals or live equally long.
      e.yaml = d.key;
    }
    e.tags.secret = d.is_secret;
    e.tags.hidden = !d.is_inline && d.key == "-";
    e.tags.change = d.change_mark;
    // Taken before the table is sorted, so it still finds the right slot in the pointer array,
    // which is filled in declaration order.
    e.position = out->size();
    e.compare = &compareErased<T>;
    e.bothAbsent = &bothAbsentErased<T>;
    e.show = &showErased<T>;
    out->push_back(std::move(e));
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

template <Record R>
const std::vector<FieldEntry>& fieldTable() {
  // Built on the first comparison of R and reused afterwards; the language makes this
  // initialisation thread-safe.
  static const std::vector<FieldEntry> table = [] {
    std::vector<FieldEntry> t;
    R probe{};
    TableBuilder b{&t};
    probe.visit(b);
    // Sorting by name makes the order of reported changes independent of the order of declaration.
    std::stable_sort(t.begin(), t.end(), [](const FieldEntry& a, const FieldEntry& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

// The most fields one record declares; the engine parameters come closest.
constexpr size_t kMaxFields = 256;
using FieldPointers = std::array<const void*, kMaxFields>;

struct PointerCollector {
  FieldPointers* out;
  size_t n = 0;
  template <class T>
  void operator()(T& f, const Field&) {
    // Counting goes on past the end without storing, so that the caller can tell that a record has
    // too many fields.
    if (n < kMaxFields) (*out)[n] = &f;
    ++n;
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

template <Record R>
void fieldPointers(const R& r, FieldPointers& out) {
  static_assert(std::is_class_v<R>);
  PointerCollector pc{&out};
  const_cast<R&>(r).visit(pc);
  if (pc.n > kMaxFields) std::abort();  // a record declaration fault, caught by any test
}

// Whether the record's presence set holds the key.
template <Record R>
bool isSetField(const R& r, std::string_view yaml_name) {
  // Records without a SetFields member take the other branch, so presence makes no difference for
  // them. An embedded record has no key and counts as not set.
  if constexpr (requires { r.SetFields.contains(yaml_name); }) {
    return !yaml_name.empty() && r.SetFields.contains(yaml_name);
  } else {
    return false;
  }
}

template <Record R>
void compareStruct(Ctx& c, const Tags& t, const R& o, const R& n) {
  // A secret record is reported as one change; descending would show its fields under their own
  // tags.
  if (t.secret) {
    if (!(o == n)) add(c, t.hidden, shown(t, c.p.yaml, o), shown(t, c.p.yaml, n), Change::kNone);
    return;
  }
  // Equal records, presence sets included, hold no change: most of a large
  // configuration is skipped this way.
  if (o == n) return;
  const auto& table = fieldTable<R>();
  FieldPointers op;
  FieldPointers np;
  fieldPointers(o, op);
  fieldPointers(n, np);
  for (const FieldEntry& e : table) {
    // Keys hidden from YAML carry no change mark in these records, so they
    // are never compared.
    if (e.tags.hidden && e.tags.change == Change::kNone) continue;
    PathMark mark(c.p);
    child(c.p, e.name, e.yaml);
    // Tells whether the field's own comparison found anything, however deep. If it did, a
    // difference in presence adds no second entry.
    size_t before = c.out->size();
    const void* of = op[e.position];
    const void* nf = np[e.position];
    e.compare(c, e.tags, of, nf);
    if (c.out->size() != before) continue;
    bool os = isSetField(o, e.yaml);
    bool ns = isSetField(n, e.yaml);
    // Equal values, but just one side names the key. If window: 0 is written only in the new file,
    // the change shows 0 as both old and new value. A block absent on both sides gives no entry.
    if (os != ns && !e.bothAbsent(of, nf)) {
      add(c, false, e.show(e.tags, c.p.yaml, of), e.show(e.tags, c.p.yaml, nf), e.tags.change);
    }
  }
}

struct NameFinder {
  const std::string* name = nullptr;
  template <class T>
  void operator()(T& f, const Field& d) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!d.is_inline && d.key == "name") name = &f;
    }
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

// The elements' own names when every element has a distinct, non-empty one.
template <class U>
std::optional<std::vector<std::string>> elementNames(const std::vector<U>& list) {
  if constexpr (Record<U>) {
    // Worked out once per type from an empty element, so lists of nameless records leave early and
    // the loop below can use nf.name without a test.
    static const bool has_name = [] {
      U probe{};
      NameFinder nf;
      probe.visit(nf);
      return nf.name != nullptr;
    }();
    if (!has_name) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(list.size());
    std::unordered_set<std::string_view> seen;
    for (const U& e : list) {
      NameFinder nf;
      const_cast<U&>(e).visit(nf);
      // One empty or repeated name is enough to give up: a list named a, b, a is matched by
      // position.
      if (nf.name->empty() || !seen.insert(*nf.name).second) return std::nullopt;
      names.push_back(*nf.name);
    }
    return names;
  } else {
    return std::nullopt;
  }
}

template <class U>
void compareSlice(Ctx& c, const Tags& t, const std::vector<U>& o, const std::vector<U>& n) {
  // A marked list is one change with the list's own action, and its elements are not visited.
  if (t.change != Change::kNone) {
    if (!(o == n)) add(c, t.hidden, shown(t, c.p.yaml, o), shown(t, c.p.yaml, n), t.change);
    return;
  }
  if (t.secret) {
    if (!(o == n)) add(c, t.hidden, shown(t, c.p.yaml, o), shown(t, c.p.yaml, n), Change::kNone);
    return;
  }
  if (o == n) return;
  static const U zero{};
  const Tags element{};
  auto old_names = elementNames(o);
  // Both lists must have usable names; otherwise matching falls back to position.
  auto new_names = old_names ? elementNames(n) : std::nullopt;
  if (old_names && new_names) {
    std::unordered_map<std::string_view, size_t> by_name;
    for (size_t i = 0; i < old_names->size(); ++i) by_name.emplace((*old_names)[i], i);
    for (size_t i = 0; i < n.size(); ++i) {
      auto it = by_name.find((*new_names)[i]);
      // An element new to the list is compared with an empty one, so its non-zero fields show up
      // as changes from zero.
      const U& before = it == by_name.end() ? zero : o[it->second];
      PathMark mark(c.p);
      index(c.p, i);
      compareValue(c, element, before, n[i]);
    }
    // Going from a, b to b, a leaves the elements equal and is reported here, as is a removal,
    // whose element the loop does not visit. After an empty old list there is nothing to add,
    // because each new element has already reported at least its name.
    if (!old_names->empty() && *old_names != *new_names) {
      add(c, t.hidden, format_list(*old_names), format_list(*new_names), Change::kNone);
    }
    return;
  }
  // With 3 old and 5 new elements there are five steps: three pairs, then two new elements
  // compared with an empty one.
  size_t len = std::max(o.size(), n.size());
  for (size_t i = 0; i < len; ++i) {
    PathMark mark(c.p);
    index(c.p, i);
    if (i < o.size() && i < n.size()) {
      compareValue(c, element, o[i], n[i]);
    } else if (i < n.size()) {
      compareValue(c, element, zero, n[i]);
    } else {
      add(c, false, textOf(o[i]), std::string(kRemoved), Change::kNone);
    }
  }
}

template <class T>
void compareResolved(Ctx& c, const Tags& t, const T& o, const T& n) {
  if constexpr (Record<T>) {
    compareStruct(c, t, o, n);
  } else if constexpr (is_vector<T>::value) {
    compareSlice(c, t, o, n);
  } else {
    // Maps end here as well as scalars, so one altered entry reports the whole map.
    if (!(o == n)) add(c, t.hidden, shown(t, c.p.yaml, o), shown(t, c.p.yaml, n), t.change);
  }
}

template <class T>
void compareValue(Ctx& c, const Tags& t, const T& o, const T& n) {
  if constexpr (is_optional<T>::value) {
    using U = typename T::value_type;
    if (!o && !n) return;
    static const U zero{};
    // An absent side counts as zero. A block that appears with interval 4 gives a change of
    // interval from 0 to 4, without a separate entry for the block.
    compareResolved<U>(c, t, o ? *o : zero, n ? *n : zero);
  } else {
    compareResolved<T>(c, t, o, n);
  }
}

void appendField(log::Attrs& line, std::string name, std::string value) {
  if (name == "name") {
    // Puts the name right behind the section, so line must already hold that first entry.
    line.insert(line.begin() + 1, log::Attr{std::move(name), std::move(value)});
  } else {
    line.push_back(log::Attr{std::move(name), std::move(value)});
  }
}

}  // namespace

std::string fieldPathName(const Field& d) {
  // A name given in the description wins. The call takes the overload for key text; the one for a
  // Field would come straight back here.
  return d.field_name.empty() ? fieldName(d.key) : std::string(d.field_name);
}

Result<std::vector<configChange>> compareConfigs(const Config& old_cfg, const Config& new_cfg) {
  std::vector<configChange> changes;
  Ctx c{&changes, {}};
  // The walk grows and shrinks the paths in these two buffers, so reserving once saves
  // reallocation.
  c.p.field.reserve(128);
  c.p.yaml.reserve(128);
  compareStruct(c, Tags{}, old_cfg, new_cfg);
  return changes;
}

std::vector<configChange> reportableChanges(const std::vector<configChange>& changes) {
  std::vector<configChange> out;
  for (const configChange& ch : changes) {
    // Derived comes from the hidden tag, so lists and values under a key named - are left out.
    if (!ch.Derived) out.push_back(ch);
  }
  return out;
}

std::vector<std::string> changedPaths(const std::vector<configChange>& changes, size_t limit) {
  std::vector<std::string> out;
  for (size_t i = 0; i < changes.size() && i < limit; ++i) out.push_back(changes[i].YAMLPath);
  return out;
}

std::string sectionOf(std::string_view path) {
  // virtual_registry.registries[1].name gives virtual_registry.registries[1], while
  // harbell.log_level gives harbell. A bracket at the very end has no field after it, so ports[1]
  // falls through and gives ports.
  size_t open = path.find('[');
  if (open != std::string_view::npos) {
    size_t close = path.find(']', open);
    if (close != std::string_view::npos && close + 1 < path.size() && path[close + 1] == '.') {
      return std::string(path.substr(0, close + 1));
    }
  }
  size_t end = path.find_first_of(".[");
  return std::string(path.substr(0, end));
}

Result<std::vector<log::Attrs>> effectiveConfigLines(const Config& cfg) {
  auto changes = compareConfigs(newDefaultConfig(), cfg);
  if (!changes) return fail(changes.error());
  std::vector<std::string> order;
  std::map<std::string, log::Attrs> lines;
  for (const configChange& ch : reportableChanges(*changes)) {
    std::string section = sectionOf(ch.YAMLPath);
    // The map sorts its sections, so order keeps the sequence in which they first came up.
    auto [it, inserted] = lines.try_emplace(section);
    if (inserted) {
      order.push_back(section);
      it->second.push_back(log::Attr{"section", section});
    }
    std::string field = ch.YAMLPath;
    // A path such as ports[1] in section ports has no such prefix and stays whole.
    if (starts_with(field, section + ".")) field.erase(0, section.size() + 1);
    appendField(it->second, std::move(field), ch.NewValue);
  }
  std::vector<log::Attrs> out;
  for (const std::string& s : order) out.push_back(std::move(lines[s]));
  // Without any difference from the defaults, the caller still gets one line, an empty one.
  if (out.empty()) out.emplace_back();
  return out;
}

}  // namespace harbell::config
