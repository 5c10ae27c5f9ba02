// The extension gallery's answer records as the firewall reads and writes
// them. A gallery document is decoded into these records and encoded again
// from them: members not named here are dropped, members are written in the
// order below, and a member absent upstream is written with its empty value
// (null for lists and the paging token), except "versions" and
// "targetPlatform", which are left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::vscode {

struct Publisher {
  std::string publisherId, publisherName, displayName, flags;
};

struct File {
  std::string assetType, source;
};

struct Property {
  std::string key, value;
};

struct Version {
  std::string version;
  std::string targetPlatform;
  std::string flags;
  // RFC 3339: the version's publish time.
  std::string lastUpdated;
  std::optional<std::vector<File>> files;
  std::optional<std::vector<Property>> properties;
  std::string assetUri, fallbackAssetUri;
};

struct Statistics {
  std::string statisticName;
  double value = 0;
};

struct Extension {
  Publisher publisher;
  std::string extensionId, extensionName, displayName, flags, lastUpdated, publishedDate, releaseDate,
      shortDescription;
  std::optional<std::vector<std::string>> categories, tags;
  std::optional<std::vector<Statistics>> statistics;
  int64_t deploymentType = 0;
  std::vector<Version> versions;
};

struct MetadataItem {
  std::string name;
  int64_t count = 0;
};

struct Metadata {
  std::string metadataType;
  std::optional<std::vector<MetadataItem>> metadataItems;
};

struct Result {
  std::optional<std::vector<Extension>> extensions;
  std::optional<std::string> pagingToken;
  std::optional<std::vector<Metadata>> resultMetadata;
};

struct Response {
  std::optional<std::vector<Result>> results;
};

// A gallery document of one kind; a member of the wrong JSON kind, or a
// top level that is not an object, is an error.
harbell::Result<Response> DecodeResponse(std::string_view body);
harbell::Result<Extension> DecodeExtension(std::string_view body);

// Compact JSON.
std::string Encode(const Response& r);
std::string Encode(const Extension& e);

}  // namespace harbell::sentrel::vscode
