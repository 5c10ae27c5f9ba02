// Targets: one concrete package version the firewall asks about, in the
// canonical form that selectors match against.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sentrel/model/selector.h"
#include "sentrel/purl/purl.h"

namespace harbell::sentrel::model {

struct Target {
  purl::PackageURL Purl;  // after the canonical changes; its text is what is recorded
  std::string PackageType;
  std::string Namespace;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Qualifiers;
  std::string Registry;

  // Whether any compiled selector selects the target fully (package,
  // qualifiers and version).
  bool MatchesAnySelector(const std::vector<SelectorPtr>& selectors) const;
  // Whether any selects the target's package, ignoring qualifiers and version.
  bool MatchesAnyPackageSelector(const std::vector<SelectorPtr>& selectors) const;
  // Whether any selects every version of the package without qualifiers.
  bool MatchesAnyUnboundedSelector(const std::vector<SelectorPtr>& selectors) const;
};

// A target from its parts. Every part is escaped before the package URL is
// read back, so a name or version holding "@", "?", "#" or "%" stays in its
// part; "/" keeps separating path segments of the namespace and the name.
Result<Target> NewTarget(std::string_view type, std::string_view ns, std::string_view name, std::string_view version,
                         std::string_view registry, const std::vector<purl::Qualifier>& qualifiers);

// The targets of one package's versions, asked one after another: each is
// the target NewTarget(type, ns, name, version, registry, {}) builds, and
// what names the package is built once rather than per version.
class VersionTargets {
 public:
  // The parts are kept as views: they must outlive the object.
  VersionTargets(std::string_view type, std::string_view ns, std::string_view name, std::string_view registry);

  // NewTarget's answer for the version; valid until the next call.
  const Result<Target>& At(std::string_view version);
  // The package URL text of the target At answered last (its
  // Purl.to_string(); empty for an error), into out.
  void PurlText(std::string& out) const;

 private:
  std::string_view type_, ns_, name_, registry_;
  bool reusable_ = false;    // package_ holds the package's target
  bool lastReused_ = false;  // At answered package_
  Result<Target> package_;   // with the version asked last
  Result<Target> other_;     // NewTarget's, for a version package_ cannot take
  std::string purlPrefix_;   // package_'s URL text without a version
};

// Whether a namespace and name can name a package of the type: they hold
// no control character, space or escape, and where the ecosystem has a
// grammar for names, only what it admits. Targets are built only for names
// that can; the firewall refuses a request naming another.
bool NameIdentifiesPackage(std::string_view type, std::string_view ns, std::string_view name);

// A target from package URL text.
Result<Target> NewTargetFromPURL(std::string_view text, std::string_view registry);

}  // namespace harbell::sentrel::model
