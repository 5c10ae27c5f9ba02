#include "sentrel/vers/version_order.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "base/bytes.h"

namespace harbell::sentrel::vers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int sign(int v) { return (v > 0) - (v < 0); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::string_view strip_zeros(std::string_view s) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s;
}

// Compares two digit runs by value, however long they are.
int cmp_num(std::string_view a, std::string_view b) {
  a = strip_zeros(a);
  b = strip_zeros(b);
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Runs are a few digits long: a loop here costs less than the call.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return 0;
}

int cmp_bytes(std::string_view a, std::string_view b) { return sign(a.compare(b)); }

// Where at least one text is one the scheme cannot read: such texts form a
// class of their own before every valid version, ordered by their bytes, so
// that mixing the two kinds never makes an order cyclic.
int cmp_invalid(bool va, bool vb, std::string_view a, std::string_view b) {
  if (va != vb) return va ? 1 : -1;
  return cmp_bytes(a, b);
}

int cmp_ci(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits the next dot-separated identifier off s.
std::string_view next_ident(std::string_view& s) {
  size_t dot = s.find('.');
  std::string_view id = s.substr(0, dot);
  s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  return id;
}

// ---- natural order, the fallback for texts no scheme reads -----------------

int cmp_natural(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = is_digit(a[i]), db = is_digit(b[j]);
    if (da != db) return da ? 1 : -1;
    size_t i2 = i, j2 = j;
    while (i2 < a.size() && is_digit(a[i2]) == da) ++i2;
    while (j2 < b.size() && is_digit(b[j2]) == db) ++j2;
    std::string_view ra = a.substr(i, i2 - i), rb = b.substr(j, j2 - j);
    int c = da ? cmp_num(ra, rb) : cmp_bytes(ra, rb);
    if (c != 0) return c;
    i = i2;
    j = j2;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return cmp_bytes(a, b);
}

// ---- semantic versions -----------------------------------------------------

struct SemVer {
  std::string_view major, minor, patch, pre, build;
};

bool numeric_ident(std::string_view s, bool allow_leading_zero) {
  if (!all_digits(s)) return false;
  return allow_leading_zero || s.size() == 1 || s[0] != '0';
}

bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

bool valid_idents(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  while (true) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (!ident_chars(id)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

struct SemVerRules {
  bool allow_v = false;       // a leading "v" is accepted
  bool require_v = false;     // a leading "v" is required
  bool short_forms = false;   // "1" and "1.2" stand for "1.0.0" and "1.2.0"
  bool leading_zeros = false; // numeric parts may start with "0"
};

// The form nearly every published version has, up to three runs of digits
// and nothing else ("1.2.3"), read in one pass: false leaves the text to the
// full reading, which gives this one's answer wherever this one gives any.
inline bool parse_release(std::string_view s, const SemVerRules& rules, SemVer& out) {
  if (rules.require_v) return false;
  const char* p = s.data();
  const char* const e = p + s.size();
  std::string_view parts[3];
  int n = 0;
  while (true) {
    const char* start = p;
    while (p != e && static_cast<unsigned char>(*p - '0') <= 9) ++p;
    if (p == start || (!rules.leading_zeros && *start == '0' && p - start > 1)) return false;
    parts[n++] = std::string_view(start, static_cast<size_t>(p - start));
    if (p == e) break;
    if (*p != '.' || n == 3) return false;
    ++p;
  }
  if (n < 3 && !rules.short_forms) return false;
  out.major = parts[0];
  out.minor = n > 1 ? parts[1] : std::string_view("0");
  out.patch = n > 2 ? parts[2] : std::string_view("0");
  out.pre = {};
  out.build = {};
  return true;
}

bool parse_semver_full(std::string_view s, const SemVerRules& rules, SemVer& out);

bool parse_semver(std::string_view s, const SemVerRules& rules, SemVer& out) {
  return parse_release(s, rules, out) || parse_semver_full(s, rules, out);
}

// Kept out of line so that the short reading above pays for none of its
// registers.
[[gnu::noinline]] bool parse_semver_full(std::string_view s, const SemVerRules& rules, SemVer& out) {
  if (!s.empty() && (s[0] == 'v' || (s[0] == 'V' && !rules.require_v))) {
    if (!rules.allow_v && !rules.require_v) return false;
    s.remove_prefix(1);
  } else if (rules.require_v) {
    return false;
  }
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    out.build = s.substr(plus + 1);
    if (!valid_idents(out.build, false)) return false;
    s = s.substr(0, plus);
  } else {
    out.build = {};
  }
  size_t dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  out.pre = dash == std::string_view::npos ? std::string_view() : s.substr(dash + 1);
  if (dash != std::string_view::npos && !valid_idents(out.pre, !rules.leading_zeros)) return false;
  std::string_view parts[3];
  int n = 0;
  while (true) {
    if (n == 3) return false;
    size_t dot = core.find('.');
    parts[n++] = core.substr(0, dot);
    if (!numeric_ident(parts[n - 1], rules.leading_zeros)) return false;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (n < 3) {
    if (!rules.short_forms) return false;
    if (rules.require_v && (!out.pre.empty() || !out.build.empty() || dash != std::string_view::npos)) return false;
  }
  out.major = parts[0];
  out.minor = n > 1 ? parts[1] : std::string_view("0");
  out.patch = n > 2 ? parts[2] : std::string_view("0");
  return true;
}

int cmp_prerelease(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;
  }
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::string_view x = next_ident(a), y = next_ident(b);
    bool nx = all_digits(x), ny = all_digits(y);
    int c;
    if (nx && ny) {
      c = cmp_num(x, y);
    } else if (nx != ny) {
      c = nx ? -1 : 1;
    } else {
      c = cmp_bytes(x, y);
    }
    if (c != 0) return c;
  }
  return 0;
}

int cmp_semver_parsed(const SemVer& a, const SemVer& b) {
  if (int c = cmp_num(a.major, b.major)) return c;
  if (int c = cmp_num(a.minor, b.minor)) return c;
  if (int c = cmp_num(a.patch, b.patch)) return c;
  return cmp_prerelease(a.pre, b.pre);
}

constexpr SemVerRules kNpmRules{.allow_v = true};
constexpr SemVerRules kGenericRules{.allow_v = true, .short_forms = true, .leading_zeros = true};
constexpr SemVerRules kGoRules{.require_v = true, .short_forms = true};

// ---- PEP 440 ---------------------------------------------------------------

struct Pep440 {
  std::string_view epoch, release, pre_n, post_n, dev_n, local;
  int pre_kind = -1;  // 0 a, 1 b, 2 rc
  bool post = false, dev = false;
};

bool is_sep(char c) { return c == '-' || c == '_' || c == '.'; }

bool word_at(std::string_view s, size_t p, std::string_view w) {
  if (s.size() - p < w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (lower(s[p + i]) != w[i]) return false;
  }
  return true;
}

size_t digits_at(std::string_view s, size_t p) {
  size_t q = p;
  while (q < s.size() && is_digit(s[q])) ++q;
  return q;
}

// After a pre, post or dev word: an optional separator and number.
void read_number(std::string_view s, size_t& p, std::string_view& n) {
  if (p < s.size() && is_digit(s[p])) {
    size_t q = digits_at(s, p);
    n = s.substr(p, q - p);
    p = q;
  } else if (p + 1 < s.size() && is_sep(s[p]) && is_digit(s[p + 1])) {
    size_t q = digits_at(s, p + 1);
    n = s.substr(p + 1, q - p - 1);
    p = q;
  }
}

bool parse_pep440(std::string_view s, Pep440& v) {
  s = trim_ws(s);
  size_t p = 0;
  if (p < s.size() && (s[p] == 'v' || s[p] == 'V')) ++p;
  size_t q = digits_at(s, p);
  if (q == p) return false;
  if (q < s.size() && s[q] == '!') {
    v.epoch = s.substr(p, q - p);
    p = q + 1;
    q = digits_at(s, p);
    if (q == p) return false;
  }
  size_t rel = p;
  p = q;
  while (p + 1 < s.size() && s[p] == '.' && is_digit(s[p + 1])) p = digits_at(s, p + 1);
  v.release = s.substr(rel, p - rel);
  // A bare release, as most are: no pre, post or dev word nor local label
  // can follow.
  if (p == s.size()) return true;
  // Pre-release.
  {
    size_t r = p;
    if (r < s.size() && is_sep(s[r])) ++r;
    static constexpr std::pair<std::string_view, int> kPre[] = {
        {"alpha", 0}, {"a", 0}, {"beta", 1}, {"b", 1}, {"preview", 2}, {"pre", 2}, {"c", 2}, {"rc", 2}};
    for (const auto& [w, kind] : kPre) {
      if (word_at(s, r, w)) {
        v.pre_kind = kind;
        p = r + w.size();
        read_number(s, p, v.pre_n);
        break;
      }
    }
  }
  // Post-release.
  if (p + 1 < s.size() && s[p] == '-' && is_digit(s[p + 1])) {
    size_t e = digits_at(s, p + 1);
    v.post = true;
    v.post_n = s.substr(p + 1, e - p - 1);
    p = e;
  } else {
    size_t r = p;
    if (r < s.size() && is_sep(s[r])) ++r;
    for (std::string_view w : {"post", "rev", "r"}) {
      if (word_at(s, r, w)) {
        v.post = true;
        p = r + w.size();
        read_number(s, p, v.post_n);
        break;
      }
    }
  }
  // Development release.
  {
    size_t r = p;
    if (r < s.size() && is_sep(s[r])) ++r;
    if (word_at(s, r, "dev")) {
      v.dev = true;
      p = r + 3;
      read_number(s, p, v.dev_n);
    }
  }
  if (p < s.size() && s[p] == '+') {
    v.local = s.substr(p + 1);
    if (v.local.empty()) return false;
    bool need = true;
    for (char c : v.local) {
      if (is_alnum(c)) {
        need = false;
      } else if (is_sep(c) && !need) {
        need = true;
      } else {
        return false;
      }
    }
    if (need) return false;
    p = s.size();
  }
  return p == s.size();
}

int cmp_release(std::string_view a, std::string_view b) {
  // Part by part, a missing part being 0; the parts are a few digits each,
  // so a loop finds each dot for less than a search would.
  auto next = [](std::string_view s, size_t& i) {
    if (i >= s.size()) return std::string_view("0");
    const size_t from = i;
    while (i < s.size() && s[i] != '.') ++i;
    const std::string_view part = s.substr(from, i - from);
    ++i;  // past the dot, or past the end
    return part;
  };
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const std::string_view x = next(a, i), y = next(b, j);
    if (int c = cmp_num(x, y)) return c;
  }
  return 0;
}

// The local segment: numbers sort after words; words compare lower-cased.
int cmp_local(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    size_t e = 0;
    while (e < s.size() && !is_sep(s[e])) ++e;
    std::string_view seg = s.substr(0, e);
    s = e < s.size() ? s.substr(e + 1) : std::string_view();
    return seg;
  };
  bool ea = a.empty(), eb = b.empty();
  if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::string_view x = next(a), y = next(b);
    bool nx = all_digits(x), ny = all_digits(y);
    int c = nx && ny ? cmp_num(x, y) : (nx != ny ? (nx ? 1 : -1) : cmp_ci(x, y));
    if (c != 0) return c;
  }
  return 0;
}

int cmp_pep440_parsed(const Pep440& a, const Pep440& b) {
  if (int c = cmp_num(a.epoch.empty() ? "0" : a.epoch, b.epoch.empty() ? "0" : b.epoch)) return c;
  if (int c = cmp_release(a.release, b.release)) return c;
  // Pre-release key: a bare dev release sorts before every pre-release.
  auto pre_rank = [](const Pep440& v) {
    if (v.pre_kind < 0 && !v.post && v.dev) return -1;
    if (v.pre_kind < 0) return 3;
    return v.pre_kind;
  };
  int ra = pre_rank(a), rb = pre_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (a.pre_kind >= 0) {
    if (int c = cmp_num(a.pre_n, b.pre_n)) return c;
  }
  if (a.post != b.post) return a.post ? 1 : -1;
  if (a.post) {
    if (int c = cmp_num(a.post_n, b.post_n)) return c;
  }
  if (a.dev != b.dev) return a.dev ? -1 : 1;
  if (a.dev) {
    if (int c = cmp_num(a.dev_n, b.dev_n)) return c;
  }
  return cmp_local(a.local, b.local);
}

// ---- Maven -----------------------------------------------------------------

struct MavenItem {
  enum Kind { kInt, kString, kList } kind = kList;
  std::string text;  // digits without leading zeros, or the qualifier
  std::vector<MavenItem> items;

  bool is_null() const {
    switch (kind) {
      case kInt: return text == "0";
      case kString: return text.empty();
      case kList: return items.empty();
    }
    return false;
  }
};

constexpr std::array<std::string_view, 7> kMavenQualifiers = {"alpha", "beta", "milestone", "rc", "snapshot", "", "sp"};

std::string comparable_qualifier(const std::string& q) {
  for (size_t i = 0; i < kMavenQualifiers.size(); ++i) {
    if (kMavenQualifiers[i] == q) return std::to_string(i);
  }
  return "7-" + q;
}

MavenItem maven_string(std::string v, bool followed_by_digit) {
  if (followed_by_digit && v.size() == 1) {
    if (v == "a") v = "alpha";
    else if (v == "b") v = "beta";
    else if (v == "m") v = "milestone";
  }
  if (v == "ga" || v == "final" || v == "release") v.clear();
  else if (v == "cr") v = "rc";
  MavenItem it;
  it.kind = MavenItem::kString;
  it.text = std::move(v);
  return it;
}

MavenItem maven_item(bool digit, std::string_view buf) {
  if (digit) {
    MavenItem it;
    it.kind = MavenItem::kInt;
    it.text = std::string(strip_zeros(buf));
    return it;
  }
  return maven_string(std::string(buf), false);
}

void maven_normalize(MavenItem& list) {
  for (size_t i = list.items.size(); i-- > 0;) {
    if (list.items[i].is_null()) {
      list.items.erase(list.items.begin() + static_cast<long>(i));
    } else if (list.items[i].kind != MavenItem::kList) {
      break;
    }
  }
}

MavenItem parse_maven(std::string_view raw) {
  std::string v(raw);
  for (char& c : v) c = lower(c);
  MavenItem root;
  // The path of open lists from the root; the last one receives items.
  std::vector<MavenItem*> stack{&root};
  auto open_list = [&]() {
    stack.back()->items.push_back(MavenItem{});
    stack.push_back(&stack.back()->items.back());
  };
  auto zero = [] {
    MavenItem z;
    z.kind = MavenItem::kInt;
    z.text = "0";
    return z;
  };
  bool digit = false;
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.' || c == '-') {
      if (i == start) stack.back()->items.push_back(zero());
      else stack.back()->items.push_back(maven_item(digit, std::string_view(v).substr(start, i - start)));
      start = i + 1;
      if (c == '-') open_list();
    } else if (is_digit(c)) {
      if (!digit && i > start) {
        // A qualifier after a dot reads as one after a dash: 1.0.0.X1 < 1.0.0-X2.
        if (!stack.back()->items.empty()) open_list();
        stack.back()->items.push_back(maven_string(v.substr(start, i - start), true));
        start = i;
        open_list();
      }
      digit = true;
    } else {
      if (digit && i > start) {
        stack.back()->items.push_back(maven_item(true, std::string_view(v).substr(start, i - start)));
        start = i;
        open_list();
      }
      digit = false;
    }
  }
  if (v.size() > start) {
    if (!digit && !stack.back()->items.empty()) open_list();
    stack.back()->items.push_back(maven_item(digit, std::string_view(v).substr(start)));
  }
  // Pointers into the vectors stay valid here: a list only grows while it is
  // the innermost open one, and inner lists are normalised first.
  while (!stack.empty()) {
    maven_normalize(*stack.back());
    stack.pop_back();
  }
  return root;
}

int maven_cmp(const MavenItem* a, const MavenItem* b);

// Every "-" and every switch between digits and letters opens a nested list,
// and comparing or freeing lists recurses once per level: a text that would
// nest deeper than any real version is one Maven cannot read here.
constexpr size_t kMaxMavenNesting = 256;

bool valid_maven(std::string_view raw) {
  std::string_view v = trim_ws(raw);
  if (v.empty()) return false;
  size_t lists = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '-') ++lists;
    else if (i > 0 && v[i - 1] != '.' && v[i - 1] != '-' && is_digit(v[i]) != is_digit(v[i - 1])) ++lists;
    if (lists > kMaxMavenNesting) return false;
  }
  return true;
}

// Whether a text is dotted numbers alone ("2.11.0"), no part empty: Maven
// reads it as the list of its numbers, the trailing zeros dropped. A text of
// more parts than valid_maven admits is left to the general reading, which
// sorts it with the texts Maven cannot read.
bool maven_numbers(std::string_view v) {
  if (v.empty() || !is_digit(v.front()) || !is_digit(v.back())) return false;
  size_t dots = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '.') {
      if (v[i + 1] == '.') return false;  // the last byte is a digit
      if (++dots > kMaxMavenNesting) return false;
    } else if (!is_digit(v[i])) {
      return false;
    }
  }
  return true;
}

// Two such lists compare number by number, a missing number as zero (which
// the dropped trailing zeros make them equal to).
int compare_maven_numbers(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const size_t da = a.find('.'), db = b.find('.');
    const std::string_view x = a.empty() ? std::string_view("0") : a.substr(0, da);
    const std::string_view y = b.empty() ? std::string_view("0") : b.substr(0, db);
    if (int c = cmp_num(x, y)) return c;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  return 0;
}

// Compares an item against the absence of one.
int maven_cmp_null(const MavenItem& a) {
  switch (a.kind) {
    case MavenItem::kInt: return a.text == "0" ? 0 : 1;
    case MavenItem::kString: return sign(comparable_qualifier(a.text).compare("5"));
    case MavenItem::kList: return a.items.empty() ? 0 : maven_cmp_null(a.items.front());
  }
  return 0;
}

int maven_cmp(const MavenItem* a, const MavenItem* b) {
  if (a == nullptr) return b == nullptr ? 0 : -maven_cmp_null(*b);
  if (b == nullptr) return maven_cmp_null(*a);
  switch (a->kind) {
    case MavenItem::kInt:
      if (b->kind == MavenItem::kInt) return cmp_num(a->text, b->text);
      return 1;
    case MavenItem::kString:
      if (b->kind == MavenItem::kString) return sign(comparable_qualifier(a->text).compare(comparable_qualifier(b->text)));
      return -1;
    case MavenItem::kList:
      if (b->kind == MavenItem::kInt) return -1;
      if (b->kind == MavenItem::kString) return 1;
      for (size_t i = 0; i < std::max(a->items.size(), b->items.size()); ++i) {
        const MavenItem* l = i < a->items.size() ? &a->items[i] : nullptr;
        const MavenItem* r = i < b->items.size() ? &b->items[i] : nullptr;
        if (int c = maven_cmp(l, r)) return c;
      }
      return 0;
  }
  return 0;
}

// ---- NuGet -----------------------------------------------------------------

struct NuGet {
  std::string_view parts[4];
  std::string_view release;
};

bool parse_nuget(std::string_view s, NuGet& v) {
  s = trim_ws(s);
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_idents(s.substr(plus + 1), false)) return false;
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.release = s.substr(dash + 1);
    if (!valid_idents(v.release, true)) return false;
    s = s.substr(0, dash);
  }
  int n = 0;
  while (true) {
    if (n == 4) return false;
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    if (!all_digits(p) || strip_zeros(p).size() > 10) return false;
    v.parts[n++] = p;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (int i = n; i < 4; ++i) v.parts[i] = "0";
  return true;
}

int cmp_nuget_release(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (!a.empty() || !b.empty()) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::string_view x = next_ident(a), y = next_ident(b);
    bool nx = all_digits(x), ny = all_digits(y);
    int c = nx && ny ? cmp_num(x, y) : (nx != ny ? (nx ? -1 : 1) : cmp_ci(x, y));
    if (c != 0) return c;
  }
  return 0;
}

// ---- RubyGems --------------------------------------------------------------

struct GemSegment {
  bool numeric;
  std::string_view text;
};

bool parse_gem(std::string_view s, std::vector<GemSegment>& canon, std::string& storage) {
  s = trim_ws(s);
  if (s.empty()) {
    s = "0";
  }
  // Shape: digits, then dot-separated alphanumeric parts, then an optional
  // "-" suffix of dot-separated [0-9A-Za-z-] parts.
  if (!is_digit(s[0])) return false;
  size_t dash = s.find('-');
  std::string_view main = s.substr(0, dash);
  std::string_view pre = dash == std::string_view::npos ? std::string_view() : s.substr(dash + 1);
  {
    size_t i = 0;
    while (i < main.size() && is_digit(main[i])) ++i;
    while (i < main.size()) {
      if (main[i] != '.' || i + 1 >= main.size()) return false;
      ++i;
      size_t st = i;
      while (i < main.size() && is_alnum(main[i])) ++i;
      if (i == st) return false;
    }
  }
  if (dash != std::string_view::npos) {
    if (pre.empty()) return false;
    size_t i = 0;
    while (i < pre.size()) {
      size_t st = i;
      while (i < pre.size() && (is_alnum(pre[i]) || pre[i] == '-')) ++i;
      if (i == st) return false;
      if (i < pre.size()) {
        if (pre[i] != '.' || i + 1 >= pre.size()) return false;
        ++i;
      }
    }
  }
  // "-" marks a pre-release, read as ".pre.".
  storage.assign(main);
  if (dash != std::string_view::npos) {
    storage += ".pre.";
    for (char c : pre) storage += c == '-' ? '.' : c;
  }
  std::vector<GemSegment> segs;
  std::string_view t = storage;
  for (size_t i = 0; i < t.size();) {
    if (is_digit(t[i])) {
      size_t e = i;
      while (e < t.size() && is_digit(t[e])) ++e;
      segs.push_back({true, strip_zeros(t.substr(i, e - i))});
      i = e;
    } else if (is_alpha(t[i])) {
      size_t e = i;
      while (e < t.size() && is_alpha(t[e])) ++e;
      segs.push_back({false, t.substr(i, e - i)});
      i = e;
    } else {
      ++i;
    }
  }
  // Trailing zeros of the release part and of the pre-release part drop out.
  size_t split = segs.size();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (!segs[i].numeric) {
      split = i;
      break;
    }
  }
  auto is_zero = [](const GemSegment& g) { return g.numeric && g.text == "0"; };
  canon.clear();
  size_t end = split;
  while (end > 0 && is_zero(segs[end - 1])) --end;
  canon.insert(canon.end(), segs.begin(), segs.begin() + static_cast<long>(end));
  end = segs.size();
  while (end > split && is_zero(segs[end - 1])) --end;
  canon.insert(canon.end(), segs.begin() + static_cast<long>(split), segs.begin() + static_cast<long>(end));
  return true;
}

int cmp_gem_segments(const std::vector<GemSegment>& a, const std::vector<GemSegment>& b) {
  static const GemSegment kZero{true, "0"};
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const GemSegment& x = i < a.size() ? a[i] : kZero;
    const GemSegment& y = i < b.size() ? b[i] : kZero;
    if (x.numeric == y.numeric && x.text == y.text) continue;
    if (!x.numeric && y.numeric) return -1;
    if (x.numeric && !y.numeric) return 1;
    return x.numeric ? cmp_num(x.text, y.text) : cmp_bytes(x.text, y.text);
  }
  return 0;
}

// ---- RPM -------------------------------------------------------------------

int rpmvercmp(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while (i < a.size() && !is_alnum(a[i]) && a[i] != '~' && a[i] != '^') ++i;
    while (j < b.size() && !is_alnum(b[j]) && b[j] != '~' && b[j] != '^') ++j;
    char ca = i < a.size() ? a[i] : '\0', cb = j < b.size() ? b[j] : '\0';
    // A tilde sorts before everything, even the end of the text.
    if (ca == '~' || cb == '~') {
      if (ca != '~') return 1;
      if (cb != '~') return -1;
      ++i;
      ++j;
      continue;
    }
    // A caret sorts after the end of the text but before anything else.
    if (ca == '^' || cb == '^') {
      if (ca == '\0') return -1;
      if (cb == '\0') return 1;
      if (ca != '^') return 1;
      if (cb != '^') return -1;
      ++i;
      ++j;
      continue;
    }
    if (ca == '\0' || cb == '\0') break;
    size_t i2 = i, j2 = j;
    bool num = is_digit(ca);
    if (num) {
      while (i2 < a.size() && is_digit(a[i2])) ++i2;
      while (j2 < b.size() && is_digit(b[j2])) ++j2;
    } else {
      while (i2 < a.size() && is_alpha(a[i2])) ++i2;
      while (j2 < b.size() && is_alpha(b[j2])) ++j2;
    }
    if (j2 == j) return num ? 1 : -1;
    std::string_view sa = a.substr(i, i2 - i), sb = b.substr(j, j2 - j);
    int c = num ? cmp_num(sa, sb) : cmp_bytes(sa, sb);
    if (c != 0) return c;
    i = i2;
    j = j2;
  }
  bool ea = i >= a.size(), eb = j >= b.size();
  if (ea && eb) return 0;
  return ea ? -1 : 1;
}

struct Evr {
  std::string_view epoch, version, release;
};

// "[epoch:]version[-release]", as both RPM and Debian write them.
Evr split_evr(std::string_view s) {
  Evr e;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && all_digits(s.substr(0, colon))) {
    e.epoch = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  size_t dash = s.rfind('-');
  if (dash != std::string_view::npos) {
    e.release = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  e.version = s;
  return e;
}

// ---- Debian ----------------------------------------------------------------

int deb_order(int c) {
  if (is_digit(static_cast<char>(c))) return 0;
  if (is_alpha(static_cast<char>(c))) return c;
  if (c == '~') return -1;
  if (c != 0) return c + 256;
  return 0;
}

int verrevcmp(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto at = [](std::string_view s, size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      int ac = deb_order(at(a, i)), bc = deb_order(at(b, j));
      if (ac != bc) return sign(ac - bc);
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    while (is_digit(static_cast<char>(at(a, i))) && is_digit(static_cast<char>(at(b, j)))) {
      if (first_diff == 0) first_diff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (is_digit(static_cast<char>(at(a, i)))) return 1;
    if (is_digit(static_cast<char>(at(b, j)))) return -1;
    if (first_diff != 0) return sign(first_diff);
  }
  return 0;
}

bool valid_deb(std::string_view s) {
  Evr e = split_evr(s);
  if (e.version.empty() || !is_digit(e.version[0])) return false;
  if (!std::all_of(e.epoch.begin(), e.epoch.end(), [](char c) { return is_digit(c); })) return false;
  auto ok_char = [](char c) { return is_alnum(c) || c == '.' || c == '+' || c == '~' || c == '-' || c == ':'; };
  if (!std::all_of(e.version.begin(), e.version.end(), ok_char)) return false;
  return std::all_of(e.release.begin(), e.release.end(), [](char c) { return is_alnum(c) || c == '.' || c == '+' || c == '~'; });
}

// ---- Conda -----------------------------------------------------------------

// One component of a conda version: a number, "post" (above every number),
// or a text ("dev" sorts before every other text, "*" before "dev").
struct CondaPart {
  enum Kind { kText, kNumber, kPost } kind = kNumber;
  std::string text;  // the number without leading zeros, or the text
};
using CondaComponent = std::vector<CondaPart>;

struct CondaVersion {
  std::vector<CondaComponent> version;  // epoch first
  std::vector<CondaComponent> local;
};

bool conda_component(std::string_view raw, CondaComponent& out) {
  if (raw.empty()) return false;
  if (!is_digit(raw[0])) out.push_back(CondaPart{CondaPart::kNumber, "0"});
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = i;
    auto cls = [](char c) { return is_digit(c) ? 0 : c == '*' ? 1 : 2; };
    int k = cls(raw[i]);
    while (j < raw.size() && cls(raw[j]) == k) ++j;
    std::string_view run = raw.substr(i, j - i);
    if (k == 0) {
      out.push_back(CondaPart{CondaPart::kNumber, std::string(strip_zeros(run))});
    } else if (run == "post") {
      out.push_back(CondaPart{CondaPart::kPost, ""});
    } else if (run == "dev") {
      // Upper case sorts before "_" and the lower-case letters.
      out.push_back(CondaPart{CondaPart::kText, "DEV"});
    } else {
      out.push_back(CondaPart{CondaPart::kText, std::string(run)});
    }
    i = j;
  }
  return true;
}

bool conda_components(std::string_view text, bool openssl_suffix, std::vector<CondaComponent>& out) {
  std::string t(text);
  bool suffix = openssl_suffix && !t.empty() && t.back() == '_';
  if (suffix) t.pop_back();
  std::replace(t.begin(), t.end(), '_', '.');
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = t.find('.', start);
    parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (suffix) parts.back() += '_';
  for (const std::string& p : parts) {
    CondaComponent c;
    if (!conda_component(p, c)) return false;
    out.push_back(std::move(c));
  }
  return true;
}

bool parse_conda(std::string_view raw, CondaVersion& out) {
  std::string v(trim_ws(raw));
  if (v.empty()) return false;
  for (char& c : v) c = lower(c);
  auto allowed = [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'z') || c == '*' || c == '.' || c == '+' || c == '!' || c == '_';
    });
  };
  if (!allowed(v)) {
    // Dashes are read as underscores when no underscore is present.
    if (v.find('-') == std::string::npos || v.find('_') != std::string::npos) return false;
    std::replace(v.begin(), v.end(), '-', '_');
    if (!allowed(v)) return false;
  }
  std::string_view rest = v;
  std::string epoch = "0";
  if (size_t bang = rest.find('!'); bang != std::string_view::npos) {
    if (rest.find('!', bang + 1) != std::string_view::npos) return false;
    if (!all_digits(rest.substr(0, bang))) return false;
    epoch = std::string(rest.substr(0, bang));
    rest.remove_prefix(bang + 1);
  }
  std::string_view local;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (rest.find('+', plus + 1) != std::string_view::npos) return false;
    local = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (local.empty()) return false;
  }
  if (rest.empty()) return false;
  out.version.push_back(CondaComponent{CondaPart{CondaPart::kNumber, std::string(strip_zeros(epoch))}});
  if (!conda_components(rest, true, out.version)) return false;
  if (!local.empty() && !conda_components(local, false, out.local)) return false;
  return true;
}

int cmp_conda_part(const CondaPart& a, const CondaPart& b) {
  if (a.kind == CondaPart::kText || b.kind == CondaPart::kText) {
    if (a.kind != b.kind) return a.kind == CondaPart::kText ? -1 : 1;
    return cmp_bytes(a.text, b.text);
  }
  if (a.kind != b.kind) return a.kind == CondaPart::kPost ? 1 : -1;
  return a.kind == CondaPart::kPost ? 0 : cmp_num(a.text, b.text);
}

// Missing components and parts count as the number 0.
int cmp_conda_list(const std::vector<CondaComponent>& a, const std::vector<CondaComponent>& b) {
  static const CondaPart kZero{CondaPart::kNumber, "0"};
  static const CondaComponent kEmpty;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const CondaComponent& x = i < a.size() ? a[i] : kEmpty;
    const CondaComponent& y = i < b.size() ? b[i] : kEmpty;
    for (size_t j = 0; j < std::max(x.size(), y.size()); ++j) {
      if (int c = cmp_conda_part(j < x.size() ? x[j] : kZero, j < y.size() ? y[j] : kZero)) return c;
    }
  }
  return 0;
}

// ---- the orders as objects --------------------------------------------------

// No real version comes near this length; reading longer texts part by part
// only costs time.
constexpr size_t kMaxVersionLength = 4096;

// No scheme defines control characters in a version, and the schemes' rules
// give no consistent answer for them (several would make the order cyclic),
// so texts holding them, and texts longer than any version, are invalid in
// every scheme: they sort before all others and among themselves by their
// bytes.
bool unreadable(std::string_view v) { return v.size() > kMaxVersionLength || has_control_byte(v); }

// The three numbers of a release as semantic versioning writes it, digits
// and dots alone and no number with a leading zero ("1.2.3"), or false.
inline bool read_strict_release(std::string_view s, std::string_view (&parts)[3]) {
  if (s.size() > kMaxVersionLength) return false;
  const char* p = s.data();
  const char* const e = p + s.size();
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (p == e || *p != '.') return false;
      ++p;
    }
    const char* start = p;
    while (p != e && static_cast<unsigned char>(*p - '0') <= 9) ++p;
    if (p == start || (*start == '0' && p - start > 1)) return false;
    parts[n] = std::string_view(start, static_cast<size_t>(p - start));
  }
  return p == e;
}

// The semantic version orders compare two such releases number by number,
// as their full reading would: neither text holds a control byte, a blank,
// a pre-release or a build label.
inline bool compare_strict_releases(std::string_view a, std::string_view b, int& c) {
  std::string_view x[3], y[3];
  if (!read_strict_release(a, x) || !read_strict_release(b, y)) return false;
  c = 0;
  for (int i = 0; i < 3; ++i) {
    if (x[i].size() != y[i].size()) {
      c = x[i].size() < y[i].size() ? -1 : 1;
      return true;
    }
    for (size_t j = 0; j < x[i].size(); ++j) {
      if (x[i][j] != y[i][j]) {
        c = x[i][j] < y[i][j] ? -1 : 1;
        return true;
      }
    }
  }
  return true;
}

template <class Cmp, class Valid, class Meets = std::nullptr_t>
class FnOrder final : public VersionOrder {
 public:
  FnOrder(Cmp c, Valid v, Meets m = nullptr) : cmp_(c), valid_(v), meets_(m) {}
  int compare(std::string_view a, std::string_view b) const override {
    if constexpr (std::is_same_v<Cmp, int (*)(std::string_view, std::string_view)>) {
      int c;
      if ((cmp_ == &compare_semver || cmp_ == &compare_strict_semver) && compare_strict_releases(a, b, c)) return c;
    }
    bool ca = unreadable(a), cb = unreadable(b);
    if (ca || cb) return ca != cb ? (ca ? -1 : 1) : cmp_bytes(a, b);
    return cmp_(a, b);
  }
  bool valid(std::string_view v) const override { return !unreadable(v) && valid_(v); }
  bool meets(std::string_view version, std::string_view named) const override {
    if constexpr (!std::is_same_v<Meets, std::nullptr_t>) {
      if (!unreadable(version) && !unreadable(named)) return meets_(version, named);
    }
    return compare(version, named) == 0;
  }

 private:
  Cmp cmp_;
  Valid valid_;
  [[no_unique_address]] Meets meets_;
};

template <class Cmp, class Valid>
const VersionOrder* make_order(Cmp c, Valid v) {
  return new FnOrder<Cmp, Valid>(c, v);
}

template <class Cmp, class Valid, class Meets>
const VersionOrder* make_order(Cmp c, Valid v, Meets m) {
  return new FnOrder<Cmp, Valid, Meets>(c, v, m);
}

// A named PyPI version without a local label is met by each of its local
// builds: pip installs "2.0rc1+cpu" for "==2.0rc1".
bool meets_pep440(std::string_view version, std::string_view named) {
  Pep440 x, y;
  if (!parse_pep440(version, x) || !parse_pep440(named, y)) return compare_pep440(version, named) == 0;
  if (y.local.empty()) x.local = {};
  return cmp_pep440_parsed(x, y) == 0;
}

// The first position of [from, n) where pred fails, pred holding on a
// prefix of it: the halving std::partition_point does, probe for probe.
template <class Pred>
size_t first_failing(size_t from, size_t n, const Pred& pred) {
  while (from < n) {
    const size_t mid = from + (n - from) / 2;
    if (pred(mid)) {
      from = mid + 1;
    } else {
      n = mid;
    }
  }
  return from;
}

std::pair<size_t, size_t> equal_range_of(const VersionOrder& order, std::string_view want, size_t n,
                                         const std::function<std::string_view(size_t)>& at) {
  const size_t lo = first_failing(0, n, [&](size_t i) { return order.compare(at(i), want) < 0; });
  // Up from there one by one: an order that is not transitive on every
  // text (Maven's) has no one place a second search would find.
  size_t hi = lo;
  while (hi < n && order.compare(want, at(hi)) >= 0) ++hi;
  return {lo, hi};
}

// The PyPI order, whose searches read the version searched for once: a
// page judges each of its versions by such a search.
class Pep440Order final : public VersionOrder {
 public:
  int compare(std::string_view a, std::string_view b) const override {
    bool ca = unreadable(a), cb = unreadable(b);
    if (ca || cb) return ca != cb ? (ca ? -1 : 1) : cmp_bytes(a, b);
    return compare_pep440(a, b);
  }
  bool valid(std::string_view v) const override {
    Pep440 p;
    return !unreadable(v) && parse_pep440(v, p);
  }
  bool meets(std::string_view version, std::string_view named) const override {
    if (!unreadable(version) && !unreadable(named)) return meets_pep440(version, named);
    return compare(version, named) == 0;
  }
  std::pair<size_t, size_t> equal_range(std::string_view want, size_t n,
                                        const std::function<std::string_view(size_t)>& at) const override {
    Pep440 w;
    // A text the scheme cannot read compares by its bytes: the plain search.
    if (unreadable(want) || !parse_pep440(want, w)) return equal_range_of(*this, want, n, at);
    // compare(text, want), and compare(want, text) is its opposite: an
    // unreadable or invalid text sorts before every valid version.
    auto against = [&](std::string_view text) {
      Pep440 t;
      if (unreadable(text) || !parse_pep440(text, t)) return -1;
      return cmp_pep440_parsed(t, w);
    };
    const size_t lo = first_failing(0, n, [&](size_t i) { return against(at(i)) < 0; });
    size_t hi = lo;
    while (hi < n && against(at(hi)) <= 0) ++hi;
    return {lo, hi};
  }
};

bool valid_semver(std::string_view v, const SemVerRules& r) {
  SemVer s;
  return parse_semver(v, r, s);
}

}  // namespace

bool normalize_generic(std::string_view v, std::string& out) {
  SemVer s;
  if (!parse_semver(trim_ws(v), kGenericRules, s)) return false;
  out.clear();
  out.append(strip_zeros(s.major)).append(".").append(strip_zeros(s.minor)).append(".").append(strip_zeros(s.patch));
  if (!s.pre.empty()) out.append("-").append(s.pre);
  if (!s.build.empty()) out.append("+").append(s.build);
  return true;
}

// The generic order reads every text. Semantic versions compare as such;
// any other text is placed by its leading numbers ("1.2.3.4" by 1.2.3), just
// after the release of those numbers, and among its like by natural order;
// texts without leading numbers come first. Each text thus gets one key and
// keys compare lexicographically, so the order is a strict weak order even
// across the two kinds of text.
GenericVersion::GenericVersion(std::string_view text) : text_(text) {
  SemVer s;
  if (parse_semver(text, kGenericRules, s)) {
    numbered_ = true;
    major_ = s.major;
    minor_ = s.minor;
    patch_ = s.patch;
    pre_ = s.pre;
    kind_ = s.pre.empty() ? 1 : 0;
    fit_ = fits(major_, value_[0]) && fits(minor_, value_[1]) && fits(patch_, value_[2]);
    return;
  }
  kind_ = 2;
  read_numbers();
}

void GenericVersion::read_numbers() {
  std::string_view r = text_;
  if (!r.empty() && (r[0] == 'v' || r[0] == 'V')) r.remove_prefix(1);
  std::string_view* parts[3] = {&major_, &minor_, &patch_};
  for (int n = 0; n < 3; ++n) {
    if (n > 0) {
      if (r.size() < 2 || r[0] != '.' || !is_digit(r[1])) break;
      r.remove_prefix(1);
    }
    size_t d = 0;
    while (d < r.size() && is_digit(r[d])) ++d;
    if (d == 0) break;
    *parts[n] = r.substr(0, d);
    r.remove_prefix(d);
    numbered_ = true;
  }
  fit_ = fits(major_, value_[0]) && fits(minor_, value_[1]) && fits(patch_, value_[2]);
}

bool GenericVersion::fits(std::string_view digits, uint64_t& value) {
  digits = strip_zeros(digits);
  if (digits.size() > 19) return false;  // 19 digits stay below 2^64
  value = 0;
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

int GenericVersion::compare(const GenericVersion& y) const {
  const GenericVersion& x = *this;
  if (x.numbered_ != y.numbered_) return x.numbered_ ? 1 : -1;
  if (x.numbered_ && x.fit_ && y.fit_) {
    for (int i = 0; i < 3; ++i) {
      if (x.value_[i] != y.value_[i]) return x.value_[i] < y.value_[i] ? -1 : 1;
    }
  } else if (x.numbered_) {
    if (int c = cmp_num(x.major_, y.major_)) return c;
    if (int c = cmp_num(x.minor_, y.minor_)) return c;
    if (int c = cmp_num(x.patch_, y.patch_)) return c;
  }
  if (x.kind_ != y.kind_) return x.kind_ < y.kind_ ? -1 : 1;
  // Equal precedence: semantic versions that differ only in build or
  // spelling are one version, as semantic versioning says.
  if (x.kind_ == 0) return cmp_prerelease(x.pre_, y.pre_);
  if (x.kind_ == 1) return 0;
  return cmp_natural(x.text_, y.text_);
}

int compare_generic(std::string_view a, std::string_view b) { return GenericVersion(a).compare(GenericVersion(b)); }

int compare_semver(std::string_view a, std::string_view b) {
  SemVer x, y;
  bool va = parse_semver(trim_ws(a), kNpmRules, x), vb = parse_semver(trim_ws(b), kNpmRules, y);
  if (va && vb) return cmp_semver_parsed(x, y);
  return cmp_invalid(va, vb, a, b);
}

int compare_strict_semver(std::string_view a, std::string_view b) {
  SemVer x, y;
  bool va = parse_semver(a, SemVerRules{}, x), vb = parse_semver(b, SemVerRules{}, y);
  if (va && vb) return cmp_semver_parsed(x, y);
  return cmp_invalid(va, vb, a, b);
}

int compare_go(std::string_view a, std::string_view b) {
  SemVer x, y;
  bool va = parse_semver(a, kGoRules, x), vb = parse_semver(b, kGoRules, y);
  if (va && vb) return cmp_semver_parsed(x, y);
  return cmp_invalid(va, vb, a, b);
}

int compare_pep440(std::string_view a, std::string_view b) {
  Pep440 x, y;
  bool va = parse_pep440(a, x), vb = parse_pep440(b, y);
  if (va && vb) return cmp_pep440_parsed(x, y);
  return cmp_invalid(va, vb, a, b);
}

int compare_maven(std::string_view a, std::string_view b) {
  // Most versions a rule or a request names are dotted numbers alone: those
  // are compared without building their item lists.
  if (maven_numbers(a) && maven_numbers(b)) return compare_maven_numbers(a, b);
  bool va = valid_maven(a), vb = valid_maven(b);
  if (!va || !vb) return cmp_invalid(va, vb, a, b);
  MavenItem x = parse_maven(trim_ws(a)), y = parse_maven(trim_ws(b));
  return maven_cmp(&x, &y);
}

int compare_nuget(std::string_view a, std::string_view b) {
  NuGet x, y;
  bool va = parse_nuget(a, x), vb = parse_nuget(b, y);
  if (!va || !vb) return cmp_invalid(va, vb, a, b);
  for (int i = 0; i < 4; ++i) {
    if (int c = cmp_num(x.parts[i], y.parts[i])) return c;
  }
  return cmp_nuget_release(x.release, y.release);
}

int compare_gem(std::string_view a, std::string_view b) {
  std::vector<GemSegment> x, y;
  std::string sx, sy;
  bool va = parse_gem(a, x, sx), vb = parse_gem(b, y, sy);
  if (!va || !vb) return cmp_invalid(va, vb, a, b);
  return cmp_gem_segments(x, y);
}

// The C-string comparisons of rpm and dpkg read a NUL byte as the end of the
// text and have no answer for control characters, so texts holding them would
// make the order cyclic. They count as invalid: invalid versions sort before
// every valid one and among themselves by their bytes.
static bool valid_rpm(std::string_view v) {
  if (split_evr(v).version.empty()) return false;
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

int compare_rpm(std::string_view a, std::string_view b) {
  bool va = valid_rpm(a), vb = valid_rpm(b);
  if (!va || !vb) return cmp_invalid(va, vb, a, b);
  Evr x = split_evr(a), y = split_evr(b);
  if (int c = cmp_num(x.epoch.empty() ? "0" : x.epoch, y.epoch.empty() ? "0" : y.epoch)) return c;
  if (int c = rpmvercmp(x.version, y.version)) return c;
  return rpmvercmp(x.release, y.release);
}

int compare_deb(std::string_view a, std::string_view b) {
  bool va = valid_deb(a), vb = valid_deb(b);
  if (!va || !vb) return cmp_invalid(va, vb, a, b);
  Evr x = split_evr(a), y = split_evr(b);
  if (int c = cmp_num(x.epoch.empty() ? "0" : x.epoch, y.epoch.empty() ? "0" : y.epoch)) return c;
  if (int c = verrevcmp(x.version, y.version)) return c;
  return verrevcmp(x.release, y.release);
}

int compare_conda(std::string_view a, std::string_view b) {
  CondaVersion x, y;
  bool va = parse_conda(a, x), vb = parse_conda(b, y);
  if (!va || !vb) return cmp_invalid(va, vb, a, b);
  if (int c = cmp_conda_list(x.version, y.version)) return c;
  return cmp_conda_list(x.local, y.local);
}

namespace {

// The generic order, whose searches read the version searched for once, as
// the PyPI order's do: a version index files the rules of every scheme
// without an order of its own under it, and a page judges each of its
// versions by such a search.
class GenericOrder final : public VersionOrder {
 public:
  int compare(std::string_view a, std::string_view b) const override {
    bool ca = unreadable(a), cb = unreadable(b);
    if (ca || cb) return ca != cb ? (ca ? -1 : 1) : cmp_bytes(a, b);
    return compare_generic(a, b);
  }
  bool valid(std::string_view v) const override { return !unreadable(v) && !v.empty(); }
  std::pair<size_t, size_t> equal_range(std::string_view want, size_t n,
                                        const std::function<std::string_view(size_t)>& at) const override {
    // A text the scheme cannot read compares by its bytes: the plain search.
    if (unreadable(want)) return equal_range_of(*this, want, n, at);
    const GenericVersion w(want);
    // compare(text, want) and compare(want, text), each as compare reads
    // them: an unreadable text sorts before every readable one.
    const size_t lo = first_failing(0, n, [&](size_t i) {
      const std::string_view text = at(i);
      return unreadable(text) || GenericVersion(text).compare(w) < 0;
    });
    size_t hi = lo;
    while (hi < n) {
      const std::string_view text = at(hi);
      if (!unreadable(text) && w.compare(GenericVersion(text)) < 0) break;
      ++hi;
    }
    return {lo, hi};
  }
};

}  // namespace

const VersionOrder& generic_order() {
  static const VersionOrder* o = new GenericOrder();
  return *o;
}

std::pair<size_t, size_t> VersionOrder::equal_range(std::string_view want, size_t n,
                                                    const std::function<std::string_view(size_t)>& at) const {
  return equal_range_of(*this, want, n, at);
}

const VersionOrder& lexicographic_order() {
  static const VersionOrder* o =
      make_order([](std::string_view a, std::string_view b) { return cmp_bytes(a, b); }, [](std::string_view v) { return !v.empty(); });
  return *o;
}

const VersionOrder* find_order(std::string_view scheme) {
  static const VersionOrder* npm = make_order(compare_semver, [](std::string_view v) { return valid_semver(trim_ws(v), kNpmRules); });
  static const VersionOrder* cargo =
      make_order(compare_semver, [](std::string_view v) { return valid_semver(v, SemVerRules{}); });
  static const VersionOrder* pypi = new Pep440Order();
  static const VersionOrder* maven = make_order(compare_maven, valid_maven);
  // Hex versions are strict semantic versions; build metadata does not order.
  static const VersionOrder* hex = make_order(compare_strict_semver, [](std::string_view v) { return valid_semver(v, SemVerRules{}); });
  static const VersionOrder* conda = make_order(compare_conda, [](std::string_view v) {
    CondaVersion c;
    return parse_conda(v, c);
  });
  static const VersionOrder* nuget = make_order(compare_nuget, [](std::string_view v) {
    NuGet n;
    return parse_nuget(v, n);
  });
  static const VersionOrder* gem = make_order(compare_gem, [](std::string_view v) {
    std::vector<GemSegment> s;
    std::string st;
    return parse_gem(v, s, st);
  });
  static const VersionOrder* go = make_order(compare_go, [](std::string_view v) { return valid_semver(v, kGoRules); });
  static const VersionOrder* rpm = make_order(compare_rpm, valid_rpm);
  static const VersionOrder* deb = make_order(compare_deb, valid_deb);
  static const VersionOrder* semver =
      make_order(compare_semver, [](std::string_view v) { return valid_semver(v, SemVerRules{}); });

  char buf[16];
  if (scheme.size() >= sizeof buf) return nullptr;
  for (size_t i = 0; i < scheme.size(); ++i) buf[i] = lower(scheme[i]);
  std::string_view s(buf, scheme.size());
  if (s == "npm") return npm;
  if (s == "cargo") return cargo;
  if (s == "pypi") return pypi;
  if (s == "maven") return maven;
  if (s == "nuget") return nuget;
  if (s == "gem") return gem;
  if (s == "golang" || s == "go") return go;
  if (s == "rpm") return rpm;
  if (s == "deb") return deb;
  if (s == "generic") return &generic_order();
  if (s == "semver") return semver;
  if (s == "hex") return hex;
  if (s == "conda") return conda;
  if (s == "lexicographic") return &lexicographic_order();
  return nullptr;
}

}  // namespace harbell::sentrel::vers
