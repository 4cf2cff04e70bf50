// Every use of CPython's private or version-dependent API, in one place.
//
// The modules are built for 3.8 through 3.13. What follows is either private
// (a leading underscore, or a struct member that is not part of the documented
// API) or spelt differently across those versions. Each shim says what it
// relies on and from which version; nothing outside this header names these
// spellings, so a new interpreter means reading this file alone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

namespace pyext {
namespace compat {

// --- calls -------------------------------------------------------------------

// Vectorcall: private as _PyObject_Vectorcall in 3.8, public as
// PyObject_Vectorcall from 3.9 on; same arguments and meaning in both.
#if PY_VERSION_HEX < 0x03090000
#define PYEXT_VECTORCALL _PyObject_Vectorcall
#else
#define PYEXT_VECTORCALL PyObject_Vectorcall
#endif

// --- the interpreter ---------------------------------------------------------

// Whether the interpreter is finalising: private _Py_IsFinalizing() from 3.8
// to 3.12, public Py_IsFinalizing() from 3.13 on (where the private one is
// gone).
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// --- types -------------------------------------------------------------------

// `name` looked up along the type's MRO, as attribute lookup does before it
// asks the instance: _PyType_Lookup (private, 3.8..3.13). Relies on it giving
// a borrowed reference or null, setting no exception, running no code of the
// class (it reads the dicts of the MRO directly, through the type cache).
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// The type's version tag, which the interpreter renews on any change to the
// type or its bases (tp_version_tag, a struct member, 3.8..3.13).
inline unsigned int type_version(PyTypeObject* t) { return t->tp_version_tag; }

// Whether the version tag is valid, that is, will be renewed when the type
// changes: Py_TPFLAGS_VALID_VERSION_TAG up to 3.11; the flag is gone from
// 3.12 on, where a tag of 0 means none.
inline bool type_version_valid(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
  return t->tp_version_tag != 0;
#else
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

// The dict of a class made on the heap (tp_dict, a struct member). Relies on
// heap types always having one, 3.8..3.13; from 3.12 on, the static builtin
// types keep theirs elsewhere and leave tp_dict null, so this is for heap
// types alone. Borrowed.
inline PyObject* heap_type_dict(PyObject* type) {
  return reinterpret_cast<PyTypeObject*>(type)->tp_dict;
}

// Whether a class is defined in C and closed to change: a static type, or,
// from 3.10 on (Py_TPFLAGS_IMMUTABLETYPE), an immutable one that the
// interpreter makes on the heap (as later versions make the classes of some
// of their C modules).
inline bool type_is_builtin(PyTypeObject* t) {
  bool builtin = !(t->tp_flags & Py_TPFLAGS_HEAPTYPE);
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  builtin = builtin || (t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE);
#endif
  return builtin;
}

// --- slots -------------------------------------------------------------------

// Whether `descr` is a member descriptor, as __slots__ makes one per name
// (PyMemberDescr_Type, exported though undocumented, 3.8..3.13).
inline bool is_member_descriptor(PyObject* descr) { return Py_TYPE(descr) == &PyMemberDescr_Type; }

// The offset of a member descriptor's value in the instance:
// PyMemberDescrObject::d_member->offset (descrobject.h outside the limited
// API, 3.8..3.13).
inline Py_ssize_t member_offset(PyObject* descr) {
  return reinterpret_cast<PyMemberDescrObject*>(descr)->d_member->offset;
}

// The value at `offset` of an instance, for a member of __slots__. Relies on
// __slots__ members being T_OBJECT_EX: a PyObject* at that offset, null when
// unset, owned by the instance (3.8..3.13).
inline PyObject*& slot_at(PyObject* obj, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// --- strings and dicts -------------------------------------------------------

// Whether a str has its canonical form, so that PyUnicode_GET_LENGTH and the
// data macros may be used: PyUnicode_IS_READY up to 3.11; every str is ready
// from 3.12 on, where the macro is gone.
inline bool unicode_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_IS_READY(text);
#else
  (void)text;
  return true;
#endif
}

// Not a shim, a caveat: PyDict_SetDefault is avoided where memory may run out
// (pyext::intern() uses PyDict_GetItemWithError and PyDict_SetItem instead):
// 3.13.0's counts an entry whose insertion failed for want of memory, and the
// dict breaks at its next resize.

// A new dict with room for `n` items without resizing: _PyDict_NewPresized
// (private, exported 3.8..3.13). A new reference, or null with an exception
// set.
inline PyObject* new_dict_presized(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// The attribute dict of `obj`, an instance of a fresh plain class (no
// __slots__, no __dict__ of its own making) on which `n` attributes have just
// been set, all in the same order. Relies on key-sharing dicts (PEP 412): the
// instance dicts of a class share one keys table, in insertion order, and a
// PyDict_Copy of such a dict shares it too, holding only the values (3.8..3.13;
// from 3.11 on the dict is made from the values kept inline in the object, on
// the class's shared keys). Nothing depends on the sharing for correctness:
// copies are ordinary dicts with these keys in this order whatever the
// interpreter does; it only saves building each copy's keys. A new reference,
// or null with an exception set (SystemError when the dict is not what a
// plain class gives).
inline PyObject* shared_keys_dict(PyObject* obj, PyObject* dict_name, Py_ssize_t n) {
  PyObject* d = PyObject_GetAttr(obj, dict_name);
  if (!d) return nullptr;
  if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) != n) {
    Py_DECREF(d);
    PyErr_SetString(PyExc_SystemError, "record template: unexpected attribute dict");
    return nullptr;
  }
  return d;
}

}  // namespace compat
}  // namespace pyext
