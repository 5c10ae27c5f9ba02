#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/yamlcfg/codec.h"
#include "src/config/config.h"
#include "base/yamlcfg/yaml_emit.h"

namespace harbell::config {
namespace {

Config buildDefaultConfig() {
  // 1. The built-in record.
  Config built;
  apply_defaults(built);
  // 2. The sections whose defaults their own components give.
  built.Tarrow = tarrow::DefaultConfig();
  built.Firewall = defaultFirewallConfig();
  built.ACME.Domains = {};
  // 3. One round through YAML, so the presence hooks see what was written.
  yaml::Document doc = codec::encode_document(built, {.omit_empty = true, .with_usage = false});
  Config decoded;
  auto st = codec::decode_document(doc, decoded);
  if (!st) {
    // A fault of the built-in record; no configuration file can cause it.
    std::fprintf(stderr, "failed to unmarshal default config: %s\n", st.error().message().c_str());
    std::abort();
  }
  return decoded;
}

}  // namespace

Config newDefaultConfig() {
  // The default record never changes, so it is built once and copied.
  static const Config defaults = buildDefaultConfig();
  return defaults;
}

Result<std::string> GetDefaultConfigYAML() {
  Config cfg = newDefaultConfig();
  // Keys that the defaults leave unset (engine parameters without a default,
  // among others) print commented out, so that the text loads as the same
  // configuration as an empty file.
  yaml::Document doc = codec::encode_document(cfg, {.omit_empty = false, .with_usage = true, .comment_unset = true});
  return yaml::emit(*doc.root());
}

Status decodeConfigYAML(std::string_view text, Config& cfg) {
  HB_ASSIGN_OR_RETURN(yaml::Document doc, yaml::parse_first_document(text));
  return codec::decode_document(doc, cfg);
}

}  // namespace harbell::config
