/*
 * Rewrites the JSON documents a NuGet client reads so that they offer the versions policy leaves
 * and carry links on the firewall's own base URL. TransformManifest picks one transform function
 * by the decoded path; each decodes the body, judges entries through NugetEvaluatePackage and the
 * quarantine checks, moves links with rewriteField and encodes the result. A failure travels up as
 * an Outcome and ends as a 403 or a 500 in errorAnswer. The request side uses the same path
 * matchers to name the package of a download, and datedInWindow finds its publish time through the
 * shared, replaceable resolver.
 */
#include "sentrel/nuget/nuget.h"

#include <algorithm>
#include <set>

#include "sentrel/ecosystem/family.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "base/format.h"

namespace harbell::sentrel::nuget {

namespace {

namespace json = jsoncodec;

constexpr std::string_view kType = "nuget";

// The comparison is exact, so callers that must accept a suffix in any case lower the string
// first.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s holds word at pos, ignoring case.
bool hasAt(std::string_view s, size_t pos, std::string_view word) {
  // The first test keeps the unsigned subtraction in the second from wrapping round when pos lies
  // past the end.
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    // Only s is lowered, so word must be given in lower case or it can never match.
    if (lower(s[pos + i]) != word[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of characters other than "/" from pos; its end, or npos.
size_t segmentEnd(std::string_view s, size_t pos) {
  size_t end = s.find('/', pos);
  if (end == std::string_view::npos) end = s.size();
  // An empty run gives npos, be it a "/" right at pos or a pos at the end of s. The callers rely
  // on this to refuse empty ids and versions.
  return end > pos ? end : std::string_view::npos;
}

// The end of "/registration\d*(?:-gz)?(?:-semver\d+)?/" starting at pos.
// Every part is told apart by its first character, so the greedy reading is
// the only one.
size_t registrationBaseEnd(std::string_view s, size_t pos) {
  // For "/v3/registration5-gz-semver2/c/index.json" with pos 3, the digit run ends at 17, "-gz" at
  // 20 and "-semver2" at 28, where the "/" stands, so 29 is returned, the start of "c".
  if (!hasAt(s, pos, "/registration")) return std::string_view::npos;
  size_t i = pos + std::string_view("/registration").size();
  while (i < s.size() && isDigit(s[i])) ++i;
  if (hasAt(s, i, "-gz")) i += 3;
  // The suffix counts only with a digit behind it. For a bare "-semver/" the index stays on the
  // "-", and the "/" test below then refuses the base.
  if (hasAt(s, i, "-semver") && i + 7 < s.size() && isDigit(s[i + 7])) {
    i += 7;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i >= s.size() || s[i] != '/') return std::string_view::npos;
  return i + 1;
}

// Every start of a registration base, leftmost first, until f answers.
template <class F>
std::optional<IDMatch> eachRegistrationBase(std::string_view path, F f) {
  for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1)) {
    size_t after = registrationBaseEnd(path, pos);
    if (after == std::string_view::npos) continue;
    // A base that f refuses does not end the search: the next "/" is tried, so a later base in the
    // same path can still match.
    if (auto m = f(after)) return m;
  }
  return std::nullopt;
}

// "<a>/<b>" from pos to the end of the path, both non-empty.
std::optional<IDMatch> twoSegmentsToEnd(std::string_view path, size_t pos) {
  size_t a = segmentEnd(path, pos);
  // The first segment must be followed by a "/", so a path that stops after the id is no match.
  if (a == std::string_view::npos || a >= path.size()) return std::nullopt;
  size_t b = segmentEnd(path, a + 1);
  // The second segment has to reach the end of the path: "a/1.0.0" gives a and 1.0.0, while
  // "a/1.0.0/x" and "a/1.0.0/" give nothing. An empty second segment yields npos, which differs
  // from the size as well.
  if (b != path.size()) return std::nullopt;
  return IDMatch{std::string(path.substr(pos, a - pos)), std::string(path.substr(a + 1))};
}

// The matchers work on this decoded form, so an escaped id is recognised as the package it names.
// Empty when the escapes cannot be decoded, which each caller answers in its own way.
std::optional<std::string> decodedPath(const http::Request& request) {
  auto p = http::percent_decode(request.path);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::string kindOf(const json::Value& v) { return std::string(json::KindName(v.kind())); }

// The error answer of a document: 403 with the all-blocked text when err is
// null, else 500 with the internal-error text and an error log.
std::string errorAnswer(firewall::UpstreamResponse& response, const Error* err,
                        const firewall::FirewallRequestContext& ctx) {
  std::string text(kNoVersionsMessage);
  int status = 403;
  if (err) {
    status = 500;
    text = kInternalErrorMessage;
    // TransformManifest also comes here to report a missing logger, so the handler is tested
    // before anything is logged. The client gets the fixed internal-error text; the details go to
    // the log alone.
    if (ctx.Logger.handler()) ctx.Logger.error("error processing nuget manifest", {{"err", *err}});
  }
  return ecosystem::RefuseManifest(response, status, ecosystem::kApplicationJSON, ecosystem::JSONError(text));
}

// A failure of one document: err, or the no-versions-left case.
struct Failure {
  // A default-built Failure is the no-versions case. TransformManifest turns its empty err into a
  // null pointer, which errorAnswer reads as 403, so a real error must always be built with its
  // Error.
  Failure() = default;
  explicit Failure(Error e) : err(std::move(e)) {}
  std::optional<Error> err;  // empty: no version remains
};
template <class T>
using Outcome = tl::expected<T, Failure>;
tl::unexpected<Failure> failWith(Error e) { return tl::unexpected<Failure>(Failure{std::move(e)}); }
tl::unexpected<Failure> noVersions() { return tl::unexpected<Failure>(Failure{}); }

// NU_ASSIGN(auto x, expr): bind the value of a Result or an Outcome, or end
// the document's processing with its failure.
#define NU_ASSIGN(lhs, expr) NU_ASSIGN_IMPL(HB_CONCAT(nu_assign_, __LINE__), lhs, expr)
// The temporary's name carries the line number, so several uses can share a scope but not a line.
// It expands to several statements and therefore needs braces when it is the body of an if or a
// loop. Failure can be built from an Error as well as from another Failure, which is why both
// result types are accepted.
#define NU_ASSIGN_IMPL(tmp, lhs, expr)                                        \
  auto tmp = (expr);                                                          \
  if (!tmp) return tl::unexpected<Failure>(Failure(std::move(tmp).error())); \
  lhs = std::move(*tmp)

// Reads a member through the codec's field access, the error wrapped.
template <class T>
Outcome<T> field(const json::Object& o, std::string_view key, std::string_view context) {
  auto r = json::GetField<T>(o, key);
  if (!r) return failWith(wrap(r.error(), context));
  return std::move(*r);
}

Result<http::Url> parseBase(std::string_view base) {
  auto u = http::parse_url(base);
  if (!u) return fail(wrapf(u.error(), "failed to parse base URL {}", quote(base)));
  return std::move(*u);
}

// value moved onto the base URL's scheme and host; path, query and fragment
// stay. A link written relative to its host ("/v3/...") is read as a path.
Result<std::string> onBase(std::string_view value, const http::Url& base, std::string_view name) {
  http::Url u;
  if (auto parsed = http::parse_url(value)) {
    // A value starting with "//" names a host of its own, so when it does not parse it is reported
    // as an error and not taken for a path.
    u = std::move(*parsed);
  } else if (!value.empty() && value[0] == '/' && (value.size() < 2 || value[1] != '/')) {
    std::string_view rest = value;
    // The fragment is cut before the query because a "?" after the "#" belongs to the fragment:
    // "/a#b?c" has the fragment "b?c" and no query.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
      u.fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      u.query = std::string(rest.substr(q + 1));
      u.has_query = true;
      rest = rest.substr(0, q);
    }
    u.path = std::string(rest);
  } else {
    return fail(wrapf(parsed.error(), "failed to parse {} URL {}", name, quote(value)));
  }
  // User info and port are replaced along with the host, so neither the upstream's port nor its
  // credentials survive in the moved link.
  u.scheme = base.scheme;
  u.userinfo = base.userinfo;
  u.host = base.host;
  u.port = base.port;
  return u.text();
}

// Rewrites the member key of o against the base; a missing or non-string
// member is left alone.
Status rewriteField(json::Object& o, std::string_view key, const http::Url& base) {
  auto v = o.Get(key);
  if (!v || !v->is_string()) return ok();
  // A link that cannot be moved fails the caller's whole document, so it does not go out still
  // pointing elsewhere.
  HB_ASSIGN_OR_RETURN(std::string moved, onBase(v->as_string(), base, key));
  o.Set(key, json::Value(std::move(moved)));
  return ok();
}

Outcome<std::string> encode(const json::Codec& codec, const json::Object& doc, std::string_view context) {
  auto out = codec.Encode(doc);
  if (!out) return failWith(wrap(out.error(), context));
  return std::move(*out);
}

Outcome<json::Object> decode(const json::Codec& codec, std::string body, std::string_view context) {
  auto doc = codec.DecodeOwned(std::move(body));
  if (!doc) return failWith(wrap(doc.error(), context));
  return std::move(*doc);
}

// The "@type" of a resource may be one string or a list of them; one match in the list is enough.
// The prefix test also covers types with a version behind the name, such as
// "RepositorySignatures/5.0.0".
bool isHTTPSOnlyType(const json::Value& v) {
  auto signatures = [](const json::Value& t) {
    return t.is_string() && t.as_string().rfind("RepositorySignatures", 0) == 0;
  };
  if (signatures(v)) return true;
  if (!v.is_list()) return false;
  for (const auto& t : v.as_list()) {
    if (signatures(t)) return true;
  }
  return false;
}

// The total the upstream gave, changed only when it does not point past the
// entries of this page.
void adjustTotalHits(json::Object& doc, size_t upstreamCount, size_t kept) {
  auto total = doc.Get("totalHits");
  if (!total) return;
  // With 20 entries on the page and 18 kept, a total of 20 becomes 18, while a total of 500 stays,
  // as it counts further pages that are not seen here. A total that is not a number is replaced by
  // the kept count.
  if (total->is_number() && total->as_double() > static_cast<double>(upstreamCount)) return;
  doc.Set("totalHits", json::Value(kept));
}

// The publish time a leaf's catalog entry states, when usable.
std::optional<TimePoint> leafPublished(const json::Object& entry) {
  auto p = entry.Get("published");
  if (!p || !p->is_string()) return std::nullopt;
  return ecosystem::ParseTime(p->as_string());
}

using LeafDater = std::function<std::optional<TimePoint>(const std::string& id, const std::string& version)>;

// One call to Prefetch per package id and document, for every undated
// version of the document; null when there is no resolver or nothing to ask.
LeafDater fallbackDates(const std::shared_ptr<PublishTimeResolver>& resolver,
                        const std::vector<const json::List*>& leafLists) {
  // A null dater is a normal result, so the caller must test it before calling it.
  if (!resolver) return nullptr;
  std::vector<std::string> undated;
  for (const json::List* leaves : leafLists) {
    for (const auto& leaf : *leaves) {
      if (!leaf.is_object()) continue;
      auto entry = leaf.as_object().Get("catalogEntry");
      if (!entry || !entry->is_object()) continue;
      // Versions whose entry already states a usable time are left out, so the resolver is asked
      // for the rest only.
      if (leafPublished(entry->as_object())) continue;
      auto version = entry->as_object().Get("version");
      if (version && version->is_string()) undated.push_back(version->as_string());
    }
  }
  if (undated.empty()) return nullptr;
  // The set is held by shared pointer so that copies of the returned function share it; otherwise
  // each copy would ask the resolver again for the same id.
  auto asked = std::make_shared<std::set<std::string>>();
  return [resolver, undated = std::move(undated), asked](const std::string& id,
                                                         const std::string& version) -> std::optional<TimePoint> {
    if (id.empty()) return std::nullopt;
    // The insert succeeds only the first time an id is seen. That one Prefetch names the undated
    // versions of all the lists, and later calls for the id go straight to PublishTime.
    if (asked->insert(id).second) resolver->Prefetch(id, undated);
    return resolver->PublishTime(id, version);
  };
}

// Quarantine for documents that carry no publish times (version lists,
// search answers): the resolver's dates, asked once per package id and
// document for the versions the document offers.
struct listQuarantine {
  // A reference, so the struct must not outlive the request context. The first three members are
  // filled in this order by the brace initialisers of the callers.
  const firewall::FirewallRequestContext& ctx;
  std::shared_ptr<PublishTimeResolver> resolver;
  TimePoint now;
  std::set<std::string> prefetched;
  // Versions withheld for want of a date. They are kept apart from the quarantined count because
  // report warns about them, while versions held by a known date are logged at debug level.
  std::vector<std::string> undated;
  int64_t quarantined = 0;

  // Whether an allowed version is held back; offered are the versions of
  // the package the document offers.
  bool held(const std::string& id, const std::string& version, const model::RulePtr& rule,
            const std::vector<std::string>& offered) {
    if (!rule || rule->Action != "allow") return false;
    // The window is tested before any date is looked up, so a version without one costs no call to
    // the resolver and is offered even when it cannot be dated.
    if (model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx)) <= 0) return false;
    std::optional<TimePoint> published;
    if (resolver) {
      // The whole offered list is asked for at the first version that needs a date: ten versions
      // of one package lead to one Prefetch and up to ten PublishTime calls.
      if (prefetched.insert(id).second) resolver->Prefetch(id, offered);
      published = resolver->PublishTime(id, version);
    }
    const std::string purl = firewall::VersionPurl(kType, "", id, version, ctx.RegistryName);
    if (!published) {
      // A version that cannot be dated may be inside its window, so it is
      // withheld rather than offered unjudged.
      undated.push_back(version);
      firewall::Evaluation(ctx.Evaluation).Decision(purl, "quarantined", rule);
      return true;
    }
    // This call both judges the date and records the decision, so none is recorded here, unlike in
    // the undated branch above.
    if (!ecosystem::RecordIfQuarantined(ctx, purl, rule, *published, now)) return false;
    ++quarantined;
    return true;
  }

  // Call once, after the last call to held for this package, since the counts are not reset.
  void report(std::string_view id) {
    if (quarantined > 0) ctx.Logger.debug("quarantine: versions filtered", {{"name", id}, {"count", quarantined}});
    if (!undated.empty()) {
      ctx.Logger.warn("withheld NuGet versions inside a quarantine window whose publish time could not be read",
                      {{"name", id}, {"versions", undated}});
    }
  }
};

struct Filtered {
  json::List kept;
  int64_t quarantined = 0;
};

// Judges the leaves of one list in order and returns those that stay. A malformed leaf fails the
// whole list, because a version that cannot be read cannot be judged. The caller logs the
// quarantined count, as it may add up several pages, while undated versions are logged here, once
// per list.
Outcome<Filtered> filterRegistrationLeaves(const json::List& leaves, const std::string& pathID, const http::Url& base,
                                           const firewall::FirewallRequestContext& ctx, const LeafDater& dater,
                                           TimePoint now) {
  Filtered out;
  std::vector<std::string> undated;
  const int64_t defaultDays = ecosystem::DefaultQuarantineDays(ctx);
  for (const auto& v : leaves) {
    if (!v.is_object()) return failWith(errorf("nuget registration: leaf entry is {}, expected object", kindOf(v)));
    json::Object leaf = v.as_object();
    NU_ASSIGN(json::Object entry, field<json::Object>(leaf, "catalogEntry", "nuget registration leaf error"));
    NU_ASSIGN(std::string version, field<std::string>(entry, "version", "nuget registration leaf error"));
    std::string name = pathID;
    if (name.empty()) {
      if (auto id = entry.Get("id"); id && id->is_string()) name = to_lower(id->as_string());
    }
    model::RulePtr rule = NugetEvaluatePackage(name, version, ctx);
    // Denied and hidden versions go before any date is considered, so they never cost a look-up.
    if (!rule || ecosystem::DeniesOrHides(rule)) continue;
    if (rule->Action == "allow") {
      const int64_t window = model::QuarantineWindow(rule.get(), defaultDays);
      std::optional<TimePoint> published = leafPublished(entry);
      // The leaf's own time wins. The dater is asked only when that is missing and a window
      // applies, since its first call for an id triggers a Prefetch.
      if (!published && window > 0 && dater) published = dater(name, version);
      const std::string purl = firewall::VersionPurl(kType, "", name, version, ctx.RegistryName);
      if (published) {
        if (ecosystem::RecordIfQuarantined(ctx, purl, rule, *published, now)) {
          ++out.quarantined;
          continue;
        }
      } else if (window > 0) {
        // Undatable inside a window: withheld, never offered unjudged.
        undated.push_back(version);
        firewall::Evaluation(ctx.Evaluation).Decision(purl, "quarantined", rule);
        continue;
      }
    }
    // The download link is looked for on the leaf and in its catalog entry, and either may be
    // absent. A link that cannot be moved fails the document.
    if (auto s = rewriteField(leaf, "packageContent", base); !s) return failWith(s.error());
    if (auto s = rewriteField(entry, "packageContent", base); !s) return failWith(s.error());
    out.kept.push_back(json::Value(leaf));
  }
  if (!undated.empty()) {
    ctx.Logger.warn("withheld NuGet versions inside a quarantine window whose publish time could not be read",
                    {{"name", pathID}, {"versions", undated}});
  }
  return out;
}

// The first element decides for the whole array. An empty array is not a leaf array, so
// transformRegistration treats it as an index without pages and ends with no versions left.
bool isLeafArray(const json::List& items) {
  return !items.empty() && items.front().is_object() && items.front().as_object().Get("catalogEntry").has_value();
}

Outcome<std::string> transformServiceIndex(std::string body, const firewall::FirewallRequestContext& ctx,
                                           const std::string& path) {
  // Decoded from body without giving it up, because body is returned unchanged when it does not
  // parse or has no resources list. Faults found after that point are errors.
  auto decoded = ctx.JSONCodec->Decode(body);
  if (!decoded) {
    ctx.Logger.debug("nuget: index.json not parseable, passing through", {{"path", path}});
    return body;
  }
  json::Object doc = std::move(*decoded);
  auto resources = doc.Get("resources");
  if (!resources || !resources->is_list()) {
    ctx.Logger.debug("nuget: index.json has no resources[], passing through", {{"path", path}});
    return body;
  }
  auto base = parseBase(ctx.BaseURL);
  if (!base) return failWith(base.error());
  std::string remoteHost;
  if (!ctx.RemoteURL.empty()) {
    auto remote = http::parse_url(ctx.RemoteURL);
    if (!remote) return failWith(wrapf(remote.error(), "failed to parse remote URL {}", quote(ctx.RemoteURL)));
    remoteHost = remote->host;
  }
  const bool httpsBase = base->scheme == "https";
  for (const auto& r : resources->as_list()) {
    if (!r.is_object()) {
      return failWith(errorf("nuget service index: resource entry is {}, expected object", kindOf(r)));
    }
    json::Object resource = r.as_object();
    if (!httpsBase) {
      // On a plain http base these resources keep the upstream link, since moving it would turn an
      // https address into an http one. On an https base they are moved like the rest.
      if (auto type = resource.Get("@type"); type && isHTTPSOnlyType(*type)) continue;
    }
    NU_ASSIGN(std::string id, field<std::string>(resource, "@id", "nuget service index error"));
    auto u = http::parse_url(id);
    if (!u) return failWith(wrapf(u.error(), "failed to parse resource @id {}", quote(id)));
    // Resources on other hosts keep their address. Only the host is compared, without case or
    // port, and with no remote URL configured every resource that gets here is moved.
    if (!remoteHost.empty() && !http::iequals(u->host, remoteHost)) continue;
    if (auto s = rewriteField(resource, "@id", *base); !s) return failWith(s.error());
  }
  return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget service index");
}

std::string idFromIndexPath(std::string_view path) {
  // The path must end in "/index.json", as the caller has checked; removing more than the path
  // holds would be undefined. "/v3-flatcontainer/a/index.json" gives "a".
  path.remove_suffix(std::string_view("/index.json").size());
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return to_lower(path);
}

Outcome<std::string> transformFlatContainer(std::string body, const firewall::FirewallRequestContext& ctx,
                                            const std::string& path,
                                            const std::shared_ptr<PublishTimeResolver>& resolver, TimePoint now) {
  NU_ASSIGN(json::Object doc,
                      decode(*ctx.JSONCodec, std::move(body), "failed to unmarshal nuget flat container JSON"));
  NU_ASSIGN(json::List versions, field<json::List>(doc, "versions", "nuget flat container error"));
  const std::string id = idFromIndexPath(path);
  // The flat container match alone does not rule this out: "/flatcontainer/a//index.json" matches
  // with the id a, yet the segment before "/index.json" is empty.
  if (id.empty()) return failWith(errorf("nuget flat container: unable to extract package id from path {}", quote(path)));
  // All versions are read and checked before the first is judged, because held hands the complete
  // list to the resolver on its first look-up.
  std::vector<std::string> offered;
  for (const auto& v : versions) {
    if (!v.is_string()) return failWith(errorf("nuget flat container: version entry is {}, expected string", kindOf(v)));
    offered.push_back(v.as_string());
  }
  listQuarantine quarantine{ctx, resolver, now};
  json::List kept;
  for (const auto& v : offered) {
    model::RulePtr rule = NugetEvaluatePackage(id, v, ctx);
    // The allow test comes first, so that held records and dates only versions the policy would
    // otherwise serve.
    if (!rule || rule->Action != "allow" || quarantine.held(id, v, rule, offered)) continue;
    kept.push_back(json::Value(v));
  }
  quarantine.report(id);
  // A list with nothing left is refused with 403 instead of being sent empty; an upstream list
  // that was empty to begin with ends the same way.
  if (kept.empty()) return noVersions();
  doc.Set("versions", json::Value(std::move(kept)));
  return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget flat container");
}

// Handles three shapes, told apart by their members: a single leaf with "catalogEntry" at the top,
// a page whose items are leaves, and an index whose items are pages. All of them pass through
// filterRegistrationLeaves, so a version is judged alike wherever it appears.
Outcome<std::string> transformRegistration(std::string body, const firewall::FirewallRequestContext& ctx,
                                           const std::string& id,
                                           const std::shared_ptr<PublishTimeResolver>& resolver, TimePoint now) {
  NU_ASSIGN(json::Object doc,
                      decode(*ctx.JSONCodec, std::move(body), "failed to unmarshal nuget registration JSON"));
  auto base = parseBase(ctx.BaseURL);
  if (!base) return failWith(base.error());

  if (doc.Get("catalogEntry")) {
    // The single leaf is wrapped in a list of one so that the common filter and dater apply to it;
    // if it is dropped, the answer is the no-versions case.
    const json::List one{json::Value(doc)};
    LeafDater dater = fallbackDates(resolver, {&one});
    NU_ASSIGN(Filtered f, filterRegistrationLeaves(one, id, *base, ctx, dater, now));
    if (f.kept.empty()) return noVersions();
    return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget registration leaf");
  }

  NU_ASSIGN(json::List items, field<json::List>(doc, "items", "nuget registration error"));
  if (isLeafArray(items)) {
    LeafDater dater = fallbackDates(resolver, {&items});
    NU_ASSIGN(Filtered f, filterRegistrationLeaves(items, id, *base, ctx, dater, now));
    if (f.quarantined > 0) ctx.Logger.debug("quarantine: versions filtered", {{"name", id}, {"count", f.quarantined}});
    if (f.kept.empty()) return noVersions();
    // Taken before the move on the next line, which leaves the list's size unspecified.
    const size_t count = f.kept.size();
    doc.Set("items", json::Value(std::move(f.kept)));
    doc.Set("count", json::Value(count));
    return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget registration");
  }

  // The index: the leaves of its inlined pages, read once for the dater.
  std::vector<json::List> inlined;
  // Odd pages are only skipped here; the loop below visits each page again and reports the
  // malformed ones as errors.
  for (const auto& page : items) {
    if (!page.is_object()) continue;
    if (auto leaves = page.as_object().Get("items"); leaves && leaves->is_list()) inlined.push_back(leaves->as_list());
  }
  // The pointers are taken once inlined is complete, because its growth would move the lists and
  // leave earlier pointers dangling.
  std::vector<const json::List*> lists;
  for (const auto& l : inlined) lists.push_back(&l);
  // One dater serves all pages, so a package spread over several pages is still asked for once,
  // with the undated versions of every inlined page.
  LeafDater dater = fallbackDates(resolver, lists);

  int64_t quarantined = 0;
  bool anyKept = false;
  bool anyReferenced = false;
  for (const auto& p : items) {
    if (!p.is_object()) return failWith(errorf("nuget registration: page entry is {}, expected object", kindOf(p)));
    json::Object page = p.as_object();
    auto leaves = page.Get("items");
    if (!leaves) {
      // A page without inlined leaves cannot be judged here. Its link is moved to the base, where
      // a request for the page matches matchRegistration again and has its leaves filtered then.
      if (auto s = rewriteField(page, "@id", *base); !s) return failWith(s.error());
      anyReferenced = true;
      continue;
    }
    if (!leaves->is_list()) {
      return failWith(errorf("nuget registration: page.items is {}, expected array", kindOf(*leaves)));
    }
    NU_ASSIGN(Filtered f, filterRegistrationLeaves(leaves->as_list(), id, *base, ctx, dater, now));
    quarantined += f.quarantined;
    anyKept = anyKept || !f.kept.empty();
    // A page that loses all its leaves is not removed from the index; its items become empty and
    // its count 0.
    const size_t count = f.kept.size();
    page.Set("items", json::Value(std::move(f.kept)));
    page.Set("count", json::Value(count));
  }
  if (quarantined > 0) ctx.Logger.debug("quarantine: versions filtered", {{"name", id}, {"count", quarantined}});
  // With a referenced page present the index is still sent, even if every inlined version was
  // dropped, because that page may hold versions that stay.
  if (!anyKept && !anyReferenced) return noVersions();
  return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget registration");
}

Outcome<std::string> transformSearch(std::string body, const firewall::FirewallRequestContext& ctx,
                                     const std::shared_ptr<PublishTimeResolver>& resolver, TimePoint now) {
  NU_ASSIGN(json::Object doc, decode(*ctx.JSONCodec, std::move(body), "failed to unmarshal nuget search JSON"));
  NU_ASSIGN(json::List data, field<json::List>(doc, "data", "nuget search error"));
  auto base = parseBase(ctx.BaseURL);
  if (!base) return failWith(base.error());
  firewall::Evaluation evaluation = ctx.Evaluation;
  json::List kept;
  for (const auto& e : data) {
    if (!e.is_object()) return failWith(errorf("nuget search: data entry is {}, expected object", kindOf(e)));
    json::Object entry = e.as_object();
    NU_ASSIGN(std::string rawID, field<std::string>(entry, "id", "nuget search entry error"));
    const std::string id = to_lower(rawID);
    // A package blocked as a whole is dropped before its versions are read, so they are neither
    // judged nor looked up.
    if (evaluation.PreflightCheck(kType, "", id, ctx.RegistryName)) continue;
    if (auto versions = entry.Get("versions")) {
      if (!versions->is_list()) {
        return failWith(errorf("nuget search: versions is {}, expected array", kindOf(*versions)));
      }
      std::vector<std::string> offered;
      for (const auto& vv : versions->as_list()) {
        if (!vv.is_object()) {
          return failWith(errorf("nuget search: version entry is {}, expected object", kindOf(vv)));
        }
        NU_ASSIGN(std::string text, field<std::string>(vv.as_object(), "version", "nuget search version error"));
        offered.push_back(std::move(text));
      }
      // Built anew for each package, so the report and the offered list concern this id only.
      listQuarantine quarantine{ctx, resolver, now};
      json::List retained;
      std::string newest;
      size_t i = 0;
      for (const auto& vv : versions->as_list()) {
        json::Object version = vv.as_object();
        // The index runs in step with the version list, so it has to advance before any continue;
        // otherwise later entries would be judged by the wrong version text.
        const std::string& text = offered[i++];
        model::RulePtr rule = NugetEvaluatePackage(id, text, ctx);
        if (!rule || rule->Action != "allow" || quarantine.held(id, text, rule, offered)) continue;
        if (auto s = rewriteField(version, "@id", *base); !s) return failWith(s.error());
        retained.push_back(json::Value(version));
        // Ends up as the last version kept, in the upstream's order; no versions are compared. If
        // 1.0.0, 1.1.0 and 2.0.0 are listed and 2.0.0 is dropped, it is 1.1.0.
        newest = text;
      }
      quarantine.report(id);
      // A package with no version left disappears from the answer; it does not fail the search as
      // it would the package's own documents.
      if (retained.empty()) continue;
      // The entry's own version is what a client installs from a search:
      // it must be one that is left.
      if (auto top = entry.Get("version"); top && top->is_string()) {
        bool offeredStill = false;
        // The dereference relies on the first pass, which made sure that each version entry has a
        // string "version".
        for (const auto& v : retained) offeredStill |= v.as_object().Get("version")->as_string() == top->as_string();
        if (!offeredStill) entry.Set("version", json::Value(newest));
      }
      entry.Set("versions", json::Value(std::move(retained)));
    }
    if (auto s = rewriteField(entry, "@id", *base); !s) return failWith(s.error());
    if (auto s = rewriteField(entry, "registration", *base); !s) return failWith(s.error());
    kept.push_back(json::Value(entry));
  }
  // An empty result is sent as a document with empty data, not as a 403. Both sizes are taken
  // before kept is moved into the document.
  const size_t upstreamCount = data.size();
  const size_t keptCount = kept.size();
  doc.Set("data", json::Value(std::move(kept)));
  adjustTotalHits(doc, upstreamCount, keptCount);
  return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget search");
}

// Answers two kinds of request. With an "id" in the query the data are versions of that package
// and are judged one by one; without it they are package names and go through the preflight check
// only.
Outcome<std::string> transformAutocomplete(std::string body, const firewall::FirewallRequestContext& ctx,
                                           const http::Request& request,
                                           const std::shared_ptr<PublishTimeResolver>& resolver, TimePoint now) {
  NU_ASSIGN(json::Object doc,
                      decode(*ctx.JSONCodec, std::move(body), "failed to unmarshal nuget autocomplete JSON"));
  NU_ASSIGN(json::List data, field<json::List>(doc, "data", "nuget autocomplete error"));
  const std::string packageID = to_lower(request.query_value("id"));
  firewall::Evaluation evaluation = ctx.Evaluation;
  std::vector<std::string> offered;
  if (!packageID.empty()) {
    // This pass also makes the as_string calls in the main loop valid, since that loop does not
    // test the type again when an id is given.
    for (const auto& v : data) {
      if (!v.is_string()) {
        return failWith(errorf("nuget autocomplete: version entry is {}, expected string", kindOf(v)));
      }
      offered.push_back(v.as_string());
    }
  }
  listQuarantine quarantine{ctx, resolver, now};
  json::List kept;
  for (const auto& v : data) {
    if (!packageID.empty()) {
      model::RulePtr rule = NugetEvaluatePackage(packageID, v.as_string(), ctx);
      if (rule && rule->Action == "allow" && !quarantine.held(packageID, v.as_string(), rule, offered)) {
        kept.push_back(v);
      }
      continue;
    }
    if (!v.is_string()) return failWith(errorf("nuget autocomplete: name entry is {}, expected string", kindOf(v)));
    if (!evaluation.PreflightCheck(kType, "", to_lower(v.as_string()), ctx.RegistryName)) kept.push_back(v);
  }
  if (!packageID.empty()) quarantine.report(packageID);
  const size_t upstreamCount = data.size();
  const size_t keptCount = kept.size();
  doc.Set("data", json::Value(std::move(kept)));
  adjustTotalHits(doc, upstreamCount, keptCount);
  return encode(*ctx.JSONCodec, doc, "failed to encode modified nuget autocomplete");
}

}  // namespace

// The word may stand anywhere in the path, in any case and with anything before it. In
// "/v3-flatcontainer/a/index.json" it is found at 4, the id starts at 18 and ends at 19. Something
// must follow the id, so a path that stops there does not match.
std::optional<IDMatch> matchFlatContainer(std::string_view path) {
  constexpr std::string_view word = "flatcontainer/";
  for (size_t pos = 0; pos + word.size() <= path.size(); ++pos) {
    if (!hasAt(path, pos, word)) continue;
    const size_t start = pos + word.size();
    const size_t end = segmentEnd(path, start);
    if (end == std::string_view::npos || end >= path.size()) continue;
    return IDMatch{std::string(path.substr(start, end - start)), ""};
  }
  return std::nullopt;
}

// Takes the segment after the base as the id, whatever it is. It therefore also matches download
// paths, reading "download" as the id, so callers that tell the two apart must try
// matchRegistrationDownload first.
std::optional<IDMatch> matchRegistration(std::string_view path) {
  return eachRegistrationBase(path, [&](size_t after) -> std::optional<IDMatch> {
    const size_t end = segmentEnd(path, after);
    if (end == std::string_view::npos || end >= path.size()) return std::nullopt;
    return IDMatch{std::string(path.substr(after, end - after)), ""};
  });
}

std::optional<IDMatch> matchRegistrationDownload(std::string_view path) {
  return eachRegistrationBase(path, [&](size_t after) -> std::optional<IDMatch> {
    if (!hasAt(path, after, "download/")) return std::nullopt;
    return twoSegmentsToEnd(path, after + std::string_view("download/").size());
  });
}

// Unlike the other matchers this one is tied to the start of the path; the fixed part is still
// compared without case.
std::optional<IDMatch> matchV2Download(std::string_view path) {
  if (!hasAt(path, 0, "/api/v2/package/")) return std::nullopt;
  return twoSegmentsToEnd(path, std::string_view("/api/v2/package/").size());
}

std::shared_ptr<NugetTransformer> Transformer() { return std::make_shared<NugetTransformer>(); }

// The shared entry to the policy for documents and downloads alike. Lowering the id here makes
// every spelling of a package meet the same rules; the version is passed on as given.
model::RulePtr NugetEvaluatePackage(std::string_view id, std::string_view version,
                                    const firewall::FirewallRequestContext& ctx) {
  return ecosystem::EvaluateVersion(kType, "", to_lower(id), version, ctx);
}

std::optional<firewall::PackageRef> NugetTransformer::ExtractArtifactInfo(const http::Request& request) const {
  auto path = decodedPath(request);
  if (!path) return std::nullopt;
  std::optional<IDMatch> m = matchRegistrationDownload(*path);
  if (!m) m = matchV2Download(*path);
  if (m) return firewall::PackageRef{"", to_lower(m->ID), m->Version};
  // The file's suffix in any case: upstreams serve /x/1.0.0/x.1.0.0.NUPKG,
  // and a version's manifest beside it, as the version's own files.
  const std::string suffix = to_lower(path->substr(path->size() - std::min<size_t>(path->size(), 7)));
  if (!endsWith(suffix, ".nupkg") && !endsWith(suffix, ".nuspec")) return std::nullopt;
  std::string_view p = *path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> segments;
  // Splits at each "/" and keeps empty segments, so a doubled slash cannot shift the id or version
  // to a neighbouring place. The last segment is stored before the loop ends.
  for (size_t start = 0;;) {
    size_t slash = p.find('/', start);
    segments.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() < 3) return std::nullopt;
  // Id and version come from the two directories above the file, and the file's own name is not
  // compared with them: "/x/1.0.0/x.1.0.0.NUPKG" gives x and 1.0.0.
  std::string_view id = segments[segments.size() - 3];
  std::string_view version = segments[segments.size() - 2];
  if (id.empty() || version.empty()) return std::nullopt;
  return firewall::PackageRef{"", to_lower(id), std::string(version)};
}

std::optional<firewall::PackageRef> NugetTransformer::ExtractPackageInfo(const http::Request& request) const {
  auto path = decodedPath(request);
  if (!path) return std::nullopt;
  std::optional<IDMatch> m = matchFlatContainer(*path);
  // Both download forms are tried before matchRegistration, which would otherwise name the package
  // "download".
  if (!m) m = matchRegistrationDownload(*path);
  if (!m) m = matchV2Download(*path);
  if (!m) m = matchRegistration(*path);
  if (!m) return std::nullopt;
  return firewall::PackageRef{"", to_lower(m->ID), ""};
}

bool NugetTransformer::IsTransformResponse(const http::Request& request) const {
  auto path = decodedPath(request);
  if (!path) return false;
  const std::string& p = *path;
  // Package files and download paths are ruled out first, because a download path below a
  // registration base would also pass the registration test that follows.
  if (endsWith(to_lower(p), ".nupkg") || matchRegistrationDownload(p) || matchV2Download(p)) return false;
  if (matchRegistration(p)) return true;
  if (matchFlatContainer(p) && endsWith(p, "/index.json")) return true;
  return endsWith(p, "/query") || endsWith(p, "/autocomplete") || endsWith(p, "/index.json");
}

void NugetTransformer::ModifyRequest(http::Request&, firewall::FirewallRequestContext&) const {}

bool NugetTransformer::NamesNoPackage(const http::Request& request) const {
  // Tests the path as received, lowered but not decoded, so a name written with escapes is not
  // recognised here.
  const std::string p = to_lower(request.path);
  return endsWith(p, "/vulnerability.base.json") || endsWith(p, "/vulnerability.update.json");
}

// May be replaced while requests run: each call loads its own shared pointer once and works with
// that resolver to the end. Null is accepted and means that no dates can be looked up.
void NugetTransformer::SetResolver(std::shared_ptr<nuget::PublishTimeResolver> resolver) {
  resolver_.store(std::move(resolver));
}

std::string NugetTransformer::TransformManifest(std::string body, firewall::UpstreamResponse& response,
                                                firewall::FirewallRequestContext& ctx) const {
  // The transforms use the evaluation, logger and codec without testing them, so all are checked
  // here and a missing one is answered with a 500.
  std::optional<Error> missing;
  if (!ctx.Evaluation.present()) {
    missing = Error("evaluation is nil");
  } else if (!ctx.Logger.handler()) {
    missing = Error("logger is nil");
  } else if (!ctx.JSONCodec) {
    missing = Error("JSONCodec is nil");
  } else if (response.Request.path.empty()) {
    missing = Error("http.Request URL is nil");
  }
  if (missing) return errorAnswer(response, &*missing, ctx);

  // The documents are read under the decoded path, as the package was
  // identified: an escaped id ("bad%2Epkg") must meet the rules of the
  // package it names. A path that does not decode is never transformed.
  std::optional<std::string> decoded = decodedPath(response.Request);
  if (!decoded) return body;
  const std::string& path = *decoded;
  // The order of the tests matters. Registration and flat container documents also end in
  // "/index.json", so the service index is tried last; otherwise a package's index would be read
  // as the list of resources. Each branch returns, so body is moved at most once.
  Outcome<std::string> out = [&]() -> Outcome<std::string> {
    if (auto m = matchRegistration(path)) {
      return transformRegistration(std::move(body), ctx, to_lower(m->ID), resolver_.load(), now());
    }
    if (matchFlatContainer(path) && endsWith(path, "/index.json")) {
      return transformFlatContainer(std::move(body), ctx, path, resolver_.load(), now());
    }
    if (endsWith(path, "/query")) return transformSearch(std::move(body), ctx, resolver_.load(), now());
    if (endsWith(path, "/autocomplete")) {
      return transformAutocomplete(std::move(body), ctx, response.Request, resolver_.load(), now());
    }
    if (endsWith(path, "/index.json")) return transformServiceIndex(std::move(body), ctx, path);
    return std::move(body);
  }();
  // An Outcome without an Error means that no version remains, and it is passed on as null to
  // choose the 403.
  if (!out) return errorAnswer(response, out.error().err ? &*out.error().err : nullptr, ctx);
  return std::move(*out);
}

Result<firewall::PublishTimeAnswer> NugetTransformer::PublishTime(const http::Request& request,
                                                                  firewall::FirewallRequestContext& ctx) const {
  auto ref = ExtractArtifactInfo(request);
  // A request that names no version gets an empty answer, not an error, so only identified
  // downloads can be refused for want of a date.
  if (!ref || ref->Version.empty()) return firewall::PublishTimeAnswer{};
  return datedInWindow(ref->Name, ref->Version, ctx, firewall::DateLookup::kFetch);
}

Result<firewall::PublishTimeAnswer> NugetTransformer::PublishTimeOf(const firewall::VersionDownload& download,
                                                                    firewall::FirewallRequestContext& ctx,
                                                                    firewall::DateLookup lookup) const {
  if (download.Package.Name.empty() || download.Package.Version.empty()) return firewall::PublishTimeAnswer{};
  // The id is lowered here because datedInWindow hands it to the resolver as it stands; on the
  // PublishTime path ExtractArtifactInfo has already done so.
  return datedInWindow(to_lower(download.Package.Name), download.Package.Version, ctx, lookup);
}

Result<firewall::PublishTimeAnswer> NugetTransformer::datedInWindow(const std::string& id, const std::string& version,
                                                                    firewall::FirewallRequestContext& ctx,
                                                                    firewall::DateLookup lookup) const {
  std::shared_ptr<nuget::PublishTimeResolver> resolver = resolver_.load();
  // Asked only where a window applies: the look-up costs the upstream a
  // request, and a version without a window is served whatever its age.
  firewall::FirewallRequestContext probe = ctx;
  // The rule is evaluated only to learn its window, so this runs on a fork and not on the
  // request's own evaluation.
  probe.Evaluation = ctx.Evaluation.Fork();
  model::RulePtr rule = NugetEvaluatePackage(id, version, probe);
  if (model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx)) <= 0) {
    return firewall::PublishTimeAnswer{};
  }
  std::optional<TimePoint> published;
  if (resolver) {
    // With kFetch the resolver is first told to fetch this one version. With kHeld nothing is
    // prefetched, and a date that is not at hand gives its own error, so the caller can tell it
    // from a version that cannot be dated. Without a resolver both kinds end in the general
    // refusal below.
    if (lookup == firewall::DateLookup::kFetch) resolver->Prefetch(id, {version});
    published = resolver->PublishTime(id, version);
    if (!published && lookup == firewall::DateLookup::kHeld) return fail(Error(firewall::ErrPublishTimeNotHeld));
  }
  // Inside a window a download that cannot be dated is refused: it may be
  // the very version the window holds back.
  if (!published) {
    return fail(errorf("nuget: no publish time for {}@{} inside a quarantine window", id, version));
  }
  return firewall::PublishTimeAnswer{*published, true};
}

void NugetTransformer::WritePreflightDeny(http::ResponseWriter& w, const http::Request&, const model::Rule& rule,
                                          const log::Logger& logger) const {
  ecosystem::WriteJSONDeny(w, ecosystem::BlockedText("package", rule), logger);
}

}  // namespace harbell::sentrel::nuget
