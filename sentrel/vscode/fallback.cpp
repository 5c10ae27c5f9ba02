// The quarantine fallback: versions are grouped into tracks (release channel
// and target platform); on a track that still has versions outside
// quarantine the quarantined ones are withheld, and a track whose every
// listed version is quarantined is served the newest installable version of
// the same track from the gallery's complete version list.
#include <algorithm>
#include <map>
#include <set>

#include "sentrel/ecosystem/family.h"
#include "sentrel/vscode/internal.h"
#include "sentrel/vscode/vscode.h"
#include "base/format.h"

namespace harbell::sentrel::vscode {

namespace {

using firewall::FirewallRequestContext;
using internal::isAction;
using internal::publishTimeOf;
using internal::ruleFor;

// Rewrites an extension's version list in two passes: the versions are grouped by track and each
// group is planned on its own, then the list is rebuilt in its listed order with the planned drops
// and inserts applied. The groups hold pointers into ext.versions, so nothing may be moved out of
// that list until every track is planned. The gallery look-up comes in as a callback whose single
// answer is shared between the tracks. A track without a plan passes through unchanged, and with
// no plans at all the extension is left alone.
struct track {
  bool preRelease = false;
  std::string platform;
  bool operator<(const track& o) const { return std::tie(preRelease, platform) < std::tie(o.preRelease, o.platform); }
  bool operator==(const track& o) const { return preRelease == o.preRelease && platform == o.platform; }
};

// The first property with the key decides. A missing property list, a missing key or any value but
// the exact text "true" puts the version on the release track.
bool isPreRelease(const Version& v) {
  if (!v.properties) return false;
  for (const auto& p : *v.properties) {
    if (p.key == kPreReleaseProperty) return p.value == "true";
  }
  return false;
}

track trackOf(const Version& v) { return {isPreRelease(v), v.targetPlatform}; }

// The version number alone is not unique in a listing: 2.0.0 for linux-x64 and for win32-x64 are
// two entries, keyed "2.0.0|linux-x64" and "2.0.0|win32-x64".
std::string versionKey(const Version& v) { return v.version + "|" + v.targetPlatform; }

// Keys in drop are matched against the listed versions only, while insert is written out
// unconditionally. A version in both is therefore moved to the front of its track, not removed.
struct trackPlan {
  std::set<std::string> drop;
  std::vector<Version> insert;
};

// Holds references to the caller's arguments, so it must not outlive the call that builds it. The
// time is fixed once, so every version is judged against the same instant.
struct fallback {
  const FirewallRequestContext& ctx;
  const std::string& publisher;
  const std::string& name;
  TimePoint now;
  std::function<std::optional<std::vector<Version>>()> lookup;

  // An undated version counts as not quarantined, so callers that need a date must check for one
  // themselves. The context is a parameter so that a probe can be passed instead of ctx.
  bool isQuarantined(const FirewallRequestContext& c, const Version& v) const {
    auto published = publishTimeOf(v);
    if (!published) return false;
    auto rule = ruleFor(c, publisher, name, v.version);
    return model::IsQuarantined(rule.get(), *published, ecosystem::DefaultQuarantineDays(c), now);
  }

  // The substitute is recorded only when the evaluation accepts the quarantine; an empty
  // substitute means the version was withheld without replacement.
  void auditQuarantine(std::string_view substitute, const Version& held) const {
    auto published = publishTimeOf(held);
    if (!published) return;
    auto rule = ruleFor(ctx, publisher, name, held.version);
    const std::string purl = internal::versionPurl(ctx, publisher, name, held.version);
    firewall::Evaluation eval = ctx.Evaluation;
    if (eval.Quarantined(purl, rule, *published, now) && !substitute.empty()) eval.Substituted(purl, substitute);
  }

  // The first version, replaced by every later one strictly newer (or
  // dated where the current choice is not).
  const Version& newestPublished(const std::vector<const Version*>& held) const {
    // The list must not be empty; planTrack returns early when nothing is held.
    const Version* best = held.front();
    auto bestAt = publishTimeOf(*best);
    for (size_t i = 1; i < held.size(); ++i) {
      auto at = publishTimeOf(*held[i]);
      if (at && (!bestAt || *at > *bestAt)) {
        best = held[i];
        bestAt = at;
      }
    }
    return *best;
  }

  std::optional<Version> newestAllowedOnSameTrack(const std::vector<Version>& upstream, const Version& held) const {
    // Candidates are judged on a fork, so that their evaluations leave no
    // trace in the request's audit entry.
    FirewallRequestContext probe = ctx;
    probe.Evaluation = ctx.Evaluation.Fork();
    const track want = trackOf(held);
    std::vector<std::pair<TimePoint, const Version*>> candidates;
    for (const auto& v : upstream) {
      if (!(trackOf(v) == want)) continue;
      auto at = publishTimeOf(v);
      // The date check is needed as well as the quarantine check, because isQuarantined lets
      // undated versions through and the sort below needs a time.
      if (!at || isQuarantined(probe, v)) continue;
      auto rule = ruleFor(probe, publisher, name, v.version);
      if (isAction(rule, "hide") || isAction(rule, "deny")) continue;
      candidates.emplace_back(*at, &v);
    }
    if (candidates.empty()) return std::nullopt;
    // Newest first by publish time, not by version number. Being stable, the sort keeps gallery
    // order between equal times.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return *candidates.front().second;  // a copy: files are not shared with the upstream list
  }

  // Returning nullopt means the track stays exactly as listed: nothing is held, the look-up gave
  // no answer, or no substitute was found.
  std::optional<trackPlan> planTrack(const std::vector<const Version*>& versions) {
    std::vector<const Version*> held, released;
    for (const Version* v : versions) (isQuarantined(ctx, *v) ? held : released).push_back(v);
    if (held.empty()) return std::nullopt;
    trackPlan plan;
    // With at least one released version the gallery is not asked, even if all the released ones
    // are denied.
    if (!released.empty()) {
      const Version& newest = newestPublished(held);
      ctx.Logger.debug("vscode: withholding a quarantined version from a listing",
                       {{"publisher", publisher}, {"name", name}, {"version", newest.version}});
      // One audit entry stands for the whole track, though every held version is dropped below.
      auditQuarantine("", newest);
      std::vector<const Version*> installable;
      bool denied = false;
      for (const Version* v : released) {
        if (isAction(ruleFor(ctx, publisher, name, v->version), "deny")) {
          denied = true;
        } else {
          installable.push_back(v);
        }
      }
      for (const Version* v : held) plan.drop.insert(versionKey(*v));
      // Moves installable versions ahead of denied ones. With 2.0.0 held, 1.9.0 denied and 1.8.0
      // installable, 1.8.0 is both dropped and inserted, giving 1.8.0, 1.9.0. If the released
      // versions are all denied or all installable, their order already serves.
      if (!installable.empty() && denied) {
        for (const Version* v : installable) {
          plan.drop.insert(versionKey(*v));
          plan.insert.push_back(*v);
        }
      }
      return plan;
    }
    auto upstream = lookup();
    if (!upstream) return std::nullopt;
    std::vector<Version> substitutes;
    std::map<std::string, std::string> substituteOf;
    for (const Version* h : held) {
      auto sub = newestAllowedOnSameTrack(*upstream, *h);
      if (!sub) continue;
      const std::string key = versionKey(*sub);
      // The choice depends only on the track, so several held versions can lead to the same
      // substitute, which must be listed once.
      if (std::none_of(substitutes.begin(), substitutes.end(), [&](const Version& s) { return versionKey(s) == key; })) {
        substitutes.push_back(*sub);
      }
      substituteOf[versionKey(*h)] = internal::versionPurl(ctx, publisher, name, sub->version);
      ctx.Logger.debug("vscode: serving an older version in place of a quarantined one",
                       {{"publisher", publisher}, {"name", name}, {"quarantined", h->version}, {"served", sub->version}});
    }
    // This comes before any drop or audit, so a track that cannot be substituted keeps its
    // quarantined versions and records no quarantine decision here.
    if (substitutes.empty()) return std::nullopt;
    for (const Version* h : held) {
      auto it = substituteOf.find(versionKey(*h));
      if (it != substituteOf.end()) {
        auditQuarantine(it->second, *h);
      } else {
        ctx.Logger.debug("vscode: withholding a quarantined version with no substitute on its track",
                         {{"publisher", publisher}, {"name", name}, {"version", h->version}});
        auditQuarantine("", *h);
      }
      plan.drop.insert(versionKey(*h));
    }
    plan.insert = std::move(substitutes);
    return plan;
  }
};

}  // namespace

void VscodeTransformer::applyQuarantineFallback(const std::string& upstreamBase, Extension& ext,
                                                const std::string& publisher, const FirewallRequestContext& ctx,
                                                const std::string& name) const {
  // The gallery is asked at most once per extension, and only when a track
  // needs it.
  bool asked = false;
  std::optional<std::vector<Version>> answer;
  // Loaded once, so that the same resolver serves every track of this extension.
  auto resolver = resolver_.load();
  fallback f{ctx, publisher, name, now(), [&]() -> std::optional<std::vector<Version>> {
               if (!asked) {
                 // Set before the call, so a failed look-up is remembered too and the next track
                 // does not repeat it. Without a resolver the answer stays empty and nothing is
                 // logged.
                 asked = true;
                 if (resolver) {
                   answer = resolver->Versions(upstreamBase, publisher, name);
                   if (!answer) {
                     ctx.Logger.debug("vscode: version lookup failed, leaving version quarantined",
                                      {{"publisher", publisher}, {"name", name}});
                   }
                 }
               }
               return answer;
             }};

  // Keeps the tracks in listing order, which the map would lose; planning, and so logging and
  // auditing, follows it.
  std::vector<track> order;
  std::map<track, std::vector<const Version*>> tracks;
  for (const auto& v : ext.versions) {
    track t = trackOf(v);
    auto [it, fresh] = tracks.try_emplace(t);
    if (fresh) order.push_back(t);
    it->second.push_back(&v);
  }
  std::map<track, trackPlan> plans;
  for (const auto& t : order) {
    if (auto plan = f.planTrack(tracks[t])) plans.emplace(t, std::move(*plan));
  }
  if (plans.empty()) return;

  std::vector<Version> rebuilt;
  std::set<track> started;
  for (auto& v : ext.versions) {
    track t = trackOf(v);
    auto plan = plans.find(t);
    if (plan == plans.end()) {
      rebuilt.push_back(std::move(v));
      continue;
    }
    // Inserts go in at the track's first listed entry, even when that entry is itself dropped, so
    // the track keeps its place among the others.
    if (started.insert(t).second) {
      // The track must be computed before v is moved from, as it is above; the inserts are copied.
      for (auto& ins : plan->second.insert) rebuilt.push_back(ins);
    }
    if (!plan->second.drop.count(versionKey(v))) rebuilt.push_back(std::move(v));
  }
  ext.versions = std::move(rebuilt);
}

}  // namespace harbell::sentrel::vscode
