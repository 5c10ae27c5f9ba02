// The HTML form of a project page: one streaming pass that copies the page
// in whole ranges and touches only the anchors of denied, hidden and
// quarantined files.
#include <optional>
#include <unordered_map>
#include <vector>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/html_tokenizer.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/pypi/url.h"
#include "base/format.h"

namespace harbell::sentrel::pypi {
namespace {

using Clock = std::chrono::system_clock;

// The start tag written anew with the yanked text: every data-yanked it
// has (the installer reads the last) holds it, or one is added.
std::string markedTag(html::Token tag, const std::string& reason) {
  bool replaced = false;
  for (auto& a : tag.attrs) {
    if (std::string_view(a.key) == "data-yanked") {
      a.val = reason;
      replaced = true;
    }
  }
  if (!replaced) tag.attrs.push_back({"data-yanked", reason});
  return html::RenderStartTag(tag);
}

struct htmlFilter {
  std::string& out;
  firewall::FirewallRequestContext& fwContext;
  PublishTimeResolver* resolver;
  Clock::time_point now;
  bool prefetched = false;
  http::Headers credentials;
  // The registry of the project last dated, and that project's name.
  Registry registry;
  std::optional<std::string> registryOf;
  // Where the origins of the links the page keeps are named; null when
  // none are.
  firewall::LinkOrigins* named = nullptr;
  // Whether a link no rule can be asked about is let through (see
  // pypiRefusesNothing).
  bool refusesNothing = false;

  std::string_view body;
  // The names of the page's hrefs, joined to the path its relative links
  // are joined to; views into them last until the next href.
  ClientFileNames fileNames{"/"};
  FilenameReadings readings;
  std::string hrefBuffer;
  // The input up to here is in out, or was left out on purpose; what
  // follows goes on as it is until an anchor changes.
  size_t copied = 0;
  // The anchor being collected: its start tag, and where it and its content
  // begin in the input.
  bool open = false;
  html::Token start;
  size_t startAt = 0;
  size_t innerAt = 0;
  // The installer records every anchor's start tag, also one inside an open
  // anchor: each such tag is judged where it is met, and what becomes of it
  // waits for the open anchor's own fate.
  enum class Fate { kKeep, kDrop, kMark };
  struct Nested {
    size_t at, after;
    Fate fate;
    std::string tag;  // the marked tag
    std::vector<std::string> hrefs;  // as the installer reads them, when it stays
  };
  std::vector<Nested> inner;

  struct Verdict {
    Fate fate = Fate::kKeep;
    std::string reason;
    // Marked as a quarantine window holds it back: a pinned installer still
    // takes it, and only its download can refuse it.
    bool held = false;
  };

  // The fate of each version met on the page: a page lists many files of
  // one version, and the rules and its publish time answer the same for
  // each of them (and note the same decision).
  std::unordered_map<std::string, Verdict> judged;
  std::string judgedKey;
  // The reading judged last, and its entry of judged (whose entries stay
  // where they are as it grows).
  std::string lastName, lastVersion;
  const Verdict* lastJudged = nullptr;

  // The input from copied up to at, then nothing of it until after.
  void cut(size_t at, size_t after) {
    out.append(body, copied, at - copied);
    copied = after;
  }

  // A reading whose version is none of the scheme's (a dashed project read
  // as a shorter one) is no version an installer takes the file for, and no
  // window can date it: only rules on its project judge it.
  std::optional<std::string> quarantined(const NameVersion& nv, const std::string& purl, const model::RulePtr& rule) {
    const int64_t days = model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(fwContext));
    if (days == 0 || !validPEP440(nv.version)) return std::nullopt;
    std::optional<Clock::time_point> t;
    if (resolver) {
      // A page's files are mostly of one project: its registry is written
      // once.
      if (!registryOf || *registryOf != nv.name) {
        registry = Registry{registryJSONURL(fwContext, nv.name), credentials};
        registryOf = nv.name;
      }
      if (!prefetched) {
        resolver->Prefetch(nv.name, registry);
        prefetched = true;
      }
      t = resolver->PublishTime(nv.name, nv.version, registry);
    }
    return pypiQuarantineMark(fwContext, purl, rule, t, now);
  }

  // The fate of one reading of a file's name.
  const Verdict& judgeReading(const NameVersion& nv) {
    // The files of one version follow one another.
    if (lastJudged != nullptr && nv.version == lastVersion && nv.name == lastName) return *lastJudged;
    lastJudged = &judgeKeyed(nv);
    lastName = nv.name;
    lastVersion = nv.version;
    return *lastJudged;
  }

  const Verdict& judgeKeyed(const NameVersion& nv) {
    judgedKey = std::to_string(nv.name.size());
    judgedKey += ':';
    judgedKey += nv.name;
    judgedKey += nv.version;
    auto [it, fresh] = judged.try_emplace(judgedKey);
    if (fresh) it->second = judgeVersion(nv);
    return it->second;
  }

  Verdict judgeVersion(const NameVersion& nv) {
    std::string purl;
    const model::RulePtr rule = pypiEvaluatePackage(fwContext, nv.name, nv.version, &purl);
    const std::string_view action = rule ? std::string_view(rule->Action) : std::string_view("allow");
    if (action == "deny") return {Fate::kDrop, {}};
    if (action == "hide") {
      ecosystem::RecordFlagged(fwContext, purl, rule);
      return {Fate::kMark, rule->Reason};
    }
    if (auto reason = quarantined(nv, purl, rule)) return {Fate::kMark, std::move(*reason), true};
    return {};
  }

  // The fate of the file one name read from an href names: dropped when
  // any project and version its name may be read as is refused, else marked
  // as the first marked reading is.
  Verdict judgeFile(std::string_view filename) {
    const std::span<const NameVersion> all = readings.of(filename, FileNames::kPage);
    if (all.empty()) {
      // A client that takes the name for a distribution would fetch a file
      // no rule was asked about.
      if (!refusesNothing && distributionSuffix(filename)) {
        fwContext.Logger.debug("pypi: html anchor names a distribution of no readable version, dropping it",
                               {{"filename", std::string(filename)}});
        return {Fate::kDrop, {}};
      }
      fwContext.Logger.debug("pypi: html anchor has no mappable version, passing through",
                             {{"filename", std::string(filename)}});
      return {};
    }
    Verdict v;
    for (const NameVersion& nv : all) {
      const Verdict& one = judgeReading(nv);
      if (one.fate == Fate::kDrop) return one;
      if (one.fate == Fate::kMark && v.fate == Fate::kKeep) v = one;
      v.held = v.held || one.held;
    }
    return v;
  }

  // The installer downloads what the href names, whatever the anchor's
  // text says; an anchor without one is no link. It takes the last of
  // several hrefs, another reader the first: every one is judged, by each
  // name the installer or another client may read from it, and the anchor
  // is left out when any of them is refused.
  Verdict judge(const html::Token& tag) {
    Verdict v;
    for (const auto& a : tag.attrs) {
      if (std::string_view(a.key) != "href") continue;
      // A file a window holds back stays marked only while its download
      // comes back through the firewall, which refuses it to a client that
      // pins its version. Standing alone the firewall passes an href that
      // leads elsewhere on as the upstream wrote it; integrated, the cache
      // moves such an href onto itself only in its plain spelling. Any
      // other such href would be fetched past the firewall: left out.
      std::optional<bool> past;
      for (const std::string_view file : fileNames.of(a.val)) {
        Verdict one = judgeFile(file);
        if (one.held && !past) past = leadsElsewhere(a.val) && (!fwContext.Integrated || !plainAbsoluteLink(a.val));
        if (one.held && *past) one = {Fate::kDrop, {}};
        if (one.fate == Fate::kDrop || (one.fate == Fate::kMark && v.fate == Fate::kKeep)) v = std::move(one);
      }
    }
    return v;
  }

  // The hrefs of a tag that stays, as the installer reads them, for the
  // origins named once the tag's fate is known.
  std::vector<std::string> hrefsOf(const html::Token& tag) const {
    std::vector<std::string> out;
    if (named == nullptr) return out;
    for (const auto& a : tag.attrs) {
      if (std::string_view(a.key) == "href") out.push_back(installerHref(a.val));
    }
    return out;
  }

  void name(const std::vector<std::string>& hrefs) {
    for (const auto& h : hrefs) named->Add(h);
  }

  void name(const html::Token& tag) {
    if (named == nullptr) return;
    for (const auto& a : tag.attrs) {
      if (std::string_view(a.key) == "href") named->Add(installerHref(a.val, hrefBuffer));
    }
  }

  // The anchor whose end tag ends at end.
  void emitAnchor(size_t end) {
    open = false;
    Verdict v = judge(start);
    if (v.fate == Fate::kDrop) {
      // Left out with its content, but for the anchors inside it that
      // stay: their start tags are all the installer reads of them.
      cut(startAt, startAt);
      for (const auto& e : inner) {
        if (e.fate == Fate::kKeep) out.append(body, e.at, e.after - e.at);
        if (e.fate == Fate::kMark) out += e.tag;
        if (named && e.fate != Fate::kDrop) name(e.hrefs);
      }
      inner.clear();
      copied = end;
      return;
    }
    if (v.fate == Fate::kMark) {
      cut(startAt, innerAt);
      // The content and the end tag stay as they are.
      out += markedTag(start, v.reason);
    }
    name(start);
    for (const auto& e : inner) {
      if (named && e.fate != Fate::kDrop) name(e.hrefs);
      if (e.fate == Fate::kKeep) continue;
      cut(e.at, e.after);
      if (e.fate == Fate::kMark) out += e.tag;
    }
    inner.clear();
  }

  // False when the page cannot be read to its end.
  bool run(std::string_view page) {
    body = page;
    html::Tokenizer z(body, html::Tokenizer::Detail::kAnchors, html::Tokenizer::Reading::kInstaller);
    size_t last = 0;
    // Each token is read into the storage of one read before.
    html::Token token;
    html::Token* const tok = &token;
    while (z.Next(token)) {
      const size_t at = static_cast<size_t>(tok->raw.data() - body.data());
      last = at + tok->raw.size();
      const bool anchor =
          std::string_view(tok->data) == "a" && (tok->type == html::TokenType::kStartTag || tok->type == html::TokenType::kSelfClosingTag);
      if (open) {
        if (anchor) {
          Verdict v = judge(*tok);
          inner.push_back({at, last, v.fate, v.fate == Fate::kMark ? markedTag(*tok, v.reason) : std::string(),
                           v.fate == Fate::kDrop ? std::vector<std::string>() : hrefsOf(*tok)});
        } else if (tok->type == html::TokenType::kEndTag && std::string_view(tok->data) == "a") {
          emitAnchor(last);
        }
        continue;
      }
      if (!anchor) continue;
      std::swap(start, token);
      startAt = at;
      innerAt = last;
      // "<a href=.../>" is an anchor to an HTML parser as much as one
      // with an end tag.
      if (start.type == html::TokenType::kSelfClosingTag) {
        emitAnchor(last);
      } else {
        open = true;
      }
    }
    if (z.error()) {
      // The tokenizer stops only at its bounds on one tag; what follows is
      // unread, so passing the page on would pass denied anchors with it.
      fwContext.Logger.warn("pypi: html tokenize error, refusing the page", {{"err", *z.error()}});
      return false;
    }
    if (open) {
      // Cut off before its end tag: an installer may still follow it, and
      // judged or not it is no complete link, so it is left out.
      fwContext.Logger.debug("pypi: html anchor not closed at the end of the page, dropping it");
      open = false;
      inner.clear();
      cut(startAt, last);
    }
    cut(last, last);
    return true;
  }
};

}  // namespace

bool readsAsUTF8(std::string_view contentType) {
  size_t charsets = 0;
  bool utf8 = true;
  for (size_t at = contentType.find(';'); at != std::string_view::npos;) {
    size_t next = contentType.find(';', at + 1);
    std::string_view param = contentType.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    at = next;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || to_lower(trim(param.substr(0, eq))) != "charset") continue;
    ++charsets;
    std::string value = to_lower(trim(param.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string name;
    for (char c : value) {
      if (c != '-' && c != '_') name.push_back(c);
    }
    utf8 = utf8 && (name == "utf8" || name == "usascii" || name == "ascii");
  }
  return charsets <= 1 && utf8;
}

std::string PyPITransformer::transformHTML(std::string body, firewall::UpstreamResponse& response,
                                           firewall::FirewallRequestContext& ctx,
                                           firewall::LinkOrigins* named) const {
  if (!readsAsUTF8(response.Headers.get("Content-Type"))) {
    return pypiErrorResponse(Error(pypiManifestError, "html page in a charset the filter does not read"), &response,
                             &ctx.Logger);
  }
  std::string out;
  out.reserve(body.size());
  htmlFilter f{out, ctx, resolver_.get(), Clock::now()};
  f.named = named;
  f.refusesNothing = pypiRefusesNothing(ctx);
  if (auto creds = firewall::UpstreamCredentials(&response.Request.headers)) f.credentials = std::move(*creds);
  f.fileNames = ClientFileNames(installerBasePath(html::InstallerBaseHref(body), response.Request.path));
  if (!f.run(body)) {
    return pypiErrorResponse(Error(pypiManifestError, "html page cannot be tokenized"), &response, &ctx.Logger);
  }
  return out;
}

}  // namespace harbell::sentrel::pypi
