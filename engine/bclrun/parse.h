// Reads a BCL program and the files it includes into a syntax tree. The
// static checks of the dialect (names, modules, patterns) belong to the
// checker in engine/bclcheck; this parser only builds what the interpreter
// runs and refuses text it cannot read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/bclrun/ast.h"
#include "base/error.h"

namespace harbell::bclrun {

// Files larger than this are refused before they are read into the tree.
inline constexpr size_t kMaxSourceBytes = 8u << 20;

// Parses the program at path; includes are searched along bcl_path
// (":"-separated; empty: the main file's directory).
Result<std::shared_ptr<Program>> parse_program(const std::string& path, const std::string& bcl_path);

// Parses a program given as text; includes as for parse_program (empty
// bcl_path: the current directory).
Result<std::shared_ptr<Program>> parse_source(const std::string& name, std::string_view source,
                                              const std::string& bcl_path);

}  // namespace harbell::bclrun
