// The packument rewrite without a document tree: one validating scan writes
// the compact form of the input as the JSON codecs would, copying the bytes it
// does not change and writing anew only the tarball links, strings whose
// escapes differ from the writer's and dist-tags.latest. Key order follows
// the codec (kept, or ascending at every level).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/message.h"

namespace harbell::sentrel::npm::splice {

// What a scan of a packument found and wrote. The texts point into the input
// or into the scan's own storage and live as long as the Scan does.
class Scan {
 public:
  // Scans the document and writes its compact form. False when the document
  // is one the scan leaves to the decoder: anything it cannot read (the
  // decoder then refuses it with its own error), a key written with escapes,
  // a repeated key, a top level that is not an object, a name, versions,
  // dist-tags.latest, version entry, dist or tarball of an unexpected kind.
  // A link is moved onto base when base is given; one that does not parse
  // is left to the decoder too.
  bool Run(std::string_view input, bool sorted, const http::Url* base);

  std::string_view Name() const { return name_; }
  std::string_view Latest() const { return latest_; }
  // The keys of "versions", in document order.
  const std::vector<std::string_view>& Versions() const { return versions_; }
  // Whether the document has a "time" object, and a version's publish time
  // in it when that is a string.
  bool HasTimes() const { return has_times_; }
  std::optional<std::string_view> TimeOf(std::string_view version) const;

  // Writes dist-tags.latest as the given version.
  void SetLatest(std::string_view version);
  // Writes the rewritten document into the given string, which may be the
  // input's own: the input is no longer read after SetLatest.
  void Output(std::string& into) const;

 private:
  friend class Scanner;
  struct Seg {
    uint32_t off, len;
  };
  std::string out_;  // the written bytes, in pieces the segments put in order
  // The top level's pieces in output order; a piece of length 0 stands for
  // the pieces of the member object nested_[off].
  std::vector<Seg> root_;
  std::vector<std::vector<Seg>> nested_;
  std::string_view name_, latest_;
  std::vector<std::string_view> versions_;
  std::vector<std::pair<std::string_view, std::string_view>> times_;  // sorted by key
  bool has_times_ = false;
  std::deque<std::string> decoded_;  // texts that held escapes, decoded
  std::string_view input_;
  bool sorted_ = false;
  uint32_t dist_tags_list_ = UINT32_MAX;  // index into nested_
  const char* dist_tags_at_ = nullptr;    // where its object starts in the input
};

}  // namespace harbell::sentrel::npm::splice
