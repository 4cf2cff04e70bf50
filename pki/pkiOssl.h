// Owning handles for OpenSSL objects, so that no path frees by hand:
//     pki::UniquePtr<X509> cert(PEM_read_bio_X509(...));
// UniquePtr<T> is std::unique_ptr with pki::Deleter<T>, the one way of
// freeing a T. Each deleter is declared in the list below and defined in
// pkiOssl.cpp, the only file that needs the headers of the free functions:
// this header reads no more than OpenSSL's declarations of the types, and
// every file sees the same deleter of a type. A type missing from the list
// does not compile.
// pkiOssl.cpp also initialises OpenSSL ahead of the library's process-wide
// objects (pkiInitOrder.h), and makes its algorithms ready at their first use
// (opensslReady).
#pragma once

#include <memory>

#include <openssl/types.h>

// Declared by their own headers (pkcs7.h, pkcs12.h, x509.h, x509v3.h), which
// users of a handle need not include.
typedef struct pkcs7_st PKCS7;
typedef struct PKCS12_st PKCS12;
STACK_OF(X509);
STACK_OF(DIST_POINT);
typedef STACK_OF(DIST_POINT) CRL_DIST_POINTS;

namespace pki {

template <typename T>
struct Deleter;

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

#define PKI_OSSL_DELETER(T)               \
  template <>                             \
  struct Deleter<T> {                     \
    void operator()(T* p) const noexcept; \
  }

// ASN1_TIME, ASN1_OCTET_STRING, ASN1_BIT_STRING, ASN1_ENUMERATED are this type.
PKI_OSSL_DELETER(ASN1_STRING);
PKI_OSSL_DELETER(BIGNUM);
PKI_OSSL_DELETER(BIO);  // the whole chain
PKI_OSSL_DELETER(CRL_DIST_POINTS);
PKI_OSSL_DELETER(EVP_CIPHER_CTX);
PKI_OSSL_DELETER(EVP_PKEY);
PKI_OSSL_DELETER(PKCS12);
PKI_OSSL_DELETER(PKCS7);
PKI_OSSL_DELETER(X509);
PKI_OSSL_DELETER(X509_CRL);
PKI_OSSL_DELETER(X509_STORE);
PKI_OSSL_DELETER(X509_STORE_CTX);
PKI_OSSL_DELETER(STACK_OF(X509));  // the stack and its certificates

#undef PKI_OSSL_DELETER

// Memory that OpenSSL allocated (OPENSSL_free): a text (BN_bn2hex, ...) or the
// bytes of an encoding (i2d_...).
struct OsslFree {
  void operator()(void* p) const noexcept;
};
using OsslStringPtr = std::unique_ptr<char, OsslFree>;
using OsslBytesPtr = std::unique_ptr<unsigned char, OsslFree>;
// A stack of certificates, each owned with the stack.
using X509StackPtr = UniquePtr<STACK_OF(X509)>;
// A stack whose certificates belong to someone else (PKCS7_get0_signers'):
// only the stack is freed.
struct X509StackViewFree {
  void operator()(STACK_OF(X509) * sk) const noexcept;
};
using X509StackViewPtr = std::unique_ptr<STACK_OF(X509), X509StackViewFree>;

// A reference of our own to `cert`, owned by the handle; null for null.
UniquePtr<X509> upRef(X509* cert);

// OpenSSL builds its tables of a provider's algorithms at their first use and
// never again, even when memory ran out while it built them: the algorithm
// that could not be made stays missing for the rest of the process, and so
// does much else that its first use makes. That first use is made when the
// library loads (pkiOssl.cpp), and every activation, signature and
// verification starts here: true once the default provider is loaded and
// each algorithm the library uses was found (the digests, the RSA key and
// signature, the random generator, the PKCS#12 MAC, key derivations and
// ciphers, AES of the password, the key decoders); false when one was not
// (the caller reports ERR_MEMORY_ALLOC), and the next call tries again.
bool opensslReady();
// Empties the thread's OpenSSL error queue: its latest error (0 when it was
// empty), and whether any was a failure for want of memory.
struct QueuedErrors {
  unsigned long latest = 0;
  bool outOfMemory = false;
};
QueuedErrors takeErrors();
// Empties the thread's OpenSSL error queue: true when it held a failure for
// want of memory.
bool memoryFailureQueued();
// The legacy provider (RC2-40 of old PKCS#12 files), loaded by the first call
// that asks for it and kept for the rest of the process; a call after a
// failed load tries again.
enum class Legacy { Loaded, Unavailable, OutOfMemory };
Legacy loadLegacyProvider();

}  // namespace pki
