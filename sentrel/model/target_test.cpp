#include "sentrel/model/target.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"

namespace harbell::sentrel::model {
namespace {

// A package's targets built once and given each version against NewTarget
// per version: the same target, package URL text and error for every type,
// name and version, the empty version and the ones holding delimiters
// included, in any order.
TEST(TargetTest, VersionTargetsAreNewTargetsOfEachVersion) {
  struct Package {
    std::string type, ns, name;
  };
  const std::vector<Package> packages = {
      {"npm", "", "lodash"},      {"npm", "@Babel", "Core"},   {"NPM", "@scope", "x%2fy"}, {"pypi", "", "Django_Rest"},
      {"maven", "org.x", "a"},    {"golang", "github.com/a", "b"}, {"cargo", "", "serde"}, {"huggingface", "o", "m"},
      {"docker", "library", "x"}, {"oci", "", "img"},          {"git", "h", "r"},          {"npm", "", ""},
      {"npm", "a//b", "c"},       {"npm", "..", "c"},          {"bad type", "", "x"},      {"", "", "x"},
      {"gem", "ns", "rails"},     {"conda", "main", "a b"},    {"swift", "", "x"},         {"pypi", "", "-x"}};
  const std::vector<std::string> versions = {"1.0.0", "",  "2.0.0-RC.1", "1.0#x", "a@9?x=y", "%41", "1.0.0",
                                             "v1.2",  "ff", "sha256:" + std::string(64, 'a'), "", "3"};
  for (const Package& p : packages) {
    VersionTargets targets(p.type, p.ns, p.name, "reg");
    for (const std::string& v : versions) {
      SCOPED_TRACE(p.type + " " + p.ns + " " + p.name + " @" + v);
      auto want = NewTarget(p.type, p.ns, p.name, v, "reg", {});
      const auto& got = targets.At(v);
      std::string text = "unset";
      targets.PurlText(text);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
        EXPECT_EQ(text, "");
        continue;
      }
      EXPECT_EQ(text, want->Purl.to_string());
      EXPECT_EQ(got->Purl.to_string(), want->Purl.to_string());
      EXPECT_EQ(got->Purl.type, want->Purl.type);
      EXPECT_EQ(got->Purl.namespace_, want->Purl.namespace_);
      EXPECT_EQ(got->Purl.name, want->Purl.name);
      EXPECT_EQ(got->Purl.version, want->Purl.version);
      EXPECT_EQ(got->Purl.qualifiers, want->Purl.qualifiers);
      EXPECT_EQ(got->Purl.subpath, want->Purl.subpath);
      EXPECT_EQ(got->PackageType, want->PackageType);
      EXPECT_EQ(got->Namespace, want->Namespace);
      EXPECT_EQ(got->Name, want->Name);
      EXPECT_EQ(got->Version, want->Version);
      EXPECT_EQ(got->Qualifiers, want->Qualifiers);
      EXPECT_EQ(got->Registry, want->Registry);
    }
  }
}

TEST(TargetTest, FromPurl) {
  auto t = NewTargetFromPURL("pkg:pypi/Django_Rest@3.0?file_name=x.whl", "py");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PackageType, "pypi");
  EXPECT_EQ(t->Name, "django-rest");
  EXPECT_EQ(t->Version, "3.0");
  EXPECT_EQ(t->Qualifiers.at("file_name"), "x.whl");
  EXPECT_EQ(t->Registry, "py");
  EXPECT_EQ(t->Purl.to_string(), "pkg:pypi/django-rest@3.0?file_name=x.whl");

  auto tf = NewTargetFromPURL("pkg:terraform/HashiCorp/AWS@5.0.0", "");
  ASSERT_TRUE(tf);
  EXPECT_EQ(tf->Namespace, "hashicorp");
  EXPECT_EQ(tf->Name, "aws");

  auto bad = NewTargetFromPURL("npm/x", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid PURL \"npm/x\": ", 0), 0u) << bad.error().message();
}

TEST(TargetTest, DockerBecomesOci) {
  auto t = NewTarget("docker", "library", "nginx", "1.25", "hub", {});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->PackageType, "oci");
  EXPECT_EQ(t->Namespace, "library");
  EXPECT_EQ(t->Version, "");
  EXPECT_EQ(t->Qualifiers.at("tag"), "1.25");
  EXPECT_EQ(t->Purl.to_string(), "pkg:oci/library/nginx?tag=1.25");

  const std::string digest = "sha256:" + std::string(64, 'b');
  auto d = NewTargetFromPURL("pkg:docker/index.docker.io/nginx@" + digest, "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Namespace, "library");
  EXPECT_EQ(d->Version, digest);

  struct Bad {
    const char* purl;
    const char* want;
  };
  const Bad bad[] = {
      {"pkg:docker/ghcr.io/x/y@1", "invalid PURL \"pkg:docker/ghcr.io/x/y@1\": namespace \"ghcr.io/x\" starts with a registry host, which rules do not match on"},
      {"pkg:docker/x/y@a:b.c", "invalid PURL \"pkg:docker/x/y@a:b.c\": version \"a:b.c\" is not a digest, and a tag cannot hold a \":\""},
      {"pkg:docker/x/y@1?tag=2", "invalid PURL \"pkg:docker/x/y@1?tag=2\": a docker purl names its tag once, in the version or the tag qualifier"},
      {"pkg:oci/x@latest", "invalid PURL \"pkg:oci/x@latest\": an oci version is a digest, and a tag goes in the tag qualifier"},
  };
  for (const auto& b : bad) {
    auto r = NewTargetFromPURL(b.purl, "");
    ASSERT_FALSE(r) << b.purl;
    EXPECT_EQ(r.error().message(), b.want);
  }
  auto both = NewTargetFromPURL("pkg:oci/x@" + digest + "?tag=1", "");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().message().find("an oci request names a tag or a digest, not both"), std::string::npos);
}

TEST(TargetTest, AlpineDistroIsNormalised) {
  auto t = NewTargetFromPURL("pkg:apk/alpine/curl@8.0-r0?distro=alpine-3.19.1", "");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Qualifiers.at("distro"), "v3.19");
  EXPECT_EQ(*t->Purl.qualifier("distro"), "v3.19");
}

TEST(TargetTest, NewTargetRequiresTypeAndName) {
  EXPECT_EQ(NewTarget("", "", "x", "", "", {}).error().message(), "package type is required to construct a valid PURL");
  EXPECT_EQ(NewTarget("npm", "", "", "", "", {}).error().message(), "name is required to construct a valid PURL");
  EXPECT_FALSE(NewTarget("npm/evil", "", "x", "", "", {}));
}

// Parts holding URL delimiters stay in their part: a crafted name or version
// cannot make the target another package, version or qualifier set.
TEST(TargetTest, NewTargetKeepsDelimitersInTheirPart) {
  struct Case {
    const char* type;
    const char* ns;
    const char* name;
    const char* version;
    const char* want_ns;
    const char* want_name;
    const char* want_version;
    const char* want_purl;
  };
  const Case cases[] = {
      // npm scopes, given as a namespace or inside the name.
      {"npm", "@babel", "core", "7.0.0", "@babel", "core", "7.0.0", "pkg:npm/%40babel/core@7.0.0"},
      {"npm", "", "@babel/core", "7.0.0", "@babel", "core", "7.0.0", "pkg:npm/%40babel/core@7.0.0"},
      // "@" in a name does not start a version.
      {"npm", "", "evil@9.9.9", "", "", "evil@9.9.9", "", "pkg:npm/evil%409.9.9"},
      {"npm", "", "lodash@1.0.0", "4.17.21", "", "lodash@1.0.0", "4.17.21", "pkg:npm/lodash%401.0.0@4.17.21"},
      // "?" and "#" in a name or version do not start qualifiers or a subpath.
      {"npm", "", "a?tag=x", "1.0", "", "a?tag=x", "1.0", "pkg:npm/a%3Ftag%3Dx@1.0"},
      {"npm", "", "lodash#x", "1.0", "", "lodash#x", "1.0", "pkg:npm/lodash%23x@1.0"},
      {"npm", "", "lodash", "1.0#/../../x", "", "lodash", "1.0#/../../x", "pkg:npm/lodash@1.0%23%2F..%2F..%2Fx"},
      {"npm", "", "lodash", "1.0?x=1", "", "lodash", "1.0?x=1", "pkg:npm/lodash@1.0%3Fx%3D1"},
      // "%" is literal, never decoded into another name.
      {"npm", "", "%6codash", "1.0", "", "%6codash", "1.0", "pkg:npm/%256codash@1.0"},
      // "/" in a version does not move the package.
      {"npm", "", "x", "1.0/evil", "", "x", "1.0/evil", "pkg:npm/x@1.0%2Fevil"},
      // Go module paths keep their slashes.
      {"golang", "github.com/org", "repo/v2", "v2.0.0", "github.com/org/repo", "v2", "v2.0.0",
       "pkg:golang/github.com/org/repo/v2@v2.0.0"},
      {"maven", "org.apache", "commons-io", "2.0", "org.apache", "commons-io", "2.0", "pkg:maven/org.apache/commons-io@2.0"},
  };
  for (const auto& c : cases) {
    auto t = NewTarget(c.type, c.ns, c.name, c.version, "r", {});
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->Namespace, c.want_ns) << c.name;
    EXPECT_EQ(t->Name, c.want_name) << c.name;
    EXPECT_EQ(t->Version, c.want_version) << c.name;
    EXPECT_TRUE(t->Qualifiers.empty()) << c.name;
    EXPECT_EQ(t->Purl.subpath, "") << c.name;
    EXPECT_EQ(t->Purl.to_string(), c.want_purl) << c.name;
  }
  // Segments that reading the URL back would drop or merge are refused.
  for (auto [ns, name] : std::vector<std::pair<const char*, const char*>>{
           {"", "../lodash"}, {"", "./lodash"}, {"", "x//lodash"}, {"", "lodash/"}, {"..", "lodash"},
           {"github.com/org/..", "repo"}, {"@babel/", "core"}}) {
    auto bad = NewTarget("npm", ns, name, "1.0.0", "r", {});
    EXPECT_FALSE(bad) << ns << " " << name;
  }
  // Qualifiers are sorted and escaped; the caller's list is not reordered.
  std::vector<purl::Qualifier> q = {{"tag", "a&b=c"}, {"arch", "x"}};
  auto t = NewTarget("oci", "library", "x", "", "", q);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Qualifiers.at("tag"), "a&b=c");
  EXPECT_EQ(t->Qualifiers.size(), 2u);
  EXPECT_EQ(q[0].key, "tag");
}

// A name its ecosystem cannot have identifies no package, though a server
// that trims, folds or decodes it may serve one: such names are refused,
// and the names real packages have are kept.
TEST(TargetTest, NamesNoPackageOfTheEcosystemHasAreRefused) {
  struct Case {
    std::string_view type, ns, name;
    bool identifies;
  };
  const Case cases[] = {
      {"maven", "org.apache.commons", "commons-io", true}, {"maven", "com.evil", "bad ", false},
      {"maven", "com.evil.", "bad", false}, {"maven", "com.evil", std::string_view("bad\0", 4), false},
      {"maven", "com.evil", "bad%20", false}, {"maven", "com.evil", "bad.", false},
      {"pypi", "", "zope.interface", true}, {"pypi", "", "Django_Rest-Framework", true},
      {"pypi", "", "evil-pkg ", false}, {"pypi", "", "evil-pkg.", false}, {"pypi", "", "-evil", false},
      {"nuget", "", "Newtonsoft.Json", true}, {"nuget", "", "Evil.Pkg.", false}, {"nuget", "", "Evil.Pkg\t", false},
      {"cargo", "", "serde_json", true}, {"cargo", "", "serde json", false},
      {"gem", "", "nokogiri", true}, {"gem", "", "evilgem ", false},
      {"golang", "github.com/Org", "repo", true}, {"golang", "gopkg.in", "yaml.v3", true},
      {"golang", "example.com", "evil.", false}, {"golang", "example.com", "evil%20", false},
      {"golang", "example.com.", "evil", false},
      {"npm", "@babel", "core", true}, {"npm", "", "lodash ", false}, {"npm", "", "lo\x7f", false},
      {"gem", "", "evilgem.", false},
      {"conda", "conda-forge", "numpy", true}, {"conda", "main", "_libgcc_mutex", true},
      {"conda", "conda-forge/label/dev", "r-base", true}, {"conda", "main", "evilpkg ", false},
      {"conda", "main", "evilpkg%20", false}, {"conda", "main", "evilpkg.", false},
      {"conda", "main", "evilpkg\xC2\xA0", false}, {"conda", "main", "evil;pkg", false},
      {"rpm", "", "libstdc++", true}, {"rpm", "", "perl-Foo-Bar", true}, {"rpm", "", "evilrpm ", false},
      {"rpm", "", "evilrpm%20", false}, {"rpm", "", "evilrpm.", false},
      {"oci", "library", "nginx", true}, {"oci", "ghcr.io/acme", "my_app__x", true},
      {"oci", "localhost:5000/acme", "app", true}, {"oci", "", "evilimg\x01", false},
      {"oci", "", "evilimg.", false}, {"oci", "", "ev\xC4\xB1limg", false}, {"oci", "acme", "evil+img", false},
      {"vscode-extension", "ms-python", "python", true}, {"vscode-extension", "evilpub\xC2\xA0", "evilext", false},
      {"vscode-extension", "evilpub", "evilext.", false}, {"vscode-extension", "evilpub", "evil#ext", false},
      // Files and repositories are named by their paths.
      {"generic", "", "a file name.tar.gz", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameIdentifiesPackage(c.type, c.ns, c.name), c.identifies) << c.type << " " << c.ns << " " << c.name;
    // An image's version is a digest: these name the image alone.
    auto t = NewTarget(c.type, c.ns, c.name, c.type == "oci" ? "" : "1.0", "r", {});
    EXPECT_EQ(t.has_value(), c.identifies) << c.type << " " << c.ns << " " << c.name;
  }
}

// A target built from its parts is the one its escaped package URL reads
// back to, for every type's rules: case folding (ASCII and the capitals
// outside it), PyPI's names, a name holding the namespace, path segments,
// bytes a URL escapes, the types that require or forbid a part, and the
// types that read their parts otherwise; refusals give the same error.
TEST(TargetTest, NewTargetIsItsEscapedURLReadBack) {
  struct Case {
    const char *type, *ns, *name, *version;
  };
  const Case cases[] = {
      {"npm", "@Babel", "Core", "7.0.0-rc.1+b"}, {"NPM", "", "@scope/x", "1.0.0"}, {"npm", "", "lodash", ""},
      {"npm", "@scope", "x%2fy", "1"}, {"npm", "", "\xC3\x80" "b\xCE\x91\xD0\x81", "1"}, {"Npm", "A/B", "C/D/E", "1"},
      {"pypi", "", "Django_Rest.Framework", "3.0"}, {"pypi", "", "\xE2\x84\xAA" "elvin", "1"},
      {"pypi", "", "\xC4\xB0x", "1"}, {"pypi", "", "a__b..c-_.d", "1.0"}, {"PyPI", "", "Zope.Interface", "5"},
      {"pypi", "", "-x", "1"}, {"pypi", "ns", "x", "1"}, {"pypi", "", "\xC3\x9C" "ber", "1"},
      {"golang", "github.com/Org", "Repo/v2", "v2.0.0"}, {"golang", "example.com.", "x", "v1"},
      {"maven", "org.apache", "Commons-IO", "2.0"}, {"maven", "org.x", "a.", "1"},
      {"terraform", "HashiCorp", "AWS", "5.0.0"}, {"terraform", "\xD0\x90", "\xD0\x8F", "1"},
      {"hex", "", "Phoenix", "1.7.0"}, {"conda", "Conda-Forge", "NumPy", "1.26.0"},
      {"conda", "conda-forge/label/Dev", "r-base", "4.3"}, {"conda", "main", "a b", "1"},
      {"apk", "alpine", "curl", "8.0-r0"}, {"apk", "Alpine", "Curl", "8.0-r0"},
      {"deb", "Debian", "Curl", "8.0~rc1"}, {"vscode-extension", "MS-Python", "Python", "2024.1.0"},
      {"vscode-extension", "", "Python", "1"}, {"cargo", "", "serde", ""}, {"cargo", "", "Serde_JSON", "1.0"},
      {"cargo", "ns", "x", "1"}, {"nuget", "", "Newtonsoft.Json", "13.0.1"}, {"nuget", "", "\xC3\x89x", "1"},
      {"gem", "", "Rails", "7.0"}, {"rpm", "Fedora", "libstdc++", "13"}, {"rpm", "", "evil.", "1"},
      {"npm", "", "a b%2F\x01\xFF", "1.0 %40#?/x"}, {"generic", "", "a file.tar.gz", "1 2"},
      {"alpm", "Arch", "Pacman", "6"}, {"bitbucket", "Org", "Repo", "1"}, {"bitnami", "Ns", "Redis", "7"},
      {"brew", "", "Wget", "1"}, {"composer", "Laravel", "Framework", "10"}, {"github", "Org", "Repo", "1"},
      {"gitlab", "Org", "Repo", "1"}, {"hackage", "", "Aeson", "2.0"}, {"hackage", "", "aeson", ""},
      {"luarocks", "Ns", "LuaSocket", "3"}, {"otp", "", "Cowboy", "2"}, {"otp", "ns", "cowboy", "2"},
      {"pub", "", "Flutter", "3"}, {"qpkg", "QNAP", "App", "1"}, {"swift", "github.com/Apple", "Swift-NIO", "2"},
      {"swift", "", "x", "1"}, {"vcpkg", "", "Zlib", "1"}, {"vcpkg", "ns", "zlib", "1"},
      {"mlflow", "", "Model", "1"}, {"huggingface", "Org", "Model", "ABCDEF"}, {"julia", "", "x", "1"},
      {"cpan", "", "A::B", "1"}, {"cpan", "", "A-B", "1"}, {"git", "GitHub.com", "Org/Repo", "abc"},
      {"oci", "library", "nginx", ""}, {"OCI", "Library", "Nginx", ""}, {"docker", "library", "nginx", "1.25"},
      {"Docker", "", "nginx", "latest"}, {"1npm", "", "x", "1"}, {"n pm", "", "x", "1"},
      {"a-type-longer-than-any-type-named", "Ns", "X", "1"}, {"+x", "", "y", "1"},
  };
  auto escaped = [](std::string_view part) {
    std::string out;
    for (const std::string& seg : split(part, "/")) out += purl::escape(seg) + "/";
    if (!out.empty()) out.pop_back();
    return out;
  };
  for (const auto& c : cases) {
    std::string text = std::string("pkg:") + c.type + "/";
    if (*c.ns != '\0') text += escaped(c.ns) + "/";
    text += escaped(c.name);
    if (*c.version != '\0') text += "@" + purl::escape(c.version);
    auto want = NewTargetFromPURL(text, "r");
    auto got = NewTarget(c.type, c.ns, c.name, c.version, "r", {});
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << text;
      continue;
    }
    EXPECT_EQ(got->PackageType, want->PackageType) << text;
    EXPECT_EQ(got->Namespace, want->Namespace) << text;
    EXPECT_EQ(got->Name, want->Name) << text;
    EXPECT_EQ(got->Version, want->Version) << text;
    EXPECT_EQ(got->Qualifiers, want->Qualifiers) << text;
    EXPECT_EQ(got->Registry, want->Registry) << text;
    EXPECT_EQ(got->Purl.to_string(), want->Purl.to_string()) << text;
    EXPECT_EQ(got->Purl.type, want->Purl.type) << text;
    EXPECT_EQ(got->Purl.namespace_, want->Purl.namespace_) << text;
    EXPECT_EQ(got->Purl.name, want->Purl.name) << text;
    EXPECT_EQ(got->Purl.version, want->Purl.version) << text;
    EXPECT_EQ(got->Purl.qualifiers, want->Purl.qualifiers) << text;
    EXPECT_EQ(got->Purl.subpath, want->Purl.subpath) << text;
  }
}

// The forms a target meets selectors in are worked out once for the package
// asked last on a thread: asked after any other target, and after being
// changed in place, a target meets every selector as it does when it is the
// first one asked on a thread of its own.
TEST(TargetTest, MatchingDoesNotDependOnWhatWasAskedBefore) {
  auto make = [](const char* type, const char* ns, const char* name, const char* version) {
    Target t;
    t.PackageType = type;
    t.Namespace = ns;
    t.Name = name;
    t.Version = version;
    return t;
  };
  // Same names under other types, namespaces and letter cases, scopes with
  // and without their "@", and types whose forms are their parts.
  std::vector<Target> targets = {
      make("npm", "", "Lodash", "1.0.0"),        make("npm", "", "lodash", "1.0.0"),
      make("npm", "@Acme", "evil", "2.0.0"),     make("npm", "acme", "evil", "1.0.0"),
      make("npm", "@acme", "EVIL", "2.0.0"),     make("gem", "", "Lodash", "1.0.0"),
      make("maven", "org.x", "Lodash", "1.0.0"), make("maven", "org.x", "lodash", "1.0.0"),
      make("pypi", "", "Django_Rest", "3.0"),    make("pypi", "", "django-rest", "3.0"),
      make("cargo", "", "serde_json", "1.0.0"),  make("golang", "github.com/Foo", "Bar", "v1.0.0"),
      make("golang", "github.com/foo", "bar", "1.0.0"), make("conda", "Main", "NumPy", "1.0"),
      make("oci", "Library", "nginx", ""),       make("nuget", "", "Newtonsoft.Json", "13.0.1"),
      make("swift", "", "Lodash", "1"),          make("npm", "", "", "1.0.0"),
  };
  auto one = [](const char* type, const char* ns, const char* name, const char* version = "") {
    Selector s;
    s.Type = type;
    s.Namespace = ns;
    s.Name = name;
    s.Version = version;
    auto [c, errs] = compile(&s);
    EXPECT_TRUE(errs.empty()) << type << " " << ns << "/" << name;
    return c;
  };
  const std::vector<SelectorPtr> selectors = {
      one("npm", "", "lodash"),          one("npm", "@acme", "evil"),
      one("npm", "*", "evil"),           one("npm", "acme", "Evil", "vers:npm/>=2.0.0"),
      one("gem", "", "lodash"),          one("maven", "org.x", "Lodash"),
      one("pypi", "", "django.rest"),    one("cargo", "", "serde-json"),
      one("golang", "github.com/foo", "bar", "vers:golang/>=1.0.0"), one("conda", "main", "numpy"),
      one("oci", "library", "nginx"),    one("nuget", "", "newtonsoft.json", "13.0.1"),
      one("swift", "", "Lodash"),        one("npm", "", "lo*"),
  };
  // Every answer of a target: against each selector alone and against all.
  auto answers = [&](const Target& t) {
    std::string out;
    for (size_t i = 0; i <= selectors.size(); ++i) {
      const std::vector<SelectorPtr> list =
          i == selectors.size() ? selectors : std::vector<SelectorPtr>{selectors[i]};
      out += t.MatchesAnySelector(list) ? 'M' : '-';
      out += t.MatchesAnyPackageSelector(list) ? 'P' : '-';
      out += t.MatchesAnyUnboundedSelector(list) ? 'U' : '-';
    }
    return out;
  };
  auto fresh = [&](const Target& t) {
    std::string out;
    std::thread([&] { out = answers(t); }).join();
    return out;
  };
  std::vector<std::string> want;
  for (const Target& t : targets) want.push_back(fresh(t));
  // Each target asked right after every other one, and twice in a row.
  for (size_t i = 0; i < targets.size(); ++i) {
    for (size_t j = 0; j < targets.size(); ++j) {
      answers(targets[j]);
      EXPECT_EQ(answers(targets[i]), want[i]) << "after " << j << ": " << targets[i].PackageType << " "
                                               << targets[i].Namespace << "/" << targets[i].Name;
      EXPECT_EQ(answers(targets[i]), want[i]) << i;
    }
  }
  // A target changed in place between two askings.
  for (size_t i = 0; i < targets.size(); ++i) {
    Target t = targets[i];
    answers(t);
    for (const Target& other : targets) {
      t.PackageType = other.PackageType;
      t.Namespace = other.Namespace;
      t.Name = other.Name;
      EXPECT_EQ(answers(t), fresh(t)) << i << " became " << other.PackageType << " " << other.Namespace << "/"
                                      << other.Name;
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::model
