#include "module.h"

#include "names.h"

namespace pyext {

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
    PyObject* package = PyDict_GetItemWithError(dict, g_common.module_package);
    if (!package && PyErr_Occurred()) return false;
    if (!package || package == Py_None) {
      // Held: making the parts may collect garbage, and a finaliser may
      // rebind __name__.
      Ref name = Ref::borrow(PyDict_GetItemWithError(dict, g_common.module_name));
      if (!name && PyErr_Occurred()) return false;
      if (!name || !PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_ImportError,
                        "attempted relative import with no known parent package");
        return false;
      }
      Ref parts = Ref::steal(PyUnicode_RPartition(name.get(), g_common.dot));
      if (!parts ||
          PyDict_SetItem(dict, g_common.module_package, PyTuple_GET_ITEM(parts.get(), 0)) < 0)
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

bool add_object(PyObject* module, const char* name, PyObject* value) {
  Ref held = Ref::steal(value);
  if (!held) return false;
  if (PyModule_AddObject(module, name, held.get()) < 0) return false;
  held.release();  // PyModule_AddObject took it
  return true;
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

}  // namespace pyext
