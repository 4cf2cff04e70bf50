/*
 * Checks how a CRL read from a file decides on a certificate, for a single file entry and for a
 * list that asks several. The fixture tests copy a CRL of the test PKI into a temporary folder,
 * load an entry and compare the code it gives for a named certificate, where 0 means not refused.
 * A changed file counts only after updateCrlByTimer, so tests replace the file, call it and ask
 * again. The last test runs a scenario in a child process, because the logger is process-wide, and
 * then matches the log against lines built from the facts of the test PKI.
 */
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "cCrlFileEntry.h"
#include "cCrlList.h"
#include "cErr.h"
#include "cLog.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::TempDir;

// Gives each test its own CRL folder and the steps the tests share: put a file, load an entry,
// check a certificate.
class CrlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TESTPKI();
    crlDir = verifytest::makeDir(tmp, "CRL");
  }
  // Copies CRL `crl` of the test PKI into the CRL folder as `file`.
  void put(const std::string& crl, const std::string& file) {
    // For "inter_reasons" the fact looked up is "crl.inter_reasons.path". Tests reuse a target
    // name to replace the CRL an entry has already read.
    verifytest::copyPki("crl." + crl + ".path", crlDir + "/" + file);
  }
  // The result of loadCrl is dropped on purpose, as some tests start with a file that doesn't
  // exist; callers ask hasCrl instead.
  std::unique_ptr<cCrlFileEntry> entry(const std::string& file) {
    auto e = std::make_unique<cCrlFileEntry>("crlFile0", crlDir, file);
    e->loadCrl();
    return e;
  }
  // x owns the certificate and is declared before cert, which is built on its raw pointer, so it
  // is also destroyed after it.
  static int check(cCrlFileEntry& e, const std::string& certName) {
    pki::UniquePtr<X509> x = testpki::loadCert(certName);
    cX509 cert(x.get());
    return e.verifyCrl(&cert);
  }
  static int check(cCrlList& list, const std::string& certName) {
    pki::UniquePtr<X509> x = testpki::loadCert(certName);
    cX509 cert(x.get());
    return list.verifyCrl(&cert);
  }
  // Takes the date from the CRL itself through OpenSSL, not from the class under test. The get0
  // call returns a pointer into c, so it is converted before c is freed.
  std::time_t nextUpdate(const std::string& crl) {
    pki::UniquePtr<BIO> bio(
        BIO_new_file(testpki::path(testpki::fact("crl." + crl + ".path")).c_str(), "rb"));
    pki::UniquePtr<X509_CRL> c(d2i_X509_CRL_bio(bio.get(), nullptr));
    return verifytest::asn1ToTime(X509_CRL_get0_nextUpdate(c.get()));
  }

  TempDir tmp;
  std::string crlDir;
};

// cert names a certificate of the test PKI and doubles as the test's name suffix; code is what
// verifyCrl must return for it.
struct ReasonCase {
  const char* cert;
  int code;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.cert; }

// CrlFiles already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RevocationReason : public CrlFiles, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(RevocationReason, GivesTheCodeOfTheReason) {
  put("inter_reasons", "inter.crl");
  auto e = entry("inter.crl");
  // Must hold before the code is compared: an entry without a CRL answers 0, so the rows that
  // expect 0 would pass without testing anything.
  ASSERT_TRUE(e->hasCrl());
  EXPECT_EQ(check(*e, GetParam().cert), GetParam().code);
}

// Unspecified, privilege withdrawn, AA compromise and an entry with no reason share
// ERR_CERT_REVOKED, while the other revocations and the hold have codes of their own. A
// certificate marked removeFromCRL is listed, yet passes like one that isn't.
INSTANTIATE_TEST_SUITE_P(
    Cases, RevocationReason,
    ::testing::Values(ReasonCase{"ee_revoked_unspecified", ERR_CERT_REVOKED},
                      ReasonCase{"ee_revoked_key_compromise", ERR_CERT_REVOKED_KEY_COMPROMISE},
                      ReasonCase{"ee_revoked_ca_compromise", ERR_CERT_REVOKED_CA_COMPROMISE},
                      ReasonCase{"ee_revoked_affiliation_changed",
                                 ERR_CERT_REVOKED_AFFILIATION_CHANGED},
                      ReasonCase{"ee_revoked_superseded", ERR_CERT_REVOKED_SUPERSEDED},
                      ReasonCase{"ee_revoked_cessation_of_operation", ERR_CERT_REVOKED_CESSATION},
                      ReasonCase{"ee_revoked_certificate_hold", ERR_CERT_HOLD},
                      ReasonCase{"ee_revoked_remove_from_crl", 0},
                      ReasonCase{"ee_revoked_privilege_withdrawn", ERR_CERT_REVOKED},
                      ReasonCase{"ee_revoked_aa_compromise", ERR_CERT_REVOKED},
                      ReasonCase{"ee_revoked_noreason", ERR_CERT_REVOKED},
                      ReasonCase{"ee_valid", 0}),
    [](const ::testing::TestParamInfo<ReasonCase>& i) { return std::string(i.param.cert); });

// DER puts a zero byte before a positive integer whose top bit is set, so that 0x80 is stored as
// 00 80. Such a serial must still match its entry in the CRL.
TEST_F(CrlFiles, SerialWithALeadingZeroByteMatchesItsEntry) {
  put("inter_second", "second.crl");
  auto e = entry("second.crl");
  EXPECT_EQ(check(*e, "ee_highbit"), ERR_CERT_REVOKED_SUPERSEDED);
}

// A CRL that names no next update counts as expired. Expiry outranks the lookup, so even a
// certificate the CRL doesn't list is refused.
TEST_F(CrlFiles, ExpiredOrNextUpdateLessCrlRefusesEveryCertificate) {
  for (const char* crl : {"inter_expired", "inter_no_next"}) {
    put(crl, "x.crl");
    auto e = entry("x.crl");
    ASSERT_TRUE(e->hasCrl()) << crl;
    EXPECT_TRUE(e->isExpired()) << crl;
    EXPECT_EQ(check(*e, "ee_valid"), ERR_CRL_EXPIRED) << crl;
  }
}

// The second of nextUpdate itself is still valid and the one after is not. From then on the entry
// stays expired even when the clock goes back an hour; only a different CRL in the file lifts
// that.
TEST_F(CrlFiles, ExpiryAtNextUpdateIsFinalUntilANewerCrlIsRead) {
  put("inter_reasons", "inter.crl");
  auto e = entry("inter.crl");
  const std::time_t next = nextUpdate("inter_reasons");
  verifytest::PinnedClock clock(next);
  EXPECT_EQ(check(*e, "ee_valid"), 0);
  clock.set(next + 1);
  EXPECT_EQ(check(*e, "ee_valid"), ERR_CRL_EXPIRED);
  clock.set(next - 3600);
  EXPECT_EQ(check(*e, "ee_valid"), ERR_CRL_EXPIRED);
  // Re-reading the same bytes changes nothing.
  e->updateCrlByTimer();
  EXPECT_TRUE(e->isExpired());
  EXPECT_EQ(check(*e, "ee_valid"), ERR_CRL_EXPIRED);
  // Another CRL in the file is put in force.
  put("inter_second", "inter.crl");
  e->updateCrlByTimer();
  EXPECT_FALSE(e->isExpired());
  EXPECT_EQ(check(*e, "ee_valid"), 0);
  // The first CRL gives plain ERR_CERT_REVOKED for this certificate, so the different reason
  // proves that the second CRL now decides.
  EXPECT_EQ(check(*e, "ee_revoked_unspecified"), ERR_CERT_REVOKED_KEY_COMPROMISE);
}

// A failed parse must not discard the CRL already held, or revoked certificates would pass until
// the file was mended.
TEST_F(CrlFiles, UnparsableNewBytesLeaveTheCrlInForce) {
  put("inter_reasons", "inter.crl");
  auto e = entry("inter.crl");
  verifytest::writeFile(crlDir + "/inter.crl", "garbage");
  e->updateCrlByTimer();
  EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), ERR_CERT_REVOKED_KEY_COMPROMISE);
  // The same garbage again, then a good file: the good file is taken.
  e->updateCrlByTimer();
  put("inter_second", "inter.crl");
  e->updateCrlByTimer();
  // The second CRL doesn't list this certificate but does list ee_highbit, so the pair of checks
  // shows a full replacement, not a merge.
  EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), 0);
  EXPECT_EQ(check(*e, "ee_highbit"), ERR_CERT_REVOKED_SUPERSEDED);
}

// A missing file is not an error for verifyCrl, which answers 0 while no CRL is held. The entry
// keeps its path and tries again on each update.
TEST_F(CrlFiles, FileThatAppearsLaterIsReadOnTheNextUpdate) {
  auto e = entry("later.crl");
  EXPECT_FALSE(e->hasCrl());
  EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), 0);
  e->updateCrlByTimer();
  EXPECT_FALSE(e->hasCrl());
  put("inter_reasons", "later.crl");
  e->updateCrlByTimer();
  EXPECT_TRUE(e->hasCrl());
  EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), ERR_CERT_REVOKED_KEY_COMPROMISE);
}

TEST_F(CrlFiles, EmptyFileNameOrNullCertificate) {
  cCrlFileEntry unnamed("crlFile0", crlDir, "");
  EXPECT_FALSE(unnamed.loadCrl());
  unnamed.updateCrlByTimer();
  EXPECT_FALSE(unnamed.hasCrl());
  // With no CRL held a real certificate would get 0, so this also shows that null is refused
  // before that answer is given.
  EXPECT_EQ(unnamed.verifyCrl(nullptr), ERR_PARAM);
}

TEST_F(CrlFiles, PathIsAbsoluteOrUnderTheCrlFolder) {
  EXPECT_EQ(cCrlFileEntry("t", "/crl", "/abs/x.crl").filePath(), "/abs/x.crl");
  EXPECT_EQ(cCrlFileEntry("t", "/crl", "x.crl").filePath(), "/crl/x.crl");
}

// Both CRLs list ee_revoked_unspecified, with different reasons, so the code tells which file
// answered. In forward, crlFile0 is added last but asked first and gives ERR_CERT_REVOKED; a 0
// from it, as for ee_highbit, passes the question on to crlFile1. In backward the titles are
// swapped, and so is the answer.
TEST_F(CrlFiles, ListAsksItsFilesInTitleOrder) {
  put("inter_reasons", "reasons.crl");
  put("inter_second", "second.crl");
  cCrlList forward("SKI", crlDir);
  ASSERT_TRUE(forward.addCrlFile("crlFile1", "second.crl"));
  ASSERT_TRUE(forward.addCrlFile("crlFile0", "reasons.crl"));
  EXPECT_EQ(check(forward, "ee_revoked_unspecified"), ERR_CERT_REVOKED);
  EXPECT_EQ(check(forward, "ee_highbit"), ERR_CERT_REVOKED_SUPERSEDED);
  EXPECT_EQ(check(forward, "ee_valid"), 0);

  cCrlList backward("SKI", crlDir);
  ASSERT_TRUE(backward.addCrlFile("crlFile0", "second.crl"));
  ASSERT_TRUE(backward.addCrlFile("crlFile1", "reasons.crl"));
  EXPECT_EQ(check(backward, "ee_revoked_unspecified"), ERR_CERT_REVOKED_KEY_COMPROMISE);
  EXPECT_EQ(backward.verifyCrl(nullptr), ERR_PARAM);
}

// A refused call leaves the title free: crlFile0 fails with an empty file name and is then
// accepted with a real one. A missing file is no ground for refusal, but a title already in use
// is, and the first file stays under it.
TEST_F(CrlFiles, AddCrlFileRefusesMissingFolderNameOrRepeatedTitle) {
  cCrlList noFolder("SKI", "");
  EXPECT_FALSE(noFolder.addCrlFile("crlFile0", "x.crl"));
  EXPECT_EQ(noFolder.size(), 0u);
  cCrlList list("SKI", crlDir);
  EXPECT_FALSE(list.addCrlFile("crlFile0", ""));
  EXPECT_TRUE(list.addCrlFile("crlFile0", "missing.crl"));  // kept, read again later
  EXPECT_FALSE(list.addCrlFile("crlFile0", "other.crl"));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(check(list, "ee_valid"), 0);

  put("inter_reasons", "missing.crl");
  list.updateCrlByTimer();
  EXPECT_EQ(check(list, "ee_revoked_superseded"), ERR_CERT_REVOKED_SUPERSEDED);
}

// ---- log lines of refused files and of every revocation reason, in a fresh process ----

void crlLogScenario() {
  // The scenario runs during static initialisation, outside any gtest test, so its checks go
  // through this object; the parent asks for the outcome under the same name.
  verifytest::ScenarioChecks check("crl-log");
  _logger.setLogLevel(LOG_DEBUG);
  const std::string dir = coretest::env("CRL_TMP");
  check.expect(_logger.setLogFile((dir + "/logs").c_str(), "crl.log"), "log file");
  auto verify = [](cCrlFileEntry& e, const std::string& certName) {
    pki::UniquePtr<X509> x = testpki::loadCert(certName);
    cX509 cert(x.get());
    return e.verifyCrl(&cert);
  };
  // The steps from here on cause log lines in the order in which the parent lists them, so moving
  // a step means moving its lines in the expected list.
  cCrlList noFolder("SKI", "");
  check.expect(!noFolder.addCrlFile("crlFile0", "x.crl"), "no folder");
  cCrlList list("SKI", dir);
  check.expect(!list.addCrlFile("crlFile0", ""), "no file name");
  check.expect(list.addCrlFile("crlFile0", "garbage.crl"), "garbage");
  check.expect(!list.addCrlFile("crlFile0", "x.crl"), "title again");
  cCrlFileEntry empty("crlFile1", dir, "empty.crl");
  empty.loadCrl();
  cCrlFileEntry unnamed("crlFile2", dir, "");
  check.expect(!unnamed.loadCrl(), "unnamed load");
  unnamed.updateCrlByTimer();
  cCrlFileEntry expired("crlFile3", dir, "expired.crl");
  expired.loadCrl();
  check.expect(verify(expired, "ee_valid") == ERR_CRL_EXPIRED, "expired");
  cCrlFileEntry reasons("crlFile4", dir, "reasons.crl");
  reasons.loadCrl();
  // Verifies the revoked certificates by index, the same order in which the parent appends the
  // expected lines.
  const int n = std::atoi(testpki::fact("crl.inter_reasons.revoked.count").c_str());
  for (int i = 0; i < n; ++i)
    verify(reasons, testpki::fact("crl.inter_reasons.revoked." + std::to_string(i) + ".cert"));
}
coretest::ChildScenario crlLog("crl-log", crlLogScenario);

TEST(CrlLog, RefusedFilesAndEachRevocationReasonLogTheirLines) {
  REQUIRE_TESTPKI();
  using verifytest::logInt;
  using verifytest::logLine;
  TempDir tmp;
  // The files must be in place before the child starts, as its scenario loads them at once. x.crl
  // is never created: the calls that name it are refused for the folder or the title.
  verifytest::writeFile(tmp / "garbage.crl", "garbage");
  verifytest::writeFile(tmp / "empty.crl", "");
  verifytest::copyPki("crl.inter_expired.path", tmp / "expired.crl");
  verifytest::copyPki("crl.inter_reasons.path", tmp / "reasons.crl");
  verifytest::expectScenarioPassed(coretest::runChild("crl-log", {{"CRL_TMP", tmp.path()}}),
                                   "crl-log");
  const std::string log = coretest::readLogFiles(tmp / "logs", "crl.log");
  ASSERT_FALSE(log.empty());

  const std::string expiredLine = logLine("ERROR", "驗 CRL 效期 : CRL 已過期");
  // Equal lines stand here as often as they are expected: three failed addCrlFile calls give three
  // identical end lines, each in its place. The parse failure is given only up to the OpenSSL
  // message, whose text is left open.
  std::vector<std::string> want = {
      logLine("ERROR", "未指定 CRL 目錄!"),
      logLine("DEBUG", "end cCrlList::addCrlFile()", "false"),
      logLine("ERROR", "未指定 CRL 檔案的檔名!"),
      logLine("DEBUG", "end cCrlList::addCrlFile()", "false"),
      ") ERROR 解析 crl 失敗, OpenSSL 錯誤訊息 = ",
      logLine("DEBUG", "end cCrlFileEntry::parseCrl()", "false"),
      logLine("DEBUG", "end cCrlList::addCrlFile()", "true"),
      logLine("ERROR", "CRL 重覆設定", "crlFile0"),
      logLine("DEBUG", "end cCrlList::addCrlFile()", "false"),
      // An empty file.
      logLine("DEBUG", "載入 CRL 檔案長度", logInt(0)),
      logLine("DEBUG", "begin cCrlFileEntry::parseCrl()", "crlFile1"),
      logLine("ERROR", "尚未載入 CRL 內容!"),
      logLine("DEBUG", "end cCrlFileEntry::parseCrl()", "false"),
      // No file name.
      logLine("ERROR", "尚未指定 CRL 儲存檔案的檔名!"),
      logLine("DEBUG", "end cCrlFileEntry::loadCrl()", "false"),
      logLine("DEBUG", "begin cCrlFileEntry::updateCrlByTimer()"),
      logLine("ERROR", "尚未指定 CRL 儲存檔案的檔名!"),
      // A CRL past its next update.
      logLine("DEBUG", "CRL 下次發佈時間", testpki::fact("crl.inter_expired.next_update")),
      expiredLine,
      expiredLine,
      logLine("DEBUG", "end cCrlFileEntry::verifyCrl()", logInt(5030)),
  };
  // What one revocation reason must log: the level and text of its line, then the code on the
  // closing line of verifyCrl. name is the reason as the test PKI spells it, empty for an entry
  // without one.
  struct Reason {
    const char* name;
    const char* level;
    std::string text;
    int code;
  };
  const Reason table[] = {
      {"unspecified", "ERROR", "憑證序號已廢止 : CRL_REASON_UNSPECIFIED", ERR_CERT_REVOKED},
      {"key_compromise", "ERROR", "憑證序號已廢止 : CRL_REASON_KEY_COMPROMISE",
       ERR_CERT_REVOKED_KEY_COMPROMISE},
      {"ca_compromise", "ERROR", "憑證序號已廢止 : CRL_REASON_CA_COMPROMISE",
       ERR_CERT_REVOKED_CA_COMPROMISE},
      {"affiliation_changed", "ERROR", "憑證序號已廢止 : CRL_REASON_AFFILIATION_CHANGED",
       ERR_CERT_REVOKED_AFFILIATION_CHANGED},
      {"superseded", "ERROR", "憑證序號已廢止 : CRL_REASON_SUPERSEDED",
       ERR_CERT_REVOKED_SUPERSEDED},
      {"cessation_of_operation", "ERROR", "憑證序號已廢止 : CRL_REASON_CESSATION_OF_OPERATION",
       ERR_CERT_REVOKED_CESSATION},
      {"certificate_hold", "ERROR", "憑證序號已暫禁 : CRL_REASON_CERTIFICATE_HOLD", ERR_CERT_HOLD},
      {"remove_from_crl", "DEBUG", "憑證序號解禁 : CRL_REASON_CERTIFICATE_HOLD", 0},
      {"privilege_withdrawn", "ERROR", "憑證序號已廢止 : CRL_REASON_PRIVILEGE_WITHDRAWN",
       ERR_CERT_REVOKED},
      {"aa_compromise", "ERROR", "憑證序號已廢止 : CRL_REASON_AA_COMPROMISE", ERR_CERT_REVOKED},
      {"", "ERROR", "憑證序號已廢止 : CRL_REASON_NONE = " + logInt(-1), ERR_CERT_REVOKED},
  };
  const int n = std::atoi(testpki::fact("crl.inter_reasons.revoked.count").c_str());
  // Ties the table to the CRL: a revoked entry added to the test PKI fails here until the table
  // has a row for it.
  ASSERT_EQ(n, static_cast<int>(std::size(table)));
  for (int i = 0; i < n; ++i) {
    const std::string reason =
        testpki::fact("crl.inter_reasons.revoked." + std::to_string(i) + ".reason");
    // Rows are found by name, so their order in the table is free. A reason without a row leaves
    // the pointer null and stops the test before it is used.
    const Reason* row = nullptr;
    for (const Reason& r : table)
      if (reason == r.name) row = &r;
    ASSERT_NE(row, nullptr) << reason;
    // Each certificate adds two lines: superseded, for instance, an ERROR line with its reason and
    // then the end of verifyCrl with ERR_CERT_REVOKED_SUPERSEDED.
    want.push_back(logLine(row->level, row->text));
    want.push_back(logLine("DEBUG", "end cCrlFileEntry::verifyCrl()", logInt(row->code)));
  }
  verifytest::expectLinesInOrder(log, want);
}

}  // namespace
