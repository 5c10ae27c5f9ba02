/*
 * Converts gallery JSON into the Extension and Response records and back. Reading goes down
 * through one small function per record, each reporting a Status, and the first wrong type ends
 * the whole decode. Members that no reader names are not kept, so a decoded and re-encoded
 * document holds only the modelled fields. Optional lists keep null apart from empty on the way
 * through, and writing uses one writer whose comma state is shared by all nesting levels.
 */
#include "sentrel/vscode/gallery.h"

#include <cmath>
#include <functional>

#include "sentrel/jsoncodec/jsoncodec.h"
#include "sentrel/jsoncodec/writer.h"
#include "base/format.h"

namespace harbell::sentrel::vscode {

namespace {

namespace json = jsoncodec;
using harbell::Result;

// Reading: a null member reads as the empty value, as an absent one does.
Status readString(const json::Object& o, std::string_view key, std::string& out) {
  auto v = o.Get(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_string()) return fail(errorf("field {} is {}, expected string", key, json::KindName(v->kind())));
  out = v->as_string();
  return ok();
}

// A number that as_int64 cannot deliver as an integer is an error, not rounded. On null or absence
// the caller's value is left as it was.
Status readInt(const json::Object& o, std::string_view key, int64_t& out) {
  auto v = o.Get(key);
  if (!v || v->is_null()) return ok();
  std::optional<int64_t> n = v->is_number() ? v->as_int64() : std::nullopt;
  if (!n) return fail(errorf("field {} is not an integer", key));
  out = *n;
  return ok();
}

Status readDouble(const json::Object& o, std::string_view key, double& out) {
  auto v = o.Get(key);
  if (!v || v->is_null()) return ok();
  // JSON has no notation for infinity or NaN, so a non-finite value could not be written out
  // again.
  if (!v->is_number() || !std::isfinite(v->as_double())) return fail(errorf("field {} is not a number", key));
  out = v->as_double();
  return ok();
}

// An absent or null list leaves out unset, while [] sets it to an empty vector; the writer relies
// on that difference. If an element fails, out may hold the elements before it, which does no harm
// because the decode as a whole is abandoned.
template <class T>
Status readList(const json::Object& o, std::string_view key, std::optional<std::vector<T>>& out,
                const std::function<Status(const json::Value&, T&)>& item) {
  auto v = o.Get(key);
  if (!v || v->is_null()) return ok();
  if (!v->is_list()) return fail(errorf("field {} is {}, expected list", key, json::KindName(v->kind())));
  out.emplace();
  out->reserve(v->as_list().size());
  for (const auto& e : v->as_list()) {
    // A fresh value for each element, so a null element becomes a default record and still counts
    // as an entry.
    T t{};
    // Each enclosing list adds its field name, so an error deep in a file entry tells the path
    // that leads to it.
    if (auto s = item(e, t); !s) return fail(wrapf(s.error(), "field {}", key));
    out->push_back(std::move(t));
  }
  return ok();
}

// An object element; null leaves the record empty.
Status objectOf(const json::Value& v, const json::Object*& out) {
  // Cleared first so that null input gives success with no object; callers must test the pointer
  // after checking the status.
  out = nullptr;
  if (v.is_null()) return ok();
  if (!v.is_object()) return fail(errorf("element is {}, expected object", json::KindName(v.kind())));
  out = &v.as_object();
  return ok();
}

// Returns from the enclosing function, so it fits only functions that return a Status. The
// do/while makes it a single statement, usable under an if without braces.
#define VSX_TRY(expr)                          \
  do {                                         \
    if (auto _s = (expr); !_s) return _s;      \
  } while (0)

Status readFile(const json::Value& v, File& f) {
  // Left uninitialised on purpose to declare only; objectOf sets it on every path before it is
  // read.
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readString(*o, "assetType", f.assetType));
  return readString(*o, "source", f.source);
}

Status readProperty(const json::Value& v, Property& p) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readString(*o, "key", p.key));
  return readString(*o, "value", p.value);
}

Status readVersion(const json::Value& v, Version& r) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readString(*o, "version", r.version));
  VSX_TRY(readString(*o, "targetPlatform", r.targetPlatform));
  VSX_TRY(readString(*o, "flags", r.flags));
  VSX_TRY(readString(*o, "lastUpdated", r.lastUpdated));
  VSX_TRY(readList<File>(*o, "files", r.files, readFile));
  VSX_TRY(readList<Property>(*o, "properties", r.properties, readProperty));
  VSX_TRY(readString(*o, "assetUri", r.assetUri));
  return readString(*o, "fallbackAssetUri", r.fallbackAssetUri);
}

Status readStatistics(const json::Value& v, Statistics& s) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readString(*o, "statisticName", s.statisticName));
  return readDouble(*o, "value", s.value);
}

// A null element becomes an empty string, so it is written back as "" and not as null.
Status readStringElement(const json::Value& v, std::string& s) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return fail(errorf("element is {}, expected string", json::KindName(v.kind())));
  s = v.as_string();
  return ok();
}

// Kept apart from readExtension because a manifest is already a decoded object, while an extension
// in a response is a list element that may be null.
Status readExtensionObject(const json::Object& o, Extension& e) {
  if (auto p = o.Get("publisher"); p && !p->is_null()) {
    if (!p->is_object()) return fail(errorf("field publisher is {}, expected object", json::KindName(p->kind())));
    const json::Object& po = p->as_object();
    VSX_TRY(readString(po, "publisherId", e.publisher.publisherId));
    VSX_TRY(readString(po, "publisherName", e.publisher.publisherName));
    VSX_TRY(readString(po, "displayName", e.publisher.displayName));
    VSX_TRY(readString(po, "flags", e.publisher.flags));
  }
  VSX_TRY(readString(o, "extensionId", e.extensionId));
  VSX_TRY(readString(o, "extensionName", e.extensionName));
  VSX_TRY(readString(o, "displayName", e.displayName));
  VSX_TRY(readString(o, "flags", e.flags));
  VSX_TRY(readString(o, "lastUpdated", e.lastUpdated));
  VSX_TRY(readString(o, "publishedDate", e.publishedDate));
  VSX_TRY(readString(o, "releaseDate", e.releaseDate));
  VSX_TRY(readString(o, "shortDescription", e.shortDescription));
  VSX_TRY(readList<std::string>(o, "categories", e.categories, readStringElement));
  VSX_TRY(readList<std::string>(o, "tags", e.tags, readStringElement));
  VSX_TRY(readList<Statistics>(o, "statistics", e.statistics, readStatistics));
  VSX_TRY(readInt(o, "deploymentType", e.deploymentType));
  // The record holds a plain vector, so an absent, null or empty versions list all end up the
  // same: empty, and left out again when encoding.
  std::optional<std::vector<Version>> versions;
  VSX_TRY(readList<Version>(o, "versions", versions, readVersion));
  if (versions) e.versions = std::move(*versions);
  return ok();
}

Status readExtension(const json::Value& v, Extension& e) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  return readExtensionObject(*o, e);
}

Status readMetadataItem(const json::Value& v, MetadataItem& m) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readString(*o, "name", m.name));
  return readInt(*o, "count", m.count);
}

Status readMetadata(const json::Value& v, Metadata& m) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readString(*o, "metadataType", m.metadataType));
  return readList<MetadataItem>(*o, "metadataItems", m.metadataItems, readMetadataItem);
}

// The record type is qualified because plain Result names the harbell template in this namespace.
Status readResult(const json::Value& v, vscode::Result& r) {
  const json::Object* o;
  VSX_TRY(objectOf(v, o));
  if (!o) return ok();
  VSX_TRY(readList<Extension>(*o, "extensions", r.extensions, readExtension));
  // Read by hand because the field is optional: an empty token stays an empty string, while a null
  // or absent one stays unset and is written as null.
  if (auto t = o->Get("pagingToken"); t && !t->is_null()) {
    if (!t->is_string()) return fail(errorf("field pagingToken is {}, expected string", json::KindName(t->kind())));
    r.pagingToken = t->as_string();
  }
  return readList<Metadata>(*o, "resultMetadata", r.resultMetadata, readMetadata);
}

// Writing.
class writer {
 public:
  // Public because callers append a raw value straight after key(), which must be followed by
  // exactly one value.
  std::string out;

  // Writes no comma itself; the key or list before it has dealt with that.
  void open() { out += '{'; first_ = true; }
  // One flag is enough for all levels. After open, key "publisher", open, key "publisherId" and
  // close, the flag is false, and that is right for the outer object too, as it already has a
  // member. The next key therefore starts with a comma.
  void close() { out += '}'; first_ = false; }
  void key(std::string_view k) {
    if (!first_) out += ',';
    first_ = false;
    json::AppendString(out, k);
    out += ':';
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    json::AppendString(out, v);
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    out += std::to_string(v);
  }
  template <class T, class F>
  void list(std::string_view k, const std::optional<std::vector<T>>& l, F item) {
    key(k);
    // An unset list becomes null and an empty one becomes [], mirroring what readList tells apart.
    if (!l) {
      out += "null";
      return;
    }
    listBody(*l, item);
  }
  template <class T, class F>
  void listBody(const std::vector<T>& l, F item) {
    out += '[';
    for (size_t i = 0; i < l.size(); ++i) {
      // Commas between elements go by index, not by the flag, since elements may be bare strings
      // that never touch it.
      if (i) out += ',';
      item(l[i]);
    }
    out += ']';
    // The list is itself a member's value, so whatever key follows it needs a comma, whatever the
    // elements did to the flag.
    first_ = false;
  }

 private:
  bool first_ = true;
};

void writeVersion(writer& w, const Version& v) {
  w.open();
  w.str("version", v.version);
  // Written only when set, unlike the other strings here, which appear even when empty.
  if (!v.targetPlatform.empty()) w.str("targetPlatform", v.targetPlatform);
  w.str("flags", v.flags);
  w.str("lastUpdated", v.lastUpdated);
  w.list("files", v.files, [&](const File& f) {
    w.open();
    w.str("assetType", f.assetType);
    w.str("source", f.source);
    w.close();
  });
  w.list("properties", v.properties, [&](const Property& p) {
    w.open();
    w.str("key", p.key);
    w.str("value", p.value);
    w.close();
  });
  w.str("assetUri", v.assetUri);
  w.str("fallbackAssetUri", v.fallbackAssetUri);
  w.close();
}

void writeExtension(writer& w, const Extension& e) {
  w.open();
  w.key("publisher");
  w.open();
  w.str("publisherId", e.publisher.publisherId);
  w.str("publisherName", e.publisher.publisherName);
  w.str("displayName", e.publisher.displayName);
  w.str("flags", e.publisher.flags);
  w.close();
  w.str("extensionId", e.extensionId);
  w.str("extensionName", e.extensionName);
  w.str("displayName", e.displayName);
  w.str("flags", e.flags);
  w.str("lastUpdated", e.lastUpdated);
  w.str("publishedDate", e.publishedDate);
  w.str("releaseDate", e.releaseDate);
  w.str("shortDescription", e.shortDescription);
  // Goes straight to the output because a list element has no key.
  auto strings = [&](const std::string& s) { json::AppendString(w.out, s); };
  w.list("categories", e.categories, strings);
  w.list("tags", e.tags, strings);
  w.list("statistics", e.statistics, [&](const Statistics& s) {
    w.open();
    w.str("statisticName", s.statisticName);
    w.key("value");
    json::AppendNumber(w.out, s.value);
    w.close();
  });
  w.integer("deploymentType", e.deploymentType);
  // The member is left out rather than written as [], so an extension whose list is empty carries
  // no versions key.
  if (!e.versions.empty()) {
    w.key("versions");
    w.listBody(e.versions, [&](const Version& v) { writeVersion(w, v); });
  }
  w.close();
}

}  // namespace

harbell::Result<Response> DecodeResponse(std::string_view body) {
  HB_ASSIGN_OR_RETURN(json::Object doc, json::Stdjson().Decode(body));
  Response r;
  // Checked by hand because this function returns a Result, which the macro's bare Status return
  // does not suit.
  if (auto s = readList<vscode::Result>(doc, "results", r.results, readResult); !s) return fail(s.error());
  return r;
}

// Expects the extension itself as the top-level object, without the results wrapper that
// DecodeResponse reads.
harbell::Result<Extension> DecodeExtension(std::string_view body) {
  HB_ASSIGN_OR_RETURN(json::Object doc, json::Stdjson().Decode(body));
  Extension e;
  if (auto s = readExtensionObject(doc, e); !s) return fail(s.error());
  return e;
}

std::string Encode(const Response& r) {
  writer w;
  w.open();
  w.list("results", r.results, [&](const vscode::Result& res) {
    w.open();
    w.list("extensions", res.extensions, [&](const Extension& e) { writeExtension(w, e); });
    w.key("pagingToken");
    // Tests whether the token is set, not whether it has text, so an empty token survives the
    // round trip.
    if (res.pagingToken) {
      json::AppendString(w.out, *res.pagingToken);
    } else {
      w.out += "null";
    }
    w.list("resultMetadata", res.resultMetadata, [&](const Metadata& m) {
      w.open();
      w.str("metadataType", m.metadataType);
      w.list("metadataItems", m.metadataItems, [&](const MetadataItem& i) {
        w.open();
        w.str("name", i.name);
        w.integer("count", i.count);
        w.close();
      });
      w.close();
    });
    w.close();
  });
  w.close();
  // The move is needed: out is a member of a local, so returning it plainly would copy the whole
  // document.
  return std::move(w.out);
}

std::string Encode(const Extension& e) {
  writer w;
  writeExtension(w, e);
  return std::move(w.out);
}

}  // namespace harbell::sentrel::vscode
