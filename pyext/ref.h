// Owning references to Python objects, and interned strings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace pyext {

// Whether this thread may release a reference now: it holds the interpreter
// lock, and the interpreter is neither finalising nor gone.
bool interpreter_alive();
// Makes interpreter_alive() see the very end of finalisation; call it from
// the module init of every module that uses DaemonRef.
bool watch_interpreter_end();

// How a reference is let go: the ordinary way.
struct Decref {
  static constexpr bool kNoexcept = true;
  static void drop(PyObject* p) noexcept { Py_XDECREF(p); }
};

// For references held by the frames of C++ code that runs on a daemon thread.
// At interpreter exit such a thread is ended where it waits for the lock, and
// its stack unwinds through our frames without the lock, possibly after the
// interpreter is gone: a reference still held there is then left alone instead
// of being released. Releasing may run a finaliser, which may end the thread
// that way, so the unwinding must be able to pass: not noexcept.
struct DecrefWhileAlive {
  static constexpr bool kNoexcept = false;
  static void drop(PyObject* p) noexcept(false) {
    if (p && interpreter_alive()) Py_DECREF(p);
  }
};

// A strong reference, released when the holder goes out of scope. Move-only.
template <class Release>
class BasicRef {
 public:
  BasicRef() noexcept = default;
  // Takes over a new reference (may be null, e.g. straight from a failed call).
  static BasicRef steal(PyObject* p) noexcept { return BasicRef(p); }
  // Adds a reference to a borrowed pointer.
  static BasicRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return BasicRef(p);
  }

  BasicRef(BasicRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  BasicRef& operator=(BasicRef&& other) noexcept(Release::kNoexcept) {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  BasicRef(const BasicRef&) = delete;
  BasicRef& operator=(const BasicRef&) = delete;
  ~BasicRef() noexcept(Release::kNoexcept) { Release::drop(p_); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (e.g. as a function result).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // Replaces the held reference by a new one that is stolen.
  void reset(PyObject* p = nullptr) noexcept(Release::kNoexcept) {
    Release::drop(std::exchange(p_, p));
  }

 private:
  explicit BasicRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

using Ref = BasicRef<Decref>;
using DaemonRef = BasicRef<DecrefWhileAlive>;

// The interned string of `text`, borrowed from a table that keeps every string
// it hands out for the life of the process: the caller may keep the pointer
// without a reference of its own, and must not release it. Calling again with
// the same text returns the same object and adds no reference. Null with an
// exception set on failure.
PyObject* intern(const char* text);

// Runs C++ work inside a call from Python: should it throw (memory ran out), the
// exception becomes Python's instead of crossing the interpreter. False when it threw.
template <class F>
bool without_exceptions(F work) {
  try {
    work();
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return false;
}

}  // namespace pyext
