// The flat interface and the process-wide signer and verifier. Objects of
// other source files are ordered through pkiInitOrder.h: _logger first,
// then globalProperty, globalTimerList, globalCertChain, globalVerify and
// globalSign last; they end in the reverse order.
#include "pkiGlobal_C.h"

#include "QELMSign.h"
#include "cLog.h"
#include "pkiInitOrder.h"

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

}  // extern "C"
