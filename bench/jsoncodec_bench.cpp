// Manifest rewrite throughput: decode, edit and encode an npm packument of
// 5,000 versions (about 30 MB), the firewall's hot path. Side by side in one
// run: both of our codecs, simdjson's DOM parse with a compact writer walking
// its tree (the limit of a rewrite that parses the whole document), a plain
// nlohmann round trip (its sorted and its ordered object), and jq doing the
// same edits on the same file. The edits:
// set a member in every tenth entry of "versions" and rewrite every
// dist.tarball link. Each variant runs in a child process of its own so that
// its peak resident memory can be read on its own (getrusage of the child);
// the variants take turns, repetition by repetition, and each one's time is
// reported as a ratio to stdjson's of the same repetition. The outputs must
// be equal (jq's, simdjson's, stdjson's and nlohmann's alike), else the run
// fails; so does a missing jq under CI=true.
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
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <simdjson.h>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/jsoncodec/writer.h"

namespace jc = harbell::sentrel::jsoncodec;
namespace bench = harbell::bench;

namespace {

constexpr const char* kFrom = "https://registry.npmjs.org/";
constexpr const char* kTo = "http://127.0.0.1:8080/npm/";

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

// The limit of a tree rewrite: simdjson's DOM parse, then a compact walk of
// the tree that makes the same edits while writing (strings through the
// firewall's writer, integers as simdjson read them; the packument has no
// other numbers).
void write_simdjson(std::string& out, simdjson::dom::element e, int level, bool versions_member,
                    std::string_view key) {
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
        bool is_versions = level == 0 && field.key == "versions";
        if (level == 3 && versions_member && field.key == "tarball" && field.value.is_string()) {
          jc::AppendString(out, rewrite_link(field.value.get_string().value_unsafe()));
          continue;
        }
        write_simdjson(out, field.value, level + 1, is_versions || (versions_member && level > 0),
                       level == 1 ? std::string_view(field.key) : key);
      }
      if (level == 2 && versions_member && flagged(key)) out += first ? "\"_firewall\":\"flagged\"" : ",\"_firewall\":\"flagged\"";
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
        write_simdjson(out, item, level + 1, false, key);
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
  write_simdjson(out, root, 0, false, "");
  return out;
}

const char* kJqFilter =
    ".versions |= (to_entries | map("
    " .value.dist.tarball |= (if startswith(\"https://registry.npmjs.org/\")"
    " then \"http://127.0.0.1:8080/npm/\" + ltrimstr(\"https://registry.npmjs.org/\") else . end)"
    " | if ((.key | split(\".\") | .[2] | tonumber) % 10) == 0 then .value._firewall = \"flagged\" else . end)"
    " | from_entries)";

// Child side: rounds of one variant in one process, as a daemon would run
// them; prints the median seconds of the warm rounds (all but the first) and
// of the first.
int child(const std::string& variant, const std::string& path, int rounds) {
  // Keep freed memory in the process, as a long-running daemon's allocator
  // does once warm: on virtual machines the first touch of fresh pages can
  // cost more than the rewrite itself. The first round shows the cold cost.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  std::string file = bench::readFile(path);
  std::vector<double> warm;
  double cold = 0;
  std::string out;
  simdjson::dom::parser parser;
  for (int r = 0; r < rounds; ++r) {
    // The body as a handler holds it after reading the upstream response.
    std::string body;
    body.reserve(file.size() + simdjson::SIMDJSON_PADDING);
    body.append(file);
    out.clear();
    out.shrink_to_fit();
    auto t0 = std::chrono::steady_clock::now();
    if (variant == "stdjson") {
      out = run_jsoncodec(jc::Stdjson(), std::move(body));
    } else if (variant == "jsonmap") {
      out = run_jsoncodec(jc::Jsonmap(), std::move(body));
    } else if (variant == "simdjson") {
      out = run_simdjson(parser, std::move(body));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], std::atoi(argv[4]));
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
  }
  if (!bench::onPath("jq")) return bench::peerMissing("jq", "no jq on PATH");
  char dir[] = "/tmp/jsoncodec-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/packument.json";
  size_t size;
  {
    std::string doc = bench::makePackument(5000, kFrom);
    size = doc.size();
    std::ofstream(path, std::ios::binary) << doc;
  }
  double mb = static_cast<double>(size) / 1e6;
  std::printf("packument: %.1f MB, 5000 versions, %d interleaved repetitions of every variant\n", mb, reps);
  std::string self = bench::selfExe();
  std::string outs = std::string(dir) + "/out";
  setenv("JSONCODEC_BENCH_OUT", outs.c_str(), 1);  // before any thread: the bench has none
  const std::vector<std::string> names = {"stdjson", "jsonmap", "simdjson", "nlohmann", "nlohmann-ordered", "jq"};
  struct Figures {
    std::vector<double> secs, cold, peak, ratio;  // ratio: to stdjson of the same repetition
  };
  std::map<std::string, Figures> fig;
  int rc = 0;
  // One child per variant and repetition, in turn, so that a machine whose
  // speed drifts during the run shifts every variant alike.
  for (int r = 0; r < reps && rc == 0; ++r) {
    double base = 0;
    for (const auto& name : names) {
      bench::Sample s;
      bool ran = name == "jq" ? bench::spawnTimed({"jq", "-c", kJqFilter, path}, true, s, (outs + ".jq").c_str())
                              : bench::spawnTimed({self, "--child", name, path, "3"}, false, s);
      if (!ran) {
        std::fprintf(stderr, "%s failed to run\n", name.c_str());
        rc = 1;
        break;
      }
      if (name == "stdjson") base = s.secs;
      Figures& f = fig[name];
      f.secs.push_back(s.secs);
      f.cold.push_back(s.cold);
      f.peak.push_back(static_cast<double>(s.peak_kb) / 1024.0);
      f.ratio.push_back(s.secs / base);
    }
  }
  if (rc == 0) {
    std::printf("%-18s %10s %10s %12s %14s %s\n", "variant", "seconds", "MB/s", "peak RSS MB", "(peak-file)/body",
                "time / stdjson's (min/median/max)");
    for (const auto& name : names) {
      const Figures& f = fig[name];
      double secs = bench::median(f.secs), peak = bench::median(f.peak);
      // A child keeps the file it read for its rounds: one body beyond what
      // a rewrite needs (the body received, the tree, the output). jq is
      // timed and measured as a whole process.
      double extra = name == "jq" ? peak * 1.048576 / mb : (peak * 1.048576 - mb) / mb;
      bench::Spread sp = bench::spread(f.ratio);
      std::printf("%-18s %10.4f %10.1f %12.1f %14.2f %.2f/%.2f/%.2f", name.c_str(), secs, mb / secs, peak, extra, sp.min,
                  sp.median, sp.max);
      if (name != "jq") std::printf("   first round %.4f s", bench::median(f.cold));
      std::printf("\n");
    }
    auto same = [&](const std::string& a, const std::string& b) {
      std::string x = bench::readFile(outs + "." + a), y = bench::readFile(outs + "." + b);
      while (!y.empty() && y.back() == '\n') y.pop_back();
      bool equal = !x.empty() && x == y;
      if (!equal) rc = 1;
      return equal ? "==" : "!=";
    };
    std::printf("outputs: stdjson %s nlohmann, jsonmap %s nlohmann-ordered, jsonmap %s jq, jsonmap %s simdjson\n",
                same("stdjson", "nlohmann"), same("jsonmap", "nlohmann-ordered"), same("jsonmap", "jq"),
                same("jsonmap", "simdjson"));
    if (rc != 0) std::fprintf(stderr, "the variants' outputs differ: the figures compare different work\n");
    std::printf("(seconds: median over the repetitions of a child's median warm round; peak RSS of the child process,\n"
                " whose (peak-file)/body leaves out the copy of the file it keeps for its rounds; jq: whole process runs)\n");
  }
  std::string cmd = std::string("rm -rf ") + dir;
  if (std::system(cmd.c_str()) != 0) rc = 1;
  return rc;
}
