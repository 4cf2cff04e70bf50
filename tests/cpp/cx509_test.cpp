#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/sha.h>

#include "cClock.h"
#include "cX509.h"
#include "testpki.h"

namespace {

using pki::UniquePtr;

struct TimeCase {
  const char* asn1;  // UTCTime (13 chars) or GeneralizedTime (15 chars)
  const char* text;
};

std::ostream& operator<<(std::ostream& os, const TimeCase& c) {
  return os << c.asn1 << " -> " << c.text;
}

class TimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeText, RendersUtcPlusEightHours) {
  const TimeCase& c = GetParam();
  UniquePtr<ASN1_TIME> t(ASN1_TIME_new());
  ASSERT_TRUE(ASN1_TIME_set_string(t.get(), c.asn1));
  EXPECT_EQ(cX509::asn1TimeParse(t.get()), c.text) << c.asn1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeText,
    ::testing::Values(
        // UTCTime: 69 is 2069, 70 is 1970.
        TimeCase{"691231235959Z", "20700101075959"}, TimeCase{"700101000000Z", "19700101080000"},
        TimeCase{"991231160000Z", "20000101000000"}, TimeCase{"000101000000Z", "20000101080000"},
        // GeneralizedTime, across a year end, a month end and a leap day.
        TimeCase{"20231231200000Z", "20240101040000"},
        TimeCase{"20240228200000Z", "20240229040000"},
        TimeCase{"20230228200000Z", "20230301040000"},
        TimeCase{"20240430155959Z", "20240430235959"},
        TimeCase{"20240430160000Z", "20240501000000"},
        TimeCase{"20500101000000Z", "20500101080000"}),
    [](const ::testing::TestParamInfo<TimeCase>& i) { return std::string(i.param.asn1); });

TEST(TimeTextFields, NormalisesOverflowingFields) {
  EXPECT_EQ(cX509::timeText(2023, 12, 31, 20, 0, 0), "20240101040000");
  EXPECT_EQ(cX509::timeText(2024, 13, 1, 0, 0, 0), "20250101080000");
  EXPECT_EQ(cX509::timeText(2024, 1, 32, 0, 0, 0), "20240201080000");
}

TEST(TimeTextFields, UnreadableTimesGiveEmptyText) {
  EXPECT_EQ(cX509::asn1TimeParse(nullptr), "");
  UniquePtr<ASN1_TIME> t(ASN1_TIME_new());
  ASN1_STRING_set(t.get(), "2024", 4);
  t->type = V_ASN1_GENERALIZEDTIME;
  EXPECT_EQ(cX509::asn1TimeParse(t.get()), "");
}

struct CertCase {
  const char* name;
  int keyUsage;
  bool ca;
  bool root;
};

std::ostream& operator<<(std::ostream& os, const CertCase& c) { return os << c.name; }

class CertFacts : public ::testing::TestWithParam<CertCase> {};

TEST_P(CertFacts, MatchTheGeneratedCertificate) {
  REQUIRE_TESTPKI();
  const CertCase& c = GetParam();
  const std::string k = std::string("certs.") + c.name + ".";
  pki::UniquePtr<X509> cert = testpki::loadCert(c.name);
  ASSERT_TRUE(cert);
  cX509 x(cert.get());
  EXPECT_EQ(x.getSubject(), testpki::fact(k + "subject"));
  EXPECT_EQ(x.getIssuer(), testpki::fact(k + "issuer"));
  EXPECT_EQ(x.getSubjectCN(), testpki::fact(k + "subject_cn"));
  EXPECT_EQ(x.gerSerial(), testpki::fact(k + "serial_hex"));
  EXPECT_EQ(x.getNotbefore(), testpki::fact(k + "not_before"));
  EXPECT_EQ(x.getNotafter(), testpki::fact(k + "not_after"));
  EXPECT_EQ(x.getSKI(), testpki::fact(k + "ski"));
  EXPECT_EQ(x.getAKI(), testpki::fact(k + "aki"));
  EXPECT_EQ(x.getFinger(), testpki::fact(k + "finger"));
  EXPECT_EQ(x.getKeyUsage(), c.keyUsage);
  EXPECT_EQ(x.isCaCert(), c.ca);
  EXPECT_EQ(x.isRootCert(), c.root);
  const int n = std::stoi(testpki::fact(k + "crl_dp.count"));
  auto dps = x.getCrlDP();
  ASSERT_EQ(static_cast<int>(dps.size()), n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(dps[i], testpki::fact(k + "crl_dp." + std::to_string(i)));
}

INSTANTIATE_TEST_SUITE_P(Certs, CertFacts,
                         ::testing::Values(CertCase{"root", 0x86, true, true},
                                           CertCase{"inter", 0x86, true, false},
                                           CertCase{"ee_valid", 0xC0, false, false},
                                           CertCase{"ee_nodigsig", 0x30, false, false},
                                           CertCase{"ee_nonrep", 0x40, false, false},
                                           CertCase{"ee_noku", 0, false, false},
                                           CertCase{"ee_orgb", 0xC0, false, false}),
                         [](const ::testing::TestParamInfo<CertCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(CertTexts, IssuerCnFingerprintAndBase64) {
  REQUIRE_TESTPKI();
  pki::UniquePtr<X509> cert = testpki::loadCert("ee_valid");
  ASSERT_TRUE(cert);
  cX509 x(cert.get());
  EXPECT_EQ(x.getIssuerCN(), "Kelvora Test Issuing CA");
  EXPECT_EQ(x.gerSerial(), "0A1B");

  // Base64 of the DER bytes decodes back to them; the fingerprint is their SHA-1.
  unsigned char* derRaw = nullptr;
  int n = i2d_X509(cert.get(), &derRaw);
  pki::OsslBytesPtr der(derRaw);
  ASSERT_GT(n, 0);
  std::string b64 = x.getCertB64();
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  EXPECT_EQ(b64.size() % 4, 0u);
  std::string back(b64.size(), '\0');
  int m = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&back[0]),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  ASSERT_GE(m, n);
  EXPECT_EQ(std::string(back.data(), n), std::string(reinterpret_cast<char*>(der.get()), n));
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der.get(), static_cast<size_t>(n), md);
  char hex[2 * SHA_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02X", md[i]);
  EXPECT_EQ(x.getFinger(), hex);
}

TEST(CertTexts, EmptyWrapperGivesEmptyTexts) {
  cX509 x(nullptr);
  EXPECT_EQ(x.getSubject(), "");
  EXPECT_EQ(x.getSubjectCN(), "");
  EXPECT_EQ(x.gerSerial(), "");
  EXPECT_EQ(x.getKeyUsage(), 0);
  EXPECT_FALSE(x.isRootCert());
  EXPECT_TRUE(x.getCrlDP().empty());
  EXPECT_EQ(x.getFinger(), "");
}

}  // namespace
