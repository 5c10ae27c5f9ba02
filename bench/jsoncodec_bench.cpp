// Manifest rewrite throughput: decode, edit and encode an npm packument of
// 5,000 versions (about 30 MB), the firewall's hot path. Side by side in one
// run: both of our codecs, a plain nlohmann round trip (its sorted and its
// ordered object), and jq doing the same edits on the same file. The edits:
// set a member in every tenth entry of "versions" and rewrite every
// dist.tarball link. Each variant runs in a child process of its own so that
// its peak resident memory can be read on its own (getrusage of the child).
//
//   jsoncodec_bench [--benchmark_repetitions=N]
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
#include <vector>

#include "sentrel/jsoncodec/jsoncodec.h"

namespace jc = harbell::sentrel::jsoncodec;

namespace {

constexpr const char* kFrom = "https://registry.npmjs.org/";
constexpr const char* kTo = "http://127.0.0.1:8080/npm/";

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
std::string make_packument(int versions) {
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
    time += ",\"" + ver + "\":\"2021-01-01T00:00:" + std::to_string(10 + v % 50) + ".000Z\"";
  }
  out += "}," + time + R"(,"modified":"2024-01-01T00:00:00.000Z"},"maintainers":[{"name":"publisher","email":"publisher@example.com"}],)";
  out += R"("readme":"# bench-pkg\n\nA package.","readmeFilename":"README.md","license":"MIT"})";
  return out;
}

// Every tenth version, by the patch number in its key.
bool flagged(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot != std::string_view::npos && std::atoi(std::string(key.substr(dot + 1)).c_str()) % 10 == 0;
}

std::string rewrite_link(std::string_view s) {
  std::string from = kFrom;
  if (s.substr(0, from.size()) != from) return std::string(s);
  return std::string(kTo) + std::string(s.substr(from.size()));
}

std::string run_jsoncodec(const jc::Codec& codec, std::string body) {
  auto obj = codec.DecodeOwned(std::move(body));
  if (!obj) {
    std::fprintf(stderr, "decode: %s\n", obj.error().message().c_str());
    std::exit(1);
  }
  jc::Object versions = obj->Get("versions")->as_object();
  versions.All([&](std::string_view key, const jc::Value& v) {
    jc::Object ver = v.as_object();
    if (flagged(key)) ver.Set("_firewall", "flagged");
    jc::Object dist = ver.Get("dist")->as_object();
    auto t = dist.Get("tarball");
    if (t && t->is_string()) dist.Set("tarball", rewrite_link(t->as_string()));
    return true;
  });
  auto out = codec.Encode(*obj);
  if (!out) {
    std::fprintf(stderr, "encode: %s\n", out.error().message().c_str());
    std::exit(1);
  }
  return std::move(*out);
}

template <class Json>
std::string run_nlohmann(std::string body) {
  Json j = Json::parse(body);
  body.clear();
  body.shrink_to_fit();
  for (auto& [k, ver] : j["versions"].items()) {
    if (flagged(k)) ver["_firewall"] = "flagged";
    auto& t = ver["dist"]["tarball"];
    if (t.is_string()) t = rewrite_link(t.template get_ref<const std::string&>());
  }
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

const char* kJqFilter =
    ".versions |= (to_entries | map("
    " .value.dist.tarball |= (if startswith(\"https://registry.npmjs.org/\")"
    " then \"http://127.0.0.1:8080/npm/\" + ltrimstr(\"https://registry.npmjs.org/\") else . end)"
    " | if ((.key | split(\".\") | .[2] | tonumber) % 10) == 0 then .value._firewall = \"flagged\" else . end)"
    " | from_entries)";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Child side: rounds of one variant in one process, as a daemon would run
// them; prints the median seconds of the warm rounds (all but the first) and
// of the first.
int child(const std::string& variant, const std::string& path, int rounds) {
  // Keep freed memory in the process, as a long-running daemon's allocator
  // does once warm: on virtual machines the first touch of fresh pages can
  // cost more than the rewrite itself. The first round shows the cold cost.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string file = read_file(path);
  std::vector<double> warm;
  double cold = 0;
  std::string out;
  for (int r = 0; r < rounds; ++r) {
    // The body as a handler holds it after reading the upstream response.
    std::string body;
    body.reserve(file.size() + 64);
    body.append(file);
    out.clear();
    out.shrink_to_fit();
    auto t0 = std::chrono::steady_clock::now();
    if (variant == "stdjson") {
      out = run_jsoncodec(jc::Stdjson(), std::move(body));
    } else if (variant == "jsonmap") {
      out = run_jsoncodec(jc::Jsonmap(), std::move(body));
    } else if (variant == "nlohmann") {
      out = run_nlohmann<nlohmann::json>(std::move(body));
    } else {
      out = run_nlohmann<nlohmann::ordered_json>(std::move(body));
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0) cold = secs;
    else warm.push_back(secs);
  }
  if (const char* dst = std::getenv("JSONCODEC_BENCH_OUT")) std::ofstream(std::string(dst) + "." + variant, std::ios::binary) << out;
  std::sort(warm.begin(), warm.end());
  std::printf("%.6f %.6f\n", warm.empty() ? cold : warm[warm.size() / 2], cold);
  return 0;
}

struct Sample {
  double secs = 0;
  double cold = 0;
  long peak_kb = 0;
};

// Runs argv as a child; its stdout's first number is the work time unless
// whole is set (then the wall time of the process counts).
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
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], std::atoi(argv[4]));
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
  }
  char dir[] = "/tmp/jsoncodec-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/packument.json";
  size_t size;
  {
    std::string doc = make_packument(5000);
    size = doc.size();
    std::ofstream(path, std::ios::binary) << doc;
  }
  // The resident size of a child that only reads the file: subtracted so
  // that the figure is what the rewrite itself adds.
  double mb = static_cast<double>(size) / 1e6;
  std::printf("packument: %.1f MB, 5000 versions, %d rounds per variant (medians)\n", mb, reps);
  std::printf("%-18s %10s %10s %12s %14s\n", "variant", "seconds", "MB/s", "peak RSS MB", "(peak-file)/body");
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len > 0) self.assign(exe, static_cast<size_t>(len));
  double base_secs = 0;
  std::string outs = std::string(dir) + "/out";
  setenv("JSONCODEC_BENCH_OUT", outs.c_str(), 1);  // before any thread: the bench has none
  std::string rounds = std::to_string(reps + 1);
  for (std::string name : {"stdjson", "jsonmap", "nlohmann", "nlohmann-ordered"}) {
    Sample s;
    if (!spawn({self, "--child", name, path, rounds}, false, s)) {
      std::printf("%-18s failed to run\n", name.c_str());
      continue;
    }
    double peak = static_cast<double>(s.peak_kb) / 1024.0;
    if (name == "stdjson") base_secs = s.secs;
    // The child keeps the file it read for its rounds: one body beyond what
    // a rewrite needs (the body received, the tree, the output).
    std::printf("%-18s %10.4f %10.1f %12.1f %14.2f   first round %.4f s", name.c_str(), s.secs, mb / s.secs, peak,
                (peak * 1.048576 - mb) / mb, s.cold);
    if (base_secs > 0 && name != "stdjson") std::printf(", stdjson %.1fx faster", s.secs / base_secs);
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
    std::printf("%-18s %10.4f %10.1f %12.1f %14.2f   stdjson %.1fx faster\n", "jq", t, mb / t, peak,
                peak * 1.048576 / mb, base_secs > 0 ? t / base_secs : 0.0);
  }
  auto same = [&](const std::string& a, const std::string& b) {
    std::string x = read_file(outs + "." + a), y = read_file(outs + "." + b);
    while (!y.empty() && y.back() == '\n') y.pop_back();
    return !x.empty() && x == y;
  };
  std::printf("outputs: stdjson %s nlohmann, jsonmap %s nlohmann-ordered, jsonmap %s jq\n",
              same("stdjson", "nlohmann") ? "==" : "!=", same("jsonmap", "nlohmann-ordered") ? "==" : "!=",
              same("jsonmap", "jq") ? "==" : "!=");
  std::printf("(seconds: median of warm rounds in one process; peak RSS of the child process, whose last column\n"
              " leaves out the copy of the file it keeps for its rounds; jq: whole process runs, peak / body)\n");
  std::string cmd = std::string("rm -rf ") + dir;
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
