// Reading mappings and pairs the way Python code reads them.
#pragma once

#include "calls.h"
#include "ref.h"

namespace pyext {

// A new plain dict of `obj` as `dict(**obj)` makes it: a dict is copied, None is
// refused with the TypeError of `**None`, anything else goes through the dict
// constructor.
Ref dict_copy(PyObject* obj);

// `first, second = item`, with the interpreter's errors for a value that is not
// iterable or does not hold exactly two elements.
bool unpack_pair(PyObject* item, Ref& first, Ref& second);

// Calls `visit(item)` for each element of `iterable` in order; a list is read
// by index (it may change under us, so its size is read afresh).
template <typename Visit>
bool for_each(PyObject* iterable, Visit&& visit) {
  if (PyList_CheckExact(iterable)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get())))
    if (!visit(item.get())) return false;
  return !PyErr_Occurred();
}

// Calls `visit(key, value)` for each pair of `mapping.items()`.
template <typename Visit>
bool for_each_item(PyObject* mapping, Visit&& visit) {
  if (PyDict_CheckExact(mapping)) {
    const Py_ssize_t size = PyDict_GET_SIZE(mapping);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
      Ref kr = Ref::borrow(key), vr = Ref::borrow(value);
      if (!visit(kr.get(), vr.get())) return false;
      if (PyDict_GET_SIZE(mapping) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
      }
    }
    return true;
  }
  Ref items = Calls::call_method(mapping, g_common.items, {});
  if (!items) return false;
  return for_each(items.get(), [&](PyObject* pair) {
    Ref key, value;
    return pyext::unpack_pair(pair, key, value) && visit(key.get(), value.get());
  });
}

}  // namespace pyext
