// A replacement of operator new and delete (every form but the aligned ones,
// which keep their own pair): an armed thread gets std::bad_alloc for the
// allocation it chose; every other allocation goes to malloc as usual.
// Include it in one file of a program or library only.
#pragma once

#include <cstdlib>
#include <new>

namespace allocfail {
thread_local long countdown = -1;  // allocations let through before one fails; -1: none fails
thread_local long failed = 0;      // allocations failed since the last arming
thread_local long count = 0;       // allocations asked for, failed or not
}  // namespace allocfail

void* operator new(std::size_t n) {
  ++allocfail::count;
  if (allocfail::countdown >= 0 && allocfail::countdown-- == 0) {
    ++allocfail::failed;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return ::operator new(n, t);
}
// What the forms above took from malloc goes back to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
