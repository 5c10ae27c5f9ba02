/*
 * Runs the module functions a program calls and makes the objects its setup creates. callModule
 * checks the import list, then picks a branch by module and function name; construct builds
 * stores, rule sets, directors, groups and file readers, whose methods are reached through
 * Object::call. What one client task changes, such as its parsed URL, its tried backends or its
 * stale object, lives in Task, while state shared between tasks sits inside an object behind that
 * object's mutex. Backend choice enters through resolveBackend and healthy, both of which end in
 * Director::pick, and a director gets the addresses of its groups from Group::members.
 */
#include <fnmatch.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "engine/bclrun/interp.h"
#include "engine/bclrun/state.h"
#include "engine/bclrun/url.h"

namespace harbell::bclrun {
namespace {

// Names are matched exactly, case included. CRC32 yields null here because it is no OpenSSL
// digest: digest handles it before asking, hmac refuses it, and both turn a null into an error.
const EVP_MD* evpDigest(const std::string& alg) {
  if (alg == "SHA1") return EVP_sha1();
  if (alg == "SHA224") return EVP_sha224();
  if (alg == "SHA256") return EVP_sha256();
  if (alg == "SHA384") return EVP_sha384();
  if (alg == "SHA512") return EVP_sha512();
  if (alg == "MD5") return EVP_md5();
  return nullptr;
}

Result<Value> unknown(const std::string& m, const std::string& f) {
  return fail(fmt::format("Unknown function '{}.{}'", m, f));
}

// Keeps a header that is absent (null) apart from one that is present with an empty value.
Value nullable(const std::string* s) { return s == nullptr ? Value() : Value::str(*s); }

// A function the checker admits but the substitute does not run: a program
// that calls it fails where a test can see it, rather than passing as if it
// had done what it asked.
Result<Value> notRun(const std::string& m, const std::string& f) {
  return fail(fmt::format("Function '{}.{}' is not run by the substitute engine", m, f));
}

// The digest of data under one of the hash names the checker admits. CRC32
// is the four bytes of the checksum, most significant first.
Result<std::string> digest(const std::string& alg, std::string_view data) {
  if (alg == "CRC32") {
    uLong c = crc32(0L, Z_NULL, 0);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string out(4, '\0');
    // The shifts run 24, 16, 8, 0, so a checksum of 0xCBF43926 becomes the bytes CB F4 39 26.
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((c >> (24 - 8 * i)) & 0xff);
    return out;
  }
  const EVP_MD* md = evpDigest(alg);
  if (md == nullptr) return fail(fmt::format("Unknown hash '{}'", alg));
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1) return fail(fmt::format("Hash '{}' failed", alg));
  // These are raw bytes that may include zeros, so the length has to be passed along; a caller
  // that wants text encodes them afterwards.
  return std::string(reinterpret_cast<char*>(buf), len);
}

// Returns the raw tag, like digest, or an error for a name evpDigest does not know.
Result<std::string> hmac(const std::string& alg, std::string_view key, std::string_view msg) {
  // A checksum has no block size to key with.
  if (alg == "CRC32") return fail("Hash 'CRC32' cannot key an HMAC");
  const EVP_MD* md = evpDigest(alg);
  if (md == nullptr) return fail(fmt::format("Unknown hash '{}'", alg));
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
           buf, &len) == nullptr) {
    return fail(fmt::format("HMAC with '{}' failed", alg));
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

// ---- stores ----

class Store : public Object {
 public:
  // One lock covers the whole call, since tasks share the object. Texts, counters and backends are
  // three separate maps: the same key can be in each without a clash, and get, has and unset see
  // the texts alone. The returns of the form "assignment, Value()" do the work first and then give
  // null.
  Result<Value> call(Task& t, const std::string& m, const CallArgs& a) override {
    std::lock_guard lock(mu_);
    std::string key = argAt(a, 0).text();
    if (m == "set") return values_[key] = argAt(a, 1).text(), Value();
    if (m == "get") {
      auto it = values_.find(key);
      if (it != values_.end()) return Value::str(it->second);
      // A missing key gives the caller's second argument, which is null if none was passed.
      return argAt(a, 1);
    }
    if (m == "has") return Value::boolean(values_.count(key) > 0);
    if (m == "unset") return values_.erase(key), Value();
    if (m == "increment") {
      const Value& by = argAt(a, 1);
      // No amount means 1, while an explicit 0 adds nothing and so reads the counter. A fraction
      // is cut off: 2.9 adds 2. A key not seen before starts from 0, so a first increment by 5
      // returns 5.
      counters_[key] += by.null() ? 1 : static_cast<int64_t>(by.n);
      return Value::num(static_cast<double>(counters_[key]));
    }
    // Gauges share the map of the counters, so an increment after gauge_set goes on from the value
    // set here.
    if (m == "gauge_set") return counters_[key] = static_cast<int64_t>(argAt(a, 1).n), Value();
    // Nothing to prepare: a counter comes into being at 0 when it is first used.
    if (m == "define_counter" || m == "define_gauge") return Value();
    if (m == "set_backend") return backends_[key] = argAt(a, 1), Value();
    if (m == "get_backend") {
      auto it = backends_.find(key);
      return it == backends_.end() ? Value() : it->second;
    }
    return unknown(name, m);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int64_t> counters_;
  std::map<std::string, Value> backends_;
};

// Values of one client task; every task sees its own.
class ReqStore : public Object {
 public:
  // Takes no lock because the values live in the task, not in the object. They are filed under the
  // object's name, so two stores of different names stay apart within a task.
  Result<Value> call(Task& t, const std::string& m, const CallArgs& a) override {
    auto& values = t.req_stores[name];
    std::string key = argAt(a, 0).text();
    if (m == "set") return values[key] = argAt(a, 1).text(), Value();
    if (m == "get") {
      auto it = values.find(key);
      if (it != values.end()) return Value::str(it->second);
      return argAt(a, 1);
    }
    if (m == "has") return Value::boolean(values.count(key) > 0);
    if (m == "unset") return values.erase(key), Value();
    if (m == "set_backend") return t.req_store_backends[name][key] = argAt(a, 1), Value();
    if (m == "get_backend") {
      auto& b = t.req_store_backends[name];
      auto it = b.find(key);
      return it == b.end() ? Value() : it->second;
    }
    return unknown(name, m);
  }
};

// ---- rule sets ----

struct Rule {
  // The result stays empty when a rule gives only a pattern, which is enough for match.
  std::string kind, pattern, result;
};

// Reads one rule a line: a kind, a quoted pattern and an optional quoted result, for example regex
// "^/old/(.*)" "/new/\1". Blank lines and lines starting with # are skipped but still counted, so
// the number in an error is the line's place in the text. The first bad line fails the whole set;
// no partial list is returned.
Result<std::vector<Rule>> parseRules(const std::string& text) {
  std::vector<Rule> out;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t i = b;
    while (i < line.size() && std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
    Rule r;
    r.kind = line.substr(b, i - b);
    if (r.kind != "glob" && r.kind != "exact" && r.kind != "regex") return fail(fmt::format("rule {}: unknown kind '{}'", n, r.kind));
    std::vector<std::string> quoted;
    while (i < line.size()) {
      if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
        ++i;
        continue;
      }
      if (line[i] != '"') return fail(fmt::format("rule {}: expected a quoted text", n));
      std::string q;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          q += line[i + 1];
          i += 2;
        } else if (line[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          q += line[i++];
        }
      }
      if (!closed) return fail(fmt::format("rule {}: unterminated quote", n));
      quoted.push_back(std::move(q));
    }
    if (quoted.empty() || quoted.size() > 2) return fail(fmt::format("rule {}: expected a pattern and a result", n));
    r.pattern = quoted[0];
    if (quoted.size() == 2) r.result = quoted[1];
    if (r.kind == "regex") {
      std::string err;
      // Checked here so that a bad pattern fails while the object is being made and not on the
      // first request that reaches the rule.
      if (!reValid(r.pattern, err)) return fail(fmt::format("rule {}: {}", n, err));
    }
    out.push_back(std::move(r));
  }
  return out;
}

class Ruleset : public Object {
 public:
  explicit Ruleset(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  // Rules are tried in the order of the text and the first hit decides, so a narrow rule has to
  // stand before a broad one. No lock is needed, as the rules do not change after construction.
  Result<Value> call(Task& t, const std::string& m, const CallArgs& a) override {
    const Value& subject = argAt(a, 0);
    if (subject.null()) return m == "match" ? Value::boolean(false) : Value();
    std::string s = subject.text();
    for (const auto& r : rules_) {
      std::vector<std::string> groups;
      bool hit = r.kind == "exact"  ? s == r.pattern
                 : r.kind == "glob" ? fnmatch(r.pattern.c_str(), s.c_str(), 0) == 0
                                    : reMatch(r.pattern, s, &groups);
      if (!hit) continue;
      if (m == "match") return Value::boolean(true);
      std::string result = r.result;
      if (r.kind == "regex") {
        std::string out;
        for (size_t i = 0; i < result.size(); ++i) {
          if (result[i] == '\\' && i + 1 < result.size() && std::isdigit(static_cast<unsigned char>(result[i + 1]))) {
            // A reference is a single digit, so \12 means group 1 followed by the character 2. A
            // group number the match did not produce adds nothing. Results of glob and exact rules
            // skip this loop and are returned literally.
            size_t k = static_cast<size_t>(result[++i] - '0');
            if (k < groups.size()) out += groups[k];
          } else {
            out += result[i];
          }
        }
        result = out;
      }
      return Value::str(result);
    }
    if (m == "match") return Value::boolean(false);
    // With no rule hit, rewrite gives an empty text and match_rewrite gives null, so only the
    // latter lets a program tell no match from a rule whose result is empty.
    if (m == "rewrite" || m == "match_rewrite") return m == "rewrite" ? Value::str("") : Value();
    return unknown(name, m);
  }

 private:
  std::vector<Rule> rules_;
};

// Declared early because Director's identifier is initialised with it, ahead of its definition.
std::string randomHex(size_t bytes);

// ---- backends and directors ----

std::vector<std::string> resolveHost(const std::string& host, bool v4only) {
  std::vector<std::string> out;
  std::string h = host;
  // A URL writes an IPv6 address in brackets, which getaddrinfo does not accept: [::1] is looked
  // up as ::1.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = v4only ? AF_INET : AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once for each type. The
  // check below drops repeats that still occur and keeps the resolver's order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A failed lookup is no error here; callers see an empty list.
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

BackendP backendFor(const std::string& url, const std::string& name, const std::string& host_header, bool v4only) {
  UrlParts u = parseUrl(url);
  auto b = std::make_shared<Backend>();
  b->name = name;
  b->scheme = u.scheme.empty() ? "http" : toLower(u.scheme);
  b->host = u.host;
  b->port = !u.port.empty() ? u.port : b->scheme == "https" ? "443" : "80";
  bool default_port = (b->scheme == "https" && b->port == "443") || (b->scheme == "http" && b->port == "80");
  b->host_header = !host_header.empty() ? host_header : default_port ? u.host : u.host + ":" + b->port;
  auto addrs = resolveHost(u.host, v4only);
  if (addrs.empty()) return nullptr;
  b->address = addrs.front();
  return b;
}

// The upstreams a nodes file names: one "name = address" line each, the
// address a URL or a bare "host:port". Comments (# and ;) and section lines
// are skipped; a missing file names none.
std::vector<std::string> readNodesFile(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#' || line[b] == ';' || line[b] == '[') continue;
    // What stands before the = only labels the entry and is not kept. The value loses the blanks
    // around it, and a trailing carriage return too.
    size_t eq = line.find('=', b);
    if (eq == std::string::npos) continue;
    size_t vb = line.find_first_not_of(" \t", eq + 1);
    if (vb == std::string::npos) continue;
    size_t ve = line.find_last_not_of(" \t\r");
    std::string v = line.substr(vb, ve + 1 - vb);
    if (v.find("://") == std::string::npos) v = "http://" + v;
    out.push_back(std::move(v));
  }
  return out;
}

// A group of backends a director can subscribe to: the addresses a URL's
// host resolves to (dnswatch), or those of every entry of a nodes file, read
// again as the file changes (nodes).
class Group : public Object {
 public:
  Group(std::string url, bool v4only) : url_(std::move(url)), v4only_(v4only) {}
  static std::shared_ptr<Group> nodesFile(std::string path) {
    auto g = std::make_shared<Group>("", false);
    // A path that is not empty is what makes members read the file; url_ then goes unused.
    g->nodes_path_ = std::move(path);
    return g;
  }
  Result<Value> call(Task& t, const std::string& m, const CallArgs& a) override {
    if (m == "backend") {
      Value v;
      v.kind = Value::kDirector;
      v.s = name;
      // The value needs an owning pointer to this object, which a method cannot make from this
      // alone. self is weak because an owning one would keep the object alive forever.
      v.director = self.lock();
      return v;
    }
    if (m == "set_probe_template") {
      // The addresses found from now on are probed with this probe.
      auto settings = t.prog->probe_settings.find(argAt(a, 0).text());
      if (settings == t.prog->probe_settings.end()) return fail(fmt::format("Unknown probe '{}'", argAt(a, 0).text()));
      std::lock_guard lock(mu_);
      probe_ = settings->first;
      settings_ = settings->second;
      prober_ = t.prog->prober;
      // Backends get their health watcher only when they are created in members. Setting the time
      // to 0 marks each cached list as out of date, so the next use builds new backends with the
      // new probe.
      for (auto& [_, c] : cache_) c.at = 0;
      return Value();
    }
    // Addresses are looked up again every few seconds whatever the rule:
    // the resolver gives no record lifetimes to abide by or bound.
    if (m == "set_ttl_rules") return Value();
    return unknown(name, m);
  }
  // The members as a director that subscribes names them. Resolved on
  // first use, again after a few seconds and whenever the nodes file names
  // other upstreams; never while a program loads.
  std::vector<BackendP> members(const std::string& director) {
    // The file is read on each call and before the lock is taken, so a changed list is noticed at
    // once and slow disk access holds up no other task. Address lookups do run under the lock, and
    // tasks asking the same group wait for them.
    std::vector<std::string> urls = nodes_path_.empty() ? std::vector<std::string>{url_} : readNodesFile(nodes_path_);
    std::lock_guard lock(mu_);
    auto& c = cache_[director];
    double now = Cache::now();
    // A list is reused while it is under five seconds old and made from the same URLs: resolved at
    // 100.0, it serves a call at 104.9 and is rebuilt at 105.0. An empty result is kept just as
    // long, so a failing lookup is not repeated for every pick.
    if (c.at > 0 && now - c.at < 5 && c.urls == urls) return c.backends;
    c.backends.clear();
    c.at = now;
    c.urls = urls;
    int i = 0;
    for (const auto& url : urls) {
      UrlParts u = parseUrl(url);
      std::string scheme = u.scheme.empty() ? "http" : toLower(u.scheme);
      std::string port = !u.port.empty() ? u.port : scheme == "https" ? "443" : "80";
      bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
      for (const auto& addr : resolveHost(u.host, v4only_)) {
        auto b = std::make_shared<Backend>();
        // The number runs on across the URLs: two addresses for the first and one for the second
        // give 0, 1 and 2. Director::candidate records tried backends by this name, so names
        // within a list must differ.
        b->name = fmt::format("pavo.{}.{}", director, i++);
        b->scheme = scheme;
        b->host = u.host;
        b->port = port;
        b->address = addr;
        b->host_header = default_port ? u.host : u.host + ":" + port;
        // Without a probe template there is no prober, and the backend's health member is left as
        // constructed.
        if (prober_) b->health = prober_->watch(*b, probe_, settings_);
        c.backends.push_back(b);
      }
    }
    // Returns a copy, so the caller can walk the list after the lock is released, even if another
    // task rebuilds it meanwhile.
    return c.backends;
  }
  std::weak_ptr<Object> self;

 private:
  struct Resolved {
    // 0 means never resolved, or to be resolved again at the next use.
    double at = 0;
    std::vector<std::string> urls;
    std::vector<BackendP> backends;
  };
  std::string url_;
  std::string nodes_path_;
  bool v4only_;
  std::mutex mu_;
  std::map<std::string, Resolved> cache_;
  std::string probe_;
  ProbeSettings settings_;
  std::shared_ptr<Prober> prober_;
};

class Director : public Object {
 public:
  // The kind is hash, random or fallback, as construct admits no other, and it decides how pick
  // chooses.
  explicit Director(std::string kind) : kind_(std::move(kind)) {}
  Result<Value> call(Task& t, const std::string& m, const CallArgs& a) override {
    if (m == "backend") {
      Value v;
      v.kind = Value::kDirector;
      v.s = name;
      v.director = self.lock();
      return v;
    }
    std::lock_guard lock(mu_);
    if (m == "add_backend") {
      const Value& w = argAt(a, 1, "weight");
      const Value& p = argAt(a, 2, "priority");
      members_.push_back(Member{argAt(a, 0), w.null() ? 1 : w.n, p.null() ? 1 : p.n});
      // The lowest number comes first, and members of equal priority keep the order in which they
      // were added: A, B, C with priorities 2, 1, 1 become B, C, A. A fallback director relies on
      // this order, as pick takes the first member that is ready.
      std::stable_sort(members_.begin(), members_.end(), [](const Member& x, const Member& y) { return x.priority < y.priority; });
      return Value();
    }
    if (m == "subscribe") {
      const Value& g = argAt(a, 0);
      if (dynamic_cast<Group*>(g.director.get()) != nullptr) members_.push_back(Member{g, 1, 1});
      return Value();
    }
    // Forgets only what this task tried through this director. Other tasks are not affected, and a
    // director nested in this one keeps its own record.
    if (m == "reset") return t.tried.erase(this), Value();
    // Cluster self-identification: a self-route that comes back carrying
    // this director's identifier arrived on this node's own listener, so
    // the member reached at that address is this node.
    if (m == "get_identifier") return Value::str(id_);
    if (m == "self_identify") {
      // The answer says only whether the identifier is this director's own. The node is marked
      // separately, when one of the ring's backends has the address and port on which this task's
      // request arrived; is_identified tells whether that has happened.
      if (argAt(a, 0).text() != id_) return Value::boolean(false);
      for (const auto& node : ring(name, members_)) {
        for (const auto& b : node.backends) {
          if (b->address == t.server_ip && b->port == t.server_port) self_ = node.key;
        }
      }
      return Value::boolean(true);
    }
    if (m == "is_identified") return Value::boolean(!self_.empty());
    if (m == "self_is_next") {
      if (self_.empty()) return Value::boolean(false);
      auto nodes = ring(name, members_);
      auto order = ranked(t, nodes);
      // A count below 1 is raised to 1. The check goes by rank alone, without regard to health or
      // tried nodes: if this node ranks third for the object, a count of 2 gives false and 3 gives
      // true.
      size_t n = static_cast<size_t>(std::max(1.0, argAt(a, 0).n));
      for (size_t i = 0; i < order.size() && i < n; ++i) {
        if (nodes[order[i]].key == self_) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    if (m == "set_subtype") {
      // For the fetch in hand: RANDOM spreads the picks over the first n
      // nodes of the object; the other kinds take the first one at hand.
      int n = static_cast<int>(argAt(a, 1, "n").n);
      // A value of 1 means no spreading, since pick draws at random only when the number is above
      // 1.
      t.spread[this] = argAt(a, 0, "kind").s == "RANDOM" ? std::max(1, n) : 1;
      return Value();
    }
    return unknown(name, m);
  }

  // The next backend for this fetch: a healthy one not tried yet, or null.
  // `mark` records it as tried. Random directors choose among the members
  // of the best priority at hand, by weight; fallback directors take them
  // in order; the cluster ring ranks them per object.
  BackendP pick(Task& t, bool mark) {
    // The member list is copied under the lock and the rest runs without it, because choosing may
    // look up addresses or enter other directors, and other tasks should not wait for that.
    std::vector<Member> members;
    std::string self;
    {
      std::lock_guard lock(mu_);
      members = members_;
      self = self_;
    }
    // This reference stays valid while nested directors add their own entries, because inserting
    // into a std::map does not move the existing ones.
    auto& tried = t.tried[this];
    if (kind_ == "hash") {
      // A cluster ring: each node once, this node never.
      auto nodes = ring(name, members);
      auto order = ranked(t, nodes);
      struct Open {
        size_t rank;
        std::string key;
        BackendP backend;
      };
      std::vector<Open> open;
      for (size_t r = 0; r < order.size(); ++r) {
        const RingNode& node = nodes[order[r]];
        std::string key = "node " + node.key;
        if (node.key == self || tried.count(key)) continue;
        for (const auto& b : node.backends) {
          // The first healthy backend stands for the node. A node with none is left out, but the
          // nodes behind it keep their rank.
          if (b->healthy()) {
            open.push_back(Open{r, key, b});
            break;
          }
        }
      }
      if (open.empty()) return nullptr;
      size_t chosen = 0;
      auto spread = t.spread.find(this);
      // Spreading applies only to a real pick. A health query passes mark as false and needs to
      // know merely that some node is open.
      if (mark && spread != t.spread.end() && spread->second > 1) {
        // Counts the open nodes whose rank is below the spread. Ranks cover all nodes, also those
        // tried or unhealthy: with a spread of 3 and open ranks 0, 2 and 4, the draw is between
        // the first two. If all open ranks are 3 or more, the count is 0 and the best open node is
        // taken.
        size_t within = 0;
        while (within < open.size() && open[within].rank < static_cast<size_t>(spread->second)) ++within;
        if (within > 1) {
          // One generator per thread, so that drawing needs no lock.
          static thread_local std::mt19937_64 rng{std::random_device{}()};
          chosen = std::uniform_int_distribution<size_t>(0, within - 1)(rng);
        }
      }
      if (mark) tried.insert(open[chosen].key);
      return open[chosen].backend;
    }
    std::vector<size_t> ready;
    for (size_t i = 0; i < members.size(); ++i) {
      // Asked without marking, so members that are merely looked at are not used up for this
      // fetch. Only the chosen one is asked again with mark at the end.
      if (candidate(t, members[i], tried, false)) ready.push_back(i);
    }
    if (ready.empty()) return nullptr;
    size_t chosen = ready.front();
    if (mark && kind_ == "random") {
      // The lowest priority number among the ready members forms the tier. With priorities 1, 1, 2
      // and weights 3, 1, 5, the first member gets about three picks in four and the second the
      // rest; the third gets a turn only when neither of the others is ready.
      double best = members[ready.front()].priority;
      for (size_t i : ready) best = std::min(best, members[i].priority);
      std::vector<size_t> tier;
      std::vector<double> weights;
      for (size_t i : ready) {
        if (members[i].priority != best) continue;
        tier.push_back(i);
        weights.push_back(std::max(0.0, members[i].weight));
      }
      double total = 0;
      for (double w : weights) total += w;
      // The distribution needs a positive sum of weights. When all of the tier weigh 0, negative
      // weights counting as 0, its first member is taken.
      if (total > 0) {
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        std::discrete_distribution<size_t> dist(weights.begin(), weights.end());
        chosen = tier[dist(rng)];
      } else {
        chosen = tier.front();
      }
    }
    return candidate(t, members[chosen], tried, mark);
  }
  std::weak_ptr<Object> self;

 private:
  // A lower priority number is preferred. The weight matters only in a random director, between
  // members of the same priority.
  struct Member {
    Value target;
    double weight, priority;
  };
  // Every backend a member stands for, resolved now.
  static std::vector<BackendP> concrete(const Value& v);
  // The backend a member gives this fetch: healthy and not tried yet.
  BackendP candidate(Task& t, const Member& m, std::set<std::string>& tried, bool mark) {
    // A plain backend and a group's backends are recorded by name in the set passed in. A nested
    // director applies its own rule and keeps its own tried set, so this set gets no entry for it.
    // Null means that the member has nothing left for this fetch.
    if (m.target.kind == Value::kBackend) {
      const BackendP& b = m.target.backend;
      if (!b || tried.count(b->name) || !b->healthy()) return nullptr;
      if (mark) tried.insert(b->name);
      return b;
    }
    if (auto* g = dynamic_cast<Group*>(m.target.director.get())) {
      for (const auto& gb : g->members(name)) {
        if (tried.count(gb->name) || !gb->healthy()) continue;
        if (mark) tried.insert(gb->name);
        return gb;
      }
      return nullptr;
    }
    if (auto* d = dynamic_cast<Director*>(m.target.director.get())) return d->pick(t, mark);
    return nullptr;
  }
  // A node of the cluster ring: each address of a subscribed group is one,
  // named by address and port so that every node names it alike; any other
  // member is one under its own name.
  struct RingNode {
    std::string key;
    std::vector<BackendP> backends;
  };
  static std::vector<RingNode> ring(const std::string& director, const std::vector<Member>& members) {
    std::vector<RingNode> out;
    for (const auto& m : members) {
      if (auto* g = dynamic_cast<Group*>(m.target.director.get())) {
        for (const auto& b : g->members(director)) out.push_back(RingNode{b->address + " " + b->port, {b}});
      } else {
        out.push_back(RingNode{m.target.s, concrete(m.target)});
      }
    }
    return out;
  }
  // Nodes by rendezvous hashing of the request's hash with their names:
  // every node orders them alike.
  static std::vector<size_t> ranked(Task& t, const std::vector<RingNode>& nodes) {
    std::vector<std::pair<std::string, size_t>> scored;
    for (size_t i = 0; i < nodes.size(); ++i) {
      // A node's score depends only on the object's hash and the node's own name. When a node
      // leaves, the scores of the others stay as they were, so only the objects it ranked first
      // for move elsewhere. The index travels with the score to find the node after sorting. The
      // task's hash_key must be computed first, or the order would be the same for every object.
      scored.emplace_back(sha256(t.hash_key + "\n" + nodes[i].key), i);
    }
    std::sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<size_t> out;
    for (const auto& [_, i] : scored) out.push_back(i);
    return out;
  }
  // Sixteen random bytes as 32 hex digits, drawn once for each director object.
  std::string id_ = randomHex(16);
  std::string self_;  // the ring node this node is, once identified
  std::string kind_;
  std::mutex mu_;
  std::vector<Member> members_;
};

// Flattens a member into backends, going down through nested directors. The nested list is copied
// and its lock released before the recursion. Health and tried backends are not considered here;
// pick does that for the ring's nodes.
std::vector<BackendP> Director::concrete(const Value& v) {
  if (v.kind == Value::kBackend) return v.backend ? std::vector<BackendP>{v.backend} : std::vector<BackendP>{};
  if (auto* g = dynamic_cast<Group*>(v.director.get())) return g->members(v.s);
  std::vector<BackendP> out;
  if (auto* d = dynamic_cast<Director*>(v.director.get())) {
    std::vector<Member> members;
    {
      std::lock_guard lock(d->mu_);
      members = d->members_;
    }
    for (const auto& m : members) {
      auto more = concrete(m.target);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// Opens the file on each read, so new contents show without reloading the program, and needs no
// lock because only the path is kept. If the file cannot be opened, the caller's argument is
// returned instead.
class FileReader : public Object {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {}
  Result<Value> call(Task& t, const std::string& m, const CallArgs& a) override {
    if (m != "read") return unknown(name, m);
    std::ifstream in(path_, std::ios::binary);
    if (!in) return argAt(a, 0);
    std::ostringstream s;
    s << in.rdbuf();
    return Value::str(s.str());
  }

 private:
  std::string path_;
};

// ---- encodings ----

std::string base64(std::string_view in, bool url, bool pad) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock writes at the end. Five bytes need 4 * 2 + 1 = 9, and the resize then drops
  // the zero and leaves 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::string unbase64(std::string in) {
  // Both alphabets and missing padding are accepted, so one decoder serves all three base64 names.
  // YWI is completed to YWI= before decoding, as EVP_DecodeBlock wants a multiple of four
  // characters.
  for (char& c : in) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (in.size() % 4 != 0) in += '=';
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pads = 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes. YWI= gives 3 with one pad, so the result
  // is cut to the two bytes "ab". The minimum keeps the subtraction from wrapping when there are
  // more pads than bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pads;
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pads, static_cast<size_t>(n)));
  return out;
}

std::string unhex(const std::string& in) {
  std::string out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Takes digits in pairs and ignores a single one left over: 4a6 gives the one byte 4a. A
  // character that is no hex digit empties the whole result, with no partial output.
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    int h = val(in[i]), l = val(in[i + 1]);
    if (h < 0 || l < 0) return "";
    out += static_cast<char>(h * 16 + l);
  }
  return out;
}

// A name that is not listed returns the data unchanged and raises no error; decodeAs does the
// same.
std::string encodeAs(const std::string& enc, const std::string& data) {
  if (enc == "BASE64") return base64(data, false, true);
  if (enc == "BASE64URL") return base64(data, true, true);
  if (enc == "BASE64URLNOPAD") return base64(data, true, false);
  if (enc == "HEX") return hexEncode(data);
  if (enc == "URL") return uriEncode(data);
  return data;
}

std::string decodeAs(const std::string& enc, const std::string& data) {
  if (enc == "BASE64" || enc == "BASE64URL" || enc == "BASE64URLNOPAD") return unbase64(data);
  if (enc == "HEX") return unhex(data);
  if (enc == "URL") return uriDecode(data);
  return data;
}

// The pattern is tested first, which guarantees 55 characters and makes both substr calls valid.
// The trace id starts at 3, after two digits and a dash, and the parent id at 36. An id of zeros
// only is invalid under the trace context standard.
bool validTraceparent(const std::string& tp) {
  return reMatch("^[0-9a-f]{2}-[0-9a-f]{32}-[0-9a-f]{16}-[0-9a-f]{2}$", tp) && tp.substr(3, 32) != std::string(32, '0') &&
         tp.substr(36, 16) != std::string(16, '0');
}

std::string randomHex(size_t bytes) {
  std::string b(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes));
  return hexEncode(b);
}

// The name a program gives chooses only between request and answer. Whether that means the
// client's or the backend's comes from the task, so REQ on the backend side is bereq. In where,
// any name other than RESP and BERESP means the request.
Headers& reqHeaders(Task& t) { return t.backend_side ? t.bereq.http : t.req.http; }
Headers& respHeaders(Task& t) { return t.backend_side ? t.beresp.http : t.resp.http; }
Headers& where(Task& t, const Value& v) { return v.s == "RESP" || v.s == "BERESP" ? respHeaders(t) : reqHeaders(t); }

// Works on the one URL held in the task: parse or normalize fills it, the other functions edit it,
// and format reads it back. The query edits share a path in which the query is split into pairs,
// changed, and joined into the URL at the end; query_get returns before that and leaves the URL as
// it was.
Result<Value> urlkitCall(Task& t, const std::string& f, const CallArgs& a) {
  UrlParts& u = t.url;
  if (f == "parse" || f == "normalize") {
    u = parseUrl(argAt(a, 0).text());
    if (f == "normalize") normalizeUrl(u);
    return Value::boolean(true);
  }
  if (f == "clear") return u = UrlParts(), Value();
  if (f == "format") {
    const Value& part = argAt(a, 0, "part");
    return Value::str(formatUrl(u, part.null() ? "" : part.text()));
  }
  if (f == "path_set") return u.path = argAt(a, 0).text(), Value();
  if (f == "path_strip_params") {
    // Given a URL, returns it with ";" parameters removed from its path.
    std::string url = argAt(a, 0).text();
    // The query and fragment are set aside first, so a semicolon in them survives:
    // /a;x=1/b;y?q=1;2 becomes /a/b?q=1;2. This works on the argument and not on the task's URL.
    auto q = url.find_first_of("?#");
    std::string path = url.substr(0, q), rest = q == std::string::npos ? "" : url.substr(q);
    return Value::str(reSub(path, ";[^/]*", "", true) + rest);
  }
  auto params = splitQuery(u);
  if (f == "query_get") {
    std::string n = argAt(a, 0).text();
    const Value& dec = argAt(a, 1, "decode");
    // The first parameter of that name wins. Its value is decoded unless the caller passes a false
    // decode argument.
    for (const auto& [k, v] : params) {
      if (k == n) return Value::str(dec.null() || dec.truthy() ? uriDecode(v) : v);
    }
    return Value();
  }
  if (f == "query_delete") {
    std::string n = argAt(a, 0).text();
    std::erase_if(params, [&](const auto& p) { return p.first == n; });
  } else if (f == "query_set") {
    std::string n = argAt(a, 0).text();
    bool done = false;
    for (auto& p : params) {
      // Every parameter of that name gets the new value in its place; a new pair goes to the end
      // only if there was none. The value is encoded, the name is used as given.
      if (p.first == n) p.second = uriEncode(argAt(a, 1).text()), done = true;
    }
    if (!done) params.emplace_back(n, uriEncode(argAt(a, 1).text()));
  } else if (f == "query_sort") {
    // Stable, so parameters that share a name keep their order among themselves.
    std::stable_sort(params.begin(), params.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  } else if (f == "query_filter") {
    // Anything but INCLUDE means exclude. With ^utm_ as the pattern, exclude removes the
    // parameters whose names match, and INCLUDE removes all the others.
    bool exclude = argAt(a, 0).s != "INCLUDE";
    std::string pat = argAt(a, 1).text();
    std::erase_if(params, [&](const auto& p) { return reMatch(pat, p.first) == exclude; });
  } else {
    return unknown("urlkit", f);
  }
  joinQuery(u, params);
  return Value();
}

// Parses its argument afresh on each call and does not touch the URL that urlkit keeps in the
// task.
Result<Value> uriCall(Task& t, const std::string& f, const CallArgs& a) {
  std::string s = argAt(a, 0).text();
  if (f == "encode") return Value::str(uriEncode(s));
  if (f == "decode") return Value::str(uriDecode(s));
  UrlParts u = parseUrl(s);
  if (f == "parse") return Value::boolean(!u.scheme.empty() || !u.host.empty());
  if (f == "scheme") return Value::str(u.scheme);
  if (f == "host") return Value::str(formatUrl(u, "host"));
  if (f == "port") return Value::str(u.port);
  if (f == "path") return Value::str(u.path);
  if (f == "query") return Value::str(u.query);
  return unknown("uri", f);
}

Result<Value> stdCall(Task& t, const std::string& f, const CallArgs& a) {
  const Value& x = argAt(a, 0);
  if (f == "log") {
    if (t.engine.log) t.engine.log("Debug: bcl: " + x.text());
    return Value();
  }
  if (f == "tolower") return x.null() ? Value() : Value::str(toLower(x.text()));
  if (f == "duration") {
    double d;
    if (x.kind == Value::kDuration) return x;
    // A text that cannot be read as a duration gives the second argument, or null without one. The
    // bytes and integer functions follow the same rule.
    if (!x.null() && parseDuration(x.text(), d)) return Value::dur(d);
    return argAt(a, 1);
  }
  if (f == "bytes") {
    double d;
    if (x.kind == Value::kBytes) return x;
    if (!x.null() && parseBytes(x.text(), d)) return Value::num(d, Value::kBytes);
    return argAt(a, 1);
  }
  if (f == "integer") {
    if (x.kind == Value::kInt) return x;
    std::string s = x.text();
    char* end = nullptr;
    long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 10);
    // The whole text must be a number: 12 is accepted, while 12x and an empty text give the
    // fallback.
    if (s.empty() || end == nullptr || *end != '\0') return argAt(a, 1);
    return Value::num(static_cast<double>(v));
  }
  // The body is already held by the task, so only the limit is checked. A body exactly as long as
  // the limit passes, and no limit accepts any size.
  if (f == "cache_req_body") return Value::boolean(x.null() || static_cast<double>(t.req_body.size()) <= x.n);
  if (f == "healthy") return Value::boolean(healthy(t, x));
  if (f == "getenv") {
    const char* v = std::getenv(x.text().c_str());
    // An unset variable gives null, one set to nothing gives an empty text.
    return v == nullptr ? Value() : Value::str(v);
  }
  if (f == "file_exists") {
    struct stat st;
    return Value::boolean(::stat(x.text().c_str(), &st) == 0);
  }
  if (f == "collect") return Value();  // done in place by the caller
  return unknown("std", f);
}

}  // namespace

// ---- module dispatch ----

Result<Value> callModule(Task& t, const std::string& m, const std::string& f, const CallArgs& a) {
  // The import list is checked before anything else, so a function that exists still fails if the
  // program did not import its module.
  if (std::find(t.prog->ast->imports.begin(), t.prog->ast->imports.end(), m) == t.prog->ast->imports.end()) {
    return fail(fmt::format("Symbol not found: '{}.{}' (module not imported)", m, f));
  }
  const Value& x = argAt(a, 0);
  if (m == "std") return stdCall(t, f, a);
  if (m == "urlkit") return urlkitCall(t, f, a);
  if (m == "uri") return uriCall(t, f, a);
  if (m == "str") {
    if (f == "split") {
      // split(text, index, separator): the index-th piece, counted from 0.
      const Value& separators = argAt(a, 2, "separators");
      std::string s = x.text(), sep = separators.null() ? "," : separators.text();
      int idx = static_cast<int>(argAt(a, 1).n);
      size_t start = 0;
      for (int i = 0;; ++i) {
        // For "a,b,c" and index 1, the first round moves the start to 2 and the second returns
        // "b". Two separators in a row enclose an empty piece, which counts; an index past the
        // last piece gives null.
        size_t e = s.find(sep, start);
        if (i == idx) return Value::str(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
        if (e == std::string::npos) return Value();
        start = e + sep.size();
      }
    }
    return unknown(m, f);
  }
  if (m == "blob") {
    if (f == "encode") return Value::str(encodeAs(x.text(), argAt(a, 1).text()));
    if (f == "decode") return Value::str(decodeAs(x.text(), argAt(a, 1).text()));
    // The second argument names the target encoding and the third the source: YWI= with HEX and
    // BASE64 gives 6162.
    if (f == "transcode") return Value::str(encodeAs(argAt(a, 1).text(), decodeAs(x.text(), argAt(a, 2).text())));
    if (f == "sub") {
      std::string s = x.text();
      size_t n = static_cast<size_t>(argAt(a, 1).n);
      size_t off = static_cast<size_t>(argAt(a, 2, "offset").n);
      // substr throws when the offset lies beyond the end, so that case returns an empty text
      // first. A length reaching past the end is simply cut.
      if (off > s.size()) return Value::str("");
      return Value::str(s.substr(off, n));
    }
    return unknown(m, f);
  }
  if (m == "crypto") {
    if (f == "hash") {
      // The program gets raw digest bytes and has to pass them through hex_encode or blob.encode
      // for a printable form. The same holds for hmac.
      auto h = digest(argAt(a, 0, "hash").s, argAt(a, 1, "s").text());
      if (!h) return fail(h.error());
      return Value::str(std::move(*h));
    }
    if (f == "hmac") {
      auto h = hmac(argAt(a, 0, "hash").s, argAt(a, 1, "key").text(), argAt(a, 2, "message").text());
      if (!h) return fail(h.error());
      return Value::str(std::move(*h));
    }
    if (f == "hex_encode") return Value::str(hexEncode(x.text()));
    if (f == "constant_time_equal") {
      std::string p = x.text(), q = argAt(a, 1).text();
      // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
      // before it runs. Its running time does not depend on where the texts differ.
      if (p.size() != q.size()) return Value::boolean(false);
      return Value::boolean(CRYPTO_memcmp(p.data(), q.data(), p.size()) == 0);
    }
    return unknown(m, f);
  }
  if (m == "json") {
    if (f == "parse_req_body") {
      // Drops the fields of an earlier parse. The false passed to the parser makes bad JSON come
      // back as a discarded value and not as an exception. A body such as [1,2] is valid but has
      // no fields, and from {"a":"x","n":3} only a is kept, so get returns null for n.
      t.json_fields.emplace();
      auto j = nlohmann::json::parse(t.req_body, nullptr, false);
      t.json_valid = !j.is_discarded();
      if (t.json_valid && j.is_object()) {
        for (auto& [k, v] : j.items()) {
          if (v.is_string()) (*t.json_fields)[k] = v.get<std::string>();
        }
      }
      return Value::boolean(t.json_valid);
    }
    if (f == "is_valid") return Value::boolean(t.json_valid);
    if (f == "get" || f == "is_string") {
      bool has = t.json_fields && t.json_fields->count(x.text());
      if (f == "is_string") return Value::boolean(has);
      return has ? Value::str(t.json_fields->at(x.text())) : Value();
    }
    return unknown(m, f);
  }
  if (m == "accounting") {
    if (f == "set_namespace") {
      const Value& if_unset = argAt(a, 1, "if_unset");
      // With if_unset true, a namespace that is already set stays: the first call wins. Otherwise
      // the last one does.
      if (!(if_unset.truthy() && !t.ns.empty())) t.ns = x.text();
      return Value();
    }
    if (f == "create_namespace" || f == "add_keys") return Value();
    return unknown(m, f);
  }
  if (m == "tls") {
    if (f == "is_tls") return Value::boolean(t.tls);
    return unknown(m, f);
  }
  if (m == "quill") {
    if (f == "add_key") return t.tags.insert(x.text()), Value();
    if (f == "purge_header") {
      std::string sep = argAt(a, 1).null() ? "," : argAt(a, 1).text();
      std::set<std::string> tags;
      std::string s = x.text();
      size_t start = 0;
      // Pieces are trimmed, empty ones dropped and repeats merged, so "a, b,,a" purges the tags a
      // and b in one call. With an empty separator the whole header is a single tag.
      while (start <= s.size()) {
        size_t e = sep.empty() ? std::string::npos : s.find(sep, start);
        std::string tag = s.substr(start, e == std::string::npos ? std::string::npos : e - start);
        tag = reSub(tag, "^\\s+|\\s+$", "", true);
        if (!tag.empty()) tags.insert(tag);
        if (e == std::string::npos) break;
        start = e + sep.size();
      }
      return Value::num(t.engine.cache.purge(tags));
    }
    return unknown(m, f);
  }
  if (m == "stale") {
    double now = Cache::now();
    if (f == "exists") return Value::boolean(t.stale != nullptr);
    // With no stale object, the remaining keep time is 0 and the changing functions do nothing.
    if (!t.stale) return f == "get_keep" ? Value::dur(0) : Value();
    if (f == "get_keep") return Value::dur(std::max(0.0, t.stale->remaining(now) + t.stale->grace + t.stale->keep));
    if (f == "rearm") {
      // Changes go to a copy that only the task's pointer then names; whoever else holds the old
      // object sees no change. The same is done in revive.
      auto o = std::make_shared<CachedObject>(*t.stale);
      double want = argAt(a, 0, "keep_remaining").n;
      // Raises keep so that the total time left reaches the wanted one, and never lowers it. With
      // -20 remaining, a grace of 10 and 100 wanted, keep becomes at least 110, as -20 + 10 + 110
      // = 100.
      o->keep = std::max(o->keep, want - o->remaining(now) - o->grace);
      t.stale = o;
      return Value();
    }
    if (f == "revive") {
      auto o = std::make_shared<CachedObject>(*t.stale);
      // The lifetime starts again from now with a new ttl and grace; keep is carried over.
      o->t_origin = now;
      o->ttl = argAt(a, 0, "ttl").n;
      o->grace = argAt(a, 1, "grace").n;
      t.stale = o;
      return Value();
    }
    if (f == "deliver") return t.deliver_stale = true, Value();
    return unknown(m, f);
  }
  if (m == "utils") {
    if (f == "resolve_backend") {
      // The pick counts as tried, so a second call on the same director within the fetch moves on
      // to another backend.
      BackendP b = resolveBackend(t, x);
      if (!b) return Value();
      Value v;
      v.kind = Value::kBackend;
      v.backend = b;
      return v;
    }
    if (f == "fast_304") return t.fast_304 = true, Value();
    return unknown(m, f);
  }
  if (m == "skiff" && f == "dns_backend") {
    std::string url = x.text();
    BackendP b = backendFor(url, "skiff." + url, argAt(a, 1, "host_header").text(), argAt(a, 2, "family").s == "IPV4");
    if (!b) return Value();
    Value v;
    v.kind = Value::kBackend;
    v.backend = b;
    return v;
  }
  if (m == "bodyedit") {
    // Only notes the pair in the task, in the order of the calls; the body is not changed here.
    if (f == "substitute") return t.bodyedits.emplace_back(x.text(), argAt(a, 1).text()), Value();
    if (f == "req_body") return Value::str(t.req_body);
    if (f == "req_body_hash") {
      auto h = digest(argAt(a, 0, "hash").s, t.req_body);
      if (!h) return fail(h.error());
      return Value::str(encodeAs(argAt(a, 1, "encoding").s, *h));
    }
    return unknown(m, f);
  }
  if (m == "bodyread") {
    if (f == "len_req_body") return Value::num(static_cast<double>(t.req_body.size()), Value::kBytes);
    if (f == "rematch_req_body") return Value::boolean(reMatch(x.text(), t.req_body));
    return unknown(m, f);
  }
  if (m == "hdrkit") {
    if (f == "delete_regex") {
      std::string pat = argAt(a, 1).text();
      // The pattern is matched against header names, not values.
      std::erase_if(where(t, x).fields(), [&](const auto& h) { return reMatch(pat, h.first); });
      return Value();
    }
    if (f == "get") {
      // The member of a comma-separated list that equals the name (any case).
      std::string list = x.text(), want = argAt(a, 1).text();
      size_t start = 0;
      while (start <= list.size()) {
        size_t e = list.find(',', start);
        std::string item = reSub(list.substr(start, e == std::string::npos ? std::string::npos : e - start), "^\\s+|\\s+$", "", true);
        // Returns the item as the list spells it: looking for br in "gzip, BR" gives BR. A name
        // that is not in the list gives an empty text, not null.
        if (iequals(item, want)) return Value::str(item);
        if (e == std::string::npos) break;
        start = e + 1;
      }
      return Value::str("");
    }
    if (f == "collapse") {
      Headers& h = where(t, x);
      std::string n = argAt(a, 1).text(), joined;
      bool any = false;
      for (const auto& [k, v] : h.fields()) {
        // Joins the values in order, so two headers with 1 and 2 become "1, 2". The flag, unlike a
        // test for an empty text, also notices a header whose value is empty; if the name is
        // absent, nothing is written.
        if (iequals(k, n)) joined += (any ? ", " : "") + v, any = true;
      }
      if (any) h.set(n, joined);
      return Value();
    }
    if (f == "set") return where(t, x).set(argAt(a, 1).text(), argAt(a, 2).text()), Value();
    if (f == "append") return where(t, x).add(argAt(a, 1).text(), argAt(a, 2).text()), Value();
    if (f == "write") return notRun(m, f);
    return unknown(m, f);
  }
  if (m == "http") {
    auto id = static_cast<int64_t>(x.n);
    // The program numbers its calls itself. A number not used before gets a fresh call here, and
    // init clears one that was used.
    HttpCall& c = t.http_calls[id];
    if (f == "init") return c = HttpCall(), Value();
    if (f == "req_set_url") return c.req.url = argAt(a, 1).text(), Value();
    if (f == "req_set_method") return c.req.method = argAt(a, 1).text(), Value();
    if (f == "req_set_header") return c.req.headers.set(argAt(a, 1).text(), argAt(a, 2).text()), Value();
    if (f == "req_send") {
      c.req.timeout = 30;
      // The request is carried out in full here, and the task waits for it. That is why resp_wait
      // has nothing left to do.
      c.resp = fetch(c.req);
      c.sent = true;
      return Value();
    }
    if (f == "resp_wait") return Value();
    if (f == "resp_get_status") return Value::num(c.resp.status);
    if (f == "resp_get_reason") return Value::str(c.resp.reason);
    if (f == "resp_get_body") return Value::str(c.resp.body);
    if (f == "resp_get_header") return nullable(c.resp.headers.get(argAt(a, 1).text()));
    if (f == "resp_copy_headers") {
      // The answer's headers take the place of those of the same name (the
      // synthetic response's default Content-Type among them); a name the
      // answer repeats keeps all its values.
      auto skipped = [](const std::string& k) {
        // These describe how the fetched answer was framed on its own connection and would not fit
        // the response they are copied to.
        return iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding") || iequals(k, "Connection");
      };
      // All old values are removed before any new one is added. In a single pass, the second
      // Set-Cookie of the answer would erase the first.
      for (const auto& [k, v] : c.resp.headers.fields()) {
        if (!skipped(k)) respHeaders(t).unset(k);
      }
      for (const auto& [k, v] : c.resp.headers.fields()) {
        if (!skipped(k)) respHeaders(t).add(k, v);
      }
      return Value();
    }
    return unknown(m, f);
  }
  if (m == "otel") {
    if (f == "generate") {
      std::string parent = x.text();
      // A valid parent hands on its trace id, so the new span joins that trace; otherwise a new
      // trace begins. The span id is new in either case, and the version and flags are fixed at 00
      // and 01.
      std::string trace = validTraceparent(parent) ? parent.substr(3, 32) : randomHex(16);
      return Value::str("00-" + trace + "-" + randomHex(8) + "-01");
    }
    // A missing or empty header counts as valid, so only a malformed one gives false.
    if (f == "validate") return Value::boolean(x.null() || x.text().empty() || validTraceparent(x.text()));
    if (f == "trace_context") return Value::str("");
    if (f == "log" || f == "span_event") return Value();
    return unknown(m, f);
  }
  if (m == "lorrin") {
    // The substitute's classifier leaves the verdict to the program's own
    // rule sets, which hold the same lists.
    if (f == "parse") return Value::boolean(false);
    if (f == "classify") return Value();
    if (f == "write_parsed_to_headers") return Value();
    return unknown(m, f);
  }
  if (m == "kessa4" && f == "set_storage") return Value();
  if (m == "file" && f == "read") {
    std::ifstream in(x.text(), std::ios::binary);
    // A file that cannot be opened gives null; unlike the reader object, this function takes no
    // fallback.
    if (!in) return Value();
    std::ostringstream s;
    s << in.rdbuf();
    return Value::str(s.str());
  }
  // The module-level self_identify has no director to mark.
  if (m == "pavo" && f == "self_identify") return notRun(m, f);
  return unknown(m, f);
}

// Makes the object but does not set its name, on which ReqStore and the ring of a director depend,
// so the name has to be assigned before the methods are used. An unknown class or a bad rule text
// comes back as an error.
Result<std::shared_ptr<Object>> construct(Engine& engine, const std::string& m, const std::string& cls,
                                          const CallArgs& a) {
  const Value& x = argAt(a, 0);
  if (m == "cubby" && cls == "store") return std::shared_ptr<Object>(std::make_shared<Store>());
  if (m == "cubby" && cls == "req_store") return std::shared_ptr<Object>(std::make_shared<ReqStore>());
  if (m == "rewrite" && cls == "ruleset") {
    auto rules = parseRules(x.text());
    if (!rules) return fail(rules.error());
    return std::shared_ptr<Object>(std::make_shared<Ruleset>(std::move(*rules)));
  }
  if (m == "pavo" && (cls == "hash" || cls == "random" || cls == "fallback")) {
    auto d = std::make_shared<Director>(cls);
    // Must be set before the program calls backend(): locking an unset weak pointer gives null,
    // and the resulting value would name no director.
    d->self = d;
    return std::shared_ptr<Object>(d);
  }
  if (m == "dnswatch" && cls == "group") {
    auto g = std::make_shared<Group>(x.text(), argAt(a, 2, "family").s == "IPV4");
    g->self = g;
    return std::shared_ptr<Object>(g);
  }
  if (m == "nodes" && cls == "config_group") {
    auto grp = Group::nodesFile(x.text());
    grp->self = grp;
    return std::shared_ptr<Object>(grp);
  }
  if (m == "file" && cls == "reader") return std::shared_ptr<Object>(std::make_shared<FileReader>(x.text()));
  return fail(fmt::format("Unknown class '{}.{}'", m, cls));
}

// A plain backend is returned as it is, without a look at its health or at what was tried. A
// director picks and marks. A group used directly gives null, because only a director can choose
// among its members.
BackendP resolveBackend(Task& t, const Value& v) {
  if (v.kind == Value::kBackend) return v.backend;
  if (v.kind == Value::kDirector) {
    if (auto* d = dynamic_cast<Director*>(v.director.get())) return d->pick(t, true);
  }
  return nullptr;
}

// Asks a director without marking, so checking does not use up a backend. The answer is for this
// task: it turns false once the task has tried every healthy member, even though they are still
// up.
bool healthy(Task& t, const Value& v) {
  if (v.kind == Value::kBackend) return v.backend != nullptr && v.backend->healthy();
  if (v.kind == Value::kDirector) {
    if (auto* d = dynamic_cast<Director*>(v.director.get())) return d->pick(t, false) != nullptr;
  }
  return false;
}

}  // namespace harbell::bclrun
