/*
 * Turns the configured stores into the text of the storage tool's config file and has that tool
 * apply it when the text differs from what was last applied. EnsureStorage drives the run: it
 * checks the values, derives ids, paths and sizes, renders the text and compares it byte for byte
 * with the text on disk. The state between starts lives in two files, the config file and, while
 * an apply is under way, a copy of the previously applied text beside it. The order in which those
 * two are written and removed lets the next start recognise an apply that did not finish.
 */
#include "src/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/spawn.h"
#include "base/format.h"

namespace harbell::storage {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// Normalises by text alone, so symbolic links are not resolved and the path need not exist.
// Because "/data/a" and "/data/a/" both give "/data/a/a_book", a trailing slash in the
// configuration does not change the generated text.
std::string cleanJoin(const std::string& dir, const std::string& name) {
  std::string p = std::filesystem::path(dir + "/" + name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Never returns an empty string: an empty path becomes ".", which lets volumeOf climb from a
// relative path to the working directory.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

// Runs the storage tool with args, standard output and error captured together.
Status runTool(const std::vector<std::string>& args, std::string& output) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of programs started by other threads, which could
  // otherwise hold the write end open and delay end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("pipe", kToolName, errno));
  std::vector<std::string> argv = {kToolName};
  argv.insert(argv.end(), args.begin(), args.end());
  // The tool starts with default signal handling, so that a hung one can
  // be stopped (spawn_process).
  auto spawned = spawn_process(kToolName, argv, {.stdout_fd = fds[1], .stderr_fd = fds[1], .search_path = true});
  if (!spawned) {
    ::close(fds[0]);
    ::close(fds[1]);
    output = "exec: \"mkfs.kessa4\": executable file not found in $PATH\n";
    return fail(errorf("exit status {}", 127));
  }
  // The parent must close its own write end before reading, or the read loop would never see end
  // of file.
  pid_t pid = *spawned;
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Reading to the end before waiting matters: a tool that fills the pipe would block on its
    // write while waitpid waited for it to exit. A read error also ends the loop, since the exit
    // status alone decides success.
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // A signal can interrupt the wait, so it is repeated; otherwise the child would stay unreaped
  // and its result unknown.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error("wait", kToolName, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  if (WIFEXITED(status)) return fail(errorf("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return fail(errorf("signal: {}", strsignal(WTERMSIG(status))));
  return fail(Error("tool ended abnormally"));
}

// True when c would end a quoted value, escape, or break a line of the file.
bool breaksQuotedValue(std::string_view v) {
  // Going through unsigned char lets UTF-8 bytes of 0x80 and above pass; as signed values they
  // would be negative and count as below 0x20.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Refusing the empty word is what rejects "ssd..x", whose middle part is empty after the split at
// the dots.
bool plainWord(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The value goes out without escaping, so it must not hold a quote, backslash or control
// character. ValidateStorageValues refuses those in store values and in the default category.
void writeSetting(std::string& out, int tabs, std::string_view key, std::string_view value) {
  out.append(static_cast<size_t>(tabs), '\t');
  out.append(key).append(" = \"").append(value).append("\";\n");
}

// Recurses inside the parent's braces, so nesting is carried by the braces alone: a subcategory is
// indented exactly like its parent. The name is written without quotes, which is why category
// names face the stricter plainWord check. A category that exists only as a parent has no stores
// and gets no store list.
void writeCategory(std::string& out, const KESSACategory& cat) {
  out.append("\t\t").append(cat.Name).append(" = {");
  if (!cat.Stores.empty()) {
    out.append("*stores* = (");
    for (size_t i = 0; i < cat.Stores.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append("\"").append(cat.Stores[i]).append("\"");
    }
    out.append(");");
  }
  out.append("\n");
  for (const auto& [name, sub] : cat.SubCategories) writeCategory(out, sub);
  out.append("\t\t};\n");
}

}  // namespace

StorageOS StorageOS::Default() {
  StorageOS os;
  os.rename = [](const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  os.notify = nullptr;  // filled in relocate.cpp's default notifier
  return os;
}

// The config path is built from the member kessaDir_, as the parameter has already been moved
// from. This relies on kessaDir_ being declared before kessaConfig_ in the class.
QuellarManager::QuellarManager(std::string kessaDir, std::vector<StoreConfig> stores, std::string defaultCategory,
                               log::Logger logger, StorageOS os)
    : kessaDir_(std::move(kessaDir)),
      kessaConfig_(path_join(kessaDir_, kConfigFileName)),
      stores_(std::move(stores)),
      defaultCategory_(std::move(defaultCategory)),
      logger_(std::move(logger)),
      os_(std::move(os)) {}

std::unique_ptr<Manager> NewStorageManager(std::string kessaDir, std::vector<StoreConfig> stores,
                                           std::string defaultCategory, log::Logger logger) {
  return std::make_unique<QuellarManager>(std::move(kessaDir), std::move(stores), std::move(defaultCategory),
                                          std::move(logger));
}

// Does not look at the disk: with stores configured it names the config file whether or not it
// exists, so EnsureStorage has to succeed before the engine uses these arguments.
std::vector<std::string> QuellarManager::GetBrumelStorageArgs() {
  if (stores_.empty()) return {"-s", "kessa4"};
  return {"-s", fmt::format("kessa4,{}", kessaConfig_)};
}

// Stops at the first bad value and names it by store index and key. The sizes are checked only for
// characters that would break the file; whether they parse is found out later in calculateSizes.
Status ValidateStorageValues(const std::vector<StoreConfig>& stores, const std::string& defaultCategory) {
  auto bad = [](size_t i, std::string_view key, std::string_view value) {
    return fail(errorf("brumel.storage.stores[{}].{} {} must not hold quotes, backslashes or control characters", i,
                       key, quote(value)));
  };
  for (size_t i = 0; i < stores.size(); ++i) {
    const StoreConfig& s = stores[i];
    if (breaksQuotedValue(s.Name)) return bad(i, "name", s.Name);
    if (breaksQuotedValue(s.Path)) return bad(i, "path", s.Path);
    if (breaksQuotedValue(s.Size)) return bad(i, "size", s.Size);
    if (breaksQuotedValue(s.BookSize)) return bad(i, "book_size", s.BookSize);
    if (breaksQuotedValue(s.BookPath)) return bad(i, "book_path", s.BookPath);
    if (!s.Category.empty()) {
      for (const auto& part : split(s.Category, ".")) {
        if (!plainWord(part)) {
          return fail(errorf(
              "brumel.storage.stores[{}].category {}: every dot-separated name must consist of letters, digits, "
              "\"_\" and \"-\"",
              i, quote(s.Category)));
        }
      }
    }
  }
  if (breaksQuotedValue(defaultCategory)) {
    return fail(errorf("brumel.storage.default_category {} must not hold quotes, backslashes or control characters",
                       quote(defaultCategory)));
  }
  return ok();
}

// Reads sizes with an optional binary unit in either case and optional trailing "b"s. " 2 kB " is
// trimmed, loses the "B", takes 1024 from the "k" and gives 2048. An unknown unit stays in the
// number and fails there, so "8E" is an invalid format. Whole numbers use integer arithmetic and
// stay exact; only text with a dot goes through double.
Result<int64_t> parseSizeString(const std::string& given) {
  std::string_view s = trim(given);
  if (s.empty()) return fail(Error("empty size string"));
  while (!s.empty() && (s.back() == 'b' || s.back() == 'B')) s.remove_suffix(1);
  s = trim(s);
  int64_t mult = 1;
  if (!s.empty()) {
    switch (std::tolower(static_cast<unsigned char>(s.back()))) {
      case 'k': mult = int64_t{1} << 10; break;
      case 'm': mult = int64_t{1} << 20; break;
      case 'g': mult = int64_t{1} << 30; break;
      case 't': mult = int64_t{1} << 40; break;
      default: break;
    }
    if (mult != 1) s = trim(s.substr(0, s.size() - 1));
  }
  std::string rest(s);
  if (rest.find('.') == std::string::npos) {
    // Reached by a unit without a number, such as "G" or "b".
    if (rest.empty()) return fail(errorf("invalid size format: {}", given));
    size_t pos = 0;
    if (rest[0] == '+' || rest[0] == '-') pos = 1;
    if (pos == rest.size()) return fail(errorf("invalid size format: {}", given));
    for (size_t i = pos; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return fail(errorf("invalid size format: {}", given));
    }
    // strtoll reports overflow only through errno and does not clear it on success, so a stale
    // value has to be reset first.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(rest.c_str(), &end, 10);
    if (errno == ERANGE) return fail(errorf("invalid size format: {}", given));
    // Dividing the limit avoids overflowing in the test itself. For "8388608T" the limit is
    // 8388607, so the value is refused.
    if (v > kMaxInt64 / mult) return fail(errorf("size is too large: {}", given));
    return static_cast<int64_t>(v) * mult;
  }
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(rest.c_str(), &end);
  // strtod would also take hexadecimal numbers, "inf" and "nan"; these letters occur in them but
  // not in a plain decimal number.
  bool hexOrWord = rest.find_first_of("xXpPnN") != std::string::npos;
  if (rest.empty() || end != rest.c_str() + rest.size() || errno == ERANGE || hexOrWord || std::isnan(f) || f < 0) {
    return fail(errorf("invalid size format: {}", given));
  }
  double product = f * static_cast<double>(mult);
  // The bound is 2^63, which a double holds exactly while the largest int64_t does not fit one.
  // Converting a product at or above it to int64_t would be undefined.
  if (product >= 9223372036854775808.0) return fail(errorf("size is too large: {}", given));
  return static_cast<int64_t>(product);
}

// Rounds down to a whole unit, so a formatted size never exceeds the bytes given. T is used only
// for exact multiples, which keeps the loss on large sizes below 1G: 3.5T becomes "3584G", not
// "3T".
std::string formatSizeString(int64_t b) {
  constexpr int64_t K = 1024, M = K * 1024, G = M * 1024, T = G * 1024;
  if (b >= T && b % T == 0) return fmt::format("{}T", b / T);
  if (b >= G) return fmt::format("{}G", b / G);
  if (b >= M) return fmt::format("{}M", b / M);
  if (b < K) return fmt::format("{}", b);
  return fmt::format("{}K", b / K);
}

// Finds what is left for the store once overhead, and the book if it shares the volume, are taken
// off the total. For 100G with the default book that is 100G - 5G - 3G = 92G, or 97G with a
// separate book. The book text is returned as given, and it is parsed even when separate, so a
// malformed book size fails in both cases.
Result<Sizes> calculateSizes(const std::string& totalText, const std::string& bookGiven, bool separate) {
  std::string bookText = bookGiven.empty() ? kDefaultBookSize : bookGiven;
  HB_ASSIGN_OR_RETURN(int64_t total, parseSizeString(totalText));
  HB_ASSIGN_OR_RETURN(int64_t book, parseSizeString(bookText));
  // Dividing before multiplying cannot overflow. The floor of 1G applies up to a total of about
  // 33G: 3% of 10G would be only 0.3G.
  int64_t overhead = std::max(kFilesystemOverheadFloor, (total / 100) * 3);
  int64_t needed = overhead;
  if (!separate) {
    if (book > kMaxInt64 - overhead) {
      return fail(errorf("book size {} is too large to fit in a store with its filesystem overhead", bookText));
    }
    needed = book + overhead;
  }
  // Equality is refused too, since it would leave a store of zero bytes.
  if (total > needed) return Sizes{formatSizeString(total - needed), bookText};
  if (separate) {
    return fail(errorf("total size {} must be larger than the {} filesystem overhead", totalText,
                       formatSizeString(overhead)));
  }
  return fail(errorf("total size {} must be larger than {} (book size {} + {} filesystem overhead)", totalText,
                     formatSizeString(needed), bookText, formatSizeString(overhead)));
}

// Climbs to the nearest existing ancestor, so a directory that is yet to be created is judged by
// the volume it would be created on. The climb ends at "/" or ".", whose cleaned parent is the
// path itself.
std::optional<dev_t> volumeOf(const std::string& path) {
  std::string p = cleanPath(path);
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    std::string parent = cleanPath(std::filesystem::path(p).parent_path().string());
    if (parent == p || parent.empty()) return std::nullopt;
    p = parent;
  }
}

bool sameVolume(const std::string& a, const std::string& b) {
  auto da = volumeOf(a);
  auto db = volumeOf(b);
  // When a volume cannot be determined the book is taken to share it, which gives the smaller
  // store size.
  if (!da || !db) return true;
  return *da == *db;
}

// Runs before anything is written, so a missing book directory leaves the config file as it was.
Status QuellarManager::checkBookPaths() const {
  for (const auto& s : stores_) {
    if (s.BookPath.empty()) continue;
    struct stat st;
    if (::stat(s.BookPath.c_str(), &st) != 0) {
      return fail(wrapf(os_error("stat", s.BookPath, errno), "book_path of store {}", quote(s.Name)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(errorf("book_path {} of store {} is not a directory", s.BookPath, quote(s.Name)));
    }
  }
  return ok();
}

// Derives everything from the configuration plus a look at the volumes. Store "a" at "/data/a"
// becomes "a_book" and "a_store", and the category "ssd.nvme" puts the store under nvme inside
// ssd, creating levels on first use.
Result<KESSAInfo> QuellarManager::KESSAInfoFromConfig() const {
  KESSAInfo info;
  info.StateLogPath = kessaDir_;
  info.DefaultCategory = defaultCategory_;
  for (const auto& s : stores_) {
    std::string bookDir = s.BookPath.empty() ? s.Path : s.BookPath;
    bool separate = !s.BookPath.empty() && !sameVolume(s.BookPath, s.Path);
    auto sizes = calculateSizes(s.Size, s.BookSize, separate);
    if (!sizes) return fail(wrapf(sizes.error(), "failed to calculate sizes for store {}", s.Path));
    KESSABookInfo book;
    book.ID = s.Name + "_book";
    book.Path = cleanJoin(bookDir, book.ID);
    book.Size = sizes->book;
    book.Store.ID = s.Name + "_store";
    book.Store.Path = cleanJoin(s.Path, book.Store.ID);
    book.Store.Size = sizes->store;
    if (!s.Category.empty()) {
      KESSACategory* cat = &info.RootCategory;
      for (const auto& part : split(s.Category, ".")) {
        auto it = cat->SubCategories.find(part);
        if (it == cat->SubCategories.end()) it = cat->SubCategories.emplace(part, KESSACategory{part, {}, {}}).first;
        // The pointer stays valid because a std::map does not move its elements on insertion.
        cat = &it->second;
      }
      cat->Stores.push_back(book.Store.ID);
    }
    // The book is moved from here, so its store id must have been copied into the category before.
    info.Books.push_back(std::move(book));
  }
  return info;
}

// Equal input must give equal bytes, because EnsureStorage compares this text with the file. Any
// change to the layout, even to blank lines, makes existing installations apply and resize at
// their next start.
Result<std::string> QuellarManager::GenerateConfig(const KESSAInfo& info) const {
  if (info.Books.empty()) return std::string();
  std::string out;
  out.append("env: {\n");
  writeSetting(out, 1, "storage_statelog_path", info.StateLogPath);
  if (!info.DefaultCategory.empty()) writeSetting(out, 1, "default_category", info.DefaultCategory);
  out.append("\n");
  if (!info.RootCategory.SubCategories.empty()) {
    out.append("\tcategories = {\n");
    for (const auto& [name, cat] : info.RootCategory.SubCategories) writeCategory(out, cat);
    out.append("\t};\n\n");
  } else {
    out.append("\t\n\n");
  }
  out.append("\tbooks = ({\n");
  for (size_t i = 0; i < info.Books.size(); ++i) {
    const auto& b = info.Books[i];
    writeSetting(out, 2, "id", b.ID);
    writeSetting(out, 2, "filename", b.Path);
    writeSetting(out, 2, "size", b.Size);
    out.append("\n\t\tstores = ({\n");
    writeSetting(out, 3, "id", b.Store.ID);
    writeSetting(out, 3, "filename", b.Store.Path);
    writeSetting(out, 3, "size", b.Store.Size);
    out.append("\t\t});\n");
    out.append(i + 1 < info.Books.size() ? "\t}, {\n" : "\t}\n");
  }
  out.append("\t);\n};\n");
  return out;
}

Result<std::string> QuellarManager::ReadExistingConfig() const {
  // A copy of the last applied text means an earlier apply did not finish:
  // that copy, not the unapplied file, is what the storage was set up from.
  for (const std::string& p : {appliedCopyPath(), kessaConfig_}) {
    auto text = read_file(p);
    if (text) return text;
    if (!path_exists(p)) continue;
    // An existing file that cannot be read is an error; taking it as absent would make the run
    // look like a first start.
    return fail(wrapf(text.error(), "failed to read existing KESSA config file {}", quote(p)));
  }
  return std::string();
}

// The file has to be in place before the tool runs, as both commands read it by path. The check
// comes first so that a rejected text never reaches configure. On failure the new text stays in
// the file, and EnsureStorage puts the old one back.
Status QuellarManager::ConfigureKESSA(const std::string& text) {
  if (auto st = write_file_atomic(kessaConfig_, text, 0644); !st) {
    return fail(wrap(st.error(), "failed to write KESSA config file"));
  }
  std::string out;
  if (auto st = runTool({"-c", kessaConfig_, "check-config"}, out); !st) {
    return fail(Error(fmt::format("KESSA config validation failed: {}, output: {}", st.error(), out), st.error()));
  }
  out.clear();
  if (auto st = runTool({"-c", kessaConfig_, "configure"}, out); !st) {
    return fail(Error(fmt::format("mkfs.kessa4 configure failed: {}, output: {}", st.error(), out), st.error()));
  }
  return ok();
}

Status QuellarManager::ResizeKESSA() {
  std::string out;
  if (auto st = runTool({"-c", kessaConfig_, "resize"}, out); !st) {
    return fail(Error(fmt::format("mkfs.kessa4 resize failed: {}, output: {}", st.error(), out), st.error()));
  }
  return ok();
}

// The config file is put right before the copy is removed. In the reverse order, a stop in between
// would leave the unapplied text alone on disk, and the next start would take it as applied.
Status QuellarManager::restoreAfterFailure(const std::string& previous, bool hadFile) {
  if (hadFile) {
    HB_TRY(write_file_atomic(kessaConfig_, previous, 0644));
  } else if (::unlink(kessaConfig_.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error("remove", kessaConfig_, errno));
  }
  if (::unlink(appliedCopyPath().c_str()) != 0 && errno != ENOENT) {
    return fail(os_error("remove", appliedCopyPath(), errno));
  }
  return ok();
}

Status QuellarManager::EnsureStorage() {
  if (stores_.empty()) return ok();
  HB_TRY(ValidateStorageValues(stores_, defaultCategory_));
  HB_TRY(checkBookPaths());
  HB_ASSIGN_OR_RETURN(KESSAInfo info, KESSAInfoFromConfig());
  for (const auto& b : info.Books) {
    logger_.debug("KESSA4 book", {{"id", b.ID}, {"size", b.Size}, {"path", b.Path}});
    logger_.debug("KESSA4 store", {{"id", b.Store.ID}, {"size", b.Store.Size}, {"path", b.Store.Path}});
  }
  HB_ASSIGN_OR_RETURN(std::string text, GenerateConfig(info));
  HB_ASSIGN_OR_RETURN(std::string current, ReadExistingConfig());
  // Must be read before this run writes its own copy, otherwise each apply would look interrupted.
  bool interrupted = path_exists(appliedCopyPath());
  std::string action;
  // After an interrupted apply the tool runs again even when the texts match.
  if (text == current && !interrupted) {
    action = "unchanged";
  } else {
    // Needs the previous text to know where the books were. If it fails, neither the config file
    // nor the copy has been written by this run.
    HB_TRY(relocateBooks(current, info));
    // Until every tool run succeeded, keep what the storage was last set up
    // from beside the new file: a failed or interrupted apply then never
    // looks applied at the next start.
    if (!interrupted) {
      if (auto st = write_file_atomic(appliedCopyPath(), current, 0644); !st) {
        return fail(wrap(st.error(), "failed to write KESSA config file"));
      }
    }
    Status st = ConfigureKESSA(text);
    // An empty previous text means a first set-up, where configure is enough and there is nothing
    // to resize.
    if (st && !current.empty()) st = ResizeKESSA();
    if (!st) {
      if (auto rs = restoreAfterFailure(current, !current.empty()); !rs) {
        logger_.error("could not restore the previous KESSA config file", {{"path", kessaConfig_}, {"error", rs.error()}});
      }
      return st;
    }
    // Removing the copy marks the apply as complete, so it comes last. A failure here is only
    // logged: the storage is already set up, and a leftover copy makes the next start apply again.
    if (::unlink(appliedCopyPath().c_str()) != 0 && errno != ENOENT) {
      logger_.warn("could not remove the copy of the previous KESSA config file",
                   {{"path", appliedCopyPath()}, {"error", os_error("remove", appliedCopyPath(), errno)}});
    }
    action = current.empty() ? "created" : "updated";
  }
  logger_.info("KESSA4 persistent cache is ready", {{"action", action}});
  return ok();
}

}  // namespace harbell::storage
