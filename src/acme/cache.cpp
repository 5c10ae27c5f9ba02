/*
 * Keeps ACME cache entries as files and reports certificate changes to an event bus. DirCache
 * turns a key into a path under its directory and replaces files by writing a temporary one and
 * renaming it. eventCache wraps another cache and forwards each call to it. After a put or delete
 * it hands a CertUpdate to the publisher if the key's domain is configured, with the expiry read
 * from the stored PEM data. Challenge tokens are stored without any event. The caller gets the
 * status of the wrapped cache, and a failed publish is only logged.
 */
#include "src/acme/cache.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "base/files.h"
#include "base/format.h"
#include "src/events/events.h"

namespace harbell::acme {

namespace {

// UTC to the second. A default time point stands for "no time" and prints as year 1, so the
// instant 1970-01-01T00:00:00Z itself cannot be shown.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The broken-down time is UTC, so timegm is needed; mktime would shift it by the local zone.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Can shorten a deadline but not extend it: with 5 seconds left, a timeout of 30 seconds still
// leaves 5. The original context is not changed.
Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  Context c = *this;
  auto at = std::chrono::steady_clock::now() + d;
  if (!c.deadline || at < *c.deadline) c.deadline = at;
  return c;
}

// Cancellation is tested first, so a context both stopped and out of time reports kCanceled.
// Reaching the deadline exactly already counts as expired.
Status Context::Err() const {
  if (stop.stop_requested()) return fail(Error(kCanceled));
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return fail(Error(kTimeout, "context deadline exceeded"));
  }
  return ok();
}

// Without a deadline the answer is a finite 365 days, and after one it is 0, so the result can be
// used as a wait time. A requested stop is not reflected here.
std::chrono::nanoseconds Context::Remaining() const {
  if (!deadline) return std::chrono::hours(24 * 365);
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0), *deadline - std::chrono::steady_clock::now());
}

std::string DirCache::Path(const std::string& key) const {
  // Cleaning the key as an absolute path keeps ".." from climbing out.
  std::string clean = std::filesystem::path("/" + key).lexically_normal().string();
  // The key "../../x" is cleaned as "/../../x", which becomes "/x" and so ends up as x inside
  // dir_. The leading slash is cut off before joining.
  return path_join(dir_, clean.substr(1));
}

Result<std::string> DirCache::Get(const Context& ctx, const std::string& key) {
  HB_TRY(ctx.Err());
  std::string p = Path(key);
  auto data = read_file(p);
  if (!data) {
    // Only an absent file is a miss. A file that exists but cannot be read returns its own error,
    // so it is not taken for an empty cache.
    if (!path_exists(p)) return fail(Error(kCacheMiss));
    return fail(data.error());
  }
  return data;
}

// Writes a temporary file beside the target, syncs it and renames it over the old entry. A reader
// sees the old content or the new, not a part, and a failure before the rename leaves the old
// entry as it was.
Status DirCache::Put(const Context& ctx, const std::string& key, const std::string& data) {
  HB_TRY(ctx.Err());
  // Creates the last directory level only, so the parent must exist. An existing directory is kept
  // with its present mode.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir", dir_, errno));
  std::string p = Path(key);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = fmt::format("{}.{:x}", p, rng());
  // O_EXCL makes the open fail if the random name is taken, so two writers cannot share one
  // temporary file. Mode 0600 stays with the file through the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("open", tmp, errno));
  std::string_view rest = data;
  // write() may take fewer bytes than asked, so the loop goes on with the rest. An interrupted
  // call has written nothing and is simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may set errno anew.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error("write", tmp, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("sync", tmp, e));
  }
  // The last point at which cancellation takes effect: the temporary file goes and the old entry
  // stays.
  if (auto st = ctx.Err(); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Both names are in the same directory, hence on one file system, where rename replaces the
  // target in one step.
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error("rename", tmp, e));
  }
  return ok();
}

// An entry that is already gone counts as deleted, so repeating the call does no harm.
Status DirCache::Delete(const Context& ctx, const std::string& key) {
  HB_TRY(ctx.Err());
  std::string p = Path(key);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", p, errno));
  return ok();
}

// ordered_json keeps members in the order they are added. "error" appears only for a failed
// operation.
std::string CertUpdateJSON(const CertUpdate& u) {
  nlohmann::ordered_json j;
  j["domain"] = u.Domain;
  j["expires_at"] = rfc3339(u.ExpiresAt);
  j["operation"] = u.Operation;
  if (!u.Error.empty()) j["error"] = u.Error;
  return j.dump();
}

// A null bus gives an empty function, which publishCertEvent tests for before calling. The lambda
// holds a share of the bus and keeps it alive.
CertPublisher BusPublisher(std::shared_ptr<events::EventBus> bus) {
  if (!bus) return nullptr;
  return [bus](const CertUpdate& u) { return bus->PublishGeneral(events::kHTTPSCertUpdated, "acme", u); };
}

// Cuts at the first plus: "example.com+rsa" gives "example.com". A key without one is the domain
// itself.
std::string extractDomainFromKey(const std::string& key) {
  auto plus = key.find('+');
  return plus == std::string::npos ? key : key.substr(0, plus);
}

bool isChallengeToken(const std::string& key) { return ends_with(key, "+http-01") || ends_with(key, "+token"); }

Status LeafCertificate::VerifyHostname(const std::string& host) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return fail(Error("x509: malformed certificate"));
  // A negative result means that host is no IP address, and only then is it tried as a DNS name.
  // An address missing from the certificate gives 0 and is refused without that second try. Dates
  // and issuer are not checked here.
  int rc = X509_check_ip_asc(x, host.c_str(), 0);
  if (rc < 0) rc = X509_check_host(x, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  X509_free(x);
  if (rc == 1) return ok();
  return fail(errorf("x509: certificate is not valid for {}", host));
}

// Takes the first CERTIFICATE block that parses, and so relies on the leaf standing before its
// issuers. Other blocks, such as a private key ahead of it, and damaged certificates are passed
// over.
Result<LeafCertificate> parseLeafCertificateFromChain(const std::string& pem) {
  if (pem.empty()) return fail(Error("certificate data is empty"));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // These choose among the errors: no PEM block at all, blocks but no certificate, or certificates
  // of which none parsed.
  bool first = true, sawCert = false;
  std::optional<LeafCertificate> leaf;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      if (first) {
        BIO_free(bio);
        return fail(Error("no PEM blocks found in certificate data"));
      }
      break;
    }
    first = false;
    if (std::string_view(name) == "CERTIFICATE") {
      sawCert = true;
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      // d2i_X509 moves p past what it read, so this also rejects a block with bytes left over
      // after the certificate.
      if (x && p == data + len) {
        LeafCertificate c;
        c.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        c.NotBefore = asn1Time(X509_get0_notBefore(x));
        c.NotAfter = asn1Time(X509_get0_notAfter(x));
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
        // OpenSSL allocates the decimal text, so it is copied into the string before being freed.
        char* dec = BN_bn2dec(bn);
        c.SerialNumber = dec;
        OPENSSL_free(dec);
        BN_free(bn);
        char cn[256] = {0};
        if (X509_NAME_get_text_by_NID(X509_get_issuer_name(x), NID_commonName, cn, sizeof cn) > 0) {
          c.IssuerCommonName = cn;
        }
        leaf = std::move(c);
      }
      if (x) X509_free(x);
    }
    // PEM_read_bio allocates these three anew for each block, so they are released before the loop
    // can end.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (leaf) break;
  }
  BIO_free(bio);
  // The read that ends at the last block leaves an error queued for this thread, which a later
  // OpenSSL call could mistake for its own.
  ERR_clear_error();
  if (leaf) return *leaf;
  return fail(Error(sawCert ? "no valid certificate found" : "no certificate blocks found"));
}

// Proves only that some certificate in the file parses; an expired one passes.
Status ValidateCertificateFile(const std::string& path) {
  auto data = read_file(path);
  if (!data) return fail(wrap(data.error(), "failed to read certificate file"));
  auto leaf = parseLeafCertificateFromChain(*data);
  if (!leaf) return fail(wrap(leaf.error(), "invalid certificate in PEM file"));
  return ok();
}

eventCache::eventCache(std::shared_ptr<Cache> cache, std::function<std::vector<std::string>()> domains,
                       log::Logger logger, CertPublisher publish)
    : cache_(std::move(cache)), domains_(std::move(domains)), logger_(std::move(logger)), publish_(std::move(publish)) {}

bool eventCache::shouldEmitEvent(const std::string& key) const {
  std::string domain = extractDomainFromKey(key);
  for (const auto& d : domains_()) {
    if (d == domain) return true;
  }
  return false;
}

std::chrono::system_clock::time_point eventCache::extractExpiryFromCert(const std::string& data) const {
  auto leaf = parseLeafCertificateFromChain(data);
  if (!leaf) {
    logger_.debug("no valid certificate found in cached data", {{"error", leaf.error()}});
    return {};
  }
  return leaf->NotAfter;
}

// Reading adds log entries only and publishes nothing; data and error are passed on as they came.
Result<std::string> eventCache::Get(const Context& ctx, const std::string& key) {
  std::string domain = extractDomainFromKey(key);
  logger_.debug("cache get called", {{"key", key}, {"domain", domain}});
  auto data = cache_->Get(ctx, key);
  if (!data) {
    logger_.debug("cache miss", {{"key", key}, {"domain", domain}, {"error", data.error()}});
  } else {
    logger_.debug("cache hit", {{"key", key}, {"domain", domain}, {"data_size", data->size()}});
  }
  return data;
}

// Returns true only if the publisher accepted the event. A missing publisher or a failed publish
// gives false and does not alter result, which here serves to fill the event's error text.
bool eventCache::publishCertEvent(const std::string& domain, const std::string& operation,
                                  std::chrono::system_clock::time_point expires, const Status& result) {
  if (!publish_) {
    logger_.debug("event bus not available, skipping cert event", {{"domain", domain}, {"operation", operation}});
    return false;
  }
  CertUpdate u{domain, expires, operation, result ? "" : result.error().message()};
  logger_.debug("publishing cert event to event bus", {{"domain", domain},
                                                       {"operation", operation},
                                                       {"expires_at", rfc3339(expires)},
                                                       {"has_error", !result}});
  if (auto st = publish_(u); !st) {
    logger_.error("failed to publish certificate event to EventBus",
                  {{"domain", domain}, {"operation", operation}, {"error", st.error()}});
    return false;
  }
  logger_.debug("successfully published cert event to event bus", {{"domain", domain}, {"operation", operation}});
  return true;
}

Status eventCache::Put(const Context& ctx, const std::string& key, const std::string& data) {
  if (isChallengeToken(key)) {
    logger_.debug("cache put called for ACME challenge token", {{"key", key}, {"data_size", data.size()}});
    auto st = cache_->Put(ctx, key, data);
    if (!st) logger_.error("cache put failed for challenge token", {{"key", key}, {"error", st.error()}});
    return st;
  }
  std::string domain = extractDomainFromKey(key);
  // Parsed here for the log alone; data that holds no certificate is stored all the same. The time
  // left is negative for an expired certificate.
  if (auto leaf = parseLeafCertificateFromChain(data)) {
    auto left = std::chrono::duration_cast<Duration>(leaf->NotAfter - std::chrono::system_clock::now());
    logger_.debug("cache put called", {{"key", key},
                                       {"domain", domain},
                                       {"data_size", data.size()},
                                       {"serial", leaf->SerialNumber},
                                       {"issuer", leaf->IssuerCommonName},
                                       {"not_before", rfc3339(leaf->NotBefore)},
                                       {"not_after", rfc3339(leaf->NotAfter)},
                                       {"expires_in", left}});
  } else {
    logger_.debug("cache put called with non-certificate data",
                  {{"key", key}, {"domain", domain}, {"data_size", data.size()}, {"parse_error", leaf.error()}});
  }
  auto st = cache_->Put(ctx, key, data);
  if (!st) {
    logger_.error("cache put failed", {{"key", key}, {"domain", domain}, {"error", st.error()}});
  } else {
    logger_.debug("cache put succeeded, file written to disk", {{"key", key}, {"domain", domain}});
  }
  if (!shouldEmitEvent(key)) {
    logger_.debug("skipping event emission for key (not in configured domains)", {{"key", key}, {"domain", domain}});
    return st;
  }
  // A failed put is still announced, with the store's error and this empty time, so expires_at
  // reads 0001-01-01T00:00:00Z and no expiry is claimed for data that was not stored.
  std::chrono::system_clock::time_point expires{};
  if (st) {
    expires = extractExpiryFromCert(data);
    logger_.debug("certificate cached", {{"domain", domain}, {"expires_at", rfc3339(expires)}});
    logger_.debug("publishing cert update event",
                  {{"domain", domain}, {"operation", "put"}, {"expires_at", rfc3339(expires)}});
  }
  if (publishCertEvent(domain, "put", expires, st)) logger_.debug("cert update event published", {{"domain", domain}});
  return st;
}

Status eventCache::Delete(const Context& ctx, const std::string& key) {
  if (isChallengeToken(key)) {
    logger_.debug("cache delete called for ACME challenge token", {{"key", key}});
    auto st = cache_->Delete(ctx, key);
    if (!st) logger_.error("cache delete failed for challenge token", {{"key", key}, {"error", st.error()}});
    return st;
  }
  std::string domain = extractDomainFromKey(key);
  logger_.debug("cache delete called", {{"key", key}, {"domain", domain}});
  auto st = cache_->Delete(ctx, key);
  if (!st) {
    logger_.error("cache delete failed", {{"key", key}, {"domain", domain}, {"error", st.error()}});
  } else {
    logger_.debug("cache delete succeeded", {{"key", key}, {"domain", domain}});
  }
  if (shouldEmitEvent(key)) {
    logger_.debug("publishing cert delete event", {{"domain", domain}});
    // There is no certificate left to date, so the expiry is empty. The event goes out for a
    // failed delete too, with the error in it. Over a DirCache, an entry that was already absent
    // is announced as a successful delete.
    if (publishCertEvent(domain, "delete", {}, st)) logger_.debug("cert delete event published", {{"domain", domain}});
  } else {
    logger_.debug("skipping delete event emission for key (not in configured domains)",
                  {{"key", key}, {"domain", domain}});
  }
  return st;
}

}  // namespace harbell::acme
