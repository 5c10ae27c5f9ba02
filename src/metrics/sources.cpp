/*
 * Feeds the daemon's process figures, git sync results, certificate events and alert levels into
 * metric instruments. Initialize creates a source's instruments and must come before any
 * recording, which uses the pointers unchecked. Events go straight to counters and histograms as
 * they are reported, and most also update a map keyed by repository or domain. The periodic
 * RecordMetrics then publishes gauges from that map, from the process itself or from the alert
 * providers. A mutex in each source that has a map keeps reporting threads and the tick apart.
 */
#include "src/metrics/sources.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "src/version/version.h"

namespace harbell::metrics {

// The cast drops the fraction, so an operation of 0.4 s enters a histogram as 0 and one of 59.9 s
// as 59. The value must fit an int64_t, as converting one that does not is undefined.
int64_t WholeSeconds(std::chrono::duration<double> d) { return static_cast<int64_t>(d.count()); }

// The steady clock keeps uptime from jumping when the wall clock is set.
HarbellMetrics::HarbellMetrics() : startTime_(std::chrono::steady_clock::now()) {}

Status HarbellMetrics::Initialize(const std::shared_ptr<telemetry::Meter>& m) {
  uptime_ = m->int64_gauge("harbell_uptime_seconds", {"Time since harbell started", "", {}});
  services_ = m->int64_gauge("harbell_services_running", {"Number of active services", "", {}});
  memory_ = m->int64_gauge("harbell_memory_usage_bytes", {"Memory usage in bytes", "", {}});
  goroutines_ = m->int64_gauge("harbell_goroutines", {"Number of active goroutines", "", {}});
  return ok();
}

int64_t HarbellMetrics::HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  // glibc counts blocks taken from its arenas and large blocks mapped on their own separately, so
  // both are added.
  int64_t n = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  if (n > 0) return n;
  // An allocator that keeps no such figures (a sanitizer's, say): the data
  // segment's resident size is the nearest there is.
  std::ifstream in("/proc/self/statm");
  // The sixth field is the wanted one, so the five before it are read only to get past them. It
  // counts pages: 300 pages of 4096 bytes give 1228800. If the file cannot be read or parsed, the
  // result is 0.
  long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  if (in >> size >> resident >> shared >> text >> lib >> data) return data * sysconf(_SC_PAGESIZE);
  return 0;
}

int64_t HarbellMetrics::ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // Skips the 8 characters of "Threads:"; strtol passes over the blank that follows, so
      // "Threads:\t12" gives 12. Text that is not a number gives 0, which the next line raises to
      // 1.
      long n = std::strtol(line.c_str() + 8, nullptr, 10);
      return n < 1 ? 1 : n;
    }
  }
  // Without a readable count the answer is 1, since the calling thread at least exists.
  return 1;
}

Status HarbellMetrics::RecordMetrics(std::stop_token) {
  uptime_->record(WholeSeconds(std::chrono::steady_clock::now() - startTime_));
  memory_->record(HeapInUse());
  // The value under the goroutines name is the number of threads in the process.
  goroutines_->record(ThreadCount());
  std::string v = version::Harbell();
  // The value is the constant 3 on every tick; the version travels as a label.
  services_->record(3, {{"version", v}});
  return ok();
}

Status TarrowMetrics::Initialize(const std::shared_ptr<telemetry::Meter>& m) {
  sync_total_ = m->int64_counter("tarrow_sync_total", {"Total number of git syncs performed", "", {}});
  errors_total_ = m->int64_counter("tarrow_errors_total", {"Total number of git sync errors", "", {}});
  sync_duration_ = m->int64_histogram("tarrow_sync_duration_seconds", {"Duration of git sync operations", "s", {}});
  repository_count_ = m->int64_gauge("tarrow_repository_count", {"Number of repositories being mirrored", "", {}});
  last_sync_ = m->int64_gauge("tarrow_last_sync_timestamp", {"Timestamp of last successful sync", "", {}});
  return ok();
}

Status TarrowMetrics::RecordMetrics(std::stop_token) {
  // Held for the whole pass, so no reporter can change the map during the loop; reporters wait
  // until it ends.
  std::lock_guard lock(mu_);
  repository_count_->record(static_cast<int64_t>(repositories_.size()));
  for (const auto& [name, st] : repositories_) {
    // A repository known only through errors still has the epoch here. It counts in the repository
    // gauge, but publishing it would show a last sync in 1970.
    if (st.LastSync == std::chrono::system_clock::time_point{}) continue;
    last_sync_->record(std::chrono::duration_cast<std::chrono::seconds>(st.LastSync.time_since_epoch()).count(),
                       {{"repository", name}});
  }
  return ok();
}

// Call after a successful sync. The instruments are fed before the lock is taken, as it guards
// only the map. The first report of a repository creates its entry, which raises the repository
// count.
void TarrowMetrics::RecordSync(const std::string& repository, std::chrono::duration<double> duration) {
  sync_total_->add(1, {{"repository", repository}, {"status", "success"}});
  sync_duration_->record(WholeSeconds(duration), {{"repository", repository}, {"status", "success"}});
  std::lock_guard lock(mu_);
  auto& st = repositories_[repository];
  st.Name = repository;
  // The moment of this call, not the start of the sync.
  st.LastSync = std::chrono::system_clock::now();
  st.SyncCount++;
}

// Leaves LastSync untouched, so the timestamp gauge keeps showing the last success while errors
// pile up.
void TarrowMetrics::RecordError(const std::string& repository, const std::string& error_type) {
  errors_total_->add(1, {{"repository", repository}, {"error_type", error_type}});
  std::lock_guard lock(mu_);
  auto& st = repositories_[repository];
  st.Name = repository;
  st.ErrorCount++;
}

Status ACMEMetrics::Initialize(const std::shared_ptr<telemetry::Meter>& m) {
  renewals_total_ = m->int64_counter("acme_certificate_renewals_total", {"Total number of certificate renewals", "", {}});
  renewal_errors_total_ =
      m->int64_counter("acme_renewal_errors_total", {"Total number of certificate renewal errors", "", {}});
  validations_total_ =
      m->int64_counter("acme_validations_total", {"Total number of ACME validations performed", "", {}});
  validation_duration_ =
      m->int64_histogram("acme_validation_duration_seconds", {"Duration of ACME validation operations", "s", {}});
  renewal_duration_ =
      m->int64_histogram("acme_renewal_duration_seconds", {"Duration of certificate renewal operations", "s", {}});
  expiry_ = m->int64_gauge("acme_certificate_expiry_seconds", {"Seconds until certificate expiry", "", {}});
  count_ = m->int64_gauge("acme_certificate_count", {"Number of managed certificates", "", {}});
  return ok();
}

Status ACMEMetrics::RecordMetrics(std::stop_token) {
  std::lock_guard lock(mu_);
  count_->record(static_cast<int64_t>(certificates_.size()));
  // Taken once, so that all domains in a pass are measured against the same instant.
  auto now = std::chrono::system_clock::now();
  for (const auto& [domain, st] : certificates_) {
    // A renewal or a renewal error may create the entry before an expiry is known. Left in, the
    // epoch would be published as a huge negative number of seconds.
    if (st.Expiry == std::chrono::system_clock::time_point{}) continue;
    // Goes negative once the certificate has expired: 90 seconds past expiry gives -90.
    expiry_->record(WholeSeconds(st.Expiry - now), {{"domain", domain}});
  }
  return ok();
}

// Does not touch the expiry. The caller has to report the new one through UpdateCertificateExpiry,
// or the gauge goes on counting down to the old date.
void ACMEMetrics::RecordRenewal(const std::string& domain, std::chrono::duration<double> duration) {
  renewals_total_->add(1, {{"domain", domain}, {"status", "success"}});
  renewal_duration_->record(WholeSeconds(duration), {{"domain", domain}, {"status", "success"}});
  std::lock_guard lock(mu_);
  auto& st = certificates_[domain];
  st.Domain = domain;
  st.RenewalCount++;
}

// A failed renewal of a domain not seen before still adds it to the certificate count.
void ACMEMetrics::RecordRenewalError(const std::string& domain, const std::string& error_type) {
  renewal_errors_total_->add(1, {{"domain", domain}, {"error_type", error_type}});
  std::lock_guard lock(mu_);
  auto& st = certificates_[domain];
  st.Domain = domain;
  st.ErrorCount++;
}

// Failures are counted and timed like successes, told apart by the status label. The map is not
// used, so no lock is needed and a validation alone does not make a domain count as a certificate.
void ACMEMetrics::RecordValidation(const std::string& domain, std::chrono::duration<double> duration, bool success) {
  const char* status = success ? "success" : "failure";
  validations_total_->add(1, {{"domain", domain}, {"status", status}});
  validation_duration_->record(WholeSeconds(duration), {{"domain", domain}, {"status", status}});
}

// Replaces any earlier expiry, and adds the domain if it is new. Passing the epoch value takes the
// domain out of the expiry gauge again.
void ACMEMetrics::UpdateCertificateExpiry(const std::string& domain, std::chrono::system_clock::time_point expiry) {
  std::lock_guard lock(mu_);
  auto& st = certificates_[domain];
  st.Domain = domain;
  st.Expiry = expiry;
}

std::string AlertLevelName(int level) {
  switch (level) {
    case 0:
      return "none";
    case 1:
      return "warning";
    case 2:
      return "error";
    default:
      return "unknown";
  }
}

Status AlertMetrics::Initialize(const std::shared_ptr<telemetry::Meter>& m) {
  level_ = m->int64_gauge("harbell_alert_level",
                          {"Current alert level for each service (0=none, 1=warning, 2=error)", "", {}});
  return ok();
}

Status AlertMetrics::RecordMetrics(std::stop_token) {
  std::lock_guard lock(mu_);
  for (const auto& [service, p] : alertProviders_) {
    // Called with mu_ held: a provider that called RegisterAlertProvider from here would deadlock,
    // because std::mutex is not recursive.
    int level = p->AlertLevel();
    std::string name = AlertLevelName(level);
    // The name is part of the label set, so a service going from 0 to 2 is recorded under "error"
    // and no longer under "none". An unexpected level such as 7 keeps its number and is labelled
    // "unknown".
    level_->record(level, {{"service", service}, {"level_name", name}});
  }
  return ok();
}

// A second registration under the same service name replaces the first. The provider must not be
// null, since the tick calls it unchecked.
void AlertMetrics::RegisterAlertProvider(const std::string& service, std::shared_ptr<AlertProvider> provider) {
  std::lock_guard lock(mu_);
  alertProviders_[service] = std::move(provider);
}

}  // namespace harbell::metrics
