// Module namespaces, imports at load, calls and class building.
#pragma once

#include "ref.h"

#include <initializer_list>

// A module's init function, exported whatever the build's symbol visibility:
// 3.8's PyMODINIT_FUNC carries no visibility attribute (3.9 and later add one).
#define PYEXT_MODINIT extern "C" __attribute__((visibility("default"))) PyObject*
// The definition of a module made in one phase, with no state of its own: its functions
// are added by the init function.
#define PYEXT_MODULE_DEF(name) \
  { PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr }

namespace pyext {

// A module-level name looked up at the moment of use: the module's dict, then
// the builtins. New reference, or null with NameError "name '%U' is not defined".
PyObject* global(PyObject* module_dict, PyObject* name);

// `import <module>` bound under `asname` in `dict`.
bool import_module(PyObject* dict, const char* module, const char* asname);
// `from <module> import <names...>`: each name bound in `dict` under itself.
// A missing name raises ImportError "cannot import name %S". A `level` of 1 or
// more makes the import relative to the package of the module owning `dict`.
bool import_from(PyObject* dict, const char* module, std::initializer_list<const char*> names,
                 int level = 0);

// Calls with positional arguments (borrowed), optionally followed by keyword
// values whose names are in the tuple `kwnames`.
PyObject* call(PyObject* callable, std::initializer_list<PyObject*> args,
               PyObject* kwnames = nullptr);
PyObject* call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                      PyObject* kwnames = nullptr);

// A new tuple of interned strings (for kwnames): a new reference, or null with
// an exception set.
PyObject* names_tuple(std::initializer_list<const char*> names);
// names_tuple made on first use at the point of use and kept there for the life
// of the process, retried after a failure: PYEXT_NAMES("id", "status").
// Borrowed; null with an exception set.
#define PYEXT_NAMES(...)                               \
  ([]() -> PyObject* {                                 \
    static PyObject* t_ = nullptr;                     \
    if (!t_) t_ = ::pyext::names_tuple({__VA_ARGS__}); \
    return t_;                                         \
  }())

// `type(name, bases, ns)` with __module__ and __qualname__ set; bases is a tuple.
PyObject* new_class(const char* name, PyObject* bases, const char* module, const char* doc,
                    PyObject* ns = nullptr);
// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction of a method table.
#define PYEXT_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
// The method table entry of such a function: PYEXT_METHOD("keys", keys, doc).
#define PYEXT_METHOD(name, fn, doc) \
  { name, PYEXT_FASTCALL(fn), METH_FASTCALL | METH_KEYWORDS, doc }

// Installs a method (the object passed separately as `self`), a class method
// (the class passed as `self`) or a static method on a class made by new_class.
bool add_method(PyObject* cls, PyMethodDef* def);
bool add_classmethod(PyObject* cls, PyMethodDef* def);
// Adds functions of a module from a null-terminated table, in table order.
bool add_functions(PyObject* module, PyMethodDef* defs);

}  // namespace pyext
