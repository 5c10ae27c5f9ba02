// The HTML form of a project page: one streaming pass that copies the page
// in whole ranges and touches only the anchors of denied, hidden and
// quarantined files.
#include <optional>
#include <unordered_map>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/html_tokenizer.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/pypi.h"
#include "base/format.h"

namespace harbell::sentrel::pypi {
namespace {

using Clock = std::chrono::system_clock;

// The file an href names as an installer reads it: the last element of its
// path, fragment and query cut off, escapes decoded.
std::string hrefFileName(std::string_view href) {
  if (size_t hash = href.find('#'); hash != std::string_view::npos) href = href.substr(0, hash);
  if (size_t query = href.find('?'); query != std::string_view::npos) href = href.substr(0, query);
  if (href.empty()) return ".";
  while (!href.empty() && href.back() == '/') href.remove_suffix(1);
  if (href.empty()) return "/";
  size_t slash = href.rfind('/');
  std::string_view last = slash == std::string_view::npos ? href : href.substr(slash + 1);
  auto decoded = http::percent_decode(last);
  return decoded ? std::move(*decoded) : std::string(last);
}

struct htmlFilter {
  std::string& out;
  firewall::FirewallRequestContext& fwContext;
  PublishTimeResolver* resolver;
  Clock::time_point now;
  bool prefetched = false;
  http::Headers credentials;

  std::string_view body;
  // The input up to here is in out, or was left out on purpose; what
  // follows goes on as it is until an anchor changes.
  size_t copied = 0;
  // The anchor being collected: its start tag, and where it and its content
  // begin in the input.
  bool open = false;
  html::Token start;
  size_t startAt = 0;
  size_t innerAt = 0;

  // The rule of each version met on the page: a page lists many files of
  // one version, and the rules answer the same for each of them.
  struct Judged {
    model::RulePtr rule;
    std::string purl;
  };
  std::unordered_map<std::string, Judged> judged;
  std::string judgedKey;

  // The input from copied up to at, then nothing of it until after.
  void cut(size_t at, size_t after) {
    out.append(body, copied, at - copied);
    copied = after;
  }

  void mark(const std::string& reason) {
    bool replaced = false;
    for (auto& a : start.attrs) {
      if (a.key == "data-yanked") {
        a.val = reason;
        replaced = true;
        break;
      }
    }
    if (!replaced) start.attrs.push_back({"data-yanked", reason});
    cut(startAt, innerAt);
    // The content and the end tag stay as they are.
    out += html::RenderStartTag(start);
  }

  std::optional<std::string> quarantined(const NameVersion& nv, const std::string& purl, const model::RulePtr& rule) {
    const int64_t days = model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(fwContext));
    if (days == 0) return std::nullopt;
    std::optional<Clock::time_point> t;
    if (resolver) {
      Registry registry{registryJSONURL(fwContext, nv.name), credentials};
      if (!prefetched) {
        resolver->Prefetch(nv.name, registry);
        prefetched = true;
      }
      t = resolver->PublishTime(nv.name, nv.version, registry);
    }
    return pypiQuarantineMark(fwContext, purl, rule, t, now);
  }

  // The anchor whose end tag ends at end.
  void emitAnchor(size_t end) {
    open = false;
    // The installer downloads what the href names, whatever the anchor's
    // text says; an anchor without one is no link.
    const html::Attribute* href = nullptr;
    for (const auto& a : start.attrs) {
      if (a.key == "href") {
        href = &a;
        break;
      }
    }
    if (href == nullptr) return;
    std::string filename = hrefFileName(href->val);
    auto nv = pypiFilenameToNameVersion(filename);
    if (!nv) {
      fwContext.Logger.debug("pypi: html anchor has no mappable version, passing through", {{"filename", filename}});
      return;
    }
    judgedKey = std::to_string(nv->name.size());
    judgedKey += ':';
    judgedKey += nv->name;
    judgedKey += nv->version;
    auto [it, fresh] = judged.try_emplace(judgedKey);
    if (fresh) it->second.rule = pypiEvaluatePackage(fwContext, nv->name, nv->version, &it->second.purl);
    const model::RulePtr& rule = it->second.rule;
    const std::string& purl = it->second.purl;
    const std::string_view action = rule ? std::string_view(rule->Action) : std::string_view("allow");
    if (action == "deny") return cut(startAt, end);
    if (action == "hide") {
      mark(rule->Reason);
      ecosystem::RecordFlagged(fwContext, purl, rule);
      return;
    }
    if (auto reason = quarantined(*nv, purl, rule)) return mark(*reason);
  }

  // False when the page cannot be read to its end.
  bool run(std::string_view page) {
    body = page;
    html::Tokenizer z(body, html::Tokenizer::Detail::kAnchors);
    size_t last = 0;
    while (auto tok = z.Next()) {
      const size_t at = static_cast<size_t>(tok->raw.data() - body.data());
      last = at + tok->raw.size();
      if (!open) {
        // "<a href=.../>" is an anchor to an HTML parser as much as one
        // with an end tag.
        if (tok->type == html::TokenType::kSelfClosingTag && tok->data == "a") {
          start = std::move(*tok);
          startAt = at;
          innerAt = last;
          emitAnchor(last);
          continue;
        }
        if (tok->type == html::TokenType::kStartTag && tok->data == "a") {
          open = true;
          start = std::move(*tok);
          startAt = at;
          innerAt = last;
        }
        continue;
      }
      if (tok->type == html::TokenType::kEndTag && tok->data == "a") emitAnchor(last);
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
      cut(startAt, last);
    }
    cut(last, last);
    return true;
  }
};

}  // namespace

std::string PyPITransformer::transformHTML(std::string body, firewall::UpstreamResponse& response,
                                           firewall::FirewallRequestContext& ctx) const {
  std::string out;
  out.reserve(body.size());
  htmlFilter f{out, ctx, resolver_.get(), Clock::now()};
  if (auto creds = firewall::UpstreamCredentials(&response.Request.headers)) f.credentials = std::move(*creds);
  if (!f.run(body)) {
    return pypiErrorResponse(Error(pypiManifestError, "html page cannot be tokenized"), &response, &ctx.Logger);
  }
  return out;
}

}  // namespace harbell::sentrel::pypi
