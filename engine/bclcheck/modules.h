// The modules a BCL program may import, the functions each offers, the
// object classes it lets bcl_init create and their methods. One table, read
// by the checker and mirrored in src/bcl/DIALECT.md.
#pragma once

#include <string_view>
#include <vector>

namespace harbell::bclcheck {

// Value types of expressions, arguments and results. kAny stands for a
// value whose type the checker does not follow (most variables); it fits
// every parameter but an enum.
enum class Type { kVoid, kAny, kString, kInt, kReal, kDuration, kBytes, kBool, kBackend, kProbe, kAcl, kBlob, kEnum };

struct ParamSpec {
  std::string_view name;
  Type type = Type::kString;
  bool optional = false;
  // kEnum: the names accepted, separated by "|".
  std::string_view enums = {};
  // A regular expression, compiled when it is made of constants.
  bool regex = false;
  // A rule set text whose "regex" rules are compiled.
  bool ruleset = false;
};

struct FunctionSpec {
  std::string_view name;
  std::vector<ParamSpec> params;
  Type result = Type::kVoid;
};

struct ClassSpec {
  std::string_view name;  // constructor: module.name(...)
  std::vector<ParamSpec> params;
  std::vector<FunctionSpec> methods;
};

std::string_view type_name(Type t);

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
// Whether a built-in subroutine may end with the action.
bool action_allowed(std::string_view sub, std::string_view action);
// The actions a built-in subroutine may end with, for messages.
std::string_view allowed_actions(std::string_view sub);
// Roots of request variables (req, bereq, ...).
bool is_variable_root(std::string_view name);

}  // namespace harbell::bclcheck
