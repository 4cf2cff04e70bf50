#include "module.h"

#include <vector>

namespace pyext {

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

bool import_module(PyObject* dict, const char* module, const char* asname) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  if (!m) return false;
  if (!asname) return true;
  return PyDict_SetItemString(dict, asname, m.get()) == 0;
}

bool import_from(PyObject* dict, const char* module, std::initializer_list<const char*> names,
                 int level) {
  if (level > 0) {
    // While a module initialises, the import system has not yet set its
    // __package__; take it from __name__ so the relative import resolves.
    PyObject* package = PyDict_GetItemString(dict, "__package__");
    if (!package || package == Py_None) {
      // Held: making the parts may collect garbage, and a finaliser may
      // rebind __name__.
      Ref name = Ref::borrow(PyDict_GetItemString(dict, "__name__"));
      if (!name || !PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_ImportError,
                        "attempted relative import with no known parent package");
        return false;
      }
      Ref parts = Ref::steal(PyUnicode_RPartition(name.get(), PYEXT_STR(".")));
      if (!parts || PyDict_SetItemString(dict, "__package__", PyTuple_GET_ITEM(parts.get(), 0)) < 0)
        return false;
    }
  }
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return false;
  for (const char* n : names) {
    Ref s = Ref::steal(PyUnicode_FromString(n));
    if (!s || PyList_Append(fromlist.get(), s.get()) < 0) return false;
  }
  Ref m = Ref::steal(PyImport_ImportModuleLevel(module, dict, nullptr, fromlist.get(), level));
  if (!m) return false;
  for (const char* n : names) {
    Ref name = Ref::steal(PyUnicode_FromString(n));
    if (!name) return false;
    Ref v = Ref::steal(PyObject_GetAttr(m.get(), name.get()));
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
      return false;
    }
    if (PyDict_SetItem(dict, name.get(), v.get()) < 0) return false;
  }
  return true;
}

PyObject* call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  // One spare slot in front lets the callee prepend a bound object cheaply.
  PyObject* stack[1 + 32];
  std::vector<PyObject*> heap;
  PyObject** base = stack;
  if (args.size() > 32) {
    heap.resize(args.size() + 1);
    base = heap.data();
  }
  size_t i = 1;
  for (PyObject* a : args) base[i++] = a;
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return PYEXT_VECTORCALL(callable, base + 1, (args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                          kwnames);
}

PyObject* call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                      PyObject* kwnames) {
  Ref m = Ref::steal(PyObject_GetAttr(obj, name));
  if (!m) return nullptr;
  return call(m.get(), args, kwnames);
}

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

PyObject* new_class(const char* name, PyObject* bases, const char* module, const char* doc,
                    PyObject* ns) {
  Ref dict = ns ? Ref::borrow(ns) : Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref mod = Ref::steal(PyUnicode_FromString(module));
  Ref qual = Ref::steal(PyUnicode_FromString(name));
  if (!mod || !qual) return nullptr;
  if (PyDict_SetItemString(dict.get(), "__module__", mod.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "__qualname__", qual.get()) < 0)
    return nullptr;
  if (doc) {
    Ref d = Ref::steal(PyUnicode_FromString(doc));
    if (!d || PyDict_SetItemString(dict.get(), "__doc__", d.get()) < 0) return nullptr;
  } else if (PyDict_SetItemString(dict.get(), "__doc__", Py_None) < 0) {
    return nullptr;
  }
  return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases,
                               dict.get());
}

bool add_method(PyObject* cls, PyMethodDef* def) {
  Ref d;
  if (def->ml_flags & METH_STATIC) {
    Ref f = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!f) return false;
    d = Ref::steal(PyStaticMethod_New(f.get()));
  } else {
    d = Ref::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), def));
  }
  if (!d) return false;
  return PyObject_SetAttrString(cls, def->ml_name, d.get()) == 0;
}

bool add_classmethod(PyObject* cls, PyMethodDef* def) {
  Ref d = Ref::steal(PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls), def));
  if (!d) return false;
  return PyObject_SetAttrString(cls, def->ml_name, d.get()) == 0;
}

bool add_functions(PyObject* module, PyMethodDef* defs) {
  Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
  if (!name) return false;
  for (PyMethodDef* d = defs; d->ml_name; ++d) {
    Ref f = Ref::steal(PyCFunction_NewEx(d, module, name.get()));
    if (!f || PyModule_AddObject(module, d->ml_name, f.get()) < 0) return false;
    f.release();
  }
  return true;
}

}  // namespace pyext
