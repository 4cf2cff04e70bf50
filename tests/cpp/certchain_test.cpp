/*
 * Exercises a store of CA chains: loading PKCS#7 bundles named by the settings, listing the CAs
 * above a signer, and verifying certificates with or without revocation lists. The fixture makes
 * temporary P7B and CRL folders; a test fills them, calls load(), which builds the settings and
 * reads the folder, and then queries the store by subject key identifier (SKI). Expected subjects,
 * serials and identifiers come from the facts of the test PKI. The closing test runs failing loads
 * in a child process and checks the log it leaves behind.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cCertChainEntry.h"
#include "cCertChainList.h"
#include "cCrlList.h"
#include "cErr.h"
#include "cLog.h"
#include "cTimerEntry.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::TempDir;

// Looks up the SKI recorded for a test certificate, for instance under the key "certs.inter.ski".
std::string ski(const std::string& cert) { return testpki::fact("certs." + cert + ".ski"); }

class ChainStore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TESTPKI();
    p7bDir = verifytest::makeDir(tmp, "P7B");
    crlDir = verifytest::makeDir(tmp, "CRL");
  }
  // Puts bundle `bundle` of the test PKI into the chain folder as `file`.
  void addBundle(const std::string& bundle, const std::string& file) {
    verifytest::copyPki("p7b." + bundle + ".path", p7bDir + "/" + file);
  }
  // Puts both folder paths before the caller's lines, so extra needs just the P7Bn keys. Bundles
  // and CRL files must already be in place, because the folder is read during this call.
  bool load(const std::string& extra) {
    settings = verifytest::props("P7B.path = " + p7bDir + "\nCRL.path = " + crlDir + "\n" + extra);
    return store.loadCertChainFiles(settings.get());
  }

  TempDir tmp;
  std::string p7bDir, crlDir;
  // Declared before store, which is built with its address. Members are destroyed in reverse
  // order, so the timers outlive the store.
  cTimerMap timers;
  cCertChainList store{&timers};
  // Held by the fixture because the store is handed a raw pointer; the settings stay alive after
  // load() returns.
  std::unique_ptr<cProperty> settings;
};

struct BundleCase {
  const char* label;
  const char* bundle;      // bundle of the test PKI, "" for a file that is no PKCS#7
  const char* file;        // its name in the chain folder
  const char* configured;  // P7B0.name
  const char* skiOf;       // certificate whose SKI is configured
  // Expected result of the load. It is true even with no chain loaded when no listed file has the
  // configured name; false means that a matching file was tried and refused.
  bool result;
  size_t chains;
};
void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.label; }

// Combines the fixture with the parameter interface, as ChainStore itself is not parameterized and
// also serves the TEST_F tests.
class BundleLoad : public ChainStore, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(BundleLoad, LoadsOnlyChainsThatVerifyAndMatchTheirSki) {
  const BundleCase& c = GetParam();
  if (*c.bundle)
    addBundle(c.bundle, c.file);
  else
    verifytest::writeFile(p7bDir + "/" + c.file, "not a bundle");
  EXPECT_EQ(
      load(std::string("P7B0.name = ") + c.configured + "\nP7B0.SKI = " + ski(c.skiOf) + "\n"),
      c.result);
  EXPECT_EQ(store.size(), c.chains);
  if (c.chains) {
    cCertChainEntry* chain = store.getChain(ski(c.skiOf));
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(chain->getIsValid());
    // The chain is named after its settings key, not after the bundle's file.
    EXPECT_EQ(chain->getChainName(), "P7B0");
  }
}

// The configured SKI may belong to any CA in the bundle, the root included, but an SKI that is
// absent refuses the whole chain. "chain.der" is named exactly and still not loaded, because the
// listing takes just .p7b files.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleLoad,
    ::testing::Values(
        BundleCase{"NameMatchedIgnoringCase", "chain", "Chain.P7B", "chain.p7b", "inter", true, 1},
        BundleCase{"NoRoot", "chain_noroot", "noroot.p7b", "noroot.p7b", "inter", false, 0},
        BundleCase{"ExpiredIntermediate", "chain_expired_inter", "exp.p7b", "exp.p7b", "inter",
                   false, 0},
        BundleCase{"WithEndEntityCertificates", "chain_with_ee", "ee.p7b", "ee.p7b", "inter", true,
                   1},
        BundleCase{"SkiNotInBundle", "chain", "chain.p7b", "chain.p7b", "ee_valid", false, 0},
        BundleCase{"RootSkiAccepted", "chain", "chain.p7b", "chain.p7b", "root", true, 1},
        BundleCase{"RootOnly", "root_only", "root.p7b", "root.p7b", "root", true, 1},
        BundleCase{"NotPkcs7", "", "junk.p7b", "junk.p7b", "inter", false, 0},
        BundleCase{"NoFileOfThatName", "chain", "chain.p7b", "other.p7b", "inter", true, 0},
        BundleCase{"OtherExtension", "chain", "chain.der", "chain.der", "inter", true, 0}),
    [](const ::testing::TestParamInfo<BundleCase>& i) { return std::string(i.param.label); });

TEST_F(ChainStore, ListingTakesP7bFilesIgnoringCase) {
  // A bare ".p7b" counts as a match, while "p7b" lacks the dot and "c.p7bx" goes on after the
  // extension.
  for (const char* f : {"a.p7b", "B.P7B", ".p7b", "c.p7bx", "p7b", "d.der"})
    verifytest::writeFile(p7bDir + "/" + f, "x");
  std::vector<std::string> listing;
  ASSERT_TRUE(store.getdir(p7bDir, listing));
  // Directory order is not fixed, so the names are sorted. The order is by byte value, which puts
  // '.' before 'B' and 'B' before 'a'.
  std::sort(listing.begin(), listing.end());
  EXPECT_EQ(listing, (std::vector<std::string>{".p7b", "B.P7B", "a.p7b"}));
  EXPECT_FALSE(store.getdir(tmp / "absent", listing));
}

TEST_F(ChainStore, OnlyTheFirstListedFileMatchingTheNameIsTried) {
  verifytest::writeFile(p7bDir + "/chain.p7b", "not a bundle");
  addBundle("chain", "CHAIN.P7B");
  std::vector<std::string> listing;
  ASSERT_TRUE(store.getdir(p7bDir, listing));
  // Needs a file system that tells upper from lower case; otherwise the two names would be one
  // file.
  ASSERT_EQ(listing.size(), 2u);
  // Both names match when case is ignored, and the file system decides which is listed first. The
  // expectation therefore follows the listing: with the good bundle first one chain loads, with
  // the junk file first the load fails without trying the other.
  const bool goodFirst = listing[0] == "CHAIN.P7B";
  EXPECT_EQ(load("P7B0.name = Chain.p7b\nP7B0.SKI = " + ski("inter") + "\n"), goodFirst);
  EXPECT_EQ(store.size(), goodFirst ? 1u : 0u);
}

TEST_F(ChainStore, MissingOrUnreadableFolderLeavesTheStoreEmptyAndALaterLoadRetries) {
  addBundle("chain", "chain.p7b");
  const std::string chain = "P7B0.name = chain.p7b\nP7B0.SKI = " + ski("inter") + "\n";
  EXPECT_FALSE(store.loadCertChainFiles(nullptr));
  // These settings name a chain but have no P7B.path, whereas the next ones have a path that does
  // not exist.
  auto noPath = verifytest::props(chain);
  EXPECT_FALSE(store.loadCertChainFiles(noPath.get()));
  auto badPath = verifytest::props("P7B.path = " + tmp / "absent" + "\n" + chain);
  EXPECT_FALSE(store.loadCertChainFiles(badPath.get()));
  EXPECT_TRUE(store.empty());
  // Uses the same store object, so the three failures before must not have left it marked as
  // loaded.
  EXPECT_TRUE(load(chain));
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(ChainStore, FirstChainUnderAnSkiStays) {
  addBundle("chain_with_ee", "first.p7b");
  addBundle("chain", "second.p7b");
  // Both bundles verify and claim the same SKI. The second is passed over without failing the
  // load, and the name P7B0 shows which one stayed.
  EXPECT_TRUE(load("P7B0.name = first.p7b\nP7B0.SKI = " + ski("inter") +
                   "\nP7B1.name = second.p7b\nP7B1.SKI = " + ski("inter") + "\n"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.getChain(ski("inter"))->getChainName(), "P7B0");
}

TEST_F(ChainStore, EveryIndexUpToNineIsRead) {
  addBundle("chain", "chain.p7b");
  addBundle("root_only", "root.p7b");
  // Indexes 0 to 8 are missing and must not end the search before 9. P7B10 is a good bundle as
  // well, so a size of 1 shows that it was not read.
  EXPECT_TRUE(load("P7B9.name = chain.p7b\nP7B9.SKI = " + ski("inter") +
                   "\nP7B10.name = root.p7b\nP7B10.SKI = " + ski("root") + "\n"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.getChain(ski("inter"))->getChainName(), "P7B9");
}

TEST_F(ChainStore, DuplicateSkiInABundleKeepsTheFirstCertificate) {
  addBundle("chain_dup_ski", "dup.p7b");
  EXPECT_TRUE(load("P7B0.name = dup.p7b\nP7B0.SKI = " + ski("inter") + "\n"));
  cCertChainEntry* chain = store.getChain(ski("inter"));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->caCount(), 2u);  // root and one certificate under the issuing CA's SKI
  ASSERT_NE(chain->getCertFromSki(ski("inter")), nullptr);
  // Both issuing certificates carry the same SKI, so the serial is what tells which was kept: the
  // renewed one.
  EXPECT_EQ(chain->getCertFromSki(ski("inter"))->gerSerial(),
            testpki::fact("certs.inter_renewed.serial_hex"));
  EXPECT_FALSE(chain->findSKI(""));
  EXPECT_EQ(chain->getCertFromSki(""), nullptr);
}

// Reads subjects in stack order, so comparisons with it also check the order. For a null stack
// sk_X509_num returns -1, the loop does not run and the list is empty.
std::vector<std::string> subjects(STACK_OF(X509) * sk) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_X509_num(sk); ++i) out.push_back(cX509(sk_X509_value(sk, i)).getSubject());
  return out;
}

TEST_F(ChainStore, PrepareCertChainListsTheCasAboveASignerRootFirst) {
  addBundle("chain", "chain.p7b");
  addBundle("root_only", "root.p7b");
  // Two chains are needed because a chain is found by the SKI it is configured under: ee_valid
  // needs the one under inter, ee_root_issued the one under root.
  ASSERT_TRUE(load("P7B0.name = chain.p7b\nP7B0.SKI = " + ski("inter") +
                   "\nP7B1.name = root.p7b\nP7B1.SKI = " + ski("root") + "\n"));
  const std::string root = testpki::fact("certs.root.subject");
  const std::string inter = testpki::fact("certs.inter.subject");

  // The temporary that owns the certificate lives until the end of the full expression, so the raw
  // pointer is valid throughout the call.
  pki::X509StackPtr underInter = store.prepareCertChain(testpki::loadCert("ee_valid").get());
  ASSERT_TRUE(underInter);
  EXPECT_EQ(subjects(underInter.get()), (std::vector<std::string>{root, inter}));

  pki::X509StackPtr underRoot = store.prepareCertChain(testpki::loadCert("ee_root_issued").get());
  ASSERT_TRUE(underRoot);
  EXPECT_EQ(subjects(underRoot.get()), std::vector<std::string>{root});

  EXPECT_FALSE(store.prepareCertChain(nullptr));
  // No loaded chain is configured under this certificate's authority, so the result is an empty
  // pointer and not an empty stack.
  EXPECT_FALSE(store.prepareCertChain(testpki::loadCert("loop_ca").get()));
}

// A bundle with a second issuing CA, on no signer's path: the walk up from a
// signer ends at the root, however many CA certificates the bundle holds.
struct WalkCase {
  const char* label;
  const char* skiOf;               // certificate whose SKI the bundle is configured under
  const char* signer;              // certificate the chain is asked for
  std::vector<const char*> above;  // the chain's certificates, root first
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.label; }

class ChainWalk : public ChainStore, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(ChainWalk, PrepareCertChainEndsAtTheRoot) {
  const WalkCase& c = GetParam();
  addBundle("chain_two_issuers", "two.p7b");
  ASSERT_TRUE(load("P7B0.name = two.p7b\nP7B0.SKI = " + ski(c.skiOf) + "\n"));
  // Makes sure that the bundle really holds the root and two issuing CAs. Without the extra one,
  // the shorter result below would prove nothing.
  ASSERT_EQ(store.getChain(ski(c.skiOf))->caCount(), 3u);
  pki::X509StackPtr chain = store.prepareCertChain(testpki::loadCert(c.signer).get());
  ASSERT_TRUE(chain);
  std::vector<std::string> want;
  for (const char* cert : c.above)
    want.push_back(testpki::fact(std::string("certs.") + cert + ".subject"));
  EXPECT_EQ(subjects(chain.get()), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainWalk,
    ::testing::Values(WalkCase{"UnderTheIssuingCa", "inter", "ee_valid", {"root", "inter"}},
                      WalkCase{"UnderTheRoot", "root", "ee_root_issued", {"root"}}),
    [](const ::testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.label); });

// Without a stop, following authority identifiers would circle on this CA for ever. It has to
// appear once, as the one certificate in the chain.
TEST_F(ChainStore, PrepareCertChainEndsOnKeyIdentifiersThatLeadBackToThemselves) {
  addBundle("chain_ski_loop", "loop.p7b");
  ASSERT_TRUE(load("P7B0.name = loop.p7b\nP7B0.SKI = " + ski("loop_ca") + "\n"));
  // The CA under the loop's SKI names itself as its authority: one step, then the walk ends.
  pki::X509StackPtr chain = store.prepareCertChain(testpki::loadCert("loop_ca").get());
  ASSERT_TRUE(chain);
  EXPECT_EQ(subjects(chain.get()),
            std::vector<std::string>{testpki::fact("certs.loop_ca.subject")});
}

TEST_F(ChainStore, APreparedChainOutlivesTheStoreItCameFrom) {
  addBundle("chain", "chain.p7b");
  pki::X509StackPtr chain;
  {
    cTimerMap ownTimers;
    // Store and timers are destroyed at the closing brace while chain lives on. The stack must
    // hold its own references, or reading the subjects afterwards would touch freed certificates.
    cCertChainList own(&ownTimers);
    settings = verifytest::props("P7B.path = " + p7bDir + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
                                 ski("inter") + "\nCRL.path = " + crlDir + "\n");
    ASSERT_TRUE(own.loadCertChainFiles(settings.get()));
    chain = own.prepareCertChain(testpki::loadCert("ee_valid").get());
  }
  ASSERT_TRUE(chain);
  EXPECT_EQ(subjects(chain.get()),
            (std::vector<std::string>{testpki::fact("certs.root.subject"),
                                      testpki::fact("certs.inter.subject")}));
}

// Picks one edge of the validity window. The get0 functions return pointers into the certificate,
// so the time is converted before x releases it.
std::time_t certTime(const std::string& cert, bool notAfter) {
  pki::UniquePtr<X509> x = testpki::loadCert(cert);
  return verifytest::asn1ToTime(notAfter ? X509_get0_notAfter(x.get())
                                         : X509_get0_notBefore(x.get()));
}

struct CertCase {
  const char* cert;
  // Expected result of verifyCert, where 0 means accepted.
  int code;
};
void PrintTo(const CertCase& c, std::ostream* os) { *os << c.cert; }

class VerifyCert : public ChainStore, public ::testing::WithParamInterface<CertCase> {};

TEST_P(VerifyCert, ChecksValidityWindowAndChain) {
  addBundle("chain", "chain.p7b");
  ASSERT_TRUE(load("P7B0.name = chain.p7b\nP7B0.SKI = " + ski("inter") + "\n"));
  pki::UniquePtr<X509> x = testpki::loadCert(GetParam().cert);
  ASSERT_TRUE(x);
  cX509 cert(x.get());
  EXPECT_EQ(store.verifyCert(&cert, false), GetParam().code);
}

// ee_root_issued is refused although its issuer, the root, is in the loaded bundle: the chain is
// filed under the SKI of inter, not under that of the root.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyCert,
                         ::testing::Values(CertCase{"ee_valid", 0}, CertCase{"ee_highbit", 0},
                                           CertCase{"ee_expired", ERR_CERT_EXPIRED},
                                           CertCase{"ee_notyet", ERR_CERT_NOT_YET_VALID},
                                           CertCase{"ee_root_issued", ERR_CERT_CHAIN_NOT_FOUND},
                                           CertCase{"loop_ca", ERR_CERT_CHAIN_NOT_FOUND}),
                         [](const ::testing::TestParamInfo<CertCase>& i) {
                           return std::string(i.param.cert);
                         });

TEST_F(ChainStore, VerifyCertWindowEdgesFollowTheLibraryClock) {
  addBundle("chain", "chain.p7b");
  ASSERT_TRUE(load("P7B0.name = chain.p7b\nP7B0.SKI = " + ski("inter") + "\n"));
  pki::UniquePtr<X509> x = testpki::loadCert("ee_valid");
  cX509 cert(x.get());
  // Pinned after the load, so the moved time has no part in the bundle's own check while loading.
  verifytest::PinnedClock clock;
  EXPECT_EQ(store.verifyCert(nullptr, false), ERR_CERT_FORMAT);
  clock.set(certTime("ee_valid", false));
  EXPECT_EQ(store.verifyCert(&cert, false),
            ERR_CERT_NOT_YET_VALID);  // not yet valid at its very first second
  clock.set(certTime("ee_valid", false) + 1);
  EXPECT_EQ(store.verifyCert(&cert, false), 0);
  // One second inside the end is accepted and one second past it is expired; the last second
  // itself is left unasserted.
  clock.set(certTime("ee_valid", true) - 1);
  EXPECT_EQ(store.verifyCert(&cert, false), 0);
  clock.set(certTime("ee_valid", true) + 1);
  EXPECT_EQ(store.verifyCert(&cert, false), ERR_CERT_EXPIRED);
}

TEST_F(ChainStore, VerifyCertAsksTheChainsCrlsOnlyWhenTold) {
  addBundle("chain", "chain.p7b");
  verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
  ASSERT_TRUE(
      load("P7B0.name = chain.p7b\nP7B0.SKI = " + ski("inter") + "\nP7B0.crlFile0 = inter.crl\n"));
  pki::UniquePtr<X509> x = testpki::loadCert("ee_revoked_key_compromise");
  cX509 cert(x.get());
  // The certificate is revoked in the loaded list, yet passes while the flag is false. The second
  // call differs just in the flag, so the revocation code comes from the CRL check.
  EXPECT_EQ(store.verifyCert(&cert, false), 0);
  EXPECT_EQ(store.verifyCert(&cert, true), ERR_CERT_REVOKED_KEY_COMPROMISE);
}

TEST_F(ChainStore, CrlFileKeysStopAtIndexFour) {
  addBundle("chain", "chain.p7b");
  verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
  ASSERT_TRUE(
      load("P7B0.name = chain.p7b\nP7B0.SKI = " + ski("inter") + "\nP7B0.crlFile5 = inter.crl\n"));
  // The same revoked certificate and list as with crlFile0, but under index 5. It passes even with
  // the CRL check on, and the empty list below shows why: the file was never added.
  pki::UniquePtr<X509> x = testpki::loadCert("ee_revoked_key_compromise");
  cX509 cert(x.get());
  EXPECT_EQ(store.verifyCert(&cert, true), 0);
  EXPECT_EQ(store.getChain(ski("inter"))->getCrlList()->size(), 0u);
}

// ---- log lines of the failed loads, in a fresh process --------------------------------

// Loads each failing setup of the chain folder in turn (the folder is $CHAIN_TMP).
void chainErrorsScenario() {
  verifytest::ScenarioChecks check("chain-errors");
  // Some of the lines expected by the parent are DEBUG lines, so the level is set before the first
  // load.
  _logger.setLogLevel(LOG_DEBUG);
  const std::string tmp = coretest::env("CHAIN_TMP");
  check.expect(_logger.setLogFile((tmp + "/logs").c_str(), "chain.log"), "log file");
  const std::string p7b = tmp + "/P7B";
  const std::string chain = "P7B.path = " + p7b + "\nP7B0.name = ";
  const std::string interSki = testpki::fact("certs.inter.ski");
  // The order matters, because the parent expects the log lines in this sequence: no folder,
  // absent folder, bundle without a root, expired intermediate, SKI not in the bundle.
  const std::string settings[] = {
      "P7B0.name = chain.p7b\n",
      "P7B.path = " + tmp + "/absent\nP7B0.name = chain.p7b\n",
      chain + "noroot.p7b\nP7B0.SKI = " + interSki + "\n",
      chain + "expired.p7b\nP7B0.SKI = " + interSki + "\n",
      chain + "chain.p7b\nP7B0.SKI = " + testpki::fact("certs.ee_valid.ski") + "\n",
  };
  cTimerMap timers;
  {
    cCertChainList store(&timers);
    check.expect(!store.loadCertChainFiles(nullptr), "no properties");
  }
  for (const std::string& text : settings) {
    // Each setup gets a new store, so the emptiness checked below belongs to this load alone; the
    // timers are shared.
    cCertChainList store(&timers);
    auto props = verifytest::props(text);
    check.expect(!store.loadCertChainFiles(props.get()) && store.empty(), text.c_str());
  }
}
// The name must match the one given to runChild in the test below.
coretest::ChildScenario chainErrors("chain-errors", chainErrorsScenario);

TEST(ChainLoadLog, EachRefusalLogsItsReasonAndTheLoadsEnd) {
  REQUIRE_TESTPKI();
  using verifytest::logLine;
  TempDir tmp;
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  // The parent copies the bundles under the names that the scenario's settings use; the child
  // learns the folder from CHAIN_TMP.
  verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
  verifytest::copyPki("p7b.chain_noroot.path", p7b + "/noroot.p7b");
  verifytest::copyPki("p7b.chain_expired_inter.path", p7b + "/expired.p7b");
  verifytest::expectScenarioPassed(coretest::runChild("chain-errors", {{"CHAIN_TMP", tmp.path()}}),
                                   "chain-errors");
  const std::string log = coretest::readLogFiles(tmp / "logs", "chain.log");
  ASSERT_FALSE(log.empty());

  const std::string begin = logLine("INFO", "begin cCertChainList::loadCertChainFiles()");
  const std::string failed = logLine("INFO", "end cCertChainList::loadCertChainFiles()", "false");
  const std::string dropped =
      logLine("ERROR", "內部驗證失敗, 這個憑證鏈捨棄不使用, 無法用來驗憑證鏈");
  const std::string selfFailed = logLine("INFO", "end cCertChainEntry::selfVerify()", "false");
  // One group for each of the six loads: null properties first, then the five settings in order.
  // The groups for refused bundles also fix the cause, since the expired intermediate and the
  // unknown SKI fail at different steps: selfVerify ends false for the first and true for the
  // second.
  verifytest::expectLinesInOrder(
      log,
      {
          begin,
          logLine("ERROR", "參數錯誤 : property = NULL"),
          failed,
          begin,
          logLine("ERROR", "未指定 P7B 目錄!"),
          failed,
          begin,
          logLine("ERROR", "無法讀取 P7B 目錄!"),
          failed,
          // A bundle without a root.
          begin,
          logLine("INFO", "執行載入 P7B0.name 檔", "noroot.p7b"),
          logLine("DEBUG", "begin cCertChainEntry::selfVerify()"),
          logLine("ERROR", "\t|\t|--- 驗章失敗, 原因", "unable to get local issuer certificate"),
          logLine("ERROR", "找不到根憑證可供驗章"),
          selfFailed,
          dropped,
          failed,
          // An intermediate CA that has expired.
          begin,
          logLine("INFO", "執行載入 P7B0.name 檔", "expired.p7b"),
          logLine("DEBUG", "\t|\t|--- 驗證成功"),
          logLine("ERROR", "\t|\t|--- 驗章失敗, 原因", "certificate has expired"),
          selfFailed,
          dropped,
          failed,
          // A chain that verifies but lacks the configured SKI.
          begin,
          logLine("INFO", "end cCertChainEntry::selfVerify()", "true"),
          logLine("ERROR", "憑證鏈 SKI 與設定檔不符", testpki::fact("certs.ee_valid.ski")),
          dropped,
          failed,
      });
  // None of the six loads may report success, and a check of expected lines alone would not notice
  // an extra one.
  EXPECT_EQ(log.find("載入 P7B0.name 檔成功"), std::string::npos);
}

}  // namespace
