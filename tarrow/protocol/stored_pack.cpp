/*
 * Builds a pack for a client mostly by copying entries from the repository's own packs, still
 * compressed. Open maps the packs; an add call then marks objects, through a reachability bitmap
 * where that suffices and by walking commits and trees otherwise; write sends the marked entries
 * pack by pack. The marks are bits by pack position, so selection, bitmaps and output share one
 * order. A delta keeps its data and, where needed, gets a new base reference; it is sent whole
 * when its base does not go out from the same pack.
 */
#include "tarrow/protocol/stored_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "tarrow/mirror/repository.h"

namespace harbell::tarrow::protocol {
namespace {

// Type numbers of the pack format: 1 to 4 are the plain kinds, commit to tag, and 6 and 7 are
// deltas. PackFile::header rejects 0 and 5.
constexpr int kObjCommit = 1, kObjTag = 4, kObjOfsDelta = 6, kObjRefDelta = 7;
// Pieces handed to the sink; stored entries larger than this go straight
// from the mapped file.
constexpr std::size_t kOutChunk = 256 << 10;
// Longest chain of tags a want may name before its target.
constexpr int kMaxTagDepth = 64;
// Commits newer than a pack's bitmap walked to reach it; beyond, the
// whole history is walked instead.
constexpr std::size_t kMaxUnmappedCommits = 10000;

// Put together byte by byte, so the pointer needs no alignment; fields are read straight from
// mapped files at whatever address they fall.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

std::string oid_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

Error git_error(std::string_view what, int rc) { return Error(fmt::format("{}: {}", what, mirror::libgit2_error(rc))); }

// Object ids are hashes already, so their first bytes serve as the hash value.
struct OidHash {
  std::size_t operator()(const git_oid& o) const {
    std::size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidHashSet = std::unordered_set<git_oid, OidHash, OidEq>;

// A read-only mapping of a whole file; it stays readable after the file
// is removed (a repack replacing the packs while a clone is served).
class MappedFile {
 public:
  MappedFile() = default;
  // Not copyable, since two owners would unmap the same range twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) munmap(const_cast<unsigned char*>(data_), size_);
  }
  Status open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
    struct stat st;
    // An empty file is refused because mmap fails for a length of 0. The descriptor may be closed
    // right after mapping, as the mapping holds the file by itself.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
      ::close(fd);
      return fail(errorf("{} is no readable file", path));
    }
    void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return fail(errorf("map {}: {}", path, std::strerror(errno)));
    data_ = static_cast<const unsigned char*>(p);
    size_ = static_cast<std::size_t>(st.st_size);
    return ok();
  }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The header of a stored pack entry.
struct EntryHeader {
  int type = 0;
  uint64_t size = 0;       // the inflated size (of the delta, for a delta)
  std::size_t length = 0;  // bytes of the type and size
  uint64_t base_distance = 0;  // offset deltas: how far back the base starts
  std::size_t base_length = 0;  // bytes of the base reference after the header
};

// One stored pack: its index (version 2), its data and, when present, its
// reachability bitmap. Positions are index positions (sorted by object id)
// or pack positions (sorted by offset); bitmaps count in pack positions.
class PackFile {
 public:
  Status open(const std::string& idx_path) {
    // Drops the four characters of ".idx"; the pack and the bitmap lie beside the index under the
    // same stem.
    std::string base = idx_path.substr(0, idx_path.size() - 4);
    name_ = path_base_of(base);
    HB_TRY(idx_.open(idx_path));
    HB_TRY(pack_.open(base + ".pack"));
    const unsigned char* d = idx_.data();
    std::size_t sz = idx_.size();
    // Magic and version (8 bytes), 256 fan-out counts (1024) and two checksums (40) are the least
    // an index can hold. The size is tested first, so the reads that follow stay inside the
    // mapping.
    if (sz < 8 + 1024 + 40 || std::memcmp(d, "\377tOc", 4) != 0 || be32(d + 4) != 2) {
      return fail(errorf("{}: not a version 2 pack index", name_));
    }
    fanout_ = d + 8;
    uint32_t prev = 0;
    for (int i = 0; i < 256; ++i) {
      // Entry i counts the objects whose first id byte is at most i, so the counts cannot fall.
      // find needs this for lo <= hi, and the last count is the number of objects.
      uint32_t f = be32(fanout_ + 4 * i);
      if (f < prev) return fail(errorf("{}: index fan-out out of order", name_));
      prev = f;
    }
    n_ = prev;
    // An object takes 20 bytes of id, 4 of CRC and 4 of offset. Three objects without far offsets
    // need 8 + 1024 + 84 + 40 = 1156 bytes; what lies beyond must be whole 8-byte far offsets.
    std::size_t fixed = 8 + 1024 + std::size_t{n_} * 28 + 40;
    if (sz < fixed || (sz - fixed) % 8 != 0) return fail(errorf("{}: index size does not match its {} objects", name_, n_));
    oids_ = d + 8 + 1024;
    crcs_ = oids_ + std::size_t{n_} * 20;
    offs_ = crcs_ + std::size_t{n_} * 4;
    large_ = offs_ + std::size_t{n_} * 4;
    std::size_t large_count = (sz - fixed) / 8;

    const unsigned char* p = pack_.data();
    std::size_t psz = pack_.size();
    if (psz < 12 + 20 || std::memcmp(p, "PACK", 4) != 0 || (be32(p + 4) != 2 && be32(p + 4) != 3) || be32(p + 8) != n_) {
      return fail(errorf("{}: pack header does not match its index", name_));
    }
    // The index carries a copy of its pack's closing checksum 40 bytes before its own end.
    // Comparing the two ties the files together without reading the whole pack.
    if (std::memcmp(p + psz - 20, d + sz - 40, 20) != 0) return fail(errorf("{}: pack checksum does not match its index", name_));
    data_end_ = psz - 20;

    std::vector<std::pair<uint64_t, uint32_t>> by_offset(n_);
    for (uint32_t i = 0; i < n_; ++i) {
      uint64_t off = be32(offs_ + 4 * std::size_t{i});
      // With the high bit set, the rest is a number in the table of 64-bit offsets: 0x80000002
      // means entry 2, read at byte 16 of that table.
      if (off & 0x80000000u) {
        std::size_t k = off & 0x7fffffffu;
        if (k >= large_count) return fail(errorf("{}: index offset out of range", name_));
        off = be64(large_ + 8 * k);
      }
      // An entry starts after the 12-byte pack header and before the checksum. header subtracts 12
      // from the offset and depends on this.
      if (off < 12 || off >= data_end_) return fail(errorf("{}: index offset out of range", name_));
      by_offset[i] = {off, i};
    }
    // Sorting by offset yields the pack positions. Offsets 500, 12, 200 in index order become
    // offsets_ 12, 200, 500, idx_at_ 1, 2, 0 and pos_of_ 2, 0, 1; the last two undo each other.
    std::sort(by_offset.begin(), by_offset.end());
    offsets_.resize(n_);
    idx_at_.resize(n_);
    pos_of_.resize(n_);
    for (uint32_t k = 0; k < n_; ++k) {
      // Equal offsets would make the first of the two entries empty, because an entry's length is
      // the distance to the next offset.
      if (k > 0 && by_offset[k].first == by_offset[k - 1].first) return fail(errorf("{}: two objects at one offset", name_));
      offsets_[k] = by_offset[k].first;
      idx_at_[k] = by_offset[k].second;
      pos_of_[by_offset[k].second] = k;
    }
    // Just the presence is noted here; the bitmap is mapped and checked when select_by_bitmap asks
    // for it.
    if (struct stat st; stat((base + ".bitmap").c_str(), &st) == 0) {
      bitmap_path_ = base + ".bitmap";
    }
    return ok();
  }

  uint32_t count() const { return n_; }
  const std::string& name() const { return name_; }
  bool has_bitmap_file() const { return !bitmap_path_.empty(); }
  const std::string& bitmap_path() const { return bitmap_path_; }
  const unsigned char* checksum() const { return pack_.data() + data_end_; }

  // The index position of oid, or -1.
  int64_t find(const git_oid& oid) const {
    unsigned first = oid.id[0];
    // The fan-out narrows the search to ids with the same first byte. The count for the byte
    // before is where they start, and for byte 0 they start at 0. The range is half open, so lo ==
    // hi means that the id is absent.
    uint32_t lo = first == 0 ? 0 : be32(fanout_ + 4 * (first - 1));
    uint32_t hi = be32(fanout_ + 4 * first);
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = std::memcmp(oids_ + std::size_t{mid} * 20, oid.id, 20);
      if (c == 0) return mid;
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    return -1;
  }
  uint32_t pos_of(uint32_t idx) const { return pos_of_[idx]; }
  uint32_t idx_at(uint32_t pos) const { return idx_at_[pos]; }
  git_oid oid_at_pos(uint32_t pos) const {
    git_oid o;
    std::memcpy(o.id, oids_ + std::size_t{idx_at_[pos]} * 20, 20);
    return o;
  }
  uint64_t offset(uint32_t pos) const { return offsets_[pos]; }
  // The index stores no lengths: an entry runs to the start of the next one, and the last to the
  // pack's checksum.
  uint64_t end(uint32_t pos) const { return pos + 1 < n_ ? offsets_[pos + 1] : data_end_; }
  uint32_t crc(uint32_t pos) const { return be32(crcs_ + 4 * std::size_t{idx_at_[pos]}); }
  // The pack position of the entry at off, or -1.
  int64_t pos_at_offset(uint64_t off) const {
    auto it = std::lower_bound(offsets_.begin(), offsets_.end(), off);
    if (it == offsets_.end() || *it != off) return -1;
    return it - offsets_.begin();
  }
  std::string_view entry(uint32_t pos) const {
    return {reinterpret_cast<const char*>(pack_.data() + offset(pos)), static_cast<std::size_t>(end(pos) - offset(pos))};
  }

  Result<EntryHeader> header(uint32_t pos) const {
    std::string_view e = entry(pos);
    auto bad = [&] { return fail(errorf("{}: malformed entry at offset {}", name_, offset(pos))); };
    EntryHeader h;
    std::size_t i = 0;
    if (e.empty()) return bad();
    // The first byte holds a continuation bit, three bits of type and the four low bits of the
    // size; further bytes add seven bits each. 0xbc 0x12 reads as type 3 and size 12 + (18 << 4) =
    // 300.
    unsigned char c = static_cast<unsigned char>(e[i++]);
    h.type = (c >> 4) & 7;
    h.size = c & 15;
    int shift = 4;
    while (c & 0x80) {
      // The shifts run 4, 11, 18 and so on; 53 is the last one let through, so the added bits fit
      // in 64.
      if (i >= e.size() || shift > 57) return bad();
      c = static_cast<unsigned char>(e[i++]);
      h.size |= uint64_t{c & 0x7fu} << shift;
      shift += 7;
    }
    h.length = i;
    if (h.type == kObjOfsDelta) {
      if (i >= e.size()) return bad();
      c = static_cast<unsigned char>(e[i++]);
      // The distance comes highest bits first, and 1 is added at each continuation, so that no
      // value has two encodings. 0x81 0x2c reads as ((1 + 1) << 7) | 44 = 300.
      uint64_t d = c & 127;
      while (c & 0x80) {
        if (i >= e.size() || d >= (uint64_t{1} << 56)) return bad();
        c = static_cast<unsigned char>(e[i++]);
        d = ((d + 1) << 7) | (c & 127);
      }
      // A distance of 0 would make the delta its own base, and a base may not start before byte
      // 12, where the entries begin.
      if (d == 0 || d > offset(pos) - 12) return bad();
      h.base_distance = d;
      h.base_length = i - h.length;
    } else if (h.type == kObjRefDelta) {
      if (e.size() < i + 20) return bad();
      h.base_length = 20;
    } else if (h.type < kObjCommit || h.type > kObjTag) {
      return bad();
    }
    // At least one byte of compressed data has to follow, so put_delta can cut the entry at this
    // point.
    if (h.length + h.base_length >= e.size()) return bad();
    return h;
  }

 private:
  static std::string path_base_of(const std::string& p) {
    auto s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
  }

  std::string name_;
  // The table pointers below point into idx_, so they are good for as long as this object lives.
  MappedFile idx_, pack_;
  const unsigned char* fanout_ = nullptr;
  const unsigned char* oids_ = nullptr;
  const unsigned char* crcs_ = nullptr;
  const unsigned char* offs_ = nullptr;
  const unsigned char* large_ = nullptr;
  uint32_t n_ = 0;
  uint64_t data_end_ = 0;
  std::vector<uint64_t> offsets_;  // by pack position
  std::vector<uint32_t> idx_at_;   // pack position -> index position
  std::vector<uint32_t> pos_of_;   // index position -> pack position
  std::string bitmap_path_;
};

using Words = std::vector<uint64_t>;

// A pack's reachability bitmaps: for each of some commits, one bit per
// object of the pack (in pack order) that the commit reaches.
class PackBitmap {
 public:
  Status open(const PackFile& pack) {
    HB_TRY(file_.open(pack.bitmap_path()));
    const unsigned char* d = file_.data();
    std::size_t sz = file_.size();
    // One bit per object, rounded up to whole words: 130 objects take 3 words.
    words_ = (std::size_t{pack.count()} + 63) / 64;
    // The header has 32 bytes: magic, version, flags, entry count and the checksum of the pack.
    // The 20 more are the closing checksum.
    if (sz < 32 + 20 || std::memcmp(d, "BITM", 4) != 0 || (uint32_t{d[4]} << 8 | d[5]) != 1) {
      return fail(errorf("{}: not a version 1 bitmap", pack.name()));
    }
    uint32_t entries = be32(d + 8);
    // The bits are positions in one particular pack; used with another they would name the wrong
    // objects.
    if (std::memcmp(d + 12, pack.checksum(), 20) != 0) return fail(errorf("{}: bitmap of another pack", pack.name()));
    std::size_t pos = 32;
    // The four type bitmaps come first; they are not needed here.
    for (int i = 0; i < 4; ++i) HB_TRY(skip_ewah(pos));
    entries_.reserve(entries);
    for (uint32_t i = 0; i < entries; ++i) {
      if (pos + 6 > sz) return fail(errorf("{}: bitmap cut short", pack.name()));
      // Six bytes precede the compressed words: the commit's index position (4), the distance back
      // to its base entry (1) and flags (1), which are not read.
      Entry e{be32(d + pos), d[pos + 4], pos + 6};
      pos += 6;
      HB_TRY(skip_ewah(pos));
      // A base lies earlier in the list, or there is none and the distance is 0, so xor_offset may
      // not exceed the entry's own number. decoded needs this to stay in range and to come to an
      // end.
      if (e.idx >= pack.count() || e.xor_offset > i) return fail(errorf("{}: bitmap entry out of range", pack.name()));
      by_commit_.emplace(e.idx, i);
      entries_.push_back(e);
    }
    return ok();
  }

  // The objects reachable from the commit at index position idx, when a
  // bitmap is stored for it.
  Result<const Words*> reach(uint32_t idx) {
    auto it = by_commit_.find(idx);
    // A null pointer is no error; it says that no bitmap is stored for this commit.
    if (it == by_commit_.end()) return static_cast<const Words*>(nullptr);
    HB_ASSIGN_OR_RETURN(const Words* w, decoded(it->second));
    return w;
  }

 private:
  struct Entry {
    uint32_t idx;
    uint8_t xor_offset;
    std::size_t ewah;
  };

  Status skip_ewah(std::size_t& pos) const {
    if (pos + 8 > file_.size()) return fail("bitmap cut short");
    // The layout is a bit count (4 bytes), a word count (4), the words and a closing position (4).
    // With 2 words that makes 8 + 16 + 4 = 28 bytes to pass over. Dividing the space left by 8
    // bounds n before it is multiplied.
    std::size_t n = be32(file_.data() + pos + 4);
    if (n > (file_.size() - pos - 8) / 8 || pos + 8 + n * 8 + 4 > file_.size()) return fail("bitmap cut short");
    pos += 8 + n * 8 + 4;
    return ok();
  }

  // An entry's bitmap: its compressed words, exclusive-or'ed with the
  // entry it names as its base, whose own base may be another.
  Result<const Words*> decoded(uint32_t i) {
    if (auto it = cache_.find(i); it != cache_.end()) return &it->second;
    // Follows the bases back until one needs none or is cached, then builds forward. If entry 7 is
    // based on 5 and 5 on 4, the chain is 7, 5, 4 and is applied as 4, 5, 7. With 5 cached, the
    // chain stops there and 7 alone is applied.
    std::vector<uint32_t> chain{i};
    while (entries_[chain.back()].xor_offset != 0 && !cache_.count(chain.back())) {
      chain.push_back(chain.back() - entries_[chain.back()].xor_offset);
    }
    Words acc;
    if (auto it = cache_.find(chain.back()); it != cache_.end()) {
      acc = it->second;
      chain.pop_back();
    } else {
      acc.assign(words_, 0);
    }
    for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
      HB_TRY(xor_ewah(entries_[*k].ewah, acc));
      // Each step gives the finished bitmap of that entry and is kept, since other entries may
      // share the base. References into an unordered_map survive later insertions, so pointers
      // already handed out stay good.
      cache_.emplace(*k, acc);
    }
    return &cache_.at(i);
  }

  Status xor_ewah(std::size_t pos, Words& acc) const {
    const unsigned char* d = file_.data() + pos;
    std::size_t n = be32(d + 4);
    const unsigned char* w = d + 8;
    std::size_t out = 0;
    auto put = [&](uint64_t word) -> Status {
      // Words past the end are tolerated while they are zero; a set bit there would name an object
      // that the pack does not have.
      if (out >= acc.size()) {
        if (word != 0) return fail("bitmap holds objects beyond its pack");
        ++out;
        return ok();
      }
      acc[out++] ^= word;
      return ok();
    };
    for (std::size_t k = 0; k < n;) {
      // A marker word: bit 0 is the value of a run, the next 32 bits its length in words, the top
      // 31 the number of literal words that follow. A run of 3 ones with 2 literals flips three
      // words and then applies the next two words as they are.
      uint64_t rlw = be64(w + 8 * k++);
      uint64_t run = (rlw >> 1) & 0xffffffffu;
      uint64_t literals = rlw >> 33;
      if (rlw & 1) {
        // A run of zeros may have carried out past the end, so the room left is computed without
        // going below zero. The loop after it writes to acc without a check of its own.
        if (run > acc.size() - std::min(out, acc.size())) return fail("bitmap holds objects beyond its pack");
        for (uint64_t r = 0; r < run; ++r) acc[out++] ^= ~uint64_t{0};
      } else {
        // Exclusive-or with zeros changes nothing, so just the position moves on.
        out += run;
      }
      // The marker promises words that must still lie within the n words of this bitmap.
      if (literals > n - k) return fail("bitmap cut short");
      for (uint64_t l = 0; l < literals; ++l) HB_TRY(put(be64(w + 8 * k++)));
    }
    return ok();
  }

  MappedFile file_;
  std::size_t words_ = 0;
  std::vector<Entry> entries_;
  std::unordered_map<uint32_t, uint32_t> by_commit_;
  std::unordered_map<uint32_t, Words> cache_;
};

// Bytes of the pack on their way to the sink, with the running checksum.
class Output {
 public:
  // Keeps a reference to sink, which has to outlive this object. A constructor cannot return an
  // error, so a failed allocation of the context shows in ready(), to be asked before the first
  // put.
  Output(std::stop_token stop, const std::function<Status(std::string_view)>& sink) : stop_(stop), sink_(sink) {
    ctx_ = EVP_MD_CTX_new();
    if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr);
    buf_.reserve(kOutChunk);
  }
  ~Output() { EVP_MD_CTX_free(ctx_); }
  bool ready() const { return ctx_ != nullptr; }
  uint64_t offset() const { return offset_; }

  Status put(std::string_view d) {
    // Counts the bytes accepted, whether sent or still waiting, so offset() is where the next
    // entry starts in the new pack. put_delta takes its distances from it.
    offset_ += d.size();
    // Small pieces are gathered up to 256 KiB. With 200 KiB waiting, a piece of 100 KiB first
    // empties the buffer and then waits in it; a piece of 600 KiB goes out uncopied as 256, 256
    // and 88.
    if (buf_.size() + d.size() <= kOutChunk) {
      buf_.append(d);
      if (buf_.size() == kOutChunk) HB_TRY(flush());
      return ok();
    }
    HB_TRY(flush());
    if (d.size() < kOutChunk) {
      buf_.append(d);
      return ok();
    }
    while (!d.empty()) {
      std::string_view piece = d.substr(0, kOutChunk);
      HB_TRY(emit(piece));
      d.remove_prefix(piece.size());
    }
    return ok();
  }
  Status flush() {
    if (buf_.empty()) return ok();
    HB_TRY(emit(buf_));
    buf_.clear();
    return ok();
  }
  Status finish() {
    // The checksum covers what has passed through emit, so the buffer has to be emptied before the
    // digest is closed.
    HB_TRY(flush());
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, sum, &len) != 1 || len != 20) return fail("pack checksum failed");
    return emit(std::string_view(reinterpret_cast<const char*>(sum), len));
  }

 private:
  Status emit(std::string_view d) {
    // The sink is called from here alone, so a cancelled request sends at most the piece already
    // under way.
    if (stop_.stop_requested()) return fail(Error(kCanceled));
    EVP_DigestUpdate(ctx_, d.data(), d.size());
    return sink_(d);
  }
  std::stop_token stop_;
  const std::function<Status(std::string_view)>& sink_;
  EVP_MD_CTX* ctx_ = nullptr;
  std::string buf_;
  uint64_t offset_ = 0;
};

// Writes what PackFile::header reads. Type 3 and size 300 start with 0x3c; 18 is left after the
// low four bits, so the continuation bit makes it 0xbc, and 0x12 follows.
std::string type_and_size(int type, uint64_t size) {
  std::string h;
  unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
  size >>= 4;
  while (size) {
    h.push_back(static_cast<char>(c | 0x80));
    c = size & 0x7f;
    size >>= 7;
  }
  h.push_back(static_cast<char>(c));
  return h;
}

// Fills the buffer from its end, lowest seven bits first. 300 puts 44 in the last byte; 300 >> 7
// is 2, less 1 is 1, so 0x81 goes in front. The 1 taken off at each step is the 1 that the reader
// adds. Ten bytes are enough for 64 bits.
std::string ofs_distance(uint64_t d) {
  unsigned char buf[10];
  std::size_t pos = sizeof buf - 1;
  buf[pos] = d & 127;
  while (d >>= 7) buf[--pos] = static_cast<unsigned char>(128 | (--d & 127));
  return std::string(reinterpret_cast<const char*>(buf + pos), sizeof buf - pos);
}

}  // namespace

struct StoredPackWriter::Impl {
  // Borrowed from the caller, who must keep the repository open; odb is a reference of its own and
  // is released in the destructor.
  git_repository* repo = nullptr;
  git_odb* odb = nullptr;
  // Runs parallel to chosen: packs[p] and chosen[p] belong together, with one bit for each object
  // of the pack.
  std::vector<std::unique_ptr<PackFile>> packs;
  // The selection: per pack, the pack positions it sends; objects found in
  // no pack (loose ones) apart.
  std::vector<std::vector<bool>> chosen;
  // Keeps the order of selection for writing, while elsewhere_set answers whether an id is already
  // in it.
  std::vector<git_oid> elsewhere;
  OidHashSet elsewhere_set;
  // Goes into the pack header, so it must rise with each object marked; a mark without it would
  // make the header disagree with the pack.
  std::size_t count = 0;

  ~Impl() {
    if (odb) git_odb_free(odb);
  }

  // Selects oid; false when it was selected already.
  bool select(const git_oid& oid) {
    // The first pack that holds the object supplies it, whatever copies the others have, so an
    // object is marked in one place. Open puts a pack with a bitmap in front for this reason.
    for (std::size_t p = 0; p < packs.size(); ++p) {
      int64_t idx = packs[p]->find(oid);
      if (idx < 0) continue;
      std::vector<bool>::reference bit = chosen[p][packs[p]->pos_of(static_cast<uint32_t>(idx))];
      if (bit) return false;
      bit = true;
      ++count;
      return true;
    }
    if (!elsewhere_set.insert(oid).second) return false;
    elsewhere.push_back(oid);
    ++count;
    return true;
  }

  Result<git_object_t> type_of(const git_oid& oid) {
    std::size_t len = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (int rc = git_odb_read_header(&len, &type, odb, &oid); rc != 0) return fail(git_error("read object " + oid_hex(oid), rc));
    return type;
  }

  Result<git_oid> tag_target(const git_oid& oid) {
    git_tag* tag = nullptr;
    if (int rc = git_tag_lookup(&tag, repo, &oid); rc != 0) return fail(git_error("read tag " + oid_hex(oid), rc));
    // The target id belongs to the tag, so it is copied before the tag is freed.
    git_oid target = *git_tag_target_id(tag);
    git_tag_free(tag);
    return target;
  }

  // Walks every tree and blob below the given trees; visit says of each
  // whether it is new, and a new tree is walked in turn.
  Status walk_trees(std::vector<git_oid> trees, const std::function<bool(const git_oid&)>& visit,
                    std::stop_token stop) {
    // The starting trees are not shown to visit; callers mark them beforehand. A list on the heap
    // stands in for recursion, so deep directories cannot exhaust the stack. visit must say true
    // once per object, or a shared subtree would be walked again for each parent.
    std::size_t n = 0;
    while (!trees.empty()) {
      // Asked once in 1024 trees, which keeps the check cheap.
      if ((++n & 1023) == 0 && stop.stop_requested()) return fail(Error(kCanceled));
      git_oid id = trees.back();
      trees.pop_back();
      git_tree* tree = nullptr;
      if (int rc = git_tree_lookup(&tree, repo, &id); rc != 0) return fail(git_error("read tree " + oid_hex(id), rc));
      std::size_t entries = git_tree_entrycount(tree);
      for (std::size_t i = 0; i < entries; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        git_object_t t = git_tree_entry_type(e);
        if (t != GIT_OBJECT_TREE && t != GIT_OBJECT_BLOB) continue;  // submodule commits live elsewhere
        const git_oid* o = git_tree_entry_id(e);
        if (visit(*o) && t == GIT_OBJECT_TREE) trees.push_back(*o);
      }
      git_tree_free(tree);
    }
    return ok();
  }

  // Every tree and blob below the given trees that is not selected yet
  // and not in skip.
  Status select_trees(std::vector<git_oid> trees, const std::function<bool(const git_oid&)>& skip, std::stop_token stop) {
    // skip is asked first, so what it covers is neither marked nor descended into; an empty
    // function skips nothing. A subtree that was selected before is not entered again.
    return walk_trees(std::move(trees), [&](const git_oid& o) { return !(skip && skip(o)) && select(o); }, stop);
  }

  // Every tree and blob below the given trees, into seen.
  Status collect_trees(std::vector<git_oid> trees, OidHashSet& seen, std::stop_token stop) {
    return walk_trees(std::move(trees), [&](const git_oid& o) { return seen.insert(o).second; }, stop);
  }

  // What a chain of tags ends at, with its type; the tags on the way are
  // selected when take is set.
  Result<std::pair<git_oid, git_object_t>> peel_tags(git_oid oid, bool take) {
    for (int depth = 0;; ++depth) {
      HB_ASSIGN_OR_RETURN(git_object_t type, type_of(oid));
      if (type != GIT_OBJECT_TAG) return std::pair{oid, type};
      // A chain of up to 64 tags is followed; one more fails the request instead of looping on.
      if (depth >= kMaxTagDepth) return fail(errorf("tag {} nests too deep", oid_hex(oid)));
      if (take) select(oid);
      HB_ASSIGN_OR_RETURN(oid, tag_target(oid));
    }
  }

  // Returns true when the selection is complete and false when the bitmap cannot answer. The false
  // returns all come before chosen, count or elsewhere is touched, so add_reachable can go on to
  // the full walk with an empty selection.
  Result<bool> select_by_bitmap(const std::vector<git_oid>& wants, const std::vector<git_oid>& common, std::stop_token stop) {
    std::size_t b = 0;
    while (b < packs.size() && !packs[b]->has_bitmap_file()) ++b;
    if (b == packs.size()) return false;
    PackFile& pack = *packs[b];
    PackBitmap bitmap;
    HB_TRY(bitmap.open(pack));
    // One bit per pack position: ours collects what the wants reach, theirs what the common
    // commits reach.
    Words ours((std::size_t{pack.count()} + 63) / 64, 0), theirs(ours.size(), 0);
    std::vector<uint32_t> tags;
    std::vector<git_oid> outside;  // wanted tags outside the pack
    std::vector<git_oid> unmapped;  // wanted commits without a bitmap
    // Whether the bitmap knows what oid reaches. Wants note the tags on
    // the way, and a commit without a bitmap of its own to be walked.
    auto reach = [&](git_oid oid, Words& into, bool want) -> Result<bool> {
      for (int depth = 0; depth <= kMaxTagDepth; ++depth) {
        int64_t idx = pack.find(oid);
        if (idx >= 0) {
          HB_ASSIGN_OR_RETURN(const Words* w, bitmap.reach(static_cast<uint32_t>(idx)));
          if (w) {
            // The bitmap of a commit covers its whole history with trees and blobs, so nothing
            // behind it needs a look.
            for (std::size_t k = 0; k < into.size(); ++k) into[k] |= (*w)[k];
            return true;
          }
        }
        HB_ASSIGN_OR_RETURN(git_object_t type, type_of(oid));
        // A wanted commit may be newer than the bitmap and is left for the walk below. A common
        // commit without a bitmap would leave theirs incomplete, so it ends in false and the
        // bitmap is given up for this request.
        if (want && type == GIT_OBJECT_COMMIT) {
          unmapped.push_back(oid);
          return true;
        }
        if (type != GIT_OBJECT_TAG) return false;
        // The bitmap of a commit does not include the tags that point at it, so tags passed on the
        // way are noted apart: by position inside the pack, by id outside it.
        if (want && idx >= 0) tags.push_back(pack.pos_of(static_cast<uint32_t>(idx)));
        if (want && idx < 0) outside.push_back(oid);
        HB_ASSIGN_OR_RETURN(oid, tag_target(oid));
      }
      return false;
    };
    for (const auto& h : common) {
      HB_ASSIGN_OR_RETURN(bool known, reach(h, theirs, false));
      if (!known) return false;
    }
    for (const auto& w : wants) {
      HB_ASSIGN_OR_RETURN(bool known, reach(w, ours, true));
      if (!known) return false;
    }
    auto has = [&](const Words& words, const git_oid& oid) {
      int64_t idx = pack.find(oid);
      // An object outside this pack counts as not contained, since the bitmap can say nothing
      // about it.
      if (idx < 0) return false;
      uint32_t pos = pack.pos_of(static_cast<uint32_t>(idx));
      return ((words[pos / 64] >> (pos % 64)) & 1) != 0;
    };
    // Commits newer than the bitmap (fetched since the last repack): walked
    // down to the commits the bitmap knows.
    std::vector<git_oid> walked;
    OidHashSet seen;
    while (!unmapped.empty()) {
      git_oid id = unmapped.back();
      unmapped.pop_back();
      // A commit found in either bitmap has its whole history there too, so the walk need not go
      // past it.
      if (!seen.insert(id).second || has(theirs, id) || has(ours, id)) continue;
      if (int64_t idx = pack.find(id); idx >= 0) {
        HB_ASSIGN_OR_RETURN(const Words* w, bitmap.reach(static_cast<uint32_t>(idx)));
        if (w) {
          for (std::size_t k = 0; k < ours.size(); ++k) ours[k] |= (*w)[k];
          continue;
        }
      }
      // Far from any bitmap: walking the whole history costs the same.
      if (walked.size() >= kMaxUnmappedCommits) return false;
      if ((walked.size() & 1023) == 1023 && stop.stop_requested()) return fail(Error(kCanceled));
      walked.push_back(id);
      git_commit* c = nullptr;
      if (int rc = git_commit_lookup(&c, repo, &id); rc != 0) return fail(git_error("read commit " + oid_hex(id), rc));
      for (unsigned i = 0; i < git_commit_parentcount(c); ++i) unmapped.push_back(*git_commit_parent_id(c, i));
      git_commit_free(c);
    }
    for (uint32_t t : tags) ours[t / 64] |= uint64_t{1} << (t % 64);
    auto& bits = chosen[b];
    for (uint32_t pos = 0; pos < pack.count(); ++pos) {
      // Takes what the wants reach and the client lacks: ours 1110 and theirs 0110 leave 1000. The
      // bits are set without select, which keeps count right because the selection is empty on
      // entry.
      if ((ours[pos / 64] & ~theirs[pos / 64]) >> (pos % 64) & 1) {
        bits[pos] = true;
        ++count;
      }
    }
    for (const auto& t : outside) select(t);
    // What the walked commits bring: an object the bitmaps already chose
    // brings all it reaches with it, one the client has the same.
    std::vector<git_oid> trees;
    for (const auto& id : walked) {
      select(id);
      git_commit* c = nullptr;
      if (int rc = git_commit_lookup(&c, repo, &id); rc != 0) return fail(git_error("read commit " + oid_hex(id), rc));
      git_oid tree = *git_commit_tree_id(c);
      git_commit_free(c);
      if (!has(theirs, tree) && select(tree)) trees.push_back(tree);
    }
    HB_TRY(select_trees(std::move(trees), [&](const git_oid& o) { return has(theirs, o); }, stop));
    return true;
  }

  // A stored entry whose type and size header is new: an offset delta's
  // distance to its base changes with the pack, or it becomes a reference
  // delta for a client that reads no offset deltas.
  Status put_delta(Output& out, const PackFile& pack, uint32_t pos, const EntryHeader& h, uint32_t base_pos,
                   const std::vector<uint64_t>& written, bool ofs_delta) {
    std::string_view e = pack.entry(pos);
    // The compressed delta data is copied untouched; it depends on the content of the base and not
    // on where the base lies.
    std::string_view data = e.substr(h.length + h.base_length);
    uint64_t here = out.offset();
    // UINT64_MAX marks a base that has not been written. A base at 4700 and a delta starting at
    // 5000 give the distance 300. A base still to come cannot be reached backwards, so it is named
    // by id.
    if (ofs_delta && written[base_pos] != UINT64_MAX) {
      HB_TRY(out.put(type_and_size(kObjOfsDelta, h.size) + ofs_distance(here - written[base_pos])));
    } else {
      git_oid base = pack.oid_at_pos(base_pos);
      HB_TRY(out.put(type_and_size(kObjRefDelta, h.size) + std::string(reinterpret_cast<const char*>(base.id), 20)));
    }
    return out.put(data);
  }

  // An object inflated (its delta applied) and compressed anew.
  Status put_whole(Output& out, const git_oid& oid) {
    git_odb_object* obj = nullptr;
    if (int rc = git_odb_read(&obj, odb, &oid); rc != 0) return fail(git_error("read object " + oid_hex(oid), rc));
    std::unique_ptr<git_odb_object, void (*)(git_odb_object*)> guard(obj, git_odb_object_free);
    int type = static_cast<int>(git_odb_object_type(obj));
    if (type < kObjCommit || type > kObjTag) return fail(errorf("object {} has no storable type", oid_hex(oid)));
    std::size_t size = git_odb_object_size(obj);
    // The header states the inflated size, which is known before compression starts.
    HB_TRY(out.put(type_and_size(type, size)));
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return fail("compressing object failed");
    // Ends the stream on the error returns as well.
    std::unique_ptr<z_stream, int (*)(z_stream*)> zguard(&z, deflateEnd);
    std::string buf(64 << 10, '\0');
    // avail_in is 32 bits wide: larger objects go in slices.
    const unsigned char* next = static_cast<const unsigned char*>(git_odb_object_data(obj));
    std::size_t left = size;
    int rc = Z_OK;
    // An empty object enters with left at 0, gets Z_FINISH at once and still yields a complete
    // stream. Larger data is fed with Z_NO_FLUSH until the last slice is handed over: 2.5 GiB goes
    // in as 1, 1 and 0.5.
    do {
      if (z.avail_in == 0 && left > 0) {
        std::size_t slice = std::min<std::size_t>(left, std::size_t{1} << 30);
        z.next_in = const_cast<Bytef*>(next);
        z.avail_in = static_cast<uInt>(slice);
        next += slice;
        left -= slice;
      }
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("compressing object failed");
      HB_TRY(out.put(std::string_view(buf.data(), buf.size() - z.avail_out)));
    } while (rc != Z_STREAM_END);
    ++whole;
    return ok();
  }

  std::size_t whole = 0, stored = 0, deltas = 0;
};

StoredPackWriter::StoredPackWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoredPackWriter::~StoredPackWriter() = default;

Result<std::unique_ptr<StoredPackWriter>> StoredPackWriter::Open(git_repository* repo, const std::string& repo_dir) {
  auto impl = std::make_unique<Impl>();
  impl->repo = repo;
  if (int rc = git_repository_odb(&impl->odb, repo); rc != 0) return fail(git_error("open object database", rc));
  std::string dir = repo_dir + "/objects/pack";
  std::vector<std::pair<int64_t, std::string>> idxs;  // newest first, as git looks them up
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // Takes names of the form pack-*.idx; files under other names, such as the temporary ones of
      // a running repack, are passed over.
      if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".idx") != 0 || name.rfind("pack-", 0) != 0) continue;
      struct stat st;
      std::string path = dir + "/" + name;
      // The file may have been removed since the directory was read.
      if (stat(path.c_str(), &st) != 0) continue;
      // The time is negated, so the ascending sort puts the newest first.
      idxs.emplace_back(-static_cast<int64_t>(st.st_mtime), path);
    }
    closedir(d);
  } else if (errno != ENOENT) {
    // A missing pack directory is no error: the writer goes on without packs, and the selected
    // objects are then read through the object database.
    return fail(errorf("read {}: {}", dir, std::strerror(errno)));
  }
  std::sort(idxs.begin(), idxs.end());
  // The pack with a bitmap first: its copies of objects are the ones its
  // bitmap counts.
  std::stable_partition(idxs.begin(), idxs.end(), [](const auto& p) {
    // The partition is stable, so within each of the two groups the newest pack stays first.
    struct stat st;
    return stat((p.second.substr(0, p.second.size() - 4) + ".bitmap").c_str(), &st) == 0;
  });
  for (const auto& [_, path] : idxs) {
    auto pack = std::make_unique<PackFile>();
    // One pack that cannot be opened fails the whole call; the native handler then builds its pack
    // through libgit2.
    if (auto st = pack->open(path); !st) return fail(wrap(st.error(), "read stored pack"));
    impl->chosen.emplace_back(pack->count(), false);
    impl->packs.push_back(std::move(pack));
  }
  return std::unique_ptr<StoredPackWriter>(new StoredPackWriter(std::move(impl)));
}

std::size_t StoredPackWriter::object_count() const { return impl_->count; }

Status StoredPackWriter::add_reachable(const std::vector<git_oid>& wants, const std::vector<git_oid>& common,
                                       std::stop_token stop) {
  Impl& m = *impl_;
  // select_by_bitmap sets marks and count directly, so it is tried on an empty selection alone.
  if (m.count == 0) {
    HB_ASSIGN_OR_RETURN(bool done, m.select_by_bitmap(wants, common, stop));
    if (done) {
      stats_.bitmap = true;
      return ok();
    }
  }
  git_revwalk* walk = nullptr;
  if (int rc = git_revwalk_new(&walk, m.repo); rc != 0) return fail(git_error("walk commits", rc));
  std::unique_ptr<git_revwalk, void (*)(git_revwalk*)> guard(walk, git_revwalk_free);
  std::vector<git_oid> trees;
  bool any_commit = false;
  for (const auto& w : wants) {
    HB_ASSIGN_OR_RETURN(auto target, m.peel_tags(w, true));
    auto [oid, type] = target;
    if (type == GIT_OBJECT_COMMIT) {
      if (int rc = git_revwalk_push(walk, &oid); rc != 0) return fail(git_error("walk " + oid_hex(oid), rc));
      any_commit = true;
    } else if (m.select(oid) && type == GIT_OBJECT_TREE) {
      trees.push_back(oid);
    }
  }
  // What the client has: the history of its common commits (not walked)
  // and their trees (not sent again).
  OidHashSet theirs;
  // theirs receives the trees and blobs of the common commits themselves, not of their ancestors.
  // An object found in older history alone may be sent again, which costs bytes but leaves the
  // pack complete.
  std::vector<git_oid> their_trees;
  for (const auto& h : common) {
    HB_ASSIGN_OR_RETURN(auto target, m.peel_tags(h, false));
    auto [oid, type] = target;
    if (type == GIT_OBJECT_COMMIT) {
      // Without a wanted commit the walk is not run, so there is nothing to hide.
      if (any_commit) {
        if (int rc = git_revwalk_hide(walk, &oid); rc != 0) return fail(git_error("walk " + oid_hex(oid), rc));
      }
      git_commit* c = nullptr;
      if (int rc = git_commit_lookup(&c, m.repo, &oid); rc != 0) return fail(git_error("read commit " + oid_hex(oid), rc));
      their_trees.push_back(*git_commit_tree_id(c));
      theirs.insert(*git_commit_tree_id(c));
      git_commit_free(c);
    } else if (type == GIT_OBJECT_TREE) {
      their_trees.push_back(oid);
      theirs.insert(oid);
    } else {
      theirs.insert(oid);
    }
  }
  // Has to be finished before the commits are walked, because their trees are tested against
  // theirs.
  HB_TRY(m.collect_trees(std::move(their_trees), theirs, stop));
  if (any_commit) {
    git_oid id;
    std::size_t n = 0;
    int rc;
    while ((rc = git_revwalk_next(&id, walk)) == 0) {
      if ((++n & 1023) == 0 && stop.stop_requested()) return fail(Error(kCanceled));
      m.select(id);
      git_commit* c = nullptr;
      if (int rc2 = git_commit_lookup(&c, m.repo, &id); rc2 != 0) return fail(git_error("read commit " + oid_hex(id), rc2));
      const git_oid* tree = git_commit_tree_id(c);
      // Commits that change no file share a tree; select lets the first through, and the tree is
      // queued once.
      if (!theirs.count(*tree) && m.select(*tree)) trees.push_back(*tree);
      git_commit_free(c);
    }
    // GIT_ITEROVER is the normal end. Another code means that history could not be read, and the
    // selection would be incomplete.
    if (rc != GIT_ITEROVER) return fail(git_error("walk commits", rc));
  }
  return m.select_trees(std::move(trees), [&](const git_oid& o) { return theirs.count(o) > 0; }, stop);
}

Status StoredPackWriter::add_commits(const std::vector<git_oid>& commits, const std::vector<git_oid>& wants,
                                     std::stop_token stop) {
  Impl& m = *impl_;
  std::vector<git_oid> trees;
  for (const auto& w : wants) {
    HB_ASSIGN_OR_RETURN(auto target, m.peel_tags(w, true));
    auto [oid, type] = target;
    if (type == GIT_OBJECT_COMMIT) continue;  // among commits when within the depth
    if (m.select(oid) && type == GIT_OBJECT_TREE) trees.push_back(oid);
  }
  for (const auto& c : commits) {
    // Takes the commits as given, without following parents, so the pack ends where the caller cut
    // the history.
    m.select(c);
    git_commit* commit = nullptr;
    if (int rc = git_commit_lookup(&commit, m.repo, &c); rc != 0) return fail(git_error("read commit " + oid_hex(c), rc));
    if (m.select(*git_commit_tree_id(commit))) trees.push_back(*git_commit_tree_id(commit));
    git_commit_free(commit);
  }
  return m.select_trees(std::move(trees), {}, stop);
}

Status StoredPackWriter::write(bool ofs_delta, std::stop_token stop, const std::function<Status(std::string_view)>& sink) {
  // The work sits in a function of its own, so its Output, with the digest context, is destroyed
  // before the thread's OpenSSL state is released.
  auto st = write_pack(ofs_delta, stop, sink);
  // The checksum left OpenSSL state with this request's thread, which may
  // still be parked when the process exits and the library has cleaned up:
  // freed now, it cannot outlive the library.
  OPENSSL_thread_stop();
  return st;
}

Status StoredPackWriter::write_pack(bool ofs_delta, std::stop_token stop,
                                    const std::function<Status(std::string_view)>& sink) {
  Impl& m = *impl_;
  Output out(stop, sink);
  if (!out.ready()) return fail("pack checksum failed");
  // The pack header has 32 bits for the count.
  if (m.count > UINT32_MAX) return fail("too many objects for one pack");
  std::string head = "PACK";
  // Version 2 and then the count, both highest byte first: 3 objects give 00 00 00 03.
  for (uint32_t v : {uint32_t{2}, static_cast<uint32_t>(m.count)}) {
    for (int s = 24; s >= 0; s -= 8) head.push_back(static_cast<char>((v >> s) & 0xff));
  }
  HB_TRY(out.put(head));
  std::size_t n = 0;
  for (std::size_t p = 0; p < m.packs.size(); ++p) {
    const PackFile& pack = *m.packs[p];
    const auto& bits = m.chosen[p];
    std::vector<uint64_t> written;  // new offsets by pack position
    // Going by pack position keeps the stored order, in which the base of an offset delta comes
    // first. A chosen base therefore has its new offset by the time such a delta is reached.
    for (uint32_t pos = 0; pos < pack.count(); ++pos) {
      if (!bits[pos]) continue;
      // Allocated at the first chosen entry, so a pack that contributes nothing needs no table.
      if (written.empty()) written.assign(pack.count(), UINT64_MAX);
      if ((++n & 1023) == 0 && stop.stop_requested()) return fail(Error(kCanceled));
      std::string_view e = pack.entry(pos);
      // A damaged stored entry must not reach the client as if sound.
      if (crc32(0, reinterpret_cast<const Bytef*>(e.data()), static_cast<uInt>(e.size())) != pack.crc(pos)) {
        return fail(errorf("{}: entry at offset {} does not match its checksum", pack.name(), pack.offset(pos)));
      }
      HB_ASSIGN_OR_RETURN(EntryHeader h, pack.header(pos));
      uint64_t here = out.offset();
      int64_t base_pos = -1;
      if (h.type == kObjOfsDelta) {
        base_pos = pack.pos_at_offset(pack.offset(pos) - h.base_distance);
        if (base_pos < 0) return fail(errorf("{}: delta at offset {} has no base", pack.name(), pack.offset(pos)));
      } else if (h.type == kObjRefDelta) {
        git_oid base;
        std::memcpy(base.id, e.data() + h.length, 20);
        int64_t idx = pack.find(base);
        // A base that lies in another pack leaves base_pos at -1, and the object then goes whole.
        if (idx >= 0) base_pos = pack.pos_of(static_cast<uint32_t>(idx));
      }
      if (h.type != kObjOfsDelta && h.type != kObjRefDelta) {
        HB_TRY(out.put(e));
        ++m.stored;
      } else if (base_pos >= 0 && bits[static_cast<uint32_t>(base_pos)]) {
        uint32_t bp = static_cast<uint32_t>(base_pos);
        // An offset delta gets a new header, since entries left out change the distances. A
        // reference delta becomes an offset delta when the client allows it and the base is
        // already out; otherwise its stored bytes still hold, as they name the base by id.
        if (h.type == kObjOfsDelta || (ofs_delta && written[bp] != UINT64_MAX)) {
          HB_TRY(m.put_delta(out, pack, pos, h, bp, written, ofs_delta));
        } else {
          HB_TRY(out.put(e));
        }
        ++m.stored;
        ++m.deltas;
      } else {
        // The base stays behind (the client has it, or it goes from
        // another copy): the object goes whole.
        HB_TRY(m.put_whole(out, pack.oid_at_pos(pos)));
      }
      // Set for an object sent whole as well: a later delta needs the content of its base, in
      // whatever form that went out.
      written[pos] = here;
    }
  }
  // Objects found in no pack have no stored entry to copy, so they are compressed afresh after the
  // packs.
  for (const auto& oid : m.elsewhere) {
    if ((++n & 1023) == 0 && stop.stop_requested()) return fail(Error(kCanceled));
    HB_TRY(m.put_whole(out, oid));
  }
  HB_TRY(out.finish());
  stats_.stored = m.stored;
  stats_.deltas = m.deltas;
  stats_.whole = m.whole;
  return ok();
}

}  // namespace harbell::tarrow::protocol
