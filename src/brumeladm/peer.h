// Who is at the far end of an accepted loopback TCP connection: the socket
// is looked up in the kernel's TCP tables and its owner among the processes.
// Used to serve the admin channel only to the engine harbell started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbell::brumeladm {

// The inode of the socket at the far end of the connected TCP socket fd,
// when that end lives on this host.
Result<uint64_t> peerSocketInode(int fd, const std::string& proc = "/proc");

// root and every process below it.
std::vector<pid_t> processTree(pid_t root, const std::string& proc = "/proc");

// Succeeds when the far end of fd is a socket held open by root or one of
// its descendants.
Result<void> CheckPeerInProcessTree(int fd, pid_t root, const std::string& proc = "/proc");

}  // namespace harbell::brumeladm
