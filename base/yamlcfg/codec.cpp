/*
 * Formats doubles as YAML text, giving NaN and infinities their dotted YAML spellings.
 */
#include "base/yamlcfg/codec.h"

#include <cmath>

namespace harbell::config::codec {

std::string format_float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return format_g(v);
}

}  // namespace harbell::config::codec
