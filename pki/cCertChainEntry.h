// One CA chain: the certificates of one bundle, checked against each other
// once, with the chain's CRL files.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "pkiOssl.h"

class cCrlList;
class cProperty;
class cX509;

class cCertChainEntry {
 public:
  cCertChainEntry(const std::string& chainName, const std::string& ski, PKCS7* bundle,
                  cProperty* property);
  virtual ~cCertChainEntry();
  cCertChainEntry(const cCertChainEntry&) = delete;
  cCertChainEntry& operator=(const cCertChainEntry&) = delete;

  // The chain's validity rule: true when the bundle holds a root and every
  // root and CA certificate of it verifies against the bundle's own
  // certificates (end-entity certificates are listed, not verified). Rebuilds
  // certStore and verifiedSubjects, and adds the verified certificates to
  // caBySki by SKI.
  bool selfVerify();
  bool findSKI(const std::string& ski) const;
  cX509* getCertFromSki(const std::string& ski) const;
  bool findIssuerName(X509_NAME* name) const;
  int verifyCertAndCrl(cX509* cert, bool checkCrl);
  // Spelt so on purpose, not "internal": callers link against this name; keep it.
  int internelVerifyCert(X509* cert);
  bool loadCrlList(cProperty* property);
  void updateCrlByTimer();

  bool getIsValid() const { return isValid; }
  const std::string& getChainName() const { return chainName; }
  const std::string& getSki() const { return ski; }
  size_t caCount() const { return caBySki.size(); }
  cCrlList* getCrlList() const { return crlList.get(); }

 private:
  // Chain verification of `cert` against certStore at the library's time;
  // 0 when it passes, -1 when no context could be set up, else OpenSSL's
  // verification error.
  int storeVerify(X509* cert, std::string* errorText);
  // selfVerify()'s steps: a fresh store of every certificate of the bundle
  // (false, after its ERROR line, when none can be made); the check of each
  // certificate, true when the rule holds; the check of one root or CA
  // certificate, true when it verified and was kept.
  bool resetStore(STACK_OF(X509) * certs);
  bool verifyBundle(STACK_OF(X509) * certs);
  bool verifyCaCert(const cX509& cert);

  bool isValid = false;
  std::string chainName;
  std::string ski;
  pki::UniquePtr<PKCS7> bundle;
  pki::UniquePtr<X509_STORE> certStore;
  std::set<std::string> verifiedSubjects;
  std::map<std::string, std::unique_ptr<cX509>> caBySki;
  std::unique_ptr<cCrlList> crlList;
};
