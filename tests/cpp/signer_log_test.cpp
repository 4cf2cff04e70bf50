// What the signer writes to its log file, run in a fresh process (the log file
// is named once per process).
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cErr.h"
#include "coretest.h"
#include "pkiGlobal_C.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

// Runs in the child process and takes its input from environment variables. Each call is there for
// the log lines it leaves, which the parent looks up afterwards, so dropping or changing a call
// here means changing the list in the test below.
void signerLogScenario() {
  verifytest::ScenarioChecks check("signer-logging");
  const std::string props = coretest::env("SIGN_PROPS");
  const std::string password = coretest::env("SIGN_PASSWORD");
  char enc[512] = {0};
  int len = sizeof enc;
  check.expect(MakeQELMSignPasswd(enc, &len, props.c_str(), password.c_str()) == 0,
               "MakeQELMSignPasswd");
  check.expect(QELMSignInitial(props.c_str(), enc) == 0, "QELMSignInitial");
  // One character, U+6E2C, three bytes in UTF-8 and two in BIG5: the log must show len=2 and the
  // bytes b4 fa.
  check.expect(SignPkcs7("\xe6\xb8\xac", "BIG5") == 0, "SignPkcs7 BIG5");
  check.expect(SignPkcs7("\xf0\x9f\x98\x80", "BIG5") == ERR_UNICODE,
               "SignPkcs7 without a BIG5 form");
  // Fails on the encoding name, not on the text, yet shares ERR_UNICODE (5901) with the character
  // that has no BIG5 form. The two differ in their ERROR lines.
  check.expect(SignPkcs7("x", "utf8") == ERR_UNICODE, "SignPkcs7 utf8");
  check.expect(SignPkcs7Bin(nullptr, 1) == ERR_PARAM, "SignPkcs7Bin null");
  check.expect(SignPkcs7File("") == ERR_PARAM, "SignPkcs7File empty");
  // Comes last because the filter refuses this certificate: a text signature after it ends in
  // ERR_CERT_NOT_FOUND. The load itself still returns 0, as the filter is applied when signing.
  check.expect(QELMSignInitial(coretest::env("SIGN_FILTER_PROPS").c_str(), enc) == 0,
               "load with a filter");
  check.expect(SignPkcs7("x", "BIG5") == ERR_CERT_NOT_FOUND, "SignPkcs7 refused by the filter");
}
// Ties the name to the function. The same name has to be used in ScenarioChecks, runChild and
// expectScenarioPassed.
coretest::ChildScenario signerLogging("signer-logging", signerLogScenario);

TEST(SignerLog, LinesOfLoadingAndSigning) {
  REQUIRE_TESTPKI();
  coretest::TempDir tmp;
  const std::string logs = tmp / "logs";
  // The level is debug because most of the expected lines are DEBUG or INFO lines, which a higher
  // level would drop.
  const std::string base = "LOG.level = debug\nLOG.path = " + logs + "\nLOG.file = sign.log\n" +
                           "PSWD.license = " + std::string(128, 'C') +
                           "\nPSWD.authKey = LOGT-1234-1234-1234-1234\n" +
                           "PFX.path = " + testpki::dir() + "/p12\nPFX.file = ee_valid_aes.p12\n" +
                           "PKCS7.digest = SHA256\nPKCS7.addCert = 1\nPKCS7.addPlainText = true\n";
  coretest::writeFile(tmp / "sign.properties", base);
  // The base text plus one line, so license and authKey are the same and the password protected
  // from the first file also serves the second load.
  coretest::writeFile(tmp / "filter.properties", base + "PFX.signerFilter = //S_O=Nobody//\n");
  verifytest::expectScenarioPassed(
      coretest::runChild("signer-logging", {{"SIGN_PROPS", tmp / "sign.properties"},
                                            {"SIGN_FILTER_PROPS", tmp / "filter.properties"},
                                            {"SIGN_PASSWORD", testpki::password()}}),
      "signer-logging");
  // Read after the child has ended, when it can add no more lines.
  const std::string log = coretest::readLogFiles(logs, "sign.log");
  // Each entry is searched for on its own, so neither order nor repetition is checked. Entries
  // ending in \r\n fix the end of the line; the others are beginnings. The signature entry stops
  // at MII, which is how Base64 shows a DER sequence with a two-byte length: 30 82 and a third
  // byte below 40 hexadecimal. The codes appear in both bases, for example 0x0000138D is 5005.
  for (const char* line : {
           "DEBUG MakeQELMSignPasswd() return  = 0x00000000(0)\r\n",
           "DEBUG QELMSignInitial() return  = 0x00000000(0)\r\n",
           " INFO begin QELMSign::SignPkcs7()\r\n",
           "DEBUG convertUniCodeStringToAny(BIG5)(len=2, 0x2) = \r\n 0x00000000 - b4 fa",
           "DEBUG 簽章值(base64) = MII",
           " INFO end QELMSign::SignPkcs7Bin() = 0x00000000(0)\r\n",
           "DEBUG SignPkcs7() return  = 0x00000000(0)\r\n",
           "ERROR convertUniCodeStringToAny(BIG5) 失敗\r\n",
           "DEBUG convertUniCodeStringToAny(?)(len=1, 0x1) = \r\n",
           "ERROR 無法支援的編碼格式, encoding = utf8\r\n",
           "DEBUG SignPkcs7() return  = 0x0000170D(5901)\r\n",
           "ERROR 參數 data 內容為 NULL\r\n",
           "DEBUG SignPkcs7Bin() return  = 0x0000138D(5005)\r\n",
           "ERROR 參數 fileName 長度為 0\r\n",
           "DEBUG SignPkcs7File() return  = 0x0000138D(5005)\r\n",
           "PARAM signerFilter = //S_O=Nobody//\r\n",
           "DEBUG 絛件數量 = 0x00000001(1)\r\n",
           "ERROR 找不到憑證條件(S_O) = Nobody\r\n",
           "ERROR 簽章憑證條件失敗, 返回 = 0x00001392(5010)\r\n",
           " INFO end QELMSign::QELMSign()\r\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The PKCS#12 password never reaches the log.
  EXPECT_EQ(log.find(testpki::password()), std::string::npos);
}

// A load at level WARN: the lines held before the level was set stay held, no
// later line reaches the file, and the held lines go to standard output at exit.
void quietLoadScenario() {
  // The password is protected before the load on purpose: the level in the file takes effect
  // during QELMSignInitial, so what MakeQELMSignPasswd logs is still held at that point. The
  // signature afterwards must succeed without adding a line.
  verifytest::ScenarioChecks check("signer-quiet-load");
  const std::string props = coretest::env("SIGN_PROPS");
  char enc[512] = {0};
  int len = sizeof enc;
  check.expect(
      MakeQELMSignPasswd(enc, &len, props.c_str(), coretest::env("SIGN_PASSWORD").c_str()) == 0,
      "MakeQELMSignPasswd");
  check.expect(QELMSignInitial(props.c_str(), enc) == 0, "QELMSignInitial");
  check.expect(SignPkcs7("x", "BIG5") == 0, "SignPkcs7");
}
coretest::ChildScenario signerQuietLoad("signer-quiet-load", quietLoadScenario);

TEST(SignerLog, WarnLevelLoadWritesNoFileAndHeldLinesReachStandardOutput) {
  REQUIRE_TESTPKI();
  coretest::TempDir tmp;
  const std::string logs = tmp / "logs";
  // LOG.path names a folder that the test does not create, so finding it later shows that the load
  // made it. The license is a run of 128 equal letters, which the last check searches for in the
  // output.
  coretest::writeFile(
      tmp / "quiet.properties",
      "LOG.level = WARN\nLOG.path = " + logs +
          "\nLOG.file = ca.log\nPSWD.license = " + std::string(128, 'D') +
          "\nPSWD.authKey = QUIE-1234-1234-1234-1234\nPFX.path = " + testpki::dir() +
          "/p12\nPFX.file = ee_valid_aes.p12\nPKCS7.digest = SHA256\nP7B.path = " + testpki::dir() +
          "/p7b\nP7B0.name = chain.p7b\nP7B0.SKI = " + testpki::fact("certs.inter.ski") + "\n");
  const coretest::ChildResult r = coretest::runChild(
      "signer-quiet-load",
      {{"SIGN_PROPS", tmp / "quiet.properties"}, {"SIGN_PASSWORD", testpki::password()}});
  verifytest::expectScenarioPassed(r, "signer-quiet-load");

  EXPECT_TRUE(coretest::fileExists(logs)) << "the folder is made when the file is named";
  EXPECT_EQ(coretest::readLogFiles(logs), "") << "no line of the activation reaches a file";

  // Held: the password encryption's reading of the file, then the signer's
  // unconditional empty INFO line and its reading of the file.
  const std::regex emptyInfoLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(PID=\d+\)  INFO \r\n)");
  // Time and process number change with each run, hence a pattern. Level names are padded to five
  // columns, so INFO has a second space before it, and nothing but a space follows it.
  EXPECT_TRUE(std::regex_search(r.out, emptyInfoLine)) << r.out;
  // The / binds tighter than +, so the path is joined first and then placed between the two texts.
  EXPECT_NE(r.out.find("PARAM propertyFile = " + tmp / "quiet.properties" + "\r\n"),
            std::string::npos);
  // A DEBUG line shows up in spite of level WARN, because it was logged before the level was
  // known.
  EXPECT_NE(r.out.find("DEBUG Insert MAP Name = LOG.level\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("DEBUG MakeQELMSignPasswd() return  = 0x00000000(0)\r\n"),
            std::string::npos);
  // Nothing after the level was set.
  for (const char* later :
       {"end QELMSign::QELMSign()", "begin QELMSign::SignPkcs7()", "QELMSignInitial() return",
        "end cFile::createFolder()", "end cPkcs12::loadPfxFile()"}) {
    // The first three texts are lines, or parts of lines, that the debug-level test above does
    // find in its log, so their absence here comes from the level and not from a changed wording.
    EXPECT_EQ(r.out.find(later), std::string::npos) << later;
  }
  EXPECT_EQ(r.out.find(testpki::password()), std::string::npos);
  // The held lines report on the reading of the properties file, so the license value must be
  // absent from them as well as the password.
  EXPECT_EQ(r.out.find(std::string(128, 'D')), std::string::npos);
}

}  // namespace
