#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/files.h"
#include "src/config/config.h"

namespace harbell::config {
namespace {

// Empties every presence set, so records decoded from text that names every
// key compare equal to the defaults.
struct ClearPresence {
  template <class T>
  void clear(T& r) {
    if constexpr (hook_of<T>() == Hook::kTrackKeys) r.SetFields.clear();
    r.visit(*this);
  }
  template <class T>
  void operator()(T& f, const Field&) {
    if constexpr (Record<T>) {
      clear(f);
    } else if constexpr (is_vector<T>::value) {
      if constexpr (Record<typename T::value_type>) {
        for (auto& item : f) clear(item);
      }
    } else if constexpr (is_optional<T>::value) {
      if constexpr (Record<typename T::value_type>) {
        if (f) clear(*f);
      }
    }
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

TEST(Defaults, PresenceSetsAndBuiltInValues) {
  Config c = newDefaultConfig();
  EXPECT_EQ(c.Brumel.Params.SetFields, (KeySet{"feature", "memory_target"}));
  EXPECT_EQ(c.Brumel.Params.Feature, "+http2");
  EXPECT_EQ(c.Brumel.Params.MemoryTarget, "80%");
  EXPECT_EQ(c.Brumel.AdminPort, 1092);
  EXPECT_EQ(c.VirtualRegistry.Redirects.SetFields, (KeySet{"enabled"}));
  EXPECT_TRUE(c.VirtualRegistry.Redirects.Enabled);
  EXPECT_TRUE(c.VirtualRegistry.PackageReroute.SetFields.empty());
  EXPECT_TRUE(c.Cluster.PeerGroup.SetFields.empty());
  EXPECT_FALSE(c.Cluster.Discovery.has_value());
  EXPECT_TRUE(c.ACME.Domains.empty());
  EXPECT_EQ(c.ACME.CAServer, "production");
  EXPECT_EQ(c.Harbell.WorkDir, "/var/lib/brumel-harbell");
  EXPECT_EQ(c.Harbell.ConfigWatch.Interval, 15);
  EXPECT_EQ(c.Tarrow.Port, 1099);
  EXPECT_EQ(c.Tarrow.ProtocolHandler, "shell");
  EXPECT_EQ(c.OTel.Tracing.SamplerArg, 1.0);
  EXPECT_FALSE(c.OTel.Tracing.Enabled);
  EXPECT_FALSE(c.OTel.IsAnyEnabled());  // enabled signals have nowhere to go
  EXPECT_TRUE(c.Firewall.Remote.RemoteAddress.empty());
}

// The keys a record declares, each with the keys of the records below it
// prefixed by its own ("remotes.probe.url").
struct KeyPaths {
  std::string prefix;
  std::vector<std::string> out;
  template <class T>
  void collect(const std::string& key) {
    T r{};
    KeyPaths inner{key + ".", {}};
    r.visit(inner);
    out.insert(out.end(), inner.out.begin(), inner.out.end());
  }
  template <class T>
  void operator()(T&, const Field& f) {
    const std::string key = prefix + std::string(f.key);
    out.push_back(key);
    if constexpr (Record<T>) {
      collect<T>(key);
    } else if constexpr (is_vector<T>::value) {
      if constexpr (Record<typename T::value_type>) collect<typename T::value_type>(key);
    } else if constexpr (is_optional<T>::value) {
      if constexpr (Record<typename T::value_type>) collect<typename T::value_type>(key);
    }
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

// The key paths a YAML value uses, lists looked through; keys given in a
// comment as "# ... key: value" count as shown.
void usedKeys(const YAML::Node& n, const std::string& prefix, std::set<std::string>& out) {
  if (n.IsSequence()) {
    for (const auto& item : n) usedKeys(item, prefix, out);
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      const std::string key = prefix + kv.first.as<std::string>();
      out.insert(key);
      usedKeys(kv.second, key + ".", out);
    }
  }
}

// A user learns a registry's keys from the printed example: it shows every
// one, and still reads as a valid registry.
TEST(Defaults, ExampleRegistryShowsEveryKey) {
  // A key shown as a commented alternative ("# key: value") counts too.
  const std::string text(kExampleRegistries);
  std::string uncommented;
  std::istringstream lines(text);
  static const std::regex alternative(R"(^(\s*)# ([a-z_0-9]+: .*)$)");
  for (std::string line; std::getline(lines, line);) {
    uncommented += std::regex_replace(line, alternative, "$1$2") + "\n";
  }
  std::set<std::string> used;
  usedKeys(YAML::Load(uncommented), "", used);
  KeyPaths all;
  RegistryConfig r;
  r.visit(all);
  std::vector<std::string> missing;
  for (const auto& k : all.out) {
    if (!used.count(k)) missing.push_back(k);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});

  Config c = newDefaultConfig();
  auto st = decodeConfigYAML("virtual_registry:\n  registries:\n" + [&] {
    std::string indented;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) indented += "    " + line + "\n";
    return indented;
  }(), c);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(c.VirtualRegistry.Registries.size(), 1u);
  EXPECT_TRUE(c.VirtualRegistry.Registries[0].EnableFirewall);
}

std::string goldenPath() {
  const char* src = std::getenv("HARBELL_SOURCE_DIR");
  return std::string(src ? src : "../..") + "/src/config/testdata/defaults.yaml";
}

TEST(Defaults, PrintedDefaultsMatchGoldenAndReadBack) {
  auto text = GetDefaultConfigYAML();
  ASSERT_TRUE(text) << text.error().message();
  if (std::getenv("HARBELL_UPDATE_GOLDEN")) {
    ASSERT_TRUE(write_file_atomic(goldenPath(), *text));
  }
  auto golden = read_file(goldenPath());
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(*text, *golden) << "rerun with HARBELL_UPDATE_GOLDEN=1 after an intended change";

  // Every key is printed, so decoding the text onto an empty record gives the
  // defaults back (the presence sets then name every key).
  Config back;
  auto st = decodeConfigYAML(*text, back);
  ASSERT_TRUE(st) << st.error().message();
  Config want = newDefaultConfig();
  ClearPresence cp;
  cp.clear(back);
  cp.clear(want);
  EXPECT_TRUE(back == want);
  EXPECT_EQ(back.Brumel.Params.Feature, "+http2");
  EXPECT_EQ(back.Tarrow.Port, 1099);

  // As a configuration file the text means what an empty one does: the keys
  // the defaults leave unset are commented out, presence sets included.
  Config loaded = newDefaultConfig();
  ASSERT_TRUE(decodeConfigYAML(*text, loaded));
  EXPECT_TRUE(loaded == newDefaultConfig());
  EXPECT_EQ(loaded.Brumel.Params.SetFields, (KeySet{"feature", "memory_target"}));
  EXPECT_NE(text->find("        # Largest size of a CLI response.\n        # cli_limit: \"\"\n"), std::string::npos);
  EXPECT_NE(text->find("        feature: +http2\n"), std::string::npos);

  EXPECT_NE(text->find("    # How often to check the configuration files for changes, in seconds\n"
                       "        interval: 15\n"),
            std::string::npos);
  EXPECT_NE(text->find("    domains: []\n"), std::string::npos);
  EXPECT_NE(text->find("    discovery: null\n"), std::string::npos);
  EXPECT_EQ(text->find("SetFields"), std::string::npos);
  EXPECT_EQ(text->find("set_fields"), std::string::npos);
}

}  // namespace
}  // namespace harbell::config
