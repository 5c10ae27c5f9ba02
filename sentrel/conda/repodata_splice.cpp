#include "sentrel/conda/repodata_splice.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#if defined(__x86_64__)
#include <emmintrin.h>
#endif
#include <unordered_map>
#include <vector>

#include "sentrel/conda/conda.h"
#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/jsoncodec/decode.h"
#include "sentrel/jsoncodec/escapes.h"
#include "sentrel/jsoncodec/writer.h"

namespace harbell::sentrel::conda::splice {

// Nesting the scan reads. The decoder allows more, and the decoding filter
// reads a package record as a document of its own, one level shallower than
// in the index: what lies near either bound is left to it.
constexpr int kMaxDepth = jsoncodec::detail::kMaxDepth - 100;

// A piece of the answer: bytes of the input, or of the scan's own storage.
struct Seg {
  const char* p;
  uint32_t n;
};

// Where a value sits, as far as the filter cares.
enum class Where : uint8_t { kOther, kTop, kMap, kEntry, kName, kVersion };

// One member of a package map: its pieces [s, e) ("key":value, nothing
// around it), and the name and version its record states.
struct Package {
  std::string_view key;
  uint32_t s, e;
  // The name and version, one after the other in the plan's names_.
  uint32_t nameAt, nameLen, versionLen;
  bool keep;
};

// The first sixteen bytes of a key as two numbers that order as the bytes
// do (a key holds no NUL, so padding with zeros keeps the order): package
// maps are sorted without reading their keys in the input again for most
// comparisons.
struct SortKey {
  uint64_t hi, lo;
  uint32_t index;
};

inline uint64_t bigEndian(const char* p, size_t n) {
  if (n >= 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | (i < n ? static_cast<unsigned char>(p[i]) : 0u);
  return v;
}

// One member of the top level: its name's pieces [s, v) and its value's
// [v, e); map is the package map it holds, or -1.
struct TopMember {
  std::string_view key;
  uint32_t s, v, e;
  int map;
};


class Plan;


// The scan. It reads exactly the grammar the codecs' decoder reads and keeps
// what their encoder would write for the decoded document as pieces: bytes
// between tokens dropped, strings in the writer's escapes, numbers as
// written, members in the codec's order. Bytes that come out as they went in
// are kept as one pending run of input until something else must be written.
class Scanner {
 public:
  // arrived, when given, says how much of in is written yet (in is then
  // read only as far as it says, and checked as UTF-8 as it arrives).
  Scanner(Plan& plan, std::string_view in, bool sorted, const Arrived* arrived = nullptr, size_t ahead = 0);
  bool document();
  // Whether bytes that arrived were not UTF-8.
  bool bad() const { return bad_; }

 private:
  struct Member {
    std::string_view key;
    uint32_t s, e;       // pieces of "key":value
    const char* comma;   // the comma before it in the input
  };

  uint32_t nsegs() const { return static_cast<uint32_t>(segs_.size()); }
  __attribute__((always_inline)) void flush() {
    if (p_ != run_) segs_.push_back({run_, static_cast<uint32_t>(p_ - run_)});
    run_ = p_;
  }
  static bool ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  // Drops the spacing at p_ from the answer. Compact indexes have none: the
  // look stays inline, the dropping does not.
  __attribute__((always_inline)) void skip_ws() {
    if (p_ < e_ && ws(*p_)) drop_ws();
  }
  __attribute__((noinline)) void drop_ws() {
    flush();
    while (p_ < e_ && ws(*p_)) ++p_;
    run_ = p_;
  }
  // Skips spacing where the pending run is dropped anyway.
  void skip_raw() {
    while (p_ < e_ && ws(*p_)) ++p_;
  }

  bool value(int depth, Where w);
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
  bool number();
  __attribute__((always_inline)) bool string(std::string_view& text, bool& escaped, bool& recode);
  bool escaped_string(const char* start, std::string_view& text);
  bool string_value(Where w);
  bool array(int depth);
  bool object(int depth, Where w);
  bool any_object(int depth, Where w);
  bool finish_object(const char* open, const char* close, uint32_t objSeg, size_t base);
  bool package_map(int depth);
  bool package_member(int depth, Package& pk);
  bool known_record(int depth);
  void learn_record(const char* open, const char* end, int depth);

  // Waits, when the document is still arriving, until ahead bytes past p_
  // are there (or all of it), and reads on as far as they are UTF-8. A value
  // read where the bytes so far end may have been cut short: what fails or
  // ends there is read again once the whole document is there.
  __attribute__((always_inline)) bool more() {
    if (e_ == end_ || static_cast<size_t>(e_ - p_) >= ahead_) return true;
    return arrive(static_cast<size_t>(p_ - begin_) + ahead_);
  }
  bool arrive(size_t want);
  bool arrive_all() { return arrive(static_cast<size_t>(end_ - begin_)) && e_ == end_; }
  const std::vector<uint32_t>* order_of(const Member* ms, size_t n, bool& distinct);

  Plan& plan_;
  std::vector<Seg>& segs_;
  const char* p_;
  const char* e_;  // how far the scan may read: the end, or what has arrived
  const char* run_;
  const bool sorted_;
  const char* const begin_;
  const char* const end_;
  const Arrived* const arrived_;
  const size_t ahead_;
  const char* checked_;  // how far arrived bytes are known to be UTF-8
  bool bad_ = false;
  std::vector<Member> members_;  // of the objects being read, innermost last
  std::vector<uint32_t> order_;
  std::vector<Seg> tmp_;
  std::string scratch_;
  // The name and version of the record being read.
  std::string name_, version_;

  // Package records repeat one another's keys: an object whose keys are
  // those of the last object of its size, in the same order, takes that
  // object's order without sorting again.
  struct Shape {
    std::vector<std::string_view> keys;
    std::vector<uint32_t> order;  // empty: the keys are in order
  };
  static constexpr size_t kShapes = 64;
  Shape shapes_[kShapes];

  // A package record written compactly (no spacing), whose keys are plain
  // and whose values are plain strings, numbers, literals, empty lists or
  // lists of plain strings: the writer writes each member as it came, and
  // only their order can change. The next records with the same keys in the
  // same order are read by comparing each member's opening bytes ("key":)
  // with the record's and passing over its value, and put in order by the
  // pieces the record was put in order with.
  struct RecordShape {
    std::string keys;               // each member's "key": one after the other
    std::vector<uint32_t> keyEnds;  // where each member's ends in keys
    int name = -1, version = -1;    // the members of those keys
    // The pieces of the answer as bounds: 2i+1 is where member i starts
    // (its key's quote), 2i the byte before it (its comma, or the opening
    // brace), and 2n+1 past the closing brace; kComma is a comma of the
    // scan's own.
    struct Piece {
      uint16_t lo, hi;
    };
    static constexpr uint16_t kComma = UINT16_MAX;
    std::vector<Piece> pieces;
    size_t members() const { return keyEnds.size(); }
  };
  static constexpr size_t kRecordShapes = 4;
  static constexpr size_t kMaxRecordMembers = 256;
  RecordShape records_[kRecordShapes];
  size_t recordsUsed_ = 0, recordNext_ = 0, recordLast_ = 0;
  std::vector<const char*> starts_;  // of the record being read: each member's start, then its end
};


class Plan {
 public:
  bool Run(std::string_view input, bool sorted, const Arrived* arrived, size_t ahead) {
    if (input.size() > jsoncodec::detail::kMaxDocument || input.size() > UINT32_MAX) return false;
    if (arrived != nullptr && *arrived) {
      {
        Scanner sc(*this, input, sorted, arrived, ahead);
        if (sc.document()) return finish(sorted);
        if (sc.bad()) return false;
      }
      // Stopped, perhaps on something outside a package record that was
      // cut short where the bytes so far ended: read again from the start,
      // whole.
      if ((*arrived)(input.size()) != input.size()) return false;
      segs_.clear();
      top_.clear();
      maps_.clear();
      store_.clear();
      names_.clear();
    }
    if (!simdjson::validate_utf8(input.data(), input.size())) return false;
    Scanner sc(*this, input, sorted);
    if (!sc.document()) return false;
    return finish(sorted);
  }

  void Filter(std::string_view channel, const firewall::FirewallRequestContext& ctx);

  size_t Size() const {
    size_t total = 0;
    write([&](const char*, size_t n) { total += n; });
    return total;
  }
  std::string Output() const {
    std::string out;
    out.reserve(Size());
    write([&](const char* p, size_t n) { out.append(p, n); });
    return out;
  }
  template <class F>
  void write(F&& out) const;

 private:
  friend class Scanner;

  // Puts the top level and the package maps in the codec's order; false on a
  // repeated name, whose handling is the decoder's.
  bool finish(bool sorted) {
    auto byKey = [](const auto& a, const auto& b) { return a.key < b.key; };
    auto ascending = [](const auto& v) {
      for (size_t i = 1; i < v.size(); ++i)
        if (!(v[i - 1].key < v[i].key)) return false;
      return true;
    };
    if (!ascending(top_)) {
      if (sorted) {
        std::sort(top_.begin(), top_.end(), byKey);
        if (!ascending(top_)) return false;
      } else {
        std::vector<std::string_view> keys;
        for (const auto& m : top_) keys.push_back(m.key);
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
      }
    }
    for (auto& m : maps_) {
      if (ascending(m)) continue;
      std::vector<SortKey> order(m.size());
      for (uint32_t i = 0; i < m.size(); ++i) {
        std::string_view k = m[i].key;
        order[i] = SortKey{bigEndian(k.data(), k.size()),
                           k.size() > 8 ? bigEndian(k.data() + 8, k.size() - 8) : 0, i};
      }
      auto less = [&](const SortKey& a, const SortKey& b) {
        if (a.hi != b.hi) return a.hi < b.hi;
        if (a.lo != b.lo) return a.lo < b.lo;
        return m[a.index].key < m[b.index].key;
      };
      // Indexes come in a few runs already in order (names whose numbers
      // grow by a digit start another): the runs are merged, two by two.
      std::vector<size_t> runs = {0};
      for (size_t i = 1; i < order.size(); ++i)
        if (!less(order[i - 1], order[i])) runs.push_back(i);
      runs.push_back(order.size());
      std::vector<SortKey> merged(order.size());
      while (runs.size() > 2) {
        std::vector<size_t> next = {0};
        for (size_t r = 0; r + 1 < runs.size(); r += 2) {
          const size_t b = runs[r], mid = runs[r + 1], e = r + 2 < runs.size() ? runs[r + 2] : mid;
          std::merge(order.begin() + static_cast<long>(b), order.begin() + static_cast<long>(mid),
                     order.begin() + static_cast<long>(mid), order.begin() + static_cast<long>(e),
                     merged.begin() + static_cast<long>(b), less);
          next.push_back(e);
        }
        order.swap(merged);
        runs.swap(next);
      }
      // Keys whose first sixteen bytes differ are not the same.
      for (size_t i = 1; i < order.size(); ++i) {
        const SortKey& a = order[i - 1];
        const SortKey& b = order[i];
        if (a.hi == b.hi && a.lo == b.lo && m[a.index].key == m[b.index].key) return false;
      }
      if (sorted) {
        std::vector<Package> put;
        put.reserve(m.size());
        for (const SortKey& k : order) put.push_back(m[k.index]);
        m.swap(put);
      }
    }
    return true;
  }

  std::vector<Seg> segs_;
  std::vector<TopMember> top_;
  std::deque<std::vector<Package>> maps_;
  std::deque<std::string> store_;  // strings written anew
  std::string names_;              // the records' names and versions
};

template <class F>
void Plan::write(F&& out) const {
    auto range = [&](uint32_t b, uint32_t e) {
      for (uint32_t i = b; i < e; ++i) out(segs_[i].p, segs_[i].n);
    };
    out("{", 1);
    for (size_t t = 0; t < top_.size(); ++t) {
      const TopMember& m = top_[t];
      if (t > 0) out(",", 1);
      if (m.map < 0) {
        range(m.s, m.e);
        continue;
      }
      range(m.s, m.v);
      out("{", 1);
      bool first = true;
      for (const Package& p : maps_[static_cast<size_t>(m.map)]) {
        if (!p.keep) continue;
        if (!first) out(",", 1);
        first = false;
        range(p.s, p.e);
      }
      out("}", 1);
    }
    out("}", 1);
}


Scanner::Scanner(Plan& plan, std::string_view in, bool sorted, const Arrived* arrived, size_t ahead)
    : plan_(plan),
      segs_(plan.segs_),
      p_(in.data()),
      e_(arrived != nullptr ? in.data() : in.data() + in.size()),
      run_(p_),
      sorted_(sorted),
      begin_(in.data()),
      end_(in.data() + in.size()),
      arrived_(arrived),
      ahead_(std::max<size_t>(ahead, 1)),
      checked_(in.data()) {
  // Most of the input comes out in few pieces; records put in order take
  // about ten each.
  segs_.reserve(in.size() / 64);
}

bool Scanner::arrive(size_t want) {
  const size_t n = (*arrived_)(std::min(want, static_cast<size_t>(end_ - begin_)));
  const char* top = begin_ + std::min(n, static_cast<size_t>(end_ - begin_));
  // Arrived bytes are checked up to the last ASCII byte: a character cut in
  // two is checked whole when the rest of it is there.
  const char* cut = top;
  if (top != end_) {
    while (cut > checked_ && static_cast<unsigned char>(cut[-1]) >= 0x80) --cut;
  }
  if (cut <= checked_) return true;
  if (!simdjson::validate_utf8(checked_, static_cast<size_t>(cut - checked_))) {
    bad_ = true;
    return false;
  }
  checked_ = e_ = cut;
  return true;
}

bool Scanner::document() {
  if (!more()) return false;
  skip_raw();
  if (p_ >= e_ || *p_ != '{') return false;
  if (!object(1, Where::kTop)) return false;
  // The end of the document is read from the whole of it.
  if (e_ != end_ && !arrive_all()) return false;
  skip_raw();
  return p_ == e_;
}

bool Scanner::value(int depth, Where w) {
  if (p_ >= e_) return false;
  const char c = *p_;
  switch (c) {
    case '{': return object(depth + 1, w);
    case '[': return array(depth + 1);
    case '"': return string_value(w);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      return false;
  }
}

bool Scanner::number() {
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

// Reads a string from its opening quote. text is its decoded form: a view of
// the input when it holds no escape, else scratch_. recode is set when the
// writer would write it otherwise than it is written (escapes, U+2028 or
// U+2029).
inline bool Scanner::string(std::string_view& text, bool& escaped, bool& recode) {
  const char* start = ++p_;
  escaped = recode = false;
  for (;;) {
    p_ = jsoncodec::SkipPlainString(p_, e_);
    if (p_ >= e_) return false;
    const char c = *p_;
    if (c == '"') break;
    if (c == '\\') {
      escaped = recode = true;
      return escaped_string(start, text);
    }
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
bool Scanner::escaped_string(const char* start, std::string_view& text) {
  scratch_.assign(start, p_);
  if (jsoncodec::DecodeStringRest(p_, e_, scratch_) != jsoncodec::StringFault::kNone) return false;
  ++p_;
  text = scratch_;
  return true;
}

bool Scanner::string_value(Where w) {
  const char* q = p_;
  std::string_view text;
  bool escaped, recode;
  if (!string(text, escaped, recode)) return false;
  if (w == Where::kName) name_.assign(text);
  if (w == Where::kVersion) version_.assign(text);
  if (recode) {
    // The string as the writer writes it, in place of its input bytes.
    if (q != run_) segs_.push_back({run_, static_cast<uint32_t>(q - run_)});
    std::string& s = plan_.store_.emplace_back();
    jsoncodec::AppendString(s, text);
    segs_.push_back({s.data(), static_cast<uint32_t>(s.size())});
    run_ = p_;
  }
  return true;
}

#if defined(__x86_64__)
// The 64 bytes at p as masks of the bytes that matter to a list of plain
// strings.
struct Marks {
  uint64_t quote, comma, close, stop;  // stop: a backslash, 0xE2 or a control byte
};
inline Marks marks64(const char* p) {
  Marks m{0, 0, 0, 0};
  const __m128i q = _mm_set1_epi8('"'), c = _mm_set1_epi8(','), b = _mm_set1_epi8(']');
  const __m128i bs = _mm_set1_epi8('\\'), e2 = _mm_set1_epi8(static_cast<char>(0xE2)), ctl = _mm_set1_epi8(0x1F);
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const int shift = 16 * i;
    m.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, q)))) << shift;
    m.comma |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))) << shift;
    m.close |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, b)))) << shift;
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, e2)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    m.stop |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(stop))) << shift;
  }
  return m;
}

inline uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

// A list of plain strings written compactly, read 64 bytes a step from its
// first string at p: the end of the list (after its "]"), or null when it
// is anything else (spacing, another kind of value, a string the writer
// writes otherwise or that holds an escape, an end past what may be read),
// for the general way to read from p. Outside its strings such a list holds
// only commas and its "]", each right after a string's closing quote, and a
// string's closing quote is followed by one of them: as quotes open and
// close strings in turn, a string then follows each comma.
#if defined(__x86_64__)
// The same masks, 32 bytes a step, where the processor has AVX2.
__attribute__((target("avx2"))) inline Marks marks64AVX2(const char* p) {
  Marks m{0, 0, 0, 0};
  const __m256i q = _mm256_set1_epi8('"'), c = _mm256_set1_epi8(','), b = _mm256_set1_epi8(']');
  const __m256i bs = _mm256_set1_epi8('\\'), e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
  const __m256i ctl = _mm256_set1_epi8(0x1F);
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const int shift = 32 * i;
    const __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, bs), _mm256_cmpeq_epi8(v, e2)),
                                         _mm256_cmpeq_epi8(_mm256_max_epu8(v, ctl), ctl));
    m.quote |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, q)))) << shift;
    m.comma |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)))) << shift;
    m.close |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, b)))) << shift;
    m.stop |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(stop))) << shift;
  }
  return m;
}

// One block of a list of plain strings, from its masks: the end of the list
// (after its "]") when it ends in the block; null, with more set, when the
// list goes on past the block as such a list; null when it is anything else.
// inside is all ones while a string goes on past a block, afterClose set
// when a string closed at the last byte of the block before.
inline const char* listBlock(const Marks& m, const char* b, uint64_t& inside, uint64_t& afterClose, bool& more) {
  more = false;
  const uint64_t in = prefixXor(m.quote) ^ inside;  // opening quotes and what they open
  const uint64_t outside = ~in & ~m.quote;
  const uint64_t ends = outside & m.close;
  // The bytes up to the list's end, its "]" included.
  const uint64_t upto = ends != 0 ? (ends ^ (ends - 1)) : ~uint64_t{0};
  const uint64_t closeQ = m.quote & ~in;
  if ((m.stop & upto) != 0) return nullptr;
  if ((outside & upto) != (((outside & m.comma) | ends) & upto)) return nullptr;
  if (((closeQ << 1 | afterClose) & upto) != (outside & upto)) return nullptr;
  if (ends != 0) return b + __builtin_ctzll(ends) + 1;
  inside = static_cast<uint64_t>(0) - (in >> 63);
  afterClose = closeQ >> 63;
  more = true;
  return nullptr;
}

__attribute__((target("avx2"))) const char* plainStringsAVX2(const char* p, const char* e) {
  uint64_t inside = 0, afterClose = 0;
  bool more = true;
  const char* end = nullptr;
  for (const char* b = p; more && e - b >= 64; b += 64) end = listBlock(marks64AVX2(b), b, inside, afterClose, more);
  return more ? nullptr : end;
}
#endif

const char* plainStrings(const char* p, const char* e) {
#if defined(__x86_64__)
  if (jsoncodec::detail::kHasAVX2) return plainStringsAVX2(p, e);
  uint64_t inside = 0, afterClose = 0;
  bool more = true;
  const char* end = nullptr;
  for (const char* b = p; more && e - b >= 64; b += 64) end = listBlock(marks64(b), b, inside, afterClose, more);
  return more ? nullptr : end;
#else
  (void)p;
  (void)e;
  return nullptr;
#endif
}

bool Scanner::array(int depth) {
  if (depth > kMaxDepth) return false;
  ++p_;
  if (p_ < e_ && *p_ == '"') {
    if (const char* end = plainStrings(p_, e_)) {
      p_ = end;
      return true;
    }
  }
  skip_ws();
  if (p_ < e_ && *p_ == ']') {
    ++p_;
    return true;
  }
  for (;;) {
    skip_ws();
    // Lists of plain strings (dependencies, constraints) fill most of an
    // index: a string the writer writes as it stands is passed over here,
    // and every other value takes the general way.
    const char* q = p_ < e_ && *p_ == '"' ? jsoncodec::SkipPlainString(p_ + 1, e_) : e_;
    if (q < e_ && *q == '"') {
      p_ = q + 1;
    } else if (!value(depth, Where::kOther)) {
      return false;
    }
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

// Objects are read member by member, each member's pieces apart, when their
// members may have to be put in order (every object under the sorting codec)
// or are judged one by one (the top level and the package maps). Under the
// order-keeping codec the rest flow through in the pending run.
bool Scanner::object(int depth, Where w) {
  if (depth > kMaxDepth) return false;
  if (w == Where::kMap) return package_map(depth);
  if (w == Where::kEntry) {
    if (known_record(depth)) return true;
    const char* open = p_;
    if (!any_object(depth, w)) return false;
    learn_record(open, p_, depth);
    return true;
  }
  return any_object(depth, w);
}

bool Scanner::any_object(int depth, Where w) {
  const bool cut = sorted_ || w == Where::kTop;
  const char* open = p_;
  if (cut) flush();
  const uint32_t objSeg = nsegs();
  ++p_;
  if (cut) {
    skip_raw();
    run_ = p_;
  } else {
    skip_ws();
  }
  const size_t base = members_.size();
  const char* comma = nullptr;
  const char* close;
  if (p_ < e_ && *p_ == '}') {
    close = p_++;
  } else {
    for (;;) {
      if (w == Where::kTop) {
        if (!more()) return false;
        skip_raw();
      }
      if (p_ >= e_ || *p_ != '"') return false;
      if (cut) run_ = p_;
      Member m{};
      m.comma = comma;
      m.s = nsegs();
      bool escaped, recode;
      if (!string(m.key, escaped, recode)) return false;
      // A key is judged by its decoded text; the decoder reads escaped
      // ones, the scan leaves them to it.
      if (escaped || recode) return false;
      skip_ws();
      if (p_ >= e_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      Where cw = Where::kOther;
      if (w == Where::kTop) {
        if (m.key == "packages" || m.key == "packages.conda") {
          // A package map of another kind is the decoding filter's to refuse.
          if (p_ >= e_ || *p_ != '{') return false;
          cw = Where::kMap;
        }
        flush();
      } else if (w == Where::kEntry) {
        if (m.key == "name") cw = Where::kName;
        else if (m.key == "version") cw = Where::kVersion;
      }
      const uint32_t v = nsegs();
      const int map = cw == Where::kMap ? static_cast<int>(plan_.maps_.size()) : -1;
      if (!value(depth, cw)) return false;
      if (cut) flush();
      m.e = nsegs();
      if (w == Where::kTop) plan_.top_.push_back(TopMember{m.key, m.s, v, m.e, map});
      members_.push_back(m);
      if (w == Where::kTop) {
        if (!more()) return false;
      }
      if (cut) skip_raw();
      else skip_ws();
      if (p_ < e_ && *p_ == ',') {
        comma = p_++;
        if (cut) skip_raw();
        else skip_ws();
        continue;
      }
      if (p_ < e_ && *p_ == '}') {
        close = p_++;
        break;
      }
      return false;
    }
  }
  if (cut) run_ = p_;
  if (w == Where::kTop) {
    // Ordered and checked with the package maps.
    members_.resize(base);
    return true;
  }
  return finish_object(cut ? open : nullptr, close, objSeg, base);
}

// Whether two keys hold the same bytes. Keys of a record are short, and a
// call to compare each would cost more than the comparison.
__attribute__((always_inline)) inline bool sameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (load8(x + i) != load8(y + i)) return false;
    return load8(x + n - 8) == load8(y + n - 8);
  }
  if (n >= 4) return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The order of the members of an object (null when they are in order
// already). distinct is set when the order shows that no key repeats: an
// ascending one, or that of an earlier object with the same keys, which
// was checked when it was kept.
const std::vector<uint32_t>* Scanner::order_of(const Member* ms, size_t n, bool& distinct) {
  distinct = true;
  if (n < 2) return nullptr;
  // The last object of this size, in order or not, is looked at first: its
  // keys compare inline, where telling whether these are in order calls a
  // comparison for each.
  Shape& sh = shapes_[n % kShapes];
  if (sh.keys.size() == n) {
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) same = sameKey(sh.keys[i], ms[i].key);
    if (same) return sh.order.empty() ? nullptr : &sh.order;
  }
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = ms[i - 1].key < ms[i].key;
  if (ascending) {
    sh.keys.resize(n);
    for (size_t i = 0; i < n; ++i) sh.keys[i] = ms[i].key;
    sh.order.clear();
    return nullptr;
  }
  distinct = false;
  order_.resize(n);
  for (uint32_t i = 0; i < n; ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(), [ms](uint32_t a, uint32_t b) { return ms[a].key < ms[b].key; });
  for (size_t i = 1; i < n; ++i)
    if (ms[order_[i - 1]].key == ms[order_[i]].key) return &order_;  // the caller sees the repeat
  distinct = true;
  sh.keys.resize(n);
  for (size_t i = 0; i < n; ++i) sh.keys[i] = ms[i].key;
  sh.order = order_;
  return &sh.order;
}

bool Scanner::finish_object(const char* open, const char* close, uint32_t objSeg, size_t base) {
  const size_t n = members_.size() - base;
  const Member* ms = members_.data() + base;
  bool distinct;
  const std::vector<uint32_t>* order = order_of(ms, n, distinct);
  if (!distinct) return false;
  if (open != nullptr) {
    // Written again from the members' pieces: in key order under the
    // sorting codec, pieces that lie side by side in the input joined.
    static const char kComma = ',';
    tmp_.clear();
    auto put = [&](Seg s) {
      if (!tmp_.empty() && tmp_.back().p + tmp_.back().n == s.p) tmp_.back().n += s.n;
      else tmp_.push_back(s);
    };
    put({open, 1});
    for (size_t k = 0; k < n; ++k) {
      const Member& m = ms[order != nullptr && sorted_ ? (*order)[k] : k];
      if (k > 0) put({m.comma != nullptr ? m.comma : &kComma, 1});
      for (uint32_t i = m.s; i < m.e; ++i) put(segs_[i]);
    }
    put({close, 1});
    segs_.resize(objSeg);
    segs_.insert(segs_.end(), tmp_.begin(), tmp_.end());
  }
  members_.resize(base);
  return true;
}

// A package map: each member's pieces apart, its record's name and version
// noted for the rules.
bool Scanner::package_map(int depth) {
  std::vector<Package>& pkgs = plan_.maps_.emplace_back();
  ++p_;
  skip_raw();
  if (!more()) return false;
  skip_raw();
  if (p_ < e_ && *p_ == '}') {
    ++p_;
    run_ = p_;
    return true;
  }
  for (;;) {
    if (!more()) return false;
    const char* at = p_;
    const uint32_t segsAt = nsegs();
    const size_t membersAt = members_.size();
    Package pk{};
    bool read = package_member(depth, pk);
    if (e_ != end_ && (!read || p_ >= e_)) {
      // Perhaps cut short where the bytes so far end: read again whole.
      p_ = run_ = at;
      segs_.resize(segsAt);
      members_.resize(membersAt);
      if (!arrive_all()) return false;
      pk = Package{};
      read = package_member(depth, pk);
    }
    if (!read) return false;
    pk.nameAt = static_cast<uint32_t>(plan_.names_.size());
    pk.nameLen = static_cast<uint32_t>(name_.size());
    pk.versionLen = static_cast<uint32_t>(version_.size());
    plan_.names_ += name_;
    plan_.names_ += version_;
    pkgs.push_back(pk);
    if (p_ < e_ && *p_ == ',') {
      ++p_;
      skip_raw();
      continue;
    }
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      run_ = p_;
      return true;
    }
    return false;
  }
}

// One member of a package map, and the spacing after it.
bool Scanner::package_member(int depth, Package& pk) {
  skip_raw();
  if (p_ >= e_ || *p_ != '"') return false;
  run_ = p_;
  pk.s = nsegs();
  bool escaped, recode;
  if (!string(pk.key, escaped, recode)) return false;
  if (escaped || recode) return false;
  skip_ws();
  if (p_ >= e_ || *p_ != ':') return false;
  ++p_;
  skip_ws();
  name_.clear();
  version_.clear();
  if (!value(depth, Where::kEntry)) return false;
  flush();
  pk.e = nsegs();
  skip_raw();
  return true;
}


namespace {

// The end of the run of digits at q (sizes and time stamps run to a dozen).
inline const char* digitsEnd(const char* q, const char* e) {
#if defined(__x86_64__)
  while (e - q >= 16) {
    const __m128i t = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
    const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t)));
    if (digits != 0xFFFF) return q + __builtin_ctz(~digits);
    q += 16;
  }
#endif
  while (q < e && *q >= '0' && *q <= '9') ++q;
  return q;
}

// The end of a value a known record may hold at q, read as the scan reads
// it: a plain string, a number, a literal, an empty list or a list of plain
// strings written compactly; null for anything else, or for one that may go
// on past e.
__attribute__((always_inline)) inline const char* plainValue(const char* q, const char* e) {
  if (q >= e) return nullptr;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto word = [&](std::string_view w) { return static_cast<size_t>(e - q) >= w.size() && std::memcmp(q, w.data(), w.size()) == 0 ? q + w.size() : nullptr; };
  switch (*q) {
    case '"': {
      const char* r = jsoncodec::SkipPlainString(q + 1, e);
      return r < e && *r == '"' ? r + 1 : nullptr;
    }
    case '[':
      if (e - q < 2) return nullptr;
      if (q[1] == ']') return q + 2;
      return q[1] == '"' ? plainStrings(q + 1, e) : nullptr;
    case 't': return word("true");
    case 'f': return word("false");
    case 'n': return word("null");
    default: break;
  }
  if (*q == '-') ++q;
  if (q >= e) return nullptr;
  if (*q == '0') {
    ++q;
  } else {
    if (!digit(*q)) return nullptr;
    q = digitsEnd(q, e);
  }
  if (q < e && *q == '.') {
    ++q;
    if (q >= e || !digit(*q)) return nullptr;
    q = digitsEnd(q, e);
  }
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < e && (*q == '+' || *q == '-')) ++q;
    if (q >= e || !digit(*q)) return nullptr;
    q = digitsEnd(q, e);
  }
  return q;
}

const char kOwnComma = ',';

}  // namespace

// A record with the keys of one read before, in its order: its members'
// values passed over, its pieces put in that record's order. False, with
// nothing changed, for any other.
bool Scanner::known_record(int depth) {
  if (recordsUsed_ == 0 || depth + 1 > kMaxDepth) return false;
  for (size_t t = 0; t < recordsUsed_; ++t) {
    const size_t at = (recordLast_ + t) % recordsUsed_;
    const RecordShape& sh = records_[at];
    const size_t n = sh.members();
    const char** starts = starts_.data();
    const char* q = p_ + 1;
    const char* name = nullptr;
    const char* version = nullptr;
    const char* nameEnd = nullptr;
    const char* versionEnd = nullptr;
    uint32_t kb = 0;
    size_t j = 0;
    for (; j < n; ++j) {
      if (j > 0) {
        if (q >= e_ || *q != ',') break;
        ++q;
      }
      starts[j] = q;
      const uint32_t ke = sh.keyEnds[j];
      const size_t len = ke - kb;
      if (static_cast<size_t>(e_ - q) < len || !sameKey({q, len}, {sh.keys.data() + kb, len})) break;
      kb = ke;
      const char* v = q + len;
      q = plainValue(v, e_);
      if (q == nullptr) break;
      if (*v == '"') {
        if (static_cast<int>(j) == sh.name) name = v + 1, nameEnd = q - 1;
        else if (static_cast<int>(j) == sh.version) version = v + 1, versionEnd = q - 1;
      }
    }
    if (j < n || q == nullptr || q >= e_ || *q != '}') continue;
    starts[n] = ++q;
    if (sorted_) {
      flush();
      const size_t at = segs_.size(), k = sh.pieces.size();
      if (at + k > segs_.capacity()) segs_.reserve(std::max(2 * segs_.capacity(), at + k));
      segs_.resize(at + k);
      Seg* out = segs_.data() + at;
      auto bound = [starts](uint16_t b) { return starts[b >> 1] - ((b & 1) ^ 1); };
      for (const RecordShape::Piece& pc : sh.pieces) {
        if (pc.lo == RecordShape::kComma) {
          *out++ = {&kOwnComma, 1};
          continue;
        }
        const char* a = bound(pc.lo);
        *out++ = {a, static_cast<uint32_t>(bound(pc.hi) - a)};
      }
      run_ = q;
    }
    p_ = q;
    if (name != nullptr) name_.assign(name, static_cast<size_t>(nameEnd - name));
    if (version != nullptr) version_.assign(version, static_cast<size_t>(versionEnd - version));
    recordLast_ = at;
    return true;
  }
  return false;
}

// Keeps the shape of the record just read at [open, end) for the records
// after it, when it is one known_record can read.
void Scanner::learn_record(const char* open, const char* end, int depth) {
  if (depth + 1 > kMaxDepth) return;
  RecordShape sh;
  const char* q = open + 1;
  for (;;) {
    if (sh.members() == kMaxRecordMembers || q >= end || *q != '"') return;
    const char* r = jsoncodec::SkipPlainString(q + 1, end);
    if (r >= end || *r != '"' || r + 1 >= end || r[1] != ':') return;
    const std::string_view key(q + 1, static_cast<size_t>(r - q - 1));
    if (key == "name") sh.name = static_cast<int>(sh.members());
    else if (key == "version") sh.version = static_cast<int>(sh.members());
    sh.keys.append(q, r + 2);
    sh.keyEnds.push_back(static_cast<uint32_t>(sh.keys.size()));
    q = plainValue(r + 2, end);
    if (q == nullptr || q >= end) return;
    if (*q == ',') {
      ++q;
      continue;
    }
    if (*q != '}' || q + 1 != end) return;
    break;
  }
  const size_t n = sh.members();
  if (sorted_) {
    // The pieces finish_object writes for the record, as bounds.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    auto keyOf = [&](uint32_t i) {
      const uint32_t b = i == 0 ? 0 : sh.keyEnds[i - 1];
      return std::string_view(sh.keys).substr(b + 1, sh.keyEnds[i] - b - 3);
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keyOf(a) < keyOf(b); });
    auto put = [&](uint16_t lo, uint16_t hi) {
      if (!sh.pieces.empty() && lo != RecordShape::kComma && sh.pieces.back().lo != RecordShape::kComma &&
          sh.pieces.back().hi == lo) {
        sh.pieces.back().hi = hi;
      } else {
        sh.pieces.push_back({lo, hi});
      }
    };
    put(0, 1);
    for (size_t k = 0; k < n; ++k) {
      const uint16_t m = static_cast<uint16_t>(order[k]);
      if (k > 0) {
        if (m > 0) put(static_cast<uint16_t>(2 * m), static_cast<uint16_t>(2 * m + 1));
        else put(RecordShape::kComma, RecordShape::kComma);
      }
      put(static_cast<uint16_t>(2 * m + 1), static_cast<uint16_t>(2 * m + 2));
    }
    put(static_cast<uint16_t>(2 * n), static_cast<uint16_t>(2 * n + 1));
  }
  if (starts_.size() < n + 1) starts_.resize(n + 1);
  size_t slot;
  if (recordsUsed_ < kRecordShapes) {
    slot = recordsUsed_++;
  } else {
    slot = recordNext_;
    recordNext_ = (recordNext_ + 1) % kRecordShapes;
  }
  records_[slot] = std::move(sh);
  recordLast_ = slot;
}

// One verdict per name and version: the rules cannot tell two files of the
// same version apart. What asking again would have left behind (the request
// count, the error of a target that cannot be built) is left behind again;
// the decision itself is recorded once per package URL in any case.
//
// Most names are allowed whatever their version: when the engine answers
// that no rule which may match a name depends on the version, the first
// version's allow stands for every other, and no target is built for them.
// A conda target is built from its version only by copying it into the
// package URL (NewTarget refuses an empty one, and every version asked
// about here has text), so whether it can be built does not depend on the
// version either. A name that is not allowed is still asked version by
// version: each refusal records the version's own package URL.

class Verdicts {
 public:
  // expected: how many records will be asked about at most.
  Verdicts(std::string_view channel, const firewall::FirewallRequestContext& ctx, size_t expected)
      : channel_(channel), ctx_(ctx), memo_(!ctx.Logger.enabled(log::Level::kDebug)) {
    if (!memo_) return;
    size_t n = 16;
    while (n < 2 * expected) n *= 2;
    slots_.assign(n, Slot{0, kNone});
    names_.assign(n, Slot{0, kNone});
    verdicts_.reserve(expected);
  }

  bool allowed(std::string_view name, std::string_view version) {
    if (!memo_) {
      model::RulePtr rule = ecosystem::EvaluateVersion(kPackageType, channel_, name, version, ctx_, nullptr,
                                                       "Rule engine evaluation");
      return rule && rule->Action == "allow";
    }
    // The versions of one name mostly lie side by side.
    if (lastName_ == kNone || !sameKey(verdicts_[lastName_].name, name)) lastName_ = findName(name);
    if (lastName_ != kNone && verdicts_[lastName_].everyVersion) return again(lastName_);
    // So do the builds of one version.
    if (last_ != kNone && sameKey(verdicts_[last_].name, name) && sameKey(verdicts_[last_].version, version))
      return again(last_);
    const uint64_t h = hash(name, version);
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    for (; slots_[i].index != kNone; i = (i + 1) & mask) {
      const Verdict& v = verdicts_[slots_[i].index];
      if (slots_[i].hash == h && sameKey(v.name, name) && sameKey(v.version, version)) return again(slots_[i].index);
    }
    slots_[i] = Slot{h, static_cast<uint32_t>(verdicts_.size())};
    last_ = slots_[i].index;
    const bool firstOfName = lastName_ == kNone;
    verdicts_.push_back(ask(name, version, firstOfName));
    if (firstOfName) addName(name, last_);
    return allows(verdicts_.back());
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Verdict {
    std::string_view name, version;
    model::RulePtr rule;
    bool counted = false;
    bool allow = false;  // the rule's action is allow
    // An allow that holds for every version of the name.
    bool everyVersion = false;
    std::optional<Error> targetError;
  };
  struct Slot {
    uint64_t hash;
    uint32_t index;  // into verdicts_, or kNone
  };

  static uint64_t hash(std::string_view a, std::string_view b) {
    uint64_t h = 1469598103934665603ull;
    for (char c : a) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0x100) * 1099511628211ull;
    for (char c : b) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }
  static uint64_t hash(std::string_view a) {
    uint64_t h = 1469598103934665603ull;
    for (char c : a) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }

  // The first verdict asked for the name, or kNone.
  uint32_t findName(std::string_view name) const {
    const size_t mask = names_.size() - 1;
    const uint64_t h = hash(name);
    for (size_t i = static_cast<size_t>(h) & mask; names_[i].index != kNone; i = (i + 1) & mask) {
      if (names_[i].hash == h && sameKey(verdicts_[names_[i].index].name, name)) return names_[i].index;
    }
    return kNone;
  }
  void addName(std::string_view name, uint32_t index) {
    const size_t mask = names_.size() - 1;
    const uint64_t h = hash(name);
    size_t i = static_cast<size_t>(h) & mask;
    while (names_[i].index != kNone) i = (i + 1) & mask;
    names_[i] = Slot{h, index};
    lastName_ = index;
  }

  static bool allows(const Verdict& v) { return v.allow; }

  // A verdict given before, given again.
  bool again(uint32_t index) {
    last_ = index;
    const Verdict& v = verdicts_[index];
    replay(v);
    return allows(v);
  }

  // What ecosystem::EvaluateVersion does, keeping what it counted; for the
  // first version of a name, also whether its allow holds for every version.
  Verdict ask(std::string_view name, std::string_view version, bool firstOfName) {
    Verdict v;
    v.name = name;
    v.version = version;
    auto target = firewall::NewTarget(kPackageType, channel_, name, version, ctx_.RegistryName, {});
    auto allowing = [](const model::RulePtr& r) { return r && r->Action == "allow"; };
    if (!target) {
      v.targetError = target.error();
      replay(v);
      v.rule = ctx_.Evaluation.DefaultRule();
      v.allow = allowing(v.rule);
      return v;
    }
    firewall::Evaluation evaluation = ctx_.Evaluation;
    v.rule = evaluation.Evaluate(*target);
    if (!v.rule) {
      v.rule = ctx_.Evaluation.DefaultRule();
      v.allow = allowing(v.rule);
      return v;
    }
    v.allow = allowing(v.rule);
    v.counted = true;
    if (firstOfName && allows(v)) {
      const auto& policy = ctx_.Evaluation.Policy();
      v.everyVersion = policy != nullptr && policy->Engine.SameForEveryVersion(*target);
    }
    replay(v);
    return v;
  }

  // What asking left behind besides the decision.
  void replay(const Verdict& v) {
    if (v.targetError) {
      ctx_.Logger.error("failed to create target for firewall evaluation", {{"err", *v.targetError}});
      return;
    }
    if (v.counted && ctx_.Metrics && ctx_.Metrics->RequestsTotal) {
      ctx_.Metrics->RequestsTotal->add(
          1, {{"package_type", std::string(kPackageType)}, {"action", v.rule->Action}, {"rule_id", v.rule->ID}});
    }
  }

  std::string_view channel_;
  const firewall::FirewallRequestContext& ctx_;
  bool memo_;
  std::vector<Slot> slots_;
  std::vector<Slot> names_;  // by name, the first verdict of each
  std::vector<Verdict> verdicts_;
  uint32_t last_ = kNone;
  uint32_t lastName_ = kNone;
};


// The rules are asked in the order the decoding filter asks them: the maps
// as the codec writes them, each map's records in its order.
void Plan::Filter(std::string_view channel, const firewall::FirewallRequestContext& ctx) {
  size_t records = 0;
  for (const auto& m : maps_) records += m.size();
  Verdicts verdicts(channel, ctx, records);
  for (const TopMember& t : top_) {
    if (t.map < 0) continue;
    for (Package& p : maps_[static_cast<size_t>(t.map)]) {
      std::string_view name(names_.data() + p.nameAt, p.nameLen);
      std::string_view version(names_.data() + p.nameAt + p.nameLen, p.versionLen);
      std::optional<condaFilename> m;
      if (name.empty() || version.empty()) {
        m = matchFilename(p.key);
        if (m) {
          if (name.empty()) name = m->name;
          if (version.empty()) version = m->version;
        }
      }
      if (name.empty() || version.empty()) {
        ctx.Logger.warn("repodata: dropping package with empty name or version", {{"filename", p.key}});
        p.keep = false;
        continue;
      }
      if (m) {
        // The memo's keys must outlive the file name's parts.
        if (name.data() == m->name.data()) name = store_.emplace_back(name);
        if (version.data() == m->version.data()) version = store_.emplace_back(version);
      }
      p.keep = verdicts.allowed(name, version);
    }
  }
}

}  // namespace harbell::sentrel::conda::splice

namespace harbell::sentrel::conda {

SplicedRepodata::SplicedRepodata() = default;
SplicedRepodata::~SplicedRepodata() = default;

bool SplicedRepodata::Read(std::string_view doc, const jsoncodec::Codec* codec, const Arrived& arrived, size_t ahead) {
  bool sorted;
  if (codec == &jsoncodec::Stdjson()) sorted = true;
  else if (codec == &jsoncodec::Jsonmap()) sorted = false;
  else return false;
  plan_ = std::make_unique<splice::Plan>();
  if (plan_->Run(doc, sorted, &arrived, ahead)) return true;
  plan_.reset();
  return false;
}

void SplicedRepodata::Filter(std::string_view channel, const firewall::FirewallRequestContext& ctx) {
  plan_->Filter(channel, ctx);
}

size_t SplicedRepodata::Size() const { return plan_->Size(); }

void SplicedRepodata::Write(const std::function<void(std::string_view)>& put) const {
  plan_->write([&](const char* p, size_t n) { put(std::string_view(p, n)); });
}

std::string SplicedRepodata::Output() const { return plan_->Output(); }

std::optional<std::string> spliceRepodata(std::string_view doc, std::string_view channel,
                                          const firewall::FirewallRequestContext& ctx) {
  SplicedRepodata s;
  if (!s.Read(doc, ctx.JSONCodec)) return std::nullopt;
  s.Filter(channel, ctx);
  return s.Output();
}

}  // namespace harbell::sentrel::conda
