// The JSON Schema of the configuration, generated from the field descriptions
// of the records, the cross-field rules and the reload-class index.
#pragma once

#include <string>

#include "base/error.h"

namespace harbell::config {

// The schema text (sorted keys, two-space indentation, a final newline). The
// same text on every call.
const std::string& Schema();

}  // namespace harbell::config
