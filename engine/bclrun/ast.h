// The syntax tree of a BCL program as the substitute engine runs it: the
// declarations of every file (includes expanded where they stand) and the
// bodies of the subroutines. Built once per load, read-only afterwards, so
// several request threads may walk one tree at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace harbell::bclrun {

struct Expr;
using ExprP = std::unique_ptr<Expr>;

// A literal's kind; numbers carry their unit.
enum class LitKind { kString, kInt, kReal, kDuration, kBytes, kBool };

struct Arg {
  std::string name;  // empty for a positional argument
  ExprP value;
};

struct Expr {
  enum Kind { kLiteral, kName, kCall, kUnary, kBinary } kind = kLiteral;
  LitKind lit = LitKind::kString;
  std::string text;    // string literal, name, called function, operator
  double number = 0;   // numeric literals (durations in seconds, sizes in bytes)
  std::vector<Arg> args;  // call arguments
  ExprP lhs, rhs;      // unary: lhs only
  int line = 0;
};

struct Stmt;
using Block = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum Kind { kSet, kUnset, kCall, kIf, kNew, kSynthetic, kHashData, kReturn, kExpr } kind = kExpr;
  std::string target;  // set/unset variable, called subroutine, new object name, action name
  std::string op;      // "=", "+=", "-="
  ExprP value;         // set value, new constructor call, synthetic/hash_data argument, expression
  std::vector<Arg> args;  // return action arguments
  // if: the conditions and their blocks in order; a final block without a
  // condition is the else branch.
  std::vector<ExprP> conds;
  std::vector<Block> blocks;
  std::string file;
  int line = 0;
};

// A property of a backend or probe: a value or a nested group.
struct Property {
  ExprP value;
  std::map<std::string, Property> group;
  bool is_group = false;
};

struct AclEntry {
  bool negated = false;
  std::string address;
  int prefix = -1;  // -1: the whole address
};

struct Program {
  std::string path;
  std::vector<std::string> imports;
  std::map<std::string, std::map<std::string, Property>> backends;  // "none" backends have no properties
  std::map<std::string, std::map<std::string, Property>> probes;
  std::map<std::string, std::vector<AclEntry>> acls;
  // Built-in subroutines hold one body per file that defines them, in
  // include order; others exactly one.
  std::map<std::string, std::vector<const Block*>> subs;
  std::vector<std::unique_ptr<Block>> bodies;
};

}  // namespace harbell::bclrun
