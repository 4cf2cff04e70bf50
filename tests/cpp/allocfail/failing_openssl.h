// OpenSSL's own allocations under the test's control, as failing_new.h does
// for operator new: the functions below become OpenSSL's malloc, realloc and
// free before OpenSSL allocates anything in the process (OpenSSL takes them
// only then), and an armed thread gets null for the allocation it chose.
// Include it in one file of a program only.
#pragma once

#include <cstdlib>

#include <openssl/crypto.h>

namespace allocfail {
thread_local long osslCountdown = -1;  // allocations let through before one fails; -1: none fails
thread_local long osslFailed = 0;      // allocations failed since the last arming
thread_local long osslCount = 0;       // allocations asked for, failed or not
bool osslHooked = false;               // OpenSSL took the functions below

inline bool osslFails() {
  ++osslCount;
  if (osslCountdown >= 0 && osslCountdown-- == 0) {
    ++osslFailed;
    return true;
  }
  return false;
}

inline void* osslMalloc(size_t n, const char*, int) {
  if (n == 0) return nullptr;  // as OpenSSL's own
  return osslFails() ? nullptr : std::malloc(n);
}

inline void* osslRealloc(void* p, size_t n, const char* file, int line) {
  if (!p) return osslMalloc(n, file, line);
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  // A failed realloc leaves the block as it was, as realloc does.
  return osslFails() ? nullptr : std::realloc(p, n);
}

inline void osslFree(void* p, const char*, int) { std::free(p); }

// Priority 101 runs ahead of every object built with init_priority, the
// signing library's OpenSSL initialisation (1000) among them.
__attribute__((constructor(101))) void installOsslFunctions() {
  osslHooked = CRYPTO_set_mem_functions(osslMalloc, osslRealloc, osslFree) == 1;
}
}  // namespace allocfail
