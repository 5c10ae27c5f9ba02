#include "sentrel/npm/splice.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sentrel/jsoncodec/decode.h"
#include "sentrel/jsoncodec/escapes.h"
#include "sentrel/jsoncodec/writer.h"

namespace harbell::sentrel::npm::splice {

// Where in a packument a value sits, as far as the rewrite cares.
enum class Where : uint8_t { kOther, kRoot, kName, kVersions, kEntry, kDist, kTarball, kTime, kTimeEntry, kDistTags, kLatest };

// The scan itself. It reads exactly the grammar the codecs' decoder reads,
// with the same depth and size bounds, and writes what their encoder would
// write for the decoded document: bytes between tokens dropped, strings in
// the writer's escapes, numbers as written, members in the codec's order.
// Bytes that come out as they went in are not copied one by one: the scan
// keeps a pending run of input and copies it when something else must be
// written. Objects below the top two levels that must be sorted are sorted
// where they were written; the top two levels, which hold nearly the whole
// document, are put in order only as pieces, so that the bulk of the
// document is copied once more at the end rather than once per level.
class Scanner {
 public:
  Scanner(Scan& s, const char* at, const http::Url* base, std::optional<std::string_view> latest)
      : s_(s),
        out_(s.out_),
        p_(at),
        e_(s.input_.data() + s.input_.size()),
        run_(at),
        base_(base),
        latest_(latest) {}

  bool document() {
    skip_ws();
    if (p_ >= e_ || *p_ != '{') return false;
    if (!object(1, Where::kRoot)) return false;
    skip_ws();
    if (p_ != e_) return false;
    flush();
    return true;
  }

  // Writes the dist-tags object once more, its latest replaced.
  bool dist_tags() {
    if (!object(2, Where::kDistTags)) return false;
    flush();
    return true;
  }

 private:
  struct Member {
    std::string_view key;
    uint32_t start, val, end;  // output offsets: the key, the value, the end
    uint32_t nested;            // the value's piece list, at the top level
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  // Offsets of "," "{" "}" in the output, written first.
  static constexpr uint32_t kComma = 0, kOpen = 1, kClose = 2;

  uint32_t pos() const { return static_cast<uint32_t>(out_.size() + static_cast<size_t>(p_ - run_)); }
  void flush_to(const char* q) {
    out_.append(run_, static_cast<size_t>(q - run_));
    run_ = q;
  }
  void flush() { flush_to(p_); }

  void skip_ws() {
    if (p_ < e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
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
    if ((w == Where::kVersions || w == Where::kEntry || w == Where::kDistTags) && c != '{') return false;
    if ((w == Where::kName || w == Where::kLatest) && c != '"') return false;
    if (w == Where::kTime && c != '{') return false;
    if (w == Where::kDist && c != '{') return false;
    if (w == Where::kTarball && c != '"') return false;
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
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i bslash = _mm_set1_epi8('\\');
      const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
      const __m128i ctl = _mm_set1_epi8(0x1F);
      while (e_ - p_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, e2), _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl)));
        int mask = _mm_movemask_epi8(m);
        if (mask != 0) {
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ < e_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) != 0xE2 &&
             static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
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
    jsoncodec::AppendString(out_, text);
    run_ = p_;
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
        if (latest_) {
          rewrite(q, *latest_);
          return true;
        }
        break;
      case Where::kTimeEntry: s_.times_.emplace_back(key, keep(text, escaped)); break;
      case Where::kTarball:
        if (base_ != nullptr) {
          // A link that does not parse is the decoder's to refuse.
          auto u = http::parse_url(text);
          if (!u) return false;
          u->scheme = base_->scheme;
          u->host = base_->host;
          u->port = base_->port;
          std::string moved = u->text();
          // What the document model stores for text that is not UTF-8
          // differs from what the writer makes of it: left to the decoder.
          if (!simdjson::validate_utf8(moved.data(), moved.size())) return false;
          rewrite(q, moved);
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
    if (w == Where::kDistTags) s_.dist_tags_at_ = p_;
    if (w == Where::kTime) s_.has_times_ = true;
    if (w == Where::kVersions) seen_versions_ = true;
    if (w == Where::kDistTags) seen_dist_tags_ = true;
    const uint32_t start = pos();
    ++p_;
    const size_t base = members_.size();
    skip_ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        if (p_ >= e_ || *p_ != '"') return false;
        Member m{};
        m.start = pos();
        bool escaped, recode;
        if (!string(m.key, escaped, recode)) return false;
        // A key is judged by its decoded text; the decoder reads escaped
        // ones, the scan leaves them to it.
        if (escaped || recode) return false;
        skip_ws();
        if (p_ >= e_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
        const Where cw = child(w, m.key);
        if (w == Where::kVersions) s_.versions_.push_back(m.key);
        m.val = pos();
        nested_ = kNone;
        if (!value(depth, cw, m.key)) return false;
        m.nested = depth == 1 ? nested_ : kNone;
        nested_ = kNone;
        m.end = pos();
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
    const uint32_t end = pos();
    const size_t n = members_.size() - base;
    const Member* ms = members_.data() + base;
    bool ascending = true;
    for (size_t i = 1; i < n && ascending; ++i) ascending = ms[i - 1].key < ms[i].key;
    order_.clear();
    if (!ascending) {
      if (!same_keys_as_last(ms, n)) {
        for (uint32_t i = 0; i < n; ++i) order_.push_back(i);
        std::sort(order_.begin(), order_.end(), [ms](uint32_t a, uint32_t b) { return ms[a].key < ms[b].key; });
        // A repeated key: which member counts is the decoder's rule.
        for (size_t i = 1; i < n; ++i)
          if (ms[order_[i - 1]].key == ms[order_[i]].key) return false;
        remember_keys(ms, n);
      }
      if (!sorted_()) {
        for (uint32_t i = 0; i < n; ++i) order_[i] = i;
      }
    }
    const bool inPlace = ascending || !sorted_();
    if (depth == 2) {
      std::vector<Scan::Seg> segs;
      if (inPlace) {
        segs.push_back({start, end - start});
      } else {
        segs.reserve(2 * n + 1);
        segs.push_back({kOpen, 1});
        for (size_t k = 0; k < n; ++k) {
          const Member& m = ms[order_[k]];
          if (k > 0) segs.push_back({kComma, 1});
          segs.push_back({m.start, m.end - m.start});
        }
        segs.push_back({kClose, 1});
      }
      nested_ = static_cast<uint32_t>(s_.nested_.size());
      if (w == Where::kDistTags) s_.dist_tags_list_ = nested_;
      s_.nested_.push_back(std::move(segs));
    } else if (depth == 1) {
      auto& segs = s_.root_;
      segs.clear();
      segs.push_back({kOpen, 1});
      for (size_t k = 0; k < n; ++k) {
        const Member& m = ms[inPlace ? k : order_[k]];
        if (k > 0) segs.push_back({kComma, 1});
        if (m.nested != kNone) {
          segs.push_back({m.start, m.val - m.start});
          segs.push_back({m.nested, 0});
        } else {
          segs.push_back({m.start, m.end - m.start});
        }
      }
      segs.push_back({kClose, 1});
    } else if (!inPlace) {
      flush();
      tmp_.assign(out_, start, end - start);
      char* d = out_.data() + start;
      *d++ = '{';
      for (size_t k = 0; k < n; ++k) {
        const Member& m = ms[order_[k]];
        if (k > 0) *d++ = ',';
        std::memcpy(d, tmp_.data() + (m.start - start), m.end - m.start);
        d += m.end - m.start;
      }
      *d = '}';
    }
    members_.resize(base);
    return true;
  }

  bool sorted_() const { return s_.sorted_; }

  // The entries of a packument repeat one another's keys (every version
  // lists the same fields, often the same dependencies): an object whose
  // keys are those of the last object of its size, in the same order, takes
  // that object's order without sorting again.
  struct Shape {
    std::vector<std::string_view> keys;
    std::vector<uint32_t> order;
  };
  static constexpr size_t kShapes = 64;

  bool same_keys_as_last(const Member* ms, size_t n) {
    if (n < 8) return false;
    const Shape& sh = shapes_[n % kShapes];
    if (sh.keys.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (sh.keys[i] != ms[i].key) return false;
    order_.assign(sh.order.begin(), sh.order.end());
    return true;
  }

  void remember_keys(const Member* ms, size_t n) {
    if (n < 8) return;
    Shape& sh = shapes_[n % kShapes];
    sh.keys.clear();
    for (size_t i = 0; i < n; ++i) sh.keys.push_back(ms[i].key);
    sh.order = order_;
  }

 public:
  bool seen_name_ = false, seen_versions_ = false, seen_dist_tags_ = false, seen_latest_ = false;

 private:
  Scan& s_;
  std::string& out_;
  const char* p_;
  const char* e_;
  const char* run_;
  const http::Url* base_;
  std::optional<std::string_view> latest_;
  std::vector<Member> members_;
  std::vector<uint32_t> order_;
  std::string tmp_, scratch_;
  Shape shapes_[kShapes];
  uint32_t nested_ = kNone;  // the piece list the value just read left, at the second level
};

bool Scan::Run(std::string_view input, bool sorted, const http::Url* base) {
  if (input.size() > jsoncodec::detail::kMaxDocument) return false;
  if (!simdjson::validate_utf8(input.data(), input.size())) return false;
  input_ = input;
  sorted_ = sorted;
  out_.clear();
  // Edits rarely grow a packument by much; growing past the reserve would
  // copy everything written so far once more.
  out_.reserve(input.size() + input.size() / 16 + 4096);
  out_ = ",{}";
  Scanner sc(*this, input.data(), base, std::nullopt);
  if (!sc.document()) return false;
  if (!sc.seen_name_ || !sc.seen_versions_ || !sc.seen_dist_tags_ || !sc.seen_latest_) return false;
  if (out_.size() > UINT32_MAX) return false;
  std::sort(times_.begin(), times_.end());
  return true;
}

std::optional<std::string_view> Scan::TimeOf(std::string_view version) const {
  auto it = std::lower_bound(times_.begin(), times_.end(), version,
                             [](const auto& e, std::string_view v) { return e.first < v; });
  if (it == times_.end() || it->first != version) return std::nullopt;
  return it->second;
}

void Scan::SetLatest(std::string_view version) {
  const uint32_t old = dist_tags_list_;
  // The object was read once already, so it reads the same again.
  Scanner sc(*this, dist_tags_at_, nullptr, version);
  if (!sc.dist_tags()) std::abort();
  for (Seg& s : root_)
    if (s.len == 0 && s.off == old) s.off = dist_tags_list_;
}

void Scan::Output(std::string& into) const {
  size_t total = 0;
  for (const Seg& s : root_) {
    if (s.len != 0) {
      total += s.len;
    } else {
      for (const Seg& t : nested_[s.off]) total += t.len;
    }
  }
  into.clear();
  into.reserve(total);
  for (const Seg& s : root_) {
    if (s.len != 0) {
      into.append(out_, s.off, s.len);
    } else {
      for (const Seg& t : nested_[s.off]) into.append(out_, t.off, t.len);
    }
  }
}

}  // namespace harbell::sentrel::npm::splice
