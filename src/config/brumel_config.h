// The brumel section: the cache engine the program starts and drives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/yamlcfg/fields.h"
#include "src/config/params_config.h"

namespace harbell::config {

// The comparison reads a record's fields through visit, which pairs each with its YAML key, and
// tests equality with operator==. A member missing from visit would make two records differ
// without a change being listed, so both must cover the same fields.
struct HTTPConfig {
  // Decoder errors quote this name when a key is unknown or a value has the wrong shape.
  static constexpr std::string_view kYamlType = "config.HTTPConfig";
  std::string Address;
  int64_t Port = 0;
  template <class V>
  void visit(V& v) {
    v(Address, Key("address"));
    v(Port, Key("port"));
  }
  bool operator==(const HTTPConfig&) const = default;
};

// One certificate source of an HTTPS listener; exactly one kind is set.
struct CertificateConfig {
  static constexpr std::string_view kYamlType = "config.CertificateConfig";
  std::string SelfSigned;
  std::string Combined;
  std::string Cert;
  std::string PrivateKey;
  template <class V>
  void visit(V& v) {
    v(SelfSigned, Key("self_signed"));
    v(Combined, Key("combined"));
    v(Cert, Key("cert"));
    v(PrivateKey, Key("private_key"));
  }
  bool operator==(const CertificateConfig&) const = default;
};

struct HTTPSConfig {
  static constexpr std::string_view kYamlType = "config.HTTPSConfig";
  std::string Address;
  int64_t Port = 0;
  std::vector<CertificateConfig> Certificates;
  template <class V>
  void visit(V& v) {
    v(Address, Key("address"));
    v(Port, Key("port"));
    v(Certificates, Key("certificates"));
  }
  bool operator==(const HTTPSConfig&) const = default;
};

struct StoreConfig {
  static constexpr std::string_view kYamlType = "config.StoreConfig";
  std::string Name;
  std::string Path;
  // Text, not a number: a bare number in the file still decodes and is kept as its digits.
  std::string Size;
  std::string Category;
  std::string BookSize;
  std::string BookPath;
  template <class V>
  void visit(V& v) {
    v(Name, Key("name"));
    v(Path, Key("path"));
    v(Size, Key("size"));
    v(Category, Key("category"));
    v(BookSize, Key("book_size"));
    v(BookPath, Key("book_path"));
  }
  bool operator==(const StoreConfig&) const = default;
};

struct StorageConfig {
  static constexpr std::string_view kYamlType = "config.StorageConfig";
  std::vector<StoreConfig> Stores;
  std::string DefaultCategory;
  template <class V>
  void visit(V& v) {
    // The change mark makes the comparison report the whole list as one change, with its old and
    // new text, instead of descending into single stores.
    v(Stores, Key("stores").change_error());
    v(DefaultCategory, Key("default_category").change_error());
  }
  bool operator==(const StorageConfig&) const = default;
};

struct BCLRouteConfig {
  static constexpr std::string_view kYamlType = "config.BCLRouteConfig";
  std::string Host;
  std::string Path;
  template <class V>
  void visit(V& v) {
    v(Host, Key("host").omitempty());
    v(Path, Key("path").omitempty());
  }
  bool operator==(const BCLRouteConfig&) const = default;
};

// One of the user's own BCL programs.
struct BCLConfig {
  static constexpr std::string_view kYamlType = "config.BCLConfig";
  // In a list without a change mark, the comparison pairs programs by this name as long as the
  // names are distinct and not empty, so a moved program is still compared with its former self.
  std::string Name;
  std::string Path;
  std::vector<std::string> IncludePaths;
  // Routes have no name key and are compared by position: inserting one at the front shifts the
  // rest, and each slot that now holds a different route is reported.
  std::vector<BCLRouteConfig> Routes;
  bool Default = false;
  template <class V>
  void visit(V& v) {
    v(Name, Key("name"));
    v(Path, Key("path"));
    v(IncludePaths, Key("include_paths").omitempty());
    v(Routes, Key("routes").omitempty());
    v(Default, Key("default").omitempty());
  }
  bool operator==(const BCLConfig&) const = default;
};

struct BrumelConfig {
  static constexpr std::string_view kYamlType = "config.BrumelConfig";
  std::string Path;
  ParamsConfig Params;
  std::vector<HTTPConfig> HTTP;
  std::vector<HTTPSConfig> HTTPS;
  StorageConfig Storage;
  std::string WorkDir;
  // The 16-bit type makes the decoder refuse a number above 65535.
  uint16_t AdminPort = 0;
  std::vector<BCLConfig> BCLs;
  template <class V>
  void visit(V& v) {
    v(Path, Key("path").omitempty().change_error().usage("Path to the brumeld binary"));
    v(Params, Key("params").live());
    v(HTTP, Key("http"));
    v(HTTPS, Key("https"));
    v(Storage, Key("storage"));
    v(WorkDir, Key("work_dir").change_error().usage("Brumel working directory (brumeld -n)"));
    // The last argument is the default. It arrives through apply_defaults; a newly constructed
    // record holds 0.
    v(AdminPort, Key("admin_port").omitempty().usage("Target port for the reverse admin interface"), 1092);
    v(BCLs, Key("bcls").omitempty().live());
  }
  bool operator==(const BrumelConfig&) const = default;
};

}  // namespace harbell::config
