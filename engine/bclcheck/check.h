// Static checks of a BCL program as the substitute engine applies them on
// every load: the program and every file it includes must parse, name only
// the modules and functions the engine offers, call only subroutines that
// exist, use objects only after their declaration, carry regular expressions
// that compile (literals, or literals joined with "+"), refer in regsub
// replacements only to groups the pattern has, pass every function the
// number and types of arguments its signature asks for, end each built-in
// subroutine (and what it calls) only with actions that subroutine allows,
// and hold no template leftovers. The dialect is described in
// src/bcl/DIALECT.md.
//
// Thread safety: the functions below keep no state; they may be called from
// several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::bclcheck {

struct CheckOptions {
  // When set, a hand-over `return (label(NAME));` is refused unless this
  // answers true for NAME. When empty, label names are not looked up.
  std::function<bool(std::string_view)> label_exists;
};

// What a program that passed the checks is made of.
struct CheckedProgram {
  // Every file read, main file first, then includes in the order met
  // (paths as resolved).
  std::vector<std::string> files;
  // Labels the program hands requests over to, in first-use order, no repeats.
  std::vector<std::string> labels;
  // Names of the subroutines the program defines (built-in and own), sorted.
  std::vector<std::string> subroutines;
};

// Reads the program at `path` and every file it includes and checks them.
// Includes that are not absolute are searched in the directories of
// `bcl_path` (":"-separated, in order); with an empty `bcl_path` the main
// file's directory is searched.
//
// A refusal is an Error whose message begins "Message from BCC-compiler:",
// followed by a newline, the fault, and the file and position:
//   Message from BCC-compiler:
//   Expected ';' got 'sub'
//   ('/path/to/file.bcl' Line 3 Pos 1)
Result<CheckedProgram> check_program(const std::string& path, const std::string& bcl_path,
                                     const CheckOptions& options = {});

// The same checks for a program given as text; `name` stands for the file
// name in messages and relative includes are searched as for check_program
// (with an empty `bcl_path`: the current directory).
Result<CheckedProgram> check_source(const std::string& name, std::string_view source,
                                    const std::string& bcl_path, const CheckOptions& options = {});

}  // namespace harbell::bclcheck
