// Preloaded (LD_PRELOAD) into a fresh interpreter by the Python suites: the
// replacement operator new of failing_new.h and OpenSSL's failing allocation
// functions of failing_openssl.h for every library of the process, armed from
// Python through ctypes on the thread that makes the allocations.
#include "allocfail/failing_new.h"
#include "allocfail/failing_openssl.h"

// Lets `n` allocations of this thread through and fails the next one.
extern "C" __attribute__((visibility("default"))) void allocfail_arm(long n) {
  allocfail::failed = 0;
  allocfail::countdown = n;
}

// Disarms this thread; the number of allocations that failed since the arming.
extern "C" __attribute__((visibility("default"))) long allocfail_disarm() {
  allocfail::countdown = -1;
  return allocfail::failed;
}

// The same for OpenSSL's allocations: `n` of this thread go through and the
// next one fails (-1: none fails, they are counted).
extern "C" __attribute__((visibility("default"))) void allocfail_ossl_arm(long n) {
  allocfail::osslFailed = 0;
  allocfail::osslCount = 0;
  allocfail::osslCountdown = n;
}

// Disarms; the OpenSSL allocations that failed since the arming, or with
// none armed to fail, how many there were.
extern "C" __attribute__((visibility("default"))) long allocfail_ossl_disarm() {
  const bool counting = allocfail::osslCountdown < 0;
  allocfail::osslCountdown = -1;
  return counting ? allocfail::osslCount : allocfail::osslFailed;
}

// OpenSSL took the failing functions (it does only before its first allocation).
extern "C" __attribute__((visibility("default"))) int allocfail_ossl_hooked() {
  return allocfail::osslHooked ? 1 : 0;
}
