// Evaluates the syntax tree of a BCL program against one Task, which holds the request, the
// answers and the lifetimes that subroutines read and change. runSub finds the bodies of a
// subroutine, exec walks their statements, and eval computes the expressions through name,
// binaryOp and call. An error travels up as a failed Result, gains its file and line in exec and
// becomes the action "fail" in runBodies. A return travels up as an Action and ends each block on
// its way. Compiled patterns sit in one table that threads share under a mutex.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/bclrun/interp.h"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <pcre2.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "engine/bclrun/state.h"

namespace harbell::bclrun {

// A named argument wins; otherwise index counts the unnamed ones alone, so in f(a, x=1, b) index 1
// is b. A missing argument gives a static null value. The reference otherwise points into args and
// must not outlive it.
const Value& argAt(const CallArgs& args, size_t index, std::string_view name) {
  static const Value kNull;
  if (!name.empty()) {
    for (const auto& a : args) {
      if (a.name == name) return a.v;
    }
  }
  size_t pos = 0;
  for (const auto& a : args) {
    if (!a.name.empty()) continue;
    if (pos++ == index) return a.v;
  }
  return kNull;
}

// ---- regular expressions ----

namespace {

// Owns the compiled pattern and frees it once, which is why it is handed around by shared pointer
// and not copied.
struct Code {
  pcre2_code* code = nullptr;
  std::string error;
  ~Code() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

// Patterns that do not compile are stored too, with their error text, so a bad pattern in a busy
// subroutine is compiled once and not per request.
std::shared_ptr<Code> compiled(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<Code>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  auto c = std::make_shared<Code>();
  int err = 0;
  PCRE2_SIZE off = 0;
  c->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &off, nullptr);
  if (c->code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    c->error = fmt::format("{} at {}", reinterpret_cast<const char*>(buf), off);
  }
  // Bounds the memory used by patterns built at run time. Callers still matching with a dropped
  // entry keep it alive through their shared pointer.
  if (cache.size() > 10000) cache.clear();
  cache[pattern] = c;
  return c;
}

// Matches from offset; fills the ovector pairs in groups (begin, end).
bool matchAt(const Code& c, std::string_view subject, size_t offset, std::vector<std::pair<size_t, size_t>>& out) {
  // The match data is sized for the pattern's groups, so a successful match returns a count above
  // 0. No match and matching errors are both negative and give false.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(c.code, nullptr);
  int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, md, nullptr);
  out.clear();
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // Counts the groups of the whole pattern, matched or not, so that the index in out stays equal
    // to the group number.
    uint32_t n = pcre2_get_ovector_count(md);
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(ov[2 * i], ov[2 * i + 1]);
  }
  pcre2_match_data_free(md);
  return rc > 0;
}

// Replaces \0 to \9 by the matched groups and a doubled backslash by a single one. Only one digit
// is read: \12 is group 1 followed by "2". A group that is missing or took no part in the match
// adds nothing.
std::string expand(const std::string& repl, std::string_view subject, const std::vector<std::pair<size_t, size_t>>& g) {
  std::string out;
  for (size_t i = 0; i < repl.size(); ++i) {
    if (repl[i] == '\\' && i + 1 < repl.size() && std::isdigit(static_cast<unsigned char>(repl[i + 1]))) {
      size_t k = static_cast<size_t>(repl[i + 1] - '0');
      if (k < g.size() && g[k].first != PCRE2_UNSET) out.append(subject.substr(g[k].first, g[k].second - g[k].first));
      ++i;
    } else if (repl[i] == '\\' && i + 1 < repl.size() && repl[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += repl[i];
    }
  }
  return out;
}

}  // namespace

bool reValid(const std::string& pattern, std::string& err) {
  auto c = compiled(pattern);
  err = c->error;
  return c->code != nullptr;
}

// A pattern that does not compile looks like one that does not match; callers who must tell them
// apart ask reValid first. groups is written only on a match, with "" for a group that took no
// part.
bool reMatch(const std::string& pattern, std::string_view subject, std::vector<std::string>* groups) {
  auto c = compiled(pattern);
  if (c->code == nullptr) return false;
  std::vector<std::pair<size_t, size_t>> g;
  if (!matchAt(*c, subject, 0, g)) return false;
  if (groups != nullptr) {
    groups->clear();
    for (auto [b, e] : g) groups->push_back(b == PCRE2_UNSET ? "" : std::string(subject.substr(b, e - b)));
  }
  return true;
}

// Matching restarts at an offset into the whole subject and not on a cut-off rest, so anchors and
// lookbehind still see what came before. A pattern that does not compile leaves the subject
// unchanged.
std::string reSub(const std::string& subject, const std::string& pattern, const std::string& replacement, bool all) {
  auto c = compiled(pattern);
  if (c->code == nullptr) return subject;
  std::string out;
  size_t pos = 0;
  std::vector<std::pair<size_t, size_t>> g;
  while (pos <= subject.size() && matchAt(*c, subject, pos, g)) {
    out.append(subject, pos, g[0].first - pos);
    out += expand(replacement, subject, g);
    // Without this step an empty match would be found again at the same place forever. With all
    // set, replacing x* by "-" in "ab" gives "-a-b-"; the last match sits at the end of the
    // subject, which is why the loop allows pos to equal its size.
    if (g[0].second == g[0].first) {
      // An empty match moves on by one character.
      if (g[0].second < subject.size()) out += subject[g[0].second];
      pos = g[0].second + 1;
    } else {
      pos = g[0].second;
    }
    if (!all) break;
  }
  // pos may be one past the end after an empty match there, and append would throw for such a
  // position.
  if (pos < subject.size()) out.append(subject, pos, std::string::npos);
  return out;
}

// Returns the 32 raw bytes, which may include zeros; hexEncode turns them into 64 printable
// characters.
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hexEncode(std::string_view data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Reading bytes as unsigned keeps those from 0x80 up from becoming negative indexes: 0xaf gives
  // "af".
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool ParsedAcl::matches(const std::string& ip) const {
  unsigned char a[16] = {};
  int family = 0;
  if (inet_pton(AF_INET, ip.c_str(), a) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1) {
    family = AF_INET6;
  } else {
    return false;
  }
  int best = -1;
  bool result = false;
  // Starting best at -1 lets a prefix of 0 count. Of two entries with equal prefixes the first
  // stays, because a later one must be strictly longer.
  for (const auto& e : entries) {
    if (e.family != family) continue;
    int bits = e.prefix;
    bool in = true;
    for (int i = 0; i < bits && in; ++i) {
      // Bits are compared from the most significant down: bit 9 of the address is in byte 1,
      // shifted by 6.
      int byte = i / 8, bit = 7 - i % 8;
      in = ((a[byte] >> bit) & 1) == ((e.addr[byte] >> bit) & 1);
    }
    if (in && bits > best) {
      best = bits;
      result = !e.negated;
    }
  }
  return result;
}

// ---- variables ----

namespace {

struct Fault {
  std::string message;
};

Result<Value> fault(const std::string& msg) { return fail(msg); }

// An absent header becomes null, not "", and matching and hash_data treat the two differently.
Value strOrNull(const std::string* s) { return s == nullptr ? Value() : Value::str(*s); }

Value readHeader(const Headers& h, std::string_view name) { return strOrNull(h.get(name)); }

// For "http.Host" header becomes "Host". It is a view into the caller's name, valid only as long
// as that string.
bool isHttp(std::string_view rest, std::string_view& header) {
  if (rest.rfind("http.", 0) != 0) return false;
  header = rest.substr(5);
  return true;
}

// An unknown root is an error, but an unknown name under a known root reads as null. Several hints
// have fixed answers because the engine does not carry them out.
Result<Value> readVar(Task& t, const std::string& name) {
  auto dot = name.find('.');
  std::string root = name.substr(0, dot);
  std::string_view rest = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  std::string_view header;
  if (root == "req" || root == "req_top") {
    if (isHttp(rest, header)) return readHeader(t.req.http, header);
    if (rest == "url") return Value::str(t.req.url);
    if (rest == "method") return Value::str(t.req.method);
    if (rest == "proto") return Value::str(t.req.proto);
    if (rest == "restarts") return Value::num(t.restarts);
    if (rest == "esi_level") return Value::num(0);
    if (rest == "xid") return Value::str(t.xid);
    if (rest == "is_hitmiss" || rest == "is_hitpass" || rest == "do_gunzip") return Value::boolean(false);
    return Value();
  }
  if (root == "bereq") {
    if (isHttp(rest, header)) return readHeader(t.bereq.http, header);
    if (rest == "url") return Value::str(t.bereq.url);
    if (rest == "method") return Value::str(t.bereq.method);
    if (rest == "proto") return Value::str(t.bereq.proto);
    if (rest == "retries") return Value::num(t.retries);
    if (rest == "uncacheable") return Value::boolean(t.bereq_uncacheable);
    if (rest == "is_hitmiss" || rest == "is_bgfetch") return Value::boolean(false);
    if (rest == "xid") return Value::str(t.xid);
    if (rest == "backend") return t.bereq_backend;
    if (rest == "backend.name") {
      if (t.bereq_backend.kind == Value::kBackend && t.bereq_backend.backend) return Value::str(t.bereq_backend.backend->name);
      if (t.bereq_backend.kind == Value::kDirector) return Value::str(t.bereq_backend.s);
      return Value();
    }
    return Value();
  }
  if (root == "beresp" || root == "obj" || root == "resp") {
    // beresp and obj are the same answer here. The lifetimes below belong to the task, so they
    // read alike under all three roots.
    Answer& a = root == "resp" ? t.resp : t.beresp;
    if (isHttp(rest, header)) return readHeader(a.http, header);
    if (rest == "status") return Value::num(a.status);
    if (rest == "reason") return Value::str(a.reason);
    if (rest == "proto") return Value::str(a.proto);
    if (rest == "ttl") return Value::dur(t.ttl);
    if (rest == "grace") return Value::dur(t.grace);
    if (rest == "keep") return Value::dur(t.keep);
    if (rest == "uncacheable") return Value::boolean(t.beresp_uncacheable);
    if (rest == "was_304") return Value::boolean(t.was_304);
    if (rest == "hits") return Value::num(static_cast<double>(t.obj_hits));
    if (rest == "is_streaming" || rest == "do_esi" || rest == "do_stream") return Value::boolean(false);
    if (rest == "backend.name") return t.fetched_backend ? Value::str(t.fetched_backend->name) : Value();
    return Value();
  }
  if (root == "client") {
    if (rest == "ip") return Value::str(t.client_ip);
    if (rest == "identity") return Value::str(t.client_ip);
    return Value();
  }
  if (root == "server") {
    if (rest == "identity" || rest == "hostname") return Value::str(t.engine.identity());
    if (rest == "ip") return Value::str(t.server_ip);
    if (rest.rfind("param.", 0) == 0) {
      std::string p(rest.substr(6));
      std::string v = t.engine.param(p);
      double d;
      if (parseDuration(v, d)) {
        // Of the settings parseDuration accepts, one without a point that ends in a digit, such as
        // 100, stays a plain number; one with a unit, such as 10s, becomes a duration.
        bool integral = v.find('.') == std::string::npos && !v.empty() && std::isdigit(static_cast<unsigned char>(v.back()));
        return integral ? Value::num(d) : Value::dur(d);
      }
      return Value::str(v);
    }
    return Value();
  }
  return fault("Unknown variable '" + name + "'");
}

// Strings count through parseDuration. What cannot be read as a number gives 0 and no error.
double asNumber(const Value& v) {
  if (v.numeric()) return v.n;
  if (v.kind == Value::kString) {
    double d = 0;
    if (parseDuration(v.s, d)) return d;
  }
  return 0;
}

// Names under a known root that are not handled are accepted without effect; only an unknown or
// read-only root, such as client, fails.
Status writeVar(Task& t, const std::string& name, const Value& v, const std::string& op) {
  auto dot = name.find('.');
  std::string root = name.substr(0, dot);
  std::string_view rest = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  std::string_view header;
  auto setText = [&](std::string& target) { target = op == "+=" ? target + v.text() : v.text(); };
  // header is captured by reference and filled by isHttp, so this may run only after isHttp has
  // returned true. Adding to an absent header starts from an empty text.
  auto setHeader = [&](Headers& h) {
    std::string cur = h.get(header) ? *h.get(header) : "";
    h.set(header, op == "+=" ? cur + v.text() : v.text());
  };
  // With a ttl of 120, "-=" and 30s leave 90.
  auto setDur = [&](double& target) {
    double x = asNumber(v);
    target = op == "+=" ? target + x : op == "-=" ? target - x : x;
  };
  if (root == "req" || root == "req_top") {
    if (isHttp(rest, header)) return setHeader(t.req.http), ok();
    if (rest == "url") return setText(t.req.url), ok();
    if (rest == "method") return setText(t.req.method), ok();
    return ok();  // hints the substitute does not act on (grace, do_gunzip, backend_hint, ...)
  }
  if (root == "bereq") {
    if (isHttp(rest, header)) return setHeader(t.bereq.http), ok();
    if (rest == "url") return setText(t.bereq.url), ok();
    if (rest == "method") return setText(t.bereq.method), ok();
    if (rest == "backend") return t.bereq_backend = v, ok();
    return ok();
  }
  if (root == "beresp" || root == "resp" || root == "obj") {
    Answer& a = root == "resp" ? t.resp : t.beresp;
    if (isHttp(rest, header)) return setHeader(a.http), ok();
    if (rest == "status") return a.status = static_cast<int>(asNumber(v)), ok();
    if (rest == "reason") return setText(a.reason), ok();
    if (rest == "ttl") return setDur(t.ttl), ok();
    if (rest == "grace") return setDur(t.grace), ok();
    if (rest == "keep") return setDur(t.keep), ok();
    if (rest == "uncacheable") {
      // Once uncacheable, an object stays so.
      if (v.truthy()) t.beresp_uncacheable = true;
      return ok();
    }
    return ok();
  }
  return fail("Cannot set '" + name + "'");
}

// Only headers can be unset; other names are ignored without an error.
Status unsetVar(Task& t, const std::string& name) {
  auto dot = name.find('.');
  std::string root = name.substr(0, dot);
  std::string_view rest = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
  std::string_view header;
  if (!isHttp(rest, header)) return ok();
  if (root == "req" || root == "req_top") t.req.http.unset(header);
  if (root == "bereq") t.bereq.http.unset(header);
  if (root == "beresp" || root == "obj") t.beresp.http.unset(header);
  if (root == "resp") t.resp.http.unset(header);
  return ok();
}

// name sends just these roots to readVar, so a root added there must be listed here too, or it is
// looked up as a backend or an acl.
bool isVarRoot(const std::string& name) {
  auto root = name.substr(0, name.find('.'));
  return root == "req" || root == "req_top" || root == "bereq" || root == "beresp" || root == "obj" ||
         root == "resp" || root == "client" || root == "server";
}

// Digits and underscores are allowed but at least one capital is needed: "HTTP_2" passes, "123"
// and "A.B" do not.
bool allCaps(const std::string& s) {
  bool letter = false;
  for (char c : s) {
    if (std::islower(static_cast<unsigned char>(c))) return false;
    if (std::isupper(static_cast<unsigned char>(c))) letter = true;
    if (c == '.') return false;
  }
  return letter;
}

// The order settles clashes: a backend, acl or probe written in capitals is found before the name
// is taken for an enum.
Result<Value> name(Task& t, const std::string& n) {
  if (isVarRoot(n)) return readVar(t, n);
  if (auto b = t.prog->backends.find(n); b != t.prog->backends.end()) {
    Value v;
    v.kind = Value::kBackend;
    v.backend = b->second;
    return v;
  }
  if (t.prog->acls.count(n)) {
    Value v;
    // The value carries only the name of the acl; binaryOp finds the entries through the program.
    v.kind = Value::kAcl;
    v.s = n;
    return v;
  }
  if (t.prog->probes.count(n)) return Value::str(n);
  if (allCaps(n)) {
    Value v;
    v.kind = Value::kEnum;
    v.s = n;
    return v;
  }
  return fault("Unknown name '" + n + "'");
}

// Gives -1, 0 or 1. Null counts as 0 beside a number, so an unset value equals 0; other mixed
// kinds compare by their text, byte by byte.
int compare(const Value& a, const Value& b) {
  bool numeric = (a.numeric() || a.null()) && (b.numeric() || b.null()) && !(a.null() && b.null());
  if (numeric) {
    double x = a.null() ? 0 : a.n, y = b.null() ? 0 : b.n;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Backends and directors are equal only when they are the same object. Different ones give 1 in
  // either order, so the result suits == and != and is no ordering.
  if (a.kind == Value::kBackend || b.kind == Value::kBackend || a.kind == Value::kDirector ||
      b.kind == Value::kDirector) {
    bool same = a.kind == b.kind && (a.kind == Value::kDirector ? a.director == b.director : a.backend == b.backend);
    return same ? 0 : 1;
  }
  std::string x = a.text(), y = b.text();
  return x < y ? -1 : x > y ? 1 : 0;
}

Result<Value> binaryOp(Task& t, const Expr& e) {
  const std::string& op = e.text;
  // The right side is evaluated only when the left does not settle the result, so an error or
  // effect in it may not occur.
  if (op == "&&" || op == "||") {
    auto l = eval(t, *e.lhs);
    if (!l) return l;
    bool lv = l->truthy();
    if (op == "&&" && !lv) return Value::boolean(false);
    if (op == "||" && lv) return Value::boolean(true);
    auto r = eval(t, *e.rhs);
    if (!r) return r;
    return Value::boolean(r->truthy());
  }
  auto l = eval(t, *e.lhs);
  if (!l) return l;
  if (op == "~" || op == "!~") {
    bool m = false;
    // The acl is recognised by its name in the tree before anything is evaluated. A left side that
    // is no address does not match, which makes !~ true.
    if (e.rhs->kind == Expr::kName && t.prog->acls.count(e.rhs->text)) {
      m = t.prog->acls.at(e.rhs->text).matches(l->text());
    } else {
      auto r = eval(t, *e.rhs);
      if (!r) return r;
      std::string err;
      // The pattern is checked even when the left side is null, so a bad one is reported on every
      // path.
      if (!reValid(r->s, err)) return fault("Regular expression does not compile: " + err);
      // Null matches no pattern, not even one that accepts the empty string.
      m = !l->null() && reMatch(r->s, l->text());
    }
    return Value::boolean(op == "~" ? m : !m);
  }
  auto r = eval(t, *e.rhs);
  if (!r) return r;
  if (op == "==") return Value::boolean(compare(*l, *r) == 0);
  if (op == "!=") return Value::boolean(compare(*l, *r) != 0);
  if (op == "<") return Value::boolean(compare(*l, *r) < 0);
  if (op == ">") return Value::boolean(compare(*l, *r) > 0);
  if (op == "<=") return Value::boolean(compare(*l, *r) <= 0);
  if (op == ">=") return Value::boolean(compare(*l, *r) >= 0);
  // Joins texts as soon as one side is a string, null or a backend, or the left is an enum;
  // otherwise the addition is done in numbers below.
  if (op == "+" && (l->kind == Value::kString || r->kind == Value::kString || l->null() || r->null() ||
                    l->kind == Value::kBackend || r->kind == Value::kBackend || l->kind == Value::kEnum)) {
    return Value::str(l->text() + r->text());
  }
  // The result takes the first kind present among duration, real and bytes, and is an integer
  // otherwise: 10s * 2 is a duration of 20.
  Value::Kind k = l->kind == Value::kDuration || r->kind == Value::kDuration ? Value::kDuration
                  : l->kind == Value::kReal || r->kind == Value::kReal       ? Value::kReal
                  : l->kind == Value::kBytes || r->kind == Value::kBytes     ? Value::kBytes
                                                                             : Value::kInt;
  double x = l->n, y = r->n;
  if (op == "+") return Value::num(x + y, k);
  if (op == "-") return Value::num(x - y, k);
  if (op == "*") return Value::num(x * y, k);
  if (op == "/") {
    if (y == 0) return fault("Division by zero");
    // Numbers are held as doubles, so integer division has to cut the fraction itself: 7 / 2 gives
    // 3 and -7 / 2 gives -3.
    return Value::num(k == Value::kInt ? std::trunc(x / y) : x / y, k);
  }
  return fault("Unknown operator " + op);
}

// Evaluates from left to right and stops at the first error. Names are kept for argAt.
Result<CallArgs> evalArgs(Task& t, const std::vector<Arg>& args) {
  CallArgs out;
  for (const auto& a : args) {
    auto v = eval(t, *a.value);
    if (!v) return fail(v.error());
    out.push_back(CallArg{a.name, std::move(*v)});
  }
  return out;
}

// Arguments are evaluated before the function is looked up, so an error in them is reported ahead
// of an unknown name.
Result<Value> call(Task& t, const Expr& e) {
  auto args = evalArgs(t, e.args);
  if (!args) return fail(args.error());
  const std::string& fn = e.text;
  if (fn == "regsub" || fn == "regsuball") {
    const Value& subject = argAt(*args, 0);
    std::string pattern = argAt(*args, 1).text();
    std::string err;
    if (!reValid(pattern, err)) return fault("Regular expression does not compile: " + err);
    return Value::str(reSub(subject.text(), pattern, argAt(*args, 2).text(), fn == "regsuball"));
  }
  auto dot = fn.rfind('.');
  if (dot == std::string::npos) return fault("Unknown function '" + fn + "'");
  // The last dot splits the name: "a.b.c" is method c of "a.b". An object of the program comes
  // before a module of the same name.
  std::string owner = fn.substr(0, dot), method = fn.substr(dot + 1);
  if (auto o = t.prog->objects.find(owner); o != t.prog->objects.end()) return o->second->call(t, method, *args);
  return callModule(t, owner, method, *args);
}

struct Returned {
  Action action;
};

// Executes a block; a return travels up as an Action.
Result<std::optional<Action>> exec(Task& t, const Block& b);

// There are three outcomes: an error, an empty optional to go on with the next statement, or an
// Action that ends the subroutine and its callers.
Result<std::optional<Action>> execStmt(Task& t, const Stmt& s) {
  switch (s.kind) {
    case Stmt::kSet: {
      auto v = eval(t, *s.value);
      if (!v) return fail(v.error());
      if (auto st = writeVar(t, s.target, *v, s.op); !st) return fail(st.error());
      return std::optional<Action>();
    }
    case Stmt::kUnset:
      if (auto st = unsetVar(t, s.target); !st) return fail(st.error());
      return std::optional<Action>();
    case Stmt::kCall: {
      auto it = t.prog->ast->subs.find(s.target);
      if (it == t.prog->ast->subs.end()) return fail("Subroutine '" + s.target + "' is not defined");
      // The hundredth nested call still runs and the next one fails, which ends a subroutine that
      // keeps calling itself.
      if (++t.call_depth > 100) return fail("Subroutines nest too deep");
      for (const Block* body : it->second) {
        auto r = exec(t, *body);
        // An error or an action skips the remaining bodies, so the depth is lowered here as well
        // as after the loop.
        if (!r || *r) {
          --t.call_depth;
          return r;
        }
      }
      --t.call_depth;
      return std::optional<Action>();
    }
    case Stmt::kIf:
      for (size_t i = 0; i < s.blocks.size(); ++i) {
        // A block beyond the last condition is the else branch and runs without a test. The first
        // block chosen ends the statement.
        if (i < s.conds.size()) {
          auto c = eval(t, *s.conds[i]);
          if (!c) return fail(c.error());
          if (!c->truthy()) continue;
        }
        return exec(t, s.blocks[i]);
      }
      return std::optional<Action>();
    case Stmt::kNew:
      // Objects are made when the program loads (bcl_init's `new`).
      return std::optional<Action>();
    case Stmt::kSynthetic: {
      auto v = eval(t, *s.value);
      if (!v) return fail(v.error());
      t.synthetic = v->text();
      // The flag is kept apart from the text so that an empty synthetic body still counts as set.
      // A later synthetic replaces the text.
      t.synthetic_set = true;
      return std::optional<Action>();
    }
    case Stmt::kHashData: {
      auto v = eval(t, *s.value);
      if (!v) return fail(v.error());
      // Null goes in as a single byte 1, so an absent header and an empty one do not give the same
      // input.
      t.hash_inputs.push_back(v->null() ? std::string("\x01", 1) : v->text());
      return std::optional<Action>();
    }
    case Stmt::kReturn: {
      Action a;
      a.name = s.target;
      // The label is taken from the tree as written; evaluating it would look it up as a variable
      // or backend.
      if (a.name == "label") {
        if (s.args.size() != 1 || s.args[0].value->kind != Expr::kName) return fail("label() takes a label name");
        a.args.push_back(Value::str(s.args[0].value->text));
      } else {
        auto args = evalArgs(t, s.args);
        if (!args) return fail(args.error());
        // Only the values are passed on, in the order written; argument names are dropped.
        for (auto& x : *args) a.args.push_back(std::move(x.v));
      }
      return std::optional<Action>(std::move(a));
    }
    case Stmt::kExpr: {
      auto v = eval(t, *s.value);
      if (!v) return fail(v.error());
      return std::optional<Action>();
    }
  }
  return std::optional<Action>();
}

Result<std::optional<Action>> exec(Task& t, const Block& b) {
  for (const auto& s : b) {
    auto r = execStmt(t, *s);
    if (!r) {
      if (r.error().message().find(" Line ") == std::string::npos) {
        return fail(fmt::format("{} ('{}' Line {})", r.error().message(), s->file, s->line));
      }
      return r;
    }
    if (*r) return r;
  }
  return std::optional<Action>();
}

}  // namespace

// Each call evaluates the node afresh and leaves the tree untouched, so threads can share it.
Result<Value> eval(Task& t, const Expr& e) {
  switch (e.kind) {
    case Expr::kLiteral:
      switch (e.lit) {
        case LitKind::kString:
          return Value::str(e.text);
        case LitKind::kInt:
          return Value::num(e.number);
        case LitKind::kReal:
          return Value::num(e.number, Value::kReal);
        case LitKind::kDuration:
          return Value::dur(e.number);
        case LitKind::kBytes:
          return Value::num(e.number, Value::kBytes);
        case LitKind::kBool:
          return Value::boolean(e.number != 0);
      }
      return Value();
    case Expr::kName:
      return name(t, e.text);
    case Expr::kCall:
      return call(t, e);
    case Expr::kUnary: {
      auto v = eval(t, *e.lhs);
      if (!v) return v;
      // "!" always gives a boolean. Any other unary operator negates the number and keeps its
      // kind, so -10s is still a duration.
      if (e.text == "!") return Value::boolean(!v->truthy());
      Value n = *v;
      n.n = -n.n;
      return n;
    }
    case Expr::kBinary:
      return binaryOp(t, e);
  }
  return Value();
}

// Runs the bodies in include order until one returns an action. A subroutine that is not defined
// and one that runs to its end both give nullopt.
static std::optional<Action> runBodies(Task& t, const std::string& name) {
  auto it = t.prog->ast->subs.find(name);
  if (it == t.prog->ast->subs.end()) return std::nullopt;
  for (const Block* body : it->second) {
    // Each body starts its own count, whatever depth an earlier error left behind.
    t.call_depth = 0;
    auto r = exec(t, *body);
    if (!r) {
      if (t.engine.log) t.engine.log(fmt::format("Error: {}: {}", name, r.error().message()));
      // Callers get an error as an ordinary action named "fail"; its message goes only to the log,
      // if there is one.
      return Action{"fail", {}};
    }
    if (*r) return *r;
  }
  return std::nullopt;
}

std::optional<Action> runSub(Task& t, const std::string& name) {
  auto a = runBodies(t, name);
  // Read once per process, so changing the environment later has no effect.
  static const bool trace = std::getenv("ROVARIR_TRACE") != nullptr;
  if (trace && t.engine.log) {
    t.engine.log(fmt::format("Debug: trace {} {} {} -> {} (ttl {} grace {} keep {} uncacheable {}/{})", t.xid, t.prog->name,
                             name, a ? a->name : "(default)", t.ttl, t.grace, t.keep, t.bereq_uncacheable,
                             t.beresp_uncacheable));
  }
  return a;
}

}  // namespace harbell::bclrun
