/*
 * Turns what an SSH client sends into checked commands and shapes the text sent back. An exec
 * payload passes a length check and then the word splitter, which fills a gitCommand; the pkt-line
 * reader gathers later requests through a caller's read function. The LFS answer runs the
 * repository through repoPath and escapes the link as JSON. No state is shared between calls, and
 * refused input comes back as an error Result.
 */
#include "tarrow/ssh/commands.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace harbell::tarrow::ssh {
namespace {

// Takes unsigned char because std::isalnum is undefined for negative values. '?', '#' and '%' are
// outside the set, so a repository name cannot begin a query or an escape in a URL.
bool valid_repo_char(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '_' || c == '/' || c == '@' || c == '+' || c == '~' || c == '-';
}

void json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

Result<gitCommand> parseExecPayload(std::string_view payload) {
  if (payload.size() < 4) return fail("exec payload too short");
  uint32_t len = (uint32_t(uint8_t(payload[0])) << 24) | (uint32_t(uint8_t(payload[1])) << 16) |
                 (uint32_t(uint8_t(payload[2])) << 8) | uint32_t(uint8_t(payload[3]));
  // The size is at least 4 here, so this subtraction cannot wrap, while 4 + len could in 32 bits.
  // Bytes after the string are ignored.
  if (payload.size() - 4 < len) return fail("exec payload truncated");
  return parseGitCommand(payload.substr(4, len));
}

Result<gitCommand> parseGitCommand(std::string_view command) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::size_t j = i;
    while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
    // Trailing whitespace leaves j equal to i and must not add an empty word.
    if (j > i) words.push_back(command.substr(i, j - i));
    i = j;
  }
  if (words.size() < 2) return fail(fmt::format("invalid command: {:?}", std::string(command)));
  gitCommand c;
  c.name = std::string(words[0]);
  std::string_view repo = words[1];
  // Quotes are trimmed from each end separately and do not group words: 'acme/tool' gives
  // acme/tool, but a quoted path with a space is already split.
  if (!repo.empty() && repo.front() == '\'') repo.remove_prefix(1);
  if (!repo.empty() && repo.back() == '\'') repo.remove_suffix(1);
  // Two dots are refused anywhere, even inside a name such as a..b.
  bool ok = !repo.empty() && repo.find("..") == std::string_view::npos;
  for (unsigned char ch : repo) ok = ok && valid_repo_char(ch);
  if (!ok) return fail(fmt::format("invalid repository path: {:?}", std::string(repo)));
  c.repo = std::string(repo);
  if (c.name == "git-lfs-authenticate") {
    if (words.size() < 3) return fail("git-lfs-authenticate requires an operation argument");
    c.operation = std::string(words[2]);
  }
  return c;
}

std::string_view stripServiceHeader(std::string_view data, std::string_view service) {
  if (data.size() <= 3) return data;
  std::string marker = "# service=" + std::string(service);
  auto at = data.find(marker);
  // The marker normally sits at offset 4, after the pkt-line length; the bound keeps a match deep
  // in the body from cutting off what precedes it.
  if (at == std::string_view::npos || at > 20) return data;
  auto nl = data.find('\n', at);
  if (nl == std::string_view::npos) return data;
  std::string_view rest = data.substr(nl + 1);
  if (rest.size() >= 4 && rest.substr(0, 4) == "0000") rest.remove_prefix(4);
  return rest;
}

Result<std::string> readPktLineCommand(const ReadFull& read, std::size_t limit) {
  std::string cmd;
  while (true) {
    char hdr[4];
    if (auto st = read(hdr, 4); !st) {
      // A partial first header also lands here, since cmd gains bytes only after a whole valid
      // header.
      if (cmd.empty()) return fail(Error(kEndOfInput));
      return fail(wrap(st.error(), "read pkt-line header"));
    }
    std::size_t len = 0;
    for (char ch : hdr) {
      int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
              : (ch >= 'a' && ch <= 'f')                 ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F')                 ? ch - 'A' + 10
                                                         : -1;
      if (v < 0) return fail(fmt::format("invalid pkt-line length {:?}: invalid syntax", std::string(hdr, 4)));
      len = len * 16 + static_cast<std::size_t>(v);
    }
    // Headers stay in the result, so it can be forwarded as it was framed.
    cmd.append(hdr, 4);
    if (len == 0) return cmd;
    // Lengths 1 to 3 mark special packets such as the delimiter 0001, which carry no payload.
    if (len < 4) continue;
    std::size_t payload = len - 4;
    // Checked before the resize, so an oversized declared length costs no allocation; cmd.size()
    // already counts the headers.
    if (cmd.size() + payload > limit) return fail(fmt::format("command data exceeds {} bytes", limit));
    std::size_t at = cmd.size();
    cmd.resize(at + payload);
    if (auto st = read(cmd.data() + at, payload); !st) {
      return fail(wrap(st.error(), fmt::format("read pkt-line data ({} bytes)", payload)));
    }
  }
}

std::string repoPath(std::string_view repo) {
  std::string p(repo);
  // Without the size test, the subtraction would wrap for short names and compare would throw.
  if (p.size() < 4 || p.compare(p.size() - 4, 4, ".git") != 0) p += ".git";
  return p;
}

std::string lfsAuthResponse(std::string_view brumel_base, std::string_view repo) {
  if (!repo.empty() && repo.front() == '/') repo.remove_prefix(1);
  std::string href = std::string(brumel_base) + "/" + repoPath(repo) + "/info/lfs";
  std::string out = "{\"href\":";
  json_string(out, href);
  out += "}";
  return out;
}

}  // namespace harbell::tarrow::ssh
