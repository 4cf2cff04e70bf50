#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cCrlFileEntry.h"
#include "cCrlList.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

using verifytest::TempDir;

class CrlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TESTPKI();
        crlDir = verifytest::makeDir(tmp, "CRL");
    }
    // Copies CRL `crl` of the test PKI into the CRL folder as `file`.
    void put(const std::string& crl, const std::string& file) {
        verifytest::copyPki("crl." + crl + ".path", crlDir + "/" + file);
    }
    std::unique_ptr<cCrlFileEntry> entry(const std::string& file) {
        auto e = std::make_unique<cCrlFileEntry>("crlFile0", crlDir, file);
        e->loadCrl();
        return e;
    }
    static int check(cCrlFileEntry& e, const std::string& certName) {
        pki::X509Ptr x = testpki::loadCert(certName);
        cX509 cert(x.get());
        return e.verifyCrl(&cert);
    }
    static int check(cCrlList& list, const std::string& certName) {
        pki::X509Ptr x = testpki::loadCert(certName);
        cX509 cert(x.get());
        return list.verifyCrl(&cert);
    }
    std::time_t nextUpdate(const std::string& crl) {
        pki::BioPtr bio(BIO_new_file(testpki::path(testpki::fact("crl." + crl + ".path")).c_str(), "rb"));
        pki::X509CrlPtr c(d2i_X509_CRL_bio(bio.get(), nullptr));
        return verifytest::asn1ToTime(X509_CRL_get0_nextUpdate(c.get()));
    }

    TempDir tmp;
    std::string crlDir;
};

struct ReasonCase {
    const char* cert;
    int code;
};

class RevocationReason : public CrlFiles, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(RevocationReason, GivesTheCodeOfTheReason) {
    put("inter_reasons", "inter.crl");
    auto e = entry("inter.crl");
    ASSERT_TRUE(e->hasCrl());
    EXPECT_EQ(check(*e, GetParam().cert), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RevocationReason,
    ::testing::Values(ReasonCase{"ee_revoked_unspecified", 5020}, ReasonCase{"ee_revoked_key_compromise", 5021},
                      ReasonCase{"ee_revoked_ca_compromise", 5022},
                      ReasonCase{"ee_revoked_affiliation_changed", 5023},
                      ReasonCase{"ee_revoked_superseded", 5024},
                      ReasonCase{"ee_revoked_cessation_of_operation", 5025},
                      ReasonCase{"ee_revoked_certificate_hold", 5026}, ReasonCase{"ee_revoked_remove_from_crl", 0},
                      ReasonCase{"ee_revoked_privilege_withdrawn", 5020},
                      ReasonCase{"ee_revoked_aa_compromise", 5020}, ReasonCase{"ee_revoked_noreason", 5020},
                      ReasonCase{"ee_valid", 0}),
    [](const ::testing::TestParamInfo<ReasonCase>& i) { return std::string(i.param.cert); });

TEST_F(CrlFiles, SerialWithALeadingZeroByteMatchesItsEntry) {
    put("inter_second", "second.crl");
    auto e = entry("second.crl");
    EXPECT_EQ(check(*e, "ee_highbit"), 5024);
}

TEST_F(CrlFiles, ExpiredOrNextUpdateLessCrlRefusesEveryCertificate) {
    for (const char* crl : {"inter_expired", "inter_no_next"}) {
        put(crl, "x.crl");
        auto e = entry("x.crl");
        ASSERT_TRUE(e->hasCrl()) << crl;
        EXPECT_TRUE(e->isExpired()) << crl;
        EXPECT_EQ(check(*e, "ee_valid"), 5030) << crl;
    }
}

TEST_F(CrlFiles, ExpiryAtNextUpdateIsFinalUntilANewerCrlIsRead) {
    put("inter_reasons", "inter.crl");
    auto e = entry("inter.crl");
    const std::time_t next = nextUpdate("inter_reasons");
    verifytest::PinnedClock clock(next);
    EXPECT_EQ(check(*e, "ee_valid"), 0);
    clock.set(next + 1);
    EXPECT_EQ(check(*e, "ee_valid"), 5030);
    clock.set(next - 3600);
    EXPECT_EQ(check(*e, "ee_valid"), 5030);
    // Re-reading the same bytes changes nothing.
    e->updateCrlByTimer();
    EXPECT_TRUE(e->isExpired());
    EXPECT_EQ(check(*e, "ee_valid"), 5030);
    // Another CRL in the file is put in force.
    put("inter_second", "inter.crl");
    e->updateCrlByTimer();
    EXPECT_FALSE(e->isExpired());
    EXPECT_EQ(check(*e, "ee_valid"), 0);
    EXPECT_EQ(check(*e, "ee_revoked_unspecified"), 5021);
}

TEST_F(CrlFiles, UnparsableNewBytesLeaveTheCrlInForce) {
    put("inter_reasons", "inter.crl");
    auto e = entry("inter.crl");
    verifytest::writeFile(crlDir + "/inter.crl", "garbage");
    e->updateCrlByTimer();
    EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), 5021);
    // The same garbage again, then a good file: the good file is taken.
    e->updateCrlByTimer();
    put("inter_second", "inter.crl");
    e->updateCrlByTimer();
    EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), 0);
    EXPECT_EQ(check(*e, "ee_highbit"), 5024);
}

TEST_F(CrlFiles, FileThatAppearsLaterIsReadOnTheNextUpdate) {
    auto e = entry("later.crl");
    EXPECT_FALSE(e->hasCrl());
    EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), 0);
    e->updateCrlByTimer();
    EXPECT_FALSE(e->hasCrl());
    put("inter_reasons", "later.crl");
    e->updateCrlByTimer();
    EXPECT_TRUE(e->hasCrl());
    EXPECT_EQ(check(*e, "ee_revoked_key_compromise"), 5021);
}

TEST_F(CrlFiles, EmptyFileNameOrNullCertificate) {
    cCrlFileEntry unnamed("crlFile0", crlDir, "");
    EXPECT_FALSE(unnamed.loadCrl());
    unnamed.updateCrlByTimer();
    EXPECT_FALSE(unnamed.hasCrl());
    EXPECT_EQ(unnamed.verifyCrl(nullptr), 5005);
}

TEST_F(CrlFiles, PathIsAbsoluteOrUnderTheCrlFolder) {
    EXPECT_EQ(cCrlFileEntry("t", "/crl", "/abs/x.crl").filePath(), "/abs/x.crl");
    EXPECT_EQ(cCrlFileEntry("t", "/crl", "x.crl").filePath(), "/crl/x.crl");
}

TEST_F(CrlFiles, ListAsksItsFilesInTitleOrder) {
    put("inter_reasons", "reasons.crl");
    put("inter_second", "second.crl");
    cCrlList forward("SKI", crlDir);
    ASSERT_TRUE(forward.addCrlFile("crlFile1", "second.crl"));
    ASSERT_TRUE(forward.addCrlFile("crlFile0", "reasons.crl"));
    EXPECT_EQ(check(forward, "ee_revoked_unspecified"), 5020);
    EXPECT_EQ(check(forward, "ee_highbit"), 5024);
    EXPECT_EQ(check(forward, "ee_valid"), 0);

    cCrlList backward("SKI", crlDir);
    ASSERT_TRUE(backward.addCrlFile("crlFile0", "second.crl"));
    ASSERT_TRUE(backward.addCrlFile("crlFile1", "reasons.crl"));
    EXPECT_EQ(check(backward, "ee_revoked_unspecified"), 5021);
    EXPECT_EQ(backward.verifyCrl(nullptr), 5005);
}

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
    EXPECT_EQ(check(list, "ee_revoked_superseded"), 5024);
}

}  // namespace
