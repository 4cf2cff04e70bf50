// The signing library's flat interface: plain C functions over the
// process-wide signer `globalSign` (and verifier `globalVerify`).
//
// Texts are NUL-terminated byte strings; int results are library error codes
// (0 success; texts through GetErrorMsg). A text result is owned by the
// library object it comes from: the signature until that object's next
// signing, an error message or certificate field until its next call that
// returns such a text. Copy it at once.
#pragma once

#define PKI_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

PKI_EXPORT const char* GetPkiVersion(void);

// Signer functions (globalSign).
PKI_EXPORT int MakeQELMSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen,
                                  const char* propertyFile, const char* passwd);
PKI_EXPORT int QELMSignInitial(const char* propertyFile, const char* encedPfxPasswd);
PKI_EXPORT int SignPkcs7(const char* plain, const char* encoding);
PKI_EXPORT int SignPkcs7Bin(const unsigned char* data, int datalen);
PKI_EXPORT int SignPkcs7File(const char* fileName);
PKI_EXPORT const char* GetSignedPkcs7(void);
PKI_EXPORT const char* GetSignerCertB64(void);
PKI_EXPORT const char* GetSignerCertSubjectCN(void);
PKI_EXPORT const char* GetSignerCertSubject(void);
PKI_EXPORT const char* GetSignerCertIssuer(void);
PKI_EXPORT const char* GetSignerCertNotBefore(void);
PKI_EXPORT const char* GetSignerCertNotAfter(void);
PKI_EXPORT const char* GetSignerCertSerial(void);
PKI_EXPORT const char* GetSignerCertFinger(void);

// Error queries: the last code of globalVerify once it is loaded, else of
// globalSign once it is loaded, else 5002 (GetErrorMsg: null).
PKI_EXPORT int GetErrorCode(void);
PKI_EXPORT const char* GetErrorMsg(void);

// Verifier functions (globalVerify). Until QELMVerifyInitial succeeded the int
// functions return 5002 and the text functions null.
PKI_EXPORT int QELMVerifyInitial(const char* propertyFile);
PKI_EXPORT int VerifyPkcs7(const char* pkcs7B64);
PKI_EXPORT int VerifyPkcs7Bin(const unsigned char* data, int datalen);
PKI_EXPORT int VerifyPkcs7File(const char* pkcs7Filename);
// length: the buffer's size in, the content's size out.
PKI_EXPORT int GetVerifyContentData(unsigned char* buffer, int* length);
PKI_EXPORT const char* GetVerifyContent(void);
PKI_EXPORT const char* GetVerifyCertB64(void);
PKI_EXPORT const char* GetVerifyCertSubjectCN(void);
PKI_EXPORT const char* GetVerifyCertSubject(void);
PKI_EXPORT const char* GetVerifyCertIssuer(void);
PKI_EXPORT const char* GetVerifyCertNotBefore(void);
PKI_EXPORT const char* GetVerifyCertNotAfter(void);
PKI_EXPORT const char* GetVerifyCertSerial(void);
PKI_EXPORT const char* GetVerifyCertFinger(void);

#ifdef __cplusplus
}

class QELMSign;
class QELMVerify;
extern QELMSign globalSign;
extern QELMVerify globalVerify;
#endif
