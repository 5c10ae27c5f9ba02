/*
 * Lets callers walk a libxml2 tree by element name without seeing libxml2 types. Parsing builds
 * the tree and gives it to a shared pointer; the root handle leads down to child elements and
 * their text. Handles are bare pointers into the tree, so a copy of the document must outlive
 * them. A lookup that finds nothing gives an empty handle, which answers further lookups with
 * empty results, so chains need no checks in between.
 */
#include "src/aws/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "base/format.h"

namespace harbell::aws {
namespace {

const xmlNode* as_node(const void* p) { return static_cast<const xmlNode*>(p); }

// Text and comments are child nodes too, so the type is tested before the name.
bool named(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name);
}

}  // namespace

std::string XmlNode::name() const {
  return node_ ? std::string(reinterpret_cast<const char*>(as_node(node_)->name)) : std::string();
}

XmlNode XmlNode::child(std::string_view name) const {
  if (!node_) return XmlNode();
  for (const xmlNode* c = as_node(node_)->children; c != nullptr; c = c->next) {
    if (named(c, name)) return XmlNode(c);
  }
  return XmlNode();
}

std::vector<XmlNode> XmlNode::children(std::string_view name) const {
  std::vector<XmlNode> out;
  if (!node_) return out;
  for (const xmlNode* c = as_node(node_)->children; c != nullptr; c = c->next) {
    if (named(c, name)) out.emplace_back(c);
  }
  return out;
}

std::string XmlNode::text() const {
  if (!node_) return "";
  // libxml2 allocates this string, so it is copied and then released with xmlFree.
  xmlChar* s = xmlNodeGetContent(as_node(node_));
  if (s == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(s));
  xmlFree(s);
  return out;
}

Result<XmlDocument> XmlDocument::parse(std::string_view data) {
  xmlDocPtr doc = xmlReadMemory(data.data(), static_cast<int>(data.size()), "reply.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    const xmlError* e = xmlGetLastError();
    std::string why = e != nullptr && e->message != nullptr ? std::string(trim(e->message)) : "malformed document";
    return fail("parse XML reply: " + why);
  }
  XmlDocument d;
  d.doc_ = std::shared_ptr<void>(doc, [](void* p) { xmlFreeDoc(static_cast<xmlDocPtr>(p)); });
  return d;
}

XmlNode XmlDocument::root() const {
  return XmlNode(xmlDocGetRootElement(static_cast<xmlDocPtr>(doc_.get())));
}

}  // namespace harbell::aws
