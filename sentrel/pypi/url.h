// URLs as index pages write them: absolute or relative references, taken
// apart without being rewritten so that what is not replaced keeps its bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::pypi {

struct LooseURL {
  std::string scheme;    // as written; empty for a relative reference
  std::string userinfo;  // without "@"
  bool hasUserinfo = false;
  std::string host;      // host and port as written
  std::string hostname;  // host without port and brackets
  std::string rest;      // path, query and fragment as written
};

// The same parts as views into the text they were read from.
struct LooseURLView {
  std::string_view scheme, userinfo, host, hostname, rest;
  bool hasUserinfo = false;
};

// Refuses control characters, a reference that begins with ":", a
// malformed percent escape before the query, and a port that is not a
// number.
Result<LooseURL> parseLooseURL(std::string_view text);
Result<LooseURLView> parseLooseURLView(std::string_view text);

// parseLooseURLView of many URLs one after another, as a page's file links
// are read: one that begins with the scheme and authority of the one
// before, a "/" after them, is read from that reading and the rest of its
// text. Used by one thread.
class LooseURLReader {
 public:
  // parseLooseURLView(text); the views point into text.
  Result<LooseURLView> parse(std::string_view text);

 private:
  // The text up to the path of the URL read last, when it had a scheme and
  // an authority ended by "/" and nothing there a reading looks for twice
  // (a control byte, "%", "?", "#"); empty otherwise.
  std::string origin_;
  // Where its parts lay in it.
  struct Part {
    size_t at = 0, size = 0;
  } scheme_, userinfo_, host_, hostname_;
  bool hasUserinfo_ = false;
};

// u with the scheme and host (port included) of base.
std::string withOrigin(const LooseURL& u, const LooseURL& base);
// The same for a view, with or without its user information.
std::string withOrigin(const LooseURLView& u, bool userinfo, const LooseURL& base);
// The same, in out (cleared first), whose storage a page's many links reuse.
void withOrigin(const LooseURLView& u, bool userinfo, const LooseURL& base, std::string& out);

// The file names an installer takes a link's href to name: the href as its
// URL library reads it (tab, CR and LF dropped wherever they are, controls
// and spaces before it dropped, fragment and query cut off, and a relative
// path joined to base with its dot segments resolved), its path's escapes
// decoded ("%2F" a slash like any other), then its last segment. A wheel's
// name is decoded once more, so that second form is given too when it
// differs. base: the path relative links are joined to.
std::vector<std::string> installerFileNames(std::string_view href, std::string_view base = "/");

// The file names of installerFileNames, and those a client that reads the
// href otherwise takes: one that resolves dot segments after a host too
// (RFC 3986), reads a backslash as a slash, cuts parameters (";...") off
// each segment, or decodes the href's escapes ("%23", "%3B", "%2F", "%5C"
// and the others) once or twice before it splits off the fragment and the
// query. Each name once, the installer's first.
std::vector<std::string> clientFileNames(std::string_view href, std::string_view base = "/");

// The clientFileNames of many hrefs joined to one base, as a page's
// filter asks for them: the common link (after a host, with no escape, tab,
// CR, LF, backslash, parameter or dot segment) is named by a view into its
// href, without a copy. Used by one thread.
class ClientFileNames {
 public:
  explicit ClientFileNames(std::string base);
  // clientFileNames(href, base), valid until the next call.
  std::span<const std::string_view> of(std::string_view href);

 private:
  std::string base_;
  bool plainBase_;
  std::vector<std::string> owned_;
  std::vector<std::string_view> names_;
};

// The href as the installer's URL library takes it before it splits it:
// tab, CR and LF dropped wherever they are, controls and spaces before it
// dropped.
std::string installerHref(std::string_view href);
// The same, as href itself when that leaves it as it is, else in buffer.
std::string_view installerHref(std::string_view href, std::string& buffer);

// Whether a client fetches what href names from another origin than the
// page's: as the installer reads it (see installerHref) or as written, it
// has a scheme, or begins with an authority ("//", or a backslash that some
// readers take for a slash in its place).
bool leadsElsewhere(std::string_view href);

// Whether href is an absolute link in the one spelling that every reader
// takes alike and that the cache's link rewrite moves: "http://" or
// "https://" in lower case at its very start, then a host with no
// backslash, space or control before its path.
bool plainAbsoluteLink(std::string_view href);

// The path an installer joins a page's relative links to: that of the
// page's base href (see InstallerBaseHref), or the page's own path when it
// has none or an empty one.
std::string installerBasePath(std::optional<std::string_view> baseHref, std::string_view pagePath);

}  // namespace harbell::sentrel::pypi
