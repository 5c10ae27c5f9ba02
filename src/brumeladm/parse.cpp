/*
 * Decodes the engine's reply headers, banner and listings into structs, and builds the
 * authentication answer and quoted arguments. Both listings take the same path: payloadLines cuts
 * the payload, each line is trimmed and split by fields, and a line parser picks its values by
 * position. One line that does not parse fails the whole listing, with that line quoted in the
 * error. Several helpers return views into their argument, so the text passed in must outlive what
 * they return.
 */
#include "src/brumeladm/parse.h"

#include <openssl/evp.h>

#include <cctype>
#include <ctime>

#include "base/format.h"

namespace harbell::brumeladm {
namespace {

// A fixed ASCII set, independent of the locale and well defined for negative char values, which
// std::isspace is not.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Trims what Go's strings.TrimSpace would for ASCII text.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A signed decimal integer, all of s.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign alone is not a number. On every failure out keeps its old value.
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + uint64_t(s[i] - '0');
    if (v > (uint64_t(1) << 62)) return false;
  }
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// The number in the first "(\d+)\s+<word>" of s, 0 when none or unreadable.
int countBefore(std::string_view s, std::string_view word) {
  for (size_t p = 0; p < s.size(); ++p) {
    // Start only at the first digit of a run, so that "12 labels" is read as 12 and not again as
    // 2.
    if (!isDigit(s[p]) || (p > 0 && isDigit(s[p - 1]))) continue;
    size_t e = p;
    while (e < s.size() && isDigit(s[e])) ++e;
    size_t w = e;
    while (w < s.size() && (s[w] == ' ' || s[w] == '\t' || s[w] == '\n' || s[w] == '\f' || s[w] == '\r')) ++w;
    // At least one white space character must separate number and word. The word is matched as a
    // prefix, so "label" also finds "labels". In "1 label, 2 returns" the search for "return"
    // rejects the 1 here and goes on to the 2.
    if (w == e || s.substr(w, word.size()) != word) continue;
    int64_t v = 0;
    std::string_view digits = s.substr(p, e - p);
    // The first match decides: when its number has more than ten digits or does not fit an int,
    // the result is 0 and no later match is tried.
    if (digits.size() > 10 || !parseInt(digits, v) || v > 2147483647) return 0;
    return static_cast<int>(v);
  }
  return 0;
}

std::string joinFields(const std::vector<std::string_view>& f, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out.append(f[i]);
  }
  return out;
}

// Splits a payload into trimmed, non-empty lines.
std::vector<std::string_view> payloadLines(std::string_view payload) {
  std::vector<std::string_view> out;
  // Only the outer white space of the payload is removed here. Inner lines keep theirs and may be
  // blank, which is why both listing parsers trim each line and skip empty ones.
  std::string_view rest = trimSpace(payload);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Bytes 0 to 2 hold the status, byte 3 a blank, bytes 4 to 11 the length and byte 12 the line
// feed. Both numbers may be padded on either side, as in " 99       12\n" for status 99 and length
// 12. With eight characters the length cannot exceed 99999999.
Result<ReplyHeader> parseReplyHeader(std::string_view h) {
  if (h.size() != kHeaderSize) return fail(errorf("invalid header length {}", h.size()));
  if (h[3] != ' ') return fail("invalid header format: missing space at position 3");
  if (h[12] != '\n') return fail("invalid header format: missing newline at position 12");
  ReplyHeader out;
  std::string_view status = trimSpace(h.substr(0, 3));
  int64_t v = 0;
  if (!parseInt(status, v)) {
    return fail(errorf("invalid status code '{}': parsing {}: invalid syntax", status, quote(status)));
  }
  out.status = static_cast<int>(v);
  std::string_view length = trimSpace(h.substr(4, 8));
  if (!parseInt(length, v)) {
    return fail(errorf("invalid body length '{}': parsing {}: invalid syntax", length, quote(length)));
  }
  if (v < 0) return fail(errorf("invalid body length '{}': must not be negative", length));
  out.length = v;
  return out;
}

// The secret goes in byte for byte, with no line feed added between it and the second challenge.
// Challenge "abc" and a 32-byte secret give 4 + 32 + 4 = 40 hashed bytes; the answer is "auth "
// and 64 hex digits.
std::string authAnswer(std::string_view challenge, std::string_view secret) {
  std::string input;
  input.reserve(challenge.size() * 2 + secret.size() + 2);
  input.append(challenge).append("\n").append(secret).append(challenge).append("\n");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "auth ";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Without a line feed, find gives npos and the whole payload is the challenge.
std::string_view challengeOf(std::string_view payload) { return payload.substr(0, payload.find('\n')); }

Banner parseBanner(std::string_view banner) {
  Banner out;
  // Environment: the first line that is a word followed by comma-led fields
  // (none of them empty, without CR), then optional trailing white space.
  bool found = false;
  std::string_view rest = banner;
  while (!found) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The fields may hold blanks, so try every split between the group and
    // trailing white space, longest group first.
    for (size_t end = line.size();; --end) {
      std::string_view cand = line.substr(0, end);
      size_t comma = cand.find(',');
      bool match = comma != std::string_view::npos && comma > 0;
      for (size_t i = 0; match && i < comma; ++i) {
        char c = cand[i];
        match = std::isalnum(static_cast<unsigned char>(c)) || c == '_';
      }
      if (match) {
        // Walks from comma to comma and checks the field after each. A trailing comma fails,
        // because the field after it is empty.
        size_t pos = comma;
        while (match && pos != std::string_view::npos) {
          size_t next = cand.find(',', pos + 1);
          std::string_view field = cand.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
          match = !field.empty() && field.find('\r') == std::string_view::npos;
          pos = next;
        }
      }
      // The longest candidate wins, so trailing blanks stay in the environment while a final CR is
      // dropped: "a,b  \r" fails whole, then matches as "a,b  ".
      if (match) {
        out.environment = std::string(cand);
        found = true;
        break;
      }
      // Leave before --end would wrap the unsigned index below zero.
      if (end == 0) break;
      char c = line[end - 1];
      if (!(c == ' ' || c == '\t' || c == '\f' || c == '\r')) break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  static constexpr std::string_view kPrefix = "brumel-";
  // The version search covers the whole banner, independent of the environment line. A bare
  // "brumel-" at a line's end is passed over for the next occurrence, and the prefix stays part of
  // the version.
  for (size_t p = banner.find(kPrefix); p != std::string_view::npos; p = banner.find(kPrefix, p + 1)) {
    size_t e = p + kPrefix.size();
    while (e < banner.size() && banner[e] != '\r' && banner[e] != '\n') ++e;
    if (e > p + kPrefix.size()) {
      out.version = std::string(banner.substr(p, e - p));
      break;
    }
  }
  return out;
}

ParenCounts parseParenthesesContent(std::string_view part) {
  ParenCounts out;
  // The first "(...)" with at least one character between the parentheses.
  std::string_view inner;
  bool found = false;
  for (size_t open = part.find('('); open != std::string_view::npos; open = part.find('(', open + 1)) {
    size_t close = part.find(')', open + 1);
    // With no closing parenthesis after this opening one, there is none after a later one either.
    if (close == std::string_view::npos) break;
    if (close > open + 1) {
      inner = part.substr(open + 1, close - open - 1);
      found = true;
      break;
    }
  }
  if (!found) return out;
  // Both counts come from the one pair chosen above: "(1 label, 2 returns)" yields both, while "(1
  // label) (4 returns)" yields 1 label and 0 returns.
  if (inner.find("label") != std::string_view::npos) out.labels = countBefore(inner, "label");
  if (inner.find("return") != std::string_view::npos) out.returns = countBefore(inner, "return");
  return out;
}

// Fields 0 and 1 are status and temperature, field 2 is passed over, and the name runs from field
// 3 to the first field holding "(". In "available label/warm 0 label_npm -> npm_g3 (1 return)"
// that is field 6, so the name part is "label_npm -> npm_g3". Joining puts one blank between
// words, whatever the line had.
Result<BCLEntry> parseBCLLine(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 4) return fail("insufficient parts in line");
  BCLEntry e;
  e.Status = std::string(f[0]);
  e.Temperature = std::string(f[1]);
  size_t paren = f.size();
  for (size_t i = 3; i < f.size(); ++i) {
    if (f[i].find('(') != std::string_view::npos) {
      paren = i;
      break;
    }
  }
  std::string name = joinFields(f, 3, paren);
  std::string parens = joinFields(f, paren, f.size());
  if (name.find("->") != std::string::npos) {
    auto pieces = split(name, "->");
    // With more than one arrow, as in "a -> b -> c", both Name and LabelTarget stay empty and the
    // line still counts as parsed.
    if (pieces.size() == 2) {
      e.Name = std::string(trimSpace(pieces[0]));
      e.LabelTarget = std::string(trimSpace(pieces[1]));
    }
  } else {
    e.Name = std::move(name);
  }
  if (!parens.empty()) {
    auto counts = parseParenthesesContent(parens);
    e.Labels = counts.labels;
    e.Returns = counts.returns;
  }
  return e;
}

Result<BCLListResult> parseBCLList(std::string_view payload) {
  BCLListResult out;
  for (std::string_view raw : payloadLines(payload)) {
    std::string_view line = trimSpace(raw);
    if (line.empty()) continue;
    auto e = parseBCLLine(line);
    if (!e) return fail(wrapf(e.error(), "error parsing BCL line {}", quote(line)));
    out.Entries.push_back(std::move(*e));
  }
  return out;
}

// Expects month, day, time, year and zone as five fields. The month name may be in any case, the
// day needs two digits and the hour may have one. On false, out is left untouched.
bool parseCertExpiration(std::string_view text, std::chrono::system_clock::time_point& out) {
  auto f = fields(text);
  if (f.size() != 5) return false;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (f[0].size() == 3 && to_lower(f[0]) == kMonths[i]) month = i;
  }
  if (month < 0) return false;
  auto digits = [](std::string_view s) {
    for (char c : s) {
      if (!isDigit(c)) return false;
    }
    return !s.empty();
  };
  if (f[1].size() != 2 || !digits(f[1])) return false;
  int day = (f[1][0] - '0') * 10 + (f[1][1] - '0');
  auto hms = split(f[2], ":");
  if (hms.size() != 3 || hms[0].empty() || hms[0].size() > 2 || !digits(hms[0]) || hms[1].size() != 2 ||
      !digits(hms[1]) || hms[2].size() != 2 || !digits(hms[2])) {
    return false;
  }
  // The checks above leave one or two digits in each part, so std::stoi cannot throw here.
  int hour = std::stoi(hms[0]), minute = std::stoi(hms[1]), second = std::stoi(hms[2]);
  if (f[3].size() != 4 || !digits(f[3])) return false;
  int year = std::stoi(std::string(f[3]));
  std::string_view zone = f[4];
  if (zone.size() < 3 || zone.size() > 5) return false;
  for (char c : zone) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = month == 1 && !leap ? 28 : kDays[month];
  // Impossible dates must be refused here, because timegm and mktime would normalize them: Feb 30
  // 2031 would silently become Mar 2.
  if (day < 1 || day > maxDay || hour > 23 || minute > 59 || second > 59) return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t t;
  if (zone == "UTC") {
    t = timegm(&tm);
  } else {
    // Another abbreviation takes the offset the local zone gives it, or none
    // when the local zone does not use it.
    tzset();
    int which = -1;
    if (tzname[0] != nullptr && zone == tzname[0]) which = 0;
    if (tzname[1] != nullptr && zone == tzname[1]) which = 1;
    if (which < 0) {
      t = timegm(&tm);
    } else {
      // Index 0 of tzname is the standard name and 1 the daylight one, which are just the values
      // tm_isdst takes.
      tm.tm_isdst = which;
      t = mktime(&tm);
    }
  }
  // The clock holds about 292 years either side of 1970, and a certificate
  // may say 9999 (no well-defined expiry): the ends of the clock stand for
  // dates beyond them.
  using std::chrono::system_clock;
  // The cast to seconds truncates toward zero, so both limits lie inside the clock's range and
  // from_time_t cannot overflow for any t between them.
  constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kFirst = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  if (t > kLast) {
    out = system_clock::time_point::max();
  } else if (t < kFirst) {
    out = system_clock::time_point::min();
  } else {
    out = system_clock::from_time_t(t);
  }
  return true;
}

// Fields 0 to 3 are the names, 4 to 8 the date and 9 the stapling state; further fields are
// ignored. A date that does not read leaves Expiration at its zero value and keeps the entry.
Result<TLSCertEntry> parseTLSCertLine(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 10) return fail(errorf("insufficient parts in TLS cert line, expected at least 10, got {}", f.size()));
  TLSCertEntry e;
  e.Frontend = std::string(f[0]);
  e.State = std::string(f[1]);
  e.Hostname = std::string(f[2]);
  e.CertificateID = std::string(f[3]);
  std::chrono::system_clock::time_point t;
  if (parseCertExpiration(joinFields(f, 4, 9), t)) e.Expiration = t;
  std::string ocsp = to_lower(f[9]);
  e.OCSPStapling = ocsp == "enabled" || ocsp == "true";
  return e;
}

Result<TLSCertListResult> parseTLSCertList(std::string_view payload) {
  TLSCertListResult out;
  auto lines = payloadLines(payload);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the first line can be the heading. payloadLines has already removed leading blank
    // lines, so index 0 is the first line with text.
    if (i == 0 && lines[0].find("Frontend") != std::string_view::npos) continue;
    std::string_view line = trimSpace(lines[i]);
    if (line.empty()) continue;
    auto e = parseTLSCertLine(line);
    if (!e) return fail(wrapf(e.error(), "error parsing TLS cert line {}", quote(line)));
    out.Entries.push_back(std::move(*e));
  }
  return out;
}

// Escaping the backslash keeps a backslash followed by n distinct from a real line feed, which is
// itself written as those two characters. Other bytes, CR and tab among them, pass unchanged.
std::string Quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace harbell::brumeladm
