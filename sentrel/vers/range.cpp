/*
 * Turns "vers:" text into sorted constraints, and those into intervals that can be asked whether
 * they hold a version. parse and parse_canonical share parse_impl, which cleans or checks the
 * text, finds the scheme's order, splits at the pipes and has parse_one read each piece.
 * Vers::to_string writes the constraints back as text, while Vers::range sorts and merges the
 * bounds into a VersionRange. VersionRange::contains refuses excluded versions first, then looks
 * for one interval that holds the version.
 */
#include "sentrel/vers/range.h"

#include <algorithm>

#include "base/format.h"

namespace harbell::sentrel::vers {
namespace {

// Gives -1 for a character that is no hex digit, which percent_decode must test before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes once; canonical requires upper-case hex digits.
Result<std::string> percent_decode(std::string_view s, bool canonical) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read: in "1.0%2" the % is at index 3 and the size is
    // 5, so 3 + 2 >= 5 fails here.
    if (i + 2 >= s.size()) return fail("invalid percent-encoding in version");
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid percent-encoding in version");
    if (canonical && ((s[i + 1] >= 'a' && s[i + 1] <= 'f') || (s[i + 2] >= 'a' && s[i + 2] <= 'f'))) {
      return fail("percent-encoding in version is not canonical");
    }
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits just used. Decoded output is not scanned again, so "%2541" becomes
    // "%41" and not "A".
    i += 2;
  }
  return out;
}

// Characters a version keeps unescaped in the canonical text.
bool keep_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '+' || c == ':' || c == '!' || c == '^';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The percent sign is
// not in keep_plain and turns into "%25", which lets percent_decode restore the exact text.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (keep_plain(c)) {
      out += c;
    } else {
      // A plain char may be negative, and shifting it would index outside kHex. As unsigned, '|'
      // is 0x7C and gives kHex[7] and kHex[12], hence "%7C".
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips at most one comparator and takes the rest as the version, so ">=^1.0" yields kGe with
// "^1.0". Without a comparator the default kEq stands.
Result<Constraint> parse_one(std::string_view text, bool canonical) {
  Constraint c;
  std::string_view v = text;
  // The two-character comparators must be tried before "<" and ">", or ">=1.0" would be read as
  // ">" with the version "=1.0".
  if (starts_with(v, ">=")) {
    c.op = Comparator::kGe;
    v.remove_prefix(2);
  } else if (starts_with(v, "<=")) {
    c.op = Comparator::kLe;
    v.remove_prefix(2);
  } else if (starts_with(v, "!=")) {
    c.op = Comparator::kNe;
    v.remove_prefix(2);
  } else if (starts_with(v, "<")) {
    c.op = Comparator::kLt;
    v.remove_prefix(1);
  } else if (starts_with(v, ">")) {
    c.op = Comparator::kGt;
    v.remove_prefix(1);
  } else if (starts_with(v, "=")) {
    c.op = Comparator::kEq;
    v.remove_prefix(1);
  }
  if (v.empty()) {
    if (text.empty()) return fail("empty constraint");
    return fail(fmt::format("constraint {} has no version", quote(text)));
  }
  HB_ASSIGN_OR_RETURN(c.version, percent_decode(v, canonical));
  return c;
}

// Null means that a named scheme has no order; callers must handle it. Only an empty scheme gets
// the generic order directly.
const VersionOrder* order_of(std::string_view scheme) {
  if (scheme.empty()) return &generic_order();
  return find_order(scheme);
}

Result<Vers> parse_impl(std::string_view text, bool canonical) {
  std::string cleaned;
  if (!starts_with(text, "vers:")) return fail(fmt::format("{} does not start with \"vers:\"", quote(text)));
  for (char c : text) {
    if (is_space(c)) {
      if (canonical) return fail("non-canonical VERS: whitespace is not permitted");
      continue;
    }
    cleaned += c;
  }
  // The prefix was matched on the raw text and holds no white space, so it still fills the first
  // five characters of cleaned.
  std::string_view rest = std::string_view(cleaned).substr(5);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("missing \"/\" between scheme and constraints");
  Vers out;
  out.scheme = to_lower(rest.substr(0, slash));
  if (out.scheme.empty()) return fail("missing versioning scheme");
  const VersionOrder* order = find_order(out.scheme);
  if (order == nullptr) return fail(fmt::format("unsupported versioning scheme {}", quote(out.scheme)));
  std::string_view cs = rest.substr(slash + 1);
  if (cs.empty()) return fail("no constraints");
  if (cs == "*") {
    out.star = true;
    return out;
  }
  if (cs.front() == '|') return fail(canonical ? "non-canonical VERS: leading pipe is not permitted" : "empty constraint");
  if (cs.back() == '|') return fail(canonical ? "non-canonical VERS: trailing pipe is not permitted" : "empty constraint");
  // Splitting comes before decoding, so an escaped pipe stays inside its version: "1.0%7C0" is one
  // piece and becomes "1.0|0".
  for (const std::string& piece : split(cs, "|")) {
    if (piece.empty()) return fail(canonical ? "non-canonical VERS: consecutive pipes are not permitted" : "empty constraint");
    if (piece == "*") return fail("\"*\" must be the only constraint");
    auto c = parse_one(piece, canonical);
    if (!c) return fail(canonical ? Error("non-canonical VERS: " + c.error().message()) : c.error());
    out.constraints.push_back(std::move(*c));
  }
  auto less = [order](const Constraint& a, const Constraint& b) { return order->compare(a.version, b.version) < 0; };
  if (canonical) {
    if (!std::is_sorted(out.constraints.begin(), out.constraints.end(), less)) {
      return fail("non-canonical VERS: constraints are not sorted by version");
    }
  } else {
    // A stable sort keeps constraints with equal versions in the order they were written, which
    // to_string then shows.
    std::stable_sort(out.constraints.begin(), out.constraints.end(), less);
  }
  return out;
}

}  // namespace

std::string_view comparator_text(Comparator c) {
  switch (c) {
    case Comparator::kEq: return "=";
    case Comparator::kNe: return "!=";
    case Comparator::kLt: return "<";
    case Comparator::kLe: return "<=";
    case Comparator::kGt: return ">";
    case Comparator::kGe: return ">=";
  }
  return "=";
}

// order_of reads the member scheme_, not the parameter, which has been moved from by then. This
// relies on scheme_ being declared before order_ in the class.
VersionRange::VersionRange(std::vector<Interval> intervals, std::vector<std::string> excluded, std::string scheme)
    : intervals_(std::move(intervals)), excluded_(std::move(excluded)), scheme_(std::move(scheme)), order_(order_of(scheme_)) {
  if (order_ == nullptr) order_ = &generic_order();
}

VersionRange VersionRange::unbounded() { return VersionRange({Interval{}}, {}, ""); }

// The version must not be empty, because an empty bound counts as no bound.
VersionRange VersionRange::exact(std::string version, std::string scheme) {
  Interval i{version, version, true, true};
  return VersionRange({std::move(i)}, {}, std::move(scheme));
}

bool VersionRange::contains(std::string_view version) const {
  const VersionOrder& o = order_ != nullptr ? *order_ : generic_order();
  // "=", "!=" and the inclusive bounds hold what the scheme reads as equal
  // to their version, which under PyPI sorts a local build such as
  // "2.0+cu118" after "2.0": an order alone would let "<=2.0" miss it. Such
  // a build never sorts before its version, so only an upper bound needs
  // the second look.
  for (const std::string& x : excluded_) {
    if (o.meets(version, x)) return false;
  }
  // The intervals form a union: they may overlap and stand in any order, and the first one that
  // holds the version decides.
  for (const Interval& i : intervals_) {
    int c = 0;
    if (!i.lower.empty()) {
      c = o.compare(version, i.lower);
      if (c < 0 || (c == 0 && !i.lower_inclusive)) continue;
    }
    if (!i.upper.empty()) {
      // An exact version is an interval whose bounds are one text, which
      // the version is compared with once.
      if (i.lower.empty() || i.upper != i.lower) c = o.compare(version, i.upper);
      // For "<=2.0" under PyPI, "2.0+cu118" compares greater, but meets turns c into 0 and the
      // inclusive bound accepts it. With "<2.0" this step is skipped and the version stays out.
      if (c > 0 && i.upper_inclusive && o.meets(version, i.upper)) c = 0;
      if (c > 0 || (c == 0 && !i.upper_inclusive)) continue;
    }
    return true;
  }
  return false;
}

// Looks at single intervals only; two that together cover every version do not count as unbounded.
bool VersionRange::is_unbounded() const {
  if (!excluded_.empty()) return false;
  return std::any_of(intervals_.begin(), intervals_.end(),
                     [](const Interval& i) { return i.lower.empty() && i.upper.empty(); });
}

std::string Vers::to_string() const {
  std::string out = "vers:" + scheme + "/";
  if (star) return out + "*";
  for (size_t i = 0; i < constraints.size(); ++i) {
    if (i > 0) out += '|';
    // "=" is left out as the default. A version that itself begins with "<", ">" or "=" is not
    // mistaken for a comparator, since percent_encode escapes these characters.
    if (constraints[i].op != Comparator::kEq) out += comparator_text(constraints[i].op);
    out += percent_encode(constraints[i].version);
  }
  return out;
}

VersionRange Vers::range() const {
  if (star) return VersionRange({Interval{}}, {}, scheme);
  std::vector<Interval> intervals;
  std::vector<std::string> excluded;
  std::vector<const Constraint*> bounds;
  for (const Constraint& c : constraints) {
    if (c.op == Comparator::kEq) {
      // Exact versions skip the merge below and come first in the result, even where a wider
      // interval covers them.
      intervals.push_back(Interval{c.version, c.version, true, true});
    } else if (c.op == Comparator::kNe) {
      excluded.push_back(c.version);
    } else {
      // The pointers refer into constraints, which this const method leaves unchanged while they
      // are in use.
      bounds.push_back(&c);
    }
  }
  // A range means the union of what its constraints describe, whether or not
  // its comparators alternate: sort the bounds (an upper bound before a lower
  // one of the same version, so "<1|>1" and ">1|<1" agree), then merge each
  // run of bounds of one side into the widest of the run, so that
  // ">=1.0|>=1.2|<2.0" holds 1.1 and "<1.0|<2.0" holds 1.5.
  auto is_lower = [](Comparator op) { return op == Comparator::kGt || op == Comparator::kGe; };
  auto inclusive = [](Comparator op) { return op == Comparator::kGe || op == Comparator::kLe; };
  const VersionOrder* order = order_of(scheme);
  if (order == nullptr) order = &generic_order();
  std::stable_sort(bounds.begin(), bounds.end(), [&](const Constraint* a, const Constraint* b) {
    int c = order->compare(a->version, b->version);
    if (c != 0) return c < 0;
    return !is_lower(a->op) && is_lower(b->op);
  });
  std::vector<const Constraint*> merged;
  for (const Constraint* c : bounds) {
    if (merged.empty() || is_lower(merged.back()->op) != is_lower(c->op)) {
      merged.push_back(c);
      continue;
    }
    // A reference to the slot, so assigning to last replaces the bound kept for this run. The sort
    // put the versions in ascending order, so a later lower bound can only win at an equal
    // version, while a later upper bound wins unless it is an exclusive one at the same version.
    const Constraint*& last = merged.back();
    bool same = order->compare(last->version, c->version) == 0;
    if (is_lower(c->op)) {
      // The lowest lower bound is the widest; at one version, the inclusive one.
      if (same && inclusive(c->op)) last = c;
    } else if (!same || inclusive(c->op)) {
      // The highest upper bound is the widest.
      last = c;
    }
  }
  // The merged bounds alternate: a leading "<" opens from the bottom, a
  // trailing ">" runs to the top, and each ">" followed by a "<" closes an
  // interval.
  for (size_t i = 0; i < merged.size(); ++i) {
    const Constraint& c = *merged[i];
    // Only the first bound can be an upper one without a partner. For "<1.0|>=2.0" this adds the
    // interval below 1.0 and the next test adds the one from 2.0 up.
    if (i == 0 && !is_lower(c.op)) {
      intervals.push_back(Interval{"", c.version, false, c.op == Comparator::kLe});
    }
    if (i + 1 == merged.size() && is_lower(c.op)) {
      intervals.push_back(Interval{c.version, "", c.op == Comparator::kGe, false});
    }
    if (i > 0 && is_lower(merged[i - 1]->op) && !is_lower(c.op)) {
      const Constraint& p = *merged[i - 1];
      intervals.push_back(Interval{p.version, c.version, p.op == Comparator::kGe, c.op == Comparator::kLe});
    }
  }
  return VersionRange(std::move(intervals), std::move(excluded), scheme);
}

Result<Vers> parse(std::string_view text) { return parse_impl(text, false); }

Result<Vers> parse_canonical(std::string_view text) { return parse_impl(text, true); }

// Unlike parse, this removes no white space: a blank in the text stays part of the version.
Result<Constraint> parse_constraint(std::string_view scheme, std::string_view text) {
  if (find_order(scheme) == nullptr) return fail(fmt::format("unsupported versioning scheme {}", quote(scheme)));
  return parse_one(text, false);
}

}  // namespace harbell::sentrel::vers
