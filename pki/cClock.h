// cClock: the library's one clock. Every "now" of the library (log lines, log
// file dates, validity checks of certificates and CRLs, CRL timers) comes from
// here, so tests can pin or shift the time.
#pragma once

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

class cClock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  static time_point now();             // system time, shifted or pinned by the setters
  static void setFixed(time_point t);  // now() returns t from here on
  static void setOffset(std::chrono::milliseconds offset);  // now() = system time + offset
  static void reset();                                      // back to the plain system time

  // The 14 digits "%04d%02d%02d%02d%02d%02d" of a UTC time plus 8 hours: the
  // library's time text, compared as text with certificate and CRL times.
  static std::string timeText(std::time_t utc);
  static std::string nowTimeText();  // timeText of now()

  static struct tm localNow(int* millis);  // local calendar time of now(), with its milliseconds
};

// Seconds since the epoch by the library's clock.
inline std::time_t pkiNow() { return std::chrono::system_clock::to_time_t(cClock::now()); }

// Whether time text `a` lies after `b`: compared byte by byte on the first 14
// characters ("" lies before every time).
inline bool pkiTimeTextAfter(const std::string& a, const std::string& b) {
  return std::strncmp(a.c_str(), b.c_str(), 14) > 0;
}
