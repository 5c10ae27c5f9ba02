/*
 * Checks the detection stages, the path patterns and the two text helpers mostly through tables of
 * input and wanted answer. One test covers the order and the header stages, one runs paths both
 * through the path stage alone and through the whole detection, and one covers hasToken and
 * cleanPath. A further test checks a fact about RE2 on which the literal checks before the
 * case-ignoring patterns rest, so a library whose case folding differs would fail here instead of
 * quietly missing paths.
 */
#include "sentrel/firewall/proxy/detect.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace harbell::sentrel::firewall {
namespace {

// Headers come as a list of pairs and are added in turn, so a case can give the same name twice;
// the one with two Accept headers depends on that.
http::Request requestOf(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.target = r.path;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Nearly all rows use the path "/x", which no path pattern knows, so the wanted answer can come
// only from a header and an empty one means that every stage declined. The last row does the
// opposite: an unknown agent with a path that is known.
TEST(DetectTest, StagesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path;
    std::string want;
  };
  // Rows about order carry two signals that disagree, such as an npm Accept with a pip user agent,
  // so that swapping two stages changes the answer. Rows in mixed case, such as "vnd.OCI" or "ZYpp
  // 17", fail if the lower-casing before a stage is lost.
  std::vector<Case> cases = {
      {"vendor header first", {{"X-Market-Client-Id", "VSCode 1.85"}, {"Accept", "application/vnd.npm.install-v1+json"}},
       "/", "vscode-extension"},
      {"vendor header without the token", {{"X-Market-Client-Id", "othervscode"}}, "/x", ""},
      {"npm Accept beats a pip user agent",
       {{"Accept", "application/vnd.npm.install-v1+json; q=1.0"}, {"User-Agent", "pip/23.0"}}, "/x", "npm"},
      {"only the first Accept counts",
       {{"Accept", "text/html"}, {"Accept", "application/vnd.pypi.simple.v1+json"}}, "/x", ""},
      {"pypi Accept", {{"Accept", "application/vnd.pypi.simple.v1+json"}}, "/x", "pypi"},
      {"oci Accept", {{"Accept", "application/vnd.OCI.image.manifest.v1+json"}}, "/x", "oci"},
      {"docker Accept", {{"Accept", "application/vnd.docker.distribution.manifest.v2+json"}}, "/x", "oci"},
      {"npm token after a blank", {{"User-Agent", "node/20 npm/10.2.4 workspaces/false"}}, "/x", "npm"},
      {"npm must be a token", {{"User-Agent", "xnpm/1"}}, "/x", ""},
      {"yarn", {{"User-Agent", "yarn/1.22"}}, "/x", "npm"},
      {"pip", {{"User-Agent", "pip/24.0 {\"ci\":null}"}}, "/x", "pypi"},
      {"uv", {{"User-Agent", "uv/0.1"}}, "/x", "pypi"},
      {"nuget command line", {{"User-Agent", "x (NuGet Command Line 6)"}}, "/x", "nuget"},
      {"dotnet", {{"User-Agent", "Microsoft .NET Framework"}}, "/x", "nuget"},
      {"maven", {{"User-Agent", "Apache-Maven/3.9.6 (Java 17)"}}, "/x", "maven"},
      {"gradle", {{"User-Agent", "Gradle/8.5"}}, "/x", "maven"},
      {"hex", {{"User-Agent", "hex_core/0.10"}}, "/x", "hex"},
      {"dnf token", {{"User-Agent", "libdnf (Fedora 39) dnf/4"}}, "/x", "rpm"},
      {"zypper", {{"User-Agent", "ZYpp 17"}}, "/x", "rpm"},
      {"libmamba token", {{"User-Agent", "x libmamba/1"}}, "/x", "conda"},
      {"cargo", {{"User-Agent", "cargo/1.75.0 (1d8b05cdd 2023-11-20)"}}, "/x", "cargo"},
      {"bundler in any case", {{"User-Agent", "Bundler/2.5 rubygems/3.5"}}, "/x", "gem"},
      {"rubygems after a blank", {{"User-Agent", "Ruby, RubyGems/3.5.3"}}, "/x", "gem"},
      {"rubygems must be a token", {{"User-Agent", "ruby/x-rubygems/3"}}, "/x", ""},
      {"browser with vscode after a blank", {{"User-Agent", "Mozilla/5.0 (X11) VSCode/1.85"}}, "/x",
       "vscode-extension"},
      {"containerd", {{"User-Agent", "containerd/1.7"}}, "/x", "oci"},
      {"go-containerregistry", {{"User-Agent", "crane go-containerregistry/v0.19"}}, "/x", "oci"},
      {"terraform", {{"User-Agent", "Terraform/1.6.0"}}, "/x", "terraform"},
      {"unknown agent falls to the path", {{"User-Agent", "curl/8.5"}}, "/simple/requests/", "pypi"},
  };
  for (const auto& c : cases) {
    // Names the row in the failure message, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectPackageType(requestOf(c.path, c.headers)), c.want);
  }
}

TEST(DetectTest, Paths) {
  struct Case {
    std::string path, want;
  };
  // Near misses stand beside the hits. "/api/v2/packages/..." passes the literal check for
  // "/api/v2/pac" and must then be refused by the pattern; the apk path ending in "/.." holds
  // ".apk" but cleans to its directory, so it must give nothing. The literal with the Kelvin sign
  // is split before "age" because a hex escape takes in every hex digit after it, and "a" is one.
  std::vector<Case> cases = {
      {"/v2/library/nginx/manifests/latest", "oci"},
      {"/v2/a/b/blobs/sha256:abc", "oci"},
      {"/v2/", ""},
      {"/.well-known/terraform.json", "terraform"},
      {"/v1/providers/hashicorp/aws/versions", "terraform"},
      {"/v1/providers/hashicorp/aws/5.0.0/download/linux/amd64", "terraform"},
      {"/bazel_registry.json", "bazel"},
      {"/modules/rules_go/0.41.0/MODULE.bazel", "bazel"},
      {"/simple/requests/", "pypi"},
      {"/packages/aa/bb/requests-2.31.0.tar.gz", "pypi"},
      {"/v3/index.json", "nuget"},
      {"/v3-flatcontainer/newtonsoft.json/index.json", "nuget"},
      {"/API/V2/Package/Newtonsoft.Json/13.0.1", "nuget"},
      {"/lodash/-/lodash-4.17.21.tgz", "npm"},
      {"/@scope/pkg/-/pkg-1.0.0.tgz", "npm"},
      {"/org/acme/lib/1.0/lib-1.0.jar", "maven"},
      {"/org/acme/lib/maven-metadata.xml", "maven"},
      {"/acme/mod/@v/list", "golang"},
      {"/github.com/x/y/@v/v1.2.3.zip", "golang"},
      {"/github.com/x/y/@latest", "golang"},
      {"/x86_64/foo-1.0-1.x86_64.rpm", "rpm"},
      {"/fedora/repodata/repomd.xml", "rpm"},
      {"/alpine/v3.19/main/x86_64/APKINDEX.tar.gz", "apk"},
      {"/alpine//main/./x86_64/musl-1.2.4-r2.apk/", "apk"},
      {"/noarch/repodata.json", "conda"},
      {"/conda-forge/linux-64/numpy-1.26.0-py311.conda", "conda"},
      {"/conda-forge/osx-arm64/zlib-1.2.13-0.tar.bz2", "conda"},
      {"/conda-forge/linux-64/REPODATA.JSON.ZST", "conda"},
      {"/api/v1/crates/serde/1.0.0/download", "cargo"},
      {"/crates/serde/serde-1.0.0.crate", "cargo"},
      {"/gems/rails-7.1.0.gem", "gem"},
      {"/quick/Marshal.4.8/rails-7.1.0.gemspec.rz", "gem"},
      {"/_apis/public/gallery/extensionquery", "vscode-extension"},
      {"/extensions/ms-python/python/2024.0.1/linux-x64/Microsoft.VisualStudio.Services.VSIXPackage",
       "vscode-extension"},
      {"/index.html", ""},
      {"/", ""},
      {"", ""},
      // Every shape of each pattern, in any case where it ignores case,
      // with a Kelvin sign for a "k" and a long s for an "s".
      {"/providers/registry.terraform.io/hashicorp/aws/index.json", "terraform"},
      {"/providers/terraform-provider-aws/5.0.0/linux_amd64", "terraform"},
      {"/providers/external/a/b/terraform-provider-x", "terraform"},
      {"/mirror/bazel_registry.json", "bazel"},
      {"/modules/rules_go/0.41.0/patches/fix.patch", "bazel"},
      {"/api/v2/pac\xE2\x84\xAA" "age/Newtonsoft.Json/13.0.1", "nuget"},
      {"/api/v2/packages/Newtonsoft.Json/13.0.1", ""},
      {"/org/acme/lib/1.0/lib-1.0.war", "maven"},
      {"/org/acme/lib/1.0/lib-1.0.aar", "maven"},
      {"/org/acme/lib/1.0/lib-1.0.pom", "maven"},
      {"/org/acme/lib/1.0/lib-1.0.jar.sha1", ""},
      {"/github.com/x/y/@v/v1.2.3.info", "golang"},
      {"/github.com/x/y/@v/v1.2.3.mod", "golang"},
      {"/alpine/v3.19/x/../main/x86_64/Packages.adb", "apk"},
      {"/alpine/v3.19/main/x86_64/musl-1.2.4-r2.apk/..", ""},
      {"/conda-forge/linux-64/repodata.j\xC5\xBFon", "conda"},
      {"/conda-forge/linux-64/current_repodata.json.Z\xC5\xBFT", "conda"},
      {"/conda-forge/linux-64/repodata_shards.msgpack.zst", "conda"},
      {"/conda-forge/noarch/repodata_from_packages.json.bz2", "conda"},
      {"/conda-forge/noarch/REPODATA.JSON.GZ", "conda"},
      {"/conda-forge/noarch/" + std::string(64, 'a') + ".msgpack.zst", "conda"},
      {"/conda-forge/noarch/channeldata.json", "conda"},
      {"/conda-forge/emscripten-wasm32/zlib-1.2.13-0.TAR.BZ2", "conda"},
      {"/conda-forge/linux-64/zlib-1.2.13-0.tar.bz", ""},
      {"/index/crates/serde/1.0.0/download", "cargo"},
      {"/crates/serde/1.0.0/download/", ""},
      {"/mirror/gems/rails-7.1.0.gem", "gem"},
      {"/mirror/quick/Marshal.4.8/rails-7.1.0.gemspec.rz", "gem"},
      {"/extensions/a/b/c/d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(detectFromPath(c.path), c.want);
    // The same path without any headers must give the same answer, which shows that absent headers
    // fall through all three header stages.
    EXPECT_EQ(DetectPackageType(requestOf(c.path)), c.want);
  }
}

// The patterns that ignore case are looked at only where a path holds some
// of their letters, compared in ASCII: right only while no letter but "k"
// and "s" matches a character outside ASCII under the pattern library's
// case folding.
TEST(DetectTest, OnlyKAndSFoldToCharactersOutsideAscii) {
  // Gathers the UTF-8 form of every character outside ASCII, about 4.4 million bytes, so that one
  // search answers for all of them.
  std::string all;
  // Encodes one code point as UTF-8: each branch writes the leading bytes and the last six bits
  // are added at the end for all lengths. U+212A takes the three-byte branch: 0x212A >> 12 is 2
  // and gives E2, the middle six bits are 4 and give 84, the last six are 2A and give AA.
  auto put = [&](char32_t c) {
    // Two bytes are the shortest form needed, as the loop below starts at 0x80; a smaller value
    // would be encoded wrongly here.
    if (c < 0x800) {
      all += static_cast<char>(0xC0 | (c >> 6));
    } else {
      if (c < 0x10000) {
        all += static_cast<char>(0xE0 | (c >> 12));
      } else {
        // Four bytes: the lead keeps the bits above 18, and the byte after it the next six, before
        // the shared code adds the remaining two.
        all += static_cast<char>(0xF0 | (c >> 18));
        all += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      }
      all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    all += static_cast<char>(0x80 | (c & 0x3F));
  };
  // ASCII is left out because its own letters would match the class below at once and prove
  // nothing. The range 0xD800 to 0xDFFF holds surrogates, which have no valid UTF-8 form.
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) put(c);
  }
  // The class is the alphabet without "k" and "s". If this ever matches, some other letter folds
  // to a character outside ASCII, and the texts looked for before the case-ignoring patterns must
  // avoid that letter too.
  EXPECT_FALSE(RE2::PartialMatch(all, RE2("(?i)[a-jl-rt-z]")));
  // The two positive checks keep the one above from passing emptily: they show that the text
  // really holds characters that fold to ASCII letters and that the search finds them.
  EXPECT_TRUE(RE2::PartialMatch(all, RE2("(?i)k")));
  EXPECT_TRUE(RE2::PartialMatch(all, RE2("(?i)s")));
}

TEST(DetectTest, TokensAndCleanPaths) {
  EXPECT_TRUE(hasToken("npm/10", "npm/"));
  EXPECT_TRUE(hasToken("node npm/10", "npm/"));
  EXPECT_FALSE(hasToken("node-npm/10", "npm/"));
  EXPECT_FALSE(hasToken("", "npm/"));
  // The first hit sits inside a word and the second follows a blank, so the search has to go on
  // after a failed hit; in the next line both hits are inside words.
  EXPECT_TRUE(hasToken("xnpm/1 npm/2", "npm/"));
  EXPECT_FALSE(hasToken("xnpm/1 -npm/2", "npm/"));
  // With two blanks, only the character just before the token matters.
  EXPECT_TRUE(hasToken("a  npm/", "npm/"));
  struct Case {
    std::string in, want;
  };
  // Covers trailing, doubled and dot segments, ".." past the root, which is dropped, and ".." past
  // the start of a relative path, which is kept.
  std::vector<Case> cases = {
      {"/a/b/", "/a/b"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../..", "/"},
      {"", "."},         {"a/../..", ".."}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace harbell::sentrel::firewall
