#include "sentrel/npm/splice.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "sentrel/jsoncodec/decode.h"
#include "sentrel/jsoncodec/escapes.h"
#include "sentrel/jsoncodec/writer.h"

namespace harbell::sentrel::npm::splice {

// Where in a packument a value sits, as far as the rewrite cares.
enum class Where : uint8_t { kOther, kRoot, kName, kVersions, kEntry, kDist, kTarball, kTime, kTimeEntry, kDistTags, kLatest };

// Keys compared as the codecs order them (bytes, unsigned), eight at a time:
// the keys of a packument share long beginnings ("dependency-number-"), and
// every object's keys are compared to check their order and to find its
// shape.
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline bool keyEq(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *x = a.data(), *y = b.data();
  // Keys of up to 24 bytes, nearly all of them, in overlapping words
  // compared without a branch per word.
  if (n < 8) {
    if (n >= 4) return ((load4(x) ^ load4(y)) | (load4(x + n - 4) ^ load4(y + n - 4))) == 0;
    if (n == 0) return true;
    return x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1];
  }
  if (n <= 16) return ((load8(x) ^ load8(y)) | (load8(x + n - 8) ^ load8(y + n - 8))) == 0;
  if (n <= 24)
    return ((load8(x) ^ load8(y)) | (load8(x + 8) ^ load8(y + 8)) | (load8(x + n - 8) ^ load8(y + n - 8))) == 0;
  size_t i = 0;
  for (; i + 8 < n; i += 8)
    if (load8(a.data() + i) != load8(b.data() + i)) return false;
  // The last eight bytes, overlapping those already compared: no byte loop
  // for the tail, whose length differs from key to key.
  return load8(a.data() + n - 8) == load8(b.data() + n - 8);
}

// A key's first eight bytes, zero after its end, in an integer whose order
// is theirs: where two differ, the keys are in that order.
inline uint64_t prefix8(std::string_view k) {
  if (k.size() >= 8) return __builtin_bswap64(load8(k.data()));
  uint64_t v = 0;
  for (size_t i = 0; i < k.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(k[i])) << (56 - 8 * i);
  return v;
}

// Copies a member of an object put in order: most are a few dozen bytes,
// copied without a call, in overlapping words.
__attribute__((always_inline)) inline void copy_member(char* d, const char* s, size_t n) {
  if (n >= 8 && n <= 16) {
    const uint64_t a = load8(s), b = load8(s + n - 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    const uint64_t a = load8(s), b = load8(s + 8), c = load8(s + n - 16), e = load8(s + n - 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + 8, &b, 8);
    std::memcpy(d + n - 16, &c, 8);
    std::memcpy(d + n - 8, &e, 8);
  } else {
    std::memcpy(d, s, n);
  }
}

inline bool keyLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
      const uint64_t x = load8(a.data() + i), y = load8(b.data() + i);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    // Overlapping the bytes before, which are equal: they do not decide.
    const uint64_t x = load8(a.data() + n - 8), y = load8(b.data() + n - 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    return a.size() < b.size();
  }
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// Where, in a stretch of the document ahead of the scan, the bytes are that
// end a plain run of a string's text (see jsoncodec::SkipPlainString): the
// quotes, backslashes, control bytes and 0xE2 bytes, as offsets in the
// document, ascending. The stretch is looked at 64 bytes a step, all of
// them at once, so that finding where one string ends does not wait on
// where the one before it ended: a run of members that are a key and a
// plain string is then walked quote by quote from this list. Every such
// byte of the stretch is listed, so that two entries next to one another
// say that no such byte lies between them.
class StopIndex {
 public:
  // Bytes looked at per stretch: the list of one stays in the first-level
  // cache.
  static constexpr size_t kStretch = 16384;

  StopIndex() : at_(kStretch + 64) {}

  // The entries from the one at offset off on, in a stretch that holds off
  // (filled anew from off when none does), through their end; false when
  // no stretch can hold off (it is within 64 bytes of the end) or the byte
  // there is not one the list holds.
  bool from(const char* in0, const char* end, uint32_t off, const uint32_t*& first, const uint32_t*& last) {
    if (off < begin_ || off >= end_) {
      if (static_cast<size_t>(end - in0) - off < 64) return false;
      fill(in0, end, off);
    }
    if (bad_) return false;
    const uint32_t* a = at_.data() + cur_;
    const uint32_t* const z = at_.data() + count_;
    while (a < z && *a < off) ++a;
    cur_ = static_cast<size_t>(a - at_.data());
    if (a == z || *a != off) return false;
    first = a;
    last = z;
    return true;
  }

  // The first byte at or after p that ends a plain run, as
  // jsoncodec::SkipPlainString finds it.
  const char* next(const char* in0, const char* end, const char* p) {
    const auto off = static_cast<uint32_t>(p - in0);
    if (off >= end_ || off < begin_) {
      if (off < begin_ || static_cast<size_t>(end - in0) - off < 64) return jsoncodec::SkipPlainString(p, end);
      fill(in0, end, off);
    }
    // A document found not to be UTF-8 is refused whatever follows: the
    // scan reads it no further (the run reaches the end unclosed).
    if (bad_) return end;
    const uint32_t* a = at_.data() + cur_;
    const uint32_t* const z = at_.data() + count_;
    while (a < z && *a < off) ++a;
    cur_ = static_cast<size_t>(a - at_.data());
    // None in the rest of the stretch: the scan goes on after it.
    if (a == z) return jsoncodec::SkipPlainString(in0 + end_, end);
    return in0 + *a;
  }

  // Records that the entries before next were read.
  void consumed(const uint32_t* next) { cur_ = static_cast<size_t>(next - at_.data()); }

 private:
  void fill(const char* in0, const char* end, uint32_t off) {
    const size_t room = static_cast<size_t>(end - in0) - off;
    const size_t n = std::min(kStretch, room) & ~size_t{63};
    const char* p = in0 + off;
    uint32_t* out = at_.data();
    size_t k = 0;
#if HARBELL_JSONCODEC_X86
    if (kHasAVX2BMI) {
      k = fillAVX2(p, n, off, out);
    } else {
      for (size_t i = 0; i < n; i += 64) {
        const uint64_t m = static_cast<uint64_t>(jsoncodec::detail::PlainStops16(p + i)) |
                           static_cast<uint64_t>(jsoncodec::detail::PlainStops16(p + i + 16)) << 16 |
                           static_cast<uint64_t>(jsoncodec::detail::PlainStops16(p + i + 32)) << 32 |
                           static_cast<uint64_t>(jsoncodec::detail::PlainStops16(p + i + 48)) << 48;
        k = flatten(m, off + static_cast<uint32_t>(i), out, k);
      }
    }
#else
    for (size_t i = 0; i < n; ++i)
      if (jsoncodec::detail::EndsPlainRun(static_cast<unsigned char>(p[i]))) out[k++] = off + static_cast<uint32_t>(i);
#endif
    begin_ = off;
    end_ = off + static_cast<uint32_t>(n);
    count_ = k;
    cur_ = 0;
    check(in0, end, end_);
  }

 public:
  // Whether the whole document is UTF-8, the part not checked yet checked
  // now. Until then, what the scan read of it may not be.
  bool utf8(const char* in0, const char* end) {
    check(in0, end, static_cast<size_t>(end - in0));
    return !bad_;
  }

 private:
  // Checks that the document is UTF-8 from where the last check ended up
  // to byte to, as each stretch is filled: its bytes are then in the cache,
  // where a check of the whole document before the scan would be a pass
  // of its own over it through memory. A part ends before a byte that
  // starts a character (or at the end), so that no character is cut in
  // two: every part of a valid document is valid, and a part of an invalid
  // one is not. Where four bytes in a row continue a character, the
  // document is not UTF-8 and the part starting with the fourth says so.
  void check(const char* in0, const char* end, size_t to) {
    const auto size = static_cast<size_t>(end - in0);
    to = std::min(to, size);
    size_t at = to;
    for (int i = 0; i < 3 && at > checked_ && at < size && (static_cast<unsigned char>(in0[at]) & 0xC0) == 0x80; ++i)
      --at;
    if (at <= checked_) return;
    if (!simdjson::validate_utf8(in0 + checked_, at - checked_)) bad_ = true;
    checked_ = at;
  }

#if HARBELL_JSONCODEC_X86
  // Taking the list's entries out of a mask is a count, a bit found and a
  // bit cleared per entry: with BMI the last is one instruction. Every
  // processor with AVX2 has BMI1 and BMI2 but for the rarest; they are asked
  // for all the same.
  static inline const bool kHasAVX2BMI = [] {
    __builtin_cpu_init();
    return jsoncodec::detail::kHasAVX2 && __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0 &&
           __builtin_cpu_supports("popcnt") != 0;
  }();

  __attribute__((target("avx2,bmi,bmi2,popcnt"))) static size_t fillAVX2(const char* p, size_t n, uint32_t off, uint32_t* out) {
    size_t k = 0;
    for (size_t i = 0; i < n; i += 64) {
      const uint64_t m = jsoncodec::detail::PlainStops32(p + i) |
                         static_cast<uint64_t>(jsoncodec::detail::PlainStops32(p + i + 32)) << 32;
      k = flattenBMI(m, off + static_cast<uint32_t>(i), out, k);
    }
    return k;
  }

  // flatten with BMI's count of trailing zeros, which is 64 for an empty
  // mask and so needs no bit to stand in for one.
  __attribute__((always_inline, target("avx2,bmi,bmi2,popcnt"))) static size_t flattenBMI(uint64_t m, uint32_t base,
                                                                                          uint32_t* out, size_t k) {
    const auto n = static_cast<size_t>(__builtin_popcountll(m));
    uint32_t* o = out + k;
    for (int i = 0; i < 8; ++i) {
      o[i] = base + static_cast<uint32_t>(_tzcnt_u64(m));
      m = _blsr_u64(m);
    }
    if (n > 8) {
      for (size_t i = 8; m != 0; ++i) {
        o[i] = base + static_cast<uint32_t>(_tzcnt_u64(m));
        m = _blsr_u64(m);
      }
    }
    return k + n;
  }
#endif

  // Appends the offsets of the bits of m, base the offset of its bit 0.
  // Eight are written whatever their number (the list has room for them),
  // so that the common block costs no branch per bit.
  __attribute__((always_inline)) static size_t flatten(uint64_t m, uint32_t base, uint32_t* out, size_t k) {
    const auto n = static_cast<size_t>(__builtin_popcountll(m));
    uint32_t* o = out + k;
    for (int i = 0; i < 8; ++i) {
      // The top bit stands in for an empty mask: what it writes lies past
      // the entries counted.
      o[i] = base + static_cast<uint32_t>(__builtin_ctzll(m | (uint64_t{1} << 63)));
      m &= m - 1;
    }
    if (n > 8) {
      for (size_t i = 8; m != 0; ++i) {
        o[i] = base + static_cast<uint32_t>(__builtin_ctzll(m));
        m &= m - 1;
      }
    }
    return k + n;
  }

  std::vector<uint32_t> at_;
  size_t count_ = 0, cur_ = 0;
  uint32_t begin_ = 0, end_ = 0;  // the offsets the stretch covers
  size_t checked_ = 0;            // the document is checked to be UTF-8 before this offset
  bool bad_ = false;              // and is not, somewhere before it
};

// The scan itself. It reads exactly the grammar the codecs' decoder reads,
// with the same depth and size bounds, and plans what their encoder would
// write for the decoded document: bytes between tokens dropped, strings in
// the writer's escapes, numbers as written, members in the codec's order.
// Bytes that come out as they went in are not copied here: the scan keeps a
// pending run of input and ends it as a piece when something else must be
// written. Where members are put in order, what the scan has read is written
// out as it goes, an object below the top two levels in its members' order
// as soon as it ends (from the input when it lies in the pending run), so
// that the plan is a few pieces per member of the top two levels whatever
// the document holds; those members are laid out in order when the answer
// is written.
class Scanner {
 public:
  using Piece = Scan::Piece;
  static constexpr uint32_t kOwn = Scan::kOwn;
  static constexpr uint32_t kMaxLen = kOwn - 1;

  Scanner(Scan& s, const http::Url* base)
      : s_(s),
        own_(s.own_),
        pieces_(s.pieces_),
        in0_(s.input_.data()),
        p_(in0_),
        e_(in0_ + s.input_.size()),
        run_(in0_),
        base_(base) {}

  void reserve(size_t members) { members_.reserve(members + 1024); }

  bool document() {
    skip_ws();
    if (p_ >= e_ || *p_ != '{') return false;
    if (!object(1, Where::kRoot)) return false;
    skip_ws();
    if (p_ != e_) return false;
    flush();
    s_.size_ = total_;
    return !failed_ && stops_.utf8(in0_, e_);
  }

 private:
  struct Member {
    std::string_view key;
    uint64_t start, end;  // output offsets: the key's quote, after the value
    uint32_t first, last;  // its pieces, at the top two levels
  };

  // Ends the pending run where a piece must end; returns the number of
  // pieces.
  uint32_t boundary() {
    flush();
    barrier_ = pieces_.size();
    return static_cast<uint32_t>(barrier_);
  }
  // The output offset of p_.
  uint64_t pos() const { return total_ + static_cast<uint64_t>(p_ - run_); }

  // Appends a piece, joined to the last one when both are of the input and
  // follow one another there, and the last one is not the end of a member
  // of the top two levels, whose pieces must stay whole.
  void add(uint32_t off, uint32_t len, bool own) {
    if (len == 0) return;
    total_ += len;
    if (!own && pieces_.size() > barrier_) {
      Piece& b = pieces_.back();
      if ((b.len & kOwn) == 0 && b.off + b.len == off && b.len <= kMaxLen - len) {
        b.len += len;
        return;
      }
    }
    pieces_.push_back({off, own ? len | kOwn : len});
  }

  void add_input(const char* q, size_t n) {
    if (sorted_()) {
      if (char* d = out_room(n)) {
        std::memcpy(d, q, n);
        add_out(n);
      }
      return;
    }
    while (n > 0) {
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(n, kMaxLen));
      add(static_cast<uint32_t>(q - in0_), len, false);
      q += len;
      n -= len;
    }
  }

  void flush_to(const char* q) {
    if (q > run_) add_input(run_, static_cast<size_t>(q - run_));
    run_ = q;
  }
  void flush() { flush_to(p_); }

  // Room for n more bytes at the end of what is written, or null (the scan
  // fails) past what a piece offset can name: the entry being read, or the
  // answer, which grows by an eighth: a document whose links grow a little
  // must not hold twice its size.
  char* out_room(size_t n) {
    if (deep_) return entry_.room(n, entry_.cap + 4096);
    if (s_.out_.size + n > UINT32_MAX) {
      failed_ = true;
      return nullptr;
    }
    return s_.out_.room(n, s_.out_.cap / 8 + 4096);
  }
  // Counts n bytes just written at the end: as the answer's pieces, or as
  // the entry's.
  void add_out(size_t n) {
    if (deep_) {
      entry_.size += n;
      total_ += n;
      return;
    }
    auto off = static_cast<uint32_t>(s_.out_.size);
    s_.out_.size += n;
    while (n > 0) {
      const uint32_t len = static_cast<uint32_t>(std::min<size_t>(n, kMaxLen));
      add(off, len, false);
      off += len;
      n -= len;
    }
  }
  // Where output offset o was written.
  char* written(uint64_t o) { return deep_ ? entry_.p.get() + (o - entry_start_) : s_.out_.p.get() + o; }

  // Appends bytes written anew.
  void add_own(std::string_view text) {
    if (sorted_()) {
      add_input(text.data(), text.size());
      return;
    }
    if (own_.size() + text.size() > UINT32_MAX || text.size() > kMaxLen) {
      failed_ = true;
      return;
    }
    const uint32_t off = static_cast<uint32_t>(own_.size());
    own_.append(text);
    add(off, static_cast<uint32_t>(text.size()), true);
  }

  // Compact documents hold no whitespace at all: every byte of it is at or
  // below the space, and no byte that may follow a token is.
  __attribute__((always_inline)) void skip_ws() {
    if (p_ < e_ && static_cast<unsigned char>(*p_) <= ' ') skip_ws_run();
  }
  __attribute__((noinline)) void skip_ws_run() {
    if (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t') {
      flush();
      while (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      run_ = p_;
    }
  }

  static Where child(Where w, std::string_view key) {
    switch (w) {
      case Where::kRoot:
        if (key == "name") return Where::kName;
        if (key == "versions") return Where::kVersions;
        if (key == "dist-tags") return Where::kDistTags;
        if (key == "time") return Where::kTime;
        return Where::kOther;
      case Where::kVersions: return Where::kEntry;
      case Where::kEntry: return key == "dist" ? Where::kDist : Where::kOther;
      case Where::kDist: return key == "tarball" ? Where::kTarball : Where::kOther;
      case Where::kTime: return Where::kTimeEntry;
      case Where::kDistTags: return key == "latest" ? Where::kLatest : Where::kOther;
      default: return Where::kOther;
    }
  }

  bool value(int depth, Where w, std::string_view key) {
    if (p_ >= e_) return false;
    const char c = *p_;
    // The members the rewrite reads must be of the kind it reads; anything
    // else is left to the decoder, whose errors say what is wrong.
    if (w != Where::kOther) {
      if ((w == Where::kVersions || w == Where::kEntry || w == Where::kDistTags) && c != '{') return false;
      if ((w == Where::kName || w == Where::kLatest) && c != '"') return false;
      if (w == Where::kTime && c != '{') return false;
      if (w == Where::kDist && c != '{') return false;
      if (w == Where::kTarball && c != '"') return false;
    }
    switch (c) {
      case '{': return object(depth + 1, w);
      case '[': return array(depth + 1);
      case '"': return string_value(w, key);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return false;
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(e_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool digits() {
    if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ >= e_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // Reads a string from its opening quote. text is its decoded form: a view
  // of the input when it holds no escape, else scratch_. recode is set when
  // the writer would write it otherwise than it is written (escapes, U+2028
  // or U+2029).
  bool string(std::string_view& text, bool& escaped, bool& recode) {
    const char* start = ++p_;
    escaped = recode = false;
    for (;;) {
      p_ = stops_.next(in0_, e_, p_);
      if (p_ >= e_) return false;
      const char c = *p_;
      if (c == '"') break;
      if (c == '\\') return escaped_string(start, text, escaped, recode);
      if (static_cast<unsigned char>(c) == 0xE2) {
        if (e_ - p_ > 2 && static_cast<unsigned char>(p_[1]) == 0x80 && (static_cast<unsigned char>(p_[2]) & 0xFE) == 0xA8)
          recode = true;
        ++p_;
        continue;
      }
      return false;  // a control character
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }

  // Lone surrogates become U+FFFD, as the decoder reads them.
  bool escaped_string(const char* start, std::string_view& text, bool& escaped, bool& recode) {
    escaped = recode = true;
    scratch_.assign(start, p_);
    if (jsoncodec::DecodeStringRest(p_, e_, scratch_) != jsoncodec::StringFault::kNone) return false;
    ++p_;
    text = scratch_;
    return true;
  }

  // A decoded text kept for after the scan.
  std::string_view keep(std::string_view text, bool escaped) {
    if (!escaped) return text;
    return s_.decoded_.emplace_back(text);
  }

  // Writes the string just read, from its opening quote at q, as text.
  void rewrite(const char* q, std::string_view text) {
    flush_to(q);
    scratch_out_.clear();
    jsoncodec::AppendString(scratch_out_, text);
    add_own(scratch_out_);
    run_ = p_;
  }

  // Moves a link onto the base into link_, as taking it apart with
  // http::parse_url and writing it with Url::text does. The links of a
  // packument share their beginning: once one is taken apart, a link that
  // starts with the same "scheme://authority" followed by a slash, and holds
  // no query, fragment or control byte, parses to the same parts but its
  // path, so the moved beginning is reused.
  bool move_link(std::string_view text) {
    const size_t n = link_from_.size();
    if (n != 0 && text.size() > n && text[n] == '/' && std::memcmp(text.data(), link_from_.data(), n) == 0) {
      const std::string_view path = text.substr(n);
      bool plain = true;
      for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '?' || c == '#') {
          plain = false;
          break;
        }
      }
      if (plain) {
        link_.assign(link_to_);
        link_.append(path);
        return true;
      }
    }
    auto u = http::parse_url(text);
    if (!u) return false;
    u->scheme = base_->scheme;
    u->host = base_->host;
    u->port = base_->port;
    link_ = u->text();
    if (!u->path.empty() && u->path.front() == '/' && text.find_first_of("?#") == std::string_view::npos) {
      link_from_.assign(text.substr(0, text.size() - u->path.size()));
      link_to_.assign(std::string_view(link_).substr(0, link_.size() - u->path.size()));
    } else {
      link_from_.clear();
    }
    return true;
  }

  bool string_value(Where w, std::string_view key) {
    const char* q = p_;
    std::string_view text;
    bool escaped, recode;
    if (!string(text, escaped, recode)) return false;
    switch (w) {
      case Where::kName:
        s_.name_ = keep(text, escaped);
        seen_name_ = true;
        break;
      case Where::kLatest:
        s_.latest_ = keep(text, escaped);
        seen_latest_ = true;
        // Written anew whether or not it changes, as a piece of its own for
        // SetLatest; no piece before it moves later, as it sits in an
        // object of the top two levels.
        flush_to(q);
        barrier_ = pieces_.size();
        rewrite(q, text);
        s_.latest_piece_ = static_cast<uint32_t>(pieces_.size() - 1);
        barrier_ = pieces_.size();
        return true;
      case Where::kTimeEntry: s_.times_.emplace_back(key, keep(text, escaped)); break;
      case Where::kTarball:
        if (base_ != nullptr) {
          // A link that does not parse is the decoder's to refuse.
          if (!move_link(text)) return false;
          // What the document model stores for text that is not UTF-8
          // differs from what the writer makes of it: left to the decoder.
          if (!simdjson::validate_utf8(link_.data(), link_.size())) return false;
          rewrite(q, link_);
          return true;
        }
        break;
      default: break;
    }
    if (recode) rewrite(q, text);
    return true;
  }

  bool array(int depth) {
    if (depth > jsoncodec::detail::kMaxDepth) return false;
    ++p_;
    skip_ws();
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!value(depth, Where::kOther, {})) return false;
      skip_ws();
      if (p_ < e_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < e_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool object(int depth, Where w) {
    if (depth > jsoncodec::detail::kMaxDepth) return false;
    if (w == Where::kTime) s_.has_times_ = true;
    if (w == Where::kVersions) seen_versions_ = true;
    if (w == Where::kDistTags) seen_dist_tags_ = true;
    // The top two levels keep their members as whole pieces, to be laid out
    // in order when the answer is written.
    const bool top = sorted_() && depth <= 2;
    const bool entry = sorted_() && depth == 3;
    if (top) boundary();
    if (entry) begin_entry();
    const uint32_t first = static_cast<uint32_t>(pieces_.size());
    const uint64_t start = pos();
    ++p_;
    const size_t base = members_.size();
    skip_ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        if (p_ >= e_ || *p_ != '"') return false;
        if (!top) {
          // Members that are a plain string, keyed by one, go through
          // without the general path; they are nearly all of a packument.
          const int r = plain_members(w);
          if (r > 0) break;
          if (r < 0) return false;
        }
        Member m{};
        m.start = pos();
        if (top) m.first = boundary();
        if (key_end_ != nullptr) {
          // A key without escapes or U+2028, its colon right after it.
          m.key = std::string_view(p_ + 1, static_cast<size_t>(key_end_ - p_ - 1));
          p_ = key_end_ + 2;
          key_end_ = nullptr;
        } else {
          bool escaped, recode;
          if (!string(m.key, escaped, recode)) return false;
          // A key is judged by its decoded text; the decoder reads escaped
          // ones, the scan leaves them to it.
          if (escaped || recode) return false;
          skip_ws();
          if (p_ >= e_ || *p_ != ':') return false;
          ++p_;
        }
        skip_ws();
        const Where cw = child(w, m.key);
        if (w == Where::kVersions) s_.versions_.push_back(m.key);
        if (!value(depth, cw, m.key)) return false;
        m.end = pos();
        if (top) m.last = boundary();
        members_.push_back(m);
        skip_ws();
        if (p_ < e_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < e_ && *p_ == '}') {
          ++p_;
          break;
        }
        return false;
      }
    }
    const uint64_t end = pos();
    if (top) boundary();
    const size_t n = members_.size() - base;
    const Member* ms = members_.data() + base;
    // Only objects out of order are kept as shapes, so one with the keys of
    // the last of its shape is out of order as that one was, and takes its
    // order without its keys being compared among themselves.
    const bool known = same_keys_as_last(ms, n);
    bool ascending = !known;
    for (size_t i = 1; i < n && ascending; ++i) ascending = keyLess(ms[i - 1].key, ms[i].key);
    if (!ascending) {
      if (!known) {
        order_.clear();
        for (uint32_t i = 0; i < n; ++i) order_.push_back(i);
        const auto less = [ms](uint32_t a, uint32_t b) { return keyLess(ms[a].key, ms[b].key); };
        if (n <= 16) {
          // The small objects of an entry (its dist, author, scripts) are
          // most of those out of order: sorted in place, without the set-up
          // of the general sort.
          for (size_t i = 1; i < n; ++i) {
            const uint32_t x = order_[i];
            size_t j = i;
            for (; j > 0 && less(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
            order_[j] = x;
          }
        } else {
          // The large ones (the versions, their times) are sorted on their
          // keys' first eight bytes, read once, as a number: those tell
          // nearly all keys apart, in the same order.
          keyed_.resize(n);
          for (uint32_t i = 0; i < n; ++i) keyed_[i] = {prefix8(ms[i].key), i};
          std::sort(keyed_.begin(), keyed_.end(), [ms](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
            return a.first != b.first ? a.first < b.first : keyLess(ms[a.second].key, ms[b.second].key);
          });
          for (size_t i = 0; i < n; ++i) order_[i] = keyed_[i].second;
        }
        // A repeated key: which member counts is the decoder's rule.
        for (size_t i = 1; i < n; ++i)
          if (keyEq(ms[order_[i - 1]].key, ms[order_[i]].key)) return false;
        // The objects of the top two levels (the versions, their times) are
        // one of a kind: kept as shapes, they would hold a record per
        // version that no object is compared with.
        if (depth > 2) remember_keys(ms, n);
      }
      if (top) {
        Scan::Layout l{first, static_cast<uint32_t>(pieces_.size()), static_cast<uint32_t>(s_.ranges_.size()), 0};
        for (size_t o = 0; o < n; ++o) s_.ranges_.emplace_back(ms[order_[o]].first, ms[order_[o]].last);
        l.to = static_cast<uint32_t>(s_.ranges_.size());
        s_.layouts_.push_back(l);
      } else if (sorted_() && !entry) {
        reorder(start, end, ms, n);
      }
    }
    if (entry) end_entry(start, end, ms, n, !ascending);
    members_.resize(base);
    return true;
  }

  // Reads members of the object being read, from the quote of a key, for
  // as long as each is a key and a string value that come out as they are
  // written, with nothing between the tokens, in a place the rewrite does
  // not read. Returns 1 when that read the object's closing brace, -1 for
  // what the document cannot hold (the decoder refuses it too), else 0 with
  // p_ at the first member it leaves to the general path. The position is
  // kept in a register: the general path's keeps it in the scanner, and the
  // chain of its stores and loads is what bounds it.
  int plain_members(Where w) {
    const char* p = p_;
    // No piece is added here, so output offsets are input offsets moved by
    // what was dropped or written anew before.
    const uint64_t shift = total_ - static_cast<uint64_t>(run_ - in0_);
    // First from the list of where strings end: a member is four entries,
    // its quotes, with ":" and "," or "}" right after the second and the
    // fourth.
    const uint32_t *st, *sz;
    if (stops_.from(in0_, e_, static_cast<uint32_t>(p - in0_), st, sz)) {
      // As many members as the list can hold are given room at once, and
      // written through a pointer of the loop's own.
      Member* const out = members_.room(static_cast<size_t>(sz - st) / 4);
      size_t got = 0;
      // A member the list shows is not plain is not plain to the loop below
      // either, which would find the same stops from the same place: only
      // the list's end leaves the rest to it.
      bool plain = true;
      const char* keyEnd = nullptr;
      // The output offset of a byte at q is at0 + q.
      const uint64_t at0 = shift - reinterpret_cast<uintptr_t>(in0_);
      // The document's end in a register: the records written through out
      // could otherwise be taken to change it.
      const char* const end = e_;
      for (; sz - st >= 4; st += 4) {
        const char* k = in0_ + st[1];
        // The key's closing quote, ":" and the value's opening quote, read
        // as one word from the byte before them (within the key, or its
        // opening quote). The value's quote is then the entry after the
        // key's without being asked: every stop between two entries is
        // listed, ":" is none, and one follows within the stretch.
        if ((load4(k - 1) >> 8) != (uint32_t{'"'} | uint32_t{':'} << 8 | uint32_t{'"'} << 16)) {
          plain = false;
          // The key itself ends there when its closing quote and the colon do.
          if (k[0] == '"' && k[1] == ':') keyEnd = k;
          break;
        }
        const std::string_view key(p + 1, static_cast<size_t>(k - p - 1));
        if (w != Where::kOther && child(w, key) != Where::kOther) {
          plain = false;
          keyEnd = k;
          break;
        }
        const char* v = in0_ + st[3];
        if (*v != '"') {
          plain = false;
          keyEnd = k;
          break;
        }
        ++v;
        // Its pieces are not written: they are read only at the top two
        // levels, which this path never reads.
        Member& m = out[got++];
        m.key = key;
        m.start = at0 + reinterpret_cast<uintptr_t>(p);
        m.end = at0 + reinterpret_cast<uintptr_t>(v);
        if (v >= end) {
          members_.added(got);
          return -1;
        }
        if (*v == '}') {
          members_.added(got);
          stops_.consumed(st + 4);
          p_ = v + 1;
          return 1;
        }
        if (*v != ',' || end - v < 2 || v[1] != '"') {
          members_.added(got);
          stops_.consumed(st + 4);
          p_ = v;
          return general_tail();
        }
        p = v + 1;
      }
      members_.added(got);
      stops_.consumed(st);
      if (!plain) {
        // A key read here is not read again: the general path takes it
        // from key_end_.
        p_ = p;
        key_end_ = keyEnd;
        return 0;
      }
    }
    for (;;) {
      const char* k = jsoncodec::SkipPlainString(p + 1, e_);
      if (e_ - k < 3 || k[0] != '"' || k[1] != ':' || k[2] != '"') break;
      const std::string_view key(p + 1, static_cast<size_t>(k - p - 1));
      if (child(w, key) != Where::kOther) break;
      const char* v = jsoncodec::SkipPlainString(k + 3, e_);
      if (v >= e_ || *v != '"') break;
      ++v;
      members_.push_back(Member{key, shift + static_cast<uint64_t>(p - in0_), shift + static_cast<uint64_t>(v - in0_), 0, 0});
      if (v >= e_) return -1;
      if (*v == '}') {
        p_ = v + 1;
        return 1;
      }
      if (*v != ',' || e_ - v < 2 || v[1] != '"') {
        // Whatever follows is the general path's to read; a member ends
        // where it would have ended it.
        p_ = v;
        return general_tail();
      }
      p = v + 1;
    }
    p_ = p;
    return 0;
  }

  // After a member read by plain_members that is followed by something
  // else than ',"': what the general loop does after a member.
  int general_tail() {
    skip_ws();
    if (p_ < e_ && *p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ >= e_ || *p_ != '"') return -1;
      return 0;
    }
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      return 1;
    }
    return -1;
  }

  // Writes the object at output offsets [start, end), just read, with its
  // members in order_. Its output bytes are '{', the members joined by ','
  // and '}', whether they still lie in the pending run (nothing in it was
  // written anew or dropped: the object is copied from the input in order)
  // or were written out already (put in order over themselves).
  void reorder(uint64_t start, uint64_t end, const Member* ms, size_t n) {
    const uint64_t len = end - start;
    if (start >= total_) {
      // Output offset o lies at run_ + (o - total_) in the pending run.
      const char* from = run_ + (start - total_);
      flush_to(from);
      char* d = out_room(len);
      if (d == nullptr) return;
      lay_out(d, from, start, ms, n);
      add_out(len);
      run_ = p_;
      return;
    }
    flush();
    if (tmp_.size() < len) tmp_.resize(len);
    char* const at = written(start);
    lay_out(tmp_.data(), at, start, ms, n);
    std::memcpy(at, tmp_.data(), len);
  }

  // An object below the top two levels, a version entry mostly, is written
  // apart while it is read, and into the answer once, in order, when it
  // ends; one nothing was written of still lies in the pending run.
  void begin_entry() {
    flush();
    deep_ = true;
    entry_start_ = total_;
    entry_.size = 0;
  }
  void end_entry(uint64_t start, uint64_t end, const Member* ms, size_t n, bool reordered) {
    if (total_ == start) {
      deep_ = false;
      if (reordered) reorder(start, end, ms, n);
      return;
    }
    flush();
    deep_ = false;
    const uint64_t len = end - start;
    if (entry_.size != len) {
      failed_ = true;
      return;
    }
    total_ = start;
    char* d = out_room(len);
    if (d == nullptr) return;
    if (reordered) {
      lay_out(d, entry_.p.get(), start, ms, n);
    } else {
      std::memcpy(d, entry_.p.get(), len);
    }
    add_out(len);
  }

  // Writes the members of an object that starts at output offset start,
  // at src, in order_, framed.
  // Every member is written after a comma, the first one's then written
  // over by the brace, so that the loop tests nothing but its end; the
  // order is read through a pointer of its own, which the bytes written
  // cannot be taken to change.
  void lay_out(char* d, const char* src, uint64_t start, const Member* ms, size_t n) const {
    char* const open = d;
    const uint32_t* const order = order_.data();
    for (size_t o = 0; o < n; ++o) {
      const Member& m = ms[order[o]];
      *d++ = ',';
      const size_t k = m.end - m.start;
      copy_member(d, src + (m.start - start), k);
      d += k;
    }
    *open = '{';
    *(n == 0 ? d + 1 : d) = '}';
  }

  bool sorted_() const { return s_.sorted_; }

  // The entries of a packument repeat one another's keys (every version
  // lists the same fields, often the same dependencies): an object whose
  // keys are those of the last object of its size, in the same order, takes
  // that object's order without sorting again.
  struct Shape {
    // Per key: its length and the three words compared (the first, the
    // middle and the last eight bytes for keys of 8 to 24 bytes), read once
    // when the shape is kept rather than at every object compared with it.
    struct Key {
      uint64_t a, b, c;
      std::string_view key;
    };
    std::vector<Key> keys;
    std::vector<uint32_t> order;
  };
  static constexpr size_t kShapes = 64;

  // Keys of 8 to 24 bytes, the names of dependencies among them, are told
  // apart by their first, middle and last eight bytes, which overlap and so
  // cover the key, without keyEq's choice among its lengths.
  static bool words_kept(size_t len) { return len - 8 <= 16; }

  bool same_keys_as_last(const Member* ms, size_t n) {
    if (n < 8) return false;
    const Shape& sh = shapes_[n % kShapes];
    if (sh.keys.size() != n) return false;
    const Shape::Key* const keys = sh.keys.data();
    for (size_t i = 0; i < n; ++i) {
      const Shape::Key& a = keys[i];
      const std::string_view b = ms[i].key;
      const size_t len = b.size();
      if (len != a.key.size()) return false;
      if (words_kept(len)) {
        const char* y = b.data();
        const size_t mid = (len - 8) / 2;
        if (((a.a ^ load8(y)) | (a.b ^ load8(y + mid)) | (a.c ^ load8(y + len - 8))) != 0) return false;
      } else if (!keyEq(a.key, b)) {
        return false;
      }
    }
    order_.assign(sh.order.begin(), sh.order.end());
    return true;
  }

  void remember_keys(const Member* ms, size_t n) {
    if (n < 8) return;
    Shape& sh = shapes_[n % kShapes];
    sh.keys.clear();
    for (size_t i = 0; i < n; ++i) {
      const std::string_view k = ms[i].key;
      Shape::Key e{0, 0, 0, k};
      if (words_kept(k.size())) {
        const size_t mid = (k.size() - 8) / 2;
        e.a = load8(k.data());
        e.b = load8(k.data() + mid);
        e.c = load8(k.data() + k.size() - 8);
      }
      sh.keys.push_back(e);
    }
    sh.order = order_;
  }

 public:
  bool seen_name_ = false, seen_versions_ = false, seen_dist_tags_ = false, seen_latest_ = false;

 private:
  Scan& s_;
  std::string& own_;
  std::vector<Piece>& pieces_;
  const char* const in0_;
  const char* p_;
  const char* e_;
  const char* run_;
  uint64_t total_ = 0;  // bytes in pieces_
  size_t barrier_ = 0;  // pieces before it are never joined to
  bool failed_ = false;
  // The closing quote of the key at p_, when plain_members found it and
  // left the member to the general path; null otherwise.
  const char* key_end_ = nullptr;
  const http::Url* base_;
  // The members of the objects being read, the innermost last.
  class Members {
   public:
    size_t size() const { return n_; }
    const Member* data() const { return p_.get(); }
    void push_back(const Member& m) { *room(1) = m; ++n_; }
    void resize(size_t n) { n_ = n; }  // to fewer
    void reserve(size_t n) {
      if (n > cap_) grow(n);
    }
    // Room for k more after the last, counted once written by added.
    Member* room(size_t k) {
      if (n_ + k > cap_) grow(n_ + k);
      return p_.get() + n_;
    }
    void added(size_t k) { n_ += k; }

   private:
    // Left uninitialised, as the answer's bytes are: every record is
    // written before it is read, and the room reserved for a large
    // document's versions is mostly never touched, so it should not be made
    // resident up front.
    void grow(size_t need) {
      const size_t cap = std::max(need, 2 * cap_ + 16);
      std::unique_ptr<Member, Free> q(static_cast<Member*>(::operator new(cap * sizeof(Member))));
      if (n_ != 0) std::memcpy(static_cast<void*>(q.get()), p_.get(), n_ * sizeof(Member));
      p_ = std::move(q);
      cap_ = cap;
    }
    struct Free {
      void operator()(Member* m) const { ::operator delete(m); }
    };
    static_assert(std::is_trivially_copyable_v<Member> && std::is_trivially_destructible_v<Member>);
    std::unique_ptr<Member, Free> p_;
    size_t n_ = 0, cap_ = 0;
  };
  Members members_;
  std::vector<uint32_t> order_;
  std::vector<char> tmp_;
  std::vector<std::pair<uint64_t, uint32_t>> keyed_;
  Scan::Bytes entry_;  // what was written of the entry being read, from entry_start_ on
  uint64_t entry_start_ = 0;
  bool deep_ = false;
  std::string scratch_, scratch_out_;
  std::string link_, link_from_, link_to_;
  Shape shapes_[kShapes];
  StopIndex stops_;
};

char* Scan::Bytes::room(size_t n, size_t step) {
  if (size + n > cap) {
    const size_t grown = std::max(size + n, cap + step);
    std::unique_ptr<char[]> q(new char[grown]);  // left uninitialised: every byte is written before it is read
    if (size != 0) std::memcpy(q.get(), p.get(), size);
    p = std::move(q);
    cap = grown;
  }
  return p.get() + size;
}

bool Scan::Run(std::string_view input, bool sorted, const http::Url* base) {
  if (input.size() > jsoncodec::detail::kMaxDocument) return false;
  input_ = input;
  sorted_ = sorted;
  own_.clear();
  pieces_.clear();
  layouts_.clear();
  ranges_.clear();
  // The answer is about the size of the input: written out as read when
  // members are put in order, it is given room for that once.
  out_.size = 0;
  if (sorted && out_.cap < input.size() + 64) {
    out_ = Bytes();
    out_.room(input.size() + 64, 0);
  }
  // A few pieces per version. The records that grow with the versions are
  // given room for about one a kilobyte or two up front: grown by doubling
  // instead, each would leave the blocks it outgrew behind.
  pieces_.reserve(input.size() / 1024 + 16);
  const size_t versions = input.size() / 2048 + 16;
  versions_.reserve(versions);
  times_.reserve(versions);
  if (sorted) ranges_.reserve(2 * versions);
  Scanner sc(*this, base);
  sc.reserve(versions);
  if (!sc.document()) return false;
  if (!sc.seen_name_ || !sc.seen_versions_ || !sc.seen_dist_tags_ || !sc.seen_latest_) return false;
  if (size_ > UINT32_MAX) return false;
  std::sort(layouts_.begin(), layouts_.end(), [](const Layout& a, const Layout& b) { return a.first < b.first; });
  return true;
}

std::optional<std::string_view> Scan::TimeOf(std::string_view version) const {
  // "time" mostly lists the versions in the order "versions" does, which is
  // the order they are asked for in: the entry after the last one found is
  // tried first. Keys are never repeated, so any entry that matches is the
  // one.
  if (next_time_ < times_.size() && times_[next_time_].first == version) return times_[next_time_++].second;
  // "created" and "modified" mostly come first: a version a few entries on
  // is found without putting the entries in order.
  for (size_t i = next_time_ + 1; i < times_.size() && i <= next_time_ + 3; ++i) {
    if (times_[i].first == version) {
      next_time_ = i + 1;
      return times_[i].second;
    }
  }
  if (by_key_.size() != times_.size()) {
    by_key_.resize(times_.size());
    for (uint32_t i = 0; i < by_key_.size(); ++i) by_key_[i] = i;
    std::sort(by_key_.begin(), by_key_.end(), [this](uint32_t x, uint32_t y) { return times_[x].first < times_[y].first; });
  }
  auto it = std::lower_bound(by_key_.begin(), by_key_.end(), version,
                             [this](uint32_t i, std::string_view v) { return times_[i].first < v; });
  if (it == by_key_.end() || times_[*it].first != version) return std::nullopt;
  next_time_ = *it + 1;
  return times_[*it].second;
}

void Scan::SetLatest(std::string_view version) {
  std::string text;
  jsoncodec::AppendString(text, version);
  Piece& pc = pieces_[latest_piece_];
  size_ = size_ - (pc.len & ~kOwn) + text.size();
  pc = {static_cast<uint32_t>(own_.size()), static_cast<uint32_t>(text.size()) | kOwn};
  own_.append(text);
}

void Scan::Emit(std::string& out, uint32_t first, uint32_t end) const {
  while (first < end) {
    auto l = std::lower_bound(layouts_.begin(), layouts_.end(), first,
                              [](const Layout& x, uint32_t at) { return x.first < at; });
    const uint32_t stop = l != layouts_.end() && l->first < end ? l->first : end;
    for (uint32_t i = first; i < stop; ++i) {
      const Piece pc = pieces_[i];
      const char* from = (pc.len & kOwn) != 0 ? own_.data() : sorted_ ? out_.p.get() : input_.data();
      out.append(from + pc.off, pc.len & ~kOwn);
    }
    if (stop == end) return;
    out.push_back('{');
    for (uint32_t r = l->from; r < l->to; ++r) {
      if (r > l->from) out.push_back(',');
      Emit(out, ranges_[r].first, ranges_[r].second);
    }
    out.push_back('}');
    first = l->end;
  }
}

size_t Scan::Held() const {
  return own_.capacity() + pieces_.capacity() * sizeof(Piece) + layouts_.capacity() * sizeof(Layout) +
         ranges_.capacity() * sizeof(ranges_[0]) + versions_.capacity() * sizeof(versions_[0]) +
         times_.capacity() * sizeof(times_[0]) + by_key_.capacity() * sizeof(by_key_[0]);
}

void Scan::Output(std::string& into) const {
  if (sorted_) {
    // Everything the answer holds was written out during the scan: the
    // input is not read again, so the answer takes its buffer.
    if (into.capacity() < size_) std::string().swap(into);
    into.clear();
    into.reserve(size_);
    Emit(into, 0, static_cast<uint32_t>(pieces_.size()));
    return;
  }
  // In the input's order, the answer is written over the input when every
  // piece of it is written before the input it comes from: always, unless
  // an edit grows the document (a longer base URL, a raw U+2028), so that
  // no second copy of the document is made.
  bool inPlace = into.data() == input_.data() && into.size() == input_.size() && layouts_.empty() && size_ <= into.size();
  uint64_t at = 0;
  for (size_t i = 0; inPlace && i < pieces_.size(); ++i) {
    const Piece pc = pieces_[i];
    if ((pc.len & kOwn) == 0 && at > pc.off) inPlace = false;
    at += pc.len & ~kOwn;
  }
  if (!inPlace) {
    std::string out;
    out.reserve(size_);
    Emit(out, 0, static_cast<uint32_t>(pieces_.size()));
    into = std::move(out);
    return;
  }
  char* d = into.data();
  for (const Piece& pc : pieces_) {
    const size_t n = pc.len & ~kOwn;
    if ((pc.len & kOwn) != 0) {
      std::memcpy(d, own_.data() + pc.off, n);
    } else if (d != into.data() + pc.off) {
      std::memmove(d, into.data() + pc.off, n);
    }
    d += n;
  }
  into.resize(size_);
}

}  // namespace harbell::sentrel::npm::splice
