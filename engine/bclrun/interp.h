// The interpreter's inner types: a loaded program with its objects, the
// state of one client task (request, backend request and response, the
// hash, the per-task module state), objects made with `new`, and the
// evaluation of statements and expressions. Only the bclrun library uses
// this header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/bclrun/ast.h"
#include "engine/bclrun/cache.h"
#include "engine/bclrun/fetch.h"
#include "engine/bclrun/probe.h"
#include "engine/bclrun/value.h"
#include "base/error.h"

namespace harbell::bclrun {

struct Task;
class Engine;

struct CallArg {
  std::string name;
  Value v;
};
using CallArgs = std::vector<CallArg>;

// The argument named `name`, else the positional one at `index`, else null.
const Value& argAt(const CallArgs& args, size_t index, std::string_view name = {});

// An object made with `new` in bcl_init. Methods may be called by several
// tasks at once: each object guards its own state.
class Object {
 public:
  virtual ~Object() = default;
  virtual Result<Value> call(Task& t, const std::string& method, const CallArgs& args) = 0;
  std::string name;
};

struct ParsedAcl {
  struct Entry {
    bool negated = false;
    int family = 0;
    unsigned char addr[16] = {};
    int prefix = 0;
  };
  std::vector<Entry> entries;
  bool matches(const std::string& ip) const;
};

// A compiled program with the objects its bcl_init made.
struct Loaded {
  std::string name;
  std::shared_ptr<Program> ast;
  std::map<std::string, std::shared_ptr<Object>> objects;
  std::map<std::string, BackendP> backends;
  std::map<std::string, ParsedAcl> acls;
  std::set<std::string> probes;
  std::map<std::string, ProbeSettings> probe_settings;
  std::shared_ptr<Prober> prober = std::make_shared<Prober>();
};
using LoadedP = std::shared_ptr<const Loaded>;

// What a subroutine returned.
struct Action {
  std::string name;
  std::vector<Value> args;
};

struct Message {
  std::string method, url, proto = "HTTP/1.1";
  Headers http;
};

struct Answer {
  int status = 0;
  std::string reason, proto = "HTTP/1.1";
  Headers http;
};

// The URL one task edits with urlkit.
struct UrlParts {
  bool set = false;
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool has_query = false, has_fragment = false;
};

struct HttpCall {
  FetchRequest req;
  FetchResponse resp;
  bool sent = false;
};

struct Task {
  Engine& engine;
  LoadedP prog;
  std::string xid;
  std::string client_ip, server_ip, server_port;
  std::string hash_key;  // hex of the object hash, once computed
  bool tls = false;
  bool may_stream = false;  // see ClientRequest
  Message req, bereq;
  std::string req_body;
  Answer beresp, resp;
  std::shared_ptr<const std::string> body;  // beresp's, then resp's
  std::string synthetic;
  bool synthetic_set = false;
  int restarts = 0, retries = 0;
  bool backend_side = false;  // which request hdrkit's REQ names
  bool in_deliver = false;
  double ttl = 0, grace = 0, keep = 0;
  bool beresp_uncacheable = false, bereq_uncacheable = false, was_304 = false;
  int64_t obj_hits = 0;
  Value bereq_backend;
  BackendP fetched_backend;  // the backend the last attempt went to
  std::vector<std::string> hash_inputs;
  std::map<std::string, std::map<std::string, std::string>> req_stores;
  std::map<std::string, std::map<std::string, Value>> req_store_backends;
  UrlParts url;
  std::map<const Object*, std::set<std::string>> tried;
  std::map<const Object*, int> spread;  // set_subtype(RANDOM, n) of a cluster director
  bool fast_304 = false;                // utils.fast_304() in this fetch
  std::set<std::string> tags;
  std::vector<std::pair<std::string, std::string>> bodyedits;
  CachedP stale;
  bool deliver_stale = false;
  std::map<int64_t, HttpCall> http_calls;
  std::optional<std::map<std::string, std::string>> json_fields;  // top-level string members
  bool json_valid = false;
  std::string ns;
  int call_depth = 0;
};

// Runs the bodies of a subroutine; the action of the first return, if any.
// A fault at run time returns the action "fail".
std::optional<Action> runSub(Task& t, const std::string& name);
Result<Value> eval(Task& t, const Expr& e);

// Module functions and constructors (modules.cpp).
Result<Value> callModule(Task& t, const std::string& module, const std::string& fn, const CallArgs& args);
Result<std::shared_ptr<Object>> construct(Engine& engine, const std::string& module, const std::string& cls,
                                          const CallArgs& args);
// Picks a concrete backend for a backend or director value (marks it tried
// for this fetch); null when none is left.
BackendP resolveBackend(Task& t, const Value& v);
bool healthy(Task& t, const Value& v);

// Regular expressions (PCRE2), compiled once per pattern text.
bool reMatch(const std::string& pattern, std::string_view subject, std::vector<std::string>* groups = nullptr);
std::string reSub(const std::string& subject, const std::string& pattern, const std::string& replacement, bool all);
bool reValid(const std::string& pattern, std::string& err);

std::string sha256(std::string_view data);
std::string hexEncode(std::string_view data);

}  // namespace harbell::bclrun
