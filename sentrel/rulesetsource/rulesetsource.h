// The frame shared by the remote ruleset sources: the rules for a source's
// name and sub paths, which files of a tree are rulesets, the content hash
// that tells a real change from a republished file, and the two time
// settings. Stateless; every function may be called from any thread.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace harbell::sentrel::rulesetsource {

inline constexpr std::string_view kNamePattern = "^[A-Za-z0-9._-]+$";

// Lexical clean of a slash-separated path: repeated slashes and "."
// elements removed, ".." resolved, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);

Status CheckName(std::string_view name);
Status CheckSubPath(std::string_view raw);
// Ends in ".yaml" or ".yml" (case-sensitive).
bool IsRulesetFile(std::string_view path);
// Whether path (relative, slash-separated) is a ruleset file the cleaned sub
// path selects: the sub path itself, or below it with no hidden element.
bool Selects(std::string_view sub_path, std::string_view path);
// The selected files below dir, sorted, each once; every sub path must select
// at least one ("no ruleset found at %q"). Symbolic-link loops end.
Result<std::vector<std::string>> SelectDir(const std::string& dir, const std::vector<std::string>& sub_paths);
// SHA-256 over the stream's lines, "\r\n" read as "\n", lines beginning
// "date:" left out; lines are at most 1 MiB.
Result<std::string> ContentHash(std::istream& in);
// The duration in text, or def when text is empty; it must be positive.
Result<Duration> ParseDuration(std::string_view field, std::string_view text, Duration def);

}  // namespace harbell::sentrel::rulesetsource
