/*
 * Unpacks the selected files of an archive into a directory, with a SHA-256 for each. Extract
 * tells the format from the first 512 bytes, not from the file name. A gzip file is first inflated
 * once from end to end by drain_gzip, with the output thrown away, and only then read again for
 * its entries. An Extractor does the writing: pass walks the entries, finish checks that each sub
 * path found something and sorts, and files hands over the list, in that order. The stop token is
 * polled in the loops over entries, file data and gzip input.
 */
#include "sentrel/httpsource/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "sentrel/rulesetsource/rulesetsource.h"
#include "base/format.h"

namespace harbell::sentrel::httpsource {
namespace {

using rulesetsource::CleanPath;
using rulesetsource::Selects;

constexpr size_t kChunk = 64 * 1024;
// Entries of any kind, selected or not: each costs a header read and a name check.
constexpr int kMaxEntries = 100000;

Error canceled() { return Error(kCanceled, "context canceled"); }

// The magic lies in bytes 257 to 261 of a tar header, so at least 262 bytes are needed before the
// compare.
bool is_tar_header(const unsigned char* p, size_t n) { return n > 261 && std::memcmp(p + 257, "ustar", 5) == 0; }

// Cleans an entry name and refuses one that is absolute or climbs out. The check follows the
// cleaning, so inner ".." parts count too: "x/../../d/" becomes "../d" and fails. The error quotes
// the name as the archive gave it.
Result<std::string> entry_name(std::string_view raw) {
  std::string_view s = raw;
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string c = CleanPath(s);
  if (c[0] == '/' || c == ".." || starts_with(c, "../"))
    return fail(errorf("archive entry {} points outside the archive", quote(raw)));
  return c;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// State of one extraction. written_ adds up over all files, so limit_ bounds their sum rather than
// each file, and seen_ holds the names already taken for writing. Use an object for one archive
// only.
class Extractor {
 public:
  Extractor(std::string dir, const std::vector<std::string>& subs, int64_t limit, std::stop_token stop)
      : dir_(std::move(dir)), subs_(subs), limit_(limit), stop_(stop) {}

  // Reads every entry of an opened archive.
  Status pass(archive* a) {
    for (int entries = 0;; ++entries) {
      // An archive of exactly kMaxEntries still passes: its end is read when entries equals the
      // maximum, and only one more round fails.
      if (entries > kMaxEntries) return fail(errorf("archive has more than {} entries", kMaxEntries));
      if (stop_.stop_requested()) return fail(canceled());
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(a, &e);
      if (rc == ARCHIVE_EOF) return ok();
      // ARCHIVE_WARN still delivers a usable entry and is let through; ARCHIVE_FAILED and
      // ARCHIVE_FATAL are lower and end the pass.
      if (rc < ARCHIVE_WARN) return fail(errorf("reading the archive: {}", archive_error_string(a) ? archive_error_string(a) : "unknown error"));
      const char* raw = archive_entry_pathname(e);
      if (raw == nullptr) return fail(Error("an entry points outside the archive"));
      // Names are checked before selection, so even an entry that would be skipped fails the
      // extraction when it points outside.
      HB_ASSIGN_OR_RETURN(std::string name, entry_name(raw));
      // A hard link can be reported with the regular file type, so the link fields are tested as
      // well. Links, devices and directories are skipped, not refused.
      bool regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                     archive_entry_symlink(e) == nullptr;
      if (!regular || !selected(name)) continue;  // the reader skips its data
      HB_TRY(write(a, name));
    }
  }

  Status finish() {
    for (const auto& sub : subs_) {
      // One selected file per sub path is enough; a single sub path without a match fails the
      // whole extraction.
      bool any = std::any_of(files_.begin(), files_.end(), [&](const File& f) { return Selects(sub, f.path); });
      if (!any) return fail(errorf("no ruleset found at {} in the archive", quote(sub)));
    }
    std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.path < b.path; });
    return ok();
  }

  // Moves the list out, so call it once and last.
  std::vector<File> files() { return std::move(files_); }

 private:
  bool selected(const std::string& name) const {
    return std::any_of(subs_.begin(), subs_.end(), [&](const std::string& s) { return Selects(s, name); });
  }

  // Parent directories of name below the target, made as real directories
  // (an existing entry that is not one fails: nothing is followed).
  Status make_parents(const std::string& name) {
    std::string path = dir_;
    auto parts = split(name, "/");
    // Stops before the last part, which is the file itself: "rules/sub/b.yml" makes "rules" and
    // "rules/sub".
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      path += "/" + parts[i];
      if (::mkdir(path.c_str(), 0700) != 0) {
        // EEXIST is normal for the second file of a directory; lstat then makes sure that it is a
        // real directory and not a link to one.
        if (errno != EEXIST) return fail(errorf("mkdir {}: {}", path, std::strerror(errno)));
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          return fail(errorf("mkdir {}: not a directory", path));
      }
    }
    return ok();
  }

  Status write(archive* a, const std::string& name) {
    // Only selected files get here, so a repeated name among skipped entries does no harm.
    if (!seen_.insert(name).second) return fail(errorf("archive holds {} more than once", quote(name)));
    HB_TRY(make_parents(name));
    std::string path = dir_ + "/" + name;
    // O_EXCL makes the open fail if anything already has this name, so no existing file is
    // overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // What the earlier files left of the limit.
    int64_t allowance = limit_ - written_;
    int64_t copied = 0;
    Status st = ok();
    char buf[kChunk];
    for (;;) {
      if (stop_.stop_requested()) {
        st = fail(canceled());
        break;
      }
      // Never more than the allowance plus one byte.
      int64_t want = std::min<int64_t>(kChunk, allowance + 1 - copied);
      if (want <= 0) break;
      la_ssize_t n = archive_read_data(a, buf, static_cast<size_t>(want));
      if (n < 0) {
        st = fail(errorf("reading {} from the archive: {}", quote(name), archive_error_string(a) ? archive_error_string(a) : "read error"));
        break;
      }
      if (n == 0) break;
      EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
      copied += n;
      // write may take fewer bytes than asked, so the rest is offered again.
      for (la_ssize_t off = 0; off < n;) {
        ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          st = fail(errorf("write {}: {}", path, std::strerror(errno)));
          break;
        }
        off += w;
      }
      // The break above leaves only the inner loop; this one ends the copy.
      if (!st) break;
    }
    written_ += copied;
    // An earlier error is kept and not replaced by the size message.
    if (st && copied > allowance) st = fail(errorf("extracted rulesets are over max_size of {} bytes", limit_));
    unsigned char digest[32];
    unsigned int len = 0;
    // Reached after a failure too, so that the digest context and the descriptor are released on
    // every path. A partly written file stays for the caller to remove.
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    if (::close(fd) != 0 && st) st = fail(errorf("close {}: {}", path, std::strerror(errno)));
    if (!st) return st;
    files_.push_back({name, hex(digest, len)});
    return ok();
  }

  std::string dir_;
  std::vector<std::string> subs_;
  int64_t limit_;
  std::stop_token stop_;
  int64_t written_ = 0;
  std::vector<File> files_;
  std::set<std::string> seen_;
};

// Inflates the whole gzip file, discarding the output: the checksum of every
// member is verified and at most limit + 1 bytes are produced.
Status drain_gzip(int fd, int64_t limit, std::stop_token stop, const unsigned char* head, size_t head_n,
                  unsigned char* first, size_t& first_n) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper and check its
  // CRC and length.
  if (inflateInit2(&z, 16 + 15) != Z_OK) return fail(Error("reading the archive: inflate init failed"));
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  std::vector<unsigned char> in(kChunk), out(kChunk);
  int64_t total = 0;
  first_n = 0;
  bool eof = false;
  // The caller has already read these bytes from fd, whose position is just after them, so they
  // must be inflated first.
  std::memcpy(in.data(), head, head_n);
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(head_n);
  bool header = true;  // a failure before the first output is the decompressor's own
  for (;;) {
    if (stop.stop_requested()) return fail(canceled());
    if (z.avail_in == 0 && !eof) {
      ssize_t n = ::read(fd, in.data(), in.size());
      if (n < 0) return fail(errorf("reading the archive: {}", std::strerror(errno)));
      if (n == 0) eof = true;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = out.size() - z.avail_out;
    // Collects the first 512 bytes of output, over several rounds if need be, for the caller's tar
    // check.
    if (first_n < 512) {
      size_t take = std::min(got, 512 - first_n);
      std::memcpy(first + first_n, out.data(), take);
      first_n += take;
    }
    if (got > 0) header = false;
    total += static_cast<int64_t>(got);
    if (total > limit) return fail(errorf("archive unpacks to over max_size of {} bytes", limit));
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && eof) return ok();
      if (z.avail_in == 0) {
        ssize_t n = ::read(fd, in.data(), in.size());
        if (n <= 0) return ok();
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      // Input left after a member is taken as the next member. The reset keeps next_in and
      // avail_in, and total runs on, so the limit covers all members together.
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR only means that no progress was possible. It is a truncated stream only when the
    // file has ended and no input is left.
    if (rc == Z_BUF_ERROR && !(eof && z.avail_in == 0)) continue;
    std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (z.msg != nullptr ? z.msg : "invalid data");
    if (header) return fail(errorf("gzip: {}", why));
    return fail(errorf("reading the archive: gzip: {}", why));
  }
}

}  // namespace

Result<std::vector<File>> Extract(const std::string& archive_path, const std::string& target_dir,
                                  const std::vector<std::string>& sub_paths, int64_t limit, std::stop_token stop) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", archive_path, std::strerror(errno)));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  unsigned char head[512];
  size_t n = 0;
  // A single read may return less than asked, and the tar magic lies far into the block. A file
  // shorter than 512 bytes just ends the loop.
  while (n < sizeof head) {
    ssize_t r = ::read(fd, head + n, sizeof head - n);
    if (r < 0) return fail(errorf("read {}: {}", archive_path, std::strerror(errno)));
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  enum { kZip, kGzip, kTar } kind;
  if (n >= 4 && head[0] == 'P' && head[1] == 'K' && ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6))) {
    kind = kZip;
  } else if (n >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
    kind = kGzip;
  } else if (is_tar_header(head, n)) {
    kind = kTar;
  } else {
    return fail(Error("not a zip or tar archive"));
  }

  if (kind == kGzip) {
    // The whole stream is checked (and bounded) before any entry is written.
    unsigned char first[512];
    size_t first_n = 0;
    HB_TRY(drain_gzip(fd, limit, stop, head, n, first, first_n));
    // A gzip file that holds something other than a tar is refused before anything is written.
    if (!is_tar_header(first, first_n)) return fail(Error("not a zip or tar archive"));
  }

  std::vector<std::string> subs;
  for (const auto& s : sub_paths) subs.push_back(CleanPath(s));
  Extractor ex(target_dir, subs, limit, stop);
  // With no entries to read, finish alone decides: it fails on the first sub path, or gives an
  // empty list if there are none.
  if (kind == kZip && head[2] == 5) {
    // The end record first: an archive without entries.
    HB_TRY(ex.finish());
    return ex.files();
  }

  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (kind == kZip) {
    // Only the reader for the detected format is enabled. This one works from the directory at the
    // end of the zip and so needs a file that can seek.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (kind == kGzip) archive_read_support_filter_gzip(a.get());
  }
  // Opened anew by name, so reading starts at the first byte although fd has moved on.
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kChunk) != ARCHIVE_OK)
    return fail(errorf("reading the archive: {}", archive_error_string(a.get()) ? archive_error_string(a.get()) : "open failed"));
  HB_TRY(ex.pass(a.get()));
  HB_TRY(ex.finish());
  return ex.files();
}

}  // namespace harbell::sentrel::httpsource
