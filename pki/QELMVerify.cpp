#include "QELMVerify.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cstring>

#include "cBytes.h"
#include "cCertChainList.h"
#include "cErr.h"
#include "cFile.h"
#include "cLog.h"
#include "cProperty.h"
#include "cTextConv.h"
#include "cUpdateCrlThread.h"
#include "cX509.h"
#include "pkiBuffer.h"
#include "pkiVersion.h"

namespace {

constexpr int kCrlThreadInterval = 20;

}  // namespace

ASN1_OCTET_STRING* pki::pkcs7DataContent(PKCS7* p7) {
  if (p7 && PKCS7_type_is_data(p7)) return p7->d.data;
  return nullptr;
}

QELMVerify::QELMVerify(cProperty* property_, cCertChainList* chains_)
    : property(property_ ? property_ : &globalProperty),
      chains(chains_ ? chains_ : &globalCertChain) {
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

QELMVerify::~QELMVerify() = default;

const char* QELMVerify::GetPkiVersion() { return QELMPkiVersion; }

int QELMVerify::LoadProperty(const char* propertyFile) {
  _logger.logLevel("INFO", "");
  _logger.logLevel("INFO", "begin QELMVerify::QELMVerify()");
  errorCode = 0;
  cUpdateCrlThread* crlThread = startUpdateCrlThread(kCrlThreadInterval);
  if (!propertyFile || !*propertyFile) {
    errorCode = ERR_PARAM;
  } else if (!property->loadFromFile(propertyFile)) {
    _logger.error("property 檔讀取失敗");
    errorCode = ERR_PROPERTY_READ;
  } else {
    _logger.setLogLevel(property->getProperty("LOG.level").c_str());
    _logger.setLogFile(property->getProperty("LOG.path").c_str(),
                       property->getProperty("LOG.file").c_str());
    chainCheck = property->getPropertyBool("VerifyCertChain");
    crlCheck = property->getPropertyBool("VerifyCRL");
    const std::string timers = property->getProperty("CRL.updateTimer");
    crlThread->waitForUnlock();
    chains->resetCrlTimer(timers);
    if (chains->empty()) chains->loadCertChainFiles(property);
    loaded = true;
  }
  _logger.info("end QELMVerify::QELMVerify()");
  return errorCode;
}

const char* QELMVerify::keepText(const std::string& text) {
  textResult = pki::newTextResult(text.data(), text.size());
  return textResult.get();
}

const char* QELMVerify::GetErrorMsg() {
  textResult.reset();
  return keepText(cErr::getMessage(errorCode));
}

void QELMVerify::clearResults() {
  contentText.reset();
  signerCert.reset();
  contentData.reset();
}

int QELMVerify::VerifyPkcs7Bin(const unsigned char* data, int datalen) {
  _logger.info("begin QELMVerify::VerifyPkcs7Bin()");
  errorCode = 0;
  clearResults();
  ERR_clear_error();
  try {
    errorCode = verifyBin(data, datalen);
  } catch (...) {
    // Memory ran out (the caller turns the exception into its code): what
    // was kept of the content or the signer goes with the failed call.
    clearResults();
    errorCode = ERR_MEMORY_ALLOC;
    throw;
  }
  // Nothing of this verification stays in the thread's OpenSSL error queue.
  ERR_clear_error();
  _logger.info("end QELMVerify::VerifyPkcs7Bin()", errorCode);
  return errorCode;
}

int QELMVerify::verifyBin(const unsigned char* data, int datalen) {
  if (!data) {
    _logger.error("參數 data 內容為 NULL");
    return ERR_PARAM;
  }
  if (datalen <= 0) {
    _logger.error("參數 datalen 內容為 0");
    return ERR_PARAM;
  }
  if (!pki::opensslReady()) return ERR_MEMORY_ALLOC;
  const unsigned char* p = data;
  pki::UniquePtr<PKCS7> p7(d2i_PKCS7(nullptr, &p, datalen));
  if (!p7) {
    if (pki::memoryFailureQueued()) return ERR_MEMORY_ALLOC;
    _logger.error("錯誤的PKCS7格式");
    return ERR_PKCS7_FORMAT;
  }
  if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign) {
    _logger.error("錯誤的PKCS7格式, 不支援 PKCS7 Signed 以外的格式!");
    return ERR_PKCS7_FORMAT;
  }
  // A detached signature, or embedded content of a type other than data.
  ASN1_OCTET_STRING* content = pki::pkcs7DataContent(p7->d.sign->contents);
  if (!content) {
    _logger.error("錯誤的PKCS7格式, 不包含本文");
    return ERR_VERIFY_SIGNER_CERT;
  }
  // The signer certificates come from the PKCS#7 itself; their chain is
  // checked below against the chain store.
  if (PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1) {
    if (pki::memoryFailureQueued()) return ERR_MEMORY_ALLOC;
    _logger.error("PKCS7驗章失敗!");
    return ERR_VERIFY;
  }
  _logger.info("PKCS7驗簽章 : 成功");
  if (ASN1_STRING_length(content) > 0) {
    contentData.reset(ASN1_OCTET_STRING_dup(content));
    if (!contentData) return ERR_MEMORY_ALLOC;
  }
  if (!chainCheck && !crlCheck) {
    _logger.debug("PKCS7不驗憑證鏈也不驗CRL");
    return 0;
  }
  return checkSigners(p7.get());
}

int QELMVerify::checkSigners(PKCS7* p7) {
  pki::X509StackViewPtr signers(PKCS7_get0_signers(p7, nullptr, 0));
  // The signature verified, so its signers are there: no list is no memory,
  // not a signature without signers to check.
  if (!signers) {
    contentData.reset();
    return ERR_MEMORY_ALLOC;
  }
  const int count = sk_X509_num(signers.get());
  _logger.debug("PKCS7 附加簽章憑證數量", count);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  const int infoCount = infos ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
  int code = 0;
  for (int s = 0; s < infoCount; ++s) {
    PKCS7_ISSUER_AND_SERIAL* ias = sk_PKCS7_SIGNER_INFO_value(infos, s)->issuer_and_serial;
    for (int c = 0; c < count; ++c) {
      X509* raw = sk_X509_value(signers.get(), c);
      cX509 cert(raw);
      if (ias && X509_NAME_cmp(X509_get_issuer_name(raw), ias->issuer) == 0 &&
          ASN1_INTEGER_cmp(X509_get0_serialNumber(raw), ias->serial) == 0) {
        _logger.debug("附加簽章憑證 issuer", cert.getIssuer());
        _logger.debug("附加簽章憑證 serial", cert.gerSerial());
      }
      _logger.debug("附加簽章憑證 AKI", cert.getAKI());
      code = chains->verifyCert(&cert, crlCheck);
      if (code != 0) {
        _logger.error("憑證鏈驗證失敗", cErr::getMessage(code));
        contentData.reset();
        signerCert.reset();
        return code;
      }
      signerCert = pki::upRef(raw);
    }
  }
  return code;
}

int QELMVerify::VerifyPkcs7(const char* pkcs7B64) {
  _logger.info("begin QELMVerify::VerifyPkcs7()");
  errorCode = 0;
  clearResults();
  cBytes decoded;
  if (!pkcs7B64) {
    _logger.error("參數 pkcs7B64 內容為 NULL");
    errorCode = ERR_PARAM;
  } else if (!*pkcs7B64) {
    _logger.error("參數 pkcs7B64 長度為 0");
    errorCode = ERR_PARAM;
  } else if (!decoded.base64Decode(pkcs7B64)) {
    _logger.error("參數 pkcs7B64 格式錯誤(驗證 Base64 有問題)");
    errorCode = ERR_BASE64;
  } else {
    return VerifyPkcs7Bin(decoded.data, decoded.len);
  }
  return errorCode;
}

int QELMVerify::VerifyPkcs7File(const char* pkcs7Filename) {
  _logger.info("begin QELMVerify::VerifyPkcs7File()");
  _logger.param("pkcs7Filename", pkcs7Filename ? pkcs7Filename : "");
  errorCode = 0;
  clearResults();
  cFile file;
  if (!pkcs7Filename) {
    _logger.error("參數 pkcs7Filename 內容為 NULL");
    errorCode = ERR_PARAM;
  } else if (!*pkcs7Filename) {
    _logger.error("參數 pkcs7Filename 長度為 0");
    errorCode = ERR_PARAM;
  } else if (!file.loadFromFile(pkcs7Filename)) {
    _logger.error("讀取檔案失敗", pkcs7Filename);
    errorCode = ERR_FILE_READ;
  } else {
    const unsigned char first = file.len > 0 ? file.data[0] : 0;
    if (first == '-' || first == 'M') {
      cBytes decoded;
      if (!decoded.base64Decode(reinterpret_cast<const char*>(file.data))) {
        _logger.error("參數 pkcs7B64 格式錯誤(驗證 Base64 有問題)");
        errorCode = ERR_BASE64;
      } else {
        errorCode = VerifyPkcs7Bin(decoded.data, decoded.len);
      }
    } else if (first == '0') {
      errorCode = VerifyPkcs7Bin(file.data, file.len);
    } else {
      _logger.error("檔案格式不正確, 錯誤的PKCS7格式", pkcs7Filename);
      errorCode = ERR_PKCS7_FORMAT;
    }
  }
  return errorCode;
}

const char* QELMVerify::GetVerifyContent() {
  contentText.reset();
  if (!contentData) return nullptr;
  cBytes in(ASN1_STRING_get0_data(contentData.get()), ASN1_STRING_length(contentData.get()));
  cBytes out;
  if (!convertAnyToUniCodeString(&in, "UTF-16LE", &out))
    convertAnyToUniCodeString(&in, "BIG5", &out);
  if (!out.data || out.len <= 0) return nullptr;
  contentText =
      pki::newTextResult(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.len));
  return contentText.get();
}

int QELMVerify::GetVerifyContentData(unsigned char* buffer, int& length) {
  if (!contentData) return ERR_VERIFY_SIGNER_CERT;
  const int count = ASN1_STRING_length(contentData.get());
  if (length < count) {
    length = count;
    return ERR_MEMORY_SHORT;
  }
  // A missing buffer that claims room for the content is a caller error.
  if (!buffer) return ERR_PARAM;
  std::memcpy(buffer, ASN1_STRING_get0_data(contentData.get()), static_cast<size_t>(count));
  length = count;
  _logger.dump(LOG_DEBUG, "PKCS7本文", buffer, count);
  return 0;
}

template <typename Getter>
const char* QELMVerify::certText(Getter getter, bool neverEmpty) {
  textResult.reset();
  if (!signerCert) return nullptr;
  cX509 cert(signerCert.get());
  const std::string text = getter(cert);
  if (neverEmpty && text.empty()) return nullptr;  // OpenSSL could not make it
  return keepText(text);
}

const char* QELMVerify::GetVerifyCertB64() {
  return certText([](cX509& c) { return c.getCertB64(); }, true);
}
const char* QELMVerify::GetVerifyCertSubjectCN() {
  return certText([](cX509& c) { return c.getSubjectCN(); });
}
const char* QELMVerify::GetVerifyCertSubject() {
  return certText([](cX509& c) { return c.getSubject(); });
}
const char* QELMVerify::GetVerifyCertIssuer() {
  return certText([](cX509& c) { return c.getIssuer(); });
}
const char* QELMVerify::GetVerifyCertNotBefore() {
  return certText([](cX509& c) { return c.getNotbefore(); });
}
const char* QELMVerify::GetVerifyCertNotAfter() {
  return certText([](cX509& c) { return c.getNotafter(); });
}
const char* QELMVerify::GetVerifyCertSerial() {
  return certText([](cX509& c) { return c.gerSerial(); }, true);
}
const char* QELMVerify::GetVerifyCertFinger() {
  return certText([](cX509& c) { return c.getFinger(); }, true);
}
