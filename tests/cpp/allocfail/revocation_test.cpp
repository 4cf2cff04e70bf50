// The CRL check under allocation failures. A CRL file read and checked
// against a listed certificate gives the code of the entry's revocation
// reason or the memory failure, whichever OpenSSL allocation fails. A
// signature by a revoked certificate, verified with VerifyCRL on, is never
// let through (0), whichever allocation of the verification or of the load of
// the chain and CRL before it fails; the verifier's refusals other than the
// CRL's own (a signature that did not verify, a chain not found) are
// refusals too.
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "QELMVerify.h"
#include "arming.h"
#include "cCertChainList.h"
#include "cCrlFileEntry.h"
#include "cErr.h"
#include "cProperty.h"
#include "cTimerEntry.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

struct RevokedCase {
  const char* cert;
  int code;
};
void PrintTo(const RevokedCase& c, std::ostream* os) { *os << c.cert; }

// A verifier of its own over the issuing CA's chain and its CRL of every
// reason, with the chain and CRL checks on.
struct CrlVerifier {
  explicit CrlVerifier(const std::string& propsFile) : file(propsFile) {}
  int load() {
    try {
      return verifier.LoadProperty(file.c_str());
    } catch (const std::bad_alloc&) {
      return ERR_MEMORY_ALLOC;
    }
  }
  int verify(const std::string& der) {
    try {
      return verifier.VerifyPkcs7Bin(reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()));
    } catch (const std::bad_alloc&) {
      return ERR_MEMORY_ALLOC;
    }
  }

  std::string file;
  cProperty settings;
  cTimerMap timers;
  cCertChainList chains{&timers};
  QELMVerify verifier{&settings, &chains};
};

using allocfail::allocations;
using allocfail::Failing;
using allocfail::kindName;

void failAt(long n, Failing kind = Failing::Openssl) { allocfail::arm(kind, n); }
// Disarms; the allocations that failed since the arming.
long stopFailing(Failing kind = Failing::Openssl) {
  const long failed = allocfail::disarm(kind);
  ERR_clear_error();
  return failed;
}

// Outcomes of a sweep: how often each code came, and the allocations that
// gave a code not allowed (the first few).
struct Outcomes {
  explicit Outcomes(std::function<bool(int)> allowed_) : allowed(std::move(allowed_)) {}
  std::function<bool(int)> allowed;
  std::map<int, long> codes;
  long wrong = 0;
  std::string wrongAt;
  void add(long n, int code) {
    ++codes[code];
    if (!allowed(code) && ++wrong <= 5)
      wrongAt += " #" + std::to_string(n) + " gave " + std::to_string(code);
  }
  std::string text() const {
    std::string out;
    for (const auto& [code, times] : codes)
      out += " " + std::to_string(code) + "x" + std::to_string(times);
    return out;
  }
};

// A refusal of any kind: whatever the failure, a listed signer never passes.
bool refused(int code) { return code != 0; }

class RevokedSigner : public ::testing::TestWithParam<RevokedCase> {
 protected:
  void SetUp() override {
    REQUIRE_TESTPKI();
    ASSERT_TRUE(allocfail::osslHooked);
    const std::string p7b = verifytest::makeDir(tmp, "P7B");
    const std::string crl = verifytest::makeDir(tmp, "CRL");
    verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
    verifytest::copyPki("crl.inter_reasons.path", crl + "/inter.crl");
    props = tmp / "verify.properties";
    verifytest::writeFile(props, "LOG.level = OFF\nP7B.path = " + p7b +
                                     "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
                                     testpki::fact("certs.inter.ski") + "\nCRL.path = " + crl +
                                     "\nP7B0.crlFile0 = inter.crl\nVerifyCertChain = TRUE"
                                     "\nVerifyCRL = TRUE\n");
    der = verifytest::opensslSign(tmp, "hello", GetParam().cert);
    ASSERT_FALSE(der.empty());
  }

  verifytest::TempDir tmp;
  std::string props;
  std::string der;
};

// Every OpenSSL allocation of the verification fails in turn, the CRL loaded
// without failures.
TEST_P(RevokedSigner, VerificationUnderAllocationFailuresNeverPasses) {
  const int want = GetParam().code;
  CrlVerifier v(props);
  ASSERT_EQ(v.load(), 0);
  failAt(-1);
  ASSERT_EQ(v.verify(der), want);
  const long points = allocfail::osslCount;
  stopFailing();
  ASSERT_GT(points, 0);
  Outcomes out{refused};
  for (long n = 0; n < points; ++n) {
    failAt(n);
    const int code = v.verify(der);
    stopFailing();
    out.add(n, code);
  }
  std::fprintf(stderr, "verification of %s: %ld allocations, codes%s\n", GetParam().cert, points,
               out.text().c_str());
  EXPECT_EQ(out.wrong, 0) << "the signer passed with the allocation failing at" << out.wrongAt;
  EXPECT_GT(out.codes[want], 0);
  EXPECT_GT(out.codes[ERR_MEMORY_ALLOC], 0);
  EXPECT_EQ(v.verify(der), want) << "after the failures";
}

// Every allocation of the load (chain and CRL), OpenSSL's and operator
// new's, fails in turn, in a verifier of its own each time: the load reports
// the failure, or the verification after it refuses the signer. One reason,
// as the load reads every entry alike.
class RevokedSignerAfterLoad : public RevokedSigner {};

TEST_P(RevokedSignerAfterLoad, CrlLoadUnderAllocationFailuresNeverLetsTheSignerPass) {
  const int want = GetParam().code;
  for (const Failing kind : {Failing::Openssl, Failing::New}) {
    long points = 0;
    {
      CrlVerifier v(props);
      failAt(-1, kind);
      ASSERT_EQ(v.load(), 0);
      points = allocations(kind);
      stopFailing(kind);
      ASSERT_EQ(v.verify(der), want);
    }
    ASSERT_GT(points, 0);
    Outcomes out{refused};
    for (long n = 0; n < points; ++n) {
      CrlVerifier v(props);
      failAt(n, kind);
      const int loaded = v.load();
      stopFailing(kind);
      const int code = loaded != 0 ? loaded : v.verify(der);
      out.add(n, code);
    }
    std::fprintf(stderr, "load before %s, %s failing: %ld allocations, codes%s\n", GetParam().cert,
                 kindName(kind), points, out.text().c_str());
    EXPECT_EQ(out.wrong, 0) << "the signer passed with the load's " << kindName(kind)
                            << " allocation failing at" << out.wrongAt;
    // Every failed operator new of the load is reported; some of OpenSSL's
    // leave it whole.
    if (kind == Failing::Openssl) {
      EXPECT_GT(out.codes[want], 0);
    }
    EXPECT_GT(out.codes[ERR_MEMORY_ALLOC], 0) << kindName(kind);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RevokedSigner,
    ::testing::Values(RevokedCase{"ee_revoked_key_compromise", ERR_CERT_REVOKED_KEY_COMPROMISE},
                      RevokedCase{"ee_revoked_certificate_hold", ERR_CERT_HOLD},
                      RevokedCase{"ee_revoked_noreason", ERR_CERT_REVOKED}),
    [](const ::testing::TestParamInfo<RevokedCase>& i) { return std::string(i.param.cert); });

INSTANTIATE_TEST_SUITE_P(
    Reasons, RevokedSignerAfterLoad,
    ::testing::Values(RevokedCase{"ee_revoked_key_compromise", ERR_CERT_REVOKED_KEY_COMPROMISE}),
    [](const ::testing::TestParamInfo<RevokedCase>& i) { return std::string(i.param.cert); });

// One CRL file of every reason, read by an entry of its own.
class ListedCertificate : public ::testing::TestWithParam<RevokedCase> {
 protected:
  void SetUp() override {
    REQUIRE_TESTPKI();
    ASSERT_TRUE(allocfail::osslHooked);
    crlDir = verifytest::makeDir(tmp, "CRL");
    verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
    x509 = testpki::loadCert(GetParam().cert);
    ASSERT_TRUE(x509);
  }
  std::unique_ptr<cCrlFileEntry> entry() const {
    return std::make_unique<cCrlFileEntry>("crlFile0", crlDir, "inter.crl");
  }
  // The entry's answer for the certificate; the memory failure's code when
  // memory ran out.
  int check(cCrlFileEntry& e) {
    try {
      cX509 cert(x509.get());
      return e.verifyCrl(&cert);
    } catch (const std::bad_alloc&) {
      return ERR_MEMORY_ALLOC;
    }
  }
  // The reason's code or the memory failure, nothing else.
  bool reasonOrMemory(int code) const {
    return code == GetParam().code || code == ERR_MEMORY_ALLOC;
  }

  verifytest::TempDir tmp;
  std::string crlDir;
  pki::UniquePtr<X509> x509;
};

TEST_P(ListedCertificate, CheckUnderAllocationFailuresGivesTheReasonOrTheMemoryFailure) {
  const std::unique_ptr<cCrlFileEntry> e = entry();
  ASSERT_TRUE(e->loadCrl());
  ASSERT_TRUE(e->hasCrl());
  failAt(-1);
  ASSERT_EQ(check(*e), GetParam().code);
  const long points = allocfail::osslCount;
  stopFailing();
  ASSERT_GT(points, 0);
  Outcomes out{[&](int code) { return reasonOrMemory(code); }};
  for (long n = 0; n < points; ++n) {
    failAt(n);
    const int code = check(*e);
    stopFailing();
    out.add(n, code);
  }
  std::fprintf(stderr, "CRL check of %s: %ld allocations, codes%s\n", GetParam().cert, points,
               out.text().c_str());
  EXPECT_EQ(out.wrong, 0) << "at" << out.wrongAt;
  EXPECT_GT(out.codes[ERR_MEMORY_ALLOC], 0);
}

// A read that runs out of memory throws and leaves no CRL; one that goes
// through holds every entry, so that the check afterwards gives the reason.
TEST_P(ListedCertificate, ReadUnderAllocationFailuresThrowsOrKeepsEveryEntry) {
  long points = 0;
  {
    const std::unique_ptr<cCrlFileEntry> e = entry();
    failAt(-1);
    ASSERT_TRUE(e->loadCrl());
    points = allocfail::osslCount;
    stopFailing();
  }
  ASSERT_GT(points, 0);
  Outcomes out{[&](int code) { return reasonOrMemory(code); }};
  for (long n = 0; n < points; ++n) {
    const std::unique_ptr<cCrlFileEntry> e = entry();
    failAt(n);
    int code = 0;
    try {
      e->loadCrl();
    } catch (const std::bad_alloc&) {
      code = ERR_MEMORY_ALLOC;
    }
    stopFailing();
    if (code == ERR_MEMORY_ALLOC)
      EXPECT_FALSE(e->hasCrl()) << "allocation #" << n;
    else
      code = check(*e);
    out.add(n, code);
  }
  std::fprintf(stderr, "CRL read before %s: %ld allocations, codes%s\n", GetParam().cert, points,
               out.text().c_str());
  EXPECT_EQ(out.wrong, 0) << "at" << out.wrongAt;
  EXPECT_GT(out.codes[ERR_MEMORY_ALLOC], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ListedCertificate,
    ::testing::Values(RevokedCase{"ee_revoked_key_compromise", ERR_CERT_REVOKED_KEY_COMPROMISE},
                      RevokedCase{"ee_revoked_certificate_hold", ERR_CERT_HOLD},
                      RevokedCase{"ee_revoked_remove_from_crl", 0},
                      RevokedCase{"ee_revoked_noreason", ERR_CERT_REVOKED}),
    [](const ::testing::TestParamInfo<RevokedCase>& i) { return std::string(i.param.cert); });

// A bundle whose CA certificates do not all pass their check is refused
// whole, whichever OpenSSL allocation of its load fails: a CA certificate is
// never taken for an end-entity one (which goes unchecked) for want of memory
// to read its key usage.
TEST(ChainStore, ABundleWithACaThatFailsItsCheckIsNeverKept) {
  REQUIRE_TESTPKI();
  ASSERT_TRUE(allocfail::osslHooked);
  verifytest::TempDir tmp;
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  verifytest::copyPki("p7b.chain_and_expired_inter.path", p7b + "/chain.p7b");
  const std::unique_ptr<cProperty> props =
      verifytest::props("P7B.path = " + p7b + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
                        testpki::fact("certs.inter.ski") + "\n");
  long points = 0;
  {
    cTimerMap timers;
    cCertChainList store{&timers};
    failAt(-1);
    EXPECT_FALSE(store.loadCertChainFiles(props.get()));
    points = allocfail::osslCount;
    stopFailing();
    ASSERT_TRUE(store.empty());
  }
  ASSERT_GT(points, 0);
  long kept = 0, failed = 0;
  std::string keptAt;
  for (long n = 0; n < points; ++n) {
    cTimerMap timers;
    cCertChainList store{&timers};
    failAt(n);
    try {
      store.loadCertChainFiles(props.get());
    } catch (const std::bad_alloc&) {
      ++failed;
    }
    stopFailing();
    if (!store.empty() && ++kept <= 5) keptAt += " #" + std::to_string(n);
  }
  std::fprintf(stderr, "bundle with a failing CA: %ld allocations, %ld memory failures\n", points,
               failed);
  EXPECT_EQ(kept, 0) << "kept with the allocation failing at" << keptAt;
  EXPECT_GT(failed, 0);
}

}  // namespace
