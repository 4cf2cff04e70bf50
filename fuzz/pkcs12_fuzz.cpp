// PKCS#12 loading: the input is the user's certificate file, loaded with the
// test PKI's password; a file that loads is taken through what the signer
// reads of it (certificate texts, validity, key usage, signer filter, the
// other certificates of the file).
#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet();
    folder = fuzz::makeDir("p12");
    password = fuzz::pki_files::fact("password");
    cPkcs12::initProviders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeFile(folder + "/user.p12", data, size);
    cPkcs12 pfx;
    const int code = pfx.loadPfxFile(folder.c_str(), "user.p12", password.c_str());
    if (code != 0 && code != 1102 && code != 5208) __builtin_trap();
    if (code != 0) {
        if (pfx.getCert() || pfx.getPrivateKey() || pfx.getCaList()) __builtin_trap();
        return 0;
    }
    if (!pfx.getCert() || !pfx.getPrivateKey()) __builtin_trap();
    readCert(pfx.getCert());
    if (STACK_OF(X509)* others = pfx.getCaList()) {
        for (int i = 0; i < sk_X509_num(others); ++i) readCert(sk_X509_value(others, i));
    }
    pfx.checkCertValid();
    pfx.checkKeyUsageForSign();
    pfx.checkSignerFilter("//S_C=TW,S_O=Kelvora Brokerage,S_OU=Trading,S_CN=Signer,I_O=Kelvora Test Trust//"
                          "I_CN=Issuing,S_OU=Desk 7//");
    return 0;
}
