// The one place where the substitute decides whether a BCL program compiles.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::rovarir {

// Checks the program at path, searching includes along bcl_path (":"-joined
// directories). label_exists answers whether a label of that name is loaded.
// A refusal's message begins "Message from BCC-compiler:".
Result<void> check_program(const std::string& path, const std::string& bcl_path,
                           const std::function<bool(std::string_view)>& label_exists);

}  // namespace harbell::rovarir
