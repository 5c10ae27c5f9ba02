// Tests and benchmarks only: P-256 keys that sign the way a registry signs
// its versions, in the encodings the key listings and documents use.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace harbell::sentrel::npm::testing {

// Standard base64 with padding.
inline std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// The DER SubjectPublicKeyInfo of a key.
inline std::string SpkiDER(EVP_PKEY* pk) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pk, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The base64 of an ASN.1 DER ECDSA signature over the SHA-256 of payload.
inline std::string SignBase64(EVP_PKEY* pk, std::string_view payload) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  if (md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
      EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1) {
    sig.assign(n, '\0');
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1) {
      sig.resize(n);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(md);
  return Base64(sig);
}

// A fresh key pair on a named curve ("P-256" unless said otherwise).
inline std::shared_ptr<EVP_PKEY> NewECKey(const char* curve = "P-256") {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen(curve), EVP_PKEY_free);
}

}  // namespace harbell::sentrel::npm::testing
