/*
 * Checks the certificates of one PKCS#7 bundle against each other, then verifies other
 * certificates against those that passed. The constructor does the whole set-up: it copies the
 * bundle, fills certStore from it, records the root and CA certificates that verify in
 * verifiedSubjects and caBySki, and reads the CRL files. Later verifications first look for the
 * issuer's name in verifiedSubjects and only on a hit run OpenSSL's chain check in storeVerify().
 * No method here takes a lock, so threads sharing one object need a lock held by the caller.
 */
#include "cCertChainEntry.h"

#include <cstdio>

#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>

#include "cClock.h"
#include "cCrlList.h"
#include "cErr.h"
#include "cLog.h"
#include "cProperty.h"
#include "cX509.h"

namespace {

enum class CertKind { Root, Ca, EndEntity };

// Root is asked first, so a root that also passes as a CA certificate still lands in Root;
// verifyBundle() refuses a bundle in which it counts no root.
CertKind kindOf(const cX509& cert) {
  if (cert.isRootCert()) return CertKind::Root;
  return cert.isCaCert() ? CertKind::Ca : CertKind::EndEntity;
}

// The lines of one certificate in the tree selfVerify() logs.
void logCertTree(const cX509& cert, CertKind kind) {
  const char* first = kind == CertKind::Root ? "\t|--- 根憑證, 憑證序號"
                      : kind == CertKind::Ca ? "\t|--- CA 憑證, 憑證序號"
                                             : "\t|--- EE 憑證, 憑證序號";
  _logger.debug(first, cert.gerSerial());
  _logger.debug("\t|\t|--- 憑證 主旨 CN", cert.getSubjectCN());
  _logger.debug("\t|\t|--- 憑證 發行者 CN", cert.getIssuerCN());
  _logger.debug("\t|\t|--- 憑證 生效日", cert.getNotbefore());
  _logger.debug("\t|\t|--- 憑證 到期日", cert.getNotafter());
  _logger.debug("\t|\t|--- 憑證 摘要值", cert.getFinger());
  _logger.debug("\t|\t|--- 憑證 SKI", cert.getSKI());
  _logger.debug("\t|\t|--- 憑證 AKI", cert.getAKI());
  _logger.debug("\t|\t|--- 金鑰使用方方式", cert.getKeyUsage());
}

}  // namespace

cCertChainEntry::cCertChainEntry(const std::string& chainName_, const std::string& ski_,
                                 PKCS7* bundle_, cProperty* property)
    : chainName(chainName_), ski(ski_) {
  // PKCS7_dup makes a copy, so the caller may free its own bundle afterwards. With no bundle, or
  // when the copy fails, isValid stays false and crlList null.
  if (bundle_) bundle.reset(PKCS7_dup(bundle_));
  if (!bundle) return;
  crlList =
      std::make_unique<cCrlList>(ski, property ? property->getProperty("CRL.path") : std::string());
  // crlList has to exist by now, since loadCrlList() adds the files to it. Without a property
  // loadCrlList() returns false, and the entry stays invalid even if its certificates verified.
  if (selfVerify()) isValid = loadCrlList(property);
}

// Defined here and not in the header, where cX509 and cCrlList are only declared: the unique_ptr
// members need the complete types to delete them.
cCertChainEntry::~cCertChainEntry() = default;

int cCertChainEntry::storeVerify(X509* cert, std::string* errorText) {
  pki::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  // The nullptr means that no extra untrusted certificates are offered, so issuers have to come
  // from certStore. OpenSSL's verification errors are positive, so -1 cannot be mistaken for one.
  if (!ctx || !certStore || !X509_STORE_CTX_init(ctx.get(), certStore.get(), cert, nullptr))
    return -1;
  // Must stand between the init and the verification; without it OpenSSL would judge validity
  // periods by the system clock instead of pkiNow().
  X509_STORE_CTX_set_time(ctx.get(), 0, pkiNow());
  if (X509_verify_cert(ctx.get()) == 1) return 0;
  const int err = X509_STORE_CTX_get_error(ctx.get());
  if (errorText) *errorText = X509_verify_cert_error_string(err);
  // A failure without an error number still counts as a failure.
  return err != X509_V_OK ? err : X509_V_ERR_UNSPECIFIED;
}

bool cCertChainEntry::selfVerify() {
  _logger.debug("begin cCertChainEntry::selfVerify()");
  STACK_OF(X509)* certs = nullptr;
  if (bundle && PKCS7_type_is_signed(bundle.get()) && bundle->d.sign) certs = bundle->d.sign->cert;
  // Evaluated left to right: verifyBundle() needs the store that resetStore() has just filled.
  // When there are no certificates neither runs, and an earlier store stays in place.
  const bool result = certs && sk_X509_num(certs) > 0 && resetStore(certs) && verifyBundle(certs);
  _logger.info("end cCertChainEntry::selfVerify()", result);
  return result;
}

bool cCertChainEntry::resetStore(STACK_OF(X509) * certs) {
  certStore.reset(X509_STORE_new());
  // Subjects verified against the former store no longer count, even if no new store could be
  // made.
  verifiedSubjects.clear();
  if (!certStore) {
    _logger.error("初始化失敗(X509_STORE_new)!");
    return false;
  }
  for (int i = 0; i < sk_X509_num(certs); ++i)
    X509_STORE_add_cert(certStore.get(), sk_X509_value(certs, i));
  return true;
}

bool cCertChainEntry::verifyBundle(STACK_OF(X509) * certs) {
  const int n = sk_X509_num(certs);
  int roots = 0, endEntities = 0, verified = 0;
  X509* lastEndEntity = nullptr;
  for (int i = 0; i < n; ++i) {
    X509* raw = sk_X509_value(certs, i);
    const cX509 cert(raw);
    const CertKind kind = kindOf(cert);
    logCertTree(cert, kind);
    if (kind == CertKind::EndEntity) {
      ++endEntities;
      // Borrowed from the bundle. It is verified after the loop because internelVerifyCert() looks
      // for its issuer in verifiedSubjects, and that issuer may stand later in the bundle.
      lastEndEntity = raw;
      for (const std::string& point : cert.getCrlDP()) _logger.debug("\t|\t|--- CrlDP", point);
      _logger.debug("\t|\t|--- 不予驗證");
      continue;
    }
    if (kind == CertKind::Root) ++roots;
    if (verifyCaCert(cert)) ++verified;
  }
  // The outcome of the last end-entity certificate is logged, not counted.
  if (lastEndEntity) internelVerifyCert(lastEndEntity);
  if (roots == 0) {
    _logger.error("找不到根憑證可供驗章");
    return false;
  }
  // Every root and CA certificate must have verified. A bundle of one root, two CAs and one
  // end-entity certificate has n = 4 and endEntities = 1, so verified must be 3.
  return n - endEntities == verified;
}

bool cCertChainEntry::verifyCaCert(const cX509& cert) {
  std::string why;
  const int rc = storeVerify(cert.get(), &why);
  if (rc == -1) return false;
  if (rc != 0) {
    _logger.error("\t|\t|--- 驗章失敗, 原因", why);
    return false;
  }
  // findIssuerName() compares plain strings, so this text has to take the same form as
  // nameOneLine() gives for an issuer.
  verifiedSubjects.insert(cert.getSubject());
  const std::string certSki = cert.getSKI();
  // The first certificate under an SKI stays. One without an SKI still counts as verified but
  // cannot be reached through getCertFromSki().
  if (!certSki.empty() && !caBySki.count(certSki))
    caBySki.emplace(certSki, std::make_unique<cX509>(cert.get()));
  _logger.debug("\t|\t|--- 驗證成功");
  return true;
}

bool cCertChainEntry::findSKI(const std::string& key) const {
  return !key.empty() && caBySki.count(key) != 0;
}

// The pointer stays owned by caBySki; callers must not delete it.
cX509* cCertChainEntry::getCertFromSki(const std::string& key) const {
  if (key.empty()) return nullptr;
  auto it = caBySki.find(key);
  return it == caBySki.end() ? nullptr : it->second.get();
}

bool cCertChainEntry::findIssuerName(X509_NAME* name) const {
  if (!name) return false;
  return verifiedSubjects.count(cX509::nameOneLine(name)) != 0;
}

int cCertChainEntry::internelVerifyCert(X509* cert) {
  _logger.debug("begin cCertChainEntry::verifyCert()");
  // -1 covers a null certificate, an issuer outside this chain and a context that could not be set
  // up; only the log tells them apart.
  int result = -1;
  _logger.debug("驗章 Subject", cX509::nameOneLine(cert ? X509_get_subject_name(cert) : nullptr));
  if (!cert || !findIssuerName(X509_get_issuer_name(cert))) {
    _logger.error("不在同一個憑證鏈!");
  } else {
    result = storeVerify(cert, nullptr);
    if (result == -1) _logger.error("初始化失敗(X509_STORE_CTX_init)!");
  }
  _logger.debug("end cCertChainEntry::verifyCert()", result);
  return result;
}

int cCertChainEntry::verifyCertAndCrl(cX509* cert, bool checkCrl) {
  _logger.debug("begin cCertChainEntry::verifyCertAndCrl()", chainName);
  _logger.param("isVerifyCrl", checkCrl);
  int result = 0;
  _logger.debug("驗章 Subject", cert ? cert->getSubject() : std::string());
  if (!cert || !findIssuerName(X509_get_issuer_name(cert->get()))) {
    _logger.error("不在同一個憑證鏈!");
    result = ERR_CERT_CHAIN_NOT_FOUND;
  } else {
    const int rc = storeVerify(cert->get(), nullptr);
    if (rc == -1) {
      _logger.error("初始化失敗(X509_STORE_CTX_init)!");
      result = ERR_INTERNAL;
    } else if (rc != 0) {
      _logger.debug("驗憑證鏈(憑證簽章值) : 失敗");
      // OpenSSL's own error number is dropped here, so every verification failure reaches the
      // caller as the same code as an unknown issuer.
      result = ERR_CERT_CHAIN_NOT_FOUND;
    } else {
      _logger.debug("驗憑證鏈(憑證簽章值) : 成功");
      if (checkCrl) {
        // CRLs are consulted only once the chain has verified. crlList is null only without a
        // bundle, and then verifiedSubjects is empty and the issuer check above has already
        // failed.
        result = crlList ? crlList->verifyCrl(cert) : 0;
        _logger.debug("CRL 證章結果", result);
      }
    }
  }
  _logger.debug("end cCertChainEntry::verifyCertAndCrl()", result);
  return result;
}

bool cCertChainEntry::loadCrlList(cProperty* property) {
  _logger.debug("begin cCertChainEntry::loadCrlList()");
  if (!property) {
    _logger.error("參數錯誤 : property = NULL");
    return false;
  }
  int added = 0;
  // Reads up to five files; for chain P7B3 the keys run from P7B3.crlFile0 to P7B3.crlFile4. A gap
  // in the numbering is skipped and does not end the search.
  for (int j = 0; j < 5; ++j) {
    char key[64];
    std::snprintf(key, sizeof key, "%s.crlFile%d", chainName.c_str(), j);
    const std::string file = property->getProperty(key);
    if (file.empty()) continue;
    char title[32];
    std::snprintf(title, sizeof title, "crlFile%d", j);
    if (crlList && crlList->addCrlFile(title, file)) ++added;
  }
  _logger.info("載入 crl 檔數量", added);
  _logger.info("end cCertChainEntry::loadCrlList()");
  // True even when no file was added: CRL files that are absent or refused do not make the chain
  // invalid.
  return true;
}

void cCertChainEntry::updateCrlByTimer() {
  _logger.debug("執行 cCertChainEntry::updateCrlByTimer()", ski);
  if (crlList) crlList->updateCrlByTimer();
}
