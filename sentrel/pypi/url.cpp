#include "sentrel/pypi/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace harbell::sentrel::pypi {
namespace {

// ASCII only, whatever the process's locale: a scheme is never more.
bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool schemeChar(char c, bool first) {
  if (asciiAlpha(c)) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool validEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}


// The first byte of s from at on that is one of set, or npos: one pass
// over s, where find_first_of looks each byte of s up in set in turn.
size_t findAny(std::string_view s, std::string_view set, size_t at = 0) {
  bool in[256] = {};
  for (char c : set) in[static_cast<unsigned char>(c)] = true;
  for (size_t i = at; i < s.size(); ++i) {
    if (in[static_cast<unsigned char>(s[i])]) return i;
  }
  return std::string_view::npos;
}

// The first of the bytes a or b in s from at on, or npos.
size_t findEither(std::string_view s, char a, char b, size_t at = 0) {
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

// Where the first "?", "#" and "%" of a URL's text are (npos: none), and
// whether a byte of it is a control character.
struct URLMarks {
  bool control = false;
  size_t query = std::string_view::npos, hash = std::string_view::npos, percent = std::string_view::npos;
};

// The marks found one search at a time: what the one pass below is checked
// against.
URLMarks marksBySearch(std::string_view text) {
  return URLMarks{has_control_byte(text), text.find('?'), text.find('#'), text.find('%')};
}

// The marks in one pass, sixteen bytes a step where the processor has the
// instructions: every file link of a page passes here.
URLMarks marksInOnePass(std::string_view text) {
  URLMarks m;
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  auto note = [&](size_t& at, size_t pos) {
    if (at == std::string_view::npos) at = pos;
  };
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F), query = _mm_set1_epi8('?'),
                hash = _mm_set1_epi8('#'), percent = _mm_set1_epi8('%');
  auto block = [&](size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, low), low), _mm_cmpeq_epi8(x, del));
    if (_mm_movemask_epi8(control) != 0) m.control = true;
    if (const int q = _mm_movemask_epi8(_mm_cmpeq_epi8(x, query))) note(m.query, at + __builtin_ctz(q));
    if (const int h = _mm_movemask_epi8(_mm_cmpeq_epi8(x, hash))) note(m.hash, at + __builtin_ctz(h));
    if (const int c = _mm_movemask_epi8(_mm_cmpeq_epi8(x, percent))) note(m.percent, at + __builtin_ctz(c));
  };
  for (; i + 16 <= n; i += 16) block(i);
  // The last bytes in one step that looks again at some already seen: a
  // mark among those was noted first, where it lies.
  if (i < n && n >= 16) {
    block(n - 16);
    i = n;
  }
#endif
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x20 || b == 0x7f) m.control = true;
    if (b == '?') note(m.query, i);
    if (b == '#') note(m.hash, i);
    if (b == '%') note(m.percent, i);
  }
  return m;
}

Result<LooseURLView> parseMarked(std::string_view text, const URLMarks& marks) {
  if (marks.control) return fail(Error("invalid control character in URL"));
  if (!text.empty() && text.front() == ':') return fail(Error("missing protocol scheme"));
  LooseURLView u;
  std::string_view s = text;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':' && i > 0) {
      u.scheme = s.substr(0, i);
      s.remove_prefix(i + 1);
      break;
    }
    if (!schemeChar(c, i == 0)) break;
  }
  // A scheme holds none of the marks: each lies in s where it lies in text,
  // less the scheme's length.
  const size_t cut = text.size() - s.size();
  auto inS = [&](size_t at) { return at == std::string_view::npos ? at : at - cut; };
  const size_t hashAt = inS(marks.hash);
  size_t q = std::min(inS(marks.query), hashAt);
  if (marks.percent != std::string_view::npos && inS(marks.percent) < q && !validEscapes(s.substr(0, q))) {
    return fail(Error("invalid URL escape"));
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t end = std::min(findEither(s, '/', '?'), hashAt == std::string_view::npos ? hashAt : hashAt - 2);
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      u.hasUserinfo = true;
      authority.remove_prefix(at + 1);
    }
    u.host = authority;
    std::string_view name = authority, port;
    if (!name.empty() && name.front() == '[') {
      size_t close = name.find(']');
      if (close == std::string_view::npos) return fail(Error("missing ']' in host"));
      port = name.substr(close + 1);
      name = name.substr(1, close - 1);
      if (!port.empty() && port.front() != ':') return fail(Error("invalid port after host"));
    } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      port = name.substr(colon);
      name = name.substr(0, colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return fail(Error(fmt::format("invalid port {} after host", quote(port))));
        }
      }
    }
    u.hostname = name;
  }
  u.rest = s;
  return u;
}

}  // namespace

Result<LooseURLView> parseLooseURLView(std::string_view text) { return parseMarked(text, marksInOnePass(text)); }

Result<LooseURLView> LooseURLReader::parse(std::string_view text) {
  const size_t o = origin_.size();
  if (o != 0 && text.size() > o && text[o] == '/' && std::memcmp(text.data(), origin_.data(), o) == 0) {
    // The origin holds no mark, and its authority ends where it did: only
    // the rest is looked at.
    const std::string_view rest = text.substr(o);
    const URLMarks m = marksInOnePass(rest);
    if (m.control) return fail(Error("invalid control character in URL"));
    const size_t q = std::min(m.query, m.hash);
    if (m.percent != std::string_view::npos && m.percent < q && !validEscapes(rest.substr(0, q))) {
      return fail(Error("invalid URL escape"));
    }
    auto part = [&](Part p) { return text.substr(p.at, p.size); };
    LooseURLView u;
    u.scheme = part(scheme_);
    u.userinfo = part(userinfo_);
    u.hasUserinfo = hasUserinfo_;
    u.host = part(host_);
    u.hostname = part(hostname_);
    u.rest = rest;
    return u;
  }
  const URLMarks m = marksInOnePass(text);
  auto u = parseMarked(text, m);
  origin_.clear();
  if (!u || u->scheme.empty() || u->host.empty() || u->rest.empty() || u->rest.front() != '/') return u;
  const size_t end = static_cast<size_t>(u->rest.data() - text.data());
  if (m.percent < end || m.query < end || m.hash < end) return u;
  auto at = [&](std::string_view v) { return Part{v.empty() ? 0 : static_cast<size_t>(v.data() - text.data()), v.size()}; };
  scheme_ = at(u->scheme);
  userinfo_ = at(u->userinfo);
  host_ = at(u->host);
  hostname_ = at(u->hostname);
  hasUserinfo_ = u->hasUserinfo;
  origin_.assign(text.substr(0, end));
  return u;
}

Result<LooseURL> parseLooseURL(std::string_view text) {
  // Read by the searches one at a time, as the page rewrite it replaced
  // read URLs: the rewrite of a page is checked against that one.
  HB_ASSIGN_OR_RETURN(auto v, parseMarked(text, marksBySearch(text)));
  LooseURL u;
  u.scheme = std::string(v.scheme);
  u.userinfo = std::string(v.userinfo);
  u.hasUserinfo = v.hasUserinfo;
  u.host = std::string(v.host);
  u.hostname = std::string(v.hostname);
  u.rest = std::string(v.rest);
  return u;
}

std::string withOrigin(const LooseURL& u, const LooseURL& base) {
  std::string out = base.scheme + "://";
  if (u.hasUserinfo) out += u.userinfo + "@";
  out += base.host;
  out += u.rest;
  return out;
}

}  // namespace harbell::sentrel::pypi

namespace harbell::sentrel::pypi {

std::string withOrigin(const LooseURLView& u, bool userinfo, const LooseURL& base) {
  std::string out;
  withOrigin(u, userinfo, base, out);
  return out;
}

void withOrigin(const LooseURLView& u, bool userinfo, const LooseURL& base, std::string& out) {
  out.clear();
  out.reserve(base.scheme.size() + 3 + u.userinfo.size() + 1 + base.host.size() + u.rest.size());
  out += base.scheme;
  out += "://";
  if (userinfo && u.hasUserinfo) {
    out += u.userinfo;
    out += '@';
  }
  out += base.host;
  out += u.rest;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every well-formed escape decoded; a malformed one stays as written.
std::string lenientDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A relative path joined to base, dot segments resolved, as the installer's
// URL library joins them.
std::string joinPath(std::string_view base, std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') {
    segments = splitSlash(path);
  } else {
    std::vector<std::string_view> baseParts = splitSlash(base);
    if (!baseParts.back().empty()) baseParts.pop_back();
    std::vector<std::string_view> own = splitSlash(path);
    segments = baseParts;
    segments.insert(segments.end(), own.begin(), own.end());
    // Empty segments between the first and the last are dropped.
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i == 0 || i + 1 == segments.size() || !segments[i].empty()) kept.push_back(segments[i]);
    }
    segments = std::move(kept);
  }
  std::vector<std::string_view> resolved;
  for (std::string_view seg : segments) {
    if (seg == "..") {
      if (!resolved.empty()) resolved.pop_back();
    } else if (seg != ".") {
      resolved.push_back(seg);
    }
  }
  if (segments.back() == "." || segments.back() == "..") resolved.push_back("");
  std::string out;
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (i > 0) out += '/';
    out += resolved[i];
  }
  return out.empty() ? "/" : out;
}

std::string_view lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Every link of a page passes here: the search reads many bytes a step.
  const void* slash = path.empty() ? nullptr : memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return path;
  return path.substr(static_cast<size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

}  // namespace

namespace {

// A reference as the installer's URL library splits it: tab, CR and LF
// dropped wherever they are, controls and spaces before it dropped, then
// scheme, authority, and the path without fragment and query.
struct SplitReference {
  bool scheme = false, authority = false;
  std::string path;
};

// The same of a reference that holds no tab, CR or LF; path points into it.
struct SplitView {
  bool scheme = false, authority = false;
  std::string_view path;
};

// The first of the bytes a, b and c in s from at on, or npos. Every link
// of a page passes here twice: sixteen bytes are looked at a step where the
// processor has the instructions.
size_t findOneOf3(std::string_view s, char a, char b, char c, size_t at) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = at;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  auto block = [&](size_t from) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)), _mm_cmpeq_epi8(x, vc));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  for (; i + 16 <= n; i += 16) {
    if (const unsigned bits = block(i)) return i + static_cast<size_t>(__builtin_ctz(bits));
  }
  // The last bytes in one step that looks again at some already seen,
  // none of them one of the three.
  if (i < n && n - at >= 16) {
    const unsigned bits = block(n - 16);
    return bits != 0 ? n - 16 + static_cast<size_t>(__builtin_ctz(bits)) : std::string_view::npos;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == a || p[i] == b || p[i] == c) return i;
  }
  return std::string_view::npos;
}

SplitView splitView(std::string_view url) {
  size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  std::string_view rest = url.substr(lead);
  SplitView out;
  // A scheme: a letter, then letters, digits, "+", "-" and "." up to the
  // first ":" (none of which is one of them).
  size_t colon = 0;
  while (colon < rest.size() && schemeChar(rest[colon], colon == 0)) ++colon;
  if (colon > 0 && colon < rest.size() && rest[colon] == ':') {
    out.scheme = true;
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    // Without a host it is a path all the same.
    const size_t end = findOneOf3(rest, '/', '?', '#', 2);
    out.authority = std::min(end, rest.size()) > 2;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The path ends at the fragment, and at a query before it.
  if (size_t cut = findOneOf3(rest, '#', '?', '?', 0); cut != std::string_view::npos) rest = rest.substr(0, cut);
  out.path = rest;
  return out;
}

SplitReference splitReference(std::string_view ref) {
  const std::string url = installerHref(ref);
  SplitView v = splitView(url);
  return SplitReference{v.scheme, v.authority, std::string(v.path)};
}

// Where parameters (";...") of the last segment begin, or npos.
size_t paramsAt(std::string_view path) {
  size_t slash = path.rfind('/');
  return path.find(';', slash == std::string_view::npos ? 0 : slash);
}

}  // namespace

std::string installerBasePath(std::optional<std::string_view> baseHref, std::string_view pagePath) {
  if (!baseHref || baseHref->empty()) return std::string(pagePath);
  return splitReference(*baseHref).path;
}

std::vector<std::string> installerFileNames(std::string_view href, std::string_view base) {
  if (findAny(href, "%\t\r\n") == std::string_view::npos) {
    // Most links: a host, no escapes and no parameters. The path is read as
    // written and both of its forms below are the same, so the one name is
    // its last segment, copied once and no more.
    SplitView v = splitView(href);
    if (v.authority && paramsAt(v.path) == std::string_view::npos) return {std::string(lastSegment(v.path))};
  }
  SplitReference ref = splitReference(href);
  const bool scheme = ref.scheme, authority = ref.authority;
  std::string_view rest = ref.path;
  // Parameters after ";" in the last segment are no part of a join, and
  // are written back only when there are any.
  size_t semi = paramsAt(rest);
  std::string_view path = rest.substr(0, semi);
  std::string params = semi == std::string_view::npos || semi + 1 == rest.size() ? "" : std::string(rest.substr(semi));
  std::vector<std::string> paths;
  if (authority) {
    // Taken as it is, or taken apart and put together again (the page's
    // own scheme), which drops an empty ";".
    paths.push_back(std::string(path) + params);
    paths.emplace_back(rest);
  } else {
    if (path.empty() && params.empty()) {
      paths.emplace_back(base);
    } else {
      paths.push_back(joinPath(base, path) + params);
    }
    // A scheme other than the page's is taken as it is.
    if (scheme) paths.emplace_back(rest);
  }
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  for (const std::string& p : paths) {
    std::string once(lastSegment(lenientDecode(p)));
    std::string twice = lenientDecode(once);
    add(std::move(once));
    add(std::move(twice));
  }
  return names;
}

namespace {

// Whether s holds a tab, CR or LF: every kept link of a page is looked at
// for them, sixteen bytes a step where the processor has the instructions.
bool hasLineBreakOrTab(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i m =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, lf)), _mm_cmpeq_epi8(x, cr));
    if (_mm_movemask_epi8(m) != 0) return true;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\t' || p[i] == '\n' || p[i] == '\r') return true;
  }
  return false;
}

}  // namespace

std::string_view installerHref(std::string_view href, std::string& buffer) {
  const bool breaks = hasLineBreakOrTab(href);
  if (!breaks && (href.empty() || static_cast<unsigned char>(href.front()) > 0x20)) return href;
  buffer = installerHref(href);
  return buffer;
}

std::string installerHref(std::string_view href) {
  std::string url;
  url.reserve(href.size());
  for (char c : href) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  size_t lead = 0;
  while (lead < url.size() && static_cast<unsigned char>(url[lead]) <= 0x20) ++lead;
  url.erase(0, lead);
  return url;
}

namespace {

bool leadsElsewhereAsWritten(std::string_view href) {
  const size_t lead = href.find_first_not_of(" \t\n\f\r");
  if (lead == std::string_view::npos) return false;
  href.remove_prefix(lead);
  if (href.size() >= 2 && (href[0] == '/' || href[0] == '\\') && (href[1] == '/' || href[1] == '\\')) return true;
  const size_t colon = href.find(':');
  return colon != std::string_view::npos && colon < href.find_first_of("/\\?#");
}

}  // namespace

bool leadsElsewhere(std::string_view href) {
  std::string buffer;
  return leadsElsewhereAsWritten(href) || leadsElsewhereAsWritten(installerHref(href, buffer));
}

bool plainAbsoluteLink(std::string_view href) {
  size_t at = 0;
  if (href.starts_with("http://")) {
    at = 7;
  } else if (href.starts_with("https://")) {
    at = 8;
  } else {
    return false;
  }
  const size_t end = std::min(href.find_first_of("/?#", at), href.size());
  if (end == at) return false;
  for (size_t i = at; i < end; ++i) {
    const auto c = static_cast<unsigned char>(href[i]);
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

namespace {

// The path with every segment's parameters (";...") cut off, as a servlet
// container reads it.
std::string withoutParams(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool params = false;
  for (char c : path) {
    if (c == '/') params = false;
    if (c == ';') params = true;
    if (!params) out.push_back(c);
  }
  return out;
}

// Whether a reading other than the installer's may differ from it: only
// escapes, backslashes, parameters and dot segments make one.
bool readsOtherwise(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%' || c == '\\' || c == ';' || (c == '.' && (i == 0 || s[i - 1] == '/'))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> clientFileNames(std::string_view href, std::string_view base) {
  std::vector<std::string> out = installerFileNames(href, base);
  if (!readsOtherwise(href) && !readsOtherwise(base)) return out;
  auto add = [&](std::string name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  // The href as written, decoded once and twice, each also with its
  // backslashes read as slashes; a fragment or query an escape hid is cut
  // off only once it is decoded. Each distinct form once.
  std::vector<std::string> forms;
  auto addForm = [&](std::string f) {
    if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
  };
  std::string written = installerHref(href);
  std::string once = lenientDecode(written);
  std::string twice = lenientDecode(once);
  addForm(std::move(written));
  addForm(std::move(once));
  addForm(std::move(twice));
  for (size_t i = 0, n = forms.size(); i < n; ++i) {
    if (forms[i].find('\\') == std::string::npos) continue;
    std::string slashed = forms[i];
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    addForm(std::move(slashed));
  }
  std::vector<std::string_view> bases{base};
  std::string baseSlashed;
  if (base.find('\\') != std::string_view::npos) {
    baseSlashed = std::string(base);
    std::replace(baseSlashed.begin(), baseSlashed.end(), '\\', '/');
    bases.push_back(baseSlashed);
  }
  auto addPath = [&](const std::string& p) {
    // Whoever takes the name decodes it, as the server does.
    std::string name = lenientDecode(lastSegment(p));
    std::string again = lenientDecode(name);
    add(std::move(name));
    add(std::move(again));
  };
  for (const std::string& form : forms) {
    SplitView v = splitView(form);
    for (const std::string_view b : bases) {
      // After a host the path is taken as written (or resolved below); a
      // relative one joined to the page's path.
      std::string joined;
      if (v.authority || (!v.path.empty() && v.path.front() == '/')) {
        joined = std::string(v.path);
      } else if (v.path.empty()) {
        joined = std::string(b);
      } else {
        joined = joinPath(b, v.path);
      }
      const std::string cut = withoutParams(joined);
      for (const std::string* p : {static_cast<const std::string*>(&joined), &cut}) {
        if (p == &cut && cut == joined) continue;
        addPath(*p);
        addPath(joinPath("/", p->empty() || p->front() != '/' ? "/" + *p : *p));
      }
    }
  }
  return out;
}

namespace {

// Whether clientFileNames names href by installerFileNames' one copy of
// its last segment alone: after a host, nothing in it an installer or
// another client reads otherwise. Every link of a page passes here: sixteen
// bytes are looked at a step where the processor has the instructions.
bool plainHref(std::string_view href) {
  static constexpr auto kOther = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("%\t\r\n\\;")) t[c] = true;
    return t;
  }();
  const char* p = href.data();
  const size_t n = href.size();
  if (n == 0) return true;
  if (kOther[static_cast<unsigned char>(p[0])] || p[0] == '.') return false;
  size_t i = 1;
#if defined(__SSE2__)
  const __m128i pct = _mm_set1_epi8('%'), tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r'),
                lf = _mm_set1_epi8('\n'), bsl = _mm_set1_epi8('\\'), semi = _mm_set1_epi8(';'),
                dot = _mm_set1_epi8('.'), slash = _mm_set1_epi8('/');
  auto other = [&](size_t at) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at - 1));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(cur, pct), _mm_cmpeq_epi8(cur, tab)),
                             _mm_or_si128(_mm_cmpeq_epi8(cur, cr), _mm_cmpeq_epi8(cur, lf)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(cur, bsl), _mm_cmpeq_epi8(cur, semi)));
    m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(cur, dot), _mm_cmpeq_epi8(prev, slash)));
    return _mm_movemask_epi8(m) != 0;
  };
  for (; i + 16 <= n; i += 16) {
    if (other(i)) return false;
  }
  // The last bytes in one step that looks again at some already seen.
  if (i < n && n >= 17) return !other(n - 16);
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (kOther[static_cast<unsigned char>(c)] || (c == '.' && p[i - 1] == '/')) return false;
  }
  return true;
}

}  // namespace

ClientFileNames::ClientFileNames(std::string base) : base_(std::move(base)), plainBase_(!readsOtherwise(base_)) {}

std::span<const std::string_view> ClientFileNames::of(std::string_view href) {
  names_.clear();
  if (plainBase_ && plainHref(href)) {
    SplitView v = splitView(href);
    if (v.authority) {
      names_.push_back(lastSegment(v.path));
      return names_;
    }
  }
  owned_ = clientFileNames(href, base_);
  names_.assign(owned_.begin(), owned_.end());
  return names_;
}

}  // namespace harbell::sentrel::pypi
