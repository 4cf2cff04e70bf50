// Owning pointers for OpenSSL objects: every OpenSSL object the library creates
// is held by one of these, so no path frees by hand.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

template <auto FreeFn>
struct cOsslFree {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) FreeFn(p);
  }
};

inline void pkiX509StackFree(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void pkiX509CrlStackFree(STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); }
inline void pkiOpensslFree(void* p) { OPENSSL_free(p); }

using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, cOsslFree<EVP_CIPHER_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, cOsslFree<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, cOsslFree<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, cOsslFree<BIO_free>>;         // one BIO
using BioChainPtr = std::unique_ptr<BIO, cOsslFree<BIO_free_all>>;  // a BIO and all it pushes
using BignumPtr = std::unique_ptr<BIGNUM, cOsslFree<BN_free>>;
using X509Ptr = std::unique_ptr<X509, cOsslFree<X509_free>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, cOsslFree<X509_CRL_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, cOsslFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, cOsslFree<X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), cOsslFree<pkiX509StackFree>>;
using X509CrlStackPtr = std::unique_ptr<STACK_OF(X509_CRL), cOsslFree<pkiX509CrlStackFree>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, cOsslFree<PKCS7_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, cOsslFree<PKCS12_free>>;
using OsslCharPtr = std::unique_ptr<char, cOsslFree<pkiOpensslFree>>;
using OsslBytesPtr = std::unique_ptr<unsigned char, cOsslFree<pkiOpensslFree>>;
