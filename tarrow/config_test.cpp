#include "tarrow/config.h"

#include <gtest/gtest.h>

#include <map>

#include "base/yamlcfg/codec.h"
#include "base/yamlcfg/yaml_emit.h"
#include "base/yamlcfg/yaml_node.h"

namespace harbell::tarrow {
namespace {

Status decodeOnto(std::string_view text, Config& out) {
  auto doc = config::yaml::parse_first_document(text);
  if (!doc) return fail(doc.error());
  return config::codec::decode_document(*doc, out);
}

TEST(TarrowConfig, DefaultsDecodingAndWrittenForm) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.Port, 1099);
  EXPECT_EQ(c.ProtocolHandler, "shell");
  EXPECT_EQ(c.Address, "");
  EXPECT_EQ(c.Storage, "");
  EXPECT_EQ(c.GitTokenEnv, "");
  EXPECT_EQ(c.RefreshAge, 60);
  EXPECT_EQ(c.RefreshInterval, 300);
  EXPECT_EQ(c.SSH, SSHConfig{});

  // Empty keys are left out of written YAML, but for the schedule: an
  // interval of 0 turns it off and must read back as 0, not the default.
  auto doc = config::codec::encode_document(c, config::codec::EncodeOptions{});
  EXPECT_EQ(config::yaml::emit(*doc.root()), "port: 1099\nprotocol_handler: shell\nrefresh_age: 60\nrefresh_interval: 300\n");
  Config off = DefaultConfig();
  off.RefreshInterval = 0;
  auto off_doc = config::codec::encode_document(off, config::codec::EncodeOptions{});
  Config back = DefaultConfig();
  ASSERT_TRUE(decodeOnto(config::yaml::emit(*off_doc.root()), back));
  EXPECT_EQ(back.RefreshInterval, 0);

  ASSERT_TRUE(decodeOnto("storage: /srv/git\nssh: {port: 2222, host_key: /etc/key}\n", c));
  EXPECT_EQ(c.Port, 1099);
  EXPECT_EQ(c.Storage, "/srv/git");
  EXPECT_EQ(c.SSH.Port, 2222);
  EXPECT_EQ(c.SSH.HostKey, "/etc/key");

  for (auto bad : {"port: 70000\n", "port: -1\n", "ssh: {user: git}\n", "mirror: x\n"}) {
    Config d = DefaultConfig();
    EXPECT_FALSE(decodeOnto(bad, d)) << bad;
  }
}

struct Probe {
  std::map<std::string, config::Field> f;
  template <class T>
  void operator()(T&, const config::Field& d) { f[std::string(d.key)] = d; }
};

TEST(TarrowConfig, PortChangeIsAnnounced) {
  Probe p;
  Config c;
  c.visit(p);
  ASSERT_EQ(p.f.size(), 8u);
  for (const auto& [key, d] : p.f) {
    EXPECT_EQ(d.change_mark, key == "port" ? config::Change::kEvent : config::Change::kNone) << key;
    EXPECT_EQ(d.reload_class, config::Reload::kInherit) << key;  // the section is restart as a whole
    // A schedule turned off (0) is written, so that it reads back off.
    EXPECT_EQ(d.is_omitempty, key != "refresh_interval") << key;
  }
}

}  // namespace
}  // namespace harbell::tarrow
