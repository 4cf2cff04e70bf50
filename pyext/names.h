// Tables of interned names: one member per name, filled once when the module
// loads, so that no call has to make a name (and fail for want of memory) later.
//
// The names are listed once, as an X-macro of (member, text) pairs:
//
//   #define RECORD_KEYS(X) X(symbol, "symbol") X(slots, "__slots__")
//   PYEXT_NAME_TABLE(Keys, RECORD_KEYS);
//   Keys keys;          // every member null until keys.intern() succeeds
//   keys.slots          // borrowed, like the result of pyext::intern()
//   keys.at(i)          // the same members by position, in list order (Keys::kSize)
#pragma once

#include "ref.h"

#include <cstddef>

#define PYEXT_NAME_MEMBER_(member, text) PyObject* member = nullptr;
#define PYEXT_NAME_TEXT_(member, text) text,
#define PYEXT_NAME_SLOT_(member, text) &member,

#define PYEXT_NAME_TABLE(Type, LIST)                                      \
  struct Type {                                                           \
    LIST(PYEXT_NAME_MEMBER_)                                              \
    static constexpr const char* kTexts[] = {LIST(PYEXT_NAME_TEXT_)};     \
    static constexpr size_t kSize = sizeof(kTexts) / sizeof(kTexts[0]);   \
    PyObject*& at(size_t i) {                                             \
      PyObject** const all[] = {LIST(PYEXT_NAME_SLOT_)};                  \
      return *all[i];                                                     \
    }                                                                     \
    PyObject* at(size_t i) const {                                        \
      PyObject* const* const all[] = {LIST(PYEXT_NAME_SLOT_)};            \
      return *all[i];                                                     \
    }                                                                     \
    /* Interns every text; false with an exception set when one fails. */ \
    bool intern() {                                                       \
      for (size_t i = 0; i < kSize; ++i)                                  \
        if (!(at(i) = ::pyext::intern(kTexts[i]))) return false;          \
      return true;                                                        \
    }                                                                     \
  }

namespace pyext {

// The names pyext's own helpers use.
#define PYEXT_COMMON_NAMES(X)      \
  X(dot, ".")                      \
  X(get, "get")                    \
  X(items, "items")                \
  X(log, "log")                    \
  X(module_name, "__name__")       \
  X(module_package, "__package__") \
  X(space, " ")                    \
  X(strip, "strip")
PYEXT_NAME_TABLE(CommonNames, PYEXT_COMMON_NAMES);

// Filled by prepare(); every member null before.
extern CommonNames g_common;

// Makes what pyext itself needs: every module's init calls it before anything
// else. False with an exception set when memory ran out; calling again retries.
bool prepare();

}  // namespace pyext
