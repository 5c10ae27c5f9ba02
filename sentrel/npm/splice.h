// The packument rewrite without a document tree: one validating scan plans
// the compact form of the input as the JSON codecs would write it, as pieces
// of the input it does not change and of the few bytes it writes anew (the
// tarball links, strings whose escapes differ from the writer's and
// dist-tags.latest); the answer is copied once, piece by piece. Key order
// follows the codec (kept, or ascending at every level).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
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
  // input's own: the input and the texts above are no longer read after.
  void Output(std::string& into) const;

  // What the scan holds for its plan beside the bytes of the answer, in
  // bytes: its pieces and the records it keeps of the document.
  size_t Held() const;

 private:
  friend class Scanner;
  // A piece of the answer: len bytes at off in the input (in out_ when
  // members are put in order) or, with kOwn set in len, in own_. A piece
  // holds less than 2 GiB.
  struct Piece {
    uint32_t off, len;
  };
  static constexpr uint32_t kOwn = 0x80000000u;
  // An object of the top two levels put in order: its pieces [first, end)
  // are written as its members, the pieces ranges_[from, to), in order.
  // These objects hold nearly the whole document, so that they are laid
  // out only when the answer is written.
  struct Layout {
    uint32_t first, end, from, to;
  };
  void Emit(std::string& out, uint32_t first, uint32_t end) const;

  std::string own_;  // the bytes written anew: re-encoded strings, links, latest
  // With members put in order, the answer in document order with every
  // object below the top two levels already in order: those are written
  // once when read, so that the plan holds pieces only for the top two
  // levels and the input need not outlive the scan's reading of it.
  struct Bytes {
    std::unique_ptr<char[]> p;
    size_t size = 0, cap = 0;
    // Room for n more bytes, growing by at least step when there is none.
    char* room(size_t n, size_t step);
  };
  Bytes out_;
  std::vector<Piece> pieces_;  // the answer in document order, the top two levels left to put in order
  std::vector<Layout> layouts_;  // ascending by first
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
  uint64_t size_ = 0;  // of the answer
  uint32_t latest_piece_ = UINT32_MAX;  // the piece of dist-tags.latest's string
  std::string_view name_, latest_;
  std::vector<std::string_view> versions_;
  std::vector<std::pair<std::string_view, std::string_view>> times_;  // in document order
  mutable std::vector<uint32_t> by_key_;  // times_ by key, once a version is not where the last one found was
  mutable size_t next_time_ = 0;
  bool has_times_ = false;
  std::deque<std::string> decoded_;  // texts that held escapes, decoded
  std::string_view input_;
  bool sorted_ = false;
};

}  // namespace harbell::sentrel::npm::splice
