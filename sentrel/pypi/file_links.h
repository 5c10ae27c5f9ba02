// How the JSON form of a project page judges a file's link: a client
// downloads what the "url" names, whatever "filename" says, so every file
// name a client may read from the url is judged, each by every project and
// version it may be read as, as the HTML form judges an href.
// One page per judge, used by one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sentrel/firewall/handler/request_context.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/url.h"

namespace harbell::sentrel::pypi {

// What becomes of a file: kept, left out, or kept marked yanked.
struct LinkFate {
  enum Kind { kKeep, kDrop, kMark } kind = kKeep;
  std::string reason;  // the "yanked" text of kMark
  // Marked as a quarantine window holds it back: a pinned installer still
  // takes it, and only its download can refuse it.
  bool held = false;
};

class FileLinkJudge {
 public:
  // The fate of a version the page declares, or nothing for one it does
  // not: a declared version was judged with the page, by its own publish
  // time.
  using DeclaredFate = std::function<std::optional<LinkFate>(std::string_view version)>;

  // name: the page's project name as written; pagePath: the path relative
  // links are joined to; start: when the rewrite began.
  FileLinkJudge(firewall::FirewallRequestContext& ctx, std::string_view name, std::string pagePath,
                std::chrono::system_clock::time_point start, DeclaredFate declared)
      : ctx_(ctx),
        name_(pypiNormalizeName(name)),
        fileNames_(std::move(pagePath)),
        start_(start),
        declared_(std::move(declared)),
        refusesNothing_(pypiRefusesNothing(ctx)) {}

  // Left out when any reading of the url is refused, else marked as its
  // first marked reading is.
  LinkFate judge(std::string_view url) {
    LinkFate v;
    for (const std::string_view file : fileNames_.of(url)) {
      LinkFate one = judgeFile(file);
      if (one.kind == LinkFate::kDrop) return one;
      const bool held = v.held || one.held;
      if (one.kind == LinkFate::kMark && v.kind == LinkFate::kKeep) v = std::move(one);
      v.held = held;
    }
    return v;
  }

 private:
  LinkFate judgeFile(std::string_view file) {
    const std::span<const NameVersion> readings = readings_.of(file, FileNames::kPage);
    if (readings.empty()) {
      // A client that takes the name for a distribution would fetch a file
      // no rule was asked about.
      if (!refusesNothing_ && distributionSuffix(file)) {
        ctx_.Logger.debug("pypi: file url names a distribution of no readable version, dropping it",
                          {{"filename", std::string(file)}});
        return {LinkFate::kDrop, {}};
      }
      return {};
    }
    LinkFate v;
    for (const NameVersion& nv : readings) {
      const LinkFate& one = judgeReading(nv);
      if (one.kind == LinkFate::kDrop) {
        ctx_.Logger.debug("pypi: file url names a refused version, dropping it",
                          {{"filename", std::string(file)}, {"version", nv.version}});
        return one;
      }
      const bool held = v.held || one.held;
      if (one.kind == LinkFate::kMark && v.kind == LinkFate::kKeep) v = one;
      v.held = held;
    }
    return v;
  }

  // The files of one version follow one another: the reading judged last
  // is answered again without a look-up (valid until the next call).
  const LinkFate& judgeReading(const NameVersion& nv) {
    if (haveLast_ && sameText(nv.version, lastVersion_) && sameText(nv.name, lastName_)) return last_;
    last_ = judgeAnew(nv);
    lastName_ = nv.name;
    lastVersion_ = nv.version;
    haveLast_ = true;
    return last_;
  }

  LinkFate judgeAnew(const NameVersion& nv) {
    if (nv.name == name_) {
      if (auto fate = declared_(nv.version)) return std::move(*fate);
    }
    key_ = std::to_string(nv.name.size());
    key_ += ':';
    key_ += nv.name;
    key_ += nv.version;
    auto [it, fresh] = judged_.try_emplace(key_);
    if (!fresh) return it->second;
    std::string purl;
    model::RulePtr rule = pypiEvaluatePackage(ctx_, nv.name, nv.version, &purl);
    const std::string_view action = rule ? std::string_view(rule->Action) : std::string_view("allow");
    LinkFate& fate = it->second;
    if (action == "deny") {
      fate.kind = LinkFate::kDrop;
    } else if (action == "hide") {
      ecosystem::RecordFlagged(ctx_, purl, rule);
      fate = {LinkFate::kMark, rule->Reason};
    } else if (action == "allow" && validPEP440(nv.version)) {
      // The page dates only the versions it declares: inside a window this
      // one may be the very one the window holds back. A reading whose
      // version is none of the scheme's (a dashed project read as a
      // shorter one) is no version an installer takes the file for, and
      // no window can date it: only rules on its project judge it.
      if (auto reason = pypiQuarantineMark(ctx_, purl, rule, std::nullopt, start_)) {
        fate = {LinkFate::kMark, std::move(*reason), true};
      }
    }
    return fate;
  }

  firewall::FirewallRequestContext& ctx_;
  const std::string name_;
  // The names of one url, then the readings of one name: views into them
  // last until the next url.
  ClientFileNames fileNames_;
  FilenameReadings readings_;
  const std::chrono::system_clock::time_point start_;
  const DeclaredFate declared_;
  const bool refusesNothing_;
  std::unordered_map<std::string, LinkFate> judged_;
  std::string key_;
  bool haveLast_ = false;
  std::string lastName_, lastVersion_;
  LinkFate last_;
};

}  // namespace harbell::sentrel::pypi
