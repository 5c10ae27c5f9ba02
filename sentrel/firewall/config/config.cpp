/*
 * Builds the firewall's default configuration, completes a record filled in elsewhere, and reads
 * duration values from YAML scalars. DefaultConfig gives a whole starting record, while
 * applyDefaults replaces only certain blank or out-of-range values and leaves the rest as set.
 * Both take the upstream time-outs from withDefaults. CacheDir falls back to WorkDir, which is
 * empty until one of the two has set it.
 */
#include "sentrel/firewall/config/config.h"

#include <charconv>
#include <limits>

namespace harbell::sentrel::firewall {

namespace {
constexpr int64_t kDefaultMaxManifestSize = 64 << 20;
constexpr std::string_view kDefaultWorkDir = "/var/lib/brumel-sentrel";
}  // namespace

bool ConfigDuration::from_yaml(std::string_view text, config::ScalarTag tag) {
  if (tag == config::ScalarTag::kInt) {
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus, so "+90" is cut to "90" first.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    // The largest count of seconds whose nanoseconds fit int64_t: 9223372036. Checking before the
    // conversion keeps it from overflowing.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    if (secs > kMaxSeconds || secs < -kMaxSeconds) return false;
    value = std::chrono::seconds(secs);
    return true;
  }
  if (tag != config::ScalarTag::kStr) return false;
  Duration d{0};
  if (!parse_duration(text, d)) return false;
  value = d;
  return true;
}

UpstreamConfig UpstreamConfig::withDefaults() const {
  UpstreamConfig u = *this;
  if (u.ConnectTimeout.empty()) u.ConnectTimeout = "30s";
  if (u.ResponseHeaderTimeout.empty()) u.ResponseHeaderTimeout = "60s";
  if (u.BodyIdleTimeout.empty()) u.BodyIdleTimeout = "60s";
  return u;
}

void FirewallConfig::applyDefaults() {
  if (WorkDir.empty()) WorkDir = kDefaultWorkDir;
  // Zero and negative sizes both become 67108864 bytes, so no setting means "unlimited".
  if (MaxManifestSize <= 0) MaxManifestSize = kDefaultMaxManifestSize;
  // Zero stays: signed URLs then never expire.
  if (Redirects.Signing.URLTTL.value.count() < 0) Redirects.Signing.URLTTL.value = std::chrono::hours(1);
  if (Mode.empty()) Mode = "normal";
  if (Deployment.empty()) Deployment = "standalone";
  Upstream = Upstream.withDefaults();
  // An address of blanks only becomes empty and is not given the default again.
  APIAddress = std::string(trim(APIAddress));
}

std::string FirewallConfig::CacheDir() const { return Storage.Path.empty() ? WorkDir : Storage.Path; }

FirewallConfig DefaultConfig() {
  FirewallConfig c;
  c.LogLevel = "info";
  c.AuditLogOutput = "stdout";
  c.Port = 6089;
  c.DefaultAction = "allow";
  c.Redirects.Signing.URLTTL.value = std::chrono::hours(1);
  c.MaxManifestSize = kDefaultMaxManifestSize;
  c.WorkDir = kDefaultWorkDir;
  c.SeverityDenyThreshold = 9;
  c.SeverityAllowThreshold = 4;
  c.Mode = "normal";
  c.Deployment = "standalone";
  c.APIAddress = "127.0.0.1:6090";
  c.Upstream = UpstreamConfig{}.withDefaults();
  // applyDefaults does not refill the endpoints set here, so one emptied afterwards stays empty.
  c.Maven.SolrURL = kDefaultMavenSolrURL;
  c.PyPI.APIURL = kDefaultPyPIAPIURL;
  c.NuGet.RegistrationURL = kDefaultNuGetRegistrationURL;
  c.NPM.Signatures.Enabled = true;
  c.NPM.Signatures.RepositoryURL = kDefaultSigstoreTUFURL;
  c.Terraform.RegistryURL = kDefaultTerraformRegistryURL;
  return c;
}

}  // namespace harbell::sentrel::firewall
