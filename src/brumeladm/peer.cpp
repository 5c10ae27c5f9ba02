/*
 * Finds out whether the process at the far end of a local TCP connection belongs to a given
 * process tree. The connection's two addresses are swapped and looked up in the kernel's TCP table
 * under proc, which gives the far socket's inode; the processes of the tree are then searched for
 * a descriptor link naming that inode. No state is kept between calls, so an answer reflects what
 * proc showed while it was being read.
 */
#include "src/brumeladm/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>

#include "base/files.h"
#include "base/format.h"

namespace harbell::brumeladm {
namespace {

// An address as the kernel prints it in /proc/net/tcp{,6}: the 32-bit words
// of the address in host order, as hex, then ":" and the port in hex.
std::string procAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    uint32_t w;
    std::memcpy(&w, &a->sin_addr, 4);
    return fmt::format("{:08X}:{:04X}", w, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  uint32_t w[4];
  std::memcpy(w, &a->sin6_addr, 16);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", w[0], w[1], w[2], w[3], ntohs(a->sin6_port));
}

std::vector<pid_t> listPids(const std::string& proc) {
  std::vector<pid_t> out;
  DIR* d = opendir(proc.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Only wholly numeric names are processes; an entry such as "self" or "net" leaves end at a
    // non-digit and is skipped.
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  closedir(d);
  return out;
}

bool holdsSocket(pid_t pid, const std::string& want, const std::string& proc) {
  std::string dir = fmt::format("{}/{}/fd", proc, pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char target[128];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink adds no terminating zero, so the comparison goes by n.
    if (std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

Result<uint64_t> peerSocketInode(int fd, const std::string& proc) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return fail(errorf("read the connection's addresses: {}", errno_text(errno)));
  }
  // The far end's own socket has the peer address as its local one.
  std::string wantLocal = procAddr(peer), wantRemote = procAddr(local);
  const char* table = local.ss_family == AF_INET ? "net/tcp" : "net/tcp6";
  auto text = read_file(path_join(proc, table));
  if (!text) return fail(text.error());
  for (std::string_view line : split(*text, "\n")) {
    auto f = split(std::string(trim(line)), " ");
    std::vector<std::string> cols;
    for (auto& c : f) {
      // Columns are padded with runs of spaces, which can leave empty pieces; dropping them keeps
      // the column numbers fixed.
      if (!c.empty()) cols.push_back(c);
    }
    // sl local rem st queues timer retrnsmt uid timeout inode ...
    if (cols.size() < 10 || cols[1] != wantLocal || cols[2] != wantRemote) continue;
    char* end = nullptr;
    uint64_t inode = std::strtoull(cols[9].c_str(), &end, 10);
    // Inode 0 means the row has no socket a process could hold, as in TIME_WAIT, so the search
    // goes on.
    if (inode == 0) continue;
    return inode;
  }
  return fail(errorf("no local socket is the far end of {}", wantLocal));
}

// Parent links are gathered first, then followed breadth first while out grows: with 11 and 12
// below 10, and 13 below 11, root 10 gives 10, 11, 12, 13. A process whose stat cannot be read is
// left out, but root is in the result even if it is gone.
std::vector<pid_t> processTree(pid_t root, const std::string& proc) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : listPids(proc)) {
    auto stat = read_file(fmt::format("{}/{}/stat", proc, pid));
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold anything, so read after the
    // last parenthesis.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(static_cast<pid_t>(ppid), pid);
  }
  std::vector<pid_t> out{root};
  std::set<pid_t> seen{root};
  for (size_t i = 0; i < out.size(); ++i) {
    auto [lo, hi] = children.equal_range(out[i]);
    for (auto it = lo; it != hi; ++it) {
      if (seen.insert(it->second).second) out.push_back(it->second);
    }
  }
  return out;
}

Result<void> CheckPeerInProcessTree(int fd, pid_t root, const std::string& proc) {
  if (root <= 0) return fail("the engine is not running");
  auto inode = peerSocketInode(fd, proc);
  if (!inode) return fail(wrap(inode.error(), "find the connecting socket"));
  std::string want = fmt::format("socket:[{}]", *inode);
  for (pid_t pid : processTree(root, proc)) {
    if (holdsSocket(pid, want, proc)) return {};
  }
  return fail(errorf("the connecting socket is not held by the engine (pid {}) or its children", root));
}

}  // namespace harbell::brumeladm
