// The free function of each type that pkiOssl.h lists, OpenSSL's first
// initialisation and the algorithms made ready at their first use.
#include "pkiOssl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

#include "pkiInitOrder.h"

namespace {

// Built before every other process-wide object of the library, so that
// OpenSSL's clean-up at exit runs after all of them ended: see pkiInitOrder.h.
// Every binary with those objects links this file (they free OpenSSL objects
// through the deleters below).
struct OpensslFirst {
  OpensslFirst() {
    // What OpenSSL sets up once per process at its first use, and never again
    // when that fails (its error queues, its configuration, its default
    // library context), is set up here, so that it never falls in a caller's
    // first activation.
    usable = OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                     OPENSSL_INIT_LOAD_CONFIG,
                                 nullptr) == 1 &&
             OSSL_LIB_CTX_get0_global_default() != nullptr;
    // So is much of what the first use of an algorithm makes in the library
    // context, the tables of algorithms among it: when memory runs out here,
    // opensslReady tries again at each call, and what OpenSSL keeps as failed
    // makes it fail for the life of the process.
    if (usable) (void)pki::opensslReady();
    // And the random generator's state in the context (RSA blinding draws from it).
    if (usable) (void)RAND_get0_primary(nullptr);
    ERR_clear_error();
  }
  // False when that failed: OpenSSL then fails (or crashes) in any use, and
  // the library reports ERR_MEMORY_ALLOC for the life of the process.
  bool usable = false;
};
OpensslFirst opensslFirst PKI_INIT_ORDER(PKI_INIT_OPENSSL);

// One algorithm: fetched and let go at once (OpenSSL's tables keep it).
template <class T>
bool fetched(T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*release)(T*),
             const char* name, const char* properties = nullptr) {
  T* found = fetch(nullptr, name, properties);
  if (!found) return false;
  release(found);
  return true;
}

std::mutex setupLock;
std::atomic<bool> algorithmsReady{false};
// Loaded for the rest of the process, each once it could be.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;

// Every algorithm the library uses: the digests of a signature, of the
// certificates' hashes and of the password's IV; the RSA key and signature
// and the random generator of RSA blinding; the PKCS#12 MAC, key derivations
// and ciphers (AES and 3DES; RC2 is the legacy provider's); the AES forms of
// the password protection; the decoders of a private and a public key.
bool everyAlgorithmFound() {
  // OpenSSL falls back on the default provider only while no provider was
  // loaded, and not again when that failed: loaded here, it is tried again.
  if (!defaultProvider) defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
  if (!defaultProvider) return false;
  static const char* const kDigests[] = {"SHA256", "SHA1"};
  static const char* const kCiphers[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-128-ECB",
                                         "AES-192-ECB", "AES-256-ECB", "AES-128-CFB", "AES-192-CFB",
                                         "AES-256-CFB", "AES-256-CTR", "DES-EDE3-CBC"};
  static const char* const kKdfs[] = {"PKCS12KDF", "PBKDF2"};
  static const char* const kRandoms[] = {"CTR-DRBG", "SEED-SRC"};
  static const char* const kKeyForms[] = {"input=der,structure=PrivateKeyInfo",
                                          "input=der,structure=SubjectPublicKeyInfo",
                                          "input=der,structure=type-specific"};
  for (const char* name : kDigests)
    if (!fetched(EVP_MD_fetch, EVP_MD_free, name)) return false;
  for (const char* name : kCiphers)
    if (!fetched(EVP_CIPHER_fetch, EVP_CIPHER_free, name)) return false;
  for (const char* name : kKdfs)
    if (!fetched(EVP_KDF_fetch, EVP_KDF_free, name)) return false;
  for (const char* name : kRandoms)
    if (!fetched(EVP_RAND_fetch, EVP_RAND_free, name)) return false;
  for (const char* form : kKeyForms)
    if (!fetched(OSSL_DECODER_fetch, OSSL_DECODER_free, "RSA", form)) return false;
  return fetched(EVP_KEYMGMT_fetch, EVP_KEYMGMT_free, "RSA") &&
         fetched(EVP_SIGNATURE_fetch, EVP_SIGNATURE_free, "RSA") &&
         fetched(EVP_MAC_fetch, EVP_MAC_free, "HMAC");
}

}  // namespace

namespace pki {

#define PKI_OSSL_FREE(T, free) \
  void Deleter<T>::operator()(T* p) const noexcept { free(p); }

// Frees each string type (ASN1_TIME, ASN1_OCTET_STRING, ...), as their own free functions do.
PKI_OSSL_FREE(ASN1_STRING, ASN1_STRING_free)
PKI_OSSL_FREE(BIGNUM, BN_free)
PKI_OSSL_FREE(BIO, BIO_free_all)
PKI_OSSL_FREE(CRL_DIST_POINTS, CRL_DIST_POINTS_free)
PKI_OSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
PKI_OSSL_FREE(EVP_PKEY, EVP_PKEY_free)
PKI_OSSL_FREE(PKCS12, PKCS12_free)
PKI_OSSL_FREE(PKCS7, PKCS7_free)
PKI_OSSL_FREE(X509, X509_free)
PKI_OSSL_FREE(X509_CRL, X509_CRL_free)
PKI_OSSL_FREE(X509_STORE, X509_STORE_free)
PKI_OSSL_FREE(X509_STORE_CTX, X509_STORE_CTX_free)

#undef PKI_OSSL_FREE

void Deleter<STACK_OF(X509)>::operator()(STACK_OF(X509) * sk) const noexcept {
  sk_X509_pop_free(sk, X509_free);
}

void X509StackViewFree::operator()(STACK_OF(X509) * sk) const noexcept { sk_X509_free(sk); }

void OsslFree::operator()(void* p) const noexcept { OPENSSL_free(p); }

UniquePtr<X509> upRef(X509* cert) {
  if (!cert || X509_up_ref(cert) != 1) return nullptr;
  return UniquePtr<X509>(cert);
}

bool opensslReady() {
  if (algorithmsReady.load(std::memory_order_acquire)) return true;
  if (!opensslFirst.usable) return false;
  std::lock_guard<std::mutex> g(setupLock);
  if (algorithmsReady.load(std::memory_order_relaxed)) return true;
  // Once found, an algorithm stays in OpenSSL's tables.
  if (!everyAlgorithmFound()) return false;
  algorithmsReady.store(true, std::memory_order_release);
  return true;
}

QueuedErrors takeErrors() {
  QueuedErrors taken;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (!ERR_SYSTEM_ERROR(e) && ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) taken.outOfMemory = true;
    taken.latest = e;
  }
  return taken;
}

bool memoryFailureQueued() { return takeErrors().outOfMemory; }

Legacy loadLegacyProvider() {
  std::lock_guard<std::mutex> g(setupLock);
  // A module that is not there fails where the shared library is loaded
  // (DSO_R_LOAD_FAILED, which OpenSSL 3.0 does not publish), and so does a
  // load whose file name could not be made for want of memory, unreported:
  // the load is tried twice before the module counts as missing. Anything
  // else that fails in it is memory, mostly unreported.
  constexpr int kDsoLoadFailed = 103;
  for (int attempt = 0; !legacyProvider && attempt < 2; ++attempt) {
    // Retaining the fallback: the default provider stays implied next to it.
    legacyProvider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    if (legacyProvider) break;
    bool missing = false, memory = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
      if (ERR_SYSTEM_ERROR(e)) continue;
      if (ERR_GET_LIB(e) == ERR_LIB_DSO && ERR_GET_REASON(e) == kDsoLoadFailed) missing = true;
      if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) memory = true;
    }
    if (!missing || memory) return Legacy::OutOfMemory;
    if (attempt == 1) return Legacy::Unavailable;
  }
  // Its table of ciphers, built at this first use, may lack RC2 when memory
  // ran out while it was built (for good: see opensslReady).
  if (!fetched(EVP_CIPHER_fetch, EVP_CIPHER_free, "RC2-40-CBC")) return Legacy::OutOfMemory;
  return Legacy::Loaded;
}

}  // namespace pki
