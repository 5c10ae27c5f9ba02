// Feeds arbitrary engine output to every reader of it: none may crash, and a
// listing that parses must parse again to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/brumeladm/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::brumeladm;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() >= kHeaderSize) (void)parseReplyHeader(in.substr(0, kHeaderSize));
  (void)parseBanner(in);
  (void)challengeOf(in);
  auto bcl = parseBCLList(in);
  if (bcl) {
    for (const auto& e : bcl->Entries) {
      if (e.Labels < 0 || e.Returns < 0) std::abort();
    }
  }
  auto tls = parseTLSCertList(in);
  if (tls && parseTLSCertList(in)->Entries != tls->Entries) std::abort();
  (void)parseParenthesesContent(in);
  (void)Quote(in);
  return 0;
}
