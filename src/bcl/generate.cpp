/*
 * Writes the BCL programs for a configuration into a directory tree and returns one group for each
 * program. Generator::run handles the registries first, then the custom programs, and renders the
 * root program last because its data is gathered from the groups before it. Static files are
 * copied or linked, while the others are rendered from templates with the functions that bclFuncs
 * offers; these escape a value or refuse it when it does not fit the literal it goes into. An
 * error ends the run and leaves the files written so far in place.
 */
#include "src/bcl/generate.h"

#include <arpa/inet.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/format.h"
#include "src/bcl/templates.h"
#include "src/config/validation/validate.h"

namespace harbell::bcl {
namespace {

namespace fs = std::filesystem;

// writeBCL compares names with this constant to pick the narrower mode and to share the file with
// the worker's group. The table in writeMainBCL and the rendering in writeFeatureBCLs use it too,
// so the name has to change here and nowhere else.
constexpr std::string_view kClusterInitFile = "cluster_init.bcl";
constexpr std::string_view kWorkerUser = "brumel";

Error sys_error(int e) { return Error(errno_text(e)); }

// Writes all of data to fd, retrying short writes and interruptions.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// The engine's worker reads the cluster tokens through its group; the file
// is owned by root and not readable by others.
Status shareWithWorker(const std::string& path) {
  return share_with_group_of(path, std::string(kWorkerUser), "cluster file");
}

// One generation's renderer: parsed templates are kept for the length of a
// call only.
class Generator {
 public:
  Generator(const config::Config& cfg, const GenerateBCLToFileOptions& opts) : cfg_(cfg), opts_(opts) {}

  Result<std::vector<BCLGroup>> run(const std::string& bclDir);

 private:
  // Parses a template on first use and keeps it, so further registries reuse the parsed form. The
  // returned pointer refers to an element of the map; std::map does not move its elements on
  // insertion, so the pointer stays valid while later templates are added.
  Result<const tmpl::Template*> fetch(const std::string& file) {
    if (auto it = cache_.find(file); it != cache_.end()) return &it->second;
    auto path = template_file("templates/" + file);
    if (!path) return fail(errorf("failed to read template {}: open templates/{}: file does not exist", quote(file), file));
    auto t = tmpl::Template::parse(file, *path, bclFuncs());
    if (!t) return fail(wrapf(t.error(), "failed to parse template {}", quote(file)));
    return &cache_.emplace(file, std::move(*t)).first->second;
  }

  // The template's name is the output name plus ".tpl": "registry.bcl" is rendered from
  // "templates/registry.bcl.tpl".
  Result<std::string> generateBCL(const std::string& name, const tmpl::Value& data) {
    std::string file = name + ".tpl";
    auto t = fetch(file);
    if (!t) return fail(wrap(t.error(), "fetch template"));
    std::string out;
    auto s = (*t)->execute(out, data);
    if (!s) return fail(wrapf(s.error(), "failed to execute template {}", quote(file)));
    return out;
  }

  // The whole text is rendered in memory before writeBCL opens the target with O_TRUNC, so a
  // template that fails does not empty an existing file.
  Status generateAndWriteBCL(const std::string& name, const std::string& dstDir, const tmpl::Value& data) {
    auto text = generateBCL(name, data);
    if (!text) return fail(wrap(text.error(), "generate BCL"));
    auto s = writeBCL(name, dstDir, *text);
    if (!s) return fail(wrap(s.error(), "write BCL"));
    return ok();
  }

  static Status writeBCL(const std::string& name, const std::string& dstDir, std::string_view data) {
    std::string path = path_join(dstDir, name);
    bool cluster = name == kClusterInitFile;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, cluster ? 0640 : 0644);
    if (fd < 0) return fail(wrapf(sys_error(errno), "failed to open file {}", quote(path)));
    Status s = write_all(fd, data);
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Its own error can report a delayed write failure, but it is kept only when there is
    // no earlier error to return.
    if (::close(fd) != 0 && s) s = fail(sys_error(errno));
    if (!s) return fail(wrapf(s.error(), "failed to copy file to {}", quote(path)));
    if (cluster) HB_TRY(shareWithWorker(path));
    return ok();
  }

  // Static files are the same in every registry directory: after the first
  // copy of a generation, further copies are hard links to it (one cheap
  // call instead of creating and filling a file), falling back to a copy
  // where the file system refuses links.
  Status copyBCL(const std::string& name, const std::string& dstDir) {
    auto data = template_file("templates/" + name);
    if (!data) return fail(errorf("templates.Open({}): open templates/{}: file does not exist", name, name));
    std::string path = path_join(dstDir, name);
    // A link fails when the path already exists, for example from an earlier run into the same
    // directory; the copy below then writes the content again. Linked names share one file, so
    // only content that is equal in all directories may go through here.
    if (auto it = first_copy_.find(name); it != first_copy_.end()) {
      if (::link(it->second.c_str(), path.c_str()) == 0) return ok();
    }
    auto s = writeBCL(name, dstDir, *data);
    if (!s) return fail(wrap(s.error(), "write BCL"));
    // emplace keeps an entry that is already there, so after a refused link the later copies still
    // try to link to the first path.
    first_copy_.emplace(name, path);
    return ok();
  }

  static Status copyExtraBCL(const std::string& src, const std::string& dstDir, const std::string& dstName);
  static Status copyBCLTree(const std::string& srcDir, const std::string& dstDir, const std::string& mainName,
                            const std::string& bclDir);

  Result<BCLGroup> registryToBCLGroup(const config::RegistryConfig& registry, const std::string& outputDir);
  Status writeMainBCL(const config::RegistryConfig& registry, const std::string& outputDir, bool clustering,
                      bool tarrow, bool lorrin);
  Status writeFeatureBCLs(const std::string& registryName, const std::string& outputDir, bool clustering,
                          bool tarrow);
  Result<BCLGroup> customBCLToBCLGroup(const config::BCLConfig& custom, const std::string& bclDir);

  // Both are references, so the configuration and the options must outlive the generator.
  const config::Config& cfg_;
  const GenerateBCLToFileOptions& opts_;
  std::map<std::string, tmpl::Template, std::less<>> cache_;
  // Maps the name of a static file to the path of its first copy in this generation, the source
  // for copyBCL's links.
  std::map<std::string, std::string, std::less<>> first_copy_;
};

Status Generator::copyExtraBCL(const std::string& src, const std::string& dstDir, const std::string& dstName) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(wrap(os_error("open", src, errno), "open extra BCL"));
  std::string dst = path_join(dstDir, dstName);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // errno is saved because closing the input may overwrite it before the message is built.
    int e = errno;
    ::close(in);
    return fail(wrap(os_error("open", dst, e), "create extra BCL"));
  }
  Status s = ok();
  char buf[65536];
  while (s) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = fail(os_error("read", src, errno));
      break;
    }
    if (n == 0) break;
    s = write_all(out, std::string_view(buf, static_cast<size_t>(n)));
  }
  if (!s) {
    ::close(out);
    ::close(in);
    return fail(wrapf(s.error(), "copy extra BCL {} to {}", src, dst));
  }
  // A write error may show up only when the output is closed, so this result is checked. The input
  // was only read, and its close result does not matter.
  if (::close(out) != 0) {
    int e = errno;
    ::close(in);
    return fail(wrapf(os_error("close", dst, e), "close extra BCL {}", dst));
  }
  ::close(in);
  return ok();
}

// Copies the files ending in ".bcl" below srcDir, and the top-level file mainName whatever its
// extension, keeping their relative paths: "lib/a.bcl" goes to dstDir/lib/a.bcl. Include
// directories pass an empty mainName, which leaves the extension as the sole test.
Status Generator::copyBCLTree(const std::string& srcDir, const std::string& dstDir, const std::string& mainName,
                              const std::string& bclDir) {
  std::error_code ec;
  // Both paths are resolved first because the comparison below works on the text of the paths
  // alone: a symbolic link or ".." could otherwise hide that one holds the other. Both directories
  // must therefore exist by now.
  fs::path src = fs::canonical(srcDir, ec);
  if (ec) return fail(errorf("resolve {}: {}", srcDir, ec.message()));
  fs::path gen = fs::canonical(bclDir, ec);
  if (ec) return fail(errorf("resolve {}: {}", bclDir, ec.message()));
  // A tree that holds the generation directory would copy itself.
  fs::path rel = gen.lexically_relative(src);
  // With src /etc/my, a generation directory /etc/my/gen gives "gen" and /etc/my itself gives ".",
  // so both are refused. /var/gen gives "../../var/gen", which starts with ".." and passes.
  if (!rel.empty() && *rel.begin() != "..") {
    return fail(errorf("{} holds the generated BCL in {}, keep your BCL files in a directory of their own", srcDir,
                       bclDir));
  }
  // Directories that may not be read are passed over without an error.
  fs::recursive_directory_iterator it(src, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail(errorf("walk {}: {}", src.string(), ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(errorf("walk {}: {}", src.string(), ec.message()));
    const fs::directory_entry& entry = *it;
    std::error_code tec;
    // The iterator descends into real directories by itself. Target directories are made further
    // down, when a file needs one, so a subdirectory without BCL files is not created. A symbolic
    // link to a file goes on and is copied as a regular file with the content it points to.
    if (entry.is_directory(tec) && !entry.is_symlink(tec)) continue;
    fs::path relative = entry.path().lexically_relative(src);
    if (relative.empty()) return fail(errorf("relative path of {}: not below {}", entry.path().string(), src.string()));
    // The whole relative path is compared, so a file of the same name in a subdirectory does not
    // count as the main file.
    bool is_main = !mainName.empty() && relative == fs::path(mainName);
    if (entry.path().extension() != ".bcl" && !is_main) continue;
    if (entry.is_directory(tec)) continue;  // a symbolic link to a directory is not followed
    fs::path target = fs::path(dstDir) / relative;
    std::string target_dir = target.parent_path().string();
    auto made = make_dirs(target_dir, 0755);
    if (!made) return fail(wrapf(made.error(), "create directory {}", target_dir));
    HB_TRY(copyExtraBCL(entry.path().string(), target_dir, target.filename().string()));
  }
  return ok();
}

// Copies the enabled static files and renders main.bcl from the list of all items. The files
// marked as not static are merely listed here; registryToBCLGroup and writeFeatureBCLs render them
// afterwards.
Status Generator::writeMainBCL(const config::RegistryConfig& registry, const std::string& outputDir, bool clustering,
                               bool tarrow, bool lorrin) {
  // The two flags of a row are IsStatic and Enable. Rows such as cluster.bcl and no_cluster.bcl
  // carry opposite conditions, so exactly one of the two is enabled. Without clustering,
  // no_cluster.bcl is copied while cluster.bcl and the cluster init file are listed as disabled
  // and not written. Disabled rows still reach the template, which gets their Enable value with
  // them.
  const std::vector<BCLItem> table = {
      {"otel.bcl", true, true},
      {"cluster.bcl", true, clustering},
      {std::string(kClusterInitFile), false, clustering},
      {"no_cluster.bcl", true, !clustering},
      {"lorrin.bcl", true, lorrin},
      {"no_lorrin.bcl", true, !lorrin},
      {"classify.bcl", true, true},
      {"artifacts.bcl", true, true},
      {"remotes.bcl", false, true},
      {"registry.bcl", false, true},
      {"redirects.bcl", true, true},
      {"pipeline.bcl", true, true},
      {"firewall.bcl", false, true},
      {"tarrow.bcl", false, tarrow},
      {"no_tarrow.bcl", true, !tarrow},
  };
  for (const auto& item : table) {
    if (!item.IsStatic || !item.Enable) continue;
    auto s = copyBCL(item.Name, outputDir);
    if (!s) return fail(wrap(s.error(), "copy BCL"));
  }
  std::vector<BCLItem> items;
  // Extra files are renamed by position, so a/x.bcl and b/x.bcl become extra_0.bcl and extra_1.bcl
  // and cannot overwrite each other. They stand before the table's rows in the list given to
  // main.bcl.
  for (size_t i = 0; i < registry.ExtraBCL.size(); ++i) {
    std::string name = fmt::format("extra_{}.bcl", i);
    HB_TRY(copyExtraBCL(registry.ExtraBCL[i], outputDir, name));
    items.push_back({name, true, true});
  }
  items.insert(items.end(), table.begin(), table.end());
  return generateAndWriteBCL("main.bcl", outputDir, tmpl::to_value(items));
}

// Renders the files whose rows in writeMainBCL's table are enabled by the same flags. Both methods
// must get equal values for clustering and tarrow, or main.bcl would list a file as enabled that
// was not written. The firewall file is rendered in every case, as its row is always enabled.
Status Generator::writeFeatureBCLs(const std::string& registryName, const std::string& outputDir, bool clustering,
                                   bool tarrow) {
  HB_TRY(generateAndWriteBCL("firewall.bcl", outputDir, tmpl::reflect(newFirewallInfo(cfg_.Firewall))));
  if (tarrow) HB_TRY(generateAndWriteBCL("tarrow.bcl", outputDir, tmpl::reflect(newTarrowInfo(cfg_.Tarrow))));
  if (clustering) {
    // Sharding needs both conditions: two storage replicas without persistent storage still give
    // false.
    bool shard = cfg_.Cluster.StorageReplicas > 0 && cfg_.HasPersistentStorage();
    auto info = newClusterInfo(registryName, cfg_.Cluster, shard, ClusterInfoOptions{opts_.NodesConfigFilePath});
    if (!info) return fail(wrapf(info.error(), "cluster for {}", registryName));
    HB_TRY(generateAndWriteBCL(std::string(kClusterInitFile), outputDir, tmpl::reflect(*info)));
  }
  return ok();
}

// Writes one registry's complete program into outputDir, which must exist already, and describes
// it as a group. The flags for clustering, tarrow and lorrin are worked out once here, so that the
// list in main.bcl and the files written for it agree.
Result<BCLGroup> Generator::registryToBCLGroup(const config::RegistryConfig& original, const std::string& outputDir) {
  auto withToken = withECRToken(original, opts_.ECRTokenFile);
  if (!withToken) return fail(wrapf(withToken.error(), "registry {}", original.Name));
  // This refers to the local result rather than to the entry in the configuration, so filling in
  // BaseURL below does not change cfg_.
  config::RegistryConfig& registry = *withToken;

  bool clustering = registry.EnableCluster && cfg_.Cluster.CanBeClustered();
  bool tarrow = !cfg_.Tarrow.Storage.empty();
  bool lorrin = !opts_.LorrinUnavailable;

  HB_TRY(writeMainBCL(registry, outputDir, clustering, tarrow, lorrin));

  HB_ASSIGN_OR_RETURN(RemoteGroup remotes, newRegistryRemoteGroup(registry, cfg_));
  remotes.HostAddresses = opts_.HostAddresses;
  HB_TRY(generateAndWriteBCL("remotes.bcl", outputDir, tmpl::reflect(remotes)));

  // A registry's own BaseURL wins over the shared one. This has to happen before newRegistryInfo
  // reads the registry.
  if (registry.BaseURL.empty()) registry.BaseURL = cfg_.VirtualRegistry.BaseURL;
  RegistryInfo info =
      newRegistryInfo(registry, cfg_.VirtualRegistry.Redirects, cfg_.VirtualRegistry.PackageReroute.Enabled);
  HB_TRY(generateAndWriteBCL("registry.bcl", outputDir, tmpl::reflect(info)));

  HB_TRY(writeFeatureBCLs(registry.Name, outputDir, clustering, tarrow));

  SplitRoutes routes = splitRoutes(registry.Routes);
  BCLGroup g;
  g.Dir = outputDir;
  g.Main = "main.bcl";
  g.Name = registry.Name;
  g.Label = "label_" + registry.Name;
  g.Routes = std::move(routes.Routes);
  g.HostPackageTypeRoutes = std::move(routes.HostPackageTypeRoutes);
  g.PackageTypes = std::move(routes.PackageTypes);
  g.RemoteHosts = remotes.PackageRerouteHosts;
  g.Default = registry.Default;
  g.Firewall = registry.EnableFirewall;
  return g;
}

// Copies a user's own BCL program into the generation. The directory of the main file goes to
// bclDir/NAME and the include paths go to bclDir/NAME.include/0, /1 and so on, so files with equal
// names in different include paths stay apart.
Result<BCLGroup> Generator::customBCLToBCLGroup(const config::BCLConfig& custom, const std::string& bclDir) {
  struct stat st {};
  if (::stat(custom.Path.c_str(), &st) != 0) return fail(wrap(os_error("stat", custom.Path, errno), "main BCL file"));
  if (S_ISDIR(st.st_mode)) return fail(errorf("path {} is a directory, it must name the main BCL file", custom.Path));
  std::string dir = path_join(bclDir, custom.Name);
  std::string main = path_base(custom.Path);
  auto copied = copyBCLTree(path_dir(custom.Path), dir, main, bclDir);
  if (!copied) return fail(wrapf(copied.error(), "copy BCL files next to {}", custom.Path));
  BCLGroup g;
  for (size_t i = 0; i < custom.IncludePaths.size(); ++i) {
    const std::string& inc = custom.IncludePaths[i];
    struct stat ist {};
    if (::stat(inc.c_str(), &ist) != 0) return fail(wrap(os_error("stat", inc, errno), "include path"));
    if (!S_ISDIR(ist.st_mode)) return fail(errorf("include path {} is not a directory", inc));
    std::string target = path_join(path_join(bclDir, custom.Name + ".include"), std::to_string(i));
    auto c = copyBCLTree(inc, target, "", bclDir);
    if (!c) return fail(wrapf(c.error(), "copy include path {}", inc));
    g.IncludeDirs.push_back(target);
  }
  // The shared directory is added after the copied include paths, which keep their configured
  // order, so it comes last in BCLPath.
  g.IncludeDirs.push_back(std::string(kSharedBCLDir));
  // An empty Host or Path becomes "*": the host "Example.COM" without a path gives "example.com
  // *", and a route with neither gives "* *".
  for (const auto& r : custom.Routes) {
    // The root program matches the Host in lower case; the path keeps its case.
    g.Routes.push_back({(r.Host.empty() ? "*" : to_lower(r.Host)) + " " + (r.Path.empty() ? "*" : r.Path), "glob"});
  }
  g.Dir = dir;
  g.Main = main;
  g.Name = custom.Name;
  g.Label = "label_" + custom.Name;
  g.Default = custom.Default;
  g.Custom = true;
  return g;
}

// Builds all groups in configuration order, registries before custom programs, and appends the
// root group at the end. Each registry directory is made here before the group's files are written
// into it.
Result<std::vector<BCLGroup>> Generator::run(const std::string& bclDir) {
  std::vector<BCLGroup> groups;
  RootBCLData root;
  for (const auto& registry : cfg_.VirtualRegistry.Registries) {
    std::string dir = path_join(bclDir, registry.Name);
    auto made = make_dirs(dir, 0755);
    if (!made) return fail(wrapf(made.error(), "create directory {}", dir));
    auto g = registryToBCLGroup(registry, dir);
    if (!g) return fail(wrapf(g.error(), "create registry {}", registry.Name));
    // The group is read before it is moved into the list on the last line of the loop. One
    // registry with such routes is enough to turn the flag on for the root program.
    root.PackageTypeRouting = root.PackageTypeRouting || !g->PackageTypes.empty();
    root.HostPackageTypeRouting = root.HostPackageTypeRouting || !g->HostPackageTypeRoutes.empty();
    groups.push_back(std::move(*g));
  }
  for (const auto& custom : cfg_.Brumel.BCLs) {
    auto g = customBCLToBCLGroup(custom, bclDir);
    if (!g) return fail(wrapf(g.error(), "create bcl {}", custom.Name));
    root.HasBCLRoutes = root.HasBCLRoutes || !g->Routes.empty();
    groups.push_back(std::move(*g));
  }
  // Registries and custom programs are counted together, so one default of each kind is already an
  // error. Having no default at all is accepted.
  int defaults = 0;
  for (const auto& g : groups) {
    if (g.Default && ++defaults > 1) return fail(Error("multiple default BCL Groups defined"));
  }
  // This copy is taken before the root's own group is appended, so the root program does not list
  // itself. The groups are copied rather than moved because they are also the return value.
  root.BCLGroups = groups;
  root.PackageRerouteEnabled = cfg_.VirtualRegistry.PackageReroute.Enabled;
  root.Classify = root.HostPackageTypeRouting || root.PackageTypeRouting;
  root.NotReadyFile = opts_.NotReadyFilePath;
  // Classify can only be set by a registry's routes, and each registry directory has received
  // classify.bcl by then, so copyBCL normally makes just another link here.
  if (root.Classify) {
    auto s = copyBCL("classify.bcl", bclDir);
    if (!s) return fail(wrap(s.error(), "copy BCL"));
  }
  // Without ACME domains the port keeps its initial value, even if one is configured.
  if (!cfg_.ACME.Domains.empty()) root.ACMEPort = cfg_.ACME.Port;
  for (const auto& entry : cfg_.VirtualRegistry.Purge.Allow) {
    auto prefix = canonicalPurgeSource(entry);
    if (!prefix) return fail(wrap(prefix.error(), "purge allow"));
    root.PurgeAllow.push_back(std::move(*prefix));
  }
  // The address is added unless the list already holds it. Comparing strings is enough because
  // both sides come from canonicalPurgeSource; an entry pushed in its configured spelling could be
  // missed.
  if (auto own = webhookSource(cfg_); !own.empty() &&
      std::find(root.PurgeAllow.begin(), root.PurgeAllow.end(), own) == root.PurgeAllow.end()) {
    root.PurgeAllow.push_back(std::move(own));
  }
  for (size_t i = 0; i < cfg_.VirtualRegistry.ExtraRootBCL.size(); ++i) {
    std::string name = fmt::format("extra_root_{}.bcl", i);
    HB_TRY(copyExtraBCL(cfg_.VirtualRegistry.ExtraRootBCL[i], bclDir, name));
    root.ExtraIncludes.push_back(std::move(name));
  }
  // Rendering waits until here because the groups, the purge list and the extra includes must all
  // be complete.
  HB_TRY(generateAndWriteBCL("root.bcl", bclDir, tmpl::reflect(root)));
  BCLGroup r;
  r.Dir = bclDir;
  r.Main = "root.bcl";
  r.Name = "root";
  r.Root = true;
  groups.push_back(std::move(r));
  return groups;
}

// BCL string literals: "..." holds no double quote and no line break,
// """...""" holds anything but three double quotes in a row. Control
// characters other than tab fit neither safely.
Result<tmpl::Value> bclstring(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("bclstring takes one string"));
  }
  const std::string& s = args[0].as_string();
  // Bytes are read as unsigned so that those of UTF-8 text, 0x80 and above, do not count as
  // negative and fall under the control character test.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return fail(errorf("{} holds a control character and cannot be written as a BCL string", quote(s)));
    }
  }
  if (s.find('"') == std::string::npos) return tmpl::Value("\"" + s + "\"");
  // The text say "hi" now takes the long form. With a quote at its very end it is refused, because
  // that quote would run into the three closing ones. An empty string has returned above, so
  // back() has a character to read.
  if (s.find("\"\"\"") != std::string::npos || s.back() == '"') {
    return fail(errorf("{} cannot be written as a BCL string", quote(s)));
  }
  return tmpl::Value("\"\"\"" + s + "\"\"\"");
}

// Makes a text match literally inside a pattern: a.b becomes a\.b. Letters and digits must not get
// a backslash, since \d or \1 mean something else in PCRE, while a backslash before punctuation
// just stands for that character. Double quotes are left as they are, so the result still needs
// quoting as a BCL string.
Result<tmpl::Value> regexquote(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("regexquote takes one string"));
  }
  std::string out;
  for (char c : args[0].as_string()) {
    if (std::strchr("\\.+*?()|[]{}^$#&-~", c) != nullptr) out.push_back('\\');
    out.push_back(c);
  }
  return tmpl::Value(std::move(out));
}

// A quoted operand of a rule set line: "\"" and "\\" escaped. A line break
// would start another rule and "\"}" would end the long string the rule set
// is written in, so values holding either are refused.
Result<tmpl::Value> rulestring(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("rulestring takes one string"));
  }
  const std::string& s = args[0].as_string();
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return fail(errorf("{} holds a control character and cannot be written into a rule set", quote(s)));
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  // Testing the raw value is enough: escaping puts a backslash before the quote but leaves the
  // quote and the brace side by side, so the forbidden pair appears in the output exactly when it
  // is in the input.
  if (s.find("\"}") != std::string::npos) return fail(errorf("{} cannot be written into a rule set", quote(s)));
  out.push_back('"');
  return tmpl::Value(std::move(out));
}

// A name that stands in the program as an identifier (a label, an object
// name part): letters, digits, "_" and "-", beginning with a letter or "_".
Result<tmpl::Value> lower(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("lower takes one string"));
  }
  return tmpl::Value(to_lower(args[0].as_string()));
}

// Returns the name unchanged or fails; nothing is replaced, so two different names cannot end up
// as the same one. "my-reg_1" passes, while "1reg", "-a" and the empty string are refused. The
// letter ranges are spelled out so that neither the locale nor non-ASCII letters play a part.
Result<tmpl::Value> bclident(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("bclident takes one string"));
  }
  const std::string& s = args[0].as_string();
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  bool ok = !s.empty() && letter(s[0]);
  for (char c : s) ok = ok && (letter(c) || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return fail(errorf("{} cannot be written as a BCL name", quote(s)));
  return tmpl::Value(s);
}

// An acl entry from a canonical prefix ("10.0.0.0/8" -> "10.0.0.0"/8).
Result<tmpl::Value> aclentry(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("aclentry takes one string"));
  }
  const std::string& s = args[0].as_string();
  size_t slash = s.find('/');
  std::string addr = s.substr(0, slash);
  std::string bits = slash == std::string::npos ? "" : s.substr(slash + 1);
  // Without a slash the address is written alone, and "fd00::/8" becomes "fd00::"/8. A slash with
  // nothing after it is refused. The test covers the characters and the length of the mask, not
  // whether the address is well formed, so the value should come from canonicalPurgeSource.
  bool ok = !addr.empty() && addr.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos &&
            bits.size() <= 3 && bits.find_first_not_of("0123456789") == std::string::npos &&
            (slash == std::string::npos || !bits.empty());
  if (!ok) return fail(errorf("{} is not an address prefix", quote(s)));
  return tmpl::Value(bits.empty() ? "\"" + addr + "\"" : "\"" + addr + "\"/" + bits);
}

// A bare number literal: the template engine prints large and small floats
// with an exponent ("1e+06"), which no BCL number can hold.
Result<tmpl::Value> bclnum(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1) return fail(Error("bclnum takes one number"));
  const tmpl::Value& v = args[0];
  if (v.kind() == tmpl::Value::Kind::kInt) return tmpl::Value(std::to_string(v.as_int()));
  if (v.kind() != tmpl::Value::Kind::kFloat) return fail(Error("bclnum takes one number"));
  double d = v.as_float();
  // Infinity and NaN have no digits to write.
  if (!std::isfinite(d)) return fail(errorf("{} cannot be written as a BCL number", d));
  char buf[512];
  // Without a precision, to_chars writes the shortest digits that read back as the same value: 1e6
  // gives 1000000 and 0.5 gives 0.5. In fixed form the largest double takes 309 digits and tiny
  // ones need over 300 zeros after the point, hence the large buffer.
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (res.ec != std::errc()) return fail(errorf("{} cannot be written as a BCL number", d));
  std::string out(buf, res.ptr);
  // Negative zero is printed as "-0", so its sign is dropped here.
  if (out == "-0") out = "0";
  return tmpl::Value(std::move(out));
}

// One side of a "key = value" line of the nodes file: a line break would
// start another record and "=" or a comment mark would change how the line
// reads.
Result<tmpl::Value> nodefield(const std::vector<tmpl::Value>& args) {
  if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
    return fail(Error("nodefield takes one string"));
  }
  const std::string& s = args[0].as_string();
  // A comment mark is refused only in first place, so "a#1" passes while "#a" and "a=b" fail. Tabs
  // are refused by the loop below, unlike in bclstring.
  bool ok = !s.empty() && s.front() != ' ' && s.back() != ' ' && s.front() != '#' && s.front() != ';' &&
            s.find('=') == std::string::npos;
  for (unsigned char c : s) ok = ok && c >= 0x20 && c != 0x7f;
  if (!ok) return fail(errorf("{} cannot be written into a nodes file line", quote(s)));
  return tmpl::Value(s);
}

}  // namespace

// Joins the group's own directory and its include directories with colons, the own directory
// first.
std::string BCLGroup::BCLPath() const {
  std::vector<std::string> parts{Dir};
  parts.insert(parts.end(), IncludeDirs.begin(), IncludeDirs.end());
  return join(parts, ":");
}

// The functions that program templates may call, under the names used there. nodefield is absent
// because it belongs to the nodes file, whose templates are parsed by FetchTemplate.
tmpl::FuncMap bclFuncs() {
  tmpl::FuncMap f;
  f["bclstring"] = bclstring;
  f["regexquote"] = regexquote;
  f["rulestring"] = rulestring;
  f["bclident"] = bclident;
  f["lower"] = lower;
  f["aclentry"] = aclentry;
  f["bclnum"] = bclnum;
  return f;
}

// Sorts routes by which parts they set. Ecosystems npm and pypi with a glob give two host and type
// pairs sharing that glob; without a glob they are added to PackageTypes. A glob alone becomes a
// glob route, and a route with neither becomes an empty exact route. An Ecosystems list that is
// present but empty adds nothing.
SplitRoutes splitRoutes(const std::vector<config::RouteConfig>& routes) {
  SplitRoutes out;
  for (const auto& r : routes) {
    if (r.Ecosystems && !r.Glob.empty()) {
      for (const auto& e : *r.Ecosystems) out.HostPackageTypeRoutes.push_back({e, r.Glob});
    } else if (r.Ecosystems) {
      out.PackageTypes.insert(out.PackageTypes.end(), r.Ecosystems->begin(), r.Ecosystems->end());
    } else if (!r.Glob.empty()) {
      out.Routes.push_back({r.Glob, "glob"});
    } else {
      out.Routes.push_back({"", "exact"});
    }
  }
  return out;
}

// Gives the extra address that run must allow to purge, in canonical form, or "" when none is
// needed.
std::string webhookSource(const config::Config& cfg) {
  // The embedded firewall's reload webhook purges through the first HTTP
  // listener. A listener bound to one address other than loopback is
  // reached from that same address, which must then be allowed to purge;
  // nobody else can send from it.
  bool embedded = !cfg.Firewall.IsRemote() &&
                  std::any_of(cfg.VirtualRegistry.Registries.begin(), cfg.VirtualRegistry.Registries.end(),
                              [](const config::RegistryConfig& r) { return r.EnableFirewall; });
  if (!embedded || cfg.Brumel.HTTP.empty()) return "";
  std::string host = cfg.Brumel.HTTP.front().Address;
  // inet_pton takes IPv6 addresses without brackets, so "[::1]" is cut to "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if (a == 0 || (a >> 24) == 127) return "";
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return "";
  } else {
    // Host names and an empty address end up here; nothing is looked up.
    return "";
  }
  auto prefix = canonicalPurgeSource(host);
  return prefix ? *prefix : "";
}

// Brings a purge source into one fixed spelling, so that run can find duplicates by comparing
// strings. An entry that does not parse is returned as an error.
Result<std::string> canonicalPurgeSource(std::string_view entry) {
  HB_ASSIGN_OR_RETURN(config::IPPrefix prefix, config::ParsePurgeSource(entry));
  return prefix.String();
}

// The generator lives for this one call, so its templates and first copies start out empty, and
// links point to files written in the same generation.
Result<std::vector<BCLGroup>> GenerateBCLToFile(const config::Config& cfg, const std::string& bclDir,
                                                const GenerateBCLToFileOptions& options) {
  Generator g(cfg, options);
  return g.run(bclDir);
}

// Parses a template afresh on each call and offers it nodefield alone, so a template that needs
// the functions of bclFuncs has to go through the generator instead.
Result<tmpl::Template> FetchTemplate(std::string_view name) {
  auto data = template_file("templates/" + std::string(name));
  if (!data) {
    return fail(errorf("failed to read template {}: open templates/{}: file does not exist", quote(name), name));
  }
  tmpl::FuncMap funcs;
  funcs["nodefield"] = nodefield;
  auto t = tmpl::Template::parse(std::string(name), *data, std::move(funcs));
  if (!t) return fail(wrapf(t.error(), "failed to parse template {}", quote(name)));
  return t;
}

}  // namespace harbell::bcl
