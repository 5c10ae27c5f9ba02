#include "sentrel/firewall/proxy/admin_api.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/firewall/repos/artifactory_repository_path.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/proxy/proxy_request.h"
#include "sentrel/firewall/proxy/standalone.h"
#include "sentrel/jsoncodec/writer.h"
#include "sentrel/model/selector.h"
#include "sentrel/vers/version_order.h"
#include "base/format.h"
#include "base/http/mux.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {

namespace {

using ojson = nlohmann::ordered_json;

// A message that a caller may turn into a reason phrase stays on one line:
// any control byte left unquoted is written as Go's %q writes it.
std::string oneLine(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (unsigned char c : msg) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

void badRequest(http::ResponseWriter& w, std::string_view msg) { http::write_error(w, 400, oneLine(msg)); }

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2) || (b0 == 0xE0 && b(1) < 0xA0) || (b0 == 0xED && b(1) >= 0xA0)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3) || (b0 == 0xF0 && b(1) < 0x90) || (b0 == 0xF4 && b(1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string refusalText(std::string_view msg) {
  // Some ecosystems' clients print the refusal's "error" text as one line,
  // after undoing only the escapes of quotes, backslashes and the HTML-safe
  // letters: every other character must reach the JSON writer as one it
  // writes unescaped. Letters stay UTF-8, anything that would break or
  // colour the line becomes a space, and bytes that are no UTF-8 become the
  // replacement character.
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size();) {
    const size_t n = utf8Length(msg, i);
    const auto b0 = static_cast<unsigned char>(msg[i]);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const bool control = n == 1 ? b0 < 0x20 || b0 == 0x7f
                                : (n == 2 && b0 == 0xC2 && static_cast<unsigned char>(msg[i + 1]) < 0xA0) ||
                                      (n == 3 && b0 == 0xE2 && static_cast<unsigned char>(msg[i + 1]) == 0x80 &&
                                       (static_cast<unsigned char>(msg[i + 2]) & 0xFE) == 0xA8);
    if (control) {
      out.push_back(' ');
    } else {
      out.append(msg.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

void methodNotAllowed(http::ResponseWriter& w) { http::write_error(w, 405, "Method not allowed"); }

void writeJSON(http::ResponseWriter& w, int status, std::string_view compact, const log::Logger& logger,
               std::string_view failure) {
  w.headers().set("Content-Type", "application/json");
  w.write_header(status);
  if (auto st = w.write(adminJSON(compact)); !st) logger.error(failure, {{"err", st.error().message()}});
}

// The JSON types a member of a request body may hold; null is always
// accepted and leaves the member at its zero value.
enum class kind { string, boolean, integer, number, strings, selectors, strmap };

bool isKind(const ojson& v, kind k);

bool isSelector(const ojson& v) {
  if (!v.is_object()) return false;
  static const std::pair<std::string_view, kind> members[] = {{"purl", kind::string},    {"type", kind::string},
                                                              {"namespace", kind::string}, {"name", kind::string},
                                                              {"version", kind::string}, {"qualifiers", kind::strmap}};
  for (const auto& [name, value] : v.items()) {
    bool known = false;
    for (const auto& [m, k] : members) {
      if (http::iequals(name, m)) {
        if (!isKind(value, k)) return false;
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  return true;
}

bool isKind(const ojson& v, kind k) {
  if (v.is_null()) return true;
  switch (k) {
    case kind::string: return v.is_string();
    case kind::boolean: return v.is_boolean();
    case kind::integer: return v.is_number_integer();
    case kind::number: return v.is_number();
    case kind::strings:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_string() && !e.is_null()) return false;
      }
      return true;
    case kind::selectors:
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_null() && !isSelector(e)) return false;
      }
      return true;
    case kind::strmap:
      if (!v.is_object()) return false;
      for (const auto& [key, e] : v.items()) {
        if (!e.is_string() && !e.is_null()) return false;
      }
      return true;
  }
  return false;
}

struct memberShape {
  std::string_view name;
  kind type;
};

// Builds the document and notes each member of the outer object in the
// order given, repeats included: the document keeps one entry per name, at
// the place of its first use, which would let "Disabled" given after
// "disabled" lose to a later "disabled" however they were ordered.
class topLevelMembers : public nlohmann::detail::json_sax_dom_parser<ojson> {
  using base = nlohmann::detail::json_sax_dom_parser<ojson>;

 public:
  explicit topLevelMembers(ojson& root) : base(root, false), root_(root) {}

  std::vector<std::pair<std::string, ojson>> members;

  bool null() { return base::null() && scalar(); }
  bool boolean(bool v) { return base::boolean(v) && scalar(); }
  bool number_integer(ojson::number_integer_t v) { return base::number_integer(v) && scalar(); }
  bool number_unsigned(ojson::number_unsigned_t v) { return base::number_unsigned(v) && scalar(); }
  bool number_float(ojson::number_float_t v, const std::string& s) { return base::number_float(v, s) && scalar(); }
  bool string(std::string& v) { return base::string(v) && scalar(); }
  bool binary(ojson::binary_t& v) { return base::binary(v) && scalar(); }
  bool start_object(std::size_t n) {
    ++depth_;
    return base::start_object(n);
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return base::start_array(n);
  }
  bool end_object() { return base::end_object() && closed(); }
  bool end_array() { return base::end_array() && closed(); }
  bool key(std::string& k) {
    if (depth_ == 1) key_ = k;
    return base::key(k);
  }

 private:
  bool scalar() {
    if (depth_ == 1 && root_.is_object()) members.emplace_back(key_, root_[key_]);
    return true;
  }
  bool closed() {
    --depth_;
    return scalar();
  }

  ojson& root_;
  int depth_ = 0;
  std::string key_;
};

// The first JSON value of at most kAdminBodyLimit body bytes, an object
// whose members are all known; each member as its known name and value.
Result<std::vector<std::pair<std::string, ojson>>> readObject(http::Request& r, std::span<const memberShape> known) {
  std::string buf;
  buf.reserve(256);
  char chunk[512];
  while (buf.size() < kAdminBodyLimit) {
    auto n = r.body->read(chunk, std::min(sizeof chunk, kAdminBodyLimit - buf.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    buf.append(chunk, *n);
  }
  ojson j;
  topLevelMembers sax(j);
  bool parsed = ojson::sax_parse(buf.begin(), buf.end(), &sax, nlohmann::detail::input_format_t::json, false);
  if (!parsed || sax.is_errored()) return fail("malformed JSON value");
  if (!j.is_object()) return fail("not a JSON object");
  std::vector<std::pair<std::string, ojson>> out;
  for (const auto& [name, value] : sax.members) {
    const memberShape* shape = nullptr;
    for (const auto& m : known) {
      if (m.name == name) {
        shape = &m;
        break;
      }
    }
    if (shape == nullptr) {
      for (const auto& m : known) {
        if (http::iequals(m.name, name)) {
          shape = &m;
          break;
        }
      }
    }
    if (shape == nullptr) return fail(fmt::format("unknown member {}", quote(name)));
    if (!isKind(value, shape->type)) return fail(fmt::format("member {} has the wrong type", quote(name)));
    out.emplace_back(std::string(shape->name), value);
  }
  return out;
}

// The last value given for name (any case), or null.
ojson member(const std::vector<std::pair<std::string, ojson>>& members, std::string_view name) {
  ojson v;
  for (const auto& [n, value] : members) {
    if (n == name) v = value;
  }
  return v;
}

constexpr memberShape kRuleMembers[] = {
    {"id", kind::string},         {"system_id", kind::integer}, {"aliases", kind::strings},
    {"ruleset_id", kind::string}, {"ruleset_system_id", kind::integer}, {"priority", kind::integer},
    {"match", kind::selectors},   {"exclude", kind::selectors}, {"action", kind::string},
    {"severity", kind::number},   {"malicious", kind::boolean}, {"reason", kind::string},
    {"quarantine_days", kind::integer}, {"disabled", kind::boolean},
};

constexpr memberShape kModeMembers[] = {{"mode", kind::string}};

std::string modeJSON(std::string_view mode) {
  std::string out = "{\"mode\":";
  jsoncodec::AppendString(out, mode);
  out += "}";
  return out;
}



// Why the evaluation's query cannot be read as one request, or empty. A
// parameter the parser drops (one that does not decode, one with a ";") or
// one named twice leaves a value that one reader takes and another does
// not: the package judged could be another than the caller meant. Only a
// path's readings and the ecosystems they are read as come several at a
// time.
std::string unreadableQuery(std::string_view raw, const QueryValues& q) {
  size_t pairs = 0;
  for (size_t at = 0; at <= raw.size();) {
    size_t amp = std::min(raw.find('&', at), raw.size());
    pairs += amp > at ? 1 : 0;
    at = amp + 1;
  }
  if (pairs != q.size()) return "Invalid query: a parameter cannot be decoded";
  for (size_t i = 0; i < q.size(); ++i) {
    const std::string& key = q[i].first;
    if (key == "readings" || key == "types") continue;
    for (size_t j = 0; j < i; ++j) {
      if (q[j].first == key) return fmt::format("Invalid query: parameter {} is given more than once", quote(key));
    }
  }
  return "";
}

// A "." or ".." segment names no package: the purl would be judged as one
// no rule names while a registry resolves it to another.
bool hasDotSegment(const purl::PackageURL& p) {
  for (std::string_view part : {std::string_view(p.namespace_), std::string_view(p.name)}) {
    for (size_t at = 0; at <= part.size();) {
      size_t slash = std::min(part.find('/', at), part.size());
      std::string_view seg = part.substr(at, slash - at);
      if (seg == "." || seg == "..") return true;
      at = slash + 1;
    }
  }
  return false;
}

// Look-ups that outlived their evaluation may pile up while an upstream is
// slow; past this many running at once a download that needs one is
// refused as one that cannot be dated.
constexpr size_t kMaxDatingLookups = 64;

// The publish-time check of a download the evaluation names by version, as
// the request path makes it for the file (proxy_request.cpp): only in mode
// "normal", only for a handler that dates such downloads, through each of
// the registry's remotes in turn until one dates it. Held times answer at
// once; a look-up runs on its own thread so that the answer keeps to the
// deadline.
Result<PublishTimeAnswer> dateDownload(const firewallProxy& fp, const TransformerPtr& handler,
                                       const VersionPublishTime* dater, const model::Target& target,
                                       FirewallRequestContext ctx) {
  std::vector<std::string> remotes;
  std::shared_ptr<const integratedRemotes> host = fp.hostRemotes.load();
  proxySettingsPtr s = fp.settings();
  const integratedRemotes* known = host ? host.get() : (s ? s->IntegratedRemotes.get() : nullptr);
  if (known != nullptr) remotes = known->remotes(target.Registry);
  // Without a remote the resolver asks only what it asks besides one.
  if (remotes.empty()) remotes.emplace_back();

  VersionDownload download;
  download.Package = {target.Namespace, target.Name, target.Version};
  auto through = [download](FirewallRequestContext& c, const std::string& remote) {
    VersionDownload d = download;
    c.RemoteURL = remote;
    if (auto u = http::parse_url(remote); u && !u->host.empty()) {
      d.RemotePath = u->path;
      while (!d.RemotePath.empty() && d.RemotePath.back() == '/') d.RemotePath.pop_back();
    }
    return d;
  };

  bool fetch = false;
  for (const auto& remote : remotes) {
    VersionDownload d = through(ctx, remote);
    auto held = dater->PublishTimeOf(d, ctx, DateLookup::kHeld);
    if (held || !is(held.error(), ErrPublishTimeNotHeld)) return held;
    fetch = true;
  }
  if (!fetch) return PublishTimeAnswer{};

  auto answer = std::make_shared<std::promise<Result<PublishTimeAnswer>>>();
  auto future = answer->get_future();
  auto started = fp.datingLookups.start(
      [handler, dater, remotes, through, ctx, answer]() mutable {
        Result<PublishTimeAnswer> last = PublishTimeAnswer{};
        for (const auto& remote : remotes) {
          VersionDownload d = through(ctx, remote);
          last = dater->PublishTimeOf(d, ctx, DateLookup::kFetch);
          if (last) break;
        }
        answer->set_value(std::move(last));
      },
      kMaxDatingLookups);
  if (started != outlivingThreads::started::yes) {
    return fail(errorf("{}: no publish time for {}: {}", target.PackageType, target.Purl.to_string(),
                       started == outlivingThreads::started::busy ? "too many look-ups running"
                                                                  : "the firewall is closing"));
  }
  if (future.wait_for(fp.evalDatingDeadline) != std::future_status::ready) {
    return fail(errorf("{}: no publish time for {} read within {}ms", target.PackageType, target.Purl.to_string(),
                       fp.evalDatingDeadline.count()));
  }
  return future.get();
}

// Whether a version can be one of the ecosystem's own. Only the schemes that
// every published version of the ecosystem follows are checked; others
// (Maven, Debian, RPM, Conda and the free-form ones) read any text.
bool versionIdentifies(std::string_view type, std::string_view version) {
  static constexpr std::string_view kStrict[] = {"npm", "cargo", "golang", "hex", "pypi", "nuget", "gem"};
  for (std::string_view s : kStrict) {
    if (!http::iequals(type, s)) continue;
    const vers::VersionOrder* order = vers::find_order(s);
    // npm's order reads a version with spaces around it; a file name has none.
    return order != nullptr && order->valid(version) && version.find(' ') == std::string_view::npos;
  }
  return true;
}

// The readings of a query, of a purl and of a target by its parts. The
// inline check and then the
// handler read the same request one after the other on one thread: the check
// keeps what it read for the handler to take, so that each is read once.
// Each reading depends on its text alone (a purl's on its registry too),
// which the kept one is matched by.
struct keptTarget {
  std::string query;
  std::optional<QueryValues> q;
  std::string purl, registry;
  std::optional<Result<model::Target>> target;
  // The reading by type and name (with no qualifiers) of the query text.
  std::string partsQuery;
  std::optional<Result<model::Target>> parts;
  // Whether the check answered that it passes query: the text reads as one
  // request that names one package of a served type, in a version of its
  // ecosystem's scheme. Each of these follows from the text and the
  // firewall's handlers alone.
  bool vetted = false;
};
thread_local keptTarget tKeptTarget;

// Whether the check passed query last on this thread (see keptTarget), once.
bool takeVetted(const std::string& query) {
  keptTarget& k = tKeptTarget;
  const bool vetted = k.vetted && k.query == query;
  k.vetted = false;
  return vetted;
}

QueryValues queryOf(const std::string& query) {
  keptTarget& k = tKeptTarget;
  if (k.q && k.query == query) {
    QueryValues q = std::move(*k.q);
    k.q.reset();
    return q;
  }
  return parseQuery(query);
}

const QueryValues& keepQuery(const std::string& query) {
  keptTarget& k = tKeptTarget;
  k.q = parseQuery(query);
  k.query = query;
  return *k.q;
}

// The value of the first parameter named key, or empty: queryGet without
// the copy.
std::string_view queryView(const QueryValues& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

// Sets out to the reading of a purl, taking the check's of the same texts.
// A target is large: it is moved once, into its place.
void purlTarget(Result<model::Target>& out, std::string_view purl, std::string_view registry) {
  keptTarget& k = tKeptTarget;
  if (k.target && k.purl == purl && k.registry == registry) {
    out = std::move(*k.target);
    k.target.reset();
    return;
  }
  out = model::NewTargetFromPURL(purl, registry);
}

// The reading by type, namespace, name, version and registry of q, with no
// qualifiers.
Result<model::Target> readParts(const QueryValues& q) {
  return model::NewTarget(queryGet(q, "type"), queryGet(q, "namespace"), queryGet(q, "name"), queryGet(q, "version"),
                          queryGet(q, "registry"), {});
}

// Sets out to readParts of q, the values of query's text, taking the
// check's reading of the same text.
void partsTarget(Result<model::Target>& out, const std::string& query, const QueryValues& q) {
  keptTarget& k = tKeptTarget;
  if (k.parts && k.partsQuery == query) {
    out = std::move(*k.parts);
    k.parts.reset();
    return;
  }
  out = readParts(q);
}

// Reads a target by its parts for the check and keeps the reading for the
// handler.
const Result<model::Target>& keepPartsTarget(const std::string& query, const QueryValues& q) {
  keptTarget& k = tKeptTarget;
  k.parts = readParts(q);
  k.partsQuery = query;
  return *k.parts;
}

// Reads a purl for the check and keeps the reading for the handler.
const Result<model::Target>& keepPurlTarget(std::string_view purl, std::string_view registry) {
  keptTarget& k = tKeptTarget;
  k.target = model::NewTargetFromPURL(purl, registry);
  k.purl = purl;
  k.registry = registry;
  return *k.target;
}

// Whether the evaluation endpoint answers r without blocking, asked before
// it runs: a short GET that names one package to judge, of a type whose
// downloads are never dated through an upstream, recorded by an audit sink
// that never waits, and with debug lines off (a log line may wait on
// whatever reads the log); the state it reads is taken without a lock. A
// repository path or readings (their types may be looked up on the remote,
// and a reading refused is logged), a type that dates downloads, and a
// request it cannot read (its refusal is logged) are answered on a worker;
// what this passes, the handler answers as ever, in the same bytes. The
// length bound keeps the work one request does on an I/O thread small, as
// the per-client caps do not count it.
bool evalAnswersAtOnce(const firewallProxy& fp, const http::Request& r) {
  tKeptTarget.vetted = false;
  constexpr std::size_t kLongestInlineTarget = 1024;
  if (r.method != "GET" || r.target.size() > kLongestInlineTarget) return false;
  if (!fp.auditLogger || !fp.auditLogger->writesAtOnce()) return false;
  if (fp.logger.enabled(log::Level::kDebug)) return false;
  const QueryValues& q = keepQuery(r.query);
  if (!unreadableQuery(r.query, q).empty()) return false;
  if (queryHas(q, "path") || queryHas(q, "unrecognised") || queryHas(q, "readings")) return false;
  auto datesOrUnknown = [&](std::string_view type) {
    auto it = fp.transformers.find(type);
    return it == fp.transformers.end() || !it->second ||
           handler_cast<VersionPublishTime>(it->second.get()) != nullptr;
  };
  const Result<model::Target>* target = nullptr;
  if (queryHas(q, "purl")) {
    target = &keepPurlTarget(queryView(q, "purl"), queryView(q, "registry"));
    if (!*target || hasDotSegment((*target)->Purl)) return false;
  } else if (queryHas(q, "type") && queryHas(q, "name")) {
    target = &keepPartsTarget(r.query, q);
    if (!*target) return false;
  } else {
    return false;
  }
  const model::Target& t = **target;
  for (const auto& key : model::SupportedQualifiers(t.PackageType)) {
    if (queryHas(q, key)) return false;
  }
  if (!t.Version.empty() && !versionIdentifies(t.PackageType, t.Version)) return false;
  if (datesOrUnknown(t.PackageType)) return false;
  tKeptTarget.vetted = true;
  return true;
}

// The body of an evaluation's answer, as the admin routes write JSON. The
// generated programs find the refusal text only when the body begins with
// the "error" member.
std::string evalBody(const model::Action& enforced, const model::Rule& rule) {
  std::string body;
  body.reserve(96 + rule.ID.size() + rule.RulesetID.size() + rule.Reason.size());
  body.push_back('{');
  if (enforced == "deny") {
    std::string msg = fmt::format("package blocked by firewall (rule {}, ruleset {})", quote(rule.ID), quote(rule.RulesetID));
    if (!rule.Reason.empty()) msg += ": " + rule.Reason;
    body += "\"error\":";
    jsoncodec::AppendString(body, refusalText(msg));
    body += ",";
  }
  body += "\"action\":";
  jsoncodec::AppendString(body, enforced);
  if (!rule.ID.empty()) {
    body += ",\"rule_id\":";
    jsoncodec::AppendString(body, rule.ID);
  }
  if (!rule.RulesetID.empty()) {
    body += ",\"ruleset_id\":";
    jsoncodec::AppendString(body, rule.RulesetID);
  }
  if (rule.Malicious) body += ",\"malicious\":true";
  if (!rule.Reason.empty()) {
    body += ",\"reason\":";
    jsoncodec::AppendString(body, rule.Reason);
  }
  body += "}";
  return adminJSON(body);
}

// Writes the answer of evalBody(enforced, rule), given as body.
void writeEvalAnswer(http::ResponseWriter& w, const log::Logger& logger, const model::Action& enforced,
                     const model::Rule& rule, std::string_view body) {
  w.headers().set("Content-Type", "application/json");
  int status = 200;
  if (enforced == "deny") {
    setRuleHeaders(w.headers(), &rule);
    status = 403;
  } else if (enforced != "allow" && enforced != "hide") {
    status = 500;
    logger.error("unknown firewall action", {{"action", enforced}});
  }
  w.write_header(status);
  if (auto st = w.write(body); !st) {
    logger.error("failed to write eval response", {{"err", st.error().message()}});
  }
}

// The body a thread wrote last for a rule of a policy, and the action it
// enforced. Evaluations are answered by few rules (most by the default
// one), each time in the same bytes, which took more to put together than
// the rest of the answer. A rule is immutable once its policy holds it. It
// is known again by its address and by the owner of its handle, whose
// control block the weak reference keeps from being reused: a rule of a
// replaced policy at the same address has another owner, and the memo
// keeps no policy alive.
struct answeredRule {
  const model::Rule* at = nullptr;
  std::weak_ptr<const model::Rule> owner;
  model::Action enforced;
  std::string body;
};
thread_local answeredRule tAnswered;

const std::string& evalBodyFor(const model::RulePtr& rule, const model::Action& enforced) {
  answeredRule& a = tAnswered;
  const bool same = a.at == rule.get() && !a.owner.owner_before(rule) && !rule.owner_before(a.owner);
  if (!same || a.enforced != enforced) {
    a.body = evalBody(enforced, *rule);
    a.at = rule.get();
    a.owner = rule;
    a.enforced = enforced;
  }
  return a.body;
}

}  // namespace

// ---- routes ----

Status firewallProxy::registerAdminAPI(http::Mux& mux) {
  HB_TRY(mux.handle("/api/update", [this](http::Request& r, http::ResponseWriter& w) { handleAPIUpdate(r, w); }));
  HB_TRY(mux.handle(
      "/api/eval", [this](http::Request& r, http::ResponseWriter& w) { handleAPIEval(r, w); },
      [this](const http::Request& r) { return evalAnswersAtOnce(*this, r); }));
  HB_TRY(mux.handle("/api/rulesets/{rsid}/rules/{id}",
                    [this](http::Request& r, http::ResponseWriter& w) { handleAPIRule(r, w); }));
  HB_TRY(mux.handle("/api/mode", [this](http::Request& r, http::ResponseWriter& w) { handleAPIMode(r, w); }));
  return ok();
}

void firewallProxy::handleNotFound(http::Request& r, http::ResponseWriter& w) {
  logger.warn("request path not found", {{"method", r.method}, {"url", r.target}});
  http::write_error(w, 404, "Not found");
}

// Every admin route but the evaluation endpoint: the Host must name this
// listener; with a token configured
// the caller must present it; a changing request must say it sends JSON,
// which no page can send to another origin without the browser asking that
// origin first; and without a token only loopback listeners accept changes.
bool firewallProxy::adminAllowed(http::Request& r, http::ResponseWriter& w, bool changes) {
  proxySettingsPtr s = settings();
  // A browser sends the name it resolved: a page whose name was pointed at
  // this host must not reach the admin routes with the page's own origin.
  if (!hostNamesListener(r.headers.get("Host"), apiListenAddr_)) {
    logger.warn("admin request for another host refused", {{"host", r.headers.get("Host")}, {"url", r.target}});
    http::write_error(w, 421, "Misdirected Request: Host does not name this listener");
    return false;
  }
  if (s->AdminTokenRequired || !s->AdminToken.empty()) {
    if (s->AdminToken.empty() || !hasAdminToken(r, s->AdminToken)) {
      w.headers().set("WWW-Authenticate", "Bearer");
      http::write_error(w, 401, "Unauthorized");
      return false;
    }
  } else if (changes && !isLoopbackHost(listenHost(apiListenAddr_))) {
    http::write_error(w, 403, "Forbidden: an admin API outside loopback needs api_token_env");
    return false;
  }
  if (changes && !isJSONContentType(r)) {
    http::write_error(w, 415, "Content-Type must be application/json");
    return false;
  }
  return true;
}

void firewallProxy::handleAPIEval(http::Request& r, http::ResponseWriter& w) {
  // Debug lines are off while serving: their attributes are not even put
  // together then.
  const bool debug = logger.enabled(log::Level::kDebug);
  if (debug) logger.debug("API eval request received", {{"method", r.method}, {"url", r.target}});
  if (r.method != "GET") return methodNotAllowed(w);

  // What the check found of the same text holds for it here: the checks
  // that follow from the text alone are not made again.
  const bool vetted = takeVetted(r.query);
  QueryValues q = queryOf(r.query);
  if (!vetted) {
    if (std::string why = unreadableQuery(r.query, q); !why.empty()) return badRequest(w, why);
  }
  // A request that names nothing this firewall can judge is refused while
  // the firewall enforces: the caller reads the refusal as a denial. In
  // report mode nothing is refused, so it is passed. Either way it is
  // recorded, as a refusal or as what would have been one: the caller
  // refuses the client on this answer and keeps no audit of its own.
  auto unreadable = [&](std::string_view msg) {
    PolicyPtr policy = snapshot().policy;
    const bool report = policy && policy->Mode == "report";
    std::string reason = "request could not be evaluated: " + oneLine(msg);
    model::AuditEntry entry;
    entry.Kind = "eval";
    entry.Purl = queryGet(q, "purl");
    entry.Action = "deny";
    entry.EnforcedAction = report ? "allow" : "deny";
    entry.Registry = queryGet(q, "registry");
    if (policy) {
      entry.PolicyID = policy->ID;
      entry.PolicySystemID = policy->SystemID;
      entry.Mode = policy->Mode;
    }
    entry.Outcome = report ? "served" : "blocked";
    entry.BlockReason = "unreadable_request";
    clientCredential cred = credentialOf(cfg.Identity.get(), r.headers, cfg.Deployment == "integrated");
    stampEntry(cfg.Identity.get(), entry, cred);
    Status audited = auditLogger->LogContext(std::move(entry));
    if (!report) {
      logger.info("API eval: request could not be evaluated, refused", {{"reason", reason}, {"url", r.target}});
      return badRequest(w, msg);
    }
    logger.info("API eval: request could not be evaluated, passed in report mode",
                {{"reason", reason}, {"url", r.target}});
    if (!audited) return http::write_error(w, 503, "Service unavailable");
    model::Rule refusal;
    refusal.Action = "deny";
    refusal.Reason = std::move(reason);
    writeEvalResponse(w, logger, "allow", refusal);
  };
  // On a registry of several ecosystems the caller names them and the
  // request's path: the first one whose reading refuses it is what is
  // judged, whatever the caller's parser read.
  std::optional<readingRefusal> byReading;
  if (queryHas(q, "readings")) {
    // A repository manager's path comes with each form an ecosystem's own
    // parser reads after removing its prefix: every one is judged.
    PolicyPtr policy = snapshot().policy;
    for (const auto& [key, path] : q) {
      if (key != "readings") continue;
      byReading = refusingReading(transformers, path, queryGet(q, "types"), queryGet(q, "registry"), policy);
      if (byReading) break;
    }
    if (byReading && !byReading->target) {
      return unreadable(fmt::format("{} request not recognised", byReading->type));
    }
  }
  Result<model::Target> target = fail("");
  std::vector<model::Target> otherReadings;
  if (queryHas(q, "unrecognised")) {
    // The caller's own parsers could not read the request: there is no
    // package to judge, so it goes as an unreadable one does. The reason
    // names no path: it is the client's refusal text, and the path is in
    // the logged URL.
    std::string type = queryGet(q, "type");
    return unreadable(fmt::format("{}request not recognised", type.empty() ? "" : type + " "));
  }
  if (queryHas(q, "purl")) {
    purlTarget(target, queryView(q, "purl"), queryView(q, "registry"));
    if (!target) return unreadable("Invalid purl parameter: " + target.error().message());
    if (!vetted && hasDotSegment(target->Purl)) {
      return unreadable("Invalid purl parameter: \".\" and \"..\" segments name no package");
    }
    for (const auto& key : model::SupportedQualifiers(target->PackageType)) {
      if (queryHas(q, key)) return unreadable(fmt::format("Invalid purl parameter: {} goes in the purl", key));
    }
  } else if (queryHas(q, "type") && queryHas(q, "name")) {
    std::string type = queryGet(q, "type");
    std::vector<purl::Qualifier> qualifiers;
    for (const auto& key : model::SupportedQualifiers(to_lower(type))) {
      if (!queryHas(q, key)) continue;
      std::string v = queryGet(q, key);
      if (v.empty()) return unreadable(fmt::format("Invalid target parameters: {} is empty", key));
      qualifiers.push_back({key, v});
    }
    if (qualifiers.empty()) {
      partsTarget(target, r.query, q);
    } else {
      target = model::NewTarget(type, queryGet(q, "namespace"), queryGet(q, "name"), queryGet(q, "version"),
                                queryGet(q, "registry"), qualifiers);
    }
    if (!target) return unreadable("Invalid target parameters: " + target.error().message());
  } else if (queryHas(q, "path")) {
    target = repositoryPathTarget(r, &otherReadings);
    if (!target) return unreadable("Cannot evaluate path: " + target.error().message());
  } else if (queryHas(q, "readings")) {
    // Only the path's readings name a package here: none refused it, and
    // the caller's parser read no package in it.
    if (!byReading) return writeEvalResponse(w, logger, "allow", model::Rule{});
    target = *byReading->target;
  } else {
    return unreadable("Missing query parameter 'purl', 'type' and 'name', or 'path' and 'remote'");
  }

  if (!vetted && !transformer(target->PackageType)) {
    return unreadable(fmt::format("Unsupported package type: {}", target->PackageType));
  }
  // A caller's parser may hand over what it read from a file name as it
  // stood: "=2.0.0" or " 2.0.0" is 2.0.0 to the client that asks for it but
  // another version to every rule. In an ecosystem whose versions have a
  // grammar, a version outside it identifies nothing to judge.
  if (!vetted && !target->Version.empty() && !versionIdentifies(target->PackageType, target->Version)) {
    return unreadable(fmt::format("Invalid version {}: not a {} version", quote(target->Version), target->PackageType));
  }
  PolicyPtr policy = servingPolicy(w);
  if (!policy) return;

  auto span = traceStart("firewall.evaluate");
  model::RulePtr rule = policy->Engine.Evaluate(*target);
  if (byReading && rule->Action != "deny") {
    target = *byReading->target;
    rule = byReading->rule;
  }
  // A file whose name may be any of several versions is refused when a rule
  // refuses one of them: that reading is the one answered and audited.
  for (model::Target& other : otherReadings) {
    if (rule->Action == "deny") break;
    model::RulePtr otherRule = policy->Engine.Evaluate(other);
    if (otherRule->Action != "deny") continue;
    target = std::move(other);
    rule = std::move(otherRule);
  }
  model::Action enforced = enforcedAction(policy->Mode, rule->Action);
  std::string purlText = target->Purl.to_string();
  if (span->recording()) {
    span->set_attribute("firewall.purl", purlText);
    span->set_attribute("firewall.rule_id", rule->ID);
    span->set_attribute("firewall.ruleset_id", rule->RulesetID);
    span->set_attribute("firewall.action", rule->Action);
    span->set_attribute("firewall.enforced_action", enforced);
    span->set_attribute("firewall.mode", policy->Mode);
  }

  // A download is dated as the request path dates its file: a quarantined
  // one, or one that cannot be dated inside a window, is refused. A
  // repository-path evaluation is not, as a repository-path fetch is not.
  Evaluation dated;
  std::string quarantine;
  const TransformerPtr* handler = nullptr;
  const VersionPublishTime* dater = nullptr;
  // A vetted request names a type that dates no download.
  if (!vetted && enforced != "deny" && policy->Mode == "normal" && !target->Version.empty() && !queryHas(q, "path")) {
    handler = &transformers.find(target->PackageType)->second;
    dater = handler_cast<VersionPublishTime>(handler->get());
  }
  if (dater != nullptr) {
    FirewallRequestContext ctx;
    ctx.Logger = logger;
    ctx.Evaluation = Evaluation::New(policy, "download", target->Registry);
    ctx.PackageType = target->PackageType;
    ctx.RegistryName = target->Registry;
    ctx.Integrated = true;
    ctx.Metrics = std::const_pointer_cast<Metrics>(metrics);
    auto published = dateDownload(*this, *handler, dater, *target, ctx);
    if (!published) {
      logger.debug("API eval: publish time rejected", {{"purl", purlText}, {"err", published.error()}});
      ctx.Evaluation.BlockedFor(rule, publishTimeBlockReason(published.error()));
      dated = ctx.Evaluation;
      quarantine = "quarantined: publish time unknown";
    } else if (published->Known &&
               ctx.Evaluation.Quarantined(purlText, rule, published->Time, std::chrono::system_clock::now())) {
      ctx.Evaluation.Blocked(rule);
      dated = ctx.Evaluation;
      quarantine = fmt::format("quarantined: published {}, inside a quarantine window of {} days",
                               formatDecisionTime(published->Time),
                               model::QuarantineWindow(rule.get(), policy->DefaultQuarantineDays));
    }
    if (dated && span->recording()) span->set_attribute("firewall.deny_kind", "eval_publish_time");
  }
  span->end();

  threadEntry held;
  model::AuditEntry& entry = *held;
  entry.Reset();
  entry.Kind = "eval";
  entry.Purl = std::move(purlText);
  entry.RuleID = rule->ID;
  entry.RuleSystemID = rule->SystemID;
  entry.RulesetID = rule->RulesetID;
  entry.RulesetSystemID = rule->RulesetSystemID;
  entry.Malicious = rule->Malicious;
  entry.Action = rule->Action;
  entry.EnforcedAction = enforced;
  entry.Registry = target->Registry;
  entry.PolicyID = policy->ID;
  entry.PolicySystemID = policy->SystemID;
  entry.Mode = policy->Mode;
  entry.Outcome = enforced == "deny" ? "blocked" : "served";
  if (dated) {
    if (auto e = dated.Entry()) {
      entry.Outcome = e->Outcome;
      entry.BlockReason = e->BlockReason;
      entry.Decisions = std::move(e->Decisions);
    }
  }
  clientCredential cred = credentialOf(cfg.Identity.get(), r.headers, cfg.Deployment == "integrated");
  stampEntry(cfg.Identity.get(), entry, cred);
  Status audited = auditLogger->LogContext(std::move(entry));

  if (metrics && metrics->RequestsTotal && metrics->RequestsTotal->enabled()) {
    metrics->RequestsTotal->add(1, {{"package_type", target->PackageType},
                                    {"action", rule->Action},
                                    {"rule_id", rule->ID},
                                    {"mode", policy->Mode}});
  }
  if (debug) {
    logger.debug("API eval result", {{"purl", target->Purl.to_string()},
                                     {"action", rule->Action},
                                     {"enforced_action", enforced},
                                     {"mode", policy->Mode},
                                     {"rule_id", rule->ID},
                                     {"rule_reason", rule->Reason}});
  }
  if (!audited) return http::write_error(w, 503, "Service unavailable");
  if (dated) {
    model::Rule refusal = *rule;
    refusal.Action = "deny";
    refusal.Reason = quarantine;
    return writeEvalResponse(w, logger, "deny", refusal);
  }
  writeEvalAnswer(w, logger, enforced, *rule, evalBodyFor(rule, enforced));
}

Result<model::Target> firewallProxy::repositoryPathTarget(const http::Request& r,
                                                          std::vector<model::Target>* others) const {
  QueryValues q = parseQuery(r.query);
  if (!repoTypes) return fail("this firewall does not read Artifactory repository types");
  if (!queryHas(q, "remote")) return fail("path needs remote, the URL of the Artifactory it is read from");
  // The texts of these failures reach the client the cache refuses: they
  // name the file and repository, never the remote's address, which only
  // the log gets.
  auto remoteURL = artifactoryRemote(queryGet(q, "remote"));
  if (!remoteURL) {
    logger.debug("API eval: the remote of a repository path is no Artifactory URL", {{"err", remoteURL.error()}});
    return fail("the remote is not the URL of an Artifactory");
  }
  const std::string& remote = *remoteURL;
  std::string path = queryGet(q, "path");
  auto file = ArtifactoryRepositoryPath(path);
  if (!file) return fail(fmt::format("{} is not a file below {}<repo>/", quote(path), "/artifactory/"));

  proxySettingsPtr s = settings();
  // The look-up sends credentials to the remote: only to an Artifactory
  // the configuration names, never to one a caller picks.
  if (auto known = checkKnownRemote(remote, s->KnownArtifactoryRemotes); !known) {
    logger.debug("API eval: a repository path names a remote the configuration does not have",
                 {{"remote", redact_url(remote)}});
    return fail(known.error());
  }
  artifactoryLookup l;
  l.remote = remote;
  l.repo = file->repository;
  if (auto client = clientCredentialsFrom(r.headers)) l.client = std::move(*client);
  if (remote == s->ArtifactoryRemote) l.account = s->ArtifactoryAccount;
  l.ttl = s->ArtifactoryTypeTTL;
  HB_ASSIGN_OR_RETURN(std::string packageType, repoTypes->packageType(l));

  const Transformer* handler = transformer(packageType);
  if (handler == nullptr) {
    return fail(fmt::format("repository {} is {}, which this firewall does not serve", file->repository, packageType));
  }
  auto ref = ReadRepositoryPath(*handler, file->file);
  if (!ref) return fail(fmt::format("{} is not a {} package file", file->file, packageType));
  if (const auto* a = handler_cast<AmbiguousFileReader>(handler); a != nullptr && others != nullptr) {
    for (const PackageRef& o : a->OtherRepositoryPathReadings(file->file)) {
      HB_ASSIGN_OR_RETURN(auto t, model::NewTarget(packageType, o.Namespace, o.Name, o.Version, queryGet(q, "registry"), {}));
      others->push_back(std::move(t));
    }
  }
  return model::NewTarget(packageType, ref->Namespace, ref->Name, ref->Version, queryGet(q, "registry"), {});
}

void setRuleHeaders(http::Headers& h, const model::Rule* rule) {
  if (rule == nullptr || rule->Action != "deny") return;
  if (!rule->ID.empty()) h.set("FW-Rule-ID", rule->ID);
  if (!rule->RulesetID.empty()) h.set("FW-Ruleset-ID", rule->RulesetID);
}

void writeEvalResponse(http::ResponseWriter& w, const log::Logger& logger, const model::Action& enforced,
                       const model::Rule& rule) {
  writeEvalAnswer(w, logger, enforced, rule, evalBody(enforced, rule));
}

void firewallProxy::handleAPIRule(http::Request& r, http::ResponseWriter& w) {
  logger.debug("API rule request received", {{"method", r.method}, {"url", r.target}});
  std::string rsid = r.path_value("rsid");
  std::string id = r.path_value("id");
  if (r.method == "GET") {
    if (!adminAllowed(r, w, false)) return;
    PolicyPtr policy = servingPolicy(w);
    if (!policy) return;
    model::RulePtr rule = policy->Engine.RuleByID(rsid, id);
    if (!rule) return http::write_error(w, 404, "Rule was not found");
    writeJSON(w, 200, policy->Engine.evaluated(*rule)->ToJSON(), logger, "failed to encode rule");
    return;
  }
  if (r.method == "PATCH") {
    if (!adminAllowed(r, w, true)) return;
    if (!servingPolicy(w)) return;
    auto members = readObject(r, kRuleMembers);
    if (!members) return badRequest(w, "invalid request body");
    ojson d = member(*members, "disabled");
    bool disabled = d.is_boolean() && d.get<bool>();
    auto [rule, previous] = setRuleDisabled(rsid, id, disabled);
    if (!rule) return http::write_error(w, 404, "Rule was not found");
    if (previous == disabled) {
      logger.debug("rule disabled status already as requested",
                   {{"ruleset_id", rsid}, {"rule_id", id}, {"disabled", disabled}});
    } else {
      logger.info("rule disabled status changed",
                  {{"ruleset_id", rsid}, {"rule_id", id}, {"from", previous}, {"to", disabled}});
    }
    writeJSON(w, 200, rule->ToJSON(), logger, "failed to encode rule");
    return;
  }
  methodNotAllowed(w);
}

std::pair<model::RulePtr, bool> firewallProxy::setRuleDisabled(std::string_view rsid, std::string_view id,
                                                               bool disabled) {
  std::lock_guard lock(policyMu);
  PolicyPtr current = policies.defBuilt;
  if (!current) return {nullptr, false};
  model::RulePtr rule = current->Engine.RuleByID(rsid, id);
  if (!rule) return {nullptr, false};
  bool previous = current->Engine.isDisabled(*rule);
  policies.overrides = withOverride(policies.overrides, *rule, disabled);
  // The engine's own map also holds the rules the policy's definition
  // disables; only this rule's entry changes there, so switching one rule
  // never re-enables another.
  auto next = std::make_shared<Policy>(*current);
  next->Engine = current->Engine.withOverrides(withOverride(current->Engine.overrides(), *rule, disabled));
  model::RulePtr shown = next->Engine.evaluated(*rule);
  policies.serveDefaultLocked(std::move(next));
  servingChanged();
  return {shown, previous};
}

void firewallProxy::handleAPIMode(http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET") {
    if (!adminAllowed(r, w, false)) return;
    writeJSON(w, 200, modeJSON(mode()), logger, "failed to encode mode response");
    return;
  }
  if (r.method == "POST") {
    if (!adminAllowed(r, w, true)) return;
    auto members = readObject(r, kModeMembers);
    if (!members) return badRequest(w, "invalid request body");
    ojson m = member(*members, "mode");
    std::string requested = m.is_string() ? m.get<std::string>() : "";
    auto previous = swapMode(requested);
    if (!previous) return badRequest(w, previous.error().message());
    if (*previous == requested) {
      logger.debug("firewall mode already as requested", {{"mode", requested}});
    } else {
      logger.info("firewall mode changed", {{"from", *previous}, {"to", requested}});
      // Not cancelled when the client goes away: the caches in front must
      // hear of the change all the same.
      sendWebhook({});
    }
    writeJSON(w, 200, modeJSON(requested), logger, "failed to encode mode response");
    return;
  }
  methodNotAllowed(w);
}

void firewallProxy::handleAPIUpdate(http::Request& r, http::ResponseWriter& w) {
  // A sync is a change: POST only, so that a plain link or image in a page
  // cannot start one.
  if (r.method != "POST") return methodNotAllowed(w);
  if (!adminAllowed(r, w, true)) return;
  logger.debug("ruleset update requested");
  Status st = syncAndReload ? syncAndReload({}) : Status(ok());
  if (!st) {
    logger.error("ruleset update failed", {{"err", st.error().message()}});
    return http::write_error(w, 502, oneLine(fmt::format("sync failed: {}", st.error().message())));
  }
  sendWebhook({});
  w.write_header(200);
}

}  // namespace harbell::sentrel::firewall
