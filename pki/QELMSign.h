// QELMSign: one signing certificate with its private key, loaded from the
// PKCS#12 file that a properties file names, signing bytes, UTF-8 texts and
// files as PKCS#7 SignedData (DER, handed out as Base64).
//
// Every operation that can fail returns a library error code (0 success) and
// keeps it in the object (GetErrorMsg renders it).
//
// Texts handed out stay owned by the object:
//   - GetSignedPkcs7(): until the next signing call (SignPkcs7, SignPkcs7Bin,
//     SignPkcs7File) or the object's end;
//   - GetErrorMsg() and the GetSignerCert...() family share one buffer, valid
//     until the next call of any of them.
#pragma once

#include <memory>
#include <string>

#include "pkiOssl.h"
#include "pkiVersion.h"

class cPkcs12;
class cProperty;

class QELMSign {
 public:
  QELMSign();
  virtual ~QELMSign();
  QELMSign(const QELMSign&) = delete;
  QELMSign& operator=(const QELMSign&) = delete;

  static const char* GetPkiVersion() { return QELMPkiVersion; }

  // Reads the properties file (options, log settings, PKCS#12 file and its
  // password, decrypted from encedPfxPasswd when PSWD.authKey is set) and
  // loads the PKCS#12 file. Codes 0, ERR_CERT_FILE_READ, ERR_PROPERTY_READ,
  // ERR_PARAM, ERR_PFX_PASSWORD.
  int LoadProperty(const char* propertyFile, const char* encedPfxPasswd);

  // Signs the UTF-8 text converted to "BIG5" or "UTF-16LE" (name compared
  // ignoring case). Codes as SignPkcs7Bin, and ERR_CERT_NOT_FOUND before a
  // load, ERR_PARAM, ERR_UNICODE (conversion failed or other encoding).
  int SignPkcs7(const char* plain, const char* encoding);
  // Signs the bytes as they are. Codes 0, ERR_MEMORY_ALLOC, ERR_PARAM,
  // ERR_CERT_NOT_FOUND, ERR_SIGN, ERR_PFX_NOT_LOADED.
  int SignPkcs7Bin(const unsigned char* data, int datalen);
  // Signs the bytes of a file. Codes as SignPkcs7Bin, and ERR_FILE_READ.
  int SignPkcs7File(const char* fileName);

  // Password protection of MakeQELMSignPasswd (see cAesCipher::makeSignPasswd).
  static int MakeQELMSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen,
                                const char* propertyFile, const char* passwd);

  bool GetInited() const { return loaded; }
  // Base64 of the last signature, null before the first or after a failed one.
  const char* GetSignedPkcs7() const { return signedPkcs7.get(); }
  int GetErrorCode() const { return errorCode; }
  const char* GetErrorMsg();

  // Fields of the certificate of the last successful signature; null before it.
  const char* GetSignerCertB64();
  const char* GetSignerCertSubjectCN();
  const char* GetSignerCertSubject();
  const char* GetSignerCertIssuer();
  const char* GetSignerCertNotBefore();
  const char* GetSignerCertNotAfter();
  const char* GetSignerCertSerial();
  const char* GetSignerCertFinger();

 private:
  using TextPtr = std::unique_ptr<char[]>;
  const char* setTextResult(const std::string& text);
  // The signer certificate's text; null without a signer, and when a text that
  // every certificate has (`neverEmpty`: Base64, serial, fingerprint) came out
  // empty, that is could not be made.
  template <class Getter>
  const char* signerCertText(Getter get, bool neverEmpty = false);
  // Steps of LoadProperty; each gives 0 or its code.
  int load(const char* propertyFile, const char* encedPfxPasswd);
  void readSignOptions(const cProperty& props);
  int loadPfx(const std::string& path, const std::string& file, const std::string& password);
  // Steps of SignPkcs7Bin after the last signature was dropped; each gives 0
  // or its code.
  int signBin(const unsigned char* data, int datalen);
  // Arguments, a loaded PKCS#12 file and the signer filter.
  int checkSignable(const unsigned char* data, int datalen);
  // The chain to add into `chain`, a stack of its own: the PKCS#12 file's
  // certificates, else the chain store's; null when there is none. 0, or
  // ERR_MEMORY_ALLOC when the stack could not be made whole.
  int signingChain(X509* cert, pki::X509StackPtr& chain);
  // Keeps the signature's Base64 text and the signer's certificate.
  int keepSignature(PKCS7* p7, X509* cert);

  bool loaded;
  std::string digestName;    // "" when never set
  std::string signerFilter;  // "" when never set
  int addCert;
  bool addTimestamp;
  bool addPlainText;
  std::unique_ptr<cPkcs12> pfx;
  pki::UniquePtr<X509> signerCert;  // its own reference: valid whatever later loads do
  TextPtr signedPkcs7;
  int errorCode;
  TextPtr textResult;
};
