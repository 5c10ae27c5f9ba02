// The parts of a maven-metadata.xml document the firewall reads and writes:
// group, artifact, version and the versioning block with its version list.
// Everything else a document holds (attributes, namespaces, snapshot blocks,
// plugin lists) is not part of the model and is lost on re-encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::maven {

struct mdVersions {
  std::vector<std::string> Version;
};

struct mdVersioning {
  std::string Latest;
  std::string Release;
  mdVersions Versions;
  std::string LastUpdated;
  // Whether the document had a <versions> element inside <versioning>:
  // group-level documents (plugin lists) have none.
  bool HasVersions = false;
  // Whether the document had a <versioning> element at all.
  bool HasVersioning = false;
};

struct metadata {
  std::string GroupID;
  std::string ArtifactID;
  std::string Version;
  mdVersioning Versioning;
  // Whether the document had a <plugins> element (a group-level plugin
  // list); the list itself is not part of the model.
  bool HasPlugins = false;
};

// Largest document decodeMetadata reads; the proxy bounds manifests before
// they reach a handler, this keeps the decoder safe on its own.
inline constexpr std::size_t kMaxMetadataBytes = std::size_t{64} << 20;

// Decodes a document whose root element is "metadata" (matched by local
// name, as every element is). Refuses malformed XML, entity references that
// are not predefined and documents above kMaxMetadataBytes.
Result<metadata> decodeMetadata(std::string_view body);

// The declaration line, the element indented two spaces per level and a
// final newline.
Result<std::string> marshalMetadata(const metadata& md);

// <error>message</error>, no declaration, no newline.
std::string marshalError(std::string_view message);

// Character data escaped as the standard XML encoder does ("'" as "&#39;",
// '"' as "&#34;", tab, newline and carriage return as references, and
// characters XML cannot carry as U+FFFD).
std::string escapeText(std::string_view s);

}  // namespace harbell::sentrel::maven
