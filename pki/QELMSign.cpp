/*
 * Signs text, bytes or files as PKCS#7 with the key of a PFX file, and keeps the result as Base64.
 * LoadProperty must have succeeded once before signing, as it sets the options and opens the PFX.
 * SignPkcs7 converts its text and SignPkcs7File reads its file; both then go through SignPkcs7Bin,
 * where signBin builds the message and keepSignature stores it with the signer's certificate.
 * These calls leave their code in errorCode, which GetErrorMsg turns into text. GetErrorMsg and
 * the certificate getters share one text buffer, so a returned pointer lasts until the next of
 * these calls.
 */
#include "QELMSign.h"

#include <new>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "cAesCipher.h"
#include "cBytes.h"
#include "cCertChainList.h"
#include "cChars.h"
#include "cClock.h"
#include "cErr.h"
#include "cFile.h"
#include "cLog.h"
#include "cPkcs12.h"
#include "cProperty.h"
#include "cTextConv.h"
#include "cX509.h"
#include "pkiBuffer.h"

namespace {

// The chain certificates in the order signer's issuer, its issuer, ... up to
// the root, whatever order the file or the store holds them in; certificates
// off that path follow, last to first.
std::vector<X509*> issuerFirst(X509* signer, STACK_OF(X509) * chain) {
  // chain must not be null: sk_X509_num would give -1, and the size of the vector below would wrap
  // to a huge number.
  const int n = sk_X509_num(chain);
  std::vector<X509*> out;
  std::vector<bool> used(static_cast<size_t>(n), false);
  X509* current = signer;
  // With root, B and A in the stack and a signer issued by A, the passes pick A, then B, then
  // root. The loop ends when no issuer is found, when all certificates are placed, or at a root.
  for (bool found = true; found && out.size() < static_cast<size_t>(n);) {
    found = false;
    // A self-issued certificate has nothing above it. If the signer itself is one, the path is
    // empty and the whole stack falls to the last loop.
    if (X509_check_issued(current, current) == X509_V_OK) break;  // reached a root
    for (int i = 0; i < n; ++i) {
      X509* c = sk_X509_value(chain, i);
      // The issuer is the first argument, the issued certificate the second. The used flag keeps a
      // certificate from being placed twice, so cross-signed certificates cannot make the walk
      // circle.
      if (!used[i] && X509_check_issued(c, current) == X509_V_OK) {
        used[i] = true;
        out.push_back(c);
        current = c;
        found = true;
        break;
      }
    }
  }
  for (int i = n - 1; i >= 0; --i)
    if (!used[i]) out.push_back(sk_X509_value(chain, i));
  // The pointers are borrowed from the stack; no reference is taken, so the stack must outlive the
  // vector.
  return out;
}

// Wipes a secret text when it goes out of scope.
struct WipeText {
  // A reference, so the wipe reaches the string's final content. Declare the guard after the
  // string: it is then destroyed first, while the text still exists.
  std::string& text;
  ~WipeText() { OPENSSL_cleanse(&text[0], text.size()); }
};

// The digest of PKCS7.digest ("SHA1" or "SHA256"), null for any other name.
const EVP_MD* digestByName(const std::string& name) {
  // The comparison is exact, so "sha256" gives null, which signBin turns into ERR_SIGN.
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  return nullptr;
}

// PKCS7.addCert: 1 and more the signer's certificate, 2 and more the chain
// above it as well.
int addCertificates(PKCS7* p7, X509* cert, STACK_OF(X509) * chain, int addCert) {
  if (addCert >= 1 && !PKCS7_add_certificate(p7, cert)) return ERR_MEMORY_ALLOC;
  // The chain may be null even at level 2; then just the signer's certificate goes in.
  if (addCert >= 2 && chain) {
    // Each added certificate gets its own reference, so the caller may free the chain afterwards.
    // OpenSSL writes them in the order added, hence the sorting.
    for (X509* ca : issuerFirst(cert, chain))
      if (!PKCS7_add_certificate(p7, ca)) return ERR_MEMORY_ALLOC;
  }
  return 0;
}

// PKCS7.addTimestamp: the content type and the signing time (the library's
// clock) as signed attributes.
int addSigningTime(PKCS7_SIGNER_INFO* si) {
  // PKCS#7 demands the content type as soon as there are signed attributes. The signature then
  // covers the attributes, among them the content's digest, instead of the content directly.
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                  OBJ_nid2obj(NID_pkcs7_data)))
    return ERR_MEMORY_ALLOC;
  pki::UniquePtr<ASN1_TIME> when(ASN1_TIME_set(nullptr, pkiNow()));
  if (!when) return ERR_MEMORY_ALLOC;
  // The signer information owns the time once it is added.
  if (!PKCS7_add0_attrib_signing_time(si, when.get())) return ERR_MEMORY_ALLOC;
  (void)when.release();
  return 0;
}

// The code of a signing step that failed. With the algorithms found
// (opensslReady), a digest of the library's own choice and a key that
// PKCS7_add_signature accepted, only memory can fail: OpenSSL reports many of
// those failures as something else ("digest not allowed", an internal error)
// or not at all, so its error queue cannot tell. ERR_SIGN is left for a key
// of a type that PKCS#7 cannot sign with.
int signFailed(EVP_PKEY* key) {
  ERR_clear_error();
  // Judged by key type alone. A failure with an RSA key returns ERR_MEMORY_ALLOC, one with an
  // Ed25519 key falls to the default and returns ERR_SIGN.
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_DSA:
      return ERR_MEMORY_ALLOC;
    default:
      break;
  }
  _logger.error("簽章失敗", ERR_SIGN);
  return ERR_SIGN;
}

// Digests and signs the content bytes; ERR_SIGN when the signature could not
// be made.
int writeContent(PKCS7* p7, EVP_PKEY* key, const unsigned char* data, int datalen) {
  // Writing to this BIO feeds the digest, so the content type and the detached flag must be
  // settled before this call.
  pki::UniquePtr<BIO> out(PKCS7_dataInit(p7, nullptr));
  if (!out) return ERR_MEMORY_ALLOC;
  if (BIO_write(out.get(), data, datalen) != datalen) return ERR_MEMORY_ALLOC;
  (void)BIO_flush(out.get());
  // Finishes the digest and makes the signature; signed attributes added later would not be
  // covered.
  if (!PKCS7_dataFinal(p7, out.get())) return signFailed(key);
  return 0;
}

}  // namespace

// addCert, addTimestamp and addPlainText hold these values just until readSignOptions runs, which
// overwrites them unconditionally.
QELMSign::QELMSign()
    : loaded(false), addCert(1), addTimestamp(false), addPlainText(true), errorCode(0) {}

// Defined here, where cPkcs12 is a complete type, as the destruction of pfx needs.
QELMSign::~QELMSign() = default;

// The returned pointer belongs to textResult and dies with its next reset.
const char* QELMSign::setTextResult(const std::string& text) {
  textResult = pki::newTextResult(text.data(), text.size());
  return textResult.get();
}

// Uses no member and leaves errorCode alone, so GetErrorMsg does not describe a failure here; the
// return value does.
int QELMSign::MakeQELMSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen,
                                 const char* propertyFile, const char* passwd) {
  return cAesCipher::makeSignPasswd(encedPfxPasswd, encedPfxPasswdLen, propertyFile, passwd);
}

// Wraps load so that each of its early returns ends up in errorCode.
int QELMSign::LoadProperty(const char* propertyFile, const char* encedPfxPasswd) {
  _logger.logLevel("INFO", "");
  errorCode = 0;
  errorCode = load(propertyFile, encedPfxPasswd);
  _logger.info("end QELMSign::QELMSign()");
  return errorCode;
}

int QELMSign::load(const char* propertyFile, const char* encedPfxPasswd) {
  if (!propertyFile) {
    _logger.error("參數 propertyFile 為 NULL");
    return ERR_PROPERTY_READ;
  }
  if (!*propertyFile) {
    _logger.error("參數 propertyFile 為 空值");
    return ERR_PROPERTY_READ;
  }
  cProperty props;
  if (!props.loadFromFile(propertyFile)) {
    _logger.error("property 檔讀取失敗");
    return ERR_PROPERTY_READ;
  }
  // Done before the remaining steps so that their messages already go to the configured log.
  _logger.setLogLevel(props.getProperty("LOG.level").c_str());
  _logger.setLogFile(props.getProperty("LOG.path").c_str(), props.getProperty("LOG.file").c_str());

  // Loaded just while empty: a later LoadProperty with other chain settings keeps the chain
  // already there.
  if (globalCertChain.empty()) globalCertChain.loadCertChainFiles(&props);
  readSignOptions(props);

  const std::string pfxPath = props.getProperty("PFX.path");
  const std::string pfxFile = props.getProperty("PFX.file");
  std::string password;
  // Set up before the password is filled in, so both returns below wipe it.
  WipeText wipePassword{password};
  const int code = cAesCipher::choosePfxPasswd(props, encedPfxPasswd, password);
  if (code != 0) return code;
  return loadPfx(pfxPath, pfxFile, password);
}

// Digest and signer filter keep their former value when the property is empty; the other three
// options are replaced by each load.
void QELMSign::readSignOptions(const cProperty& props) {
  const std::string digest = props.getProperty("PKCS7.digest");
  if (!digest.empty()) digestName = digest;
  addCert = props.getPropertyInt("PKCS7.addCert");
  addTimestamp = props.getPropertyBool("PKCS7.addTimestamp");
  addPlainText = props.getPropertyBool("PKCS7.addPlainText");
  const std::string filter = props.getProperty("PFX.signerFilter");
  if (!filter.empty()) signerFilter = filter;
}

int QELMSign::loadPfx(const std::string& path, const std::string& file,
                      const std::string& password) {
  // The nothrow form turns a failed allocation into an error code instead of an exception.
  std::unique_ptr<cPkcs12> loadedPfx(new (std::nothrow) cPkcs12());
  if (!loadedPfx) {
    _logger.error("讀取 pfx 檔失敗, new cPkcs12()");
    return ERR_MEMORY_ALLOC;
  }
  const int code = loadedPfx->loadPfxFile(path.c_str(), file.c_str(), password.c_str());
  if (code != 0) {
    _logger.error("讀取 pfx 檔失敗, 密碼錯誤");
    return code;
  }
  // Replaced only after the new file has opened, so a failed load leaves the former key in use.
  pfx = std::move(loadedPfx);
  loaded = true;
  return 0;
}

int QELMSign::SignPkcs7(const char* plain, const char* encoding) {
  _logger.info("begin QELMSign::SignPkcs7()");
  errorCode = 0;
  // Tested before the arguments. The same state yields ERR_CERT_NOT_FOUND here but
  // ERR_PFX_NOT_LOADED from SignPkcs7Bin.
  if (!pfx) {
    _logger.error("pfx 載入錯誤");
    return errorCode = ERR_CERT_NOT_FOUND;
  }
  const char* argError = nullptr;
  if (!plain)
    argError = "參數 plain 內容為 NULL";
  else if (!*plain)
    argError = "參數 plain 長度為 0";
  else if (!encoding)
    argError = "參數 encoding 內容為 NULL";
  else if (!*encoding)
    argError = "參數 encoding 長度為 0";
  if (argError) {
    _logger.error(argError);
    return errorCode = ERR_PARAM;
  }

  cBytes converted;
  const char* target = nullptr;
  const char* failLine = nullptr;
  const char* dumpName = "convertUniCodeStringToAny(?)";
  // The encoding matches in any letter case, and the fixed spelling is passed on: "big5" is
  // converted as "BIG5".
  if (cChars::insensitiveStringCompare(encoding, "BIG5")) {
    target = "BIG5";
    failLine = "convertUniCodeStringToAny(BIG5) 失敗";
    dumpName = "convertUniCodeStringToAny(BIG5)";
  } else if (cChars::insensitiveStringCompare(encoding, "UTF-16LE")) {
    target = "UTF-16LE";
    failLine = "convertUniCodeStringToAny(UTF-16LE) 失敗";
    dumpName = "convertUniCodeStringToAny(UTF-16LE)";
  }
  // Other encodings end in ERR_UNICODE even if the conversion works; its result serves the debug
  // dump alone.
  if (!target) {
    if (convertUniCodeStringToAny(plain, encoding, &converted) && _logger.admits(LOG_DEBUG))
      _logger.dump(LOG_DEBUG, dumpName, converted.data, converted.len);
    _logger.error("無法支援的編碼格式, encoding", encoding);
    return errorCode = ERR_UNICODE;
  }
  if (!convertUniCodeStringToAny(plain, target, &converted)) {
    _logger.error(failLine);
    return errorCode = ERR_UNICODE;
  }
  if (_logger.admits(LOG_DEBUG)) _logger.dump(LOG_DEBUG, dumpName, converted.data, converted.len);
  return SignPkcs7Bin(converted.data, converted.len);
}

int QELMSign::SignPkcs7Bin(const unsigned char* data, int datalen) {
  _logger.info("begin QELMSign::SignPkcs7Bin()");
  errorCode = 0;
  // Dropped first, so a failed call leaves no earlier signature to be mistaken for the new one.
  // signerCert stays and still describes the last successful signature.
  signedPkcs7.reset();
  ERR_clear_error();
  errorCode = signBin(data, datalen);
  _logger.info("end QELMSign::SignPkcs7Bin()", errorCode);
  // Keeps this call's OpenSSL errors from showing up in the thread's later OpenSSL calls.
  ERR_clear_error();
  return errorCode;
}

// The order matters: the checks come before pfx is used, the type before the signer, and
// attributes, content and detached flag before writeContent.
int QELMSign::signBin(const unsigned char* data, int datalen) {
  int code = checkSignable(data, datalen);
  if (code != 0) return code;
  if (!pki::opensslReady()) return ERR_MEMORY_ALLOC;
  X509* cert = pfx->getCert();
  EVP_PKEY* key = pfx->signingKey();
  if (!key) return ERR_MEMORY_ALLOC;
  pki::X509StackPtr chain;
  if (addCert >= 2) {
    code = signingChain(cert, chain);
    if (code != 0) return code;
  }

  pki::UniquePtr<PKCS7> p7(PKCS7_new());
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return ERR_MEMORY_ALLOC;
  const EVP_MD* md = digestByName(digestName);
  if (!md) {
    _logger.error("簽章條件錯誤, 演算法", 0);
    return ERR_SIGN;
  }
  // si belongs to p7 and must not be freed separately.
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), cert, key, md);
  if (!si) return signFailed(key);
  code = addCertificates(p7.get(), cert, chain.get(), addCert);
  if (code == 0 && addTimestamp) code = addSigningTime(si);
  if (code != 0) return code;
  if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return ERR_MEMORY_ALLOC;
  // Needs the content made just above, whose data it drops. The bytes are still digested, but the
  // message leaves them out.
  if (!addPlainText) PKCS7_set_detached(p7.get(), 1);
  // OpenSSL keeps values of an RSA key from one signature to the next (the
  // blinding values), and a signature that failed while they were renewed
  // can leave them wrong: every later signature would come out wrong, with
  // no failure reported. After a failed signature the key starts afresh.
  code = writeContent(p7.get(), key, data, datalen);
  // These two are the codes writeContent can fail with, and signFailed reports most failed
  // signatures as ERR_MEMORY_ALLOC, so testing ERR_SIGN alone would miss them.
  if (code == ERR_SIGN || code == ERR_MEMORY_ALLOC) pfx->renewPrivateKey();
  if (code != 0) return code;
  return keepSignature(p7.get(), cert);
}

int QELMSign::checkSignable(const unsigned char* data, int datalen) {
  if (!data) {
    _logger.error("參數 data 內容為 NULL");
    return ERR_PARAM;
  }
  if (datalen <= 0) {
    _logger.error("參數 datalen <= 0");
    return ERR_PARAM;
  }
  if (!pfx) {
    _logger.error("pfx 檔尚未載入");
    return ERR_PFX_NOT_LOADED;
  }
  // Validity period and key usage are left to the relying party.
  if (!signerFilter.empty()) {
    // Checked at each signature, not at load; the filter's own code goes back to the caller.
    const int code = pfx->checkSignerFilter(signerFilter.c_str());
    if (code != 0) {
      _logger.error("簽章憑證條件失敗, 返回", code);
      return code;
    }
  }
  return 0;
}

int QELMSign::signingChain(X509* cert, pki::X509StackPtr& chain) {
  if (STACK_OF(X509)* own = pfx->getCaList()) {
    // The stack and its certificates stay with pfx, so chain gets a new stack with its own
    // references to release.
    chain.reset(X509_chain_up_ref(own));
    return chain ? 0 : ERR_MEMORY_ALLOC;
  }
  bool outOfMemory = false;
  chain = globalCertChain.prepareCertChain(cert, &outOfMemory);
  // Finding no chain is not an error; a lack of memory is.
  return outOfMemory ? ERR_MEMORY_ALLOC : 0;
}

int QELMSign::keepSignature(PKCS7* p7, X509* cert) {
  unsigned char* derRaw = nullptr;
  // Given a null pointer, i2d_PKCS7 allocates the buffer itself; der takes it over for release.
  const int derLen = i2d_PKCS7(p7, &derRaw);
  if (derLen <= 0) return ERR_MEMORY_ALLOC;
  pki::OsslBytesPtr der(derRaw);
  cChars b64;
  if (!b64.base64Encode(der.get(), derLen)) return ERR_MEMORY_ALLOC;
  if (_logger.admits(LOG_DEBUG)) _logger.dump(LOG_DEBUG, "簽章值", der.get(), derLen);
  signedPkcs7 = pki::newTextResult(b64.c_str(), static_cast<size_t>(b64.len));
  _logger.debug("簽章值(base64)", b64.c_str());
  // Holding its own reference lets the certificate outlive a reload of the PFX. It also keeps the
  // address from being reused, so equal pointers do mean the same certificate.
  if (signerCert.get() != cert) signerCert = pki::upRef(cert);
  return 0;
}

int QELMSign::SignPkcs7File(const char* fileName) {
  _logger.info("begin QELMSign::SignPkcs7File()");
  errorCode = 0;
  _logger.param("fileName", fileName ? fileName : "");
  if (!fileName) {
    _logger.error("參數 fileName 內容為 NULL");
    return errorCode = ERR_PARAM;
  }
  if (!*fileName) {
    _logger.error("參數 fileName 長度為 0");
    return errorCode = ERR_PARAM;
  }
  cFile file;
  if (!file.loadFromFile(fileName)) {
    _logger.error("讀取檔案失敗", fileName);
    return errorCode = ERR_FILE_READ;
  }
  // The bytes are signed as read, without conversion. An empty file has length 0 and ends in
  // ERR_PARAM.
  return SignPkcs7Bin(file.data, file.len);
}

const char* QELMSign::GetErrorMsg() {
  textResult.reset();
  return setTextResult(cErr::getMessage(errorCode));
}

// Null until a signature has succeeded; loading the PFX is not enough. With neverEmpty an empty
// text counts as failure and gives null, otherwise it is returned as a valid answer.
template <class Getter>
const char* QELMSign::signerCertText(Getter get, bool neverEmpty) {
  textResult.reset();
  if (!signerCert) return nullptr;
  cX509 x(signerCert.get());
  const std::string text = get(x);
  if (neverEmpty && text.empty()) return nullptr;  // OpenSSL could not make it
  return setTextResult(text);
}

const char* QELMSign::GetSignerCertB64() {
  return signerCertText([](const cX509& x) { return x.getCertB64(); }, true);
}
// Uses the default for neverEmpty, unlike the Base64, serial and fingerprint getters, which pass
// true.
const char* QELMSign::GetSignerCertSubjectCN() {
  return signerCertText([](const cX509& x) { return x.getSubjectCN(); });
}
const char* QELMSign::GetSignerCertSubject() {
  return signerCertText([](const cX509& x) { return x.getSubject(); });
}
const char* QELMSign::GetSignerCertIssuer() {
  return signerCertText([](const cX509& x) { return x.getIssuer(); });
}
const char* QELMSign::GetSignerCertNotBefore() {
  return signerCertText([](const cX509& x) { return x.getNotbefore(); });
}
const char* QELMSign::GetSignerCertNotAfter() {
  return signerCertText([](const cX509& x) { return x.getNotafter(); });
}
const char* QELMSign::GetSignerCertSerial() {
  return signerCertText([](const cX509& x) { return x.gerSerial(); }, true);
}
const char* QELMSign::GetSignerCertFinger() {
  return signerCertText([](const cX509& x) { return x.getFinger(); }, true);
}
