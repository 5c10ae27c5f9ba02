/*
 * Converts between maven-metadata.xml text and the metadata struct, and escapes text for XML.
 * Decoding pulls nodes one at a time from a libxml2 reader and keeps a stack of slots for the open
 * elements, so the top of the stack tells which children count and which string receives character
 * data. Encoding appends the model to one string in a fixed order, with the model's text going
 * through escapeText. Each decode has its own reader, stack and error sink; the one-time parser
 * set-up is the only state calls share.
 */
#include "sentrel/maven/metadata.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <mutex>

namespace harbell::sentrel::maven {

namespace {

// libxml2's global set-up must finish before parsers run on several threads; call_once makes
// concurrent first callers wait for a single run.
void initXML() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Where the text of the element being read goes; kSkip for elements the
// model does not name (their whole subtree is ignored).
enum class Slot { kSkip, kMetadata, kGroupID, kArtifactID, kVersion, kVersioning, kLatest, kRelease, kVersions,
                  kVersionItem, kLastUpdated };

// The parent decides what a name means: "version" is the document's own version under kMetadata, a
// list item under kVersions and nothing under kVersioning. The default case covers kSkip and the
// leaves, so a skipped subtree stays skipped all the way down.
Slot childSlot(Slot parent, std::string_view name) {
  switch (parent) {
    case Slot::kMetadata:
      if (name == "groupId") return Slot::kGroupID;
      if (name == "artifactId") return Slot::kArtifactID;
      if (name == "version") return Slot::kVersion;
      if (name == "versioning") return Slot::kVersioning;
      return Slot::kSkip;
    case Slot::kVersioning:
      if (name == "latest") return Slot::kLatest;
      if (name == "release") return Slot::kRelease;
      if (name == "versions") return Slot::kVersions;
      if (name == "lastUpdated") return Slot::kLastUpdated;
      return Slot::kSkip;
    case Slot::kVersions:
      return name == "version" ? Slot::kVersionItem : Slot::kSkip;
    default:
      return Slot::kSkip;
  }
}

// The string a leaf slot fills; null for slots that hold no text.
std::string* textOf(metadata& md, Slot s) {
  switch (s) {
    case Slot::kGroupID: return &md.GroupID;
    case Slot::kArtifactID: return &md.ArtifactID;
    case Slot::kVersion: return &md.Version;
    case Slot::kLatest: return &md.Versioning.Latest;
    case Slot::kRelease: return &md.Versioning.Release;
    case Slot::kLastUpdated: return &md.Versioning.LastUpdated;
    // The item being read is the last one, because decodeMetadata appends an empty string when the
    // element opens. The pointer goes stale when the vector grows, so use it at once.
    case Slot::kVersionItem: return md.Versioning.Versions.Version.empty() ? nullptr
                                                                           : &md.Versioning.Versions.Version.back();
    default: return nullptr;
  }
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

struct ErrorSink {
  std::string first;
};

void onError(void* arg, xmlErrorPtr err) {
  auto* sink = static_cast<ErrorSink*>(arg);
  if (sink->first.empty() && err && err->message) {
    sink->first = err->message;
    while (!sink->first.empty() && (sink->first.back() == '\n' || sink->first.back() == ' ')) sink->first.pop_back();
    sink->first = "line " + std::to_string(err->line) + ": " + sink->first;
  }
}

// libxml2 returns null for a node without a name or value, and a string_view must not be built
// from null. The reader owns a node's value, so copy it before the next read.
std::string_view sv(const xmlChar* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

}  // namespace

Result<metadata> decodeMetadata(std::string_view body) {
  // This check must precede the cast of the size to int below; 64 MiB fits an int.
  if (body.size() > kMaxMetadataBytes) return fail("document of " + std::to_string(body.size()) + " bytes is too large");
  initXML();
  // No network, no entity substitution, no DTD loading: the document is
  // outside input.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // The unique_ptr frees the reader on every early return below.
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (!reader) return fail("cannot read XML");
  ErrorSink errors;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), onError, &errors);

  metadata md;
  std::vector<Slot> stack;
  bool sawRoot = false;
  for (;;) {
    // Gives 1 for a node, 0 at the end of the document and a negative number on a parse error.
    const int rc = xmlTextReaderRead(reader.get());
    if (rc == 0) break;
    if (rc < 0) return fail(errors.first.empty() ? "malformed XML" : errors.first);
    const int type = xmlTextReaderNodeType(reader.get());
    switch (type) {
      // A document type can only stand before the root element, so the document is refused before
      // anything reaches md.
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return fail("document type declarations are not accepted");
      // Predefined references such as &amp; arrive as plain text; what shows up here is a
      // reference left unexpanded.
      case XML_READER_TYPE_ENTITY_REFERENCE:
        return fail("entity reference &" + std::string(sv(xmlTextReaderConstName(reader.get()))) + "; is not defined");
      case XML_READER_TYPE_ELEMENT: {
        const std::string_view name = sv(xmlTextReaderConstLocalName(reader.get()));
        Slot slot;
        // An empty stack means the element is at the top level, where only one element named
        // metadata may stand.
        if (stack.empty()) {
          if (sawRoot) return fail("more than one root element");
          sawRoot = true;
          if (name != "metadata") return fail("expected element type <metadata> but have <" + std::string(name) + ">");
          slot = Slot::kMetadata;
        } else {
          slot = childSlot(stack.back(), name);
        }
        // Added at the start tag so that following text has a string to go to; an empty <version/>
        // therefore yields an empty entry.
        if (slot == Slot::kVersionItem) md.Versioning.Versions.Version.emplace_back();
        if (slot == Slot::kVersions) md.Versioning.HasVersions = true;
        if (slot == Slot::kVersioning) md.Versioning.HasVersioning = true;
        // childSlot maps plugins to kSkip, so its presence has to be noted by name, and only
        // directly below the root.
        if (!stack.empty() && stack.back() == Slot::kMetadata && name == "plugins") md.HasPlugins = true;
        // A repeated leaf element replaces the earlier value.
        if (slot != Slot::kVersionItem) {
          if (std::string* t = textOf(md, slot)) t->clear();
        }
        // The reader sends no end node for an element such as <latest/>. Pushing its slot would
        // leave it on the stack and put every later pop out of step.
        if (!xmlTextReaderIsEmptyElement(reader.get())) stack.push_back(slot);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (!stack.empty()) stack.pop_back();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (!stack.empty()) {
          // Text can come in pieces, as "com." and then a CDATA "acme", so it is appended. Below a
          // skipped element textOf gives null and the text is dropped.
          if (std::string* t = textOf(md, stack.back())) t->append(sv(xmlTextReaderConstValue(reader.get())));
        }
        break;
      default:
        break;
    }
  }
  // A collected error refuses the document even when the reader went on to its end.
  if (!errors.first.empty()) return fail(errors.first);
  if (!sawRoot) return fail("no root element");
  return md;
}

std::string escapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    // Control characters other than the three handled above cannot appear in XML 1.0, not even as
    // references.
    if (c < 0x20) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence: copied when well formed and a character XML allows.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The lead byte gives the length and the top bits. For E2 82 AC the value goes from 2 to 0x82
    // to 0x20AC. C0 and C1 get length 0, since they could only start overlong forms.
    uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    // The bounds test keeps a sequence cut off at the end of the text from being read past it.
    bool ok = len != 0 && c <= 0xF4 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms and surrogate halves are well formed by bit pattern alone, so they need
      // this check on the decoded value.
      const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      ok = !overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      // Bytes that are no character are replaced one by one.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp == 0xFFFE || cp == 0xFFFF) {
      // A character XML does not allow is replaced whole.
      out += "\xEF\xBF\xBD";
      i += len;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// Only the text is escaped. The name is written as given, so it must be a valid element name;
// callers here pass literals.
void element(std::string& out, int depth, std::string_view name, std::string_view text) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += '<';
  out += name;
  out += '>';
  out += escapeText(text);
  out += "</";
  out += name;
  out += ">\n";
}

void open(std::string& out, int depth, std::string_view name) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += '<';
  out += name;
  out += ">\n";
}

void close(std::string& out, int depth, std::string_view name) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

// groupId, artifactId, versioning and versions are written even when empty; the other fields are
// left out when empty. The Has flags are not consulted, so a document read without a versioning
// block gains one.
Result<std::string> marshalMetadata(const metadata& md) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  open(out, 0, "metadata");
  element(out, 1, "groupId", md.GroupID);
  element(out, 1, "artifactId", md.ArtifactID);
  if (!md.Version.empty()) element(out, 1, "version", md.Version);
  open(out, 1, "versioning");
  const mdVersioning& v = md.Versioning;
  if (!v.Latest.empty()) element(out, 2, "latest", v.Latest);
  if (!v.Release.empty()) element(out, 2, "release", v.Release);
  if (v.Versions.Version.empty()) {
    out += "    <versions></versions>\n";
  } else {
    open(out, 2, "versions");
    for (const auto& ver : v.Versions.Version) element(out, 3, "version", ver);
    close(out, 2, "versions");
  }
  if (!v.LastUpdated.empty()) element(out, 2, "lastUpdated", v.LastUpdated);
  close(out, 1, "versioning");
  out += "</metadata>\n";
  return out;
}

std::string marshalError(std::string_view message) { return "<error>" + escapeText(message) + "</error>"; }

}  // namespace harbell::sentrel::maven
