// Readers of what the engine sends over the admin channel (reply headers,
// the authentication banner, the program and certificate listings) and the
// writers of what harbell sends (the authentication answer, quoted
// arguments). Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::brumeladm {

// Statuses the channel itself acts on.
inline constexpr int kStatusAuth = 107;
inline constexpr int kStatusOK = 200;

// A reply is a 13-byte header "SSS LLLLLLLL\n", the body and a line feed.
inline constexpr size_t kHeaderSize = 13;

struct ReplyHeader {
  int status = 0;
  int64_t length = 0;
};

// Reads the 13 header bytes of a reply.
Result<ReplyHeader> parseReplyHeader(std::string_view header);

// "auth " and the lower-case hex SHA-256 of challenge, LF, secret,
// challenge, LF.
std::string authAnswer(std::string_view challenge, std::string_view secret);

// The challenge of a status-107 payload: its first line.
std::string_view challengeOf(std::string_view payload);

struct Banner {
  std::string environment;  // e.g. "Linux,6.1.0,x86_64,-jnone"
  std::string version;      // from "brumel-" to the end of that line
};
Banner parseBanner(std::string_view banner);

// One line of the "bcl.list" reply.
struct BCLEntry {
  std::string Name;
  std::string Status;
  std::string Temperature;
  int Labels = 0;
  std::string LabelTarget;
  int Returns = 0;

  bool operator==(const BCLEntry&) const = default;
};

struct BCLListResult {
  std::vector<BCLEntry> Entries;
};

Result<BCLListResult> parseBCLList(std::string_view payload);
Result<BCLEntry> parseBCLLine(std::string_view line);

struct ParenCounts {
  int labels = 0;
  int returns = 0;
};
ParenCounts parseParenthesesContent(std::string_view part);

// One line of the "tls.cert.list" reply.
struct TLSCertEntry {
  std::string Frontend;
  std::string State;
  std::string Hostname;
  std::string CertificateID;
  // The certificate's end of validity; time_point{} (the zero time) when the
  // engine printed it in a form that does not read.
  std::chrono::system_clock::time_point Expiration{};
  bool OCSPStapling = false;

  bool operator==(const TLSCertEntry&) const = default;
};

struct TLSCertListResult {
  std::vector<TLSCertEntry> Entries;
};

Result<TLSCertListResult> parseTLSCertList(std::string_view payload);
Result<TLSCertEntry> parseTLSCertLine(std::string_view line);

// Reads "Jan 02 15:04:05 2026 UTC"; false when it does not have that form.
bool parseCertExpiration(std::string_view text, std::chrono::system_clock::time_point& out);

// One command argument in double quotes, with backslash, double quote and
// line feed escaped.
std::string Quote(std::string_view value);

// Splits at runs of white space (blank, tab, LF, VT, FF, CR).
std::vector<std::string_view> fields(std::string_view s);

}  // namespace harbell::brumeladm
