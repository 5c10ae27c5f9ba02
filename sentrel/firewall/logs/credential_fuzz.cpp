// Fuzzes what a client's request hands the firewall before any decision:
// credential headers, access tokens, and the host and path the registry
// router matches; also the URL splitter of the configuration checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/config/registry_router.h"

namespace {

const harbell::sentrel::firewall::registryRouter& router() {
  using namespace harbell::sentrel::firewall;
  static RegistryRouterPtr r = [] {
    RegistryConfig a;
    a.Name = "npm";
    a.RemoteURL = "https://registry.npmjs.org";
    a.Routes = {{"npm.example", "/npm", ""}, {"", "/npm/internal", "npm"}};
    RegistryConfig b;
    b.Name = "pypi";
    b.RemoteURL = "https://pypi.org";
    b.Routes = {{"[::1]", "", "pypi"}};
    auto built = indexRegistries({a, b});
    if (!built) __builtin_trap();
    return *built;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harbell::sentrel::firewall;
  // Header values are bounded by the listener long before this.
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = parseAuthorization(text);
  if (c.present() && c.secret.empty()) __builtin_trap();
  (void)jwtUsername(text);
  (void)parseURL(text);
  harbell::http::Headers h;
  h.add("Authorization", text);
  h.add("FW-Client-Authorization", text);
  (void)auditIdentity().credential(h, true);
  size_t cut = text.find('\n');
  std::string_view host = cut == std::string_view::npos ? text : text.substr(0, cut);
  std::string_view path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto m = router().Match(host, path);
  if (m.found && m.registry == nullptr) __builtin_trap();
  return 0;
}
