// The free function of each type that pkiOssl.h lists, and OpenSSL's first
// initialisation.
#include "pkiOssl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "pkiInitOrder.h"

namespace {

// Built before every other process-wide object of the library, so that
// OpenSSL's clean-up at exit runs after all of them ended: see pkiInitOrder.h.
// Every binary with those objects links this file (they free OpenSSL objects
// through the deleters below).
struct OpensslFirst {
  OpensslFirst() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  }
};
OpensslFirst opensslFirst PKI_INIT_ORDER(PKI_INIT_OPENSSL);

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

}  // namespace pki
