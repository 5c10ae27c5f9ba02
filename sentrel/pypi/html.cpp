// The HTML form of a project page: one streaming pass that copies every
// token's bytes and touches only the anchors of denied, hidden and
// quarantined files.
#include <optional>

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

  // The anchor being collected.
  bool open = false;
  html::Token start;
  std::string inner;
  std::string text;

  void mark(const std::string& reason, std::string_view endRaw) {
    bool replaced = false;
    for (auto& a : start.attrs) {
      if (a.key == "data-yanked") {
        a.val = reason;
        replaced = true;
        break;
      }
    }
    if (!replaced) start.attrs.push_back({"data-yanked", reason});
    out += html::RenderStartTag(start);
    out += inner;
    out += endRaw;
  }

  void unchanged(std::string_view endRaw) {
    out += start.raw;
    out += inner;
    out += endRaw;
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

  void emitAnchor(std::string_view endRaw) {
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
    if (href == nullptr) return unchanged(endRaw);
    std::string filename = hrefFileName(href->val);
    auto nv = pypiFilenameToNameVersion(filename);
    if (!nv) {
      fwContext.Logger.debug("pypi: html anchor has no mappable version, passing through", {{"filename", filename}});
      return unchanged(endRaw);
    }
    std::string purl;
    model::RulePtr rule = pypiEvaluatePackage(fwContext, nv->name, nv->version, &purl);
    const std::string action = rule ? rule->Action : std::string("allow");
    if (action == "deny") return;
    if (action == "hide") {
      mark(rule->Reason, endRaw);
      ecosystem::RecordFlagged(fwContext, purl, rule);
      return;
    }
    if (auto reason = quarantined(*nv, purl, rule)) return mark(*reason, endRaw);
    unchanged(endRaw);
  }

  // False when the page cannot be read to its end.
  bool run(std::string_view body) {
    html::Tokenizer z(body);
    while (auto tok = z.Next()) {
      if (!open) {
        // "<a href=.../>" is an anchor to an HTML parser as much as one
        // with an end tag.
        if (tok->type == html::TokenType::kSelfClosingTag && tok->data == "a") {
          start = std::move(*tok);
          inner.clear();
          text.clear();
          emitAnchor("");
          continue;
        }
        if (tok->type == html::TokenType::kStartTag && tok->data == "a") {
          open = true;
          start = std::move(*tok);
          inner.clear();
          text.clear();
        } else {
          out += tok->raw;
        }
        continue;
      }
      if (tok->type == html::TokenType::kEndTag && tok->data == "a") {
        emitAnchor(tok->raw);
        continue;
      }
      inner += tok->raw;
      if (tok->type == html::TokenType::kText) text += tok->data;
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
    }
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
