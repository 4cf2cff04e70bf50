#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cCertChainEntry.h"
#include "cCertChainList.h"
#include "cErr.h"
#include "cLog.h"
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

// A moment of local time today (by the system clock's date, taken once, so that
// every moment of a test falls on the same day even when the run passes midnight).
std::time_t localToday(int hour, int minute, int second) {
  static const std::time_t now = verifytest::wallNow();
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
  const char* name;
  const char* value;
  std::set<std::string> keys;
};
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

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
    ::testing::Values(
        ScheduleCase{"ThreeWithSpaces", "08:00, 12:30 ,18:00", {"08:00", "12:30", "18:00"}},
        ScheduleCase{"SingleDigits", "8:5", {"08:05"}},
        ScheduleCase{"FractionalHour", "7.9:30", {"07:30"}},
        ScheduleCase{"OutOfRange", "24:00,12:60,12", {}},
        ScheduleCase{"NegativeAndNan", "-1:00,nan:00", {}},
        ScheduleCase{"FourthIgnored", "08:00,09:00,10:00,11:00", {"08:00", "09:00", "10:00"}},
        ScheduleCase{"EmptyItem", "08:00,,12:00", {"08:00", "12:00"}},
        ScheduleCase{"Repeated", "08:00,08:00", {"08:00"}}, ScheduleCase{"Empty", "", {}},
        // Only the first 499 characters of a value count.
        ScheduleCase{"Past499Characters", kLongValue.c_str(), {"08:00", "09:00"}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& i) { return std::string(i.param.name); });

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
    settings = verifytest::props(
        "P7B.path = " + p7b + "\nCRL.path = " + crlDir + "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
        testpki::fact("certs.inter.ski") + "\nP7B0.crlFile0 = inter.crl\n");
    ASSERT_TRUE(store.loadCertChainFiles(settings.get()));
  }
  int check(const std::string& certName) {
    pki::UniquePtr<X509> x = testpki::loadCert(certName);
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
  EXPECT_EQ(check("ee_revoked_key_compromise"), ERR_CERT_REVOKED_KEY_COMPROMISE);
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
  const std::string reasons =
      verifytest::readFile(testpki::path(testpki::fact("crl.inter_reasons.path")));
  const std::string second =
      verifytest::readFile(testpki::path(testpki::fact("crl.inter_second.path")));
  pki::UniquePtr<X509> x = testpki::loadCert("ee_revoked_unspecified");
  std::atomic<int> unexpected{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    checkers.emplace_back([&] {
      cX509 cert(x.get());
      for (int n = 0; n < 200 && !done.load(); ++n) {
        const int code = store.verifyCert(&cert, true);
        if (code != ERR_CERT_REVOKED && code != ERR_CERT_REVOKED_KEY_COMPROMISE) ++unexpected;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const std::string tmpFile = crlDir + "/inter.crl.new";
    verifytest::writeFile(tmpFile, i % 2 ? reasons : second);
    // No early return here: the checkers must be joined first.
    const bool renamed = std::rename(tmpFile.c_str(), (crlDir + "/inter.crl").c_str()) == 0;
    EXPECT_TRUE(renamed);
    if (!renamed) break;
    std::lock_guard<std::mutex> lock(mux);
    store.updateCrlByTimer();
  }
  done.store(true);
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(check("ee_revoked_unspecified"), ERR_CERT_REVOKED);  // the last file written
}

TEST(UpdateCrlThread, StartsAndStopsOnRequest) {
  cUpdateCrlThread thread(5);
  EXPECT_TRUE(thread.isStarted());
  thread.waitForUnlock();
  thread.stop();
  EXPECT_FALSE(thread.isBusy());
}

// ---- log lines of the schedule and of a re-read pass, in a fresh process -------------

void scheduleLogScenario() {
  verifytest::ScenarioChecks check("schedule-log");
  _logger.setLogLevel(LOG_DEBUG);
  check.expect(_logger.setLogFile(coretest::env("LOG_DIR").c_str(), "sched.log"), "log file");
  const std::time_t base = static_cast<std::time_t>(std::atoll(coretest::env("BASE").c_str()));
  verifytest::PinnedClock clock(base);
  auto settings = verifytest::props(coretest::env("PROPS"));
  cTimerMap timers;
  cCertChainList store(&timers);
  check.expect(store.loadCertChainFiles(settings.get()), "chain load");
  store.resetCrlTimer("09:00,07:00");
  store.resetCrlTimer("07:00, 09:00");
  store.resetCrlTimer("09:00");
  std::atomic<bool> busy{false};
  const std::string crlFile = coretest::env("CRL_FILE");
  clock.set(base + 3600 + 1);
  updateCrlPass(timers, store, &busy);  // the file as it was
  verifytest::writeFile(crlFile, verifytest::readFile(coretest::env("NEW_CRL")));
  clock.set(base + 25 * 3600 + 1);
  updateCrlPass(timers, store, &busy);  // a new CRL
  ::unlink(crlFile.c_str());
  clock.set(base + 49 * 3600 + 1);
  updateCrlPass(timers, store, &busy);  // the file is gone
  timers.at("09:00")->setNextExecuteTime(0);
}
coretest::ChildScenario scheduleLog("schedule-log", scheduleLogScenario);

TEST(ScheduleLog, ResetsAndDuePassesLogEachStepInOrder) {
  REQUIRE_TESTPKI();
  using verifytest::logInt;
  using verifytest::logLine;
  verifytest::TempDir tmp;
  const std::string p7b = verifytest::makeDir(tmp, "P7B");
  const std::string crlDir = verifytest::makeDir(tmp, "CRL");
  verifytest::copyPki("p7b.chain.path", p7b + "/chain.p7b");
  verifytest::copyPki("crl.inter_reasons.path", crlDir + "/inter.crl");
  const std::string ski = testpki::fact("certs.inter.ski");
  const std::string newCrl = testpki::path(testpki::fact("crl.inter_second.path"));
  const std::time_t base = localToday(8, 0, 0);
  const std::string crlFile = crlDir + "/inter.crl";
  verifytest::expectScenarioPassed(
      coretest::runChild("schedule-log", {{"LOG_DIR", tmp / "logs"},
                                          {"BASE", std::to_string(static_cast<long long>(base))},
                                          {"PROPS", "P7B.path = " + p7b + "\nCRL.path = " + crlDir +
                                                        "\nP7B0.name = chain.p7b\nP7B0.SKI = " +
                                                        ski + "\nP7B0.crlFile0 = inter.crl\n"},
                                          {"CRL_FILE", crlFile},
                                          {"NEW_CRL", newCrl}}),
      "schedule-log");
  const std::string log = coretest::readLogFiles(tmp / "logs", "sched.log");
  ASSERT_FALSE(log.empty());

  // "YYYY/MM/DD hh:mm:ss" of the local time `days` after today at hour:00.
  auto runAt = [&](int days, int hour) {
    const std::time_t t = base + days * 24 * 3600 + (hour - 8) * 3600;
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return logLine("DEBUG", "設定下次排程時間", text);
  };
  const std::string beginReset = logLine("DEBUG", "begin cCertChainList::resetCrlTimer()");
  const std::string endReset = logLine("DEBUG", "end cCertChainList::resetCrlTimer()");
  auto passHead = [&] {
    return std::vector<std::string>{
        logLine("DEBUG", "cTimerEntry::checkIsTimeUp() : 排程時間到"),
        logLine("DEBUG", "時間排程到, 排程名稱", "09:00"),
        logLine("INFO", "begin cCertChainList::updateCrlByTimer()"),
        logLine("DEBUG", "執行 cCertChainList::updateCrlByTimer()", "P7B0"),
        logLine("DEBUG", "執行 cCertChainEntry::updateCrlByTimer()", ski),
        logLine("DEBUG", "執行 cCrlList::updateCrlByTimer()", "crlFile0"),
        logLine("DEBUG", "begin cCrlFileEntry::updateCrlByTimer()"),
    };
  };
  auto passTail = [&](int days) {
    return std::vector<std::string>{
        logLine("DEBUG", "end cCrlFileEntry::updateCrlByTimer()"),
        logLine("DEBUG", "end cCertChainList::updateCrlByTimer()"),
        logLine("DEBUG", "執行排程完成!"),
        logLine("DEBUG", "begin cTimerEntry::setNextExecuteTime()"),
        runAt(days, 9),
    };
  };
  std::vector<std::string> want = {
      beginReset,
      runAt(0, 9),
      logLine("DEBUG", "排程時間已過期(07:00:00)"),
      runAt(1, 7),
      endReset,
      beginReset,
      logLine("DEBUG", "排程設定值沒有異動"),
      endReset,
      beginReset,
      logLine("INFO", "部份排程設定值有異動"),
      runAt(0, 9),
      endReset,
  };
  auto append = [&](const std::vector<std::string>& more) {
    want.insert(want.end(), more.begin(), more.end());
  };
  append(passHead());
  want.push_back(logLine("WARN", "CRL 檔內容沒有異動, 檔名", crlFile));
  append(passTail(1));
  append(passHead());
  append({logLine("DEBUG", "載入新 CRL 檔檔名", crlFile),
          logLine("DEBUG", "載入新 CRL 檔長度",
                  logInt(static_cast<int>(verifytest::readFile(newCrl).size()))),
          logLine("DEBUG", "begin cCrlFileEntry::parseCrl()", "crlFile0"),
          logLine("DEBUG", "end cCrlFileEntry::parseCrl()", "true"),
          logLine("INFO", "CRL 檔更新成功")});
  append(passTail(2));
  append(passHead());
  want.push_back(logLine("ERROR", "CRL 檔載入失敗, 檔名", crlFile));
  append(passTail(3));
  append({logLine("DEBUG", "begin cTimerEntry::setNextExecuteTime()"),
          logLine("ERROR", "參數值不可小於 0, hour", logInt(0))});
  verifytest::expectLinesInOrder(log, want);
}

}  // namespace
