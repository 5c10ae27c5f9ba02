#include "sentrel/firewall/core/glob_index.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace harbell::sentrel::firewall {
namespace {

using kind = patternFilter::kind;

// FNV-1a, folded one byte at a time so that a decision hashes every prefix
// of its key in one pass, and a finalizer that spreads it over the low bits
// the table uses. Each kind of filing has its own salt.
constexpr uint64_t kBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kPrime = 0x100000001b3ULL;
constexpr size_t kGram = 3;  // the shortest piece of an inner literal that the index files

inline uint64_t fold(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kPrime; }

inline uint64_t finish(uint64_t h, kind k) {
  h ^= static_cast<uint64_t>(k) + 1;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t foldAll(uint64_t h, std::string_view s) {
  for (char c : s) h = fold(h, c);
  return h;
}

// The hash a decision computes for a filing's text ("type NUL literal"):
// prefixes forward over the whole text, suffixes over "type NUL" and then
// the literal from its last byte back, inner pieces forward.
uint64_t hashOf(kind k, std::string_view text) {
  if (k == kind::prefix) return finish(foldAll(kBasis, text), k);
  size_t t = text.find('\0') + 1;
  uint64_t h = foldAll(kBasis, text.substr(0, t));
  std::string_view lit = text.substr(t);
  if (k == kind::suffix) {
    for (size_t i = lit.size(); i-- > 0;) h = fold(h, lit[i]);
  } else {
    h = foldAll(h, lit);
  }
  return finish(h, k);
}

std::atomic<uint64_t> g_serial{0};

// The length of the piece an inner literal is filed under: the longer the
// piece, the fewer other literals share it, and a name holds a piece only
// where it holds its literal's bytes around it; a few lengths keep the
// probes of a decision few.
constexpr size_t kPieceLens[] = {kGram, 5, 8};
inline size_t pieceLenOf(size_t literalLen) {
  size_t len = kGram;
  for (size_t l : kPieceLens) {
    if (l <= literalLen) len = l;
  }
  return len;
}

// The bit of a piece (its bytes as one number, at most eight) under a
// type's hash.
inline size_t pieceBit(uint64_t typeHash, uint64_t piece, size_t len, unsigned bits) {
  return static_cast<size_t>((((piece ^ typeHash) + len) * 0x9e3779b97f4a7c15ULL) >> (64 - bits));
}

inline uint64_t pieceValue(std::string_view g) {
  uint64_t v = 0;
  for (char c : g) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

GlobIndex::GlobIndex(const std::vector<CompiledRulesetPtr>& attached) : serial_(++g_serial) {
  // An inner literal is filed under its piece that the fewest inner
  // literals hold, so that a common piece ("lib", "-js") does not put many
  // literals in front of every name that holds it.
  std::unordered_map<std::string_view, uint32_t> pieceCount;
  auto pieces = [](std::string_view text, auto&& each) {
    size_t t = text.find('\0') + 1;
    const size_t len = pieceLenOf(text.size() - t);
    for (size_t i = t; i + len <= text.size(); ++i) each(i - t, text.substr(i, len));
  };
  for (const auto& rs : attached) {
    for (const auto& fl : rs->filter.filings) {
      if (fl.how == kind::inner) pieces(rs->filter.at(fl.key), [&](size_t, std::string_view g) { ++pieceCount[g]; });
    }
  }
  // Every filing as a record, sorted so that the filings of one text (a
  // prefix or a suffix "type NUL literal", or an inner piece under its
  // "type NUL") sit together, and within a piece those of one literal and
  // place: no string is copied until the table is laid out.
  struct filed {
    kind how;
    std::string_view type;  // "type NUL" for a piece; empty otherwise, the text holding it
    std::string_view text;  // the filing's text, or the piece
    std::string_view lit;   // the inner literal
    uint32_t at;            // where the piece starts in it
    uint32_t ordinal;
    auto operator<=>(const filed&) const = default;
  };
  std::vector<filed> all;
  uint32_t base = 0;
  for (const auto& rs : attached) {
    bases_.push_back(base);
    const patternFilter& f = rs->filter;
    for (const auto& fl : f.filings) {
      std::string_view text = f.at(fl.key);
      const uint32_t ordinal = base + fl.rule;
      if (fl.how != kind::inner) {
        all.push_back(filed{fl.how, {}, text, {}, 0, ordinal});
        continue;
      }
      size_t t = text.find('\0') + 1;
      std::string_view best;
      size_t bestAt = 0;
      uint32_t bestCount = 0;
      pieces(text, [&](size_t at, std::string_view g) {
        const uint32_t n = pieceCount.find(g)->second;
        if (best.empty() || n < bestCount) {
          best = g;
          bestAt = at;
          bestCount = n;
        }
      });
      all.push_back(filed{fl.how, text.substr(0, t), best, text.substr(t), static_cast<uint32_t>(bestAt), ordinal});
    }
    base += static_cast<uint32_t>(f.rules.size());
  }
  bases_.push_back(base);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());

  size_t groups = 0, pieceGroups = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    if (k == 0 || all[k].how != all[k - 1].how || all[k].type != all[k - 1].type || all[k].text != all[k - 1].text) {
      ++groups;
      if (all[k].how == kind::inner) ++pieceGroups;
    }
  }
  size_t cap = 16;
  while (cap < groups * 2) cap *= 2;
  slots_.assign(cap, slot{});
  // Some sixteen bits per piece keep a name's pieces that no literal is
  // filed under mostly apart from those that are.
  while (pieceBits_ < 30 && (size_t{1} << pieceBits_) < pieceGroups * 16) ++pieceBits_;
  if (pieceGroups > 0) pieceBitmap_.assign(std::max<size_t>((size_t{1} << pieceBits_) / 64, 1), 0);

  auto place = [&](kind how, std::string_view a, std::string_view b, uint32_t listOff, uint32_t listLen) {
    slot s;
    s.textOff = static_cast<uint32_t>(text_.size());
    text_.append(a).append(b);
    std::string_view text(text_.data() + s.textOff, a.size() + b.size());
    s.hash = hashOf(how, text);
    s.textLen = static_cast<uint32_t>(text.size());
    s.how = static_cast<uint32_t>(how);
    s.listOff = listOff;
    s.listLen = listLen;
    size_t i = s.hash & (cap - 1);
    while (slots_[i].listLen != 0) i = (i + 1) & (cap - 1);
    slots_[i] = s;
  };
  for (size_t k = 0; k < all.size();) {
    const filed& g = all[k];
    size_t end = k;
    while (end < all.size() && all[end].how == g.how && all[end].type == g.type && all[end].text == g.text) ++end;
    if (g.how != kind::inner) {
      const auto off = static_cast<uint32_t>(lists_.size());
      for (size_t x = k; x < end; ++x) lists_.push_back(all[x].ordinal);
      place(g.how, g.text, {}, off, static_cast<uint32_t>(end - k));
      const size_t t = g.text.find('\0') + 1;
      (g.how == kind::prefix ? prefixLens_ : suffixLens_)
          .push_back(static_cast<uint32_t>(g.how == kind::prefix ? g.text.size() : g.text.size() - t));
      k = end;
      continue;
    }
    // One piece: its literals, each at its place, with their rules.
    const auto first = static_cast<uint32_t>(inners_.size());
    for (size_t x = k; x < end;) {
      size_t y = x;
      while (y < end && all[y].lit == all[x].lit && all[y].at == all[x].at) ++y;
      innerEntry e;
      e.litOff = static_cast<uint32_t>(text_.size());
      e.litLen = static_cast<uint32_t>(all[x].lit.size());
      text_.append(all[x].lit);
      e.gramAt = all[x].at;
      e.listOff = static_cast<uint32_t>(lists_.size());
      for (size_t z = x; z < y; ++z) lists_.push_back(all[z].ordinal);
      e.listLen = static_cast<uint32_t>(y - x);
      inners_.push_back(e);
      x = y;
    }
    place(kind::inner, g.type, g.text, first, static_cast<uint32_t>(inners_.size() - first));
    pieceLens_.push_back(static_cast<uint32_t>(g.text.size()));
    const size_t bit = pieceBit(foldAll(kBasis, g.type), pieceValue(g.text), g.text.size(), pieceBits_);
    pieceBitmap_[bit / 64] |= uint64_t{1} << (bit % 64);
    k = end;
  }
  for (auto* lens : {&prefixLens_, &suffixLens_, &pieceLens_}) {
    std::sort(lens->begin(), lens->end());
    lens->erase(std::unique(lens->begin(), lens->end()), lens->end());
  }
}

const GlobIndex::slot* GlobIndex::find(uint64_t hash, kind how, std::string_view a, std::string_view b) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i].listLen != 0; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.hash != hash || s.how != static_cast<uint32_t>(how) || s.textLen != a.size() + b.size()) continue;
    const char* t = text_.data() + s.textOff;
    if (std::string_view(t, a.size()) == a && std::string_view(t + a.size(), b.size()) == b) return &s;
  }
  return nullptr;
}

void GlobIndex::candidates(std::string_view key, size_t typeLen, size_t nameLen, std::vector<uint32_t>& out) const {
  if (slots_.empty() || typeLen >= key.size() || nameLen > key.size()) return;
  std::string_view name = key.substr(key.size() - nameLen);
  std::string_view typePart = key.substr(0, typeLen + 1);
  const size_t mask = slots_.size() - 1;
  size_t before = out.size();
  int lists = 0;
  auto take = [&](uint32_t off, uint32_t len) {
    out.insert(out.end(), lists_.begin() + off, lists_.begin() + off + len);
    ++lists;
  };

  // The probes are gathered a batch at a time and their slots fetched
  // before any is read, so that a large table's cache misses overlap rather
  // than follow one another.
  struct probe {
    uint64_t hash;
    uint32_t len;  // of the prefix, the suffix or the piece
    uint32_t at;   // where a piece starts in the name
    kind how;
  };
  constexpr size_t kBatch = 32;
  probe pending[kBatch];
  size_t n = 0;
  auto resolve = [&](const probe& p) {
    if (p.how == kind::prefix) {
      if (const slot* s = find(p.hash, kind::prefix, key.substr(0, p.len), {})) take(s->listOff, s->listLen);
      return;
    }
    if (p.how == kind::suffix) {
      if (const slot* s = find(p.hash, kind::suffix, typePart, name.substr(name.size() - p.len)))
        take(s->listOff, s->listLen);
      return;
    }
    const size_t at = p.at;
    const slot* s = find(p.hash, kind::inner, typePart, name.substr(at, p.len));
    if (s == nullptr) return;
    for (uint32_t k = s->listOff; k < s->listOff + s->listLen; ++k) {
      const innerEntry& e = inners_[k];
      if (e.gramAt > at || at - e.gramAt + e.litLen > name.size()) continue;
      if (name.substr(at - e.gramAt, e.litLen) != std::string_view(text_.data() + e.litOff, e.litLen)) continue;
      take(e.listOff, e.listLen);
    }
  };
  auto add = [&](uint64_t hash, size_t len, size_t at, kind how) {
    __builtin_prefetch(&slots_[hash & mask]);
    pending[n++] = probe{hash, static_cast<uint32_t>(len), static_cast<uint32_t>(at), how};
    if (n == kBatch) {
      for (size_t k = 0; k < n; ++k) resolve(pending[k]);
      n = 0;
    }
  };

  uint64_t h = kBasis;
  size_t pos = 0;
  for (uint32_t len : prefixLens_) {
    if (len > key.size()) break;
    for (; pos < len; ++pos) h = fold(h, key[pos]);
    add(finish(h, kind::prefix), len, 0, kind::prefix);
  }
  const uint64_t typeHash = foldAll(kBasis, typePart);
  h = typeHash;
  pos = 0;
  for (uint32_t len : suffixLens_) {
    if (len > name.size()) break;
    for (; pos < len; ++pos) h = fold(h, name[name.size() - 1 - pos]);
    add(finish(h, kind::suffix), len, 0, kind::suffix);
  }
  for (uint32_t len : pieceLens_) {
    if (len > name.size()) break;
    const uint64_t keep = len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
    uint64_t value = 0;
    for (size_t i = 0; i < name.size(); ++i) {
      value = (value << 8 | static_cast<unsigned char>(name[i])) & keep;
      if (i + 1 < len) continue;
      const size_t bit = pieceBit(typeHash, value, len, pieceBits_);
      if ((pieceBitmap_[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const size_t at = i + 1 - len;
      add(finish(foldAll(typeHash, name.substr(at, len)), kind::inner), len, at, kind::inner);
    }
  }
  for (size_t k = 0; k < n; ++k) resolve(pending[k]);
  if (lists > 1) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(before), out.end()), out.end());
  }
}

}  // namespace harbell::sentrel::firewall
