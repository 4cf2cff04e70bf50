// Arming the failing allocations of the allocation-failure program: operator
// new's (failing_new.h) and OpenSSL's (failing_openssl.h), both defined in
// exported_test.cpp and shared by every file of the program.
#pragma once

namespace allocfail {
extern thread_local long countdown;  // operator new: allocations let through before one fails
extern thread_local long failed;     // operator new: allocations failed since the last arming
extern thread_local long count;      // operator new: allocations asked for
extern thread_local long osslCountdown;
extern thread_local long osslFailed;
extern thread_local long osslCount;
extern bool osslHooked;  // OpenSSL took the failing allocation functions

// Which allocations fail: operator new's, or OpenSSL's.
enum class Failing { New, Openssl };

inline const char* kindName(Failing f) { return f == Failing::New ? "operator new" : "OpenSSL"; }

// This thread's allocation n of the kind (from 0) fails; -1 counts them only.
inline void arm(Failing f, long n) {
  if (f == Failing::New) {
    failed = 0;
    count = 0;
    countdown = n;
  } else {
    osslFailed = 0;
    osslCount = 0;
    osslCountdown = n;
  }
}

// Disarms both kinds; the allocations of the kind that failed since the arming.
inline long disarm(Failing f) {
  countdown = -1;
  osslCountdown = -1;
  return f == Failing::New ? failed : osslFailed;
}

// The allocations of the kind asked for since the arming.
inline long allocations(Failing f) { return f == Failing::New ? count : osslCount; }
}  // namespace allocfail
