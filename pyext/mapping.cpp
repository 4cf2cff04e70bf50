#include "mapping.h"

namespace pyext {

Ref dict_copy(PyObject* obj) {
  if (obj == Py_None) {
    PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
    return Ref();
  }
  // Held here too: copying a dict compares keys of equal hash, which runs their
  // __eq__, and any code may drop what the caller only borrows.
  Ref held = Ref::borrow(obj);
  if (PyDict_CheckExact(obj)) return Ref::steal(PyDict_Copy(obj));
  return Calls::call(reinterpret_cast<PyObject*>(&PyDict_Type), {obj});
}

bool unpack_pair(PyObject* item, Ref& first, Ref& second) {
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
    first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
    second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(item));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter &&
        !PySequence_Check(item)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(item)->tp_name);
    }
    return false;
  }
  Ref got[2];
  for (int i = 0; i < 2; ++i) {
    got[i] = Ref::steal(PyIter_Next(it.get()));
    if (!got[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return false;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  if (PyErr_Occurred()) return false;
  first = std::move(got[0]);
  second = std::move(got[1]);
  return true;
}

}  // namespace pyext
