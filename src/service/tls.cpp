/*
 * Makes and locates certificate files and drives the engine's certificate commands over the admin
 * channel. Generation builds an X.509 certificate with OpenSSL and writes it, with its key, to a
 * path derived from the name; the loader and the watch list derive the same path. For loading, the
 * ACME paths and the configuration are turned into entries, which go either to plainLoad, where
 * single entries may fail, or to SetTLSCerts, where one failure rolls back the batch. Both send
 * their commands first and commit last, so two loads must not interleave.
 */
#include "src/service/tls.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <memory>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "src/service/params.h"

namespace harbell::service {

namespace {

// The free function is a template argument, so the deleter has no state and the smart pointers
// below stay the size of a raw pointer. unique_ptr does not call it for null, so a failed OpenSSL
// constructor needs no special care.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// OpenSSL's queued errors as one text.
Error sslError(std::string_view what) {
  std::string text(what);
  unsigned long e;
  bool first = true;
  // ERR_get_error removes what it returns, oldest first, so the loop also empties the thread's
  // queue and a later failure does not report these errors again. Two queued errors read as "sign:
  // first; second".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error(text);
}

// Adds an extension from OpenSSL's text syntax, in which a leading "critical," marks it critical.
Status addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed on return.
  // Position -1 appends.
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return fail(sslError("add extension"));
  return ok();
}

// Builds the name as an object instead of through addExtension's text syntax, so a comma or colon
// in it is not read as a separator. Ownership moves in steps: the string to the GENERAL_NAME, that
// to the stack, and the stack is freed by Names.
Status addDNSName(X509* x, const std::string& name) {
  Names names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
    // Either pointer may be null here; both free functions accept that.
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return fail(sslError("subject alternative name"));
  }
  // From here gn owns ia5, so a failed push below frees gn alone; freeing ia5 as well would be a
  // double free.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return fail(sslError("subject alternative name"));
  }
  // The names are encoded into the certificate, so the stack stays ours to free.
  // X509V3_ADD_DEFAULT fails if the extension is already present, so this can be called once per
  // certificate.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(sslError("subject alternative name"));
  }
  return ok();
}

// Writes the certificate and then its key into one memory buffer, which gives the combined file
// that is later loaded without a separate key path.
Result<std::string> pemOf(X509* x, EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return fail(sslError("encode certificate"));
  // The key in its PKCS #1 form, as the "RSA PRIVATE KEY" block holds it.
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and returns its length; it has to be freed here.
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return fail(sslError("encode private key"));
  int w = PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der, n);
  // Wiped and freed before w is checked, so that the plain key does not stay in memory when the
  // PEM write fails.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  if (w <= 0) return fail(sslError("encode private key"));
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied out before bio is destroyed on
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(len));
  return out;
}

Result<std::string> absolute(const std::string& p) { return absolute_path(p); }

// An empty prefix matches every id; this is how SetTLSCerts covers all sources when it is called
// without one.
bool hasPrefix(const std::string& id, const std::string& prefix) { return prefix.empty() || starts_with(id, prefix); }

}  // namespace

// Generation, loading and watching all get the path here, so a change moves them together. For
// "*.example.com" under "/data" the result is "/data/tls/%2A.example.com.pem".
std::string GetSelfSignedTlsFilePathFromDomain(const std::string& workDir, const std::string& name) {
  std::string file;
  for (char c : name) {
    if (c == '*') {
      file += "%2A";
    } else {
      file += c;
    }
  }
  return workDir + "/tls/" + file + ".pem";
}

// Each call makes a new key and serial, so a second call for the same name replaces the earlier
// certificate instead of reusing it.
Result<std::string> GenerateSelfSignedCertificateForDomain(const std::string& workDir, const std::string& name,
                                                           std::chrono::system_clock::time_point now) {
  std::string path = GetSelfSignedTlsFilePathFromDomain(workDir, name);

  PKey key(EVP_RSA_gen(2048));
  if (!key) return fail(wrap(sslError("RSA key generation"), "failed to generate RSA private key for self-signed certificate"));

  Bignum serial(BN_new());
  // 128 random bits keep serials apart without a stored counter and fit the 20 octets X.509
  // allows. BN_RAND_TOP_ANY lets the leading bits be zero.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return fail(wrap(sslError("random serial"), "failed to generate serial number for self-signed certificate"));
  }

  // Gathers the steps that can fail, so that the caller wraps their errors in one place; on an
  // early return the Cert frees the half-built certificate.
  auto build = [&]() -> Result<Cert> {
    Cert x(X509_new());
    if (!x) return fail(sslError("new certificate"));
    if (X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(sslError("set version"));
    if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) return fail(sslError("serial"));
    // Valid from the moment of generation, never earlier: a fraction of a
    // second rounds up.
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The cast cuts toward zero: 10.25 s becomes 10, which is less than since, so the start
    // becomes 11. A whole second is left as it is.
    if (secs < since) ++secs;
    time_t from = static_cast<time_t>(secs.count());
    // The end is counted from the rounded start, so the span is exactly 3650 * 86400 = 315360000
    // seconds.
    if (ASN1_TIME_set(X509_getm_notBefore(x.get()), from) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(x.get()), from + 3650L * 24 * 3600) == nullptr) {
      return fail(sslError("validity"));
    }
    // This pointer refers to the name inside the certificate: it is edited in place and must not
    // be freed. The issuer is copied from it, so the CN has to be added first.
    X509_NAME* subject = X509_get_subject_name(x.get());
    // OpenSSL limits a CN to 64 characters, so a longer name fails here and no file is written.
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   static_cast<int>(name.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x.get(), subject) != 1) {
      return fail(sslError("subject"));
    }
    if (X509_set_pubkey(x.get(), key.get()) != 1) return fail(sslError("public key"));
    HB_TRY(addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE"));
    HB_TRY(addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
    HB_TRY(addExtension(x.get(), NID_ext_key_usage, "serverAuth"));
    // TLS clients match the host against this extension rather than the CN, so the name has to
    // appear here too.
    HB_TRY(addDNSName(x.get(), name));
    // Has to come last: the signature covers the fields and extensions set above, and a later
    // change would invalidate it.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail(sslError("sign"));
    return x;
  };
  auto cert = build();
  if (!cert) return fail(wrap(cert.error(), "failed to create self-signed certificate"));

  auto pem = pemOf(cert->get(), key.get());
  if (!pem) return fail(wrap(pem.error(), "failed to create self-signed certificate"));
  // Written beside the file and renamed over it, so the engine never reads
  // half a key; the key is for the owner only.
  auto st = write_file_atomic(path, *pem, 0600);
  // Wipes the key text before the write's status is looked at, so it happens on success and
  // failure alike.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!st) return fail(wrap(st.error(), "failed to write self-signed certificate file to disk"));
  return path;
}

// Stops at the first name that fails; files written before it stay on disk. Entries without a
// self-signed name are passed over.
Status GenerateSelfSignedCertificates(const config::Config& cfg, const std::string& workDir) {
  if (!cfg.ACME.Domains.empty()) return ok();
  for (const auto& l : cfg.Brumel.HTTPS) {
    for (const auto& c : l.Certificates) {
      if (c.SelfSigned.empty()) continue;
      HB_TRY(GenerateSelfSignedCertificateForDomain(workDir, c.SelfSigned));
    }
  }
  return ok();
}

// Combined wins over cert, and cert over self-signed, while the key file is added independently:
// an entry with a.pem as cert and a.key as private key yields both. Configured paths are returned
// as written, not made absolute, and a file named by two entries appears twice.
std::vector<std::string> collectCertificatePaths(const config::Config& cfg, const std::string& workDir) {
  std::vector<std::string> out;
  for (const auto& l : cfg.Brumel.HTTPS) {
    for (const auto& c : l.Certificates) {
      if (!c.Combined.empty()) {
        out.push_back(c.Combined);
      } else if (!c.Cert.empty()) {
        out.push_back(c.Cert);
      } else if (!c.SelfSigned.empty()) {
        out.push_back(GetSelfSignedTlsFilePathFromDomain(workDir, c.SelfSigned));
      }
      if (!c.PrivateKey.empty()) out.push_back(c.PrivateKey);
    }
  }
  return out;
}

// Having no ACME manager gives an empty list, not an error, so that loadAllCertificatesIntoBrumel
// can go on with the other two sources.
Result<std::vector<certificateEntry>> CertificateLoader::getAcmeCertificates() const {
  if (!d_.acmePaths) {
    d_.logger.debug("ACME manager not initialized, no ACME certificates to load");
    return std::vector<certificateEntry>{};
  }
  AcmePaths got = d_.acmePaths();
  // A domain still waiting for its first certificate keeps only itself out:
  // the others are loaded all the same.
  if (!got.status) {
    d_.logger.warn("some ACME domains have no certificate yet, loading the others", {{"error", got.status.error()}});
  }
  std::vector<certificateEntry> out;
  for (const auto& [domain, file] : got.paths) {
    std::string id = kAcmeIDPrefix;
    for (char c : domain) id += c == '.' ? '_' : c;
    out.push_back({id, file, "", domain});
  }
  d_.logger.debug("retrieved ACME certificates", {{"count", static_cast<int64_t>(out.size())}});
  return out;
}

// An entry whose path cannot be resolved is logged and left out; the rest are still returned.
std::vector<certificateEntry> CertificateLoader::getUserProvidedCertificates(const config::Config& cfg) const {
  std::vector<certificateEntry> out;
  int n = 0;
  for (const auto& l : cfg.Brumel.HTTPS) {
    for (const auto& c : l.Certificates) {
      // Passes over entries that name no file of their own, such as purely self-signed ones.
      if (c.Combined.empty() && c.Cert.empty() && c.PrivateKey.empty()) continue;
      const std::string& file = !c.Combined.empty() ? c.Combined : c.Cert;
      auto abs = absolute(file);
      if (!abs) {
        d_.logger.error("failed to resolve absolute path for certificate file",
                        {{"certificate_file", file}, {"error", abs.error()}});
        continue;
      }
      std::string key;
      if (!c.PrivateKey.empty()) {
        auto k = absolute(c.PrivateKey);
        if (!k) {
          d_.logger.error("failed to resolve absolute path for private key file",
                          {{"private_key_file", c.PrivateKey}, {"error", k.error()}});
          continue;
        }
        key = *k;
      }
      out.push_back({fmt::format("{}{}", kUserIDPrefix, n), *abs, key,
                     fmt::format("user certificate {} ({})", n, c.Combined)});
      // Reached for kept entries only, and n runs on across listeners, so the ids have no gaps:
      // with the second of three entries left out, the others get 0 and 1.
      ++n;
    }
  }
  d_.logger.debug("retrieved user-provided certificates", {{"count", static_cast<int64_t>(out.size())}});
  return out;
}

std::vector<certificateEntry> CertificateLoader::getSelfSignedCertificates(const config::Config& cfg) const {
  std::vector<certificateEntry> out;
  int n = 0;
  for (const auto& l : cfg.Brumel.HTTPS) {
    for (const auto& c : l.Certificates) {
      if (c.SelfSigned.empty()) continue;
      std::string file = GetSelfSignedTlsFilePathFromDomain(d_.workDir, c.SelfSigned);
      std::string id = fmt::format("{}{}", kSelfSignedIDPrefix, n);
      // Unlike the user certificates, the number advances before the file is checked, so a missing
      // file leaves a gap and the ids after it do not move: with the second of three missing, the
      // ids end in 0 and 2.
      int index = n++;
      // An entry whose file was never generated (with ACME domains the start
      // generates none) would fail its load and roll back the whole
      // transaction, renewed ACME certificates included: it is left out.
      struct stat st;
      if (::stat(file.c_str(), &st) != 0) {
        // Shared by all loaders for the life of the process, hence the mutex. Each missing path is
        // warned about once, however often the lists are rebuilt; the entry is skipped every time.
        static std::mutex mu;
        static std::set<std::string> warned;
        std::lock_guard lock(mu);
        if (warned.insert(file).second) {
          d_.logger.warn("self-signed certificate file does not exist, leaving it out",
                         {{"id", id}, {"file", file}, {"domain", c.SelfSigned}});
        }
        continue;
      }
      auto abs = absolute(file);
      if (!abs) {
        d_.logger.error("failed to resolve absolute path for self-signed PEM file",
                        {{"combined_file", file}, {"error", abs.error()}});
        continue;
      }
      out.push_back({id, *abs, "", fmt::format("self-signed certificate {} ({})", index, file)});
    }
  }
  d_.logger.debug("retrieved self-signed certificates", {{"count", static_cast<int64_t>(out.size())}});
  return out;
}

// Tolerates single failures: an entry that is refused is logged and the rest are committed. With
// three entries and one refused, two are committed and the result is ok. It sends no discards, so
// the caller first checks that the engine holds none of this source's ids.
Status CertificateLoader::plainLoad(const std::vector<certificateEntry>& list, const std::string& source) const {
  d_.logger.debug("loading certificates into Brumel",
                  {{"source", source}, {"certificate_count", static_cast<int64_t>(list.size())}});
  int64_t loaded = 0;
  for (const auto& e : list) {
    if (e.Path.empty()) {
      d_.logger.warn("empty certificate path, skipping", {{"name", e.Name}});
      continue;
    }
    d_.logger.debug("loading certificate into Brumel", {{"name", e.Name}, {"combined_file", e.Path}, {"cert_id", e.ID}});
    // Without a separate key path the key argument is an empty string and the entry's file has to
    // hold the key as well.
    auto r = d_.adm->TLSCertLoad(e.ID, adminArgument(e.Path), e.PrivateKeyPath.empty() ? "" : adminArgument(e.PrivateKeyPath));
    if (!r) {
      d_.logger.error("failed to execute TLS cert load command", {{"name", e.Name}, {"error", r.error()}});
    } else if (r->statusCode != 200) {
      d_.logger.error("TLS cert load command failed",
                      {{"name", e.Name}, {"status", r->statusCode}, {"payload", r->payload}});
    } else {
      d_.logger.debug("successfully loaded certificate into Brumel", {{"name", e.Name}, {"cert_id", e.ID}});
      ++loaded;
    }
  }
  // With nothing loaded there is nothing to commit, and the caller gets an error instead of an
  // empty success.
  if (loaded == 0) return fail(errorf("failed to load any {} certificates into Brumel", source));
  d_.logger.debug("committing certificates in Brumel", {{"source", source}, {"loaded_count", loaded}});
  auto r = d_.adm->TLSCertCommit();
  if (!r) return fail(wrap(r.error(), "failed to execute TLS cert commit command"));
  if (r->statusCode != 200) {
    return fail(errorf("TLS cert commit command failed with status {}: {}", r->statusCode, r->payload));
  }
  d_.logger.debug("successfully committed all TLS certificates in Brumel",
                  {{"source", source}, {"committed_count", loaded}});
  return ok();
}

Status CertificateLoader::loadCertificatesIntoBrumel(const std::vector<certificateEntry>& list,
                                                     const std::string& source, const std::string& idPrefix) const {
  // Having nothing to load is a success and needs no admin channel, so this comes before the null
  // check.
  if (list.empty()) {
    d_.logger.debug("no certificates to load", {{"source", source}});
    return ok();
  }
  if (d_.adm == nullptr) return fail("no admin channel");
  auto current = d_.adm->TLSCertListStructured();
  if (!current) return fail(wrap(current.error(), "failed to get current TLS certificate state"));
  // One id with the prefix is enough to switch to reconciling, even if the engine holds only part
  // of the list.
  bool held = std::any_of(current->Entries.begin(), current->Entries.end(),
                          [&](const brumeladm::TLSCertEntry& e) { return hasPrefix(e.CertificateID, idPrefix); });
  if (held) {
    // The engine kept this source's certificates across a reconnect: each
    // would be refused as already loaded, and a change made while the
    // channel was down would never reach it.
    d_.logger.info("engine still holds certificates of this source, replacing them", {{"source", source}});
    // The prefix confines the change to this source; without it the certificates of the other two
    // would be discarded as not desired.
    return SetTLSCerts(list, idPrefix);
  }
  return plainLoad(list, source);
}

Status CertificateLoader::loadAcmeCertificatesIntoBrumel() const {
  HB_ASSIGN_OR_RETURN(auto list, getAcmeCertificates());
  return loadCertificatesIntoBrumel(list, "ACME", kAcmeIDPrefix);
}

Status CertificateLoader::loadUserProvidedCertificatesIntoBrumel(const config::Config& cfg) const {
  return loadCertificatesIntoBrumel(getUserProvidedCertificates(cfg), "user-provided", kUserIDPrefix);
}

Status CertificateLoader::loadSelfSignedCertificatesIntoBrumel(const config::Config& cfg) const {
  return loadCertificatesIntoBrumel(getSelfSignedCertificates(cfg), "self-signed", kSelfSignedIDPrefix);
}

// Collects the three lists before sending any command. The sources' id prefixes differ, so their
// entries cannot overwrite each other when SetTLSCerts keys them by id.
Status CertificateLoader::loadAllCertificatesIntoBrumel(const config::Config& cfg) const {
  d_.logger.debug("loading all certificates into Brumel");
  auto acme = getAcmeCertificates();
  if (!acme) return fail(wrap(acme.error(), "failed to get ACME certificates"));
  auto user = getUserProvidedCertificates(cfg);
  auto self = getSelfSignedCertificates(cfg);
  std::vector<certificateEntry> all = *acme;
  all.insert(all.end(), user.begin(), user.end());
  all.insert(all.end(), self.begin(), self.end());
  d_.logger.debug("loading all certificates into Brumel", {{"acme_count", static_cast<int64_t>(acme->size())},
                                                           {"user_provided_count", static_cast<int64_t>(user.size())},
                                                           {"self_signed", static_cast<int64_t>(self.size())},
                                                           {"total_count", static_cast<int64_t>(all.size())}});
  // No prefix is passed, so an id the engine holds that is in none of the three lists is
  // discarded, whatever its form.
  return SetTLSCerts(all);
}

// Compares ids, not file contents, and sends the difference as discards and loads that are
// committed together. An id both held and desired is always loaded again, which is how a file
// renewed under the same path reaches the engine.
Status CertificateLoader::SetTLSCerts(const std::vector<certificateEntry>& desired, const std::string& idPrefix) const {
  d_.logger.debug("setting TLS certificates", {{"desired_count", static_cast<int64_t>(desired.size())}});
  if (d_.adm == nullptr) return fail("failed to get current TLS certificate state: no admin channel");
  auto listed = d_.adm->TLSCertListStructured();
  if (!listed) return fail(wrap(listed.error(), "failed to get current TLS certificate state"));

  std::set<std::string> current;
  for (const auto& e : listed->Entries) {
    if (hasPrefix(e.CertificateID, idPrefix)) current.insert(e.CertificateID);
  }
  // Keyed by id, so the later of two entries with the same id wins, and the commands go out in
  // sorted order. An entry skipped for its empty path counts as not desired: if the engine holds
  // its id, it is discarded.
  std::map<std::string, certificateEntry> want;
  for (const auto& e : desired) {
    if (e.Path.empty()) {
      d_.logger.warn("empty certificate path, skipping", {{"name", e.Name}, {"id", e.ID}});
      continue;
    }
    want[e.ID] = e;
  }
  std::vector<std::string> toAdd, toUpdate, toRemove;
  // With a and b held and b and c desired, c is added, b updated and a removed.
  for (const auto& [id, e] : want) (current.count(id) ? toUpdate : toAdd).push_back(id);
  for (const auto& id : current) {
    if (!want.contains(id)) toRemove.push_back(id);
  }
  d_.logger.debug("TLS certificate changes calculated",
                  {{"to_add", toAdd}, {"to_update", toUpdate}, {"to_remove", toRemove},
                   {"current_total", static_cast<int64_t>(current.size())},
                   {"desired_total", static_cast<int64_t>(want.size())}});
  // Reached only when nothing is held in scope and nothing is desired, because an unchanged id
  // still counts as an update.
  if (toAdd.empty() && toUpdate.empty() && toRemove.empty()) {
    d_.logger.debug("no TLS certificate changes needed");
    return ok();
  }

  int64_t okOps = 0;
  std::vector<std::string> failures;
  auto keyArg = [](const certificateEntry& e) {
    return e.PrivateKeyPath.empty() ? std::string() : adminArgument(e.PrivateKeyPath);
  };
  // One step: true on 200; otherwise the failure is recorded and logged.
  auto step = [&](const Result<brumeladm::BrumelResponse>& r, const std::string& text, const std::string& id,
                  const char* execMsg, const char* statusMsg) {
    if (!r) {
      failures.push_back(fmt::format("{}: exec error: {}", text, r.error().message()));
      d_.logger.error(execMsg, {{"cert_id", id}, {"error", r.error()}});
      return false;
    }
    if (r->statusCode != 200) {
      failures.push_back(fmt::format("{}: status {}: {}", text, r->statusCode, r->payload));
      d_.logger.error(statusMsg, {{"cert_id", id}, {"status", r->statusCode}, {"payload", r->payload}});
      return false;
    }
    return true;
  };

  // A failure does not stop the loops: the remaining commands are still sent, so that the final
  // error lists every failure, though a single one is enough to roll back.
  for (const auto& id : toRemove) {
    d_.logger.debug("discarding TLS certificate", {{"cert_id", id}});
    if (step(d_.adm->TLSCertDiscard(id), "discard " + id, id, "failed to execute TLS cert discard command",
             "TLS cert discard command failed")) {
      ++okOps;
      d_.logger.debug("successfully discarded certificate", {{"cert_id", id}});
    }
  }
  for (const auto& id : toUpdate) {
    // The id was taken from want, so the lookup finds an entry and does not insert one.
    const auto& e = want[id];
    d_.logger.debug("updating TLS certificate", {{"cert_id", id}, {"name", e.Name}});
    // The engine refuses a load under an id it already holds, so the old certificate is discarded
    // first. If that fails the load is skipped, and the id adds one failure, not two.
    if (!step(d_.adm->TLSCertDiscard(id), fmt::format("update {} (discard)", id), id,
              "failed to discard certificate for update", "TLS cert discard command failed during update")) {
      continue;
    }
    if (step(d_.adm->TLSCertLoad(id, adminArgument(e.Path), keyArg(e)), fmt::format("update {} (load)", id), id,
             "failed to load updated certificate", "TLS cert load command failed during update")) {
      // Discard and load together count as one operation.
      ++okOps;
      d_.logger.debug("successfully updated certificate", {{"cert_id", id}, {"name", e.Name}});
    }
  }
  for (const auto& id : toAdd) {
    const auto& e = want[id];
    d_.logger.debug("loading new TLS certificate",
                    {{"cert_id", id}, {"name", e.Name}, {"path", e.Path}, {"privateKeyPaty", e.PrivateKeyPath}});
    if (step(d_.adm->TLSCertLoad(id, adminArgument(e.Path), keyArg(e)), "load " + id, id,
             "failed to load new certificate", "TLS cert load command failed for new certificate")) {
      ++okOps;
      d_.logger.debug("successfully loaded new certificate", {{"cert_id", id}, {"name", e.Name}});
    }
  }

  // The commit is sent only when every step succeeded; until then a rollback can still undo the
  // whole batch.
  if (failures.empty()) {
    d_.logger.debug("committing TLS certificate transaction", {{"operations", okOps}});
    auto r = d_.adm->TLSCertCommit();
    // A failed commit is followed by a rollback whose own result is ignored, so the caller sees
    // the commit's error, which is the cause.
    if (!r) {
      d_.logger.error("failed to commit TLS certificate transaction, attempting rollback", {{"error", r.error()}});
      (void)d_.adm->TLSCertRollback();
      return fail(wrap(r.error(), "failed to commit TLS certificate transaction"));
    }
    if (r->statusCode != 200) {
      d_.logger.error("TLS cert commit failed, attempting rollback", {{"status", r->statusCode}, {"payload", r->payload}});
      (void)d_.adm->TLSCertRollback();
      return fail(errorf("TLS cert commit failed with status {}: {}", r->statusCode, r->payload));
    }
    d_.logger.info("committed TLS certificate changes",
                   {{"added", static_cast<int64_t>(toAdd.size())}, {"updated", static_cast<int64_t>(toUpdate.size())},
                    {"removed", static_cast<int64_t>(toRemove.size())}, {"total_operations", okOps}});
    // Runs after a successful commit only: not when there was nothing to change, not after a
    // rollback, and not after plainLoad.
    if (d_.onReconciled) d_.onReconciled();
    return ok();
  }

  int64_t failed = static_cast<int64_t>(failures.size());
  d_.logger.error("some TLS certificate operations failed, rolling back transaction",
                  {{"successful", okOps}, {"failed", failed}, {"failures", failures}});
  // Even a rollback that works ends in an error, since the desired state was not reached. If the
  // rollback itself fails, the error carries both the failed steps and the rollback's failure.
  auto r = d_.adm->TLSCertRollback();
  if (!r) {
    return fail(errorf("TLS operations failed ({} failures: {}) and rollback failed: {}", failed,
                       format_list(failures), r.error().message()));
  }
  if (r->statusCode != 200) {
    return fail(errorf("TLS operations failed ({} failures: {}) and rollback failed with status {}: {}", failed,
                       format_list(failures), r->statusCode, r->payload));
  }
  d_.logger.warn("rolled back a failed TLS certificate transaction");
  // okOps counts steps that worked before the rollback undid them: with three loads and one
  // refused, the text says 2 successful and 1 failed, yet none of them is in effect.
  return fail(errorf("TLS certificate operations failed: {} successful, {} failed ({})", okOps, failed,
                     format_list(failures)));
}

}  // namespace harbell::service
