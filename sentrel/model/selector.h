// Selectors: which packages and versions a rule concerns, as a package URL or
// a type with glob patterns, an optional version or "vers:" range and
// qualifier patterns. Compiled selectors are immutable and shared.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/model/errors.h"
#include "sentrel/vers/range.h"

namespace harbell::sentrel::model {

struct Selector {
  std::string Purl;
  std::string Type;
  std::string Namespace;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Qualifiers;

  // Filled by compilation.
  std::shared_ptr<const vers::VersionRange> versionRange;
  // A version written without "vers:" also names every spelling the type's
  // own scheme reads as equal to it ("2.0rc1" is "2.0RC1" to pip), beside
  // the generic form it has always matched; null when the type has no
  // scheme or the version is a range.
  std::shared_ptr<const vers::VersionRange> schemeVersion;
  std::string matchNamespace;
  std::string matchName;

  bool compiled() const { return versionRange != nullptr; }
  const std::string& MatchNamespace() const { return matchNamespace; }
  const std::string& MatchName() const { return matchName; }
  // The first error of compiling this selector, or none.
  std::optional<ValidationError> Validate() const;
  // The JSON form: the file's keys in field order, empty ones left out.
  std::string ToJSON() const;
};

using SelectorPtr = std::shared_ptr<const Selector>;

// Compiles one selector (null for an absent one): a new record, or the errors.
std::pair<SelectorPtr, ValidationErrors> compile(const Selector* s);

// The version ranges already compiled while one ruleset compiles, by type
// and version: a ruleset names the same versions over and over ("1.0.0"
// in hundreds of denials), and ranges are immutable, so its selectors share
// one range per type and version rather than holding a copy each.
class RangeCache {
 public:
  struct ranges {
    std::shared_ptr<const vers::VersionRange> version, scheme;
  };
  const ranges* find(std::string_view type, std::string_view version);
  void add(std::string_view type, std::string_view version, ranges r);

 private:
  std::string key_;
  std::map<std::string, ranges, std::less<>> byKey_;
};

// Compiles a list under the field name "match" or "exclude"; each error's
// field becomes "match[2]" or "match[2].version". With a cache, ranges are
// taken from it and the new ones added.
std::pair<std::vector<SelectorPtr>, ValidationErrors> compileSelectors(const std::string& field,
                                                                       const std::vector<SelectorPtr>& list,
                                                                       RangeCache* cache = nullptr);

std::string CanonicalName(std::string_view type, std::string_view name);
std::string CanonicalNamespace(std::string_view type, std::string_view ns);
// Whether CanonicalName or CanonicalNamespace can change a part of the type.
bool HasCanonicalForm(std::string_view type);
// The forms in which a target's namespace and name meet a selector's: the
// canonical ones, lower-cased as well for the types whose registries read a
// name in any letter case as one package (npm, gem, conda names; npm scopes
// and OCI repository paths).
std::string MatchFormName(std::string_view type, std::string_view name);
std::string MatchFormNamespace(std::string_view type, std::string_view ns);
// Whether MatchFormName or MatchFormNamespace can change a part of the type.
bool HasMatchForm(std::string_view type);
bool IsOCIDigest(std::string_view text);
std::vector<std::string> SupportedQualifiers(std::string_view type);

// Internal steps shared with targets.
namespace detail {
extern const ErrorKind errRegistryHost;
extern const ErrorKind errDockerVersion;
struct DockerRef {
  std::string ns, digest, tag;
};
Result<DockerRef> dockerAsOCI(std::string_view ns, std::string_view version);
std::string alpineBranch(std::string_view distro);
bool isGoScheme(std::string_view scheme);
std::string withGoV(std::string_view constraint);
bool looksLikeRange(std::string_view text);
bool matchPattern(std::string_view pattern, std::string_view text);
// CanonicalName, CanonicalNamespace, MatchFormName and MatchFormNamespace
// applied to a part in place, for a target built or matched per version of
// every document judged: a part's string keeps its buffer.
void canonicalNameInPlace(std::string_view type, std::string& name);
void canonicalNamespaceInPlace(std::string_view type, std::string& ns);
void matchFormNameInPlace(std::string_view type, std::string& name);
void matchFormNamespaceInPlace(std::string_view type, std::string& ns);
}  // namespace detail

}  // namespace harbell::sentrel::model
