// Certificates and keys made on the spot for the tests of this folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

namespace harbell::acme::testing {

// Takes over b: the text is copied out before BIO_free, because p points into the BIO's own
// buffer. The caller must not use or free b afterwards.
inline std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written unencrypted. k stays the caller's to free.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

inline std::string MakeKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  std::string s = KeyPEM(k);
  EVP_PKEY_free(k);
  return s;
}

// A self-signed key and certificate for name, valid from now+from to now+to.
inline std::string MakeCertificate(const std::string& name, std::chrono::seconds from, std::chrono::seconds to) {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, which extensions such as the alternative
  // name need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  // Both offsets count from now and may be negative: -7200 and -3600 give a certificate that
  // expired an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to.count()));
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, n);
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_set_pubkey(x, k);
  // Signing comes after the other fields are set, since the signature covers them.
  X509_sign(x, k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  std::string s = KeyPEM(k) + bioText(b);
  X509_free(x);
  EVP_PKEY_free(k);
  return s;
}

}  // namespace harbell::acme::testing
