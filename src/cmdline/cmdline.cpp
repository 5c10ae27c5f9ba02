/*
 * Matches command-line arguments against declared switches and writes the results straight into
 * the variables the caller bound. Bool and String fill the table that Parse and Usage both work
 * from, so declarations come first and the bound variables must live until parsing is done. Parse
 * writes as it goes: after an error, switches before the bad one have already changed their
 * targets.
 */
#include "src/cmdline/cmdline.h"

#include <algorithm>

#include "base/format.h"

namespace harbell::cmdline {

void Parser::Bool(std::string name, bool* target, std::string help) {
  switches_.push_back(Switch{std::move(name), target, nullptr, {}, std::move(help)});
}

void Parser::String(std::string name, std::string* target, std::string placeholder, std::string help) {
  switches_.push_back(Switch{std::move(name), nullptr, target, std::move(placeholder), std::move(help)});
}

// A linear search; of two switches with one name, the one declared first wins.
const Parser::Switch* Parser::find(std::string_view name) const {
  for (const auto& s : switches_)
    if (s.name == name) return &s;
  return nullptr;
}

namespace {
// Leaves out untouched when the text is none of the six accepted words, which may be in any letter
// case.
bool parseBool(std::string_view text, bool& out) {
  std::string t = to_lower(text);
  if (t == "1" || t == "t" || t == "true") {
    out = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "false") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

Parser::Outcome Parser::Parse(const std::vector<std::string>& args) {
  complaint_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      complaint_ = "bad switch syntax: " + std::string(arg);
      return Outcome::kError;
    }
    std::string_view name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Switch* s = find(name);
    if (s == nullptr) {
      // Reached only when the program has not declared the name, so its own -h or -help takes
      // precedence.
      if (name == "h" || name == "help") return Outcome::kHelp;
      complaint_ = "unknown switch: -" + std::string(name);
      return Outcome::kError;
    }
    if (s->flag != nullptr) {
      bool b = true;
      if (has_value && !parseBool(value, b)) {
        complaint_ = "invalid value " + quote(value) + " for switch -" + s->name + ": want true or false";
        return Outcome::kError;
      }
      *s->flag = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        complaint_ = "switch needs a value: -" + s->name;
        return Outcome::kError;
      }
      // Takes the next argument whatever it looks like: in "-a -b" with a value switch a, the
      // value is "-b".
      value = args[++i];
    }
    *s->value = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string Parser::Usage() const {
  std::vector<const Switch*> sorted;
  for (const auto& s : switches_) sorted.push_back(&s);
  // Sorts pointers, so the declaration order in switches_ stays as it is.
  std::sort(sorted.begin(), sorted.end(), [](const Switch* a, const Switch* b) { return a->name < b->name; });
  std::string out = "Usage: " + program_ + " [switches]\n";
  for (const Switch* s : sorted) {
    out += "  -" + s->name;
    if (s->value != nullptr) out += " " + s->placeholder;
    out += "\n        " + s->help + "\n";
  }
  return out;
}

}  // namespace harbell::cmdline
