/*
 * Turns JSON text into editable objects and writes them back, in input order for one codec and in
 * key order for the other. Parse builds a document of nodes in an arena; an Object is a handle to
 * one node that shares ownership of the document, so a change made through a child's handle shows
 * when the parent is encoded. Reads pass through find and wrap, which fill in lazy objects on
 * first use and turn nodes into Values, while Set turns a Value back into nodes with to_node.
 * Encoder then copies unchanged stretches of input and writes the rest member by member.
 */
#include "sentrel/jsoncodec/jsoncodec.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "sentrel/jsoncodec/decode.h"
#include "sentrel/jsoncodec/storage.h"
#include "sentrel/jsoncodec/writer.h"
#include "base/format.h"

namespace harbell::sentrel::jsoncodec {
namespace detail {

// Objects with more members than this get a hash index on first lookup.
constexpr uint32_t kLinearLookup = 32;

// The free functions and Encoder below reach the private parts of Object and Value through this
// one struct.
struct Access {
  static Object view(const std::shared_ptr<Doc>& doc, ObjNode* obj, const Codec* codec) {
    return Object(doc, obj, codec);
  }
  static const std::shared_ptr<Doc>& doc(const Object& o) { return o.doc_; }
  static ObjNode* obj(const Object& o) { return o.obj_; }
  static const auto& variant(const Value& v) { return v.v_; }
};

namespace {

// Strings, numbers and lists come out as copies, so changing a returned list does nothing to the
// document until it is given to Set. Objects, even those inside such a list, come out as views,
// and edits to them reach the document at once. The codec is handed down so that a nested object
// can be encoded by itself.
Value wrap(const std::shared_ptr<Doc>& doc, const Codec* codec, const Node& n) {
  switch (n.kind) {
    case kNNull: return Value();
    case kNFalse: return Value(false);
    case kNTrue: return Value(true);
    case kNNumber:
    case kNBadNumber: return Value(Number{std::string(n.str())});
    case kNString: return Value(std::string(n.str()));
    case kNArray: {
      List l;
      l.reserve(n.n);
      for (uint32_t i = 0; i < n.n; ++i) l.push_back(wrap(doc, codec, n.items[i]));
      return Value(std::move(l));
    }
    case kNObject: return Value(Access::view(doc, n.obj, codec));
  }
  return Value();
}

// Returns the position in o->members, or -1. It may read a lazy object's members and build an
// index, so even Get on a const Object can write to the document's storage.
int32_t find(Doc& doc, ObjNode* o, std::string_view key) {
  Materialize(doc, o);
  // The size tested here counts deleted members too, since the linear search would have to step
  // over them. Once built, an index is kept up to date by Set and Delete rather than built again.
  if (o->index == nullptr && o->size > kLinearLookup) {
    auto idx = std::make_unique<Index>();
    idx->reserve(o->live);
    for (uint32_t i = 0; i < o->size; ++i)
      if (!o->members[i].dead) (*idx)[o->members[i].key_view()] = i;
    // The node holds a plain pointer and the document owns the index. The index sits on the heap,
    // so growth of doc.indexes does not move it.
    o->index = idx.get();
    doc.indexes.push_back(std::move(idx));
  }
  if (o->index != nullptr) {
    auto it = o->index->find(key);
    return it == o->index->end() ? -1 : static_cast<int32_t>(it->second);
  }
  for (uint32_t i = 0; i < o->size; ++i) {
    const Member& m = o->members[i];
    if (!m.dead && m.key_len == key.size() && std::memcmp(m.key, key.data(), key.size()) == 0)
      return static_cast<int32_t>(i);
  }
  return -1;
}

// Storage form of a value: texts are copied into the arena, objects of this
// document are referred to, objects of another document are copied whole so
// that no storage outlives the document that owns it.
Node copy_node(Doc& doc, Doc& from, const Node& n);

// Deleted members are dropped, so the new array needs room only for the live ones. The source's
// input offsets, raw flags and index are not carried over, because they belong to the other
// document; the copy is looked up and written from its own members.
ObjNode* copy_obj(Doc& doc, Doc& from, ObjNode* src) {
  Materialize(from, src);
  auto* obj = static_cast<ObjNode*>(doc.arena.alloc(sizeof(ObjNode), alignof(ObjNode)));
  new (obj) ObjNode();
  obj->members = doc.arena.make_array<Member>(src->live);
  for (uint32_t i = 0; i < src->size; ++i) {
    const Member& m = src->members[i];
    if (m.dead) continue;
    Member& d = obj->members[obj->size++];
    // Takes over the key's length and flags; the key and value, which may still point into the
    // other document, are replaced just below.
    d = m;
    d.key = doc.arena.copy(m.key_view());
    d.value = copy_node(doc, from, m.value);
  }
  obj->cap = obj->live = obj->size;
  return obj;
}

// The plain copy of the node is enough for null and the booleans and carries length and flags for
// the rest. What is left is to replace each pointer into the other document.
Node copy_node(Doc& doc, Doc& from, const Node& n) {
  Node out = n;
  switch (n.kind) {
    case kNNumber:
    case kNBadNumber:
    case kNString: out.text = doc.arena.copy(n.str()); break;
    case kNArray: {
      Node* items = doc.arena.make_array<Node>(n.n);
      for (uint32_t i = 0; i < n.n; ++i) items[i] = copy_node(doc, from, n.items[i]);
      out.items = items;
      break;
    }
    case kNObject: out.obj = copy_obj(doc, from, n.obj); break;
    default: break;
  }
  return out;
}

std::string sanitize_utf8(std::string_view s) {
  // Writing through the writer maps invalid bytes to U+FFFD; decoding that
  // back gives the stored form.
  std::string quoted;
  AppendString(quoted, s);
  auto doc = Parse(std::move(quoted));
  if (!doc) return std::string();
  // The text is copied out because the temporary document that holds it goes away on return.
  return std::string((*doc)->root.str());
}

Node to_node(Doc& doc, const Value& v) {
  Node out;
  const auto& var = Access::variant(v);
  switch (var.index()) {
    case 0: out.kind = kNNull; break;
    case 1: out.kind = std::get<bool>(var) ? kNTrue : kNFalse; break;
    case 2: {
      const std::string& t = std::get<Number>(var).text;
      out.kind = kNNumber;
      // Value(double) uses these texts for the values JSON cannot express. Marked this way they
      // can be stored and read back like other numbers, and the failure comes when the document is
      // encoded.
      if (t == "NaN" || t == "+Inf" || t == "-Inf") out.kind = kNBadNumber;
      out.text = doc.arena.copy(t);
      out.n = static_cast<uint32_t>(t.size());
      break;
    }
    case 3: {
      const std::string& s = std::get<std::string>(var);
      out.kind = kNString;
      if (simdjson::validate_utf8(s.data(), s.size())) {
        out.text = doc.arena.copy(s);
        out.n = static_cast<uint32_t>(s.size());
      } else {
        std::string clean = sanitize_utf8(s);
        out.text = doc.arena.copy(clean);
        out.n = static_cast<uint32_t>(clean.size());
      }
      // Worked out once on the stored text, so that Encoder::string can append it without looking
      // at its bytes at every encoding.
      out.plain = NeedsNoEscaping(out.str()) ? 1 : 0;
      break;
    }
    case 4: {
      const List& l = std::get<List>(var);
      Node* items = doc.arena.make_array<Node>(l.size());
      for (size_t i = 0; i < l.size(); ++i) items[i] = to_node(doc, l[i]);
      out.kind = kNArray;
      out.items = items;
      out.n = static_cast<uint32_t>(l.size());
      break;
    }
    case 5: {
      const Object& o = std::get<Object>(var);
      ObjNode* src = Access::obj(o);
      if (src == nullptr) break;  // an object without storage is stored as null
      out.kind = kNObject;
      // An object of the same document is shared, not copied: after it is set under a second key,
      // an edit through either place shows in both. An object of another document is cut off from
      // its source by the copy.
      out.obj = Access::doc(o).get() == &doc ? src : copy_obj(doc, *Access::doc(o), src);
      break;
    }
  }
  return out;
}

// Writes stored values. Sorted selects the plain codec's key order. With a
// document, an object read from its input that nothing changed is copied from
// the input when those bytes are what would be written, and sorted orders are
// reused; without one, every object is written member by member and sorted
// on its own.
class Encoder {
 public:
  Encoder(std::string& out, bool sorted, Doc& doc, bool copy) : out_(out), sorted_(sorted), copy_(copy), doc_(doc) {}

  // Depth is the number of containers around the value. The outermost object has depth 0, so 1000
  // nested containers are written and one more is refused; scalars are not checked. A failure
  // leaves partial text in out_, which encode does not return.
  Status node(const Node& n, int depth) {
    switch (n.kind) {
      case kNNull: out_ += "null"; return ok();
      case kNFalse: out_ += "false"; return ok();
      case kNTrue: out_ += "true"; return ok();
      // Numbers are written as the text they were kept in, so 1.50 does not become 1.5 and no
      // digits are lost.
      case kNNumber: out_.append(n.text, n.n); return ok();
      case kNBadNumber: return fail(errorf("json: unsupported value: {}", n.str()));
      case kNString: string(n.text, n.n, n.plain); return ok();
      case kNArray: {
        if (depth >= kMaxDepth) return too_deep();
        out_.push_back('[');
        for (uint32_t i = 0; i < n.n; ++i) {
          if (i > 0) out_.push_back(',');
          HB_TRY(node(n.items[i], depth + 1));
        }
        out_.push_back(']');
        return ok();
      }
      case kNObject: return object(n.obj, depth);
    }
    return ok();
  }

  // Tries the cheapest way first: copy the input bytes, else read a lazy object for this one
  // writing, else write the members. An object that Set has placed deeper than it was read fails
  // the src_depth test, and so do the objects read with it, so the depth check runs on everything
  // inside.
  Status object(const ObjNode* o, int depth) {
    if (depth >= kMaxDepth) return too_deep();
    // Not deeper than where it was read: there, everything inside was within
    // the depth bound, so writing it member by member would not fail.
    if (copy_ && (o->raw & (sorted_ ? kRawSorted : kRawKept)) != 0 && depth <= o->src_depth &&
        !doc_.holds_change(o->src_off, o->src_len)) {
      out_.append(doc_.input, o->src_off, o->src_len);
      return ok();
    }
    if (o->lazy) {
      // Read into the writer's own arena for this once, given back after.
      const Arena::Mark mark = scratch_.mark();
      const ObjNode read = Materialized(doc_, o, scratch_);
      Status st = object(&read, depth);
      // The status is held until the arena is given back, so a failure releases it too. Nested
      // lazy objects take and release their marks in last-in, first-out order.
      scratch_.release(mark);
      return st;
    }
    out_.push_back('{');
    bool first = true;
    if (!sorted_ || is_sorted(o)) {
      for (uint32_t i = 0; i < o->size; ++i) {
        const Member& m = o->members[i];
        if (m.dead) continue;
        if (!first) out_.push_back(',');
        first = false;
        HB_TRY(member(m, depth));
      }
    } else {
      // order_ is one stack shared by all objects being written, and base is where this object's
      // part starts. If an outer object has 3 positions there, a nested one of 10 uses places 3 to
      // 12 and cuts the stack back to 3 before the outer one goes on.
      size_t base = order_.size();
      const Member* ms = o->members;
      if (!copy_ || !same_keys_as_last(o)) {
        for (uint32_t i = 0; i < o->size; ++i)
          if (!o->members[i].dead) order_.push_back(i);
        std::sort(order_.begin() + static_cast<ptrdiff_t>(base), order_.end(),
                  [ms](uint32_t a, uint32_t b) { return ms[a].key_view() < ms[b].key_view(); });
        if (copy_) remember_keys(o, base);
      } else {
        const Shape& sh = shapes_[o->size % kShapes];
        // Copied rather than walked in place: a nested object whose size falls in the same slot
        // may replace the shape while this object's members are being written.
        order_.insert(order_.end(), sh.order.begin(), sh.order.end());
      }
      // Goes by position, not by iterator, because a nested object may make order_ reallocate.
      // Each nested object restores the size before it returns, so the bound holds at every turn.
      for (size_t k = base; k < order_.size(); ++k) {
        if (!first) out_.push_back(',');
        first = false;
        HB_TRY(member(ms[order_[k]], depth));
      }
      order_.resize(base);
    }
    out_.push_back('}');
    return ok();
  }

 private:
  static Status too_deep() { return fail(errorf("json: exceeded max depth of {} while encoding", kMaxDepth)); }

  // Deleted members are passed over, and an object with no or one live member counts as sorted.
  // Keys compare byte by byte as unsigned values, the same comparison the sort uses, so both ways
  // give one order.
  static bool is_sorted(const ObjNode* o) {
    const Member* prev = nullptr;
    for (uint32_t i = 0; i < o->size; ++i) {
      const Member& m = o->members[i];
      if (m.dead) continue;
      if (prev != nullptr && !(prev->key_view() < m.key_view())) return false;
      prev = &m;
    }
    return true;
  }

  Status member(const Member& m, int depth) {
    string(m.key, m.key_len, m.key_plain);
    out_.push_back(':');
    return node(m.value, depth + 1);
  }

  void string(const char* p, uint32_t n, uint8_t plain) {
    if (plain) {
      // Appended rather than resized and filled: resizing would clear the
      // bytes first.
      out_.push_back('"');
      out_.append(p, n);
      out_.push_back('"');
    } else {
      AppendString(out_, {p, n});
    }
  }

  // The entries of a manifest repeat one another's keys (every version
  // lists the same fields, often the same dependencies): an object whose
  // keys are those of the last object of its size, in the same order, is
  // written in that object's sorted order without sorting again.
  struct Shape {
    // The keys in stored order, as views that own no text.
    std::vector<std::string_view> keys;
    // Positions in the member array, in sorted order: stored keys c, a, b would give 1, 2, 0.
    // Being positions, they serve another object with the same keys in the same places.
    std::vector<uint32_t> order;
  };
  static constexpr size_t kShapes = 64;

  // Sizes 10 and 74 share slot 10, so the count is compared before the keys; an unused slot has no
  // keys and never matches. Objects with deleted members are left out because their positions
  // would not line up with a full order.
  bool same_keys_as_last(const ObjNode* o) const {
    if (o->live != o->size || o->size < 8) return false;
    const Shape& sh = shapes_[o->size % kShapes];
    if (sh.keys.size() != o->size) return false;
    for (uint32_t i = 0; i < o->size; ++i)
      if (sh.keys[i] != o->members[i].key_view()) return false;
    return true;
  }

  // Every test comes before the slot is cleared, so an object that is turned away leaves the
  // earlier shape whole and usable.
  void remember_keys(const ObjNode* o, size_t base) {
    if (o->live != o->size || o->size < 8) return;
    // Only keys that lie in the input stay put: the writer's arena is
    // reused once an object read into it is written.
    const char* lo = doc_.input.data();
    const char* hi = lo + doc_.size;
    for (uint32_t i = 0; i < o->size; ++i)
      if (o->members[i].key < lo || o->members[i].key >= hi) return;
    Shape& sh = shapes_[o->size % kShapes];
    sh.keys.clear();
    for (uint32_t i = 0; i < o->size; ++i) sh.keys.push_back(o->members[i].key_view());
    // Must run before any member is written, while order_ from base on holds just this object's
    // positions.
    sh.order.assign(order_.begin() + static_cast<ptrdiff_t>(base), order_.end());
  }

  std::string& out_;
  bool sorted_;
  bool copy_;
  Doc& doc_;
  Arena scratch_;
  std::vector<uint32_t> order_;
  // Lives for one encoding only, so the key views kept in it cannot outlast the document they
  // point into.
  Shape shapes_[kShapes];
};

// One flag decides both what is accepted at the top level and the order of keys written. The name
// is held as a view, so it must outlive the codec; both instances pass literals.
class CodecImpl : public Codec {
 public:
  CodecImpl(bool keep_order, std::string_view name) : keep_order_(keep_order), name_(name) {}

  // Parse takes over its text, hence the copy; a caller that can give up its string saves it by
  // calling DecodeOwned.
  Result<Object> Decode(std::string_view data) const override {
    std::string copy;
    copy.reserve(data.size() + 64);
    copy.append(data);
    return DecodeOwned(std::move(copy));
  }

  Result<Object> DecodeOwned(std::string data) const override {
    HB_ASSIGN_OR_RETURN(auto doc, Parse(std::move(data)));
    const Node& root = doc->root;
    // The order of these tests matters: the order-keeping codec refuses a top-level null, while
    // the other returns an object without storage for it. Such an object has no members, ignores
    // Set and is encoded as null again.
    if (root.kind == kNObject) return Access::view(doc, root.obj, this);
    if (keep_order_) return fail(Error("expected '{'"));
    if (root.kind == kNNull) return Access::view(doc, nullptr, this);
    return fail(errorf("json: cannot unmarshal {} into an object", kind_text(root.kind)));
  }

  Result<std::string> Encode(const Object& obj) const override { return encode(obj, true); }

  Result<std::string> encode(const Object& obj, bool copy) const {
    // Codecs are compared by address, which works because Jsonmap and Stdjson each hand out a
    // single instance. An object that has no codec is refused here as well.
    if (obj.codec() != this) {
      std::string type = obj.codec() != nullptr ? std::string(obj.codec()->Name()) + " object" : "object without codec";
      return fail(errorf("json codec mismatch: {} codec cannot encode {}", name_, type));
    }
    ObjNode* o = Access::obj(obj);
    if (o == nullptr) return std::string("null");
    std::string out;
    // Edits rarely grow a manifest by much; growing past the reserve would
    // copy the whole output once more.
    size_t in = Access::doc(obj)->input.size();
    // For 1600 bytes of input this reserves 1600 + 100 + 4096 = 5796. The size is that of the
    // whole document, even when only a nested object is encoded.
    out.reserve(in + in / 16 + 4096);
    Encoder enc(out, !keep_order_, *Access::doc(obj), copy);
    HB_TRY(enc.object(o, 0));
    return out;
  }

  std::string_view Name() const override { return name_; }

 private:
  static std::string_view kind_text(NodeKind k) {
    switch (k) {
      case kNArray: return "array";
      case kNString: return "string";
      case kNNumber: return "number";
      case kNTrue:
      case kNFalse: return "bool";
      default: return "value";
    }
  }

  bool keep_order_;
  std::string_view name_;
};

}  // namespace

// Turns off both the copying of input bytes and the reuse of sorted orders, so its result can be
// held against that of Encode. An object with no codec, or with one of another class, gives an
// error.
Result<std::string> EncodeMemberwise(const Object& obj) {
  const auto* codec = dynamic_cast<const CodecImpl*>(obj.codec());
  if (codec == nullptr) return fail(Error("object without codec"));
  return codec->encode(obj, false);
}

}  // namespace detail

using detail::Access;

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

// A constructor cannot report failure, so values that are not finite are kept as marker texts that
// to_node recognises.
Value::Value(double d) {
  if (std::isfinite(d)) {
    v_ = Number{format_json_number(d)};
  } else {
    v_ = Number{std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")};
  }
}

Result<Value> Value::FromNumberText(std::string_view text) {
  std::string s(text);
  // A JSON text may have white space around its value, so Parse alone would let " 1" through.
  // Requiring a digit at the end and a digit or minus sign at the start rules that out, and the
  // text can be kept exactly as given.
  bool bare = !s.empty() && s.back() >= '0' && s.back() <= '9' && (s[0] == '-' || (s[0] >= '0' && s[0] <= '9'));
  auto doc = bare ? detail::Parse(s) : fail(Error("not a number"));
  if (!doc || (*doc)->root.kind != detail::kNNumber) return fail(errorf("not a JSON number: {}", quote(text)));
  return Value(Number{std::move(s)});
}

// The cases follow the order of the alternatives in v_, as does the switch in to_node; a change to
// that order has to be made in both.
Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kBool;
    case 2: return Kind::kNumber;
    case 3: return Kind::kString;
    case 4: return Kind::kList;
    default: return Kind::kObject;
  }
}

double Value::as_double() const {
  const std::string& t = number_text();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d unchanged out of range: a negative exponent means
    // the value underflowed to zero, otherwise it overflowed.
    bool neg = !t.empty() && t[0] == '-';
    size_t e = t.find_first_of("eE");
    bool tiny = e != std::string::npos && e + 1 < t.size() && t[e + 1] == '-';
    if (tiny) return neg ? -0.0 : 0.0;
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  return d;
}

// The whole text must be an integer within range: 12.0 and 1e3 stop short of the end, and
// 9223372036854775808 is one too large, so all three give no value.
std::optional<int64_t> Value::as_int64() const {
  const std::string& t = number_text();
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

void Object::All(const std::function<bool(std::string_view, const Value&)>& f) const {
  if (obj_ == nullptr) return;
  detail::Materialize(*doc_, obj_);
  // Size and members are read afresh at each turn, because f may call Set and replace the array. A
  // member that f appends is visited later in the same walk, and one it deletes ahead is skipped.
  for (uint32_t i = 0; i < obj_->size; ++i) {
    const detail::Member& m = obj_->members[i];
    if (m.dead) continue;
    Value v = detail::wrap(doc_, codec_, m.value);
    // The key stays valid while f runs: member texts are never freed.
    if (!f(m.key_view(), v)) return;
  }
}

// The member is only marked, so the positions held by the index stay right for the others. Its
// place is not used again: setting the key once more appends it at the end.
void Object::Delete(std::string_view key) {
  if (obj_ == nullptr) return;
  int32_t i = detail::find(*doc_, obj_, key);
  if (i < 0) return;
  doc_->touch(obj_);
  obj_->members[i].dead = 1;
  --obj_->live;
  if (obj_->index != nullptr) obj_->index->erase(key);
}

// A missing key gives no value, while a member that is null gives a Value of kind null.
std::optional<Value> Object::Get(std::string_view key) const {
  if (obj_ == nullptr) return std::nullopt;
  int32_t i = detail::find(*doc_, obj_, key);
  if (i < 0) return std::nullopt;
  return detail::wrap(doc_, codec_, obj_->members[i].value);
}

size_t Object::Len() const { return obj_ == nullptr ? 0 : obj_->live; }

// Replacing a value keeps the member's place; a new key goes last. With a and b stored, setting a
// leaves the order a, b, but deleting and then setting it gives b, a. On an object without storage
// the call does nothing.
void Object::Set(std::string_view key, Value value) {
  if (obj_ == nullptr) return;
  detail::Doc& doc = *doc_;
  detail::Node n = detail::to_node(doc, value);
  int32_t i = detail::find(doc, obj_, key);
  doc.touch(obj_);
  if (i >= 0) {
    obj_->members[i].value = n;
    return;
  }
  // Capacity goes 4, 8, 16 and so on for an object that starts empty. Only the member records
  // move; key texts stay where they are, so the views in the index remain valid.
  if (obj_->size == obj_->cap) {
    uint32_t cap = obj_->cap < 4 ? 4 : obj_->cap * 2;
    auto* grown = doc.arena.make_array<detail::Member>(cap);
    if (obj_->size > 0) std::memcpy(static_cast<void*>(grown), obj_->members, sizeof(detail::Member) * obj_->size);
    obj_->members = grown;
    obj_->cap = cap;
  }
  detail::Member& m = obj_->members[obj_->size];
  std::string clean;
  std::string_view k = key;
  if (!simdjson::validate_utf8(key.data(), key.size())) {
    clean = detail::sanitize_utf8(key);
    k = clean;
  }
  m.key = doc.arena.copy(k);
  m.key_len = static_cast<uint32_t>(k.size());
  m.key_plain = NeedsNoEscaping(k) ? 1 : 0;
  m.dead = 0;
  m.value = n;
  // The index must hold the stored key, since the caller's text may be gone after the call. It is
  // entered before size grows, while size is still the new member's position.
  if (obj_->index != nullptr) (*obj_->index)[m.key_view()] = obj_->size;
  ++obj_->size;
  ++obj_->live;
}

// Keeps the order of keys and accepts only an object at the top level.
const Codec& Jsonmap() {
  static const detail::CodecImpl codec(true, "jsonmap");
  return codec;
}

// Writes keys in sorted order and also accepts a top-level null.
const Codec& Stdjson() {
  static const detail::CodecImpl codec(false, "stdjson");
  return codec;
}

namespace {
Error missing(std::string_view key) { return errorf("missing field: {}", quote(key)); }
Error mistyped(std::string_view key, Kind got, Kind want) {
  return errorf("field {} is {}, expected {}", quote(key), KindName(got), KindName(want));
}

// The kind asked for must match T, since the check uses one and the conversion the other. A member
// that is null is reported as mistyped, not missing. Moving out of v is possible because Get
// returned a Value of its own; an object obtained this way is still a view into the document.
template <class T>
Result<T> get_as(const Object& obj, std::string_view key, Kind want) {
  auto v = obj.Get(key);
  if (!v) return fail(missing(key));
  if (v->kind() != want) return fail(mistyped(key, v->kind(), want));
  if constexpr (std::is_same_v<T, std::string>) {
    return std::move(v->as_string());
  } else if constexpr (std::is_same_v<T, List>) {
    return std::move(v->as_list());
  } else {
    return std::move(v->as_object());
  }
}
}  // namespace

template <>
Result<std::string> GetField<std::string>(const Object& obj, std::string_view key) {
  return get_as<std::string>(obj, key, Kind::kString);
}
template <>
Result<Object> GetField<Object>(const Object& obj, std::string_view key) {
  return get_as<Object>(obj, key, Kind::kObject);
}
template <>
Result<List> GetField<List>(const Object& obj, std::string_view key) {
  return get_as<List>(obj, key, Kind::kList);
}

}  // namespace harbell::sentrel::jsoncodec
