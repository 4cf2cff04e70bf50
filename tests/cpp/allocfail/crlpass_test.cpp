// The CRL thread's pass under allocation failures: whichever allocation of a
// due re-read fails, nothing leaves the pass (an exception would end the
// process from the thread), the busy flag is down again, and a timer left
// due brings the new CRL in at the next pass.
#include <atomic>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "arming.h"
#include "cCertChainList.h"
#include "cErr.h"
#include "cTimerEntry.h"
#include "cUpdateCrlThread.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

std::time_t nextRun(const cTimerEntry& timer) {
  struct tm t = timer.getNextRun();
  t.tm_isdst = -1;
  return std::mktime(&t);
}

struct CrlPass {
  verifytest::TempDir tmp;
  std::string crlDir;
  cTimerMap timers;
  cCertChainList store{&timers};
  std::atomic<bool> busy{false};

  // A chain without its CRL file yet, and a re-read due at the next pass
  // (the clock goes from `start` to the timer's time).
  CrlPass(verifytest::PinnedClock& clock, std::time_t start) {
    clock.set(start);
    const std::string p7b = verifytest::makeDir(tmp, "P7B");
    crlDir = verifytest::makeDir(tmp, "CRL");
    verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
    const auto settings = verifytest::props(
        "P7B.path = " + p7b + "\nCRL.path = " + crlDir + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
        testpki::fact("certs.inter.ski") + "\nP7B0.crlFile0 = inter.crl\n");
    EXPECT_TRUE(store.loadCertChainFiles(settings.get()));
    store.resetCrlTimer("09:00");
    verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
    clock.set(due() + 60);
  }
  std::time_t due() { return nextRun(*timers.at("09:00")); }
  int check() {
    pki::UniquePtr<X509> x = testpki::loadCert("ee_revoked_key_compromise");
    cX509 cert(x.get());
    return store.verifyCert(&cert, true);
  }
};

TEST(CrlPass, AllocationFailuresLeaveTheThreadRunningAndTheTimerDue) {
  REQUIRE_TESTPKI();
  const std::time_t start = verifytest::wallNow();
  verifytest::PinnedClock clock(start);
  long points = 0;
  {
    CrlPass pass(clock, start);
    allocfail::count = 0;
    updateCrlPass(pass.timers, pass.store, &pass.busy);
    points = allocfail::count;
    ASSERT_EQ(pass.check(), ERR_CERT_REVOKED_KEY_COMPROMISE);
  }
  ASSERT_GT(points, 0);
  long stayedDue = 0;
  for (long n = 0; n < points; ++n) {
    CrlPass pass(clock, start);
    const std::time_t due = pass.due();
    allocfail::failed = 0;
    allocfail::countdown = n;
    bool escaped = false;
    try {
      updateCrlPass(pass.timers, pass.store, &pass.busy);
    } catch (...) {
      escaped = true;
    }
    allocfail::countdown = -1;
    EXPECT_FALSE(escaped) << "allocation #" << n;
    EXPECT_FALSE(pass.busy.load()) << "allocation #" << n;
    if (pass.due() != due) continue;  // the pass went through, the failure reported inside it
    ++stayedDue;
    updateCrlPass(pass.timers, pass.store, &pass.busy);
    EXPECT_EQ(pass.check(), ERR_CERT_REVOKED_KEY_COMPROMISE) << "allocation #" << n;
  }
  EXPECT_GT(stayedDue, 0);
}

}  // namespace
