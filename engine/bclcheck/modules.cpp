/*
 * Holds the vocabulary of the dialect as constant tables, with lookups that search them from front
 * to back. A call on a module goes from find_module to find_function, or to find_class and then
 * find_method for objects; the spec found tells the parameters and the result type. Separate lists
 * give the built-in subroutines, the actions, the roots of variables and the actions each built-in
 * subroutine may end with. Nothing changes a table once it is built, so the returned pointers and
 * views stay valid while the program runs and may be shared between threads.
 */
#include "engine/bclcheck/modules.h"

#include <algorithm>
#include <array>

namespace harbell::bclcheck {
namespace {

// Parameter shorthands: a required and an optional parameter of a type, an
// enum parameter, a regular expression.
ParamSpec P(std::string_view name, Type t) { return ParamSpec{name, t}; }
// The third field marks the parameter as one a call may leave out, so cubby.store() is accepted
// although its row lists one parameter.
ParamSpec O(std::string_view name, Type t) { return ParamSpec{name, t, true}; }
// The enums text lists the accepted names separated by "|". Only a view of it is kept, so it has
// to be a literal or another constant that outlives the table. With "REQ|RESP", the name BEREQ is
// refused and the message quotes this list.
ParamSpec E(std::string_view name, std::string_view enums, bool optional = false) {
  return ParamSpec{name, Type::kEnum, optional, enums};
}
// A string parameter with the fifth field set, which marks its text as a regular expression.
// Constant arguments for it are compiled during the check, so "(" + "x" is refused for
// bodyedit.substitute. A pattern parameter declared with P instead would be treated as plain text.
ParamSpec RE(std::string_view name) { return ParamSpec{name, Type::kString, false, {}, true}; }

// Short names for the types the rows use most; the others are written out. V appears only as a
// result, never as the type of a parameter.
constexpr Type S = Type::kString;
constexpr Type I = Type::kInt;
constexpr Type D = Type::kDuration;
constexpr Type B = Type::kBool;
constexpr Type BE = Type::kBackend;
constexpr Type BL = Type::kBlob;
constexpr Type V = Type::kVoid;

// Lists shared by several rows, so that a name added here is accepted by all the functions using
// the list.
constexpr std::string_view kCodings = "IDENTITY|BASE64|BASE64URL|BASE64URLNOPAD|BASE64CF|HEX|URL";
constexpr std::string_view kHashes = "SHA1|SHA224|SHA256|SHA384|SHA512|MD5|CRC32";
constexpr std::string_view kWhere = "REQ|RESP";

// The table is built on the first call, and C++ guarantees that this happens once even when
// several threads arrive together. It is returned by reference because the find functions hand out
// pointers into it.
const std::vector<ModuleSpec>& modules() {
  // A module row holds its name, its functions and its classes. A function has a name, its
  // parameters in positional order and its result type; a class has a name, the parameters of its
  // constructor and its methods. Parameter names count as much as their order, since programs may
  // pass arguments by name and messages quote them: std.integer with one argument gives "Missing
  // argument 'fallback'". The rules parameter of rewrite.ruleset alone sets the sixth field
  // instead of the fifth, as its text is a list of rules and not one pattern.
  static const std::vector<ModuleSpec> table = {
      {"std",
       {{"log", {P("text", S)}, V},
        {"tolower", {P("s", S)}, S},
        {"bytes", {P("s", S), P("fallback", Type::kBytes)}, Type::kBytes},
        {"duration", {P("s", S), P("fallback", D)}, D},
        {"integer", {P("s", S), P("fallback", I)}, I},
        {"cache_req_body", {P("size", Type::kBytes)}, B},
        {"collect", {P("header", S), O("separator", S)}, V},
        {"healthy", {P("backend", BE)}, B},
        {"getenv", {P("name", S)}, S},
        {"file_exists", {P("path", S)}, B}},
       {}},
      {"str", {{"split", {P("s", S), P("n", I), O("separators", S)}, S}}, {}},
      {"blob",
       {{"transcode", {E("decoding", kCodings), E("encoding", kCodings), P("s", S)}, S},
        {"encode", {E("encoding", kCodings), P("blob", BL)}, S},
        {"decode", {E("decoding", kCodings), P("s", S)}, BL},
        {"sub", {P("blob", BL), P("length", Type::kBytes), O("offset", Type::kBytes)}, BL}},
       {}},
      {"crypto",
       {{"hmac", {E("hash", kHashes), P("key", BL), P("message", S)}, BL},
        {"hash", {E("hash", kHashes), P("s", S)}, BL},
        {"hex_encode", {P("blob", BL)}, S},
        {"constant_time_equal", {P("a", S), P("b", S)}, B}},
       {}},
      {"uri",
       {{"parse", {P("url", S)}, B},
        {"scheme", {P("url", S)}, S},
        {"host", {P("url", S)}, S},
        {"port", {P("url", S)}, S},
        {"path", {P("url", S)}, S},
        {"query", {P("url", S)}, S},
        {"encode", {P("s", S)}, S},
        {"decode", {P("s", S)}, S}},
       {}},
      {"urlkit",
       {{"normalize", {P("url", S)}, B},
        {"query_get", {P("name", S), O("decode", B)}, S},
        {"query_set", {P("name", S), P("value", S)}, V},
        {"query_delete", {P("name", S)}, V},
        {"query_sort", {}, V},
        {"query_filter", {E("mode", "INCLUDE|EXCLUDE"), RE("pattern")}, V},
        {"path_strip_params", {P("path", S)}, S},
        {"format", {O("part", S)}, S},
        {"parse", {P("url", S)}, B},
        {"path_set", {P("path", S)}, V},
        {"clear", {}, V}},
       {}},
      {"json",
       {{"parse_req_body", {}, B}, {"get", {P("path", S), O("fallback", S)}, S}, {"is_valid", {}, B},
        {"is_string", {P("path", S)}, B}},
       {}},
      {"rewrite",
       {},
       {{"ruleset",
         {ParamSpec{"rules", S, false, {}, false, true}},
         {{"match", {P("s", S)}, B},
          {"rewrite", {P("s", S), E("mode", "ONLY_MATCHING", true)}, S},
          {"match_rewrite", {P("s", S), E("mode", "ONLY_MATCHING", true)}, S}}}}},
      {"accounting",
       {{"create_namespace", {P("name", S)}, V},
        {"set_namespace", {P("name", S), O("if_unset", B)}, V},
        {"add_keys", {P("keys", S)}, V}},
       {}},
      {"file", {{"read", {P("path", S)}, S}}, {{"reader", {P("path", S)}, {{"read", {O("fallback", S)}, S}}}}},
      {"tls", {{"is_tls", {}, B}}, {}},
      {"quill", {{"add_key", {P("key", S)}, V}, {"purge_header", {P("header", S), O("separator", S)}, I}}, {}},
      {"stale",
       {{"exists", {}, B},
        {"get_keep", {}, D},
        {"rearm", {O("keep_remaining", D)}, V},
        {"revive", {O("ttl", D), O("grace", D)}, V},
        {"deliver", {}, V}},
       {}},
      {"utils", {{"resolve_backend", {P("backend", BE)}, BE}, {"fast_304", {}, V}}, {}},
      {"skiff",
       {{"dns_backend", {P("url", S), O("host_header", S), E("family", "IPV4|IPV6|ANY", true)}, BE}},
       {}},
      {"bodyedit",
       {{"substitute", {RE("pattern"), P("replacement", S)}, V},
        {"req_body", {}, S},
        {"req_body_hash", {E("hash", kHashes), E("encoding", kCodings)}, S}},
       {}},
      {"bodyread", {{"len_req_body", {}, I}, {"rematch_req_body", {RE("pattern")}, B}}, {}},
      {"cubby",
       {},
       {{"store",
         {O("brumelstat", B)},
         {{"set", {P("key", S), P("value", S)}, V},
          {"get", {P("key", S)}, S},
          {"unset", {P("key", S)}, V},
          {"has", {P("key", S)}, B},
          {"increment", {P("name", S), O("by", I)}, V},
          {"gauge_set", {P("name", S), P("value", I)}, V},
          {"set_backend", {P("key", S), P("backend", BE)}, V},
          {"get_backend", {P("key", S)}, BE},
          {"define_counter", {P("name", S), P("description", S)}, V},
          {"define_gauge", {P("name", S), P("description", S)}, V}}},
        {"req_store",
         {},
         {{"set", {P("key", S), P("value", S)}, V},
          {"get", {P("key", S)}, S},
          {"unset", {P("key", S)}, V},
          {"has", {P("key", S)}, B},
          {"set_backend", {P("key", S), P("backend", BE)}, V},
          {"get_backend", {P("key", S)}, BE}}}}},
      {"hdrkit",
       {{"delete_regex", {E("where", kWhere), RE("pattern")}, V},
        {"set", {E("where", kWhere), P("name", S), P("value", S)}, V},
        {"append", {E("where", kWhere), P("name", S), P("value", S)}, V},
        {"get", {P("header", S), P("name", S)}, S},
        {"collapse", {E("where", kWhere), P("name", S)}, V},
        {"write", {E("where", kWhere), P("name", S), P("value", S)}, V}},
       {}},
      {"http",
       {{"init", {P("id", I)}, V},
        {"req_set_url", {P("id", I), P("url", S)}, V},
        {"req_set_method", {P("id", I), P("method", S)}, V},
        {"req_set_header", {P("id", I), P("name", S), P("value", S)}, V},
        {"req_send", {P("id", I)}, V},
        {"resp_wait", {P("id", I)}, V},
        {"resp_get_status", {P("id", I)}, I},
        {"resp_get_reason", {P("id", I)}, S},
        {"resp_get_body", {P("id", I)}, S},
        {"resp_get_header", {P("id", I), P("name", S)}, S},
        {"resp_copy_headers", {P("id", I)}, V}},
       {}},
      {"pavo",
       {{"self_identify", {P("id", S)}, B}},
       {{"hash",
         {},
         {{"add_backend", {P("backend", BE), O("weight", Type::kReal), O("priority", I)}, V},
          {"backend", {}, BE},
          {"subscribe", {P("backend", BE), O("host_header", S)}, V},
          {"self_is_next", {P("n", I)}, B},
          {"self_identify", {P("id", S)}, B},
          {"is_identified", {}, B},
          {"get_identifier", {}, S},
          {"set_subtype", {E("kind", "RANDOM|HASH|FALLBACK"), P("n", I)}, V},
          {"reset", {}, V}}},
        {"random",
         {},
         {{"add_backend", {P("backend", BE), O("weight", Type::kReal), O("priority", I)}, V},
          {"backend", {}, BE},
          {"subscribe", {P("backend", BE), O("host_header", S)}, V},
          {"reset", {}, V}}},
        {"fallback",
         {},
         {{"add_backend", {P("backend", BE), O("weight", Type::kReal), O("priority", I)}, V},
          {"backend", {}, BE},
          {"subscribe", {P("backend", BE), O("host_header", S)}, V},
          {"reset", {}, V}}}}},
      {"dnswatch",
       {},
       {{"group",
         {P("host", S), E("rr", "A|AAAA|SRV", true), E("family", "IPV4|IPV6|ANY", true), O("mode", S), O("hash", S)},
         {{"set_probe_template", {P("probe", Type::kProbe)}, V},
          {"set_ttl_rules", {E("rule", "FORCE|ABIDE|MIN|MAX"), P("ttl", D)}, V},
          {"backend", {}, BE}}}}},
      {"nodes", {}, {{"config_group", {P("path", S)}, {{"backend", {}, BE}}}}},
      {"kessa4", {{"set_storage", {E("kind", "EPHEMERAL|PERSISTENT")}, V}}, {}},
      {"otel",
       {{"span_event", {P("name", S)}, V},
        {"trace_context", {}, S},
        {"log", {P("text", S)}, V},
        {"generate", {O("traceparent", S)}, S},
        {"validate", {P("traceparent", S)}, B}},
       {}},
      {"lorrin", {{"classify", {}, S}, {"parse", {}, B}, {"write_parsed_to_headers", {}, V}}, {}},
  };
  return table;
}

// A subroutine listed here needs a row in kSubActions too, otherwise every action in it would be
// refused. The size has to match the number of names: a larger one would fill the rest with empty
// names, and is_builtin_sub would then answer true for an empty string.
constexpr std::array<std::string_view, 13> kBuiltinSubs = {
    "bcl_init", "bcl_recv", "bcl_hash", "bcl_hit", "bcl_miss", "bcl_pass", "bcl_pipe",
    "bcl_connect", "bcl_backend_fetch", "bcl_backend_response", "bcl_backend_error", "bcl_deliver", "bcl_synth"};

// Every word used in kSubActions stands here as well. The list separates two faults: teleport is
// an unknown action, while lookup in bcl_recv is a known one that is not allowed there.
constexpr std::array<std::string_view, 15> kActions = {
    "synth", "deliver", "pass", "hash", "lookup", "fetch", "retry", "restart",
    "fail", "error", "abandon", "label", "ok", "pipe", "miss"};

// Only the part of a variable before its first dot. The comparison is with the whole name, so
// "req" is found but "req.url" is not.
constexpr std::array<std::string_view, 8> kVariableRoots = {"req", "req_top", "bereq", "beresp",
                                                             "obj", "resp", "client", "server"};

// Functions called without a module prefix and without an import. Their pattern is marked as a
// regular expression, while the replacement is a plain string here: nothing in the row says that
// its group references depend on the pattern.
const std::vector<FunctionSpec>& builtin_functions() {
  static const std::vector<FunctionSpec> fns = {
      {"regsub", {P("subject", S), RE("pattern"), P("replacement", S)}, S},
      {"regsuball", {P("subject", S), RE("pattern"), P("replacement", S)}, S}};
  return fns;
}

// The actions each built-in subroutine may end with.
struct SubActions {
  std::string_view sub;
  std::string_view actions;  // separated by blanks
};
// The words of a row are separated by exactly one blank, because action_allowed cuts at each one.
// Their order shows in messages such as "allowed: fail abandon fetch error", which the tests
// compare literally.
constexpr std::array<SubActions, 13> kSubActions = {{
    {"bcl_init", "ok fail"},
    {"bcl_recv", "fail synth restart pass pipe hash label"},
    {"bcl_hash", "fail lookup"},
    {"bcl_hit", "fail synth restart pass deliver miss"},
    {"bcl_miss", "fail synth restart pass fetch"},
    {"bcl_pass", "fail synth restart fetch"},
    {"bcl_pipe", "fail synth pipe"},
    {"bcl_connect", "ok fail"},
    {"bcl_backend_fetch", "fail abandon fetch error"},
    {"bcl_backend_response", "fail abandon deliver retry error"},
    {"bcl_backend_error", "fail abandon deliver retry"},
    {"bcl_deliver", "fail synth restart deliver"},
    {"bcl_synth", "fail restart deliver"},
}};

// A template because arrays of different lengths are different types. Names must match exactly,
// including upper and lower case.
template <class C>
bool contains(const C& c, std::string_view name) {
  return std::find(c.begin(), c.end(), name) != c.end();
}

}  // namespace

// Answers null for a module the table does not have, so the result must be tested before it is
// passed on as a reference to find_function or find_class.
const ModuleSpec* find_module(std::string_view name) {
  // The loop variable has to be a reference: the address of a copy would dangle after the return.
  for (const auto& m : modules()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Looks at the module's own functions only. For rewrite and "ruleset" it answers null, because
// that name is a class and is found by find_class.
const FunctionSpec* find_function(const ModuleSpec& m, std::string_view name) {
  for (const auto& f : m.functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const ClassSpec* find_class(const ModuleSpec& m, std::string_view name) {
  for (const auto& c : m.classes) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Methods are looked up in one class because classes of the same module differ: in cubby, store
// has increment and req_store does not.
const FunctionSpec* find_method(const ClassSpec& c, std::string_view name) {
  for (const auto& f : c.methods) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FunctionSpec* find_builtin_function(std::string_view name) {
  for (const auto& f : builtin_functions()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool is_builtin_sub(std::string_view name) { return contains(kBuiltinSubs, name); }
bool is_action(std::string_view name) { return contains(kActions, name); }
bool is_variable_root(std::string_view name) { return contains(kVariableRoots, name); }

// Answers an empty view for a name that is not a built-in subroutine. Own subroutines have no row;
// what they may do depends on the built-in ones that call them.
std::string_view allowed_actions(std::string_view sub) {
  for (const auto& s : kSubActions) {
    if (s.sub == sub) return s.actions;
  }
  return {};
}

// Compares word by word, since a plain text search would also find "look" in "lookup". For
// bcl_hash and lookup, the list "fail lookup" has its blank at 4; "fail" does not match, five
// characters are dropped, and the rest, "lookup", matches.
bool action_allowed(std::string_view sub, std::string_view action) {
  std::string_view list = allowed_actions(sub);
  while (!list.empty()) {
    size_t sp = list.find(' ');
    // Tested before the end check below, because the last word has no blank after it; substr with
    // npos then takes the whole rest.
    if (list.substr(0, sp) == action) return true;
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  // Also reached at once for a subroutine without a row, whose list is empty: no action is allowed
  // there.
  return false;
}

// Gives the spelling used in messages, as in "must be DURATION, got INT".
std::string_view type_name(Type t) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a type is added.
  switch (t) {
    case Type::kVoid: return "VOID";
    case Type::kAny: return "ANY";
    case Type::kString: return "STRING";
    case Type::kInt: return "INT";
    case Type::kReal: return "REAL";
    case Type::kDuration: return "DURATION";
    case Type::kBytes: return "BYTES";
    case Type::kBool: return "BOOL";
    case Type::kBackend: return "BACKEND";
    case Type::kProbe: return "PROBE";
    case Type::kAcl: return "ACL";
    case Type::kBlob: return "BLOB";
    case Type::kEnum: return "ENUM";
  }
  return "ANY";
}

}  // namespace harbell::bclcheck
