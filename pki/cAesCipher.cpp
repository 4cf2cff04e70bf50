#include "cAesCipher.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cBytes.h"
#include "cChars.h"
#include "cErr.h"
#include "cFile.h"
#include "cLog.h"
#include "cProperty.h"
#include "pkiOssl.h"

namespace {

const EVP_CIPHER* selectCipher(int mode, int bits) {
  switch (mode) {
    case cAesCipher::MODE_ECB:
      return bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case cAesCipher::MODE_CBC:
      return bits == 128 ? EVP_aes_128_cbc() : bits == 192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case cAesCipher::MODE_CFB128:
      return bits == 128   ? EVP_aes_128_cfb128()
             : bits == 192 ? EVP_aes_192_cfb128()
                           : EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// Wipes a buffer of key material or clear text when it goes out of scope.
struct WipeBytes {
  cBytes& b;
  ~WipeBytes() { b.bytesZero(); }
};
struct WipeBuffer {
  void* p;
  size_t n;
  ~WipeBuffer() { OPENSSL_cleanse(p, n); }
};

const size_t kPasswdBuffer = 512;
const int kKeyBytes = 32;

// Reads PSWD.license: false, after its ERROR line, when it is missing. `key`
// gets the AES-256 key, the first 32 bytes of the hex-decoded value, or null
// when the value decodes to fewer bytes.
bool readLicense(const cProperty& props, cBytes& keyBytes, const unsigned char*& key) {
  std::string license = props.getProperty("PSWD.license");
  if (license.empty()) {
    _logger.error("找不到 PSWD.license");
    return false;
  }
  keyBytes.hexDecode(license.c_str());
  OPENSSL_cleanse(&license[0], license.size());
  key = keyBytes.len >= kKeyBytes ? keyBytes.data : nullptr;
  return true;
}

// The IV: the SHA-256 digest of the PSWD.authKey text (null when it is empty).
const unsigned char* authKeyIv(const std::string& authKey, cBytes& ivBytes) {
  if (authKey.empty()) return nullptr;
  cFile text(authKey.data(), static_cast<int>(authKey.size()));
  ivBytes.hexDecode(text.getSHA256().c_str());
  return ivBytes.len >= kKeyBytes ? ivBytes.data : nullptr;
}

// Decrypts at most 512 cipher bytes into a NUL-terminated text.
bool decryptPasswd(cAesCipher& aes, const cBytes& cipherBytes, std::string& password) {
  if (cipherBytes.len <= 0 || static_cast<size_t>(cipherBytes.len) > kPasswdBuffer) return false;
  unsigned char in[kPasswdBuffer] = {};
  unsigned char out[kPasswdBuffer + 1] = {};
  WipeBuffer wipeIn{in, sizeof in};
  WipeBuffer wipeOut{out, sizeof out};
  std::memcpy(in, cipherBytes.data, cipherBytes.len);
  int outLen = static_cast<int>(kPasswdBuffer);
  if (aes.decrypt(in, cipherBytes.len, out, outLen) != 0) return false;
  password.assign(reinterpret_cast<const char*>(out));
  return true;
}

// ERROR lines (and the code of a key that cannot be set) of one protected form
// of the password.
struct DecryptTexts {
  const char* undecodable;
  const char* noKey;
  int noKeyCode;
  const char* failed;
};
const DecryptTexts kEncedTexts{"encedPfxPasswd 內容解碼(Base64)失敗", "encedPfxPasswd 內容解密失敗",
                               ERR_PFX_PASSWORD, "encedPfxPasswd 內容解密失敗"};
const DecryptTexts kPswdB64Texts{"PFX.pswdB64 內容解碼失敗", "PFX.pswdB64 內容解密, 初始化失敗",
                                 ERR_PARAM, "PFX.pswdB64 內容解密"};

// Base64-decodes `b64` and decrypts it with AES-256-ECB under `key`: 0 with
// `password` set, else the step's code after its ERROR line.
int decryptB64(const char* b64, const unsigned char* key, const unsigned char* iv,
               const DecryptTexts& texts, std::string& password) {
  cBytes cipherBytes;
  if (!cipherBytes.base64Decode(b64)) {
    _logger.error(texts.undecodable);
    return ERR_PARAM;
  }
  cAesCipher aes;
  if (!aes.setKey(key, iv, cAesCipher::MODE_ECB, 256)) {
    _logger.error(texts.noKey);
    return texts.noKeyCode;
  }
  if (!decryptPasswd(aes, cipherBytes, password)) {
    if (aes.outOfMemory()) return ERR_MEMORY_ALLOC;
    _logger.error(texts.failed);
    return ERR_PARAM;
  }
  return 0;
}

// The key material of makeSignPasswd's properties file: PSWD.license's key
// and the PSWD.authKey text. 0, or the code after its ERROR line.
int readPasswdKeys(const char* propertyFile, cBytes& keyBytes, const unsigned char*& key,
                   std::string& authKey) {
  if (!propertyFile || !*propertyFile) {
    _logger.error("參數 propertyFile 為 NULL");
    return ERR_PROPERTY_READ;
  }
  cProperty props;
  if (!props.loadFromFile(propertyFile)) {
    _logger.error("property 檔讀取失敗");
    return ERR_PROPERTY_READ;
  }
  if (!readLicense(props, keyBytes, key)) return ERR_PARAM;
  authKey = props.getProperty("PSWD.authKey");
  if (authKey.empty()) {
    _logger.error("找不到 PSWD.authKey");
    return ERR_PARAM;
  }
  return 0;
}

// The password encrypted with `aes` as Base64 in `text`: 0, ERR_ENCRYPT
// after its ERROR line, or ERR_MEMORY_ALLOC when the text cannot be made.
int encryptToBase64(cAesCipher& aes, const char* passwd, cChars& text) {
  unsigned char work[kPasswdBuffer] = {};
  WipeBuffer wipeWork{work, sizeof work};
  int workLen = static_cast<int>(kPasswdBuffer);
  size_t plainLen = std::strlen(passwd);
  if (plainLen > 0x7FFFFF00 || aes.encrypt(reinterpret_cast<const unsigned char*>(passwd),
                                           static_cast<int>(plainLen), work, workLen) != 0) {
    if (aes.outOfMemory()) return ERR_MEMORY_ALLOC;
    _logger.error("加密失敗");
    return ERR_ENCRYPT;
  }
  return text.base64Encode(work, workLen) ? 0 : ERR_MEMORY_ALLOC;
}

// Hands `text` out as makeSignPasswd does: its length alone when `out` is
// null; else the text, when `out` (of *outLen bytes, cleared first) has room
// for it and a NUL, or ERR_MEMORY_SHORT. *outLen gets the text's length.
int copyText(const cChars& text, char* out, int* outLen) {
  if (!out) {
    *outLen = text.len;
    return 0;
  }
  const int size = *outLen;
  if (size > 0) std::memset(out, 0, static_cast<size_t>(size));
  *outLen = text.len;
  if (text.len + 1 > size) return ERR_MEMORY_SHORT;
  std::memcpy(out, text.data, static_cast<size_t>(text.len));
  return 0;
}

int decryptEnced(const unsigned char* key, const std::string& authKey, const char* encedPfxPasswd,
                 std::string& password) {
  cBytes ivBytes;
  WipeBytes wipeIv{ivBytes};
  const unsigned char* iv = authKeyIv(authKey, ivBytes);
  return decryptB64(encedPfxPasswd, key, iv, kEncedTexts, password);
}

}  // namespace

cAesCipher::cAesCipher() : keyBits(-1), mode(-1), key{}, iv{} {}

cAesCipher::~cAesCipher() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

bool cAesCipher::setKey(const unsigned char* keyBytes, const unsigned char* ivBytes, int newMode,
                        int bits) {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  keyBits = -1;
  mode = -1;
  if (!keyBytes || newMode < MODE_ECB || newMode > MODE_CFB128) return false;
  mode = newMode;
  if (bits != 128 && bits != 192 && bits != 256) return false;
  const size_t n = static_cast<size_t>(bits / 8);
  keyBits = bits;
  std::memcpy(key, keyBytes, n);
  if (ivBytes) std::memcpy(iv, ivBytes, n);
  return true;
}

int cAesCipher::encrypt(const unsigned char* in, int inLen, unsigned char* out, int& outLen) {
  return run(true, in, inLen, out, outLen);
}

int cAesCipher::decrypt(const unsigned char* in, int inLen, unsigned char* out, int& outLen) {
  return run(false, in, inLen, out, outLen);
}

int cAesCipher::run(bool encrypting, const unsigned char* in, int inLen, unsigned char* out,
                    int& outLen) {
  noMemory = false;
  if (keyBits <= 0 || !in || inLen <= 0) return -1;
  const EVP_CIPHER* cipher = selectCipher(mode, keyBits);
  if (!cipher) return -1;
  if (inLen > 0x7FFFFFFF - keyBits) return -1;
  if (!pki::opensslReady()) {
    noMemory = true;
    return -1;
  }
  pki::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, mode == MODE_ECB ? nullptr : iv,
                                encrypting ? 1 : 0) != 1) {
    // The cipher and its key are the library's own: only memory can fail here.
    noMemory = true;
    return -1;
  }
  std::vector<unsigned char> work(static_cast<size_t>(inLen) + static_cast<size_t>(keyBits));
  WipeBuffer wipe{work.data(), work.size()};
  int n = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), work.data(), &n, in, inLen) != 1) return -1;
  if (EVP_CipherFinal_ex(ctx.get(), work.data() + n, &last) != 1) return -1;
  int produced = n + last;
  if (out && outLen >= produced) {
    if (produced > 0) std::memcpy(out, work.data(), static_cast<size_t>(produced));
    outLen = produced;
    return 0;
  }
  return produced;
}

int cAesCipher::makeSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen,
                               const char* propertyFile, const char* passwd) {
  cBytes keyBytes;
  WipeBytes wipeKey{keyBytes};
  const unsigned char* key = nullptr;
  std::string authKey;
  if (const int code = readPasswdKeys(propertyFile, keyBytes, key, authKey)) return code;
  if (!passwd || !*passwd) {
    _logger.error("passwd 參數錯誤");
    return ERR_PARAM;
  }
  if (!encedPfxPasswdLen) {
    _logger.error("參數 encedPfxPasswdLen 為 NULL");
    return ERR_PARAM;
  }
  cBytes ivBytes;
  WipeBytes wipeIv{ivBytes};
  const unsigned char* iv = authKeyIv(authKey, ivBytes);

  cAesCipher aes;
  if (!aes.setKey(key, iv, MODE_ECB, 256)) {
    _logger.error("PFX.pswdB64 內容解碼失敗");
    return ERR_PFX_PASSWORD;
  }
  cChars text;
  if (const int code = encryptToBase64(aes, passwd, text)) return code;
  return copyText(text, encedPfxPasswd, encedPfxPasswdLen);
}

int cAesCipher::choosePfxPasswd(const cProperty& props, const char* encedPfxPasswd,
                                std::string& password) {
  password.clear();
  cBytes keyBytes;
  WipeBytes wipeKey{keyBytes};
  const unsigned char* key = nullptr;
  if (!readLicense(props, keyBytes, key)) return ERR_PARAM;

  std::string authKey = props.getProperty("PSWD.authKey");
  bool haveEnced = encedPfxPasswd && *encedPfxPasswd;
  if (!authKey.empty()) {
    if (!haveEnced) {
      _logger.error("參數 encedPfxPasswd 內容錯誤!");
      return ERR_PARAM;
    }
    return decryptEnced(key, authKey, encedPfxPasswd, password);
  }
  if (haveEnced) return decryptEnced(key, authKey, encedPfxPasswd, password);

  password = props.getProperty("PFX.pswd");
  if (!password.empty()) return 0;

  _logger.warn("找不到 PFX.pswd 續找 PFX.pswdB64");
  std::string b64 = props.getProperty("PFX.pswdB64");
  if (b64.empty()) {
    _logger.error("找不到 PFX.pswdB64");
    return ERR_PARAM;
  }
  return decryptB64(b64.c_str(), key, key, kPswdB64Texts, password);
}
