#include "calls.h"

#include <vector>

namespace pyext {
namespace detail {

PyObject* global(PyObject* module_dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(module_dict, name);
  if (v) {
    Py_INCREF(v);
    return v;
  }
  if (PyErr_Occurred()) return nullptr;
  v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
  if (v) {
    Py_INCREF(v);
    return v;
  }
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

PyObject* mapping_get(PyObject* obj, PyObject* key, PyObject* dflt) {
  if (PyDict_CheckExact(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key);
    if (!v) {
      if (PyErr_Occurred()) return nullptr;
      v = dflt;
    }
    Py_INCREF(v);
    return v;
  }
  return Calls::call_method(obj, g_common.get, {key, dflt}).release();
}

PyObject* call_long(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  std::vector<PyObject*> heap(args.size() + 1);  // slot 0 spare, as in call()
  size_t i = 1;
  for (PyObject* a : args) heap[i++] = a;
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return PYEXT_VECTORCALL(callable, heap.data() + 1,
                          (args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
}

}  // namespace detail

CommonNames g_common;

bool prepare() { return g_common.intern(); }

PyObject* names_tuple(std::initializer_list<const char*> names) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = intern(n);
    if (!s) return nullptr;
    Py_INCREF(s);
    PyTuple_SET_ITEM(t.get(), i++, s);
  }
  return t.release();
}

}  // namespace pyext
