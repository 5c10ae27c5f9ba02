#include "sentrel/model/target.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace harbell::sentrel::model {

using namespace detail;

namespace {


// The namespace and name of a target in the forms selectors match them in.
struct matchForms {
  std::string_view ns, name;
};

// The forms of the last package asked about on this thread, with the parts
// they were worked out from: a packument's versions are asked about one
// after another, each against every selector of the rules that may take
// it, and the forms depend on the type and the parts alone. The parts are
// compared whole each time, so a target changed in place or another
// package's target is never given stale forms.
struct formCache {
  std::string type, ns, name;
  std::string formNs, formName;
  bool hasForm = false;
  bool valid = false;
};

matchForms formsOf(const Target& t) {
  thread_local formCache c;
  if (!c.valid || c.type != t.PackageType || c.ns != t.Namespace || c.name != t.Name) {
    c.valid = false;  // stays unusable should a step below throw
    c.hasForm = HasMatchForm(t.PackageType);
    // The cache's strings are assigned, keeping their buffers.
    if (c.hasForm) {
      c.formNs.assign(t.Namespace);
      matchFormNamespaceInPlace(t.PackageType, c.formNs);
      c.formName.assign(t.Name);
      matchFormNameInPlace(t.PackageType, c.formName);
    }
    c.type.assign(t.PackageType);
    c.ns.assign(t.Namespace);
    c.name.assign(t.Name);
    c.valid = true;
  }
  if (!c.hasForm) return {t.Namespace, t.Name};
  return {c.formNs, c.formName};
}

// The forms of one target, worked out when a selector of its type is first
// met: a list of selectors of other types costs none.
class lazyForms {
 public:
  explicit lazyForms(const Target& t) : t_(t) {}
  const matchForms& get() {
    if (!known_) {
      forms_ = formsOf(t_);
      known_ = true;
    }
    return forms_;
  }

 private:
  const Target& t_;
  matchForms forms_;
  bool known_ = false;
};

bool matchesPackage(const Target& t, const Selector& s, lazyForms& forms) {
  if (!s.compiled() || s.Type != t.PackageType) return false;
  const matchForms& f = forms.get();
  return matchPattern(s.matchNamespace, f.ns) && matchPattern(s.matchName, f.name);
}

bool matchesQualifiers(const Target& t, const Selector& s) {
  for (const auto& [k, pattern] : s.Qualifiers) {
    auto it = t.Qualifiers.find(k);
    if (it == t.Qualifiers.end() || !matchPattern(pattern, it->second)) return false;
  }
  return true;
}

bool holdsVersion(const vers::VersionRange& r, const std::string& version) {
  if (isGoScheme(r.scheme())) return r.contains(withGoV(version));
  return r.contains(version);
}

bool matchesSelector(const Target& t, const Selector& s, lazyForms& forms) {
  if (!matchesPackage(t, s, forms) || !matchesQualifiers(t, s)) return false;
  return holdsVersion(*s.versionRange, t.Version) || (s.schemeVersion != nullptr && holdsVersion(*s.schemeVersion, t.Version));
}

// Escapes a part but keeps "/" as the separator of its segments.
std::string escape_path(std::string_view s) {
  std::string out;
  for (const std::string& seg : split(s, "/")) {
    out += purl::escape(seg);
    out += '/';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

bool valid_type_text(std::string_view t) {
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

constexpr bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a lowered type is the one named: asked a dozen times for every
// target built, so the sizes are compared first and the bytes inline.
bool isType(std::string_view t, std::string_view named) {
  return t.size() == named.size() && std::memcmp(t.data(), named.data(), named.size()) == 0;
}

// A byte lowered as to_lower lowers it: the process keeps the "C" locale, in
// which only ASCII capitals have a lower case.
char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The bytes a name may hold: letters, digits and the extra ones, by byte.
struct charSet {
  std::array<bool, 256> in{};
};

constexpr charSet alnumAnd(std::string_view extra) {
  charSet s;
  for (int c = 0; c < 256; ++c) s.in[c] = isAlnum(static_cast<char>(c));
  for (char c : extra) s.in[static_cast<unsigned char>(c)] = true;
  return s;
}

// Whether every byte of the part is a letter, a digit or one of the set's.
bool onlyOf(std::string_view part, const charSet& set) {
  for (char c : part) {
    if (!set.in[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Whether a "/"-separated segment of the part ends in ".": the part does,
// or a "." stands before a "/".
bool endsInDot(std::string_view part) {
  return (!part.empty() && part.back() == '.') || part.find("./") != std::string_view::npos;
}

}  // namespace

namespace {

// NameIdentifiesPackage of a type already lowered.
bool nameIdentifiesPackage(std::string_view t, std::string_view ns, std::string_view name) {
  // Generic files and git repositories are named by their paths.
  if (isType(t, "generic") || isType(t, "git")) return true;
  // The ecosystems with a grammar for names admit only letters, digits and
  // a few marks, none of them a control character, a space or an escape.
  static constexpr charSet kDotted = alnumAnd("_.-"), kCrate = alnumAnd("_-"), kGoPath = alnumAnd("-._~/"),
                           kGoElement = alnumAnd("-._~"), kChannel = alnumAnd("_.-/"), kRpm = alnumAnd("_.+-"),
                           kRepository = alnumAnd("_.-/:");
  auto plain = [](std::string_view part, const charSet& set) { return onlyOf(part, set) && !endsInDot(part); };
  if (isType(t, "maven")) return plain(ns, kDotted) && plain(name, kDotted);
  if (isType(t, "nuget")) return ns.empty() && plain(name, kDotted);
  if (isType(t, "cargo")) return ns.empty() && onlyOf(name, kCrate);
  if (isType(t, "gem")) return ns.empty() && plain(name, kDotted);
  if (isType(t, "pypi")) {
    // A name begins and ends with a letter or digit.
    return ns.empty() && !name.empty() && isAlnum(name.front()) && isAlnum(name.back()) && onlyOf(name, kDotted);
  }
  // Module path elements: letters, digits and "-._~".
  if (isType(t, "golang")) return plain(ns, kGoPath) && plain(name, kGoElement);
  // A channel (with its labels) and a package name.
  if (isType(t, "conda")) return plain(ns, kChannel) && plain(name, kDotted);
  if (isType(t, "rpm")) return plain(ns, kChannel) && plain(name, kRpm);
  if (isType(t, "vscode-extension")) return plain(ns, kDotted) && plain(name, kDotted);
  // Repository path components, the first of which may name a registry
  // host and its port.
  if (isType(t, "oci") || isType(t, "docker")) return plain(ns, kRepository) && plain(name, kDotted);
  // No ecosystem puts a control character or a space in a name, nor an
  // escape: a server that trims, folds or decodes them serves the package
  // the name would be without them, which is not the one a rule was asked
  // about. npm's handler hands a scope's "%2f" over as it stood, and its
  // reader decodes it.
  static constexpr auto refusing = [](bool escapes) {
    std::array<bool, 256> r{};
    for (int c = 0; c <= 0x20; ++c) r[c] = true;
    r[0x7f] = true;
    r['%'] = escapes;
    return r;
  };
  // One look per byte: the table of npm admits "%".
  static constexpr std::array<bool, 256> kRefused = refusing(true), kRefusedByNpm = refusing(false);
  const std::array<bool, 256>& refused = isType(t, "npm") ? kRefusedByNpm : kRefused;
  for (std::string_view part : {ns, name}) {
    for (char c : part) {
      if (refused[static_cast<unsigned char>(c)]) return false;
    }
  }
  return true;
}

}  // namespace

bool NameIdentifiesPackage(std::string_view type, std::string_view ns, std::string_view name) {
  // Called for every target built, one per version of a document judged:
  // the type is lowered in place rather than into a new string.
  // A type longer than the buffer is none of those named, and gets only
  // the checks every type gets.
  char lowered[24];
  const size_t n = type.size() <= sizeof lowered ? type.size() : 0;
  for (size_t i = 0; i < n; ++i) lowered[i] = lowerByte(type[i]);
  return nameIdentifiesPackage(std::string_view(lowered, n), ns, name);
}

bool Target::MatchesAnySelector(const std::vector<SelectorPtr>& selectors) const {
  lazyForms forms(*this);
  for (const auto& s : selectors) {
    if (s && matchesSelector(*this, *s, forms)) return true;
  }
  return false;
}

bool Target::MatchesAnyPackageSelector(const std::vector<SelectorPtr>& selectors) const {
  lazyForms forms(*this);
  for (const auto& s : selectors) {
    if (s && matchesPackage(*this, *s, forms)) return true;
  }
  return false;
}

bool Target::MatchesAnyUnboundedSelector(const std::vector<SelectorPtr>& selectors) const {
  lazyForms forms(*this);
  for (const auto& s : selectors) {
    if (s && matchesPackage(*this, *s, forms) && s->versionRange->is_unbounded() && s->Qualifiers.empty()) return true;
  }
  return false;
}

namespace {

// The refusal of a package URL whose namespace and name NameIdentifiesPackage
// refuses.
Error namesNoPackage(const purl::PackageURL& p) {
  std::string shown = p.namespace_.empty() ? p.name : p.namespace_ + "/" + p.name;
  return Error("invalid package name " + quote(shown) + ": no " + p.type + " package is named so");
}

// Makes t, its Purl read from text, the target of that package URL: image
// references in their OCI form, Alpine's branch, and the canonical namespace
// and name, the Purl's parts copied into the target's own strings. The text
// is what the errors of the image types quote. False with the error in err;
// t is then left part-way filled.
bool targetOf(Target& t, std::string_view text, std::string_view registry, Error& err) {
  purl::PackageURL& p = t.Purl;
  // The type is compared as a view: a string compared with a C string
  // measures the C string first, on every target read from text.
  if (std::string_view(p.type) == "docker") {
    auto ref = dockerAsOCI(p.namespace_, p.version);
    if (!ref) {
      if (ref.error().kind() == &errRegistryHost) {
        err = Error("invalid PURL " + quote(text) + ": namespace " + quote(p.namespace_) + " " + ref.error().message(), ref.error());
      } else {
        err = Error("invalid PURL " + quote(text) + ": version " + quote(p.version) + " " + ref.error().message(), ref.error());
      }
      return false;
    }
    if (!ref->tag.empty()) {
      if (p.qualifier("tag") != nullptr) {
        err = Error("invalid PURL " + quote(text) + ": a docker purl names its tag once, in the version or the tag qualifier");
        return false;
      }
      p.qualifiers.push_back({"tag", ref->tag});
    }
    p.type = "oci";
    p.namespace_ = ref->ns;
    p.version = ref->digest;
  }
  if (std::string_view(p.type) == "oci" && !p.version.empty()) {
    if (!IsOCIDigest(p.version)) {
      err = Error("invalid PURL " + quote(text) + ": an oci version is a digest, and a tag goes in the tag qualifier");
      return false;
    }
    if (p.qualifier("tag") != nullptr) {
      err = Error("invalid PURL " + quote(text) + ": an oci request names a tag or a digest, not both");
      return false;
    }
  }
  if (std::string_view(p.type) == "apk" && std::string_view(p.namespace_) == "alpine") {
    for (auto& q : p.qualifiers) {
      if (q.key == "distro") q.value = alpineBranch(q.value);
    }
  }
  // The type is lowered already.
  if (!nameIdentifiesPackage(p.type, p.namespace_, p.name)) {
    err = namesNoPackage(p);
    return false;
  }
  canonicalNamespaceInPlace(p.type, p.namespace_);
  canonicalNameInPlace(p.type, p.name);
  t.PackageType.assign(p.type);
  t.Namespace.assign(p.namespace_);
  t.Name.assign(p.name);
  t.Version.assign(p.version);
  t.Qualifiers.clear();
  for (const auto& q : p.qualifiers) t.Qualifiers[q.key] = q.value;
  t.Registry.assign(registry);
  return true;
}

}  // namespace

Result<Target> NewTargetFromPURL(std::string_view text, std::string_view registry) {
  // One result, the package URL read into its place and returned as it is:
  // moving a target moves each of its ten strings and its map.
  Result<Target> out;
  if (Status parsed = purl::parse_into(text, out->Purl); !parsed) {
    out = fail(wrap(parsed.error(), "invalid PURL " + quote(text)));
  } else if (Error err; !targetOf(*out, text, registry, err)) {
    out = fail(std::move(err));
  }
  return out;
}

namespace {

// The refusal of a namespace or name whose dot or empty segments would be
// dropped or merged when the URL is read back ("../lodash" or "x//lodash"
// judged as another package), or nothing. An empty namespace is none.
std::optional<Error> badSegments(std::string_view ns, std::string_view name) {
  for (std::string_view part : {ns, name}) {
    if (part.empty() && part.data() == ns.data()) continue;
    for (std::string_view rest = part;;) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == "..") {
        return Error(fmt::format("invalid PURL part {}: empty, \".\" and \"..\" segments name no package", quote(part)));
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return std::nullopt;
}

// Whether the type reads its parts as escaped text alone: not the image
// types nor git, whose parts are read otherwise.
bool readsPartsAsText(std::string_view lowered) {
  return !isType(lowered, "docker") && !isType(lowered, "oci") && !isType(lowered, "git");
}

// Escaping every part and reading the URL back gives each segment back as
// it was: the reading only splits the segments into namespace and name
// again (the last is the name) and applies the type's rules, which is done
// here without the text, a target being built per version of every
// document judged, and into the target's own strings. False where the text
// must be read: image types and git, which read their parts otherwise, and
// every error of the building; out is then left part-way filled. The
// parts' segments are checked by the caller, and out holds a target.
bool fromParts(std::string_view type, std::string_view ns, std::string_view name, std::string_view version,
               std::string_view registry, Result<Target>& out) {
  if (!valid_type_text(type)) return false;
  Target& t = *out;
  purl::PackageURL& p = t.Purl;
  p.type.assign(type);
  for (char& c : p.type) c = lowerByte(c);
  if (!readsPartsAsText(p.type)) return false;
  // The namespace and the name's segments but its last, and that last.
  const size_t slash = name.rfind('/');
  p.namespace_.assign(ns);
  if (slash != std::string_view::npos) {
    if (!ns.empty()) p.namespace_ += '/';
    p.namespace_.append(name.substr(0, slash));
    name.remove_prefix(slash + 1);
  }
  p.name.assign(name);
  p.version.assign(version);
  if (!purl::build_in_place(p)) return false;
  if (!nameIdentifiesPackage(p.type, p.namespace_, p.name)) {
    out = fail(namesNoPackage(p));
    return true;
  }
  canonicalNamespaceInPlace(p.type, p.namespace_);
  canonicalNameInPlace(p.type, p.name);
  t.PackageType.assign(p.type);
  t.Namespace.assign(p.namespace_);
  t.Name.assign(p.name);
  t.Version.assign(p.version);
  t.Registry.assign(registry);
  return true;
}

// The target of parts read from their escaped package URL text.
Result<Target> fromText(std::string_view type, std::string_view ns, std::string_view name, std::string_view version,
                        std::string_view registry, const std::vector<purl::Qualifier>& qualifiers) {
  std::string text = "pkg:" + std::string(type) + "/";
  if (!ns.empty()) text += escape_path(ns) + "/";
  text += escape_path(name);
  if (!version.empty()) text += "@" + purl::escape(version);
  if (!qualifiers.empty()) {
    std::string q = purl::format_qualifiers(qualifiers);
    if (!q.empty()) text += "?" + q;
  }
  if (!valid_type_text(type)) return fail("invalid PURL " + quote(text) + ": invalid package type " + quote(type));
  return NewTargetFromPURL(text, registry);
}

}  // namespace

Result<Target> NewTarget(std::string_view type, std::string_view ns, std::string_view name, std::string_view version,
                         std::string_view registry, const std::vector<purl::Qualifier>& qualifiers) {
  // One result, built in place and returned as it is: a target is built per
  // version of every document judged, and moving one moves each of its ten
  // strings and its map.
  Result<Target> out;
  if (type.empty()) {
    out = fail("package type is required to construct a valid PURL");
  } else if (name.empty()) {
    out = fail("name is required to construct a valid PURL");
  } else if (auto bad = badSegments(ns, name)) {
    // Inserting the parts as received would let a name such as "a@9?x=y"
    // or a version such as "1.0#x" end up naming another package, version
    // or qualifier than the request did; each part is escaped instead, and
    // only "/" keeps its meaning as a path separator.
    out = fail(std::move(*bad));
  } else if (!qualifiers.empty() || !fromParts(type, ns, name, version, registry, out)) {
    out = fromText(type, ns, name, version, registry, qualifiers);
  }
  return out;
}

}  // namespace harbell::sentrel::model

namespace harbell::sentrel::model {

// The package's target is reused for a version when building it from the
// parts reads the version as text alone: a version is then only copied into
// Version and Purl.version (building checks no more of it than that it is
// there, and only the hub of models lowers it), and nothing else of the
// target depends on it. A package whose target could not be built from its
// parts so, and an empty version, are built as NewTarget builds them,
// errors and all.
VersionTargets::VersionTargets(std::string_view type, std::string_view ns, std::string_view name,
                               std::string_view registry)
    : type_(type),
      ns_(ns),
      name_(name),
      registry_(registry),
      package_(fail("no package target")),
      other_(fail("no version asked")) {
  if (type.empty() || name.empty() || badSegments(ns, name)) return;
  if (to_lower(type) == "huggingface") return;
  Result<Target> t;
  if (!fromParts(type, ns, name, "0", registry, t) || !t || !t->Qualifiers.empty() || !t->Purl.qualifiers.empty() ||
      !t->Purl.subpath.empty()) {
    return;
  }
  package_ = std::move(t);
  purl::PackageURL unversioned = package_->Purl;
  unversioned.version.clear();
  purlPrefix_ = unversioned.to_string();
  reusable_ = true;
}

const Result<Target>& VersionTargets::At(std::string_view version) {
  lastReused_ = reusable_ && !version.empty();
  if (lastReused_) {
    package_->Version.assign(version);
    package_->Purl.version.assign(version);
    return package_;
  }
  other_ = NewTarget(type_, ns_, name_, version, registry_, {});
  return other_;
}

void VersionTargets::PurlText(std::string& out) const {
  if (!lastReused_) {
    if (other_) {
      out = other_->Purl.to_string();
    } else {
      out.clear();
    }
    return;
  }
  out.assign(purlPrefix_);
  out += '@';
  out += purl::escape(package_->Version);
}

}  // namespace harbell::sentrel::model
