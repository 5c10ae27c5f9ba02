// The project page rewrites of the package index handler beside what a user
// would write and beside the parse limit, on one page of 2,000 versions and
// 30,000 files in its JSON form (about 11 MB) and its HTML form: every 50th
// version denied, the next one hidden ("review"), every version under a
// seven-day quarantine window it is long past, every file link moved onto
// the firewall's address.
//
// JSON, side by side in one run, repetition by repetition: the handler with
// both codecs; the whole-document decode-edit-encode it replaced (the
// "before" figure); the same edits through simdjson's DOM, written out by
// hand (the limit of a parse-and-write rewrite), and simdjson's parse and
// minify alone (the limit of any reader, whose output is the input again);
// nlohmann (ordered and sorted) and jq (-c and -S) doing the same edits.
// Beside each handler figure, "walk": the same handler over a rule engine
// that tries every rule of the package for each version instead of its
// version index (what a decision cost before that index).
// HTML: the handler, the token-by-token filter it replaced, a plain scan
// and copy that knows the page's exact shape (the limit: find each anchor,
// copy the rest), and Python's html.parser driving the same edits (what a
// user writes; libxml2's HTML reader is not used because its callbacks do
// not say where a tag lay in the input, so it cannot copy the page).
//
// One round runs unmeasured first; then every round runs the in-process
// variants starting one further on, then jq and python3 in child processes.
// Every output must equal the handler's of the same codec (the sorted
// codec's for sorted peers), else the run fails; jq or python3 missing fails
// under CI=true. Each variant's time is reported as MB/s (median) and as a
// ratio to the handler's time of the same repetition (min/median/max).
//
// Each in-process variant is handed its own copy of the page, made before
// its clock starts: the handler takes the body it rewrites (the daemon
// hands it the one it read), the others read it.
//
// With --cpu the in-process variants are timed in processor time (jq and
// python3 stay on the wall clock).
//
//   pypi_page_bench [--benchmark_repetitions=N] [--cpu]
#include <malloc.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/pypi/reference_rewrite.h"
#include "sentrel/trust/tuf.h"

namespace fw = harbell::sentrel::firewall;
namespace jc = harbell::sentrel::jsoncodec;
namespace pypi = harbell::sentrel::pypi;
namespace bench = harbell::bench;

namespace {

constexpr int kVersions = 2000;
constexpr int kFilesPerVersion = 15;
constexpr const char* kFrom = "https://files.example";
constexpr const char* kTo = "http://127.0.0.1:8080";

std::string version(int i) { return fmt::format("{}.{}.{}", 1 + i / 100, (i / 10) % 10, i % 10); }
bool denied(int i) { return i % 50 == 0; }
bool hidden(int i) { return i % 50 == 1; }

std::vector<std::string> fileNames(int i) {
  std::vector<std::string> out{fmt::format("demo-{}.tar.gz", version(i))};
  for (int k = 1; k < kFilesPerVersion; ++k) {
    out.push_back(fmt::format("demo-{}-cp3{}-cp3{}-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", version(i), k, k));
  }
  return out;
}

std::string jsonPage() {
  std::string s = R"({"meta":{"api-version":"1.1","_last-serial":123},"name":"demo","versions":[)";
  for (int i = 0; i < kVersions; ++i) s += (i ? ",\"" : "\"") + version(i) + "\"";
  s += "],\"files\":[";
  bool first = true;
  for (int i = 0; i < kVersions; ++i) {
    for (const auto& f : fileNames(i)) {
      s += first ? "" : ",";
      first = false;
      s += fmt::format(
          R"({{"filename":"{0}","url":"https://files.example/packages/ab/cd/{0}","hashes":{{"sha256":"{1:064x}"}},"requires-python":">=3.8","size":{2},"upload-time":"2021-0{3}-01T00:00:00.000000Z","yanked":false}})",
          f, i, 1000 + i, 1 + i % 9);
    }
  }
  return s + "]}";
}

std::string htmlPage() {
  std::string s =
      "<!DOCTYPE html>\n<html>\n  <head>\n    <meta name=\"pypi:repository-version\" content=\"1.1\">\n"
      "    <title>Links for demo</title>\n  </head>\n  <body>\n    <h1>Links for demo</h1>\n";
  for (int i = 0; i < kVersions; ++i) {
    for (const auto& f : fileNames(i)) {
      s += fmt::format(
          "    <a href=\"https://files.example/packages/ab/cd/{0}#sha256={1:064x}\" "
          "data-requires-python=\"&gt;=3.8\" data-dist-info-metadata=\"sha256={1:064x}\">{0}</a><br />\n",
          f, i);
    }
  }
  return s + "  </body>\n</html>\n";
}

fw::PolicyPtr policy() {
  static const fw::PolicyPtr p = [] {
    std::string rules = "id: rs\nrules:\n";
    for (int i = 0; i < kVersions; ++i) {
      if (denied(i)) {
        rules += fmt::format("  - {{id: d{0}, priority: 5, action: deny, match: [{{purl: \"pkg:pypi/demo@{1}\"}}]}}\n",
                             i, version(i));
      } else if (hidden(i)) {
        rules += fmt::format(
            "  - {{id: h{0}, priority: 5, action: hide, reason: review, match: [{{purl: \"pkg:pypi/demo@{1}\"}}]}}\n", i,
            version(i));
      }
    }
    rules += "  - {id: window, priority: 1, action: allow, quarantine_days: 7, match: [{purl: \"pkg:pypi/demo\"}]}\n";
    return fw::FixturePolicy({rules});
  }();
  return p;
}

// Publish times of the HTML form without a network: what a resolver holds
// after its one fetch.
struct TableResolver : pypi::PublishTimeResolver {
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> times;
  TableResolver() {
    for (int i = 0; i < kVersions; ++i) times[version(i)] = *harbell::sentrel::trust::ParseRFC3339("2021-01-01T00:00:00Z");
  }
  void Prefetch(std::string_view, const pypi::Registry&) override {}
  std::optional<std::chrono::system_clock::time_point> PublishTime(std::string_view, std::string_view v,
                                                                   const pypi::Registry&) override {
    auto it = times.find(v);
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
};

// The "walk" variants judge by the same rules with an engine that walks
// every rule of the package for each version.
bool walkEveryRule = false;

fw::PolicyPtr walkingPolicy() {
  static const fw::PolicyPtr p = [] {
    auto copy = std::make_shared<fw::Policy>(*policy());
    copy->Engine = copy->Engine.walkingEveryRule();
    return fw::PolicyPtr(std::move(copy));
  }();
  return p;
}

fw::FirewallRequestContext context(const jc::Codec& codec) {
  fw::FirewallRequestContext ctx;
  ctx.Logger = harbell::log::Logger(
      std::make_shared<harbell::log::TextHandler>(harbell::log::discard_sink(), harbell::log::Level::kError));
  ctx.Evaluation = fw::Evaluation::New(walkEveryRule ? walkingPolicy() : policy(), "listing", "reg");
  ctx.JSONCodec = &codec;
  ctx.RegistryName = "reg";
  ctx.BaseURL = std::string(kTo) + "/pypi";
  ctx.RemoteURL = kFrom;
  // As harbell runs it: a passed page also names the origins of its kept
  // links to other hosts.
  ctx.Integrated = true;
  return ctx;
}

// The peers' stand-in for the rule engine: the version a file name carries
// and what the rules do with it.
enum class Fate { kKeep, kDrop, kHide };
struct Fates {
  std::unordered_set<std::string> drop, hide;
  Fates() {
    for (int i = 0; i < kVersions; ++i) {
      if (denied(i)) drop.insert(version(i));
      if (hidden(i)) hide.insert(version(i));
    }
  }
  Fate of(std::string_view v) const {
    std::string s(v);
    if (drop.count(s)) return Fate::kDrop;
    if (hide.count(s)) return Fate::kHide;
    return Fate::kKeep;
  }
  static std::string_view fileVersion(std::string_view file) {
    file.remove_prefix(5);  // "demo-"
    size_t end = file.find('-');
    if (end == std::string_view::npos) end = file.find(".tar.gz");
    return file.substr(0, end);
  }
};
const Fates& fates() {
  static const Fates f;
  return f;
}

std::string moveLink(std::string_view url) {
  std::string_view from = kFrom;
  if (url.substr(0, from.size()) != from) return std::string(url);
  return std::string(kTo) + std::string(url.substr(from.size()));
}

// ---- JSON variants ----

std::string handlerJSON(const jc::Codec& codec, std::string page, bool before) {
  static const auto handler = pypi::Transformer();
  auto ctx = context(codec);
  fw::UpstreamResponse resp;
  resp.Headers.set("Content-Type", "application/vnd.pypi.simple.v1+json");
  std::string out = before ? pypi::reference::TransformManifest(std::move(page), resp, ctx)
                           : handler->TransformManifest(std::move(page), resp, ctx);
  if (resp.Status != 200) {
    std::fprintf(stderr, "handler answered %d: %s\n", resp.Status, out.substr(0, 200).c_str());
    std::exit(1);
  }
  return out;
}

template <class Json>
std::string nlohmannJSON(const std::string& page) {
  Json j = Json::parse(page);
  Json versions = Json::array();
  for (auto& v : j["versions"]) {
    if (fates().of(v.template get_ref<const std::string&>()) != Fate::kDrop) versions.push_back(v);
  }
  j["versions"] = std::move(versions);
  Json files = Json::array();
  for (auto& f : j["files"]) {
    Fate fate = fates().of(Fates::fileVersion(f["filename"].template get_ref<const std::string&>()));
    if (fate == Fate::kDrop) continue;
    if (fate == Fate::kHide) f["yanked"] = "review";
    f["url"] = moveLink(f["url"].template get_ref<const std::string&>());
    files.push_back(std::move(f));
  }
  j["files"] = std::move(files);
  return j.dump(-1, ' ', false, Json::error_handler_t::strict);
}

void quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out += s;
  out.push_back('"');
}

// The same edits on simdjson's DOM, everything untouched written by its own
// minifier, in the page's member order.
std::string simdjsonJSON(simdjson::dom::parser& parser, const std::string& page) {
  simdjson::dom::element doc = parser.parse(page);
  std::string out;
  out.reserve(page.size());
  out.push_back('{');
  bool firstTop = true;
  for (auto [key, value] : simdjson::dom::object(doc)) {
    if (!firstTop) out.push_back(',');
    firstTop = false;
    quoted(out, key);
    out.push_back(':');
    if (key == "versions") {
      out.push_back('[');
      bool first = true;
      for (auto v : simdjson::dom::array(value)) {
        std::string_view s = v;
        if (fates().of(s) == Fate::kDrop) continue;
        if (!first) out.push_back(',');
        first = false;
        quoted(out, s);
      }
      out.push_back(']');
    } else if (key == "files") {
      out.push_back('[');
      bool first = true;
      for (auto f : simdjson::dom::array(value)) {
        std::string_view name = f["filename"];
        Fate fate = fates().of(Fates::fileVersion(name));
        if (fate == Fate::kDrop) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('{');
        bool firstMember = true;
        for (auto [k, v] : simdjson::dom::object(f)) {
          if (!firstMember) out.push_back(',');
          firstMember = false;
          quoted(out, k);
          out.push_back(':');
          if (k == "url") quoted(out, moveLink(std::string_view(v)));
          else if (k == "yanked" && fate == Fate::kHide) out += "\"review\"";
          else out += simdjson::minify(v);
        }
        out.push_back('}');
      }
      out.push_back(']');
    } else {
      out += simdjson::minify(value);
    }
  }
  out.push_back('}');
  return out;
}

std::string simdjsonMinify(simdjson::dom::parser& parser, const std::string& page) {
  simdjson::dom::element doc = parser.parse(page);
  return simdjson::minify(doc);
}

std::string jqFilter() {
  std::string d = "{", h = "{";
  for (const auto& v : fates().drop) d += (d.size() > 1 ? "," : "") + fmt::format("\"{}\":true", v);
  for (const auto& v : fates().hide) h += (h.size() > 1 ? "," : "") + fmt::format("\"{}\":true", v);
  d += "}";
  h += "}";
  return d + " as $d | " + h +
         " as $h | .versions |= map(select($d[.] | not)) | .files |= map((.filename | ltrimstr(\"demo-\") | "
         "sub(\"(\\\\.tar\\\\.gz|-.*)$\"; \"\")) as $v | select($d[$v] | not) | (if $h[$v] then .yanked = \"review\" "
         "else . end) | .url |= (if startswith(\"https://files.example\") then \"http://127.0.0.1:8080\" + "
         "ltrimstr(\"https://files.example\") else . end))";
}

// ---- HTML variants ----

std::string handlerHTML(std::string page, bool before) {
  static const auto handler = [] {
    auto h = pypi::Transformer();
    h->SetResolver(std::make_shared<TableResolver>());
    return h;
  }();
  auto ctx = context(jc::Jsonmap());
  fw::UpstreamResponse resp;
  resp.Headers.set("Content-Type", "text/html");
  std::string out = before ? pypi::reference::TransformManifest(std::move(page), resp, ctx, handler->resolver().get())
                           : handler->TransformManifest(std::move(page), resp, ctx);
  if (resp.Status != 200) {
    std::fprintf(stderr, "handler answered %d\n", resp.Status);
    std::exit(1);
  }
  return out;
}

// Copies the page, finding each "<a " and its "</a>" and judging the file
// its href names: drops denied anchors, marks hidden ones. It knows the
// page's exact shape and reads nothing else.
std::string scanHTML(const std::string& page) {
  std::string out;
  out.reserve(page.size());
  size_t copied = 0;
  for (size_t at = page.find("<a ", 0); at != std::string::npos; at = page.find("<a ", at + 1)) {
    size_t href = page.find("href=\"", at) + 6;
    size_t hrefEnd = page.find('"', href);
    std::string_view link(page.data() + href, hrefEnd - href);
    link = link.substr(0, link.find('#'));
    std::string_view file = link.substr(link.rfind('/') + 1);
    size_t close = page.find("</a>", at) + 4;
    Fate fate = fates().of(Fates::fileVersion(file));
    if (fate == Fate::kKeep) continue;
    out.append(page, copied, at - copied);
    if (fate == Fate::kHide) {
      size_t tagEnd = page.find('>', hrefEnd);
      out.append(page, at, tagEnd - at);
      out += " data-yanked=\"review\"";
      out.append(page, tagEnd, close - tagEnd);
    }
    copied = close;
  }
  out.append(page, copied, std::string::npos);
  return out;
}

const char* kPythonFilter = R"PY(
import json, sys
from html.parser import HTMLParser
page = open(sys.argv[1], encoding="utf-8").read()
fates = json.load(open(sys.argv[2]))
drop, hide = set(fates["drop"]), set(fates["hide"])
lines = [0]
for i, c in enumerate(page):
    if c == "\n":
        lines.append(i + 1)
def offset(pos):
    return lines[pos[0] - 1] + pos[1]
def version(name):
    name = name[5:]
    dash = name.find("-")
    return name[:dash] if dash >= 0 else name[: name.find(".tar.gz")]
class Filter(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.edits = []
        self.anchor = None
    def handle_starttag(self, tag, attrs):
        if tag == "a":
            href = dict(attrs).get("href", "")
            name = href.split("#")[0].rsplit("/", 1)[-1]
            self.anchor = (offset(self.getpos()), self.get_starttag_text(), version(name))
    def handle_endtag(self, tag):
        if tag == "a" and self.anchor:
            start, text, v = self.anchor
            end = offset(self.getpos()) + len("</a>")
            if v in drop:
                self.edits.append((start, end, ""))
            elif v in hide:
                self.edits.append((start, start + len(text), text[:-1] + ' data-yanked="review">'))
            self.anchor = None
f = Filter()
f.feed(page)
f.close()
out, at = [], 0
for start, end, text in f.edits:
    out.append(page[at:start])
    out.append(text)
    at = end
out.append(page[at:])
sys.stdout.write("".join(out))
)PY";

// ---- the run ----

struct Figures {
  std::vector<double> secs, ratio;
};

// With --cpu the in-process variants are timed by the processor time they
// take rather than the wall clock, which a machine shared with other work
// stretches unevenly.
bool cpuClock = false;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each variant is handed its own copy of the page, made before the clock
// starts (the handler takes the body it rewrites, as the daemon hands it
// the one it read; the others only read it).
template <class F>
double timed(F&& f, std::string& out, const std::string& page) {
  // With the room simdjson reads past the end, so that it reads the copy
  // in place.
  std::string in;
  in.reserve(page.size() + simdjson::SIMDJSON_PADDING);
  in.assign(page);
  if (cpuClock) {
    const double t0 = cpuSeconds();
    out = f(std::move(in));
    return cpuSeconds() - t0;
  }
  auto t0 = std::chrono::steady_clock::now();
  out = f(std::move(in));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void report(const char* form, double mb, const std::vector<std::string>& names, std::map<std::string, Figures>& fig,
            const std::string& base) {
  std::printf("%s, %.1f MB; ratios are time / %s time of the same repetition\n", form, mb, base.c_str());
  for (const auto& n : names) {
    Figures& f = fig[n];
    bench::Spread s = bench::spread(f.ratio);
    std::printf("  %-26s %8.1f MB/s (median %.1f ms)   ratio min %.3f, median %.3f, max %.3f over %zu pairs\n",
                n.c_str(), mb / bench::median(f.secs), 1000 * bench::median(f.secs), s.min, s.median, s.max,
                f.ratio.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
    if (a.rfind("--profile=", 0) == 0) profile = a.substr(10);
    if (a == "--cpu") cpuClock = true;
  }
  if (!profile.empty()) {
    // Only the handler, over and over, for a profiler to watch.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const bool html = profile.rfind("html", 0) == 0;
    const bool before = profile.ends_with("-before");
    const jc::Codec& codec = profile.find("jsonmap") != std::string::npos ? jc::Jsonmap() : jc::Stdjson();
    const std::string page = html ? htmlPage() : jsonPage();
    std::vector<double> secs;
    for (int r = 0; r < reps; ++r) {
      std::string out;
      secs.push_back(timed(
          [&](std::string in) {
            return html ? handlerHTML(std::move(in), before) : handlerJSON(codec, std::move(in), before);
          },
          out, page));
      if (out.empty()) return 1;
    }
    std::printf("%s: median %.1f ms%s\n", profile.c_str(), 1000 * bench::median(secs), cpuClock ? " cpu" : "");
    return 0;
  }
  if (!bench::onPath("jq")) return bench::peerMissing("jq", "no jq on PATH");
  if (!bench::onPath("python3")) return bench::peerMissing("python3", "no python3 on PATH");
  // Keep freed memory in the process, as a long-running daemon's allocator
  // does once warm.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  char dir[] = "/tmp/pypi-page-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string json = jsonPage(), html = htmlPage();
  const std::string jsonPath = std::string(dir) + "/page.json", htmlPath = std::string(dir) + "/page.html";
  const std::string fatesPath = std::string(dir) + "/fates.json", filterPath = std::string(dir) + "/filter.py";
  const std::string jqPath = std::string(dir) + "/filter.jq";
  std::ofstream(jsonPath, std::ios::binary) << json;
  std::ofstream(htmlPath, std::ios::binary) << html;
  std::ofstream(filterPath, std::ios::binary) << kPythonFilter;
  std::ofstream(jqPath, std::ios::binary) << jqFilter();
  {
    nlohmann::json f = {{"drop", nlohmann::json::array()}, {"hide", nlohmann::json::array()}};
    for (const auto& v : fates().drop) f["drop"].push_back(v);
    for (const auto& v : fates().hide) f["hide"].push_back(v);
    std::ofstream(fatesPath, std::ios::binary) << f.dump();
  }
  std::printf("%d versions, %d files; %d interleaved repetitions of every variant\n", kVersions,
              kVersions * kFilesPerVersion, reps);

  simdjson::dom::parser parser;
  int rc = 0;
  auto check = [&](const char* name, const std::string& got, const std::string& want) {
    if (got == want) return;
    size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    std::fprintf(stderr, "%s: output differs from the handler's at byte %zu of %zu (want %zu bytes): ...%s...\n", name,
                 at, got.size(), want.size(), got.substr(at > 40 ? at - 40 : 0, 80).c_str());
    rc = 1;
  };

  // JSON.
  auto walking = [](auto&& f) {
    walkEveryRule = true;
    std::string out = f();
    walkEveryRule = false;
    return out;
  };
  const std::vector<std::string> jsonNames = {"handler-jsonmap", "handler-stdjson", "walk-jsonmap", "before-jsonmap",
                                              "before-stdjson",  "simdjson-rewrite", "simdjson-parse+minify",
                                              "nlohmann-ordered", "nlohmann",        "jq -c",
                                              "jq -S -c"};
  std::map<std::string, Figures> jfig;
  // The in-process variants, each with the output it must give (the
  // handler's of its order; the page itself for parse and minify).
  std::string kept = handlerJSON(jc::Jsonmap(), json, false), sorted = handlerJSON(jc::Stdjson(), json, false);
  struct Variant {
    std::string name;
    std::function<std::string(std::string)> run;
    const std::string* want;
  };
  const std::vector<Variant> inProcess = {
      {"handler-jsonmap", [&](std::string in) { return handlerJSON(jc::Jsonmap(), std::move(in), false); }, &kept},
      {"handler-stdjson", [&](std::string in) { return handlerJSON(jc::Stdjson(), std::move(in), false); }, &sorted},
      {"walk-jsonmap",
       [&](std::string in) { return walking([&] { return handlerJSON(jc::Jsonmap(), std::move(in), false); }); },
       &kept},
      {"before-jsonmap", [&](std::string in) { return handlerJSON(jc::Jsonmap(), std::move(in), true); }, &kept},
      {"before-stdjson", [&](std::string in) { return handlerJSON(jc::Stdjson(), std::move(in), true); }, &sorted},
      {"simdjson-rewrite", [&](std::string in) { return simdjsonJSON(parser, in); }, &kept},
      {"simdjson-parse+minify", [&](std::string in) { return simdjsonMinify(parser, in); }, &json},
      {"nlohmann-ordered", [&](std::string in) { return nlohmannJSON<nlohmann::ordered_json>(in); }, &kept},
      {"nlohmann", [&](std::string in) { return nlohmannJSON<nlohmann::json>(in); }, &sorted},
  };
  // One round unmeasured, so that no variant pays for the process's first
  // use of its memory; then each round starts one variant further on, so
  // that none always runs first.
  for (const auto& v : inProcess) check(v.name.c_str(), v.run(json), *v.want);
  for (int r = 0; r < reps && rc == 0; ++r) {
    std::map<std::string, double> secs;
    std::string out;
    for (size_t k = 0; k < inProcess.size(); ++k) {
      const Variant& v = inProcess[(k + static_cast<size_t>(r)) % inProcess.size()];
      secs[v.name] = timed(v.run, out, json);
      check(v.name.c_str(), out, *v.want);
    }
    for (const char* jq : {"jq -c", "jq -S -c"}) {
      bench::Sample s;
      const std::string outPath = std::string(dir) + "/jq.out";
      std::vector<std::string> args = {"jq", "-c"};
      if (std::string(jq) == "jq -S -c") args.push_back("-S");
      args.insert(args.end(), {"-f", jqPath, jsonPath});
      if (!bench::spawnTimed(args, true, s, outPath.c_str())) {
        std::fprintf(stderr, "%s failed to run\n", jq);
        rc = 1;
        break;
      }
      secs[jq] = s.secs;
      check(jq, trimmed(bench::readFile(outPath)), std::string(jq) == "jq -c" ? kept : sorted);
    }
    for (const auto& [name, t] : secs) {
      const double base = name.find("stdjson") != std::string::npos || name == "nlohmann" || name == "jq -S -c"
                              ? secs["handler-stdjson"]
                              : secs["handler-jsonmap"];
      jfig[name].secs.push_back(t);
      jfig[name].ratio.push_back(t / base);
    }
  }
  if (rc == 0) report("JSON page", static_cast<double>(json.size()) / 1e6, jsonNames, jfig,
                      "the handler's (same codec order)");

  // HTML.
  const std::vector<std::string> htmlNames = {"handler", "walk", "before", "scan-copy", "python-html.parser"};
  std::map<std::string, Figures> hfig;
  const std::string want = handlerHTML(html, false);
  if (want.size() >= html.size()) {
    std::fprintf(stderr, "the HTML page was not filtered\n");
    rc = 1;
  }
  const std::vector<Variant> htmlInProcess = {
      {"handler", [&](std::string in) { return handlerHTML(std::move(in), false); }, &want},
      {"walk", [&](std::string in) { return walking([&] { return handlerHTML(std::move(in), false); }); }, &want},
      {"before", [&](std::string in) { return handlerHTML(std::move(in), true); }, &want},
      {"scan-copy", [&](std::string in) { return scanHTML(in); }, &want},
  };
  for (const auto& v : htmlInProcess) check(v.name.c_str(), v.run(html), *v.want);
  for (int r = 0; r < reps && rc == 0; ++r) {
    std::map<std::string, double> secs;
    std::string out;
    for (size_t k = 0; k < htmlInProcess.size(); ++k) {
      const Variant& v = htmlInProcess[(k + static_cast<size_t>(r)) % htmlInProcess.size()];
      secs[v.name] = timed(v.run, out, html);
      check(v.name.c_str(), out, *v.want);
    }
    bench::Sample s;
    const std::string outPath = std::string(dir) + "/py.out";
    if (!bench::spawnTimed({"python3", filterPath, htmlPath, fatesPath}, true, s, outPath.c_str())) {
      std::fprintf(stderr, "python3 html.parser filter failed to run\n");
      rc = 1;
      break;
    }
    secs["python-html.parser"] = s.secs;
    check("python-html.parser", bench::readFile(outPath), want);
    for (const auto& [name, t] : secs) {
      hfig[name].secs.push_back(t);
      hfig[name].ratio.push_back(t / secs["handler"]);
    }
  }
  if (rc == 0) report("HTML page", static_cast<double>(html.size()) / 1e6, htmlNames, hfig, "the handler's");
  std::filesystem::remove_all(dir);
  return rc;
}
