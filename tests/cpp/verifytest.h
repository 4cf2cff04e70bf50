// Helpers of the chain store, CRL and verifier suites: temporary folders,
// properties tables from text, a pinned library clock and files copied out of
// the generated test PKI.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "cClock.h"
#include "cProperty.h"
#include "coretest.h"
#include "testpki.h"

namespace verifytest {

using coretest::readFile;
using coretest::TempDir;
using coretest::writeFile;

// A sub-folder of `tmp`, created; its path.
inline std::string makeDir(const TempDir& tmp, const std::string& name) {
  const std::string p = tmp / name;
  ::mkdir(p.c_str(), 0755);
  return p;
}

// Copies a file of the test PKI (named by its manifest key, e.g.
// "p7b.chain.path") to `dst`.
inline void copyPki(const std::string& factKey, const std::string& dst) {
  writeFile(dst, readFile(testpki::path(testpki::fact(factKey))));
}

// A properties table holding the lines of `text`.
inline std::unique_ptr<cProperty> props(const std::string& text) {
  auto p = std::make_unique<cProperty>();
  p->parse(text.c_str());
  return p;
}

inline std::time_t asn1ToTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!ASN1_TIME_to_tm(t, &tm)) return 0;
  return timegm(&tm);
}

// Pins the library's clock while it lives.
class PinnedClock {
 public:
  PinnedClock() = default;
  explicit PinnedClock(std::time_t t) { set(t); }
  ~PinnedClock() { cClock::reset(); }
  PinnedClock(const PinnedClock&) = delete;
  PinnedClock& operator=(const PinnedClock&) = delete;
  void set(std::time_t t) { cClock::setFixed(std::chrono::system_clock::from_time_t(t)); }
};

inline std::time_t wallNow() { return std::time(nullptr); }

// Runs a shell command; its exit status.
inline int shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Signs `content` as SignedData with certificate `cert` of the test PKI and
// its key through the openssl command; the DER bytes ("" on failure).
// `options` go to the command line; without "-nodetach" the signature is
// detached.
inline std::string opensslSign(const TempDir& tmp, const std::string& content,
                               const std::string& cert, const std::string& options = "-nodetach") {
  const std::string in = tmp / "content.bin", out = tmp / "signed.der";
  writeFile(in, content);
  const std::string certPem = testpki::path(testpki::fact("certs." + cert + ".pem"));
  const std::string keyPem =
      testpki::path(testpki::fact("keys." + testpki::fact("certs." + cert + ".key") + ".pem"));
  ::unlink(out.c_str());
  const std::string cmd = "openssl cms -sign -binary -outform DER -in " + quoted(in) + " -out " +
                          quoted(out) + " -signer " + quoted(certPem) + " -inkey " +
                          quoted(keyPem) + " " + options + " 2>/dev/null";
  if (shell(cmd) != 0) return "";
  return readFile(out);
}

// Checks of a scenario run in a fresh process (coretest::runChild): each
// failed check prints a "FAILED:" line, the end of the scenario a marker, and a
// hang ends the process with a signal.
struct ScenarioChecks {
  explicit ScenarioChecks(const char* name_) : name(name_) { alarm(120); }
  ~ScenarioChecks() { std::printf("\nscenario %s ran\n", name); }
  void expect(bool ok, const char* what) {
    if (!ok) std::printf("FAILED: %s\n", what);
  }
  const char* name;
};

// The scenario ran to its end, every check passed and the process ended
// through exit.
inline void expectScenarioPassed(const coretest::ChildResult& r, const std::string& name) {
  EXPECT_NE(r.out.find("scenario " + name + " ran"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_EQ(r.exitCode, 0);
}

// What follows the prefix of a log line: the level right-aligned in five
// columns, the text, CR LF.
inline std::string logLine(const char* level, const std::string& text) {
  char lv[8];
  std::snprintf(lv, sizeof lv, "%5s", level);
  return ") " + std::string(lv) + " " + text + "\r\n";
}
inline std::string logLine(const char* level, const std::string& name, const std::string& value) {
  return logLine(level, name + " = " + value);
}
// An int value as log lines render it.
inline std::string logInt(int v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0x%08X(%d)", static_cast<unsigned>(v), v);
  return buf;
}
// Each text of `want` occurs in `log`, in this order.
inline void expectLinesInOrder(const std::string& log, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const std::string& w : want) {
    const size_t found = log.find(w, at);
    if (found == std::string::npos) {
      ADD_FAILURE() << "missing, or out of order after offset " << at << ": [" << w << "]\n"
                    << log.substr(at, 1500);
      return;
    }
    at = found + w.size();
  }
}

// ---- log files compared as a whole ----

// The library's time text ("YYYYMMDDhhmmss") as seconds, read as UTC; false
// for other text.
inline bool timeTextSeconds(const std::string& t, long long* secs) {
  if (t.size() != 14 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  auto field = [&](size_t at, size_t n) { return std::atoi(t.substr(at, n).c_str()); };
  struct tm tm {};
  tm.tm_year = field(0, 4) - 1900;
  tm.tm_mon = field(4, 2) - 1;
  tm.tm_mday = field(6, 2);
  tm.tm_hour = field(8, 2);
  tm.tm_min = field(10, 2);
  tm.tm_sec = field(12, 2);
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 59)
    return false;
  *secs = timegm(&tm);
  return true;
}

// Local noon of the day the test PKI was made: a moment at which each of its
// certificates and CRLs is in or out of its validity as made, whatever the
// hour of the run.
inline std::time_t noonOfGenerationDay() {
  long long text = 0;
  timeTextSeconds(testpki::fact("generated_at"), &text);
  const std::time_t made = static_cast<std::time_t>(text - 8 * 3600);  // time texts are UTC+8
  struct tm t {};
  localtime_r(&made, &t);
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return mktime(&t);
}

// "YYYY/MM/DD" of the local day of `t`, as log lines write dates.
inline std::string localDate(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The lines of a log file in a form that does not change from run to run:
// each line without its prefix (time and process id) and ending in "\n"; each
// text of `fixed` replaced by its name; and what the test PKI makes anew on
// each generation named in braces: key identifiers ({ski:<key>}),
// fingerprints ({finger:<certificate>}) and time texts, as their distance from
// the generation ({gen-30d}, or in seconds where not whole days).
inline std::string comparableLog(const std::string& log,
                                 const std::vector<std::pair<std::string, std::string>>& fixed) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \(PID=\d+\) )");
  std::string text;
  for (size_t at = 0; at < log.size();) {
    const size_t end = std::min(log.find('\n', at), log.size());
    std::string line = log.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, prefix)) line = m.suffix().str();
    text += line + "\n";
  }
  for (const auto& f : fixed) replaceAll(text, f.first, f.second);
  for (const auto& kv : testpki::manifest()) {
    const std::string& key = kv.first;
    const size_t dot = key.rfind('.');
    if (key.compare(0, 6, "certs.") != 0 || dot <= 6) continue;
    const std::string cert = key.substr(6, dot - 6), field = key.substr(dot + 1);
    if (cert.find('.') != std::string::npos) continue;
    if (field == "ski")
      replaceAll(text, kv.second, "{ski:" + testpki::fact("certs." + cert + ".key") + "}");
    if (field == "finger") replaceAll(text, kv.second, "{finger:" + cert + "}");
  }
  long long made = 0;
  timeTextSeconds(testpki::fact("generated_at"), &made);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    const std::string run = text.substr(i, j - i);
    long long secs = 0;
    if (timeTextSeconds(run, &secs)) {
      const long long d = secs - made;
      const long long mag = d < 0 ? -d : d;
      out += "{gen";
      if (d != 0)
        out += (d < 0 ? "-" : "+") +
               (mag % 86400 ? std::to_string(mag) + "s" : std::to_string(mag / 86400) + "d");
      out += "}";
    } else {
      out += run;
    }
    i = j;
  }
  return out;
}

}  // namespace verifytest
