/*
 * Prints a Node tree in one recursive walk: emit starts an Emitter at column 0, block writes a
 * mapping or sequence, and value_after_key either ends the key's line or calls block again,
 * deeper. All text gathers in the Emitter's out string; a commented entry is printed normally
 * first and then rewritten there. Quoting is decided by asking resolve, which also types scalars
 * that were read, so a change to resolve changes what is quoted here.
 */
#include "base/yamlcfg/yaml_emit.h"

#include <fmt/format.h>

namespace harbell::config::yaml {
namespace {

// resolve takes these words as plain text, but YAML 1.1 readers take them as booleans, so
// needs_quotes quotes them for such readers.
bool is_old_bool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                                "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  // Only kind and value are set, so resolve judges by the text: "012" and "1_000" come back as
  // integers and "null" as null, and each gets quotes.
  Node probe;
  probe.kind = Kind::kScalar;
  probe.value = std::string(s);
  if (resolve(probe) != ScalarTag::kStr || is_old_bool(s)) return true;
  unsigned char first = static_cast<unsigned char>(s[0]);
  switch (first) {
    case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`': case ' ': case '\t':
      return true;
    // These open an entry or a key only when a blank follows, so "-x" stays plain while "- x" and
    // a lone "-" are quoted.
    case '-': case '?': case ':':
      if (s.size() == 1 || s[1] == ' ' || s[1] == '\t') return true;
      break;
    default:
      break;
  }
  // A final colon would read back as a mapping key, and blanks at the end would be lost.
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
      s.find(":\t") != std::string_view::npos || s.find("\t#") != std::string_view::npos) {
    return true;
  }
  if (s == "---" || s == "...") return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        // Only control bytes are escaped, 0x1b as \x1b; bytes from 0x80 up pass unchanged, which
        // keeps UTF-8 sequences whole.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string scalar_text(const Node& n) {
  switch (n.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kSequence:
      return "[]";
    case Kind::kMapping:
      return "{}";
    case Kind::kScalar:
      break;
  }
  // An unquoted value goes out verbatim, so a node holding the text "true" must have quoted set or
  // it prints as a boolean.
  if (n.quoted) return emit_text(n.value);
  return n.value;
}

// Nodes printed on the line of their key: scalars, null and empty collections.
bool is_inline(const Node& n) {
  return n.kind == Kind::kScalar || n.kind == Kind::kNull || n.children.empty();
}

class Emitter {
 public:
  std::string out;

  // Emits a block collection at `indent`; when `continued`, the cursor
  // already stands at column `indent` after a "- " and the first line
  // must not be indented again.
  void block(const Node& n, int indent, bool continued) {
    bool first = true;
    if (n.kind == Kind::kMapping) {
      // Children alternate between key and value; a last key without a value is not printed.
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const Node& key = *n.children[i];
        const Node& value = *n.children[i + 1];
        if (!key.comment.empty()) {
          size_t start = 0;
          while (start <= key.comment.size()) {
            size_t end = key.comment.find('\n', start);
            if (end == std::string::npos) end = key.comment.size();
            if (!(first && continued)) pad(indent);
            out.append("# ").append(key.comment, start, end - start).push_back('\n');
            if (first && continued) continued = false;  // the key moves to its own line
            start = end + 1;
          }
        }
        if (!(first && continued)) pad(indent);
        first = false;
        // Taken after the indentation, so comment_out can rewrite the key together with its whole
        // nested value.
        size_t entry = out.size();
        out.append(scalar_text(key)).push_back(':');
        value_after_key(value, indent);
        if (key.commented) comment_out(entry);
      }
    } else {
      for (const Node* item : n.children) {
        if (!(first && continued)) pad(indent);
        first = false;
        out.append("- ");
        if (is_inline(*item)) {
          out.append(scalar_text(*item)).push_back('\n');
        } else {
          // Two columns is the width of "- ", so the item's later keys line up under its first.
          block(*item, indent + 2, true);
        }
      }
    }
  }

 private:
  void pad(int n) { out.append(static_cast<size_t>(n), ' '); }

  // Puts "# " before the text of every line from `from` on, after its
  // indentation (the first line's indentation is already before `from`).
  void comment_out(size_t from) {
    // At indent 0, a key "a" holding "b: 1" becomes "# a:" and then "    # b: 1". The tail is a
    // copy because out grows while views into the tail are still read.
    std::string tail = out.substr(from);
    out.resize(from);
    size_t start = 0;
    bool first_line = true;
    while (start < tail.size()) {
      size_t end = tail.find('\n', start);
      if (end == std::string::npos) end = tail.size() - 1;
      std::string_view line(tail.data() + start, end - start + 1);
      size_t text = first_line ? 0 : line.find_first_not_of(' ');
      if (text == std::string_view::npos) text = 0;
      out.append(line.substr(0, text));
      // Lines of an entry already commented out inside this one stay as they are.
      if (line.substr(text, 1) != "#") out.append("# ");
      out.append(line.substr(text));
      first_line = false;
      start = end + 1;
    }
  }

  void value_after_key(const Node& value, int indent) {
    if (is_inline(value)) {
      out.push_back(' ');
      out.append(scalar_text(value)).push_back('\n');
      return;
    }
    out.push_back('\n');
    block(value, indent + 4, false);
  }
};

}  // namespace

std::string emit_text(std::string_view s) {
  if (needs_quotes(s)) return double_quoted(s);
  return std::string(s);
}

std::string emit(const Node& root) {
  // block would print nothing for a scalar or an empty collection, so these are handled here.
  if (is_inline(root)) return scalar_text(root) + "\n";
  Emitter e;
  e.block(root, 0, false);
  return e.out;
}

}  // namespace harbell::config::yaml
