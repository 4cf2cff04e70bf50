/*
 * Keeps the next run as a local calendar time and compares it with the clock on request. A due
 * entry stays due until setNextExecuteTime moves it on, so the caller must do that after the work.
 */
#include "cTimerEntry.h"

#include <cstdio>
#include <cstring>

#include "cClock.h"
#include "cLog.h"

namespace {

void logNextRun(const struct tm& t) {
  char text[80];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  _logger.debug("設定下次排程時間", text);
}

}  // namespace

cTimerEntry::cTimerEntry(int hour, int minute, int second) {
  const time_t now = pkiNow();
  std::memset(&nextRun, 0, sizeof nextRun);
  localtime_r(&now, &nextRun);
  nextRun.tm_hour = hour;
  nextRun.tm_min = minute;
  nextRun.tm_sec = second;
  // -1 lets mktime work out daylight saving for the date itself.
  nextRun.tm_isdst = -1;
  time_t first = mktime(&nextRun);
  if (difftime(now, first) >= 1) {
    nextRun.tm_mday += 1;
    nextRun.tm_isdst = -1;
    mktime(&nextRun);
    char text[64];
    std::snprintf(text, sizeof text, "排程時間已過期(%02d:%02d:%02d)", hour, minute, second);
    _logger.debug(text);
  }
  logNextRun(nextRun);
}

cTimerEntry::~cTimerEntry() = default;

bool cTimerEntry::checkIsTimeUp() {
  const time_t next = mktime(&nextRun);
  const bool due = difftime(pkiNow(), next) >= 1;
  if (due) _logger.debug("cTimerEntry::checkIsTimeUp() : 排程時間到");
  return due;
}

void cTimerEntry::setNextExecuteTime(int hours) {
  _logger.debug("begin cTimerEntry::setNextExecuteTime()");
  if (hours < 1) {
    _logger.error("參數值不可小於 0, hour", hours);
    return;
  }
  // Counts from the scheduled time, not from now, so a late run causes no drift. mktime carries
  // the excess: 02:00 plus 24 is hour 26, which becomes 02:00 the next day.
  nextRun.tm_hour += hours;
  nextRun.tm_isdst = -1;
  mktime(&nextRun);
  logNextRun(nextRun);
}
