/*
 * Turns marshalled bytes into a graph of values owned by a Document, and turns such a graph back
 * into bytes. Read runs a Reader that descends from one type byte to the next and keeps two
 * tables, of symbols and of objects, through which links find what was read earlier. Write runs a
 * Writer that builds both tables afresh and numbers its own links, so the input's numbering does
 * not survive. Both sides must enter objects in the same order, or a written link would name the
 * wrong value.
 */
#include "sentrel/rubygems/marshal.h"

#include <map>
#include <unordered_map>

#include "base/format.h"

namespace harbell::sentrel::rubygems::marshal {

// Each node has its own heap allocation, so the returned pointer stays good while nodes_ grows.
// Values refer to one another by these addresses for as long as the Document lives.
Value* Document::make(Kind kind) {
  nodes_.push_back(std::make_unique<Value>());
  nodes_.back()->kind = kind;
  return nodes_.back().get();
}

namespace {

struct Symbol {
  std::string Name;
  std::vector<IVar> IVars;
};

// Serves one document: pos_ only moves forward, and both tables number from the start of the data.
// Bytes are taken through byte() or after count() has checked a length, which keeps pos_ from
// passing the end and left() from wrapping.
class Reader {
 public:
  Reader(std::string_view data, Document& doc) : data_(data), doc_(doc) {}

  Result<const Value*> document() {
    if (data_.size() < 2 || data_[0] != '\x04' || data_[1] != '\x08') {
      return fail(Error("not a marshal 4.8 document"));
    }
    pos_ = 2;
    HB_ASSIGN_OR_RETURN(const Value* root, object(0));
    // The graph has no place for trailing bytes, so accepting them would lose them without notice
    // when it is written.
    if (pos_ != data_.size()) return fail(errorf("{} bytes after the document", data_.size() - pos_));
    return root;
  }

 private:
  size_t left() const { return data_.size() - pos_; }

  Result<unsigned char> byte() {
    if (pos_ >= data_.size()) return fail(Error("document cut short"));
    return static_cast<unsigned char>(data_[pos_++]);
  }

  // Ruby's packed integer: small values in one byte, others as up to eight
  // little-endian bytes after a signed count.
  Result<int64_t> integer() {
    HB_ASSIGN_OR_RETURN(unsigned char first, byte());
    // The sign matters: first bytes 5 to 127 stand for 0 to 122, and -128 to -5 for -123 to 0.
    // That leaves 1 to 4 and -1 to -4 as byte counts.
    const int c = static_cast<signed char>(first);
    if (c == 0) return int64_t{0};
    if (c > 4) return int64_t{c - 5};
    if (c < -4) return int64_t{c + 5};
    const int n = c > 0 ? c : -c;
    // A negative number starts from all ones, so the bytes not given extend its sign. With ff 00
    // the count is 1, the lowest byte is cleared and set to 0, and the result is -256; 01 ff
    // starts from zero and gives 255.
    uint64_t x = c > 0 ? 0 : ~uint64_t{0};
    for (int i = 0; i < n; ++i) {
      HB_ASSIGN_OR_RETURN(unsigned char b, byte());
      x &= ~(uint64_t{0xff} << (8 * i));
      x |= uint64_t{b} << (8 * i);
    }
    return static_cast<int64_t>(x);
  }

  // A count of things each taking at least per bytes of what is left.
  Result<size_t> count(size_t per) {
    HB_ASSIGN_OR_RETURN(int64_t n, integer());
    if (n < 0) return fail(errorf("negative length {}", n));
    // Dividing what is left, instead of multiplying n, cannot overflow. The check comes before
    // callers reserve or copy, so a count of 2147483647 in an eight-byte document fails here and
    // asks for no memory.
    if (static_cast<uint64_t>(n) > left() / per) return fail(errorf("length {} runs past the document", n));
    return static_cast<size_t>(n);
  }

  Result<std::string> bytes() {
    HB_ASSIGN_OR_RETURN(size_t n, count(1));
    std::string out(data_.substr(pos_, n));
    pos_ += n;
    return out;
  }

  Result<Value*> make(Kind kind) {
    if (doc_.size() >= kMaxNodes) return fail(errorf("more than {} values", kMaxNodes));
    return doc_.make(kind);
  }

  // The object table: every value that is not immediate or a symbol, in
  // the order Ruby enters them.
  void remember(const Value* v) { objects_.push_back(v); }

  // A symbol where the format wants one (a class, an instance variable).
  Result<const Symbol*> symbol(size_t depth) {
    HB_ASSIGN_OR_RETURN(unsigned char type, byte());
    return symbolOf(type, depth);
  }

  Result<const Symbol*> symbolOf(unsigned char type, size_t depth) {
    switch (type) {
      case ':': {
        HB_ASSIGN_OR_RETURN(std::string name, bytes());
        symbols_.push_back(std::make_unique<Symbol>(Symbol{std::move(name), {}}));
        return symbols_.back().get();
      }
      case ';': {
        HB_ASSIGN_OR_RETURN(int64_t i, integer());
        // Links only point back: the first symbol is number 0, and a number equal to the table's
        // size has not been read yet.
        if (i < 0 || static_cast<uint64_t>(i) >= symbols_.size()) return fail(errorf("symbol link {} unknown", i));
        return symbols_[static_cast<size_t>(i)].get();
      }
      case 'I': {
        HB_ASSIGN_OR_RETURN(unsigned char inner, byte());
        if (inner != ':') return fail(Error("instance variables on a symbol link"));
        HB_ASSIGN_OR_RETURN(std::string name, bytes());
        symbols_.push_back(std::make_unique<Symbol>(Symbol{std::move(name), {}}));
        // The symbol enters the table before its variables are read, so its number is lower than
        // that of a new symbol inside them. The pointer survives those additions because the table
        // holds unique_ptrs.
        Symbol* s = symbols_.back().get();
        HB_ASSIGN_OR_RETURN(auto vars, ivars(depth));
        s->IVars = std::move(vars);
        return s;
      }
      default:
        return fail(errorf("expected a symbol, found type {}", quote(std::string(1, static_cast<char>(type)))));
    }
  }

  Result<std::vector<IVar>> ivars(size_t depth) {
    HB_ASSIGN_OR_RETURN(size_t n, count(2));
    std::vector<IVar> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      HB_ASSIGN_OR_RETURN(const Symbol* name, symbol(depth + 1));
      HB_ASSIGN_OR_RETURN(const Value* v, object(depth + 1));
      out.push_back(IVar{name->Name, v});
    }
    return out;
  }

  Result<const Value*> object(size_t depth) {
    // The root is at depth 0, so a value at depth 64 is still read and one at 65 is refused.
    if (depth > kMaxDepth) return fail(errorf("nested deeper than {}", kMaxDepth));
    HB_ASSIGN_OR_RETURN(unsigned char type, byte());
    return objectOf(type, depth, nullptr);
  }

  // wantIVars: set when an "I" wrapper is around this value and the value
  // reads the variables itself (a user def, whose variables are its bytes').
  Result<const Value*> objectOf(unsigned char type, size_t depth, bool* wantIVars) {
    switch (type) {
      case '0': return make(Kind::kNil);
      case 'T': return make(Kind::kTrue);
      case 'F': return make(Kind::kFalse);
      case 'i': {
        HB_ASSIGN_OR_RETURN(int64_t n, integer());
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kFixnum));
        v->Fixnum = n;
        return v;
      }
      case ':':
      case ';': {
        // Symbols are numbered in symbols_ alone; entering them in objects_ too would shift every
        // later object link. Each occurrence becomes a new value with a copy of the text, and
        // counts towards kMaxNodes.
        HB_ASSIGN_OR_RETURN(const Symbol* s, symbolOf(type, depth));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kSymbol));
        v->Bytes = s->Name;
        v->IVars = s->IVars;
        return v;
      }
      case '@': {
        HB_ASSIGN_OR_RETURN(int64_t i, integer());
        if (i < 0 || static_cast<uint64_t>(i) >= objects_.size()) return fail(errorf("object link {} unknown", i));
        // The same pointer, not a copy, so shared values stay shared. It may lead to an array,
        // hash or object still being filled, which is how a cycle arises.
        return objects_[static_cast<size_t>(i)];
      }
      case 'I': {
        if (pos_ < data_.size() && data_[pos_] == ':') {
          // A symbol with an encoding.
          HB_ASSIGN_OR_RETURN(const Symbol* s, symbolOf('I', depth));
          HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kSymbol));
          v->Bytes = s->Name;
          v->IVars = s->IVars;
          return v;
        }
        HB_ASSIGN_OR_RETURN(unsigned char inner, byte());
        // Ruby writes a link, and variables, once per value: never inside
        // a wrapper.
        if (inner == '@' || inner == 'I' || inner == ';') return fail(Error("instance variables on a link"));
        // Offers the variables to the inner value. Only the user def branch takes them and sets
        // this to false; for other kinds they follow the value and are read below.
        bool reads = true;
        HB_ASSIGN_OR_RETURN(const Value* v, objectOf(inner, depth + 1, &reads));
        if (!reads) return v;
        if (v->kind != Kind::kString && v->kind != Kind::kArray && v->kind != Kind::kHash) {
          return fail(Error("instance variables on a value that cannot hold them"));
        }
        HB_ASSIGN_OR_RETURN(auto vars, ivars(depth));
        // Made just now by this reader: no link points at another value.
        const_cast<Value*>(v)->IVars = std::move(vars);
        return v;
      }
      case '"': {
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kString));
        HB_ASSIGN_OR_RETURN(v->Bytes, bytes());
        remember(v);
        return v;
      }
      case 'f': {
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kFloat));
        HB_ASSIGN_OR_RETURN(v->Bytes, bytes());
        remember(v);
        return v;
      }
      case 'l': {
        HB_ASSIGN_OR_RETURN(unsigned char sign, byte());
        if (sign != '+' && sign != '-') return fail(Error("bignum without a sign"));
        HB_ASSIGN_OR_RETURN(size_t shorts, count(2));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kBignum));
        v->Sign = static_cast<char>(sign);
        // Kept as raw 16-bit words and never computed. For 2**70 the count byte 0a means 5 words,
        // so ten bytes are stored and later written unchanged.
        v->Bytes = std::string(data_.substr(pos_, shorts * 2));
        pos_ += shorts * 2;
        remember(v);
        return v;
      }
      case '[': {
        HB_ASSIGN_OR_RETURN(size_t n, count(1));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kArray));
        // Entered before its elements, so the array has the lower number and an element can link
        // back to it. Hashes, objects and user marshals follow the same order.
        remember(v);
        v->Items.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          HB_ASSIGN_OR_RETURN(const Value* item, object(depth + 1));
          v->Items.push_back(item);
        }
        return v;
      }
      case '{':
      case '}': {
        HB_ASSIGN_OR_RETURN(size_t n, count(2));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kHash));
        remember(v);
        v->Items.reserve(n * 2);
        for (size_t i = 0; i < n * 2; ++i) {
          HB_ASSIGN_OR_RETURN(const Value* item, object(depth + 1));
          v->Items.push_back(item);
        }
        if (type == '}') {
          HB_ASSIGN_OR_RETURN(v->Default, object(depth + 1));
        }
        return v;
      }
      case 'o': {
        HB_ASSIGN_OR_RETURN(const Symbol* cls, symbol(depth));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kObject));
        v->Class = cls->Name;
        remember(v);
        HB_ASSIGN_OR_RETURN(v->IVars, ivars(depth));
        return v;
      }
      case 'U': {
        HB_ASSIGN_OR_RETURN(const Symbol* cls, symbol(depth));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kUserMarshal));
        v->Class = cls->Name;
        remember(v);
        HB_ASSIGN_OR_RETURN(const Value* dumped, object(depth + 1));
        v->Items.push_back(dumped);
        return v;
      }
      case 'u': {
        HB_ASSIGN_OR_RETURN(const Symbol* cls, symbol(depth));
        HB_ASSIGN_OR_RETURN(Value * v, make(Kind::kUserDef));
        v->Class = cls->Name;
        HB_ASSIGN_OR_RETURN(v->Bytes, bytes());
        // The variables are read before this value is entered, so objects inside them get lower
        // numbers than the user def itself. The Writer keeps to the same order.
        if (wantIVars != nullptr && *wantIVars) {
          HB_ASSIGN_OR_RETURN(v->IVars, ivars(depth));
          *wantIVars = false;
        }
        // Entered once loaded, after its bytes, as Ruby does.
        remember(v);
        return v;
      }
      default:
        return fail(errorf("unsupported marshal type {}", quote(std::string(1, static_cast<char>(type)))));
    }
  }

  // Must outlive the Reader, but not the Document, whose values hold copies.
  std::string_view data_;
  size_t pos_ = 0;
  Document& doc_;
  std::vector<const Value*> objects_;
  std::vector<std::unique_ptr<Symbol>> symbols_;
};

// Good for one document: document() sets out_ anew but leaves both tables filled, so a second call
// would write links to values of the first. done() moves the text out and comes last.
class Writer {
 public:
  std::string done() { return std::move(out_); }

  void document(const Value& root) {
    out_ = std::string("\x04\x08", 2);
    object(root);
  }

 private:
  void byte(char c) { out_.push_back(c); }

  void integer(int64_t x) {
    if (x == 0) return byte(0);
    // The offset of 5 keeps small values clear of the byte counts: 1 becomes 06, 122 becomes 7f
    // and -1 becomes fa. 123 takes the long form, as 128 does not fit a signed byte.
    if (x > 0 && x < 123) return byte(static_cast<char>(x + 5));
    if (x < 0 && x > -124) return byte(static_cast<char>((x - 5) & 0xff));
    char buf[9];
    int i = 1;
    // The lowest byte goes first, until only the sign is left. 256 writes 00 and 01 and stops at 0
    // with count 2; -256 writes 00 and stops at -1 with count -1, which gives ff 00.
    for (; i <= 8; ++i) {
      buf[i] = static_cast<char>(x & 0xff);
      x >>= 8;  // arithmetic: a negative value runs to -1
      if (x == 0) {
        buf[0] = static_cast<char>(i);
        break;
      }
      if (x == -1) {
        buf[0] = static_cast<char>(-i);
        break;
      }
    }
    out_.append(buf, static_cast<size_t>(i) + 1);
  }

  void bytes(std::string_view b) {
    integer(static_cast<int64_t>(b.size()));
    out_.append(b);
  }

  void symbol(const std::string& name, const std::vector<IVar>* vars = nullptr) {
    // Symbols are matched by text, so one spelled out twice in the input is written once and
    // linked after that.
    if (auto it = symbols_.find(name); it != symbols_.end()) {
      byte(';');
      integer(static_cast<int64_t>(it->second));
      return;
    }
    const size_t index = symbols_.size();
    symbols_.emplace(name, index);
    const bool wrapped = vars != nullptr && !vars->empty();
    if (wrapped) byte('I');
    byte(':');
    bytes(name);
    if (wrapped) ivars(*vars);
  }

  void ivars(const std::vector<IVar>& vars) {
    integer(static_cast<int64_t>(vars.size()));
    for (const auto& v : vars) {
      symbol(v.Name);
      object(*v.Val);
    }
  }

  // True when v was written before: its link is written instead.
  bool linked(const Value& v) {
    // Objects are matched by address, not content: two equal strings in separate nodes are both
    // written in full.
    if (auto it = objects_.find(&v); it != objects_.end()) {
      byte('@');
      integer(static_cast<int64_t>(it->second));
      return true;
    }
    return false;
  }
  void remember(const Value& v) { objects_.emplace(&v, objects_.size()); }

  void object(const Value& v) {
    switch (v.kind) {
      case Kind::kNil: return byte('0');
      case Kind::kTrue: return byte('T');
      case Kind::kFalse: return byte('F');
      case Kind::kFixnum:
        byte('i');
        return integer(v.Fixnum);
      case Kind::kSymbol: return symbol(v.Bytes, &v.IVars);
      default: break;
    }
    if (linked(v)) return;
    // A plain object carries its variables in its own body; with a wrapper they would be written
    // twice.
    const bool wrapped = !v.IVars.empty() && v.kind != Kind::kObject;
    switch (v.kind) {
      case Kind::kUserDef:
        if (wrapped) byte('I');
        byte('u');
        symbol(v.Class);
        bytes(v.Bytes);
        if (wrapped) ivars(v.IVars);
        return remember(v);
      case Kind::kUserMarshal:
        remember(v);
        byte('U');
        symbol(v.Class);
        return object(v.Items.empty() ? nil_ : *v.Items.front());
      default: break;
    }
    // Entered before the children, so a cycle back to this value becomes a link and the recursion
    // ends.
    remember(v);
    if (wrapped) byte('I');
    switch (v.kind) {
      case Kind::kString:
        byte('"');
        bytes(v.Bytes);
        break;
      case Kind::kFloat:
        byte('f');
        bytes(v.Bytes);
        break;
      case Kind::kBignum:
        byte('l');
        byte(v.Sign);
        // The count is in 16-bit words, so Bytes must have an even length, as the Reader gives it.
        integer(static_cast<int64_t>(v.Bytes.size() / 2));
        out_.append(v.Bytes);
        break;
      case Kind::kArray:
        byte('[');
        integer(static_cast<int64_t>(v.Items.size()));
        for (const Value* item : v.Items) object(*item);
        break;
      case Kind::kHash:
        byte(v.Default ? '}' : '{');
        integer(static_cast<int64_t>(v.Items.size() / 2));
        for (const Value* item : v.Items) object(*item);
        if (v.Default) object(*v.Default);
        break;
      case Kind::kObject:
        byte('o');
        symbol(v.Class);
        ivars(v.IVars);
        return;
      default: break;
    }
    if (wrapped) ivars(v.IVars);
  }

  std::string out_;
  std::unordered_map<std::string, size_t> symbols_;
  std::unordered_map<const Value*, size_t> objects_;
  const Value nil_{};
};

}  // namespace

// The root is set only once the whole input has been read; on failure the partly filled Document
// is freed and only the wrapped error comes back. Text is copied into the values, so data need not
// outlive this call.
Result<std::unique_ptr<Document>> Read(std::string_view data) {
  auto doc = std::make_unique<Document>();
  Reader r(data, *doc);
  auto root = r.document();
  if (!root) return fail(wrap(root.error(), "marshal"));
  doc->setRoot(*root);
  return doc;
}

// Accepts any value, not just a Document's root: filterFullIndex passes an array of its own.
// Everything reachable from it must stay alive during the call.
std::string Write(const Value& root) {
  Writer w;
  w.document(root);
  return w.done();
}

}  // namespace harbell::sentrel::rubygems::marshal
