#include "tarrow/config.h"

namespace harbell::tarrow {

Config DefaultConfig() {
  Config c;
  c.Port = 1099;
  c.ProtocolHandler = "shell";
  return c;
}

}  // namespace harbell::tarrow
