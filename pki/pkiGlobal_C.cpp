// The flat interface and the process-wide signer and verifier. Objects of
// other source files are ordered through pkiInitOrder.h: OpenSSL's
// initialisation first, then _logger, globalProperty, globalTimerList,
// globalCertChain, globalVerify and globalSign last; they end in the reverse
// order, OpenSSL's clean-up last.
#include "pkiGlobal_C.h"

#include "QELMSign.h"
#include "QELMVerify.h"
#include "cLog.h"
#include "pkiInitOrder.h"

QELMVerify globalVerify PKI_INIT_ORDER(PKI_INIT_VERIFY);
QELMSign globalSign PKI_INIT_ORDER(PKI_INIT_SIGN);

namespace {

int logged(const char* name, int code) {
    _logger.debug(name, code);
    return code;
}

}  // namespace

extern "C" {

const char* GetPkiVersion(void) { return QELMSign::GetPkiVersion(); }

// ---- signer -------------------------------------------------------------------

int MakeQELMSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen, const char* propertyFile, const char* passwd) {
    return logged("MakeQELMSignPasswd() return ",
                  QELMSign::MakeQELMSignPasswd(encedPfxPasswd, encedPfxPasswdLen, propertyFile, passwd));
}

int QELMSignInitial(const char* propertyFile, const char* encedPfxPasswd) {
    return logged("QELMSignInitial() return ", globalSign.LoadProperty(propertyFile, encedPfxPasswd));
}

int SignPkcs7(const char* plain, const char* encoding) {
    return logged("SignPkcs7() return ", globalSign.SignPkcs7(plain, encoding));
}

int SignPkcs7Bin(const unsigned char* data, int datalen) {
    return logged("SignPkcs7Bin() return ", globalSign.SignPkcs7Bin(data, datalen));
}

int SignPkcs7File(const char* fileName) {
    return logged("SignPkcs7File() return ", globalSign.SignPkcs7File(fileName));
}

const char* GetSignedPkcs7(void) { return globalSign.GetSignedPkcs7(); }
const char* GetSignerCertB64(void) { return globalSign.GetSignerCertB64(); }
const char* GetSignerCertSubjectCN(void) { return globalSign.GetSignerCertSubjectCN(); }
const char* GetSignerCertSubject(void) { return globalSign.GetSignerCertSubject(); }
const char* GetSignerCertIssuer(void) { return globalSign.GetSignerCertIssuer(); }
const char* GetSignerCertNotBefore(void) { return globalSign.GetSignerCertNotBefore(); }
const char* GetSignerCertNotAfter(void) { return globalSign.GetSignerCertNotAfter(); }
const char* GetSignerCertSerial(void) { return globalSign.GetSignerCertSerial(); }
const char* GetSignerCertFinger(void) { return globalSign.GetSignerCertFinger(); }

// ---- verifier and error queries --------------------------------------------------

int GetErrorCode(void) {
    if (globalVerify.GetInited()) return globalVerify.GetErrorCode();
    if (globalSign.GetInited()) return globalSign.GetErrorCode();
    return 5002;
}

const char* GetErrorMsg(void) {
    const char* msg = nullptr;
    if (globalVerify.GetInited())
        msg = globalVerify.GetErrorMsg();
    else if (globalSign.GetInited())
        msg = globalSign.GetErrorMsg();
    _logger.debug("GetErrorMsg() return ", msg);
    return msg;
}

int QELMVerifyInitial(const char* propertyFile) {
    return logged("QELMVerifyInitial() return ", globalVerify.LoadProperty(propertyFile));
}

int VerifyPkcs7(const char* pkcs7B64) {
    return logged("VerifyPkcs7() return ", globalVerify.GetInited() ? globalVerify.VerifyPkcs7(pkcs7B64) : 5002);
}

int VerifyPkcs7Bin(const unsigned char* data, int datalen) {
    return logged("VerifyPkcs7Bin() return ",
                  globalVerify.GetInited() ? globalVerify.VerifyPkcs7Bin(data, datalen) : 5002);
}

int VerifyPkcs7File(const char* pkcs7Filename) {
    return logged("VerifyPkcs7File() return ",
                  globalVerify.GetInited() ? globalVerify.VerifyPkcs7File(pkcs7Filename) : 5002);
}

int GetVerifyContentData(unsigned char* buffer, int* length) {
    int code = 5002;
    if (globalVerify.GetInited()) code = length ? globalVerify.GetVerifyContentData(buffer, *length) : 5005;
    return logged("GetVerifyContentData() return ", code);
}

#define PKI_VERIFY_TEXT(name) \
    const char* name(void) { return globalVerify.GetInited() ? globalVerify.name() : nullptr; }
PKI_VERIFY_TEXT(GetVerifyContent)
PKI_VERIFY_TEXT(GetVerifyCertB64)
PKI_VERIFY_TEXT(GetVerifyCertSubjectCN)
PKI_VERIFY_TEXT(GetVerifyCertSubject)
PKI_VERIFY_TEXT(GetVerifyCertIssuer)
PKI_VERIFY_TEXT(GetVerifyCertNotBefore)
PKI_VERIFY_TEXT(GetVerifyCertNotAfter)
PKI_VERIFY_TEXT(GetVerifyCertSerial)
PKI_VERIFY_TEXT(GetVerifyCertFinger)
#undef PKI_VERIFY_TEXT

}  // extern "C"
