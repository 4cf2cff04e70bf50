#include "ref.h"

#include <atomic>

#if PY_VERSION_HEX >= 0x030D0000
#define PYEXT_IS_FINALIZING() Py_IsFinalizing()
#else
#define PYEXT_IS_FINALIZING() _Py_IsFinalizing()
#endif

namespace pyext {

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

namespace {

std::atomic<bool> g_interpreter_gone{false};  // set at the very end of finalisation
bool g_watching = false;                      // an exit function is registered

void interpreter_gone() {
  g_interpreter_gone.store(true);
  g_watching = false;  // the next interpreter registers again
}

}  // namespace

bool interpreter_alive() {
  return !g_interpreter_gone.load() && !PYEXT_IS_FINALIZING() && PyGILState_Check();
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
