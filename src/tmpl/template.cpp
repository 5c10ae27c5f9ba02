/*
 * Compiles template source with {{...}} actions into a node tree and runs that tree against a
 * Value to produce text. Template::parse drives the first half: Lexer cuts the source into a flat
 * token vector, and Parser turns it into nested Nodes while checking names of variables and
 * functions. Template::execute drives the second half: Executor walks the nodes, evaluates their
 * pipelines and appends to the caller's string. Both halves track variables as a stack that is cut
 * back when a block ends, so declarations nest and shadow. Errors travel as Result or Status
 * values, with the template name and line added on the way.
 */
#include "src/tmpl/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace harbell::tmpl {
namespace {

// ---------------------------------------------------------------- lexer

enum class Tok {
  // Control words such as if, range and end have no kind of their own: they arrive as kIdent and
  // the parser tells them apart by text. kEOF closes the vector, which the parser's clamped
  // lookahead depends on.
  kText, kLeft, kRight, kIdent, kField, kDot, kVariable, kString, kInt, kFloat,
  kBool, kNil, kLParen, kRParen, kPipe, kDeclare, kAssign, kComma, kEOF,
};

struct Token {
  Tok type;
  std::string text;  // decoded text, name or literal
  int line = 1;
  // Separates `.A.B`, one operand with two field steps, from `.A .B`, two operands. Both lex to
  // the same two kField tokens, so this flag is the only difference.
  bool space_before = false;
  int64_t i = 0;
  double f = 0;
  // Offsets rather than a copy: the parser cuts the action's text out of the source for use in
  // error messages, so it must be given the same source as the lexer.
  size_t src_begin = 0;  // offsets of an action's source, on kLeft
  size_t src_end = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Single-use scanner: run() moves the token vector out at the end. It keeps views of the name and
// source, so both must outlive it. line_ has to be advanced by hand wherever pos_ passes a
// newline, otherwise the lines in tokens and errors drift.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // Alternates between literal text and actions. Each turn takes the text up to the next "{{",
  // trims it as the neighbouring actions ask, then hands the action to lex_action, which leaves
  // pos_ behind the closing "}}".
  Result<std::vector<Token>> run() {
    bool trim_next = false;
    while (pos_ < src_.size()) {
      size_t idx = src_.find("{{", pos_);
      size_t text_end = idx == std::string_view::npos ? src_.size() : idx;
      std::string_view text = src_.substr(pos_, text_end - pos_);
      // The dash is a trim marker only when whitespace follows it. `{{- 3}}` trims the text before
      // it, while `{{-3}}` is the number -3 and trims nothing.
      bool trim_prev = idx != std::string_view::npos && idx + 3 < src_.size() && src_[idx + 2] == '-' &&
                       is_space(src_[idx + 3]);
      // Taken before counting, so a text token carries the line where its untrimmed text begins.
      int text_line = line_;
      count_lines(text);
      if (trim_next) {
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      }
      if (trim_prev) {
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      }
      // Text that is empty, or that trimming has emptied, yields no token at all.
      if (!text.empty()) push(Tok::kText, std::string(text), text_line);
      trim_next = false;
      if (idx == std::string_view::npos) break;
      // With a marker this skips the brace pair, the dash and the one whitespace character after
      // it. That character may be a newline, which is why it is counted separately.
      pos_ = idx + 2 + (trim_prev ? 2 : 0);
      if (trim_prev) count_lines(src_.substr(idx + 3, 1));
      HB_TRY(lex_action(idx, trim_next));
    }
    push(Tok::kEOF, "", line_);
    // The member is moved out explicitly, leaving toks_ empty for practical purposes.
    return std::move(toks_);
  }

 private:
  void count_lines(std::string_view s) {
    for (char c : s) line_ += c == '\n';
  }
  void push(Tok t, std::string text, int line, bool space = false) {
    Token tok;
    tok.type = t;
    tok.text = std::move(text);
    tok.line = line;
    tok.space_before = space;
    toks_.push_back(std::move(tok));
  }
  Error err(std::string_view msg) const { return errorf("template: {}:{}: {}", name_, line_, msg); }

  // Reads one action, starting just behind its opening delimiter. `start` is the offset of the
  // "{{" itself, and trim_next is set when the action closes with a trim marker so that run()
  // strips the following text. A comment emits no tokens; other actions emit kLeft, their contents
  // and kRight.
  Status lex_action(size_t start, bool& trim_next) {
    int action_line = line_;
    // Comments stand alone in their action.
    size_t p = pos_;
    // pos_ may equal the source size here, as with a trailing "{{". compare() accepts that
    // position and compares against an empty rest, so the case falls through to the "unclosed
    // action" error.
    if (src_.compare(p, 2, "/*") == 0) {
      size_t close = src_.find("*/", p + 2);
      if (close == std::string_view::npos) return fail(err("unclosed comment"));
      count_lines(src_.substr(p, close - p));
      p = close + 2;
      // Only these two endings are accepted: "}}" directly behind the comment, or exactly one
      // space and "-}}". Two spaces or a newline in between are rejected.
      if (src_.compare(p, 2, "}}") == 0) {
        pos_ = p + 2;
      } else if (src_.compare(p, 4, " -}}") == 0) {
        pos_ = p + 4;
        trim_next = true;
      } else {
        return fail(err("comment ends before closing delimiter"));
      }
      return ok();
    }
    // An index, not a reference, because pushing the action's tokens can reallocate the vector
    // before src_end is filled in.
    size_t left_index = toks_.size();
    push(Tok::kLeft, "", action_line);
    toks_[left_index].src_begin = start;
    // Starts as true so that a token right behind the opening delimiter counts as separated from
    // what came before.
    bool space = true;
    while (true) {
      if (pos_ >= src_.size()) return fail(err("unclosed action"));
      char c = src_[pos_];
      // Newlines are ordinary whitespace here, so an action may span several lines.
      if (is_space(c)) {
        count_lines(src_.substr(pos_, 1));
        ++pos_;
        space = true;
        continue;
      }
      // Must be tested before lex_token sees the dash. It needs whitespace in front: `{{.A -}}`
      // trims, while in `{{.A-}}` the dash is lexed as a token and fails as unexpected.
      if (space && src_.compare(pos_, 3, "-}}") == 0) {
        pos_ += 3;
        trim_next = true;
        break;
      }
      if (src_.compare(pos_, 2, "}}") == 0) {
        pos_ += 2;
        break;
      }
      HB_TRY(lex_token(space));
      space = false;
    }
    toks_[left_index].src_end = pos_;
    push(Tok::kRight, "", line_);
    return ok();
  }

  // Lexes one token at pos_, which must be inside the source and not on whitespace. The order of
  // the tests matters for the dot: field first, then bare dot, and what remains, such as `.5`, is
  // a number.
  Status lex_token(bool space) {
    char c = src_[pos_];
    size_t start = pos_;
    // Lookahead that yields '\0' past the end, a character none of the tests below accept.
    auto next = [&](size_t k) { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; };
    if (c == '"') {
      std::string out;
      ++pos_;
      while (true) {
        // A quoted string has to close on the line it opened on; only the backquoted form may
        // contain newlines.
        if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(err("unterminated quoted string"));
        char d = src_[pos_++];
        if (d == '"') break;
        if (d != '\\') {
          out.push_back(d);
          continue;
        }
        if (pos_ >= src_.size()) return fail(err("unterminated quoted string"));
        char e = src_[pos_++];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          case 'x': {
            if (pos_ + 2 > src_.size()) return fail(err("invalid escape in quoted string"));
            unsigned v = 0;
            // Exactly two hex digits are required: `\x41` gives 'A'. from_chars stops at the first
            // non-digit, so the pointer check below rejects `\x4g`, where only one character was
            // consumed.
            auto r = std::from_chars(src_.data() + pos_, src_.data() + pos_ + 2, v, 16);
            if (r.ptr != src_.data() + pos_ + 2) return fail(err("invalid escape in quoted string"));
            out.push_back(static_cast<char>(v));
            pos_ += 2;
            break;
          }
          default: return fail(err(fmt::format("unknown escape sequence \\{}", e)));
        }
      }
      push(Tok::kString, std::move(out), line_, space);
      return ok();
    }
    if (c == '`') {
      size_t close = src_.find('`', pos_ + 1);
      if (close == std::string_view::npos) return fail(err("unterminated raw quoted string"));
      std::string_view body = src_.substr(pos_ + 1, close - pos_ - 1);
      // Pushed before the newlines in the body are counted, so the token reports the line where
      // the string opens. Backslashes in the body stay as they are.
      push(Tok::kString, std::string(body), line_, space);
      count_lines(body);
      pos_ = close + 1;
      return ok();
    }
    if (c == '.' && is_alpha(next(1))) {
      ++pos_;
      while (pos_ < src_.size() && is_alnum(src_[pos_])) ++pos_;
      // The token text leaves out the leading dot; parser and executor add it back when they build
      // messages.
      push(Tok::kField, std::string(src_.substr(start + 1, pos_ - start - 1)), line_, space);
      return ok();
    }
    if (c == '.' && !is_digit(next(1))) {
      ++pos_;
      push(Tok::kDot, ".", line_, space);
      return ok();
    }
    if (c == '$') {
      ++pos_;
      while (pos_ < src_.size() && is_alnum(src_[pos_])) ++pos_;
      // The name keeps its dollar sign, and a lone `$` is a valid name that stands for the root
      // data.
      push(Tok::kVariable, std::string(src_.substr(start, pos_ - start)), line_, space);
      return ok();
    }
    // A sign starts a number only when a digit or a dot follows directly. There is no arithmetic,
    // so any other plus or minus is an unexpected character.
    if (is_digit(c) || c == '.' || ((c == '-' || c == '+') && (is_digit(next(1)) || next(1) == '.'))) {
      ++pos_;
      while (pos_ < src_.size()) {
        char d = src_[pos_];
        // Takes in letters and dots greedily so that a malformed literal such as `12abc` or
        // `1.2.3` is rejected as a whole instead of being split into several tokens.
        if (is_alnum(d) || d == '.') {
          ++pos_;
        } else if ((d == '+' || d == '-') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E')) {
          ++pos_;
        } else {
          break;
        }
      }
      std::string lit(src_.substr(start, pos_ - start));
      // Tested before the float check because e is also a hex digit: `0x1e` must become the
      // integer 30, not a float with an exponent.
      bool hex = lit.find("0x") != std::string::npos || lit.find("0X") != std::string::npos;
      bool is_float = !hex && lit.find_first_of(".eE") != std::string::npos;
      Token tok;
      tok.text = lit;
      tok.line = line_;
      tok.space_before = space;
      char* end = nullptr;
      if (is_float) {
        tok.type = Tok::kFloat;
        tok.f = std::strtod(lit.c_str(), &end);
      } else {
        tok.type = Tok::kInt;
        // strtoll reports overflow only through errno and does not reset it on success, so it is
        // cleared first. An out-of-range integer then ends in the same syntax error as garbage.
        // Base 10 is passed explicitly, so `010` is ten.
        errno = 0;
        tok.i = std::strtoll(lit.c_str(), &end, hex ? 16 : 10);
        if (errno != 0) end = nullptr;
      }
      // Conversion has to consume the whole literal; any leftover character means it was not a
      // number.
      if (end == nullptr || *end != '\0') return fail(err(fmt::format("bad number syntax: {:?}", lit)));
      toks_.push_back(std::move(tok));
      return ok();
    }
    if (is_alpha(c)) {
      while (pos_ < src_.size() && is_alnum(src_[pos_])) ++pos_;
      std::string word(src_.substr(start, pos_ - start));
      if (word == "true" || word == "false") {
        push(Tok::kBool, word, line_, space);
      } else if (word == "nil") {
        push(Tok::kNil, word, line_, space);
      } else {
        push(Tok::kIdent, word, line_, space);
      }
      return ok();
    }
    ++pos_;
    switch (c) {
      case '(': push(Tok::kLParen, "(", line_, space); return ok();
      case ')': push(Tok::kRParen, ")", line_, space); return ok();
      case '|': push(Tok::kPipe, "|", line_, space); return ok();
      case ',': push(Tok::kComma, ",", line_, space); return ok();
      case '=': push(Tok::kAssign, "=", line_, space); return ok();
      case ':':
        if (pos_ < src_.size() && src_[pos_] == '=') {
          ++pos_;
          push(Tok::kDeclare, ":=", line_, space);
          return ok();
        }
        break;
      default: break;
    }
    // pos_ has already moved past the character, but no newline can get here, so the reported line
    // is still right.
    return fail(err(fmt::format("unexpected {:?} in command", std::string(1, c))));
  }

  std::string_view name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

// ---------------------------------------------------------------- tree

struct Pipeline;

// One operand of a command. Which members count depends on the type: literals use `literal`, a
// parenthesized pipeline uses `pipe`, and a kField operand has an empty name and starts its chain
// from the current dot.
struct Arg {
  enum Type { kField, kVariable, kDot, kFunc, kString, kInt, kFloat, kBool, kNil, kPipe } type;
  std::string name;                // function, variable or literal text
  std::vector<std::string> chain;  // fields applied in order
  Value literal;
  // Held by pointer because Pipeline is still incomplete here. Copies of an Arg share the inner
  // pipeline, which the executor only reads.
  std::shared_ptr<Pipeline> pipe;
};

// The first operand is the thing to evaluate or call and the rest are its arguments. The parser
// rejects an empty list, so args[0] can be used without a check.
struct Command {
  std::vector<Arg> args;
};

// Commands run left to right, each result becoming the last argument of the next. The final value
// is bound to the names in decl, if there are any; is_assign tells `=`, which changes an existing
// variable, from `:=`, which adds one.
struct Pipeline {
  std::vector<std::string> decl;
  bool is_assign = false;
  std::vector<Command> cmds;
};

enum class NodeType { kText, kAction, kIf, kRange, kWith, kBreak, kContinue };

// Tree node that owns its children by value. `pipe` is filled for actions, if, range and with; the
// two lists are used only by the last three, and else_list stays empty when there is no {{else}}.
struct Node {
  NodeType type;
  int line = 0;
  std::string text;  // kText: the text; others: the action's source
  Pipeline pipe;
  std::vector<Node> list;
  std::vector<Node> else_list;
};

// The parser uses these names to accept a call at parse time. Each needs a matching branch in
// Executor::call; a name listed here without one would parse and then fail when executed.
const std::vector<std::string_view>& builtin_names() {
  static const std::vector<std::string_view> names = {"and", "or", "not", "eq", "ne", "lt", "le", "gt",
                                                      "ge", "len", "index", "print", "printf", "println"};
  return names;
}

}  // namespace

// What a parsed template keeps. Nodes own copies of their text, so the source string is not needed
// after parsing.
struct Template::Impl {
  std::string name;
  std::vector<Node> root;
  FuncMap funcs;
};

namespace {

// ---------------------------------------------------------------- parser

class Parser {
 public:
  Parser(const std::string& name, std::string_view src, std::vector<Token> toks, const FuncMap& funcs)
      : name_(name), src_(src), toks_(std::move(toks)), funcs_(funcs) {}

  Result<std::vector<Node>> run() {
    std::vector<Node> list;
    std::string end;
    HB_TRY(parse_list(list, end));
    // At the top level only the end of input may stop the list. A stray {{end}} or {{else}} comes
    // back as its keyword and is reported here.
    if (!end.empty()) return fail(err(fmt::format("unexpected {{{{{}}}}}", end)));
    return list;
  }

 private:
  // Both accessors clamp to the last token, so reading past the end keeps yielding kEOF instead of
  // running off the vector.
  const Token& peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  const Token& take() { return toks_[std::min(pos_++, toks_.size() - 1)]; }
  // Uses the line of the next unread token. After a take() that is the token behind the offending
  // one, which can lie on a later line.
  Error err(std::string_view msg) const { return errorf("template: {}:{}: {}", name_, peek().line, msg); }

  // Parses nodes until EOF or an {{end}} / {{else}}; `end` receives the
  // keyword that stopped it ("" at EOF). After "else" the tokens that follow
  // it within the action are left for the caller.
  Status parse_list(std::vector<Node>& list, std::string& end) {
    while (true) {
      const Token& t = take();
      if (t.type == Tok::kEOF) {
        end.clear();
        return ok();
      }
      if (t.type == Tok::kText) {
        Node n{NodeType::kText, t.line, t.text, {}, {}, {}};
        list.push_back(std::move(n));
        continue;
      }
      // t is kLeft
      std::string source(src_.substr(t.src_begin, t.src_end - t.src_begin));
      int line = t.line;
      const Token& k = peek();
      // Control words are matched before functions are looked up, so a function registered under
      // one of these names cannot be called at the start of an action.
      if (k.type == Tok::kIdent) {
        if (k.text == "end") {
          take();
          HB_TRY(expect_right("end"));
          end = "end";
          return ok();
        }
        if (k.text == "else") {
          take();
          end = "else";
          return ok();
        }
        if (k.text == "if" || k.text == "range" || k.text == "with") {
          std::string kw = take().text;
          HB_ASSIGN_OR_RETURN(Node n, parse_control(kw, line, source));
          list.push_back(std::move(n));
          continue;
        }
        if (k.text == "break" || k.text == "continue") {
          std::string kw = take().text;
          // The parser rejects loop control outside a range, so the executor can pass the flow
          // upwards without checking that a loop will receive it.
          if (range_depth_ == 0) return fail(err(fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw)));
          HB_TRY(expect_right(kw));
          Node n{kw == "break" ? NodeType::kBreak : NodeType::kContinue, line, source, {}, {}, {}};
          list.push_back(std::move(n));
          continue;
        }
        if (k.text == "define" || k.text == "template" || k.text == "block") {
          return fail(err(fmt::format("{{{{{}}}}} is not supported", k.text)));
        }
      }
      Node n{NodeType::kAction, line, source, {}, {}, {}};
      // An action that is no control word is a plain pipeline. parse_pipeline also consumes the
      // closing delimiter.
      HB_ASSIGN_OR_RETURN(n.pipe, parse_pipeline("command", Tok::kRight, false));
      list.push_back(std::move(n));
    }
  }

  Status expect_right(std::string_view ctx) {
    if (peek().type != Tok::kRight) return fail(err(fmt::format("unexpected {:?} in {}", peek().text, ctx)));
    take();
    return ok();
  }

  // Variables live from their declaration to the end of the block that
  // holds it: those of the control's own pipeline up to its {{end}}, those
  // declared inside a branch up to the end of that branch.
  struct Scope {
    explicit Scope(std::vector<std::string>& vars) : vars_(vars), mark_(vars.size()) {}
    ~Scope() { vars_.resize(mark_); }
    std::vector<std::string>& vars_;
    size_t mark_;
  };

  // Called with the keyword already taken. It parses the pipeline, the body and an optional else
  // branch, and consumes the matching {{end}}. parse_list reports through `end` what stopped the
  // body, which decides how to continue.
  Result<Node> parse_control(const std::string& kw, int line, const std::string& source) {
    NodeType type = kw == "if" ? NodeType::kIf : kw == "range" ? NodeType::kRange : NodeType::kWith;
    Node n{type, line, source, {}, {}, {}};
    // Opened before the pipeline is parsed so that `{{with $x := .A}}` makes $x visible in both
    // branches and drops it afterwards.
    Scope control(declared_);
    HB_ASSIGN_OR_RETURN(n.pipe, parse_pipeline(kw, Tok::kRight, type == NodeType::kRange));
    // Raised only now, since the depth concerns the body and not the range's own pipeline.
    if (type == NodeType::kRange) ++range_depth_;
    std::string end;
    {
      Scope branch(declared_);
      HB_TRY(parse_list(n.list, end));
    }
    if (type == NodeType::kRange) --range_depth_;
    if (end.empty()) return fail(err(fmt::format("unexpected EOF in {{{{{}}}}}", kw)));
    if (end == "else") {
      if (type == NodeType::kIf && peek().type == Tok::kIdent && peek().text == "if") {
        // {{else if ...}} is an if nested in the else branch that shares
        // the outer {{end}}.
        take();
        HB_ASSIGN_OR_RETURN(Node inner, parse_control("if", peek().line, source));
        n.else_list.push_back(std::move(inner));
        // The recursive call has already consumed the shared {{end}}; looking for another one here
        // would swallow that of an enclosing block.
        return n;
      }
      HB_TRY(expect_right("else"));
      Scope branch(declared_);
      HB_TRY(parse_list(n.else_list, end));
      // A second {{else}} lands here, as does running out of input.
      if (end != "end") return fail(err(fmt::format("expected end; found {}", end.empty() ? "EOF" : end)));
    }
    return n;
  }

  // Parses up to and including the `close` token, which is kRight for an action and kRParen for a
  // parenthesized pipeline. `ctx` only serves error messages. allow_two_vars is set for range
  // alone, the one place where `$i, $v :=` is accepted.
  Result<Pipeline> parse_pipeline(std::string_view ctx, Tok close, bool allow_two_vars) {
    Pipeline p;
    // Declarations: $x := / $x = / $i, $v :=
    if (peek().type == Tok::kVariable) {
      // A leading variable may be a declaration or just an operand, as in `{{$x | len}}`. The
      // names are read first, and the position is restored when neither `:=` nor `=` follows.
      size_t save = pos_;
      std::vector<std::string> vars{take().text};
      if (allow_two_vars && peek().type == Tok::kComma && peek(1).type == Tok::kVariable) {
        take();
        vars.push_back(take().text);
      }
      if (peek().type == Tok::kDeclare || peek().type == Tok::kAssign) {
        p.is_assign = take().type == Tok::kAssign;
        p.decl = std::move(vars);
        if (p.is_assign) {
          for (auto& v : p.decl) {
            if (std::find(declared_.begin(), declared_.end(), v) == declared_.end()) {
              return fail(err(fmt::format("undefined variable {:?}", v)));
            }
          }
        } else {
          // Redeclaring a name pushes a second entry instead of failing. The enclosing Scope
          // removes it again, which leaves the outer one in place.
          for (auto& v : p.decl) declared_.push_back(v);
        }
      } else {
        pos_ = save;
      }
    }
    while (true) {
      Command c;
      while (true) {
        const Token& t = peek();
        if (t.type == close || t.type == Tok::kPipe) break;
        // Reached when the wrong closer turns up, such as "}}" inside an open parenthesis or a ")"
        // without its partner. Without this check the closer would be read as an operand.
        if (t.type == Tok::kEOF || t.type == Tok::kRight || t.type == Tok::kRParen) {
          return fail(err(fmt::format("unexpected {:?} in {}", t.text.empty() ? "}}" : t.text, ctx)));
        }
        HB_ASSIGN_OR_RETURN(Arg a, parse_operand(ctx));
        c.args.push_back(std::move(a));
      }
      // Catches `{{}}` as well as a pipe with nothing on one side, such as `{{.A | }}`.
      if (c.args.empty()) return fail(err(fmt::format("missing value for {}", ctx)));
      if (c.args[0].type == Arg::kNil) return fail(err("nil is not a command"));
      // Rejects `{{.A 1}}` while parsing. A value piped into a non-function, as in `{{1 | .A}}`,
      // is not covered here; Executor::eval_command refuses that one.
      for (size_t i = 1; i < c.args.size(); ++i) {
        if (c.args[0].type != Arg::kFunc) {
          return fail(err(fmt::format("can't give argument to non-function {}", arg_text(c.args[0]))));
        }
      }
      p.cmds.push_back(std::move(c));
      if (peek().type == Tok::kPipe) {
        take();
        continue;
      }
      break;
    }
    take();  // the closing token
    return p;
  }

  static std::string arg_text(const Arg& a) {
    std::string s = a.type == Arg::kField ? "" : a.name;
    for (const auto& f : a.chain) s += "." + f;
    return s;
  }

  // Takes one operand with its field chain. Unknown variables and functions fail here, before
  // anything is executed, so functions have to be registered when the template is parsed.
  Result<Arg> parse_operand(std::string_view ctx) {
    const Token& t = take();
    Arg a;
    switch (t.type) {
      case Tok::kField:
        a.type = Arg::kField;
        a.chain.push_back(t.text);
        break;
      case Tok::kDot: a.type = Arg::kDot; a.name = "."; break;
      case Tok::kVariable: {
        a.type = Arg::kVariable;
        a.name = t.text;
        // `$` needs no declaration because the executor always starts with it on its variable
        // stack.
        bool known = t.text == "$";
        for (const auto& v : declared_) known = known || v == t.text;
        if (!known) return fail(err(fmt::format("undefined variable {:?}", t.text)));
        break;
      }
      case Tok::kIdent: {
        bool known = funcs_.count(t.text) > 0;
        for (auto b : builtin_names()) known = known || b == t.text;
        if (!known) return fail(err(fmt::format("function {:?} not defined", t.text)));
        a.type = Arg::kFunc;
        a.name = t.text;
        break;
      }
      // The quoted form in `name` is only for messages; evaluation reads `literal`.
      case Tok::kString: a.type = Arg::kString; a.literal = Value(t.text); a.name = quote(t.text); break;
      case Tok::kInt: a.type = Arg::kInt; a.literal = Value(t.i); a.name = t.text; break;
      case Tok::kFloat: a.type = Arg::kFloat; a.literal = Value(t.f); a.name = t.text; break;
      case Tok::kBool: a.type = Arg::kBool; a.literal = Value(t.text == "true"); a.name = t.text; break;
      case Tok::kNil: a.type = Arg::kNil; a.name = "nil"; break;
      case Tok::kLParen: {
        a.type = Arg::kPipe;
        a.name = "(...)";
        HB_ASSIGN_OR_RETURN(Pipeline inner, parse_pipeline("parenthesized pipeline", Tok::kRParen, false));
        if (!inner.decl.empty()) return fail(err("declaration in parenthesized pipeline"));
        a.pipe = std::make_shared<Pipeline>(std::move(inner));
        break;
      }
      default:
        return fail(err(fmt::format("unexpected {:?} in {}", t.text, ctx)));
    }
    // Fields written right behind a term apply to its value.
    while (peek().type == Tok::kField && !peek().space_before) {
      // Literals, nil and bare function names take no fields, so `"a".B` is an error. A call's
      // result can still be accessed by putting it in parentheses, as in `(index .L 0).Name`.
      if (a.type != Arg::kField && a.type != Arg::kVariable && a.type != Arg::kPipe && a.type != Arg::kDot) {
        return fail(err(fmt::format("unexpected . after term {:?}", a.name)));
      }
      a.chain.push_back(take().text);
    }
    return a;
  }

  const std::string& name_;
  std::string_view src_;
  std::vector<Token> toks_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  int range_depth_ = 0;
  // Names visible at the current point, innermost last, with their dollar sign. Scope objects cut
  // it back.
  std::vector<std::string> declared_;
};

// ---------------------------------------------------------------- printing

void append_text(std::string& out, const Value& v) {
  // Recurses into containers. Strings are copied verbatim without quoting or escaping, a list
  // becomes `[1 2 3]`, and a record shows its field values in braces without their names.
  switch (v.kind()) {
    case Value::Kind::kNil: out += "<no value>"; break;
    case Value::Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::kInt: fmt::format_to(std::back_inserter(out), "{}", v.as_int()); break;
    case Value::Kind::kFloat: out += format_g(v.as_float()); break;
    case Value::Kind::kString: out += v.as_string(); break;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out.push_back(' ');
        first = false;
        append_text(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      for (const auto& e : v.as_record().field_values()) {
        if (!first) out.push_back(' ');
        first = false;
        append_text(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

// printf with the verbs %v %s %d %q %t %f %g %x %X %% and an optional width.
Result<std::string> do_printf(const std::string& format, const std::vector<Value>& args) {
  // Arguments are matched to verbs strictly: one too few or one too many is an error, as is a
  // value of the wrong kind. There is no conversion between kinds, so an integer given to %f
  // fails.
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= format.size()) return fail(Error("printf: format ends with %"));
    bool left = false, zero = false;
    // Flags may come in any order and repeat. A zero here is a flag, while one after another digit
    // belongs to the width, so `%010d` means zero flag and width 10.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0'); ++i) {
      left = left || format[i] == '-';
      zero = zero || format[i] == '0';
    }
    size_t width = 0;
    for (; i < format.size() && is_digit(format[i]); ++i) width = width * 10 + (format[i] - '0');
    // -1 means no precision was written, in which case %f uses 6 digits and %g goes through
    // format_g. A dot without digits means 0.
    int prec = -1;
    if (i < format.size() && format[i] == '.') {
      prec = 0;
      for (++i; i < format.size() && is_digit(format[i]); ++i) prec = prec * 10 + (format[i] - '0');
    }
    if (i >= format.size()) return fail(Error("printf: incomplete verb"));
    char verb = format[i];
    // `%%` consumes no argument, which is why it is handled before the argument check.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) return fail(errorf("printf: missing argument for %{}", verb));
    const Value& a = args[argi++];
    std::string s;
    auto bad = [&]() { return fail(errorf("printf: %{} cannot print {}", verb, a.type_name())); };
    switch (verb) {
      case 'v': append_text(s, a); break;
      case 's':
        if (a.kind() != Value::Kind::kString) return bad();
        s = a.as_string();
        break;
      case 'q':
        if (a.kind() != Value::Kind::kString) return bad();
        s = quote(a.as_string());
        break;
      case 'd':
        if (a.kind() != Value::Kind::kInt) return bad();
        s = std::to_string(a.as_int());
        break;
      case 'x':
      case 'X':
        if (a.kind() == Value::Kind::kInt) {
          s = verb == 'x' ? fmt::format("{:x}", a.as_int()) : fmt::format("{:X}", a.as_int());
        } else if (a.kind() == Value::Kind::kString) {
          // unsigned char keeps bytes above 0x7f from turning negative, so each byte gives exactly
          // two digits: "hi" becomes 6869.
          for (unsigned char ch : a.as_string()) {
            s += verb == 'x' ? fmt::format("{:02x}", ch) : fmt::format("{:02X}", ch);
          }
        } else {
          return bad();
        }
        break;
      case 't':
        if (a.kind() != Value::Kind::kBool) return bad();
        s = a.as_bool() ? "true" : "false";
        break;
      case 'f':
      case 'g': {
        double d;
        if (a.kind() == Value::Kind::kFloat) {
          d = a.as_float();
        } else {
          return bad();
        }
        if (verb == 'g' && prec < 0) {
          s = format_g(d);
        } else {
          s = verb == 'f' ? fmt::format("{:.{}f}", d, prec < 0 ? 6 : prec) : fmt::format("{:.{}g}", d, prec < 0 ? 6 : prec);
        }
        break;
      }
      default: return fail(errorf("printf: unknown verb %{}", verb));
    }
    // Width is a minimum counted in bytes; longer text is never cut. `%-5d` with 42 gives 42
    // followed by three spaces.
    if (s.size() < width) {
      std::string pad(width - s.size(), zero && !left ? '0' : ' ');
      s = left ? s + std::string(width - s.size(), ' ') : pad + s;
    }
    out += s;
  }
  if (argi < args.size()) return fail(errorf("printf: {} extra argument(s)", args.size() - argi));
  return out;
}

// ---------------------------------------------------------------- executor

enum class Flow { kNormal, kBreak, kContinue };

Result<bool> values_equal(const Value& a, const Value& b) {
  using K = Value::Kind;
  // nil compares with a value of any kind without an error and equals only nil. Otherwise the
  // kinds must match, so the integer 1 against the float 1.0 fails instead of giving false.
  if (a.is_nil() || b.is_nil()) return a.is_nil() && b.is_nil();
  if (a.kind() != b.kind()) return fail(Error("incompatible types for comparison"));
  switch (a.kind()) {
    case K::kBool: return a.as_bool() == b.as_bool();
    case K::kInt: return a.as_int() == b.as_int();
    case K::kFloat: return a.as_float() == b.as_float();
    case K::kString: return a.as_string() == b.as_string();
    default: return fail(errorf("non-comparable type {}", a.type_name()));
  }
}

// -1, 0 or 1.
Result<int> values_order(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Stricter than values_equal: nil, booleans, lists and records have no order and are refused
  // even when both sides have the same kind.
  if (a.kind() != b.kind()) return fail(Error("incompatible types for comparison"));
  switch (a.kind()) {
    case K::kInt: return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    case K::kFloat: return a.as_float() < b.as_float() ? -1 : a.as_float() > b.as_float() ? 1 : 0;
    case K::kString: return a.as_string().compare(b.as_string()) < 0 ? -1 : a.as_string() == b.as_string() ? 0 : 1;
    default: return fail(Error("invalid type for comparison"));
  }
}

// State of one execution: the output and the variable stack. Dot is passed down as a parameter
// instead of being stored, so leaving a block restores the outer dot by itself.
class Executor {
 public:
  Executor(const Template::Impl& t, std::string& out, const Value& data) : t_(t), out_(out) {
    // Lies at the bottom of the stack, below the marks blocks take, so `$` is found at any depth.
    vars_.emplace_back("$", data);
  }

  Status run(const Value& data) {
    // The returned flow can be ignored, as the parser lets no break or continue out of the
    // outermost range.
    auto r = walk_list(t_.root, data);
    if (!r) return fail(r.error());
    return ok();
  }

 private:
  // Adds template name, line and action text to a failure. It is applied where a node's own
  // pipeline fails; errors from child nodes already carry their position and are passed on
  // unchanged.
  Error err(const Node& n, const Error& cause) const {
    return Error(fmt::format("template: {}:{}: executing {:?} at <{}>: {}", t_.name, n.line, t_.name,
                             action_text(n.text), cause.message()),
                 cause);
  }
  // Reduces the stored source to its contents for messages: `{{- .Name -}}` becomes `.Name`.
  // Braces have to go first, since the dashes are only at the ends after that.
  static std::string_view action_text(std::string_view s) {
    if (starts_with(s, "{{")) s.remove_prefix(2);
    if (ends_with(s, "}}")) s.remove_suffix(2);
    if (starts_with(s, "-")) s.remove_prefix(1);
    if (ends_with(s, "-")) s.remove_suffix(1);
    return trim(s);
  }

  Result<Flow> walk_list(const std::vector<Node>& list, const Value& dot) {
    for (const auto& n : list) {
      HB_ASSIGN_OR_RETURN(Flow f, walk(n, dot));
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Result<Flow> walk(const Node& n, const Value& dot) {
    switch (n.type) {
      case NodeType::kText: out_ += n.text; return Flow::kNormal;
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kAction: {
        auto v = eval_pipeline(n.pipe, dot);
        if (!v) return fail(err(n, v.error()));
        // A declaration or assignment prints nothing; its effect is what eval_pipeline left on the
        // variable stack.
        if (n.pipe.decl.empty()) append_text(out_, *v);
        return Flow::kNormal;
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        // Taken before the pipeline runs, because that may itself push a variable which has to go
        // when the block ends.
        size_t mark = vars_.size();
        auto v = eval_pipeline(n.pipe, dot);
        if (!v) return fail(err(n, v.error()));
        Result<Flow> f = Flow::kNormal;
        if (v->truthy()) {
          // `with` makes the tested value the new dot, `if` keeps the old one. The else branch
          // always sees the old one. `v` lives until after the walk, so handing out a reference to
          // it is fine.
          f = walk_list(n.list, n.type == NodeType::kWith ? *v : dot);
        } else {
          f = walk_list(n.else_list, dot);
        }
        vars_.resize(mark);
        return f;
      }
      case NodeType::kRange: return walk_range(n, dot);
    }
    return Flow::kNormal;
  }

  Result<Flow> walk_range(const Node& n, const Value& dot) {
    size_t mark = vars_.size();
    // The pipeline is copied with its declarations removed. Otherwise eval_pipeline would bind the
    // names to the whole list, while they have to be bound to one element per iteration.
    Pipeline head = n.pipe;
    std::vector<std::string> decl = std::move(head.decl);
    head.decl.clear();
    auto v = eval_pipeline(head, dot);
    if (!v) return fail(err(n, v.error()));
    auto body = [&](const Value& index, const Value& elem) -> Result<Flow> {
      // A single variable receives the element, two receive index and element.
      if (decl.size() == 1) vars_.emplace_back(decl[0], elem);
      if (decl.size() == 2) {
        vars_.emplace_back(decl[0], index);
        vars_.emplace_back(decl[1], elem);
      }
      auto f = walk_list(n.list, elem);
      // Drops the loop variables and whatever the body declared, so each iteration starts with the
      // same stack.
      vars_.resize(mark);
      return f;
    };
    size_t count = 0;
    if (v->kind() == Value::Kind::kList) {
      const List& l = v->as_list();
      for (size_t i = 0; i < l.size(); ++i, ++count) {
        HB_ASSIGN_OR_RETURN(Flow f, body(Value(static_cast<int64_t>(i)), l[i]));
        // Continue needs no test: walk_list has already skipped the rest of the body, and the loop
        // simply moves on.
        if (f == Flow::kBreak) break;
      }
    } else if (v->kind() == Value::Kind::kInt && decl.size() < 2) {
      for (int64_t i = 0; i < v->as_int(); ++i, ++count) {
        HB_ASSIGN_OR_RETURN(Flow f, body(Value(i), Value(i)));
        if (f == Flow::kBreak) break;
      }
    } else {
      return fail(err(n, errorf("range can't iterate over {}", to_text(*v))));
    }
    if (count == 0) {
      auto f = walk_list(n.else_list, dot);
      vars_.resize(mark);
      if (!f) return f;
    }
    return Flow::kNormal;
  }

  Result<Value> eval_pipeline(const Pipeline& p, const Value& dot) {
    Value v;
    bool have = false;
    for (const auto& c : p.cmds) {
      // The previous result is lent by pointer for the duration of the call and overwritten only
      // once the call has returned. `.N | printf "%03d"` thus calls printf with the format first
      // and N last.
      HB_ASSIGN_OR_RETURN(v, eval_command(c, dot, have ? &v : nullptr));
      have = true;
    }
    for (const auto& name : p.decl) {
      if (p.is_assign) {
        bool found = false;
        // Searched from the top so that the innermost variable of that name is changed. The entry
        // is updated in place, so `{{$n = 2}}` inside an if still holds after its {{end}} when $n
        // was declared outside.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == name) {
            it->second = v;
            found = true;
            break;
          }
        }
        if (!found) return fail(errorf("undefined variable: {}", name));
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  Result<Value> eval_command(const Command& c, const Value& dot, const Value* final_arg) {
    // Only the first operand is looked at for a non-function; the parser has made sure that no
    // others follow it.
    const Arg& first = c.args[0];
    if (first.type == Arg::kFunc) return call(first.name, c, dot, final_arg);
    if (final_arg != nullptr) return fail(errorf("can't give argument to non-function {}", first.name));
    return eval_arg(first, dot);
  }

  // Finds the operand's starting value, then follows its field chain. Literals and nil return
  // directly, since the parser allows no chain on them.
  Result<Value> eval_arg(const Arg& a, const Value& dot) {
    Value v;
    std::string base;
    switch (a.type) {
      case Arg::kField: v = dot; break;
      case Arg::kDot: v = dot; break;
      case Arg::kVariable: {
        bool found = false;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.name) {
            v = it->second;
            found = true;
            break;
          }
        }
        if (!found) return fail(errorf("undefined variable: {}", a.name));
        base = a.name;
        break;
      }
      case Arg::kPipe: {
        HB_ASSIGN_OR_RETURN(v, eval_pipeline(*a.pipe, dot));
        break;
      }
      // A bare function name used as an argument is called without arguments. The one-element
      // Command fits call(), which skips args[0].
      case Arg::kFunc: {
        Command c;
        c.args.push_back(a);
        return call(a.name, c, dot, nullptr);
      }
      case Arg::kNil: return Value();
      default: return a.literal;
    }
    for (const auto& f : a.chain) {
      if (v.kind() == Value::Kind::kRecord) {
        auto got = v.as_record().get(f);
        if (!got) return fail(errorf("can't evaluate field {} in type {}", f, v.type_name()));
        v = std::move(*got);
      } else if (v.is_nil()) {
        // `base` collects the path walked so far. If `.A.B` is nil, `.A.B.C` reports "nil pointer
        // evaluating .A.B.C", which shows the step that failed.
        return fail(errorf("nil pointer evaluating {}.{}", base.empty() ? "<nil>" : base, f));
      } else {
        return fail(errorf("can't evaluate field {} in type {}", f, v.type_name()));
      }
      base += "." + f;
    }
    return v;
  }

  Result<std::vector<Value>> eval_args(const Command& c, const Value& dot, const Value* final_arg) {
    std::vector<Value> args;
    args.reserve(c.args.size());
    // Starts at 1 because args[0] is the function itself. The piped value goes last, behind the
    // written arguments.
    for (size_t i = 1; i < c.args.size(); ++i) {
      HB_ASSIGN_OR_RETURN(Value v, eval_arg(c.args[i], dot));
      args.push_back(std::move(v));
    }
    if (final_arg != nullptr) args.push_back(*final_arg);
    return args;
  }

  // Runs a registered function or a builtin. Registered functions are looked up first and so
  // replace builtins of the same name, except `and` and `or`, which return before the lookup.
  Result<Value> call(const std::string& name, const Command& c, const Value& dot, const Value* final_arg) {
    // Counts the written arguments plus the piped one.
    size_t argc = c.args.size() - 1 + (final_arg != nullptr ? 1 : 0);
    auto want = [&](size_t n) -> Status {
      if (argc != n) return fail(errorf("wrong number of args for {}: want {} got {}", name, n, argc));
      return ok();
    };
    // and/or evaluate their operands only as far as needed.
    if (name == "and" || name == "or") {
      if (argc == 0) return fail(errorf("wrong number of args for {}: want at least 1 got 0", name));
      Value v;
      for (size_t i = 1; i <= argc; ++i) {
        if (i < c.args.size()) {
          HB_ASSIGN_OR_RETURN(v, eval_arg(c.args[i], dot));
        } else {
          v = *final_arg;
        }
        // `and` stops at its first falsy operand, `or` at its first truthy one. The result is that
        // operand itself, not a boolean; if none stops the loop, it is the last operand.
        if ((name == "and") != v.truthy()) return v;
      }
      return v;
    }
    HB_ASSIGN_OR_RETURN(std::vector<Value> args, eval_args(c, dot, final_arg));
    if (auto it = t_.funcs.find(name); it != t_.funcs.end()) {
      auto r = it->second(args);
      if (!r) return fail(wrapf(r.error(), "error calling {}", name));
      return r;
    }
    if (name == "not") {
      HB_TRY(want(1));
      return Value(!args[0].truthy());
    }
    if (name == "eq") {
      if (args.size() < 2) return fail(Error("error calling eq: missing argument for comparison"));
      // True if the first argument equals any of the others. It stops at the first match, so `eq 1
      // 1 "a"` is true, while `eq 1 "a" 1` fails on the mismatched kinds.
      for (size_t i = 1; i < args.size(); ++i) {
        auto r = values_equal(args[0], args[i]);
        if (!r) return fail(wrap(r.error(), "error calling eq"));
        if (*r) return Value(true);
      }
      return Value(false);
    }
    if (name == "ne") {
      HB_TRY(want(2));
      auto r = values_equal(args[0], args[1]);
      if (!r) return fail(wrap(r.error(), "error calling ne"));
      return Value(!*r);
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      HB_TRY(want(2));
      auto r = values_order(args[0], args[1]);
      if (!r) return fail(wrapf(r.error(), "error calling {}", name));
      int o = *r;
      bool res = name == "lt" ? o < 0 : name == "le" ? o <= 0 : name == "gt" ? o > 0 : o >= 0;
      return Value(res);
    }
    if (name == "len") {
      HB_TRY(want(1));
      // Length of a string is in bytes, not characters.
      if (args[0].kind() == Value::Kind::kString) return Value(static_cast<int64_t>(args[0].as_string().size()));
      if (args[0].kind() == Value::Kind::kList) return Value(static_cast<int64_t>(args[0].as_list().size()));
      return fail(errorf("error calling len: len of type {}", args[0].type_name()));
    }
    if (name == "index") {
      if (args.empty()) return fail(Error("error calling index: missing argument"));
      Value v = args[0];
      // Applies the keys one after another, so `index .L 0 "name"` takes the first element and
      // then its field. Without keys the item itself is returned.
      for (size_t i = 1; i < args.size(); ++i) {
        const Value& k = args[i];
        if (v.kind() == Value::Kind::kList) {
          if (k.kind() != Value::Kind::kInt) return fail(errorf("error calling index: cannot index list with {}", k.type_name()));
          if (k.as_int() < 0 || static_cast<size_t>(k.as_int()) >= v.as_list().size()) {
            return fail(errorf("error calling index: index out of range: {}", k.as_int()));
          }
          // The element is copied out before v is overwritten, because v holds the list it comes
          // from.
          Value next = v.as_list()[static_cast<size_t>(k.as_int())];
          v = std::move(next);
        } else if (v.kind() == Value::Kind::kRecord && k.kind() == Value::Kind::kString) {
          auto got = v.as_record().get(k.as_string());
          if (!got) return fail(errorf("error calling index: no field {:?} in type {}", k.as_string(), v.type_name()));
          v = std::move(*got);
        } else {
          return fail(errorf("error calling index: can't index item of type {}", v.type_name()));
        }
      }
      return v;
    }
    if (name == "print" || name == "println") {
      std::string s;
      for (size_t i = 0; i < args.size(); ++i) {
        // println separates all operands. print puts a space only between two neighbours that are
        // both not strings: `print 1 2 "a" 3` gives `1 2a3`.
        bool sep = name == "println" || (i > 0 && args[i].kind() != Value::Kind::kString &&
                                         args[i - 1].kind() != Value::Kind::kString);
        if (i > 0 && sep) s.push_back(' ');
        append_text(s, args[i]);
      }
      if (name == "println") s.push_back('\n');
      return Value(std::move(s));
    }
    if (name == "printf") {
      if (args.empty() || args[0].kind() != Value::Kind::kString) {
        return fail(Error("error calling printf: the first argument must be a format string"));
      }
      std::vector<Value> rest(args.begin() + 1, args.end());
      auto r = do_printf(args[0].as_string(), rest);
      if (!r) return fail(wrap(r.error(), "error calling printf"));
      return Value(std::move(*r));
    }
    return fail(errorf("function {:?} not defined", name));
  }

  const Template::Impl& t_;
  std::string& out_;
  // Names with their dollar sign, innermost last. Lookups go from the back, and blocks restore the
  // size they found.
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

std::string to_text(const Value& v) {
  std::string s;
  append_text(s, v);
  return s;
}

// Name and functions are moved into the Impl first, since lexer and parser refer to them there.
// The source view has to stay valid only during this call.
Result<Template> Template::parse(std::string name, std::string_view text, FuncMap funcs) {
  auto impl = std::make_shared<Impl>();
  impl->name = std::move(name);
  impl->funcs = std::move(funcs);
  HB_ASSIGN_OR_RETURN(auto toks, Lexer(impl->name, text).run());
  Parser p(impl->name, text, std::move(toks), impl->funcs);
  HB_ASSIGN_OR_RETURN(impl->root, p.run());
  return Template(std::move(impl));
}

const std::string& Template::name() const { return impl_->name; }

Status Template::execute(std::string& out, const Value& data) const {
  // The data is passed twice on purpose: the constructor binds it to `$`, and run() uses it as the
  // first dot. Output is appended to `out`, and text written before a failure stays there.
  Executor e(*impl_, out, data);
  return e.run(data);
}

Result<std::string> Template::render(const Value& data) const {
  std::string out;
  // Returning early here drops the partial output, unlike execute().
  HB_TRY(execute(out, data));
  return out;
}

}  // namespace harbell::tmpl
