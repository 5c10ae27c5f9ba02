// Compression codecs for repository indexes that handlers read whole, filter
// and write back in the compression the request path names: identity, gzip,
// zstd and xz. Decompression is bounded three ways: by a ceiling on the size
// of what one body may expand to, by a process-wide limit on how many
// decompressions run at once, and by the process-wide body budget
// (base/body_budget.h) that their output and decoder state are charged to,
// so that a compression bomb, or a burst of them, is refused with an error
// instead of exhausting memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::sentrel::compresscodec {

// One compression format. Codecs have no state and serve any number of
// requests at once; every call makes its own stream.
class Codec {
 public:
  virtual ~Codec() = default;
  // Compresses data whole (the written stream ends with its trailer).
  virtual Result<std::string> Compress(std::string_view data) const = 0;
  // Decompresses body, failing with ErrTooLarge as soon as the output would
  // pass limit bytes. Concatenated gzip members and xz streams read as one.
  virtual Result<std::string> Decompress(std::string_view body, size_t limit) const = 0;
  // "plain", "gzip", "zstd", "xz".
  virtual std::string_view Name() const = 0;
};

const Codec& Plain();
const Codec& Gzip();
const Codec& Zstd();
const Codec& XZ();

// The codec a file name implies: ".gz", ".zst", ".xz" (any letter case) at
// the end of path; null for any other name.
const Codec* FromExtension(std::string_view path);

// Process-wide bounds on decompression.
struct Limits {
  // The most bytes one body may expand to (a body of exactly this size is
  // accepted). Well below the machine's memory: handlers hold it whole.
  size_t max_bytes = size_t{256} << 20;
  // The most decompressions running at once; further callers wait.
  int max_concurrent = 4;
};
// Replaces the limits; calls in progress keep the ones they started with.
void SetLimits(Limits limits);
Limits GetLimits();

inline constexpr ErrorKind ErrTooLarge{"decompressed payload too large"};

// Decompresses body through codec within the process limits: "decompress: "
// before the library's error when the stream cannot be started,
// "decompress read: " when it fails part way, "decompressed payload
// exceeds N bytes" when it expands past the ceiling, and ErrBodyBudget's
// error when the body budget has no room for it. Nothing partial is
// returned.
Result<std::string> DecompressAll(const Codec& codec, std::string_view body);
// The same with an explicit ceiling (still under the concurrency limit).
Result<std::string> DecompressAll(const Codec& codec, std::string_view body, size_t max_bytes);
// Decompressed bytes left in the pages the decompression wrote them to,
// which stay charged to the body budget until this is destroyed: for a
// reader that needs the bytes only for a while and no string of its own.
class Held {
 public:
  virtual ~Held() = default;
  virtual std::string_view view() const = 0;
};
// DecompressAll without the copy into a string.
Result<std::unique_ptr<Held>> DecompressHeld(const Codec& codec, std::string_view body, size_t max_bytes);

// A decompression that goes on, on a thread of its own, while its reader
// reads what it has written so far. The text is written in order into one
// mapping of the size the body states, charged to the body budget until this
// is destroyed; destroying it stops the decompression. One reader.
class Unfolding {
 public:
  virtual ~Unfolding() = default;
  // The whole text's place and size. Only the bytes written() reports may
  // be read until done() has succeeded.
  virtual std::string_view whole() const = 0;
  // Waits until at least want bytes (at most the whole size) are written or
  // the decompression has ended, and returns how many are written.
  virtual size_t written(size_t want) = 0;
  // Waits for the end: the decompression's error, with DecompressAll's
  // wording, or the whole text written.
  virtual Status done() = 0;
};
// Starts decompressing body, which must outlive the result. A body whose
// size is not stated up front (or that another codec than zstd wrote) is
// decompressed before this returns, as DecompressHeld does, and is whole at
// once. A body refused before anything is written is refused here.
Result<std::unique_ptr<Unfolding>> DecompressUnfolding(const Codec& codec, std::string_view body, size_t max_bytes);

// Compresses data: "compress: " before a library error.
Result<std::string> CompressAll(const Codec& codec, std::string_view data);

// Hands the pieces of one text to put, in order.
using Pieces = std::function<void(const std::function<void(std::string_view)>& put)>;
// Compresses the text that pieces hands over (total bytes in all) as
// CompressAll compresses it, without holding the text whole where the codec
// can take it piece by piece (zstd); the others are handed it whole.
Result<std::string> CompressPieces(const Codec& codec, size_t total, const Pieces& pieces);
// The same bytes as CompressAll of the whole text, which pieces writes into
// one buffer on a thread of its own while the codec compresses what is
// written so far (zstd; the others compress the buffer once it is whole).
// pieces must not touch what the calling thread uses meanwhile.
Result<std::string> CompressWritten(const Codec& codec, size_t total, const Pieces& pieces);

}  // namespace harbell::sentrel::compresscodec
