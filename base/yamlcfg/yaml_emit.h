// The project's one YAML emitter: block style, four-space indentation, head
// comments above keys, and text quoted only where plain text would read
// back as something else.
#pragma once

#include <string>
#include <string_view>

#include "base/yamlcfg/yaml_node.h"

namespace harbell::config::yaml {

// The YAML text of the tree rooted at root, ending with a newline.
std::string emit(const Node& root);

// A text scalar as emitted: plain when it reads back as the same text, else
// double-quoted with backslash escapes.
std::string emit_text(std::string_view s);

}  // namespace harbell::config::yaml
