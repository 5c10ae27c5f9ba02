// Feeds arbitrary bytes to the configuration decoder. A decoded record must
// also print and read back, so the emitter's quoting is checked too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/yamlcfg/codec.h"
#include "src/config/config.h"
#include "base/yamlcfg/yaml_emit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config cfg = newDefaultConfig();
  if (!decodeConfigYAML(text, cfg)) return 0;
  yaml::Document doc = codec::encode_document(cfg, {.omit_empty = false, .with_usage = true});
  std::string printed = yaml::emit(*doc.root());
  Config back;
  auto st = decodeConfigYAML(printed, back);
  if (!st) {
    std::fprintf(stderr, "printed configuration does not read back: %s\n%s\n", st.error().message().c_str(),
                 printed.c_str());
    std::abort();
  }
  return 0;
}
