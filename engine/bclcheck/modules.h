// The modules a BCL program may import, the functions each offers, the
// object classes it lets bcl_init create and their methods. One table, read
// by the checker and mirrored in src/bcl/DIALECT.md.
#pragma once

#include <string_view>
#include <vector>

namespace harbell::bclcheck {

struct FunctionSpec {
  std::string_view name;
  // Position of an argument that is a regular expression (compiled when it
  // is a literal), or -1.
  int regex_arg = -1;
  // The argument is a rule set text whose "regex" rules are compiled.
  bool ruleset_arg = false;
};

struct ClassSpec {
  std::string_view name;  // constructor: module.name(...)
  bool ruleset_arg = false;
  std::vector<FunctionSpec> methods;
};

struct ModuleSpec {
  std::string_view name;
  std::vector<FunctionSpec> functions;
  std::vector<ClassSpec> classes;
};

// nullptr when the module is not offered.
const ModuleSpec* find_module(std::string_view name);
const FunctionSpec* find_function(const ModuleSpec& m, std::string_view name);
const ClassSpec* find_class(const ModuleSpec& m, std::string_view name);
const FunctionSpec* find_method(const ClassSpec& c, std::string_view name);

// The language's own functions (regsub, regsuball).
const FunctionSpec* find_builtin_function(std::string_view name);

// Built-in subroutine names (bcl_recv, ...).
bool is_builtin_sub(std::string_view name);
// Actions of return (...).
bool is_action(std::string_view name);
// Roots of request variables (req, bereq, ...).
bool is_variable_root(std::string_view name);

}  // namespace harbell::bclcheck
