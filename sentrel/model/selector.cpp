#include "sentrel/model/selector.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sentrel/glob/glob.h"
#include "sentrel/purl/purl.h"
#include "base/format.h"

namespace harbell::sentrel::model {
namespace detail {

const ErrorKind errRegistryHost{"starts with a registry host, which rules do not match on"};
const ErrorKind errDockerVersion{"is not a digest, and a tag cannot hold a \":\""};

namespace {

// The public Docker Hub registry under its five names.
constexpr std::string_view kDockerHubHosts[] = {"docker.io", "index.docker.io", "registry-1.docker.io", "hub.docker.com",
                                                "registry.hub.docker.com"};

}  // namespace

Result<DockerRef> dockerAsOCI(std::string_view ns, std::string_view version) {
  DockerRef out;
  size_t slash = ns.find('/');
  std::string_view first = ns.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : ns.substr(slash + 1);
  if (std::find(std::begin(kDockerHubHosts), std::end(kDockerHubHosts), first) != std::end(kDockerHubHosts)) {
    ns = rest;
  } else if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost") {
    return fail(Error(errRegistryHost));
  }
  out.ns = ns.empty() ? "library" : std::string(ns);
  if (IsOCIDigest(version)) {
    out.digest = std::string(version);
  } else if (version.find(':') == std::string_view::npos) {
    out.tag = std::string(version);
  } else {
    return fail(Error(errDockerVersion));
  }
  return out;
}

std::string alpineBranch(std::string_view distro) {
  std::string_view d = distro;
  if (starts_with(d, "alpine-") && d.size() > 7) d.remove_prefix(7);
  std::string out(d);
  if (!out.empty() && out[0] >= '0' && out[0] <= '9') out = "v" + out;
  // ^(v[^.]+\.[^.]+)\..*$ keeps the first two dot-separated parts.
  if (out.size() > 1 && out[0] == 'v') {
    size_t d1 = out.find('.');
    if (d1 != std::string::npos && d1 > 1) {
      size_t d2 = out.find('.', d1 + 1);
      if (d2 != std::string::npos && d2 > d1 + 1) out.resize(d2);
    }
  }
  return out;
}

bool isGoScheme(std::string_view scheme) {
  // Asked for every range a target's version is held against: the scheme
  // is compared letter by letter, lowered as to_lower lowers it, rather
  // than through a lowered copy.
  auto is = [scheme](std::string_view lower) {
    if (scheme.size() != lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(scheme[i])) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
  };
  return is("go") || is("golang");
}

std::string withGoV(std::string_view c) {
  size_t i = 0;
  while (i < c.size() && (c[i] == '<' || c[i] == '>' || c[i] == '=' || c[i] == '!')) ++i;
  if (i < c.size() && c[i] >= '0' && c[i] <= '9') return std::string(c.substr(0, i)) + "v" + std::string(c.substr(i));
  return std::string(c);
}

bool looksLikeRange(std::string_view t) {
  if (t.empty()) return true;
  if (std::string_view("!^~*[(").find(t[0]) != std::string_view::npos) return true;
  for (char c : t) {
    if (std::string_view("<>=|,").find(c) != std::string_view::npos) return true;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  }
  return false;
}

bool matchPattern(std::string_view pattern, std::string_view text) {
  // A pattern without "*", "?", "[" or "\\" (most rules name a package
  // outright) matches exactly the text it is, which glob::match would find
  // byte by byte: asked for every version of a document judged.
  for (char c : pattern) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') return glob::match(pattern, text);
  }
  return pattern == text;
}

}  // namespace detail

using namespace detail;

namespace {

// Whether a type is the one named: asked several times for every target
// built or matched, so the sizes are compared first and the bytes inline.
bool isType(std::string_view t, std::string_view named) {
  return t.size() == named.size() && std::memcmp(t.data(), named.data(), named.size()) == 0;
}

// Lower-cases ASCII and the Latin-1, Greek and Cyrillic capitals, in place:
// every capital it lowers has a lower case of as many bytes.
void unicodeLowerInPlace(std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c + 32);
      continue;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t r = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) || (r >= 0x410 && r <= 0x42F)) {
        r += 0x20;
      } else if (r >= 0x400 && r <= 0x40F) {
        r += 0x50;
      }
      s[i] = static_cast<char>(0xC0 | (r >> 6));
      s[i + 1] = static_cast<char>(0x80 | (r & 0x3F));
      ++i;
    }
  }
}

// PyPI's normalised name: lowered, each run of "-", "." and "_" one "-".
void pypiNameInPlace(std::string& name) {
  unicodeLowerInPlace(name);
  size_t w = 0;
  bool in_run = false;
  for (char c : name) {
    if (c == '-' || c == '.' || c == '_') {
      if (!in_run) name[w++] = '-';
      in_run = true;
    } else {
      name[w++] = c;
      in_run = false;
    }
  }
  name.resize(w);
}

Status glob_ok(std::string_view p) { return glob::validate(p); }

void validatePattern(ValidationErrors& errs, const std::string& field, const std::string& pattern) {
  if (pattern.empty()) return;
  if (auto st = glob_ok(pattern); !st) {
    errs.push_back(newError(kInvalid, field, quote(pattern) + " is not a valid glob pattern").wrap(st.error()));
  }
}

void validateQualifiers(ValidationErrors& errs, const std::string& type, const std::map<std::string, std::string>& q) {
  auto supported = SupportedQualifiers(type);
  for (const auto& [key, value] : q) {  // std::map iterates in ascending key order
    std::string field = "qualifiers." + key;
    if (std::find(supported.begin(), supported.end(), key) == supported.end()) {
      std::string msg = "not supported for type " + quote(type);
      if (!supported.empty()) msg += ", which supports " + join(supported, ", ");
      errs.push_back(newError(kInvalid, field, msg));
    } else if (value.empty()) {
      errs.push_back(newError(kMissing, field, "has no value"));
    } else {
      validatePattern(errs, field, value);
    }
  }
}

void compileDocker(ValidationErrors& errs, Selector& s) {
  auto ref = dockerAsOCI(s.Namespace, s.Version);
  if (!ref) {
    if (ref.error().kind() == &errRegistryHost) {
      errs.push_back(newError(kInvalid, "namespace", quote(s.Namespace) + " " + std::string(errRegistryHost.name)));
    } else {
      errs.push_back(newError(kInvalid, "version", quote(s.Version) + " " + std::string(errDockerVersion.name)));
    }
    return;
  }
  if (!ref->tag.empty()) {
    if (s.Qualifiers.count("tag") > 0) {
      errs.push_back(newError(kConflict, "qualifiers.tag", "mutually exclusive with a tag in version"));
    } else if (auto st = glob_ok(ref->tag); !st) {
      errs.push_back(newError(kInvalid, "version", quote(ref->tag) + " is not a valid glob pattern").wrap(st.error()));
    } else {
      s.Qualifiers["tag"] = ref->tag;
    }
  }
  s.Type = "oci";
  s.Namespace = ref->ns;
  s.Version = ref->digest;
}

void validateOCIVersion(ValidationErrors& errs, const Selector& s) {
  if (s.Version.empty()) return;
  if (!IsOCIDigest(s.Version)) {
    errs.push_back(newError(kInvalid, "version",
                            quote(s.Version) + " is not a digest: an oci version is the image digest, and a tag goes in the tag qualifier"));
  } else if (s.Qualifiers.count("tag") > 0) {
    errs.push_back(newError(kConflict, "qualifiers.tag", "mutually exclusive with version, since a request names a tag or a digest"));
  }
}

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

bool isAlpineBranch(std::string_view b) {
  if (!has_glob(b)) {
    if (b == "edge") return true;
    // ^v[0-9]+\.[0-9]+$
    if (b.size() < 4 || b[0] != 'v') return false;
    size_t dot = b.find('.');
    if (dot == std::string_view::npos || dot < 2) return false;
    auto digits = [](std::string_view x) { return !x.empty() && std::all_of(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    return digits(b.substr(1, dot - 1)) && digits(b.substr(dot + 1));
  }
  return b.size() >= 2 && b[0] == 'v' && b[1] >= '0' && b[1] <= '9';
}

void compileAlpineDistro(ValidationErrors& errs, Selector& s) {
  if (s.Type != "apk" || s.Namespace != "alpine") return;
  auto it = s.Qualifiers.find("distro");
  if (it == s.Qualifiers.end()) return;
  std::string branch = alpineBranch(it->second);
  if (!isAlpineBranch(branch) || !glob_ok(branch)) {
    errs.push_back(newError(kInvalid, "qualifiers.distro", quote(it->second) + " is not an Alpine branch, such as v3.19, v3.* or edge"));
    return;
  }
  it->second = branch;
}

// The version step: the range a selector's version stands for.
std::shared_ptr<const vers::VersionRange> parseVersion(ValidationErrors& errs, const std::string& type, const std::string& version) {
  using vers::VersionRange;
  if (version.empty()) {
    // Most rules name no version: they share one range (ranges are
    // immutable) instead of holding a copy each.
    static const std::shared_ptr<const VersionRange> every = std::make_shared<const VersionRange>(VersionRange::unbounded());
    return every;
  }
  std::string v(trim(version));
  if (v.empty()) {
    errs.push_back(newError(kInvalid, "version", "is blank: leave it out to match every version"));
    return nullptr;
  }
  if (type == "oci") return std::make_shared<VersionRange>(VersionRange::exact(v, "lexicographic"));
  const std::string bad_range = quote(v) + " is not a valid version range";
  if (starts_with(v, "vers:")) {
    if (v.find_first_of(" \t\n\r\v\f") != std::string::npos) {
      errs.push_back(newError(kInvalid, "version", bad_range).wrap(Error("whitespace is not permitted")));
      return nullptr;
    }
    std::string_view rest = std::string_view(v).substr(5);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash + 1) != "*") {
      std::string_view scheme = rest.substr(0, slash);
      for (const std::string& piece : split(rest.substr(slash + 1), "|")) {
        auto c = vers::parse_constraint(scheme, piece);
        if (!c) {
          errs.push_back(newError(kInvalid, "version", bad_range).wrap(c.error()));
          return nullptr;
        }
        if (looksLikeRange(c->version)) {
          errs.push_back(newError(kInvalid, "version", bad_range).wrap(Error(quote(c->version) + " is not a version")));
          return nullptr;
        }
      }
    }
    // Go module versions carry a "v" that ranges often leave out.
    std::string text = v;
    if (slash != std::string_view::npos && isGoScheme(rest.substr(0, slash))) {
      std::vector<std::string> parts;
      for (const std::string& c : split(rest.substr(slash + 1), "|")) parts.push_back(withGoV(c));
      text = "vers:" + std::string(rest.substr(0, slash)) + "/" + join(parts, "|");
    }
    auto parsed = vers::parse(text);
    if (!parsed) {
      errs.push_back(newError(kInvalid, "version", bad_range).wrap(parsed.error()));
      return nullptr;
    }
    // The scheme places texts it cannot read apart from every version it
    // can, so a bound such as "<2.0" in npm would leave out every real
    // 1.x release: such a bound is refused rather than read that way.
    if (const vers::VersionOrder* order = vers::find_order(parsed->scheme)) {
      for (const vers::Constraint& c : parsed->constraints) {
        if (!order->valid(c.version)) {
          errs.push_back(newError(kInvalid, "version", bad_range)
                             .wrap(Error(quote(c.version) + " is not a valid " + parsed->scheme + " version")));
          return nullptr;
        }
      }
    }
    return std::make_shared<VersionRange>(parsed->range());
  }
  if (looksLikeRange(v)) {
    errs.push_back(newError(kInvalid, "version", quote(v) + " is a range, not a version: a range is written as vers:<scheme>/<constraints>"));
    return nullptr;
  }
  std::string norm;
  if (!vers::normalize_generic(v, norm)) norm = v;
  return std::make_shared<VersionRange>(VersionRange::exact(norm, ""));
}

// The exact version under the type's own scheme, the equality "vers:<type>/=v"
// gives: without it an upstream that reads "1.0.0.0" as NuGet's 1.0.0 would
// serve the version a rule on "1.0.0" names.
std::shared_ptr<const vers::VersionRange> parseSchemeVersion(const std::string& type, const std::string& version) {
  std::string v(trim(version));
  if (v.empty() || type == "oci" || starts_with(v, "vers:") || looksLikeRange(v)) return nullptr;
  if (vers::find_order(type) == nullptr) return nullptr;
  if (isGoScheme(type)) v = withGoV(v);
  return std::make_shared<vers::VersionRange>(vers::VersionRange::exact(std::move(v), type));
}

}  // namespace

// Selectors written as type, namespace and name and targets built from
// requests meet package URLs parsed from text, which lower-case the parts
// their type calls case-insensitive: all three share this one form.
void detail::canonicalNameInPlace(std::string_view type, std::string& name) {
  if (isType(type, "pypi")) {
    pypiNameInPlace(name);
  } else if (isType(type, "nuget") || isType(type, "cargo") || isType(type, "terraform") ||
             purl::case_insensitive_name(type)) {
    unicodeLowerInPlace(name);
  }
}

void detail::canonicalNamespaceInPlace(std::string_view type, std::string& ns) {
  if (isType(type, "terraform") || purl::case_insensitive_namespace(type)) unicodeLowerInPlace(ns);
}

std::string CanonicalName(std::string_view type, std::string_view name) {
  std::string out(name);
  canonicalNameInPlace(type, out);
  return out;
}

std::string CanonicalNamespace(std::string_view type, std::string_view ns) {
  std::string out(ns);
  canonicalNamespaceInPlace(type, out);
  return out;
}

bool HasCanonicalForm(std::string_view type) {
  return isType(type, "pypi") || isType(type, "nuget") || isType(type, "cargo") || isType(type, "terraform") ||
         purl::case_insensitive_name(type) || purl::case_insensitive_namespace(type);
}

namespace {

// Types whose registries keep one package per name whatever its letter case
// (npm and RubyGems refuse a new name that differs from an existing one only
// in case, Conda names and channels are lower case, OCI repository names are
// lower case by the distribution rules), so that an upstream that reads a
// name in any case serves that package: a rule names it in every spelling.
// Go module paths differ by case only on paper: the hosts they resolve to
// (GitHub among them) read one repository in every case, and the proxy
// protocol's "!x" escapes are read by some servers as plain letters, so a
// rule on github.com/Azure/x holds for github.com/azure/x as well. Package
// URLs of these types keep the case they were given.
bool caseBlindName(std::string_view type) {
  return isType(type, "npm") || isType(type, "gem") || isType(type, "conda") || isType(type, "golang");
}
bool caseBlindNamespace(std::string_view type) {
  return isType(type, "npm") || isType(type, "oci") || isType(type, "conda") || isType(type, "golang");
}

}  // namespace

void detail::matchFormNameInPlace(std::string_view type, std::string& name) {
  if (caseBlindName(type)) {
    unicodeLowerInPlace(name);
    return;
  }
  canonicalNameInPlace(type, name);
  // crates.io refuses a crate whose name differs from an existing one only
  // by "-" and "_" (or case) and serves it under either spelling.
  if (isType(type, "cargo")) std::replace(name.begin(), name.end(), '_', '-');
}

void detail::matchFormNamespaceInPlace(std::string_view type, std::string& ns) {
  // An npm scope is one name with or without its "@": a path reader that
  // hands over "acme" asks about "@acme". A pattern ("*") keeps its form.
  if (isType(type, "npm") && !ns.empty() && ns.front() != '@' && ns.find_first_of("*?[") == std::string::npos) {
    unicodeLowerInPlace(ns);
    ns.insert(ns.begin(), '@');
    return;
  }
  if (caseBlindNamespace(type)) {
    unicodeLowerInPlace(ns);
    return;
  }
  canonicalNamespaceInPlace(type, ns);
}

std::string MatchFormName(std::string_view type, std::string_view name) {
  std::string out(name);
  matchFormNameInPlace(type, out);
  return out;
}

std::string MatchFormNamespace(std::string_view type, std::string_view ns) {
  std::string out(ns);
  matchFormNamespaceInPlace(type, out);
  return out;
}

bool HasMatchForm(std::string_view type) {
  return caseBlindName(type) || caseBlindNamespace(type) || HasCanonicalForm(type);
}

bool IsOCIDigest(std::string_view t) {
  // ^[a-z0-9]+(?:[+._-][a-z0-9]+)*:[a-zA-Z0-9=_-]+$
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= t.size()) return false;
  std::string_view alg = t.substr(0, colon), enc = t.substr(colon + 1);
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool need = true;
  for (char c : alg) {
    if (lower_alnum(c)) {
      need = false;
    } else if ((c == '+' || c == '.' || c == '_' || c == '-') && !need) {
      need = true;
    } else {
      return false;
    }
  }
  if (need) return false;
  for (char c : enc) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == '_' || c == '-')) return false;
  }
  auto hex_of = [&](size_t n) {
    return enc.size() == n && std::all_of(enc.begin(), enc.end(), [](char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); });
  };
  if (alg == "sha256") return hex_of(64);
  if (alg == "sha512") return hex_of(128);
  return true;
}

std::vector<std::string> SupportedQualifiers(std::string_view type) {
  if (type == "apk") return {"distro"};
  if (type == "oci" || type == "docker") return {"tag"};
  return {};
}

namespace {

std::pair<SelectorPtr, ValidationErrors> compileWith(const Selector* in, RangeCache* cache) {
  ValidationErrors errs;
  if (in == nullptr) {
    errs.push_back(newError(kMissing, "", "selector is nil"));
    return {nullptr, errs};
  }
  Selector s;
  s.Purl = in->Purl;
  s.Type = in->Type;
  s.Namespace = in->Namespace;
  s.Name = in->Name;
  s.Version = in->Version;
  s.Qualifiers = in->Qualifiers;
  if (!s.Purl.empty()) {
    if (!s.Type.empty()) errs.push_back(newError(kConflict, "purl", "mutually exclusive with type"));
    if (!s.Namespace.empty()) errs.push_back(newError(kConflict, "purl", "mutually exclusive with namespace"));
    if (!s.Name.empty()) errs.push_back(newError(kConflict, "purl", "mutually exclusive with name"));
    auto p = purl::parse(s.Purl);
    if (!p) {
      errs.push_back(newError(kInvalid, "purl", quote(s.Purl) + " is not a valid package URL").wrap(p.error()));
      return {nullptr, errs};
    }
    if (!s.Version.empty() && !p->version.empty()) {
      errs.push_back(newError(kConflict, "version", "mutually exclusive with the version in purl"));
    }
    if (!s.Qualifiers.empty() && !p->qualifiers.empty()) {
      errs.push_back(newError(kConflict, "qualifiers", "mutually exclusive with the qualifiers in purl"));
    }
    s.Type = p->type;
    s.Namespace = p->namespace_;
    s.Name = p->name;
    if (!p->version.empty()) s.Version = p->version;
    if (!p->qualifiers.empty()) {
      s.Qualifiers.clear();
      for (const auto& q : p->qualifiers) s.Qualifiers[q.key] = q.value;
    }
    s.Purl.clear();
  } else if (s.Type.empty()) {
    errs.push_back(newError(kMissing, "type", "required, unless purl is set"));
  }
  validatePattern(errs, "namespace", s.Namespace);
  size_t before = errs.size();
  validatePattern(errs, "name", s.Name);
  bool name_ok = errs.size() == before;
  if (!s.Type.empty()) validateQualifiers(errs, s.Type, s.Qualifiers);
  if (s.Type == "docker") compileDocker(errs, s);
  if (s.Type == "oci") validateOCIVersion(errs, s);
  compileAlpineDistro(errs, s);
  s.matchNamespace = MatchFormNamespace(s.Type, s.Namespace);
  s.matchName = MatchFormName(s.Type, s.Name);
  if (name_ok && !s.Name.empty() && s.matchName != s.Name) {
    if (auto st = glob_ok(s.matchName); !st) {
      errs.push_back(newError(kInvalid, "name", quote(s.Name) + " is not a valid glob pattern once canonicalized as " + quote(s.matchName))
                         .wrap(st.error()));
    }
  }
  // Both ranges are made from the type and the version alone, so a cached
  // pair is what parsing them again would give.
  const RangeCache::ranges* hit = cache && errs.empty() ? cache->find(s.Type, s.Version) : nullptr;
  if (hit) {
    s.versionRange = hit->version;
    s.schemeVersion = hit->scheme;
    return {std::make_shared<const Selector>(std::move(s)), {}};
  }
  auto range = parseVersion(errs, s.Type, s.Version);
  if (!errs.empty()) return {nullptr, errs};
  s.versionRange = std::move(range);
  s.schemeVersion = parseSchemeVersion(s.Type, s.Version);
  if (cache) cache->add(s.Type, s.Version, {s.versionRange, s.schemeVersion});
  return {std::make_shared<const Selector>(std::move(s)), {}};
}

}  // namespace

std::pair<SelectorPtr, ValidationErrors> compile(const Selector* in) { return compileWith(in, nullptr); }

const RangeCache::ranges* RangeCache::find(std::string_view type, std::string_view version) {
  key_.assign(type).push_back('\0');
  key_.append(version);
  auto it = byKey_.find(key_);
  return it == byKey_.end() ? nullptr : &it->second;
}

void RangeCache::add(std::string_view type, std::string_view version, ranges r) {
  key_.assign(type).push_back('\0');
  key_.append(version);
  byKey_.emplace(key_, std::move(r));
}

std::pair<std::vector<SelectorPtr>, ValidationErrors> compileSelectors(const std::string& field, const std::vector<SelectorPtr>& list,
                                                                       RangeCache* cache) {
  std::vector<SelectorPtr> out;
  out.reserve(list.size());
  ValidationErrors errs;
  for (size_t i = 0; i < list.size(); ++i) {
    auto [sel, e] = compileWith(list[i].get(), cache);
    for (auto& x : e) errs.push_back(std::move(x.at(fmt::format("{}[{}]", field, i))));
    if (sel) out.push_back(std::move(sel));
  }
  if (!errs.empty()) return {{}, errs};
  return {out, {}};
}

std::optional<ValidationError> Selector::Validate() const {
  auto [sel, errs] = compile(this);
  if (errs.empty()) return std::nullopt;
  return errs.front();
}

}  // namespace harbell::sentrel::model
