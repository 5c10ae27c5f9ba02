/*
 * Turns BCL text into a Program tree, one file at a time. The Lexer first splits the whole text
 * into tokens closed by a kEnd token, then the Parser walks them by recursive descent and records
 * what is declared. An include re-enters Parser::file(), which swaps cur_ while the included text
 * is read, so its declarations land in the same Program at the place of the include. The first
 * failure ends the parse: it travels up as a Result or Status, and the caller gets no partial
 * tree. Depth counters shared by the parsing methods bound the recursion.
 */
#include "engine/bclrun/parse.h"

#include <cctype>
#include <filesystem>
#include <set>

#include "base/files.h"

namespace harbell::bclrun {
namespace {

// The subroutines that may be defined more than once: top() appends their bodies in source order,
// while a second definition of another name is refused.
const std::set<std::string> kBuiltins = {
    "bcl_init", "bcl_recv", "bcl_hash", "bcl_hit", "bcl_miss", "bcl_pass", "bcl_pipe",
    "bcl_connect", "bcl_backend_fetch", "bcl_backend_response", "bcl_backend_error", "bcl_deliver", "bcl_synth"};

// For a string, text is the body without its delimiters; for a number it is the spelling with its
// unit, while number holds the scaled value. A default Token is the end marker.
struct Token {
  enum Kind { kEnd, kIdent, kString, kNumber, kPunct } kind = kEnd;
  std::string text;
  double number = 0;
  LitKind lit = LitKind::kInt;
  int line = 1, pos = 1;
};

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
// A '-' belongs to the identifier, so X-Foo is one token and a subtraction needs a space after the
// name on its left.
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Holds a view of the source, which must outlive it. The Parser keeps the Lexer while it reads the
// tokens, because err() supplies the file name for messages.
class Lexer {
 public:
  Lexer(std::string file, std::string_view src) : file_(std::move(file)), src_(src) {}

  // Returns the tokens with a kEnd token last, so the list is not empty even for empty input;
  // Parser::peek() relies on that.
  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    for (;;) {
      skipSpace();
      Token t;
      t.line = line_;
      t.pos = pos();
      if (i_ >= src_.size()) {
        out.push_back(t);
        return out;
      }
      char c = src_[i_];
      if (identStart(c)) {
        // A dot joins the name when a letter or underscore follows, so req.http.X-Foo is one
        // token, while a dot before a digit ends it.
        size_t s = i_;
        while (i_ < src_.size() && (identChar(src_[i_]) || (src_[i_] == '.' && i_ + 1 < src_.size() && identStart(src_[i_ + 1])))) ++i_;
        t.kind = Token::kIdent;
        t.text = std::string(src_.substr(s, i_ - s));
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t s = i_;
        while (i_ < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[i_])) || src_[i_] == '.')) ++i_;
        std::string num(src_.substr(s, i_ - s));
        // The unit must touch the digits: "10s" is a duration, "10 s" is a number followed by an
        // identifier.
        size_t u = i_;
        while (i_ < src_.size() && std::isalpha(static_cast<unsigned char>(src_[i_]))) ++i_;
        std::string unit(src_.substr(u, i_ - u));
        t.kind = Token::kNumber;
        t.number = std::strtod(num.c_str(), nullptr);
        t.lit = num.find('.') != std::string::npos ? LitKind::kReal : LitKind::kInt;
        // Durations are stored in seconds and sizes in bytes, so 1.5h becomes 5400 and 2KB becomes
        // 2048. Units are case-sensitive, and a unit replaces the int or real kind chosen above.
        static const std::map<std::string, double> kDur = {{"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600},
                                                           {"d", 86400}, {"w", 604800}, {"y", 31536000}};
        static const std::map<std::string, double> kSize = {{"B", 1}, {"KB", 1024.0}, {"MB", 1048576.0},
                                                            {"GB", 1073741824.0}, {"TB", 1099511627776.0}};
        if (!unit.empty()) {
          if (auto d = kDur.find(unit); d != kDur.end()) {
            t.number *= d->second;
            t.lit = LitKind::kDuration;
          } else if (auto z = kSize.find(unit); z != kSize.end()) {
            t.number *= z->second;
            t.lit = LitKind::kBytes;
          } else {
            return fail(err(t, fmt::format("Unknown unit '{}'", unit)));
          }
        }
        // Keeping the spelling lets top() compare the version as text, where a double would make
        // 4.1 and 4.10 equal.
        t.text = num + unit;
      } else if (c == '"' || (c == '{' && i_ + 1 < src_.size() && src_[i_ + 1] == '"')) {
        // A '{' directly followed by a quote opens a long string, so a block brace needs a space
        // or newline before a quoted entry.
        auto s = string(t);
        if (!s) return fail(s.error());
        t.kind = Token::kString;
        t.text = std::move(*s);
      } else {
        // What is not listed here becomes a one-character token, even a character the dialect has
        // no use for; the Parser refuses it where it does not fit.
        static const char* kTwo[] = {"==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "!~"};
        t.kind = Token::kPunct;
        t.text = std::string(1, c);
        for (const char* two : kTwo) {
          if (src_.substr(i_, 2) == two) t.text = two;
        }
        i_ += t.text.size();
      }
      out.push_back(std::move(t));
    }
  }

  // Public because the Parser reports its own errors through it, giving lexical and syntax errors
  // the same place line.
  Error err(const Token& t, const std::string& what) const {
    return Error(fmt::format("{}\n('{}' Line {} Pos {})", what, file_, t.line, t.pos));
  }

 private:
  // Column in bytes, counted from 1.
  int pos() const { return static_cast<int>(i_ - line_start_) + 1; }
  // Steps over one character and keeps the line count. Loops that can cross a newline must use it;
  // the others may raise i_ directly.
  void advance() {
    if (src_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }
  void skipSpace() {
    while (i_ < src_.size()) {
      char c = src_[i_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        advance();
      } else if (c == '#' || (c == '/' && i_ + 1 < src_.size() && src_[i_ + 1] == '/')) {
        while (i_ < src_.size() && src_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < src_.size() && src_[i_ + 1] == '*') {
        i_ += 2;
        while (i_ + 1 < src_.size() && !(src_[i_] == '*' && src_[i_ + 1] == '/')) advance();
        // If the comment is not closed, the loop stops at the last character, and the bound keeps
        // i_ from passing the end of the text.
        i_ = std::min(src_.size(), i_ + 2);
      } else {
        return;
      }
    }
  }
  // Reads one of three forms: "...", {"..."} or """...""". The body is taken as written, with no
  // escape sequences, up to the first closing delimiter. Errors point at t, the opening delimiter,
  // not at the place where the search gave up.
  Result<std::string> string(const Token& t) {
    std::string_view close;
    size_t open;
    // Must be tested first: otherwise """ would read as an empty string followed by an opening
    // quote.
    if (src_.substr(i_, 3) == "\"\"\"") {
      open = 3, close = "\"\"\"";
    } else if (src_[i_] == '{') {
      open = 2, close = "\"}";
    } else {
      open = 1, close = "\"";
    }
    size_t start = i_ + open;
    size_t end = src_.find(close, start);
    if (end == std::string_view::npos) return fail(err(t, "Unterminated string"));
    std::string_view body = src_.substr(start, end - start);
    // Just the one-quote form is held to a single line, so a forgotten quote is reported there
    // instead of pairing with one further down.
    if (open == 1 && body.find('\n') != std::string_view::npos) return fail(err(t, "Unterminated string"));
    while (i_ < end + close.size()) advance();
    return std::string(body);
  }

  std::string file_;
  std::string_view src_;
  size_t i_ = 0;
  int line_ = 1;
  // Offset of the first byte of the current line; pos() subtracts it.
  size_t line_start_ = 0;
};

// One Parser serves a whole program, includes among them. Methods start at the first token of
// their construct and, on success, leave the position just after its last one.
class Parser {
 public:
  Parser(Program& prog, std::string bcl_path, std::string main_dir)
      : prog_(prog), bcl_path_(std::move(bcl_path)), main_dir_(std::move(main_dir)) {}

  // Parses one file, the main one at depth 0 and includes at one more than their includer, so
  // depth 32 is the last accepted. The token position lives in the local File, which lets the
  // including file go on where it stopped.
  Status file(const std::string& name, std::string_view src, int depth) {
    if (depth > 32) return fail("Message from BCC-compiler:\nIncludes nest too deep\n('" + name + "')");
    if (src.size() > kMaxSourceBytes) return fail("Message from BCC-compiler:\nFile too large\n('" + name + "')");
    // Must live until top() returns, since File points to it for error messages.
    Lexer lex(name, src);
    auto toks = lex.run();
    if (!toks) return fail(compiler(toks.error().message()));
    File f{name, std::move(*toks), 0, &lex};
    // Null for the main file, the including file otherwise. It is put back on failure too, before
    // the status is returned.
    File* saved = cur_;
    cur_ = &f;
    Status st = top(depth);
    cur_ = saved;
    return st;
  }

 private:
  struct File {
    std::string name;
    std::vector<Token> toks;
    // Index of the next unread token; it stays at the last one, kEnd, once it gets there.
    size_t i;
    Lexer* lex;
  };

  static Error compiler(const std::string& msg) { return Error("Message from BCC-compiler:\n" + msg); }
  // Looking past the end yields the kEnd token, so callers can look ahead without a bounds check.
  const Token& peek(size_t ahead = 0) const {
    size_t k = std::min(cur_->i + ahead, cur_->toks.size() - 1);
    return cur_->toks[k];
  }
  // Returns a copy and does not step past kEnd, so a loop that waits for a closing token must also
  // fail at the end of input.
  Token next() {
    Token t = peek();
    if (cur_->i < cur_->toks.size() - 1) ++cur_->i;
    return t;
  }
  bool isPunct(const std::string& p, size_t ahead = 0) const {
    return peek(ahead).kind == Token::kPunct && peek(ahead).text == p;
  }
  bool isIdent(const std::string& w) const { return peek().kind == Token::kIdent && peek().text == w; }
  // The token must come from the current file, because the name in the message is taken from cur_.
  Error errAt(const Token& t, const std::string& what) const { return compiler(cur_->lex->err(t, what).message()); }
  // Names the unread token as the culprit, so call it before next(): for "bcl 4.0;" it gives
  // "Expected '4.1' got '4.0'".
  Error expected(const std::string& what) const {
    const Token& t = peek();
    return errAt(t, fmt::format("Expected {} got '{}'", what, t.kind == Token::kEnd ? "EOF" : t.text));
  }
  // Consumes the token just when it matches; on failure the position is unchanged and the error
  // shows what stood there.
  Status want(const std::string& p) {
    if (!isPunct(p)) return fail(expected("'" + p + "'"));
    next();
    return ok();
  }
  Result<std::string> ident() {
    if (peek().kind != Token::kIdent) return fail(expected("an identifier"));
    return next().text;
  }

  // Reads declarations until the end of the file. Keywords are plain identifiers to the Lexer, so
  // they are told apart here by their text.
  Status top(int depth) {
    while (peek().kind != Token::kEnd) {
      Token t = peek();
      if (t.kind != Token::kIdent) return fail(expected("a declaration"));
      // Accepted at any place among the declarations, so an included file may carry its own
      // version line.
      if (t.text == "bcl") {
        next();
        if (peek().kind != Token::kNumber || peek().text != "4.1") return fail(expected("'4.1'"));
        next();
        if (auto s = want(";"); !s) return s;
      } else if (t.text == "import") {
        next();
        auto m = ident();
        if (!m) return fail(m.error());
        prog_.imports.push_back(*m);
        // The token after "from" is skipped unread; the tree records just the module name.
        if (isIdent("from")) {
          next();
          next();
        }
        if (auto s = want(";"); !s) return s;
      } else if (t.text == "include") {
        next();
        if (peek().kind != Token::kString) return fail(expected("a file name"));
        Token nameTok = next();
        // The semicolon is taken before the included file is parsed, so this file resumes at its
        // next declaration.
        if (auto s = want(";"); !s) return s;
        auto path = resolve(nameTok.text);
        if (!path) return fail(errAt(nameTok, fmt::format("Cannot find include '{}'", nameTok.text)));
        // The stack holds the includes still being parsed, not those already finished. A file may
        // therefore be included twice in a row, but if a includes b and b includes a, the second a
        // is refused.
        if (std::find(stack_.begin(), stack_.end(), *path) != stack_.end()) {
          return fail(errAt(nameTok, fmt::format("Include loop on '{}'", *path)));
        }
        auto content = read_file(*path);
        if (!content) return fail(errAt(nameTok, fmt::format("Cannot read '{}'", *path)));
        stack_.push_back(*path);
        Status st = file(*path, *content, depth + 1);
        stack_.pop_back();
        if (!st) return st;
      } else if (t.text == "backend" || t.text == "probe") {
        next();
        auto name = ident();
        if (!name) return fail(name.error());
        // Stays empty for "backend name none;", which still makes an entry. A later declaration of
        // the same name replaces the earlier one.
        std::map<std::string, Property> props;
        if (isIdent("none")) {
          next();
          if (auto s = want(";"); !s) return s;
        } else {
          auto p = properties();
          if (!p) return fail(p.error());
          props = std::move(*p);
        }
        (t.text == "backend" ? prog_.backends : prog_.probes)[*name] = std::move(props);
      } else if (t.text == "acl") {
        next();
        auto name = ident();
        if (!name) return fail(name.error());
        auto a = acl();
        if (!a) return fail(a.error());
        prog_.acls[*name] = std::move(*a);
      } else if (t.text == "sub") {
        next();
        auto name = ident();
        if (!name) return fail(name.error());
        // On the heap so that its address holds: subs keeps raw pointers to the bodies, while
        // prog_.bodies owns them and may move its elements as it grows.
        auto body = std::make_unique<Block>();
        if (auto s = block(*body); !s) return s;
        // Looked up after the body has parsed, so a subroutine that fails leaves no entry.
        auto& bodies = prog_.subs[*name];
        if (!bodies.empty() && !kBuiltins.count(*name)) {
          return fail(errAt(t, fmt::format("Subroutine '{}' is defined twice", *name)));
        }
        bodies.push_back(body.get());
        prog_.bodies.push_back(std::move(body));
      } else {
        return fail(expected("a declaration"));
      }
    }
    return ok();
  }

  // Finds an include: an absolute name is returned unchecked and left to read_file to refuse,
  // others are tried in each directory in order and the first regular file wins.
  Result<std::string> resolve(const std::string& name) const {
    namespace fs = std::filesystem;
    if (!name.empty() && name[0] == '/') return name;
    std::vector<std::string> dirs;
    // Nested includes use the main file's directory as well, not that of the file that includes
    // them.
    if (bcl_path_.empty()) {
      dirs.push_back(main_dir_);
    } else {
      size_t s = 0;
      // Splits at the colons and skips empty parts: "/a::/b" gives /a and /b.
      while (s <= bcl_path_.size()) {
        size_t e = bcl_path_.find(':', s);
        if (e == std::string::npos) e = bcl_path_.size();
        if (e > s) dirs.push_back(bcl_path_.substr(s, e - s));
        s = e + 1;
      }
    }
    for (const auto& d : dirs) {
      fs::path p = fs::path(d) / name;
      // With an error code the check does not throw; a directory that cannot be looked into counts
      // as a miss.
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) return p.string();
    }
    return fail("not found");
  }

  // Reads { .name = value; ... }, calling itself for a value that is a group. It shares blocks_
  // with block(), so 200 nested groups pass and the next is refused. At the end of input the
  // want(".") fails, which ends the loop.
  Result<std::map<std::string, Property>> properties() {
    if (auto s = want("{"); !s) return fail(s.error());
    if (++blocks_ > kMaxBlockNesting) return fail(expected("shallower groups"));
    // Lowers the count on each way out, the early error returns included.
    struct Guard {
      int& d;
      ~Guard() { --d; }
    } guard{blocks_};
    std::map<std::string, Property> out;
    while (!isPunct("}")) {
      if (auto s = want("."); !s) return fail(s.error());
      auto name = ident();
      if (!name) return fail(name.error());
      if (auto s = want("="); !s) return fail(s.error());
      Property p;
      if (isPunct("{")) {
        auto g = properties();
        if (!g) return fail(g.error());
        p.group = std::move(*g);
        p.is_group = true;
        // The semicolon is optional after a group but required after a plain value.
        if (isPunct(";")) next();
      } else {
        auto e = expr();
        if (!e) return fail(e.error());
        p.value = std::move(*e);
        if (auto s = want(";"); !s) return fail(s.error());
      }
      // When a name is repeated in one group, the last value stays.
      out[*name] = std::move(p);
    }
    next();
    return out;
  }

  Result<std::vector<AclEntry>> acl() {
    if (auto s = want("{"); !s) return fail(s.error());
    std::vector<AclEntry> out;
    while (!isPunct("}")) {
      AclEntry e;
      if (isPunct("!")) {
        next();
        e.negated = true;
      }
      if (peek().kind != Token::kString) return fail(expected("an address"));
      e.address = next().text;
      if (isPunct("/")) {
        next();
        // Checked before the conversion: a double outside int's range does
        // not convert, and no address has more than 128 bits.
        if (peek().kind != Token::kNumber || !(peek().number >= 0 && peek().number <= 128) ||
            peek().number != static_cast<double>(static_cast<int>(peek().number)))
          return fail(expected("a prefix length from 0 to 128"));
        e.prefix = static_cast<int>(next().number);
      }
      if (auto s = want(";"); !s) return fail(s.error());
      out.push_back(std::move(e));
    }
    next();
    return out;
  }

  Status block(Block& out) {
    if (auto s = want("{"); !s) return s;
    // Blocks nest by recursion: refuse what would run out of stack.
    if (++blocks_ > kMaxBlockNesting) return fail(expected("shallower blocks"));
    struct Guard {
      int& d;
      ~Guard() { --d; }
    } guard{blocks_};
    while (!isPunct("}")) {
      // Without this, stmt() would still fail at the end of input, but would ask for a statement
      // instead of the missing brace.
      if (peek().kind == Token::kEnd) return fail(expected("'}'"));
      auto st = stmt();
      if (!st) return fail(st.error());
      out.push_back(std::move(*st));
    }
    next();
    return ok();
  }

  // Chooses the statement by its first word; a word that is no keyword starts an expression, which
  // must be a call. Branches that end in a semicolon break out to the shared check at the bottom,
  // while "if" returns by itself.
  Result<std::unique_ptr<Stmt>> stmt() {
    auto s = std::make_unique<Stmt>();
    Token t = peek();
    s->file = cur_->name;
    s->line = t.line;
    if (t.kind != Token::kIdent) return fail(expected("a statement"));
    // Refers to the local copy t, so it stays valid as tokens are consumed.
    const std::string& w = t.text;
    if (w == "set") {
      next();
      auto v = ident();
      if (!v) return fail(v.error());
      s->kind = Stmt::kSet;
      s->target = *v;
      if (isPunct("=") || isPunct("+=") || isPunct("-=")) {
        s->op = next().text;
      } else {
        return fail(expected("'='"));
      }
      auto e = expr();
      if (!e) return fail(e.error());
      s->value = std::move(*e);
    } else if (w == "unset") {
      next();
      auto v = ident();
      if (!v) return fail(v.error());
      s->kind = Stmt::kUnset;
      s->target = *v;
    } else if (w == "call") {
      next();
      auto v = ident();
      if (!v) return fail(v.error());
      s->kind = Stmt::kCall;
      s->target = *v;
    } else if (w == "new") {
      next();
      auto v = ident();
      if (!v) return fail(v.error());
      if (auto st = want("="); !st) return fail(st.error());
      auto e = expr();
      if (!e) return fail(e.error());
      s->kind = Stmt::kNew;
      s->target = *v;
      s->value = std::move(*e);
    } else if (w == "if") {
      next();
      // conds[i] belongs to blocks[i]; a final else adds one block more than there are conditions.
      s->kind = Stmt::kIf;
      for (;;) {
        auto c = paren();
        if (!c) return fail(c.error());
        s->conds.push_back(std::move(*c));
        s->blocks.emplace_back();
        if (auto st = block(s->blocks.back()); !st) return fail(st.error());
        if (isIdent("elseif") || isIdent("elsif")) {
          next();
          continue;
        }
        if (isIdent("else")) {
          next();
          // "else if" continues the same chain as "elseif", so a long chain adds no nesting depth.
          if (isIdent("if")) {
            next();
            continue;
          }
          s->blocks.emplace_back();
          if (auto st = block(s->blocks.back()); !st) return fail(st.error());
        }
        break;
      }
      return s;
    } else if (w == "return") {
      next();
      if (auto st = want("("); !st) return fail(st.error());
      auto a = ident();
      if (!a) return fail(a.error());
      s->kind = Stmt::kReturn;
      s->target = *a;
      // The action may carry arguments: return (synth(200)); gives target "synth" and one
      // argument. arguments() consumes the inner ")", the outer one is still required below.
      if (isPunct("(")) {
        auto args = arguments();
        if (!args) return fail(args.error());
        s->args = std::move(*args);
      }
      if (auto st = want(")"); !st) return fail(st.error());
    } else if (w == "synthetic" || w == "hash_data") {
      next();
      auto e = paren();
      if (!e) return fail(e.error());
      s->kind = w == "synthetic" ? Stmt::kSynthetic : Stmt::kHashData;
      s->value = std::move(*e);
    } else {
      auto e = expr();
      if (!e) return fail(e.error());
      // Checked on the finished tree, so a() + b(); is refused as well, its top node being binary.
      // The error points at t because the position has moved on.
      if ((*e)->kind != Expr::kCall) return fail(errAt(t, "Expected a statement"));
      s->kind = Stmt::kExpr;
      s->value = std::move(*e);
    }
    if (auto st = want(";"); !st) return fail(st.error());
    return s;
  }

  // Returns the inner expression itself; parentheses leave no node and show just in the shape of
  // the tree.
  Result<ExprP> paren() {
    if (auto s = want("("); !s) return fail(s.error());
    auto e = expr();
    if (!e) return e;
    if (auto s = want(")"); !s) return fail(s.error());
    return e;
  }

  // The caller must have seen the "(", which is skipped without a check. An empty list and a
  // trailing comma are accepted.
  Result<std::vector<Arg>> arguments() {
    std::vector<Arg> out;
    next();  // "("
    while (!isPunct(")")) {
      Arg a;
      // Two tokens tell a named argument from an expression. The Lexer makes "==" one token, so
      // f(a == b) is not mistaken for a name.
      if (peek().kind == Token::kIdent && isPunct("=", 1)) {
        a.name = next().text;
        next();
      }
      auto e = expr();
      if (!e) return fail(e.error());
      a.value = std::move(*e);
      out.push_back(std::move(a));
      if (isPunct(",")) {
        next();
      } else if (!isPunct(")")) {
        return fail(expected("',' or ')'"));
      }
    }
    next();
    return out;
  }

  static ExprP binary(std::string op, ExprP l, ExprP r) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::kBinary;
    e->text = std::move(op);
    // Read before l is moved into the node on the next line.
    e->line = l->line;
    e->lhs = std::move(l);
    e->rhs = std::move(r);
    return e;
  }

  // Precedence climbing over the levels of the dialect.
  Result<ExprP> expr(int level = 0) {
    // Loosest level first. Operands come from the next level, so a + b * c puts b * c under the
    // plus; the loop below folds to the left, so a - b - c is (a - b) - c. Past the last level
    // comes unary().
    static const std::vector<std::vector<std::string>> kLevels = {
        {"||"}, {"&&"}, {"==", "!=", "<", ">", "<=", ">=", "~", "!~"}, {"+", "-"}, {"*", "/"}};
    // A plain operand passes through six calls, levels 0 to 5, so nested parentheses cost 6 each:
    // 165 pairs around one operand reach 996 and pass, one more would need 1002.
    if (++depth_ > 1000) return fail(expected("a shallower expression"));
    struct Guard {
      int& d;
      // How much this call has added to depth_; it grows with the operators read and is given back
      // in full on return.
      int n = 1;
      ~Guard() { d -= n; }
    } guard{depth_};
    if (level == static_cast<int>(kLevels.size())) return unary();
    auto lhs = expr(level + 1);
    if (!lhs) return lhs;
    ExprP cur = std::move(*lhs);
    for (;;) {
      const Token& t = peek();
      if (t.kind != Token::kPunct) break;
      const auto& ops = kLevels[level];
      if (std::find(ops.begin(), ops.end(), t.text) == ops.end()) break;
      std::string op = next().text;
      // A chain of operators builds a tree as deep as it is long, and
      // running it recurses as deep: it counts like nesting.
      ++guard.n;
      if (++depth_ > 1000) return fail(expected("a shorter expression"));
      auto rhs = expr(level + 1);
      if (!rhs) return rhs;
      cur = binary(op, std::move(cur), std::move(*rhs));
      // In a == b == c the second operator is left for the caller, which reports it as unexpected.
      if (level == 2) break;  // comparisons do not chain
    }
    return cur;
  }

  Result<ExprP> unary() {
    // Binds tighter than the binary operators: !a == b means (!a) == b. The Lexer reads no signs,
    // so -5 becomes a unary node over the literal 5.
    if (isPunct("!") || isPunct("-")) {
      Token t = next();
      // A run such as !!!!a recurses here without going through expr(), so it has to be counted
      // separately.
      if (++depth_ > 1000) return fail(expected("a shallower expression"));
      auto inner = unary();
      --depth_;
      if (!inner) return inner;
      auto e = std::make_unique<Expr>();
      e->kind = Expr::kUnary;
      e->text = t.text;
      e->line = t.line;
      e->lhs = std::move(*inner);
      return e;
    }
    return primary();
  }

  Result<ExprP> primary() {
    Token t = peek();
    auto e = std::make_unique<Expr>();
    e->line = t.line;
    if (isPunct("(")) return paren();
    if (t.kind == Token::kString) {
      next();
      e->kind = Expr::kLiteral;
      e->lit = LitKind::kString;
      e->text = t.text;
      return e;
    }
    if (t.kind == Token::kNumber) {
      next();
      e->kind = Expr::kLiteral;
      e->lit = t.lit;
      // Already scaled by the Lexer, so 1m arrives as 60, while text keeps "1m".
      e->number = t.number;
      e->text = t.text;
      return e;
    }
    if (t.kind == Token::kIdent) {
      next();
      if (t.text == "true" || t.text == "false") {
        e->kind = Expr::kLiteral;
        e->lit = LitKind::kBool;
        // Booleans are held as 1 or 0 in number, which lets code read a flag as a numeric value.
        e->number = t.text == "true";
        return e;
      }
      e->text = t.text;
      // Dotted names come as one token, so a following "(" is enough to tell a call from a name.
      if (isPunct("(")) {
        auto args = arguments();
        if (!args) return fail(args.error());
        e->kind = Expr::kCall;
        e->args = std::move(*args);
      } else {
        e->kind = Expr::kName;
      }
      return e;
    }
    return fail(expected("an expression"));
  }

  Program& prog_;
  std::string bcl_path_;
  std::string main_dir_;
  // Points to a local of the running file() call; null outside it.
  File* cur_ = nullptr;
  // Paths of the open includes, outermost first, for the loop check.
  std::vector<std::string> stack_;
  // Shared by expr() and unary(); back to zero between statements.
  int depth_ = 0;
  int blocks_ = 0;
  static constexpr int kMaxBlockNesting = 200;
};

}  // namespace

// The name need not exist on disk: it labels errors and its directory part is where includes are
// sought when bcl_path is empty, with "." for a bare name.
Result<std::shared_ptr<Program>> parse_source(const std::string& name, std::string_view source,
                                              const std::string& bcl_path) {
  auto prog = std::make_shared<Program>();
  prog->path = name;
  std::string dir = std::filesystem::path(name).parent_path().string();
  Parser p(*prog, bcl_path, dir.empty() ? "." : dir);
  if (auto s = p.file(name, source, 0); !s) return fail(s.error());
  return prog;
}

Result<std::shared_ptr<Program>> parse_program(const std::string& path, const std::string& bcl_path) {
  std::error_code ec;
  // The size is checked before reading, so an oversized file is not loaded. If the size cannot be
  // had, the read below is left to report the failure. file() checks again, for includes and for
  // text given directly.
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxSourceBytes) return fail("Message from BCC-compiler:\nFile too large\n('" + path + "')");
  auto content = read_file(path);
  if (!content) return fail(fmt::format("Message from BCC-compiler:\nCannot read file '{}'", path));
  return parse_source(path, *content, bcl_path);
}

}  // namespace harbell::bclrun
