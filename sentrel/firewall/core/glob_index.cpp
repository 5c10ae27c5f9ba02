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

// What a decision folds for a prefix or a suffix filing's text ("type NUL
// literal"): prefixes forward over the whole text, suffixes over "type NUL"
// and then the literal from its last byte back. The fold, spread by one
// multiplication, is the filter word; finished, the hash of the slot.
uint64_t foldOf(kind k, std::string_view text) {
  if (k == kind::prefix) return foldAll(kBasis, text);
  size_t t = text.find('\0') + 1;
  uint64_t h = foldAll(kBasis, text.substr(0, t));
  std::string_view lit = text.substr(t);
  for (size_t i = lit.size(); i-- > 0;) h = fold(h, lit[i]);
  return h;
}

inline uint64_t fixedWord(uint64_t fold, kind k) {
  return (fold + static_cast<uint64_t>(k)) * 0x9e3779b97f4a7c15ULL;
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

inline uint64_t pieceValue(std::string_view g) {
  uint64_t v = 0;
  for (char c : g) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

// The filter word of a piece (its bytes as one number, at most eight) under
// a type's hash: its top bits choose the piece's bit, and it is finished
// into the piece's hash only once that bit is found set.
inline uint64_t pieceWord(uint64_t typeHash, uint64_t piece, size_t len) {
  return ((piece ^ typeHash) + len) * 0x9e3779b97f4a7c15ULL;
}

// The word of a piece's first kGram bytes under a type's hash, for the
// filter of where pieces start.
inline uint64_t startWord(uint64_t typeHash, uint64_t start) {
  return ((start ^ typeHash) + 0x632be59bd9b4e019ULL) * 0xc2b2ae3d27d4eb4fULL;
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

  size_t groups = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    if (k == 0 || all[k].how != all[k - 1].how || all[k].type != all[k - 1].type || all[k].text != all[k - 1].text)
      ++groups;
  }
  size_t cap = 16;
  while (cap < groups * 2) cap *= 2;
  slots_.assign(cap, slot{});
  while (filterBits_ < 32 && (size_t{1} << filterBits_) < groups * 16) ++filterBits_;
  filter_.assign((size_t{1} << filterBits_) / 64, 0);
  size_t pieceGroups = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    if (all[k].how == kind::inner && (k == 0 || all[k - 1].how != kind::inner || all[k].type != all[k - 1].type ||
                                      all[k].text != all[k - 1].text))
      ++pieceGroups;
  }
  while (startBits_ < 32 && (size_t{1} << startBits_) < pieceGroups * 16) ++startBits_;
  startFilter_.assign((size_t{1} << startBits_) / 64, 0);

  // A list of one rule is kept in its slot or entry, so that the usual
  // hit reads no list.
  auto listOf = [&](size_t from, size_t to, uint32_t& off, uint32_t& len) {
    len = static_cast<uint32_t>(to - from);
    if (len == 1) {
      off = all[from].ordinal;
      return;
    }
    off = static_cast<uint32_t>(lists_.size());
    for (size_t x = from; x < to; ++x) lists_.push_back(all[x].ordinal);
  };
  auto place = [&](kind how, uint64_t hash, uint64_t filterWord, uint32_t listOff, uint32_t listLen) {
    size_t i = hash & (cap - 1);
    while (slots_[i].listLen != 0) i = (i + 1) & (cap - 1);
    slots_[i].hash = hash;
    slots_[i].listOff = listOff;
    slots_[i].listLen = listLen;
    slots_[i].how = static_cast<uint32_t>(how);
    const uint64_t bit = filterWord >> (64 - filterBits_);
    filter_[bit / 64] |= uint64_t{1} << (bit % 64);
  };
  for (size_t k = 0; k < all.size();) {
    const filed& g = all[k];
    size_t end = k;
    while (end < all.size() && all[end].how == g.how && all[end].type == g.type && all[end].text == g.text) ++end;
    if (g.how != kind::inner) {
      uint32_t off = 0, len = 0;
      listOf(k, end, off, len);
      const uint64_t h = foldOf(g.how, g.text);
      place(g.how, finish(h, g.how), fixedWord(h, g.how), off, len);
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
      listOf(x, y, e.listOff, e.listLen);
      inners_.push_back(e);
      x = y;
    }
    const uint64_t typeHash = foldAll(kBasis, g.type);
    const uint64_t word = pieceWord(typeHash, pieceValue(g.text), g.text.size());
    place(kind::inner, finish(word, kind::inner), word, first, static_cast<uint32_t>(inners_.size() - first));
    const uint64_t startBit = startWord(typeHash, pieceValue(g.text.substr(0, kGram))) >> (64 - startBits_);
    startFilter_[startBit / 64] |= uint64_t{1} << (startBit % 64);
    pieceLens_.push_back(static_cast<uint32_t>(g.text.size()));
    k = end;
  }
  for (auto* lens : {&prefixLens_, &suffixLens_, &pieceLens_}) {
    std::sort(lens->begin(), lens->end());
    lens->erase(std::unique(lens->begin(), lens->end()), lens->end());
  }
}

void GlobIndex::candidates(std::string_view key, size_t typeLen, size_t nameLen, std::vector<uint32_t>& out) const {
  if (slots_.empty() || typeLen >= key.size() || nameLen > key.size()) return;
  std::string_view name = key.substr(key.size() - nameLen);
  std::string_view typePart = key.substr(0, typeLen + 1);
  const size_t mask = slots_.size() - 1;
  const size_t before = out.size();
  int lists = 0;
  auto take = [&](uint32_t off, uint32_t len) {
    if (len == 1) {
      out.push_back(off);
    } else {
      out.insert(out.end(), lists_.begin() + off, lists_.begin() + off + len);
    }
    ++lists;
  };

  // The probes the filter lets through are gathered a batch at a time and
  // their slots fetched before any is read, so that a large table's cache
  // misses overlap rather than follow one another.
  struct probe {
    uint64_t hash;
    uint32_t at;  // where a piece starts in the name
    kind how;
  };
  constexpr size_t kBatch = 16;
  probe pending[kBatch];
  size_t n = 0;
  auto resolve = [&](const probe& p) {
    for (size_t i = p.hash & mask; slots_[i].listLen != 0; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.hash != p.hash || s.how != static_cast<uint32_t>(p.how)) continue;
      if (p.how != kind::inner) {
        take(s.listOff, s.listLen);
        continue;
      }
      const size_t at = p.at;
      for (uint32_t k = s.listOff; k < s.listOff + s.listLen; ++k) {
        const innerEntry& e = inners_[k];
        if (e.gramAt > at || at - e.gramAt + e.litLen > name.size()) continue;
        if (name.substr(at - e.gramAt, e.litLen) != std::string_view(text_.data() + e.litOff, e.litLen)) continue;
        take(e.listOff, e.listLen);
      }
    }
  };
  auto add = [&](uint64_t hash, uint32_t at, kind how) {
    __builtin_prefetch(&slots_[hash & mask]);
    pending[n++] = probe{hash, at, how};
    if (n == kBatch) {
      for (size_t k = 0; k < n; ++k) resolve(pending[k]);
      n = 0;
    }
  };

  // Read once into locals: the stores into out would otherwise have them
  // read again at every check.
  const uint64_t* filter = filter_.data();
  const unsigned shift = 64 - filterBits_;
  auto mayHold = [filter, shift](uint64_t word) {
    const uint64_t bit = word >> shift;
    return (filter[bit / 64] >> (bit % 64) & 1) != 0;
  };
  uint64_t h = kBasis;
  size_t pos = 0;
  for (uint32_t len : prefixLens_) {
    if (len > key.size()) break;
    for (; pos < len; ++pos) h = fold(h, key[pos]);
    if (mayHold(fixedWord(h, kind::prefix))) add(finish(h, kind::prefix), 0, kind::prefix);
  }
  const uint64_t typeHash = foldAll(kBasis, typePart);
  h = typeHash;
  pos = 0;
  for (uint32_t len : suffixLens_) {
    if (len > name.size()) break;
    for (; pos < len; ++pos) h = fold(h, name[name.size() - 1 - pos]);
    if (mayHold(fixedWord(h, kind::suffix))) add(finish(h, kind::suffix), 0, kind::suffix);
  }
  // Every piece of the name, by where it starts: a place where no filed
  // piece starts is passed over after one look; elsewhere the piece of each
  // filed length that fits, as one number, is looked up.
  if (!pieceLens_.empty() && pieceLens_.front() <= name.size()) {
    uint32_t pieceLen[std::size(kPieceLens)];
    const size_t lens = pieceLens_.size();
    for (size_t l = 0; l < lens; ++l) pieceLen[l] = pieceLens_[l];
    const uint64_t* starts = startFilter_.data();
    const unsigned startShift = 64 - startBits_;
    const auto* b = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t j = 0; j + pieceLen[0] <= name.size(); ++j) {
      const uint64_t start = uint64_t{b[j]} << 16 | uint64_t{b[j + 1]} << 8 | b[j + 2];
      const uint64_t startBit = startWord(typeHash, start) >> startShift;
      if ((starts[startBit / 64] >> (startBit % 64) & 1) == 0) continue;
      uint64_t value = start;
      size_t have = kGram;
      for (size_t l = 0; l < lens; ++l) {
        const uint32_t len = pieceLen[l];
        if (j + len > name.size()) break;
        for (; have < len; ++have) value = value << 8 | b[j + have];
        const uint64_t word = pieceWord(typeHash, value, len);
        if (mayHold(word)) add(finish(word, kind::inner), static_cast<uint32_t>(j), kind::inner);
      }
    }
  }
  for (size_t k = 0; k < n; ++k) resolve(pending[k]);
  if (lists > 1) {
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(before), out.end()), out.end());
  }
}

}  // namespace harbell::sentrel::firewall
