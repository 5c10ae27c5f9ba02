// The npm packument rewrite of the firewall, end to end through the npm
// handler: a 5,000-version packument of about 30 MB in which every tenth
// version is denied by a rule (its decision recorded, never made latest) and
// one in a hundred was published yesterday under a three-day quarantine; the
// upstream latest is denied, so dist-tags.latest moves; every tarball link
// moves onto the firewall's base URL. Side by side in one run: the handler
// with both JSON codecs, a naive decode-edit-encode with nlohmann doing the
// same edits (its sorted and its ordered object), and jq rewriting the same
// links and latest. Each variant runs in a child process of its own so that
// its peak resident memory can be read on its own (getrusage of the child).
//
//   npm_rewrite_bench [--benchmark_repetitions=N]
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/npm/npm.h"
#include "sentrel/vers/version_order.h"

namespace fw = harbell::sentrel::firewall;
namespace jc = harbell::sentrel::jsoncodec;

namespace {

constexpr const char* kFrom = "https://registry.npmjs.org/";
constexpr const char* kBase = "http://127.0.0.1:8080/npm/";
// What a link becomes: the base URL's scheme and host, the link's own path.
constexpr const char* kTo = "http://127.0.0.1:8080/";
constexpr int kVersions = 5000;
constexpr int kDeniedFrom = 4500;  // 1.0.4500 and above: 10%

bool young(int v) { return v % 100 == 37; }

std::string hex(std::mt19937_64& rng, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(d[rng() & 15]);
  return s;
}

std::string b64(std::mt19937_64& rng, int n) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(d[rng() % 64]);
  return s;
}

// A packument shaped like the registry's: top-level fields, "versions" with
// one object per version, "time" with one entry per version.
std::string make_packument(int versions, const std::string& recent) {
  std::mt19937_64 rng(42);
  std::string out = R"({"_id":"bench-pkg","_rev":"1234-)" + hex(rng, 32) +
                    R"(","name":"bench-pkg","description":"A package for measuring manifest rewrites",)"
                    R"("dist-tags":{"latest":"1.0.)" + std::to_string(versions - 1) + R"("},"versions":{)";
  std::string time = R"("time":{"created":"2020-01-01T00:00:00.000Z")";
  for (int v = 0; v < versions; ++v) {
    std::string ver = "1.0." + std::to_string(v);
    if (v > 0) out += ',';
    out += "\"" + ver + "\":{\"name\":\"bench-pkg\",\"version\":\"" + ver + "\",";
    out += "\"description\":\"A package for measuring manifest rewrites, release " + ver +
           (v % 50 == 0 ? " \\u00e9t\\u00e9 \\\"quoted\\\"\\nnext line" : " with a plain description text") + "\",";
    out += R"("main":"index.js","scripts":{"test":"node test/run.js","build":"tsc -p .","lint":"eslint src"},)";
    out += R"("repository":{"type":"git","url":"git+https://github.com/example/bench-pkg.git"},)";
    out += R"("keywords":["bench","manifest","json","rewrite","firewall"],)";
    out += R"("author":{"name":"Example Author","email":"author@example.com"},"license":"MIT",)";
    out += "\"dependencies\":{";
    for (int d = 0; d < 75; ++d) {
      if (d > 0) out += ',';
      out += "\"dependency-number-" + std::to_string(d) + "\":\"^" + std::to_string(d % 7) + "." +
             std::to_string(v % 13) + "." + std::to_string(d) + "\"";
    }
    out += "},\"devDependencies\":{";
    for (int d = 0; d < 45; ++d) {
      if (d > 0) out += ',';
      out += "\"dev-dependency-" + std::to_string(d) + "\":\"~" + std::to_string(d) + ".0.0\"";
    }
    out += R"(},"engines":{"node":">=14"},"gitHead":")" + hex(rng, 40) + R"(",)";
    out += "\"_id\":\"bench-pkg@" + ver + R"(","_nodeVersion":"18.12.0","_npmVersion":"9.1.0",)";
    out += R"("dist":{"integrity":"sha512-)" + b64(rng, 86) + R"(==","shasum":")" + hex(rng, 40) + "\",";
    out += "\"tarball\":\"" + std::string(kFrom) + "bench-pkg/-/bench-pkg-" + ver + ".tgz\",";
    out += "\"fileCount\":" + std::to_string(20 + v % 30) + ",\"unpackedSize\":" + std::to_string(100000 + v * 37) + ",";
    out += R"("signatures":[{"keyid":"SHA256:jl3bwswu80PjjokCgh0o2w5c2U4LhQAE57gj9cz1kzA","sig":"MEUCI)" +
           b64(rng, 90) + R"("}]},)";
    out += R"("_npmUser":{"name":"publisher","email":"publisher@example.com"},"directories":{},)";
    out += R"("maintainers":[{"name":"publisher","email":"publisher@example.com"},{"name":"second","email":"second@example.com"}],)";
    out += R"("_npmOperationalInternal":{"host":"s3://npm-registry-packages","tmp":"tmp/bench-pkg_)" + ver + "_" +
           std::to_string(1600000000000LL + v) + R"(_0.)" + std::to_string(rng() % 1000000) + R"("},)";
    out += R"("_hasShrinkwrap":false})";
    time += ",\"" + ver + "\":\"" + (young(v) ? recent : "2021-01-01T00:00:" + std::to_string(10 + v % 50) + ".000Z") + "\"";
  }
  out += "}," + time + R"(,"modified":"2024-01-01T00:00:00.000Z"},"maintainers":[{"name":"publisher","email":"publisher@example.com"}],)";
  out += R"("readme":"# bench-pkg\n\nA package.","readmeFilename":"README.md","license":"MIT"})";
  return out;
}


// The rule set: every version from 1.0.4500 on is denied.
fw::PolicyPtr policy() { return fw::FixturePolicy({R"(id: bench
rules:
  - id: deny-new
    priority: 5
    action: deny
    match:
      - type: npm
        name: bench-pkg
        version: vers:npm/>=1.0.4500
)"}, 3); }

std::string run_handler(const jc::Codec& codec, const fw::PolicyPtr& pol, std::string body) {
  static const auto handler = harbell::sentrel::npm::Transformer();
  fw::FirewallRequestContext ctx;
  ctx.Logger = harbell::log::Logger(std::make_shared<harbell::log::CaptureHandler>(harbell::log::Level::kError));
  ctx.Evaluation = fw::Evaluation::New(pol, "listing", "npmjs");
  ctx.JSONCodec = &codec;
  ctx.BaseURL = kBase;
  ctx.RegistryName = "npmjs";
  ctx.PackageType = "npm";
  fw::UpstreamResponse r;
  r.Request.path = "/bench-pkg";
  r.Headers.set("Content-Type", "application/json");
  std::string out = handler->TransformManifest(std::move(body), r, ctx);
  if (r.Status != 200) {
    std::fprintf(stderr, "handler answered %d: %s\n", r.Status, out.substr(0, 200).c_str());
    std::exit(1);
  }
  size_t decisions = ctx.Evaluation.Decisions().size();
  if (decisions != (kVersions - kDeniedFrom) + kDeniedFrom / 100) {
    std::fprintf(stderr, "unexpected decision count %zu\n", decisions);
    std::exit(1);
  }
  return out;
}

std::string rewrite_link(std::string_view s) {
  std::string from = kFrom;
  if (s.substr(0, from.size()) != from) return std::string(s);
  return std::string(kTo) + std::string(s.substr(from.size()));
}

// The same edits the naive way: the whole document as a tree, a set of
// denied versions standing in for the rule engine, the publish time compared
// as text.
template <class Json>
std::string run_nlohmann(std::string body, const std::string& cutoff) {
  Json j = Json::parse(body);
  body.clear();
  body.shrink_to_fit();
  std::unordered_set<std::string> denied;
  for (int v = kDeniedFrom; v < kVersions; ++v) denied.insert("1.0." + std::to_string(v));
  std::string upstream = j["dist-tags"]["latest"].template get<std::string>();
  std::string best;
  auto& times = j["time"];
  for (auto& [k, ver] : j["versions"].items()) {
    if (!denied.count(k)) {
      auto t = times.find(k);
      bool held = t != times.end() && t->is_string() && t->template get_ref<const std::string&>() > cutoff;
      if (!held && harbell::sentrel::vers::compare_generic(k, upstream) <= 0 &&
          (best.empty() || harbell::sentrel::vers::compare_generic(best, k) < 0)) {
        best = k;
      }
    }
    auto& t = ver["dist"]["tarball"];
    if (t.is_string()) t = rewrite_link(t.template get_ref<const std::string&>());
  }
  if (best != upstream) j["dist-tags"]["latest"] = best;
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

const char* kJqFilter =
    "(.versions[].dist.tarball |= (if startswith(\"https://registry.npmjs.org/\")"
    " then \"http://127.0.0.1:8080/\" + ltrimstr(\"https://registry.npmjs.org/\") else . end))"
    " | .[\"dist-tags\"].latest = \"1.0.4499\"";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Child side: rounds of one variant in one process, as a daemon would run
// them; prints the median seconds of the warm rounds (all but the first) and
// of the first.
int child(const std::string& variant, const std::string& path, int rounds, const std::string& cutoff) {
  // Keep freed memory in the process, as a long-running daemon's allocator
  // does once warm; the first round shows the cold cost.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string file = read_file(path);
  auto pol = policy();
  std::vector<double> warm;
  double cold = 0;
  std::string out;
  for (int r = 0; r < rounds; ++r) {
    std::string body;
    body.reserve(file.size() + 64);
    body.append(file);
    out.clear();
    out.shrink_to_fit();
    auto t0 = std::chrono::steady_clock::now();
    if (variant == "handler-stdjson") {
      out = run_handler(jc::Stdjson(), pol, std::move(body));
    } else if (variant == "handler-jsonmap") {
      out = run_handler(jc::Jsonmap(), pol, std::move(body));
    } else if (variant == "nlohmann") {
      out = run_nlohmann<nlohmann::json>(std::move(body), cutoff);
    } else {
      out = run_nlohmann<nlohmann::ordered_json>(std::move(body), cutoff);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0) cold = secs;
    else warm.push_back(secs);
  }
  if (const char* dst = std::getenv("NPM_BENCH_OUT")) std::ofstream(std::string(dst) + "." + variant, std::ios::binary) << out;
  std::sort(warm.begin(), warm.end());
  std::printf("%.6f %.6f\n", warm.empty() ? cold : warm[warm.size() / 2], cold);
  return 0;
}

struct Sample {
  double secs = 0;
  double cold = 0;
  long peak_kb = 0;
};

bool spawn(std::vector<std::string> args, bool whole, Sample& s, const char* out_path = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(whole ? open(out_path != nullptr ? out_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644) : pipefd[1], 1);
    close(pipefd[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  s.peak_kb = ru.ru_maxrss;
  s.secs = whole ? wall : std::atof(got.c_str());
  s.cold = whole ? wall : std::atof(got.c_str() + std::min(got.size(), got.find(' ') + 1));
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
  }
  char dir[] = "/tmp/npm-rewrite-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/packument.json";
  auto now = std::chrono::system_clock::now();
  std::string recent = fw::formatDecisionTime(now - std::chrono::hours(24));
  std::string cutoff = fw::formatDecisionTime(now - std::chrono::hours(72));
  size_t size;
  {
    std::string doc = make_packument(kVersions, recent);
    size = doc.size();
    std::ofstream(path, std::ios::binary) << doc;
  }
  double mb = static_cast<double>(size) / 1e6;
  std::printf("packument: %.1f MB, %d versions (10%% denied, 1%% quarantined), %d rounds per variant (medians)\n", mb,
              kVersions, reps);
  std::printf("%-18s %10s %10s %12s %14s\n", "variant", "ms", "MB/s", "peak RSS MB", "(peak-file)/body");
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) self.assign(exe, static_cast<size_t>(len));
  double base_secs = 0;
  std::string outs = std::string(dir) + "/out";
  setenv("NPM_BENCH_OUT", outs.c_str(), 1);
  std::string rounds = std::to_string(reps + 1);
  for (std::string name : {"handler-stdjson", "handler-jsonmap", "nlohmann", "nlohmann-ordered"}) {
    Sample s;
    if (!spawn({self, "--child", name, path, rounds, cutoff}, false, s)) {
      std::printf("%-18s failed to run\n", name.c_str());
      continue;
    }
    double peak = static_cast<double>(s.peak_kb) / 1024.0;
    if (name == "handler-stdjson") base_secs = s.secs;
    // The child keeps the file it read for its rounds: one body beyond what
    // a rewrite needs (the body received, the tree, the output).
    std::printf("%-18s %10.1f %10.1f %12.1f %14.2f   first round %.1f ms", name.c_str(), s.secs * 1e3, mb / s.secs,
                peak, (peak * 1.048576 - mb) / mb, s.cold * 1e3);
    if (base_secs > 0 && name != "handler-stdjson") std::printf(", handler-stdjson %.1fx faster", s.secs / base_secs);
    std::printf("\n");
  }
  std::vector<double> jq_secs, jq_peaks;
  std::string jq_out = outs + ".jq";
  for (int r = 0; r < reps; ++r) {
    Sample s;
    if (!spawn({"jq", "-c", kJqFilter, path}, true, s, jq_out.c_str())) break;
    jq_secs.push_back(s.secs);
    jq_peaks.push_back(static_cast<double>(s.peak_kb) / 1024.0);
  }
  if (jq_secs.empty()) {
    std::printf("%-18s failed to run\n", "jq");
  } else {
    double t = median(jq_secs), peak = median(jq_peaks);
    std::printf("%-18s %10.1f %10.1f %12.1f %14.2f   handler-stdjson %.1fx faster\n", "jq", t * 1e3, mb / t, peak,
                peak * 1.048576 / mb, base_secs > 0 ? t / base_secs : 0.0);
  }
  auto same = [&](const std::string& a, const std::string& b) {
    std::string x = read_file(outs + "." + a), y = read_file(outs + "." + b);
    while (!y.empty() && y.back() == '\n') y.pop_back();
    return !x.empty() && x == y;
  };
  std::printf("outputs: handler-stdjson %s nlohmann, handler-jsonmap %s nlohmann-ordered, handler-jsonmap %s jq\n",
              same("handler-stdjson", "nlohmann") ? "==" : "!=",
              same("handler-jsonmap", "nlohmann-ordered") ? "==" : "!=", same("handler-jsonmap", "jq") ? "==" : "!=");
  std::printf("(ms: median of warm rounds in one process; peak RSS of the child process, whose last column\n"
              " leaves out the copy of the file it keeps for its rounds; jq: whole process runs, peak / body)\n");
  // NPM_BENCH_KEEP leaves the packument and the outputs for a profiler:
  //   npm_rewrite_bench --child handler-stdjson <dir>/packument.json <rounds> <cutoff>
  if (std::getenv("NPM_BENCH_KEEP") != nullptr) {
    std::printf("kept %s (cutoff %s)\n", dir, cutoff.c_str());
    return 0;
  }
  std::string cmd = std::string("rm -rf ") + dir;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
