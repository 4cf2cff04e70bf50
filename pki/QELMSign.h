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
    static int MakeQELMSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen, const char* propertyFile,
                                  const char* passwd);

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
    template <class Getter>
    const char* signerCertText(Getter get);
    int signBin(const unsigned char* data, int datalen);

    bool loaded;
    std::string digestName;    // "" when never set
    std::string signerFilter;  // "" when never set
    int addCert;
    bool addTimestamp;
    bool addPlainText;
    std::unique_ptr<cPkcs12> pfx;
    pki::X509Ptr signerCert;        // its own reference: valid whatever later loads do
    TextPtr signedPkcs7;
    int errorCode;
    TextPtr textResult;
};
