#include "sentrel/pypi/json_page.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/format.h"
#include "sentrel/jsoncodec/escapes.h"
#include "sentrel/jsoncodec/writer.h"
#include "sentrel/pypi/names.h"

namespace harbell::sentrel::pypi::jsonpage {
namespace {

using jsoncodec::Kind;

// The codecs' bounds: nesting deeper than this is refused, and so is a text
// longer than this.
constexpr int kMaxDepth = 1000;
constexpr size_t kMaxDocument = size_t{0xFFFFFFFF} - 4096;

bool isWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Decodes the escapes of a string's inner text from in[i] on (i at a
// backslash or after it) into out, up to the closing quote; returns the
// offset of that quote, or an error.
struct Unescaper {
  const char* in;
  size_t n;

  Result<size_t> run(size_t i, std::string& out) const {
    const char* p = in + i;
    auto fault = jsoncodec::DecodeStringRest(p, in + n, out);
    const auto at = static_cast<size_t>(p - in);
    switch (fault) {
      case jsoncodec::StringFault::kNone: return at;
      case jsoncodec::StringFault::kEnd: return fail(Error("unexpected end of JSON input"));
      case jsoncodec::StringFault::kControl: return fail(errorf("invalid character in string literal at offset {}", at));
      case jsoncodec::StringFault::kHexEscape: return fail(errorf("invalid \\u escape at offset {}", at));
      case jsoncodec::StringFault::kEscape: return fail(errorf("invalid string escape at offset {}", at));
    }
    return fail(Error("unexpected end of JSON input"));
  }
};

// A member of an object written in place: its decoded name and its text.
struct Loose {
  Text key;
  uint32_t b, e;
};

class Reader {
 public:
  // The text is written to out, which may be the input itself: what is
  // written never runs ahead of what is read, but for strings holding
  // U+2028 or U+2029, which grow (those need a buffer of their own).
  Reader(const char* in, size_t n, char* out, bool sorted, Page& page)
      : in_(in), n_(n), sorted_(sorted), pg_(page), o_(out) {}

  size_t written() const { return w_; }

  Status document() {
    skipWs();
    if (p_ >= n_) return fail(Error("unexpected end of JSON input"));
    if (in_[p_] == '{') {
      HB_ASSIGN_OR_RETURN(pg_.top, kept(1, Role::kTop));
    } else {
      Element el;
      HB_TRY(value(0, &el, Role::kNone));
      if (el.kind == Kind::kNull && sorted_) {
        pg_.isNull = true;
      } else {
        return fail(Error(sorted_ ? "json: cannot unmarshal into an object" : "expected '{'"));
      }
    }
    skipWs();
    if (p_ != n_) return fail(errorf("invalid character after top-level value at offset {}", p_));
    flush();
    if (w_ >= size_t{0xFFFFFFFF}) return fail(Error("JSON document too large"));
    return ok();
  }

 private:
  enum class Role { kNone, kTop, kMeta, kVersions, kFiles, kFile };

  uint32_t pos() const { return static_cast<uint32_t>(w_ + (p_ - run_)); }
  void flush() {
    if (o_ + w_ != in_ + run_) std::memmove(o_ + w_, in_ + run_, p_ - run_);
    w_ += p_ - run_;
    run_ = p_;
  }
  void put(std::string_view s) {
    std::memcpy(o_ + w_, s.data(), s.size());
    w_ += s.size();
  }
  // A decoded string as the page holds it while it is read.
  std::string_view str(const Text& t) const {
    return t.side ? std::string_view(pg_.side).substr(t.off, t.len) : std::string_view(o_ + t.off, t.len);
  }
  __attribute__((always_inline)) void skipWs() {
    if (p_ < n_ && isWs(in_[p_])) skipSomeWs();
  }
  void skipSomeWs() {
    flush();
    while (p_ < n_ && isWs(in_[p_])) ++p_;
    run_ = p_;
  }
  Error unexpected(std::string_view what) const {
    if (p_ >= n_) return Error("unexpected end of JSON input");
    return errorf("invalid character {} at offset {}", what, p_);
  }

  // A string at p_ (the opening quote). key, when given, receives the
  // decoded text for this reading; text receives it for later.
  Status string(Text& text, std::string_view* key) {
    const size_t start = p_;
    size_t i = p_ + 1;
    bool special = false;
    for (;;) {
      i = static_cast<size_t>(jsoncodec::SkipPlainString(in_ + i, in_ + n_) - in_);
      if (i >= n_) {
        p_ = n_;
        return fail(Error("unexpected end of JSON input"));
      }
      char c = in_[i];
      if (c == '"') break;
      if (c == '\\') return escaped(start, i, text, key);
      if (static_cast<unsigned char>(c) == 0xE2) {
        if (i + 2 < n_ && static_cast<unsigned char>(in_[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(in_[i + 2]) & 0xFE) == 0xA8)
          special = true;
        ++i;
        continue;
      }
      p_ = i;
      return fail(unexpected("in string literal"));
    }
    const std::string_view inner(in_ + start + 1, i - start - 1);
    if (key) *key = inner;
    if (!special) {
      text = Text{pos() + 1, static_cast<uint32_t>(inner.size()), false};
      p_ = i + 1;
      return ok();
    }
    // U+2028 and U+2029 are written escaped.
    text = Text{static_cast<uint32_t>(pg_.side.size()), static_cast<uint32_t>(inner.size()), true};
    pg_.side.append(inner);
    flush();
    written_.clear();
    jsoncodec::AppendString(written_, inner);
    put(written_);
    p_ = i + 1;
    run_ = p_;
    return ok();
  }

  Status escaped(size_t start, size_t at, Text& text, std::string_view* key) {
    scratch_.assign(in_ + start + 1, at - start - 1);
    HB_ASSIGN_OR_RETURN(size_t close, (Unescaper{in_, n_}.run(at, scratch_)));
    text = Text{static_cast<uint32_t>(pg_.side.size()), static_cast<uint32_t>(scratch_.size()), true};
    pg_.side.append(scratch_);
    if (key) {
      keys_.push_back(scratch_);
      *key = keys_.back();
    }
    written_.clear();
    jsoncodec::AppendString(written_, scratch_);
    p_ = close + 1;
    if (std::string_view(written_) != std::string_view(in_ + start, p_ - start)) {
      // Written with the writer's own escapes.
      const size_t end = p_;
      p_ = start;
      flush();
      put(written_);
      p_ = end;
      run_ = end;
    }
    return ok();
  }

  Status literal(std::string_view word) {
    if (n_ - p_ < word.size() || std::memcmp(in_ + p_, word.data(), word.size()) != 0) {
      return fail(unexpected(fmt::format("in literal {}", word)));
    }
    p_ += word.size();
    return ok();
  }

  Status number() {
    if (in_[p_] == '-') ++p_;
    if (p_ >= n_) return fail(Error("unexpected end of JSON input"));
    auto digit = [&] { return p_ < n_ && in_[p_] >= '0' && in_[p_] <= '9'; };
    if (in_[p_] == '0') {
      ++p_;
    } else if (in_[p_] >= '1' && in_[p_] <= '9') {
      while (digit()) ++p_;
    } else {
      return fail(unexpected("in numeric literal"));
    }
    if (p_ < n_ && in_[p_] == '.') {
      ++p_;
      if (!digit()) return fail(unexpected("after decimal point in numeric literal"));
      while (digit()) ++p_;
    }
    if (p_ < n_ && (in_[p_] == 'e' || in_[p_] == 'E')) {
      ++p_;
      if (p_ < n_ && (in_[p_] == '+' || in_[p_] == '-')) ++p_;
      if (!digit()) return fail(unexpected("in exponent of numeric literal"));
      while (digit()) ++p_;
    }
    return ok();
  }

  // One value at p_; el, when given, receives its kind, text and string.
  Status value(int depth, Element* el, Role role) {
    if (p_ >= n_) return fail(Error("unexpected end of JSON input"));
    const uint32_t b = pos();
    Kind kind;
    Text str;
    int32_t obj = -1;
    switch (in_[p_]) {
      case '{':
        kind = Kind::kObject;
        if (role == Role::kMeta || role == Role::kFile) {
          HB_ASSIGN_OR_RETURN(obj, kept(depth + 1, role));
        } else {
          HB_TRY(object(depth + 1));
        }
        break;
      case '[':
        kind = Kind::kList;
        HB_TRY(list(depth + 1, role));
        break;
      case '"':
        kind = Kind::kString;
        HB_TRY(string(str, nullptr));
        break;
      case 't':
        kind = Kind::kBool;
        HB_TRY(literal("true"));
        break;
      case 'f':
        kind = Kind::kBool;
        HB_TRY(literal("false"));
        break;
      case 'n':
        kind = Kind::kNull;
        HB_TRY(literal("null"));
        break;
      default:
        if (in_[p_] != '-' && (in_[p_] < '0' || in_[p_] > '9')) return fail(unexpected("looking for beginning of value"));
        kind = Kind::kNumber;
        HB_TRY(number());
    }
    if (el) {
      el->kind = kind;
      el->text = Range{b, pos()};
      el->str = str;
      el->obj = obj;
    }
    return ok();
  }

  Status list(int depth, Role role) {
    if (depth > kMaxDepth) return fail(errorf("exceeded max depth of {} at offset {}", kMaxDepth, p_));
    // Only the top level's own lists are looked into.
    std::vector<Element>* into = role == Role::kVersions ? &pg_.versions : role == Role::kFiles ? &pg_.files : nullptr;
    if (into) into->clear();
    const Role inner = role == Role::kFiles ? Role::kFile : Role::kNone;
    ++p_;
    skipWs();
    if (p_ < n_ && in_[p_] == ']') {
      ++p_;
      return ok();
    }
    for (;;) {
      skipWs();
      Element el;
      HB_TRY(value(depth, into ? &el : nullptr, inner));
      if (into) into->push_back(el);
      skipWs();
      if (p_ < n_ && in_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < n_ && in_[p_] == ']') {
        ++p_;
        return ok();
      }
      return fail(unexpected("after array element"));
    }
  }

  // Whether the members' names repeat, and the live ones in the codec's
  // order: a repeated name keeps its later value, at its later place, or
  // in key order when sorted.
  template <class M, class Key>
  bool order(const M* ms, uint32_t n, std::vector<uint32_t>& live, Key key) {
    live.clear();
    bool repeated = false;
    if (n <= 32) {
      for (uint32_t i = 0; i < n; ++i) {
        bool dead = false;
        for (uint32_t j = i + 1; j < n && !dead; ++j) dead = key(ms[i]) == key(ms[j]);
        if (dead) repeated = true;
        else live.push_back(i);
      }
    } else {
      std::vector<uint32_t> idx(n);
      for (uint32_t i = 0; i < n; ++i) idx[i] = i;
      std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
        auto ka = key(ms[a]), kb = key(ms[b]);
        return ka < kb || (ka == kb && a < b);
      });
      std::vector<uint8_t> dead(n, 0);
      for (uint32_t k = 0; k + 1 < n; ++k) {
        if (key(ms[idx[k]]) == key(ms[idx[k + 1]])) {
          dead[idx[k]] = 1;
          repeated = true;
        }
      }
      for (uint32_t i = 0; i < n; ++i)
        if (!dead[i]) live.push_back(i);
    }
    if (sorted_ && live.size() > 1) {
      std::stable_sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) { return key(ms[a]) < key(ms[b]); });
    }
    return repeated;
  }

  static bool identity(const std::vector<uint32_t>& live, uint32_t n) {
    if (live.size() != n) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (live[i] != i) return false;
    return true;
  }

  // An object written in place, its members put in the codec's order.
  Status object(int depth) {
    if (depth > kMaxDepth) return fail(errorf("exceeded max depth of {} at offset {}", kMaxDepth, p_));
    const uint32_t open = pos();
    const size_t base = loose_.size();
    ++p_;
    skipWs();
    if (p_ < n_ && in_[p_] == '}') {
      ++p_;
      return ok();
    }
    for (;;) {
      skipWs();
      if (p_ >= n_ || in_[p_] != '"') return fail(unexpected("looking for beginning of object key string"));
      Loose m{};
      m.b = pos();
      HB_TRY(string(m.key, nullptr));
      skipWs();
      if (p_ >= n_ || in_[p_] != ':') return fail(unexpected("after object key"));
      ++p_;
      skipWs();
      HB_TRY(value(depth, nullptr, Role::kNone));
      m.e = pos();
      loose_.push_back(m);
      skipWs();
      if (p_ < n_ && in_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < n_ && in_[p_] == '}') {
        ++p_;
        break;
      }
      return fail(unexpected("after object key:value pair"));
    }
    // Names are compared once the text they lie in has stopped moving.
    flush();
    const Loose* ms = loose_.data() + base;
    const auto n = static_cast<uint32_t>(loose_.size() - base);
    order(ms, n, live_, [&](const Loose& m) { return str(m.key); });
    if (!identity(live_, n)) {
      std::string& joined = joined_;
      joined.clear();
      for (uint32_t k : live_) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(o_ + ms[k].b, ms[k].e - ms[k].b);
      }
      std::memcpy(o_ + open + 1, joined.data(), joined.size());
      o_[open + 1 + joined.size()] = '}';
      w_ = open + joined.size() + 2;
    }
    loose_.resize(base);
    return ok();
  }

  // An object whose members the page keeps (the top level, "meta", a file),
  // left in the text as read; returns its index in Page::objects.
  Result<int32_t> kept(int depth, Role role) {
    if (depth > kMaxDepth) return fail(errorf("exceeded max depth of {} at offset {}", kMaxDepth, p_));
    Object o;
    o.text.b = pos();
    // Only the top level holds kept objects: the members of any other are
    // written straight into the page, and moved only when their order
    // differs from the text's.
    std::vector<Member>& into = role == Role::kTop ? kept_ : pg_.members;
    const size_t base = into.size();
    // A file spelt as the one before it is read without a second look at
    // its names.
    const bool repeated = role == Role::kFile && shapePlain_ && !shapeKeys_.empty() && repeatedShape(depth);
    if (repeated) {
    } else if (++p_, skipWs(), p_ < n_ && in_[p_] == '}') {
      ++p_;
    } else {
      for (;;) {
        skipWs();
        if (p_ >= n_ || in_[p_] != '"') return fail(unexpected("looking for beginning of object key string"));
        // Written in place: a member built aside and copied in is read
        // back in wider pieces than it was written in, which the
        // processor cannot forward from its stores.
        const size_t mi = into.size();
        into.emplace_back();
        into[mi].member.b = pos();
        std::string_view key;
        HB_TRY(string(into[mi].key, &key));
        // The name is read before anything is written over the input.
        Role inner = Role::kNone;
        if (role == Role::kTop) {
          if (key == "meta") inner = Role::kMeta;
          else if (key == "versions") inner = Role::kVersions;
          else if (key == "files") inner = Role::kFiles;
        }
        skipWs();
        if (p_ >= n_ || in_[p_] != ':') return fail(unexpected("after object key"));
        ++p_;
        skipWs();
        Element el;
        HB_TRY(value(depth, &el, inner));
        if (inner == Role::kMeta) pg_.meta = el.obj;
        // The value may have added members of its own: into may have moved.
        Member& m = into[mi];
        m.value = el.text;
        m.kind = el.kind;
        m.str = el.str;
        m.obj = el.obj;
        m.member.e = pos();
        skipWs();
        if (p_ < n_ && in_[p_] == ',') {
          ++p_;
          continue;
        }
        if (p_ < n_ && in_[p_] == '}') {
          ++p_;
          break;
        }
        return fail(unexpected("after object key:value pair"));
      }
    }
    o.text.e = pos();
    // Names are compared once the text they lie in has stopped moving.
    if (!repeated) flush();
    const Member* ms = into.data() + base;
    const auto n = static_cast<uint32_t>(into.size() - base);
    // The files of a page repeat one another's names: an object named as
    // the last one, in the same order, is ordered as it was.
    // One read in that shape was put in that order as it was read.
    bool same = repeated || n == shapeKeys_.size();
    for (uint32_t i = 0; i < n && same && !repeated; ++i) same = sameText(str(ms[i].key), shapeKeys_[i]);
    if (!same) {
      order(ms, n, shapeOrder_, [&](const Member& m) { return str(m.key); });
      shapeSlot_.assign(n, -1);
      for (size_t j = 0; j < shapeOrder_.size(); ++j) shapeSlot_[shapeOrder_[j]] = static_cast<int32_t>(j);
      shapeKeys_.resize(n);
      shapeSpelt_.resize(n);
      shapePlain_ = true;
      for (uint32_t i = 0; i < n; ++i) {
        shapeKeys_[i] = str(ms[i].key);
        shapePlain_ = shapePlain_ && !ms[i].key.side;
        shapeSpelt_[i] = '"' + shapeKeys_[i] + "\":";
      }
      shapeInOrder_ = identity(shapeOrder_, n);
    }
    const std::vector<uint32_t>& live = shapeOrder_;
    o.inOrder = shapeInOrder_;
    // An object read in a repeated shape holds no kept object.
    for (uint32_t i = 0; i < n && o.inOrder && !repeated; ++i) {
      if (ms[i].obj >= 0 && !pg_.objects[static_cast<size_t>(ms[i].obj)].inOrder) o.inOrder = false;
    }
    o.count = static_cast<uint32_t>(live.size());
    if (&into == &pg_.members) {
      o.first = static_cast<uint32_t>(base);
      if (!shapeInOrder_ && !repeated) {
        reordered_.assign(ms, ms + n);
        for (size_t j = 0; j < live.size(); ++j) pg_.members[base + j] = reordered_[live[j]];
        pg_.members.resize(base + live.size());
      }
    } else {
      o.first = static_cast<uint32_t>(pg_.members.size());
      if (shapeInOrder_) {
        pg_.members.insert(pg_.members.end(), ms, ms + n);
      } else {
        for (uint32_t k : live) pg_.members.push_back(ms[k]);
      }
      kept_.resize(base);
    }
    pg_.objects.push_back(o);
    return static_cast<int32_t>(pg_.objects.size() - 1);
  }

  // The output offset of input offset q while nothing is written.
  uint32_t at(size_t q) const { return static_cast<uint32_t>(w_ + (q - run_)); }

  // Whether the bytes at p are those of w (p holds at least as many). A
  // name is a few bytes: two loads that may overlap compare most without a
  // call.
  static bool spelledAt(const char* p, std::string_view w) {
    const size_t n = w.size();
    if (n >= 8) return sameText(std::string_view(p, n), w);
    if (n >= 4) {
      uint32_t a0, b0, a1, b1;
      std::memcpy(&a0, p, 4);
      std::memcpy(&b0, w.data(), 4);
      std::memcpy(&a1, p + n - 4, 4);
      std::memcpy(&b1, w.data() + n - 4, 4);
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    return std::memcmp(p, w.data(), n) == 0;
  }

  // The end of the plain string whose opening quote is at q, or 0 when it
  // holds a byte the general reading must see (an escape, a control byte,
  // U+2028 or U+2029) or runs to the end.
  size_t plainString(size_t q) const {
    size_t i = q + 1;
    for (;;) {
      i = static_cast<size_t>(jsoncodec::SkipPlainString(in_ + i, in_ + n_) - in_);
      if (i >= n_) return 0;
      const auto c = static_cast<unsigned char>(in_[i]);
      if (c == '"') return i + 1;
      if (c != 0xE2 || (i + 2 < n_ && static_cast<unsigned char>(in_[i + 1]) == 0x80 &&
                        (static_cast<unsigned char>(in_[i + 2]) & 0xFE) == 0xA8))
        return 0;
      ++i;
    }
  }

  // The end of a number, true, false or null at q (the grammar number()
  // and literal() read), or 0 for anything else.
  size_t scalar(size_t q) const {
    auto digit = [&](size_t i) { return i < n_ && in_[i] >= '0' && in_[i] <= '9'; };
    auto word = [&](std::string_view w) {
      return n_ - q >= w.size() && std::memcmp(in_ + q, w.data(), w.size()) == 0 ? q + w.size() : 0;
    };
    switch (in_[q]) {
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: break;
    }
    size_t i = q;
    if (in_[i] == '-') ++i;
    if (i < n_ && in_[i] == '0') {
      ++i;
    } else if (i < n_ && in_[i] >= '1' && in_[i] <= '9') {
      while (digit(i)) ++i;
    } else {
      return 0;
    }
    if (i < n_ && in_[i] == '.') {
      if (!digit(++i)) return 0;
      while (digit(i)) ++i;
    }
    if (i < n_ && (in_[i] == 'e' || in_[i] == 'E')) {
      ++i;
      if (i < n_ && (in_[i] == '+' || in_[i] == '-')) ++i;
      if (!digit(i)) return 0;
      while (digit(i)) ++i;
    }
    return i;
  }

  // The end of an object at q, without white space, whose members are
  // scalars and plain strings under plain names, each name once and, when
  // sorted, in order (so that it is written as it reads); 0 otherwise.
  size_t plainObject(size_t q) const {
    constexpr int kMost = 8;
    std::string_view names[kMost];
    int count = 0;
    size_t i = q + 1;
    if (i < n_ && in_[i] == '}') return i + 1;
    for (;;) {
      if (i >= n_ || in_[i] != '"' || count == kMost) return 0;
      const size_t e = plainString(i);
      if (e == 0 || e >= n_ || in_[e] != ':') return 0;
      const std::string_view name(in_ + i + 1, e - i - 2);
      for (int k = 0; k < count; ++k) {
        if (sorted_ ? !(names[k] < name) : names[k] == name) return 0;
      }
      names[count++] = name;
      i = e + 1;
      if (i >= n_) return 0;
      i = in_[i] == '"' ? plainString(i) : scalar(i);
      if (i == 0 || i >= n_) return 0;
      if (in_[i] == '}') return i + 1;
      if (in_[i] != ',') return 0;
      ++i;
    }
  }

  // Reads the file object at p_ into pg_.members when it is written
  // without white space, under the names of the file before in their order
  // (each a plain name), with values that are scalars, plain strings or
  // plain objects; leaves everything as it was otherwise. Its live members
  // are written straight into their places in the codec's order.
  bool repeatedShape(int depth) {
    std::vector<Member>& into = pg_.members;
    const size_t base = into.size();
    size_t q = p_ + 1;
    const size_t count = shapeKeys_.size();
    into.resize(base + shapeOrder_.size());
    for (size_t k = 0; k < count; ++k) {
      const std::string& spelt = shapeSpelt_[k];
      if (n_ - q < spelt.size() || !spelledAt(in_ + q, spelt)) {
        into.resize(base);
        return false;
      }
      Member& m = shapeSlot_[k] >= 0 ? into[base + static_cast<size_t>(shapeSlot_[k])] : (dead_ = Member{});
      m.member.b = at(q);
      m.key = Text{at(q + 1), static_cast<uint32_t>(spelt.size() - 3), false};
      q += spelt.size();
      size_t e = 0;
      if (q < n_) {
        switch (in_[q]) {
          case '"':
            e = plainString(q);
            m.kind = Kind::kString;
            m.str = Text{at(q + 1), static_cast<uint32_t>(e - q - 2), false};
            break;
          case '{':
            if (depth + 1 <= kMaxDepth) e = plainObject(q);
            m.kind = Kind::kObject;
            break;
          case 't':
          case 'f':
            e = scalar(q);
            m.kind = Kind::kBool;
            break;
          case 'n':
            e = scalar(q);
            m.kind = Kind::kNull;
            break;
          default:
            e = scalar(q);
            m.kind = Kind::kNumber;
        }
      }
      if (e == 0 || e >= n_ || in_[e] != (k + 1 == count ? '}' : ',')) {
        into.resize(base);
        return false;
      }
      m.value = Range{at(q), at(e)};
      m.member.e = at(e);
      q = e + 1;
    }
    p_ = q;
    return true;
  }

  const char* in_;
  size_t n_;
  size_t p_ = 0;
  size_t run_ = 0;
  bool sorted_;
  Page& pg_;
  char* o_;
  size_t w_ = 0;
  std::vector<Loose> loose_;
  std::vector<Member> kept_;
  std::vector<Member> reordered_;
  std::vector<uint32_t> live_;
  std::vector<std::string> shapeKeys_;
  // Each of those names as the text spells it before its value: "name":
  std::vector<std::string> shapeSpelt_;
  std::vector<uint32_t> shapeOrder_;
  // Where each member of that shape goes among the live ones, in the
  // codec's order (-1: a name repeated later).
  std::vector<int32_t> shapeSlot_;
  Member dead_;
  bool shapeInOrder_ = true;
  // Whether every name of that shape is read as written.
  bool shapePlain_ = false;
  std::string joined_;
  std::deque<std::string> keys_;
  std::string scratch_;
  std::string written_;
};

}  // namespace

const Member* Page::get(int32_t obj, std::string_view key) const {
  if (obj < 0) return nullptr;
  const Object& o = objects[static_cast<size_t>(obj)];
  for (uint32_t i = 0; i < o.count; ++i) {
    const Member& m = members[o.first + i];
    // Asked for each file several times: most members differ in length,
    // which spares the comparison of the bytes.
    if (m.key.len != key.size()) continue;
    if (sameText(std::string_view((m.key.side ? side : text).data() + m.key.off, m.key.len), key)) return &m;
  }
  return nullptr;
}

Result<Page> Read(std::string body, bool sorted) {
  if (body.size() > kMaxDocument) {
    return fail(errorf("JSON document of {} bytes exceeds {} bytes", body.size(), kMaxDocument));
  }
  const size_t n = body.size();
  if (!simdjson::validate_utf8(body.data(), n)) return fail(Error("invalid UTF-8 in JSON text"));
  // Only strings holding U+2028 or U+2029 are written longer than read.
  bool grows = false;
  for (const char* p = body.data(); !grows;) {
    p = static_cast<const char*>(std::memchr(p, 0xE2, static_cast<size_t>(body.data() + n - p)));
    if (p == nullptr) break;
    grows = body.data() + n - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
    ++p;
  }
  Page page;
  std::string apart;
  if (grows) apart.resize(2 * n + 16);
  char* out = grows ? apart.data() : body.data();
  // Every member takes at least a few bytes of the text: with room for one
  // member per 32 bytes the member table is seldom moved while the page is
  // read (moving it cost as much as a tenth of the reading), and the room
  // never reserved past what a page of such members fills. Room reserved
  // and never written takes address space, not memory.
  page.members.reserve(n / 32 + 8);
  Reader r(body.data(), n, out, sorted, page);
  HB_TRY(r.document());
  page.text = grows ? std::move(apart) : std::move(body);
  page.text.resize(r.written());
  return page;
}

void AppendStringValue(std::string& out, std::string_view value) {
  if (simdjson::validate_utf8(value.data(), value.size())) {
    jsoncodec::AppendString(out, value);
    return;
  }
  // As a stored string: written once, which turns the bytes that are not
  // UTF-8 into escapes of U+FFFD, and read back.
  std::string quoted;
  jsoncodec::AppendString(quoted, value);
  std::string clean;
  (void)Unescaper{quoted.data() + 1, quoted.size() - 1}.run(0, clean);
  jsoncodec::AppendString(out, clean);
}

namespace {

// Copies len bytes from p to w and returns the end of the copy. Most pieces
// of a file entry are a name or a short value, which two loads that may
// overlap copy without a call.
inline char* putBytes(char* w, const char* p, size_t len) {
  if (len >= 16) {
    std::memcpy(w, p, len);
  } else if (len >= 8) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + len - 8, 8);
    std::memcpy(w, &a, 8);
    std::memcpy(w + len - 8, &b, 8);
  } else if (len >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + len - 4, 4);
    std::memcpy(w, &a, 4);
    std::memcpy(w + len - 4, &b, 4);
  } else {
    for (size_t i = 0; i < len; ++i) w[i] = p[i];
  }
  return w + len;
}

// The general writing below for an object whose replacements each take the
// place of a member of their own, each given as text, and that holds no object
// written otherwise than it reads (the files of a page under the sorted
// codec): written into room for the most it can take (the object's text and
// the replacements' lengths, a comma for each member) at once. False, with
// nothing written, for any other object.
bool appendReordered(std::string& out, const Page& page, const Object& o, const Replacement* repl, size_t n,
                     const Member* const* target) {
  size_t room = o.text.e - o.text.b + o.count + 2;
  for (size_t k = 0; k < n; ++k) {
    if (repl[k].write != nullptr) return false;
    // Two of one name: the general writing adds the second anew.
    for (size_t j = 0; j < k; ++j) {
      if (target[j] == target[k]) return false;
    }
    room += repl[k].value.size();
  }
  for (uint32_t i = 0; i < o.count; ++i) {
    const Member& m = page.members[o.first + i];
    if (m.obj >= 0 && !page.objects[static_cast<size_t>(m.obj)].inOrder) return false;
  }
  const size_t start = out.size();
  out.resize(start + room);
  char* w = out.data() + start;
  const char* text = page.text.data();
  auto put = [&](const char* p, size_t len) { w = putBytes(w, p, len); };
  *w++ = '{';
  bool first = true;
  // Members that follow one another in the text as they are written are
  // copied as one range, the comma between them with them.
  uint32_t runB = 0, runE = 0;
  bool inRun = false;
  for (uint32_t i = 0; i < o.count; ++i) {
    const Member& m = page.members[o.first + i];
    const Replacement* r = nullptr;
    for (size_t k = 0; k < n; ++k) {
      if (target[k] == &m) r = &repl[k];
    }
    if (r == nullptr) {
      if (inRun && runE + 1 == m.member.b && text[runE] == ',') {
        runE = m.member.e;
        continue;
      }
      if (inRun) put(text + runB, runE - runB);
      if (!first) *w++ = ',';
      first = false;
      runB = m.member.b;
      runE = m.member.e;
      inRun = true;
      continue;
    }
    if (inRun) put(text + runB, runE - runB);
    inRun = false;
    if (!first) *w++ = ',';
    first = false;
    put(text + m.member.b, m.value.b - m.member.b);
    put(r->value.data(), r->value.size());
  }
  if (inRun) put(text + runB, runE - runB);
  *w++ = '}';
  out.resize(static_cast<size_t>(w - out.data()));
  return true;
}

}  // namespace

void AppendObject(std::string& out, const Page& page, int32_t obj, const Replacement* repl, size_t n, bool sorted) {
  const Object& o = page.objects[static_cast<size_t>(obj)];
  if (n == 0 && o.inOrder) {
    out += page.at(o.text);
    return;
  }
  if (o.inOrder && n <= 2) {
    // Values replaced in place: the text between them is copied.
    const Member* at[2] = {nullptr, nullptr};
    bool all = true;
    for (size_t k = 0; k < n && all; ++k) {
      all = (at[k] = repl[k].at != nullptr ? repl[k].at : page.get(obj, repl[k].key)) != nullptr;
    }
    if (all) {
      size_t first = 0, second = 1;
      if (n == 2 && at[1]->value.b < at[0]->value.b) std::swap(first, second);
      uint32_t from = o.text.b;
      for (size_t k : {first, second}) {
        if (k >= n) continue;
        out.append(page.text, from, at[k]->value.b - from);
        if (repl[k].write) (*repl[k].write)(out);
        else out += repl[k].value;
        from = at[k]->value.e;
      }
      out.append(page.text, from, o.text.e - from);
      return;
    }
  }
  bool used[8] = {};
  bool fresh[8] = {};
  // The member each replacement takes the place of (names are unique
  // among the live members).
  const Member* target[8] = {};
  if (n > 8) std::abort();
  bool anyFresh = false;
  for (size_t k = 0; k < n; ++k) {
    target[k] = repl[k].at != nullptr ? repl[k].at : page.get(obj, repl[k].key);
    fresh[k] = target[k] == nullptr;
    anyFresh = anyFresh || fresh[k];
  }
  if (!anyFresh && appendReordered(out, page, o, repl, n, target)) return;
  out.push_back('{');
  bool first = true;
  // Members that follow one another in the text as they are written are
  // copied as one range, the comma between them with them.
  uint32_t runB = 0, runE = 0;
  bool inRun = false;
  auto flushRun = [&] {
    if (!inRun) return;
    out.append(page.text, runB, runE - runB);
    inRun = false;
  };
  auto added = [&](size_t k) {
    flushRun();
    if (!first) out.push_back(',');
    first = false;
    jsoncodec::AppendString(out, repl[k].key);
    out.push_back(':');
    if (repl[k].write) (*repl[k].write)(out);
    else out += repl[k].value;
    used[k] = true;
  };
  for (uint32_t i = 0; i < o.count; ++i) {
    const Member& m = page.members[o.first + i];
    if (sorted && anyFresh) {
      // New names go where their order puts them.
      const std::string_view key = page.str(m.key);
      for (size_t k = 0; k < n; ++k) {
        if (!used[k] && fresh[k] && repl[k].key < key) added(k);
      }
    }
    const Replacement* r = nullptr;
    for (size_t k = 0; k < n; ++k) {
      if (!used[k] && target[k] == &m) r = &repl[k];
    }
    if (r == nullptr && (m.obj < 0 || page.objects[static_cast<size_t>(m.obj)].inOrder)) {
      if (inRun && runE + 1 == m.member.b && page.text[runE] == ',') {
        runE = m.member.e;
        continue;
      }
      flushRun();
      if (!first) out.push_back(',');
      first = false;
      runB = m.member.b;
      runE = m.member.e;
      inRun = true;
      continue;
    }
    flushRun();
    if (!first) out.push_back(',');
    first = false;
    if (r == nullptr) {
      out.append(page.text, m.member.b, m.value.b - m.member.b);
      AppendObject(out, page, m.obj, nullptr, 0, sorted);
      continue;
    }
    used[static_cast<size_t>(r - repl)] = true;
    out.append(page.text, m.member.b, m.value.b - m.member.b);
    if (r->write) (*r->write)(out);
    else out += r->value;
  }
  flushRun();
  for (size_t k = 0; k < n; ++k) {
    if (!used[k]) added(k);
  }
  out.push_back('}');
}

}  // namespace harbell::sentrel::pypi::jsonpage
