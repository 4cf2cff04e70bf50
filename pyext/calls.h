// Calls into Python with owning results, for the functions of a module that
// look the names of their module up at the moment of use.
#pragma once

#include "mapping.h"
#include "module.h"
#include "ref.h"

#include <initializer_list>

namespace pyext {

// R holds every result and every reference held between the steps of a call:
// Ref, or DaemonRef in code that a daemon thread runs (see ref.h). A result is
// null with an exception set when a step fails.
template <class R>
class BasicCalls {
 public:
  // The module namespace that global() reads, set when the module loads and held
  // from then on for the life of the process: the module's functions, and a
  // thread one of them starts, may outlive the module object.
  void bind(PyObject* module_dict) {
    Py_INCREF(module_dict);
    dict_ = module_dict;
  }

  // A module-level name at the moment of use (see pyext::global).
  R global(PyObject* name) const { return R::steal(pyext::global(dict_, name)); }

  // The module-level callable `name`, looked up now and called.
  R call_global(PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) const {
    R fn = global(name);
    if (!fn) return fn;
    return call(fn.get(), args, kwnames);
  }

  // log.<level>(make()): the module's logger and its method are looked up
  // before make() gives the value to log; the method's result is dropped.
  template <typename Make>
  bool log(PyObject* level, Make&& make) const {
    R logger = global(PYEXT_STR("log"));
    if (!logger) return false;
    R method = getattr(logger.get(), level);
    if (!method) return false;
    R value = make();
    if (!value) return false;
    return static_cast<bool>(call(method.get(), {value.get()}));
  }

  static R getattr(PyObject* obj, PyObject* name) { return R::steal(PyObject_GetAttr(obj, name)); }

  // See pyext::call.
  static R call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) {
    return R::steal(pyext::call(callable, args, kwnames));
  }

  // obj.<name>(args): the method is looked up at every call, so that overrides
  // take effect, and held in R meanwhile.
  static R call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr) {
    R method = getattr(obj, name);
    if (!method) return method;
    return call(method.get(), args, kwnames);
  }

  // obj.get(key, dflt) (see mapping_get).
  static R get(PyObject* obj, PyObject* key, PyObject* dflt) {
    return R::steal(mapping_get(obj, key, dflt));
  }

  // "{}".format(value)
  static R format(PyObject* value) { return R::steal(PyObject_Format(value, nullptr)); }

 private:
  PyObject* dict_ = nullptr;
};

using Calls = BasicCalls<Ref>;
using DaemonCalls = BasicCalls<DaemonRef>;

}  // namespace pyext
