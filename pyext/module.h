// What building a module needs: its init export and definition, the imports
// bound in its namespace at load, its functions and its classes. Calls into
// Python are in calls.h.
#pragma once

#include "ref.h"

#include <initializer_list>

// A module's init function, exported whatever the build's symbol visibility:
// 3.8's PyMODINIT_FUNC carries no visibility attribute (3.9 and later add one).
#define PYEXT_MODINIT extern "C" __attribute__((visibility("default"))) PyObject*
// The definition of a module made in one phase, with no state of its own: its functions
// are added by the init function (PyModule_AddFunctions).
#define PYEXT_MODULE_DEF(name) \
  { PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr }

namespace pyext {

// `import <module>` bound under `asname` in `dict`.
bool import_module(PyObject* dict, const char* module, const char* asname);
// `from <module> import <names...>`: each name bound in `dict` under itself.
// A missing name raises ImportError "cannot import name %S". A `level` of 1 or
// more makes the import relative to the package of the module owning `dict`.
bool import_from(PyObject* dict, const char* module, std::initializer_list<const char*> names,
                 int level = 0);

// `type(name, bases, ns)` with __module__ and __qualname__ set; bases is a tuple.
PyObject* new_class(const char* name, PyObject* bases, const char* module, const char* doc,
                    PyObject* ns = nullptr);
// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction of a method table.
#define PYEXT_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
// The method table entry of such a function: PYEXT_METHOD("keys", keys, doc).
#define PYEXT_METHOD(name, fn, doc) \
  { name, PYEXT_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, doc }

// module.<name> = value, taking over the new reference `value` whether it succeeds or
// fails (as PyModule_Add does from 3.13 on; 3.8's PyModule_AddObject keeps it on
// failure). A null `value` is a failed step whose exception is set: false.
bool add_object(PyObject* module, const char* name, PyObject* value);

// Installs a method (the object passed separately as `self`), a class method
// (the class passed as `self`) or a static method on a class made by new_class.
bool add_method(PyObject* cls, PyMethodDef* def);
bool add_classmethod(PyObject* cls, PyMethodDef* def);

}  // namespace pyext
