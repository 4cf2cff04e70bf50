// cPkcs12: the user's PKCS#12 file (private key, certificate, other
// certificates) and the signer filter that decides whether its certificate may
// sign.
//
// Signer filter (PFX.signerFilter): items between consecutive "//" marks; an
// item is a ","-separated list of conditions "S_C=", "S_O=", "S_OU=", "S_CN="
// on the subject and "I_C=", "I_O=", "I_OU=", "I_CN=" on the issuer. C must be
// equal, CN must contain the value, every O / OU value must be among the
// name's O / OU values. The certificate passes when one item passes.
#pragma once

#include <set>
#include <string>

#include "pkiOssl.h"

class cPkcs12 {
 public:
  cPkcs12();
  virtual ~cPkcs12();
  cPkcs12(const cPkcs12&) = delete;
  cPkcs12& operator=(const cPkcs12&) = delete;

  // Loads filePath + "/" + fileName with the password: 0, ERR_PARAM
  // (argument null or empty), ERR_CERT_FILE_READ (file missing or not
  // PKCS#12), ERR_PFX_PASSWORD (wrong password or damaged file),
  // ERR_MEMORY_ALLOC (memory ran out, OpenSSL's included).
  int loadPfxFile(const char* filePath, const char* fileName, const char* pfxPasswd);

  // 0 when the certificate passes the filter (or the filter is null or
  // empty), ERR_CERT_NOT_FOUND when it does not or nothing is loaded.
  int checkSignerFilter(const char* filter);
  bool checkFilterByCertSubject(const std::string& item, const std::string& subject);
  bool checkFilterByCertIssuer(const std::string& item, const std::string& issuer);

  // Filter values: the text after `tag` up to the next "," (or the end).
  static std::string parseFilterName(const std::string& item, const char* tag);
  static void parseFilterNames(const std::string& item, const char* tag,
                               std::set<std::string>& values);
  // Name parts of a one-line name: the text after `tag` up to the next "/".
  static std::string parseCertDistingName(const std::string& name, const char* tag);
  static void parseCertDistingNames(const std::string& name, const char* tag,
                                    std::set<std::string>& values);

  // 0 within the validity period, ERR_CERT_EXPIRED expired, ERR_CERT_NOT_YET_VALID
  // not yet valid, ERR_CERT_NOT_FOUND nothing loaded.
  int checkCertValid();
  // 0 with digital signature or non-repudiation, ERR_CERT_KEY_USAGE without,
  // ERR_CERT_NOT_FOUND nothing loaded.
  int checkKeyUsageForSign();

  EVP_PKEY* getPrivateKey() const { return privateKey.get(); }
  // After a failed signature: the key is to be replaced with a fresh copy of
  // it, without what OpenSSL keeps from one signature to the next (an RSA
  // key's blinding values), which the failure may have left wrong.
  void renewPrivateKey();
  // The key to sign with, renewed first when a renewal is due; null when the
  // copy cannot be made (the renewal stays due).
  EVP_PKEY* signingKey();
  X509* getCert() const { return cert.get(); }
  // The file's other certificates, null when it has none.
  STACK_OF(X509) * getCaList() const { return caList.get(); }

  // The steps of loadPfxFile from the opened file on.
  int parseFile(BIO* bio, const char* pfxPasswd);
  int parseContents(const char* pfxPasswd);

 private:
  bool checkFilterByCert(const std::string& item, const std::string& name, bool subject);
  void release();

  pki::UniquePtr<PKCS12> p12;
  pki::UniquePtr<EVP_PKEY> privateKey;
  bool renewKey = false;
  pki::UniquePtr<X509> cert;
  pki::X509StackPtr caList;
};
