// The template tree carried inside the program: every file below
// src/bcl/templates, embedded at build time, addressed "templates/<name>".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace harbell::bcl {

struct TemplateFile {
  std::string_view path;  // "templates/root.bcl.tpl"
  std::string_view data;
};

// All files, sorted by path.
const std::vector<TemplateFile>& template_files();

// The content of the file at path; nullopt when the tree has none.
inline std::optional<std::string_view> template_file(std::string_view path) {
  for (const auto& f : template_files()) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace harbell::bcl
