// The table of decimals made from recurring price texts.
#pragma once

#include "compat.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace records {
namespace parts {

// Decimal(arg) made afresh (decimals.cpp).
PyObject* construct_decimal(PyObject* decimal, PyObject* arg);

// Prices recur: the same few texts around the current level come in message
// after message. Decimals made by the C class from such texts are kept in a
// small table and handed out again. The table has two entries per hash: a
// text found in the second moves to the first, a new text replaces the
// second, so texts that recur are not pushed out by those seen once (running
// sums, amounts).
//
// Only texts of the plain form [+-]digits[.digits][(e|E)[+-]digits] (ASCII,
// at least one digit before the exponent, at most six exponent digits, short)
// are kept. Such a text always converts exactly to a finite decimal: the
// conversion works under the widest context whatever the caller's context
// says, so it neither rounds, nor sets a flag, nor can meet a trap; the result
// is a pure function of the text. Anything else (NaN, infinities, blanks,
// underscores, other digits, invalid text, str subclasses, other classes bound
// as Decimal) is converted afresh every time, raising or flagging as before.
// Decimals are immutable; a shared one differs from a fresh one only to `is`.
class DecimalCache {
 public:
  static constexpr Py_ssize_t kMaxText = 24;
  static constexpr size_t kSets = 256;  // a power of two

  // Decimal(text) through the table, for an exact str and the C class.
  PyObject* get(PyObject* decimal, PyObject* text) {
    Key key;
    if (!plain_number(text, &key)) return construct_decimal(decimal, text);
    Entry* set = sets_[key.hash() & (kSets - 1)].entries;
    if (set[0].holds(key)) {
      Py_INCREF(set[0].value);
      return set[0].value;
    }
    if (set[1].holds(key)) {
      std::swap(set[0], set[1]);
      Py_INCREF(set[0].value);
      return set[0].value;
    }
    PyObject* d = construct_decimal(decimal, text);
    if (!d || Py_TYPE(d) != reinterpret_cast<PyTypeObject*>(decimal)) return d;
    // Construction may have run other code that used the table: the entry's
    // old value is read now, and released only once the new one is in.
    Entry& e = set[1];
    PyObject* old = e.value;
    Py_INCREF(d);
    e.value = d;
    e.key = key;
    Py_XDECREF(old);
    return d;
  }

 private:
  // The text, zero-filled: texts hold no zero byte, so the words alone tell
  // texts of different lengths apart.
  struct Key {
    uint64_t w[3];
    uint64_t hash() const {
      const uint64_t h = (w[0] * 0x9E3779B97F4A7C15ULL) ^ (w[1] * 0xC2B2AE3D27D4EB4FULL) ^
                         (w[2] * 0x165667B19E3779F9ULL);
      return h ^ (h >> 29) ^ (h >> 47);
    }
    bool operator==(const Key& o) const {
      return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2];
    }
  };
  static_assert(sizeof(Key) == kMaxText, "a key holds the longest text");

  struct Entry {
    PyObject* value = nullptr;  // strong; an instance of the C class
    Key key{};
    bool holds(const Key& k) const { return value && key == k; }
  };

  // The two entries of one hash share a cache line.
  struct alignas(64) Set {
    Entry entries[2];
  };

  // Fills `key` with the text when it has the plain form.
  static bool plain_number(PyObject* text, Key* key) {
    if (!PyUnicode_CheckExact(text)) return false;
    if (!pyext::compat::unicode_ready(text)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || n > kMaxText || !PyUnicode_IS_ASCII(text)) return false;
    const unsigned char* s = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    Py_ssize_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      Py_ssize_t exp_digits = 0;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0 || exp_digits > 6) return false;
    }
    if (i != n) return false;
    *key = Key{};
    std::memcpy(key->w, s, n);
    return true;
  }

  Set sets_[kSets];

 public:
  // Empties the table.
  void clear() {
    for (Set& set : sets_)
      for (Entry& e : set.entries) {
        PyObject* old = e.value;
        e = Entry();
        Py_XDECREF(old);
      }
  }
};

}  // namespace parts
}  // namespace records
