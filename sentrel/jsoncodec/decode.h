// The JSON reader behind both codecs. Private to the codec library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "sentrel/jsoncodec/storage.h"
#include "base/error.h"

namespace harbell::sentrel::jsoncodec::detail {

// Deeper nesting than this is refused when reading and when writing, so that
// neither recursion can exhaust the stack.
inline constexpr int kMaxDepth = 1000;
// Texts are measured in 32-bit lengths.
inline constexpr size_t kMaxDocument = size_t{0xFFFFFFFF} - 4096;

// Reads one JSON text (any top-level value) into a new document.
Result<std::shared_ptr<Doc>> Parse(std::string text);

}  // namespace harbell::sentrel::jsoncodec::detail
