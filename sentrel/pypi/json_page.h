// A project page in its JSON form, read in one pass without building a
// tree: the text each value is written as by the request's codec (compact,
// the writer's escapes, a repeated name keeping its later value, members in
// the codec's order), and where in that text the members a rewrite reads or
// replaces lie. A rewrite then copies whole ranges and writes only what it
// changes. The reader accepts and refuses what the codecs' reader does (the
// same grammar, UTF-8 check, depth and size bounds, trailing bytes).
// One page per request, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sentrel/jsoncodec/jsoncodec.h"

namespace harbell::sentrel::pypi::jsonpage {

// Offsets into Page::text.
struct Range {
  uint32_t b = 0, e = 0;
};

// A decoded string: in Page::text between its quotes, or in Page::side.
struct Text {
  uint32_t off = 0, len = 0;
  bool side = false;
};

// One live member of an object the page keeps apart (the top level, "meta",
// each file): its text from the name to the end of the value.
struct Member {
  Range member;
  Range value;
  Text key;
  Text str;  // the value when it is a string
  jsoncodec::Kind kind = jsoncodec::Kind::kNull;
  int32_t obj = -1;  // the value when it is an object the page keeps apart
};

// The live members of such an object, in the order the codec writes them.
struct Object {
  uint32_t first = 0, count = 0;  // into Page::members
  // Whether the object's text reads as those members in that order, and
  // so does the text of every kept object inside it.
  bool inOrder = true;
  Range text;
};

// One element of a list the page looks into ("versions", "files").
struct Element {
  jsoncodec::Kind kind = jsoncodec::Kind::kNull;
  Range text;
  Text str;         // when a string
  int32_t obj = -1;  // when an object: into Page::objects
};

struct Page {
  std::string text;
  std::string side;
  std::vector<Member> members;
  std::vector<Object> objects;
  // The document is an object (under the plain codec, null reads as an
  // object without members and is written "null").
  bool isNull = false;
  int32_t top = -1;
  // The elements of the top level's live "versions" and "files" when they
  // are lists, and of "meta" when it is an object (-1 otherwise).
  std::vector<Element> versions;
  std::vector<Element> files;
  int32_t meta = -1;

  std::string_view str(const Text& t) const {
    return std::string_view(t.side ? side : text).substr(t.off, t.len);
  }
  std::string_view at(Range r) const { return std::string_view(text).substr(r.b, r.e - r.b); }
  // The live member of objects[obj] named key, or nullptr.
  const Member* get(int32_t obj, std::string_view key) const;
};

// Reads body as the codec would decode it; sorted selects the plain codec's
// member order. An error is what the codec refuses.
Result<Page> Read(std::string body, bool sorted);

// Appends value as the codec writes a string set by a handler (bytes that
// are not UTF-8 become U+FFFD).
void AppendStringValue(std::string& out, std::string_view value);

// Appends objects[obj] with the given replacements; a name the object lacks is added where the
// codec puts a new member (last, or in key order when sorted).
// A replacement is a name and the text of its new value, or a writer of it.
struct Replacement {
  std::string_view key;
  std::string_view value;
  const std::function<void(std::string&)>* write = nullptr;
  // The object's member of that name when the caller has it at hand.
  const Member* at = nullptr;
};
void AppendObject(std::string& out, const Page& page, int32_t obj, const Replacement* repl, size_t n, bool sorted);

}  // namespace harbell::sentrel::pypi::jsonpage
