// The name and version rules of the simple repository API: project-name
// normalisation, the versions that distribution file names carry, and the
// text of a quarantine mark. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace harbell::sentrel::pypi {

// Whether a and b hold the same bytes. Names, versions and times a page
// repeats are short: compared here a word at a time, they cost less than a
// call to compare them.
inline bool sameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(x + i) != word(y + i)) return false;
    }
    return word(x + n - 8) == word(y + n - 8);
  }
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The distribution suffixes, tried in this order; the first one that ends a
// file name is the one cut off.
inline constexpr std::string_view artifactExtensions[] = {".tar.gz", ".tar.bz2", ".whl", ".zip", ".egg"};

// Lower case, every run of "-", "_" and "." one "_". File names are compared
// with project names in this form.
std::string pypiNormalizeName(std::string_view name);

// The normalised name in the form of the JSON API's addresses ("-" for "_").
std::string jsonName(std::string_view name);

// The loose version test that splits a file name: digits only, a semantic
// version shape, or any text holding a "." or a "-".
bool genericVersion(std::string_view v);

// Whether the text is a public version under the version scheme of the
// package index (white space around it allowed, letter case ignored).
bool validPEP440(std::string_view v);

struct NameVersion {
  std::string name;  // normalised
  std::string version;
};

// How a file name is read. A download is judged by its version, so its
// name must carry a valid version: one that does not (a tree built for one
// platform, "pkg-2.0.linux-x86_64.tar.gz") is no distribution the firewall
// can identify, and is refused where the route is guarded. A page's link
// keeps the loose reading, so that a rule on the whole project still takes
// such a link off the page.
enum class FileNames { kDownload, kPage };

// Every project and version a distribution file name may belong to: a
// legacy name whose dash-separated parts split into a name and a version in
// more than one place ("pkg-1.0-1.tar.gz": "pkg" at 1.0-1, "pkg-1.0" at 1)
// is each of them, the longest name first, and is refused when a rule
// refuses any. A wheel's name has one reading. Empty for a name without a
// known suffix or without a version in it (for a download: without a valid
// one).
std::vector<NameVersion> pypiFilenameReadings(std::string_view filename, FileNames how = FileNames::kDownload);

// pypiFilenameReadings of many names, one after another in the same
// storage, as a page's filter reads its links. Used by one thread.
class FilenameReadings {
 public:
  // pypiFilenameReadings(filename, how), valid until the next call.
  std::span<const NameVersion> of(std::string_view filename, FileNames how = FileNames::kDownload);

 private:
  std::vector<std::string_view> parts_;
  std::vector<NameVersion> readings_;
  size_t count_ = 0;
  // The wheel read last, when the last name was one: its first two parts
  // and how many readings it gave.
  bool haveWheel_ = false;
  FileNames wheelHow_ = FileNames::kDownload;
  std::string wheelHead_;
  size_t wheelCount_ = 0;
};

// Whether a client may take a file of this name for a distribution to
// install: it ends, in any letter case, with the suffix of an archive an
// installer unpacks or of an egg. Such a file whose project and version
// cannot be read is no link the firewall can judge.
bool distributionSuffix(std::string_view filename);

// The first of those readings.
std::optional<NameVersion> pypiFilenameToNameVersion(std::string_view filename,
                                                     FileNames how = FileNames::kDownload);

// Maps file names of one project page to the page's declared versions,
// longest version first, in time linear in the file name's length.
class FileVersionMatcher {
 public:
  // name is the page's project name as written; versions must outlive the
  // matcher.
  FileVersionMatcher(std::string_view name, const std::unordered_set<std::string_view>& versions);
  // The declared version the file belongs to, or nothing.
  std::optional<std::string_view> match(std::string_view filename) const;

 private:
  std::string name_;
  const std::unordered_set<std::string_view>& versions_;
  // The distinct lengths of the declared versions, longest first.
  std::vector<size_t> lengths_;
};

// "quarantined until 2025-03-14 09:26 UTC": the end of a window of days
// whole days after the publish time.
std::string quarantineReason(std::chrono::system_clock::time_point published, int64_t days);
// The yanked text of a version inside a quarantine window whose publish time
// cannot be read.
inline constexpr std::string_view kUndatedQuarantineReason = "quarantined: publish time unknown";

}  // namespace harbell::sentrel::pypi
