// The npm packument rewrite of the firewall, end to end through the npm
// handler: a 5,000-version packument of about 30 MB in which every tenth
// version is denied by a rule (its decision recorded, never made latest) and
// one in a hundred was published yesterday under a three-day quarantine; the
// upstream latest is denied, so dist-tags.latest moves; every tarball link
// moves onto the firewall's base URL. Side by side in one run: the handler
// with both JSON codecs, the handler with 10,000 more glob rules of higher
// priority that match no version (what a large policy costs a rewrite), a naive decode-edit-encode with nlohmann doing the
// same edits (its sorted and its ordered object), jq rewriting the same
// links and latest, and simdjson's DOM parse with a compact writer walking its
// tree making the same edits (the limit of a rewrite that parses the whole
// document; it judges nothing and sets the latest the rules leave), and the
// whole-document rewrite through the codecs' trees (tree-*) that the handler
// did before it copied. Each variant runs in a child process of its own so that
// its peak resident memory can be read on its own (getrusage of the child);
// the variants take turns, repetition by repetition, and each one's time is
// reported as a ratio to handler-stdjson's of the same repetition. The
// outputs must be equal, else the run fails; so does a missing jq under
// CI=true.
//
//   npm_rewrite_bench [--benchmark_repetitions=N]
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/jsoncodec/writer.h"
#include "sentrel/npm/npm.h"
#include "sentrel/vers/version_order.h"

namespace fw = harbell::sentrel::firewall;
namespace jc = harbell::sentrel::jsoncodec;
namespace bench = harbell::bench;

namespace {

constexpr const char* kFrom = "https://registry.npmjs.org/";
constexpr const char* kBase = "http://127.0.0.1:8080/npm/";
// What a link becomes: the base URL's scheme and host, the link's own path.
constexpr const char* kTo = "http://127.0.0.1:8080/";
constexpr int kVersions = 5000;
constexpr int kDeniedFrom = 4500;  // 1.0.4500 and above: 10%

constexpr int kGlobs = 10000;

// The rule set: every version from 1.0.4500 on is denied. With globs, a
// second ruleset adds kGlobs glob rules that match no version of the
// package, some sharing its name's literal start.
fw::PolicyPtr policy(bool globs) {
  std::vector<std::string> rulesets = {R"(id: bench
rules:
  - id: deny-new
    priority: 5
    action: deny
    match:
      - type: npm
        name: bench-pkg
        version: vers:npm/>=1.0.4500
)"};
  if (globs) {
    std::string y = "id: globs\nrules:\n";
    for (int i = 0; i < kGlobs; ++i) {
      std::string n = std::to_string(i);
      std::string glob = i % 4 == 0 ? "bench-pkg-" + n + "*" : i % 4 == 1 ? "*-evil-" + n
                       : i % 4 == 2 ? "bench-*-tail-" + n : "*mal" + n + "x*";
      y += "  - id: g" + n + "\n    priority: 9\n    action: deny\n    match:\n      - type: npm\n        name: \"" +
           glob + "\"\n";
    }
    rulesets.push_back(std::move(y));
  }
  return fw::FixturePolicy(rulesets, 3);
}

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

// The whole-document rewrite the handler used before it copied: decode into
// the codec's tree, judge and edit it, encode it again.
std::string run_tree(const jc::Codec& codec, const fw::PolicyPtr& pol, std::string body) {
  fw::FirewallRequestContext ctx;
  ctx.Logger = harbell::log::Logger(std::make_shared<harbell::log::CaptureHandler>(harbell::log::Level::kError));
  ctx.Evaluation = fw::Evaluation::New(pol, "listing", "npmjs");
  ctx.JSONCodec = &codec;
  ctx.BaseURL = kBase;
  ctx.RegistryName = "npmjs";
  ctx.PackageType = "npm";
  auto doc = codec.DecodeOwned(std::move(body));
  if (!doc) std::exit(1);
  if (!harbell::sentrel::npm::NPMTransformManifest(*doc, ctx)) std::exit(1);
  auto out = codec.Encode(*doc);
  if (!out) std::exit(1);
  return std::move(*out);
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

// What the rules leave as dist-tags.latest: the newest version below the
// denied ones.
constexpr const char* kChosenLatest = "1.0.4499";

// The limit of a tree rewrite: simdjson's DOM parse, then a compact walk of
// the tree that makes the same edits while writing (strings through the
// firewall's writer, integers as simdjson read them; the packument has no
// other numbers).
void write_simdjson(std::string& out, simdjson::dom::element e, int level, std::string_view path) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (auto field : obj) {
        if (!first) out.push_back(',');
        first = false;
        jc::AppendString(out, field.key);
        out.push_back(':');
        // path: "v" inside versions, "d" inside a version's dist, "t" inside dist-tags.
        std::string_view next = level == 0 && field.key == "versions"   ? "v"
                                : level == 0 && field.key == "dist-tags" ? "t"
                                : level == 1 && path == "v"              ? "e"
                                : level == 2 && path == "e" && field.key == "dist" ? "d"
                                                                                   : "";
        if (level == 3 && path == "d" && field.key == "tarball" && field.value.is_string()) {
          jc::AppendString(out, rewrite_link(field.value.get_string().value_unsafe()));
        } else if (level == 1 && path == "t" && field.key == "latest") {
          jc::AppendString(out, kChosenLatest);
        } else {
          write_simdjson(out, field.value, level + 1, next);
        }
      }
      out.push_back('}');
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (auto item : arr) {
        if (!first) out.push_back(',');
        first = false;
        write_simdjson(out, item, level + 1, "");
      }
      out.push_back(']');
      return;
    }
    case simdjson::dom::element_type::STRING: jc::AppendString(out, e.get_string().value_unsafe()); return;
    case simdjson::dom::element_type::INT64: out += std::to_string(e.get_int64().value_unsafe()); return;
    case simdjson::dom::element_type::UINT64: out += std::to_string(e.get_uint64().value_unsafe()); return;
    case simdjson::dom::element_type::DOUBLE: jc::AppendNumber(out, e.get_double().value_unsafe()); return;
    case simdjson::dom::element_type::BOOL: out += e.get_bool().value_unsafe() ? "true" : "false"; return;
    case simdjson::dom::element_type::NULL_VALUE: out += "null"; return;
  }
}

std::string run_simdjson(simdjson::dom::parser& parser, std::string body) {
  simdjson::dom::element root;
  // The body keeps the padding a handler's buffer would be given.
  if (auto err = parser.parse(body.data(), body.size(), false).get(root)) {
    std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(err));
    std::exit(1);
  }
  std::string out;
  out.reserve(body.size() + body.size() / 16);
  write_simdjson(out, root, 0, "");
  return out;
}

const char* kJqFilter =
    "(.versions[].dist.tarball |= (if startswith(\"https://registry.npmjs.org/\")"
    " then \"http://127.0.0.1:8080/\" + ltrimstr(\"https://registry.npmjs.org/\") else . end))"
    " | .[\"dist-tags\"].latest = \"1.0.4499\"";

// The file in one buffer of its size: a stream that grows its buffer would
// hold twice the file for a moment and so set the child's peak itself.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string s(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return s;
}

// The CPU time of the calling thread: on a machine shared with other work a
// round's wall time says as much of the others as of the rewrite.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return 0;
}

// Child side: rounds of one variant in one process, as a daemon would run
// them; prints the median seconds of the warm rounds (all but the first) and
// of the first, and leaves the median CPU seconds of the warm rounds beside
// its output.
int child(const std::string& variant, const std::string& path, int rounds, const std::string& cutoff) {
  // Keep freed memory in the process, as a long-running daemon's allocator
  // does once warm; the first round shows the cold cost.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string file = readWhole(path);
  const std::string globsSuffix = "+10k-globs";
  bool globs = variant.size() > globsSuffix.size() && variant.ends_with(globsSuffix);
  std::string codec = globs ? variant.substr(0, variant.size() - globsSuffix.size()) : variant;
  auto pol = policy(globs);
  simdjson::dom::parser parser;
  std::vector<double> warm, warmCPU;
  double cold = 0;
  std::string out;
  // What the first round adds to the process at its peak: the body it is
  // given, what the rewrite holds beside it and the answer. Later rounds
  // run on memory the allocator kept, which says more of its habits than of
  // the rewrite.
  long before = 0, peakFirst = 0;
  for (int r = 0; r < rounds; ++r) {
    // The last answer is gone before the next body arrives, as a daemon
    // has sent it by then: held, it would be a second document beside the
    // rewrite's own.
    out.clear();
    out.shrink_to_fit();
    if (r == 0) {
      // What building the policy freed goes back to the system first: left
      // resident, it would be counted in the baseline and the first round
      // would take part of the memory it adds from it unseen.
      malloc_trim(0);
      before = statusKB("VmRSS");
    }
    std::string body;
    body.reserve(file.size() + simdjson::SIMDJSON_PADDING);
    body.append(file);
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCPU();
    if (codec == "handler-stdjson") {
      out = run_handler(jc::Stdjson(), pol, std::move(body));
    } else if (codec == "handler-jsonmap") {
      out = run_handler(jc::Jsonmap(), pol, std::move(body));
    } else if (codec == "tree-stdjson") {
      out = run_tree(jc::Stdjson(), pol, std::move(body));
    } else if (codec == "tree-jsonmap") {
      out = run_tree(jc::Jsonmap(), pol, std::move(body));
    } else if (codec == "simdjson") {
      out = run_simdjson(parser, std::move(body));
    } else if (codec == "nlohmann") {
      out = run_nlohmann<nlohmann::json>(std::move(body), cutoff);
    } else {
      out = run_nlohmann<nlohmann::ordered_json>(std::move(body), cutoff);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = threadCPU() - c0;
    if (r == 0) {
      cold = secs;
      peakFirst = statusKB("VmHWM");
    } else {
      warm.push_back(secs);
      warmCPU.push_back(cpu);
    }
  }
  if (const char* dst = std::getenv("NPM_BENCH_OUT")) {
    std::ofstream(std::string(dst) + "." + variant, std::ios::binary) << out;
    std::ofstream(std::string(dst) + "." + variant + ".mem") << (peakFirst - before);
    std::ofstream(std::string(dst) + "." + variant + ".base") << before;
    std::sort(warmCPU.begin(), warmCPU.end());
    std::ofstream(std::string(dst) + "." + variant + ".cpu") << (warmCPU.empty() ? cold : warmCPU[warmCPU.size() / 2]);
  }
  std::sort(warm.begin(), warm.end());
  std::printf("%.6f %.6f\n", warm.empty() ? cold : warm[warm.size() / 2], cold);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
  }
  if (!bench::onPath("jq")) return bench::peerMissing("jq", "no jq on PATH");
  char dir[] = "/tmp/npm-rewrite-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/packument.json";
  auto now = std::chrono::system_clock::now();
  std::string recent = fw::formatDecisionTime(now - std::chrono::hours(24));
  std::string cutoff = fw::formatDecisionTime(now - std::chrono::hours(72));
  size_t size;
  {
    std::string doc = bench::makePackument(kVersions, kFrom, recent);
    size = doc.size();
    std::ofstream(path, std::ios::binary) << doc;
  }
  double mb = static_cast<double>(size) / 1e6;
  std::printf("packument: %.1f MB, %d versions (10%% denied, 1%% quarantined), %d interleaved repetitions of every variant\n",
              mb, kVersions, reps);
  std::string self = bench::selfExe();
  std::string outs = std::string(dir) + "/out";
  setenv("NPM_BENCH_OUT", outs.c_str(), 1);
  const std::vector<std::string> names = {"handler-stdjson", "handler-stdjson+10k-globs", "handler-jsonmap",
                                          "tree-stdjson", "tree-jsonmap", "simdjson", "nlohmann", "nlohmann-ordered",
                                          "jq"};
  struct Figures {
    std::vector<double> secs, cold, peak, ratio;  // ratio: to handler-stdjson's of the same repetition
    std::vector<double> toOrdered;                // to handler-jsonmap's, the handler with the same key order
    std::vector<double> added;                    // MB the first round added at its peak
    std::vector<double> base;                     // MB the child held before its first round
    std::vector<double> cpu, cpuRatio;            // warm CPU seconds, and to handler-stdjson's
  };
  std::map<std::string, Figures> fig;
  int rc = 0;
  // One child per variant and repetition, in turn, so that a machine whose
  // speed drifts during the run shifts every variant alike.
  for (int r = 0; r < reps && rc == 0; ++r) {
    std::map<std::string, double> secs, cpu;
    for (const auto& name : names) {
      bench::Sample s;
      bool ran = name == "jq" ? bench::spawnTimed({"jq", "-c", kJqFilter, path}, true, s, (outs + ".jq").c_str())
                              : bench::spawnTimed({self, "--child", name, path, "5", cutoff}, false, s);
      if (!ran) {
        std::fprintf(stderr, "%s failed to run\n", name.c_str());
        rc = 1;
        break;
      }
      secs[name] = s.secs;
      Figures& f = fig[name];
      f.secs.push_back(s.secs);
      f.cold.push_back(s.cold);
      f.peak.push_back(static_cast<double>(s.peak_kb) / 1024.0);
      if (name != "jq") {
        f.added.push_back(std::atof(bench::readFile(outs + "." + name + ".mem").c_str()) / 1024.0);
        f.base.push_back(std::atof(bench::readFile(outs + "." + name + ".base").c_str()) / 1024.0);
        cpu[name] = std::atof(bench::readFile(outs + "." + name + ".cpu").c_str());
        f.cpu.push_back(cpu[name]);
      }
    }
    if (rc != 0) break;
    for (const auto& name : names) {
      fig[name].ratio.push_back(secs[name] / secs["handler-stdjson"]);
      fig[name].toOrdered.push_back(secs[name] / secs["handler-jsonmap"]);
      if (name != "jq") fig[name].cpuRatio.push_back(cpu[name] / cpu["handler-stdjson"]);
    }
  }
  if (rc == 0) {
    std::printf("%-26s %8s %8s %8s %10s %11s %-20s %s\n", "variant", "ms", "MB/s", "peak MB", "peak/body",
                "added/body", "/ handler-stdjson", "/ handler-jsonmap (time ratios of each repetition, min/median/max)");
    for (const auto& name : names) {
      const Figures& f = fig[name];
      double secs = bench::median(f.secs), peak = bench::median(f.peak);
      // What a child held before its first round is not the rewrite's: the
      // file it reads its bodies from, its code and the shared libraries it
      // maps (some 10 MB resident whatever the body, most of it shared with
      // every process using them) and the policy (the 10,000 globs are
      // several MB). Left in, it would be counted as if it grew with the
      // body. jq is timed and measured as a whole process.
      double extra = name == "jq" ? peak * 1.048576 / mb
                                  : (bench::median(f.peak) - bench::median(f.base)) * 1.048576 / mb;
      bench::Spread sp = bench::spread(f.ratio), so = bench::spread(f.toOrdered);
      std::string added = name == "jq" ? "-" : fmt::format("{:.2f}", bench::median(f.added) * 1.048576 / mb);
      std::printf("%-26s %8.1f %8.1f %8.1f %10.2f %11s %-20s %.2f/%.2f/%.2f", name.c_str(), secs * 1e3, mb / secs, peak,
                  extra, added.c_str(), fmt::format("{:.2f}/{:.2f}/{:.2f}", sp.min, sp.median, sp.max).c_str(), so.min,
                  so.median, so.max);
      if (name != "jq") {
        bench::Spread sc = bench::spread(f.cpuRatio);
        std::printf("   first round %.1f ms; CPU %.1f ms (%.1f MB/s), / handler-stdjson %.2f/%.2f/%.2f",
                    bench::median(f.cold) * 1e3, bench::median(f.cpu) * 1e3, mb / bench::median(f.cpu), sc.min,
                    sc.median, sc.max);
      }
      std::printf("\n");
    }
    auto same = [&](const std::string& a, const std::string& b) {
      std::string x = bench::readFile(outs + "." + a), y = bench::readFile(outs + "." + b);
      while (!y.empty() && y.back() == '\n') y.pop_back();
      bool equal = !x.empty() && x == y;
      if (!equal) rc = 1;
      return equal ? "==" : "!=";
    };
    std::printf("outputs: handler-stdjson %s nlohmann, handler-stdjson+10k-globs %s nlohmann, handler-jsonmap %s "
                "nlohmann-ordered, handler-jsonmap %s jq, handler-jsonmap %s simdjson, handler-stdjson %s tree-stdjson, "
                "handler-jsonmap %s tree-jsonmap\n",
                same("handler-stdjson", "nlohmann"), same("handler-stdjson+10k-globs", "nlohmann"),
                same("handler-jsonmap", "nlohmann-ordered"), same("handler-jsonmap", "jq"),
                same("handler-jsonmap", "simdjson"), same("handler-stdjson", "tree-stdjson"),
                same("handler-jsonmap", "tree-jsonmap"));
    if (rc != 0) std::fprintf(stderr, "the variants' outputs differ: the figures compare different work\n");
    std::printf("(ms: median over the repetitions of a child's median warm round, CPU the same in CPU time of\n"
                " its thread; peak: RSS of the child process,\n"
                " whose peak/body leaves out what the child held before its first round (the file it keeps for its\n"
                " rounds, its code and libraries, the policy); added/body: the same of the first round alone;\n"
                " jq: whole process runs)\n");
  }
  // NPM_BENCH_KEEP leaves the packument and the outputs for a profiler:
  //   npm_rewrite_bench --child handler-stdjson <dir>/packument.json <rounds> <cutoff>
  if (std::getenv("NPM_BENCH_KEEP") != nullptr) {
    std::printf("kept %s (cutoff %s)\n", dir, cutoff.c_str());
    return rc;
  }
  std::string cmd = std::string("rm -rf ") + dir;
  if (std::system(cmd.c_str()) != 0) rc = 1;
  return rc;
}
