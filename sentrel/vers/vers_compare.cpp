// vers_compare: reads lines "<scheme>\t<a>\t<b>" on standard input and prints
// -1, 0 or 1 per line as a sorts before, equal to or after b under the
// scheme's order; a line "contains\t<vers range>\t<version>" prints 1 or 0.
// A tool for checking the orders against the ecosystems' own tools.
#include <iostream>
#include <string>

#include "sentrel/vers/range.h"
#include "base/format.h"

int main() {
  using namespace harbell::sentrel::vers;
  std::string line;
  int rc = 0;
  while (std::getline(std::cin, line)) {
    auto parts = harbell::split(line, "\t");
    if (parts.size() != 3) {
      std::cout << "error: want three tab-separated fields\n";
      rc = 1;
      continue;
    }
    if (parts[0] == "contains") {
      auto v = parse(parts[1]);
      if (!v) {
        std::cout << "error: " << v.error().message() << "\n";
        rc = 1;
        continue;
      }
      std::cout << (v->range().contains(parts[2]) ? 1 : 0) << "\n";
      continue;
    }
    const VersionOrder* o = find_order(parts[0]);
    if (o == nullptr) {
      std::cout << "error: unknown scheme " << parts[0] << "\n";
      rc = 1;
      continue;
    }
    int c = o->compare(parts[1], parts[2]);
    std::cout << (c < 0 ? -1 : c > 0 ? 1 : 0) << "\n";
  }
  return rc;
}
