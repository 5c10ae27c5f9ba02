/*
 * Checks the names and sub paths of ruleset sources, picks the ruleset files out of a directory
 * tree, hashes their content and reads duration settings. SelectDir cleans each sub path and lets
 * select_under walk it, with Selects deciding file by file; the results meet in one sorted set.
 * SelectDir does not itself refuse a sub path that leaves the root, so CheckSubPath has to run on
 * it first.
 */
#include "sentrel/rulesetsource/rulesetsource.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace harbell::sentrel::rulesetsource {

namespace fs = std::filesystem;

// Keeps a stack of elements that ".." pops, so "a/./b//../c" becomes "a/c".
std::string CleanPath(std::string_view p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> out;
  for (const auto& e : split(p, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        // With nothing left to pop, a relative path keeps its "..", which is how CheckSubPath
        // notices an escape; an absolute path drops it, so "/../x" becomes "/x".
        out.pop_back();
      } else if (!abs) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = (abs ? "/" : "") + join(out, "/");
  return s.empty() ? "." : s;
}

// The character test spells out kNamePattern by hand, so the two must change together.
Status CheckName(std::string_view name) {
  bool match = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
  if (!match) return fail(errorf("name must match {}", quote(kNamePattern)));
  // Both names pass the character test but mean directories in a path.
  if (name == "." || name == "..") return fail(errorf("name must not be {}", quote(name)));
  return ok();
}

Status CheckSubPath(std::string_view raw) {
  if (raw.empty()) return fail(Error("sub_paths entries must not be empty"));
  // The checks judge the cleaned form, so "a/../../b" is refused as "../b", while messages quote
  // the text as given. The cleaned form is never empty, which makes reading c[0] valid.
  std::string c = CleanPath(raw);
  if (c[0] == '/') return fail(errorf("sub path must be relative, got {}", quote(raw)));
  if (c == ".." || starts_with(c, "../")) return fail(errorf("sub path must not escape the root, got {}", quote(raw)));
  // Only the last element's extension counts: "rules.d/base" passes, but "rules.d" is refused.
  if (c != ".") {
    std::string_view last = c;
    if (auto s = last.rfind('/'); s != std::string_view::npos) last = last.substr(s + 1);
    auto dot = last.rfind('.');
    if (dot != std::string_view::npos) {
      std::string_view ext = last.substr(dot);
      if (ext != ".yaml" && ext != ".yml")
        return fail(errorf("sub path must be a directory or end in .yaml or .yml, got {}", quote(raw)));
    }
  }
  if (c.find_first_of("*?[") != std::string::npos)
    return fail(errorf("sub path must name a file or a directory, not a pattern, got {}", quote(raw)));
  return ok();
}

bool IsRulesetFile(std::string_view path) { return ends_with(path, ".yaml") || ends_with(path, ".yml"); }

bool Selects(std::string_view sub, std::string_view path) {
  if (!IsRulesetFile(path)) return false;
  // An exact match comes before the hidden-element test, so a sub path may itself name a hidden
  // file.
  if (path == sub) return true;
  std::string_view rest = path;
  if (sub != ".") {
    // Requiring the slash keeps sub path "team" from selecting "team2/a.yaml".
    if (path.size() <= sub.size() + 1 || path.substr(0, sub.size()) != sub || path[sub.size()] != '/') return false;
    rest = path.substr(sub.size() + 1);
  }
  for (const auto& e : split(rest, "/"))
    if (!e.empty() && e[0] == '.') return false;
  return true;
}

namespace {

// Adds matches to found and returns how many this sub path selected, counting files an earlier sub
// path already added, so overlapping sub paths do not look empty. A missing path returns 0 rather
// than an error.
Result<int> select_under(const fs::path& dir, const std::string& sub, std::set<std::string>& found) {
  fs::path start = sub == "." ? dir : dir / sub;
  std::error_code ec;
  fs::file_status st = fs::status(start, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return 0;
    return fail(errorf("stat {}: {}", start.string(), ec.message()));
  }
  if (fs::is_regular_file(st)) {
    if (!Selects(sub, sub)) return 0;
    found.insert(sub);
    return 1;
  }
  if (!fs::is_directory(st)) return 0;
  int count = 0;
  std::set<std::string> visited;
  std::vector<std::pair<fs::path, std::string>> stack = {{start, sub}};
  while (!stack.empty()) {
    auto [abs, rel] = stack.back();
    stack.pop_back();
    fs::path real = fs::canonical(abs, ec);
    if (ec) return fail(errorf("resolving {}: {}", abs.string(), ec.message()));
    // Status calls follow links, so a link to a parent directory would loop forever; the resolved
    // path stops a second visit. A directory reachable by two names is therefore listed under the
    // first one reached.
    if (!visited.insert(real.string()).second) continue;
    std::vector<std::string> names;
    for (fs::directory_iterator it(abs, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) return fail(errorf("reading {}: {}", abs.string(), ec.message()));
    // Directory order is unspecified; sorting makes the walk repeatable.
    std::sort(names.begin(), names.end());
    std::vector<std::pair<fs::path, std::string>> subdirs;
    for (const auto& n : names) {
      // Hidden directories are skipped here and never entered.
      if (n[0] == '.') continue;
      fs::path child = abs / n;
      std::string crel = rel == "." ? n : rel + "/" + n;
      fs::file_status cs = fs::status(child, ec);
      if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
          ec.clear();
          continue;  // a dangling link
        }
        return fail(errorf("stat {}: {}", child.string(), ec.message()));
      }
      if (fs::is_directory(cs)) {
        subdirs.emplace_back(child, crel);
      } else if (fs::is_regular_file(cs) && Selects(sub, crel)) {
        found.insert(crel);
        ++count;
      }
    }
    // Depth first in name order, as a recursive walk would go.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
  }
  return count;
}

}  // namespace

Result<std::vector<std::string>> SelectDir(const std::string& dir, const std::vector<std::string>& sub_paths) {
  std::set<std::string> found;
  for (const auto& raw : sub_paths) {
    HB_ASSIGN_OR_RETURN(int n, select_under(dir, CleanPath(raw), found));
    if (n == 0) return fail(errorf("no ruleset found at {}", quote(raw)));
  }
  // The set yields the paths sorted and without duplicates.
  return std::vector<std::string>(found.begin(), found.end());
}

Result<std::string> ContentHash(std::istream& in) {
  constexpr size_t kMaxLine = 1 << 20;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string line;
  // Every hashed line gets a newline back, so "a\r\nb" and "a\nb\n" give the same digest. Only
  // "date:" at the very start of a line is skipped; an indented one is hashed.
  auto finish_line = [&]() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!starts_with(line, "date:")) {
      line.push_back('\n');
      EVP_DigestUpdate(ctx, line.data(), line.size());
    }
    line.clear();
  };
  char buf[64 * 1024];
  bool any = false;
  while (in) {
    in.read(buf, sizeof buf);
    // The last read can fail at end of file and still deliver bytes, so the count is used before
    // the stream is tested again. A line may span several reads.
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      any = true;
      if (buf[i] == '\n') {
        finish_line();
        continue;
      }
      line.push_back(buf[i]);
      if (line.size() > kMaxLine) {
        EVP_MD_CTX_free(ctx);
        return fail(Error("bufio.Scanner: token too long"));
      }
    }
  }
  if (in.bad()) {
    EVP_MD_CTX_free(ctx);
    return fail(Error("read error"));
  }
  // Handles a last line without a newline; input ending in one adds no extra empty line.
  if (!line.empty()) finish_line();
  (void)any;
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(d[md[i] >> 4]);
    out.push_back(d[md[i] & 15]);
  }
  return out;
}

Result<Duration> ParseDuration(std::string_view field, std::string_view text, Duration def) {
  // The default is returned as it is, without the check for a positive value.
  if (text.empty()) return def;
  Duration d{};
  if (!parse_duration(text, d)) return fail(errorf("invalid {} {}: time: invalid duration {}", field, quote(text), quote(text)));
  if (d <= Duration::zero()) return fail(errorf("{} must be positive, got {}", field, quote(text)));
  return d;
}

}  // namespace harbell::sentrel::rulesetsource
