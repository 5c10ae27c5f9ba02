// The actions of the -schema and -validate switches.
#pragma once

#include <cstdio>

namespace harbell::config {

// Writes the embedded JSON Schema unchanged to out; returns the exit status 0.
int RunSchema(std::FILE* out = stdout);

// Merges the files named in HARBELL_CONFIG over the defaults and validates
// them, touching no work directory or log file. Prints "configuration is
// valid" (stdout, status 0) or "configuration is invalid: <fault>" (stderr,
// status 1).
int RunValidate(std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace harbell::config
