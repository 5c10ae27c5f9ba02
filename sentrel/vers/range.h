// Version ranges in the package-URL "vers:" notation: parsing (lenient and
// canonical), the canonical text, and containment under the scheme's order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sentrel/vers/version_order.h"
#include "base/error.h"

namespace harbell::sentrel::vers {

enum class Comparator { kEq, kNe, kLt, kLe, kGt, kGe };

std::string_view comparator_text(Comparator c);  // "=", "!=", "<", ...

// One constraint: a comparator and a version (percent-decoded).
struct Constraint {
  Comparator op = Comparator::kEq;
  std::string version;
};

// One interval of versions; an empty bound is unbounded.
struct Interval {
  std::string lower;
  std::string upper;
  bool lower_inclusive = false;
  bool upper_inclusive = false;
};

// A range as intervals plus excluded versions, under one scheme's order. The
// scheme may be empty: the generic order then applies. Cheap to copy; safe
// for concurrent reads.
class VersionRange {
 public:
  VersionRange() = default;
  VersionRange(std::vector<Interval> intervals, std::vector<std::string> excluded, std::string scheme);

  // Every version: one interval without bounds.
  static VersionRange unbounded();
  // Exactly one version, both bounds inclusive.
  static VersionRange exact(std::string version, std::string scheme);

  const std::vector<Interval>& intervals() const { return intervals_; }
  const std::vector<std::string>& excluded() const { return excluded_; }
  const std::string& scheme() const { return scheme_; }

  // Whether the range holds the version: an excluded version never; else
  // when some interval holds it under the scheme's order.
  bool contains(std::string_view version) const;

  // True when some interval has neither bound and nothing is excluded.
  bool is_unbounded() const;

 private:
  std::vector<Interval> intervals_;
  std::vector<std::string> excluded_;
  std::string scheme_;
  const VersionOrder* order_ = nullptr;
};

// A parsed "vers:" text: the scheme (lower case), the constraints in
// canonical order, or star for every version.
struct Vers {
  std::string scheme;
  bool star = false;
  std::vector<Constraint> constraints;

  // The canonical text ("vers:npm/>=1.0.0|<2.0.0").
  std::string to_string() const;
  // The range these constraints describe.
  VersionRange range() const;
};

// Parses a range leniently: white space is removed, constraints are sorted
// by version under the scheme's order and empty pieces are refused. The
// scheme must have a version order.
Result<Vers> parse(std::string_view text);

// Parses a range that must already be canonical: no white space, no empty
// pieces, constraints sorted, percent-encoding in canonical form.
Result<Vers> parse_canonical(std::string_view text);

// Parses one constraint ("<=1.2.3", "1.0", "!=2") under a scheme; the version
// is percent-decoded and not checked against the scheme.
Result<Constraint> parse_constraint(std::string_view scheme, std::string_view text);

}  // namespace harbell::sentrel::vers
