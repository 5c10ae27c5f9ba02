/*
 * Checks the template engine from text to result, comparing the rendered output or the whole error
 * message as one string. The render helper parses a text, reflects a fresh Data as the root value
 * and executes the template. Two tables, one of outputs and one mainly of faults, and the test of
 * caller functions go through it. The last test bypasses it, because it must render one parsed
 * Template several times.
 */
#include "src/tmpl/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harbell::tmpl {
namespace {

// Declaring kTypeName is what makes to_value accept this type, so a vector of Items becomes a list
// of records. Inside the struct, Value names the string member, not the engine's type.
struct Item {
  static constexpr std::string_view kTypeName = "Item";
  std::string Key;
  std::string Value;
  template <class V>
  void visit(V& v) const {
    v.field("Key", Key);
    v.field("Value", Value);
  }
};

struct Inner {
  static constexpr std::string_view kTypeName = "Inner";
  std::string Path;
  template <class V>
  void visit(V& v) const {
    v.field("Path", Path);
  }
};

// The expected texts below depend on these defaults. A template sees a member only through its
// line in visit, under the name given there, so a new member needs both.
struct Data {
  static constexpr std::string_view kTypeName = "Data";
  std::string Name = "npm";
  int64_t Port = 8080;
  int Zero = 0;
  // A float even though it prints as 3600, so templates compare it with 0.0; comparing it with the
  // integer 0 is an error.
  double TTL = 3600;
  double Half = 0.5;
  double Million = 1e6;
  double Year = 31536000;
  double Tiny = 0.00001;
  double Unset = -1;
  bool On = true;
  bool Off = false;
  std::vector<std::string> Hosts = {"a", "b", "c"};
  std::vector<int> Empty;
  std::vector<Item> Items = {{"k1", "v1"}, {"k2", "v2"}};
  std::shared_ptr<Inner> Present = std::make_shared<Inner>(Inner{"/nodes"});
  // A null pointer becomes a nil value: the field is still found and prints as no value, whereas
  // .Absent.Path fails.
  std::shared_ptr<Inner> Absent;
  template <class V>
  void visit(V& v) const {
    v.field("Name", Name);
    v.field("Port", Port);
    v.field("Zero", Zero);
    v.field("TTL", TTL);
    v.field("Half", Half);
    v.field("Million", Million);
    v.field("Year", Year);
    v.field("Tiny", Tiny);
    v.field("Unset", Unset);
    v.field("On", On);
    v.field("Off", Off);
    v.field("Hosts", Hosts);
    v.field("Empty", Empty);
    v.field("Items", Items);
    v.field("Present", Present);
    v.field("Absent", Absent);
    // The result is computed here, during the visit, and stored as npm! for later lookups.
    v.method("Shout", Name + "!");
  }
};

// Folds success, parse failure and execution failure into one string, so a table row needs a
// single comparison; the prefix tells which stage failed. funcs is taken by value, so a caller can
// pass the same map again.
std::string render(std::string_view text, FuncMap funcs = {}) {
  auto t = Template::parse("t.tpl", text, std::move(funcs));
  if (!t) return "PARSE: " + t.error().message();
  auto r = t->render(reflect(Data{}));
  if (!r) return "EXEC: " + r.error().message();
  return *r;
}

// Some rows turn on finer rules. In the eq row .Name is compared with each later argument, so
// matching npm is enough. The functions and/or give back an operand, not a boolean, hence npm and
// 8080. print puts a space only between neighbours that are both not strings: 8080 8080, then s
// and 1 joined on. A pipe passes its value as the last argument, after printf's format.
TEST(TemplateTest, RendersTable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"{{.Name}}:{{.Port}}", "npm:8080"},
      {"{{.TTL}} {{.Half}} {{.Million}} {{.Year}} {{.Tiny}} {{.Unset}}", "3600 0.5 1e+06 3.1536e+07 1e-05 -1"},
      {"{{.On}} {{.Off}}", "true false"},
      {"{{.Hosts}}", "[a b c]"},
      {"{{.Absent}}", "<no value>"},
      {"{{.Present.Path}}", "/nodes"},
      {"{{.Shout}}", "npm!"},
      {"{{$.Name}}", "npm"},
      {"{{if .On}}yes{{end}}", "yes"},
      {"{{if .Off}}yes{{else}}no{{end}}", "no"},
      {"{{if .Off}}1{{else if .Zero}}2{{else if .Name}}3{{else}}4{{end}}", "3"},
      {"{{if not .Empty}}empty{{end}}", "empty"},
      {"{{if and .On .Name}}a{{end}}{{if or .Off .Zero}}b{{end}}", "a"},
      {"{{and .On .Name}} {{or .Off .Port}}", "npm 8080"},
      {"{{if eq .Name \"x\" \"npm\"}}in{{end}}", "in"},
      {"{{if ne .Port 80}}ne{{end}}", "ne"},
      {"{{if gt .TTL 0.0}}pos{{end}}{{if ge .Zero 0}}nn{{end}}", "posnn"},
      {"{{if lt .Unset 0.0}}neg{{end}}{{if le 1 1}}le{{end}}", "negle"},
      {"{{len .Hosts}} {{len .Name}} {{index .Hosts 1}}", "3 3 b"},
      {"{{(index .Items 1).Key}}", "k2"},
      {"{{index .Items 0 \"Value\"}}", "v1"},
      {"{{range .Hosts}}<{{.}}>{{end}}", "<a><b><c>"},
      {"{{range $i, $h := .Hosts}}{{$i}}={{$h}};{{end}}", "0=a;1=b;2=c;"},
      {"{{range $h := .Hosts}}{{$h}}{{$.Port}}{{end}}", "a8080b8080c8080"},
      {"{{range .Items}}{{.Key}}={{.Value}} {{end}}", "k1=v1 k2=v2 "},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{range .Hosts}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{range .Hosts}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{with .Present}}{{.Path}}{{end}}{{with .Absent}}x{{else}}none{{end}}", "/nodesnone"},
      {"{{$x := .Name}}{{$x}}{{$x = \"y\"}}{{$x}}", "npmy"},
      // Visible in nested blocks and in both branches of its control.
      {"{{$n := .Name}}{{range .Hosts}}{{if eq . \"a\"}}{{$n}}{{end}}{{end}}{{$n}}", "npmnpm"},
      {"{{with $p := .Present}}{{$p.Path}}{{else}}{{$p}}{{end}}", "/nodes"},
      {"{{range .Hosts}}{{$h := .}}{{$h}}{{end}}{{range .Items}}{{$h := .Key}}{{$h}}{{end}}", "abck1k2"},
      {"a  \n  {{- .Name -}}  \n  b", "anpmb"},
      {"a {{- /* note */ -}} b", "ab"},
      {"a{{/* note */}}b", "ab"},
      {"{{printf \"%s:%d %q %v %5s|%-3d|\" .Name .Port .Name .Half \"x\" 7}}", "npm:8080 \"npm\" 0.5     x|7  |"},
      {"{{.Name | printf \"<%s>\"}}", "<npm>"},
      {"{{print .Port .Port \"s\" 1}}", "8080 8080s1"},
      {"{{\"raw\\tquoted\"}}{{`back\\tick`}}", "raw\tquotedback\\tick"},
      {"{{-12}} {{0x10}} {{1.5e3}}", "-12 16 1500"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text), c.want) << c.text;
  }
}

TEST(TemplateTest, ReportsFaultsWithNameAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"line1\n{{.Nope}}", "EXEC: template: t.tpl:2: executing \"t.tpl\" at <.Nope>: can't evaluate field Nope in type Data"},
      {"{{.Absent.Path}}", "EXEC: template: t.tpl:1: executing \"t.tpl\" at <.Absent.Path>: nil pointer evaluating .Absent.Path"},
      {"\n\n{{if .On}}", "PARSE: template: t.tpl:3: unexpected EOF in {{if}}"},
      {"{{end}}", "PARSE: template: t.tpl:1: unexpected {{end}}"},
      {"{{nosuch 1}}", "PARSE: template: t.tpl:1: function \"nosuch\" not defined"},
      {"{{$y}}", "PARSE: template: t.tpl:1: undefined variable \"$y\""},
      // A variable ends with the block that declares it, even where that
      // block is never executed.
      {"{{range .Hosts}}{{$h := .}}{{end}}\n{{$h}}", "PARSE: template: t.tpl:2: undefined variable \"$h\""},
      {"{{range $h := .Hosts}}{{end}}{{$h}}", "PARSE: template: t.tpl:1: undefined variable \"$h\""},
      {"{{if .Off}}{{$x := 1}}{{else}}{{$x}}{{end}}", "PARSE: template: t.tpl:1: undefined variable \"$x\""},
      {"{{if .Off}}{{else}}{{$x := 1}}{{end}}{{$x}}", "PARSE: template: t.tpl:1: undefined variable \"$x\""},
      {"{{with .Absent}}{{$p := .Path}}{{end}}{{$p}}", "PARSE: template: t.tpl:1: undefined variable \"$p\""},
      {"{{if .Off}}{{else if .On}}{{$z := 2}}{{end}}{{$z}}", "PARSE: template: t.tpl:1: undefined variable \"$z\""},
      {"{{$n = 1}}", "PARSE: template: t.tpl:1: undefined variable \"$n\""},
      {"{{.Name", "PARSE: template: t.tpl:1: unclosed action"},
      {"{{break}}", "PARSE: template: t.tpl:1: {{break}} outside {{range}}"},
      {"{{.Name 1}}", "PARSE: template: t.tpl:1: can't give argument to non-function .Name"},
      {"{{gt .TTL 0}}", "EXEC: template: t.tpl:1: executing \"t.tpl\" at <gt .TTL 0>: error calling gt: incompatible types for comparison"},
      {"{{index .Hosts 5}}", "EXEC: template: t.tpl:1: executing \"t.tpl\" at <index .Hosts 5>: error calling index: index out of range: 5"},
      {"{{range .Port}}{{end}}x", "8080 loops"},
      {"{{range .Absent}}{{end}}", "EXEC: template: t.tpl:1: executing \"t.tpl\" at <range .Absent>: range can't iterate over <no value>"},
      {"{{printf \"%d\" .Name}}", "EXEC: template: t.tpl:1: executing \"t.tpl\" at <printf \"%d\" .Name>: error calling printf: printf: %d cannot print string"},
  };
  for (const auto& c : cases) {
    std::string got = render(c.text);
    // This want text is a marker, not output. The row succeeds: its loop runs with an empty body,
    // so only the x after it is rendered.
    if (std::string(c.want) == "8080 loops") {
      // A range over an integer counts from 0.
      EXPECT_EQ(got, "x") << c.text;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(TemplateTest, CallerFunctionsAndTheirErrors) {
  FuncMap funcs;
  funcs["twice"] = [](const std::vector<Value>& a) -> Result<Value> {
    // The size test must come first, because a[0] needs an element; the kind test must precede
    // as_string, whose std::get throws for any other kind.
    if (a.size() != 1 || a[0].kind() != Value::Kind::kString) return fail(Error("want one string"));
    return Value(a[0].as_string() + a[0].as_string());
  };
  EXPECT_EQ(render("{{twice .Name}}", funcs), "npmnpm");
  EXPECT_EQ(render("{{.Name | twice}}", funcs), "npmnpm");
  EXPECT_EQ(render("{{twice .Port}}", funcs),
            "EXEC: template: t.tpl:1: executing \"t.tpl\" at <twice .Port>: error calling twice: want one string");
}

TEST(TemplateTest, TemplatesAreReusableAndDeterministic) {
  // The dash before range strips the newline after the second #, and each pass starts with a
  // newline of its own, giving "\na = 1" and "\nb = 2"; the newline after end closes the text. An
  // empty list leaves just that last newline, so no blank line appears.
  auto t = Template::parse("n.tpl", "# header\n#\n{{- range .}}\n{{.Key}} = {{.Value}}{{end}}\n");
  ASSERT_TRUE(t) << t.error().message();
  std::vector<Item> items = {{"a", "1"}, {"b", "2"}};
  auto first = t->render(to_value(items));
  auto second = t->render(to_value(items));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "# header\n#\na = 1\nb = 2\n");
  EXPECT_EQ(*first, *second);
  auto empty = t->render(to_value(std::vector<Item>{}));
  EXPECT_EQ(*empty, "# header\n#\n");
}

}  // namespace
}  // namespace harbell::tmpl
