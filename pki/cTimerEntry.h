// One daily CRL re-read time and its next run in local time.
#pragma once

#include <ctime>

class cTimerEntry {
 public:
  // First run today at hour:minute:second, or tomorrow when that moment
  // has passed.
  cTimerEntry(int hour, int minute, int second);
  virtual ~cTimerEntry();

  bool checkIsTimeUp();
  void setNextExecuteTime(int hours);
  const struct tm& getNextRun() const { return nextRun; }

 private:
  struct tm nextRun;
};
