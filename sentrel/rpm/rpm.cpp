/*
 * Filters an RPM repository's index so that clients see only the packages the policy allows. A
 * repomd.xml response goes through rewriteRepomd, which has processPrimary fetch, filter and
 * recompress the primary list it names, then announces the new checksums and sizes. The filtered
 * list is stored in the cache that later answers the client's request for it, through
 * TryServeFromCache or servePrimary, so both sides must build the same key. Either path ends in
 * filterPrimary, which asks the policy about each package. When filtering fails, report mode
 * serves the upstream's text marked as unfiltered, and the other modes refuse with 502.
 */
#include "sentrel/rpm/rpm.h"


#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/core/policy.h"
#include "base/format.h"
#include "base/redact.h"
#include "base/http/message.h"

namespace harbell::sentrel::rpm {

namespace {

constexpr std::string_view kPackageType = "rpm";
// The leading slash makes "repodata" a whole path segment. The length of this suffix is also what
// gets cut off a path to find the repository's root, so a test for it must come before each cut.
constexpr std::string_view kRepomdSuffix = "/repodata/repomd.xml";
constexpr std::string_view kXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool endsWith(std::string_view s, std::string_view p) {
  // The size is compared first because the subtraction would wrap around for an s shorter than p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// An integer element of repomd.xml: surrounding white space allowed, empty
// reads as 0.
Result<int64_t> parseInt(std::string_view text, std::string_view what) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return int64_t{0};
  // The sign is taken off before the length and digits are checked, so "-42" gives -42, "+7" gives
  // 7 and a lone "-" is an error.
  bool neg = text.front() == '-';
  if (neg || text.front() == '+') text.remove_prefix(1);
  // At most 18 digits are accepted, leading zeros included. The largest such value,
  // 999999999999999999, is below the int64_t limit of about 9.22e18, so the multiplication in the
  // loop cannot overflow.
  if (text.empty() || text.size() > 18) return fail(errorf("invalid integer {} in <{}>", quote(text), what));
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(errorf("invalid integer {} in <{}>", quote(text), what));
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::string attrValue(const XmlToken& t, std::string_view local) {
  // Only attributes without a prefix match, so "xml:type" is not taken for "type". A missing
  // attribute and an empty one read alike.
  for (const auto& a : t.Attrs)
    if (a.Prefix.empty() && a.Local == local) return a.Value;
  return "";
}

Result<repomdChecksum> readChecksum(const XmlToken& t, std::string_view inner) {
  repomdChecksum c;
  c.Type = attrValue(t, "type");
  HB_ASSIGN_OR_RETURN(c.Value, XmlScanner::TextOf(inner));
  return c;
}

// One "data" element: the typed reading of its children and its raw form.
Status readData(XmlScanner& s, const XmlToken& start, std::string_view doc, repomdDoc& out) {
  // The same entry is kept twice: typed in d, for the primary list that must be patched, and raw,
  // for entries written back with their bytes unchanged. Both vectors grow together on each
  // successful return, so one index names the same entry in Data and Raw.
  repomdData d;
  d.Type = attrValue(start, "type");
  repomdRawData raw;
  raw.Attrs = start.Attrs;
  // A self-closing element has no end tag to look for. Without this return the loop would read the
  // following siblings as its children.
  if (start.SelfClosing) {
    out.Data.push_back(std::move(d));
    out.Raw.push_back(std::move(raw));
    return ok();
  }
  for (;;) {
    HB_ASSIGN_OR_RETURN(XmlToken t, s.Next());
    if (t.Kind == XmlKind::End) return fail(Error("unexpected EOF"));
    if (t.Kind == XmlKind::EndTag) {
      // Child elements are consumed whole by Inner below, so the end tag met here is that of the
      // data element itself. The slice is taken by the tokens' offsets, which is why doc must be
      // the very text that s scans.
      raw.Inner = std::string(doc.substr(start.End, t.Begin - start.End));
      break;
    }
    if (t.Kind != XmlKind::StartTag) continue;
    // Inner is read for each child, known or not, so that the scanner moves past its end tag.
    HB_ASSIGN_OR_RETURN(std::string_view inner, s.Inner(t));
    if (t.Local == "checksum") {
      HB_ASSIGN_OR_RETURN(d.Checksum, readChecksum(t, inner));
    } else if (t.Local == "open-checksum") {
      HB_ASSIGN_OR_RETURN(d.OpenChecksum, readChecksum(t, inner));
    } else if (t.Local == "location") {
      d.Href = attrValue(t, "href");
    } else if (t.Local == "timestamp" || t.Local == "size" || t.Local == "open-size") {
      HB_ASSIGN_OR_RETURN(std::string text, XmlScanner::TextOf(inner));
      // An element that is present but empty gives 0 here, the same as one that is missing. Text
      // that is not a number fails the whole document.
      HB_ASSIGN_OR_RETURN(int64_t v, parseInt(text, t.Local));
      (t.Local == "timestamp" ? d.Timestamp : t.Local == "size" ? d.Size : d.OpenSize) = v;
    } else if (t.Local == "database_version") {
      HB_ASSIGN_OR_RETURN(d.DatabaseVersion, XmlScanner::TextOf(inner));
    }
  }
  out.Data.push_back(std::move(d));
  out.Raw.push_back(std::move(raw));
  return ok();
}

Result<repomdDoc> parseRepomdInner(std::string_view body) {
  XmlScanner s(body);
  repomdDoc doc;
  bool found = false;
  // Elements before the root are an error, while those after it, a second repomd included, are
  // skipped whole. Input with no element at all ends the loop with found still false and is
  // reported as "EOF".
  for (;;) {
    HB_ASSIGN_OR_RETURN(XmlToken t, s.Next());
    if (t.Kind == XmlKind::End) break;
    if (t.Kind != XmlKind::StartTag) continue;
    if (found || t.Local != "repomd") {
      // Anything outside the one root element is not a repomd document.
      if (!found) return fail(errorf("expected element type <repomd> but have <{}>", t.Name));
      HB_TRY(s.Inner(t));
      continue;
    }
    found = true;
    for (const auto& a : t.Attrs) {
      // The namespace declarations are kept for renderRepomd, which writes its own root element,
      // so that prefixes used inside raw entries still have a meaning there.
      if (a.Prefix.empty() && a.Local == "xmlns") doc.Xmlns = a.Value;
      if (a.Prefix == "xmlns" && a.Local == "rpm") doc.XmlnsRPM = a.Value;
    }
    // A self-closing root is a valid document with no entries, and it has no end tag for the inner
    // loop to find.
    if (t.SelfClosing) continue;
    for (;;) {
      HB_ASSIGN_OR_RETURN(XmlToken c, s.Next());
      if (c.Kind == XmlKind::End) return fail(Error("unexpected EOF"));
      if (c.Kind == XmlKind::EndTag) break;
      if (c.Kind != XmlKind::StartTag) continue;
      if (c.Local == "data") {
        HB_TRY(readData(s, c, body, doc));
        continue;
      }
      HB_ASSIGN_OR_RETURN(std::string_view inner, s.Inner(c));
      if (c.Local == "revision") {
        HB_ASSIGN_OR_RETURN(doc.Revision, XmlScanner::TextOf(inner));
      } else if (c.Local == "tags") {
        // Tags keep their inner XML as it stands, since they hold child elements. The revision is
        // plain text and is decoded.
        doc.Tags = std::string(inner);
      }
    }
  }
  if (!found) return fail(Error("EOF"));
  return doc;
}

// Lexical clean-up of a URL path: "." and ".." segments and doubled
// slashes removed; always absolute.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The condition is "<=" so that the segment after the last slash is visited too, even when it is
  // empty. After it i becomes p.size() + 1 and the loop ends.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      // A ".." at the root is dropped, as there is nothing above it: "/a/../../b" becomes "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // A trailing slash is lost: "/reg/" becomes "/reg". Callers that test for a prefix add it back
  // themselves.
  return out.empty() ? "/" : out;
}

std::string originText(const http::Url& u) { return u.scheme + "://" + u.authority(); }

std::string renderElement(std::string_view name, std::string_view text) {
  // Only the text is escaped. The name goes out as given, so it must be a valid element name.
  return fmt::format("<{}>{}</{}>", name, XmlEscape(text), name);
}

// Serves an index unfiltered after a failure: logged at error level and
// marked on the request's audit entry, so that a repository served in full
// is never mistaken for a filtered one. The engine reads the mark and counts
// the manifest once, with status "unfiltered".
void servedUnfiltered(const firewall::FirewallRequestContext& ctx, std::string_view msg, log::Attrs attrs) {
  ctx.Logger.error(msg, std::move(attrs));
  // The context is const here, so the mark is set through a copy of its evaluation handle.
  firewall::Evaluation ev = ctx.Evaluation;
  ev.Unfiltered();
}

// Only report mode may serve an index it could not filter; enforcing, the
// failure is the client's answer.
bool servesUnfiltered(const firewall::FirewallRequestContext& ctx) {
  return ctx.IntegrityEvaluation().Mode() == "report";
}

// Turns the response into a 502 with a text body and records the request as blocked, with no rule
// to name since the cause is a failure and not a verdict. The returned string is the body to send.
std::string refuseUnfiltered(firewall::UpstreamResponse& response, const firewall::FirewallRequestContext& ctx,
                             std::string_view msg, const Error& err, std::string_view path) {
  ctx.Logger.error(msg, {{"err", err}, {"path", path}});
  firewall::Evaluation ev = ctx.Evaluation;
  ev.Blocked(nullptr);
  // Both validators describe the upstream's index. Left in place, they would let a client keep
  // this refusal as if it were that version of the file.
  response.Headers.del("ETag");
  response.Headers.del("Last-Modified");
  // Error messages here can quote the upstream's URLs, so these are redacted before the text
  // reaches the client.
  return ecosystem::RefuseText(response, 502, "repository index could not be filtered: " +
                                                  redact_urls_in(err.message()));
}

}  // namespace

// ---- repomd.xml ----

Result<repomdDoc> parseRepomd(std::string_view body) {
  auto doc = parseRepomdInner(body);
  if (!doc) return fail(wrap(doc.error(), "parse repomd.xml"));
  return doc;
}

// An attribute's name as the input wrote it. A prefix is kept: without it
// xml:base or xml:lang would become attributes of another meaning, and
// a:type beside type would write the same attribute twice, which no
// client reads.
std::string xmlAttrName(const XmlAttr& a) {
  if (a.Prefix.empty()) return a.Local;
  return a.Prefix + ":" + a.Local;
}

// Attribute values were decoded when read and are escaped again. Inner is already XML text and
// must not be, or its tags would turn into character data. A self-closing entry comes out as an
// empty element with an end tag.
std::string renderRawData(const repomdRawData& d) {
  std::string out = "<data";
  for (const auto& a : d.Attrs) out += fmt::format(" {}=\"{}\"", xmlAttrName(a), XmlEscape(a.Value));
  out += '>';
  out += d.Inner;
  out += "</data>";
  return out;
}

// Writes a patched entry from its typed fields alone. Children that repomdData does not hold are
// left out, since they would still describe the upstream's file and not the filtered one.
std::string renderPrimaryData(const repomdData& d) {
  auto checksum = [](std::string_view name, const repomdChecksum& c) {
    return fmt::format("\n    <{} type=\"{}\">{}</{}>", name, XmlEscape(c.Type), XmlEscape(c.Value), name);
  };
  std::string out = fmt::format("<data type=\"{}\">", XmlEscape(d.Type));
  out += checksum("checksum", d.Checksum);
  if (d.OpenChecksum) out += checksum("open-checksum", *d.OpenChecksum);
  out += fmt::format("\n    <location href=\"{}\"></location>", XmlEscape(d.Href));
  out += "\n    " + renderElement("timestamp", std::to_string(d.Timestamp));
  out += "\n    " + renderElement("size", std::to_string(d.Size));
  // An open size of 0 counts as not given, because the reading does not tell the two apart.
  if (d.OpenSize != 0) out += "\n    " + renderElement("open-size", std::to_string(d.OpenSize));
  if (!d.DatabaseVersion.empty()) out += "\n    " + renderElement("database_version", d.DatabaseVersion);
  out += "\n  </data>";
  return out;
}

std::string renderRepomd(const repomdDoc& doc, std::string_view dataBlocks) {
  // A document without these declarations gets the standard ones, so the elements written below
  // always stand in a namespace.
  std::string xmlns = doc.Xmlns.empty() ? std::string(kRepoNamespace) : doc.Xmlns;
  std::string xmlnsRPM = doc.XmlnsRPM.empty() ? std::string(kRPMNamespace) : doc.XmlnsRPM;
  std::string out(kXMLHeader);
  out += fmt::format("<repomd xmlns=\"{}\" xmlns:rpm=\"{}\">", XmlEscape(xmlns), XmlEscape(xmlnsRPM));
  out += "\n  " + renderElement("revision", doc.Revision);
  // Tags were kept as raw XML and go back unescaped. The data blocks are likewise appended as they
  // are, so the caller must pass finished elements.
  if (doc.Tags) out += "\n  <tags>" + *doc.Tags + "</tags>";
  out += dataBlocks;
  out += "\n</repomd>";
  return out;
}

// ---- paths ----

std::string primaryHrefFromPath(std::string_view path) {
  // The last "/repodata/" counts, so a repository that itself lies below a directory of that name
  // still works: "/repodata/x/repodata/primary.xml" gives "repodata/primary.xml". A path without
  // one is returned whole.
  size_t at = path.rfind("/repodata/");
  if (at == std::string_view::npos) return std::string(path);
  return "repodata/" + std::string(path.substr(at + std::string_view("/repodata/").size()));
}

// Matches on the end of the file name, since repositories often put a checksum before it, as in
// "/reg/repodata/ab12-primary.xml.gz". The directory needs its leading slash, so a bare
// "repodata/primary.xml" does not match.
bool isPrimaryPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = path.substr(0, slash);
  std::string_view file = path.substr(slash + 1);
  if (!endsWith(dir, "/repodata")) return false;
  for (std::string_view suffix : {"primary.xml", "primary.xml.gz", "primary.xml.zst", "primary.xml.xz"}) {
    if (endsWith(file, suffix)) return true;
  }
  return false;
}

std::string contentTypeForPath(std::string_view path) {
  if (endsWith(path, ".gz")) return "application/x-gzip";
  if (endsWith(path, ".zst")) return "application/zstd";
  if (endsWith(path, ".xz")) return "application/x-xz";
  if (endsWith(path, ".xml")) return "application/xml";
  return "application/octet-stream";
}

// Returns null for an extension with no codec, which callers must test for. Plain XML gets a codec
// of its own, so uncompressed lists take the same unpack, filter and pack steps as the others.
const compresscodec::Codec* codecFromPath(std::string_view path) {
  if (endsWith(path, ".xml")) return &compresscodec::Plain();
  return compresscodec::FromExtension(path);
}

// Expects a path that is already percent-decoded. Codec and content type are filled in for primary
// lists only.
rpmPath readPath(std::string path) {
  rpmPath r;
  if (endsWith(path, kRepomdSuffix)) {
    r.kind = rpmPath::Kind::kRepomd;
  } else if (isPrimaryPath(path)) {
    r.kind = rpmPath::Kind::kPrimary;
    r.codec = codecFromPath(path);
    r.contentType = contentTypeForPath(path);
  }
  // Moved last, because the tests and lookups above still read the path.
  r.path = std::move(path);
  return r;
}

// Turns the URL of a repomd.xml into that of its repository: a path of "/reg/repodata/repomd.xml"
// becomes "/reg/". The path is tested as written, without decoding.
Result<std::string> repoRootFromRepomdURL(std::string_view url) {
  if (url.empty()) return fail(Error("repomd request URL is nil"));
  HB_ASSIGN_OR_RETURN(http::Url u, http::parse_url(url));
  if (!endsWith(u.path, kRepomdSuffix)) {
    return fail(errorf("expected path to end in {}, got {}", quote(kRepomdSuffix), quote(u.path)));
  }
  // The final slash matters: resolving "repodata/primary.xml" against "/reg" would replace "reg",
  // while against "/reg/" it is placed below it.
  u.path = u.path.substr(0, u.path.size() - kRepomdSuffix.size()) + "/";
  u.fragment.clear();
  return u.text();
}

// Resolves an entry's href and accepts it only with the root's scheme and authority and a path
// below the root's. With the root "/reg/", "repodata/p.xml" passes and "../other/p.xml" does not.
// The checks use decoded copies, but the URL returned keeps its escapes for the fetch.
Result<std::string> resolveWithinRepo(std::string_view root, std::string_view href) {
  std::string resolved = upstreamhttp::ResolveReference(root, href);
  if (resolved.empty()) return fail(wrap(errorf("invalid reference {}", quote(href)), "resolve primary URL"));
  auto r = http::parse_url(resolved);
  if (!r) return fail(wrap(r.error(), "resolve primary URL"));
  HB_ASSIGN_OR_RETURN(http::Url base, http::parse_url(root));
  if (r->scheme != base.scheme || r->authority() != base.authority()) {
    return fail(errorf("primary location {} escapes repo origin {}", quote(href), originText(base)));
  }
  // The paths are compared as an upstream reads them: "%2e%2e" or "%2F"
  // must not carry a location out of the repository unseen.
  auto decodedRoot = http::percent_decode(base.path);
  auto decoded = http::percent_decode(r->path);
  if (!decodedRoot || !decoded) return fail(wrap(errorf("invalid escape in {}", quote(href)), "resolve primary URL"));
  std::string rootPath = cleanPath(*decodedRoot);
  // The slash ends the prefix at a whole segment. Without it "/reg2/p.xml" would pass as lying
  // below "/reg".
  if (rootPath != "/") rootPath += "/";
  if (cleanPath(*decoded).rfind(rootPath, 0) != 0) {
    return fail(errorf("primary location {} escapes repo path {}", quote(href), base.path));
  }
  return resolved;
}

// Called for each redirect of the client's fetches. The target is compared with the first request,
// not with the hop before it, so a chain cannot drift to another origin step by step. Via must
// hold at least that first request.
Status sameHostRedirect(HttpRequest& next, const std::vector<HttpRequest>& via) {
  if (via.size() >= 10) return fail(Error("stopped after 10 redirects"));
  auto target = http::parse_url(next.url);
  auto first = http::parse_url(via.front().url);
  if (!target || !first || target->scheme != first->scheme || target->authority() != first->authority()) {
    std::string where = target ? originText(*target) : std::string("?");
    return fail(errorf("refusing cross-origin redirect to {}", where));
  }
  return ok();
}

// Reads the name from the right, because a package name may contain dashes itself. For
// "bash-completion-2.11-5.el9.noarch.rpm" the last dot splits off "noarch", the last dash "5.el9"
// and the one before it "2.11", which leaves "bash-completion". The architecture must be there but
// is not returned. An empty part makes the result nothing.
std::optional<firewall::PackageRef> parseRPMFilename(std::string_view file) {
  if (!endsWith(file, ".rpm")) return std::nullopt;
  std::string_view s = file.substr(0, file.size() - 4);
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == s.size()) return std::nullopt;
  std::string_view rest = s.substr(0, dot);
  size_t relDash = rest.rfind('-');
  if (relDash == std::string_view::npos || relDash + 1 == rest.size()) return std::nullopt;
  std::string_view rel = rest.substr(relDash + 1);
  rest = rest.substr(0, relDash);
  size_t verDash = rest.rfind('-');
  if (verDash == std::string_view::npos || verDash == 0 || verDash + 1 == rest.size()) return std::nullopt;
  std::string_view ver = rest.substr(verDash + 1);
  std::string_view name = rest.substr(0, verDash);
  // The pattern's leading group does not cross a line break.
  if (name.find('\n') != std::string_view::npos) return std::nullopt;
  firewall::PackageRef ref;
  ref.Name = std::string(name);
  // Version and release are joined as filterPrimary joins them, here "2.11-5.el9", so a rule sees
  // one version for a package in the list and for its file.
  ref.Version = fmt::format("{}-{}", ver, rel);
  return ref;
}

// ---- primary.xml ----

namespace {

Result<primaryPackageHeader> readHeader(std::string_view inner) {
  // The text between the package tags has no root of its own. Wrapping it gives the scanner one,
  // and the loop stops at the end tag added here. The header's fields are strings of their own, so
  // they outlive this buffer.
  std::string wrapped = "<package>" + std::string(inner) + "</package>";
  XmlScanner s(wrapped);
  primaryPackageHeader h;
  HB_ASSIGN_OR_RETURN(XmlToken root, s.Next());
  for (;;) {
    HB_ASSIGN_OR_RETURN(XmlToken t, s.Next());
    if (t.Kind == XmlKind::End || t.Kind == XmlKind::EndTag) break;
    if (t.Kind != XmlKind::StartTag) continue;
    // Taking each child whole keeps the loop at the top level, so elements nested deeper, such as
    // those inside "format", are not read as the package's own name or version.
    HB_ASSIGN_OR_RETURN(std::string_view childInner, s.Inner(t));
    if (t.Local == "name") {
      HB_ASSIGN_OR_RETURN(h.Name, XmlScanner::TextOf(childInner));
    } else if (t.Local == "arch") {
      HB_ASSIGN_OR_RETURN(h.Arch, XmlScanner::TextOf(childInner));
    } else if (t.Local == "version") {
      h.Epoch = attrValue(t, "epoch");
      h.Ver = attrValue(t, "ver");
      h.Rel = attrValue(t, "rel");
    }
  }
  (void)root;
  return h;
}

// A package that passed the policy. Its inner text is a view, so the body given to filterPrimary
// must stay alive until the output has been built.
struct keptPackage {
  std::string type;
  std::string_view inner;
};

}  // namespace

// Works in two passes: the scan collects the allowed packages, then the list is written, because
// the root element must state their number before the first of them. The kept packages' inner XML
// is copied as it was. A malformed package fails the whole list instead of being skipped.
Result<std::string> filterPrimary(std::string_view body, const firewall::FirewallRequestContext& ctx) {
  XmlScanner s(body);
  bool found = false;
  std::vector<XmlAttr> rootAttrs;
  std::vector<keptPackage> kept;
  for (;;) {
    auto tok = s.Next();
    if (!tok) return fail(wrap(tok.error(), "primary.xml token"));
    const XmlToken& t = *tok;
    if (t.Kind == XmlKind::End) break;
    if (t.Kind != XmlKind::StartTag) continue;
    if (t.Local == "metadata") {
      found = true;
      rootAttrs = t.Attrs;
      // The root is entered and not skipped with Inner, so that the same loop meets the packages
      // inside it.
      continue;
    }
    if (t.Local != "package") continue;
    auto inner = s.Inner(t);
    if (!inner) return fail(wrap(inner.error(), "decode <package>"));
    auto h = readHeader(*inner);
    if (!h) return fail(wrap(h.error(), "decode package header"));
    // Without a name and a version there is nothing to ask the policy about, so the package is
    // left out and only logged.
    if (h->Name.empty() || h->Ver.empty()) {
      ctx.Logger.warn("primary.xml: dropping package with empty name or version", {{"name", h->Name}, {"ver", h->Ver}});
      continue;
    }
    // The epoch is left out, as a file name does not carry it. A package without a release is
    // judged by its version alone.
    std::string version = h->Rel.empty() ? h->Ver : h->Ver + "-" + h->Rel;
    model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, "", h->Name, version, ctx);
    // Only an explicit "allow" keeps a package. Having no rule drops it just as any other action
    // does.
    if (rule && rule->Action == "allow") kept.push_back({attrValue(t, "type"), *inner});
  }
  if (!found) return fail(Error("primary.xml: no <metadata> element"));
  std::string out(kXMLHeader);
  out += "<metadata";
  for (const auto& a : rootAttrs) {
    // The upstream's count is dropped because a new one is written below. The other root
    // attributes stay, as the namespace prefixes in the copied packages depend on their
    // declarations.
    if (a.Local == "packages") continue;
    out += fmt::format(" {}=\"{}\"", xmlAttrName(a), XmlEscape(a.Value));
  }
  out += fmt::format(" packages=\"{}\">\n", kept.size());
  for (const auto& p : kept) {
    out += p.type.empty() ? std::string("<package>") : fmt::format("<package type=\"{}\">", XmlEscape(p.type));
    out += p.inner;
    out += "</package>\n";
  }
  out += "</metadata>\n";
  return out;
}

// ---- the handler ----

RPMTransformer::RPMTransformer() : RPMTransformer(Options{}) {}

RPMTransformer::RPMTransformer(Options o)
    : cache_(std::make_shared<manifestcache::Cache<primaryMeta>>(o.cache)), now_(std::move(o.now)) {
  client_.transport = std::move(o.transport);
  // Set on the one client that fetch uses, so the redirect rule covers each list fetched.
  client_.check_redirect = sameHostRedirect;
}

std::chrono::system_clock::time_point RPMTransformer::now() const {
  // A clock given in the options takes the place of the system's. It supplies the timestamp of
  // patched entries.
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::optional<firewall::PackageRef> RPMTransformer::ExtractArtifactInfo(const http::Request& request) const {
  // The path is decoded before the file name is split off, so an escaped letter or slash does not
  // hide the package. A path that does not decode names no artifact.
  auto path = http::percent_decode(request.path);
  if (!path || !endsWith(*path, ".rpm")) return std::nullopt;
  std::string_view file = *path;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return parseRPMFilename(file);
}

bool RPMTransformer::NamesNoPackage(const http::Request& request) const {
  // Names are compared in lower case, but the path is not decoded, so escapes are still visible to
  // the test of the plain characters below.
  const std::string p = to_lower(request.path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash + 1 == p.size()) return false;
  const std::string_view file = std::string_view(p).substr(slash + 1);
  if (starts_with(file, "rpm-gpg-key")) return true;
  // A package or a delta of one is a package file wherever it lies.
  if (ends_with(file, ".rpm") || ends_with(file, ".drpm")) return false;
  // "/repodata" is 9 characters long and must end right before the file's slash. The length test
  // keeps the subtraction from wrapping around.
  if (slash < 9 || std::string_view(p).substr(slash - 9, 9) != "/repodata") return false;
  // The repository's other metadata, by the names its tools write. Another
  // spelling of one (letter case, an escape, a final dot or blank) may be
  // the package list itself to a server that folds it, served unfiltered:
  // it names nothing this handler can tell, and is no such file.
  const std::string_view written = std::string_view(request.path).substr(slash + 1);
  // Letters, digits and ". _ + -" only. "/reg/repodata/ab12-filelists.xml.gz" passes, while
  // "filelists%2exml" fails on its "%".
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  };
  if (written.empty() || !std::isalnum(static_cast<unsigned char>(written.front())) || written.back() == '.' ||
      !std::all_of(written.begin(), written.end(), plain))
    return false;
  // The lower-case copy catches each spelling of the two index files, and the comparison with the
  // name as written then lets through only the exact signature and key names. "Repomd.xml.asc" is
  // therefore refused.
  if (starts_with(file, "repomd.xml") || file.find("primary.xml") != std::string_view::npos) {
    return written == "repomd.xml.asc" || written == "repomd.xml.key";
  }
  return true;
}

std::optional<firewall::PackageRef> RPMTransformer::ExtractPackageInfo(const http::Request&) const {
  // The indexes handled here describe a whole repository, so no metadata request is tied to a
  // single package.
  return std::nullopt;
}

namespace {

// The reading of a request's path, or nothing when it does not decode.
std::optional<rpmPath> readRequestPath(std::string_view raw) {
  // The one place where a request's path is decoded and classified. IsTransformResponse,
  // TryServeFromCache and TransformManifest all go through it and so agree on what a path is.
  auto p = http::percent_decode(raw);
  if (!p) return std::nullopt;
  return readPath(std::move(*p));
}

}  // namespace

bool RPMTransformer::IsTransformResponse(const http::Request& request) const {
  auto path = readRequestPath(request.path);
  return path && path->kind != rpmPath::Kind::kOther;
}

void RPMTransformer::ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const {}

void RPMTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                        const log::Logger& logger) const {
  ecosystem::WriteTextDeny(w, ecosystem::BlockedTextWithReason("package", rule), logger);
}

std::string RPMTransformer::cacheKey(const firewall::FirewallRequestContext& ctx, std::string_view primaryPath,
                                     const http::Headers& credentials) const {
  std::string fingerprint;
  // The policy's fingerprint is part of the key, so a list filtered under one policy is not found
  // under another. Without a policy it stays empty.
  if (const auto& p = ctx.Evaluation.Policy()) fingerprint = p->Fingerprint();
  // The whole path of the file, not only what follows "/repodata/": two
  // repositories of one registry may give their lists the same name.
  // A list fetched with one client's credentials is served only to
  // requests carrying the same ones (kept as a digest, never in the clear):
  // a client the upstream would refuse must not read it from the cache.
  return manifestcache::Key({fingerprint, ctx.RegistryName, primaryPath, firewall::CredentialsDigest(&credentials)});
}

namespace {

http::Headers credentialsOf(const http::Headers& h) {
  // No credentials gives an empty set of headers, so that callers need no special case for the key
  // or the fetch.
  if (auto c = firewall::UpstreamCredentials(&h)) return std::move(*c);
  return {};
}

}  // namespace

// Answers a primary list without asking the upstream, usually from what processPrimary stored
// while the repomd.xml was rewritten. These are the bytes whose checksum that file announces. A
// repomd.xml is not cached here.
std::optional<firewall::CachedResponse> RPMTransformer::TryServeFromCache(const http::Request& request,
                                                                          firewall::FirewallRequestContext& ctx) const {
  auto path = readRequestPath(request.path);
  if (!path || path->kind != rpmPath::Kind::kPrimary) return std::nullopt;
  auto hit = cache_->Get(cacheKey(ctx, path->path, credentialsOf(request.headers)));
  if (!hit || !hit->body) return std::nullopt;
  // The list was judged when it was stored. Replaying its digest gives this request the audit
  // record of those decisions, which would otherwise be missing as no filtering runs.
  ctx.Evaluation.Replay(hit->meta.audit);
  ctx.Logger.debug("rpm: served primary from cache",
                   {{"href", primaryHrefFromPath(path->path)}, {"size", static_cast<int64_t>(hit->body->size())}});
  firewall::CachedResponse r;
  r.Status = 200;
  r.ContentType = path->contentType;
  r.Body = *hit->body;
  return r;
}

// Cached lists hold the verdicts of the rules they were filtered with, so they all go when the
// rules change.
void RPMTransformer::OnRulesetReload() const { cache_->Flush(); }

std::string RPMTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                              firewall::FirewallRequestContext& ctx) const {
  // Without an evaluation there is no policy to apply, and the body goes out as it came.
  if (!ctx.Evaluation.present()) return body;
  auto decoded = readRequestPath(response.Request.path);
  if (!decoded) return body;
  const std::string& path = decoded->path;
  if (decoded->kind == rpmPath::Kind::kRepomd) {
    auto out = rewriteRepomd(body, response, ctx);
    if (!out) {
      if (!servesUnfiltered(ctx)) return refuseUnfiltered(response, ctx, "rewrite repomd failed", out.error(), path);
      servedUnfiltered(ctx, "rewrite repomd failed", {{"err", out.error()}, {"path", path}});
      return body;
    }
    // Set only after the rewrite has succeeded, so a body passed on unfiltered keeps the
    // upstream's type.
    response.Headers.set("Content-Type", "application/xml");
    return std::move(*out);
  }
  if (decoded->kind == rpmPath::Kind::kPrimary) {
    auto out = servePrimary(body, *decoded, ctx, credentialsOf(response.Request.headers));
    if (!out) {
      if (!servesUnfiltered(ctx)) return refuseUnfiltered(response, ctx, "serve primary failed", out.error(), path);
      servedUnfiltered(ctx, "serve primary failed", {{"err", out.error()}, {"path", path}});
      return body;
    }
    return std::move(*out);
  }
  return body;
}

// Rebuilds the document entry by entry in its own order: the primary list patched, some forms
// dropped, the rest copied raw. The request path must already be known to end in
// "/repodata/repomd.xml", as TransformManifest has checked, because its length is cut off below.
Result<std::string> RPMTransformer::rewriteRepomd(std::string_view body, firewall::UpstreamResponse& response,
                                                  firewall::FirewallRequestContext& ctx) const {
  HB_ASSIGN_OR_RETURN(repomdDoc doc, parseRepomd(body));
  // The loop below reads both vectors by one index, so their sizes must agree.
  if (doc.Raw.size() != doc.Data.size()) {
    return fail(errorf("repomd.xml parse mismatch: {} raw vs {} typed data blocks", doc.Raw.size(), doc.Data.size()));
  }
  // The root on the upstream carries the registry's path prefix, so that
  // the primary list comes from the repository the client reads.
  repoRoot root;
  HB_ASSIGN_OR_RETURN(root.url, repoRootFromRepomdURL(ctx.UpstreamURL(response.Request.path)));
  HB_ASSIGN_OR_RETURN(std::string visible, http::percent_decode(response.Request.path));
  // A second root, as the client sees it. The first is for fetching from the upstream, while this
  // one builds the cache key, which must match the path the client will ask for.
  root.path = visible.substr(0, visible.size() - kRepomdSuffix.size()) + "/";
  const http::Headers credentials = credentialsOf(response.Request.headers);

  std::string blocks;
  for (size_t i = 0; i < doc.Data.size(); ++i) {
    const repomdData& d = doc.Data[i];
    if (d.Type == "primary") {
      auto patched = processPrimary(d, root, ctx, credentials);
      if (!patched) return fail(wrap(patched.error(), "process primary"));
      // An empty result means the list could not be unpacked and report mode lets it pass, so its
      // entry stays as the upstream wrote it.
      blocks += *patched ? renderPrimaryData(**patched) : renderRawData(doc.Raw[i]);
    } else if (d.Type == "primary_db" || d.Type == "other_db" || d.Type == "filelists_db" || d.Type == "primary_zck") {
      // These are database and zchunk forms of the metadata that this code does not filter.
      // Without their entries a client falls back to the XML primary list.
      ctx.Logger.debug("stripping repomd entry", {{"type", d.Type}});
    } else {
      blocks += renderRawData(doc.Raw[i]);
    }
  }
  return renderRepomd(doc, blocks);
}

// Makes sure a filtered copy of the primary list is in the cache and returns the entry that
// describes it. The result is empty when the compression is unknown and report mode passes the
// list through. A failure in any other step is an error for the caller to handle.
Result<std::optional<repomdData>> RPMTransformer::processPrimary(const repomdData& entry, const repoRoot& root,
                                                                 firewall::FirewallRequestContext& ctx,
                                                                 const http::Headers& credentials) const {
  // The codec follows from the href's extension, and the filtered list is packed with the same
  // one, so the href can stay unchanged.
  const compresscodec::Codec* codec = codecFromPath(entry.Href);
  if (codec == nullptr) {
    if (!servesUnfiltered(ctx)) return fail(errorf("unsupported primary compression of {}", quote(entry.Href)));
    servedUnfiltered(ctx, "unsupported primary compression; passing through", {{"href", entry.Href}});
    return std::optional<repomdData>();
  }
  HB_ASSIGN_OR_RETURN(std::string url, resolveWithinRepo(root.url, entry.Href));
  // The path under which the client asks for this file: the repository's
  // own root followed by the href as resolved.
  // Both are compared decoded, as resolveWithinRepo checked them, so the
  // resolved path begins with the root's.
  HB_ASSIGN_OR_RETURN(http::Url resolved, http::parse_url(url));
  HB_ASSIGN_OR_RETURN(http::Url rootURL, http::parse_url(root.url));
  HB_ASSIGN_OR_RETURN(std::string rootDecoded, http::percent_decode(rootURL.path));
  HB_ASSIGN_OR_RETURN(std::string resolvedDecoded, http::percent_decode(resolved.path));
  std::string rootClean = cleanPath(rootDecoded);
  if (rootClean != "/") rootClean += "/";
  std::string resolvedClean = cleanPath(resolvedDecoded);
  // Besides refusing a location outside the root, this makes the cut by the root's length below
  // valid.
  if (resolvedClean.rfind(rootClean, 0) != 0) {
    return fail(errorf("primary location {} escapes repo path", quote(entry.Href)));
  }
  // With an upstream root of "/mirror/reg/" and a resolved path of
  // "/mirror/reg/repodata/p.xml.gz", rel is "repodata/p.xml.gz". Put after the client's root
  // "/reg/" it gives "/reg/repodata/p.xml.gz", the path TryServeFromCache will look up.
  const std::string rel = resolvedClean.substr(rootClean.size());
  const std::string key = cacheKey(ctx, root.path + rel, credentials);

  // Copies the entry and replaces what filtering changed. The checksum and size are those of the
  // packed bytes, the open ones those of the XML inside: 5000 bytes of XML packed into 900 give a
  // size of 900 and an open size of 5000.
  auto patch = [&](const std::string& body, const std::string& openSHA, int64_t openSize) {
    repomdData d = entry;
    d.Checksum = {"sha256", ecosystem::HexSHA256(body)};
    d.OpenChecksum = repomdChecksum{"sha256", openSHA};
    d.Size = static_cast<int64_t>(body.size());
    d.OpenSize = openSize;
    d.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    return d;
  };

  // A hit must carry the open checksum, since the entry cannot be described without it. The bytes
  // are not unpacked again to compute it.
  if (auto hit = cache_->Get(key); hit && hit->body && !hit->meta.openSHA.empty()) {
    ctx.Logger.debug("repomd: primary cache hit",
                     {{"href", entry.Href}, {"size", static_cast<int64_t>(hit->body->size())}});
    return std::optional<repomdData>(patch(*hit->body, hit->meta.openSHA, hit->meta.openSize));
  }

  auto fetched = fetch(url, credentials);
  if (!fetched) return fail(wrap(fetched.error(), "fetch primary"));
  auto text = compresscodec::DecompressAll(*codec, *fetched);
  if (!text) return fail(wrap(text.error(), "decompress primary"));
  firewall::FirewallRequestContext fork = ctx;
  // The packages are judged on a fork, because this request is for repomd.xml and not for the
  // list. The fork's digest is stored with the list and replayed when a client fetches it.
  fork.Evaluation = ctx.Evaluation.Fork();
  auto filtered = filterPrimary(*text, fork);
  if (!filtered) return fail(wrap(filtered.error(), "filter primary"));
  auto packed = compresscodec::CompressAll(*codec, *filtered);
  if (!packed) return fail(wrap(packed.error(), "recompress primary"));

  primaryMeta meta{ecosystem::HexSHA256(*filtered), static_cast<int64_t>(filtered->size()), fork.Evaluation.Digest()};
  // The entry is computed before Put, which moves both the packed bytes and the meta away.
  repomdData d = patch(*packed, meta.openSHA, meta.openSize);
  cache_->Put(key, std::make_shared<const std::string>(std::move(*packed)), std::move(meta));
  return std::optional<repomdData>(std::move(d));
}

// Filters a list that the upstream itself has just sent, for clients that ask for it when the
// cache does not hold it. Unlike processPrimary it judges on the request's own evaluation, as this
// request is the one for the list.
Result<std::string> RPMTransformer::servePrimary(std::string_view body, const rpmPath& path,
                                                 firewall::FirewallRequestContext& ctx,
                                                 const http::Headers& credentials) const {
  const std::string key = cacheKey(ctx, path.path, credentials);
  // Another request may have filled the cache while the upstream was answering. Its copy is
  // preferred, so that clients keep getting the same bytes, and its audit digest is replayed.
  if (auto hit = cache_->Get(key); hit && hit->body) {
    ctx.Evaluation.Replay(hit->meta.audit);
    return *hit->body;
  }
  const compresscodec::Codec* codec = path.codec;
  if (codec == nullptr) return std::string(body);
  auto text = compresscodec::DecompressAll(*codec, body);
  if (!text) return fail(wrap(text.error(), "decompress upstream primary"));
  auto filtered = filterPrimary(*text, ctx);
  if (!filtered) return fail(wrap(filtered.error(), "filter primary"));
  auto packed = compresscodec::CompressAll(*codec, *filtered);
  if (!packed) return fail(wrap(packed.error(), "recompress primary"));
  // Copied first, because the packed bytes are then moved into the cache.
  std::string out = *packed;
  cache_->Put(key, std::make_shared<const std::string>(std::move(*packed)),
              primaryMeta{ecosystem::HexSHA256(*filtered), static_cast<int64_t>(filtered->size()), ctx.Evaluation.Digest()});
  return out;
}

// Downloads a metadata file with the client's upstream credentials and none of its other headers.
// Anything but a 200 is an error, so an error page is not taken for a package list.
Result<std::string> RPMTransformer::fetch(const std::string& url, const http::Headers& credentials) const {
  auto u = http::parse_url(url);
  if (!u) return fail(wrap(u.error(), "parse url"));
  if (u->scheme != "http" && u->scheme != "https") return fail(errorf("unsupported scheme {}", quote(u->scheme)));
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  for (const auto& f : credentials.fields()) req.headers.push_back({f.name, f.value});
  req.timeout = std::chrono::minutes(5);
  // The limit applies to the body as received, that is, to the list before it is unpacked.
  req.max_response_bytes = static_cast<size_t>(kMaxMetadataBytes);
  auto resp = upstreamhttp::Do(client_, std::move(req));
  if (!resp) {
    // A body over the limit gets a message of its own that names the limit, and the URL is put in
    // its display form first.
    if (is(resp.error(), kResponseTooLarge)) {
      return fail(errorf("upstream metadata {} exceeds {} bytes", url_for_display(url), kMaxMetadataBytes));
    }
    return fail(resp.error());
  }
  if (resp->status != 200) return fail(errorf("upstream returned {} for {}", resp->status, url_for_display(url)));
  // Tested again on the body itself, so the limit also holds with a transport from the options
  // that does not enforce it.
  if (static_cast<int64_t>(resp->body.size()) > kMaxMetadataBytes) {
    return fail(errorf("upstream metadata {} exceeds {} bytes", url_for_display(url), kMaxMetadataBytes));
  }
  return std::move(resp->body);
}

// Each call makes a handler with default options and a cache of its own. Lists are reused only
// between requests that go through the same handler.
std::shared_ptr<RPMTransformer> Transformer() { return std::make_shared<RPMTransformer>(); }

}  // namespace harbell::sentrel::rpm
