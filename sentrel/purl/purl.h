// Package URLs ("pkg:type/namespace/name@version?qualifiers#subpath"):
// parsing with the per-type normalisation rules, and the canonical text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::purl {

struct Qualifier {
  std::string key;
  std::string value;
  bool operator==(const Qualifier&) const = default;
};

// One package URL, its parts decoded. Qualifiers keep the order they were
// given in; the text form sorts them by key.
struct PackageURL {
  std::string type;
  std::string namespace_;
  std::string name;
  std::string version;
  std::vector<Qualifier> qualifiers;
  std::string subpath;

  // The canonical text: type lower case, parts percent-encoded, qualifiers
  // sorted by key, empty qualifier values left out.
  std::string to_string() const;
  // The value of a qualifier, or null.
  const std::string* qualifier(std::string_view key) const;
};

// Parses a package URL: the "pkg" scheme, a valid type, a name, percent-decoded
// parts, lower-cased qualifier keys, and the normalisation and checks of the
// type (pypi names lower case with "_" as "-", and so on).
Result<PackageURL> parse(std::string_view text);
// What parse does, into out's own strings (whatever they held is replaced):
// a package URL is read for every request judged. On an error out is left
// part-way filled.
Status parse_into(std::string_view text, PackageURL& out);

// Builds a package URL from its parts with the same normalisation and checks
// as parse.
Result<PackageURL> build(PackageURL parts);
// What build does, to the parts in place: a target is built once per version
// of every document judged, and its parts are neither copied nor split into
// new strings. On an error the parts are left part-way normalised.
Status build_in_place(PackageURL& parts);

// The qualifiers as text: sorted by key, each key "=" value with the value
// percent-encoded, joined by "&"; pairs with an empty value are left out.
std::string format_qualifiers(std::vector<Qualifier> qualifiers);

// Whether a type's namespace, or its name, is case-insensitive: parsing and
// building lower-case it, and so must whatever compares with parsed URLs.
bool case_insensitive_namespace(std::string_view type);
bool case_insensitive_name(std::string_view type);

// The name with the two letters outside ASCII that Python's str.lower()
// makes ASCII ones lowered as it does: the Kelvin sign U+212A to "k", and
// U+0130 to "i" and a combining dot above. The package index's installer
// compares project names lowered so, and a rule must not miss a name only
// written with them.
std::string python_lower_to_ascii(std::string_view name);

// Percent-encodes every byte outside letters, digits and ".-_~:".
std::string escape(std::string_view s);

}  // namespace harbell::sentrel::purl
