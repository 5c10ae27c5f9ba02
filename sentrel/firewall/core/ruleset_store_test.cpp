/*
 * Tests of the ruleset store, run on texts held in memory and on files in temporary directories.
 * They pin which files a directory yields and in what order, the wording of errors a user reads,
 * which edits change the input digest, when a compiled ruleset is shared between stores, how rules
 * are spread over the exact index and the glob list, and how a policy gets its rulesets. Reuse is
 * checked by comparing pointers, since equal content alone would not show that compiling was
 * skipped.
 */
#include "sentrel/firewall/core/ruleset_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "base/files.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::quietLogger;

// mkdtemp writes the final name into the template's own buffer, so tmpl is the new directory's
// path on return. The directory is not removed by itself; the caller does that.
std::string tempDir() {
  std::string tmpl = "/tmp/h4rs.XXXXXX";
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The smallest ruleset the tests need: one deny rule with one purl. A different purl changes its
// content, while a different date changes only the line that the input digest skips.
std::string rulesetText(const std::string& id, const std::string& purl = "pkg:npm/lodash",
                        const std::string& date = "2024-01-01") {
  return "id: " + id + "\ndate: " + date + "\nrules:\n  - id: r\n    action: deny\n    match:\n      - purl: " + purl +
         "\n";
}

TEST(RulesetFiles, OnlyYamlFilesOfTheDirectoryInByteOrder) {
  std::string dir = tempDir();
  writeFile(dir + "/b.yml", rulesetText("b"));
  writeFile(dir + "/a.yaml", rulesetText("a"));
  writeFile(dir + "/c.txt", rulesetText("c"));
  writeFile(dir + "/d.YAML", rulesetText("d"));
  writeFile(dir + "/B.yaml", rulesetText("B"));
  // This directory is named like a ruleset, so it shows that neither it nor the file inside it is
  // listed.
  ASSERT_EQ(::mkdir((dir + "/e.yaml").c_str(), 0755), 0);
  writeFile(dir + "/e.yaml/f.yaml", rulesetText("f"));
  auto files = rulesetFilesIn(dir + "/");
  ASSERT_TRUE(files) << files.error().message();
  // In byte order "B" (0x42) comes before "a" (0x61). The suffix test is case-sensitive, which
  // leaves out d.YAML.
  EXPECT_EQ(*files, (std::vector<std::string>{dir + "/B.yaml", dir + "/a.yaml", dir + "/b.yml"}));

  RulesetStore store(quietLogger());
  ASSERT_TRUE(store.Load({"", dir}));
  std::vector<std::string> ids;
  for (const auto& r : store.Refs()) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));

  // A file named directly is loaded whatever its extension.
  RulesetStore single(quietLogger());
  ASSERT_TRUE(single.Load({dir + "/c.txt"}));
  ASSERT_EQ(single.Refs().size(), 1u);
  EXPECT_EQ(single.Refs()[0].ID, "c");

  auto missing = RulesetStore(quietLogger()).Load({dir + "/nope"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "ruleset path \"" + dir + "/nope\": no such file or directory");
  std::string empty = tempDir();
  auto none = rulesetFilesIn(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  remove_all(dir);
  remove_all(empty);

  // A FIFO named like a ruleset is refused instead of blocking the load.
  std::string odd = tempDir();
  // Opening a FIFO for reading waits for a writer, so without the file type check this test would
  // hang.
  ASSERT_EQ(::mkfifo((odd + "/pipe.yaml").c_str(), 0600), 0);
  auto fifo = RulesetStore(quietLogger()).Load({odd});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "reading ruleset \"" + odd + "/pipe.yaml\": not a regular file");
  remove_all(odd);
}

TEST(RulesetStoreAdd, FailuresNameTheInput) {
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::string want;
  };
  // Messages a user reads: the file, what is wrong and, for YAML, the line;
  // no names of the calls inside.
  const std::vector<Case> cases = {
      {"duplicate id", {rulesetText("same"), rulesetText("same")},
       "ruleset file \"@/rs1.yaml\": firewall ruleset ID \"same\" already exists in \"@/rs0.yaml\""},
      {"invalid ruleset", {"id: x\nrules:\n  - id: r\n    match:\n      - purl: pkg:npm/a\n"},
       "ruleset file \"@/rs0.yaml\": "},
      {"not a ruleset", {"- just\n- a list\n"}, "ruleset file \"@/rs0.yaml\": decode ruleset: yaml: line 1: "},
      {"broken YAML", {"id: corp\nrules: [oops\n"}, "ruleset file \"@/rs0.yaml\": decode ruleset: yaml: "},
      {"empty text", {""}, "ruleset file \"@/rs0.yaml\": decode ruleset: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tempDir();
    // The numbered names fix the load order: rs0.yaml goes in first, so a duplicate is reported
    // against rs1.yaml.
    for (size_t i = 0; i < c.texts.size(); ++i) writeFile(dir + "/rs" + std::to_string(i) + ".yaml", c.texts[i]);
    RulesetStore store(quietLogger());
    Status last = store.Load({dir});
    ASSERT_FALSE(last);
    std::string want = c.want;
    // Each '@' in the expected text becomes the temporary directory, whose name is known only at
    // run time. The loop ends because that name holds no '@'.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
    // Only the start is compared, so a case may leave out the closing words of the message.
    EXPECT_TRUE(starts_with(last.error().message(), want)) << last.error().message();
    EXPECT_EQ(last.error().message().find("RulesetStore"), std::string::npos);
    EXPECT_EQ(last.error().message().find("DecodeRuleset"), std::string::npos);
    std::filesystem::remove_all(dir);
  }
  {
    const std::string dir = tempDir();
    writeFile(dir + "/rs0.yaml", "id: corp\nrules:\n  - id: a\n    action: deny\n  match: [\n");
    auto st = RulesetStore(quietLogger()).Load({dir});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("line "), std::string::npos) << st.error().message();
    std::filesystem::remove_all(dir);
  }

  // A duplicate that is also invalid reports the validation error.
  RulesetStore store(quietLogger());
  ASSERT_TRUE(store.AddText("a", rulesetText("same")));
  // Decoding and compiling both come before insert, the step that finds duplicates, so an invalid
  // ruleset does not get that far.
  auto st = store.AddText("b", "id: same\nrules:\n  - id: r\n    match:\n      - purl: pkg:npm/a\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("already exists"), std::string::npos) << st.error().message();

  model::Ruleset sys;
  sys.ID = "s";
  sys.SystemID = 5;
  ASSERT_TRUE(store.Add(sys));
  auto dup = store.Add(sys);
  ASSERT_FALSE(dup);
  // Add gives no origin, so the message ends without naming an earlier input.
  EXPECT_EQ(dup.error().message(), "firewall ruleset \"s\": system_id 5 already exists");
}

TEST(RulesetStoreDigest, IgnoresTopLevelDateLinesOnly) {
  // Both stores use the same input name, so a difference in digest comes from the texts.
  auto digestEqual = [](const std::string& a, const std::string& b) {
    RulesetStore x(quietLogger()), y(quietLogger());
    EXPECT_TRUE(x.AddText("f.yaml", a));
    EXPECT_TRUE(y.AddText("f.yaml", b));
    return x.sameInputs(y);
  };
  std::string base = rulesetText("a");
  EXPECT_TRUE(digestEqual(base, base));
  EXPECT_TRUE(digestEqual(base, rulesetText("a", "pkg:npm/lodash", "2025-12-31")));
  EXPECT_FALSE(digestEqual(base, rulesetText("a", "pkg:npm/other")));
  // These two texts differ only in a date indented under a rule, which is not at the start of its
  // line.
  std::string indented = "id: a\nrules:\n  - id: r\n    action: deny\n    date: 1\n    match:\n      - purl: pkg:npm/x\n";
  std::string indented2 = "id: a\nrules:\n  - id: r\n    action: deny\n    date: 2\n    match:\n      - purl: pkg:npm/x\n";
  // The decoder ignores the unknown key, but the digest still sees it.
  EXPECT_FALSE(digestEqual(indented, indented2));

  // The input name is part of the digest.
  RulesetStore x(quietLogger()), y(quietLogger());
  ASSERT_TRUE(x.AddText("one.yaml", base));
  ASSERT_TRUE(y.AddText("two.yaml", base));
  EXPECT_FALSE(x.sameInputs(y));
  // Reading the digest leaves it as it was.
  EXPECT_TRUE(x.sameInputs(x));
  EXPECT_TRUE(x.sameInputs(x));

  // A ruleset given without text drops the digest for good.
  model::Ruleset rs;
  rs.ID = "extra";
  ASSERT_TRUE(y.Add(rs));
  // Even a comparison with itself is false once the digest is gone.
  EXPECT_FALSE(y.sameInputs(y));
}

TEST(RulesetStoreReuse, UnchangedRulesetsKeepTheirCompiledForm) {
  RulesetStore first(quietLogger());
  ASSERT_TRUE(first.AddText("a", rulesetText("a")));
  ASSERT_TRUE(first.AddText("b", rulesetText("b")));
  RulesetStore second(quietLogger());
  // Only setPrev is used, not setPrevInputs, so each text is decoded and reuse depends on the
  // checksum in compile.
  second.setPrev(&first.byKey());
  ASSERT_TRUE(second.AddText("a", rulesetText("a")));
  ASSERT_TRUE(second.AddText("b", rulesetText("b", "pkg:npm/changed")));
  second.setPrev(nullptr);
  EXPECT_EQ(second.find(model::KeyOf("a", 0)), first.find(model::KeyOf("a", 0)));
  EXPECT_NE(second.find(model::KeyOf("b", 0)), first.find(model::KeyOf("b", 0)));
  // A changed title is a changed ruleset too.
  RulesetStore third(quietLogger());
  third.setPrev(&first.byKey());
  // The rules stay the same here, so the checksum has to cover the ruleset's own fields.
  ASSERT_TRUE(third.AddText("a", "title: new\n" + rulesetText("a")));
  EXPECT_NE(third.find(model::KeyOf("a", 0)), first.find(model::KeyOf("a", 0)));
}

// A ruleset whose content changed in any field is compiled anew, however
// small the change; an equal one keeps its compiled form.
TEST(RulesetStoreReuse, AnyChangedFieldRecompiles) {
  // Each call makes new rule and selector objects, so an equal checksum must come from equal
  // content and not from shared pointers. The edits rely on the order in Match: 0 by name, 1 by
  // purl, 2 the image.
  auto base = [] {
    model::Ruleset rs;
    rs.ID = "rs";
    rs.Title = "title";
    rs.Date = "2024-01-01";
    rs.Description = "about";
    rs.Registries.push_back({"npm-remote"});
    auto r = std::make_shared<model::Rule>();
    r->ID = "r";
    r->Aliases = {"alias"};
    r->Priority = 3;
    r->Action = "deny";
    r->Reason = "bad";
    r->QuarantineDays = 2;
    auto byName = std::make_shared<model::Selector>();
    byName->Type = "npm";
    byName->Namespace = "@ab";
    byName->Name = "c";
    byName->Version = "1.0.0";
    auto byPurl = std::make_shared<model::Selector>();
    byPurl->Purl = "pkg:npm/caf\xff";
    auto image = std::make_shared<model::Selector>();
    image->Type = "oci";
    image->Name = "img";
    image->Qualifiers = {{"tag", "v1"}};
    r->Match = {byName, byPurl, image};
    rs.Rules.push_back(r);
    return rs;
  };
  using Edit = std::function<void(model::Ruleset&, model::Rule&, model::Selector&)>;
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"title", [](auto& rs, auto&, auto&) { rs.Title = "other"; }},
      {"date", [](auto& rs, auto&, auto&) { rs.Date = "2024-01-02"; }},
      {"description", [](auto& rs, auto&, auto&) { rs.Description = ""; }},
      {"registry", [](auto& rs, auto&, auto&) { rs.Registries[0].Name = "pypi-remote"; }},
      {"no registries", [](auto& rs, auto&, auto&) { rs.Registries.clear(); }},
      {"rule id", [](auto&, auto& r, auto&) { r.ID = "s"; }},
      {"alias", [](auto&, auto& r, auto&) { r.Aliases.push_back("second"); }},
      {"priority", [](auto&, auto& r, auto&) { r.Priority = 4; }},
      {"action", [](auto&, auto& r, auto&) { r.Action = "hide"; }},
      {"severity instead of action", [](auto&, auto& r, auto&) { r.Action.clear();
         r.Severity = 9.5; }},
      {"malicious", [](auto&, auto& r, auto&) { r.Malicious = true; }},
      {"reason", [](auto&, auto& r, auto&) { r.Reason = "worse"; }},
      {"quarantine days", [](auto&, auto& r, auto&) { r.QuarantineDays.reset(); }},
      {"disabled", [](auto&, auto& r, auto&) { r.Disabled = true; }},
      {"type", [](auto&, auto&, auto& s) { s.Type = "pypi";
         s.Namespace.clear(); }},
      {"name", [](auto&, auto&, auto& s) { s.Name = "d"; }},
      {"a byte moved from the namespace to the name", [](auto&, auto&, auto& s) { s.Namespace = "@a";
         // Written without a separator, "@ab" + "c" and "@a" + "bc" are both "@abc", so this
         // passes only if the checksum keeps field boundaries.
         s.Name = "bc"; }},
      {"version", [](auto&, auto&, auto& s) { s.Version = "1.0.1"; }},
      {"qualifier", [](auto&, auto& r, auto&) {
         // The loop below copies only Match[0], so an edit to another selector puts a changed copy
         // in its place.
         auto q = std::make_shared<model::Selector>(*r.Match[2]);
         q->Qualifiers["tag"] = "v2";
         r.Match[2] = q;
       }},
      {"exclude", [](auto&, auto& r, auto&) {
         auto x = std::make_shared<model::Selector>();
         x->Purl = "pkg:npm/other";
         r.Exclude.push_back(x);
       }},
      // Bytes that are not UTF-8 are still bytes of the name.
      {"purl in other invalid UTF-8", [](auto&, auto& r, auto&) {
         auto p = std::make_shared<model::Selector>(*r.Match[1]);
         // If invalid bytes were replaced by one common character before hashing, this purl and
         // the base one would give equal checksums.
         p->Purl = "pkg:npm/caf\xfe";
         r.Match[1] = p;
       }},
  };
  RulesetStore first(quietLogger());
  auto added = first.Add(base());
  ASSERT_TRUE(added) << added.error().message();
  const auto original = first.find(model::KeyOf("rs", 0));
  ASSERT_NE(original, nullptr);
  {
    RulesetStore same(quietLogger());
    same.setPrev(&first.byKey());
    ASSERT_TRUE(same.Add(base()));
    EXPECT_EQ(same.find(model::KeyOf("rs", 0)).get(), original.get());
  }
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    model::Ruleset rs = base();
    // The rule and selector are copied so that the edit gets objects it may change, and they are
    // put into rs first so that the edit shows there.
    auto rule = std::make_shared<model::Rule>(*rs.Rules[0]);
    auto sel = std::make_shared<model::Selector>(*rule->Match[0]);
    rule->Match[0] = sel;
    rs.Rules[0] = rule;
    edit(rs, *rule, *sel);
    RulesetStore next(quietLogger());
    next.setPrev(&first.byKey());
    auto st = next.Add(rs);
    // Success is required: after a failed Add, find would return null and the inequality below
    // would hold for the wrong reason.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(next.find(model::KeyOf("rs", 0)).get(), original.get());
  }
}

TEST(CompiledRulesetIndex, ExactKeysAndPatterns) {
  RulesetStore store(quietLogger());
  ASSERT_TRUE(store.AddText("a", R"(id: a
rules:
  - id: two
    priority: 3
    action: deny
    match:
      - purl: pkg:npm/left
      - type: npm
        name: right
      - type: npm
        name: right
        version: "1.0.0"
  - id: glob
    priority: 5
    action: hide
    match:
      - purl: pkg:npm/exact
      - type: npm
        name: "ri*"
  - id: pypi
    action: allow
    match:
      - type: pypi
        name: Foo.Bar
)"));
  const auto& c = *store.rulesets()[0];
  ASSERT_EQ(c.rules.size(), 3u);
  EXPECT_EQ(c.rules[0]->ID, "glob");  // priority order
  ASSERT_EQ(c.patterns.size(), 1u);
  EXPECT_EQ(c.patterns[0]->ID, "glob");
  // One glob selector sends the whole rule to patterns, so its plain purl for "exact" gets no
  // entry in the exact index.
  EXPECT_EQ(c.exact.count(indexKey("npm", "", "exact")), 0u);
  ASSERT_EQ(c.exact.count(indexKey("npm", "", "left")), 1u);
  // Two selectors of the rule "two" name "right", one with a version, yet the rule is listed once
  // under that key.
  ASSERT_EQ(c.exact.at(indexKey("npm", "", "right")).size(), 1u);
  EXPECT_EQ(c.exact.at(indexKey("npm", "", "right"))[0]->ID, "two");
  // PyPI names are normalised for the index: Foo.Bar is filed as foo-bar.
  EXPECT_EQ(c.exact.count(indexKey("pypi", "", "foo-bar")), 1u);
  EXPECT_EQ(store.ruleCount(), 3u);
  EXPECT_EQ(store.selectorCounts(), (std::pair<size_t, size_t>{3, 1}));
  // The length 5 is given because the literal holds zero bytes; without it the string would stop
  // after "a".
  EXPECT_EQ(indexKey("a", "b", "c"), std::string("a\0b\0c", 5));
}

TEST(RulesetStoreIgnored, SummarisesUnknownFields) {
  // Five paths go in and four come out: the two foo entries become one once their positions are
  // collapsed, while "odd[x]" keeps its bracket because x is no digit.
  auto s = summarizeIgnored({"rules[0].foo", "rules[3].foo", "bar", "rules[12].match[0].x", "odd[x]"});
  EXPECT_EQ(s.count, 5);
  EXPECT_EQ(s.paths, (std::vector<std::string>{"bar", "odd[x]", "rules[].foo", "rules[].match[].x"}));
  auto none = summarizeIgnored({});
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.paths.empty());

  RulesetStore store(quietLogger());
  ASSERT_TRUE(store.AddText("clean", rulesetText("clean")));
  ASSERT_TRUE(store.AddText("a", "id: a\nextra: 1\nrules:\n  - id: r\n    oops: 2\n    action: deny\n    match:\n"
                                 "      - purl: pkg:npm/x\n"));
  // A text without unknown keys gets no entry at all, not an entry with count 0.
  EXPECT_EQ(store.ignored().count("clean"), 0u);
  ASSERT_EQ(store.ignored().count("a"), 1u);
  EXPECT_EQ(store.ignored().at("a").count, 2);
  EXPECT_EQ(store.ignored().at("a").paths, (std::vector<std::string>{"extra", "rules[].oops"}));
}

TEST(BuildPolicy, AttachesLoadedRulesetsOrFails) {
  RulesetStore store(quietLogger());
  ASSERT_TRUE(store.AddText("a", rulesetText("a")));
  model::Policy def;
  def.ID = "p";
  def.Mode = "normal";
  def.DefaultAction = "deny";
  // def is changed step by step from here on, so each case inherits what the earlier ones set.
  def.Rulesets = {{"missing", 0}};
  auto r = store.Build(def);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "policy \"p\" attaches ruleset \"missing\", which is not loaded");
  def.Rulesets = {{"", 42}};
  r = store.Build(def);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "policy \"p\" attaches ruleset system_id 42, which is not loaded");
  // Ruleset 42 is still missing, so getting the validation error shows that the definition is
  // validated before lookups.
  def.Mode = "loud";
  r = store.Build(def);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), model::ErrValidate)) << r.error().message();
  def.Mode = "report";
  def.ID = "q";
  def.SystemID = 9;
  def.TenantID = "t";
  def.DefaultQuarantineDays = 4;
  def.Rulesets = {{"a", 0}};
  r = store.Build(def);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->Key(), model::KeyOf("q", 9));
  EXPECT_EQ((*r)->TenantID, "t");
  EXPECT_EQ((*r)->DefaultQuarantineDays, 4);
  EXPECT_EQ((*r)->Engine.DefaultRule()->Action, "deny");
  EXPECT_EQ((*r)->Engine.attached().size(), 1u);
}

}  // namespace
}  // namespace harbell::sentrel::firewall
