// Fixtures of the handler's tests: a policy with hidden, denied and
// quarantined extensions, a gallery answer builder and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/vscode/vscode.h"
#include "base/format.h"

namespace harbell::sentrel::vscode::testing {

using ecosystem::testing::Context;
using ecosystem::testing::get;
using ecosystem::testing::RecordingWriter;
using ecosystem::testing::responseFor;

// Every time in these tests is relative to this instant.
inline const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));
// Fixed and shared, so that a test can call matrixparams::Sign with it and compare the result with
// the handler's links.
inline const std::string kKey = "0123456789abcdef0123456789abcdef";

// The text form of an instant before kNow, as a gallery record carries it: ago(30) stands for
// 2026-12-16T08:00:00Z.
inline std::string ago(int days, int hours = 0) {
  return firewall::formatDecisionTime(kNow - std::chrono::hours(24 * days + hours));
}

// Whole seconds since 1970, the unit of the fwPublished and fwExpires stamps.
inline int64_t unix(TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The tests lean on these roles. acme/tool has one hidden and one denied version, and its others
// match nothing. acme/ghost is hidden by a purl without a version, hence as a package. acme/fresh
// has a seven-day quarantine and a denied 1.9.0. The purls are in lower case, although the
// builders below send the publisher as Acme.
inline const std::string kRules = R"(id: rs
rules:
  - id: hide-old
    priority: 10
    action: hide
    match:
      - purl: pkg:vscode-extension/acme/tool@0.9.0
  - id: deny-bad
    priority: 10
    action: deny
    match:
      - purl: pkg:vscode-extension/acme/tool@1.1.0
  - id: hide-ghost
    priority: 10
    action: hide
    match:
      - purl: pkg:vscode-extension/acme/ghost
  - id: deny-fresh
    priority: 10
    action: deny
    match:
      - purl: pkg:vscode-extension/acme/fresh@1.9.0
  - id: slow
    priority: 1
    action: allow
    quarantine_days: 7
    match:
      - purl: pkg:vscode-extension/acme/fresh
)";

// The pinned clock makes expiry exact: with a lifetime of one hour the stamp is always kNow + 3600
// seconds.
inline std::shared_ptr<VscodeTransformer> handler() {
  auto h = Transformer();
  h->setClockForTest([] { return kNow; });
  return h;
}

// Keeps one policy context and one handler together, so that links issued by query() can be
// checked later with the same key. Decisions and log entries gather in t over the life of the
// object.
struct Gallery {
  Context t{{kRules}, {}, std::string(kPackageType)};
  std::shared_ptr<VscodeTransformer> h = handler();

  // A zero ttl yields links without an expiry. The path in the base URL is there to show that
  // rewritten links use only its scheme, host and port.
  explicit Gallery(std::string key = kKey, Duration ttl = std::chrono::hours(1)) {
    t.ctx.SigningKey = std::move(key);
    t.ctx.URLTTL = ttl;
    t.ctx.BaseURL = "https://fw.example:8443/vsx/";
    t.ctx.RemoteURL = "https://gallery.example/_apis/public/gallery/extensionquery";
  }

  firewall::UpstreamResponse response(const std::string& path = std::string(kExtensionQueryPath),
                                      const std::string& type = "application/json; charset=utf-8") {
    auto r = responseFor(path, type);
    // The handler transforms the query listing only for POST and the latest answer only for GET or
    // HEAD, so the method follows from the path.
    r.Request.method = path == kExtensionQueryPath ? "POST" : "GET";
    return r;
  }

  // Sends one body through the rewrite as a query answer. The response is copied to out after the
  // call, so it shows the status and headers that the rewrite set.
  std::string query(const std::string& body, firewall::UpstreamResponse* out = nullptr) {
    auto r = response();
    std::string got = h->TransformManifest(body, r, t.ctx);
    if (out) *out = r;
    return got;
  }
};

// Links are written for acme/tool whatever the extension; extension() puts the right name in
// afterwards.
inline Version version(const std::string& v, const std::string& published, const std::string& platform = "",
                bool preRelease = false) {
  Version out;
  out.version = v;
  out.targetPlatform = platform;
  out.lastUpdated = published;
  std::string base = "https://cdn.gallery.example/extensions/acme/tool/" + v + "/1700000000";
  // The order matters to the tests: index 0 is the package, whose link is rewritten, and index 1
  // an icon, whose link must stay.
  out.files = std::vector<File>{
      {std::string(kPackageAssetType), base + "/Microsoft.VisualStudio.Services.VSIXPackage"},
      {"Microsoft.VisualStudio.Services.Icons.Default", base + "/Microsoft.VisualStudio.Services.Icons.Default"}};
  out.properties = std::vector<Property>{{"Microsoft.VisualStudio.Code.Engine", "^1.80.0"}};
  if (preRelease) out.properties->push_back({std::string(kPreReleaseProperty), "true"});
  out.assetUri = base;
  out.fallbackAssetUri = "https://gallery.example/_apis/public/gallery/publisher/acme/extension/tool/" + v + "/assetbyname";
  return out;
}

inline Extension extension(const std::string& name, std::vector<Version> versions) {
  Extension e;
  e.publisher.publisherName = "Acme";
  e.publisher.publisherId = "p-1";
  e.extensionName = name;
  e.extensionId = "e-" + name;
  // The links name the extension as the gallery does.
  const std::string lower = to_lower(name);
  for (auto& v : versions) {
    // The two links name the extension in different ways, /acme/tool/ and /extension/tool/, so
    // both patterns are tried on each.
    for (std::string* link : {&v.assetUri, &v.fallbackAssetUri}) {
      for (std::string from : {"/acme/tool/", "/extension/tool/"}) {
        if (auto at = link->find(from); at != std::string::npos) {
          // Drops the last five characters, "tool/", and puts the lower-case name in their place:
          // "/acme/tool/" becomes "/acme/ghost/".
          link->replace(at, from.size(), from.substr(0, from.size() - 5) + lower + "/");
        }
      }
    }
    // Each version must have its files set, as those from version() do. The 11 below is the length
    // of "/acme/tool/".
    for (auto& f : *v.files) {
      if (auto at = f.source.find("/acme/tool/"); at != std::string::npos) f.source.replace(at, 11, "/acme/" + lower + "/");
    }
  }
  e.versions = std::move(versions);
  return e;
}

// The total is given separately and need not match the number of extensions, which lets a test
// send 0, a negative or an extreme count.
inline std::string queryOf(std::vector<Extension> exts, int64_t total) {
  vscode::Result r;
  r.extensions = std::move(exts);
  r.resultMetadata = std::vector<Metadata>{{"ResultCount", std::vector<MetadataItem>{{"TotalCount", total}}}};
  Response doc;
  doc.results = std::vector<vscode::Result>{std::move(r)};
  return Encode(doc);
}

// Compares the message alone and exactly; fields logged with it are not looked at.
inline bool logged(const Context& t, std::string_view msg) {
  for (const auto& e : t.logs->entries()) {
    if (e.message == msg) return true;
  }
  return false;
}

// Writes a version with a platform as 1.2.0@linux-x64 and one without as plain 1.1.0, in listed
// order.
inline std::vector<std::string> versionsOf(const Extension& e) {
  std::vector<std::string> out;
  for (const auto& v : e.versions) out.push_back(v.version + (v.targetPlatform.empty() ? "" : "@" + v.targetPlatform));
  return out;
}

// Returns a reference into r, so the decoded answer must be kept in a variable for as long as the
// extension is used.
inline const Extension& only(const Response& r) {
  EXPECT_EQ(r.results->size(), 1u);
  EXPECT_EQ(r.results->front().extensions->size(), 1u);
  return r.results->front().extensions->front();
}

}  // namespace harbell::sentrel::vscode::testing
