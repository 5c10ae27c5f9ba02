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

// Objects of at most this many input bytes, this deep or deeper (the
// top-level value is at depth 1, lists count), are read again when used
// rather than kept (ObjNode::lazy). Handlers look into the entries of a
// manifest's top-level members (a packument's versions, an index page's
// files) and rarely below them: those entries are kept, so that they are not
// read twice.
inline constexpr uint32_t kLazyObjectBytes = 4096;
inline constexpr int kLazyDepth = 4;

// Reads the members of a lazy object of the document for good.
void Materialize(Doc& doc, ObjNode* obj);
// The object with its members read into the given arena, the object itself
// left lazy: for a writer that needs them once.
ObjNode Materialized(const Doc& doc, const ObjNode* obj, Arena& into);

}  // namespace harbell::sentrel::jsoncodec::detail
