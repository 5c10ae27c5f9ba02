// Fuzzes the range parser, canonical printing and containment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/vers/range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::vers;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view text = in.substr(0, nl);
  std::string_view version = nl == std::string_view::npos ? std::string_view("1.0.0") : in.substr(nl + 1);
  for (auto parsed : {parse(text), parse_canonical(text)}) {
    if (!parsed) continue;
    auto printed = parsed->to_string();
    // The canonical text reads back, and prints the same again: every order
    // is a strict weak order, so sorting sorted constraints keeps them. Maven
    // is the exception, as its reference order is not transitive everywhere
    // (".0a0" < ".0" < "N.a01pm/" < ".0a0").
    auto again = parse(printed);
    if (!again) __builtin_trap();
    if (parsed->scheme != "maven" && again->to_string() != printed) __builtin_trap();
    (void)parsed->range().contains(version);
  }
  // Every order must be antisymmetric on any pair of texts.
  size_t mid = version.size() / 2;
  std::string_view a = version.substr(0, mid), b = version.substr(mid);
  for (const char* s : {"npm", "pypi", "maven", "nuget", "gem", "golang", "rpm", "deb", "hex", "conda", "generic"}) {
    const VersionOrder* o = find_order(s);
    int x = o->compare(a, b), y = o->compare(b, a);
    if ((x < 0) != (y > 0) || (x == 0) != (y == 0)) __builtin_trap();
  }
  return 0;
}
