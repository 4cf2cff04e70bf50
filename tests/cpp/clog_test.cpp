// Logger: line prefix and forms, hex dumps, held lines, daily files, threads,
// and what the process-wide logger writes to standard output at exit.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cClock.h"
#include "cLog.h"
#include "coretest.h"

namespace {

using coretest::readFile;
using coretest::TempDir;

// Local time 2026-03-04 05:06:07.089 (or another local time).
cClock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(ms);
}

std::string prefix(const char* stamp, const char* level) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s (PID=%d) %5s ", stamp, static_cast<int>(getpid()), level);
  return buf;
}

const unsigned char kDump20[] = {'0', '1', '2', '3', '4', '5', '6',  '7',  '8',  '9',
                                 'A', 'B', 'C', 'D', 'E', 'F', 0x00, 0x01, 0xfe, 'Z'};

const char kDump20FileRows[] =
    " 0x00000000 - 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 : 0123456789ABCDEF\r\n"
    " 0x00000010 - 00 01 fe 5a                                     : ...Z\r\n";
const char kDump20HeldRows[] =
    " 0x00000000 - 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 : 0123456789ABCDEF\r\n"
    " 0x00000010 - 00 01 fe 5a                                     : ...Z            \r\n";

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs the suites on the pinned clock once more with KELVORA_TEST_TZ=Asia/Taipei,
    // 8 hours east of UTC: there the pinned local times fall on another UTC hour and often
    // another UTC day, so a line prefix or a file date in UTC shows.
    if (const char* zone = std::getenv("KELVORA_TEST_TZ")) {
      setenv("TZ", zone, 1);
      tzset();
      const std::time_t t = std::time(nullptr);
      struct tm local {};
      localtime_r(&t, &local);
      ASSERT_NE(local.tm_gmtoff, 0) << "the zone " << zone << " is unknown here (tzdata)";
    }
    cClock::setFixed(localTime(2026, 3, 4, 5, 6, 7, 89));
  }
  void TearDown() override { cClock::reset(); }

  // A logger whose file is named in the temporary folder.
  void nameFile(cLog& log) { ASSERT_TRUE(log.setLogFile((dir / "logs").c_str(), "ca.log")); }
  std::string fileText(const char* date = "20260304") {
    return readFile(dir / "logs/ca.log." + std::string(date));
  }
  // What a held logger would write out now.
  static std::string heldText(cLog& log) {
    FILE* f = tmpfile();
    log.flush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  TempDir dir;
};

struct FormCase {
  const char* name;
  void (*write)(cLog&);
  const char* level;
  const char* content;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class LoggerForms : public Logger, public ::testing::WithParamInterface<FormCase> {};

TEST_P(LoggerForms, WritesPrefixContentCrLf) {
  cLog log;
  nameFile(log);
  GetParam().write(log);
  EXPECT_EQ(fileText(),
            prefix("2026/03/04 05:06:07.089", GetParam().level) + GetParam().content + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerForms,
    ::testing::Values(
        FormCase{"message", [](cLog& l) { l.logLevel("INFO", "hello"); }, "INFO", "hello"},
        FormCase{"percent_literal", [](cLog& l) { l.logLevel("DEBUG", "100% %d %s %n"); }, "DEBUG",
                 "100% %d %s %n"},
        FormCase{"name_value", [](cLog& l) { l.logLevel("ERROR", "Open file", "a%sb"); }, "ERROR",
                 "Open file = a%sb"},
        FormCase{"null_value",
                 [](cLog& l) {
                   l.logLevel("DEBUG", "GetErrorMsg() return ", static_cast<const char*>(nullptr));
                 },
                 "DEBUG", "GetErrorMsg() return  = "},
        FormCase{"int", [](cLog& l) { l.logLevel("WARN", "code", 5010); }, "WARN",
                 "code = 0x00001392(5010)"},
        FormCase{"int_negative", [](cLog& l) { l.logLevel("PARAM", "code", -1); }, "PARAM",
                 "code = 0xFFFFFFFF(-1)"},
        FormCase{"bool_true", [](cLog& l) { l.logLevel("DEBUG", "ok", true); }, "DEBUG",
                 "ok = true"},
        FormCase{"bool_false", [](cLog& l) { l.logLevel("DEBUG", "ok", false); }, "DEBUG",
                 "ok = false"},
        FormCase{
            "dump16", [](cLog& l) { l.logLevel("DEBUG", "sig", kDump20, 16); }, "DEBUG",
            "sig(len=16, 0x10) = \r\n"
            " 0x00000000 - 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 : 0123456789ABCDEF\r\n"},
        FormCase{
            "dump20", [](cLog& l) { l.logLevel("DEBUG", "sig", kDump20, 20); }, "DEBUG",
            "sig(len=20, 0x14) = \r\n"
            " 0x00000000 - 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 : 0123456789ABCDEF\r\n"
            " 0x00000010 - 00 01 fe 5a                                     : ...Z\r\n"},
        FormCase{"dump0", [](cLog& l) { l.logLevel("DEBUG", "sig", kDump20, 0); }, "DEBUG",
                 "sig(len=0, 0x0) = \r\n"},
        FormCase{"dump_null",
                 [](cLog& l) { l.logLevel("DEBUG", "sig", static_cast<const void*>(nullptr), 5); },
                 "DEBUG", "sig(len=5, 0x5) = \r\n"}),
    [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

TEST_F(Logger, HeldDumpPadsTheCharacterColumn) {
  cLog log;
  log.logLevel("DEBUG", "sig", kDump20, 20);
  EXPECT_EQ(heldText(log), prefix("2026/03/04 05:06:07.089", "DEBUG") + "sig(len=20, 0x14) = \r\n" +
                               kDump20HeldRows + "\r\n");
  // The dump rows in a file keep only the row's own characters.
  cLog filed;
  nameFile(filed);
  filed.logLevel("DEBUG", "sig", kDump20, 20);
  EXPECT_NE(fileText().find(kDump20FileRows), std::string::npos);
}

TEST_F(Logger, HeldLinesGoAheadOfTheFirstFileLine) {
  cLog log;
  log.logLevel("INFO", "first");
  log.logLevel("WARN", "second");
  nameFile(log);
  EXPECT_TRUE(coretest::fileExists(dir / "logs")) << "the folder is made when the file is named";
  EXPECT_FALSE(coretest::fileExists(dir / "logs/ca.log.20260304")) << "no line written yet";
  log.logLevel("ERROR", "third");
  const std::string p = "2026/03/04 05:06:07.089";
  EXPECT_EQ(fileText(), prefix(p.c_str(), "INFO") + "first\r\n" + prefix(p.c_str(), "WARN") +
                            "second\r\n" + prefix(p.c_str(), "ERROR") + "third\r\n");
  EXPECT_EQ(heldText(log), "") << "held lines are written once";
}

// Lines held while no file is named keep at most 1 MiB; later lines are
// dropped, and one WARN line after the held ones gives their number.
TEST_F(Logger, HeldLinesStopAtOneMebibyteAndTheDroppedOnesAreCounted) {
  const std::string value(1000, 'v');
  const int kLines = 3000;
  auto fill = [&](cLog& log) {
    for (int i = 0; i < kLines; ++i)
      log.logLevel("DEBUG", ("line" + std::to_string(i)).c_str(), value);
  };
  const std::string p = "2026/03/04 05:06:07.089";
  auto line = [&](int i) {
    return prefix(p.c_str(), "DEBUG") + "line" + std::to_string(i) + " = " + value + "\r\n";
  };

  cLog held;
  fill(held);
  const std::string text = heldText(held);
  const std::string warnHead = prefix(p.c_str(), "WARN");
  const size_t warnAt = text.rfind(warnHead);
  ASSERT_NE(warnAt, std::string::npos) << text.substr(0, 200);
  const std::string kept = text.substr(0, warnAt);
  EXPECT_LE(kept.size(), 1u << 20);
  EXPECT_GT(kept.size(), (1u << 20) - line(kLines - 1).size()) << "the bound is used up";
  // Whole lines, the first ones, in order.
  int n = 0;
  for (size_t at = 0; at < kept.size(); ++n) {
    const std::string want = line(n);
    ASSERT_EQ(kept.compare(at, want.size(), want), 0) << "held line " << n;
    at += want.size();
  }
  EXPECT_EQ(text.substr(warnAt),
            warnHead + std::to_string(kLines - n) + " held log lines dropped\r\n");

  // The same lines ahead of the first line of a file.
  cLog filed;
  fill(filed);
  nameFile(filed);
  filed.logLevel("INFO", "first to the file");
  EXPECT_EQ(fileText(), text + prefix(p.c_str(), "INFO") + "first to the file\r\n");
  EXPECT_EQ(heldText(filed), "");
}

TEST_F(Logger, FileIsNamedOncePerProcess) {
  cLog log;
  nameFile(log);
  EXPECT_FALSE(log.setLogFile((dir / "other").c_str(), "x.log"));
  log.logLevel("INFO", "line");
  EXPECT_FALSE(coretest::fileExists(dir / "other"));
  EXPECT_NE(fileText().find("line\r\n"), std::string::npos);
}

TEST_F(Logger, FileNamingNeedsFolderAndName) {
  cLog log;
  EXPECT_FALSE(log.setLogFile(nullptr, "x"));
  EXPECT_FALSE(log.setLogFile("", "x"));
  EXPECT_FALSE(log.setLogFile((dir / "logs").c_str(), ""));
  // A file in the way of the folder: not named, and a later call may try again.
  coretest::writeFile(dir / "blocked", "x");
  EXPECT_FALSE(log.setLogFile((dir / "blocked/logs").c_str(), "ca.log"));
  EXPECT_FALSE(log.isFileSet());
  log.logLevel("INFO", "kept");
  nameFile(log);
  log.logLevel("INFO", "after");
  EXPECT_NE(fileText().find("kept\r\n"), std::string::npos);
}

TEST_F(Logger, OneFilePerLocalDay) {
  cLog log;
  nameFile(log);
  cClock::setFixed(localTime(2026, 12, 31, 23, 59, 59, 999));
  log.logLevel("INFO", "last of the year");
  cClock::setFixed(localTime(2027, 1, 1, 0, 0, 0, 0));
  log.logLevel("INFO", "first of the year");
  EXPECT_EQ(fileText("20261231"),
            prefix("2026/12/31 23:59:59.999", "INFO") + "last of the year\r\n");
  EXPECT_EQ(fileText("20270101"),
            prefix("2027/01/01 00:00:00.000", "INFO") + "first of the year\r\n");
}

// A shared working folder: a link planted under the day's file name is not
// followed (its target stays untouched and the line is lost, as for any file
// that cannot be opened), nor is a FIFO waited on; a new file is the owner's alone.
TEST_F(Logger, DailyFileIsOpenedSafely) {
  cLog log;
  nameFile(log);
  const std::string target = dir / "target";
  coretest::writeFile(target, "kept\n");
  ASSERT_EQ(symlink(target.c_str(), (dir / "logs/ca.log.20260304").c_str()), 0);
  log.logLevel("INFO", "not through the link");
  EXPECT_EQ(readFile(target), "kept\n");

  ASSERT_EQ(mkfifo((dir / "logs/ca.log.20260305").c_str(), 0600), 0);
  cClock::setFixed(localTime(2026, 3, 5, 5, 6, 7, 89));
  log.logLevel("INFO", "not into the FIFO");  // returns at once

  const mode_t old = umask(0);
  cClock::setFixed(localTime(2026, 3, 6, 5, 6, 7, 89));
  log.logLevel("INFO", "new file");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir / "logs/ca.log.20260306").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(fileText("20260306").find("new file\r\n"), std::string::npos);
}

// A link planted in a shared working folder in place of the log folder: the
// day's file is not made through it (the line is lost, as for a file that
// cannot be opened), and the held lines stay held.
TEST_F(Logger, LinkInPlaceOfTheFolderIsNotFollowed) {
  const std::string elsewhere = dir / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (dir / "logs").c_str()), 0);
  cLog log;
  log.logLevel("INFO", "held");
  log.setLogFile((dir / "logs").c_str(), "ca.log");
  log.logLevel("INFO", "not through the link");
  EXPECT_EQ(coretest::readLogFiles(elsewhere), "");
  EXPECT_FALSE(coretest::fileExists(elsewhere + "/ca.log.20260304"));
  EXPECT_NE(heldText(log).find("held\r\n"), std::string::npos);
}

// A file planted under the day's name that the process does not hold alone,
// another user's or a second name of a file kept elsewhere, gets no line (the
// logger's case of a file that cannot be opened); the held lines stay held.
TEST_F(Logger, DailyFileOfAnotherOwnerOrWithASecondLinkIsRefused) {
  cLog log;
  log.logLevel("INFO", "held");
  nameFile(log);
  const std::string planted = dir / "planted";
  coretest::writeFile(planted, "kept\n");
  ASSERT_EQ(link(planted.c_str(), (dir / "logs/ca.log.20260304").c_str()), 0);
  log.logLevel("DEBUG", "the signed text");
  EXPECT_EQ(readFile(planted), "kept\n");
  EXPECT_NE(heldText(log).find("held\r\n"), std::string::npos);
}

// The owner that counts is the process's effective user: with the effective
// user switched to another one that owns the folder, that user's file is
// written and root's is refused; the folder of another user is refused.
TEST_F(Logger, DailyFileMustBelongToTheEffectiveUser) {
  if (geteuid() != 0) GTEST_SKIP() << "making files of another user needs root";
  constexpr uid_t kOther = 65534;
  // The other user reaches the files through the folders.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  cLog log;
  nameFile(log);
  ASSERT_EQ(chmod((dir / "logs").c_str(), 0711), 0);
  const std::string others = dir / "logs/ca.log.20260304";
  const std::string roots = dir / "logs/ca.log.20260305";
  for (const std::string& f : {others, roots}) coretest::writeFile(f, "kept\n");
  ASSERT_EQ(chown(others.c_str(), kOther, kOther), 0);
  // Root's file is open to everyone: only its owner keeps the other user out.
  ASSERT_EQ(chmod(roots.c_str(), 0666), 0);

  log.logLevel("INFO", "not into the other user's file");
  EXPECT_EQ(readFile(others), "kept\n");

  {
    struct BackToRoot {
      ~BackToRoot() { EXPECT_EQ(seteuid(0), 0); }
    } back;
    ASSERT_EQ(chown((dir / "logs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(seteuid(kOther), 0);
    log.logLevel("INFO", "into its own file");
    cClock::setFixed(localTime(2026, 3, 5, 5, 6, 7, 89));
    log.logLevel("INFO", "not into root's file");
  }
  EXPECT_NE(readFile(others).find("kept\n"), std::string::npos);
  EXPECT_NE(readFile(others).find("into its own file\r\n"), std::string::npos);
  EXPECT_EQ(readFile(roots), "kept\n");
  // Root's own file, in the other user's folder.
  ASSERT_EQ(chmod(roots.c_str(), 0600), 0);
  log.logLevel("INFO", "not into the other user's folder");
  EXPECT_EQ(readFile(roots), "kept\n");
}

TEST_F(Logger, SettingTheLevel) {
  cLog log;
  EXPECT_EQ(log.getLogLevel(), 0);
  EXPECT_TRUE(log.admits(LOG_DEBUG));
  log.setLogLevel("Warn");
  EXPECT_EQ(log.getLogLevel(), LOG_WARN);
  EXPECT_FALSE(log.admits(LOG_INFO));
  EXPECT_TRUE(log.admits(LOG_ERROR));
  log.setLogLevel("VERBOSE");
  log.setLogLevel("");
  log.setLogLevel(static_cast<const char*>(nullptr));
  EXPECT_EQ(log.getLogLevel(), LOG_WARN) << "unknown words change nothing";
  log.setLogLevel("error");
  EXPECT_EQ(log.getLogLevel(), LOG_ERROR);
  log.setLogLevel("OFF");
  EXPECT_EQ(log.getLogLevel(), LOG_OFF);
  EXPECT_EQ(heldText(log), "") << "WARN, ERROR and OFF write no line";

  cLog loud;
  loud.setLogLevel("OFF");
  loud.setLogLevel("debug");  // written whatever the level was
  loud.setLogLevel("INFO");
  EXPECT_EQ(loud.getLogLevel(), LOG_INFO);
  const std::string p = "2026/03/04 05:06:07.089";
  EXPECT_EQ(heldText(loud), prefix(p.c_str(), "INFO") + "重設 LOG Level = DEBUG\r\n" +
                                prefix(p.c_str(), "INFO") + "重設 LOG Level = INFO\r\n");
}

TEST_F(Logger, CheckedHelpersFollowTheLevel) {
  cLog log;
  nameFile(log);
  log.setLogLevel("WARN");
  log.debug("d");
  log.info("i", 1);
  log.param("p", "v");
  log.dump(LOG_DEBUG, "x", kDump20, 3);
  log.warn("w", true);
  log.error("e", std::string("v"));
  const std::string text = fileText();
  EXPECT_EQ(text.find(" d\r\n"), std::string::npos);
  EXPECT_EQ(text.find(" i = "), std::string::npos);
  EXPECT_EQ(text.find(" p = "), std::string::npos);
  EXPECT_EQ(text.find(" x(len"), std::string::npos);
  EXPECT_NE(text.find(" WARN w = true\r\n"), std::string::npos);
  EXPECT_NE(text.find("ERROR e = v\r\n"), std::string::npos);
}

TEST_F(Logger, ConcurrentWritersWriteWholeLines) {
  cClock::reset();
  cLog log;
  nameFile(log);
  const int kThreads = 8;
  const int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string v(40, static_cast<char>('a' + t));
        log.logLevel("INFO", ("thread" + std::to_string(t) + "#" + std::to_string(i)).c_str(), v);
      }
    });
  }
  for (auto& th : threads) th.join();

  // Gather every log file (a run across midnight writes two).
  const std::string all = coretest::readLogFiles(dir / "logs");

  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(PID=\d+\)  INFO thread(\d)#(\d+) = ([a-h]{40}))");
  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int count = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string one = all.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of one thread stay in order";
    EXPECT_EQ(m[3].str(), std::string(40, static_cast<char>('a' + t)));
    ++count;
    pos = end + 2;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- the process-wide logger at process end (child processes) ----

void scenarioHeld() {
  _logger.logLevel("INFO", "");
  _logger.logLevel("WARN", "name", "value");
  _logger.logLevel("DEBUG", "sig", kDump20, 20);
}
coretest::ChildScenario heldScenario("logger-held", scenarioHeld);

void scenarioFiled() {
  _logger.logLevel("INFO", "early");
  _logger.setLogFile(coretest::env("PKICORE_LOGDIR").c_str(), "ca.log");
  _logger.logLevel("INFO", "late");
}
coretest::ChildScenario filedScenario("logger-filed", scenarioFiled);

// The log folder cannot be made ("logs" is a file): the lines of a long run
// stay within the bound, and the count of the dropped ones is printed last.
void scenarioFolderBlocked() {
  if (chdir(coretest::env("PKICORE_WORKDIR").c_str()) != 0) return;
  coretest::writeFile("logs", "a file in the way");
  if (_logger.setLogFile("logs", "ca.log")) return;
  const std::string value(10000, 's');
  for (int i = 0; i < 3000; ++i) _logger.logLevel("DEBUG", "signature", value);
}
coretest::ChildScenario folderBlockedScenario("logger-folder-blocked", scenarioFolderBlocked);

TEST(ProcessLogger, HeldLinesOfALongRunWithoutALogFolderStayBounded) {
  TempDir dir;
  coretest::ChildResult r =
      coretest::runChild("logger-folder-blocked", {{"PKICORE_WORKDIR", dir.path()}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_LE(r.out.size(), (1u << 20) + 200);
  const std::regex last(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(PID=\d+\)  WARN (\d+) held log lines dropped\r\n)");
  ASSERT_GT(r.out.size(), 2u);
  const size_t lastLine = r.out.rfind("\r\n", r.out.size() - 3);
  const std::string tail = r.out.substr(lastLine == std::string::npos ? 0 : lastLine + 2);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(tail, m, last)) << tail.substr(0, 300);
  size_t held = 0;
  for (size_t at = r.out.find(" DEBUG signature = "); at != std::string::npos;
       at = r.out.find(" DEBUG signature = ", at + 1))
    ++held;
  EXPECT_GT(held, 0u);
  EXPECT_EQ(held + std::stoul(m[1]), 3000u);
  EXPECT_FALSE(coretest::fileExists(dir / "logs/ca.log"));
}

TEST(ProcessLogger, HeldLinesReachStandardOutputAtExit) {
  coretest::ChildResult r = coretest::runChild("logger-held");
  ASSERT_EQ(r.exitCode, 0);
  const std::regex expected(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(PID=\d+\)  INFO \r\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(PID=\d+\)  WARN name = value\r\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(PID=\d+\) DEBUG sig\(len=20, 0x14\) = \r\n)");
  std::smatch m;
  const std::string head = r.out.substr(0, r.out.find(kDump20HeldRows));
  EXPECT_TRUE(std::regex_match(head, m, expected)) << r.out;
  EXPECT_NE(r.out.find(std::string(kDump20HeldRows) + "\r\n"), std::string::npos) << r.out;
}

TEST(ProcessLogger, LinesThatReachedAFileAreNotPrintedAtExit) {
  TempDir dir;
  coretest::ChildResult r = coretest::runChild("logger-filed", {{"PKICORE_LOGDIR", dir / "logs"}});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  // The child ran on the real clock: read whichever daily file it wrote.
  const std::string text = coretest::readLogFiles(dir / "logs");
  size_t early = text.find(" INFO early\r\n");
  size_t late = text.find(" INFO late\r\n");
  ASSERT_NE(early, std::string::npos) << text;
  ASSERT_NE(late, std::string::npos) << text;
  EXPECT_LT(early, late);
}

}  // namespace
