// The copying repodata filter. Nearly every package record of an index is
// kept, and the codecs would write most of them as they came: one validating
// scan reads the document exactly as the codecs' decoder does and records
// where the bytes of the answer lie in the input, writing anew only what the
// codec's encoder would write otherwise (strings whose escapes differ, members
// put in key order, spacing dropped). Removed records are left out, and the
// rules are asked once per name and version rather than once per file.
//
// Anything the scan cannot read exactly as the decoder does (a document the
// decoder refuses, a key written with escapes, a repeated key, a package map
// that is not an object, deep nesting, a codec it does not know) is left to
// the decoding filter before any rule is asked, and that filter refuses what
// it cannot decode.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sentrel/firewall/handler/request_context.h"

namespace harbell::sentrel::conda {

namespace splice {
class Plan;
}

// How much of a document still being written is there: waits until at
// least want bytes are (or no more will come) and returns how many are.
using Arrived = std::function<size_t(size_t want)>;

// One index read by the copying scan, then filtered, then written.
class SplicedRepodata {
 public:
  SplicedRepodata();
  ~SplicedRepodata();
  SplicedRepodata(const SplicedRepodata&) = delete;
  SplicedRepodata& operator=(const SplicedRepodata&) = delete;

  // Reads doc, which must outlive the writing, for the codec's form. False
  // when it is one the scan leaves to the decoding filter. With arrived, doc
  // may still be being written: the scan follows the writing, waiting for
  // ahead bytes past each package record before reading it, and reads
  // exactly what it would read of the whole document.
  bool Read(std::string_view doc, const jsoncodec::Codec* codec, const Arrived& arrived = {},
            size_t ahead = size_t{256} << 10);
  // Asks the rules about every record and drops those they do not allow.
  void Filter(std::string_view channel, const firewall::FirewallRequestContext& ctx);
  // The answer's length, and its bytes handed to put in order.
  size_t Size() const;
  void Write(const std::function<void(std::string_view)>& put) const;
  std::string Output() const;

 private:
  std::unique_ptr<splice::Plan> plan_;
};

// The document filtered by the copying scan, or nothing when it is one the
// scan leaves to the decoding filter (nothing has been asked of the rules
// then).
std::optional<std::string> spliceRepodata(std::string_view doc, std::string_view channel,
                                          const firewall::FirewallRequestContext& ctx);

// The decoding filter: every package record decoded and encoded again
// through the context's codec.
Result<std::string> filterRepodataDecoding(std::string_view doc, std::string_view channel,
                                           const firewall::FirewallRequestContext& ctx);

}  // namespace harbell::sentrel::conda
