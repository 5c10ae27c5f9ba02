/*
 * Fills a fresh Config, whose own port is 0 and handler empty.
 */
#include "tarrow/config.h"

namespace harbell::tarrow {

Config DefaultConfig() {
  Config c;
  c.Port = 1099;
  c.ProtocolHandler = "shell";
  c.RefreshAge = 60;
  c.RefreshInterval = 300;
  return c;
}

}  // namespace harbell::tarrow
