#include "sentrel/pypi/names.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "sentrel/ecosystem/family.h"
#include "sentrel/purl/purl.h"
#include "sentrel/vers/version_order.h"

namespace harbell::sentrel::pypi {
namespace {

bool isSep(char c) { return c == '-' || c == '_' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdent(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// The suffix-less stem of a file name, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> cutExtension(std::string_view filename) {
  // A suffix whose last byte is not the name's is no further compared.
  if (filename.empty()) return std::nullopt;
  const char last = filename.back();
  for (std::string_view ext : artifactExtensions) {
    if (ext.back() != last) continue;
    if (filename.size() >= ext.size() && filename.substr(filename.size() - ext.size()) == ext) {
      return std::pair{filename.substr(0, filename.size() - ext.size()), ext};
    }
  }
  return std::nullopt;
}

void splitDash(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    size_t at = s.find('-', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The text of parts[from, to) joined with "-", as one view of the original.
std::string_view joined(std::string_view whole, const std::vector<std::string_view>& parts, size_t from, size_t to) {
  const char* b = parts[from].data();
  const char* e = parts[to - 1].data() + parts[to - 1].size();
  return whole.substr(static_cast<size_t>(b - whole.data()), static_cast<size_t>(e - b));
}

// An optional "v", one to three dot-separated digit runs, an optional
// "-" pre-release and an optional "+" build part.
bool semverShape(std::string_view v) {
  size_t p = 0;
  if (p < v.size() && v[p] == 'v') ++p;
  for (int run = 0; run < 3; ++run) {
    size_t s = p;
    while (p < v.size() && isDigit(v[p])) ++p;
    if (p == s) return false;
    if (run < 2 && p + 1 < v.size() && v[p] == '.' && isDigit(v[p + 1])) {
      ++p;
      continue;
    }
    break;
  }
  auto ident = [&](char lead) {
    if (p >= v.size() || v[p] != lead) return true;
    size_t s = ++p;
    while (p < v.size() && isIdent(v[p]) && !(lead == '-' && v[p] == '+')) ++p;
    return p > s;
  };
  if (!ident('-')) return false;
  if (!ident('+')) return false;
  return p == v.size();
}

}  // namespace

namespace {

// Whether the text may hold a letter Python's str.lower() makes ASCII.
bool mayLowerToASCII(std::string_view s) {
  // Most names are ASCII, which eight bytes at a time tells.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, sizeof x);
    high |= x;
  }
  if (i < s.size() && s.size() >= 8) {
    // The last bytes in one word that looks again at some already seen.
    uint64_t x;
    std::memcpy(&x, s.data() + s.size() - 8, sizeof x);
    high |= x;
    i = s.size();
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  if ((high & 0x8080808080808080ull) == 0) return false;
  return s.find('\xE2') != std::string_view::npos || s.find('\xC4') != std::string_view::npos;
}

// The first "-" of s from at on, or npos: the dashes of a file name come
// within its first few bytes, sooner than a call to search for them. Eight
// bytes are looked at a step: the lowest byte the test flags is the first
// dash (a flag above it may be false, never one below).
size_t findDash(std::string_view s, size_t at) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const size_t n = s.size();
  size_t i = at;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, sizeof x);
    x ^= kOnes * '-';
    if (const uint64_t t = (x - kOnes) & ~x & kHigh) return i + static_cast<size_t>(__builtin_ctzll(t)) / 8;
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '-') return i;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

// pypiNormalizeName into out, reusing what it holds.
void normalizeInto(std::string& out, std::string_view name) {
  if (mayLowerToASCII(name)) {
    const std::string lowered = purl::python_lower_to_ascii(name);
    if (lowered != name) {
      normalizeInto(out, lowered);
      return;
    }
  }
  out.clear();
  bool inRun = false;
  for (char c : name) {
    if (isSep(c)) {
      if (!inRun) out.push_back('_');
      inRun = true;
      continue;
    }
    inRun = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
}

}  // namespace

std::string pypiNormalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  normalizeInto(out, name);
  return out;
}

std::string jsonName(std::string_view name) {
  std::string out = pypiNormalizeName(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

bool genericVersion(std::string_view v) {
  if (v.empty()) return false;
  bool digits = true;
  for (char c : v) {
    if (c == '.' || c == '-') return true;
    if (!isDigit(c)) digits = false;
  }
  return digits || semverShape(v);
}

bool validPEP440(std::string_view v) {
  static const vers::VersionOrder* order = vers::find_order("pypi");
  return order->valid(v);
}

namespace {

// More dash-separated parts than any distribution's name has: such a name
// is read as nothing, so that its splits cost no more than its length.
constexpr size_t kMaxNameParts = 64;

}  // namespace

std::span<const NameVersion> FilenameReadings::of(std::string_view filename, FileNames how) {
  count_ = 0;
  const std::span<const NameVersion> none;
  auto cut = cutExtension(filename);
  if (!cut) return none;
  auto [stem, ext] = *cut;
  auto keep = [&](std::string_view name, std::string_view version) {
    if (how == FileNames::kDownload && !validPEP440(version)) return;
    if (count_ == readings_.size()) readings_.emplace_back();
    NameVersion& nv = readings_[count_++];
    normalizeInto(nv.name, name);
    nv.version.assign(version);
  };
  auto readings = [&] { return std::span<const NameVersion>(readings_.data(), count_); };
  if (ext == ".whl") {
    // Only the first two of a wheel's five or more parts are read, and a
    // version's wheels follow one another: when the name before was a wheel
    // beginning with the same two parts, its reading stands.
    size_t dash[4];
    size_t from = 0;
    for (size_t& d : dash) {
      d = findDash(stem, from);
      if (d == std::string_view::npos) return none;
      from = d + 1;
    }
    const std::string_view head = stem.substr(0, dash[1]);
    if (haveWheel_ && how == wheelHow_ && head == wheelHead_) {
      count_ = wheelCount_;
      return readings();
    }
    const std::string_view name = stem.substr(0, dash[0]), version = stem.substr(dash[0] + 1, dash[1] - dash[0] - 1);
    if (genericVersion(version)) keep(name, version);
    haveWheel_ = true;
    wheelHow_ = how;
    wheelHead_.assign(head);
    wheelCount_ = count_;
    return readings();
  }
  haveWheel_ = false;
  std::vector<std::string_view>& parts = parts_;
  splitDash(stem, parts);
  if (parts.size() < 2 || parts.size() > kMaxNameParts) return none;
  // An egg is "name-version(-pyX.Y(-platform)?).egg", its name and version
  // with every "-" made "_": a tag after the version is not part of it.
  if (ext == ".egg" && validPEP440(parts[1]) && (parts.size() == 2 || parts[2].substr(0, 2) == "py")) {
    keep(parts[0], parts[1]);
    return readings();
  }
  // Names and versions both hold "-", so "pkg-1.0-1" is project "pkg" at
  // 1.0-1 as well as "pkg-1.0" at 1: every place the stem splits into a
  // name and a version is a reading, the longest name first.
  for (size_t k = parts.size() - 1; k >= 1; --k) {
    std::string_view version = joined(stem, parts, k, parts.size());
    if (genericVersion(version)) keep(joined(stem, parts, 0, k), version);
  }
  return readings();
}

std::vector<NameVersion> pypiFilenameReadings(std::string_view filename, FileNames how) {
  FilenameReadings reader;
  const std::span<const NameVersion> all = reader.of(filename, how);
  return {all.begin(), all.end()};
}

bool distributionSuffix(std::string_view filename) {
  static constexpr std::string_view kSuffixes[] = {".whl", ".zip", ".egg", ".tar", ".tar.gz", ".tgz",
                                                   ".tar.bz2", ".tbz", ".tar.xz", ".txz", ".tlz",
                                                   ".tar.lz", ".tar.lzma"};
  for (std::string_view ext : kSuffixes) {
    if (filename.size() < ext.size()) continue;
    std::string_view tail = filename.substr(filename.size() - ext.size());
    bool same = true;
    for (size_t i = 0; i < ext.size() && same; ++i) {
      char c = tail[i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == ext[i];
    }
    if (same) return true;
  }
  return false;
}

std::optional<NameVersion> pypiFilenameToNameVersion(std::string_view filename, FileNames how) {
  auto all = pypiFilenameReadings(filename, how);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

FileVersionMatcher::FileVersionMatcher(std::string_view name, const std::unordered_set<std::string_view>& versions)
    : name_(pypiNormalizeName(name)), versions_(versions) {
  std::set<size_t, std::greater<>> lengths;
  for (std::string_view v : versions) lengths.insert(v.size());
  lengths_.assign(lengths.begin(), lengths.end());
}

std::optional<std::string_view> FileVersionMatcher::match(std::string_view filename) const {
  if (mayLowerToASCII(filename)) {
    // The version found is one of versions_, never a view of this copy.
    const std::string lowered = purl::python_lower_to_ascii(filename);
    if (lowered != filename) return match(lowered);
  }
  std::string_view stem = filename;
  if (auto cut = cutExtension(filename)) stem = cut->first;
  // The normalised name of the parts before each "-", grown part by part
  // and compared with the project's as it grows: it never shrinks, so once
  // a byte of it differs from the project's name, or it is longer, nothing
  // matches.
  const size_t want = name_.size();
  size_t normSize = 0;
  bool inRun = false;
  size_t walked = 0;
  auto put = [&](char c) {
    if (normSize >= want || name_[normSize] != c) return false;
    ++normSize;
    return true;
  };
  for (size_t end = findDash(stem, 0); end != std::string_view::npos; end = findDash(stem, end + 1)) {
    for (; walked < end; ++walked) {
      char c = stem[walked];
      if (isSep(c)) {
        if (!inRun && !put('_')) return std::nullopt;
        inRun = true;
        continue;
      }
      inRun = false;
      if (!put(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c)) return std::nullopt;
    }
    if (normSize != want) continue;
    std::string_view rest = stem.substr(end + 1);
    // Longest first: only the lengths declared versions have, each where
    // rest ends or continues with "-" or ".", so that 1.0.1 wins over 1.0
    // for pkg-1.0.1.
    for (size_t n : lengths_) {
      if (n > rest.size() || n == 0) continue;
      if (n < rest.size() && rest[n] != '-' && rest[n] != '.') continue;
      if (auto it = versions_.find(rest.substr(0, n)); it != versions_.end()) return *it;
    }
  }
  return std::nullopt;
}

std::string quarantineReason(std::chrono::system_clock::time_point published, int64_t days) {
  const std::tm tm = ecosystem::QuarantineEnd(published, days);
  return fmt::format("quarantined until {:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace harbell::sentrel::pypi
