#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "cCertChainEntry.h"
#include "cCertChainList.h"
#include "cTimerEntry.h"
#include "cUpdateCrlThread.h"
#include "cX509.h"
#include "testpki.h"
#include "verifytest.h"

namespace {

std::set<std::string> keys(const cTimerMap& timers) {
    std::set<std::string> out;
    for (const auto& kv : timers) out.insert(kv.first);
    return out;
}

// A moment of local time today (by the system clock's date).
std::time_t localToday(int hour, int minute, int second) {
    const std::time_t now = verifytest::wallNow();
    struct tm t {};
    localtime_r(&now, &t);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

std::time_t nextRun(const cTimerEntry& timer) {
    struct tm t = timer.getNextRun();
    t.tm_isdst = -1;
    return mktime(&t);
}

struct ScheduleCase {
    const char* value;
    std::set<std::string> keys;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, ParsesUpToThreeTimesOfDay) {
    cTimerMap timers;
    cCertChainList store(&timers);
    store.resetCrlTimer(GetParam().value);
    EXPECT_EQ(keys(timers), GetParam().keys);
}

const std::string kLongValue = "08:00,09:00," + std::string(490, ' ') + "10:00";

INSTANTIATE_TEST_SUITE_P(
    Cases, Schedule,
    ::testing::Values(ScheduleCase{"08:00, 12:30 ,18:00", {"08:00", "12:30", "18:00"}},
                      ScheduleCase{"8:5", {"08:05"}}, ScheduleCase{"7.9:30", {"07:30"}},
                      ScheduleCase{"24:00,12:60,12", {}}, ScheduleCase{"-1:00,nan:00", {}},
                      ScheduleCase{"08:00,09:00,10:00,11:00", {"08:00", "09:00", "10:00"}},
                      ScheduleCase{"08:00,,12:00", {"08:00", "12:00"}},
                      ScheduleCase{"08:00,08:00", {"08:00"}}, ScheduleCase{"", {}},
                      // Only the first 499 characters of a value count.
                      ScheduleCase{kLongValue.c_str(), {"08:00", "09:00"}}));

TEST(ScheduleReset, SameTimesKeepTheirRunsOtherwiseAllAreRebuilt) {
    cTimerMap timers;
    cCertChainList store(&timers);
    verifytest::PinnedClock clock(localToday(6, 0, 0));
    store.resetCrlTimer("08:00,12:30");
    const std::time_t first = nextRun(*timers.at("08:00"));
    EXPECT_EQ(first, localToday(8, 0, 0));

    clock.set(localToday(9, 0, 0));
    store.resetCrlTimer("12:30, 08:00");
    EXPECT_EQ(nextRun(*timers.at("08:00")), first);
    store.resetCrlTimer("");
    EXPECT_EQ(keys(timers), (std::set<std::string>{"08:00", "12:30"}));

    // "8:00" is not written as the key: the table is rebuilt from now.
    store.resetCrlTimer("8:00");
    EXPECT_EQ(keys(timers), std::set<std::string>{"08:00"});
    EXPECT_EQ(nextRun(*timers.at("08:00")), first + 24 * 3600);
}

TEST(TimerEntry, FirstRunIsTodayUnlessThatMomentHasPassed) {
    verifytest::PinnedClock clock(localToday(10, 0, 0));
    EXPECT_EQ(nextRun(cTimerEntry(11, 0, 0)), localToday(11, 0, 0));
    EXPECT_EQ(nextRun(cTimerEntry(9, 59, 59)), localToday(9, 59, 59) + 24 * 3600);

    cTimerEntry now(10, 0, 0);
    EXPECT_EQ(nextRun(now), localToday(10, 0, 0));
    EXPECT_FALSE(now.checkIsTimeUp());
    clock.set(localToday(10, 0, 1));
    EXPECT_TRUE(now.checkIsTimeUp());
}

TEST(TimerEntry, MovesOnByWholeHoursOnly) {
    verifytest::PinnedClock clock(localToday(10, 0, 0));
    cTimerEntry timer(11, 0, 0);
    timer.setNextExecuteTime(0);
    EXPECT_EQ(nextRun(timer), localToday(11, 0, 0));
    timer.setNextExecuteTime(24);
    EXPECT_EQ(nextRun(timer), localToday(11, 0, 0) + 24 * 3600);
}

class UpdatePass : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TESTPKI();
        const std::string p7b = verifytest::makeDir(tmp, "P7B");
        crlDir = verifytest::makeDir(tmp, "CRL");
        verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
        settings = verifytest::props("P7B.path = " + p7b + "\nCRL.path = " + crlDir +
                                     "\nP7B0.name = chain.p7b\nP7B0.SKI = " + testpki::fact("certs.inter.ski") +
                                     "\nP7B0.crlFile0 = inter.crl\n");
        ASSERT_TRUE(store.loadCertChainFiles(settings.get()));
    }
    int check(const std::string& certName) {
        pki::X509Ptr x = testpki::loadCert(certName);
        cX509 cert(x.get());
        return store.verifyCert(&cert, true);
    }

    verifytest::TempDir tmp;
    std::string crlDir;
    cTimerMap timers;
    cCertChainList store{&timers};
    std::unique_ptr<cProperty> settings;
    std::atomic<bool> busy{false};
};

TEST_F(UpdatePass, DueTimerRereadsTheCrlsAndRunsOncePerPassUntilItIsAhead) {
    verifytest::PinnedClock clock(localToday(8, 0, 0));
    store.resetCrlTimer("09:00");
    const std::time_t first = nextRun(*timers.at("09:00"));
    updateCrlPass(timers, store, &busy);
    EXPECT_EQ(nextRun(*timers.at("09:00")), first);  // not due yet

    // The CRL file appears after the chain loaded; the process sleeps past two days.
    verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
    EXPECT_EQ(check("ee_revoked_key_compromise"), 0);
    clock.set(first + 2 * 24 * 3600 + 3600);
    updateCrlPass(timers, store, &busy);
    EXPECT_EQ(check("ee_revoked_key_compromise"), 5021);
    EXPECT_EQ(nextRun(*timers.at("09:00")), first + 24 * 3600);
    updateCrlPass(timers, store, &busy);
    updateCrlPass(timers, store, &busy);
    EXPECT_EQ(nextRun(*timers.at("09:00")), first + 3 * 24 * 3600);
    updateCrlPass(timers, store, &busy);
    EXPECT_EQ(nextRun(*timers.at("09:00")), first + 3 * 24 * 3600);
    EXPECT_FALSE(busy.load());
}

TEST_F(UpdatePass, SkipsThePassWhileTheLockIsHeldElsewhere) {
    verifytest::PinnedClock clock(localToday(8, 0, 0));
    store.resetCrlTimer("09:00");
    const std::time_t first = nextRun(*timers.at("09:00"));
    clock.set(first + 60);

    std::mutex m;
    std::condition_variable cv;
    bool locked = false, release = false;
    std::thread holder([&] {
        std::lock_guard<std::mutex> hold(mux);
        std::unique_lock<std::mutex> l(m);
        locked = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return locked; });
    }
    updateCrlPass(timers, store, &busy);
    EXPECT_EQ(nextRun(*timers.at("09:00")), first);  // still due
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    updateCrlPass(timers, store, &busy);
    EXPECT_EQ(nextRun(*timers.at("09:00")), first + 24 * 3600);
}

TEST_F(UpdatePass, VerificationsSeeOneCrlOrTheOtherWhileItIsReplaced) {
    verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
    {
        std::lock_guard<std::mutex> lock(mux);
        store.updateCrlByTimer();
    }
    const std::string reasons = verifytest::readFile(testpki::path(testpki::fact("crl.inter_reasons.path")));
    const std::string second = verifytest::readFile(testpki::path(testpki::fact("crl.inter_second.path")));
    pki::X509Ptr x = testpki::loadCert("ee_revoked_unspecified");
    std::atomic<int> unexpected{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; ++t) {
        checkers.emplace_back([&] {
            cX509 cert(x.get());
            for (int n = 0; n < 200 && !done.load(); ++n) {
                const int code = store.verifyCert(&cert, true);
                if (code != 5020 && code != 5021) ++unexpected;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        const std::string tmpFile = crlDir + "/inter.crl.new";
        verifytest::writeFile(tmpFile, i % 2 ? reasons : second);
        ASSERT_EQ(std::rename(tmpFile.c_str(), (crlDir + "/inter.crl").c_str()), 0);
        std::lock_guard<std::mutex> lock(mux);
        store.updateCrlByTimer();
    }
    done.store(true);
    for (std::thread& t : checkers) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(check("ee_revoked_unspecified"), 5020);  // the last file written
}

TEST(UpdateCrlThread, StartsAndStopsOnRequest) {
    cUpdateCrlThread thread(5);
    EXPECT_TRUE(thread.isStarted());
    thread.waitForUnlock();
    thread.stop();
    EXPECT_FALSE(thread.isBusy());
}

}  // namespace
