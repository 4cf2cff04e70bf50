// PKCS#7 verification: the input is a signature as DER (and, when it looks
// like one, as Base64 or PEM text), verified with the chain and CRL checks on
// against the test PKI's issuing chain and its CRL of every reason; what the
// verifier hands out afterwards (content in both forms, signer texts) is read.
// As a file, the same input must give the code of the form its first byte
// names.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QELMVerify.h"
#include "cCertChainList.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "fuzzcommon.h"

namespace {

// The verifier's own settings and chain store; the process-wide ones stay unused.
cProperty* props;
cTimerMap* timers;
cCertChainList* chains;
QELMVerify* verifier;
std::string signatureFile;

void readResults(int code) {
  const char* content = verifier->GetVerifyContent();
  if (content && code != 0) __builtin_trap();  // a refused signature leaves no content
  int length = 0;
  const int query = verifier->GetVerifyContentData(nullptr, length);
  if (query == 5003 && length > 0) {
    std::vector<unsigned char> buffer(static_cast<size_t>(length));
    if (verifier->GetVerifyContentData(buffer.data(), length) != 0) __builtin_trap();
  } else if (query != 5051 && !(query == 5005 && length == 0)) {
    __builtin_trap();
  }
  verifier->GetVerifyCertB64();
  verifier->GetVerifyCertSubjectCN();
  verifier->GetVerifyCertSubject();
  verifier->GetVerifyCertIssuer();
  verifier->GetVerifyCertNotBefore();
  verifier->GetVerifyCertNotAfter();
  verifier->GetVerifyCertSerial();
  verifier->GetVerifyCertFinger();
  verifier->GetErrorMsg();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  namespace files = fuzz::pki_files;
  const std::string p7b = fuzz::makeDir("P7B");
  const std::string crl = fuzz::makeDir("CRL");
  files::copy("p7b.chain.path", p7b + "/chain.p7b");
  files::copy("crl.inter_reasons.path", crl + "/inter.crl");
  const std::string propsFile = fuzz::tempDir() + "/verify.properties";
  fuzz::writeFile(propsFile,
                  "P7B.path = " + p7b + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
                      files::fact("certs.inter.ski") + "\nCRL.path = " + crl +
                      "\nP7B0.crlFile0 = inter.crl\nVerifyCertChain = TRUE\nVerifyCRL = TRUE\n");
  props = new cProperty();
  timers = new cTimerMap();
  chains = new cCertChainList(timers);
  verifier = new QELMVerify(props, chains);
  if (verifier->LoadProperty(propsFile.c_str()) != 0 || chains->size() != 1)
    fuzz::fail("the verifier did not load the test PKI chain");
  signatureFile = fuzz::tempDir() + "/signature.p7s";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int code = verifier->VerifyPkcs7Bin(data, static_cast<int>(size));
  readResults(code);
  const char first = size > 0 ? static_cast<char>(data[0]) : '\0';
  if (first == '-' || first == 'M') {
    const std::string text = fuzz::text(data, size);
    code = verifier->VerifyPkcs7(text.c_str());
    readResults(code);
  }
  if (first == '-' || first == 'M' || first == '0') {
    fuzz::writeFile(signatureFile, data, size);
    const int fromFile = verifier->VerifyPkcs7File(signatureFile.c_str());
    if (fromFile != code) __builtin_trap();
    readResults(fromFile);
  }
  return 0;
}
