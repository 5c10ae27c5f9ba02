#include "sentrel/compresscodec/compresscodec.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include "base/body_budget.h"
#include "base/format.h"

namespace harbell::sentrel::compresscodec {
namespace {

// The stream could not be started (a bad header): reported as "decompress: ".
constexpr ErrorKind kStart{"decompress start"};

constexpr size_t kChunk = 64 * 1024;

Error too_large(size_t limit) {
  return Error(ErrTooLarge, fmt::format("decompressed payload exceeds {} bytes", limit));
}

// Where a decompression writes: a chunk at a time into pages charged to the
// process-wide body budget, together with the decoder's own state, so that
// a burst of index bombs, each within its ceiling, cannot add up past what
// every body read of the process may hold. A decompression the budget has
// no room for is refused (ErrBodyBudget), as other bounded reads are.
class Output {
 public:
  Output(size_t limit, size_t state)
      : budget_(BodyBudget::process()), limit_(limit), buf_(budget_, limit), state_(state) {}

  // Charges the decoder's state first: the fixed part and this chunk.
  Status start() {
    auto c = BudgetCharge::take(budget_, state_ + kChunk);
    if (!c) return fail(c.error());
    charge_.emplace(std::move(*c));
    return ok();
  }

  // Room for up to one chunk, no more than limit + 1 bytes in all, so that
  // an overrun is seen without holding more than the ceiling.
  char* next(size_t& avail) {
    avail = std::min(kChunk, limit_ + 1 - buf_.size());
    return chunk_.data();
  }
  // Keeps n bytes written at next().
  Status put(size_t n) {
    if (n > buf_.room()) return fail(too_large(limit_));
    return buf_.append(std::string_view(chunk_.data(), n));
  }
  // The decoder's state grew (or shrank) to bytes: the budget follows.
  Status state(size_t bytes) {
    if (bytes <= state_) return ok();
    auto more = BudgetCharge::take(budget_, bytes - state_);
    if (!more) return fail(more.error());
    extra_.push_back(std::move(*more));
    state_ = bytes;
    return ok();
  }
  Result<std::string> take() { return buf_.take(); }
  std::string_view view() const { return buf_.view(); }
  // The decoder is gone: only the output stays charged.
  void settle() {
    charge_.reset();
    extra_.clear();
  }

 private:
  BodyBudget& budget_;
  const size_t limit_;
  BoundedBuffer buf_;
  size_t state_;
  std::optional<BudgetCharge> charge_;
  std::vector<BudgetCharge> extra_;
  std::vector<char> chunk_ = std::vector<char>(kChunk);
};

// zlib's inflate state and its 32 KiB window.
constexpr size_t kInflateState = 48 * 1024;

class PlainCodec : public Codec {
 public:
  Result<std::string> Compress(std::string_view data) const override { return std::string(data); }
  Result<std::string> Decompress(std::string_view body, size_t limit) const override {
    if (body.size() > limit) return fail(too_large(limit));
    auto c = BudgetCharge::take(BodyBudget::process(), body.size());
    if (!c) return fail(c.error());
    return std::string(body);
  }
  std::string_view Name() const override { return "plain"; }
};

std::unique_ptr<Output> finished(std::unique_ptr<Output> out) {
  out->settle();
  return out;
}

// A codec whose output is written into an Output, which can be kept as it
// is rather than copied into a string of its own.
class StreamCodec : public Codec {
 public:
  virtual Result<std::unique_ptr<Output>> decompressed(std::string_view body, size_t limit) const = 0;
  Result<std::string> Decompress(std::string_view body, size_t limit) const override {
    auto out = decompressed(body, limit);
    if (!out) return fail(out.error());
    return (*out)->take();
  }
};

class GzipCodec : public StreamCodec {
 public:
  Result<std::string> Compress(std::string_view data) const override {
    z_stream z{};
    // 16 + 15: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail(Error("deflate init failed"));
    gz_header h{};
    h.time = 0;
    h.os = 255;
    deflateSetHeader(&z, &h);
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    size_t n = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return fail(errorf("deflate failed ({})", rc));
    out.resize(n);
    return out;
  }

  Result<std::unique_ptr<Output>> decompressed(std::string_view body, size_t limit) const override {
    z_stream z{};
    if (inflateInit2(&z, 16 + 15) != Z_OK) return fail(Error(kStart, "gzip: inflate init failed"));
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    gz_header hdr{};
    inflateGetHeader(&z, &hdr);
    bool first = true;  // still in the first member, whose header starts the stream
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    auto out = std::make_unique<Output>(limit, kInflateState);
    if (auto st = out->start(); !st) return fail(st.error());
    // Until the first header is read, a failure means the body is no gzip.
    auto failure = [&](std::string msg) { return fail(first && hdr.done != 1 ? Error(kStart, msg) : Error(msg)); };
    for (;;) {
      size_t avail;
      char* dst = out->next(avail);
      if (avail == 0) return fail(too_large(limit));
      z.next_out = reinterpret_cast<Bytef*>(dst);
      z.avail_out = static_cast<uInt>(avail);
      int rc = inflate(&z, Z_NO_FLUSH);
      if (auto st = out->put(avail - z.avail_out); !st) return fail(st.error());
      if (rc == Z_STREAM_END) {
        if (z.avail_in == 0) return finished(std::move(out));
        // Another member follows: read it into the same output.
        first = false;
        if (inflateReset(&z) != Z_OK) return fail(Error("gzip: reset failed"));
        continue;
      }
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR && z.avail_in == 0) return failure("gzip: unexpected EOF");
      if (rc == Z_BUF_ERROR) continue;
      return failure(fmt::format("gzip: {}", z.msg != nullptr ? z.msg : "invalid data"));
    }
  }
  std::string_view Name() const override { return "gzip"; }
};

// A zstd frame or a skippable frame starts the body.
bool zstd_magic(std::string_view b) {
  if (b.size() < 4) return false;
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
               static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
  return v == 0xFD2FB528u || (v & 0xFFFFFFF0u) == 0x184D2A50u;
}

// The parameters of every zstd stream written.
void zstdParameters(ZSTD_CCtx* c) {
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 23);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
}

class ZstdCodec : public StreamCodec {
 public:
  // The pieces are gathered into a block small enough to stay in cache and
  // handed to the stream a block at a time.
  Result<std::string> CompressPieces(size_t total, const Pieces& pieces) const {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return fail(Error("zstd: out of memory"));
    struct Free {
      ZSTD_CCtx* c;
      ~Free() { ZSTD_freeCCtx(c); }
    } free_{c};
    zstdParameters(c);
    ZSTD_CCtx_setPledgedSrcSize(c, total);
    // Indexes shrink tenfold and more: the output starts at a fraction of
    // the bound and grows when that is not enough.
    const size_t bound = ZSTD_compressBound(total);
    std::string out;
    out.resize(std::min(bound, total / 8 + 64 * 1024));
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    constexpr size_t kBlock = 256 * 1024;
    std::vector<char> block(kBlock);
    size_t used = 0, fed = 0;
    size_t failed = 0;
    bool overflow = false;  // past the bound: more than announced
    auto feed = [&](ZSTD_EndDirective how) {
      ZSTD_inBuffer in{block.data(), used, 0};
      for (;;) {
        size_t r = ZSTD_compressStream2(c, &ob, &in, how);
        if (ZSTD_isError(r)) {
          failed = r;
          return;
        }
        if (how == ZSTD_e_end ? r == 0 : in.pos == in.size) break;
        if (ob.pos == ob.size) {
          if (out.size() >= bound) {
            overflow = true;
            return;
          }
          out.resize(std::min(bound, out.size() * 2));
          ob.dst = out.data();
          ob.size = out.size();
        }
      }
      fed += used;
      used = 0;
    };
    pieces([&](std::string_view p) {
      while (!p.empty() && failed == 0 && !overflow) {
        size_t n = std::min(p.size(), kBlock - used);
        std::memcpy(block.data() + used, p.data(), n);
        used += n;
        p.remove_prefix(n);
        if (used == kBlock) feed(ZSTD_e_continue);
      }
    });
    if (failed == 0 && !overflow) feed(ZSTD_e_end);
    if (failed != 0) return fail(errorf("zstd: {}", ZSTD_getErrorName(failed)));
    if (overflow) return fail(errorf("zstd: more than the {} bytes announced", total));
    if (fed != total) return fail(errorf("zstd: {} bytes handed over, {} announced", fed, total));
    out.resize(ob.pos);
    return out;
  }

  Result<std::string> Compress(std::string_view data) const override {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return fail(Error("zstd: out of memory"));
    zstdParameters(c);
    std::string out;
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) return fail(errorf("zstd: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  }

  Result<std::unique_ptr<Output>> decompressed(std::string_view body, size_t limit) const override {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d == nullptr) return fail(Error(kStart, "zstd: out of memory"));
    struct Free {
      ZSTD_DCtx* d;
      ~Free() { ZSTD_freeDCtx(d); }
    } free_{d};
    // A frame may ask for a window up to 128 MiB; more is refused so that
    // the decoder's own memory stays bounded too.
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
    if (!zstd_magic(body))
      return fail(Error(kStart, "zstd: invalid input: magic number mismatch"));
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    auto out = std::make_unique<Output>(limit, ZSTD_sizeof_DCtx(d));
    if (auto st = out->start(); !st) return fail(st.error());
    size_t last = 1;
    for (;;) {
      size_t avail;
      char* dst = out->next(avail);
      if (avail == 0) return fail(too_large(limit));
      ZSTD_outBuffer ob{dst, avail, 0};
      last = ZSTD_decompressStream(d, &ob, &in);
      if (ZSTD_isError(last)) return fail(errorf("zstd: {}", ZSTD_getErrorName(last)));
      // The window a frame asks for is allocated as the frame starts.
      if (auto st = out->state(ZSTD_sizeof_DCtx(d)); !st) return fail(st.error());
      if (auto st = out->put(ob.pos); !st) return fail(st.error());
      if (last == 0 && in.pos == in.size) return finished(std::move(out));
      if (in.pos == in.size && ob.pos < ob.size) return fail(Error("zstd: unexpected EOF"));
    }
  }
  std::string_view Name() const override { return "zstd"; }
};

class XZCodec : public StreamCodec {
 public:
  Result<std::string> Compress(std::string_view data) const override {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 8u << 20;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out;
    out.resize(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    lzma_ret rc = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr,
                                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                            reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    if (rc != LZMA_OK) return fail(errorf("xz: encoder error {}", static_cast<int>(rc)));
    out.resize(pos);
    return out;
  }

  Result<std::unique_ptr<Output>> decompressed(std::string_view body, size_t limit) const override {
    lzma_stream s = LZMA_STREAM_INIT;
    // 64 MiB covers the dictionaries of every preset; larger ones are refused.
    if (lzma_stream_decoder(&s, 64u << 20, LZMA_CONCATENATED) != LZMA_OK)
      return fail(Error(kStart, "xz: decoder init failed"));
    struct End {
      lzma_stream* s;
      ~End() { lzma_end(s); }
    } end{&s};
    s.next_in = reinterpret_cast<const uint8_t*>(body.data());
    s.avail_in = body.size();
    auto out = std::make_unique<Output>(limit, lzma_memusage(&s));
    if (auto st = out->start(); !st) return fail(st.error());
    for (;;) {
      size_t avail;
      char* dst = out->next(avail);
      if (avail == 0) return fail(too_large(limit));
      s.next_out = reinterpret_cast<uint8_t*>(dst);
      s.avail_out = avail;
      lzma_ret rc = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      // The dictionary a stream asks for is allocated as its block starts.
      if (auto st = out->state(static_cast<size_t>(lzma_memusage(&s))); !st) return fail(st.error());
      if (auto st = out->put(avail - s.avail_out); !st) return fail(st.error());
      if (rc == LZMA_STREAM_END) return finished(std::move(out));
      if (rc == LZMA_OK) continue;
      if (rc == LZMA_BUF_ERROR) return fail(s.total_out == 0 ? Error(kStart, "xz: unexpected EOF") : Error("xz: unexpected EOF"));
      std::string msg = rc == LZMA_FORMAT_ERROR ? "xz: invalid header magic bytes"
                        : rc == LZMA_MEMLIMIT_ERROR ? "xz: dictionary too large"
                        : rc == LZMA_DATA_ERROR ? "xz: data is corrupt"
                        : rc == LZMA_OPTIONS_ERROR ? "xz: unsupported options"
                        : fmt::format("xz: decoder error {}", static_cast<int>(rc));
      if (rc == LZMA_FORMAT_ERROR || (rc == LZMA_OPTIONS_ERROR && s.total_out == 0)) return fail(Error(kStart, msg));
      return fail(Error(msg));
    }
  }
  std::string_view Name() const override { return "xz"; }
};

std::mutex g_mu;
std::condition_variable g_cv;
Limits g_limits;
int g_running = 0;

// One slot of the process-wide concurrency limit, held for one decompression.
class Slot {
 public:
  Slot() {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_running < std::max(1, g_limits.max_concurrent); });
    ++g_running;
  }
  ~Slot() {
    {
      std::lock_guard lock(g_mu);
      --g_running;
    }
    g_cv.notify_one();
  }
};

}  // namespace

const Codec& Plain() {
  static const PlainCodec c;
  return c;
}
const Codec& Gzip() {
  static const GzipCodec c;
  return c;
}
const Codec& Zstd() {
  static const ZstdCodec c;
  return c;
}
const Codec& XZ() {
  static const XZCodec c;
  return c;
}

const Codec* FromExtension(std::string_view path) {
  std::string p = to_lower(path);
  if (ends_with(p, ".gz")) return &Gzip();
  if (ends_with(p, ".zst")) return &Zstd();
  if (ends_with(p, ".xz")) return &XZ();
  return nullptr;
}

void SetLimits(Limits limits) {
  {
    std::lock_guard lock(g_mu);
    g_limits = limits;
  }
  g_cv.notify_all();
}

Limits GetLimits() {
  std::lock_guard lock(g_mu);
  return g_limits;
}

Result<std::string> DecompressAll(const Codec& codec, std::string_view body) {
  return DecompressAll(codec, body, GetLimits().max_bytes);
}

namespace {

Error decompressError(const Error& e) {
  if (is(e, ErrTooLarge) || is(e, ErrBodyBudget)) return e;
  if (e.kind() == &kStart) return wrap(Error(e.message()), "decompress");
  return wrap(e, "decompress read");
}

class HeldOutput : public Held {
 public:
  explicit HeldOutput(std::unique_ptr<Output> out) : out_(std::move(out)) {}
  std::string_view view() const override { return out_->view(); }

 private:
  std::unique_ptr<Output> out_;
};

class HeldString : public Held {
 public:
  explicit HeldString(std::string s) : s_(std::move(s)) {}
  std::string_view view() const override { return s_; }

 private:
  std::string s_;
};

}  // namespace

Result<std::string> DecompressAll(const Codec& codec, std::string_view body, size_t max_bytes) {
  Slot slot;
  auto r = codec.Decompress(body, max_bytes);
  if (r) return r;
  return fail(decompressError(r.error()));
}

Result<std::unique_ptr<Held>> DecompressHeld(const Codec& codec, std::string_view body, size_t max_bytes) {
  const auto* stream = dynamic_cast<const StreamCodec*>(&codec);
  if (stream == nullptr) {
    auto r = DecompressAll(codec, body, max_bytes);
    if (!r) return fail(r.error());
    return std::unique_ptr<Held>(std::make_unique<HeldString>(std::move(*r)));
  }
  Slot slot;
  auto out = stream->decompressed(body, max_bytes);
  if (!out) return fail(decompressError(out.error()));
  return std::unique_ptr<Held>(std::make_unique<HeldOutput>(std::move(*out)));
}

Result<std::string> CompressAll(const Codec& codec, std::string_view data) {
  auto r = codec.Compress(data);
  if (!r) return fail(wrap(r.error(), "compress"));
  return r;
}

Result<std::string> CompressPieces(const Codec& codec, size_t total, const Pieces& pieces) {
  if (const auto* z = dynamic_cast<const ZstdCodec*>(&codec)) {
    auto r = z->CompressPieces(total, pieces);
    if (!r) return fail(wrap(r.error(), "compress"));
    return r;
  }
  std::string text;
  text.reserve(total);
  pieces([&](std::string_view p) { text.append(p); });
  return CompressAll(codec, text);
}

}  // namespace harbell::sentrel::compresscodec
