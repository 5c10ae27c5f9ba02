/*
 * Generates the JSON Schema by visiting default-made configuration records, so a new field appears
 * without a change here. Gen::of picks a node from the C++ type and recurses through records,
 * lists and maps, while Fields adds to each property what the type cannot tell: closed value sets,
 * hints, description and reload class. The dotted path built on the way down is the key for those
 * lookups. build() starts the walk at the root and adds the document-level entries, and Schema()
 * keeps the result.
 */
#include "src/config/validation/schema.h"

#include <map>
#include <nlohmann/json.hpp>

#include "sentrel/schema/schema.h"
#include "src/config/config.h"
#include "src/config/validation/rules.h"
#include "src/config/validation/validate.h"
#include "src/reload/reload.h"

namespace harbell::config {

namespace {

using json = nlohmann::json;

// Keys whose values form a closed set, by path (list items as "[]").
const std::map<std::string, const std::vector<std::string>*, std::less<>>& closedSets() {
  // Static because the map below stores its address, as it does for the shared lists.
  static const std::vector<std::string> kTarrowHandlers = {"", "shell", "native"};
  // An entry takes effect only if its path is spelled exactly as Fields builds it; one that
  // matches no field is silently unused.
  static const std::map<std::string, const std::vector<std::string>*, std::less<>> sets = {
      {"virtual_registry.registries[].load_balancer", &ValidLoadBalancers},
      {"virtual_registry.registries[].auth_policy", &ValidAuthPolicies},
      {"virtual_registry.registries[].remote_auth.policy", &ValidRemoteAuthPolicies},
      {"otel.metrics.exporter", &ValidMetricsExporters},
      {"otel.metrics.protocol", &ValidOTLPProtocols},
      {"otel.tracing.protocol", &ValidOTLPProtocols},
      {"otel.logs.protocol", &ValidOTLPProtocols},
      {"otel.tracing.sampler", &ValidSamplers},
      {"tarrow.protocol_handler", &kTarrowHandlers},
  };
  return sets;
}

// Letter case does not matter: every letter becomes a two-letter class.
std::string caseless_pattern(const std::vector<std::string>& values) {
  // For {"info", "warn"} the result is ^([Ii][Nn][Ff][Oo]|[Ww][Aa][Rr][Nn])?$. Only a to z are
  // widened; other characters are copied as they are and keep any meaning they have in a regular
  // expression.
  std::string alt;
  for (const auto& v : values) {
    if (v.empty()) continue;
    if (!alt.empty()) alt += "|";
    for (char c : v) {
      if (c >= 'a' && c <= 'z') {
        alt += '[';
        alt += static_cast<char>(c - 'a' + 'A');
        alt += c;
        alt += ']';
      } else {
        alt += c;
      }
    }
  }
  // The question mark lets the empty string match, which stands in for the empty values skipped
  // above.
  return "^(" + alt + ")?$";
}

// Schema hints of a field: "name=value" pairs separated by ";". Values of
// "enum" are separated by "|".
void apply_hints(std::string_view hints, json& s) {
  // Pairs apply from left to right. The first "=" ends the name, so a value may contain "=" but
  // not ";".
  while (!hints.empty()) {
    size_t semi = hints.find(';');
    std::string_view pair = hints.substr(0, semi);
    hints = semi == std::string_view::npos ? std::string_view() : hints.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(pair.substr(0, eq));
    std::string value(pair.substr(eq + 1));
    if (name == "enum") {
      json list = json::array();
      size_t start = 0;
      for (;;) {
        size_t bar = value.find('|', start);
        list.push_back(value.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
      // Replaces the whole node, as pattern does, so other hints must follow it:
      // "pattern=^a;minLength=2" keeps both, the reverse order loses minLength.
      s = json{{"type", "string"}, {"enum", list}};
    } else if (name == "pattern") {
      s = json{{"type", "string"}, {"pattern", value}};
    } else {
      // Digits and minus signs make a JSON number, so minItems=1 yields 1 rather than "1".
      bool number = !value.empty() && value.find_first_not_of("0123456789-") == std::string::npos;
      s[name] = number ? json(std::stoll(value)) : json(value);
    }
  }
}

// Borrows both tables; they must outlive the walk, and build() holds them as locals.
struct Gen {
  const reload::DeclaredMap* declared;
  const std::vector<sentrel::schema::Rule>* rules;

  template <class T>
  json of(const std::string& path);

  // The visitor given to a record's visit(). Only the static type of a field matters, not the
  // value passed in.
  template <class R>
  struct Fields {
    Gen* gen;
    const std::string* path;
    json* properties;

    template <class T>
    void operator()(T&, const Field& d) {
      // Fields of an inline record go into the parent's properties under the parent's path, with
      // no level of their own.
      if (d.is_inline) {
        if constexpr (Record<T>) {
          T inner{};
          Fields<T> f{gen, path, properties};
          inner.visit(f);
        }
        return;
      }
      // A field left out here is also refused when written, because its object forbids additional
      // properties.
      if (d.key.empty() || d.key == "-") return;
      std::string p = path->empty() ? std::string(d.key) : *path + "." + std::string(d.key);
      json s = gen->of<T>(p);
      // The order of these steps matters: closed sets, the log level pattern and some hints
      // replace the node, so description and x-reload come after them or would be lost.
      if (auto it = closedSets().find(p); it != closedSets().end()) {
        s = json{{"type", "string"}, {"enum", *it->second}};
      }
      if (p == "harbell.log_level") s = json{{"type", "string"}, {"pattern", caseless_pattern(ValidLogLevels)}};
      if (!d.schema_hints.empty()) apply_hints(d.schema_hints, s);
      if (!d.usage_text.empty()) s["description"] = std::string(d.usage_text);
      if (auto it = gen->declared->find(p); it != gen->declared->end()) s["x-reload"] = it->second;
      (*properties)[std::string(d.key)] = std::move(s);
    }
    // Fields declared with a default take this overload; the default does not appear in the
    // schema.
    template <class T, class D>
    void operator()(T& f, const Field& d, const D&) {
      (*this)(f, d);
    }
  };
};

template <class T> struct is_chrono : std::false_type {};
template <class R, class P> struct is_chrono<std::chrono::duration<R, P>> : std::true_type {};

// The order of the branches matters: bool and uint16_t are integral too and must be tested before
// the general integer case. Strings also accept numbers and booleans, so an unquoted 8080 passes
// for a text field.
template <class T>
json Gen::of(const std::string& path) {
  if constexpr (std::is_same_v<T, bool>) {
    return json{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return json{{"type", "integer"}, {"minimum", 0}, {"maximum", 65535}};
  } else if constexpr (std::is_integral_v<T>) {
    return json{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return json{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json{{"type", json::array({"string", "number", "integer", "boolean"})}};
  } else if constexpr (Record<T>) {
    json props = json::object();
    T probe{};
    Fields<T> f{this, &path, &props};
    probe.visit(f);
    json s{{"type", "object"}, {"additionalProperties", false}, {"properties", props}};
    json clauses = json::array();
    for (const auto& r : *rules) {
      // Matching by type gives a record used in several places the same clauses in each.
      if (r.Type == sentrel::schema::type_key<T>()) {
        // An object can never equal a string, so whenever "if" holds, "then" fails, and a
        // validator can show the expected constant, which is the rule's message.
        clauses.push_back(json{{"if", *r.If}, {"then", json{{"const", r.Message}}}});
      }
    }
    if (!clauses.empty()) s["allOf"] = clauses;
    return s;
  } else if constexpr (is_optional<T>::value) {
    return of<typename T::value_type>(path);
  } else if constexpr (is_vector<T>::value) {
    return json{{"type", "array"}, {"items", of<typename T::value_type>(path + "[]")}};
  } else if constexpr (is_string_map<T>::value) {
    // Map values share the "[]" path form with list items, whatever their key.
    return json{{"type", "object"}, {"additionalProperties", of<typename T::mapped_type>(path + "[]")}};
  } else {
    // Durations and other scalars of their own: text with a unit, or a number.
    return json{{"oneOf", json::array({json{{"type", "string"}}, json{{"type", "integer"}}})}};
  }
}

std::string build() {
  auto declared = reload::Declared<Config>();
  auto index = reload::Of<Config>();
  if (!declared || !index) {
    // A fault of the record declarations, caught by the tests of this package.
    return "{\"error\": " + json(declared ? index.error().message() : declared.error().message()).dump() + "}\n";
  }
  auto rules = SchemaRules();
  Gen gen{&*declared, &rules};
  json root = gen.of<Config>("");
  root["$schema"] = "http://json-schema.org/draft-07/schema#";
  // Parsed first so that the index is nested as JSON instead of a quoted string.
  root["x-reload-index"] = json::parse(index->json());
  return root.dump(2) + "\n";
}

}  // namespace

const std::string& Schema() {
  // Built on the first call, with initialization that the language makes thread-safe; the returned
  // reference stays valid until static destruction.
  static const std::string text = build();
  return text;
}

}  // namespace harbell::config
