// Archives come from remote servers: any bytes must extract safely or fail,
// and nothing may land outside the target directory.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sentrel/httpsource/archive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static const fs::path base = fs::temp_directory_path() / ("archive-fuzz-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "target");
  std::ofstream(base / "in", std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)harbell::sentrel::httpsource::Extract((base / "in").string(), (base / "target").string(), {".", "rules"}, 1 << 20);
  for (auto& e : fs::directory_iterator(base)) {
    auto n = e.path().filename();
    if (n != "in" && n != "target") std::abort();
  }
  fs::remove_all(base);
  return 0;
}
