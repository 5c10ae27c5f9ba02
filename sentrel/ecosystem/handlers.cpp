#include "sentrel/ecosystem/handlers.h"

#include "sentrel/cargo/cargo.h"
#include "sentrel/conda/conda.h"
#include "sentrel/golang/golang.h"
#include "sentrel/hex/hex.h"
#include "sentrel/maven/maven.h"
#include "sentrel/npm/npm.h"
#include "sentrel/nuget/nuget.h"
#include "sentrel/oci/oci.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/rpm/rpm.h"
#include "sentrel/rubygems/rubygems.h"
#include "sentrel/vscode/vscode.h"
#include "sentrel/terraform/terraform.h"

namespace harbell::sentrel::ecosystem {

HandlerTable DefaultHandlers() {
  HandlerTable t;
  t["npm"] = npm::Transformer();
  t["cargo"] = cargo::Transformer();
  t["gem"] = rubygems::Transformer();
  t["maven"] = maven::Transformer();
  t["golang"] = golang::Transformer();
  t["hex"] = hex::Transformer();
  t["oci"] = oci::Transformer();
  t["pypi"] = pypi::Transformer();
  t["nuget"] = nuget::Transformer();
  t["rpm"] = rpm::Transformer();
  t["conda"] = conda::Transformer();
  t["terraform"] = terraform::Transformer();
  t["vscode-extension"] = vscode::Transformer();
  return t;
}

}  // namespace harbell::sentrel::ecosystem
