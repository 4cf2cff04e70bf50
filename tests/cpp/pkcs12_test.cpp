/*
 * Exercises cPkcs12 against the PKCS#12 files of the test PKI: loading with good and bad
 * passwords, damaged content, the signer filter, and the validity and key usage checks. The
 * parameterised tests build a fresh cPkcs12, give it a file through loadPfxFile and then question
 * the certificate which that load left in the object, so a load has to come before the other
 * checks. One test reuses a single object across loads, to show what a later load does to the
 * earlier result. The clock that cClock pins is shared beyond one object, so the test that moves
 * it also puts it back.
 */
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cClock.h"
#include "cErr.h"
#include "cPkcs12.h"
#include "cX509.h"
#include "coretest.h"
#include "testpki.h"

namespace {

std::string p12Dir() { return testpki::dir() + "/p12"; }

// "ee_valid_aes.p12" -> "ee_valid_aes", as a case name.
std::string stem(const char* file) {
  // The cut is at the first dot, since gtest allows only letters, digits and underscores in a case
  // name. A name without a dot stays whole, because find then gives npos and substr takes
  // everything.
  const std::string f = file;
  return f.substr(0, f.find('.'));
}

struct LoadCase {
  const char* file;
  // An empty string is not the same as null here: it is passed on as it stands and is expected to
  // give ERR_PARAM.
  const char* password;  // null: the test PKI's password
  int code;
};

// Streaming a null char pointer is undefined, so a null password is printed as "(good)".
std::ostream& operator<<(std::ostream& os, const LoadCase& c) {
  return os << c.file << " password=" << (c.password ? c.password : "(good)") << " -> " << c.code;
}

class Pkcs12Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Pkcs12Load, Codes) {
  REQUIRE_TESTPKI();
  const LoadCase& c = GetParam();
  // The null test has to come first, because building a std::string from a null pointer is
  // undefined.
  const std::string pw = c.password ? c.password : testpki::password();
  cPkcs12 p;
  EXPECT_EQ(p.loadPfxFile(p12Dir().c_str(), c.file, pw.c_str()), c.code) << c.file;
  // A load either gives a certificate with its matching key or leaves nothing behind. The two
  // ASSERTs stop the test before X509_check_private_key could be handed a null pointer; 1 is its
  // answer for a key that belongs to the certificate. On failure the object must hold no
  // certificate, key or list that a caller could take for a usable signer.
  if (c.code == 0) {
    ASSERT_NE(p.getCert(), nullptr);
    ASSERT_NE(p.getPrivateKey(), nullptr);
    EXPECT_EQ(X509_check_private_key(p.getCert(), p.getPrivateKey()), 1);
  } else {
    EXPECT_EQ(p.getCert(), nullptr);
    EXPECT_EQ(p.getPrivateKey(), nullptr);
    EXPECT_EQ(p.getCaList(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Pkcs12Load,
    ::testing::Values(LoadCase{"ee_valid_aes.p12", nullptr, 0},   // AES-256-CBC / PBKDF2
                      LoadCase{"ee_valid_rc2.p12", nullptr, 0},   // legacy RC2-40 + 3DES
                      LoadCase{"ee_valid_3des.p12", nullptr, 0},  // legacy 3DES, SHA-1 MAC
                      LoadCase{"ee_ec.p12", nullptr, 0},
                      LoadCase{"ee_valid_aes.p12", "wrong password", ERR_PFX_PASSWORD},
                      LoadCase{"ee_valid_rc2.p12", "wrong password", ERR_PFX_PASSWORD},
                      LoadCase{"not_pkcs12.p12", nullptr, ERR_CERT_FILE_READ},
                      LoadCase{"no_such_file.p12", nullptr, ERR_CERT_FILE_READ},
                      LoadCase{"ee_valid_aes.p12", "", ERR_PARAM}),
    [](const ::testing::TestParamInfo<LoadCase>& i) {
      // The same file occurs with several passwords, and gtest needs distinct case names, so the
      // suffix tells them apart. For ee_valid_aes.p12, null gives "ee_valid_aes", "wrong password"
      // gives "ee_valid_aes_wrong_password" and "" gives "ee_valid_aes_empty_password".
      const char* pw = i.param.password;
      return stem(i.param.file) + (!pw ? "" : *pw ? "_wrong_password" : "_empty_password");
    });

// A file changed where its MAC cannot be computed is a damaged file (5208),
// never a memory failure: the first occurrence of `from` in a good file is
// replaced by `to` (of the same length).
struct DamageCase {
  const char* name;
  std::string from, to;
};
// Gives gtest the case name to show, as the OID strings hold unprintable bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedPkcs12 : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPkcs12, IsAWrongPasswordOrDamagedFile) {
  REQUIRE_TESTPKI();
  // The file is changed in memory and written to a temporary folder, so the shared test PKI stays
  // intact for the other tests.
  std::string der = coretest::readFile(p12Dir() + "/ee_valid_aes.p12");
  const DamageCase& c = GetParam();
  const size_t at = der.find(c.from);
  // Without this stop, a file lacking the OID would make replace throw std::out_of_range, as npos
  // lies past the end.
  ASSERT_NE(at, std::string::npos);
  // Equal lengths matter: the DER length fields around the OID stay right, so the file still
  // parses as far as the changed value and the failure comes from the OID, not from broken
  // nesting.
  der.replace(at, c.from.size(), c.to);
  coretest::TempDir tmp;
  coretest::writeFile(tmp / "damaged.p12", der);
  cPkcs12 p;
  // The password is the right one, so the code can only come from the damage.
  EXPECT_EQ(p.loadPfxFile(tmp.path().c_str(), "damaged.p12", testpki::password().c_str()),
            ERR_PFX_PASSWORD);
  EXPECT_EQ(p.getCert(), nullptr);
  EXPECT_EQ(p.getPrivateKey(), nullptr);
}

// The OIDs of PKCS#7 data (the authenticated safe's content type, first in
// the file; replaced by an OID of no content type PKCS#7 reads) and of
// SHA-256 (the MAC's digest, last).
const std::string kDataOid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 11);
const std::string kSha256Oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedPkcs12,
    ::testing::Values(DamageCase{"ContentNotData", kDataOid,
                                 std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x05\x0e", 11)},
                      DamageCase{"MacOfAnUnknownDigest", kSha256Oid,
                                 std::string("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x7f", 11)}),
    [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

// Arguments are checked first, then two good loads and a failing one run on the same object. The
// order matters: the null list is proof only because the load before it had filled one, and the
// null certificate because a good load came just before the failure.
TEST(Pkcs12, ArgumentsAndChain) {
  REQUIRE_TESTPKI();
  const std::string pw = testpki::password();
  cPkcs12 p;
  EXPECT_EQ(p.loadPfxFile(nullptr, "x.p12", pw.c_str()), ERR_PARAM);
  EXPECT_EQ(p.loadPfxFile("", "x.p12", pw.c_str()), ERR_PARAM);
  EXPECT_EQ(p.loadPfxFile(p12Dir().c_str(), nullptr, pw.c_str()), ERR_PARAM);
  EXPECT_EQ(p.loadPfxFile(p12Dir().c_str(), "", pw.c_str()), ERR_PARAM);
  EXPECT_EQ(p.loadPfxFile(p12Dir().c_str(), "ee_valid_aes.p12", nullptr), ERR_PARAM);
  // A missing file is reported before a missing password.
  EXPECT_EQ(p.loadPfxFile(p12Dir().c_str(), "missing.p12", nullptr), ERR_CERT_FILE_READ);

  ASSERT_EQ(p.loadPfxFile(p12Dir().c_str(), "ee_valid_aes.p12", pw.c_str()), 0);
  ASSERT_NE(p.getCaList(), nullptr);
  // The list holds the other certificates of the file; the signer's own is reached through
  // getCert.
  EXPECT_EQ(sk_X509_num(p.getCaList()), 2);
  EXPECT_EQ(cX509(p.getCert()).gerSerial(), "0A1B");

  // A file without other certificates gives no list; a failed load drops the earlier one.
  ASSERT_EQ(p.loadPfxFile(p12Dir().c_str(), "ee_valid_aes_nochain.p12", pw.c_str()), 0);
  EXPECT_EQ(p.getCaList(), nullptr);
  EXPECT_EQ(p.loadPfxFile(p12Dir().c_str(), "ee_valid_aes.p12", "nope"), ERR_PFX_PASSWORD);
  EXPECT_EQ(p.getCert(), nullptr);
}

// ---- signer filter ----------------------------------------------------------------

struct FilterCase {
  const char* name;
  const char* file;
  // Items stand between "//" marks, and the conditions of an item are separated by commas. One
  // passing item is enough, but the conditions must hold within the same item. With
  // "//S_C=TW,I_C=US//S_C=US,I_C=TW//" and a certificate whose subject and issuer are both TW, the
  // first item fails on the issuer and the second on the subject, so the result is
  // ERR_CERT_NOT_FOUND.
  const char* filter;
  int code;
};

std::ostream& operator<<(std::ostream& os, const FilterCase& c) {
  return os << c.file << " filter=" << (c.filter ? c.filter : "(null)") << " -> " << c.code;
}

class SignerFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SignerFilter, Decides) {
  REQUIRE_TESTPKI();
  const FilterCase& c = GetParam();
  cPkcs12 p;
  // The load must be asserted: an object with nothing loaded also answers ERR_CERT_NOT_FOUND, so
  // the cases expecting a refusal would pass without the filter being tried.
  ASSERT_EQ(p.loadPfxFile(p12Dir().c_str(), c.file, testpki::password().c_str()), 0);
  EXPECT_EQ(p.checkSignerFilter(c.filter), c.code)
      << c.file << " " << (c.filter ? c.filter : "(null)");
}

// ee_valid: /C=TW/O=Kelvora Brokerage/OU=Trading/OU=Retail/CN=A123456789-00-Valid Signer
// ee_orgb:  /C=US/O=Other Org B/CN=OrgB Signer/OU=Desk 7
// issuer:   /C=TW/O=Kelvora Test Trust/OU=Issuing/CN=Kelvora Test Issuing CA
INSTANTIATE_TEST_SUITE_P(
    Items, SignerFilter,
    ::testing::Values(
        FilterCase{"NullFilter", "ee_valid_aes.p12", nullptr, 0},
        FilterCase{"EmptyFilter", "ee_valid_aes.p12", "", 0},
        // Text without a pair of "//" holds no item.
        FilterCase{"NoMarks", "ee_valid_aes.p12", "S_C=TW", ERR_CERT_NOT_FOUND},
        FilterCase{"OpeningMarkOnly", "ee_valid_aes.p12", "//S_C=TW", ERR_CERT_NOT_FOUND},
        FilterCase{"CountryMatches", "ee_valid_aes.p12", "//S_C=TW//", 0},
        FilterCase{"CountryDiffers", "ee_valid_aes.p12", "//S_C=US//", ERR_CERT_NOT_FOUND},
        // Two items: country+organisation, or another organisation alone.
        FilterCase{"FirstItemMatches", "ee_valid_aes.p12",
                   "//S_C=TW,S_O=Kelvora Brokerage//S_O=Other Org B//", 0},
        FilterCase{"SecondItemMatches", "ee_orgb.p12",
                   "//S_C=TW,S_O=Kelvora Brokerage//S_O=Other Org B//", 0},
        FilterCase{"NoItemMatches", "ee_nodigsig.p12", "//S_C=TW,S_O=Nobody//S_O=Other Org B//",
                   ERR_CERT_NOT_FOUND},
        // Every O / OU value must be present.
        FilterCase{"EveryOuPresent", "ee_valid_aes.p12", "//S_OU=Trading,S_OU=Retail//", 0},
        FilterCase{"OneOuMissing", "ee_valid_aes.p12", "//S_OU=Trading,S_OU=Wholesale//",
                   ERR_CERT_NOT_FOUND},
        FilterCase{"EveryOPresent", "ee_multi_o.p12", "//S_O=Kelvora Brokerage,S_O=Other Org B//",
                   0},
        // Only the first S_C counts.
        FilterCase{"FirstCountryCounts", "ee_valid_aes.p12", "//S_C=TW,S_C=US//", 0},
        // CN contains the value, case included.
        FilterCase{"CnContainsTheValue", "ee_valid_aes.p12", "//S_CN=A123456789//", 0},
        FilterCase{"CnCaseCounts", "ee_valid_aes.p12", "//S_CN=valid signer//", ERR_CERT_NOT_FOUND},
        // A name whose last part is an OU.
        FilterCase{"OuAsTheLastPart", "ee_orgb.p12", "//S_OU=Desk 7//", 0},
        FilterCase{"OuNeedsTheWholeValue", "ee_orgb.p12", "//S_OU=Desk//", ERR_CERT_NOT_FOUND},
        // Issuer conditions.
        FilterCase{"IssuerCountry", "ee_valid_aes.p12", "//I_C=TW//", 0},
        FilterCase{"IssuerCountryOfOtherSubject", "ee_orgb.p12", "//I_C=TW//", 0},
        FilterCase{"IssuerCountryDiffers", "ee_valid_aes.p12", "//I_C=JP//", ERR_CERT_NOT_FOUND},
        FilterCase{"IssuerOOuCn", "ee_valid_aes.p12",
                   "//I_O=Kelvora Test Trust,I_OU=Issuing,I_CN=Issuing CA//", 0},
        FilterCase{"IssuerCnDiffers", "ee_valid_aes.p12", "//I_CN=Root CA//", ERR_CERT_NOT_FOUND},
        // Subject and issuer of one item together.
        FilterCase{"SubjectAndIssuerOfOneItem", "ee_valid_aes.p12",
                   "//S_C=TW,I_C=US//S_C=US,I_C=TW//", ERR_CERT_NOT_FOUND},
        // An empty item passes.
        FilterCase{"EmptyItemPasses", "ee_valid_aes.p12", "//S_C=US////", 0}),
    [](const ::testing::TestParamInfo<FilterCase>& i) { return std::string(i.param.name); });

// Calls the parsing helpers directly on literal text, so no test PKI is needed.
TEST(SignerFilterParts, ParsersFollowTheirMarks) {
  EXPECT_EQ(cPkcs12::parseFilterName("S_C=TW,S_O=A", "S_C="), "TW");
  EXPECT_EQ(cPkcs12::parseFilterName("S_C=TW,S_O=A", "S_O="), "A");
  // "S_O=" does not occur in "S_OU=X", because the U stands before the equals sign, so an OU is
  // not taken for an O. A mark that is not found gives an empty string.
  EXPECT_EQ(cPkcs12::parseFilterName("S_OU=X", "S_O="), "");
  std::set<std::string> v;
  // The repeated A collapses in the set, leaving two values from three conditions.
  cPkcs12::parseFilterNames("S_O=A,S_O=B,S_O=A", "S_O=", v);
  EXPECT_EQ(v, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(cPkcs12::parseCertDistingName("/C=TW/O=X/CN=Name", "CN="), "Name");
  // The mark "C=" does not match inside "CN=", so the country is found and not the common name.
  EXPECT_EQ(cPkcs12::parseCertDistingName("/C=TW/O=X/CN=Name", "C="), "TW");
  std::set<std::string> ou;
  // Values are gathered from the whole name, even when another part stands between them.
  cPkcs12::parseCertDistingNames("/C=TW/OU=One/CN=N/OU=Two", "OU=", ou);
  EXPECT_EQ(ou, (std::set<std::string>{"One", "Two"}));
  cPkcs12 empty;
  EXPECT_EQ(empty.checkSignerFilter("//S_C=TW//"), ERR_CERT_NOT_FOUND);
  // A null filter passes for a loaded certificate, yet fails here: having no certificate outweighs
  // having no filter.
  EXPECT_EQ(empty.checkSignerFilter(nullptr), ERR_CERT_NOT_FOUND);
}

// ---- validity and key usage ----------------------------------------------------------

struct CheckCase {
  const char* file;
  // The two results are independent: an expired certificate can still have a key usage fit for
  // signing, and a valid one can lack it.
  int valid;
  int usage;
};

std::ostream& operator<<(std::ostream& os, const CheckCase& c) { return os << c.file; }

class CertChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CertChecks, ValidityAndKeyUsage) {
  REQUIRE_TESTPKI();
  const CheckCase& c = GetParam();
  cPkcs12 p;
  ASSERT_EQ(p.loadPfxFile(p12Dir().c_str(), c.file, testpki::password().c_str()), 0);
  EXPECT_EQ(p.checkCertValid(), c.valid);
  EXPECT_EQ(p.checkKeyUsageForSign(), c.usage);
}

INSTANTIATE_TEST_SUITE_P(Certs, CertChecks,
                         ::testing::Values(CheckCase{"ee_valid_aes.p12", 0, 0},
                                           CheckCase{"ee_expired.p12", ERR_CERT_EXPIRED, 0},
                                           CheckCase{"ee_notyet.p12", ERR_CERT_NOT_YET_VALID, 0},
                                           CheckCase{"ee_nodigsig.p12", 0, ERR_CERT_KEY_USAGE},
                                           // nonRepudiation alone makes a signer too
                                           CheckCase{"ee_nonrep.p12", 0, 0},
                                           CheckCase{"ee_noku.p12", 0, ERR_CERT_KEY_USAGE}),
                         [](const ::testing::TestParamInfo<CheckCase>& i) {
                           return stem(i.param.file);
                         });

TEST(CertChecksEdges, BoundsAreValidAndNothingLoadedIs5010) {
  REQUIRE_TESTPKI();
  cPkcs12 p;
  EXPECT_EQ(p.checkCertValid(), ERR_CERT_NOT_FOUND);
  EXPECT_EQ(p.checkKeyUsageForSign(), ERR_CERT_NOT_FOUND);
  ASSERT_EQ(p.loadPfxFile(p12Dir().c_str(), "ee_valid_aes.p12", testpki::password().c_str()), 0);
  // The get0 calls return pointers into the certificate held by p, so they are not freed here and
  // p must not load again while they are in use.
  const ASN1_TIME* nb = X509_get0_notBefore(p.getCert());
  const ASN1_TIME* na = X509_get0_notAfter(p.getCert());
  struct tm t {};
  ASSERT_EQ(ASN1_TIME_to_tm(nb, &t), 1);
  // ASN1_TIME_to_tm gives the time in GMT, which timegm turns back into a time_t. mktime would
  // read it as local time and shift both bounds by the zone's offset.
  const auto start = std::chrono::system_clock::from_time_t(timegm(&t));
  ASSERT_EQ(ASN1_TIME_to_tm(na, &t), 1);
  const auto end = std::chrono::system_clock::from_time_t(timegm(&t));
  // Both ends are inclusive: the exact start and end pass, while one second before the start is
  // not yet valid and one second after the end is expired.
  cClock::setFixed(start);
  EXPECT_EQ(p.checkCertValid(), 0);
  cClock::setFixed(start - std::chrono::seconds(1));
  EXPECT_EQ(p.checkCertValid(), ERR_CERT_NOT_YET_VALID);
  cClock::setFixed(end);
  EXPECT_EQ(p.checkCertValid(), 0);
  cClock::setFixed(end + std::chrono::seconds(1));
  EXPECT_EQ(p.checkCertValid(), ERR_CERT_EXPIRED);
  // Tests that run later in this process would otherwise see the pinned time. The checks since the
  // first setFixed are EXPECTs, which carry on after a failure, so a mismatch does not skip this
  // call.
  cClock::reset();
}

}  // namespace
