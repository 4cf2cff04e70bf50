// The flat interface and the process-wide signer and verifier. Objects of
// other source files are ordered through pkiInitOrder.h: OpenSSL's
// initialisation first, then _logger, globalProperty, globalTimerList,
// globalCertChain, globalVerify and globalSign last; they end in the reverse
// order, OpenSSL's clean-up last.
//
// No C++ exception leaves these functions: every one runs its call through
// guarded(), which turns an exception into the memory-failure code
// ERR_MEMORY_ALLOC (a text function gives null). The library reports by code and throws only when
// memory runs out (std::bad_alloc from a container, a string or new). guarded()
// also leaves the calling thread without OpenSSL state (pkiThreadState.h).
#include "pkiGlobal_C.h"

#include <cxxabi.h>

#include <type_traits>

#include "QELMSign.h"
#include "QELMVerify.h"
#include "cErr.h"
#include "cLog.h"
#include "pkiInitOrder.h"
#include "pkiThreadState.h"

QELMVerify globalVerify PKI_INIT_ORDER(PKI_INIT_VERIFY);
QELMSign globalSign PKI_INIT_ORDER(PKI_INIT_SIGN);

namespace {

// The result of `call`, or the memory-failure result when it throws. The
// cancellation of a thread still unwinds through.
template <class F>
auto guarded(F&& call) -> decltype(call()) {
  using Result = decltype(call());
  static_assert(std::is_same_v<Result, int> || std::is_same_v<Result, const char*>);
  const pki::ThreadStateRelease release;
  try {
    return call();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    if constexpr (std::is_same_v<Result, int>)
      return ERR_MEMORY_ALLOC;
    else
      return nullptr;
  }
}

// An int call through guarded(), followed by the DEBUG line `name` with its code.
template <class F>
int logged(const char* name, F&& call) {
  const int code = guarded(call);
  guarded([&] {
    _logger.debug(name, code);
    return 0;
  });
  return code;
}

}  // namespace

extern "C" {

const char* GetPkiVersion(void) {
  return guarded([] { return QELMSign::GetPkiVersion(); });
}

// ---- signer -------------------------------------------------------------------

int MakeQELMSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen, const char* propertyFile,
                       const char* passwd) {
  return logged("MakeQELMSignPasswd() return ", [&] {
    return QELMSign::MakeQELMSignPasswd(encedPfxPasswd, encedPfxPasswdLen, propertyFile, passwd);
  });
}

int QELMSignInitial(const char* propertyFile, const char* encedPfxPasswd) {
  return logged("QELMSignInitial() return ",
                [&] { return globalSign.LoadProperty(propertyFile, encedPfxPasswd); });
}

int SignPkcs7(const char* plain, const char* encoding) {
  return logged("SignPkcs7() return ", [&] { return globalSign.SignPkcs7(plain, encoding); });
}

int SignPkcs7Bin(const unsigned char* data, int datalen) {
  return logged("SignPkcs7Bin() return ", [&] { return globalSign.SignPkcs7Bin(data, datalen); });
}

int SignPkcs7File(const char* fileName) {
  return logged("SignPkcs7File() return ", [&] { return globalSign.SignPkcs7File(fileName); });
}

#define PKI_SIGN_TEXT(name)                           \
  const char* name(void) {                            \
    return guarded([] { return globalSign.name(); }); \
  }
PKI_SIGN_TEXT(GetSignedPkcs7)
PKI_SIGN_TEXT(GetSignerCertB64)
PKI_SIGN_TEXT(GetSignerCertSubjectCN)
PKI_SIGN_TEXT(GetSignerCertSubject)
PKI_SIGN_TEXT(GetSignerCertIssuer)
PKI_SIGN_TEXT(GetSignerCertNotBefore)
PKI_SIGN_TEXT(GetSignerCertNotAfter)
PKI_SIGN_TEXT(GetSignerCertSerial)
PKI_SIGN_TEXT(GetSignerCertFinger)
#undef PKI_SIGN_TEXT

// ---- verifier and error queries --------------------------------------------------

int GetErrorCode(void) {
  return guarded([] {
    if (globalVerify.GetInited()) return globalVerify.GetErrorCode();
    if (globalSign.GetInited()) return globalSign.GetErrorCode();
    return ERR_MEMORY_ALLOC;
  });
}

const char* GetErrorMsg(void) {
  const char* msg = guarded([]() -> const char* {
    if (globalVerify.GetInited()) return globalVerify.GetErrorMsg();
    if (globalSign.GetInited()) return globalSign.GetErrorMsg();
    return nullptr;
  });
  guarded([&] {
    _logger.debug("GetErrorMsg() return ", msg);
    return 0;
  });
  return msg;
}

int QELMVerifyInitial(const char* propertyFile) {
  return logged("QELMVerifyInitial() return ",
                [&] { return globalVerify.LoadProperty(propertyFile); });
}

int VerifyPkcs7(const char* pkcs7B64) {
  return logged("VerifyPkcs7() return ", [&] {
    return globalVerify.GetInited() ? globalVerify.VerifyPkcs7(pkcs7B64) : ERR_MEMORY_ALLOC;
  });
}

int VerifyPkcs7Bin(const unsigned char* data, int datalen) {
  return logged("VerifyPkcs7Bin() return ", [&] {
    return globalVerify.GetInited() ? globalVerify.VerifyPkcs7Bin(data, datalen) : ERR_MEMORY_ALLOC;
  });
}

int VerifyPkcs7File(const char* pkcs7Filename) {
  return logged("VerifyPkcs7File() return ", [&] {
    return globalVerify.GetInited() ? globalVerify.VerifyPkcs7File(pkcs7Filename)
                                    : ERR_MEMORY_ALLOC;
  });
}

int GetVerifyContentData(unsigned char* buffer, int* length) {
  return logged("GetVerifyContentData() return ", [&] {
    if (!globalVerify.GetInited()) return ERR_MEMORY_ALLOC;
    return length ? globalVerify.GetVerifyContentData(buffer, *length) : ERR_PARAM;
  });
}

#define PKI_VERIFY_TEXT(name)                                                                      \
  const char* name(void) {                                                                         \
    return guarded(                                                                                \
        []() -> const char* { return globalVerify.GetInited() ? globalVerify.name() : nullptr; }); \
  }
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
