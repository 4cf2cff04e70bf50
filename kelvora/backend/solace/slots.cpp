// Slot writes: a record's __init__, and records built by the parsers, with
// the slots written at their offsets while the class is checked to allow it.
#include "record_parts.h"

using pyext::Ref;
using pyext::compat::slot_at;

namespace records {
namespace parts {
namespace {

// Stores values[i] (borrowed) into slot i of `self`, in slot order.
bool store_slots(Layout& L, PyObject* self, PyObject* const* values) {
  const TypeInfo info = type_info(Py_TYPE(self));
  if (info.slots_direct && info.layout == &L) {
    // Releasing an old value may run a finaliser; the values are the caller's,
    // and the offsets hold whatever it does (see direct_to_dict).
    for (Py_ssize_t i = 0; i < L.size(); ++i) {
      PyObject* old = slot_at(self, L.offsets[i]);
      Py_INCREF(values[i]);
      slot_at(self, L.offsets[i]) = values[i];
      Py_XDECREF(old);
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < L.size(); ++i)
    if (PyObject_SetAttr(self, L.names[i], values[i]) < 0) return false;
  return true;
}

template <int I>
PyObject* record_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Layout& L = g_state.layouts[I];
  PyObject* v[kMaxSlots + 1];
  if (!L.init_sig->bind(self, args, nargs, kwnames, v)) return nullptr;
  if (!pyext::check_str_or_none(v[1], L.names_c[0])) return nullptr;
  if (!store_slots(L, self, v + 1)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef g_init_defs[2] = {
    PYEXT_METHOD("__init__", record_init<0>, nullptr),
    PYEXT_METHOD("__init__", record_init<1>, nullptr),
};

PyObject* build(Layout& L, PyObject* cls, Ref* values) {
  const Py_ssize_t n = L.size();
  if (Py_TYPE(cls) == &PyType_Type) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    const TypeInfo info = type_info(t);
    if (info.construct_direct && info.layout == &L) {
      // object.__new__ ignores the arguments when __init__ is overridden.
      PyObject* obj = t->tp_new(t, g_state.no_args, nullptr);
      if (!obj) return nullptr;
      for (Py_ssize_t i = 0; i < n; ++i) slot_at(obj, L.offsets[i]) = values[i].release();
      return obj;
    }
  }
  PyObject* stack[kMaxSlots + 1];
  for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = values[i].get();
  return g_state.py.call_array(cls, stack + 1, static_cast<size_t>(n)).release();
}

}  // namespace parts
}  // namespace records
