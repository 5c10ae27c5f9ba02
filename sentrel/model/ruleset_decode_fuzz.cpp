// Fuzzes the lenient ruleset decoder and the compilation behind it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/model/rule.h"
#include "sentrel/model/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::model;
  auto decoded = DecodeRulesetLenient(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input the decoder refuses ends here, since the steps below need a ruleset.
  if (!decoded) return 0;
  (void)decoded->ruleset.ValidateAll();
  // Compilation runs even on a ruleset ValidateAll finds fault with, as that result is dropped, so
  // Compile has to withstand invalid rules too.
  auto rules = decoded->ruleset.Compile();
  if (rules) {
    auto t = NewTargetFromPURL("pkg:npm/lodash@4.17.21", "npm");
    if (t) {
      for (const auto& r : *rules) (void)t->MatchesAnySelector(r->Match);
    }
  }
  return 0;
}
