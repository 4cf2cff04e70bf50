// Preloaded (LD_PRELOAD) into a fresh interpreter by the Python suites: the
// replacement operator new of failing_new.h for every library of the process,
// armed from Python through ctypes on the thread that makes the allocations.
#include "allocfail/failing_new.h"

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
