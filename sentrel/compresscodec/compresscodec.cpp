#include "sentrel/compresscodec/compresscodec.h"

#include <lzma.h>
#include <sys/mman.h>
#include <zlib.h>
// For the buffer modes: the decompressor writing into the reader's buffer
// and the compressor reading the writer's, neither copying into a window of
// its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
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
  size_t limit() const { return limit_; }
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

struct FreeCompressor {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using Compressor = std::unique_ptr<ZSTD_CCtx, FreeCompressor>;

// A context with the parameters of every zstd stream written.
Result<Compressor> newCompressor() {
  Compressor c(ZSTD_createCCtx());
  if (c == nullptr) return fail(Error("zstd: out of memory"));
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, 23);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1);
  return c;
}

class ZstdCodec : public StreamCodec {
 public:
  // The pieces are gathered into a block small enough to stay in cache and
  // handed to the stream a block at a time.
  Result<std::string> CompressPieces(size_t total, const Pieces& pieces) const {
    auto made = newCompressor();
    if (!made) return fail(made.error());
    ZSTD_CCtx* c = made->get();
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

  // The writer fills one buffer, handing what it has written over a block
  // or more at a time; the compressor reads it where it lies. The last byte
  // is held back until the writer is done, so that the last block is
  // compressed as the last, exactly as one call over the whole text does.
  Result<std::string> CompressWritten(size_t total, const Pieces& pieces) const {
    std::unique_ptr<char[]> buf(new char[total]);
    std::mutex mu;
    std::condition_variable cv;
    size_t published = 0, count = 0;
    bool finished = false, over = false;
    constexpr size_t kHandOver = 256 * 1024;
    std::thread writer([&] {
      size_t at = 0, told = 0;
      bool past = false;
      pieces([&](std::string_view p) {
        if (past) return;
        if (p.size() > total - at) {
          past = true;
          return;
        }
        std::memcpy(buf.get() + at, p.data(), p.size());
        at += p.size();
        if (at - told >= kHandOver) {
          {
            std::lock_guard lock(mu);
            published = at;
          }
          cv.notify_one();
          told = at;
        }
      });
      {
        std::lock_guard lock(mu);
        published = count = at;
        over = past;
        finished = true;
      }
      cv.notify_one();
    });
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{writer};

    auto made = newCompressor();
    if (!made) return fail(made.error());
    ZSTD_CCtx* c = made->get();
    ZSTD_CCtx_setPledgedSrcSize(c, total);
    ZSTD_CCtx_setParameter(c, ZSTD_c_stableInBuffer, 1);
    const size_t bound = ZSTD_compressBound(total);
    std::string out;
    out.resize(std::min(bound, total / 8 + 64 * 1024));
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer in{buf.get(), 0, 0};
    auto feed = [&](ZSTD_EndDirective how) -> Status {
      for (;;) {
        size_t r = ZSTD_compressStream2(c, &ob, &in, how);
        if (ZSTD_isError(r)) return fail(errorf("zstd: {}", ZSTD_getErrorName(r)));
        if (how == ZSTD_e_end ? r == 0 : in.pos == in.size) return ok();
        if (ob.pos == ob.size) {
          if (out.size() >= bound) return fail(errorf("zstd: more than the {} bytes announced", total));
          out.resize(std::min(bound, out.size() * 2));
          ob.dst = out.data();
          ob.size = out.size();
        }
      }
    };
    for (;;) {
      size_t avail;
      bool end;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return finished || published >= in.size + kHandOver; });
        avail = published;
        end = finished;
      }
      if (end) break;
      in.size = std::min(avail, total - 1);
      if (auto st = feed(ZSTD_e_continue); !st) return fail(st.error());
    }
    if (over) return fail(errorf("zstd: more than the {} bytes announced", total));
    if (count != total) return fail(errorf("zstd: {} bytes handed over, {} announced", count, total));
    in.size = total;
    if (auto st = feed(ZSTD_e_end); !st) return fail(st.error());
    out.resize(ob.pos);
    return out;
  }

  Result<std::string> Compress(std::string_view data) const override {
    auto c = newCompressor();
    if (!c) return fail(c.error());
    std::string out;
    out.resize(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress2(c->get(), out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return fail(errorf("zstd: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  }

  Result<std::unique_ptr<Output>> decompressed(std::string_view body, size_t limit) const override {
    std::unique_ptr<Output> out;
    auto st = streamed(body, [&](size_t state) {
      out = std::make_unique<Output>(limit, state);
      return out.get();
    });
    if (!st) return fail(st.error());
    return finished(std::move(out));
  }

  // What decompressing body into limit bytes fails with, the output thrown
  // away as it comes: the error a reader of the same body gets from
  // decompressed(), but for the budget's.
  static std::optional<Error> failure(std::string_view body, size_t limit) {
    Discard out(limit);
    auto st = streamed(body, [&](size_t) { return &out; });
    if (st) return std::nullopt;
    return st.error();
  }

 private:
  // Output's ways without keeping anything.
  class Discard {
   public:
    explicit Discard(size_t limit) : limit_(limit) {}
    size_t limit() const { return limit_; }
    Status start() { return ok(); }
    char* next(size_t& avail) {
      avail = std::min(kChunk, limit_ + 1 - count_);
      return chunk_.data();
    }
    Status put(size_t n) {
      if (n > limit_ - count_) return fail(too_large(limit_));
      count_ += n;
      return ok();
    }
    Status state(size_t) { return ok(); }

   private:
    const size_t limit_;
    size_t count_ = 0;
    std::vector<char> chunk_ = std::vector<char>(kChunk);
  };

  // Decompresses body a chunk at a time into the output that make(the
  // decoder's state) gives.
  template <class Make>
  static Status streamed(std::string_view body, Make&& make) {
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
    auto* out = make(ZSTD_sizeof_DCtx(d));
    if (auto st = out->start(); !st) return fail(st.error());
    size_t last = 1;
    for (;;) {
      size_t avail;
      char* dst = out->next(avail);
      if (avail == 0) return fail(too_large(out->limit()));
      ZSTD_outBuffer ob{dst, avail, 0};
      last = ZSTD_decompressStream(d, &ob, &in);
      if (ZSTD_isError(last)) return fail(errorf("zstd: {}", ZSTD_getErrorName(last)));
      // The window a frame asks for is allocated as the frame starts.
      if (auto st = out->state(ZSTD_sizeof_DCtx(d)); !st) return fail(st.error());
      if (auto st = out->put(ob.pos); !st) return fail(st.error());
      if (last == 0 && in.pos == in.size) return ok();
      if (in.pos == in.size && ob.pos < ob.size) return fail(Error("zstd: unexpected EOF"));
    }
  }

 public:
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
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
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

// Pages of their own, as the body budget's buffers are, of a size known up
// front and charged whole.
class Mapping {
 public:
  static Result<std::unique_ptr<Mapping>> make(size_t n) {
    auto charge = BudgetCharge::take(BodyBudget::process(), n);
    if (!charge) return fail(charge.error());
    auto m = std::unique_ptr<Mapping>(new Mapping(std::move(*charge)));
    if (n == 0) return m;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(errorf("body buffer of {} bytes: {}", n, std::strerror(errno)));
    m->data_ = static_cast<char*>(p);
    m->size_ = n;
    return m;
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  explicit Mapping(BudgetCharge charge) : charge_(std::move(charge)) {}
  char* data_ = nullptr;
  size_t size_ = 0;
  BudgetCharge charge_;
};

// A body decompressed before it was handed over: whole at once.
class WholeUnfolding : public Unfolding {
 public:
  explicit WholeUnfolding(std::unique_ptr<Held> held) : held_(std::move(held)) {}
  std::string_view whole() const override { return held_->view(); }
  size_t written(size_t) override { return held_->view().size(); }
  Status done() override { return ok(); }

 private:
  std::unique_ptr<Held> held_;
};

// One zstd frame that states its size, decompressed straight into a mapping
// of that size, a slice of the body at a time so that the reader can follow.
class ZstdUnfolding : public Unfolding {
 public:
  ZstdUnfolding(std::string_view body, size_t limit, std::unique_ptr<Mapping> out, ZSTD_DCtx* d,
                BudgetCharge state, size_t stateBytes)
      : body_(body), limit_(limit), out_(std::move(out)), d_(d), state_(std::move(state)), stateBytes_(stateBytes) {}
  ~ZstdUnfolding() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ZSTD_freeDCtx(d_);
  }
  // Holding the slot until the decompression ends.
  void start(std::unique_ptr<Slot> slot) {
    slot_ = std::move(slot);
    thread_ = std::thread([this] { run(); });
  }

  std::string_view whole() const override { return {out_->data(), out_->size()}; }
  size_t written(size_t want) override {
    want = std::min(want, out_->size());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ >= want || ended_; });
    return written_;
  }
  Status done() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    if (error_) return fail(decompressError(*error_));
    return ok();
  }

 private:
  // Each step hands the decoder this much more of the body: some hundreds
  // of kilobytes of text, written directly where the reader finds it.
  static constexpr size_t kStep = 32 * 1024;
  static constexpr size_t kPopulate = size_t{2} << 20, kPopulateAhead = size_t{4} << 20;

  void run() {
    std::optional<Error> err = decode();
    // The decoder writing into a buffer of the stated size tells damage
    // apart otherwise than the streaming one: a refused body is refused
    // with the words every other reader of it gets.
    if (err && !is(*err, ErrBodyBudget) && !stop_) {
      if (auto streamed = ZstdCodec::failure(body_, limit_)) err = std::move(streamed);
    }
    slot_.reset();
    {
      std::lock_guard lock(mu_);
      error_ = std::move(err);
      ended_ = true;
    }
    cv_.notify_all();
  }

  std::optional<Error> decode() {
    ZSTD_outBuffer ob{out_->data(), out_->size(), 0};
    ZSTD_inBuffer in{body_.data(), 0, 0};
    [[maybe_unused]] size_t populated = 0;
    [[maybe_unused]] bool populate = true;
    for (;;) {
      if (stop_) return Error("zstd: stopped");
      // The pages the next steps write are made ahead of them in a few
      // calls rather than one fault at a time. A kernel that cannot leaves
      // them to the faults.
#ifdef MADV_POPULATE_WRITE
      while (populate && populated < out_->size() && populated < ob.pos + kPopulateAhead) {
        const size_t n = std::min(kPopulate, out_->size() - populated);
        if (::madvise(out_->data() + populated, n, MADV_POPULATE_WRITE) != 0) populate = false;
        populated += n;
      }
#endif
      const size_t before = in.pos, wrote = ob.pos;
      in.size = std::min(body_.size(), in.pos + kStep);
      const size_t r = ZSTD_decompressStream(d_, &ob, &in);
      if (ZSTD_isError(r)) return errorf("zstd: {}", ZSTD_getErrorName(r));
      // The block buffer a frame asks for is allocated as it starts.
      if (const size_t now = ZSTD_sizeof_DCtx(d_); now > stateBytes_) {
        auto more = BudgetCharge::take(BodyBudget::process(), now - stateBytes_);
        if (!more) return more.error();
        extra_.push_back(std::move(*more));
        stateBytes_ = now;
      }
      if (ob.pos != wrote) {
        {
          std::lock_guard lock(mu_);
          written_ = ob.pos;
        }
        cv_.notify_all();
      }
      if (r == 0) {
        if (in.pos != body_.size() || ob.pos != ob.size) return Error("zstd: frame size mismatch");
        state_.release();
        extra_.clear();
        return std::nullopt;
      }
      if (in.pos == body_.size() && before == in.pos && wrote == ob.pos) return Error("zstd: unexpected EOF");
    }
  }

  std::string_view body_;
  const size_t limit_;
  std::unique_ptr<Mapping> out_;
  ZSTD_DCtx* d_;
  BudgetCharge state_;
  std::vector<BudgetCharge> extra_;
  size_t stateBytes_;
  std::unique_ptr<Slot> slot_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t written_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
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

Result<std::unique_ptr<Unfolding>> DecompressUnfolding(const Codec& codec, std::string_view body, size_t max_bytes) {
  // One frame that states a size and lies whole in the body; anything else
  // (frames one after another, a skippable one) takes the streaming path,
  // with its errors.
  const unsigned long long size =
      &codec == &Zstd() && zstd_magic(body) ? ZSTD_getFrameContentSize(body.data(), body.size()) : ZSTD_CONTENTSIZE_ERROR;
  auto streaming = [&]() -> Result<std::unique_ptr<Unfolding>> {
    auto held = DecompressHeld(codec, body, max_bytes);
    if (!held) return fail(held.error());
    return std::unique_ptr<Unfolding>(std::make_unique<WholeUnfolding>(std::move(*held)));
  };
  // A frame that states more than the ceiling, or more than the budget has
  // room for, goes the streaming way too: that stops at the same bounds, but
  // a damaged frame is refused for its damage where the damage comes first,
  // in the words every other decompression of it gives.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size == 0 || size > max_bytes ||
      ZSTD_findFrameCompressedSize(body.data(), body.size()) != body.size()) {
    return streaming();
  }
  auto slot = std::make_unique<Slot>();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return fail(decompressError(Error(kStart, "zstd: out of memory")));
  struct Free {
    ZSTD_DCtx* d;
    ~Free() {
      if (d != nullptr) ZSTD_freeDCtx(d);
    }
  } free_{d};
  // The same bound on the window a frame may ask for as the streaming path
  // keeps, although the window is the output here.
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
  ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1);
  const size_t stateBytes = ZSTD_sizeof_DCtx(d) + kChunk;
  auto state = BudgetCharge::take(BodyBudget::process(), stateBytes);
  if (!state) return fail(state.error());
  auto out = Mapping::make(static_cast<size_t>(size));
  if (!out) {
    // The streaming decoder takes a slot and charges the budget itself.
    state->release();
    slot.reset();
    return streaming();
  }
  auto u = std::make_unique<ZstdUnfolding>(body, max_bytes, std::move(*out), d, std::move(*state), stateBytes);
  free_.d = nullptr;
  u->start(std::move(slot));
  return std::unique_ptr<Unfolding>(std::move(u));
}

Result<std::string> CompressWritten(const Codec& codec, size_t total, const Pieces& pieces) {
  if (const auto* z = dynamic_cast<const ZstdCodec*>(&codec); z != nullptr && total > 0) {
    auto r = z->CompressWritten(total, pieces);
    if (!r) return fail(wrap(r.error(), "compress"));
    return r;
  }
  return CompressPieces(codec, total, pieces);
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
