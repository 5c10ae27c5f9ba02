// The project page rewrites as they were written before the page readers
// that copy untouched ranges: a whole-document decode, edit and encode of the
// JSON form, and a token-by-token filter of the HTML form. Tests and the
// benchmark compare the handler with them; nothing else uses them.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/pypi/evaluate.h"
#include "sentrel/pypi/file_links.h"
#include "sentrel/pypi/html_tokenizer.h"
#include "sentrel/pypi/names.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/pypi/url.h"

namespace harbell::sentrel::pypi::reference {

using jsoncodec::GetField;
using jsoncodec::KindName;
using jsoncodec::List;
using jsoncodec::Object;
using jsoncodec::Value;
using Clock = std::chrono::system_clock;

inline Error manifestError(std::string msg) { return Error(pypiManifestError, std::move(msg)); }

inline Status validateSchema(const Object& page) {
  auto meta = GetField<Object>(page, "meta");
  if (!meta) return fail(manifestError("schema error: " + meta.error().message()));
  auto version = GetField<std::string>(*meta, "api-version");
  if (!version) return fail(manifestError("meta schema error: " + version.error().message()));
  auto parts = split(*version, ".");
  auto invalid = [&](std::string_view why) {
    return fail(manifestError(fmt::format("invalid meta.api-version {}: {}", quote(*version), why)));
  };
  if (parts.size() != 2) return invalid("expected MAJOR.MINOR");
  auto integer = [](const std::string& s, long long& out) {
    size_t p = 0;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (p == s.size() || s.size() - p > 18) return false;
    long long v = 0;
    for (; p < s.size(); ++p) {
      if (s[p] < '0' || s[p] > '9') return false;
      v = v * 10 + (s[p] - '0');
    }
    out = s[0] == '-' ? -v : v;
    return true;
  };
  long long major = 0, minor = 0;
  if (!integer(parts[0], major)) return invalid("invalid major version");
  if (!integer(parts[1], minor)) return invalid("invalid minor version");
  if (major != 1) {
    return fail(manifestError(fmt::format("unsupported meta.api-version {}: unsupported major version", quote(*version))));
  }
  if (minor <= 0) {
    return fail(manifestError(fmt::format("unsupported meta.api-version {}: requires >= 1.1", quote(*version))));
  }
  if (auto f = GetField<std::string>(page, "name"); !f) return fail(manifestError("schema error: " + f.error().message()));
  if (auto f = GetField<List>(page, "versions"); !f) return fail(manifestError("schema error: " + f.error().message()));
  if (auto f = GetField<List>(page, "files"); !f) return fail(manifestError("schema error: " + f.error().message()));
  return ok();
}

// What becomes of one declared version and its files.
using Fate = LinkFate;

// The file's URL on the firewall's origin; nothing when it stays as it is.
inline Result<std::optional<std::string>> rewriteFileURL(Object& file, const firewall::FirewallRequestContext& ctx) {
  auto url = GetField<std::string>(file, "url");
  if (!url) return fail(wrap(url.error(), "pypi manifest error"));
  auto parsed = parseLooseURL(*url);
  if (!parsed) return fail(wrapf(parsed.error(), "failed to parse file URL {}", quote(*url)));
  if (parsed->scheme.empty() || parsed->host.empty()) return std::nullopt;
  auto remote = parseLooseURL(ctx.RemoteURL);
  const bool remoteHost = remote && !remote->host.empty() && http::iequals(remote->hostname, parsed->hostname);
  if (ctx.Integrated && remote && !remote->host.empty() && !remoteHost) return std::nullopt;
  auto base = parseLooseURL(ctx.BaseURL);
  if (!base) return fail(wrapf(base.error(), "failed to parse base URL {}", quote(ctx.BaseURL)));
  // The moved link is fetched through the firewall from the remote: a
  // login written for another host would be handed to the remote.
  if (!remoteHost && parsed->hasUserinfo) {
    parsed->hasUserinfo = false;
    parsed->userinfo.clear();
  }
  return withOrigin(*parsed, *base);
}


// The JSON form: the page decoded whole, edited and encoded again.
inline Result<std::string> transformJSON(std::string body, firewall::FirewallRequestContext& ctx,
                                         std::string_view pagePath) {
  const jsoncodec::Codec& codec = *ctx.JSONCodec;
  auto decoded = codec.DecodeOwned(std::move(body));
  if (!decoded) return fail(manifestError("failed to unmarshal pypi manifest JSON: " + decoded.error().message()));
  Object page = std::move(*decoded);
  Result<std::string> out = [&]() -> Result<std::string> {
    HB_TRY(validateSchema(page));
    const std::string name = *GetField<std::string>(page, "name");
    List versions = *GetField<List>(page, "versions");
    List files = *GetField<List>(page, "files");
    const bool report = ctx.Evaluation.Mode() == "report";
    const Clock::time_point start = Clock::now();

    // Every declared version, the invalid ones included, so that their
    // files are recognised and leave with them.
    std::vector<std::string> declared;
    declared.reserve(versions.size());
    std::vector<bool> evaluate;
    evaluate.reserve(versions.size());
    for (const Value& v : versions) {
      if (!v.is_string()) {
        return fail(manifestError(fmt::format("version entry is {}, expected string", KindName(v.kind()))));
      }
      declared.push_back(v.as_string());
      evaluate.push_back(report || validPEP440(v.as_string()));
    }
    std::unordered_set<std::string_view> declaredSet(declared.begin(), declared.end());
    FileVersionMatcher matcher(name, declaredSet);
    std::unordered_map<std::string_view, Fate> fates;
    fates.reserve(declared.size());

    for (size_t i = 0; i < declared.size(); ++i) {
      if (evaluate[i]) continue;
      fates[declared[i]] = Fate{Fate::kDrop, {}};
      ctx.Evaluation.Decision(firewall::VersionPurl("pypi", "", name, declared[i], ctx.RegistryName), "dropped",
                              invalidVersionRule());
    }

    // The earliest upload per version: the publish time quarantine reads.
    std::unordered_map<std::string_view, Clock::time_point> published;
    for (const Value& f : files) {
      if (!f.is_object()) continue;
      auto filename = f.as_object().Get("filename");
      auto uploaded = f.as_object().Get("upload-time");
      if (!filename || !filename->is_string() || !uploaded || !uploaded->is_string()) continue;
      auto version = matcher.match(filename->as_string());
      if (!version) continue;
      auto t = ecosystem::ParseTime(uploaded->as_string());
      if (!t) continue;
      auto [it, fresh] = published.emplace(*version, *t);
      if (!fresh && *t < it->second) it->second = *t;
    }

    List kept;
    kept.reserve(versions.size());
    size_t quarantined = 0;
    for (size_t i = 0; i < declared.size(); ++i) {
      if (!evaluate[i]) continue;
      const std::string& version = declared[i];
      std::string purl;
      model::RulePtr rule = pypiEvaluatePackage(ctx, name, version, &purl);
      const std::string action = rule ? rule->Action : std::string("allow");
      if (action == "deny") {
        fates[version] = Fate{Fate::kDrop, {}};
        continue;
      }
      kept.push_back(Value(version));
      if (action == "hide") {
        fates[version] = Fate{Fate::kMark, rule->Reason};
        ecosystem::RecordFlagged(ctx, purl, rule);
      } else if (action == "allow") {
        auto t = published.find(version);
        auto reason = pypiQuarantineMark(ctx, purl, rule,
                                         t == published.end() ? std::nullopt : std::optional(t->second), start);
        if (reason) {
          fates[version] = Fate{Fate::kMark, std::move(*reason), true};
          ++quarantined;
        }
      }
    }
    if (quarantined > 0) {
      ctx.Logger.debug("quarantine: versions yanked", {{"name", name}, {"count", static_cast<int64_t>(quarantined)}});
    }
    if (kept.empty()) return fail(Error(pypiErrNoVersions));

    FileLinkJudge links(ctx, name, std::string(pagePath), start, [&](std::string_view v) -> std::optional<Fate> {
      if (!declaredSet.contains(v)) return std::nullopt;
      auto fate = fates.find(v);
      return fate == fates.end() ? Fate{} : fate->second;
    });
    List keptFiles;
    keptFiles.reserve(files.size());
    for (Value& f : files) {
      if (!f.is_object()) {
        return fail(manifestError(fmt::format("file entry is {}, expected object", KindName(f.kind()))));
      }
      Object& file = f.as_object();
      auto filename = GetField<std::string>(file, "filename");
      if (!filename) return fail(wrap(filename.error(), "pypi manifest error"));
      auto version = matcher.match(*filename);
      if (!version) {
        ctx.Logger.debug("pypi: file has no matching version, skipping", {{"filename", *filename}});
        continue;
      }
      auto fate = fates.find(*version);
      if (fate != fates.end() && fate->second.kind == Fate::kDrop) continue;
      auto link = GetField<std::string>(file, "url");
      if (!link) return fail(wrap(link.error(), "pypi manifest error"));
      Fate byLink = links.judge(*link);
      if (byLink.kind == Fate::kDrop) continue;
      // A held-back file stays only where its download comes back to be
      // judged: an absolute link the move does not read as its clients do
      // would be fetched from its host.
      const bool held = byLink.held || (fate != fates.end() && fate->second.held);
      if (held && leadsElsewhere(*link) && !plainAbsoluteLink(*link)) continue;
      if (fate != fates.end()) {
        file.Set("yanked", Value(fate->second.reason));
      } else if (byLink.kind == Fate::kMark) {
        file.Set("yanked", Value(byLink.reason));
      }
      HB_ASSIGN_OR_RETURN(auto url, rewriteFileURL(file, ctx));
      if (url) file.Set("url", Value(std::move(*url)));
      keptFiles.push_back(std::move(f));
    }
    // Files are live views of the page: when none left it, their changes
    // are in place already.
    if (kept.size() != versions.size()) page.Set("versions", Value(std::move(kept)));
    if (keptFiles.size() != files.size()) page.Set("files", Value(std::move(keptFiles)));
    return std::string();
  }();
  if (!out) return fail(wrap(out.error(), "failed to transform pypi manifest"));
  auto encoded = codec.Encode(page);
  if (!encoded) return fail(wrap(encoded.error(), "failed to encode modified pypi manifest"));
  return std::move(*encoded);
}


struct htmlFilter {
  std::string& out;
  firewall::FirewallRequestContext& fwContext;
  PublishTimeResolver* resolver;
  Clock::time_point now;
  bool prefetched = false;
  http::Headers credentials;
  // The path the page's relative links are joined to.
  std::string basePath = "/";

  // The anchor being collected.
  bool open = false;
  html::Token start;
  std::string inner;
  std::string text;
  // The anchors inside the open one that stay, as they are written out.
  std::string links;

  // The start tag with the yanked text in every data-yanked it has, or in
  // one added.
  static std::string marked(html::Token tag, const std::string& reason) {
    bool replaced = false;
    for (auto& a : tag.attrs) {
      if (a.key == "data-yanked") {
        a.val = reason;
        replaced = true;
      }
    }
    if (!replaced) tag.attrs.push_back({"data-yanked", reason});
    return html::RenderStartTag(tag);
  }

  void mark(const std::string& reason, std::string_view endRaw) {
    out += marked(start, reason);
    out += inner;
    out += endRaw;
  }

  void unchanged(std::string_view endRaw) {
    out += start.raw;
    out += inner;
    out += endRaw;
  }

  // A reading whose version is none of the scheme's (a dashed project read
  // as a shorter one) is no version an installer takes the file for, and no
  // window can date it: only rules on its project judge it.
  std::optional<std::string> quarantined(const NameVersion& nv, const std::string& purl, const model::RulePtr& rule) {
    const int64_t days = model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(fwContext));
    if (days == 0 || !validPEP440(nv.version)) return std::nullopt;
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

  enum class Fate { kKeep, kDrop, kMark };

  // What becomes of one reading of a file's name.
  Fate judgeReading(const NameVersion& nv, std::string& reason) {
    std::string purl;
    model::RulePtr rule = pypiEvaluatePackage(fwContext, nv.name, nv.version, &purl);
    const std::string action = rule ? rule->Action : std::string("allow");
    if (action == "deny") return Fate::kDrop;
    if (action == "hide") {
      ecosystem::RecordFlagged(fwContext, purl, rule);
      reason = rule->Reason;
      return Fate::kMark;
    }
    if (auto r = quarantined(nv, purl, rule)) {
      reason = std::move(*r);
      held = true;
      return Fate::kMark;
    }
    return Fate::kKeep;
  }
  // Whether a reading of the file judged last was held back by a window.
  bool held = false;

  // What becomes of the file one name read from an href names: every
  // reading of the name judged, dropped when one is refused.
  Fate judgeFile(const std::string& filename, std::string& reason) {
    auto readings = pypiFilenameReadings(filename, FileNames::kPage);
    if (readings.empty()) {
      // A distribution whose version cannot be read is judged by no rule.
      if (distributionSuffix(filename) && !pypiRefusesNothing(fwContext)) return Fate::kDrop;
      fwContext.Logger.debug("pypi: html anchor has no mappable version, passing through", {{"filename", filename}});
      return Fate::kKeep;
    }
    Fate fate = Fate::kKeep;
    for (const NameVersion& nv : readings) {
      std::string why;
      Fate one = judgeReading(nv, why);
      if (one == Fate::kDrop) return Fate::kDrop;
      if (one == Fate::kMark && fate == Fate::kKeep) {
        fate = Fate::kMark;
        reason = std::move(why);
      }
    }
    return fate;
  }

  // Every name any client reads from every href of the tag judged: left
  // out when one is refused, else marked with the first mark any of them
  // takes.
  Fate judge(const html::Token& tag, std::string& reason) {
    Fate fate = Fate::kKeep;
    for (const auto& a : tag.attrs) {
      if (a.key != "href") continue;
      // An href with a scheme or an authority, as written or as the
      // installer reads it, is fetched from elsewhere: past a firewall
      // standing alone, which leaves it as it is, and past one that is
      // integrated unless in the plain spelling the cache moves.
      std::string h = installerHref(a.val);
      auto elsewhereAsWritten = [](std::string_view h) {
        while (!h.empty() && std::string_view(" \t\n\f\r").find(h.front()) != std::string_view::npos) h.remove_prefix(1);
        const std::string_view head = h.substr(0, h.find_first_of("/\\?#"));
        return h.rfind("//", 0) == 0 || h.rfind("\\\\", 0) == 0 || h.rfind("/\\", 0) == 0 || h.rfind("\\/", 0) == 0 ||
               head.find(':') != std::string_view::npos;
      };
      const bool elsewhere = (elsewhereAsWritten(a.val) || elsewhereAsWritten(h)) &&
                             (!fwContext.Integrated || !plainAbsoluteLink(a.val));
      for (const std::string& file : clientFileNames(a.val, basePath)) {
        std::string why;
        held = false;
        Fate one = judgeFile(file, why);
        if (one == Fate::kMark && held && elsewhere) one = Fate::kDrop;
        if (one == Fate::kDrop) {
          fate = Fate::kDrop;
        } else if (one == Fate::kMark && fate == Fate::kKeep) {
          fate = Fate::kMark;
          reason = std::move(why);
        }
      }
    }
    return fate;
  }

  void emitAnchor(std::string_view endRaw) {
    open = false;
    std::string reason;
    Fate fate = judge(start, reason);
    // Left out, but for the anchors inside it that stay.
    if (fate == Fate::kDrop) {
      out += links;
      return;
    }
    if (fate == Fate::kMark) return mark(reason, endRaw);
    unchanged(endRaw);
  }

  // False when the page cannot be read to its end.
  bool run(std::string_view body) {
    html::Tokenizer z(body, html::Tokenizer::Detail::kFull, html::Tokenizer::Reading::kInstaller);
    while (auto tok = z.Next()) {
      const bool anchor =
          tok->data == "a" && (tok->type == html::TokenType::kStartTag || tok->type == html::TokenType::kSelfClosingTag);
      if (!open) {
        // "<a href=.../>" is an anchor to an HTML parser as much as one
        // with an end tag.
        if (anchor && tok->type == html::TokenType::kSelfClosingTag) {
          start = std::move(*tok);
          inner.clear();
          text.clear();
          links.clear();
          emitAnchor("");
          continue;
        }
        if (anchor) {
          open = true;
          start = std::move(*tok);
          inner.clear();
          text.clear();
          links.clear();
        } else {
          out += tok->raw;
        }
        continue;
      }
      if (tok->type == html::TokenType::kEndTag && tok->data == "a") {
        emitAnchor(tok->raw);
        continue;
      }
      if (anchor) {
        // An anchor inside the open one is a link of its own to the
        // installer: judged here, it stays, is marked or is left out.
        std::string reason;
        Fate fate = judge(*tok, reason);
        std::string tag = fate == Fate::kKeep ? std::string(tok->raw) : fate == Fate::kMark ? marked(*tok, reason) : "";
        inner += tag;
        links += tag;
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


// The HTML form, filtered token by token.
inline std::string transformHTML(std::string body, firewall::UpstreamResponse& response,
                                 firewall::FirewallRequestContext& ctx, PublishTimeResolver* resolver) {
  if (!readsAsUTF8(response.Headers.get("Content-Type"))) {
    return pypiErrorResponse(Error(pypiManifestError, "html page in a charset the filter does not read"), &response,
                             &ctx.Logger);
  }
  std::string out;
  out.reserve(body.size());
  htmlFilter f{out, ctx, resolver, Clock::now()};
  if (auto creds = firewall::UpstreamCredentials(&response.Request.headers)) f.credentials = std::move(*creds);
  f.basePath = installerBasePath(html::InstallerBaseHref(body), response.Request.path);
  if (!f.run(body)) {
    return pypiErrorResponse(Error(pypiManifestError, "html page cannot be tokenized"), &response, &ctx.Logger);
  }
  return out;
}

// What the handler answered for a page before: the same dispatch on the
// media type, with the rewrites above.
inline std::string TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                     firewall::FirewallRequestContext& ctx, PublishTimeResolver* resolver = nullptr) {
  const std::string contentType = response.Headers.get("Content-Type");
  const std::string type = ecosystem::MediaType(contentType);
  if (type == "application/vnd.pypi.simple.v1+json") {
    auto out = transformJSON(std::move(body), ctx, response.Request.path);
    if (!out) return pypiErrorResponse(out.error(), &response, &ctx.Logger);
    return std::move(*out);
  }
  if (type == "application/vnd.pypi.simple.v1+html" || type == "text/html") {
    return transformHTML(std::move(body), response, ctx, resolver);
  }
  return pypiErrorResponse(Error(pypiManifestError, "unfilterable Content-Type " + quote(contentType)), &response,
                           &ctx.Logger);
}

}  // namespace harbell::sentrel::pypi::reference
