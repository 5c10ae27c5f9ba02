/*
 * Keeps HTTP header fields in an ordered list searched without regard to case, sorts out the
 * fields a proxy must not pass on, drains bodies into strings, and takes URLs apart and joins them
 * again. Every header name comparison goes through iequals. The two forwarding functions first
 * collect the names listed in Connection fields, then decide field by field. parse_url stores the
 * raw pieces without decoding them, and the Url members build text from those pieces. Failures in
 * parsing, decoding and reading come back in a Result.
 */
#include "base/http/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/bytes.h"
#include "base/format.h"

namespace harbell::http {

// Folds ASCII letters alone, whatever the locale, so bytes above 0x7f must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::get(std::string_view name) const { return std::string(get_view(name)); }

// A missing name and a field with an empty value both give an empty view; has() tells them apart.
std::string_view Headers::get_view(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // The old fields go first, or del would remove the new one as well; the new field therefore
  // lands at the end, not in the old place.
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  // Written in place: a field made first and moved in was built twice.
  // But a set that must grow moves its fields, and name or value may be
  // one of them: then the copies are made before the set grows.
  if (fields_.size() == fields_.capacity()) {
    fields_.push_back(Field{std::string(name), std::string(value)});
    return;
  }
  // One that cannot be written whole is not left half-added.
  Field& f = fields_.emplace_back();
  try {
    f.name.assign(name);
    f.value.assign(value);
  } catch (...) {
    fields_.pop_back();
    throw;
  }
}

void Headers::add(Field field) { fields_.push_back(std::move(field)); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

namespace {

// A new name belongs under the case for its own length, or it is never compared.
bool hop_by_hop_name(std::string_view name) {
  // Told apart by length first: most fields have none of these lengths.
  switch (name.size()) {
    case 2:
      return iequals(name, "Te");
    case 7:
      return iequals(name, "Trailer") || iequals(name, "Upgrade");
    case 10:
      return iequals(name, "Connection") || iequals(name, "Keep-Alive");
    case 16:
      return iequals(name, "Proxy-Connection");
    case 17:
      return iequals(name, "Transfer-Encoding");
    case 18:
      return iequals(name, "Proxy-Authenticate");
    case 19:
      return iequals(name, "Proxy-Authorization");
    default:
      return false;
  }
}

// The names the Connection fields of a message list (usually one,
// "keep-alive", or none), read once into a text of its own: removing
// fields moves them, and with them the texts of short ones.
class ConnectionList {
 public:
  // The values of several Connection fields are joined by commas and split as one list: "close,
  // X-A" and "X-B" give close, X-A and X-B. The text is finished before the first view into it is
  // taken, because appending could move it.
  explicit ConnectionList(const std::vector<Headers::Field>& fields) {
    for (const auto& f : fields) {
      if (!iequals(f.name, "Connection")) continue;
      if (!text_.empty()) text_ += ',';
      text_ += f.value;
    }
    std::string_view list = text_;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view part = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (part.empty()) continue;
      // The first four names need no heap memory; further ones spill into more_, so has() must
      // search both.
      if (count_ < names_.size()) {
        names_[count_++] = part;
      } else {
        more_.push_back(part);
      }
    }
  }
  // The stored views point into this object's own text_; copied ones would still point into the
  // source's.
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;

  bool has(std::string_view name) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (iequals(names_[i], name)) return true;
    }
    for (auto n : more_) {
      if (iequals(n, name)) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::array<std::string_view, 4> names_;
  std::size_t count_ = 0;
  std::vector<std::string_view> more_;
};

}  // namespace

void remove_hop_by_hop(Headers& h) {
  // One pass over the fields: a pass per name to drop cost more than the
  // exchange's own header handling.
  const ConnectionList listed(h.fields());
  h.del_if([&](const Headers::Field& f) { return hop_by_hop_name(f.name) || listed.has(f.name); });
}

void copy_forwardable(const Headers& from, Headers& to, std::initializer_list<std::string_view> also_dropped) {
  const ConnectionList listed(from.fields());
  // Enough even if nothing is dropped, so no add below has to grow the set.
  to.reserve(to.size() + from.size());
  for (const auto& f : from.fields()) {
    if (hop_by_hop_name(f.name) || listed.has(f.name)) continue;
    bool dropped = false;
    for (auto name : also_dropped) {
      if (iequals(f.name, name)) {
        dropped = true;
        break;
      }
    }
    if (!dropped) to.add(f.name, f.value);
  }
}

// Each call hands out the front of the view and cuts it off, so a used-up string gives 0, which
// read_all takes as the end.
Result<std::size_t> StringBodyReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, s_.size());
  // An empty view may have a null data pointer, which should not reach memcpy even for zero bytes.
  if (k > 0) std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

Result<std::string> read_all(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Tested before appending, so out never exceeds limit, and a body of exactly limit bytes
    // passes. With limit 20000, reads of 16384 and 4000 bytes fail at the second, as 20384 is too
    // many.
    if (out.size() + *n > limit) return fail(errorf("body larger than {} bytes", limit));
    out.append(buf, *n);
  }
}

std::string Url::authority() const {
  // A colon in host is taken to mean an IPv6 address, stored without its brackets: "::1" with port
  // 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::port_or_default() const {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string Url::request_target() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) t += "?" + query;
  return t;
}

std::string Url::text() const {
  std::string t = scheme + "://";
  if (!userinfo.empty()) t += userinfo + "@";
  // Unlike in request_target, an empty path stays empty here.
  t += authority() + path;
  if (has_query) t += "?" + query;
  if (!fragment.empty()) t += "#" + fragment;
  return t;
}

Result<Url> parse_url(std::string_view text) {
  Url u;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail(errorf("parse {}: missing scheme", quote(text)));
  // Lowered and checked in place, ASCII alone as the C locale reads it.
  u.scheme.assign(text.data(), colon);
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return fail(errorf("parse {}: invalid scheme", quote(text)));
    }
  }
  std::string_view rest = text.substr(colon + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last "@" ends the userinfo: "a@b@h" gives userinfo "a@b" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // Brackets are handled before the search for a port, since the address has colons of its own. In
  // "[::1]:8080" the bracket closes at index 4, giving host "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(errorf("parse {}: missing ']' in host", quote(text)));
    u.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return fail(errorf("parse {}: invalid port", quote(text)));
      u.port = std::string(authority.substr(1));
    }
  } else {
    auto c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) u.port = std::string(authority.substr(c + 1));
  }
  // An empty port, as in "h:", passes and then counts as absent.
  for (char c : u.port) {
    if (c < '0' || c > '9') return fail(errorf("parse {}: invalid port {}", quote(text), quote(":" + u.port)));
  }
  for (char c : u.host) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // along with the control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '@' || c == 0x7f) {
      return fail(errorf("parse {}: invalid character in host name", quote(text)));
    }
  }
  if (has_control_byte(text)) return fail(errorf("parse {}: net/url: invalid control character in URL", quote(text)));
  return u;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  // Decoding never lengthens the text, so this one allocation is enough.
  out.reserve(s.size());
  // The text between escapes goes over whole.
  std::size_t i = 0;
  while (i < s.size()) {
    auto pct = s.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, pct - i));
    // -1 also stands for a digit past the end, so a cut-off "%4" fails just as "%zz" does.
    int hi = pct + 1 < s.size() ? hex_value(s[pct + 1]) : -1;
    int lo = pct + 2 < s.size() ? hex_value(s[pct + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(errorf("invalid URL escape {}", quote(s.substr(pct, 3))));
    // For "%2F", 2 * 16 + 15 is 47, the slash.
    out += static_cast<char>(hi * 16 + lo);
    i = pct + 3;
  }
  return out;
}

std::string escape_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative char and c >> 4 must stay within kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' ||
        c == '@') {
      out += static_cast<char>(c);
    } else {
      // A slash, 0x2F, becomes "%2F"; "%" itself is escaped too, so percent_decode gives back the
      // original text.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace harbell::http
