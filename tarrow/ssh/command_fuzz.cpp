// Exec payloads and pkt-line commands as a client may send them.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tarrow/ssh/commands.h"

// Feeds the same bytes to the exec payload parser, the service header stripper and the pkt-line
// reader and drops their results, so only a crash or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)harbell::tarrow::ssh::parseExecPayload(in);
  (void)harbell::tarrow::ssh::stripServiceHeader(in, "git-upload-pack");
  std::size_t pos = 0;
  (void)harbell::tarrow::ssh::readPktLineCommand(
      [&](char* b, std::size_t n) -> harbell::Status {
        // pos never passes size, so the subtraction cannot wrap.
        if (size - pos < n) return harbell::fail("short");
        std::memcpy(b, data + pos, n);
        pos += n;
        return harbell::ok();
      },
      1 << 16);
  return 0;
}
