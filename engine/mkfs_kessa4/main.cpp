// Stand-in for the engine's storage tool: "mkfs.kessa4 -c <file> <command>"
// with the commands check-config, configure and resize. It parses the
// configuration file as strictly as the storage engine reads it and checks
// that books and stores are complete, so that a malformed kessa4.conf fails.
//
// Test hooks: MKFS_KESSA4_RECORD names a file to which each call appends one
// line (its arguments joined by blanks); MKFS_KESSA4_FAIL names a command that
// fails with exit status 1.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One node of the parsed tree; kind decides which field holds the data: text for strings and
// numbers, members for groups, items for lists. Members stay in file order, and parseSetting keeps
// their names unique within one group.
struct Value {
  enum Kind { kString, kNumber, kGroup, kList } kind = kString;
  std::string text;
  std::vector<std::pair<std::string, std::shared_ptr<Value>>> members;  // group
  std::vector<std::shared_ptr<Value>> items;                            // list
  // Returns null when the name is absent, so callers test the pointer before they look at kind.
  // The tree keeps ownership of the node.
  const Value* get(const std::string& name) const {
    for (const auto& [k, v] : members)
      if (k == name) return v.get();
    return nullptr;
  }
};

class Parser {
 public:
  explicit Parser(std::string text) : s_(std::move(text)) {}

  // The root is a group without braces, so an empty file gives an empty group and counts as
  // parsed. Errors thrown at any depth arrive here as std::string and become err; err is left
  // untouched on success.
  bool parseFile(Value& root, std::string& err) {
    root.kind = Value::kGroup;
    try {
      skip();
      while (pos_ < s_.size()) {
        parseSetting(root);
        skip();
      }
    } catch (const std::string& e) {
      err = e;
      return false;
    }
    return true;
  }

 private:
  [[noreturn]] void error(const std::string& what) {
    int line = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i)
      if (s_[i] == '\n') ++line;
    throw "line " + std::to_string(line) + ": " + what;
  }
  void skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // A lone '/' does not open a comment; skip stops on it and leaves the caller to reject it.
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  // Skips blanks and comments first, so after a true result pos_ stands on c itself and the caller
  // may consume it with a single ++pos_. At the end of the text the answer is false.
  bool peek(char c) {
    skip();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  void expect(char c) {
    if (!peek(c)) error(std::string("expected '") + c + "'");
    ++pos_;
  }
  std::string name() {
    skip();
    size_t start = pos_;
    // A name starts with a letter or '*'; digits, '_' and '-' may only follow. The star is allowed
    // so that "*stores*" reads as one name.
    auto ok = [](char c, bool first) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '*' ||
             (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '-'));
    };
    while (pos_ < s_.size() && ok(s_[pos_], pos_ == start)) ++pos_;
    if (pos_ == start) error("expected a setting name");
    return s_.substr(start, pos_ - start);
  }
  void parseSetting(Value& group) {
    std::string key = name();
    // Tested before the value is parsed, so the reported line is that of the repeated name. The
    // same name may appear again in another group.
    if (group.get(key)) error("duplicate setting " + key);
    skip();
    if (peek('=') || peek(':')) {
      ++pos_;
    } else {
      error("expected '=' or ':' after " + key);
    }
    auto v = std::make_shared<Value>();
    parseValue(*v);
    // The separator is optional and at most one is taken: "a = 1;;" fails, because the second ';'
    // is then read as the start of a setting name.
    if (peek(';') || peek(',')) ++pos_;
    group.members.emplace_back(key, v);
  }
  // The first character picks the kind. Groups recurse through parseSetting and lists through this
  // method, so nesting follows the call stack.
  void parseValue(Value& v) {
    skip();
    if (pos_ >= s_.size()) error("unexpected end of file");
    char c = s_[pos_];
    if (c == '"') {
      v.kind = Value::kString;
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        if (s_[pos_] == '\n') error("line break inside a string");
        if (s_[pos_] == '\\') error("escape inside a string");
        v.text += s_[pos_++];
      }
      if (pos_ >= s_.size()) error("unterminated string");
      ++pos_;
    } else if (c == '{') {
      v.kind = Value::kGroup;
      ++pos_;
      while (!peek('}')) {
        // peek is false at the end of the text too; testing for it here names the open group as
        // the cause instead of a missing setting name.
        if (pos_ >= s_.size()) error("unterminated group");
        parseSetting(v);
      }
      ++pos_;
    } else if (c == '(') {
      v.kind = Value::kList;
      ++pos_;
      if (!peek(')')) {
        for (;;) {
          auto item = std::make_shared<Value>();
          parseValue(*item);
          v.items.push_back(item);
          // After a comma another value must follow, so "(1, 2,)" fails on the ')', while "()" is
          // accepted by the test before the loop.
          if (peek(',')) {
            ++pos_;
            continue;
          }
          break;
        }
      }
      expect(')');
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      v.kind = Value::kNumber;
      // The number stays as text and is not converted, and letters are taken along, so 10G is kept
      // as "10G".
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' || s_[pos_] == '-'))
        v.text += s_[pos_++];
    } else {
      error(std::string("unexpected character '") + c + "'");
    }
  }

  std::string s_;
  size_t pos_ = 0;
};

// Absent, of another kind and empty all give the same error. An unquoted size = 10 is a number and
// so fails where a string is required.
std::string stringSetting(const Value& g, const std::string& key, const std::string& where) {
  const Value* v = g.get(key);
  if (!v || v->kind != Value::kString || v->text.empty()) throw where + ": missing string setting " + key;
  return v->text;
}

// Walks the tree depth first and builds dotted names: group b inside group a adds "a" and then
// "a.b". Store references are only gathered here; check compares them with the known stores
// afterwards.
void collectCategories(const Value& g, const std::string& prefix, std::set<std::string>& names,
                       std::vector<std::string>& refs) {
  for (const auto& [k, v] : g.members) {
    if (k == "*stores*") {
      if (v->kind != Value::kList) throw "category " + prefix + ": *stores* must be a list";
      for (const auto& it : v->items) {
        if (it->kind != Value::kString) throw "category " + prefix + ": store IDs must be strings";
        refs.push_back(it->text);
      }
      continue;
    }
    if (v->kind != Value::kGroup) throw "category " + k + " must be a group";
    std::string full = prefix.empty() ? k : prefix + "." + k;
    names.insert(full);
    collectCategories(*v, full, names, refs);
  }
}

// Stops at the first problem by throwing its text. Books are read before categories, so the set of
// stores is complete when references are resolved.
void check(const Value& root) {
  const Value* env = root.get("env");
  if (!env || env->kind != Value::kGroup) throw std::string("missing group env");
  stringSetting(*env, "storage_statelog_path", "env");
  const Value* books = env->get("books");
  if (!books || books->kind != Value::kList || books->items.empty()) throw std::string("env: books must be a non-empty list");
  // Books and stores share ids, so a store may not reuse the id of a book. The second set holds
  // store ids alone, since a category may not refer to a book.
  std::set<std::string> ids, stores;
  for (size_t i = 0; i < books->items.size(); ++i) {
    const Value& b = *books->items[i];
    std::string where = "book " + std::to_string(i + 1);
    if (b.kind != Value::kGroup) throw where + " must be a group";
    std::string id = stringSetting(b, "id", where);
    stringSetting(b, "filename", where);
    stringSetting(b, "size", where);
    if (!ids.insert(id).second) throw "duplicate id " + id;
    const Value* st = b.get("stores");
    if (!st || st->kind != Value::kList || st->items.empty()) throw where + ": stores must be a non-empty list";
    for (const auto& s : st->items) {
      if (s->kind != Value::kGroup) throw where + ": a store must be a group";
      std::string sid = stringSetting(*s, "id", where + " store");
      stringSetting(*s, "filename", where + " store");
      stringSetting(*s, "size", where + " store");
      if (!ids.insert(sid).second) throw "duplicate id " + sid;
      stores.insert(sid);
    }
  }
  std::set<std::string> names;
  std::vector<std::string> refs;
  if (const Value* cats = env->get("categories")) {
    if (cats->kind != Value::kGroup) throw std::string("env: categories must be a group");
    collectCategories(*cats, "", names, refs);
  }
  for (const auto& r : refs)
    if (!stores.count(r)) throw "category names unknown store " + r;
  // Optional, but once given it must match a collected name in full, such as "a.b" for a nested
  // category. Without a categories group the set is empty and no name passes.
  if (const Value* dc = env->get("default_category")) {
    if (dc->kind != Value::kString || !names.count(dc->text)) throw "default_category " + dc->text + " is not a category";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Recorded before the arguments are checked, so calls that end in a usage error leave a line as
  // well. An empty variable turns recording off.
  if (const char* rec = std::getenv("MKFS_KESSA4_RECORD"); rec && *rec) {
    std::ofstream out(rec, std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
  }
  // Status 2 means the call itself was malformed; status 1 is kept for a file that cannot be read,
  // parsed or accepted, and for a requested failure.
  if (args.size() != 3 || args[0] != "-c") {
    std::fprintf(stderr, "usage: mkfs.kessa4 -c <config> check-config|configure|resize\n");
    return 2;
  }
  const std::string& cmd = args[2];
  if (cmd != "check-config" && cmd != "configure" && cmd != "resize") {
    std::fprintf(stderr, "mkfs.kessa4: unknown command %s\n", cmd.c_str());
    return 2;
  }
  std::ifstream in(args[1]);
  if (!in) {
    std::fprintf(stderr, "mkfs.kessa4: cannot read %s\n", args[1].c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  Value root;
  std::string err;
  if (!Parser(ss.str()).parseFile(root, err)) {
    std::fprintf(stderr, "mkfs.kessa4: %s: %s\n", args[1].c_str(), err.c_str());
    return 1;
  }
  try {
    check(root);
  } catch (const std::string& e) {
    std::fprintf(stderr, "mkfs.kessa4: %s: %s\n", args[1].c_str(), e.c_str());
    return 1;
  }
  // Comes after parsing and checking, so a faulty configuration reports its own error even when
  // this command is set to fail.
  if (const char* f = std::getenv("MKFS_KESSA4_FAIL"); f && cmd == f) {
    std::fprintf(stderr, "mkfs.kessa4: %s failed as asked\n", cmd.c_str());
    return 1;
  }
  std::printf("mkfs.kessa4: %s ok\n", cmd.c_str());
  return 0;
}
