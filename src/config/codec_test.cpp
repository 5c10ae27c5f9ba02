/*
 * Checks how YAML text is decoded into configuration records and how records are written back as
 * text. Small local records cover key tracking, nesting, maps, optional blocks and lists. Text
 * goes through one helper into a record that may already hold values, which reproduces the merge
 * of several files, while the alias test decodes a full configuration. The emit tests compare
 * exact text, and some of them read it back. The last test covers validation of the harbell
 * section.
 */
#include "base/yamlcfg/codec.h"

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/config/harbell_config.h"
#include "base/yamlcfg/yaml_emit.h"

namespace harbell::config {
namespace {

// Small records that exercise the hooks without the whole configuration.
struct Probe {
  static constexpr std::string_view kYamlType = "config.Probe";
  // With this hook the decoder notes in SetFields which keys the text held, so an explicit zero
  // can be told from a missing key. Unknown keys in such a record, or in records nested below it,
  // also fail at once with a short message that has no line.
  static constexpr Hook kHook = Hook::kTrackKeys;
  std::string URL;
  int64_t Window = 0;
  KeySet SetFields;
  template <class V>
  void visit(V& v) {
    v(URL, Key("url"));
    v(Window, Key("window"));
  }
};

struct Tracked {
  static constexpr std::string_view kYamlType = "config.Tracked";
  static constexpr Hook kHook = Hook::kTrackKeys;
  std::string Name;
  double Weight = 0;
  std::vector<Probe> Probes;
  // A nested record inside a hooked one, to show that the strict handling of unknown keys carries
  // down.
  HarbellConfig Nested;
  KeySet SetFields;
  template <class V>
  void visit(V& v) {
    v(Name, Key("name"));
    v(Weight, Key("weight"));
    v(Probes, Key("probes"));
    v(Nested, Key("nested"));
  }
};

struct Top {
  static constexpr std::string_view kYamlType = "config.Top";
  HarbellConfig Harbell;
  Tracked Item;
  std::map<std::string, std::string> Headers;
  // Optional, so that an absent block differs from one whose fields are zero.
  std::optional<ConfigWatchConfig> Block;
  std::vector<uint16_t> Ports;
  template <class V>
  void visit(V& v) {
    v(Harbell, Key("harbell"));
    v(Item, Key("item"));
    v(Headers, Key("headers").secret());
    v(Block, Key("block").omitempty());
    v(Ports, Key("ports").omitempty());
  }
};

// Fills out from the first document of the text. Since out is not reset, decoding twice into the
// same record acts like reading two files in order. Syntax errors from the parser and errors from
// the decoder come back through the same Status.
Status decode_text(std::string_view text, Top& out) {
  auto doc = yaml::parse_first_document(text);
  if (!doc) return fail(doc.error());
  return codec::decode_document(*doc, out);
}

TEST(Codec, DefaultsComeFromTheDescription) {
  HarbellConfig h;
  EXPECT_EQ(h.WorkDir, "");
  apply_defaults(h);
  EXPECT_EQ(h.WorkDir, "/var/lib/brumel-harbell");
  EXPECT_EQ(h.LogOutput, "stdout");
  EXPECT_EQ(h.LogLevel, "info");
  EXPECT_TRUE(h.ConfigWatch.Enabled);
  EXPECT_EQ(h.ConfigWatch.Interval, 15);
}

TEST(Codec, StrictDecodingMessages) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;
  };
  // Type errors and unknown keys outside hooked records are listed together in line order, counted
  // from 1. Long scalars are cut to seven characters and dots: sometimes-maybe becomes sometim...,
  // while heavy and 70000 are quoted whole. Below a hooked record decoding stops at the first
  // unknown key, so the bogus key on the last line of that case is not mentioned.
  const Case cases[] = {
      {"unknown key with line and type", "harbell:\n  log_level: debug\n  colour: red\n",
       "yaml: unmarshal errors:\n  line 3: field colour not found in type config.HarbellConfig"},
      {"unknown top-level and nested keys in line order", "bogus: 1\nharbell:\n  config_watch:\n    every: 3\n",
       "yaml: unmarshal errors:\n  line 1: field bogus not found in type config.Top\n"
       "  line 4: field every not found in type config.ConfigWatchConfig"},
      {"duplicate key", "harbell:\n  log_level: debug\n  log_level: info\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"log_level\" already defined at line 2"},
      {"wrong scalar type", "harbell:\n  config_watch:\n    interval: soon\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `soon` into int64"},
      {"long value shortened", "harbell:\n  config_watch:\n    enabled: sometimes-maybe\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `sometim...` into bool"},
      {"mapping where a record scalar is", "harbell:\n  work_dir: [a]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"scalar where a record is", "harbell: 5\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into config.HarbellConfig"},
      {"unknown key below a hooked record stops at once without a line",
       "item:\n  nested:\n    log_level: x\n    nope: 1\nbogus: 2\n", "unknown field \"nope\""},
      {"unknown key in a hooked record", "item:\n  colour: red\n", "unknown field \"colour\""},
      {"type error inside a hooked record keeps its line", "item:\n  weight: heavy\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `heavy` into float64"},
      {"not a number", "item:\n  weight: .nan\n",
       "yaml: unmarshal errors:\n  line 2: weight must be a finite number (got .nan)"},
      {"infinity", "item:\n  name: a\n  weight: -.Inf\n",
       "yaml: unmarshal errors:\n  line 3: weight must be a finite number (got -.Inf)"},
      {"sequence where an integer is", "harbell:\n  config_watch:\n    interval: [1]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into int64"},
      {"mapping where an integer is", "harbell:\n  config_watch:\n    interval: {a: 1}\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into int64"},
      {"uint16 range", "ports: [80, 70000]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `70000` into uint16"},
      {"syntax error", "harbell: [\n", nullptr},
  };
  for (const Case& c : cases) {
    Top t;
    auto st = decode_text(c.yaml, t);
    // Stops here if decoding succeeds, since there would be no error to read below.
    ASSERT_FALSE(st) << c.name;
    // A null error marks the syntax case, where just the start of the message is compared and the
    // parser's wording is left open.
    if (c.error) {
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(starts_with(st.error().message(), "yaml: line ")) << c.name << ": " << st.error().message();
    }
  }
}

TEST(Codec, MergeRulesAndPresence) {
  Top t;
  apply_defaults(t);
  ASSERT_TRUE(decode_text("harbell:\n  log_level: debug\nitem:\n  name: a\n  probes:\n    - url: /x\n      window: 0\n"
                          "headers:\n  A: '1'\nports: [1, 2]\n",
                          t));
  // The second text names just the keys it changes. The key ports without a value is null, not an
  // empty list.
  ASSERT_TRUE(decode_text("harbell:\n  config_watch:\n    interval: 30\nitem:\n  weight: 2\n  probes:\n    - url: /y\n"
                          "headers:\n  B: '2'\nports:\n",
                          t));
  EXPECT_EQ(t.Harbell.LogLevel, "debug");  // scalars of earlier files stay
  EXPECT_EQ(t.Harbell.WorkDir, "/var/lib/brumel-harbell");
  EXPECT_TRUE(t.Harbell.ConfigWatch.Enabled);  // records merge key by key
  EXPECT_EQ(t.Harbell.ConfigWatch.Interval, 30);
  EXPECT_EQ(t.Item.SetFields, (KeySet{"name", "probes", "weight"}));  // union over files
  // Checked before indexing. The earlier probe is gone together with its window, and the new one
  // has seen url alone.
  ASSERT_EQ(t.Item.Probes.size(), 1u);                                 // lists replaced whole
  EXPECT_EQ(t.Item.Probes[0].URL, "/y");
  EXPECT_EQ(t.Item.Probes[0].SetFields, (KeySet{"url"}));  // items start empty
  EXPECT_EQ(t.Headers, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));  // maps add
  EXPECT_TRUE(t.Ports.empty());                                                        // null empties

  // The block is absent so far, so the decoder has to create it before it can set interval. The
  // null item is the counterpart of the null ports above: a list is emptied, a record is kept.
  ASSERT_TRUE(decode_text("block:\n  interval: 4\nitem: null\n", t));
  ASSERT_TRUE(t.Block.has_value());
  EXPECT_EQ(t.Block->Interval, 4);
  EXPECT_EQ(t.Item.Name, "a");  // null leaves a record unchanged
  // The tilde is another spelling of null, and null clears an optional block.
  ASSERT_TRUE(decode_text("block: ~\n", t));
  EXPECT_FALSE(t.Block.has_value());
}

TEST(Codec, ScalarForms) {
  Top t;
  // Hexadecimal 0x10 is 16, octal 0o17 is 8 + 7 = 15, and the underscore in 1_000 is dropped.
  // Whether digits stay text or become a number depends on the field they land in, and a whole
  // number is accepted for the floating-point weight.
  ASSERT_TRUE(decode_text("harbell:\n  work_dir: 8080\n  config_watch:\n    enabled: yes\n    interval: 0x10\n"
                          "item:\n  weight: 3\nports: [0o17, 1_000]\n",
                          t));
  EXPECT_EQ(t.Harbell.WorkDir, "8080");  // numbers read as text for a text key
  EXPECT_TRUE(t.Harbell.ConfigWatch.Enabled);
  EXPECT_EQ(t.Harbell.ConfigWatch.Interval, 16);
  EXPECT_EQ(t.Item.Weight, 3.0);
  EXPECT_EQ(t.Ports, (std::vector<uint16_t>{15, 1000}));
}

// Every item of the expansion is a valid registry with valid remotes, so only
// the size of the expansion can refuse it.
TEST(Codec, AliasBombIsRefused) {
  // Builds n registries of n remotes each from one anchored copy of both. With n = 3 that expands
  // to 9 remotes, with n = 1000 to a million, from about 25 kilobytes of text.
  auto text = [](int n) {
    std::string remotes = "[&remote {url: 'https://registry.example', weight: 1}";
    std::string registries;
    // Starts at 1 because the anchored item is the first one; an alias may only follow its anchor.
    for (int i = 1; i < n; ++i) {
      remotes += ", *remote";
      registries += "    - *registry\n";
    }
    return "virtual_registry:\n  registries:\n    - &registry\n      name: npm\n      remotes: " + remotes + "]\n" +
           registries;
  };
  // The same shape, small, decodes: the refusal below is the expansion's.
  Config small = newDefaultConfig();
  auto small_st = decodeConfigYAML(text(3), small);
  ASSERT_TRUE(small_st) << small_st.error().message();
  ASSERT_EQ(small.VirtualRegistry.Registries.size(), 3u);
  EXPECT_EQ(small.VirtualRegistry.Registries[2].Remotes.size(), 3u);

  Config c = newDefaultConfig();
  auto st = decodeConfigYAML(text(1000), c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "yaml: document contains excessive aliasing");
}

TEST(Emit, EncodesWithCommentsAndReadsBack) {
  Top t;
  apply_defaults(t);
  // One value holds a colon followed by a space and the other is empty, so both need quotes to
  // read back as the same strings. The map sorts by byte, which puts the capital X before the
  // small e.
  t.Headers = {{"X-Token", "a: b"}, {"empty", ""}};
  t.Item.Probes = {Probe{"/health", 3, {}}};
  // With omit_empty off, the absent block and the empty port list are printed too, as null and [].
  // Usage texts become comments above their keys.
  auto doc = codec::encode_document(t, {.omit_empty = false, .with_usage = true});
  std::string text = yaml::emit(*doc.root());
  EXPECT_EQ(text,
            "harbell:\n"
            "    work_dir: /var/lib/brumel-harbell\n"
            "    log_output: stdout\n"
            "    log_level: info\n"
            "    # Automatic reload of the configuration when its files change on disk\n"
            "    config_watch:\n"
            "        # Reload the configuration automatically when its files change on disk. When disabled, a reload "
            "has to be triggered with SIGHUP.\n"
            "        enabled: true\n"
            "        # How often to check the configuration files for changes, in seconds\n"
            "        interval: 15\n"
            "item:\n"
            "    name: \"\"\n"
            "    weight: 0\n"
            "    probes:\n"
            "        - url: /health\n"
            "          window: 3\n"
            "    nested:\n"
            "        work_dir: /var/lib/brumel-harbell\n"
            "        log_output: stdout\n"
            "        log_level: info\n"
            "        # Automatic reload of the configuration when its files change on disk\n"
            "        config_watch:\n"
            "            # Reload the configuration automatically when its files change on disk. When disabled, a "
            "reload has to be triggered with SIGHUP.\n"
            "            enabled: true\n"
            "            # How often to check the configuration files for changes, in seconds\n"
            "            interval: 15\n"
            "headers:\n"
            "    X-Token: \"a: b\"\n"
            "    empty: \"\"\n"
            "block: null\n"
            "ports: []\n");
  // Gets no defaults, so equality with t shows that the harbell values came from the text.
  Top back;
  ASSERT_TRUE(decode_text(text, back));
  EXPECT_EQ(back.Harbell, t.Harbell);
  EXPECT_EQ(back.Headers, t.Headers);
  EXPECT_EQ(back.Item.Probes[0].Window, 3);
}

TEST(Emit, QuotesOnlyWhereNeeded) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"plain", "plain"},       {"", "\"\""},           {"true", "\"true\""},
                        {"1099", "\"1099\""},     {"1.5", "\"1.5\""},     {"null", "\"null\""},
                        {"yes", "\"yes\""},       {"+http2", "+http2"},   {"80%", "80%"},
                        {"http/protobuf", "http/protobuf"},               {"127.0.0.1:6090", "127.0.0.1:6090"},
                        {"- x", "\"- x\""},       {"a #b", "\"a #b\""},   {"#c", "\"#c\""},
                        {"tab\there", "\"tab\\there\""},                  {" lead", "\" lead\""},
                        {"say \"hi\": now", "\"say \\\"hi\\\": now\""}};
  for (const Case& c : cases) EXPECT_EQ(yaml::emit_text(c.in), c.out) << c.in;
}

// An entry printed commented out reads back as absent, nested blocks included.
TEST(Emit, CommentedEntriesReadBackAsAbsent) {
  yaml::Document doc;
  yaml::Node* root = doc.make(yaml::Kind::kMapping);
  yaml::Node* block = doc.make(yaml::Kind::kMapping);
  // Children of a mapping alternate between key and value, so these four nodes are two entries.
  block->children = {doc.scalar("a"), doc.scalar("1"), doc.scalar("b"), doc.make(yaml::Kind::kSequence)};
  yaml::Node* off = doc.scalar("off_block");
  // The mark sits on the key node and covers its value too, here a whole block.
  off->commented = true;
  off->comment = "usage text";
  yaml::Node* off_scalar = doc.scalar("cli_limit");
  off_scalar->commented = true;
  root->children = {doc.scalar("kept"), doc.scalar("x"), off, block, off_scalar, doc.scalar("", true)};
  std::string text = yaml::emit(*root);
  // Each line of the nested block needs its own hash, or its keys would read back as live entries.
  EXPECT_EQ(text, "kept: x\n# usage text\n# off_block:\n    # a: 1\n    # b: []\n# cli_limit: \"\"\n");
  auto back = yaml::parse_first_document(text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->root()->is_mapping());
  // Two children are one key and one value: just the kept entry.
  EXPECT_EQ(back->root()->children.size(), 2u);
}

TEST(HarbellConfig, Validate) {
  struct Case {
    const char* level;
    bool enabled;
    int64_t interval;
    const char* error;
  };
  // DEBUG passes, so the level is compared without regard to case, and an empty level passes as
  // well. The interval matters only while the watcher is enabled: 0 is refused with it on and
  // accepted with it off, and 1 is the lowest value that passes.
  const Case cases[] = {
      {"DEBUG", true, 15, nullptr},
      {"", true, 1, nullptr},
      {"verbose", true, 15, "invalid log_level: verbose (valid: debug, info, warn, warning, error)"},
      {"info", true, 0,
       "config_watch: harbell.config_watch: interval must be at least 1 second (use enabled: false to turn the "
       "watcher off)"},
      {"info", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Built without defaults, so the fields left alone are empty and must not fail validation.
    HarbellConfig h;
    h.LogLevel = c.level;
    h.ConfigWatch.Enabled = c.enabled;
    h.ConfigWatch.Interval = c.interval;
    auto st = h.Validate();
    if (c.error) {
      ASSERT_FALSE(st) << c.level;
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_TRUE(st) << c.level;
    }
  }
}

}  // namespace
}  // namespace harbell::config
