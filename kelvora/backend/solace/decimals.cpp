// Decimal construction for the parsers: Decimal(text) through the table of
// recurring prices when the module binds the decimal module's C class, made
// afresh otherwise.
#include "decimal_cache.h"
#include "record_parts.h"

using pyext::Ref;

namespace records {
namespace parts {
namespace {

PyObject* g_decimal_type = nullptr;  // the class bound as Decimal when the module loaded
bool g_decimal_c = false;            // ... and it is the decimal module's C class
// construct_decimal's one-item tuple, never seen by anyone else; kept from the
// first attempt on.
PyObject* g_decimal_args = nullptr;
DecimalCache g_decimal_cache;  // holds instances of g_decimal_type alone

// Whether `d` is the decimal module's C class itself: defined in C, deriving
// from object, named decimal.Decimal. Classes written in Python (subclasses,
// the pure-Python decimal module) are heap types open to change.
bool is_c_decimal(PyObject* d) {
  if (!PyType_Check(d)) return false;
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(d);
  return pyext::compat::type_is_builtin(t) && t->tp_base == &PyBaseObject_Type &&
         std::strcmp(t->tp_name, "decimal.Decimal") == 0;
}

}  // namespace

bool bind_decimal(PyObject* dict) {
  PyObject* decimal = PyDict_GetItemWithError(dict, g_state.names.Decimal);
  if (!decimal && PyErr_Occurred()) return false;
  if (decimal && PyType_Check(decimal) && Py_TYPE(decimal) == &PyType_Type &&
      reinterpret_cast<PyTypeObject*>(decimal)->tp_new &&
      reinterpret_cast<PyTypeObject*>(decimal)->tp_init == PyBaseObject_Type.tp_init) {
    Py_INCREF(decimal);
    g_decimal_type = decimal;
    g_decimal_c = is_c_decimal(decimal);
  }
  return true;
}

void reset_decimals() {
  Py_CLEAR(g_decimal_type);
  g_decimal_c = false;
  g_decimal_cache.clear();
}

bool make_decimal_args() {
  if (!g_decimal_args) {
    if (!(g_decimal_args = PyTuple_New(1))) return false;
    PyObject_GC_UnTrack(g_decimal_args);
  }
  return true;
}

// Decimal(arg), made afresh. For the class bound when the module loaded, whose
// instances need no __init__, this is its constructor called directly with a
// one-item tuple kept for reuse, which skips building an argument tuple for
// every value.
PyObject* construct_decimal(PyObject* decimal, PyObject* arg) {
  if (decimal != g_decimal_type) return g_state.py.call(decimal, {arg}).release();
  if (Py_REFCNT(g_decimal_args) != 1)
    return g_state.py.call(decimal, {arg}).release();  // in use further up
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(decimal);
  Py_INCREF(g_decimal_args);
  Py_INCREF(arg);
  PyTuple_SET_ITEM(g_decimal_args, 0, arg);
  PyObject* r = t->tp_new(t, g_decimal_args, nullptr);
  PyTuple_SET_ITEM(g_decimal_args, 0, nullptr);
  Py_DECREF(arg);
  Py_DECREF(g_decimal_args);
  return r;
}

PyObject* make_decimal(PyObject* decimal, PyObject* arg) {
  if (decimal == g_decimal_type && g_decimal_c) return g_decimal_cache.get(decimal, arg);
  return construct_decimal(decimal, arg);
}

PyObject* decimal_list(PyObject* decimal, PyObject* items) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  if (PyList_CheckExact(items)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(items, i));
      Ref d = Ref::steal(make_decimal(decimal, item.get()));
      if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
    }
    return out.release();
  }
  Ref it = Ref::steal(PyObject_GetIter(items));
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref d = Ref::steal(make_decimal(decimal, item.get()));
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

}  // namespace parts
}  // namespace records
