/*
 * Checks the text of a BCL program and reports the first error in the form of a compiler message,
 * building no syntax tree. Each file is scanned for template leftovers, cut into tokens and walked
 * once by recursive descent, and an include runs the same steps on the included file before the
 * walk goes on. All files of a program write into one shared Program, so a declaration in one is
 * visible in those read after it. Uses that cannot be judged on the spot, such as undeclared
 * names, calls and return actions, are collected there, and finish() settles them once the last
 * file is read. Argument types are tracked just far enough to match calls against the module
 * tables and to compile constant patterns.
 */
#include "engine/bclcheck/check.h"

// Must be defined before pcre2.h is included: it makes the generic names such as pcre2_compile
// stand for the 8-bit functions, which take the char data used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <fmt/format.h>
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/bclcheck/modules.h"
#include "base/files.h"
#include "base/format.h"

namespace harbell::bclcheck {
namespace {

// Counts the files open at once, the main one among them, so includes can go 31 levels below the
// main file before the next one is refused.
constexpr int kMaxIncludeDepth = 32;
// Deeper nesting of blocks and expressions is refused rather than recursed
// into without bound.
constexpr int kMaxNesting = 200;

// A place in a source file. Lines and columns count from 1, and a column is a byte, so a tab or
// one byte of a multi-byte character moves it by one.
struct Loc {
  std::string file;
  int line = 0;
  int col = 0;
};

// Builds the errors that carry a source position, so the message layout is kept the same for
// lexer, parser and finish().
Error bcc(const Loc& at, std::string_view msg) {
  return Error(fmt::format("Message from BCC-compiler:\n{}\n('{}' Line {} Pos {})", msg, at.file, at.line, at.col));
}

enum class T { kIdent, kString, kNumber, kPunct, kEOF };

struct Token {
  T type;
  std::string text;  // identifier, string content, number, punctuation
  int line = 0;
  int col = 0;
  // Set for the two long string forms. Expressions treat both kinds of string alike, but an
  // include accepts only the short quoted form.
  bool long_string = false;
};

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// The hyphen is part of a name, as header names need it: "a-b" is one identifier, while "a - b" is
// a subtraction. A name cannot start with a hyphen or a digit.
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9') || c == '-'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Finds "{{" or "<no value>" anywhere in the text: a template that was not
// rendered, or rendered a value that was missing.
Status scan_leftovers(const std::string& file, std::string_view text) {
  // The markers are tried in this order over the whole text, comments and strings included, so a
  // "{{" is reported even when a "<no value>" stands before it.
  for (std::string_view marker : {std::string_view("{{"), std::string_view("<no value>")}) {
    size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    // The position is worked out by counting from the start of the text, which happens only on the
    // way to an error.
    int line = 1, col = 1;
    for (size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return fail(bcc({file, line, col}, fmt::format("Template leftover '{}'", marker)));
  }
  return ok();
}

// Turns the text into tokens in one pass, dropping white space and comments. The result ends with
// a kEOF token even for an empty text, and FileChecker relies on that to look ahead without
// running past the end.
Result<std::vector<Token>> lex(const std::string& file, std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  int line = 1, col = 1;
  // Moves i and keeps line and col in step with it. Skipped text has to go through here, since
  // changing i directly would shift the position of every later message.
  auto advance = [&](size_t n) {
    for (size_t k = 0; k < n && i < s.size(); ++k, ++i) {
      if (s[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      advance(1);
      continue;
    }
    if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      while (i < s.size() && s[i] != '\n') advance(1);
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      Loc at{file, line, col};
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return fail(bcc(at, "Unterminated /* ... */ comment"));
      advance(end + 2 - i);
      continue;
    }
    // The position is taken before anything is consumed, so a token that spans lines is reported
    // where it starts.
    Token t{T::kPunct, "", line, col};
    // This has to come before the plain quote, or three quotes would read as an empty string
    // followed by the start of another. It also means that a brace directly followed by a quote
    // opens a long string, not a block.
    if (s.compare(i, 3, "\"\"\"") == 0 || s.compare(i, 2, "{\"") == 0) {
      bool triple = s[i] == '"';
      std::string_view close = triple ? "\"\"\"" : "\"}";
      size_t open_len = triple ? 3 : 2;
      size_t end = s.find(close, i + open_len);
      if (end == std::string_view::npos) return fail(bcc({file, line, col}, "Unterminated long string"));
      t.type = T::kString;
      t.long_string = true;
      // The content is copied as it stands, newlines and backslashes included, up to the first
      // closing mark.
      t.text = std::string(s.substr(i + open_len, end - i - open_len));
      advance(end + close.size() - i);
      out.push_back(std::move(t));
      continue;
    }
    if (c == '"') {
      // A short string has no escapes: a backslash is kept as an ordinary character, the next
      // quote ends the string, and a newline before it is an error.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"' && s[j] != '\n') ++j;
      if (j >= s.size() || s[j] == '\n') return fail(bcc({file, line, col}, "Unterminated string"));
      t.type = T::kString;
      t.text = std::string(s.substr(i + 1, j - i - 1));
      advance(j + 1 - i);
      out.push_back(std::move(t));
      continue;
    }
    if (digit(c)) {
      size_t j = i;
      while (j < s.size() && digit(s[j])) ++j;
      // The dot belongs to the number only when a digit follows, so "1.5" is one token while "1."
      // leaves the dot for the next one.
      if (j + 1 < s.size() && s[j] == '.' && digit(s[j + 1])) {
        ++j;
        while (j < s.size() && digit(s[j])) ++j;
      }
      size_t u = j;
      while (u < s.size() && ((s[u] >= 'a' && s[u] <= 'z') || (s[u] >= 'A' && s[u] <= 'Z'))) ++u;
      // All letters that follow the digits are taken as the unit and must match a known one as a
      // whole, in the same case. In "10KB" the unit is "KB", and "10kb" is refused. The token
      // keeps digits and unit together for number_type() to take apart.
      std::string_view unit = s.substr(j, u - j);
      static const std::set<std::string_view> units = {"",  "ms", "s",  "m",  "h",  "d",  "w",
                                                       "y", "B",  "KB", "MB", "GB", "TB"};
      if (units.count(unit) == 0) return fail(bcc({file, line, col}, fmt::format("Unknown unit '{}'", unit)));
      t.type = T::kNumber;
      t.text = std::string(s.substr(i, u - i));
      advance(u - i);
      out.push_back(std::move(t));
      continue;
    }
    if (ident_start(c)) {
      size_t j = i;
      while (true) {
        while (j < s.size() && ident_char(s[j])) ++j;
        // Dots are joined into the name when a name character follows, so "req.http.X-Id" arrives
        // as a single token. The parser splits such names itself where it needs the root or the
        // member.
        if (j + 1 < s.size() && s[j] == '.' && ident_char(s[j + 1])) {
          ++j;
          continue;
        }
        break;
      }
      t.type = T::kIdent;
      t.text = std::string(s.substr(i, j - i));
      advance(j - i);
      out.push_back(std::move(t));
      continue;
    }
    // Tried before the single characters, otherwise "==" would come out as two "=" tokens and a
    // named argument could not be told from a comparison.
    static const std::string_view two[] = {"==", "!=", "!~", "<=", ">=", "&&", "||", "+=", "-="};
    bool matched = false;
    for (auto op : two) {
      if (s.compare(i, 2, op) == 0) {
        t.text = std::string(op);
        advance(2);
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A lone "&" or "|" is not in this list, so only the doubled forms get through.
      if (std::string_view("=~<>!+-*/(){};,.").find(c) == std::string_view::npos) {
        return fail(bcc({file, line, col}, fmt::format("Syntax error at '{}'", std::string(1, c))));
      }
      t.text = std::string(1, c);
      advance(1);
    }
    out.push_back(std::move(t));
  }
  out.push_back(Token{T::kEOF, "", line, col});
  return out;
}

// Compiles the pattern only to learn whether PCRE2 accepts it and frees it at once. The length is
// passed along, so the text need not end in a zero byte. The offset in the message counts code
// units, here bytes, from the start of the pattern.
Status compile_regex(const Loc& at, std::string_view re) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), 0, &code, &offset, nullptr);
  if (compiled != nullptr) {
    pcre2_code_free(compiled);
    return ok();
  }
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof(buf));
  return fail(bcc(at, fmt::format("Regexp compilation error: {} at offset {} in {}", reinterpret_cast<char*>(buf),
                                  offset, quote(re))));
}

// The number of capture groups of a pattern, -1 when it does not compile.
int capture_count(std::string_view re) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), 0, &code, &offset, nullptr);
  if (compiled == nullptr) return -1;
  uint32_t n = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &n);
  pcre2_code_free(compiled);
  return static_cast<int>(n);
}

// A rule set text: one rule a line, KIND "pattern" ["result"], KIND one of
// glob, exact, regex; blank lines and lines beginning with # are skipped.
Status check_ruleset(const Loc& at, const std::string& text) {
  std::vector<std::string> lines = split(text, "\n");
  for (size_t n = 0; n < lines.size(); ++n) {
    Loc here{at.file, at.line + static_cast<int>(n), n == 0 ? at.col : 1};
    std::string_view l = trim(lines[n]);
    if (l.empty() || l.front() == '#') continue;
    // Without a blank the whole line is the kind, so a bare "glob" passes the kind test and fails
    // below for want of a pattern.
    size_t sp = l.find_first_of(" \t");
    std::string_view kind = l.substr(0, sp);
    if (kind != "glob" && kind != "exact" && kind != "regex") {
      return fail(bcc(here, fmt::format("Rule kind must be glob, exact or regex, not '{}'", kind)));
    }
    std::vector<std::string> parts;
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : l.substr(sp);
    while (true) {
      rest = trim(rest);
      if (rest.empty()) break;
      if (rest.front() != '"') return fail(bcc(here, "Rule operands must be double-quoted strings"));
      std::string part;
      size_t k = 1;
      bool closed = false;
      for (; k < rest.size(); ++k) {
        // Only an escaped quote and an escaped backslash are unfolded. Other backslashes stay, so
        // the pattern "\d+" reaches the regex compiler unchanged.
        if (rest[k] == '\\' && k + 1 < rest.size() && (rest[k + 1] == '"' || rest[k + 1] == '\\')) {
          part.push_back(rest[++k]);
        } else if (rest[k] == '"') {
          closed = true;
          break;
        } else {
          part.push_back(rest[k]);
        }
      }
      if (!closed) return fail(bcc(here, "Unterminated string in rule"));
      parts.push_back(std::move(part));
      // k stands on the closing quote, so the rest starts behind it. Whatever follows must be
      // another quoted operand, which means a trailing # remark on a rule line is refused.
      rest = rest.substr(k + 1);
    }
    if (parts.empty() || parts.size() > 2) return fail(bcc(here, "A rule takes a pattern and an optional result"));
    if (kind == "regex") HB_TRY(compile_regex(here, parts[0]));
  }
  return ok();
}

// Tells an enum name from other words by its spelling alone: a capital first, then capitals,
// digits and underscores, as in "MISS" but not "Miss".
bool is_enum(std::string_view s) {
  if (s.empty() || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || digit(c) || c == '_'; });
}

enum class Sym { kBackend, kProbe, kAcl, kObject };

// A declared name. cls is set for objects and stays null for the other kinds; call() relies on it
// to look up the methods of an object.
struct Symbol {
  Sym kind;
  const ClassSpec* cls = nullptr;
  Loc at;
};

// What is known about the program so far, shared by the checkers of all its files. It is filled
// during the walk, and finish() reads the pending lists when no more declarations can come.
struct Program {
  CheckOptions options;
  std::vector<std::string> search_dirs;
  CheckedProgram out;
  std::set<std::string> imported;
  // Backends, probes, acls and objects share this one table, so none of them may take a name
  // another has.
  std::map<std::string, Symbol> symbols;
  // Subroutines are kept apart from symbols. One of these may be defined only once, whereas a
  // built-in one may appear several times and only its name is noted.
  std::map<std::string, Loc> own_subs;
  std::set<std::string> builtin_subs;
  struct Call {
    std::string caller;  // the subroutine the call stands in
    std::string callee;
    Loc at;
  };
  // Kept until the end, because a subroutine may be called before the place where it is defined.
  std::vector<Call> calls;
  struct Return {
    std::string sub;
    std::string action;
    Loc at;
  };
  // Kept until the end as well: whether an action is allowed depends on which built-in subroutines
  // reach the one it stands in.
  std::vector<Return> returns;
  std::vector<std::pair<std::string, Loc>> unknown;  // names not declared where used
  std::vector<std::string> stack;                    // files being read, for cycles
};

// Walks the tokens of one file. Each parsing method expects the current token to be the first of
// its construct, leaves the position behind the last one, and gives up at the first error.
class FileChecker {
 public:
  FileChecker(Program& p, std::string file, std::vector<Token> toks) : p_(p), file_(std::move(file)), t_(std::move(toks)) {}

  Status run(bool is_main) {
    // The version line is required in the main file and optional in an included one, but where it
    // appears it must name the supported version.
    if (peek().type == T::kIdent && peek().text == "bcl") {
      take();
      const Token& v = take();
      if (v.type != T::kNumber || v.text != "4.1") return fail(err(v, "Only BCL version 4.1 is supported"));
      HB_TRY(expect(";"));
    } else if (is_main) {
      return fail(err(peek(), "Expected 'bcl 4.1;' at the beginning of the program"));
    }
    while (peek().type != T::kEOF) HB_TRY(toplevel());
    return ok();
  }

 private:
  // The index is held at the last token, which is kEOF, so looking or taking beyond the end yields
  // kEOF again. The references stay valid because t_ does not change after construction.
  const Token& peek(size_t k = 0) const { return t_[std::min(pos_ + k, t_.size() - 1)]; }
  const Token& take() { return t_[std::min(pos_++, t_.size() - 1)]; }
  Loc loc(const Token& t) const { return {file_, t.line, t.col}; }
  Error err(const Token& t, std::string_view msg) const { return bcc(loc(t), msg); }
  static std::string show(const Token& t) {
    if (t.type == T::kEOF) return "EOF";
    if (t.type == T::kString) return "\"" + t.text + "\"";
    return t.text;
  }
  bool is(std::string_view punct) const { return peek().type == T::kPunct && peek().text == punct; }
  bool is_word(std::string_view w) const { return peek().type == T::kIdent && peek().text == w; }
  Status expect(std::string_view punct) {
    if (!is(punct)) return fail(err(peek(), fmt::format("Expected '{}' got '{}'", punct, show(peek()))));
    take();
    return ok();
  }
  Result<Token> expect_ident(std::string_view what) {
    if (peek().type != T::kIdent) return fail(err(peek(), fmt::format("Expected {} got '{}'", what, show(peek()))));
    return take();
  }
  // For names that are declared or stand alone. The lexer joins dotted names into one token, so
  // the dot has to be refused here.
  Result<Token> expect_simple_name(std::string_view what) {
    HB_ASSIGN_OR_RETURN(Token n, expect_ident(what));
    if (n.text.find('.') != std::string::npos) return fail(err(n, fmt::format("Expected {} got '{}'", what, n.text)));
    return n;
  }

  // Adds a name to the shared table. Module names and variable roots are refused even when the
  // module is not imported, which lets call() and primary() test those first without hiding a
  // declared name.
  Status declare(const Token& name, Sym kind, const ClassSpec* cls = nullptr) {
    if (p_.imported.count(name.text) || find_module(name.text) || is_variable_root(name.text)) {
      return fail(err(name, fmt::format("Name '{}' is reserved", name.text)));
    }
    if (auto it = p_.symbols.find(name.text); it != p_.symbols.end()) {
      return fail(err(name, fmt::format("Object '{}' redefined (first defined at '{}' Line {} Pos {})", name.text,
                                        it->second.at.file, it->second.at.line, it->second.at.col)));
    }
    p_.symbols[name.text] = Symbol{kind, cls, loc(name)};
    return ok();
  }

  Status toplevel() {
    const Token& kw = peek();
    if (kw.type != T::kIdent) return fail(err(kw, fmt::format("Expected a declaration got '{}'", show(kw))));
    if (kw.text == "import") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("a module name"));
      if (find_module(name.text) == nullptr) {
        return fail(err(name, fmt::format("Could not find module '{}' (not offered by this engine)", name.text)));
      }
      p_.imported.insert(name.text);
      return expect(";");
    }
    if (kw.text == "include") {
      // An include is recognised only between declarations, so an included file starts outside any
      // subroutine, as its own checker with an empty sub_ assumes.
      take();
      const Token& name = take();
      if (name.type != T::kString || name.long_string) {
        return fail(err(name, fmt::format("Expected a file name in quotes got '{}'", show(name))));
      }
      HB_TRY(expect(";"));
      return include(name);
    }
    if (kw.text == "backend") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("a backend name"));
      HB_TRY(declare(name, Sym::kBackend));
      if (is_word("none")) {
        take();
        return expect(";");
      }
      return properties();
    }
    if (kw.text == "probe") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("a probe name"));
      HB_TRY(declare(name, Sym::kProbe));
      return properties();
    }
    if (kw.text == "acl") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("an acl name"));
      HB_TRY(declare(name, Sym::kAcl));
      return acl_body();
    }
    if (kw.text == "sub") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("a subroutine name"));
      if (starts_with(name.text, "bcl_")) {
        if (!is_builtin_sub(name.text)) {
          return fail(err(name, fmt::format("Unknown built-in subroutine '{}'", name.text)));
        }
        // Repeated definitions of a built-in subroutine are accepted. Their calls and returns are
        // recorded under the same name, so finish() judges them together.
        p_.builtin_subs.insert(name.text);
      } else if (auto it = p_.own_subs.find(name.text); it != p_.own_subs.end()) {
        return fail(err(name, fmt::format("Subroutine '{}' redefined (first defined at '{}' Line {} Pos {})",
                                          name.text, it->second.file, it->second.line, it->second.col)));
      } else {
        p_.own_subs[name.text] = loc(name);
      }
      // Set while the body is read: calls and returns are filed under this name, and "new" looks
      // at it to see whether it stands in bcl_init.
      sub_ = name.text;
      HB_TRY(block());
      sub_.clear();
      return ok();
    }
    return fail(err(kw, fmt::format("Expected a declaration got '{}'", kw.text)));
  }

  // An absolute name is used as it is. Others are tried in each search directory in order and the
  // first regular file wins: with "/a" before "/b" and the file in both, "/a" supplies it. The
  // directory of the including file is not tried on its own account.
  Status include(const Token& name) {
    std::string path;
    if (starts_with(name.text, "/")) {
      if (path_exists(name.text)) path = name.text;
    } else {
      for (const auto& dir : p_.search_dirs) {
        std::string candidate = path_join(dir, name.text);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          path = candidate;
          break;
        }
      }
    }
    if (path.empty()) {
      return fail(err(name, fmt::format("Cannot find include file '{}' (searched: {})", name.text,
                                        join(p_.search_dirs, ":"))));
    }
    // Only files still being read count as a cycle, so including the same file twice in a row
    // passes this test. Paths are compared as strings; a loop that keeps producing new spellings
    // is stopped by the depth limit.
    if (std::find(p_.stack.begin(), p_.stack.end(), path) != p_.stack.end()) {
      return fail(err(name, fmt::format("Include cycle: '{}' includes itself", path)));
    }
    if (p_.stack.size() >= kMaxIncludeDepth) return fail(err(name, "Includes nested too deeply"));
    auto text = read_file(path);
    if (!text) return fail(err(name, fmt::format("Cannot read include file '{}': {}", path, text.error().message())));
    return check_text(p_, path, *text, false);
  }

 public:
  // Runs all the steps for one file and is the entry for the main file and for includes alike. The
  // file is listed in out.files on every read, so one included twice is listed twice.
  static Status check_text(Program& p, const std::string& path, const std::string& text, bool is_main) {
    p.out.files.push_back(path);
    // Done ahead of the lexer, which would take "{{" for two braces and leave the parser to fail
    // with a message that hides the real cause.
    HB_TRY(scan_leftovers(path, text));
    HB_ASSIGN_OR_RETURN(auto toks, lex(path, text));
    // The path stays on the stack for as long as the file is walked, because its includes are read
    // within run(); it is popped on success and on error.
    p.stack.push_back(path);
    FileChecker fc(p, path, std::move(toks));
    Status s = fc.run(is_main);
    p.stack.pop_back();
    return s;
  }

 private:
  // { .name = value; ... } in backends and probes.
  Status properties() {
    if (nesting_ >= kMaxNesting) return fail(err(peek(), "Nesting too deep"));
    Nesting guard(nesting_);
    HB_TRY(expect("{"));
    while (!is("}")) {
      if (peek().type == T::kEOF) return fail(err(peek(), "Expected '}' got 'EOF'"));
      HB_TRY(expect("."));
      HB_ASSIGN_OR_RETURN(Token field, expect_simple_name("a property name"));
      HB_TRY(expect("="));
      // A property may hold a nested block, for which the closing semicolon is optional. Other
      // values need one.
      if (is("{")) {
        HB_TRY(properties());
        if (is(";")) take();
        continue;
      }
      // A bare word here names a probe declared elsewhere. If it is not known yet it goes to the
      // pending list, where it ends in an error from finish(): the probe has to be declared above
      // the backend that uses it.
      if (field.text == "probe" && peek().type == T::kIdent) {
        Token ref = take();
        auto it = p_.symbols.find(ref.text);
        if (it == p_.symbols.end()) {
          p_.unknown.emplace_back(ref.text, loc(ref));
        } else if (it->second.kind != Sym::kProbe) {
          return fail(err(ref, fmt::format("'{}' is not a probe", ref.text)));
        }
      } else {
        HB_TRY(expr());
      }
      HB_TRY(expect(";"));
    }
    take();
    return ok();
  }

  Status acl_body() {
    HB_TRY(expect("{"));
    while (!is("}")) {
      if (is("!")) take();
      const Token& a = take();
      if (a.type != T::kString) return fail(err(a, fmt::format("Expected an address in quotes got '{}'", show(a))));
      // Sixteen bytes is the size of an IPv6 address, the larger of the two forms inet_pton
      // writes. Only numeric addresses pass, host names do not.
      unsigned char buf[16];
      bool v4 = inet_pton(AF_INET, a.text.c_str(), buf) == 1;
      bool v6 = !v4 && inet_pton(AF_INET6, a.text.c_str(), buf) == 1;
      if (!v4 && !v6) return fail(err(a, fmt::format("'{}' is not an IP address", a.text)));
      if (is("/")) {
        take();
        const Token& n = take();
        int max = v4 ? 32 : 128;
        // The length test comes before std::stoi, so a long run of digits cannot overflow it.
        // Fractions and units, which the lexer also takes as numbers, fail the digit test. For an
        // IPv4 address "32" passes and "33" does not.
        if (n.type != T::kNumber || n.text.find_first_not_of("0123456789") != std::string::npos ||
            n.text.size() > 3 || std::stoi(n.text) > max) {
          return fail(err(n, fmt::format("Invalid prefix length '{}'", show(n))));
        }
      }
      HB_TRY(expect(";"));
    }
    take();
    return ok();
  }

  Status block() {
    if (nesting_ >= kMaxNesting) return fail(err(peek(), "Nesting too deep"));
    Nesting guard(nesting_);
    HB_TRY(expect("{"));
    while (!is("}")) {
      if (peek().type == T::kEOF) return fail(err(peek(), "Expected '}' got 'EOF'"));
      HB_TRY(statement());
    }
    take();
    return ok();
  }

  // Only the root and the presence of a member are looked at: "req.url" passes, "req" alone and a
  // name with any other root do not.
  Status check_settable(const Token& v) {
    std::string root = v.text.substr(0, v.text.find('.'));
    if (!is_variable_root(root) || v.text.find('.') == std::string::npos) {
      return fail(err(v, fmt::format("Cannot set or unset '{}'", v.text)));
    }
    return ok();
  }

  Status statement() {
    const Token& kw = peek();
    if (kw.type != T::kIdent) return fail(err(kw, fmt::format("Expected a statement got '{}'", show(kw))));
    const std::string& w = kw.text;
    if (w == "set") {
      take();
      HB_ASSIGN_OR_RETURN(Token v, expect_ident("a variable"));
      HB_TRY(check_settable(v));
      if (!(is("=") || is("+=") || is("-="))) {
        return fail(err(peek(), fmt::format("Expected '=' got '{}'", show(peek()))));
      }
      take();
      HB_TRY(expr());
      return expect(";");
    }
    if (w == "unset") {
      take();
      HB_ASSIGN_OR_RETURN(Token v, expect_ident("a variable"));
      HB_TRY(check_settable(v));
      return expect(";");
    }
    if (w == "call") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("a subroutine name"));
      if (starts_with(name.text, "bcl_")) return fail(err(name, "Built-in subroutines cannot be called"));
      p_.calls.push_back({sub_, name.text, loc(name)});
      return expect(";");
    }
    if (w == "return") {
      take();
      HB_TRY(expect("("));
      HB_ASSIGN_OR_RETURN(Token action, expect_simple_name("an action"));
      if (!is_action(action.text)) return fail(err(action, fmt::format("Unknown action '{}'", action.text)));
      // Noted before the arguments are read. Whether the action fits the subroutine is decided in
      // finish().
      if (!sub_.empty()) p_.returns.push_back({sub_, action.text, loc(action)});
      if (action.text == "label") {
        HB_TRY(expect("("));
        HB_ASSIGN_OR_RETURN(Token label, expect_simple_name("a label name"));
        // The lookup is optional: without the callback any label name is accepted. Each label is
        // listed once, in the order of first use.
        if (p_.options.label_exists && !p_.options.label_exists(label.text)) {
          return fail(err(label, fmt::format("Label '{}' does not exist", label.text)));
        }
        if (std::find(p_.out.labels.begin(), p_.out.labels.end(), label.text) == p_.out.labels.end()) {
          p_.out.labels.push_back(label.text);
        }
        HB_TRY(expect(")"));
      } else if (is("(")) {
        take();
        static const std::vector<ParamSpec> status_reason = {ParamSpec{"status", Type::kInt},
                                                             ParamSpec{"reason", Type::kString, true}};
        // Stays null for actions other than synth and error; their arguments are then parsed as
        // expressions but not matched against anything.
        const std::vector<ParamSpec>* params = nullptr;
        if (action.text == "synth" || action.text == "error") params = &status_reason;
        HB_TRY(args(params, action.text, action));
      }
      HB_TRY(expect(")"));
      return expect(";");
    }
    if (w == "if") {
      take();
      HB_TRY(condition_and_block());
      // Takes any number of further branches, with "else if" read as two words by looking one
      // token ahead. A plain "else" ends the chain, so nothing can follow it.
      while (true) {
        if (is_word("elseif") || is_word("elsif")) {
          take();
          HB_TRY(condition_and_block());
        } else if (is_word("else") && peek(1).type == T::kIdent && peek(1).text == "if") {
          take();
          take();
          HB_TRY(condition_and_block());
        } else if (is_word("else")) {
          take();
          HB_TRY(block());
          break;
        } else {
          break;
        }
      }
      return ok();
    }
    if (w == "new") {
      take();
      HB_ASSIGN_OR_RETURN(Token name, expect_simple_name("an object name"));
      if (sub_ != "bcl_init") return fail(err(kw, "Objects can only be created in bcl_init"));
      HB_TRY(expect("="));
      HB_ASSIGN_OR_RETURN(Token ctor, expect_ident("a constructor"));
      size_t dot = ctor.text.find('.');
      std::string mod = ctor.text.substr(0, dot);
      const ModuleSpec* m = find_module(mod);
      const ClassSpec* cls = nullptr;
      if (dot != std::string::npos && m != nullptr) cls = find_class(*m, ctor.text.substr(dot + 1));
      // The class must be written as module and class with exactly one dot; a second dot is
      // refused even when the first two parts exist.
      if (m == nullptr || cls == nullptr || ctor.text.find('.', dot + 1) != std::string::npos) {
        return fail(err(ctor, fmt::format("Unknown object class '{}'", ctor.text)));
      }
      if (p_.imported.count(mod) == 0) return fail(err(ctor, fmt::format("Module '{}' is not imported", mod)));
      HB_TRY(expect("("));
      HB_TRY(args(&cls->params, ctor.text, ctor));
      // The name is declared after its constructor arguments, so they cannot refer to the object
      // being made. From here on it is visible to the rest of the program, which means that
      // bcl_init has to stand before the subroutines that use its objects.
      HB_TRY(declare(name, Sym::kObject, cls));
      return expect(";");
    }
    if (w == "synthetic" || w == "hash_data") {
      take();
      HB_TRY(expect("("));
      HB_TRY(expr());
      HB_TRY(expect(")"));
      return expect(";");
    }
    // A call whose result is dropped.
    Token callee = take();
    if (!is("(")) return fail(err(callee, fmt::format("Expected a statement got '{}'", callee.text)));
    HB_TRY(call(callee));
    return expect(";");
  }

  Status condition_and_block() {
    HB_TRY(expect("("));
    HB_TRY(expr());
    HB_TRY(expect(")"));
    return block();
  }

  // What an expression is: its type, and its text when it is a string made
  // of constants only (a literal, or literals joined by "+").
  struct Val {
    // kAny means the type is not known, and fits() lets it pass for every parameter type except an
    // enum.
    Type type = Type::kAny;
    std::string enum_name;
    // Only strings set this. A number literal has a type but is not treated as constant text, and
    // text has a meaning only while this is true.
    bool is_const = false;
    std::string text;
    Loc at;
  };

  struct Arg {
    std::string name;  // of a named argument
    Token name_tok;
    Val value;
  };

  // Looks for name in a list separated by "|", comparing whole entries: in "GET|HEAD" the name
  // "HEAD" is found and "HEA" is not.
  static bool in_list(std::string_view list, std::string_view name) {
    while (!list.empty()) {
      size_t bar = list.find('|');
      if (list.substr(0, bar) == name) return true;
      if (bar == std::string_view::npos) break;
      list.remove_prefix(bar + 1);
    }
    return false;
  }

  static bool fits(const ParamSpec& p, const Val& v) {
    // Stands before the kAny test on purpose: an enum parameter needs a literal enum name, so a
    // value of unknown type does not pass either. An empty list accepts every enum name.
    if (p.type == Type::kEnum) return v.type == Type::kEnum && (p.enums.empty() || in_list(p.enums, v.enum_name));
    if (v.type == Type::kAny || p.type == Type::kAny) return true;
    switch (p.type) {
      // A string parameter also takes values such as numbers, durations and booleans; only the
      // types listed here are refused.
      case Type::kString:
        return v.type != Type::kVoid && v.type != Type::kEnum && v.type != Type::kProbe && v.type != Type::kAcl &&
               v.type != Type::kBackend && v.type != Type::kBlob;
      case Type::kReal: return v.type == Type::kInt || v.type == Type::kReal;
      default: return v.type == p.type;
    }
  }

  // Arguments after "(" up to and including ")", matched against params
  // (in order, or by name) when the callee is known. Constant strings in
  // pattern and rule-set positions are compiled.
  Result<std::vector<Arg>> args(const std::vector<ParamSpec>* params, std::string_view callee, const Token& at) {
    std::vector<Arg> got;
    while (!is(")")) {
      if (!got.empty()) HB_TRY(expect(","));
      Arg a;
      // A word followed by "=" is a named argument. An expression such as "a == b" is not mistaken
      // for one, since "==" is a token of its own.
      if (peek().type == T::kIdent && peek(1).type == T::kPunct && peek(1).text == "=") {
        a.name_tok = take();
        a.name = a.name_tok.text;
        take();
      }
      HB_ASSIGN_OR_RETURN(a.value, expr());
      got.push_back(std::move(a));
    }
    take();
    if (params == nullptr) return got;
    // Points into got, which must not grow or move while these pointers are in use.
    std::vector<const Arg*> bound(params->size(), nullptr);
    size_t next = 0;
    for (const Arg& a : got) {
      size_t i = 0;
      if (a.name.empty()) {
        if (next >= params->size()) {
          return fail(err(at, fmt::format("Too many arguments for '{}' (it takes {})", callee, params->size())));
        }
        // Only positional arguments move this counter. For parameters (a, b), the call f(b=1, 2)
        // puts 2 into a, while f(a=1, 2) also aims 2 at a and is refused as given twice.
        i = next++;
      } else {
        while (i < params->size() && (*params)[i].name != a.name) ++i;
        if (i == params->size()) {
          return fail(err(a.name_tok, fmt::format("'{}' has no argument named '{}'", callee, a.name)));
        }
      }
      if (bound[i] != nullptr) {
        return fail(err(at, fmt::format("Argument '{}' of '{}' given twice", (*params)[i].name, callee)));
      }
      bound[i] = &a;
    }
    for (size_t i = 0; i < params->size(); ++i) {
      const ParamSpec& p = (*params)[i];
      const Arg* a = bound[i];
      if (a == nullptr) {
        if (!p.optional) return fail(err(at, fmt::format("Missing argument '{}' of '{}'", p.name, callee)));
        continue;
      }
      const Val& v = a->value;
      if (!fits(p, v)) {
        Loc l = v.at;
        if (p.type == Type::kEnum) {
          std::string given = v.type == Type::kEnum ? v.enum_name : std::string(type_name(v.type));
          return fail(bcc(l, fmt::format("Argument '{}' of '{}' must be one of {}, got '{}'", p.name, callee,
                                         p.enums.empty() ? std::string_view("the enum names") : p.enums, given)));
        }
        return fail(bcc(l, fmt::format("Argument '{}' of '{}' must be {}, got {}", p.name, callee, type_name(p.type),
                                       type_name(v.type))));
      }
      // Text put together at run time has no constant value and cannot be compiled here, so only
      // constant strings are tested.
      if (p.regex && v.is_const) HB_TRY(compile_regex(v.at, v.text));
      if (p.ruleset && v.is_const) HB_TRY(check_ruleset(v.at, v.text));
    }
    return got;
  }

  // regsub/regsuball: a "\N" of the replacement names a group the pattern has.
  Status check_group_refs(const std::vector<Arg>& got, std::string_view callee) {
    // Needs the pattern and the replacement as constants, the second and third arguments of the
    // call. With anything else there is nothing to compare and the call passes.
    if (got.size() != 3 || !got[1].value.is_const || !got[2].value.is_const) return ok();
    int groups = capture_count(got[1].value.text);
    if (groups < 0) return ok();
    const std::string& rep = got[2].value.text;
    for (size_t i = 0; i + 1 < rep.size(); ++i) {
      if (rep[i] != '\\') continue;
      char c = rep[i + 1];
      // For "(a)(b)" there are 2 groups, so "\2" passes and "\3" is refused. "\0" passes with any
      // pattern, and only one digit is read: "\12" means group 1 followed by a 2.
      if (c >= '0' && c <= '9' && c - '0' > groups) {
        return fail(bcc(got[2].value.at, fmt::format("Replacement of '{}' refers to group \\{} but the pattern has {} "
                                                     "group{}",
                                                     callee, c, groups, groups == 1 ? "" : "s")));
      }
      // Skips the character behind the backslash, so in an escaped backslash followed by a digit
      // the digit is not taken for a group.
      ++i;
    }
    return ok();
  }

  // Expects the callee to be taken already and the "(" to be next. A name without a dot is a
  // built-in function; with one dot the part before it is a module or else a declared object, and
  // more dots are refused. The result carries the type from the matching table entry.
  Result<Val> call(const Token& callee) {
    take();  // "("
    const std::string& name = callee.text;
    Val out;
    out.at = loc(callee);
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      const FunctionSpec* fn = find_builtin_function(name);
      if (fn == nullptr) return fail(err(callee, fmt::format("Unknown function '{}'", name)));
      HB_ASSIGN_OR_RETURN(auto got, args(&fn->params, name, callee));
      HB_TRY(check_group_refs(got, name));
      out.type = fn->result;
      return out;
    }
    std::string root = name.substr(0, dot);
    std::string member = name.substr(dot + 1);
    if (member.find('.') != std::string::npos) return fail(err(callee, fmt::format("Unknown function '{}'", name)));
    if (const ModuleSpec* m = find_module(root); m != nullptr) {
      if (p_.imported.count(root) == 0) return fail(err(callee, fmt::format("Module '{}' is not imported", root)));
      const FunctionSpec* fn = find_function(*m, member);
      if (fn == nullptr) {
        return fail(err(callee, fmt::format("Function '{}' is not offered by module '{}'", name, root)));
      }
      HB_TRY(args(&fn->params, name, callee));
      out.type = fn->result;
      return out;
    }
    auto it = p_.symbols.find(root);
    if (it == p_.symbols.end()) {
      // The name may turn out to be declared further down, so finish() words the error. The
      // arguments are still parsed, to keep the position right and find errors inside them.
      p_.unknown.emplace_back(root, loc(callee));
      HB_TRY(args(nullptr, name, callee));
      return out;
    }
    if (it->second.kind != Sym::kObject) return fail(err(callee, fmt::format("'{}' has no methods", root)));
    const FunctionSpec* fn = find_method(*it->second.cls, member);
    if (fn == nullptr) {
      return fail(err(callee, fmt::format("Object '{}' of class '{}' has no method '{}'", root, it->second.cls->name,
                                          member)));
    }
    HB_TRY(args(&fn->params, name, callee));
    out.type = fn->result;
    return out;
  }

  Result<Val> expr() { return binary(0); }

  // Levels: 0 ||, 1 &&, 2 comparisons, 3 + -, 4 * /.
  Result<Val> binary(int level) {
    // Past the tightest operators. Each level reads its operands one level up, so in "a + b * c"
    // level 3 takes a, sees "+", and its right side from level 4 is the whole of "b * c".
    if (level == 5) return unary();
    HB_ASSIGN_OR_RETURN(Val left, binary(level + 1));
    while (true) {
      const Token& op = peek();
      if (op.type != T::kPunct) return left;
      bool match = false;
      switch (level) {
        case 0: match = op.text == "||"; break;
        case 1: match = op.text == "&&"; break;
        case 2:
          match = op.text == "==" || op.text == "!=" || op.text == "<" || op.text == ">" || op.text == "<=" ||
                  op.text == ">=" || op.text == "~" || op.text == "!~";
          break;
        case 3: match = op.text == "+" || op.text == "-"; break;
        case 4: match = op.text == "*" || op.text == "/"; break;
      }
      if (!match) return left;
      std::string op_text = op.text;
      bool regex = op_text == "~" || op_text == "!~";
      take();
      Val right;
      // After a match operator a bare word is the name of an acl. A dotted name, a variable root
      // or a call is an expression instead and is read as a pattern.
      if (regex && peek().type == T::kIdent && peek().text.find('.') == std::string::npos &&
          !is_variable_root(peek().text) && !(peek(1).type == T::kPunct && peek(1).text == "(")) {
        Token acl = take();
        auto it = p_.symbols.find(acl.text);
        if (it == p_.symbols.end()) {
          p_.unknown.emplace_back(acl.text, loc(acl));
        } else if (it->second.kind != Sym::kAcl) {
          return fail(err(acl, fmt::format("'{}' is not an acl", acl.text)));
        }
      } else {
        HB_ASSIGN_OR_RETURN(right, binary(level + 1));
        // A pattern made of constants is compiled at load, wherever its
        // pieces come from.
        if (regex && right.is_const) HB_TRY(compile_regex(right.at, right.text));
      }
      if (level == 2) {
        // Comparisons do not chain.
        const Token& next = peek();
        if (next.type == T::kPunct && (next.text == "==" || next.text == "!=" || next.text == "~" ||
                                       next.text == "!~" || next.text == "<" || next.text == ">")) {
          return fail(err(next, fmt::format("Unexpected '{}'", next.text)));
        }
      }
      // The result becomes the new left side and the loop goes on, so "a - b - c" groups from the
      // left. It keeps the position of the first operand for later messages.
      Val combined;
      combined.at = left.at;
      if (level <= 2) {
        combined.type = Type::kBool;
      } else if (op_text == "+" && left.is_const && right.is_const) {
        combined.type = Type::kString;
        combined.is_const = true;
        // Joined here so that a split pattern is checked as one: in x ~ "a(" + "b)" the right side
        // becomes "a(b)", which compiles, though "a(" alone would not.
        combined.text = left.text + right.text;
      } else if (op_text == "+" && (left.type == Type::kString || right.type == Type::kString)) {
        combined.type = Type::kString;
      } else if (left.type == right.type && left.type != Type::kString) {
        combined.type = left.type;
      } else {
        // Mixed types, such as an integer and a real, are left open rather than guessed, so a
        // later argument check does not reject them.
        combined.type = Type::kAny;
      }
      left = std::move(combined);
    }
  }

  Result<Val> unary() {
    // Parentheses, call arguments and repeated signs all recurse through this method, so the one
    // test here bounds the depth of expressions.
    if (nesting_ >= kMaxNesting) return fail(err(peek(), "Nesting too deep"));
    Nesting guard(nesting_);
    if (is("!") || is("-")) {
      bool negate = is("!");
      Loc at = loc(take());
      HB_ASSIGN_OR_RETURN(Val v, unary());
      v.at = at;
      // The text belongs to the operand without its sign and must not be compiled as if it were
      // the value of the whole expression.
      v.is_const = false;
      if (negate) v.type = Type::kBool;
      return v;
    }
    return primary();
  }

  // Sorts a number by its unit: "10" is an integer, "1.5" a real, "10KB" ends in B and is a size,
  // and "5m" is a duration. The lexer has already refused unknown units.
  static Type number_type(const std::string& text) {
    size_t u = text.find_first_not_of("0123456789.");
    std::string_view unit = u == std::string::npos ? std::string_view() : std::string_view(text).substr(u);
    if (unit.empty()) return text.find('.') == std::string::npos ? Type::kInt : Type::kReal;
    if (unit.back() == 'B') return Type::kBytes;
    return Type::kDuration;
  }

  static Type variable_type(const std::string& name) {
    static const std::map<std::string, Type, std::less<>> known = {
        {"req.url", Type::kString},          {"req.method", Type::kString},
        {"req.proto", Type::kString},        {"bereq.url", Type::kString},
        {"bereq.method", Type::kString},     {"bereq.proto", Type::kString},
        {"beresp.reason", Type::kString},    {"resp.reason", Type::kString},
        {"obj.reason", Type::kString},       {"bereq.backend.name", Type::kString},
        {"beresp.backend.name", Type::kString}, {"req.restarts", Type::kInt},
        {"bereq.retries", Type::kInt},       {"beresp.status", Type::kInt},
        {"resp.status", Type::kInt},         {"obj.status", Type::kInt},
        {"obj.hits", Type::kInt},            {"beresp.ttl", Type::kDuration},
        {"beresp.grace", Type::kDuration},   {"beresp.keep", Type::kDuration},
        {"obj.ttl", Type::kDuration},        {"obj.grace", Type::kDuration},
        {"obj.keep", Type::kDuration},       {"obj.age", Type::kDuration},
        {"bereq.backend", Type::kBackend},   {"req.backend_hint", Type::kBackend},
        {"beresp.backend", Type::kBackend},  {"bereq.uncacheable", Type::kBool},
        {"beresp.uncacheable", Type::kBool},
    };
    if (auto it = known.find(name); it != known.end()) return it->second;
    // Header variables are strings whatever the header is called, as with "req.http.host". Any
    // other variable missing from the table gets kAny, so it is not refused for its type in a
    // non-enum position.
    if (name.find(".http.") != std::string::npos) return Type::kString;
    return Type::kAny;
  }

  Result<Val> primary() {
    const Token& t = peek();
    Val v;
    v.at = loc(t);
    if (t.type == T::kString) {
      v.type = Type::kString;
      v.is_const = true;
      v.text = take().text;
      return v;
    }
    if (t.type == T::kNumber) {
      v.type = number_type(take().text);
      return v;
    }
    if (is("(")) {
      take();
      // Replaces v as a whole, so a constant in parentheses stays constant and its position is
      // that of the inner expression.
      HB_ASSIGN_OR_RETURN(v, expr());
      HB_TRY(expect(")"));
      return v;
    }
    if (t.type != T::kIdent) return fail(err(t, fmt::format("Expected an expression got '{}'", show(t))));
    Token id = take();
    // Tested before the kinds of word below, since a following "(" makes any name a call.
    if (is("(")) return call(id);
    if (id.text == "true" || id.text == "false") {
      v.type = Type::kBool;
      return v;
    }
    // Decided by spelling, before the symbol table is consulted, so a bare word all in capitals is
    // taken as an enum name and not looked up.
    if (is_enum(id.text)) {
      v.type = Type::kEnum;
      v.enum_name = id.text;
      return v;
    }
    size_t dot = id.text.find('.');
    std::string root = id.text.substr(0, dot);
    if (is_variable_root(root)) {
      if (dot == std::string::npos) return fail(err(id, fmt::format("'{}' needs a member", root)));
      v.type = variable_type(id.text);
      return v;
    }
    if (find_module(root) != nullptr) {
      return fail(err(id, fmt::format("'{}' is not a value (a call needs '(')", id.text)));
    }
    auto it = p_.symbols.find(root);
    if (it == p_.symbols.end()) {
      // The value keeps the type kAny, which lets the walk go on. The name itself still ends in an
      // error from finish().
      p_.unknown.emplace_back(root, loc(id));
      return v;
    }
    if (dot != std::string::npos) return fail(err(id, fmt::format("'{}' is not a value", id.text)));
    switch (it->second.kind) {
      case Sym::kBackend: v.type = Type::kBackend; break;
      case Sym::kProbe: v.type = Type::kProbe; break;
      case Sym::kAcl: v.type = Type::kAcl; break;
      case Sym::kObject: v.type = Type::kAny; break;
    }
    return v;
  }

  // Counts one level for as long as it is in scope. The destructor takes it back on every way out
  // of the method, early error returns included, so the callers need no cleanup of their own.
  struct Nesting {
    explicit Nesting(int& n) : n_(n) { ++n_; }
    ~Nesting() { --n_; }
    int& n_;
  };

  Program& p_;
  // Shared by blocks, property lists and expressions, so the limit applies to their combined depth
  // within one file.
  int nesting_ = 0;
  std::string file_;
  std::vector<Token> t_;
  size_t pos_ = 0;
  // The subroutine whose body is being read, empty between declarations.
  std::string sub_;
};

// Settles what the walk left open and hands over the result, so it must run after the last file
// and once per Program. Unknown names are reported first, then calls to undefined subroutines,
// then actions that are not allowed.
Result<CheckedProgram> finish(Program& p) {
  // Any entry here is an error. The lookup only chooses the wording: a name that is in the table
  // by now was used too early, one that is not does not exist.
  for (const auto& [name, at] : p.unknown) {
    if (auto it = p.symbols.find(name); it != p.symbols.end()) {
      const Loc& d = it->second.at;
      return fail(bcc(at, fmt::format("Object '{}' used before its declaration ('{}' Line {} Pos {})", name, d.file,
                                      d.line, d.col)));
    }
    return fail(bcc(at, fmt::format("Symbol not found: '{}'", name)));
  }
  for (const auto& c : p.calls) {
    if (p.own_subs.count(c.callee) == 0) {
      return fail(bcc(c.at, fmt::format("Subroutine '{}' is not defined", c.callee)));
    }
  }
  // Each built-in subroutine, with every subroutine it reaches through
  // calls, may end only with the actions that subroutine allows.
  std::map<std::string, std::vector<std::string>> callees;
  for (const auto& c : p.calls) callees[c.caller].push_back(c.callee);
  for (const auto& builtin : p.builtin_subs) {
    // Collects all subroutines that can be reached from this built-in one. A name is queued only
    // when it is new to the set, so subroutines that call each other in a circle do not keep the
    // loop going.
    std::set<std::string> reached{builtin};
    std::vector<std::string> todo{builtin};
    while (!todo.empty()) {
      std::string s = std::move(todo.back());
      todo.pop_back();
      for (const auto& next : callees[s]) {
        if (reached.insert(next).second) todo.push_back(next);
      }
    }
    for (const auto& r : p.returns) {
      // Checked once per built-in subroutine: if bcl_recv calls a and a calls b, a return in b
      // must be allowed in bcl_recv. A subroutine shared by two built-in ones has to satisfy both,
      // and one that none of them reaches is not judged.
      if (reached.count(r.sub) == 0 || action_allowed(builtin, r.action)) continue;
      std::string through = r.sub == builtin ? "" : fmt::format(" (reached through '{}')", r.sub);
      return fail(bcc(r.at, fmt::format("Action '{}' is not allowed in '{}'{}; allowed: {}", r.action, builtin, through,
                                        allowed_actions(builtin))));
    }
  }
  for (const auto& [name, at] : p.own_subs) p.out.subroutines.push_back(name);
  for (const auto& name : p.builtin_subs) p.out.subroutines.push_back(name);
  // Own and built-in names were appended one group after the other, so sorting merges them into
  // one order. No name can be in both, because the "bcl_" prefix decides the group.
  std::sort(p.out.subroutines.begin(), p.out.subroutines.end());
  // Moves the result out of p, which is of no further use to the caller.
  return std::move(p.out);
}

// Splits a colon-separated path and drops empty entries, so "/a::/b" gives two directories. The
// fallback is used only when nothing is left, not in addition to the given ones.
std::vector<std::string> search_dirs(const std::string& bcl_path, const std::string& fallback) {
  std::vector<std::string> dirs;
  for (auto& d : split(bcl_path, ":")) {
    if (!d.empty()) dirs.push_back(d);
  }
  if (dirs.empty()) dirs.push_back(fallback);
  return dirs;
}

}  // namespace

Result<CheckedProgram> check_program(const std::string& path, const std::string& bcl_path,
                                     const CheckOptions& options) {
  auto text = read_file(path);
  if (!text) {
    // No text exists to point into, so the message has the usual form with line and position 0.
    return fail(Error(fmt::format("Message from BCC-compiler:\nCannot read file '{}': {}\n('{}' Line 0 Pos 0)", path,
                                  text.error().message(), path)));
  }
  Program p;
  p.options = options;
  // Without a search path, includes are looked up next to the program file. Once bcl_path names a
  // directory, that place is no longer searched unless it is listed.
  p.search_dirs = search_dirs(bcl_path, path_dir(path));
  HB_TRY(FileChecker::check_text(p, path, *text, true));
  return finish(p);
}

// Checks a program held in memory. The name is not opened: it appears in messages and in the list
// of files, and takes part in the cycle test. Relative includes fall back to the current
// directory.
Result<CheckedProgram> check_source(const std::string& name, std::string_view source, const std::string& bcl_path,
                                    const CheckOptions& options) {
  Program p;
  p.options = options;
  p.search_dirs = search_dirs(bcl_path, ".");
  HB_TRY(FileChecker::check_text(p, name, std::string(source), true));
  return finish(p);
}

}  // namespace harbell::bclcheck
