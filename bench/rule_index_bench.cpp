// Cost of one rule decision against 1,000, 10,000 and 100,000 glob rules,
// spread over ten rulesets, three ways side by side in one run: the engine
// with its glob index, a linear walk over every glob rule (the pre-filter on
// literal ends, then the glob match, stopping at the first match as equal
// priorities and deny actions allow), and RE2::Set holding the same globs as
// anchored regular expressions. Each decides the same packages: misses, hits
// in the first and in the last ruleset, names sharing the rules' literal
// starts, ends and inner pieces, and a few hundred more hits and misses spread
// over every ruleset, so that a round meets the index as a caller judging
// many packages does, not only a few table entries it keeps warm. All three
// must name the same rule for every package, else the run fails. The three
// take turns, round by round, and the ratios of the index's time per decision
// to the others' are reported pair by pair (min/median/max); the index's time
// is also given for the misses and the hits alone.
//
//   rule_index_bench [--benchmark_repetitions=N] [--sizes=1000,10000]
#include <re2/re2.h>
#include <re2/set.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/model/target.h"

namespace fw = harbell::sentrel::firewall;
namespace model = harbell::sentrel::model;
namespace bench = harbell::bench;

namespace {

constexpr int kRulesets = 10;
constexpr int kSpread = 128;  // hits spread over the rulesets, and as many misses

// Glob i of a policy: four families sharing literal starts, ends and inner
// pieces, so that a name meets many rules' literals at once.
std::string globOf(int i) {
  std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: return "pkg-" + n + "-*";
    case 1: return "*-evil-" + n;
    case 2: return "pkg-*-tail-" + n;
    default: return "*mal" + n + "x*";
  }
}

std::string regexOf(const std::string& glob) {
  std::string re;
  std::string lit;
  auto flush = [&] {
    re += RE2::QuoteMeta(lit);
    lit.clear();
  };
  for (char c : glob) {
    if (c == '*' || c == '?') {
      flush();
      re += c == '*' ? "[^/]*" : "[^/]";
    } else {
      lit.push_back(c);
    }
  }
  flush();
  return re;
}

struct Setup {
  int globs = 0;
  fw::PolicyPtr policy;
  std::vector<std::string> ids;  // rule id by glob number, in the engine's order
  std::unique_ptr<RE2::Set> set;
  std::vector<model::Target> probes;
};

Setup build(int globs) {
  Setup s;
  s.globs = globs;
  int per = globs / kRulesets;
  std::vector<std::string> texts;
  for (int r = 0; r < kRulesets; ++r) {
    std::string y = "id: rs-" + std::to_string(r) + "\nrules:\n";
    for (int k = 0; k < per; ++k) {
      int i = r * per + k;
      y += "  - id: g" + std::to_string(i) + "\n    priority: 5\n    action: deny\n    match:\n      - type: npm\n"
           "        name: \"" + globOf(i) + "\"\n";
    }
    texts.push_back(std::move(y));
  }
  s.policy = fw::FixturePolicy(texts);
  RE2::Options opt;
  opt.set_max_mem(int64_t{2} << 30);
  s.set = std::make_unique<RE2::Set>(opt, RE2::ANCHOR_BOTH);
  for (int i = 0; i < per * kRulesets; ++i) {
    s.ids.push_back("g" + std::to_string(i));
    std::string err;
    if (s.set->Add(regexOf(globOf(i)), &err) != i) {
      std::fprintf(stderr, "RE2::Set refused %s: %s\n", globOf(i).c_str(), err.c_str());
      std::exit(1);
    }
  }
  if (!s.set->Compile()) {
    std::fprintf(stderr, "RE2::Set did not compile %d patterns\n", globs);
    std::exit(1);
  }
  int last = per * kRulesets - 1;
  std::vector<std::string> names = {
      "nothing-matches-this", "pkg-zzz", "pkg-", "evil", "lodash", "pkg-x-tail-", "malx",  // misses
      "pkg-0-x",                                                                          // first rule
      "pkg-" + std::to_string(last - 3) + "-lib",                                         // last ruleset
      "x-evil-" + std::to_string(last - 2),
      "pkg-a-tail-" + std::to_string(last - 1),
      "somemal" + std::to_string(last) + "xthing",
      "pkg-" + std::to_string(per * 4 + 4) + "-core",  // a middle ruleset
      "x-evil-" + std::to_string(per + 1),
  };
  // Hits on rules spread over every ruleset, one of each family in turn,
  // and misses of the same shapes on numbers no rule holds: they share the
  // rules' literal starts and ends up to their last digits.
  const int total = per * kRulesets;
  for (int k = 0; k < kSpread; ++k) {
    int i = static_cast<int>((static_cast<int64_t>(k) * 7919 + 13) % total);
    i -= i % 4;
    i += k % 4;
    if (i >= total) i -= 4;
    const std::string n = std::to_string(i), m = std::to_string(total + k * 37);
    switch (k % 4) {
      case 0: names.push_back("pkg-" + n + "-lib"), names.push_back("pkg-" + m + "-lib"); break;
      case 1: names.push_back("x-evil-" + n), names.push_back("x-evil-" + m); break;
      case 2: names.push_back("pkg-b-tail-" + n), names.push_back("pkg-b-tail-" + m); break;
      default: names.push_back("somemal" + n + "xthing"), names.push_back("mal" + m + "x-other"); break;
    }
  }
  for (const auto& n : names) {
    auto t = model::NewTargetFromPURL("pkg:npm/" + n + "@1.0.0", "npm");
    if (!t) {
      std::fprintf(stderr, "no target for %s\n", n.c_str());
      std::exit(1);
    }
    s.probes.push_back(std::move(*t));
  }
  return s;
}

std::string byIndex(const Setup& s, const model::Target& t) { return s.policy->Engine.Evaluate(t)->ID; }

std::string byLinearWalk(const Setup& s, const model::Target& t) {
  for (const auto& rs : s.policy->Engine.attached()) {
    for (size_t i = 0; i < rs->patterns.size(); ++i) {
      if (!rs->filter.mayMatch(i, t.PackageType, t.Namespace, t.Name)) continue;
      if (t.MatchesAnySelector(rs->patterns[i]->Match)) return rs->patterns[i]->ID;
    }
  }
  return "default";
}

std::string byRE2Set(const Setup& s, const model::Target& t) {
  thread_local std::vector<int> hits;
  hits.clear();
  if (!s.set->Match(t.Name, &hits)) return "default";
  int first = hits[0];
  for (int h : hits) first = std::min(first, h);
  return s.ids[static_cast<size_t>(first)];
}

using Decide = std::string (*)(const Setup&, const model::Target&);

// Nanoseconds per decision: whole passes over the probes until 20 ms have
// gone by.
double timePerDecision(const Setup& s, Decide decide) {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  long n = 0;
  size_t sink = 0;
  do {
    for (const auto& t : s.probes) sink += decide(s, t).size();
    n += static_cast<long>(s.probes.size());
  } while (clock::now() - t0 < std::chrono::milliseconds(20));
  double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  if (sink == 0) std::abort();
  return ns / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
    if (a.rfind("--sizes=", 0) == 0) {
      sizes.clear();
      for (size_t p = 8; p < a.size();) {
        size_t c = a.find(',', p);
        sizes.push_back(std::atoi(a.substr(p, c - p).c_str()));
        p = c == std::string::npos ? a.size() : c + 1;
      }
    }
  }
  int rc = 0;
  for (int globs : sizes) {
    Setup s = build(globs);
    int hits = 0;
    Setup misses, hitsOnly;  // the same policy, each with a part of the packages
    for (const auto& t : s.probes) {
      std::string a = byIndex(s, t), b = byLinearWalk(s, t), c = byRE2Set(s, t);
      if (a != b || a != c) {
        std::fprintf(stderr, "%d globs, %s: index %s, linear walk %s, RE2::Set %s\n", globs, t.Name.c_str(), a.c_str(),
                     b.c_str(), c.c_str());
        rc = 1;
      }
      if (a != "default") ++hits;
      (a != "default" ? hitsOnly : misses).probes.push_back(t);
    }
    if (rc != 0) break;
    misses.policy = hitsOnly.policy = s.policy;
    std::vector<double> idx, lin, re2, toLinear, toRE2, idxMiss, idxHit;
    for (int r = 0; r < reps; ++r) {
      double a = timePerDecision(s, byIndex), b = timePerDecision(s, byLinearWalk), c = timePerDecision(s, byRE2Set);
      idx.push_back(a);
      lin.push_back(b);
      re2.push_back(c);
      toLinear.push_back(a / b);
      toRE2.push_back(a / c);
      idxMiss.push_back(timePerDecision(misses, byIndex));
      idxHit.push_back(timePerDecision(hitsOnly, byIndex));
    }
    // One package's versions one after another, as a manifest rewrite asks.
    const model::Target& hit = s.probes[8];
    auto t0 = std::chrono::steady_clock::now();
    constexpr int kRepeat = 20000;
    size_t sink = 0;
    for (int i = 0; i < kRepeat; ++i) sink += byIndex(s, hit).size();
    double again = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRepeat;
    if (sink == 0) return 1;
    std::printf("%d globs in %d rulesets, %zu packages (%d decided by a glob), %d rounds\n", globs, kRulesets,
                s.probes.size(), hits, reps);
    std::printf("  ns per decision (median): index %.0f (misses %.0f, hits %.0f), linear walk %.0f, RE2::Set %.0f; index on one package again %.0f\n",
                bench::median(idx), bench::median(idxMiss), bench::median(idxHit), bench::median(lin),
                bench::median(re2), again);
    bench::printSpread("index / linear walk", toLinear);
    bench::printSpread("index / RE2::Set", toRE2);
  }
  return rc;
}
