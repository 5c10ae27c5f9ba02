// A small read-only view of an XML document (libxml2), enough for the AWS
// query APIs' replies. Elements are matched by local name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::aws {

class XmlNode {
 public:
  XmlNode() = default;
  explicit XmlNode(const void* node) : node_(node) {}
  explicit operator bool() const { return node_ != nullptr; }
  std::string name() const;
  // The first child element of that name (or an empty node).
  XmlNode child(std::string_view name) const;
  // Every child element of that name, in document order.
  std::vector<XmlNode> children(std::string_view name) const;
  // The text content of the element.
  std::string text() const;
  // Text of the child of that name ("" when absent).
  std::string child_text(std::string_view name) const { return child(name).text(); }

 private:
  const void* node_ = nullptr;
};

class XmlDocument {
 public:
  // Parses without network access or entity expansion.
  static Result<XmlDocument> parse(std::string_view data);
  XmlNode root() const;

 private:
  std::shared_ptr<void> doc_;
};

}  // namespace harbell::aws
