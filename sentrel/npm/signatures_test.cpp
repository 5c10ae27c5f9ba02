/*
 * Tests the check of npm registry signatures, from loading keys to the served or refused document.
 * Keys are generated in the process, packuments are built and signed as strings, and the results
 * are read from the reply, the captured log and the evaluation's decisions. A verifier combines
 * two key sources: trust material, read through a callback so that a test can swap it between
 * requests, and a fixed map of trusted keys. npm's keys in the material make signatures mandatory
 * on npm's hosts; trusted keys alone do not. Further tests cover the result cache, base64, the
 * trusted-keys file and construction from settings.
 */
#include "sentrel/npm/signatures.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/npm/npm.h"
#include "sentrel/npm/signing_test_util.h"
#include "sentrel/trust/trust.h"

namespace harbell::sentrel::npm {
namespace {

namespace fs = std::filesystem;
using ecosystem::testing::Context;
using ecosystem::testing::responseFor;

// The host decides what a version without a known signature means: once npm's keys are loaded it
// is refused from npm's host and served from the other one.
constexpr const char* kNpmHost = "https://registry.npmjs.org/";
constexpr const char* kOtherHost = "https://registry.example/";
const std::string kSigBody = R"({"error":"registry returned a manifest whose signatures do not verify"})";

std::string b64(std::string_view bytes) { return testing::Base64(bytes); }

// A P-256 key pair made for the test.
struct TestKey {
  std::string id;
  std::shared_ptr<EVP_PKEY> pk;

  explicit TestKey(std::string keyid, const char* curve = "P-256")
      : id(std::move(keyid)), pk(testing::NewECKey(curve)) {}

  std::string spkiDER() const { return testing::SpkiDER(pk.get()); }
  std::string spki() const { return b64(spkiDER()); }
  std::string sign(std::string_view payload) const { return testing::SignBase64(pk.get(), payload); }
  // Only the public half, as a verifier holds it.
  PublicKey publicKey() const {
    std::string der = spkiDER();
    // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a separate
    // variable while der keeps the buffer alive.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The shared_ptr takes over the parsed key and frees it with EVP_PKEY_free. Going through DER
    // leaves out the private half, which pk still holds.
    auto pub = ecPublicKey(std::shared_ptr<EVP_PKEY>(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free));
    EXPECT_TRUE(pub);
    return *pub;
  }
  // The usage decides whether the verifier takes the key as an npm signing key; tests pass another
  // one to build material that holds keys but none for signatures.
  trust::Key trustKey(std::string usage = std::string(kNPMSignaturesUsage)) const {
    return trust::Key{.ID = id, .Usage = std::move(usage), .Public = publicKey().key};
  }
};

// Function-local statics give one key pair per process, so a signature made in one place verifies
// against material or a trusted map built in another. C++ runs the initialisation once, even when
// several threads ask first.
const TestKey& keyA() {
  static const TestKey k("SHA256:key-a");
  return k;
}
const TestKey& keyB() {
  static const TestKey k("SHA256:key-b");
  return k;
}
const TestKey& outsider() {
  static const TestKey k("SHA256:outsider");
  return k;
}

std::string integrityOf(const std::string& version) { return "sha512-" + b64("content of " + version); }

// One signature entry of a version's dist, by kind:
//   A, B, X: a good signature by key A, B or the key outside every set
//   A~     : key A over another integrity
//   A!b64  : key A's id with a signature that is no base64
//   A!der  : key A's id with base64 bytes that are no DER signature
std::string sigEntry(const std::string& kind, const std::string& payload) {
  auto entry = [](const std::string& keyid, const std::string& sig) {
    return R"({"keyid":")" + keyid + R"(","sig":")" + sig + R"("})";
  };
  if (kind == "A") return entry(keyA().id, keyA().sign(payload));
  if (kind == "B") return entry(keyB().id, keyB().sign(payload));
  if (kind == "X") return entry(outsider().id, outsider().sign(payload));
  // The signature is well formed and by a known key but covers other text, so it gets as far as
  // the verification itself and fails there.
  if (kind == "A~") return entry(keyA().id, keyA().sign(payload + "-changed"));
  if (kind == "A!b64") return entry(keyA().id, "not*base64!");
  // Valid base64, so decoding succeeds and the failure comes from the bytes not being a DER
  // signature.
  if (kind == "A!der") return entry(keyA().id, b64("thirty-two bytes that are no DER"));
  ADD_FAILURE() << "unknown signature kind " << kind;
  return "";
}

// One version to write into a packument. The markers "-" and "[]" count only as the sole element
// of sigs; next to other kinds they would reach sigEntry as unknown.
struct VersionSpec {
  std::string version;
  // Signature kinds in order; "-" for no "signatures" member, "[]" for an
  // empty list.
  std::vector<std::string> sigs;
  // Replaces the version object's own "version" member (raw JSON) when set.
  std::string versionMember;
};

// Builds the packument text with the last version as latest, so versions must not be empty. Each
// version carries an integrity; what varies is its signature list and its own version member.
std::string signedPackument(const std::string& name, const std::vector<VersionSpec>& versions) {
  std::string out = R"({"name":")" + name + R"(","dist-tags":{"latest":")" + versions.back().version +
                    R"("},"versions":{)";
  for (size_t i = 0; i < versions.size(); ++i) {
    const auto& v = versions[i];
    std::string integrity = integrityOf(v.version);
    // The payload uses the key under "versions", not versionMember, so a version whose member
    // disagrees still has a good signature and fails on the mismatch alone.
    std::string payload = name + "@" + v.version + ":" + integrity;
    if (i) out += ",";
    // versionMember goes in as raw JSON: 1 gives a number, "9.9.9" with its quotes a string. When
    // it is unset, the version itself is quoted.
    std::string vm = v.versionMember.empty() ? "\"" + v.version + "\"" : v.versionMember;
    out += "\"" + v.version + R"(":{"name":")" + name + R"(","version":)" + vm +
           R"(,"dist":{"tarball":"https://up.example/)" + name + "/-/" + name + "-" + v.version +
           R"(.tgz","integrity":")" + integrity + "\"";
    if (v.sigs != std::vector<std::string>{"-"}) {
      out += R"(,"signatures":[)";
      if (v.sigs != std::vector<std::string>{"[]"}) {
        for (size_t j = 0; j < v.sigs.size(); ++j) out += std::string(j ? "," : "") + sigEntry(v.sigs[j], payload);
      }
      out += "]";
    }
    out += "}}";
  }
  return out + "}}";
}

std::shared_ptr<const trust::Material> materialOf(const std::vector<trust::Key>& keys,
                                                  const std::string& target = kNPMKeysTarget) {
  auto m = std::make_shared<trust::Material>();
  m->Keys[target] = keys;
  m->LoadedAt = std::chrono::system_clock::now();
  return m;
}

KeyMap trustedOf(const std::vector<const TestKey*>& keys) {
  KeyMap out;
  for (const auto* k : keys) out[k->id] = k->publicKey();
  return out;
}

// A handler whose verifier reads *material at every request.
struct Verifying {
  // A pointer to a pointer: the verifier's callback holds a copy of the outer one, so assigning
  // *material later changes what the next request reads. The members are initialised in this
  // order, and verifier and handler each need the one before.
  std::shared_ptr<std::shared_ptr<const trust::Material>> material =
      std::make_shared<std::shared_ptr<const trust::Material>>();
  std::shared_ptr<SignatureVerifier> verifier;
  NPMTransformer handler;

  explicit Verifying(KeyMap trusted = {}, std::shared_ptr<const trust::Material> m = nullptr)
      : verifier(NewSignatureVerifier([p = material] { return *p; }, std::move(trusted))), handler(verifier) {
    *material = std::move(m);
  }
};

// The reasons of the "npm registry signature check failed" lines, by version.
std::map<std::string, std::string> failures(const Context& t) {
  std::map<std::string, std::string> out;
  for (const auto& e : t.logs->entries()) {
    if (e.message == "npm registry signature check failed") out[e.attr("version")] = e.attr("reason");
  }
  return out;
}

TEST(NpmSignatures, VersionsAreCheckedAgainstTheKeySet) {
  struct Case {
    std::string name;
    std::string remote;
    bool npmKeys;  // key A and B from the trust material; else from the trusted-keys file
    std::vector<VersionSpec> versions;
    std::map<std::string, std::string> want;  // version -> failure reason; empty: served
  };
  const std::string missing = "missing registry signature", unknown = "registry signature by a key that is not npm's",
                    invalid = "invalid registry signature";
  // One known good signature is enough next to an unknown one ({"X", "A"} is served), but one bad
  // signature by a known key fails the version in either order ({"A", "A~"} and {"A~", "B"}). With
  // npm's keys loaded, unsigned versions and unknown keys fail on npm's hosts, among them the yarn
  // registry; the host matches in upper case and with port 443 too.
  const std::vector<Case> cases = {
      {"all signed by known keys", kNpmHost, true, {{"1.0.0", {"A"}}, {"1.1.0", {"B"}}, {"2.0.0", {"X", "A"}}}, {}},
      {"unsigned version on npm", kNpmHost, true, {{"1.0.0", {"A"}}, {"1.1.0", {"-"}}}, {{"1.1.0", missing}}},
      {"empty signature list on npm", kNpmHost, true, {{"1.0.0", {"[]"}}}, {{"1.0.0", missing}}},
      {"unsigned version elsewhere", kOtherHost, true, {{"1.0.0", {"A"}}, {"1.1.0", {"-"}}}, {}},
      {"unknown key on npm", kNpmHost, true, {{"1.0.0", {"X"}}}, {{"1.0.0", unknown}}},
      {"unknown key elsewhere", kOtherHost, true, {{"1.0.0", {"X"}}}, {}},
      {"npm host in upper case with a port", "HTTPS://Registry.NPMJS.org:443/", true, {{"1.0.0", {"X"}}},
       {{"1.0.0", unknown}}},
      {"yarn registry", "https://registry.yarnpkg.com/", true, {{"1.0.0", {"-"}}}, {{"1.0.0", missing}}},
      {"changed integrity on npm", kNpmHost, true, {{"1.0.0", {"A~"}}}, {{"1.0.0", invalid}}},
      {"changed integrity elsewhere", kOtherHost, true, {{"1.0.0", {"A~"}}}, {{"1.0.0", invalid}}},
      {"good then bad", kOtherHost, true, {{"1.0.0", {"A", "A~"}}}, {{"1.0.0", invalid}}},
      {"bad then good", kOtherHost, true, {{"1.0.0", {"A~", "B"}}}, {{"1.0.0", invalid}}},
      {"signature not base64", kOtherHost, true, {{"1.0.0", {"A!b64"}}}, {{"1.0.0", invalid}}},
      {"signature not DER", kOtherHost, true, {{"1.0.0", {"A!der"}}}, {{"1.0.0", invalid}}},
      {"every version examined", kNpmHost, true,
       {{"1.0.0", {"-"}}, {"1.1.0", {"A"}}, {"1.2.0", {"A~"}}, {"1.3.0", {"X"}}},
       {{"1.0.0", missing}, {"1.2.0", invalid}, {"1.3.0", unknown}}},
      {"version member is a number", kOtherHost, true, {{"1.0.0", {"A"}, "1"}},
       {{"1.0.0", "version version field does not match the signed version"}}},
      {"version member names another version", kOtherHost, true, {{"1.0.0", {"A"}, "\"9.9.9\""}},
       {{"1.0.0", "version version field does not match the signed version"}}},
      // Without npm's keys nothing has to be signed, but what a trusted key
      // signed must verify.
      {"trusted keys only: unsigned on npm", kNpmHost, false, {{"1.0.0", {"-"}}, {"1.1.0", {"X"}}}, {}},
      {"trusted keys only: signed", kNpmHost, false, {{"1.0.0", {"A"}}, {"1.1.0", {"B"}}}, {}},
      {"trusted keys only: changed integrity", kNpmHost, false, {{"1.0.0", {"B", "A~"}}}, {{"1.0.0", invalid}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verifying v = c.npmKeys ? Verifying({}, materialOf({keyA().trustKey(), keyB().trustKey()}))
                            : Verifying(trustedOf({&keyA(), &keyB()}));
    Context t({});
    t.ctx.RemoteURL = c.remote;
    t.ctx.JSONCodec = &jsoncodec::Jsonmap();
    auto r = responseFor("/demo", "application/json");
    std::string out = v.handler.TransformManifest(signedPackument("demo", c.versions), r, t.ctx);
    // Equality with the full map also shows that the check goes on after the first failure: "every
    // version examined" expects 1.0.0, 1.2.0 and 1.3.0, each with a different reason.
    EXPECT_EQ(failures(t), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(r.Status, 200) << out;
      EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());
      EXPECT_NE(out.find("https://fw.example:8443/demo/-/demo-"), std::string::npos) << "links are rewritten";
      continue;
    }
    EXPECT_EQ(r.Status, 502);
    EXPECT_EQ(out, kSigBody);
    EXPECT_EQ(r.Headers.get("Content-Type"), "application/json");
    auto decisions = t.ctx.Evaluation.Decisions();
    ASSERT_EQ(decisions.size(), c.want.size());
    for (const auto& d : decisions) {
      EXPECT_EQ(d.RuleID, "npm-registry-signature");
      EXPECT_EQ(d.Effect, "dropped");
      EXPECT_EQ(d.EnforcedEffect, "dropped");
      EXPECT_EQ(d.Action, "deny");
      std::string version = d.Purl.substr(d.Purl.rfind('@') + 1);
      EXPECT_EQ(d.Purl, "pkg:npm/demo@" + version);
      EXPECT_EQ(c.want.count(version), 1u) << d.Purl;
    }
  }
}

// One version on its own: the identity members, a missing or odd "dist"
// and a version that is no object at all.
TEST(NpmSignatures, OneVersionCheck) {
  auto logger = log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kDebug));
  // The verifier owns the cache that ks points to below, so v has to outlive ks.
  SignatureVerifier v([m = materialOf({keyA().trustKey()})] { return m; }, {});
  // The second value tells whether npm's own keys are in the set; it is what makes a missing
  // signature a failure on npm's hosts.
  auto [keys, npmFlag] = v.currentKeys(logger);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(npmFlag);
  keySet ks{.keys = keys, .npm = npmFlag, .cache = &v.cache()};
  const std::string integrity = integrityOf("1.0.0");
  // Several cases share this good signature; a failure among them comes from the members around
  // it, such as a wrong name or a missing integrity.
  const std::string sig = keyA().sign("demo@1.0.0:" + integrity);
  const std::string dist = R"("dist":{"integrity":")" + integrity + R"(","signatures":[{"keyid":")" + keyA().id +
                           R"(","sig":")" + sig + R"("}]})";
  struct Case {
    std::string name, version;  // version object (raw JSON), "" for none
    std::string remote;
    std::optional<std::string> want;
  };
  const std::string nameMismatch = "version name field does not match the signed name";
  // Identity members may be absent but, when present, must equal the signed name and version; a
  // null name is a mismatch. Entries that are no objects still make the list non-empty, hence the
  // unknown-key reason rather than the missing one. A remote that does not parse is treated like a
  // host other than npm's.
  const std::vector<Case> cases = {
      {"signed", "{" + dist + "}", kNpmHost, std::nullopt},
      {"signed, identity members right", R"({"name":"demo","version":"1.0.0",)" + dist + "}", kNpmHost, std::nullopt},
      {"other name", R"({"name":"demo2","version":"1.0.0",)" + dist + "}", kOtherHost, nameMismatch},
      {"name not a string", R"({"name":null,)" + dist + "}", kOtherHost, nameMismatch},
      {"no dist on npm", R"({"name":"demo"})", kNpmHost, "missing registry signature"},
      {"no dist elsewhere", R"({"name":"demo"})", kOtherHost, std::nullopt},
      {"dist not an object", R"({"dist":"x"})", kNpmHost, "missing registry signature"},
      {"signatures not a list", R"({"dist":{"signatures":{}}})", kNpmHost, "missing registry signature"},
      {"entries that are no objects are skipped", R"({"dist":{"signatures":[1,"x",null]}})", kNpmHost,
       "registry signature by a key that is not npm's"},
      {"integrity missing from the document", R"({"dist":{"signatures":[{"keyid":")" + keyA().id +
       R"(","sig":")" + sig + R"("}]}})", kOtherHost, "invalid registry signature"},
      {"no version object on npm", "", kNpmHost, "missing registry signature"},
      {"no version object elsewhere", "", kOtherHost, std::nullopt},
      {"remote that does not parse", R"({"name":"demo"})", "::not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case has no version object; check then gets a null pointer, which it
    // handles as a version without signatures.
    std::optional<jsoncodec::Object> obj;
    if (!c.version.empty()) {
      auto d = jsoncodec::Stdjson().Decode(c.version);
      ASSERT_TRUE(d) << d.error().message();
      obj = std::move(*d);
    }
    EXPECT_EQ(ks.check("demo", "1.0.0", obj ? &*obj : nullptr, c.remote), c.want);
  }
}

// Many requests at once over one verifier while the material changes under
// them: every answer is one of the two the key sets allow, and the sanitizers
// see no race.
TEST(NpmSignatures, ConcurrentRequestsWhileKeysRotate) {
  Verifying v({}, materialOf({keyA().trustKey()}));
  auto materialA = materialOf({keyA().trustKey()}), materialB = materialOf({keyB().trustKey()});
  std::mutex mu;
  // Replaces the verifier with one whose callback takes the mutex, because *v.material is assigned
  // below while requests copy it, and one shared_ptr object must not be read and written at once.
  // v.handler keeps the former verifier, so the next statement makes a handler for the new one.
  v.verifier = NewSignatureVerifier(
      [&] {
        std::lock_guard lock(mu);
        return *v.material;
      },
      {});
  NPMTransformer handler(v.verifier);
  // Signed by A alone: 200 while the material holds A, 502 once it holds B.
  const std::string byA = signedPackument("demo", {{"1.0.0", {"A"}}, {"1.1.0", {"A"}}});
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        Context t({});
        t.ctx.RemoteURL = kNpmHost;
        auto r = responseFor("/demo", "application/json");
        handler.TransformManifest(byA, r, t.ctx);
        if (r.Status != 200 && r.Status != 502) ++bad;
      }
    });
  }
  // Even j sets B and odd j sets A, so the last pass, j = 49, leaves A in force; that is why B is
  // set once more after the join. The lock is held for one assignment at a time, so requests can
  // run in between.
  for (int j = 0; j < 50; ++j) {
    std::lock_guard lock(mu);
    *v.material = j % 2 ? materialA : materialB;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  {
    std::lock_guard lock(mu);
    *v.material = materialB;
  }
  Context t({});
  t.ctx.RemoteURL = kNpmHost;
  auto r = responseFor("/demo", "application/json");
  handler.TransformManifest(byA, r, t.ctx);
  EXPECT_EQ(r.Status, 502) << "the last material is the one in force";
}

TEST(NpmSignatures, ScopedPackagesAreSignedUnderTheirFullName) {
  Verifying v({}, materialOf({keyA().trustKey()}));
  Context t({});
  t.ctx.RemoteURL = kNpmHost;
  auto r = responseFor("/@acme/widget", "application/json");
  std::string out =
      v.handler.TransformManifest(signedPackument("@acme/widget", {{"1.0.0", {"A"}}, {"1.1.0", {"A~"}}}), r, t.ctx);
  EXPECT_EQ(r.Status, 502) << out;
  auto d = t.ctx.Evaluation.Decisions();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Purl, "pkg:npm/%40acme/widget@1.1.0");

  // A scope without "/" as the document's name is an internal error.
  Context bad({});
  bad.ctx.RemoteURL = kNpmHost;
  auto r2 = responseFor("/@acme", "application/json");
  // The name agrees with the path, so this is no case of another package. The failure comes from
  // the incomplete name itself and gives 500 without a decision.
  out = v.handler.TransformManifest(R"({"name":"@acme","versions":{}})", r2, bad.ctx);
  EXPECT_EQ(r2.Status, 500);
  EXPECT_EQ(out, R"({"error":"internal error processing npm manifest"})");
  EXPECT_TRUE(bad.ctx.Evaluation.Decisions().empty());
}

TEST(NpmSignatures, DocumentsThatCannotBeVerified) {
  const std::string cannot = R"({"error":"registry returned a manifest the firewall cannot verify"})";
  const std::string other = R"({"error":"registry returned a manifest for another package"})";
  struct Case {
    std::string name, path, contentType, body;
    int status;
    std::string want;  // "" : the body unchanged
    std::string log;
  };
  const std::string good = signedPackument("demo", {{"1.0.0", {"A"}}});
  const std::vector<Case> cases = {
      {"not JSON", "/demo", "application/json", "<html>oops</html>", 502, cannot,
       "npm manifest could not be decoded to verify it"},
      // The Content-Type does not spare a document the check.
      {"html type, tampered document", "/demo", "text/html",
       signedPackument("demo", {{"1.0.0", {"A~"}}}), 502, kSigBody, "npm registry signature check failed"},
      {"html type, not JSON", "/demo", "text/html", "<html>oops</html>", 502, cannot,
       "npm manifest could not be decoded to verify it"},
      {"versions is a list", "/demo", "application/json", R"({"name":"demo","versions":[]})", 502, cannot,
       "npm manifest versions is not an object"},
      {"document of another package", "/left-pad", "application/json", good, 502, other,
       "npm manifest is for another package"},
      {"document without a name", "/demo", "application/json", R"({"versions":{}})", 502, other,
       "npm manifest is for another package"},
      // On a packument's path a document without versions is no packument
      // the firewall can judge: refused, never passed.
      {"no versions member", "/demo", "application/json", R"({"error":"not found"})", 502, cannot,
       "npm manifest versions is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verifying v({}, materialOf({keyA().trustKey()}));
    Context t({});
    t.ctx.RemoteURL = kNpmHost;
    auto r = responseFor(c.path, c.contentType);
    std::string out = v.handler.TransformManifest(c.body, r, t.ctx);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(out, c.want.empty() ? c.body : c.want);
    EXPECT_TRUE(t.logs->has(c.log));
    // A failed version is recorded with its version in the purl, as tested above. The other
    // refusals concern the whole document, so there is one decision and its purl has no version.
    if (c.status == 502 && c.want != kSigBody) {
      auto d = t.ctx.Evaluation.Decisions();
      ASSERT_EQ(d.size(), 1u);
      // The purl names the package of the request path: /left-pad gives pkg:npm/left-pad although
      // the document says demo.
      std::string pkg = c.path.substr(1);
      EXPECT_EQ(d[0].Purl, "pkg:npm/" + pkg);
      EXPECT_EQ(d[0].RuleID, "npm-registry-signature");
      EXPECT_EQ(d[0].Effect, "dropped");
    }
  }
}

// Report mode: the engine hands over an allow-all evaluation and the real
// one as Integrity; failures are recorded there with no enforced effect and
// the document is served, rewritten.
TEST(NpmSignatures, ReportModeRecordsAndServes) {
  struct Case {
    std::string name, path, body;
    bool rewritten;
    std::string purl;
  };
  // An undecodable document cannot have its links rewritten, so it goes out as it came; a document
  // for another package is still rewritten.
  const std::vector<Case> cases = {
      {"failing version", "/demo", signedPackument("demo", {{"1.0.0", {"A"}}, {"1.1.0", {"-"}}}), true,
       "pkg:npm/demo@1.1.0"},
      {"another package", "/left-pad", signedPackument("demo", {{"1.0.0", {"A"}}}), true, "pkg:npm/left-pad"},
      {"undecodable", "/demo", "{{", false, "pkg:npm/demo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verifying v({}, materialOf({keyA().trustKey()}));
    Context t({}, {.mode = "report"});
    // Integrity must take the report-mode evaluation before the next line overwrites Evaluation;
    // in the other order both would be the allow-all one.
    t.ctx.Integrity = t.ctx.Evaluation;
    t.ctx.Evaluation = firewall::Evaluation::New(firewall::allowAll(), "listing", "reg");
    t.ctx.RemoteURL = kNpmHost;
    auto r = responseFor(c.path, "application/json");
    std::string out = v.handler.TransformManifest(c.body, r, t.ctx);
    EXPECT_EQ(r.Status, 200) << out;
    if (c.rewritten) {
      EXPECT_NE(out.find("https://fw.example:8443/"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.body);
    }
    auto d = t.ctx.Integrity.Decisions();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Purl, c.purl);
    EXPECT_EQ(d[0].Effect, "dropped");
    EXPECT_EQ(d[0].EnforcedEffect, "none");
    EXPECT_EQ(d[0].RuleID, "npm-registry-signature");
    EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());
  }
}

// PreserveManifest stops the rewriting, not the check: a good document comes back byte for byte, a
// bad one is still refused.
TEST(NpmSignatures, PreservedDocumentsAreVerifiedAndPassedUnchanged) {
  const std::string good = signedPackument("demo", {{"1.0.0", {"A"}}});
  const std::string bad = signedPackument("demo", {{"1.0.0", {"A~"}}});
  Verifying v({}, materialOf({keyA().trustKey()}));
  for (const auto& [body, status] : {std::pair{good, 200}, std::pair{bad, 502}}) {
    Context t({});
    t.ctx.RemoteURL = kNpmHost;
    t.ctx.PreserveManifest = true;
    auto r = responseFor("/demo", "application/json");
    std::string out = v.handler.TransformManifest(body, r, t.ctx);
    EXPECT_EQ(r.Status, status);
    EXPECT_EQ(out, status == 200 ? body : kSigBody);
  }
  // Without keys a preserved document is not even read.
  Verifying none;
  Context t({});
  t.ctx.PreserveManifest = true;
  auto r = responseFor("/demo", "text/html");
  // The same body was refused with 502 above; with neither material nor trusted keys it comes back
  // as it is, and the log says why nothing was checked.
  EXPECT_EQ(none.handler.TransformManifest(bad, r, t.ctx), bad);
  EXPECT_TRUE(t.logs->has("npm registry signatures not checked, no signing keys loaded"));
}

// The key set follows the trust material: rebuilt when it changes, npm's
// keys replacing trusted ones of the same id, a warning when the material
// has no npm key.
TEST(NpmSignatures, KeySetFollowsTheMaterial) {
  // Starts with trusted key B and null material. The steps below swap the material under this one
  // verifier, so each builds on the state the previous one left.
  Verifying v(trustedOf({&keyB()}));
  auto logger = log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kDebug));
  auto serve = [&](const std::string& body) {
    Context t({});
    t.ctx.RemoteURL = kNpmHost;
    auto r = responseFor("/demo", "application/json");
    v.handler.TransformManifest(body, r, t.ctx);
    return std::pair{r.Status, t};
  };
  const std::string byA = signedPackument("demo", {{"1.0.0", {"A"}}});
  const std::string byB = signedPackument("demo", {{"1.0.0", {"B"}}});
  const std::string unsignedDoc = signedPackument("demo", {{"1.0.0", {"-"}}});

  // Trusted key B only.
  EXPECT_TRUE(v.verifier->verifying(logger));
  // A is not in the set, yet the document is served: without npm's keys a signature by an unknown
  // key is no failure.
  EXPECT_EQ(serve(byA).first, 200);
  EXPECT_EQ(serve(byB).first, 200);
  EXPECT_EQ(serve(unsignedDoc).first, 200);

  // npm's key A arrives: unsigned documents from npm are refused now.
  *v.material = materialOf({keyA().trustKey(), keyA().trustKey("npm:attestations")});
  EXPECT_EQ(serve(byA).first, 200);
  EXPECT_EQ(serve(byB).first, 200);
  EXPECT_EQ(serve(unsignedDoc).first, 502);

  // Rotation: npm's key becomes C under a new id; A no longer counts.
  TestKey c("SHA256:key-c");
  *v.material = materialOf({c.trustKey()});
  auto [st, t] = serve(byA);
  EXPECT_EQ(st, 502);
  // The rebuilt set no longer has A's id, so the reason is the unknown key rather than an invalid
  // signature.
  EXPECT_EQ(failures(t), (std::map<std::string, std::string>{{"1.0.0", "registry signature by a key that is not npm's"}}));
  EXPECT_EQ(serve(byB).first, 200);

  // npm's key under B's id replaces the trusted key B.
  TestKey b2("SHA256:key-b");
  *v.material = materialOf({b2.trustKey()});
  // The id is found but now belongs to another key pair, so the old signature is invalid, not
  // unknown. The good result cached for it earlier does not apply, because a cache ID includes the
  // key's point.
  auto [st2, t2] = serve(byB);
  EXPECT_EQ(st2, 502);
  EXPECT_EQ(failures(t2), (std::map<std::string, std::string>{{"1.0.0", "invalid registry signature"}}));

  // Material without any npm signing key: warned once per material, the
  // trusted keys still apply and nothing has to be signed.
  *v.material = materialOf({keyA().trustKey("npm:attestations"), TestKey("SHA256:p384", "P-384").trustKey("other")});
  // Each log belongs to one request, so the counts 1 and then 0 show that the second request with
  // the same material does not warn again.
  auto warned = [](const Context& t) {
    int n = 0;
    for (const auto& e : t.logs->entries()) {
      if (e.message != "loaded signing keys hold no npm registry signing key") continue;
      ++n;
      EXPECT_EQ(e.level, log::Level::kWarn);
      EXPECT_EQ(e.attr("target"), kNPMKeysTarget);
      EXPECT_EQ(e.attr("usage"), "npm:signatures");
    }
    return n;
  };
  auto [st3, t3] = serve(unsignedDoc);
  EXPECT_EQ(st3, 200);
  EXPECT_EQ(warned(t3), 1);
  auto [st4, t4] = serve(byB);
  EXPECT_EQ(st4, 200);
  EXPECT_EQ(warned(t4), 0);

  // No trusted keys and no material: nothing is verified.
  Verifying empty;
  // With no key at all verifying is false; a key of another usage does not change that, and the
  // first npm signing key does.
  EXPECT_FALSE(empty.verifier->verifying(logger));
  *empty.material = materialOf({keyA().trustKey("npm:attestations")});
  EXPECT_FALSE(empty.verifier->verifying(logger));
  *empty.material = materialOf({keyA().trustKey()});
  EXPECT_TRUE(empty.verifier->verifying(logger));
}

TEST(NpmSignatures, ResultsAreCachedAndBounded) {
  // A capacity of three shows the eviction order; the handler's is 100,000.
  SignatureVerifier v(nullptr, trustedOf({&keyA()}), 3);
  auto logger = log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kDebug));
  auto [keys, npm] = v.currentKeys(logger);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(npm);
  keySet ks{.keys = keys, .npm = false, .cache = &v.cache()};
  const PublicKey& pub = keys->at(keyA().id);
  auto sig = [](const std::string& p) { return keyA().sign(p); };
  const std::string p1 = "a@1:x", p2 = "a@2:x", p3 = "a@3:x", p4 = "a@4:x";
  const std::string s1 = sig(p1), s2 = sig(p2), s3 = sig(p3), s4 = sig(p4);
  // This result and the next two fill the cache: (s1, p1), (s1, p2) and (s3, p3). The failed one
  // takes a place too, as the size of 3 shows.
  EXPECT_TRUE(ks.verified(pub, s1, p1));
  EXPECT_FALSE(ks.verified(pub, s1, p2)) << "a signature over another payload";
  EXPECT_TRUE(ks.verified(pub, s3, p3));
  EXPECT_EQ(v.cache().size(), 3u);
  EXPECT_TRUE(ks.verified(pub, s1, p1));  // a hit moves (s1, p1) to the front
  EXPECT_TRUE(ks.verified(pub, s4, p4));  // evicts the least recently used: (s1, p2)
  EXPECT_EQ(v.cache().size(), 3u);

  // The cache answers what it stored: a wrong stored result shows whether an
  // entry is still there.
  auto idOf = [&](const std::string& s, const std::string& p) {
    // The ID is the SHA-256 of key point, signature text and payload with a zero byte between
    // them. It must be built just as the verifier builds it, or the lookups below would miss. The
    // point in it keeps results of different keys apart, even under one keyid.
    std::string m = pub.point + std::string(1, '\0') + s + std::string(1, '\0') + p;
    verifiedCache::ID id;
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), id.data(), &n, EVP_sha256(), nullptr);
    return id;
  };
  EXPECT_EQ(v.cache().get(idOf(s1, p1)), std::optional<bool>(true));
  // This is the entry the fourth result pushed out: using (s1, p1) again had left (s1, p2) as the
  // oldest.
  EXPECT_EQ(v.cache().get(idOf(s1, p2)), std::nullopt);
  EXPECT_EQ(v.cache().get(idOf(s3, p3)), std::optional<bool>(true));
  // add of an existing entry keeps its result.
  v.cache().add(idOf(s3, p3), false);
  EXPECT_EQ(v.cache().get(idOf(s3, p3)), std::optional<bool>(true));
  // A cached failure is reused too.
  v.cache().add(idOf(s2, p2), false);
  // s2 is a good signature over p2, so the false can have come from the cache alone.
  EXPECT_FALSE(ks.verified(pub, s2, p2));

  // The full-size cache keeps 100,000 results and evicts the 100,001st's
  // least recently used one.
  verifiedCache big;
  verifiedCache::ID id{};
  // The bound is inclusive, so with a capacity of 100,000 this adds 100,001 entries, one too many.
  for (uint32_t i = 0; i <= verifiedCache::kCapacity; ++i) {
    std::memcpy(id.data(), &i, sizeof i);
    big.add(id, true);
  }
  EXPECT_EQ(big.size(), verifiedCache::kCapacity);
  verifiedCache::ID first{};
  // A value-initialised ID is the one made for i = 0, the first added and so the one evicted.
  EXPECT_EQ(big.get(first), std::nullopt);
  uint32_t one = 1;
  std::memcpy(id.data(), &one, sizeof one);
  EXPECT_EQ(big.get(id), std::optional<bool>(true));
}

TEST(NpmSignatures, Base64IsStrict) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Four characters carry three bytes, so a last group of one or two bytes must be filled up to
  // four characters with =: YQ== is a, YWI= is ab. White space and characters of the URL alphabet
  // are errors, not skipped.
  const std::vector<Case> cases = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"YQ", std::nullopt},       // padding required
      {"YQ=", std::nullopt},      // short
      {"Y===", std::nullopt},     // one character cannot make a byte
      {"YQ=a", std::nullopt},     // data after padding
      {"YQ==YWJj", std::nullopt}, // padding in the middle
      {"YW Jj", std::nullopt},    // white space
      {"YW-_", std::nullopt},     // URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
      if (!got) {
        // rfind with position 0 is a prefix test; the byte offset that follows is left open.
        EXPECT_EQ(got.error().message().rfind("illegal base64 data at input byte ", 0), 0u);
      }
    }
  }
}

// Each tuple is keyid, keytype and base64 key. The other members are the same in every entry,
// whatever the keytype, so cases differ in those three alone. Values go in unescaped and must hold
// no quote or backslash.
std::string keysListing(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  std::string out = R"({"keys":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, type, key] = entries[i];
    out += std::string(i ? "," : "") + R"({"expires":null,"keyid":")" + id + R"(","keytype":")" + type +
           R"(","scheme":"ecdsa-sha2-nistp256","key":")" + key + R"("})";
  }
  return out + "]}";
}

TEST(NpmTrustedKeys, FileFormatAndItsFailures) {
  const std::string a = keyA().spki(), b = keyB().spki();
  const std::string p384 = TestKey("x", "P-384").spki();
  std::string rsa;
  {
    EVP_PKEY* pk = EVP_RSA_gen(2048);
    // With a null pointer i2d_PUBKEY allocates the buffer itself, which is why OPENSSL_free
    // releases it. The base64 text is made before that.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(pk, &der);
    rsa = b64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    EVP_PKEY_free(pk);
  }
  const std::string t = "ecdsa-sha2-nistp256";
  struct Case {
    std::string name, data;
    std::string err;  // "" : loads keys A and B
  };
  // The "P-384 key" and "RSA key" cases claim the right keytype, so they show that the key itself
  // is examined and not just its label. The expected errors are prefixes, which leaves the rest of
  // a parser's message open. In AAA* the bad character is at offset 3, counting from 0.
  const std::vector<Case> cases = {
      {"two keys", keysListing({{keyA().id, t, a}, {keyB().id, t, b}}), ""},
      {"not JSON", "{", "k.json: "},
      {"no keys member", "{}", "k.json: no keys"},
      {"empty keys", R"({"keys":[]})", "k.json: no keys"},
      {"keys not a list", R"({"keys":{}})", "k.json: "},
      {"keyid not a string", R"({"keys":[{"keyid":1,"keytype":"x","key":""}]})", "k.json: "},
      {"other keytype", keysListing({{"k1", "ecdsa-sha2-nistp384", p384}}),
       "k.json: key \"k1\": keytype \"ecdsa-sha2-nistp384\" is not ecdsa-sha2-nistp256"},
      {"P-384 key", keysListing({{"k1", t, p384}}), "k.json: key \"k1\": not an ECDSA P-256 key"},
      {"RSA key", keysListing({{"k1", t, rsa}}), "k.json: key \"k1\": not an ECDSA P-256 key"},
      {"bad base64", keysListing({{"k1", t, "AAA*"}}), "k.json: key \"k1\": illegal base64 data at input byte 3"},
      {"base64 without padding", keysListing({{"k1", t, a.substr(0, a.find('='))}}),
       a.find('=') == std::string::npos ? "" : "k.json: key \"k1\": illegal base64 data at input byte "},
      {"not DER", keysListing({{"k1", t, b64("not a key")}}), "k.json: key \"k1\": x509: "},
      {"no keyid", keysListing({{"", t, a}}), "k.json: a key has no keyid"},
      {"keyid twice", keysListing({{"k1", t, a}, {"k1", t, b}}), "k.json: key \"k1\" listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseTrustedKeys("k.json", c.data);
    if (c.err.empty() && c.name != "base64 without padding") {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->size(), 2u);
      EXPECT_EQ(got->at(keyA().id).point, keyA().publicKey().point);
      // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes, 1 + 32 + 32
      // = 65.
      EXPECT_EQ(got->at(keyB().id).point.size(), 65u);
      continue;
    }
    if (c.err.empty()) continue;  // an SPKI whose base64 needs no padding
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
  }
}

// Construction: settings to handler, and the errors the engine wraps.
TEST(NpmTrustedKeys, UseTrustBuildsTheVerifier) {
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("npm-trusted-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string t = "ecdsa-sha2-nistp256";
  std::string good = (dir / "good.json").string(), twice = (dir / "twice.json").string(),
              rsa = (dir / "type.json").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // UseTrust reads it.
  std::ofstream(good) << keysListing({{keyA().id, t, keyA().spki()}});
  std::ofstream(twice) << keysListing({{"k", t, keyA().spki()}, {"k", t, keyB().spki()}});
  std::ofstream(rsa) << keysListing({{"k", "rsa", keyA().spki()}});

  NPMTransformer base;
  firewall::FirewallConfig cfg = firewall::DefaultConfig();
  cfg.NPM.Signatures.Enabled = false;
  auto off = base.UseTrust(cfg, nullptr);
  ASSERT_TRUE(off);
  // Switched off, the result asks for no trust material yet still has a handler, one without a
  // verifier.
  EXPECT_FALSE(off->Asks);
  ASSERT_NE(off->Handler, nullptr);
  // Casting to a reference throws if the handler is of another type, so a wrong type cannot pass
  // for a missing verifier.
  EXPECT_EQ(dynamic_cast<const NPMTransformer&>(*off->Handler).signatures(), nullptr);

  cfg.NPM.Signatures.Enabled = true;
  cfg.NPM.Signatures.RepositoryURL = "https://tuf.example";
  cfg.NPM.Signatures.BootKeys = "/etc/npm-boot.json";
  cfg.NPM.Signatures.TrustedKeys = good;
  // The source returns no material, so when Verifying answers true below, that rests on the
  // trusted-keys file alone.
  auto on = base.UseTrust(cfg, [] { return std::shared_ptr<const trust::Material>(); });
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(on->Asks);
  EXPECT_EQ(on->Use.RepositoryURL, "https://tuf.example");
  EXPECT_EQ(on->Use.Targets, std::vector<std::string>{kNPMKeysTarget});
  EXPECT_EQ(on->Use.BootKeys, (std::map<std::string, std::string>{{kNPMKeysTarget, "/etc/npm-boot.json"}}));
  auto logger = log::Logger(std::make_shared<log::CaptureHandler>(log::Level::kDebug));
  ASSERT_TRUE(on->Use.Verifying);
  EXPECT_TRUE(on->Use.Verifying(logger)) << "the trusted key is in force";
  EXPECT_NE(dynamic_cast<const NPMTransformer&>(*on->Handler).signatures(), nullptr);

  cfg.NPM.Signatures.TrustedKeys = "";
  cfg.NPM.Signatures.BootKeys = "";
  auto bare = base.UseTrust(cfg, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Use.BootKeys.empty());
  EXPECT_FALSE(bare->Use.Verifying(logger)) << "no key loaded yet";

  // Each error begins with the setting's name, followed by the file and the reason. For the absent
  // file just the setting's name is checked.
  for (const auto& [file, want] : std::vector<std::pair<std::string, std::string>>{
           {twice, "trusted_keys: " + twice + ": key \"k\" listed twice"},
           {rsa, "trusted_keys: " + rsa + ": key \"k\": keytype \"rsa\" is not ecdsa-sha2-nistp256"},
           {(dir / "absent.json").string(), "trusted_keys: "}}) {
    cfg.NPM.Signatures.TrustedKeys = file;
    auto r = base.UseTrust(cfg, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harbell::sentrel::npm
