// cAesCipher: AES-128/192/256 in ECB, CBC or CFB128 (PKCS#7 padding for ECB and
// CBC, none for CFB128) over OpenSSL's EVP interface; and the protection of the
// PKCS#12 password: AES-256-ECB under the key material of the properties file,
// carried as Base64.
#pragma once

#include <string>

class cProperty;

class cAesCipher {
 public:
  enum { MODE_ECB = 0, MODE_CBC = 1, MODE_CFB128 = 2 };

  cAesCipher();
  virtual ~cAesCipher();
  cAesCipher(const cAesCipher&) = delete;
  cAesCipher& operator=(const cAesCipher&) = delete;

  // bits/8 bytes are read from key and, when given, from iv (a null iv means zeros).
  bool setKey(const unsigned char* key, const unsigned char* iv, int mode, int bits);

  // -1 on failure (no key, bad input, OpenSSL failure, bad padding). Otherwise,
  // with L bytes produced: when out is given and outLen >= L, copies them, sets
  // outLen to L and returns 0; else returns L and leaves out and outLen alone.
  int encrypt(const unsigned char* in, int inLen, unsigned char* out, int& outLen);
  int decrypt(const unsigned char* in, int inLen, unsigned char* out, int& outLen);
  // The last encrypt or decrypt failed for want of memory (OpenSSL's).
  bool outOfMemory() const { return noMemory; }

  // QELMSign::MakeQELMSignPasswd: encrypts passwd with PSWD.license / PSWD.authKey
  // of the properties file into Base64. encedPfxPasswd null: *encedPfxPasswdLen
  // gets the text's length. Otherwise *encedPfxPasswdLen holds the buffer size on
  // entry and the text's length on return. Codes 0, ERR_PROPERTY_READ,
  // ERR_MEMORY_SHORT, ERR_PARAM, ERR_ENCRYPT, ERR_PFX_PASSWORD, and
  // ERR_MEMORY_ALLOC when memory runs out.
  static int makeSignPasswd(char* encedPfxPasswd, int* encedPfxPasswdLen, const char* propertyFile,
                            const char* passwd);

  // The password choice of QELMSign::LoadProperty: from PSWD.license,
  // PSWD.authKey, encedPfxPasswd, PFX.pswd and PFX.pswdB64 of `props`.
  // Returns 0 and sets `password`, or ERR_PARAM / ERR_PFX_PASSWORD after its
  // ERROR line, or ERR_MEMORY_ALLOC.
  static int choosePfxPasswd(const cProperty& props, const char* encedPfxPasswd,
                             std::string& password);

 private:
  int run(bool encrypting, const unsigned char* in, int inLen, unsigned char* out, int& outLen);

  static constexpr int kMaxKeyBytes = 32;  // AES-256

  int keyBits;  // 128, 192 or 256 once a key is set, else -1
  int mode;
  bool noMemory = false;
  // The first keyBits/8 bytes are in use; both are wiped whenever the key is
  // replaced and when the object ends.
  unsigned char key[kMaxKeyBytes];
  unsigned char iv[kMaxKeyBytes];
};
