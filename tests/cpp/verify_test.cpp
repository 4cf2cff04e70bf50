#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QELMSign.h"
#include "QELMVerify.h"
#include "cBytes.h"
#include "cCertChainList.h"
#include "cChars.h"
#include "cErr.h"
#include "cLog.h"
#include "cProperty.h"
#include "cTextConv.h"
#include "cTimerEntry.h"
#include "cUpdateCrlThread.h"
#include "cX509.h"
#include "pkiGlobal_C.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::TempDir;

const std::string kUtf16Test("\x2c\x6e\x66\x8a", 4);      // 測試 in UTF-16LE
const std::string kBig5TestA("\xb4\xfa\xb8\xd5\x41", 5);  // 測試A in BIG5 (odd byte count)

std::string b64(const std::string& bytes) {
  cChars text;
  text.base64Encode(bytes.data(), static_cast<int>(bytes.size()));
  return text.c_str();
}

// A chain folder with the issuing CA's bundle, a CRL folder with its CRL of
// every reason, and properties files over them.
class VerifierFiles {
 public:
  VerifierFiles() {
    const std::string p7b = verifytest::makeDir(tmp, "P7B");
    const std::string crl = verifytest::makeDir(tmp, "CRL");
    verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
    verifytest::copyPki("crl.inter_reasons.path", crl + "/inter.crl");
    base = "P7B.path = " + p7b +
           "\nP7B0.name = chain.p7b\nP7B0.SKI = " + testpki::fact("certs.inter.ski") +
           "\nCRL.path = " + crl + "\nP7B0.crlFile0 = inter.crl\n";
  }
  // A properties file with the chain and CRL flags; its path.
  std::string propsFile(const std::string& name, bool chain, bool crl) const {
    const std::string path = tmp / name;
    verifytest::writeFile(path, base + "VerifyCertChain = " + (chain ? "TRUE" : "false") +
                                    "\nVerifyCRL = " + (crl ? "true" : "FALSE") + "\n");
    return path;
  }

  TempDir tmp;
  std::string base;
};

class Verifier : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_TESTPKI(); }
  // Loads the verifier with the given flags.
  void load(bool chain, bool crl) {
    ASSERT_EQ(verifier.LoadProperty(files.propsFile("verify.properties", chain, crl).c_str()), 0);
    ASSERT_TRUE(verifier.GetInited());
  }
  int verify(const std::string& der) {
    return verifier.VerifyPkcs7Bin(reinterpret_cast<const unsigned char*>(der.data()),
                                   static_cast<int>(der.size()));
  }
  std::string content() {
    int len = 0;
    if (verifier.GetVerifyContentData(nullptr, len) != ERR_MEMORY_SHORT) return "";
    std::string out(static_cast<size_t>(len), '\0');
    EXPECT_EQ(verifier.GetVerifyContentData(reinterpret_cast<unsigned char*>(&out[0]), len), 0);
    return out;
  }

  VerifierFiles files;
  cProperty settings;
  cTimerMap timers;
  cCertChainList chains{&timers};
  QELMVerify verifier{&settings, &chains};
};

struct SignatureCase {
  const char* label;
  const char* signer;
  bool chain;
  bool crl;
  bool tamper;
  int code;
};
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.label; }

class VerifySignature : public Verifier, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(VerifySignature, ChecksSignatureChainAndCrlAsConfigured) {
  const SignatureCase& c = GetParam();
  load(c.chain, c.crl);
  std::string der = verifytest::opensslSign(files.tmp, "order 2330 buy 1000", c.signer);
  ASSERT_FALSE(der.empty());
  if (c.tamper) {
    const size_t at = der.find("2330");
    ASSERT_NE(at, std::string::npos);
    der[at] = '9';
  }
  EXPECT_EQ(verify(der), c.code);
  EXPECT_EQ(verifier.GetErrorCode(), c.code);
  EXPECT_STREQ(verifier.GetErrorMsg(), cErr::getMessage(c.code).c_str());
  EXPECT_EQ(content(), c.code == 0 ? "order 2330 buy 1000" : "");
  const char* serial = verifier.GetVerifyCertSerial();
  if (c.code == 0 && (c.chain || c.crl)) {
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(std::string(serial), testpki::fact(std::string("certs.") + c.signer + ".serial_hex"));
  } else {
    EXPECT_EQ(serial, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifySignature,
    ::testing::Values(
        SignatureCase{"NoChecks", "ee_valid", false, false, false, 0},
        SignatureCase{"Chain", "ee_valid", true, false, false, 0},
        SignatureCase{"ChainAndCrl", "ee_valid", true, true, false, 0},
        SignatureCase{"TamperedContent", "ee_valid", true, true, true, ERR_VERIFY},
        SignatureCase{"TamperedWithoutChecks", "ee_valid", false, false, true, ERR_VERIFY},
        SignatureCase{"RevokedWithoutCrlCheck", "ee_revoked_key_compromise", true, false, false, 0},
        SignatureCase{"Revoked", "ee_revoked_key_compromise", true, true, false,
                      ERR_CERT_REVOKED_KEY_COMPROMISE},
        SignatureCase{"RevokedOnHold", "ee_revoked_certificate_hold", false, true, false,
                      ERR_CERT_HOLD},
        SignatureCase{"RemovedFromCrl", "ee_revoked_remove_from_crl", true, true, false, 0},
        SignatureCase{"UntrustedChain", "ee_root_issued", true, false, false,
                      ERR_CERT_CHAIN_NOT_FOUND},
        SignatureCase{"CrlOnlyStillChecksTheChain", "ee_root_issued", false, true, false,
                      ERR_CERT_CHAIN_NOT_FOUND},
        SignatureCase{"UntrustedWithoutChecks", "ee_root_issued", false, false, false, 0},
        SignatureCase{"ExpiredSigner", "ee_expired", true, false, false, ERR_CERT_EXPIRED},
        SignatureCase{"NotYetValidSigner", "ee_notyet", false, true, false,
                      ERR_CERT_NOT_YET_VALID}),
    [](const ::testing::TestParamInfo<SignatureCase>& i) { return std::string(i.param.label); });

TEST_F(Verifier, SignerCertificateFieldsAfterAChainCheck) {
  load(true, false);
  ASSERT_EQ(verify(verifytest::opensslSign(files.tmp, "x", "ee_valid")), 0);
  auto fact = [](const std::string& k) { return testpki::fact("certs.ee_valid." + k); };
  EXPECT_STREQ(verifier.GetVerifyCertSubject(), fact("subject").c_str());
  EXPECT_STREQ(verifier.GetVerifyCertSubjectCN(), fact("subject_cn").c_str());
  EXPECT_STREQ(verifier.GetVerifyCertIssuer(), fact("issuer").c_str());
  EXPECT_STREQ(verifier.GetVerifyCertNotBefore(), fact("not_before").c_str());
  EXPECT_STREQ(verifier.GetVerifyCertNotAfter(), fact("not_after").c_str());
  EXPECT_STREQ(verifier.GetVerifyCertSerial(), "0A1B");
  EXPECT_STREQ(verifier.GetVerifyCertFinger(), fact("finger").c_str());
  EXPECT_EQ(std::string(verifier.GetVerifyCertB64()),
            b64(verifytest::readFile(testpki::path(fact("der")))));

  // A failed verification leaves no certificate.
  EXPECT_EQ(verifier.VerifyPkcs7(""), ERR_PARAM);
  EXPECT_EQ(verifier.GetVerifyCertSubject(), nullptr);
  EXPECT_EQ(verifier.GetVerifyContent(), nullptr);
}

TEST_F(Verifier, MalformedInputs) {
  load(false, false);
  struct Case {
    const char* label;
    const char* b64;
    int code;
  };
  const std::string detached = b64(verifytest::opensslSign(files.tmp, "x", "ee_valid", ""));
  ASSERT_FALSE(detached.empty());
  const std::string recipient = testpki::path(testpki::fact("certs.ee_valid.pem"));
  verifytest::writeFile(files.tmp / "plain", "secret");
  ASSERT_EQ(verifytest::shell("openssl cms -encrypt -aes256 -outform DER -in " +
                              verifytest::quoted(files.tmp / "plain") + " -out " +
                              verifytest::quoted(files.tmp / "env.der") + " " +
                              verifytest::quoted(recipient)),
            0);
  const std::string enveloped = b64(verifytest::readFile(files.tmp / "env.der"));
  const Case cases[] = {
      {"null", nullptr, ERR_PARAM},
      {"empty", "", ERR_PARAM},
      {"only white space", " \r\n ", ERR_BASE64},
      {"armour without footer", "-----BEGIN PKCS7-----\nMIIB\n", ERR_BASE64},
      {"not DER", "QUJD", ERR_PKCS7_FORMAT},
      {"detached", detached.c_str(), ERR_VERIFY_SIGNER_CERT},
      {"enveloped", enveloped.c_str(), ERR_PKCS7_FORMAT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verifier.VerifyPkcs7(c.b64), c.code) << c.label;
    EXPECT_EQ(verifier.GetVerifyContent(), nullptr) << c.label;
  }
  const unsigned char byte = 0x30;
  EXPECT_EQ(verifier.VerifyPkcs7Bin(nullptr, 4), ERR_PARAM);
  EXPECT_EQ(verifier.VerifyPkcs7Bin(&byte, 0), ERR_PARAM);
}

TEST_F(Verifier, FilesInDerPemOrBase64) {
  load(true, true);
  const std::string der = verifytest::opensslSign(files.tmp, "file content", "ee_valid");
  const std::string pem = "-----BEGIN PKCS7-----\r\n" + b64(der) + "\r\n-----END PKCS7-----\r\n";
  struct Case {
    const char* label;
    std::string bytes;
    int code;
  };
  const Case cases[] = {
      {"DER", der, 0},
      {"PEM", pem, 0},
      {"Base64", b64(der), 0},
      {"empty", "", ERR_PKCS7_FORMAT},
      {"other first byte", "x" + der, ERR_PKCS7_FORMAT},
  };
  for (const Case& c : cases) {
    const std::string path = files.tmp / "sig.p7";
    verifytest::writeFile(path, c.bytes);
    EXPECT_EQ(verifier.VerifyPkcs7File(path.c_str()), c.code) << c.label;
    EXPECT_EQ(content(), c.code == 0 ? "file content" : "") << c.label;
  }
  EXPECT_EQ(verifier.VerifyPkcs7File((files.tmp / "absent.p7").c_str()), ERR_FILE_READ);
  EXPECT_EQ(verifier.VerifyPkcs7File(nullptr), ERR_PARAM);
  EXPECT_EQ(verifier.VerifyPkcs7File(""), ERR_PARAM);
}

TEST_F(Verifier, ContentDataNeedsABufferOfTheContentsSize) {
  load(false, false);
  ASSERT_EQ(verify(verifytest::opensslSign(files.tmp, "0123456789", "ee_valid")), 0);
  unsigned char buf[16] = {};
  int len = 9;
  EXPECT_EQ(verifier.GetVerifyContentData(buf, len), ERR_MEMORY_SHORT);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(verifier.GetVerifyContentData(buf, len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "0123456789");

  EXPECT_EQ(verifier.VerifyPkcs7("QUJD"), ERR_PKCS7_FORMAT);
  len = 7;
  EXPECT_EQ(verifier.GetVerifyContentData(buf, len), ERR_VERIFY_SIGNER_CERT);
  EXPECT_EQ(len, 7);
}

TEST_F(Verifier, ContentTextIsUtf16LeElseBig5) {
  load(false, false);
  struct Case {
    const char* label;
    std::string content;
    const char* text;
  };
  const Case cases[] = {
      {"UTF-16LE", kUtf16Test, "測試"},
      {"BIG5 with an odd byte count", kBig5TestA, "測試A"},
      {"ASCII with an odd byte count", "abc", "abc"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(verify(verifytest::opensslSign(files.tmp, c.content, "ee_valid")), 0) << c.label;
    const char* first = verifier.GetVerifyContent();
    ASSERT_NE(first, nullptr) << c.label;
    EXPECT_STREQ(first, c.text) << c.label;
  }
}

TEST_F(Verifier, LoadPropertyKeepsTheFirstFilesValues) {
  EXPECT_EQ(verifier.LoadProperty(nullptr), ERR_PARAM);
  EXPECT_EQ(verifier.LoadProperty(""), ERR_PARAM);
  EXPECT_EQ(verifier.LoadProperty((files.tmp / "absent.properties").c_str()), ERR_PROPERTY_READ);
  EXPECT_FALSE(verifier.GetInited());
  load(true, false);
  EXPECT_EQ(chains.size(), 1u);
  // The second file asks for no checks; the first file's values stay.
  EXPECT_EQ(verifier.LoadProperty(files.propsFile("other.properties", false, false).c_str()), 0);
  EXPECT_EQ(verify(verifytest::opensslSign(files.tmp, "x", "ee_root_issued")),
            ERR_CERT_CHAIN_NOT_FOUND);
}

TEST_F(Verifier, VerifiesSignaturesOfTheLibrarysSigner) {
  load(true, true);
  verifytest::writeFile(
      files.tmp / "sign.properties",
      "PSWD.license = " + std::string(128, 'A') + "\nPFX.path = " + testpki::path("p12") +
          "\nPFX.file = ee_valid_aes.p12\nPFX.pswd = " + testpki::password() +
          "\nPKCS7.digest = SHA256\nPKCS7.addCert = 2\nPKCS7.addPlainText = TRUE\n");
  QELMSign signer;
  ASSERT_EQ(signer.LoadProperty((files.tmp / "sign.properties").c_str(), nullptr), 0);
  ASSERT_EQ(signer.SignPkcs7("測試", "UTF-16LE"), 0);
  ASSERT_NE(signer.GetSignedPkcs7(), nullptr);
  EXPECT_EQ(verifier.VerifyPkcs7(signer.GetSignedPkcs7()), 0);
  EXPECT_STREQ(verifier.GetVerifyContent(), "測試");
  EXPECT_STREQ(verifier.GetVerifyCertSerial(), "0A1B");
}

struct ConvertCase {
  const char* label;
  const char* input;  // null: no input
  int inputLen;
  const char* from;
  bool withOutput;
  bool result;
  const char* output;  // what the output holds afterwards
};
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.label; }

class ConvertToUtf8 : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertToUtf8, ConvertsOrLeavesTheOutputAsDocumented) {
  const ConvertCase& c = GetParam();
  cBytes in;
  if (c.input) in = cBytes(c.input, c.inputLen);
  cBytes out("kept", 4);
  EXPECT_EQ(
      convertAnyToUniCodeString(c.input ? &in : nullptr, c.from, c.withOutput ? &out : nullptr),
      c.result);
  const std::string got =
      out.data ? std::string(reinterpret_cast<const char*>(out.data), out.len) : "";
  EXPECT_EQ(got, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertToUtf8,
    ::testing::Values(ConvertCase{"Big5", "\xb4\xfa\xb8\xd5", 4, "BIG5", true, true, "測試"},
                      ConvertCase{"Utf16le", "\x2c\x6e\x66\x8a", 4, "UTF-16LE", true, true, "測試"},
                      ConvertCase{"NoInput", nullptr, 0, "BIG5", true, false, "kept"},
                      ConvertCase{"EmptyInput", "", 0, "BIG5", true, false, "kept"},
                      ConvertCase{"NoOutput", "ab", 2, "BIG5", false, false, "kept"},
                      ConvertCase{"UnknownEncoding", "ab", 2, "NO-SUCH-ENCODING", true, false, ""},
                      ConvertCase{"NoEncoding", "ab", 2, nullptr, true, false, ""},
                      ConvertCase{"OddUtf16le", "abc", 3, "UTF-16LE", true, false, ""},
                      ConvertCase{"InvalidBig5", "\xff\xff", 2, "BIG5", true, false, ""}),
    [](const ::testing::TestParamInfo<ConvertCase>& i) { return std::string(i.param.label); });

// ---- the flat interface over globalVerify, each run in a fresh process ----------------

void exportedFunctionsScenario() {
  verifytest::ScenarioChecks check("exported-verify");
  auto expect = [&](bool ok, const char* what) { check.expect(ok, what); };
  unsigned char buf[64];
  int len = sizeof buf;
  expect(GetErrorCode() == ERR_MEMORY_ALLOC, "GetErrorCode before any load");
  expect(GetErrorMsg() == nullptr, "GetErrorMsg before any load");
  expect(VerifyPkcs7("QUJD") == ERR_MEMORY_ALLOC, "VerifyPkcs7 before the load");
  expect(VerifyPkcs7File("x") == ERR_MEMORY_ALLOC, "VerifyPkcs7File before the load");
  expect(GetVerifyContentData(buf, &len) == ERR_MEMORY_ALLOC,
         "GetVerifyContentData before the load");
  expect(GetVerifyContent() == nullptr, "GetVerifyContent before the load");
  expect(SignPkcs7("x", "BIG5") == ERR_CERT_NOT_FOUND, "SignPkcs7 before the signer load");
  expect(GetErrorCode() == ERR_MEMORY_ALLOC, "GetErrorCode after a failed signature");

  expect(QELMVerifyInitial(std::getenv("VERIFY_PROPS")) == 0, "QELMVerifyInitial");
  expect(GetErrorCode() == 0, "GetErrorCode after the load");
  const std::string sig = verifytest::readFile(std::getenv("VERIFY_SIG"));
  expect(VerifyPkcs7(sig.c_str()) == 0, "VerifyPkcs7");
  const char* serial = GetVerifyCertSerial();
  expect(serial && std::strcmp(serial, "0A1B") == 0, "GetVerifyCertSerial");
  len = sizeof buf;
  expect(GetVerifyContentData(buf, &len) == 0 && len == 5 && std::memcmp(buf, "hello", 5) == 0,
         "GetVerifyContentData");
  expect(GetVerifyContentData(buf, nullptr) == ERR_PARAM, "GetVerifyContentData without a length");
  expect(SignPkcs7("x", "BIG5") == ERR_CERT_NOT_FOUND, "SignPkcs7 without a signer");
  expect(GetErrorCode() == 0, "GetErrorCode keeps the verifier's code");
  const char* msg = GetErrorMsg();
  expect(msg && std::strcmp(msg, "成功(0)") == 0, "GetErrorMsg after the load");
  expect(VerifyPkcs7Bin(reinterpret_cast<const unsigned char*>("xx"), 2) == ERR_PKCS7_FORMAT,
         "VerifyPkcs7Bin of junk");
  expect(GetErrorCode() == ERR_PKCS7_FORMAT, "GetErrorCode after a failed verification");
  // The process ends here with the CRL thread running.
}
coretest::ChildScenario exportedFunctions("exported-verify", exportedFunctionsScenario);

TEST(ExportedVerifier, ForwardToTheProcessWideVerifierAndExitCleanly) {
  REQUIRE_TESTPKI();
  VerifierFiles files;
  verifytest::writeFile(files.tmp / "sig.b64",
                        b64(verifytest::opensslSign(files.tmp, "hello", "ee_valid")));
  verifytest::expectScenarioPassed(
      coretest::runChild("exported-verify",
                         {{"VERIFY_PROPS", files.propsFile("v.properties", true, true)},
                          {"VERIFY_SIG", files.tmp / "sig.b64"}}),
      "exported-verify");
}

void loadWithoutPathScenario() {
  verifytest::ScenarioChecks check("verify-load-null");
  auto expect = [&](bool ok, const char* what) { check.expect(ok, what); };
  // A failed first initialisation still starts the CRL thread.
  expect(QELMVerifyInitial(nullptr) == ERR_PARAM, "QELMVerifyInitial(null)");
  expect(globalUpdateCrlThread.load() != nullptr && globalUpdateCrlThread.load()->isStarted(),
         "CRL thread");
  expect(GetErrorCode() == ERR_MEMORY_ALLOC, "GetErrorCode after a failed load");
  expect(VerifyPkcs7("QUJD") == ERR_MEMORY_ALLOC, "VerifyPkcs7 after a failed load");
}
coretest::ChildScenario loadWithoutPath("verify-load-null", loadWithoutPathScenario);

TEST(ExportedVerifier, FailedInitialisationStartsTheCrlThreadAndLeavesTheVerifierUnloaded) {
  verifytest::expectScenarioPassed(coretest::runChild("verify-load-null"), "verify-load-null");
}

void loggingScenario() {
  verifytest::ScenarioChecks check("verify-logging");
  const std::string props = coretest::env("VERIFY_PROPS");
  check.expect(QELMVerifyInitial(props.c_str()) == 0, "first QELMVerifyInitial");
  check.expect(QELMVerifyInitial(props.c_str()) == 0, "second QELMVerifyInitial");
  const std::string sig = verifytest::readFile(coretest::env("VERIFY_SIG"));
  check.expect(VerifyPkcs7(sig.c_str()) == ERR_CERT_HOLD, "VerifyPkcs7 of a signer on hold");
}
coretest::ChildScenario logging("verify-logging", loggingScenario);

TEST(ExportedVerifier, LogsAtTheConfiguredLevelAndAlwaysTheInitialisationLines) {
  REQUIRE_TESTPKI();
  VerifierFiles files;
  const std::string logs = files.tmp / "logs";
  verifytest::writeFile(files.tmp / "v.properties",
                        files.base + "VerifyCRL = TRUE\nLOG.level = warn\nLOG.path = " + logs +
                            "\nLOG.file = verify.log\n");
  verifytest::writeFile(files.tmp / "sig.b64", b64(verifytest::opensslSign(
                                                   files.tmp, "x", "ee_revoked_certificate_hold")));
  verifytest::expectScenarioPassed(
      coretest::runChild("verify-logging", {{"VERIFY_PROPS", files.tmp / "v.properties"},
                                            {"VERIFY_SIG", files.tmp / "sig.b64"}}),
      "verify-logging");
  const std::string log = coretest::readLogFiles(logs, "verify.log");
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Both initialisations write their first lines whatever the level.
  EXPECT_EQ(count(" INFO begin QELMVerify::QELMVerify()"), 2u) << log.substr(0, 3000);
  EXPECT_EQ(count("ERROR 憑證序號已暫禁 : CRL_REASON_CERTIFICATE_HOLD\r\n"), 1u);
  EXPECT_EQ(count("ERROR 憑證鏈驗證失敗 = 憑證保留或暫禁(5026)\r\n"), 1u);
  // Below the level: nothing of the verification.
  EXPECT_EQ(count("end cCertChainList::verifyCert()"), 0u);
  EXPECT_EQ(count("begin QELMVerify::VerifyPkcs7Bin()"), 0u);
}

// The exported signer loaded from SIGN_PROPS with SIGN_PASSWORD (in a child).
void loadExportedSigner(verifytest::ScenarioChecks& check) {
  const std::string signProps = coretest::env("SIGN_PROPS");
  char enc[512] = {0};
  int len = sizeof enc;
  check.expect(
      MakeQELMSignPasswd(enc, &len, signProps.c_str(), coretest::env("SIGN_PASSWORD").c_str()) == 0,
      "MakeQELMSignPasswd");
  check.expect(QELMSignInitial(signProps.c_str(), enc) == 0, "QELMSignInitial");
}

// Runs a scenario with the signer's properties over the valid PKCS#12 (`extra` lines
// added) and the verifier's without chain or CRL checks.
void expectSignAndVerifyScenarioPassed(const char* name, const std::string& extra) {
  VerifierFiles files;
  verifytest::writeFile(
      files.tmp / "sign.properties",
      "LOG.level = OFF\nPSWD.license = " + std::string(128, 'A') +
          "\nPSWD.authKey = FLAT-0000-1111-2222-3333\nPFX.path = " + testpki::path("p12") +
          "\nPFX.file = ee_valid_aes.p12\nPKCS7.digest = SHA256\n" + extra);
  verifytest::expectScenarioPassed(
      coretest::runChild(name, {{"SIGN_PROPS", files.tmp / "sign.properties"},
                                {"SIGN_PASSWORD", testpki::password()},
                                {"VERIFY_PROPS", files.propsFile("v.properties", false, false)}}),
      name);
}

void errorQueriesScenario() {
  verifytest::ScenarioChecks check("error-queries");
  auto expect = [&](bool ok, const char* what) { check.expect(ok, what); };
  auto msgIs = [](const char* want) {
    const char* m = GetErrorMsg();
    return m && std::strcmp(m, want) == 0;
  };
  loadExportedSigner(check);
  // Only the signer is loaded: its codes answer.
  expect(GetErrorCode() == 0 && msgIs("成功(0)"), "signer's code after its load");
  expect(SignPkcs7("", "BIG5") == ERR_PARAM, "SignPkcs7 of an empty text");
  expect(GetErrorCode() == ERR_PARAM && msgIs("錯誤的參數(5005)"),
         "signer's code after a failed signature");
  // Once the verifier is loaded, its codes answer, whatever the signer does.
  expect(QELMVerifyInitial(coretest::env("VERIFY_PROPS").c_str()) == 0, "QELMVerifyInitial");
  expect(GetErrorCode() == 0 && msgIs("成功(0)"), "verifier's code after its load");
  expect(SignPkcs7("", "BIG5") == ERR_PARAM, "SignPkcs7 of an empty text, again");
  expect(GetErrorCode() == 0 && msgIs("成功(0)"), "verifier's code after a failed signature");
  expect(VerifyPkcs7("") == ERR_PARAM, "VerifyPkcs7 of an empty text");
  expect(SignPkcs7("x", "BIG5") == 0, "SignPkcs7");
  expect(GetErrorCode() == ERR_PARAM && msgIs("錯誤的參數(5005)"),
         "verifier's code after a good signature");
}
coretest::ChildScenario errorQueries("error-queries", errorQueriesScenario);

TEST(ExportedVerifier, ErrorQueriesAnswerForTheVerifierOnceLoadedElseForTheSigner) {
  REQUIRE_TESTPKI();
  expectSignAndVerifyScenarioPassed("error-queries", "");
}

// Long texts signed as UTF-16LE through the exported signer and read back through the
// exported verifier: the conversions take twice the input's bytes (ASCII to UTF-16LE on
// the way in, Chinese from UTF-16LE to UTF-8 on the way out).
void longTextsScenario() {
  verifytest::ScenarioChecks check("long-texts");
  auto expect = [&](bool ok, const std::string& what) { check.expect(ok, what.c_str()); };
  loadExportedSigner(check);
  expect(QELMVerifyInitial(coretest::env("VERIFY_PROPS").c_str()) == 0, "QELMVerifyInitial");
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "委託買進";  // 240 characters, 720 bytes of UTF-8
  const struct {
    const char* label;
    std::string text;
    int utf16Bytes;
  } cases[] = {
      {"101 ASCII characters", std::string(100, 'a') + "z", 202},
      {"ASCII of 4000 characters", std::string(4000, 'Q'), 8000},
      {"240 Chinese characters", chinese, 480},
  };
  for (const auto& c : cases) {
    const std::string label = c.label;
    expect(SignPkcs7(c.text.c_str(), "UTF-16LE") == 0, "SignPkcs7 of " + label);
    const char* sig = GetSignedPkcs7();
    expect(sig != nullptr, "GetSignedPkcs7 of " + label);
    if (!sig) continue;
    expect(VerifyPkcs7(sig) == 0, "VerifyPkcs7 of " + label);
    std::vector<unsigned char> data(2 * c.text.size());
    int dataLen = static_cast<int>(data.size());
    expect(GetVerifyContentData(data.data(), &dataLen) == 0 && dataLen == c.utf16Bytes,
           "GetVerifyContentData of " + label);
    const char* text = GetVerifyContent();
    expect(text != nullptr && text == c.text, "GetVerifyContent of " + label);
  }
}
coretest::ChildScenario longTexts("long-texts", longTextsScenario);

TEST(ExportedVerifier, ReadsBackLongTextsSignedAsUtf16Le) {
  REQUIRE_TESTPKI();
  expectSignAndVerifyScenarioPassed("long-texts", "PKCS7.addCert = 1\nPKCS7.addPlainText = true\n");
}

void logLinesScenario() {
  verifytest::ScenarioChecks check("verify-log-lines");
  verifytest::PinnedClock clock(
      static_cast<std::time_t>(std::atoll(coretest::env("VERIFY_NOW").c_str())));
  check.expect(QELMVerifyInitial(coretest::env("VERIFY_PROPS").c_str()) == 0, "QELMVerifyInitial");
  const std::string sig = verifytest::readFile(coretest::env("VERIFY_SIG"));
  check.expect(VerifyPkcs7(sig.c_str()) == ERR_CERT_HOLD, "VerifyPkcs7 of a signer on hold");
  check.expect(GetErrorMsg() != nullptr, "GetErrorMsg");
  check.expect(VerifyPkcs7File(coretest::env("VERIFY_DER").c_str()) == 0, "VerifyPkcs7File");
  unsigned char buf[16];
  int len = sizeof buf;
  check.expect(GetVerifyContentData(buf, &len) == 0 && len == 5, "GetVerifyContentData");
}
coretest::ChildScenario logLines("verify-log-lines", logLinesScenario);

TEST(ExportedVerifier, LogsEveryStepOfALoadAndAVerificationInOrder) {
  REQUIRE_TESTPKI();
  TempDir tmp;
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  const std::string crl = verifytest::makeDir(tmp, "CRL");
  const std::string logs = tmp / "logs";
  verifytest::copyPki("p7b.chain_with_ee.path", p7b + "/ee.p7b");
  verifytest::copyPki("crl.inter_reasons.path", crl + "/inter.crl");
  auto fact = [](const std::string& k) { return testpki::fact(k); };
  verifytest::writeFile(
      tmp / "v.properties",
      "LOG.level = DEBUG\nLOG.path = " + logs + "\nLOG.file = verify.log\nP7B.path = " + p7b +
          "\nP7B0.name = ee.p7b\nP7B0.SKI = " + fact("certs.inter.ski") + "\nCRL.path = " + crl +
          "\nP7B0.crlFile0 = inter.crl\nVerifyCertChain = TRUE\nVerifyCRL = TRUE\n"
          "CRL.updateTimer = 08:00,,24:00\n");
  verifytest::writeFile(tmp / "sig.b64",
                        b64(verifytest::opensslSign(tmp, "x", "ee_revoked_certificate_hold")));
  verifytest::writeFile(tmp / "sig.der", verifytest::opensslSign(tmp, "hello", "ee_valid"));
  // A pinned clock makes the schedule's lines the same whatever the hour.
  const std::time_t noon = verifytest::noonOfGenerationDay();
  verifytest::expectScenarioPassed(
      coretest::runChild("verify-log-lines", {{"VERIFY_PROPS", tmp / "v.properties"},
                                              {"VERIFY_SIG", tmp / "sig.b64"},
                                              {"VERIFY_DER", tmp / "sig.der"},
                                              {"VERIFY_NOW", std::to_string(noon)}}),
      "verify-log-lines");
  const std::string log = coretest::readLogFiles(logs, "verify.log");
  ASSERT_FALSE(log.empty());
  size_t lineEnds = 0, crLf = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] != '\n') continue;
    ++lineEnds;
    crLf += i > 0 && log[i - 1] == '\r';
  }
  EXPECT_EQ(crLf, lineEnds) << "every line ends in CR LF";

  std::string lines = verifytest::comparableLog(
      log, {{tmp.path(), "{tmp}"}, {verifytest::localDate(noon + 24 * 3600), "{next day}"}});
  // The CRL thread states its interval once, at a moment of its own: that line
  // leaves the sequence.
  const std::string thread =
      " INFO 排程作業 updateCrl() 開始啟動, 每隔 20 秒會偵測一次, 期間不會產生 log, "
      "直到時間排程到, 才會產生 log\n";
  const size_t at = lines.find("\n" + thread);
  ASSERT_NE(at, std::string::npos) << lines;
  lines.erase(at + 1, thread.size());
  EXPECT_EQ(lines.find("\n" + thread), std::string::npos) << "stated once";
  // Every line of the load, of a refused and of an accepted verification.
  coretest::expectGolden("verify_log_sequence.txt", lines);
}

// Refusals of the verifier, each with its log line; files come from $VERIFY_DIR.
void verifierErrorsScenario() {
  verifytest::ScenarioChecks check("verify-errors");
  _logger.setLogLevel(LOG_DEBUG);
  const std::string dir = coretest::env("VERIFY_DIR");
  check.expect(_logger.setLogFile((dir + "/logs").c_str(), "errors.log"), "log file");
  auto file = [&](const char* name) { return verifytest::readFile(dir + "/" + name); };
  cTimerMap timers;
  cCertChainList chains(&timers);
  cProperty checked, unchecked;
  QELMVerify verifier(&checked, &chains), plain(&unchecked, &chains);
  auto bin = [&](QELMVerify& v, const std::string& der) {
    return v.VerifyPkcs7Bin(reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<int>(der.size()));
  };
  check.expect(verifier.LoadProperty((dir + "/absent.properties").c_str()) == ERR_PROPERTY_READ,
               "absent properties");
  check.expect(verifier.LoadProperty((dir + "/checked.properties").c_str()) == 0, "checked load");
  check.expect(plain.LoadProperty((dir + "/plain.properties").c_str()) == 0, "plain load");
  const unsigned char byte = 0x30;
  const int codes[] = {
      verifier.VerifyPkcs7(nullptr),
      verifier.VerifyPkcs7(""),
      verifier.VerifyPkcs7(" \r\n "),
      verifier.VerifyPkcs7Bin(nullptr, 4),
      verifier.VerifyPkcs7Bin(&byte, 0),
      verifier.VerifyPkcs7("QUJD"),
      bin(verifier, file("enveloped.der")),
      bin(verifier, file("detached.der")),
      bin(verifier, file("tampered.der")),
      verifier.VerifyPkcs7File(nullptr),
      verifier.VerifyPkcs7File(""),
      verifier.VerifyPkcs7File((dir + "/absent.p7").c_str()),
      verifier.VerifyPkcs7File((dir + "/other.p7").c_str()),
      bin(verifier, file("expired.der")),
      bin(verifier, file("notyet.der")),
      bin(verifier, file("untrusted.der")),
      bin(plain, file("untrusted.der")),
  };
  const int want[] = {ERR_PARAM,
                      ERR_PARAM,
                      ERR_BASE64,
                      ERR_PARAM,
                      ERR_PARAM,
                      ERR_PKCS7_FORMAT,
                      ERR_PKCS7_FORMAT,
                      ERR_VERIFY_SIGNER_CERT,
                      ERR_VERIFY,
                      ERR_PARAM,
                      ERR_PARAM,
                      ERR_FILE_READ,
                      ERR_PKCS7_FORMAT,
                      ERR_CERT_EXPIRED,
                      ERR_CERT_NOT_YET_VALID,
                      ERR_CERT_CHAIN_NOT_FOUND,
                      0};
  static_assert(sizeof codes == sizeof want, "one code per call");
  for (size_t i = 0; i < std::size(want); ++i) {
    const std::string what = "call " + std::to_string(i) + " gave " + std::to_string(codes[i]);
    check.expect(codes[i] == want[i], what.c_str());
  }
}
coretest::ChildScenario verifierErrors("verify-errors", verifierErrorsScenario);

TEST(VerifierLog, EachRefusalLogsItsLine) {
  REQUIRE_TESTPKI();
  using verifytest::logInt;
  using verifytest::logLine;
  VerifierFiles files;
  const TempDir& tmp = files.tmp;
  verifytest::writeFile(tmp / "checked.properties",
                        files.base + "VerifyCertChain = TRUE\nVerifyCRL = TRUE\n");
  verifytest::writeFile(tmp / "plain.properties", files.base);
  std::string tampered = verifytest::opensslSign(tmp, "order 2330", "ee_valid");
  tampered[tampered.find("2330")] = '9';
  verifytest::writeFile(tmp / "tampered.der", tampered);
  verifytest::writeFile(tmp / "detached.der", verifytest::opensslSign(tmp, "x", "ee_valid", ""));
  verifytest::writeFile(tmp / "expired.der", verifytest::opensslSign(tmp, "x", "ee_expired"));
  verifytest::writeFile(tmp / "notyet.der", verifytest::opensslSign(tmp, "x", "ee_notyet"));
  verifytest::writeFile(tmp / "untrusted.der", verifytest::opensslSign(tmp, "x", "ee_root_issued"));
  verifytest::writeFile(tmp / "other.p7", "x");
  verifytest::writeFile(tmp / "plain", "secret");
  ASSERT_EQ(
      verifytest::shell("openssl cms -encrypt -aes256 -outform DER -in " +
                        verifytest::quoted(tmp / "plain") + " -out " +
                        verifytest::quoted(tmp / "enveloped.der") + " " +
                        verifytest::quoted(testpki::path(testpki::fact("certs.ee_valid.pem")))),
      0);
  verifytest::expectScenarioPassed(
      coretest::runChild("verify-errors", {{"VERIFY_DIR", tmp.path()}}), "verify-errors");
  const std::string log = coretest::readLogFiles(tmp / "logs", "errors.log");
  ASSERT_FALSE(log.empty());

  const std::string endBin = "end QELMVerify::VerifyPkcs7Bin()";
  verifytest::expectLinesInOrder(
      log, {
               logLine("ERROR", "property 檔讀取失敗"),
               logLine("INFO", "end QELMVerify::QELMVerify()"),
               logLine("ERROR", "參數 pkcs7B64 內容為 NULL"),
               logLine("ERROR", "參數 pkcs7B64 長度為 0"),
               logLine("ERROR", "參數 pkcs7B64 格式錯誤(驗證 Base64 有問題)"),
               logLine("ERROR", "參數 data 內容為 NULL"),
               logLine("INFO", endBin, logInt(5005)),
               logLine("ERROR", "參數 datalen 內容為 0"),
               logLine("INFO", endBin, logInt(5005)),
               logLine("ERROR", "錯誤的PKCS7格式"),
               logLine("INFO", endBin, logInt(5042)),
               logLine("ERROR", "錯誤的PKCS7格式, 不支援 PKCS7 Signed 以外的格式!"),
               logLine("INFO", endBin, logInt(5042)),
               logLine("ERROR", "錯誤的PKCS7格式, 不包含本文"),
               logLine("INFO", endBin, logInt(5051)),
               logLine("ERROR", "PKCS7驗章失敗!"),
               logLine("INFO", endBin, logInt(5062)),
               logLine("PARAM", "pkcs7Filename", ""),
               logLine("ERROR", "參數 pkcs7Filename 內容為 NULL"),
               logLine("PARAM", "pkcs7Filename", ""),
               logLine("ERROR", "參數 pkcs7Filename 長度為 0"),
               logLine("ERROR", "讀取檔案失敗", tmp / "absent.p7"),
               logLine("ERROR", "檔案格式不正確, 錯誤的PKCS7格式", tmp / "other.p7"),
               // Signer certificates outside their validity window or outside every chain.
               logLine("ERROR", "驗憑證效期 : 憑證已過期"),
               logLine("DEBUG", "end cCertChainList::verifyCert()", logInt(5011)),
               logLine("ERROR", "憑證鏈驗證失敗", "憑證已過期(5011)"),
               logLine("INFO", endBin, logInt(5011)),
               logLine("ERROR", "驗憑證效期 : 憑證未生效日"),
               logLine("DEBUG", "end cCertChainList::verifyCert()", logInt(5012)),
               logLine("INFO", endBin, logInt(5012)),
               logLine("DEBUG", "驗憑證效期 : 有效憑證"),
               logLine("DEBUG", "end cCertChainList::verifyCert()", logInt(5202)),
               logLine("INFO", endBin, logInt(5202)),
               // Without chain and CRL checks.
               logLine("INFO", "PKCS7驗簽章 : 成功"),
               logLine("DEBUG", "PKCS7不驗憑證鏈也不驗CRL"),
               logLine("INFO", endBin, logInt(0)),
           });
}

}  // namespace
