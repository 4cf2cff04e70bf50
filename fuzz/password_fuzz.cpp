// Protected passwords: the input's first line is the protected password as
// the certificate module hands it to the signer (Base64 of AES-256-ECB), the
// rest the properties text that holds the key material (PSWD.license,
// PSWD.authKey) and the other password keys (PFX.pswd, PFX.pswdB64).
//
// The password choice of the signer runs on both; then the first line, taken
// as a password in clear, is protected with the same properties file and must
// come back unchanged from the choice.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cAesCipher.h"
#include "cProperty.h"
#include "fuzzcommon.h"

namespace {

std::string propsFile;

bool knownCode(int code) { return code == 0 || code == 5005 || code == 5208; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  propsFile = fuzz::tempDir() + "/p7Sign.properties";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string first = fuzz::text(data, eol == std::string::npos ? size : eol);
  const std::string rest = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  const std::string restText = rest.substr(0, rest.find('\0'));

  cProperty props;
  props.parse(restText.c_str());
  std::string password;
  int code = cAesCipher::choosePfxPasswd(props, first.c_str(), password);
  if (!knownCode(code) || (code != 0 && !password.empty())) __builtin_trap();
  code = cAesCipher::choosePfxPasswd(props, nullptr, password);
  if (!knownCode(code) || (code != 0 && !password.empty())) __builtin_trap();

  // Round trip through the protection of the same file.
  fuzz::writeFile(propsFile, rest);
  char protectedText[512];
  int length = sizeof protectedText;
  code = cAesCipher::makeSignPasswd(protectedText, &length, propsFile.c_str(), first.c_str());
  if (code == 0) {
    if (length <= 0 || static_cast<size_t>(length) != std::strlen(protectedText)) __builtin_trap();
    int queried = 0;
    if (cAesCipher::makeSignPasswd(nullptr, &queried, propsFile.c_str(), first.c_str()) != 0 ||
        queried != length)
      __builtin_trap();
    std::string back;
    if (cAesCipher::choosePfxPasswd(props, protectedText, back) != 0 || back != first)
      __builtin_trap();
  } else if (code != 1202 && code != 5003 && code != 5005 && code != 5063 && code != 5208) {
    __builtin_trap();
  }
  return 0;
}
