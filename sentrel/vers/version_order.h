// Version orders, one per versioning scheme: how two version texts of one
// ecosystem compare. Every order is total, so ranges never fail at match
// time, and a strict weak order: texts a scheme cannot read form a class of
// their own before its valid versions, ordered by their bytes (Maven keeps
// the order of its reference implementation, which reads every text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace harbell::sentrel::vers {

// One scheme's comparison. compare returns a negative, zero or positive
// number as a sorts before, equal to or after b. Safe for concurrent use.
class VersionOrder {
 public:
  virtual ~VersionOrder() = default;
  virtual int compare(std::string_view a, std::string_view b) const = 0;
  // Whether the text is a well-formed version of this scheme.
  virtual bool valid(std::string_view v) const = 0;
  // Whether a version meets an equality on the named one. Mostly compare ==
  // 0, but PyPI reads "==2.0" as holding every local build "2.0+x" of it, so
  // a bound naming no local label there ignores the version's label.
  virtual bool meets(std::string_view version, std::string_view named) const { return compare(version, named) == 0; }
  // The positions [first, last) of the texts at(0) ... at(n - 1), sorted
  // under this order, that want equals: first is the first text that does
  // not sort before want, last the first after it that want sorts before.
  // An order that can read want once for the whole search does, where
  // compare would read it again at every step.
  virtual std::pair<std::size_t, std::size_t> equal_range(
      std::string_view want, std::size_t n, const std::function<std::string_view(std::size_t)>& at) const;
};

// The order of a scheme name ("npm", "cargo", "pypi", "maven", "nuget", "gem",
// "golang" or "go", "rpm", "deb", "hex", "conda", "generic", "semver",
// "lexicographic";
// compared without regard to letter case), or null for a scheme without one.
const VersionOrder* find_order(std::string_view scheme);

// The generic order: versions of up to three numeric parts, an optional "v",
// a pre-release and build suffix compare as semantic versions (build ignored);
// other texts sort by their leading numbers, just after the release of those
// numbers ("1.2.3" < "1.2.3.4" < "1.2.4"), then part by part with digit runs
// by number; texts without leading numbers come first.
const VersionOrder& generic_order();

// A text read once under the generic order, so that it can be compared with
// many others without reading either again (a packument's versions against
// the latest chosen so far). It views the text, which must outlive it.
class GenericVersion {
 public:
  explicit GenericVersion(std::string_view text);
  // As compare_generic of the two texts.
  int compare(const GenericVersion& other) const;

 private:
  // Reads the leading numbers of a text that is no semantic version.
  void read_numbers();
  // The value of a run of digits, when it fits in 64 bits.
  static bool fits(std::string_view digits, uint64_t& value);

  std::string_view text_, major_ = "0", minor_ = "0", patch_ = "0", pre_;
  // The three numbers' values when each fits, so that comparing two
  // versions compares three integers, as it does many times per version.
  uint64_t value_[3] = {0, 0, 0};
  bool fit_ = false;
  bool numbered_ = false;
  int kind_ = 0;  // 0 pre-release, 1 release, 2 other text
};

// The byte-wise order of the "lexicographic" scheme.
const VersionOrder& lexicographic_order();

// The generic normalised form: "1.2" becomes "1.2.0", "v1.0.0-rc.1" becomes
// "1.0.0-rc.1"; false when the text is not such a version.
bool normalize_generic(std::string_view v, std::string& out);

// The individual orders, for tests and tools.
int compare_semver(std::string_view a, std::string_view b);  // npm, cargo
int compare_pep440(std::string_view a, std::string_view b);
int compare_maven(std::string_view a, std::string_view b);
int compare_nuget(std::string_view a, std::string_view b);
int compare_gem(std::string_view a, std::string_view b);
int compare_go(std::string_view a, std::string_view b);
int compare_rpm(std::string_view a, std::string_view b);
int compare_deb(std::string_view a, std::string_view b);
int compare_generic(std::string_view a, std::string_view b);
int compare_strict_semver(std::string_view a, std::string_view b);  // hex
int compare_conda(std::string_view a, std::string_view b);

}  // namespace harbell::sentrel::vers
