#include "sentrel/ecosystem/handlers.h"

#include "sentrel/cargo/cargo.h"
#include "sentrel/npm/npm.h"
#include "sentrel/rubygems/rubygems.h"

namespace harbell::sentrel::ecosystem {

HandlerTable DefaultHandlers() {
  HandlerTable t;
  t["npm"] = npm::Transformer();
  t["cargo"] = cargo::Transformer();
  t["gem"] = rubygems::Transformer();
  return t;
}

}  // namespace harbell::sentrel::ecosystem
