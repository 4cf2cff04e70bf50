// Owning references to Python objects, and interned constant strings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pyext {

// A strong reference, released when the holder goes out of scope. Move-only.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null, e.g. straight from a failed call).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (e.g. as a function result).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Replaces the held reference by a new one that is stolen.
  void reset(PyObject* p = nullptr) noexcept {
    PyObject* old = std::exchange(p_, p);
    Py_XDECREF(old);
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Interns `text` once per process and keeps it for the life of the process.
// Returns a borrowed reference, or null with an exception set.
PyObject* intern(const char* text);

}  // namespace pyext

// A constant interned string at the point of use, made on first use: PYEXT_STR("json").
#define PYEXT_STR(text)                                              \
  ([]() -> PyObject* {                                               \
    static PyObject* s_ = nullptr;                                   \
    if (!s_) s_ = ::pyext::intern(text);                             \
    return s_;                                                       \
  }())

// Vectorcall under its 3.8 and its later spelling.
#if PY_VERSION_HEX < 0x03090000
#define PYEXT_VECTORCALL _PyObject_Vectorcall
#else
#define PYEXT_VECTORCALL PyObject_Vectorcall
#endif
