#include "ref.h"

#include "compat.h"

#include <atomic>
#include <type_traits>

namespace pyext {

// The ordinary reference stays as cheap as a bare pointer with Py_XDECREF.
static_assert(std::is_nothrow_destructible<Ref>::value &&
                  std::is_nothrow_move_assignable<Ref>::value && sizeof(Ref) == sizeof(PyObject*),
              "Ref releases without exceptions");
static_assert(!std::is_nothrow_destructible<DaemonRef>::value,
              "a DaemonRef lets the unwinding of an ended thread pass");

PyObject* intern(const char* text) {
  // Holds one reference to each string handed out, never released: a string
  // lent once stays valid for the life of the process, and asking again for
  // the same text adds nothing.
  static PyObject* table = nullptr;
  if (!table && !(table = PyDict_New())) return nullptr;
  Ref s = Ref::steal(PyUnicode_InternFromString(text));
  if (!s) return nullptr;
  PyObject* held = PyDict_GetItemWithError(table, s.get());
  if (held || PyErr_Occurred()) return held;
  // Not PyDict_SetDefault: 3.13.0's counts an entry whose insertion failed for
  // want of memory, and the table breaks at its next resize.
  if (PyDict_SetItem(table, s.get(), s.get()) < 0) return nullptr;
  return s.get();  // held by the table from now on
}

namespace {

std::atomic<bool> g_interpreter_gone{false};  // set at the very end of finalisation
bool g_watching = false;                      // an exit function is registered

void interpreter_gone() {
  g_interpreter_gone.store(true);
  g_watching = false;  // the next interpreter registers again
}

}  // namespace

bool interpreter_alive() {
  return !g_interpreter_gone.load() && !compat::is_finalizing() && PyGILState_Check();
}

bool watch_interpreter_end() {
  if (g_watching) return true;
  if (Py_AtExit(interpreter_gone) < 0) {
    PyErr_SetString(PyExc_RuntimeError, "no room for an exit function");
    return false;
  }
  g_watching = true;
  g_interpreter_gone.store(false);
  return true;
}

}  // namespace pyext
