// PKCS#12 loading: the input is the user's certificate file, loaded with the
// test PKI's password; a file that loads is taken through what the signer
// reads of it (certificate texts, validity, key usage, signer filter, the
// other certificates of the file).
//
// Nearly every change to a file breaks its integrity MAC, which the loader
// checks first; so an input that still parses is loaded a second time with
// its MAC made anew over the changed content (same digest, salt and
// iteration count), which takes the loader on into the file's bags.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>

#include "cPkcs12.h"
#include "cX509.h"
#include "fuzzcommon.h"

namespace {

std::string folder;
std::string password;

void readCert(X509* x) {
  cX509 c(x);
  c.getSubject();
  c.getIssuer();
  c.getSubjectCN();
  c.getIssuerCN();
  c.isRootCert();
  c.gerSerial();
  c.getKeyUsage();
  c.isCaCert();
  c.getNotbefore();
  c.getNotafter();
  c.getCrlDP();
  c.getSKI();
  c.getAKI();
  c.getFinger();
  c.getCertB64();
}

// The input with its MAC made anew; "" when it does not parse or has no MAC.
std::string withFreshMac(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  pki::UniquePtr<PKCS12> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
  std::string out;
  if (p12 && PKCS12_mac_present(p12.get())) {
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iter = nullptr;
    const X509_ALGOR* alg = nullptr;
    PKCS12_get0_mac(nullptr, &alg, &salt, &iter, p12.get());
    const ASN1_OBJECT* obj = nullptr;
    if (alg) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    const EVP_MD* md = obj ? EVP_get_digestbyobj(obj) : nullptr;
    const long rounds = iter ? ASN1_INTEGER_get(iter) : 1;
    // A count past the seeds' tenfold only slows the run down.
    if (md && salt && rounds > 0 && rounds <= 20480) {
      const std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(salt)),
                          static_cast<size_t>(ASN1_STRING_length(salt)));
      if (PKCS12_set_mac(p12.get(), password.c_str(), -1,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                         static_cast<int>(s.size()), static_cast<int>(rounds), md) == 1) {
        unsigned char* der = nullptr;
        const int n = i2d_PKCS12(p12.get(), &der);
        if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
      }
    }
  }
  ERR_clear_error();
  return out;
}

int load(const void* data, size_t size) {
  fuzz::writeFile(folder + "/user.p12", data, size);
  cPkcs12 pfx;
  const int code = pfx.loadPfxFile(folder.c_str(), "user.p12", password.c_str());
  if (code != 0 && code != 1102 && code != 5208) __builtin_trap();
  if (code != 0) {
    if (pfx.getCert() || pfx.getPrivateKey() || pfx.getCaList()) __builtin_trap();
    return code;
  }
  if (!pfx.getCert() || !pfx.getPrivateKey()) __builtin_trap();
  readCert(pfx.getCert());
  if (STACK_OF(X509)* others = pfx.getCaList()) {
    for (int i = 0; i < sk_X509_num(others); ++i) readCert(sk_X509_value(others, i));
  }
  pfx.checkCertValid();
  pfx.checkKeyUsageForSign();
  pfx.checkSignerFilter(
      "//S_C=TW,S_O=Kelvora Brokerage,S_OU=Trading,S_CN=Signer,I_O=Kelvora Test Trust//"
      "I_CN=Issuing,S_OU=Desk 7//");
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  folder = fuzz::makeDir("p12");
  password = fuzz::pki_files::fact("password");
  // What the first load of a legacy file would set up, ahead of every input.
  (void)pki::opensslReady();
  (void)pki::loadLegacyProvider();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  load(data, size);
  const std::string fresh = withFreshMac(data, size);
  if (!fresh.empty() && fresh != std::string(reinterpret_cast<const char*>(data), size))
    load(fresh.data(), fresh.size());
  return 0;
}
