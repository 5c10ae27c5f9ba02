// The reader behind both codecs. simdjson checks the UTF-8 of the whole text
// first; the structure is read here because the tree must keep every number's
// literal text and point at string bytes in place, which simdjson's DOM does
// not (it converts numbers and copies strings).
#include "sentrel/jsoncodec/decode.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sentrel/jsoncodec/escapes.h"
#include "sentrel/jsoncodec/writer.h"

namespace harbell::sentrel::jsoncodec::detail {
namespace {

// Zero bytes after the text let the scanners read whole 16-byte blocks.
constexpr size_t kPadding = 64;

// The parser's working space, kept between the objects read again while a
// document is written so that each one does not allocate it anew.
struct Buffers {
  std::vector<Member> members;
  std::vector<Node> items;
  std::vector<std::pair<uint64_t, uint32_t>> hashes;
  std::string scratch;
  std::string written;
};

class Parser {
 public:
  Parser(Arena& arena, const char* begin, const char* end, Buffers& b)
      : arena_(arena),
        begin_(begin),
        p_(begin),
        end_(end),
        members_(b.members),
        items_(b.items),
        hashes_(b.hashes),
        scratch_(b.scratch),
        written_(b.written) {}

  // Reads once more an object read before at that offset and depth.
  Status parse_object_at(uint32_t off, int depth, Node& out) {
    p_ = begin_ + off;
    eager_at_ = p_;
    return parse_object(out, depth);
  }

  Status parse_document(Node& out) {
    skip_ws();
    HB_TRY(parse_value(out, 0));
    skip_ws();
    if (p_ != end_) return fail(errorf("invalid character {} after top-level value at offset {}", show(*p_), offset()));
    return ok();
  }

 private:
  static std::string show(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c == '\'' ? std::string("\\'") : std::string(1, c));
    return fmt::format("'\\x{:02x}'", u);
  }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  Error unexpected(std::string_view looking_for) const {
    if (p_ >= end_) return Error("unexpected end of JSON input");
    return errorf("invalid character {} {} at offset {}", show(*p_), looking_for, offset());
  }

  void skip_ws() {
    const char* at = p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    if (p_ != at) ++spaced_;
  }

  Status parse_value(Node& out, int depth) {
    if (p_ >= end_) return fail(Error("unexpected end of JSON input"));
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        const char* text;
        uint32_t n;
        uint8_t plain;
        HB_TRY(parse_string(text, n, plain));
        out.kind = kNString;
        out.text = text;
        out.n = n;
        out.plain = plain;
        return ok();
      }
      case 't':
        return literal(out, "true", kNTrue);
      case 'f':
        return literal(out, "false", kNFalse);
      case 'n':
        return literal(out, "null", kNNull);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail(unexpected("looking for beginning of value"));
    }
  }

  Status literal(Node& out, std::string_view word, NodeKind kind) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      // Point at the first byte that differs.
      size_t i = 0;
      while (p_ + i < end_ && i < word.size() && p_[i] == word[i]) ++i;
      p_ += i;
      return fail(unexpected(fmt::format("in literal {} (expecting '{}')", word, p_ < end_ ? word[i] : ' ')));
    }
    p_ += word.size();
    out.kind = kind;
    return ok();
  }

  Status parse_number(Node& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return fail(Error("unexpected end of JSON input"));
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail(unexpected("in numeric literal"));
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail(unexpected("after decimal point in numeric literal"));
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail(unexpected("in exponent of numeric literal"));
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    out.kind = kNNumber;
    out.text = start;
    out.n = static_cast<uint32_t>(p_ - start);
    return ok();
  }

  // Finds the end of a string starting at the opening quote. Strings without
  // escapes stay in the input; others are decoded into the arena.
  Status parse_string(const char*& text, uint32_t& n, uint8_t& plain) {
    const char* start = ++p_;
    bool special = false;  // holds U+2028 or U+2029, written escaped
    for (;;) {
#if defined(__SSE2__)
      // The padding after the text makes reading 16 bytes safe here.
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i bslash = _mm_set1_epi8('\\');
      const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
      const __m128i ctl = _mm_set1_epi8(0x1F);
      for (;;) {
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
#else
      while (*p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) != 0xE2 &&
             static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
#endif
      if (p_ >= end_) {
        p_ = end_;
        return fail(Error("unexpected end of JSON input"));
      }
      char c = *p_;
      if (c == '"') break;
      if (c == '\\') return parse_escaped(start, text, n, plain);
      if (static_cast<unsigned char>(c) == 0xE2) {
        if (p_ + 2 < end_ && static_cast<unsigned char>(p_[1]) == 0x80 && (static_cast<unsigned char>(p_[2]) & 0xFE) == 0xA8)
          special = true;
        ++p_;
        continue;
      }
      return fail(unexpected("in string literal"));
    }
    text = start;
    n = static_cast<uint32_t>(p_ - start);
    plain = special ? 0 : 1;
    if (special) ++recoded_;
    ++p_;
    return ok();
  }

  bool read_hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexDigit(p_[i]);
      if (h < 0) {
        p_ += i;
        return false;
      }
      v = v << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // The slow path: the string holds escapes. Lone surrogates become U+FFFD.
  Status parse_escaped(const char* start, const char*& text, uint32_t& n, uint8_t& plain) {
    scratch_.assign(start, p_);
    while (true) {
      if (p_ >= end_) {
        p_ = end_;
        return fail(Error("unexpected end of JSON input"));
      }
      char c = *p_;
      if (c == '"') break;
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20) return fail(unexpected("in string literal"));
      if (c != '\\') {
        scratch_.push_back(c);
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= end_) return fail(Error("unexpected end of JSON input"));
      char e = *p_++;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(cp)) return fail(unexpected("in \\u hexadecimal character escape"));
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            const char* save = p_;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              if (read_hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                p_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUTF8(scratch_, cp);
          break;
        }
        default:
          --p_;
          return fail(unexpected("in string escape code"));
      }
    }
    ++p_;
    text = arena_.copy(scratch_);
    n = static_cast<uint32_t>(scratch_.size());
    plain = NeedsNoEscaping(scratch_) ? 1 : 0;
    // The writer's escapes for the decoded text may differ from the ones
    // read ("\/", "\u00e9", upper-case hex): then the input bytes are not
    // what would be written.
    written_.clear();
    AppendString(written_, scratch_);
    if (std::string_view(written_) != std::string_view(start - 1, static_cast<size_t>(p_ - start + 1))) ++recoded_;
    return ok();
  }

  Status parse_array(Node& out, int depth) {
    if (depth > kMaxDepth) return fail(errorf("exceeded max depth of {} at offset {}", kMaxDepth, offset()));
    ++p_;
    size_t base = items_.size();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        Node v;
        HB_TRY(parse_value(v, depth));
        items_.push_back(v);
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        return fail(unexpected("after array element"));
      }
    }
    size_t count = items_.size() - base;
    Node* arr = arena_.make_array<Node>(count);
    std::copy(items_.begin() + static_cast<ptrdiff_t>(base), items_.end(), arr);
    items_.resize(base);
    out.kind = kNArray;
    out.items = arr;
    out.n = static_cast<uint32_t>(count);
    return ok();
  }

  Status parse_object(Node& out, int depth) {
    if (depth > kMaxDepth) return fail(errorf("exceeded max depth of {} at offset {}", kMaxDepth, offset()));
    const char* open = p_;
    const uint64_t spaced = spaced_, recoded = recoded_, repeated = repeated_, unsorted = unsorted_;
    const Arena::Mark mark = arena_.mark();
    ++p_;
    size_t base = members_.size();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        if (p_ >= end_ || *p_ != '"') return fail(unexpected("looking for beginning of object key string"));
        Member m{};
        HB_TRY(parse_string(m.key, m.key_len, m.key_plain));
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return fail(unexpected("after object key"));
        ++p_;
        skip_ws();
        HB_TRY(parse_value(m.value, depth));
        members_.push_back(m);
        skip_ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        return fail(unexpected("after object key:value pair"));
      }
    }
    size_t count = members_.size() - base;
    Member* read = members_.data() + base;
    const uint32_t live = static_cast<uint32_t>(count) - mark_duplicates(read, static_cast<uint32_t>(count));
    if (live != count) ++repeated_;
    for (size_t i = 1; i < count; ++i) {
      if (!(read[i - 1].key_view() < read[i].key_view())) {
        ++unsorted_;
        break;
      }
    }
    const uint32_t len = static_cast<uint32_t>(p_ - open);
    const bool lazy = depth >= kLazyDepth && len <= kLazyObjectBytes && open != eager_at_;
    // What a lazy object's members took (their texts, the objects inside)
    // is given back: reading it again makes them anew.
    if (lazy) arena_.release(mark);
    auto* obj = static_cast<ObjNode*>(arena_.alloc(sizeof(ObjNode), alignof(ObjNode)));
    new (obj) ObjNode();
    if (!lazy) {
      obj->members = arena_.make_array<Member>(count);
      std::copy(members_.begin() + static_cast<ptrdiff_t>(base), members_.end(), obj->members);
      obj->size = obj->cap = static_cast<uint32_t>(count);
    }
    members_.resize(base);
    obj->live = live;
    obj->lazy = lazy ? 1 : 0;
    obj->src_off = static_cast<uint32_t>(open - begin_);
    obj->src_len = len;
    // The writer counts the top-level object as depth 0.
    obj->src_depth = static_cast<uint16_t>(depth - 1);
    if (spaced == spaced_ && recoded == recoded_ && repeated == repeated_) {
      obj->raw = kRawKept;
      if (unsorted == unsorted_) obj->raw |= kRawSorted;
    }
    out.kind = kNObject;
    out.obj = obj;
    return ok();
  }

  // A repeated key keeps its later value at the later place: the earlier
  // members are marked dead. Returns how many were.
  static uint64_t key_hash(const Member& m) {
    // FNV-1a: cheap for the short keys of manifests, and only ever compared
    // before the bytes themselves.
    uint64_t h = 1469598103934665603ull ^ m.key_len;
    for (uint32_t i = 0; i < m.key_len; ++i) h = (h ^ static_cast<unsigned char>(m.key[i])) * 1099511628211ull;
    return h;
  }

  uint32_t mark_duplicates(Member* m, uint32_t n) {
    if (n < 2) return 0;
    uint32_t dead = 0;
    hashes_.resize(n);
    for (uint32_t i = 0; i < n; ++i) hashes_[i] = {key_hash(m[i]), i};
    if (n <= 24) {
      for (uint32_t i = 0; i + 1 < n; ++i) {
        for (uint32_t j = i + 1; j < n; ++j) {
          if (hashes_[i].first == hashes_[j].first && m[i].key_view() == m[j].key_view()) {
            m[i].dead = 1;
            ++dead;
            break;
          }
        }
      }
      return dead;
    }
    std::sort(hashes_.begin(), hashes_.end());
    for (uint32_t i = 0; i + 1 < n; ++i) {
      if (hashes_[i].first != hashes_[i + 1].first) continue;
      // Equal hashes: mark every earlier member of a run whose key recurs later.
      for (uint32_t j = i + 1; j < n && hashes_[j].first == hashes_[i].first; ++j) {
        if (m[hashes_[i].second].key_view() == m[hashes_[j].second].key_view()) {
          m[hashes_[i].second].dead = 1;
          ++dead;
          break;
        }
      }
    }
    return dead;
  }

  Arena& arena_;
  const char* eager_at_ = nullptr;  // the object read again, whose members are wanted
  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Member>& members_;
  std::vector<Node>& items_;
  std::vector<std::pair<uint64_t, uint32_t>>& hashes_;
  std::string& scratch_;
  std::string& written_;
  // Counts of what makes input bytes differ from the writer's: whitespace
  // between tokens, strings written with other escapes, objects with a
  // repeated key, objects whose keys are not ascending. An object compares
  // them before and after its members.
  uint64_t spaced_ = 0, recoded_ = 0, repeated_ = 0, unsorted_ = 0;
};

}  // namespace

Result<std::shared_ptr<Doc>> Parse(std::string text) {
  if (text.size() > kMaxDocument) return fail(errorf("JSON document of {} bytes exceeds {} bytes", text.size(), kMaxDocument));
  auto doc = std::make_shared<Doc>();
  size_t n = text.size();
  doc->size = n;
  doc->input = std::move(text);
  doc->input.resize(n + kPadding, '\0');
  const char* begin = doc->input.data();
  if (!simdjson::validate_utf8(begin, n)) return fail(Error("invalid UTF-8 in JSON text"));
  doc->arena.hint(n / 2);
  Buffers buffers;
  Parser parser(doc->arena, begin, begin + n, buffers);
  HB_TRY(parser.parse_document(doc->root));
  return doc;
}

ObjNode Materialized(const Doc& doc, const ObjNode* obj, Arena& into) {
  // Only ever used between the reads of one thread, which end before the
  // next begins; what they are left holding is small (objects read again
  // are small).
  thread_local Buffers buffers;
  buffers.members.clear();
  buffers.items.clear();
  Parser parser(into, doc.input.data(), doc.input.data() + doc.size, buffers);
  Node n;
  // The text read well before, so it reads the same again.
  if (!parser.parse_object_at(obj->src_off, obj->src_depth + 1, n) || n.kind != kNObject) std::abort();
  n.obj->lazy = 0;
  n.obj->raw &= obj->raw;
  return *n.obj;
}

void Materialize(Doc& doc, ObjNode* obj) {
  if (!obj->lazy) return;
  Index* index = obj->index;
  *obj = Materialized(doc, obj, doc.arena);
  obj->index = index;
}

}  // namespace harbell::sentrel::jsoncodec::detail
