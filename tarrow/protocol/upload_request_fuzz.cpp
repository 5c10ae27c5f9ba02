// Feeds arbitrary upload-pack bodies to the in-process handler of a small
// repository made at start.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tarrow/mirror/manager.h"
#include "tarrow/protocol/handler.h"

namespace {

// Takes each piece of the response and reports success, so a write error does not cut the
// handler's work short.
class NullWriter : public harbell::tarrow::protocol::Writer {
 public:
  harbell::Status write(std::string_view) override { return harbell::ok(); }
};

std::unique_ptr<harbell::tarrow::protocol::Handler> make_handler() {
  char tmpl[] = "/tmp/tarrow-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  // Static because the exit callback below captures nothing and still needs the path. It is
  // constructed before the callback is registered, so it is still alive when the callback runs.
  static std::string dir = tmpl;
  // The repository goes with the fuzzer's exit.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  std::string cmd = "git init -q --bare " + dir + "/r.git";
  if (system(cmd.c_str()) != 0) abort();
  harbell::log::Logger logger{std::make_shared<harbell::log::TextHandler>(harbell::log::discard_sink(), harbell::log::Level::kError)};
  harbell::tarrow::mirror::Manager m(dir, logger, "");
  auto repo = m.OpenRepository(dir + "/r.git");
  if (!repo) abort();
  auto h = harbell::tarrow::protocol::NewHandler("native", *repo, dir + "/r.git", logger);
  if (!h) abort();
  return std::move(*h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for the later ones, which spares a git process per input.
  // Its destructor runs before the exit callback removes the folder.
  static auto handler = make_handler();
  // Bodies above 1 MiB (1048576 bytes) are skipped to keep each run short.
  if (size > (1 << 20)) return 0;
  NullWriter w;
  (void)handler->HandleUploadPack({}, std::string_view(reinterpret_cast<const char*>(data), size), w);
  return 0;
}
