#include "engine/bclcheck/modules.h"

#include <algorithm>
#include <array>

namespace harbell::bclcheck {
namespace {

const std::vector<ModuleSpec>& modules() {
  static const std::vector<ModuleSpec> table = {
      {"std",
       {{"log"}, {"tolower"}, {"bytes"}, {"duration"}, {"integer"}, {"cache_req_body"}, {"collect"},
        {"healthy"}, {"getenv"}, {"file_exists"}},
       {}},
      {"str", {{"split"}}, {}},
      {"blob", {{"transcode"}, {"encode"}, {"decode"}, {"sub"}}, {}},
      {"crypto", {{"hmac"}, {"hash"}, {"hex_encode"}, {"constant_time_equal"}}, {}},
      {"uri", {{"parse"}, {"scheme"}, {"host"}, {"port"}, {"path"}, {"query"}, {"encode"}, {"decode"}}, {}},
      {"urlkit",
       {{"normalize"}, {"query_get"}, {"query_set"}, {"query_delete"}, {"query_sort"}, {"query_filter", 1},
        {"path_strip_params"}, {"format"}, {"parse"}, {"path_set"}, {"clear"}},
       {}},
      {"json", {{"parse_req_body"}, {"get"}, {"is_valid"}, {"is_string"}}, {}},
      {"rewrite",
       {},
       {{"ruleset", true, {{"match"}, {"rewrite"}, {"match_rewrite"}}}}},
      {"accounting", {{"create_namespace"}, {"set_namespace"}, {"add_keys"}}, {}},
      {"file", {{"read"}}, {{"reader", false, {{"read"}}}}},
      {"tls", {{"is_tls"}}, {}},
      {"quill", {{"add_key"}, {"purge_header"}}, {}},
      {"stale", {{"exists"}, {"get_keep"}, {"rearm"}, {"revive"}, {"deliver"}}, {}},
      {"utils", {{"resolve_backend"}, {"fast_304"}}, {}},
      {"skiff", {{"dns_backend"}}, {}},
      {"bodyedit", {{"substitute", 0}, {"req_body"}, {"req_body_hash"}}, {}},
      {"bodyread", {{"len_req_body"}, {"rematch_req_body", 0}}, {}},
      {"cubby",
       {},
       {{"store", false, {{"set"}, {"get"}, {"unset"}, {"has"}, {"increment"}, {"gauge_set"}, {"set_backend"},
                          {"get_backend"}, {"define_counter"}, {"define_gauge"}}},
        {"req_store", false, {{"set"}, {"get"}, {"unset"}, {"has"}, {"set_backend"}, {"get_backend"}}}}},
      {"hdrkit", {{"delete_regex", 1}, {"set"}, {"append"}, {"get"}, {"collapse"}, {"write"}}, {}},
      {"http",
       {{"init"}, {"req_set_url"}, {"req_set_method"}, {"req_set_header"}, {"req_send"}, {"resp_wait"},
        {"resp_get_status"}, {"resp_get_reason"}, {"resp_get_body"}, {"resp_get_header"}, {"resp_copy_headers"}},
       {}},
      {"pavo",
       {{"self_identify"}},
       {{"hash", false,
         {{"add_backend"}, {"backend"}, {"subscribe"}, {"self_is_next"}, {"self_identify"}, {"is_identified"},
          {"get_identifier"}, {"set_subtype"}, {"reset"}}},
        {"random", false, {{"add_backend"}, {"backend"}, {"subscribe"}, {"reset"}}},
        {"fallback", false, {{"add_backend"}, {"backend"}, {"subscribe"}, {"reset"}}}}},
      {"dnswatch", {}, {{"group", false, {{"set_probe_template"}, {"set_ttl_rules", -1, true}, {"backend"}}}}},
      {"nodes", {}, {{"config_group", false, {{"backend"}}}}},
      {"kessa4", {{"set_storage"}}, {}},
      {"otel", {{"span_event"}, {"trace_context"}, {"log"}, {"generate"}, {"validate"}}, {}},
      {"lorrin", {{"classify"}, {"parse"}, {"write_parsed_to_headers"}}, {}},
  };
  return table;
}

constexpr std::array<std::string_view, 13> kBuiltinSubs = {
    "bcl_init", "bcl_recv", "bcl_hash", "bcl_hit", "bcl_miss", "bcl_pass", "bcl_pipe",
    "bcl_connect", "bcl_backend_fetch", "bcl_backend_response", "bcl_backend_error", "bcl_deliver", "bcl_synth"};

constexpr std::array<std::string_view, 15> kActions = {
    "synth", "deliver", "pass", "hash", "lookup", "fetch", "retry", "restart",
    "fail", "error", "abandon", "label", "ok", "pipe", "miss"};

constexpr std::array<std::string_view, 8> kVariableRoots = {"req", "req_top", "bereq", "beresp",
                                                             "obj", "resp", "client", "server"};

const std::vector<FunctionSpec>& builtin_functions() {
  static const std::vector<FunctionSpec> fns = {{"regsub", 1}, {"regsuball", 1}};
  return fns;
}

template <class C>
bool contains(const C& c, std::string_view name) {
  return std::find(c.begin(), c.end(), name) != c.end();
}

}  // namespace

const ModuleSpec* find_module(std::string_view name) {
  for (const auto& m : modules()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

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

}  // namespace harbell::bclcheck
