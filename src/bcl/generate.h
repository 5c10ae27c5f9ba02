// One generation of BCL programs on disk: a directory per registry, the
// user's own programs with their include directories, and the root program
// that routes requests to them; plus FetchTemplate for other components that
// render templates of the embedded tree (the cluster nodes file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "src/bcl/records.h"
#include "src/config/config.h"
#include "src/tmpl/template.h"

namespace harbell::bcl {

struct RouteInfo {
  static constexpr std::string_view kTypeName = "RouteInfo";
  std::string Pattern;
  std::string MatchType;  // "glob" or "exact"
  template <class V>
  void visit(V& v) const {
    v.field("Pattern", Pattern);
    v.field("MatchType", MatchType);
  }
  bool operator==(const RouteInfo&) const = default;
};

struct HostPackageTypeRoute {
  static constexpr std::string_view kTypeName = "HostPackageTypeRoute";
  std::string PackageType;
  std::string Glob;
  template <class V>
  void visit(V& v) const {
    v.field("PackageType", PackageType);
    v.field("Glob", Glob);
  }
  bool operator==(const HostPackageTypeRoute&) const = default;
};

// One loadable program of a generation.
struct BCLGroup {
  static constexpr std::string_view kTypeName = "BCLGroup";
  std::string Dir;
  std::string Main;
  std::string Name;
  std::string Label;
  std::vector<RouteInfo> Routes;
  std::vector<HostPackageTypeRoute> HostPackageTypeRoutes;
  std::vector<std::string> PackageTypes;
  std::vector<std::string> RemoteHosts;
  bool Root = false;
  bool Default = false;
  std::vector<std::string> IncludeDirs;
  bool Custom = false;
  // The registry judges its requests by the firewall.
  bool Firewall = false;

  // The include search path: Dir, then each include directory, ":"-joined.
  std::string BCLPath() const;

  template <class V>
  void visit(V& v) const {
    v.field("Dir", Dir);
    v.field("Main", Main);
    v.field("Name", Name);
    v.field("Label", Label);
    v.field("Routes", Routes);
    v.field("HostPackageTypeRoutes", HostPackageTypeRoutes);
    v.field("PackageTypes", PackageTypes);
    v.field("RemoteHosts", RemoteHosts);
    v.field("Root", Root);
    v.field("Default", Default);
    v.field("IncludeDirs", IncludeDirs);
    v.field("Custom", Custom);
    v.field("Firewall", Firewall);
    v.method("BCLPath", BCLPath());
  }
  bool operator==(const BCLGroup&) const = default;
};

// One include line of a registry's main.bcl.
struct BCLItem {
  static constexpr std::string_view kTypeName = "BCLItem";
  std::string Name;
  bool IsStatic = false;
  bool Enable = false;
  template <class V>
  void visit(V& v) const {
    v.field("Name", Name);
    v.field("IsStatic", IsStatic);
    v.field("Enable", Enable);
  }
};

// The data of root.bcl.tpl.
struct RootBCLData {
  static constexpr std::string_view kTypeName = "RootBCLData";
  std::vector<BCLGroup> BCLGroups;
  uint16_t ACMEPort = 0;
  bool PackageRerouteEnabled = false;
  bool Classify = false;
  bool HostPackageTypeRouting = false;
  bool PackageTypeRouting = false;
  std::vector<std::string> PurgeAllow;
  std::vector<std::string> ExtraIncludes;
  std::string NotReadyFile;
  bool HasBCLRoutes = false;
  template <class V>
  void visit(V& v) const {
    v.field("BCLGroups", BCLGroups);
    v.field("ACMEPort", ACMEPort);
    v.field("PackageRerouteEnabled", PackageRerouteEnabled);
    v.field("Classify", Classify);
    v.field("HostPackageTypeRouting", HostPackageTypeRouting);
    v.field("PackageTypeRouting", PackageTypeRouting);
    v.field("PurgeAllow", PurgeAllow);
    v.field("ExtraIncludes", ExtraIncludes);
    v.field("NotReadyFile", NotReadyFile);
    v.field("HasBCLRoutes", HasBCLRoutes);
  }
};

struct GenerateBCLToFileOptions {
  // The discovered-nodes file the engine follows; absent without discovery.
  std::optional<std::string> NodesConfigFilePath;
  // The engine cannot load the lorrin module.
  bool LorrinUnavailable = false;
  // The not-ready marker file; empty without an engine manager.
  std::string NotReadyFilePath;
  // Where the ECR token file of a region lies; may be empty.
  ECRTokenFileFunc ECRTokenFile;
  // This host's own addresses and name (hostAddresses() when generated for
  // the engine), which no link or redirect may reach but on a remote.
  std::vector<std::string> HostAddresses;
};

// The engine's shared BCL directory, searched after a user program's own
// include directories.
inline constexpr std::string_view kSharedBCLDir = "/usr/share/brumel-quellar/bcl";

// Writes one generation below bclDir (which must exist and be empty) and
// returns its groups: registries in configuration order, then the user's
// programs, then the root program. On failure files written so far stay.
Result<std::vector<BCLGroup>> GenerateBCLToFile(const config::Config& cfg, const std::string& bclDir,
                                                const GenerateBCLToFileOptions& options);

// The template "templates/<name>" of the embedded tree, parsed with the
// one function the templates for other components need:
//   nodefield X  -> X unchanged when it can stand as the key or the value of
//                   a nodes-file line (no blank at either end, no line
//                   break or other control character, no "=", not
//                   beginning with "#" or ";"), else refused
Result<tmpl::Template> FetchTemplate(std::string_view name);

// The functions the generation's own templates may call:
//   bclstring X  -> X as a BCL string literal ("..." or """...""");
//                   refuses text no literal can hold
//   regexquote X -> X with the regular-expression metacharacters escaped
//   rulestring X -> X as a quoted operand of a rule set line; refuses line
//                   breaks and text that would end the rule set's string
//   bclident X   -> X unchanged when it can stand as a BCL name, else refused
//   lower X      -> X with its ASCII letters in lower case (host names and
//                   the registry names they begin with compare so)
//   aclentry X   -> the acl entry of a canonical prefix ("a.b.c.d"/n)
//   bclnum X     -> a number as a bare BCL literal in plain decimal (never
//                   with an exponent, which the language cannot read);
//                   refuses values that are not finite
tmpl::FuncMap bclFuncs();

struct SplitRoutes {
  std::vector<RouteInfo> Routes;
  std::vector<HostPackageTypeRoute> HostPackageTypeRoutes;
  std::vector<std::string> PackageTypes;
};
SplitRoutes splitRoutes(const std::vector<config::RouteConfig>& routes);

// One purge source as its canonical prefix text ("10.0.0.0/8").
Result<std::string> canonicalPurgeSource(std::string_view entry);
// The purge-list entry the embedded firewall's webhook needs: the first HTTP
// listener's own address when it binds one address other than loopback and
// a registry enables the embedded firewall; else empty.
std::string webhookSource(const config::Config& cfg);

}  // namespace harbell::bcl
