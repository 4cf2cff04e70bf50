#include "cPkcs12.h"

#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "cClock.h"
#include "cErr.h"
#include "cFile.h"
#include "cLog.h"
#include "cX509.h"

namespace {

// The text after `tag` at `from` up to `endMark` (or the end); `next` gets the
// position after the end mark, npos when there was none.
bool findValue(const std::string& text, const char* tag, char endMark, size_t from,
               std::string& value, size_t& next) {
  const size_t at = text.find(tag, from);
  if (at == std::string::npos) return false;
  const size_t start = at + std::strlen(tag);
  const size_t end = text.find(endMark, start);
  if (end == std::string::npos) {
    value = text.substr(start);
    next = std::string::npos;
  } else {
    value = text.substr(start, end - start);
    next = end + 1;
  }
  return true;
}

std::string firstValue(const std::string& text, const char* tag, char endMark,
                       const char* logName) {
  std::string value;
  size_t next;
  if (!findValue(text, tag, endMark, 0, value, next)) return std::string();
  if (_logger.admits(LOG_DEBUG)) {
    char name[128];
    std::snprintf(name, sizeof name, logName, tag);
    _logger.logLevel("DEBUG", name, value);
  }
  return value;
}

void allValues(const std::string& text, const char* tag, char endMark, const char* logName,
               std::set<std::string>& values) {
  size_t from = 0;
  std::string value;
  while (from != std::string::npos && findValue(text, tag, endMark, from, value, from)) {
    if (_logger.admits(LOG_DEBUG)) {
      char name[128];
      std::snprintf(name, sizeof name, logName, tag);
      _logger.logLevel("DEBUG", name, value);
    }
    values.insert(value);
  }
}

// The code of an OpenSSL step that failed: ERR_MEMORY_ALLOC when the error
// queue holds a failure for want of memory, else `otherwise`.
int failedStep(int otherwise) { return pki::memoryFailureQueued() ? ERR_MEMORY_ALLOC : otherwise; }

// The reasons OpenSSL gives around a context or derivation that failed, as it
// does when their allocation fails (which it does not report itself).
bool failedContext(int lib, int reason) {
  return (lib == ERR_LIB_PKCS12 &&
          (reason == PKCS12_R_KEY_GEN_ERROR || reason == PKCS12_R_IV_GEN_ERROR ||
           reason == PKCS12_R_MAC_GENERATION_ERROR || reason == PKCS12_R_MAC_SETUP_ERROR)) ||
         (lib == ERR_LIB_EVP && reason == EVP_R_INITIALIZATION_ERROR);
}

// The code of a failed MAC check. A MAC that does not match leaves nothing in
// the error queue (a wrong password, or a changed file). A failure to compute
// the MAC is memory when OpenSSL says so, or when it names no reason but a
// failed context or derivation (it reports the failed allocation of its
// contexts only so); any other reason is the file's (no MAC, a digest that
// OpenSSL lacks, content that is not data, a damaged structure).
int macFailed() {
  bool memory = false, contextOnly = false, file = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(e)) continue;
    const int lib = ERR_GET_LIB(e);
    const int reason = ERR_GET_REASON(e);
    if (reason == ERR_R_MALLOC_FAILURE)
      memory = true;
    else if (failedContext(lib, reason))
      contextOnly = true;
    else
      file = true;
  }
  return memory || (contextOnly && !file) ? ERR_MEMORY_ALLOC : ERR_PFX_PASSWORD;
}

// The code of a failed parse of the contents, whose password the MAC showed
// right. A parse that fails with nothing in the error queue failed for want of
// memory; so does one that reports a failed key or IV derivation, digest
// set-up or MAC (the parse checks the MAC again; their contexts, whose
// allocation OpenSSL does not report, are all that fails in them once
// opensslReady found their algorithms). Anything else is what the file asks
// for and OpenSSL lacks or cannot read (a damaged file).
int parseFailed() {
  bool memory = ERR_peek_error() == 0;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(e)) continue;
    const int lib = ERR_GET_LIB(e);
    const int reason = ERR_GET_REASON(e);
    if (reason == ERR_R_MALLOC_FAILURE || failedContext(lib, reason)) memory = true;
  }
  return memory ? ERR_MEMORY_ALLOC : ERR_PFX_PASSWORD;
}

}  // namespace

cPkcs12::cPkcs12() = default;

cPkcs12::~cPkcs12() = default;

void cPkcs12::release() {
  caList.reset();
  cert.reset();
  privateKey.reset();
  renewKey = false;
  p12.reset();
}

int cPkcs12::loadPfxFile(const char* filePath, const char* fileName, const char* pfxPasswd) {
  release();
  int code = 0;
  std::string path;
  pki::UniquePtr<BIO> bio;  // the file, opened once: what was checked is what is read
  if (!filePath) {
    _logger.error("參數 filePath 內容為 NULL");
    code = ERR_PARAM;
  } else if (!*filePath) {
    _logger.error("參數 filePath 長度為 0");
    code = ERR_PARAM;
  } else if (!fileName) {
    _logger.error("參數 fileName 內容為 NULL");
    code = ERR_PARAM;
  } else if (!*fileName) {
    _logger.error("參數 fileName 長度為 0");
    code = ERR_PARAM;
  } else {
    path = std::string(filePath) + "/" + fileName;
    bool noMemory = false;
    bio = cFile::openBio(path.c_str(), noMemory);
    if (noMemory) {
      code = ERR_MEMORY_ALLOC;
    } else if (!bio) {
      _logger.error("憑證檔不存在, 檔名", path);
      code = ERR_CERT_FILE_READ;
    } else if (!pfxPasswd) {
      _logger.error("參數 pfxPasswd 內容為 NULL");
      code = ERR_PARAM;
    } else if (!*pfxPasswd) {
      _logger.error("參數 pfxPasswd 長度為 0");
      code = ERR_PARAM;
    }
  }
  if (code == 0) {
    ERR_clear_error();
    code = parseFile(bio.get(), pfxPasswd);
    // RSA blinding stays on (OpenSSL's default): it guards the key against timing attacks.
    if (code != 0) release();
    ERR_clear_error();
  }
  _logger.debug("end cPkcs12::loadPfxFile()", code);
  return code;
}

int cPkcs12::parseFile(BIO* bio, const char* pfxPasswd) {
  if (!pki::opensslReady()) return ERR_MEMORY_ALLOC;
  p12.reset(d2i_PKCS12_bio(bio, nullptr));
  if (!p12) return failedStep(ERR_CERT_FILE_READ);
  if (PKCS12_verify_mac(p12.get(), pfxPasswd, -1) != 1) return macFailed();
  int code = parseContents(pfxPasswd);
  if (code != ERR_PFX_PASSWORD) return code;
  // The password is right (the MAC says so): contents that do not decrypt
  // may be of a cipher of the legacy provider (RC2-40 of old files), which is
  // loaded for them and them only.
  switch (pki::loadLegacyProvider()) {
    case pki::Legacy::OutOfMemory:
      return ERR_MEMORY_ALLOC;
    case pki::Legacy::Unavailable:
      if (_logger.admits(LOG_WARN))
        _logger.logLevel("WARN", "OpenSSL legacy provider", "not available");
      return code;
    case pki::Legacy::Loaded:
      break;
  }
  ERR_clear_error();
  return parseContents(pfxPasswd);
}

int cPkcs12::parseContents(const char* pfxPasswd) {
  // A certificate whose public key OpenSSL could not decode for want of
  // memory (it does not report that) matches no key, and the parse gives the
  // key without its certificate: a second parse decodes it again. A file
  // that truly lacks the key's certificate lacks it twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    caList.reset();
    cert.reset();
    privateKey.reset();
    EVP_PKEY* key = nullptr;
    X509* c = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12.get(), pfxPasswd, &key, &c, &ca) != 1) return parseFailed();
    privateKey.reset(key);
    cert.reset(c);
    caList.reset(ca);
    if (caList && sk_X509_num(caList.get()) == 0) caList.reset();
    if (!privateKey || cert) break;
  }
  // A file without a key or without its certificate cannot sign.
  if (!privateKey || !cert) return failedStep(ERR_PFX_PASSWORD);
  return 0;
}

int cPkcs12::checkSignerFilter(const char* filter) {
  int code = ERR_CERT_NOT_FOUND;
  if (!cert) return ERR_CERT_NOT_FOUND;
  if (!filter) return 0;
  _logger.param("signerFilter", filter);
  if (!*filter) return 0;

  const std::string text(filter);
  std::vector<std::string> items;
  size_t mark = text.find("//");
  while (mark != std::string::npos) {
    const size_t next = text.find("//", mark + 2);
    if (next == std::string::npos) break;
    items.push_back(text.substr(mark + 2, next - mark - 2));
    mark = next;
  }
  _logger.debug("絛件數量", static_cast<int>(items.size()));

  cX509 x(cert.get());
  const std::string subject = x.getSubject();
  const std::string issuer = x.getIssuer();
  for (const std::string& item : items) {
    if (checkFilterByCertSubject(item, subject) && checkFilterByCertIssuer(item, issuer)) {
      code = 0;
      break;
    }
  }
  _logger.debug("end cPkcs12::checkSignerFilter()", code);
  return code;
}

bool cPkcs12::checkFilterByCertSubject(const std::string& item, const std::string& subject) {
  return checkFilterByCert(item, subject, true);
}

bool cPkcs12::checkFilterByCertIssuer(const std::string& item, const std::string& issuer) {
  return checkFilterByCert(item, issuer, false);
}

// The filter's tags for a certificate's subject or issuer, and the log lines of
// each part that does not match.
namespace {
struct FilterTags {
  const char *c, *o, *ou, *cn;
  const char *errC, *errO, *errOU, *errCN, *end;
};
const FilterTags kSubject{"S_C=",
                          "S_O=",
                          "S_OU=",
                          "S_CN=",
                          "找不到憑證條件(S_C)",
                          "找不到憑證條件(S_O)",
                          "找不到憑證條件(S_OU)",
                          "找不到憑證條件(S_CN)",
                          "end cPkcs12::checkFilterByCertSubject()"};
const FilterTags kIssuer{"I_C=",
                         "I_O=",
                         "I_OU=",
                         "I_CN=",
                         "找不到憑證條件(I_C)",
                         "找不到憑證條件(I_O)",
                         "找不到憑證條件(I_OU)",
                         "找不到憑證條件(I_CN)",
                         "end cPkcs12::checkFilterByCertIssuer()"};
}  // namespace

bool cPkcs12::checkFilterByCert(const std::string& item, const std::string& name, bool subject) {
  const FilterTags& t = subject ? kSubject : kIssuer;

  bool ok = true;
  _logger.param("絛件 filter", item);
  if (!item.empty()) {
    _logger.param("憑證主旨 subject", name);
    const std::string wantC = parseFilterName(item, t.c);
    const std::string wantCN = parseFilterName(item, t.cn);
    std::set<std::string> wantO, wantOU, haveO, haveOU;
    parseFilterNames(item, t.o, wantO);
    parseFilterNames(item, t.ou, wantOU);
    const std::string haveC = parseCertDistingName(name, "C=");
    const std::string haveCN = parseCertDistingName(name, "CN=");
    parseCertDistingNames(name, "O=", haveO);
    parseCertDistingNames(name, "OU=", haveOU);

    if (!wantC.empty() && wantC != haveC) {
      _logger.error(t.errC, wantC);
      ok = false;
    }
    for (auto it = wantO.begin(); ok && it != wantO.end(); ++it) {
      if (!haveO.count(*it)) {
        _logger.error(t.errO, *it);
        ok = false;
      }
    }
    for (auto it = wantOU.begin(); ok && it != wantOU.end(); ++it) {
      if (!haveOU.count(*it)) {
        _logger.error(t.errOU, *it);
        ok = false;
      }
    }
    if (ok && !wantCN.empty() && haveCN.find(wantCN) == std::string::npos) {
      _logger.error(t.errCN, wantCN);
      ok = false;
    }
  }
  _logger.debug(t.end, ok);
  return ok;
}

std::string cPkcs12::parseFilterName(const std::string& item, const char* tag) {
  return firstValue(item, tag, ',', "cPkcs12::parseFilterName(%s)");
}

void cPkcs12::parseFilterNames(const std::string& item, const char* tag,
                               std::set<std::string>& values) {
  allValues(item, tag, ',', "cPkcs12::parseFilterNames(%s)", values);
}

std::string cPkcs12::parseCertDistingName(const std::string& name, const char* tag) {
  return firstValue(name, tag, '/', "cPkcs12::parseCertDistingName(%s)");
}

void cPkcs12::parseCertDistingNames(const std::string& name, const char* tag,
                                    std::set<std::string>& values) {
  allValues(name, tag, '/', "cPkcs12::parseCertDistingNames(%s)", values);
}

int cPkcs12::checkCertValid() {
  if (!cert) return ERR_CERT_NOT_FOUND;
  const std::string now = cClock::nowTimeText();
  cX509 x(cert.get());
  const std::string start = x.getNotbefore();
  const std::string end = x.getNotafter();
  _logger.debug("憑證生效日", start);
  _logger.debug("憑證到期日", end);
  int code = 0;
  if (now.compare(0, 14, start, 0, 14) < 0) {
    _logger.error("驗憑證效期 : 憑證 未生效");
    code = ERR_CERT_NOT_YET_VALID;
  } else if (now.compare(0, 14, end, 0, 14) > 0) {
    _logger.error("驗憑證效期 : 憑證 已過期");
    code = ERR_CERT_EXPIRED;
  }
  _logger.debug("end cPkcs12::checkCertValid()", code);
  return code;
}

int cPkcs12::checkKeyUsageForSign() {
  if (!cert) {
    _logger.debug("end cPkcs12::checkKeyUsageForSign()", ERR_CERT_NOT_FOUND);
    return ERR_CERT_NOT_FOUND;
  }
  const int bits = cX509(cert.get()).getKeyUsage();
  _logger.debug("憑證用途(KeyUsage)", bits);
  const int code = (bits & 0xC0) ? 0 : ERR_CERT_KEY_USAGE;
  _logger.debug("end cPkcs12::checkKeyUsageForSign()", code);
  return code;
}

void cPkcs12::renewPrivateKey() { renewKey = true; }

EVP_PKEY* cPkcs12::signingKey() {
  if (renewKey && privateKey) {
    pki::UniquePtr<EVP_PKEY> fresh(EVP_PKEY_dup(privateKey.get()));
    if (!fresh) return nullptr;
    privateKey = std::move(fresh);
    renewKey = false;
  }
  return privateKey.get();
}
