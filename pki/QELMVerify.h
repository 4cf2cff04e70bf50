// Verifier of PKCS#7 SignedData signatures, with optional chain and CRL
// checks of the signer certificates.
#pragma once

#include <memory>
#include <string>

#include "pkiOssl.h"

class cCertChainList;
class cProperty;
class cX509;

class QELMVerify {
 public:
  // `property` and `chains` are the settings and the chain store the
  // verifier works with; the process-wide verifier uses globalProperty
  // and globalCertChain.
  explicit QELMVerify(cProperty* property = nullptr, cCertChainList* chains = nullptr);
  virtual ~QELMVerify();
  QELMVerify(const QELMVerify&) = delete;
  QELMVerify& operator=(const QELMVerify&) = delete;

  int LoadProperty(const char* propertyFile);
  const char* GetPkiVersion();
  const char* GetErrorMsg();
  int VerifyPkcs7(const char* pkcs7B64);
  int VerifyPkcs7Bin(const unsigned char* data, int datalen);
  int VerifyPkcs7File(const char* pkcs7Filename);
  const char* GetVerifyContent();
  int GetVerifyContentData(unsigned char* buffer, int& length);
  const char* GetVerifyCertB64();
  const char* GetVerifyCertSubjectCN();
  const char* GetVerifyCertSubject();
  const char* GetVerifyCertIssuer();
  const char* GetVerifyCertNotBefore();
  const char* GetVerifyCertNotAfter();
  const char* GetVerifyCertSerial();
  const char* GetVerifyCertFinger();

  bool GetInited() const { return loaded; }
  int GetErrorCode() const { return errorCode; }

 private:
  // Replaces textResult with a fresh buffer holding `text`.
  const char* keepText(const std::string& text);
  // The signer certificate's text; null without a signer, and when a text that
  // every certificate has (`neverEmpty`: Base64, serial, fingerprint) came out
  // empty, that is could not be made.
  template <typename Getter>
  const char* certText(Getter getter, bool neverEmpty = false);
  void clearResults();
  // Steps of VerifyPkcs7Bin after the results were cleared; its code.
  int verifyBin(const unsigned char* data, int datalen);
  // Chain and CRL check of every signer certificate of `p7`; its code.
  int checkSigners(PKCS7* p7);

  bool loaded = false;
  bool chainCheck = false;
  bool crlCheck = false;
  pki::UniquePtr<X509> signerCert;
  pki::UniquePtr<ASN1_OCTET_STRING> contentData;
  int errorCode = 0;
  std::unique_ptr<char[]> textResult;
  std::unique_ptr<char[]> contentText;
  cProperty* property;
  cCertChainList* chains;
};

namespace pki {

// Content octets of a PKCS#7 of type data; null for a null PKCS#7 and for any
// other type.
ASN1_OCTET_STRING* pkcs7DataContent(PKCS7* p7);

}  // namespace pki
