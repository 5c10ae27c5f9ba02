// A 5,000-version packument from the public registry, every version signed
// with one P-256 key, through the npm handler: without signature checking,
// with a fresh verifier (every signature verified: cold) and with a verifier
// that has seen the document before (every result from its cache: warm).
//
//   npm_signatures_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "bench/micro_bench.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/npm/npm.h"
#include "sentrel/npm/signatures.h"
#include "sentrel/npm/signing_test_util.h"

namespace fw = harbell::sentrel::firewall;
namespace npm = harbell::sentrel::npm;

namespace {

// Versions run from 1.0.0 to 1.0.4999, so the latest tag set in the constructor, kVersions - 1,
// names the last one the loop writes.
constexpr int kVersions = 5000;

using harbell::sentrel::npm::testing::Base64;

// The signed document and the keys that verify it. The members are initialised in the order
// declared, so pk exists before the constructor body signs with it.
struct Fixture {
  std::shared_ptr<EVP_PKEY> pk = npm::testing::NewECKey();
  std::string body;
  npm::KeyMap keys;
  std::string keyError;  // why the trusted keys did not parse

  Fixture() {
    std::string spki = Base64(npm::testing::SpkiDER(pk.get()));
    // The keyid has to be the one the signature entries below carry, or the verifier would take
    // them for signatures by an unknown key.
    auto parsed = npm::parseTrustedKeys(
        "bench", R"({"keys":[{"keyid":"SHA256:bench","keytype":"ecdsa-sha2-nistp256","key":")" + spki + "\"}]}");
    // Success with an empty map counts as a failure too, so that keysReady stops the signed
    // benchmarks.
    if (parsed && parsed->empty()) keyError = "the trusted keys parsed to none";
    if (parsed) keys = std::move(*parsed);
    else keyError = "the trusted keys did not parse: " + parsed.error().message();

    body = R"({"_id":"bench-pkg","name":"bench-pkg","description":"signature benchmark",)"
           R"("dist-tags":{"latest":"1.0.)" + std::to_string(kVersions - 1) + R"("},"versions":{)";
    // Filled alongside the versions and appended after them, because it is a sibling of "versions"
    // in the document.
    std::string time = R"("time":{"created":"2020-01-01T00:00:00.000Z")";
    for (int v = 0; v < kVersions; ++v) {
      std::string ver = "1.0." + std::to_string(v);
      std::string integrity = "sha512-" + Base64("content of bench-pkg " + ver + " padded to a realistic length....");
      std::string payload = "bench-pkg@" + ver + ":" + integrity;
      if (v > 0) body += ',';
      body += "\"" + ver + R"(":{"name":"bench-pkg","version":")" + ver +
              R"(","description":"a release","license":"MIT","dependencies":{"left":"^1.0.0","right":"~2.1.0"},)"
              R"("dist":{"shasum":"0123456789abcdef0123456789abcdef01234567","integrity":")" + integrity +
              R"(","tarball":"https://registry.npmjs.org/bench-pkg/-/bench-pkg-)" + ver +
              R"(.tgz","signatures":[{"keyid":"SHA256:bench","sig":")" + sign(payload) + "\"}]}}";
      time += ",\"" + ver + "\":\"2020-01-02T00:00:00.000Z\"";
    }
    body += "}," + time + "}}";
  }

  std::string sign(const std::string& payload) const { return npm::testing::SignBase64(pk.get(), payload); }
};

// Built on the first call and kept for the process, so the 5,000 signatures are made once. The
// benchmarks call this before their timing loops, which keeps the signing out of the measured
// time.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// One packument request through the handler; false when it was refused.
bool transform(const npm::NPMTransformer& h, const std::string& body) {
  fw::FirewallRequestContext ctx;
  ctx.Logger = harbell::log::Logger(std::make_shared<harbell::log::CaptureHandler>(harbell::log::Level::kError));
  ctx.Evaluation = fw::Evaluation::New(fw::allowAll(), "listing", "reg");
  ctx.JSONCodec = &harbell::sentrel::jsoncodec::Jsonmap();
  ctx.BaseURL = "http://127.0.0.1:8080/npm/";
  ctx.RemoteURL = "https://registry.npmjs.org/";
  ctx.RegistryName = "reg";
  fw::UpstreamResponse r;
  r.Request.path = "/bench-pkg";
  r.Headers.set("Content-Type", "application/json");
  std::string out = h.TransformManifest(body, r, ctx);
  benchmark::DoNotOptimize(out);
  return r.Status == 200;
}

// The fixture's keys, else the benchmark fails: a verifier without them
// would time no verification at all.
bool keysReady(benchmark::State& state) {
  return harbell::bench::require(state, fixture().keyError.empty(), fixture().keyError);
}

void BM_WithoutSignatures(benchmark::State& state) {
  const auto& f = fixture();
  npm::NPMTransformer h;
  // One untimed request first, so a refused document ends the benchmark before anything is
  // measured.
  if (!harbell::bench::require(state, transform(h, f.body), "the packument was refused")) return;
  for (auto _ : state) {
    if (!transform(h, f.body)) {
      harbell::bench::require(state, false, "the packument was refused");
      break;
    }
  }
}

void BM_SignaturesCold(benchmark::State& state) {
  const auto& f = fixture();
  if (!keysReady(state)) return;
  for (auto _ : state) {
    state.PauseTiming();
    // A new verifier for each iteration starts with an empty cache. It is built while the clock is
    // stopped, so its construction does not count.
    npm::NPMTransformer h(npm::NewSignatureVerifier(nullptr, f.keys));
    state.ResumeTiming();
    if (!transform(h, f.body)) {
      harbell::bench::require(state, false, "the signed packument was refused");
      break;
    }
  }
}

void BM_SignaturesWarm(benchmark::State& state) {
  const auto& f = fixture();
  if (!keysReady(state)) return;
  npm::NPMTransformer h(npm::NewSignatureVerifier(nullptr, f.keys));
  // This untimed request fills the verifier's cache; the loop reuses the same handler and so finds
  // the results there.
  if (!harbell::bench::require(state, transform(h, f.body), "the signed packument was refused")) return;
  for (auto _ : state) {
    if (!transform(h, f.body)) {
      harbell::bench::require(state, false, "the signed packument was refused");
      break;
    }
  }
}

// UseRealTime goes by the wall clock, so work done off the calling thread would count as well.
BENCHMARK(BM_WithoutSignatures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignaturesCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignaturesWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

HARBELL_BENCHMARK_MAIN();
