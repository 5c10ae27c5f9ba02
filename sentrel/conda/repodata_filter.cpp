// The decoding repodata filter, which the copying one (repodata_splice.h)
// leaves every document to that it cannot read exactly. A large channel's index is a few hundred megabytes of
// JSON, nearly all of it the two package maps; decoding it whole would hold
// a tree about as large as the text beside the text and the output. Instead
// the document's structure is scanned in place: each package member is
// decoded on its own through the request's JSON codec (which validates it
// and gives its escaping), evaluated, and, when it stays, encoded straight
// into the output. Everything else is decoded and encoded as one small
// document with the package maps emptied, so the codec still decides the
// key order and the number and string forms of the whole answer.
#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "sentrel/conda/conda.h"
#include "sentrel/conda/repodata_splice.h"
#include "sentrel/ecosystem/family.h"
#include "base/format.h"

namespace harbell::sentrel::conda {
namespace {

constexpr std::array<std::string_view, 2> kPackagesKeys = {"packages", "packages.conda"};

struct Span {
  size_t b = 0, e = 0;
  std::string_view in(std::string_view s) const { return s.substr(b, e - b); }
};

struct Member {
  std::string_view key;  // decoded
  Span rawKey, rawValue;
  bool dead = false;  // repeated later
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error syntax(std::string_view what, size_t at) { return errorf("{} at offset {}", what, at); }

// The structure of one JSON text, read without building it. What lies inside
// a value is checked later, by the codec that decodes it.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t skipSpace(size_t i) const {
    while (i < s_.size() && isSpace(s_[i])) ++i;
    return i;
  }

  Result<size_t> stringEnd(size_t i) const {
    for (++i; i < s_.size(); ++i) {
      if (s_[i] == '"') return i + 1;
      if (s_[i] == '\\') ++i;
    }
    return fail(syntax("unterminated string", i));
  }

  Result<size_t> valueEnd(size_t i) const {
    if (i >= s_.size()) return fail(syntax("unexpected end of input", i));
    char c = s_[i];
    if (c == '"') return stringEnd(i);
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i < s_.size()) {
        char d = s_[i];
        if (d == '"') {
          HB_ASSIGN_OR_RETURN(i, stringEnd(i));
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        else if (d == '}' || d == ']') --depth;
        ++i;
        if (depth == 0) return i;
      }
      return fail(syntax("unexpected end of input", i));
    }
    size_t start = i;
    while (i < s_.size() && !isSpace(s_[i]) && s_[i] != ',' && s_[i] != '}' && s_[i] != ']') ++i;
    if (i == start) return fail(syntax(fmt::format("unexpected character {}", quote(std::string(1, c))), i));
    return i;
  }

  // The members of the object at i, in order; returns the offset after it.
  template <class F>
  Result<size_t> members(size_t i, F&& each) const {
    i = skipSpace(i);
    if (i >= s_.size() || s_[i] != '{') return fail(syntax("expected '{'", i));
    i = skipSpace(i + 1);
    if (i < s_.size() && s_[i] == '}') return i + 1;
    while (true) {
      if (i >= s_.size() || s_[i] != '"') return fail(syntax("expected a member name", i));
      Span key{i, 0};
      HB_ASSIGN_OR_RETURN(key.e, stringEnd(i));
      i = skipSpace(key.e);
      if (i >= s_.size() || s_[i] != ':') return fail(syntax("expected ':'", i));
      i = skipSpace(i + 1);
      Span value{i, 0};
      HB_ASSIGN_OR_RETURN(value.e, valueEnd(i));
      HB_TRY(each(key, value));
      i = skipSpace(value.e);
      if (i < s_.size() && s_[i] == ',') {
        i = skipSpace(i + 1);
        continue;
      }
      if (i < s_.size() && s_[i] == '}') return i + 1;
      return fail(syntax("expected ',' or '}'", i));
    }
  }

 private:
  std::string_view s_;
};

jsoncodec::Kind kindOf(char c) {
  switch (c) {
    case '{': return jsoncodec::Kind::kObject;
    case '[': return jsoncodec::Kind::kList;
    case '"': return jsoncodec::Kind::kString;
    case 't':
    case 'f': return jsoncodec::Kind::kBool;
    case 'n': return jsoncodec::Kind::kNull;
    default: return jsoncodec::Kind::kNumber;
  }
}

// Decodes one member as the one-member object {key:value}.
Result<jsoncodec::Object> decodeMember(const jsoncodec::Codec& codec, std::string_view rawKey, std::string_view rawValue) {
  std::string text;
  text.reserve(rawKey.size() + rawValue.size() + 3);
  text += '{';
  text += rawKey;
  text += ':';
  text += rawValue;
  text += '}';
  return codec.DecodeOwned(std::move(text));
}

// A member name as the codec reads it. Names without escapes are their own
// text; the others are decoded and kept in store.
Result<std::string_view> decodeKey(const jsoncodec::Codec& codec, std::string_view rawKey,
                                   std::deque<std::string>& store) {
  std::string_view inner = rawKey.substr(1, rawKey.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  HB_ASSIGN_OR_RETURN(auto obj, decodeMember(codec, rawKey, "0"));
  std::string key;
  obj.All([&](std::string_view k, const jsoncodec::Value&) {
    key = std::string(k);
    return false;
  });
  store.push_back(std::move(key));
  return std::string_view(store.back());
}

// Whether the codec writes members in key order rather than as read.
Result<bool> sortsKeys(const jsoncodec::Codec& codec) {
  HB_ASSIGN_OR_RETURN(auto probe, codec.Decode(R"({"b":0,"a":0})"));
  HB_ASSIGN_OR_RETURN(auto text, codec.Encode(probe));
  return text == R"({"a":0,"b":0})";
}

// A member a later one of the same name replaces is never filtered, but a
// document the codec would refuse is refused all the same.
Status checkReplaced(const jsoncodec::Codec& codec, std::string_view doc, const Member& m) {
  auto obj = decodeMember(codec, m.rawKey.in(doc), m.rawValue.in(doc));
  if (!obj) return fail(obj.error());
  return ok();
}

// The members of one package map in the codec's order, a repeated name
// keeping its later value at its later place, as the codec does.
Result<std::vector<Member>> packageMembers(std::string_view doc, const Scanner& scan, Span map,
                                           const jsoncodec::Codec& codec, bool sorted, std::deque<std::string>& keys) {
  std::vector<Member> out;
  std::unordered_map<std::string_view, size_t> seen;
  auto end = scan.members(map.b, [&](Span k, Span v) -> Status {
    HB_ASSIGN_OR_RETURN(auto key, decodeKey(codec, k.in(doc), keys));
    if (!sorted) {
      auto [it, fresh] = seen.emplace(key, out.size());
      if (!fresh) {
        HB_TRY(checkReplaced(codec, doc, out[it->second]));
        out[it->second].dead = true;
        it->second = out.size();
      }
    }
    out.push_back(Member{key, k, v});
    return ok();
  });
  if (!end) return fail(end.error());
  if (!sorted && seen.size() != out.size()) {
    out.erase(std::remove_if(out.begin(), out.end(), [](const Member& m) { return m.dead; }), out.end());
  }
  if (sorted) {
    std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    // Of equal names the last read wins.
    std::vector<Member> unique;
    unique.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      if (i + 1 < out.size() && out[i + 1].key == out[i].key) {
        HB_TRY(checkReplaced(codec, doc, out[i]));
        continue;
      }
      unique.push_back(out[i]);
    }
    out.swap(unique);
  }
  return out;
}

// The name and version of a package: the entry's own, completed from its
// file name where one is missing or empty.
std::pair<std::string, std::string> entryCoordinates(std::string_view filename, const jsoncodec::Value& entry) {
  std::string name, version;
  if (entry.is_object()) {
    if (auto v = entry.as_object().Get("name"); v && v->is_string()) name = v->as_string();
    if (auto v = entry.as_object().Get("version"); v && v->is_string()) version = v->as_string();
  }
  if (name.empty() || version.empty()) {
    if (auto m = matchFilename(filename)) {
      if (name.empty()) name = std::move(m->name);
      if (version.empty()) version = std::move(m->version);
    }
  }
  return {std::move(name), std::move(version)};
}

// Appends the members of one package map that the rules allow.
Status appendAllowed(std::string& out, std::string_view doc, const std::vector<Member>& members,
                     std::string_view channel, const firewall::FirewallRequestContext& ctx) {
  bool first = true;
  for (const Member& m : members) {
    auto obj = decodeMember(*ctx.JSONCodec, m.rawKey.in(doc), m.rawValue.in(doc));
    if (!obj) return fail(wrap(obj.error(), "decode repodata"));
    jsoncodec::Value entry;
    obj->All([&](std::string_view, const jsoncodec::Value& v) {
      entry = v;
      return false;
    });
    auto [name, version] = entryCoordinates(m.key, entry);
    if (name.empty() || version.empty()) {
      ctx.Logger.warn("repodata: dropping package with empty name or version", {{"filename", m.key}});
      continue;
    }
    model::RulePtr rule =
        ecosystem::EvaluateVersion(kPackageType, channel, name, version, ctx, nullptr, "Rule engine evaluation");
    if (!rule || rule->Action != "allow") continue;
    auto text = ctx.JSONCodec->Encode(*obj);
    if (!text) return fail(wrap(text.error(), "encode repodata"));
    if (!first) out += ',';
    first = false;
    out.append(*text, 1, text->size() - 2);
  }
  return ok();
}

}  // namespace

Result<std::string> filterRepodataDecoding(std::string_view doc, std::string_view channel,
                                           const firewall::FirewallRequestContext& ctx) {
  if (ctx.JSONCodec == nullptr) return fail(Error("JSONCodec is nil"));
  const jsoncodec::Codec& codec = *ctx.JSONCodec;
  std::deque<std::string> keys;
  Scanner scan(doc);

  // The top level with the package maps emptied.
  std::vector<std::optional<Span>> maps(kPackagesKeys.size());
  std::string skeleton = "{";
  auto end = scan.members(0, [&](Span k, Span v) -> Status {
    HB_ASSIGN_OR_RETURN(auto key, decodeKey(codec, k.in(doc), keys));
    auto which = std::find(kPackagesKeys.begin(), kPackagesKeys.end(), key);
    if (skeleton.size() > 1) skeleton += ',';
    skeleton += k.in(doc);
    skeleton += ':';
    if (which == kPackagesKeys.end()) {
      skeleton += v.in(doc);
    } else {
      skeleton += "{}";
      maps[which - kPackagesKeys.begin()] = v;
    }
    return ok();
  });
  if (!end) return fail(wrap(end.error(), "decode repodata"));
  if (scan.skipSpace(*end) != doc.size()) return fail(wrap(syntax("trailing data", *end), "decode repodata"));
  skeleton += '}';
  auto top = codec.DecodeOwned(std::move(skeleton));
  if (!top) return fail(wrap(top.error(), "decode repodata"));
  auto encodedTop = codec.Encode(*top);
  if (!encodedTop) return fail(wrap(encodedTop.error(), "encode repodata"));

  auto sorted = sortsKeys(codec);
  if (!sorted) return fail(wrap(sorted.error(), "encode repodata"));
  std::vector<std::vector<Member>> members(kPackagesKeys.size());
  for (size_t i = 0; i < kPackagesKeys.size(); ++i) {
    if (!maps[i]) continue;
    char c = doc[maps[i]->b];
    if (c != '{') {
      return fail(errorf("repodata field {} is {}, expected object", quote(kPackagesKeys[i]),
                         jsoncodec::KindName(kindOf(c))));
    }
    auto m = packageMembers(doc, scan, *maps[i], codec, *sorted, keys);
    if (!m) return fail(wrap(m.error(), "decode repodata"));
    members[i] = std::move(*m);
  }

  // Where the emptied maps sit in the encoded top level.
  const std::string& skel = *encodedTop;
  Scanner skelScan(skel);
  std::vector<std::pair<size_t, size_t>> slots;  // offset after '{', package key
  auto walked = skelScan.members(0, [&](Span k, Span v) -> Status {
    HB_ASSIGN_OR_RETURN(auto key, decodeKey(codec, k.in(skel), keys));
    auto which = std::find(kPackagesKeys.begin(), kPackagesKeys.end(), key);
    if (which != kPackagesKeys.end() && v.e - v.b == 2) slots.emplace_back(v.b + 1, which - kPackagesKeys.begin());
    return ok();
  });
  if (!walked) return fail(wrap(walked.error(), "encode repodata"));

  std::string out;
  out.reserve(doc.size() + skel.size() + 4096);
  size_t at = 0;
  for (auto [offset, which] : slots) {
    out.append(skel, at, offset - at);
    HB_TRY(appendAllowed(out, doc, members[which], channel, ctx));
    at = offset;
  }
  out.append(skel, at, std::string::npos);
  return out;
}

Result<std::string> filterRepodata(std::string_view doc, std::string_view channel,
                                   const firewall::FirewallRequestContext& ctx) {
  if (auto spliced = spliceRepodata(doc, channel, ctx)) return std::move(*spliced);
  return filterRepodataDecoding(doc, channel, ctx);
}

}  // namespace harbell::sentrel::conda
