// The exported functions under allocation failures: whatever allocation of a
// call fails, nothing is thrown across the C interface; the call gives the
// memory-failure code 5002 (a text function: null) or a code of its own.
//
// This program replaces operator new and delete (failing_new.h).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "allocfail/failing_new.h"
#include "cBytes.h"
#include "cErr.h"
#include "coretest.h"
#include "pkiGlobal_C.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

struct Sweep {
  long failedCalls = 0;  // calls in which an allocation failed
  long escaped = 0;      // ... and an exception left the function
  long guarded = 0;      // ... and the function gave the memory-failure result
};

// Calls `call` once per allocation it makes, the n-th call with its n-th
// allocation failing, until a call ends before its n-th allocation. `prepare`
// runs before each call, with no allocation failing.
template <class R>
Sweep sweep(const std::function<void()>& prepare, const std::function<R()>& call, R memoryFailure) {
  Sweep out;
  for (long n = 0; n < 100000; ++n) {
    prepare();
    allocfail::failed = 0;
    allocfail::countdown = n;
    R result{};
    bool escaped = false;
    try {
      result = call();
    } catch (...) {
      escaped = true;
    }
    allocfail::countdown = -1;
    if (allocfail::failed == 0) break;
    ++out.failedCalls;
    if (escaped)
      ++out.escaped;
    else if (result == memoryFailure)
      ++out.guarded;
  }
  return out;
}

struct IntCase {
  const char* name;
  std::function<void()> prepare;
  std::function<int()> call;
};
struct TextCase {
  const char* name;
  std::function<void()> prepare;
  std::function<const char*()> call;
};

void exportedFunctionsScenario() {
  verifytest::ScenarioChecks check("exported-alloc-failures");
  const std::string signProps = coretest::env("SIGN_PROPS");
  const std::string verifyProps = coretest::env("VERIFY_PROPS");
  const std::string doc = coretest::env("SIGN_DOC");
  const std::string verifyFile = coretest::env("VERIFY_FILE");
  const std::string password = testpki::password();

  char enc[512] = {0};
  int encLen = sizeof enc;
  check.expect(MakeQELMSignPasswd(enc, &encLen, signProps.c_str(), password.c_str()) == 0,
               "MakeQELMSignPasswd");
  check.expect(QELMSignInitial(signProps.c_str(), enc) == 0, "QELMSignInitial");
  check.expect(SignPkcs7("abc", "BIG5") == 0, "SignPkcs7");
  const std::string signature = GetSignedPkcs7() ? GetSignedPkcs7() : "";
  cBytes der;
  check.expect(der.base64Decode(signature.c_str()), "the signature's DER bytes");
  check.expect(QELMVerifyInitial(verifyProps.c_str()) == 0, "QELMVerifyInitial");
  check.expect(VerifyPkcs7(signature.c_str()) == 0, "VerifyPkcs7");

  const unsigned char bytes[] = {'a', 'b', 'c'};
  auto nothing = [] {};
  auto signed_ = [] { SignPkcs7("abc", "BIG5"); };
  auto verified = [&] { VerifyPkcs7(signature.c_str()); };
  const IntCase intCases[] = {
      {"MakeQELMSignPasswd", nothing,
       [&] {
         char buf[512];
         int len = sizeof buf;
         return MakeQELMSignPasswd(buf, &len, signProps.c_str(), password.c_str());
       }},
      {"QELMSignInitial", nothing, [&] { return QELMSignInitial(signProps.c_str(), enc); }},
      {"SignPkcs7", nothing, [] { return SignPkcs7("abc", "BIG5"); }},
      {"SignPkcs7Bin", nothing, [&] { return SignPkcs7Bin(bytes, 3); }},
      {"SignPkcs7File", nothing, [&] { return SignPkcs7File(doc.c_str()); }},
      {"QELMVerifyInitial", nothing, [&] { return QELMVerifyInitial(verifyProps.c_str()); }},
      {"VerifyPkcs7", nothing, [&] { return VerifyPkcs7(signature.c_str()); }},
      {"VerifyPkcs7Bin", nothing, [&] { return VerifyPkcs7Bin(der.data, der.len); }},
      {"GetVerifyContentData", verified,
       [] {
         unsigned char buf[64];
         int len = sizeof buf;
         return GetVerifyContentData(buf, &len);
       }},
  };
  // GetPkiVersion, GetSignedPkcs7 and GetErrorCode allocate nothing.
  const TextCase textCases[] = {
      {"GetSignerCertB64", signed_, GetSignerCertB64},
      {"GetSignerCertSubjectCN", signed_, GetSignerCertSubjectCN},
      {"GetSignerCertSubject", signed_, GetSignerCertSubject},
      {"GetSignerCertIssuer", signed_, GetSignerCertIssuer},
      {"GetSignerCertNotBefore", signed_, GetSignerCertNotBefore},
      {"GetSignerCertNotAfter", signed_, GetSignerCertNotAfter},
      {"GetSignerCertSerial", signed_, GetSignerCertSerial},
      {"GetSignerCertFinger", signed_, GetSignerCertFinger},
      {"GetErrorMsg", verified, GetErrorMsg},
      {"GetVerifyContent", verified, GetVerifyContent},
      {"GetVerifyCertB64", verified, GetVerifyCertB64},
      {"GetVerifyCertSubjectCN", verified, GetVerifyCertSubjectCN},
      {"GetVerifyCertSubject", verified, GetVerifyCertSubject},
      {"GetVerifyCertIssuer", verified, GetVerifyCertIssuer},
      {"GetVerifyCertNotBefore", verified, GetVerifyCertNotBefore},
      {"GetVerifyCertNotAfter", verified, GetVerifyCertNotAfter},
      {"GetVerifyCertSerial", verified, GetVerifyCertSerial},
      {"GetVerifyCertFinger", verified, GetVerifyCertFinger},
  };

  auto report = [&](const char* name, const Sweep& s) {
    std::fprintf(
        stderr,
        "%s: %ld calls with a failed allocation, %ld escaped, %ld gave the memory-failure result\n",
        name, s.failedCalls, s.escaped, s.guarded);
    check.expect(s.failedCalls > 0, (std::string(name) + ": an allocation failed").c_str());
    check.expect(s.escaped == 0, (std::string(name) + ": no exception left the function").c_str());
    check.expect(s.guarded > 0, (std::string(name) + ": the memory-failure result").c_str());
  };
  for (const IntCase& c : intCases) {
    report(c.name, sweep<int>(c.prepare, c.call, ERR_MEMORY_ALLOC));
    c.prepare();
    check.expect(c.call() == 0, (std::string(c.name) + ": works again afterwards").c_str());
  }
  for (const TextCase& c : textCases) {
    report(c.name, sweep<const char*>(c.prepare, c.call, nullptr));
    c.prepare();
    check.expect(c.call() != nullptr, (std::string(c.name) + ": works again afterwards").c_str());
  }
  // VerifyPkcs7File last: its failures leave no content for the getters above.
  report("VerifyPkcs7File",
         sweep<int>(
             nothing, [&] { return VerifyPkcs7File(verifyFile.c_str()); }, ERR_MEMORY_ALLOC));
  check.expect(VerifyPkcs7File(verifyFile.c_str()) == 0, "VerifyPkcs7File: works again");
}
coretest::ChildScenario exportedFunctions("exported-alloc-failures", exportedFunctionsScenario);

TEST(ExportedFunctions, AllocationFailuresGiveTheMemoryFailureResultAndThrowNothing) {
  REQUIRE_TESTPKI();
  verifytest::TempDir tmp;
  const std::string license(128, 'A');
  verifytest::writeFile(
      tmp / "sign.properties",
      "LOG.level = DEBUG\nPSWD.license = " + license + "\nPSWD.authKey = FAIL-0000-1111-2222-3333" +
          "\nPFX.path = " + testpki::dir() + "/p12\nPFX.file = ee_valid_aes.p12" +
          "\nPKCS7.digest = SHA256\nPKCS7.addCert = 1\nPKCS7.addPlainText = true\n");
  // The chain check keeps the signer's certificate for the GetVerifyCert... family.
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
  verifytest::writeFile(
      tmp / "verify.properties",
      "LOG.level = DEBUG\nP7B.path = " + p7b + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
          testpki::fact("certs.inter.ski") + "\nVerifyCertChain = TRUE\nVerifyCRL = false\n");
  verifytest::writeFile(tmp / "doc.txt", "document");
  verifytest::writeFile(tmp / "sig.der", verifytest::opensslSign(tmp, "hello", "ee_valid"));
  const coretest::ChildResult r =
      coretest::runChild("exported-alloc-failures", {{"SIGN_PROPS", tmp / "sign.properties"},
                                                     {"VERIFY_PROPS", tmp / "verify.properties"},
                                                     {"SIGN_DOC", tmp / "doc.txt"},
                                                     {"VERIFY_FILE", tmp / "sig.der"}});
  verifytest::expectScenarioPassed(r, "exported-alloc-failures");
  std::string failures;
  for (size_t at = r.out.find("FAILED: "); at != std::string::npos;
       at = r.out.find("FAILED: ", at + 1))
    failures += r.out.substr(at, r.out.find('\n', at) - at + 1);
  EXPECT_EQ(failures, "");
}

}  // namespace
