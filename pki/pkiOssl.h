// Owning handles for OpenSSL objects: one deleter per type, so that no path
// frees by hand.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace pki {

template <typename T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

template <typename T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

inline void freeX509Stack(STACK_OF(X509) * sk) { sk_X509_pop_free(sk, X509_free); }
inline void freeX509StackShallow(STACK_OF(X509) * sk) { sk_X509_free(sk); }
inline void freeOpensslString(char* s) { OPENSSL_free(s); }
inline void freeOpensslBytes(unsigned char* s) { OPENSSL_free(s); }
inline void freeBio(BIO* b) { BIO_free_all(b); }

using X509Ptr = OsslPtr<X509, X509_free>;
using X509CrlPtr = OsslPtr<X509_CRL, X509_CRL_free>;
using X509StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using Pkcs7Ptr = OsslPtr<PKCS7, PKCS7_free>;
using BioPtr = OsslPtr<BIO, freeBio>;
using BignumPtr = OsslPtr<BIGNUM, BN_free>;
using Asn1TimePtr = OsslPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1OctetStringPtr = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1EnumeratedPtr = OsslPtr<ASN1_ENUMERATED, ASN1_ENUMERATED_free>;
using OsslStringPtr = OsslPtr<char, freeOpensslString>;
using OsslBytesPtr = OsslPtr<unsigned char, freeOpensslBytes>;
using Asn1BitStringPtr = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using CrlDistPointsPtr = OsslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpCipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Pkcs12Ptr = OsslPtr<PKCS12, PKCS12_free>;
// A stack that owns its certificates.
using X509StackPtr = OsslPtr<STACK_OF(X509), freeX509Stack>;
// A stack whose certificates belong to someone else.
using X509StackViewPtr = OsslPtr<STACK_OF(X509), freeX509StackShallow>;

// A reference of our own to `cert`, owned by the handle; null for null.
inline X509Ptr UpRef(X509* cert) {
  if (!cert || X509_up_ref(cert) != 1) return nullptr;
  return X509Ptr(cert);
}

}  // namespace pki
