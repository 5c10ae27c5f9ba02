/*
 * Turns authorized_keys text into usable lines plus reasons for the refused ones, and decides
 * whether a usable line admits an address at a given time. The parser cuts a line into an optional
 * options field, a key type and the key text, and the from= and expiry-time= values end up in the
 * AuthorizedLine. The check made later compares the expiry first, then tests the address against
 * the line's globs and CIDR blocks. No state is kept between calls, and the key text is not
 * decoded here.
 */
#include "tarrow/ssh/authorized_keys.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace harbell::tarrow::ssh {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A carriage return counts as a blank, so in a file with CRLF line ends it does not stick to the
// key.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Compares prefixes only. The parser uses it to tell a line that starts with its key from one that
// starts with options.
bool is_key_type(std::string_view w) {
  for (std::string_view p : {"ssh-", "ecdsa-", "sk-"}) {
    if (w.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Options the front end honours without doing anything: it never offers a
// terminal, forwarding or a user rc file, so these only confirm that.
bool is_always_honoured(std::string_view name) {
  for (std::string_view n : {"no-pty", "no-port-forwarding", "no-agent-forwarding", "no-x11-forwarding", "no-user-rc", "restrict"}) {
    if (name == n) return true;
  }
  return false;
}

struct Option {
  std::string name;  // lower case
  std::string value;
  bool has_value = false;
};

// Splits the options field at commas outside double quotes; a quote inside
// a value is escaped with a backslash. Fails on an unclosed quote.
bool parse_options(std::string_view field, std::vector<Option>& out, std::string& why) {
  std::size_t i = 0;
  while (i < field.size()) {
    Option o;
    std::size_t j = i;
    while (j < field.size() && field[j] != '=' && field[j] != ',') ++j;
    // Lower-cased so that From= and from= are the same option. A leading or doubled comma gives an
    // empty name and fails the field.
    o.name = lower(field.substr(i, j - i));
    if (o.name.empty()) {
      why = "empty option";
      return false;
    }
    i = j;
    if (i < field.size() && field[i] == '=') {
      o.has_value = true;
      ++i;
      if (i >= field.size() || field[i] != '"') {
        why = fmt::format("option {} wants a quoted value", o.name);
        return false;
      }
      ++i;
      bool closed = false;
      while (i < field.size()) {
        // Only an escaped quote is unescaped; a backslash before another character stays in the
        // value.
        if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == '"') {
          o.value.push_back('"');
          i += 2;
          continue;
        }
        if (field[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        o.value.push_back(field[i++]);
      }
      if (!closed) {
        why = fmt::format("option {} has an unclosed quote", o.name);
        return false;
      }
    }
    out.push_back(std::move(o));
    if (i < field.size()) {
      // After a closing quote only a comma or the end of the field may follow, so from="x"y fails
      // here.
      if (field[i] != ',') {
        why = "options are not separated by commas";
        return false;
      }
      ++i;
      // A trailing comma, as in "no-pty,", would otherwise end the loop unnoticed.
      if (i == field.size()) {
        why = "empty option";
        return false;
      }
    }
  }
  return true;
}

// YYYYMMDD[HHMM[SS]], local time unless it ends in "Z" (UTC).
std::optional<std::time_t> parse_expiry(std::string_view v) {
  bool utc = !v.empty() && (v.back() == 'Z' || v.back() == 'z');
  if (utc) v.remove_suffix(1);
  if (v.size() != 8 && v.size() != 12 && v.size() != 14) return std::nullopt;
  // Checked before num is used, so that std::stoi gets digits only and cannot throw.
  if (!std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(v.substr(at, n))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  if (v.size() >= 12) {
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
  }
  if (v.size() == 14) tm.tm_sec = num(12, 2);
  // Month 00 becomes -1 and month 13 becomes 12. Both must be caught here, because mktime and
  // timegm carry such fields over into another year instead of failing.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = utc ? ::timegm(&tm) : std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

// addr/bits against ip; false when either is not an address of one family.
bool cidr_match(std::string_view pattern, std::string_view ip) {
  auto slash = pattern.find('/');
  std::string net(pattern.substr(0, slash));
  std::string bits_text(pattern.substr(slash + 1));
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  // At most three digits get here, so the conversion cannot overflow. The upper limit depends on
  // the address family and is checked below: 33 is too long for IPv4 but fine for IPv6.
  int bits = std::stoi(bits_text);
  unsigned char a[16], b[16];
  std::size_t len = 0;
  std::string ip_s(ip);
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, ip_s.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 && inet_pton(AF_INET6, ip_s.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || static_cast<std::size_t>(bits) > len * 8) return false;
  // Each pass uses up eight bits. For /20 two bytes are compared whole, the third under mask 0xf0,
  // and bits then drops to -4, which ends the loop. For /0 no byte is compared, so every address
  // of the same family matches.
  for (std::size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// Without a slash the pattern is a glob over the address text. With no flags set, "*" also runs
// across dots, so 10.9.* matches 10.9.8.7.
bool pattern_matches(std::string_view pattern, std::string_view ip) {
  if (pattern.find('/') != std::string_view::npos) return cidr_match(pattern, ip);
  return ::fnmatch(std::string(pattern).c_str(), std::string(ip).c_str(), 0) == 0;
}

}  // namespace

AuthorizedKeys parse_authorized_keys(std::string_view text) {
  AuthorizedKeys out;
  std::size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Blank and comment lines count too, so the number in a refusal is the line's place in the
    // text.
    ++number;
    std::size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    // Only records the reason; the caller must still skip the line.
    auto refuse = [&](const std::string& why) { out.refused.push_back(fmt::format("line {}: {}", number, why)); };
    // The options field ends at the first blank outside double quotes.
    auto word_end = [&](std::size_t from) {
      // Blanks inside quotes belong to the word: environment="A=b c" is one field. With an
      // unclosed quote the word runs to the end of the line, and parse_options then reports it.
      bool quoted = false;
      std::size_t j = from;
      for (; j < line.size(); ++j) {
        if (line[j] == '\\' && quoted && j + 1 < line.size()) {
          ++j;
          continue;
        }
        if (line[j] == '"') quoted = !quoted;
        if (!quoted && is_space(line[j])) break;
      }
      return j;
    };
    std::size_t e = word_end(i);
    std::string_view first = line.substr(i, e - i);
    // Filled in step by step and stored only at the end, so a refused line leaves no partial
    // entry.
    AuthorizedLine al;
    if (!is_key_type(first)) {
      std::vector<Option> opts;
      std::string why;
      if (!parse_options(first, opts, why)) {
        refuse(why);
        continue;
      }
      bool usable = true;
      for (const auto& o : opts) {
        if (o.name == "from" && o.has_value) {
          std::string_view v = o.value;
          while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view p = v.substr(0, comma);
            if (!p.empty()) al.from.emplace_back(p);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
          }
          // Empty items are dropped, so from="," leaves the list empty. The line has to be refused
          // then, because from_allows reads an empty list as no restriction.
          if (al.from.empty()) {
            refuse("from= names no address");
            usable = false;
            break;
          }
        } else if (o.name == "expiry-time" && o.has_value) {
          auto t = parse_expiry(o.value);
          if (!t) {
            refuse(fmt::format("expiry-time {:?} is not YYYYMMDD[HHMM[SS]][Z]", o.value));
            usable = false;
            break;
          }
          // When the option is repeated, the earliest time wins.
          al.expires = al.expires ? std::min(*al.expires, *t) : *t;
        } else if (!o.has_value && is_always_honoured(o.name)) {
          // nothing to do: see is_always_honoured
        } else {
          // Also reached by a known name in the wrong form, such as from without a value or no-pty
          // with one.
          refuse(fmt::format("option {} cannot be honoured by the git front end", o.name));
          usable = false;
          break;
        }
      }
      if (!usable) continue;
      i = e;
      while (i < line.size() && is_space(line[i])) ++i;
      e = word_end(i);
      first = line.substr(i, e - i);
      if (!is_key_type(first)) {
        refuse("no key type");
        continue;
      }
    }
    al.type = std::string(first);
    i = e;
    while (i < line.size() && is_space(line[i])) ++i;
    // The key ends at the next blank; what follows it is a comment and is not kept.
    e = i;
    while (e < line.size() && !is_space(line[e])) ++e;
    al.base64 = std::string(line.substr(i, e - i));
    if (al.base64.empty()) {
      refuse("no key");
      continue;
    }
    out.lines.push_back(std::move(al));
  }
  return out;
}

bool from_allows(const std::vector<std::string>& patterns, std::string_view ip) {
  if (patterns.empty()) return true;
  // A dual-stack listener sees an IPv4 client as ::ffff:a.b.c.d; its
  // patterns are written for a.b.c.d, and a negated one must still match.
  if (ip.size() > 7 && lower(ip.substr(0, 7)) == "::ffff:") {
    unsigned char v4[4];
    std::string rest(ip.substr(7));
    if (inet_pton(AF_INET, rest.c_str(), v4) == 1) ip = ip.substr(7);
  }
  // A matching negation returns at once, while a plain match is only remembered, so the order of
  // patterns does not matter. A list of negations alone admits nobody.
  bool allowed = false;
  for (const auto& p : patterns) {
    if (!p.empty() && p.front() == '!') {
      if (pattern_matches(std::string_view(p).substr(1), ip)) return false;
    } else if (pattern_matches(p, ip)) {
      allowed = true;
    }
  }
  return allowed;
}

bool line_allows(const AuthorizedLine& line, std::string_view ip, std::time_t now) {
  // The expiry moment itself is already too late: at now == expires the key is refused.
  if (line.expires && now >= *line.expires) return false;
  return from_allows(line.from, ip);
}

}  // namespace harbell::tarrow::ssh
