#include "sentrel/purl/purl.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace harbell::sentrel::purl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether a lowered type is the one named: asked several times for every
// package URL read or built, so the sizes are compared first and the bytes
// inline.
bool is_type(std::string_view t, std::string_view named) {
  return t.size() == named.size() && std::memcmp(t.data(), named.data(), named.size()) == 0;
}

// A byte lowered as to_lower lowers it: the process keeps the "C" locale, in
// which only ASCII capitals have a lower case.
char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes s onto the end of out, copying the runs between escapes whole;
// false for a "%" not followed by two hex digits, out then part-way filled.
bool append_unescaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    // An empty view may have no data at all, which memchr must not be given.
    const char* pct = p == end ? nullptr : static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (pct == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      return true;
    }
    out.append(p, static_cast<size_t>(pct - p));
    if (end - pct < 3) return false;
    const int hi = hex_value(pct[1]), lo = hex_value(pct[2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    p = pct + 3;
  }
}

// Where the last c of s stands, or npos: the library's search for the last
// byte looks a word at a time where string_view's looks a byte at a time.
size_t last_of(std::string_view s, char c) {
  if (s.empty()) return std::string_view::npos;
  const void* at = memrchr(s.data(), c, s.size());
  return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - s.data());
}

tl::unexpected<Error> bad_escape(std::string_view what) { return fail(fmt::format("invalid percent-encoding in {}", what)); }

// Sets out to s decoded, in out's own buffer.
Status unescape_into(std::string& out, std::string_view s, std::string_view what) {
  out.clear();
  if (!append_unescaped(out, s)) return bad_escape(what);
  return ok();
}

// The bytes a type may hold: letters, digits, ".", "+" and "-".
constexpr std::array<bool, 256> kTypeBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
  }
  return t;
}();

bool valid_type(std::string_view t) {
  if (t.empty() || is_digit(t[0])) return false;
  for (char c : t) {
    if (!kTypeBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool valid_key(std::string_view k) {
  if (k.empty() || is_digit(k[0])) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Whether a scheme lowered as to_lower lowers it is "pkg".
bool is_pkg_scheme(std::string_view s) {
  return s.size() == 3 && lower_byte(s[0]) == 'p' && lower_byte(s[1]) == 'k' && lower_byte(s[2]) == 'g';
}

// Sets out to the segments of a slash-separated part, decoded and joined by
// "/", empty ones dropped; with drop_dots also "." and "..", as a subpath
// must not climb. Each segment is decoded in out, after those before it: a
// segment is refused (a bad escape, or a "/" it decodes to) only once the
// ones before it are read.
Status segments_into(std::string& out, std::string_view s, bool drop_dots, std::string_view what) {
  out.clear();
  for (;;) {
    const size_t slash = s.find('/');
    const std::string_view raw = s.substr(0, slash);
    if (!raw.empty()) {
      const size_t mark = out.size();
      if (mark != 0) out += '/';
      const size_t at = out.size();
      if (!append_unescaped(out, raw)) return bad_escape(what);
      const std::string_view seg = std::string_view(out).substr(at);
      if (drop_dots && (seg == "." || seg == "..")) {
        out.resize(mark);
      } else if (seg.find('/') != std::string_view::npos) {
        return fail(fmt::format("{} segment {} holds \"/\"", what, quote(seg)));
      }
    }
    if (slash == std::string_view::npos) return ok();
    s.remove_prefix(slash + 1);
  }
}

// Per-type rules of the package-URL types: which parts are case-insensitive
// (and so lower-cased) and which parts are required or forbidden.
struct TypeRules {
  std::string_view type;
  bool lower_namespace = false;
  bool lower_name = false;
  bool require_namespace = false;
  bool forbid_namespace = false;
  bool require_version = false;
  // The namespace is only the first segment (a host); the name is the
  // repository path after it and keeps its slashes.
  bool path_name = false;
};

constexpr TypeRules kTypes[] = {
    {"alpm", true, true},
    {"git", true, true, false, false, false, true},
    {"apk", true, true},
    {"bitbucket", true, true},
    {"bitnami", false, true},
    {"brew", true, true},
    {"composer", true, true},
    {"deb", true, true},
    {"github", true, true},
    {"gitlab", true, true},
    {"hackage", false, false, false, false, true},
    {"hex", true, true},
    {"luarocks", false, true},
    {"oci", false, true},
    {"otp", false, true, false, true},
    {"pub", false, true},
    {"pypi", false, true},
    {"qpkg", true, false},
    {"swift", false, false, true},
    {"vcpkg", false, true, false, true},
    {"vscode-extension", true, true, true},
};

// The types of kTypes by their first byte, one bit per entry: asked several
// times for every package URL read or written, most types have no rules and
// their first byte tells so at once.
static_assert(std::size(kTypes) <= 32);
constexpr std::array<uint32_t, 256> kTypesByFirstByte = [] {
  std::array<uint32_t, 256> m{};
  for (size_t i = 0; i < std::size(kTypes); ++i) m[static_cast<unsigned char>(kTypes[i].type[0])] |= uint32_t{1} << i;
  return m;
}();

const TypeRules* rules_of(std::string_view type) {
  if (type.empty()) return nullptr;
  for (uint32_t m = kTypesByFirstByte[static_cast<unsigned char>(type[0])]; m != 0; m &= m - 1) {
    const TypeRules& r = kTypes[std::countr_zero(m)];
    if (is_type(type, r.type)) return &r;
  }
  return nullptr;
}

// The bytes of s lowered as to_lower lowers them, in place.
void lower_in_place(std::string& s) {
  for (char& c : s) c = lower_byte(c);
}

// The rules of a type given in any letter case, without a lowered copy: a
// type longer than every one named has none.
const TypeRules* rules_of_any_case(std::string_view type) {
  char lowered[24];
  if (type.size() > sizeof lowered) return nullptr;
  for (size_t i = 0; i < type.size(); ++i) {
    lowered[i] = lower_byte(type[i]);
  }
  return rules_of(std::string_view(lowered, type.size()));
}

// The unreserved bytes a package URL's parts keep as they are.
constexpr std::array<bool, 256> kKept = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '~' || c == ':';
  }
  return t;
}();

// Appends s percent-encoded, copying the runs that need no escape whole.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (kKept[u]) continue;
    out.append(s.data() + run, i - run);
    const char esc[3] = {'%', kHex[u >> 4], kHex[u & 15]};
    out.append(esc, 3);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Calls f with each "/"-separated segment of s, empty ones included.
template <class F>
void for_each_segment(std::string_view s, F&& f) {
  for (;;) {
    const size_t slash = s.find('/');
    f(s.substr(0, slash));
    if (slash == std::string_view::npos) return;
    s.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string python_lower_to_ascii(std::string_view name) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA", kDottedI = "\xC4\xB0";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (name.substr(i, kKelvin.size()) == kKelvin) {
      out += 'k';
      i += kKelvin.size();
    } else if (name.substr(i, kDottedI.size()) == kDottedI) {
      out += "i\xCC\x87";
      i += kDottedI.size();
    } else {
      out += name[i++];
    }
  }
  return out;
}

bool case_insensitive_namespace(std::string_view type) {
  const TypeRules* r = rules_of(type);
  return r != nullptr && r->lower_namespace;
}

bool case_insensitive_name(std::string_view type) {
  const TypeRules* r = rules_of(type);
  return r != nullptr && r->lower_name;
}

namespace {

Status normalize(PackageURL& p) {
  lower_in_place(p.type);
  if (!valid_type(p.type)) return fail(fmt::format("invalid package type {}", quote(p.type)));
  if (p.name.empty()) return fail("a name is required");
  const std::string_view type = p.type;
  const TypeRules* r = rules_of(type);
  if (r != nullptr) {
    if (r->lower_namespace) lower_in_place(p.namespace_);
    if (r->lower_name) lower_in_place(p.name);
    if (r->require_namespace && p.namespace_.empty()) return fail(fmt::format("a {} package URL requires a namespace", p.type));
    if (r->forbid_namespace && !p.namespace_.empty()) return fail(fmt::format("a {} package URL has no namespace", p.type));
    if (r->require_version && p.version.empty()) return fail(fmt::format("a {} package URL requires a version", p.type));
  }
  // The qualifiers' keys are lowered before any is read below, and a
  // qualifier with an empty value is read as none: a key's letter case or an
  // empty value must not change how the rest reads.
  for (Qualifier& q : p.qualifiers) lower_in_place(q.key);
  auto given = [&p](std::string_view key) -> const std::string* {
    for (const Qualifier& q : p.qualifiers) {
      if (q.key == key && !q.value.empty()) return &q.value;
    }
    return nullptr;
  };
  if (is_type(type, "pypi")) {
    p.name = python_lower_to_ascii(p.name);
    std::replace(p.name.begin(), p.name.end(), '_', '-');
  }
  if (is_type(type, "mlflow")) {
    // Databricks model names are case-insensitive, Azure ML ones are not.
    const std::string* repo = given("repository_url");
    // The host is read in any letter case, as hosts are.
    if (repo != nullptr && to_lower(*repo).find("azuredatabricks.net") != std::string::npos) p.name = to_lower(p.name);
  }
  if (is_type(type, "huggingface")) lower_in_place(p.version);
  if (is_type(type, "cpan")) {
    if (p.name.find("::") != std::string::npos) return fail("a cpan package URL names the distribution, not a module");
  }
  if (is_type(type, "julia") && given("uuid") == nullptr) return fail("a julia package URL requires the uuid qualifier");
  if (p.qualifiers.empty()) return ok();
  std::vector<Qualifier> kept;
  for (Qualifier& q : p.qualifiers) {
    if (!valid_key(q.key)) return fail(fmt::format("invalid qualifier key {}", quote(q.key)));
    if (q.value.empty()) continue;
    for (const Qualifier& k : kept) {
      if (k.key == q.key) return fail(fmt::format("duplicate qualifier key {}", quote(q.key)));
    }
    kept.push_back(std::move(q));
  }
  p.qualifiers = std::move(kept);
  return ok();
}

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

std::string format_qualifiers(std::vector<Qualifier> qualifiers) {
  std::stable_sort(qualifiers.begin(), qualifiers.end(), [](const Qualifier& a, const Qualifier& b) { return a.key < b.key; });
  std::string out;
  for (const Qualifier& q : qualifiers) {
    if (q.value.empty()) continue;
    if (!out.empty()) out += '&';
    append_escaped(out, q.key);
    out += '=';
    append_escaped(out, q.value);
  }
  return out;
}

const std::string* PackageURL::qualifier(std::string_view key) const {
  for (const Qualifier& q : qualifiers) {
    if (q.key == key) return &q.value;
  }
  return nullptr;
}

std::string PackageURL::to_string() const {
  // Written for every request judged: the parts are escaped straight into
  // the text, their segments found without splitting them into strings.
  std::string out;
  out.reserve(8 + type.size() + namespace_.size() + name.size() + version.size() + subpath.size());
  out += "pkg:";
  const size_t typeAt = out.size();
  out += type;
  for (size_t i = typeAt; i < out.size(); ++i) {
    out[i] = lower_byte(out[i]);
  }
  const TypeRules* r = rules_of(std::string_view(out).substr(typeAt));
  out += '/';
  if (!namespace_.empty()) {
    for_each_segment(namespace_, [&](std::string_view seg) {
      if (seg.empty()) return;
      append_escaped(out, seg);
      out += '/';
    });
  }
  if (r != nullptr && r->path_name) {
    bool first = true;
    for_each_segment(name, [&](std::string_view seg) {
      if (!first) out += '/';
      first = false;
      append_escaped(out, seg);
    });
  } else {
    append_escaped(out, name);
  }
  if (!version.empty()) {
    out += '@';
    append_escaped(out, version);
  }
  if (!qualifiers.empty()) {
    std::string q = format_qualifiers(qualifiers);
    if (!q.empty()) {
      out += '?';
      out += q;
    }
  }
  if (!subpath.empty()) {
    bool first = true;
    for_each_segment(subpath, [&](std::string_view seg) {
      if (seg.empty() || seg == "." || seg == "..") return;
      out += first ? '#' : '/';
      first = false;
      append_escaped(out, seg);
    });
  }
  return out;
}

Status parse_into(std::string_view text, PackageURL& p) {
  // Read for every package URL a request names: the parts are found as
  // views of the text and each is decoded once, into its own string.
  std::string_view rest = text;
  // Subpath: after the last "#".
  if (size_t h = last_of(rest, '#'); h != std::string_view::npos) {
    HB_TRY(segments_into(p.subpath, rest.substr(h + 1), true, "subpath"));
    rest = rest.substr(0, h);
  } else {
    p.subpath.clear();
  }
  // Qualifiers: after the last "?".
  p.qualifiers.clear();
  if (size_t q = last_of(rest, '?'); q != std::string_view::npos) {
    std::string_view pairs = rest.substr(q + 1);
    for (;;) {
      const size_t amp = pairs.find('&');
      const std::string_view pair = pairs.substr(0, amp);
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return fail(fmt::format("qualifier {} has no \"=\"", quote(pair)));
        Qualifier& added = p.qualifiers.emplace_back();
        HB_TRY(unescape_into(added.key, pair.substr(0, eq), "qualifier key"));
        HB_TRY(unescape_into(added.value, pair.substr(eq + 1), "qualifier value"));
      }
      if (amp == std::string_view::npos) break;
      pairs.remove_prefix(amp + 1);
    }
    rest = rest.substr(0, q);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return fail("missing the \"pkg:\" scheme");
  if (!is_pkg_scheme(rest.substr(0, colon))) return fail(fmt::format("scheme {} is not \"pkg\"", quote(rest.substr(0, colon))));
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string_view type = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (!valid_type(type)) return fail(fmt::format("invalid package type {}", quote(type)));
  p.type.assign(type);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Version: after the last "@" of the last segment (a namespace such as an
  // npm scope may hold an unescaped "@").
  size_t last_slash = last_of(rest, '/');
  const size_t segment = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  if (size_t at = last_of(rest.substr(segment), '@'); at != std::string_view::npos) {
    at += segment;
    HB_TRY(unescape_into(p.version, rest.substr(at + 1), "version"));
    // The last "/" stands before the version, and stays the last.
    rest = rest.substr(0, at);
  } else {
    p.version.clear();
  }
  if (const TypeRules* r = rules_of_any_case(type); r != nullptr && r->path_name) {
    last_slash = rest.find('/');
    if (last_slash != std::string_view::npos) {
      HB_TRY(segments_into(p.name, rest.substr(last_slash + 1), false, "name"));
      HB_TRY(unescape_into(p.namespace_, rest.substr(0, last_slash), "namespace"));
      return normalize(p);
    }
  }
  std::string_view raw_name = last_slash == std::string_view::npos ? rest : rest.substr(last_slash + 1);
  HB_TRY(unescape_into(p.name, raw_name, "name"));
  if (last_slash != std::string_view::npos) {
    HB_TRY(segments_into(p.namespace_, rest.substr(0, last_slash), false, "namespace"));
  } else {
    p.namespace_.clear();
  }
  return normalize(p);
}

Result<PackageURL> parse(std::string_view text) {
  Result<PackageURL> out;
  if (Status s = parse_into(text, *out); !s) out = fail(std::move(s.error()));
  return out;
}

Status build_in_place(PackageURL& parts) {
  if (parts.type.empty()) return fail("a type is required");
  // The namespace is given as slash-separated segments; drop empty ones,
  // which a namespace without a leading, trailing or doubled "/" has none of.
  const std::string& ns = parts.namespace_;
  if (!ns.empty() && (ns.front() == '/' || ns.back() == '/' || ns.find("//") != std::string::npos)) {
    std::vector<std::string> segs;
    for (const std::string& s : split(ns, "/")) {
      if (!s.empty()) segs.push_back(s);
    }
    parts.namespace_ = join(segs, "/");
  }
  return normalize(parts);
}

Result<PackageURL> build(PackageURL parts) {
  HB_TRY(build_in_place(parts));
  return parts;
}

}  // namespace harbell::sentrel::purl
