/*
 * Builds the map from package type to handler and, in a separate later step, equips some of those
 * handlers with resolvers. The second step changes the handlers through the pointers the table
 * holds, so a const table is enough and whoever shares those pointers sees the resolvers too.
 */
#include "sentrel/ecosystem/handlers.h"

#include "sentrel/cargo/cargo.h"
#include "sentrel/conda/conda.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/golang/golang.h"
#include "sentrel/golang/resolver.h"
#include "sentrel/hex/hex.h"
#include "sentrel/maven/maven.h"
#include "sentrel/maven/solr/solr.h"
#include "sentrel/npm/npm.h"
#include "sentrel/nuget/nuget.h"
#include "sentrel/nuget/resolver.h"
#include "sentrel/oci/oci.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/pypi/resolver.h"
#include "sentrel/rpm/rpm.h"
#include "sentrel/rubygems/rubygems.h"
#include "sentrel/terraform/resolver.h"
#include "sentrel/terraform/terraform.h"
#include "sentrel/vscode/resolver.h"
#include "sentrel/vscode/vscode.h"

namespace harbell::sentrel::ecosystem {

// InstallResolvers looks handlers up by these same literals. A key changed here alone would raise
// no error there; the handler would just go without its resolver.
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

void InstallResolvers(const HandlerTable& handlers, const firewall::FirewallConfig& cfg, const log::Logger* logger,
                      const std::shared_ptr<const firewall::Metrics>& metrics) {
  // Gives null for an absent key, which the pointer casts below pass on as null, so the matching
  // block is skipped just as it is for a handler of another class.
  auto handler = [&](const char* type) -> firewall::TransformerPtr {
    auto it = handlers.find(type);
    return it == handlers.end() ? nullptr : it->second;
  };
  if (auto mvn = std::dynamic_pointer_cast<maven::MavenTransformer>(handler("maven")))
    mvn->SetResolver(maven::solr::NewResolver(cfg.Maven.SolrURL, logger, metrics));
  // Neither an address from cfg nor the metrics are passed here; the logger is all this resolver
  // is given.
  if (auto go = std::dynamic_pointer_cast<golang::GolangTransformer>(handler("golang")))
    go->SetResolver(golang::NewPublishTimeResolver(logger));
  if (auto py = std::dynamic_pointer_cast<pypi::PyPITransformer>(handler("pypi")))
    py->SetResolver(pypi::NewPublishTimeResolver(cfg.PyPI.APIURL, logger, metrics));
  if (auto nu = std::dynamic_pointer_cast<nuget::NugetTransformer>(handler("nuget")))
    nu->SetResolver(nuget::NewPublishTimeResolver(cfg.NuGet.RegistrationURL, logger));
  if (auto tf = std::dynamic_pointer_cast<terraform::TerraformTransformer>(handler("terraform")))
    tf->SetResolver(terraform::NewPublishTimeResolver(cfg.Terraform.RegistryURL, logger, metrics));
  if (auto vs = std::dynamic_pointer_cast<vscode::VscodeTransformer>(handler("vscode-extension")))
    vs->SetResolver(vscode::NewVersionResolver(logger));
}

}  // namespace harbell::sentrel::ecosystem
