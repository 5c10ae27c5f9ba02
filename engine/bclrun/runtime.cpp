/*
 * Turns parsed programs into runnable ones and walks a client request through their built-in
 * subroutines. load() builds a Loaded object privately and hands it to the Engine as its last
 * step; the Engine's tables of programs, labels and parameters are guarded by one mutex. handle()
 * picks the active program, fills a Task with the request and lets a Flow drive it. In a Flow,
 * once() chooses between cache lookup, pass and synthetic answer, fetch() fills the backend's
 * answer, and toClient(), deliver() and finish() carry it to the client response. The subroutines
 * and the Flow share their state through the Task, and a restart unwinds to run(), which begins
 * again with that same Task.
 */
#include "engine/bclrun/runtime.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "engine/bclrun/parse.h"
#include "engine/bclrun/probe.h"
#include "engine/bclrun/state.h"

namespace harbell::bclrun {

// ---- shared state ----

double Engine::paramNumber(const std::string& name, double def) const {
  // A parameter that is unset, empty or not readable as a duration gives def. param() does its own
  // locking, so none is taken here.
  double d;
  std::string v = param(name);
  return !v.empty() && parseDuration(v, d) ? d : def;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later setParam
// from another thread.
std::string Engine::param(const std::string& name, const std::string& def) const {
  std::lock_guard lock(mu_);
  auto it = params_.find(name);
  return it == params_.end() ? def : it->second;
}

void Engine::setParam(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  params_[name] = value;
}

std::string Engine::identity() const {
  std::lock_guard lock(mu_);
  return identity_;
}

void Engine::setIdentity(std::string id) {
  std::lock_guard lock(mu_);
  identity_ = std::move(id);
}

LoadedP Engine::program(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = programs_.find(name);
  return it == programs_.end() ? nullptr : it->second;
}

// A label wins over a program of the same name, and one step is followed: if label a points to b,
// b is looked up among the programs, not among the labels. Gives null when the target is not
// loaded.
LoadedP Engine::resolve(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::string target = name;
  if (auto l = labels_.find(name); l != labels_.end()) target = l->second;
  auto it = programs_.find(target);
  return it == programs_.end() ? nullptr : it->second;
}

// The caller gets its own reference, so the program it holds outlives a later use() or discard().
LoadedP Engine::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

// The first program added becomes active by itself. Adding under a name already taken replaces the
// table entry, but active_ keeps what it pointed to until use() is called.
void Engine::add(LoadedP p) {
  std::lock_guard lock(mu_);
  programs_[p->name] = p;
  if (!active_) active_ = p;
}

// Only program names count here, not labels. An unknown name leaves the active program as it was.
void Engine::use(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = programs_.find(name);
  if (it != programs_.end()) active_ = it->second;
}

void Engine::label(const std::string& label, const std::string& target) {
  std::lock_guard lock(mu_);
  labels_[label] = target;
}

// Labels and programs share this call, so both entries of that name go. active_ holds its own
// reference, so discarding the active program does not stop it from answering.
void Engine::discard(const std::string& name) {
  std::lock_guard lock(mu_);
  labels_.erase(name);
  programs_.erase(name);
}

// The counter is advanced atomically, so concurrent requests get different ids without taking mu_.
std::string Engine::nextXid() { return std::to_string(xid_.fetch_add(1)); }

// ---- loading ----

namespace {

// Tries each address as IPv4, then as IPv6. Only numeric addresses pass, and one bad entry refuses
// the whole list.
Result<ParsedAcl> parseAcl(const std::vector<AclEntry>& entries) {
  ParsedAcl acl;
  for (const auto& e : entries) {
    ParsedAcl::Entry p;
    p.negated = e.negated;
    if (inet_pton(AF_INET, e.address.c_str(), p.addr) == 1) {
      p.family = AF_INET;
      // A negative prefix stands for none given and means the full address; a larger one is
      // capped. For IPv4, -1 gives 32, 24 stays 24 and 40 becomes 32.
      p.prefix = e.prefix < 0 ? 32 : std::min(e.prefix, 32);
    } else if (inet_pton(AF_INET6, e.address.c_str(), p.addr) == 1) {
      p.family = AF_INET6;
      p.prefix = e.prefix < 0 ? 128 : std::min(e.prefix, 128);
    } else {
      return fail("Message from BCC-compiler:\nBad acl address '" + e.address + "'");
    }
    acl.entries.push_back(p);
  }
  return acl;
}

// A missing property, a group and a property without a value all read as "", which lets load()
// apply its defaults with a single empty() test.
std::string propText(const std::map<std::string, Property>& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.is_group || !it->second.value) return "";
  return it->second.value->text;
}

double propNumber(const std::map<std::string, Property>& props, const std::string& key, double def) {
  auto it = props.find(key);
  if (it == props.end() || it->second.is_group || !it->second.value) return def;
  return it->second.value->number;
}

}  // namespace

Runtime::Runtime(std::function<void(const std::string&)> log) : engine_(std::make_unique<Engine>()) {
  engine_->log = std::move(log);
}

Runtime::~Runtime() = default;

// Each refusal returns before engine_->add, so a program that fails to load leaves the engine's
// program table untouched. The order matters: backends, probes and ACLs come first, then the
// objects, then bcl_init, and probing starts only once bcl_init has not failed.
Status Runtime::load(const std::string& name, const std::string& path, const std::string& bcl_path) {
  auto ast = parse_program(path, bcl_path);
  if (!ast) return fail(ast.error());
  auto loaded = std::make_shared<Loaded>();
  loaded->name = name;
  loaded->ast = *ast;
  for (const auto& [n, props] : (*ast)->backends) {
    // A backend declared without properties is kept as a name with a null pointer, so code that
    // walks loaded->backends has to test for null, as the probe loop below does.
    if (props.empty()) {
      loaded->backends[n] = nullptr;
      continue;
    }
    auto b = std::make_shared<Backend>();
    b->name = n;
    b->host = propText(props, "host");
    b->port = propText(props, "port");
    if (b->port.empty()) b->port = "80";
    b->address = b->host;
    b->host_header = propText(props, "host_header");
    if (b->host_header.empty()) b->host_header = b->host;
    b->connect_timeout = propNumber(props, "connect_timeout", b->connect_timeout);
    b->first_byte_timeout = propNumber(props, "first_byte_timeout", b->first_byte_timeout);
    // Either port 443 or ssl set to "1" selects https; port 8443, for example, needs the ssl
    // property.
    if (b->port == "443" || propText(props, "ssl") == "1") b->scheme = "https";
    loaded->backends[n] = b;
  }
  for (const auto& [n, props] : (*ast)->probes) {
    loaded->probes.insert(n);
    loaded->probe_settings[n] = probeSpec(props);
  }
  for (const auto& [n, entries] : (*ast)->acls) {
    auto acl = parseAcl(entries);
    if (!acl) return fail(acl.error());
    loaded->acls[n] = std::move(*acl);
  }
  // Objects first: bcl_init's `new` statements, in program order.
  Task init{*engine_, loaded};
  // bcl_init may have several bodies, taken in turn. Only `new` statements at the top level of a
  // body are looked at here; nested blocks are not entered.
  auto it = (*ast)->subs.find("bcl_init");
  if (it != (*ast)->subs.end()) {
    for (const Block* body : it->second) {
      for (const auto& s : *body) {
        if (s->kind != Stmt::kNew) continue;
        const Expr& c = *s->value;
        // Splits at the last dot: a call to a.b.c makes object c of module a.b. Anything that is
        // not a call, or has no dot, is refused with its source position.
        auto dot = c.text.rfind('.');
        if (c.kind != Expr::kCall || dot == std::string::npos) {
          return fail(fmt::format("Message from BCC-compiler:\nCannot make object '{}'\n('{}' Line {})", s->target, s->file, s->line));
        }
        CallArgs args;
        for (const auto& a : c.args) {
          auto v = eval(init, *a.value);
          if (!v) return fail("Message from BCC-compiler:\n" + v.error().message());
          args.push_back(CallArg{a.name, std::move(*v)});
        }
        auto obj = construct(*engine_, c.text.substr(0, dot), c.text.substr(dot + 1), args);
        if (!obj) {
          return fail(fmt::format("Message from BCC-compiler:\n{}\n('{}' Line {})", obj.error().message(), s->file, s->line));
        }
        (*obj)->name = s->target;
        loaded->objects[s->target] = *obj;
      }
    }
  }
  // Runs after the objects are made, so the rest of bcl_init can work with them. No action at all
  // counts as success; only "fail" refuses the program.
  auto act = runSub(init, "bcl_init");
  if (act && act->name == "fail") return fail("Message from BCC-compiler:\nbcl_init failed for " + name);
  // Declared backends with a probe (named or written in place) are probed
  // while the program is loaded.
  for (const auto& [n, props] : (*ast)->backends) {
    // A probe written in place is watched under the backend's name plus ".probe", while a named
    // one uses its own name and the settings collected above. If the name has no settings, the
    // backend's health is left unset.
    auto p = props.find("probe");
    BackendP b = loaded->backends[n];
    if (p == props.end() || !b) continue;
    if (p->second.is_group) {
      b->health = loaded->prober->watch(*b, n + ".probe", probeSpec(p->second.group));
    } else if (p->second.value) {
      auto settings = loaded->probe_settings.find(p->second.value->text);
      if (settings != loaded->probe_settings.end()) b->health = loaded->prober->watch(*b, settings->first, settings->second);
    }
  }
  // Publishing comes last because other threads can pick the program up from this moment, at once
  // if none was active.
  engine_->add(loaded);
  return ok();
}

void Runtime::use(const std::string& name) { engine_->use(name); }
void Runtime::label(const std::string& label, const std::string& program) { engine_->label(label, program); }
void Runtime::discard(const std::string& name) { engine_->discard(name); }
bool Runtime::hasActive() const { return engine_->active() != nullptr; }
bool Runtime::activeDefines(const std::string& sub) const {
  LoadedP p = engine_->active();
  return p && p->ast->subs.count(sub) > 0;
}
void Runtime::setParam(const std::string& name, const std::string& value) { engine_->setParam(name, value); }
void Runtime::setIdentity(const std::string& identity) { engine_->setIdentity(identity); }
size_t Runtime::cachedObjects() const { return engine_->cache.size(); }

// ---- the request flow ----

namespace {

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
  }
  return "Unknown";
}

// These fields describe one connection or one message's framing, so they are dropped in both
// directions. Content-Length is among them because the body may change length on the way, for
// instance through body edits.
bool hopByHop(const std::string& name) {
  static const char* kHop[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
                               "Upgrade", "Content-Length"};
  for (const char* h : kHop) {
    if (iequals(name, h)) return true;
  }
  return false;
}

// The lifetime an answer's caching headers give it.
double ttlOf(const Headers& h, double def) {
  std::vector<std::string> g;
  const std::string* cc = h.get("Cache-Control");
  if (cc != nullptr) {
    // strtod, not stod: an origin's overlong number must not throw.
    if (reMatch("(?i)(?:^|[,\\s])s-maxage\\s*=\\s*\"?(\\d+)", *cc, &g)) return std::strtod(g[1].c_str(), nullptr);
    // Reached only without an s-maxage. The time already spent in other caches is taken off and
    // the result stops at zero: max-age=300 with Age: 100 gives 200, and with Age: 400 gives 0.
    // The leading group of the pattern keeps it from matching inside s-maxage.
    if (reMatch("(?i)(?:^|[,\\s])max-age\\s*=\\s*\"?(\\d+)", *cc, &g)) {
      double age = 0;
      if (const std::string* a = h.get("Age")) age = std::atof(a->c_str());
      return std::max(0.0, std::strtod(g[1].c_str(), nullptr) - age);
    }
  }
  return def;
}

enum class Next { kDone, kRestart };

// Lives for one request and holds references only, so the Engine and the Task must outlive it.
class Flow {
 public:
  Flow(Engine& e, Task& t) : e_(e), t_(t) {}

  ClientResponse run() {
    for (;;) {
      auto next = once();
      if (next == Next::kDone) return out_;
      // The count is raised before the test: with the default of 4, four restarts run once() again
      // and the fifth ends in a 503.
      if (++t_.restarts > static_cast<int>(e_.paramNumber("max_restarts", 4))) {
        synth(503, "Too many restarts");
        return out_;
      }
    }
  }

 private:
  // Callers may use a->args after matching a name other than def, because such a name can only
  // come from an action that is present. A new default of "synth" or "error" would break that.
  std::string act(const std::optional<Action>& a, const char* def) { return a ? a->name : def; }

  Next once() {
    // A restart reuses the Task, so inputs from the previous round would otherwise end up in the
    // new key.
    t_.hash_inputs.clear();
    std::optional<Action> a = runSub(t_, "bcl_recv");
    // Each label action switches the Task to the target program and runs that program's bcl_recv.
    // Nine switches are allowed (hops 0 to 8) and the tenth answers 503, which ends labels that
    // point at each other. The program switched to stays in force for the rest of the request,
    // restarts included.
    for (int hops = 0; a && a->name == "label"; ++hops) {
      LoadedP target = e_.resolve(a->args.empty() ? "" : a->args[0].text());
      if (!target || hops > 8) {
        return synth(503, "Label not found");
      }
      t_.prog = target;
      a = runSub(t_, "bcl_recv");
    }
    std::string name = act(a, "hash");
    if (name == "synth" || name == "error") return synth(a->args, 503);
    if (name == "restart") return Next::kRestart;
    // Pipe is handled as a pass: both run bcl_pass and then fetch without storing.
    if (name == "pass" || name == "pipe") {
      std::optional<Action> p = runSub(t_, "bcl_pass");
      std::string pn = act(p, "fetch");
      if (pn == "synth" || pn == "error") return synth(p->args, 503);
      if (pn == "restart") return Next::kRestart;
      return fetch(true);
    }
    if (name != "hash" && name != "lookup") return synth(503, "Unexpected action " + name);
    std::optional<Action> h = runSub(t_, "bcl_hash");
    // When bcl_hash added nothing, the URL and the Host header identify the object; a missing Host
    // counts as "".
    if (t_.hash_inputs.empty()) {
      t_.hash_inputs.push_back(t_.req.url);
      const std::string* host = t_.req.http.get("Host");
      t_.hash_inputs.push_back(host ? *host : "");
    }
    std::string joined;
    // The zero byte after each input keeps their borders apart: "ab", "c" and "a", "bc" would
    // otherwise join to the same text and share a key.
    for (const auto& s : t_.hash_inputs) joined += s + '\0';
    key_ = sha256(joined);
    t_.hash_key = hexEncode(key_);
    CachedP obj = e_.cache.find(key_);
    double now = Cache::now();
    // Only an object with lifetime left is a hit. If bcl_hit returns an action not handled below,
    // control drops through to bcl_miss and a normal fetch.
    if (obj && obj->remaining(now) > 0) {
      obj->hits++;
      std::optional<Action> hit = runSub(t_, "bcl_hit");
      std::string hn = act(hit, "deliver");
      if (hn == "deliver") return deliverObject(*obj);
      if (hn == "synth" || hn == "error") return synth(hit->args, 503);
      if (hn == "restart") return Next::kRestart;
      if (hn == "pass") return fetch(true);
    } else if (obj) {
      // Past its lifetime but within grace or keep: what stale.* offers.
      t_.stale = obj;
    }
    std::optional<Action> m = runSub(t_, "bcl_miss");
    std::string mn = act(m, "fetch");
    if (mn == "synth" || mn == "error") return synth(m->args, 503);
    if (mn == "restart") return Next::kRestart;
    // bcl_miss may still turn the request into a pass, whose answer is then not stored.
    return fetch(mn == "pass");
  }

  Next synth(const std::vector<Value>& args, int def) {
    // The first argument is the status and the second the reason. An empty reason is replaced by
    // the standard phrase, so a lone 404 gives "Not Found".
    int status = args.empty() ? def : static_cast<int>(args[0].n);
    std::string reason = args.size() > 1 ? args[1].text() : "";
    return synth(status, reason);
  }

  Next synth(int status, const std::string& reason) {
    t_.backend_side = false;
    t_.resp = Answer();
    t_.resp.status = status;
    t_.resp.reason = reason.empty() ? reasonFor(status) : reason;
    t_.resp.http.set("Content-Type", "text/html; charset=utf-8");
    t_.resp.http.set("X-Brumel", t_.xid);
    if (status == 503) t_.resp.http.set("Retry-After", "5");
    // Clears text left by an earlier subroutine of this request, such as bcl_backend_error, so
    // that only what bcl_synth sets is used. The flag is separate from the text so that a
    // deliberately empty body is not replaced by the built-in page.
    t_.synthetic_set = false;
    t_.synthetic.clear();
    std::optional<Action> a = runSub(t_, "bcl_synth");
    std::string name = act(a, "deliver");
    if (name == "restart") return Next::kRestart;
    std::string body = t_.synthetic_set
                           ? t_.synthetic
                           : fmt::format("<!DOCTYPE html>\n<html><head><title>{0} {1}</title></head><body><h1>Error {0} {1}</h1>"
                                         "<p>XID: {2}</p></body></html>\n",
                                         t_.resp.status, t_.resp.reason, t_.xid);
    finish(std::make_shared<const std::string>(std::move(body)));
    return Next::kDone;
  }

  Next deliverObject(const CachedObject& obj) {
    t_.backend_side = false;
    t_.resp = Answer();
    t_.resp.status = obj.status;
    t_.resp.reason = obj.reason;
    // The headers are copied because the cached object is shared with other requests; what
    // bcl_deliver changes stays in this answer. The body is passed on as a shared pointer without
    // copying.
    t_.resp.http = obj.headers;
    // Whole seconds since the object's origin time, so 12.9 is sent as 12, and not below zero.
    t_.resp.http.set("Age", std::to_string(static_cast<int64_t>(std::max(0.0, Cache::now() - obj.t_origin))));
    t_.resp.http.set("X-Brumel", t_.xid);
    t_.obj_hits = obj.hits;
    return deliver(obj.body);
  }

  Next deliver(std::shared_ptr<const std::string> body) {
    std::optional<Action> a = runSub(t_, "bcl_deliver");
    std::string name = act(a, "deliver");
    if (name == "restart") return Next::kRestart;
    if (name == "synth" || name == "error") return synth(a->args, 503);
    finish(std::move(body));
    return Next::kDone;
  }

  void finish(std::shared_ptr<const std::string> body) {
    out_.status = t_.resp.status;
    out_.reason = t_.resp.reason;
    out_.headers = t_.resp.http;
    // The stream goes out only while the body is still the placeholder that belongs to it. An
    // answer that replaced the body, such as a synthetic page, has another pointer and is sent as
    // an ordinary body.
    if (stream_ && body && body == streamed_body_) out_.stream = stream_;
    out_.body = body ? std::move(body) : std::make_shared<const std::string>();
  }

  // The backend side: fetch (with retries), backend_response or
  // backend_error, then the client side's deliver.
  Next fetch(bool pass) {
    t_.backend_side = true;
    t_.bereq = Message();
    // A HEAD that missed the cache is fetched as GET so that the stored object has a body for
    // later requests. A passed HEAD stays HEAD.
    t_.bereq.method = pass || t_.req.method != "HEAD" ? t_.req.method : "GET";
    t_.bereq.url = t_.req.url;
    for (const auto& [k, v] : t_.req.http.fields()) {
      if (!hopByHop(k)) t_.bereq.http.add(k, v);
    }
    t_.bereq.http.set("X-Brumel", t_.xid);
    if (!pass) {
      // The cache wants the whole object, so the client's validators do not
      // go along; a stale object's own do, to be revalidated.
      t_.bereq.http.unset("If-None-Match");
      t_.bereq.http.unset("If-Modified-Since");
      if (t_.stale && t_.stale->status == 200) {
        if (const std::string* etag = t_.stale->headers.get("ETag")) t_.bereq.http.set("If-None-Match", *etag);
        if (const std::string* lm = t_.stale->headers.get("Last-Modified")) t_.bereq.http.set("If-Modified-Since", *lm);
      }
    }
    t_.bereq_uncacheable = pass;
    t_.bereq_backend = Value();
    t_.retries = 0;
    t_.tried.clear();
    int max_retries = static_cast<int>(e_.paramNumber("max_retries", 4));
    for (;;) {
      // Each attempt starts without the answer, tags and body edits of the one before. bereq is
      // not rebuilt, so changes the program made to it carry over into a retry.
      stream_.reset();
      streamed_body_.reset();
      t_.beresp = Answer();
      t_.tags.clear();
      t_.bodyedits.clear();
      t_.beresp_uncacheable = pass;
      t_.was_304 = false;
      t_.fast_304 = false;
      std::optional<Action> a = runSub(t_, "bcl_backend_fetch");
      std::string name = act(a, "fetch");
      std::string failure;
      int fail_status = 503;
      FetchResponse resp;
      if (name == "error") {
        if (!a->args.empty()) fail_status = static_cast<int>(a->args[0].n);
        failure = a->args.size() > 1 ? a->args[1].text() : "";
      } else if (name == "abandon" || name == "fail") {
        return abandoned();
      } else {
        // bereq.backend keeps naming the director; the backend it chose is
        // beresp.backend.
        BackendP b = resolveBackend(t_, t_.bereq_backend);
        t_.fetched_backend = b;
        if (!b) {
          failure = "No backend";
        } else {
          // Streaming needs a caller that can take it, a pass, and a method that returns a body.
          // Status 0 in the result marks a fetch that got no answer.
          resp = send(*b, t_.may_stream && pass && t_.bereq.method != "HEAD");
          if (resp.status == 0) failure = "Backend fetch failed";
          if (e_.log && resp.status == 0) e_.log(fmt::format("Debug: fetch from {} failed: {}", b->name, resp.error));
        }
      }
      // The name is tested as well because an error action without a reason leaves failure empty.
      if (!failure.empty() || name == "error") {
        t_.beresp = Answer();
        t_.beresp.status = fail_status;
        t_.beresp.reason = failure.empty() ? reasonFor(fail_status) : failure;
        t_.synthetic_set = false;
        t_.synthetic.clear();
        t_.ttl = 0, t_.grace = 0, t_.keep = 0;
        std::optional<Action> ea = runSub(t_, "bcl_backend_error");
        std::string en = act(ea, "deliver");
        // With max_retries at 4 there are at most five attempts. A retry asked for beyond that is
        // treated as abandoned.
        if (en == "retry" && t_.retries < max_retries) {
          ++t_.retries;
          continue;
        }
        if (en == "abandon" || en == "fail" || en == "retry") return abandoned();
        t_.body = std::make_shared<const std::string>(
            t_.synthetic_set ? t_.synthetic
                             : fmt::format("<!DOCTYPE html>\n<html><head><title>{0} {1}</title></head><body><h1>Error {0} {1}</h1>"
                                           "</body></html>\n",
                                           t_.beresp.status, t_.beresp.reason));
        return toClient(false);
      }
      t_.beresp.status = resp.status;
      t_.beresp.reason = resp.reason.empty() ? reasonFor(resp.status) : resp.reason;
      for (const auto& [k, v] : resp.headers.fields()) {
        if (!hopByHop(k)) t_.beresp.http.add(k, v);
      }
      if (resp.status == 304 && !t_.bereq_uncacheable && t_.stale && t_.bereq.http.get("If-None-Match") == nullptr &&
          t_.bereq.http.get("If-Modified-Since") == nullptr) {
        // Validators removed by the program: a 304 cannot be merged.
      } else if (resp.status == 304 && !t_.bereq_uncacheable && t_.stale) {
        // Revalidated: the stale object's answer, with the 304's headers.
        Headers merged = t_.stale->headers;
        // Fields in the 304 replace the stored ones and the rest survive. resp.headers gets the
        // merged set too, because the lifetime below is computed from it: a stored max-age=60
        // still counts when the 304 carries no Cache-Control.
        for (const auto& [k, v] : t_.beresp.http.fields()) merged.set(k, v);
        t_.beresp.status = t_.stale->status;
        t_.beresp.reason = t_.stale->reason;
        t_.beresp.http = merged;
        resp.headers = merged;
        resp.body = *t_.stale->body;
        t_.was_304 = true;
      }
      if (t_.bereq.method == "HEAD") {
        // The header filter above removed Content-Length, but for HEAD it is the only sign of the
        // body's size, so it is put back.
        if (const std::string* cl = resp.headers.get("Content-Length")) t_.beresp.http.set("Content-Length", *cl);
      }
      // The lifetimes are set before bcl_backend_response runs, so that the program can read and
      // override them.
      t_.ttl = ttlOf(resp.headers, e_.paramNumber("default_ttl", 120));
      t_.grace = e_.paramNumber("default_grace", 10);
      t_.keep = e_.paramNumber("default_keep", 0);
      t_.body = std::make_shared<const std::string>(std::move(resp.body));
      // Remembers which body stands for the stream; finish() compares against this pointer.
      if (stream_) streamed_body_ = t_.body;
      std::optional<Action> ra = runSub(t_, "bcl_backend_response");
      std::string rn = act(ra, "deliver");
      if (rn == "retry") {
        if (t_.retries >= max_retries) return fetchFailed(503, "Too many retries");
        ++t_.retries;
        continue;
      }
      if (rn == "abandon" || rn == "fail") return abandoned();
      if (rn == "error") {
        int st = ra->args.empty() ? 503 : static_cast<int>(ra->args[0].n);
        return fetchFailed(st, ra->args.size() > 1 ? ra->args[1].text() : "");
      }
      // Grace or keep alone is enough to store: ttl 0 with grace 10 sums to 10, and the object
      // then serves only as a stale one. Either uncacheable flag prevents storing.
      bool keep = !t_.bereq_uncacheable && !t_.beresp_uncacheable && t_.ttl + t_.grace + t_.keep > 0;
      if (keep && t_.was_304 && t_.fast_304) {
        rearmStale();
        return toClient(true);
      }
      // Edits and storing need the whole body in memory, so a stream is read to its end first. A
      // plain pass skips this and keeps streaming.
      if (stream_ && (keep || !t_.bodyedits.empty()) && !readStreamWhole()) {
        return fetchFailed(503, "Backend fetch failed");
      }
      // Edits come before store(), so the cache holds the edited body and hits do not repeat the
      // work.
      applyBodyedits();
      if (keep) store();
      return toClient(true);
    }
  }

  Next fetchFailed(int status, const std::string& reason) {
    t_.beresp = Answer();
    t_.beresp.status = status;
    t_.beresp.reason = reason.empty() ? reasonFor(status) : reason;
    t_.synthetic_set = false;
    std::optional<Action> ea = runSub(t_, "bcl_backend_error");
    std::string en = act(ea, "deliver");
    // Only deliver is honoured here. The retry loop has been left by now, so a retry from
    // bcl_backend_error ends as abandoned.
    if (en != "deliver") return abandoned();
    t_.body = std::make_shared<const std::string>(t_.synthetic_set ? t_.synthetic : "");
    return toClient(false);
  }

  // An abandoned fetch answers 503, or the stale object a subroutine chose.
  Next abandoned() {
    // The stale object goes back into the cache under the current key and is then delivered like a
    // hit, without running bcl_hit.
    if (t_.deliver_stale && t_.stale) {
      e_.cache.insert(key_, t_.stale);
      return deliverObject(*t_.stale);
    }
    return synth(503, "Backend fetch failed");
  }

  // A streamed body the program edits or stores after all: read it whole
  // (as bounded as any fetch). False when it did not arrive whole.
  bool readStreamWhole() {
    std::string body, chunk;
    while (stream_->next(chunk)) {
      // The size is tested before appending, so the collected body never exceeds kMaxFetchBody.
      if (body.size() + chunk.size() > kMaxFetchBody) return false;
      body += chunk;
    }
    // Has to be asked before the stream is released. With stream_ reset, finish() then sends the
    // collected body.
    bool complete = stream_->complete();
    stream_.reset();
    streamed_body_.reset();
    t_.body = std::make_shared<const std::string>(std::move(body));
    return complete;
  }

  // `streamed`: a pass whose body may go to the client as it arrives.
  FetchResponse send(const Backend& b, bool streamed) {
    FetchRequest r;
    r.method = t_.bereq.method;
    std::string host = b.host;
    // An IPv6 literal needs brackets in a URL, or its colons would be read as the port separator:
    // ::1 becomes [::1].
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    r.url = b.scheme + "://" + host + ":" + b.port + t_.bereq.url;
    // When the address to connect to differs from the host, the URL keeps the host and the address
    // goes separately as host:port:address, the host without brackets and an IPv6 address with
    // them.
    if (!b.address.empty() && b.address != b.host) {
      std::string h = b.host;
      if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
      std::string addr = b.address.find(':') != std::string::npos ? "[" + b.address + "]" : b.address;
      r.resolve = h + ":" + b.port + ":" + addr;
    }
    r.headers = t_.bereq.http;
    // The substitute neither compresses nor decompresses: bodies stay as
    // the origin sends them uncompressed, so body edits read plain text.
    r.headers.unset("Accept-Encoding");
    // The client's Host normally arrives with bereq and is kept; the backend's own value only
    // fills the gap.
    if (!r.headers.get("Host")) r.headers.set("Host", b.host_header.empty() ? b.host : b.host_header);
    // The client's body is left out only for a cacheable GET, whose answer is shared under a key
    // that does not cover that body by itself.
    if (t_.bereq_uncacheable || t_.bereq.method != "GET") r.body = t_.req_body;
    r.connect_timeout = b.connect_timeout;
    if (streamed) {
      // The whole transfer is not bounded in time, only the wait for the head.
      r.timeout = 0;
      r.stall_timeout = b.first_byte_timeout;
      return fetchStreaming(r, stream_);
    }
    r.timeout = b.first_byte_timeout + 60;
    return bclrun::fetch(r);
  }

  void applyBodyedits() {
    if (t_.bodyedits.empty() || !t_.body) return;
    std::string body = *t_.body;
    // The edits run in the order they were added, each on the result of the one before. They work
    // on a copy, as the body is shared and constant.
    for (const auto& [pattern, repl] : t_.bodyedits) body = reSub(body, pattern, repl, true);
    t_.body = std::make_shared<const std::string>(std::move(body));
  }

  // utils.fast_304 on a revalidated object: the stale object lives on with
  // the new lifetimes, its own headers and its body as stored (not copied,
  // and not edited again); what the 304 and the program changed is dropped.
  void rearmStale() {
    // Changes a copy, since other requests may be reading the stale object. The tags of this fetch
    // are added to the old ones.
    auto o = std::make_shared<CachedObject>(*t_.stale);
    o->hits = 0;
    o->t_origin = Cache::now();
    o->ttl = t_.ttl;
    o->grace = t_.grace;
    o->keep = t_.keep;
    o->tags.insert(t_.tags.begin(), t_.tags.end());
    e_.cache.insert(key_, o);
    t_.beresp.status = o->status;
    t_.beresp.reason = o->reason;
    t_.beresp.http = o->headers;
    t_.body = o->body;
  }

  void store() {
    auto o = std::make_shared<CachedObject>();
    o->status = t_.beresp.status;
    o->reason = t_.beresp.reason;
    o->headers = t_.beresp.http;
    o->body = t_.body;
    // The lifetimes count from here. The body is shared with the answer being delivered, not
    // duplicated.
    o->t_origin = Cache::now();
    o->ttl = t_.ttl;
    o->grace = t_.grace;
    o->keep = t_.keep;
    o->tags = t_.tags;
    e_.cache.insert(key_, o);
  }

  Next toClient(bool fetched) {
    t_.backend_side = false;
    t_.resp = Answer();
    t_.resp.status = t_.beresp.status;
    t_.resp.reason = t_.beresp.reason;
    // A copy again, so header changes in bcl_deliver do not reach the object just stored.
    t_.resp.http = t_.beresp.http;
    t_.resp.http.set("X-Brumel", t_.xid);
    if (!t_.resp.http.get("Age")) t_.resp.http.set("Age", "0");
    t_.obj_hits = 0;
    (void)fetched;
    return deliver(t_.body);
  }

  Engine& e_;
  Task& t_;
  // Set in once() before the lookup and used by the later insertions, so a path that stores must
  // have gone through the hash step.
  std::string key_;
  ClientResponse out_;
  std::shared_ptr<BodyStream> stream_;
  std::shared_ptr<const std::string> streamed_body_;  // the placeholder body of stream_
};

}  // namespace

ClientResponse Runtime::handle(ClientRequest in) {
  // The active program is read once and held by the Task, so a use() during the request does not
  // affect it.
  LoadedP prog = engine_->active();
  if (!prog) {
    ClientResponse r;
    r.status = 503;
    r.reason = "No program loaded";
    r.body = std::make_shared<const std::string>();
    return r;
  }
  Task t{*engine_, prog};
  t.xid = engine_->nextXid();
  t.client_ip = in.client_ip;
  t.server_ip = in.server_ip;
  t.server_port = in.server_port;
  t.tls = in.tls;
  t.may_stream = in.may_stream;
  t.req.method = in.method;
  t.req.url = in.url;
  t.req.proto = in.proto;
  t.req.http = std::move(in.headers);
  t.req_body = std::move(in.body);
  Flow f(*engine_, t);
  return f.run();
}

}  // namespace harbell::bclrun
