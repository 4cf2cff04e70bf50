/*
 * Supplies the current time from either a pinned instant or the system clock plus an offset. The
 * choice sits in process-wide atomics that the setters change and now() reads. The text and
 * calendar helpers for the current time build on now(), so they follow the same setting.
 */
#include "cClock.h"

#include <atomic>
#include <cstdio>

namespace {

// Pinned time (when pinned) or offset to the system time, in milliseconds.
std::atomic<bool> pinned{false};
std::atomic<long long> pinnedMillis{0};
std::atomic<long long> offsetMillis{0};

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::system_clock;

}  // namespace

cClock::time_point cClock::now() {
  if (pinned.load()) return time_point(milliseconds(pinnedMillis.load()));
  return system_clock::now() + milliseconds(offsetMillis.load());
}

void cClock::setFixed(time_point t) {
  // The time is stored before the flag, so a thread that sees the pin also sees its time.
  pinnedMillis.store(duration_cast<milliseconds>(t.time_since_epoch()).count());
  pinned.store(true);
}

void cClock::setOffset(std::chrono::milliseconds offset) {
  pinned.store(false);
  offsetMillis.store(offset.count());
}

void cClock::reset() {
  pinned.store(false);
  offsetMillis.store(0);
}

std::string cClock::timeText(std::time_t utc) {
  // Shifting first and using gmtime_r keeps the process's time zone out: 20:00 UTC on 1 January
  // reads 04:00 on 2 January.
  std::time_t shifted = utc + 8 * 3600;
  struct tm t;
  if (!gmtime_r(&shifted, &t)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string cClock::nowTimeText() { return timeText(system_clock::to_time_t(now())); }

struct tm cClock::localNow(int* millis) {
  long long ms = duration_cast<milliseconds>(now().time_since_epoch()).count();
  long long secs = ms / 1000;
  long long rest = ms % 1000;
  // Times before 1970 leave a negative remainder: -1 ms becomes second -1 with 999 ms.
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  struct tm local {};
  localtime_r(&t, &local);
  if (millis) *millis = static_cast<int>(rest);
  return local;
}
