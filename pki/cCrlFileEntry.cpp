#include "cCrlFileEntry.h"

#include <new>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "cClock.h"
#include "cErr.h"
#include "cLog.h"
#include "cX509.h"

namespace {

struct ReasonRow {
  int reason;
  int code;
  const char* text;
};

// RFC 5280 reason codes and what a listed certificate gets for them.
const ReasonRow kReasons[] = {
    {0, ERR_CERT_REVOKED, "憑證序號已廢止 : CRL_REASON_UNSPECIFIED"},
    {1, ERR_CERT_REVOKED_KEY_COMPROMISE, "憑證序號已廢止 : CRL_REASON_KEY_COMPROMISE"},
    {2, ERR_CERT_REVOKED_CA_COMPROMISE, "憑證序號已廢止 : CRL_REASON_CA_COMPROMISE"},
    {3, ERR_CERT_REVOKED_AFFILIATION_CHANGED, "憑證序號已廢止 : CRL_REASON_AFFILIATION_CHANGED"},
    {4, ERR_CERT_REVOKED_SUPERSEDED, "憑證序號已廢止 : CRL_REASON_SUPERSEDED"},
    {5, ERR_CERT_REVOKED_CESSATION, "憑證序號已廢止 : CRL_REASON_CESSATION_OF_OPERATION"},
    {6, ERR_CERT_HOLD, "憑證序號已暫禁 : CRL_REASON_CERTIFICATE_HOLD"},
    {9, ERR_CERT_REVOKED, "憑證序號已廢止 : CRL_REASON_PRIVILEGE_WITHDRAWN"},
    {10, ERR_CERT_REVOKED, "憑證序號已廢止 : CRL_REASON_AA_COMPROMISE"},
};
constexpr int kReasonRemoveFromCrl = 8;

// Reason code of a revoked entry, -1 when it carries none (or one that does
// not decode). std::bad_alloc when memory runs out decoding it: the entry's
// code is not to be guessed.
int revocationReason(const X509_REVOKED* entry) {
  ERR_clear_error();
  int found = -1;  // -1 absent, -2 more than once, else present once
  pki::UniquePtr<ASN1_ENUMERATED> reason(static_cast<ASN1_ENUMERATED*>(
      X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &found, nullptr)));
  if (!reason) {
    if (found >= 0) (void)cX509::takeDecodeError();
    return -1;
  }
  return static_cast<int>(ASN1_ENUMERATED_get(reason.get()));
}

// The library text of the latest error of a failed decoding (see
// cX509::takeDecodeError, which throws when memory ran out).
std::string decodeErrorLibrary() {
  const char* lib = ERR_lib_error_string(cX509::takeDecodeError());
  return lib ? lib : "";
}

}  // namespace

cCrlFileEntry::cCrlFileEntry(const std::string& title_, const std::string& crlDir_,
                             const std::string& fileName_)
    : title(title_), crlDir(crlDir_), fileName(fileName_) {}

cCrlFileEntry::~cCrlFileEntry() = default;

std::string cCrlFileEntry::filePath() const {
  if (!fileName.empty() && fileName[0] == '/') return fileName;
  return crlDir + "/" + fileName;
}

std::string cCrlFileEntry::asn1TimeParse(const ASN1_TIME* time) {
  return cX509::asn1TimeParse(time);
}

std::string cCrlFileEntry::asn1IntegerToHex(const ASN1_INTEGER* value) {
  return cX509::asn1IntegerToHex(value);
}

bool cCrlFileEntry::loadCrl() {
  if (fileName.empty()) {
    _logger.error("尚未指定 CRL 儲存檔案的檔名!");
    _logger.debug("end cCrlFileEntry::loadCrl()", false);
    return false;
  }
  const std::string path = filePath();
  _logger.debug("載入 CRL 檔案檔名", path);
  if (crlBytes.loadFromFile(path.c_str())) {
    _logger.debug("載入 CRL 檔案長度", crlBytes.len);
    parseCrl();
  }
  _logger.debug("end cCrlFileEntry::loadCrl()", true);
  return true;
}

bool cCrlFileEntry::parseCrl() {
  _logger.debug("begin cCrlFileEntry::parseCrl()", title);
  if (crlBytes.len <= 0 || !crlBytes.data) {
    _logger.error("尚未載入 CRL 內容!");
    _logger.debug("end cCrlFileEntry::parseCrl()", false);
    return false;
  }
  const unsigned char* p = crlBytes.data;
  // A CRL that does not parse leaves the one in force; memory that runs out
  // is no such CRL and throws, so that no check passes for want of it.
  ERR_clear_error();
  pki::UniquePtr<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, crlBytes.len));
  if (!crl) {
    _logger.error("解析 crl 失敗, OpenSSL 錯誤訊息", decodeErrorLibrary());
    _logger.debug("end cCrlFileEntry::parseCrl()", false);
    return false;
  }
  // The new CRL is read whole before it replaces the one in force: memory
  // that runs out on the way leaves the old one as it was.
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
  std::string nextText = next ? asn1TimeParse(next) : std::string();
  _logger.debug("CRL 下次發佈時間", nextText);
  const bool isExpired = pkiTimeTextAfter(cClock::nowTimeText(), nextText);
  if (isExpired) {
    _logger.error("驗 CRL 效期 : CRL 已過期");
  } else {
    _logger.debug("驗 CRL 效期 : 有效 CRL");
  }

  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl.get());
  const int n = entries ? sk_X509_REVOKED_num(entries) : 0;
  _logger.debug("CRL廢止數量", n);
  auto map = std::make_unique<std::map<std::string, X509_REVOKED*>>();
  for (int i = 0; i < n; ++i) {
    X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
    map->emplace(asn1IntegerToHex(X509_REVOKED_get0_serialNumber(entry)), entry);
  }
  // The map points into its CRL: the two are replaced together.
  revoked = std::move(map);
  crlInForce = std::move(crl);
  expired = isExpired;
  nextUpdate = std::move(nextText);
  _logger.debug("CRL廢止數量", static_cast<int>(revoked->size()));
  _logger.debug("end cCrlFileEntry::parseCrl()", true);
  return true;
}

int cCrlFileEntry::verifyCrl(cX509* cert) {
  int result = 0;
  if (!cert) {
    result = ERR_PARAM;
  } else if (!revoked) {
    result = 0;
  } else if (expired) {
    _logger.error("驗 CRL 效期 : CRL 已過期");
    result = ERR_CRL_EXPIRED;
  } else if (pkiTimeTextAfter(cClock::nowTimeText(), nextUpdate)) {
    expired = true;
    _logger.error("驗 CRL 效期 : CRL 已過期");
    result = ERR_CRL_EXPIRED;
  } else {
    auto it = revoked->find(cert->gerSerial());
    if (it != revoked->end()) {
      const int reason = revocationReason(it->second);
      if (reason == kReasonRemoveFromCrl) {
        _logger.debug("憑證序號解禁 : CRL_REASON_CERTIFICATE_HOLD");
        result = 0;
      } else {
        result = ERR_CERT_REVOKED;
        const char* text = nullptr;
        for (const ReasonRow& row : kReasons) {
          if (row.reason == reason) {
            result = row.code;
            text = row.text;
            break;
          }
        }
        if (text)
          _logger.error(text);
        else
          _logger.error("憑證序號已廢止 : CRL_REASON_NONE", reason);
      }
    }
  }
  _logger.debug("end cCrlFileEntry::verifyCrl()", result);
  return result;
}

void cCrlFileEntry::updateCrlByTimer() {
  _logger.debug("begin cCrlFileEntry::updateCrlByTimer()");
  if (fileName.empty()) {
    _logger.error("尚未指定 CRL 儲存檔案的檔名!");
    return;
  }
  const std::string path = filePath();
  cFile fresh;
  if (!fresh.loadFromFile(path.c_str())) {
    _logger.error("CRL 檔載入失敗, 檔名", path);
  } else if (crlBytes.getSHA256() == fresh.getSHA256()) {
    _logger.warn("CRL 檔內容沒有異動, 檔名", path);
  } else {
    _logger.debug("載入新 CRL 檔檔名", path);
    _logger.debug("載入新 CRL 檔長度", fresh.len);
    // When memory runs out in the parse, the old bytes come back with the
    // old CRL, so that the next re-read sees the file as new again.
    cFile old = std::move(crlBytes);
    crlBytes = std::move(fresh);
    try {
      if (parseCrl()) _logger.info("CRL 檔更新成功");
    } catch (const std::bad_alloc&) {
      crlBytes = std::move(old);
      throw;
    }
  }
  _logger.debug("end cCrlFileEntry::updateCrlByTimer()");
}
