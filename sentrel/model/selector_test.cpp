/*
 * Checks how a selector is compiled and which packages and versions the compiled form then
 * matches. Most tests build a plain record with sel, pass it through compile, and either compare
 * the errors as flat strings or ask a target whether it meets the result. Selectors and targets
 * are normalized separately, so the matching tests vary the spelling on both sides to show that
 * they meet in one form. The cases run from package URLs and glob patterns to versions, Docker
 * references, digests, qualifiers and list compilation. No state is shared between tests.
 */
#include "sentrel/model/selector.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "sentrel/glob/glob.h"
#include "sentrel/model/target.h"

namespace harbell::sentrel::model {
namespace {

// Purl is left empty, so compiling the result takes the route through type, namespace and name and
// never meets the purl conflicts. Nothing is normalized or checked here; the texts reach compile
// exactly as the test wrote them.
Selector sel(std::string type, std::string ns, std::string name, std::string version = "",
             std::map<std::string, std::string> q = {}) {
  Selector s;
  s.Type = std::move(type);
  s.Namespace = std::move(ns);
  s.Name = std::move(name);
  s.Version = std::move(version);
  s.Qualifiers = std::move(q);
  return s;
}

// A compile error is recorded with EXPECT, which lets the function go on and return its pointer. A
// test that dereferences the result after a failure needs its own ASSERT_TRUE first.
SelectorPtr compiled(const Selector& s) {
  auto [c, errs] = compile(&s);
  EXPECT_TRUE(errs.empty()) << (errs.empty() ? "" : errs.front().Error());
  return c;
}

// Flattens each error to its code, a space and its Error() text, so one string comparison covers
// code, field and message: a conflict on purl reads "conflict purl: mutually exclusive with type".
// Order is kept, so the tests also pin the order in which errors are reported.
std::vector<std::string> texts(const ValidationErrors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Code + " " + e.Error());
  return out;
}

// A URL that fails to parse marks the test failed and yields a default Target, so the caller
// carries on without reading an absent value.
Target target(const std::string& purl) {
  auto t = NewTargetFromPURL(purl, "reg");
  EXPECT_TRUE(t) << purl << ": " << (t ? "" : t.error().message());
  return t ? *t : Target{};
}

TEST(SelectorTest, PurlConflictsAndParseFailure) {
  Selector s;
  s.Purl = "pkg:npm/lodash@1.0.0";
  s.Type = "npm";
  s.Version = "2.0.0";
  // Both conflicts come back from one call: the purl already names a type and the version 1.0.0,
  // and a second statement of either is refused even where, as with "npm", the two agree.
  EXPECT_EQ(texts(compile(&s).second), (std::vector<std::string>{
                                            "conflict purl: mutually exclusive with type",
                                            "conflict version: mutually exclusive with the version in purl",
                                        }));
  // A malformed package URL stops the checks: no version error follows.
  s.Purl = "npm:lodash";
  // On its own ">=1" would be refused as a range written without "vers:". Type is still set from
  // above, so the conflict with purl is errs[0] and the parse failure errs[1]; a third error would
  // mean the checks had gone on past the malformed URL.
  s.Version = ">=1";
  auto errs = compile(&s).second;
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1].Field, "purl");
  EXPECT_EQ(errs[1].Code, "invalid");
  // The parser's own error travels in Err, while Msg carries only the selector's wording.
  EXPECT_TRUE(errs[1].Err.has_value());
  EXPECT_EQ(errs[1].Msg, "\"npm:lodash\" is not a valid package URL");

  // A package URL without a version takes the selector's version.
  Selector p;
  p.Purl = "pkg:npm/%40babel/core";
  p.Version = "vers:npm/>=7.0.0";
  auto c = compiled(p);
  ASSERT_TRUE(c);
  // Compilation moves the URL's parts into Type, Namespace and Name and clears Purl, so a compiled
  // selector states its package in one way only. The "%40" of the URL is decoded, which gives
  // "@babel".
  EXPECT_EQ(c->Purl, "");
  EXPECT_EQ(c->Type, "npm");
  EXPECT_EQ(c->Namespace, "@babel");
  EXPECT_EQ(c->Name, "core");
  EXPECT_TRUE(target("pkg:npm/%40babel/core@7.1.0").MatchesAnySelector({c}));
  EXPECT_FALSE(target("pkg:npm/%40babel/core@6.1.0").MatchesAnySelector({c}));
  EXPECT_EQ(p.Purl, "pkg:npm/%40babel/core");  // the authored selector is untouched
}

TEST(SelectorTest, MissingTypeAndNil) {
  Selector s;
  s.Name = "x";
  EXPECT_EQ(texts(compile(&s).second), std::vector<std::string>{"missing type: required, unless purl is set"});
  // An absent selector has no field to blame, so the text holds no "field: " part;
  // compileSelectors later supplies the position in the list.
  EXPECT_EQ(texts(compile(nullptr).second), std::vector<std::string>{"missing selector is nil"});
}

TEST(SelectorTest, PatternsAndPackages) {
  auto lodash = compiled(sel("npm", "", "lodash*"));
  EXPECT_TRUE(target("pkg:npm/lodash@1.0.0").MatchesAnySelector({lodash}));
  EXPECT_TRUE(target("pkg:npm/lodash.merge@1.0.0").MatchesAnySelector({lodash}));
  // An empty namespace is a pattern that meets only the empty text, so a rule for "lodash*" does
  // not reach the scoped package, although the name itself matches.
  EXPECT_FALSE(target("pkg:npm/%40x/lodash@1.0.0").MatchesAnySelector({lodash}));
  auto upper = compiled(sel("NPM", "", "lodash"));
  // The type is compared as written. "NPM" compiles without an error yet does not match an npm
  // package.
  EXPECT_FALSE(target("pkg:npm/lodash@1.0.0").MatchesAnySelector({upper}));
  auto star_ns = compiled(sel("golang", "*", "*"));
  // "*" does not cross a "/": it covers "example.com", which is one segment, but not
  // "github.com/a", which is two.
  EXPECT_TRUE(target("pkg:golang/example.com/x@v1.0.0").MatchesAnySelector({star_ns}));
  EXPECT_FALSE(target("pkg:golang/github.com/a/x@v1.0.0").MatchesAnySelector({star_ns}));
  auto pypi = compiled(sel("pypi", "", "Foo_Bar"));
  // The pypi form lower-cases the name and turns each run of ".", "_" and "-" into one "-".
  // "Foo_Bar" and "foo__bar" therefore both become "foo-bar".
  EXPECT_EQ(pypi->MatchName(), "foo-bar");
  for (const char* n : {"foo-bar", "Foo.Bar", "foo__bar"}) {
    EXPECT_TRUE(target(std::string("pkg:pypi/") + n + "@1.0").MatchesAnySelector({pypi})) << n;
  }
  auto nuget = compiled(sel("nuget", "", "Newtonsoft.*"));
  // Folding case leaves the glob working: the literal part of the pattern and the target's name
  // are both folded before "*" takes up the rest.
  EXPECT_TRUE(target("pkg:nuget/NEWTONSOFT.Json@13.0.1").MatchesAnySelector({nuget}));
}

// A selector written as type, namespace and name must match the packages of
// its own package URL: both meet in the form the URL's type rules give.
TEST(SelectorTest, CaseInsensitiveTypesMatchAsTheirPackageURLs) {
  // The first three texts make the selector and purl makes the target, so each row sends its two
  // spellings through different normalizing paths.
  struct Case {
    const char* type;
    const char* ns;
    const char* name;
    const char* purl;
    bool want;
  };
  const Case cases[] = {
      {"vscode-extension", "MS-Python", "Python", "pkg:vscode-extension/ms-python/python@2024.1.0", true},
      {"vscode-extension", "ms-python", "python", "pkg:vscode-extension/MS-Python/Python@2024.1.0", true},
      {"hex", "", "Phoenix", "pkg:hex/phoenix@1.7.0", true},
      {"composer", "Laravel", "Framework", "pkg:composer/laravel/framework@10.0.0", true},
      {"composer", "Laravel", "Frame*", "pkg:composer/laravel/framework@10.0.0", true},
      {"oci", "library", "NGINX", "pkg:oci/library/nginx?tag=1.25", true},
      {"deb", "Debian", "Curl", "pkg:deb/debian/curl@7.0", true},
      {"github", "Owner", "Repo", "pkg:github/owner/repo@v1", true},
      // npm keeps one package per name in any letter case, though its
      // package URLs keep the case they are written in.
      {"npm", "", "Lodash", "pkg:npm/lodash@1.0.0", true},
      {"npm", "@Types", "node", "pkg:npm/%40types/Node@20.1.0", true},
      // A Go module's host reads its path in any case.
      {"golang", "github.com/Foo", "Bar", "pkg:golang/github.com/foo/bar@v1.0.0", true},
      {"conda", "Main", "EvilPkg", "pkg:conda/main/evilpkg@1.0", true},
      // Case-sensitive types keep their capitals.
      {"maven", "Org.Example", "lib", "pkg:maven/org.example/lib@1.0", false},
  };
  for (const auto& c : cases) {
    auto s = compiled(sel(c.type, c.ns, c.name));
    ASSERT_TRUE(s) << c.type << " " << c.name;
    EXPECT_EQ(target(c.purl).MatchesAnySelector({s}), c.want) << c.type << " " << c.ns << "/" << c.name << " vs " << c.purl;
  }
  // A target built from a request's parts, capitals and all, meets the same form.
  auto hex = compiled(sel("hex", "", "phoenix"));
  // NewTarget takes the parts directly, with no URL parser to fold them first, so this fails if
  // the folding is done only while a package URL is read.
  auto t = NewTarget("hex", "", "Phoenix", "1.7.0", "reg", {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->MatchesAnySelector({hex}));
  // A scope handed over without its "@" (as a tarball path's reader does)
  // is the same scope, whichever way the rule writes it.
  auto scopedByPurl = compiled(sel("npm", "@acme", "evil"));
  auto scopedBare = compiled(sel("npm", "acme", "evil"));
  // A scope that merely begins with "@acme" guards against a comparison by prefix once the "@" is
  // made optional.
  auto other = compiled(sel("npm", "@acme2", "evil"));
  // A pattern names unscoped and scoped packages as it did.
  auto anyScope = compiled(sel("npm", "*", "evil"));
  // The empty namespace is matched by "*", so a rule with that pattern covers unscoped packages as
  // well as scoped ones.
  auto unscoped = NewTarget("npm", "", "evil", "1.0.0", "reg", {});
  ASSERT_TRUE(unscoped) << unscoped.error().message();
  EXPECT_TRUE(unscoped->MatchesAnySelector({anyScope}));
  for (const char* ns : {"acme", "@acme", "ACME"}) {
    auto scoped = NewTarget("npm", ns, "evil", "1.0.0", "reg", {});
    ASSERT_TRUE(scoped) << scoped.error().message();
    EXPECT_TRUE(scoped->MatchesAnySelector({scopedByPurl})) << ns;
    EXPECT_TRUE(scoped->MatchesAnySelector({scopedBare})) << ns;
    EXPECT_FALSE(scoped->MatchesAnySelector({other})) << ns;
  }
}

// A pattern is matched as glob::match matches it, an empty one meeting only
// the empty text: patterns with and without the characters that make a
// glob, against texts that are the pattern, differ from it in a byte, in
// letter case, by a "/" or by a byte that is no UTF-8, or are empty.
TEST(SelectorTest, PatternsMatchAsGlobsDo) {
  // The list mixes plain texts, real globs, an escaped star (the C++ text "\\*lit" is the pattern
  // \*lit), a byte that is not UTF-8, and the malformed "a[" and lone backslash. The malformed
  // ones matter too: matchPattern must give the same answer for them as glob::match does.
  const std::vector<std::string> patterns = {"",        "lodash",   "Lodash",   "@babel",    "a/b",        "a]b",
                                             "lo*",     "lo?ash",   "[a-z]*",   "\\*lit",    "*",          "x\xFFy",
                                             "@bab*",   "a/*",      "a[",       "\\",        "dependency-number-1"};
  std::vector<std::string> texts = {"", "lodash", "LODASH", "lodash.merge", "a/b", "a]b", "*lit", "x\xFFy", "@babel",
                                    "a/c", "a[", "\\", "lo/ash", "loxash"};
  // Each non-empty pattern adds near misses of itself: its last byte dropped, an "x" added, and
  // the lowest bit of its middle byte flipped. For "lodash" the middle index is 6 / 2 = 3, so "a"
  // (0x61) becomes a backtick (0x60). The empty pattern is skipped because it has no byte to drop
  // or flip.
  for (const std::string& p : patterns) {
    texts.push_back(p);
    if (!p.empty()) {
      texts.push_back(p.substr(0, p.size() - 1));
      texts.push_back(p + "x");
      std::string other = p;
      other[other.size() / 2] ^= 1;
      texts.push_back(other);
    }
  }
  for (const std::string& p : patterns) {
    for (const std::string& t : texts) {
      // glob::match serves as the reference for non-empty patterns; the empty pattern has its own
      // rule and is decided here by t.empty().
      const bool want = p.empty() ? t.empty() : glob::match(p, t);
      EXPECT_EQ(detail::matchPattern(p, t), want) << "pattern " << quote(p) << " text " << quote(t);
    }
  }
}

TEST(SelectorTest, PatternErrors) {
  // The cast binds the temporary to a const reference, whose address may be taken. The temporary
  // lives until the end of the full statement, so the errors must own their texts: they are read
  // after the selector is gone.
  auto errs = compile(&static_cast<const Selector&>(sel("npm", "[", "a["))).second;
  // A bad namespace does not hide a bad name; both are reported, namespace first.
  EXPECT_EQ(texts(errs), (std::vector<std::string>{"invalid namespace: \"[\" is not a valid glob pattern: syntax error in pattern",
                                                   "invalid name: \"a[\" is not a valid glob pattern: syntax error in pattern"}));
  // A pattern whose canonical form is malformed is reported with both texts.
  errs = compile(&static_cast<const Selector&>(sel("pypi", "", "[.-_]"))).second;
  // As written, "[.-_]" is a valid class running from "." to "_". The pypi form reads ".-_" as one
  // run of separators and leaves "[-]", which no longer parses, so a pattern has to be checked
  // again after it is canonicalized.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Msg, "\"[.-_]\" is not a valid glob pattern once canonicalized as \"[-]\"");
}

TEST(SelectorTest, Versions) {
  struct Case {
    const char* type;
    const char* version;
    const char* want_error;  // empty: compiles
  };
  // Outer spaces are trimmed before the version is read, but a version of spaces alone is an error
  // and is not taken as absent, since an absent version matches every version. Ranges in npm's own
  // notation are refused with a hint at the "vers:" form. Inside a "vers:" text no whitespace is
  // accepted, not even after ">=".
  const Case cases[] = {
      {"npm", "1.2.3", ""},
      {"npm", "  1.2.3  ", ""},
      {"npm", "   ", "invalid version: is blank: leave it out to match every version"},
      {"npm", ">=1.0", "invalid version: \">=1.0\" is a range, not a version: a range is written as vers:<scheme>/<constraints>"},
      {"npm", "^1.2", "invalid version: \"^1.2\" is a range, not a version: a range is written as vers:<scheme>/<constraints>"},
      {"npm", "1.0 - 2.0", "invalid version: \"1.0 - 2.0\" is a range, not a version: a range is written as vers:<scheme>/<constraints>"},
      {"npm", "vers:npm/>=1.0.0|<2.0.0", ""},
      {"npm", "vers:npm/*", ""},
      {"npm", "vers:npm/>= 1.0", "invalid version: \"vers:npm/>= 1.0\" is not a valid version range: whitespace is not permitted"},
      {"npm", "vers:npm/>=^1.0", "invalid version: \"vers:npm/>=^1.0\" is not a valid version range: \"^1.0\" is not a version"},
      {"npm", "vers:npm/", "invalid version: \"vers:npm/\" is not a valid version range: empty constraint"},
      // npm orders texts it cannot read before every release, so this bound
      // would hold no 1.x release at all.
      {"npm", "vers:npm/>=1.0|<2.0", "invalid version: \"vers:npm/>=1.0|<2.0\" is not a valid version range: \"1.0\" is not a valid npm version"},
      {"gem", "vers:gem/>=1.0|<1.1", ""},
      {"pypi", "vers:pypi/>=1.0|<2.0", ""},
      {"npm", "vers:nosuch/1.0", "invalid version: \"vers:nosuch/1.0\" is not a valid version range: unsupported versioning scheme \"nosuch\""},
      {"oci", "latest", "invalid version: \"latest\" is not a digest: an oci version is the image digest, and a tag goes in the tag qualifier"},
  };
  for (const auto& c : cases) {
    auto errs = compile(&static_cast<const Selector&>(sel(c.type, "", "x", c.version))).second;
    if (c.want_error[0] == 0) {
      EXPECT_TRUE(errs.empty()) << c.version << ": " << (errs.empty() ? "" : errs[0].Error());
    } else {
      // Exactly one error is expected, so a version that is refused must not be reported a second
      // time by a later check.
      ASSERT_EQ(errs.size(), 1u) << c.version;
      EXPECT_EQ(errs[0].Code + " " + errs[0].Error(), c.want_error);
    }
  }
  auto exact = compiled(sel("npm", "", "x", " 1.2 "));
  // The spaces around "1.2" are dropped, and the missing third part counts as zero, so 1.2.0
  // matches and 1.2.1 does not.
  EXPECT_TRUE(target("pkg:npm/x@1.2.0").MatchesAnySelector({exact}));
  EXPECT_FALSE(target("pkg:npm/x@1.2.1").MatchesAnySelector({exact}));
  auto all = compiled(sel("npm", "", "x", "vers:npm/*"));
  EXPECT_TRUE(target("pkg:npm/x@0.0.1-rc.1").MatchesAnySelector({all}));
  // The bound is written without the "v" that Go versions carry, and still compares with v1.3.0
  // and v1.1.0.
  auto go = compiled(sel("golang", "github.com/a", "b", "vers:golang/>=1.2.0"));
  EXPECT_TRUE(target("pkg:golang/github.com/a/b@v1.3.0").MatchesAnySelector({go}));
  EXPECT_FALSE(target("pkg:golang/github.com/a/b@v1.1.0").MatchesAnySelector({go}));
}

// A version written without "vers:" names what its ecosystem reads as that
// version, as "vers:<type>/=<version>" does, and still every spelling the
// generic form matched before.
TEST(SelectorTest, AnExactVersionMeetsEverySpellingOfItsEcosystem) {
  // The rule column becomes the selector's version and the asked column the target's, so a row
  // reads "does this rule cover that request".
  struct Case {
    const char* type;
    const char* rule;
    const char* asked;
    bool want;
  };
  const Case cases[] = {
      {"nuget", "2.0.0-Beta", "2.0.0-beta", true},
      {"nuget", "1.0.0", "1.0.0.0", true},
      {"nuget", "1.0.0", "1.0.1", false},
      {"pypi", "2.0rc1", "2.0RC1", true},
      {"pypi", "2.0rc1", "2.0-rc1", true},
      {"pypi", "2.0rc1", "2.0c1", true},
      {"pypi", "2.0rc1", "2.0.0rc1", true},
      {"pypi", "2.0", "2.0.0.0", true},
      {"pypi", "2.0", "0!2.0", true},
      {"pypi", "2.0", "1!2.0", false},
      {"pypi", "2.0rc1", "2.0rc2", false},
      // pip's "==V" ignores the local label of a candidate when V has none,
      // for pre-releases as for releases; a label the rule names must match.
      {"pypi", "2.0rc1", "2.0rc1+local", true},
      {"pypi", "2.0rc1", "2.0RC1+x.y", true},
      {"pypi", "2.0.dev1", "2.0.dev1+x", true},
      {"pypi", "2.0.post1", "2.0-1+x", true},
      {"pypi", "2.0", "2.0+cu118", true},
      {"pypi", "2.0rc1", "2.0rc2+local", false},
      {"pypi", "2.0rc1+cpu", "2.0rc1+CPU", true},
      {"pypi", "2.0rc1+cpu", "2.0rc1+cu118", false},
      {"pypi", "2.0rc1+cpu", "2.0rc1", false},
      {"maven", "1.3-rc1", "1.3-RC1", true},
      {"maven", "1.3-rc1", "1.3.rc1", true},
      {"maven", "1.3-rc1", "1.3rc1", true},
      {"maven", "1.3-rc1", "1.3-rc2", false},
      {"conda", "1.0rc1", "1.0RC1", true},
      {"golang", "1.0.0-RC1", "v1.0.0-RC1", true},
      {"golang", "v1.0.0-RC1", "v1.0.0-rc1", false},
      // Spellings the generic form read as one version keep matching.
      {"npm", "1.2", "1.2.0", true},
      {"npm", "v1.2.3", "1.2.3", true},
      {"pypi", "1.0", "1.0.0", true},
      {"apk", "1.2", "1.2.0", true},
  };
  for (const auto& c : cases) {
    auto s = compiled(sel(c.type, "", "x", c.rule));
    ASSERT_TRUE(s) << c.type << " " << c.rule;
    // The version is handed over as a part, so characters such as "+" and "!" reach the target
    // without passing through URL decoding.
    auto t = NewTarget(c.type, "", "x", c.asked, "reg", {});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->MatchesAnySelector({s}), c.want) << c.type << " rule " << c.rule << " asked " << c.asked;
    // The same as a range in the type's own scheme.
    if (std::string_view(c.type) != "npm" && std::string_view(c.type) != "apk") {
      // Builds, for example, "vers:pypi/=2.0rc1" and expects the same answer as the bare version
      // gave. npm is left out because its scheme refuses short versions such as "1.2" as a bound;
      // the generic form alone matches them.
      auto r = compiled(sel(c.type, "", "x", std::string("vers:") + c.type + "/=" + c.rule));
      ASSERT_TRUE(r);
      EXPECT_EQ(t->MatchesAnySelector({r}), c.want) << c.type << " vers " << c.rule << " asked " << c.asked;
    }
  }
}

TEST(SelectorTest, DockerAndOci) {
  auto s = compiled(sel("docker", "library", "nginx", "latest"));
  ASSERT_TRUE(s);
  // A docker selector is rewritten as an oci one. "latest" is not a digest, so it moves to the tag
  // qualifier and Version ends up empty; left in Version it would be refused, as the oci row in
  // the Versions test shows.
  EXPECT_EQ(s->Type, "oci");
  EXPECT_EQ(s->Namespace, "library");
  EXPECT_EQ(s->Version, "");
  EXPECT_EQ(s->Qualifiers.at("tag"), "latest");
  // The Docker Hub host is dropped and a missing namespace becomes "library", so
  // "docker.io/library", "library" and an empty namespace name the same repository.
  auto hub = compiled(sel("docker", "docker.io/library", "nginx"));
  EXPECT_EQ(hub->Namespace, "library");
  auto bare = compiled(sel("docker", "", "nginx"));
  EXPECT_EQ(bare->Namespace, "library");
  // The docker URL of the target is converted in the same way as the selector, which lets the two
  // meet under type oci.
  EXPECT_TRUE(target("pkg:docker/nginx@1.25").MatchesAnySelector({bare}));

  auto errs = compile(&static_cast<const Selector&>(sel("docker", "ghcr.io/org", "x"))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"invalid namespace: \"ghcr.io/org\" starts with a registry host, which rules do not match on"});
  errs = compile(&static_cast<const Selector&>(sel("docker", "library", "x", "latest:1.0"))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"invalid version: \"latest:1.0\" is not a digest, and a tag cannot hold a \":\""});
  // The version "1.0" would become the tag, but a tag is already given. The clash is reported even
  // though neither text is wrong by itself.
  errs = compile(&static_cast<const Selector&>(sel("docker", "library", "x", "1.0", {{"tag", "2.0"}}))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"conflict qualifiers.tag: mutually exclusive with a tag in version"});

  // Sixty-four lower-case hex characters make a well-formed sha256 digest, so the version is kept
  // as a digest and the next error can only come from the tag beside it.
  const std::string digest = "sha256:" + std::string(64, 'a');
  errs = compile(&static_cast<const Selector&>(sel("oci", "", "x", digest, {{"tag", "v1"}}))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"conflict qualifiers.tag: mutually exclusive with version, since a request names a tag or a digest"});
  auto d = compiled(sel("oci", "library", "x", digest));
  EXPECT_TRUE(target("pkg:oci/library/x@" + digest).MatchesAnySelector({d}));
}

// For sha256 and sha512 the length is exact, 64 and 128 characters, and hex letters must be
// lower-case. Other algorithm names are held only to the general digest grammar, which is why
// "blake3:anything_goes==" passes while "a+:x", with nothing after its separator, fails.
TEST(SelectorTest, Digests) {
  EXPECT_TRUE(IsOCIDigest("sha256:" + std::string(64, 'f')));
  EXPECT_FALSE(IsOCIDigest("sha256:" + std::string(63, 'f')));
  EXPECT_FALSE(IsOCIDigest("sha256:" + std::string(64, 'F')));
  EXPECT_TRUE(IsOCIDigest("sha512:" + std::string(128, '0')));
  EXPECT_TRUE(IsOCIDigest("blake3:anything_goes=="));
  EXPECT_TRUE(IsOCIDigest("a+b.c:x"));
  EXPECT_FALSE(IsOCIDigest("latest"));
  EXPECT_FALSE(IsOCIDigest("A:x"));
  EXPECT_FALSE(IsOCIDigest("a+:x"));
}

TEST(SelectorTest, Qualifiers) {
  // Qualifiers sit in an ordered map, so the error for "a" comes before the one for "z", whatever
  // order they were written in.
  auto errs = compile(&static_cast<const Selector&>(sel("npm", "", "x", "", {{"z", "1"}, {"a", "2"}}))).second;
  EXPECT_EQ(texts(errs), (std::vector<std::string>{"invalid qualifiers.a: not supported for type \"npm\"",
                                                   "invalid qualifiers.z: not supported for type \"npm\""}));
  errs = compile(&static_cast<const Selector&>(sel("apk", "alpine", "x", "", {{"arch", "x86"}}))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"invalid qualifiers.arch: not supported for type \"apk\", which supports distro"});
  errs = compile(&static_cast<const Selector&>(sel("oci", "", "x", "", {{"tag", ""}}))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"missing qualifiers.tag: has no value"});
  auto tagged = compiled(sel("oci", "library", "nginx", "", {{"tag", "1.*"}}));
  EXPECT_TRUE(target("pkg:oci/library/nginx?tag=1.25").MatchesAnySelector({tagged}));
  EXPECT_FALSE(target("pkg:oci/library/nginx?tag=2.0").MatchesAnySelector({tagged}));
  // A target without a tag fails a selector that asks for one. The package-only match on the next
  // line leaves the tag aside and still succeeds.
  EXPECT_FALSE(target("pkg:oci/library/nginx").MatchesAnySelector({tagged}));
  EXPECT_TRUE(target("pkg:oci/library/nginx").MatchesAnyPackageSelector({tagged}));
}

TEST(SelectorTest, AlpineBranches) {
  // The "alpine-" prefix and the patch number are dropped and a "v" is put in front:
  // "alpine-3.19.2" becomes "v3.19". Targets go through the same steps, so "3.19" meets this
  // selector and "v3.20.1", read as "v3.20", meets "v3.*".
  auto s = compiled(sel("apk", "alpine", "curl", "", {{"distro", "alpine-3.19.2"}}));
  EXPECT_EQ(s->Qualifiers.at("distro"), "v3.19");
  auto star = compiled(sel("apk", "alpine", "curl", "", {{"distro", "3.*"}}));
  EXPECT_EQ(star->Qualifiers.at("distro"), "v3.*");
  auto edge = compiled(sel("apk", "alpine", "curl", "", {{"distro", "edge"}}));
  ASSERT_TRUE(edge);
  auto errs = compile(&static_cast<const Selector&>(sel("apk", "alpine", "curl", "", {{"distro", "v*"}}))).second;
  EXPECT_EQ(texts(errs), std::vector<std::string>{"invalid qualifiers.distro: \"v*\" is not an Alpine branch, such as v3.19, v3.* or edge"});
  EXPECT_TRUE(target("pkg:apk/alpine/curl@8.0-r0?distro=3.19").MatchesAnySelector({s}));
  EXPECT_TRUE(target("pkg:apk/alpine/curl@8.0-r0?distro=v3.20.1").MatchesAnySelector({star}));
}

// Unbounded means that the selector itself sets no limit on versions; matching the target's
// version is not enough. "!=2.0.0" and ">=1.0.0" both contain 1.0.0 and are still bounded.
TEST(SelectorTest, Unbounded) {
  auto t = target("pkg:npm/x@1.0.0");
  EXPECT_TRUE(t.MatchesAnyUnboundedSelector({compiled(sel("npm", "", "x"))}));
  EXPECT_TRUE(t.MatchesAnyUnboundedSelector({compiled(sel("npm", "", "x", "vers:npm/*"))}));
  EXPECT_FALSE(t.MatchesAnyUnboundedSelector({compiled(sel("npm", "", "x", "1.0.0"))}));
  EXPECT_FALSE(t.MatchesAnyUnboundedSelector({compiled(sel("npm", "", "x", "vers:npm/>=1.0.0"))}));
  EXPECT_FALSE(t.MatchesAnyUnboundedSelector({compiled(sel("npm", "", "x", "vers:npm/!=2.0.0"))}));
  auto oci = target("pkg:oci/library/x?tag=1");
  // A tag qualifier counts as a bound even when its pattern is "*".
  EXPECT_FALSE(oci.MatchesAnyUnboundedSelector({compiled(sel("oci", "library", "x", "", {{"tag", "*"}}))}));
  EXPECT_FALSE(t.MatchesAnySelector({}));
}

TEST(SelectorTest, CompileSelectorsPrefixesFields) {
  // The absent and the faulty selector stand at positions 1 and 2 behind a good one, so the
  // indexes in the errors must be positions in the input list and not a count of failures.
  std::vector<SelectorPtr> list = {std::make_shared<Selector>(sel("npm", "", "ok")), nullptr,
                                   std::make_shared<Selector>(sel("npm", "", "x", ">=1"))};
  auto [out, errs] = compileSelectors("match", list);
  // One bad entry empties the whole result, so the good selector at position 0 is not returned
  // either.
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(errs.size(), 2u);
  // The error for an absent selector has no field of its own, so the list position stands alone;
  // otherwise the field follows after a dot, as in "match[2].version".
  EXPECT_EQ(errs[0].Field, "match[1]");
  EXPECT_EQ(errs[1].Field, "match[2].version");
}

}  // namespace
}  // namespace harbell::sentrel::model
