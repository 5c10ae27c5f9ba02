// What the SSH front end reads from clients: exec payloads, git command
// lines and upload-pack commands in pkt-lines, and the pieces it writes
// back (the advertisement without its service header, LFS answers).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::tarrow::ssh {

inline constexpr std::size_t kMaxCommandBytes = 10485760;
inline constexpr std::size_t kMaxInfoRefsBytes = 10485760;

struct gitCommand {
  std::string name;
  std::string repo;
  std::string operation;  // git-lfs-authenticate only
};

// The end of the client's input before any byte of a command.
inline constexpr ErrorKind kEndOfInput{"EOF"};

// The command string of an exec request payload (a 4-byte big-endian
// length, then the string), parsed by parseGitCommand.
Result<gitCommand> parseExecPayload(std::string_view payload);
Result<gitCommand> parseGitCommand(std::string_view command);

// The info/refs body without a leading "# service=<service>" line and the
// flush after it; other bodies unchanged.
std::string_view stripServiceHeader(std::string_view data, std::string_view service);

// Reads exactly n bytes into buf; fewer means the input ended (or failed).
using ReadFull = std::function<Status(char* buf, std::size_t n)>;

// One command: pkt-lines up to and including a flush-pkt. An end of input
// before its first byte is an error of kind kEndOfInput.
Result<std::string> readPktLineCommand(const ReadFull& read, std::size_t limit = kMaxCommandBytes);

// The JSON answer of git-lfs-authenticate: {"href":"<base>/<repo>.git/info/lfs"}
// with <, > and & escaped as \u003c, \u003e and \u0026.
std::string lfsAuthResponse(std::string_view brumel_base, std::string_view repo);

// The repository path of a translated request: repo with ".git" appended
// unless it ends in it.
std::string repoPath(std::string_view repo);

}  // namespace harbell::tarrow::ssh
