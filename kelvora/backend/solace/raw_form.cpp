// The raw form of a record's items (to_dict(raw=True)): decimals as text,
// timestamps in ISO form, price lists of depth as lists of text, each through
// _transform_raw as the record's class has it.
#include "record_parts.h"

using pyext::Ref;

namespace records {
namespace parts {
namespace {

// isinstance(v, cls). For the builtin value types a record mostly holds, whose
// __class__ is always their type, the answer is their type's subclass test;
// the interpreter's own isinstance also looks up v.__class__ when that fails.
int is_instance(PyObject* v, PyObject* cls) {
  if (PyType_CheckExact(cls) &&
      (PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || v == Py_None || PyBool_Check(v) ||
       PyFloat_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v)))
    return PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(cls));
  return PyObject_IsInstance(v, cls);
}

bool is_name(PyObject* k, PyObject* name) {
  return k == name ||
         (PyUnicode_GET_LENGTH(k) == PyUnicode_GET_LENGTH(name) && PyUnicode_Compare(k, name) == 0);
}

// [str(p) for p in v]
PyObject* texts_of(PyObject* v) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(v));
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref s = Ref::steal(PyObject_Str(item.get()));
    if (!s || PyList_Append(out.get(), s.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// The rest of the items from `i` on, through this layer's own _transform_raw.
bool transform_rest(PyObject* out, const Items& items, Py_ssize_t i) {
  Transform transform;
  for (; i < items.size; ++i) {
    PyObject* k = items.keys[i];
    if (g_state.kind->keyed && !pyext::check_str_or_none(k, "k")) return false;
    Ref r = Ref::steal(transform(k, items.values[i]));
    if (!r || PyDict_SetItem(out, k, r.get()) < 0) return false;
  }
  return true;
}

}  // namespace

PyObject* Transform::operator()(PyObject* k, PyObject* v) {
  if (g_state.kind->keyed && PyUnicode_Check(k) &&
      (is_name(k, g_state.names.bid_price) || is_name(k, g_state.names.ask_price)))
    return texts_of(v);
  if (!decimal_) {
    decimal_ = g_state.py.global(g_state.names.Decimal);
    if (!decimal_) return nullptr;
  }
  int r = is_instance(v, decimal_.get());
  if (r < 0) return nullptr;
  if (r) return PyObject_Str(v);
  if (!datetime_) {
    Ref dt = g_state.py.global(g_state.names.dt);
    if (!dt) return nullptr;
    datetime_ = g_state.py.getattr(dt.get(), g_state.names.datetime);
    if (!datetime_) return nullptr;
  }
  r = is_instance(v, datetime_.get());
  if (r < 0) return nullptr;
  if (r) return g_state.py.call_method(v, g_state.names.isoformat, {}).release();
  Py_INCREF(v);
  return v;
}

PyObject* raw_dict(PyObject* self, const Items& items) {
  Ref out = Ref::steal(pyext::compat::new_dict_presized(items.size));
  if (!out) return nullptr;
  Ref method;
  for (Py_ssize_t i = 0; i < items.size; ++i) {
    PyObject* k = items.keys[i];
    PyObject* v = items.values[i];
    method = Ref::steal(PyObject_GetAttr(self, g_state.names.transform_raw));
    if (!method) return nullptr;
    const TypeInfo info = type_info(Py_TYPE(self));
    if (method.get() == g_state.transform_fn && info.getattr_generic && info.transform_plain) {
      // Looking it up again for the other items would find the same function
      // without running any code.
      if (!transform_rest(out.get(), items, i)) return nullptr;
      break;
    }
    Ref r = g_state.kind->keyed ? g_state.py.call(method.get(), {k, v})
                                : g_state.py.call(method.get(), {v});
    if (!r || PyDict_SetItem(out.get(), k, r.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace parts
}  // namespace records
