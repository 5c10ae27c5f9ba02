/*
 * Builds the firewall's instruments on a given meter, all or nothing. NewMetrics sends each field,
 * with its exported name and description, through one of three small lambdas that ask the meter
 * for the instrument and store it in a fresh Metrics. They share one status: the first instrument
 * to come back null sets it, the later calls then do nothing, and the function ends with that
 * error. On success the set goes out as pointer to const, so holders record through it but cannot
 * swap an instrument.
 */
#include "sentrel/firewall/proxy/metrics.h"

#include "base/format.h"

namespace harbell::sentrel::firewall {

// Bounds in seconds, matching the "s" unit of the histograms. The static is built once, on first
// use, and the reference stays valid from then on.
const std::vector<double>& durationBuckets() {
  static const std::vector<double> b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

// A field added to Metrics without a line here stays null, and no check reports it.
Result<std::shared_ptr<const Metrics>> NewMetrics(telemetry::Meter& meter) {
  auto m = std::make_shared<Metrics>();
  // Reads the opposite way from its name: a Status is true while all is well, so "!failed" below
  // means that an error has been recorded.
  Status failed = ok();
  auto opts = [](std::string_view description, std::string_view unit = {}, bool seconds = false) {
    telemetry::InstrumentOptions o;
    o.description = std::string(description);
    o.unit = std::string(unit);
    // Without this the bucket list stays as InstrumentOptions sets it, as for counters and gauges.
    if (seconds) o.buckets = durationBuckets();
    return o;
  };
  auto check = [&](const auto& inst, std::string_view name) {
    // Testing failed as well keeps the first error from being overwritten by a later one.
    if (!inst && failed) failed = fail(errorf("creating instrument {}", quote(name)));
  };
  // into refers to the field inside m, so the instrument is stored before check looks at it.
  auto counter = [&](Metrics::IntCounter& into, std::string_view name, std::string_view desc) {
    if (!failed) return;
    into = meter.int64_counter(name, opts(desc));
    check(into, name);
  };
  auto gauge = [&](Metrics::IntGauge& into, std::string_view name, std::string_view desc, std::string_view unit = {}) {
    if (!failed) return;
    into = meter.int64_gauge(name, opts(desc, unit));
    check(into, name);
  };
  auto histogram = [&](Metrics::Seconds& into, std::string_view name, std::string_view desc) {
    if (!failed) return;
    into = meter.double_histogram(name, opts(desc, "s", true));
    check(into, name);
  };
  counter(m->RequestsTotal, "firewall_requests_total", "Total number of package evaluation requests");
  counter(m->ManifestsTotal, "firewall_manifests_total", "Total number of manifest transformations");
  counter(m->RulesetReloadsTotal, "firewall_ruleset_reloads_total", "Total number of ruleset reload attempts");
  histogram(m->ManifestDuration, "firewall_manifest_duration_seconds", "Time spent transforming manifests");
  histogram(m->ProxyDuration, "firewall_proxy_duration_seconds", "Total proxy request duration");
  gauge(m->RulesLoaded, "firewall_rules_loaded", "Number of rules currently loaded");
  gauge(m->RulesetsLoaded, "firewall_rulesets_loaded", "Number of rulesets currently loaded");
  counter(m->UnauthorizedTotal, "firewall_unauthorized_total",
          "Total number of requests refused because their caller could not be authenticated");
  gauge(m->Refused, "firewall_apply_refused", "Number of rulesets and policies the last Apply refused");
  counter(m->PolicyUnavailableTotal, "firewall_policy_unavailable_total",
          "Total number of requests refused because the policy their caller is evaluated against is not serving");
  gauge(m->StorageUsedBytes, "firewall_storage_used_bytes", "Bytes currently used by the ruleset cache directory", "By");
  gauge(m->StorageDeclaredBytes, "firewall_storage_declared_bytes",
        "Declared storage budget from storage.size (0 if not configured)", "By");
  // metricsMiddleware records these three, with method and route on each and the status on the two
  // counters.
  counter(m->HTTPRequestsTotal, "http_requests_total", "Total HTTP requests");
  counter(m->HTTPErrorsTotal, "http_errors_total", "Total HTTP 5xx server errors");
  histogram(m->HTTPRequestDuration, "http_request_duration_seconds", "HTTP request duration");
  counter(m->MavenSolrRequestsTotal, "firewall_maven_solr_requests_total",
          "Total Solr API calls made for Maven publish-time resolution, one per version, by outcome: success, "
          "not_found, error, throttled or breaker_open");
  counter(m->MavenHeadRequestsTotal, "firewall_maven_head_requests_total",
          "Total HEAD requests made against upstream POM URLs for Maven publish-time resolution, by outcome; no_url "
          "counts a batch that could not be made");
  counter(m->PyPIPublishTimeRequestsTotal, "firewall_pypi_publish_time_requests_total",
          "PyPI JSON API calls made for quarantine publish times, by source (registry, fallback) and outcome");
  counter(m->TerraformPublishTimeRequestsTotal, "firewall_terraform_publish_time_requests_total",
          "Total Terraform registry API calls made for quarantine publish-time resolution");
  counter(m->ArtifactoryRepositoryTypeLookupsTotal, "firewall_artifactory_repository_type_lookups_total",
          "Artifactory repository types looked up for files fetched by their repository path, by outcome (hit, "
          "fetched, refused, failed, unsupported)");
  counter(m->AuditEntriesTotal, "firewall_audit_entries_total", "Total audit log entries, by write result");
  // Instruments made before the failure are released along with m, so no caller sees a half-filled
  // set.
  if (!failed) return fail(failed.error());
  return std::shared_ptr<const Metrics>(std::move(m));
}

}  // namespace harbell::sentrel::firewall
