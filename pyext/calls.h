// Calls into Python with owning results, and module-level names looked up at
// the moment of use: every call a module makes into Python goes through here.
#pragma once

#include "compat.h"
#include "names.h"
#include "ref.h"

#include <cstddef>
#include <initializer_list>

namespace pyext {

// The raw steps behind BasicCalls, for pyext's own use: new references, or null
// with an exception set.
namespace detail {

// A module-level name: the module's dict, then the builtins; NameError
// "name '%U' is not defined" when neither has it.
PyObject* global(PyObject* module_dict, PyObject* name);
// obj.get(key, dflt): a plain dict is read directly; anything else through its
// own `get`.
PyObject* mapping_get(PyObject* obj, PyObject* key, PyObject* dflt);

// call() for more arguments than it keeps on the stack.
PyObject* call_long(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames);

// Positional arguments (borrowed), optionally followed by keyword values whose
// names are in the tuple `kwnames`. Inline, so that a call on a hot path costs
// what the bare vectorcall costs.
inline PyObject* call(PyObject* callable, std::initializer_list<PyObject*> args,
                      PyObject* kwnames) {
  constexpr size_t kOnStack = 16;
  if (args.size() > kOnStack) return call_long(callable, args, kwnames);
  // One spare slot in front lets the callee prepend a bound object cheaply.
  PyObject* stack[1 + kOnStack];
  size_t i = 1;
  for (PyObject* a : args) stack[i++] = a;
  const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  return PYEXT_VECTORCALL(callable, stack + 1, (args.size() - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                          kwnames);
}

}  // namespace detail

// R holds every result and every reference held between the steps of a call:
// Ref, or DaemonRef in code that a daemon thread runs (see ref.h). A result is
// null with an exception set when a step fails.
template <class R>
class BasicCalls {
 public:
  // The module namespace that global() reads, set when the module loads and held
  // from then on for the life of the process: the module's functions, and a
  // thread one of them starts, may outlive the module object. An import tried
  // again after a failure binds the new namespace in place of the old one.
  void bind(PyObject* module_dict) {
    Py_INCREF(module_dict);
    Py_XSETREF(dict_, module_dict);
  }

  // A module-level name at the moment of use: the module's dict, then the
  // builtins; NameError "name '%U' is not defined" when neither has it.
  R global(PyObject* name) const { return R::steal(detail::global(dict_, name)); }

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
    R logger = global(g_common.log);
    if (!logger) return false;
    R method = getattr(logger.get(), level);
    if (!method) return false;
    R value = make();
    if (!value) return false;
    return static_cast<bool>(call(method.get(), {value.get()}));
  }

  static R getattr(PyObject* obj, PyObject* name) { return R::steal(PyObject_GetAttr(obj, name)); }

  // callable(*args) with positional arguments (borrowed), optionally followed
  // by keyword values whose names are in the tuple `kwnames`.
  static R call(PyObject* callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr) {
    return R::steal(detail::call(callable, args, kwnames));
  }

  // The same for arguments in an array: `nargs` positional values, then the
  // values of `kwnames`. args[-1] belongs to the caller and must be writable:
  // the callee may use it for a bound object while it runs.
  static R call_array(PyObject* callable, PyObject** args, size_t nargs,
                      PyObject* kwnames = nullptr) {
    return R::steal(
        PYEXT_VECTORCALL(callable, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  }

  // obj.<name>(args): the method is looked up at every call, so that overrides
  // take effect, and held in R meanwhile.
  static R call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr) {
    R method = getattr(obj, name);
    if (!method) return method;
    return call(method.get(), args, kwnames);
  }

  // obj.get(key, dflt): a plain dict is read directly; anything else through
  // its own `get`.
  static R get(PyObject* obj, PyObject* key, PyObject* dflt) {
    return R::steal(detail::mapping_get(obj, key, dflt));
  }

  // "{}".format(value)
  static R format(PyObject* value) { return R::steal(PyObject_Format(value, nullptr)); }

 private:
  PyObject* dict_ = nullptr;
};

using Calls = BasicCalls<Ref>;
using DaemonCalls = BasicCalls<DaemonRef>;

// A new tuple of interned strings (for kwnames): a new reference, or null with
// an exception set.
PyObject* names_tuple(std::initializer_list<const char*> names);
// Tables of kwnames tuples, made when the module loads. Listed once, as an
// X-macro of (member, names...) entries:
//
//   #define POOL_KWNAMES(X) X(thread, "target", "daemon") X(quote, "safe")
//   PYEXT_KWNAMES_TABLE(KwNames, POOL_KWNAMES);
//   KwNames kwnames;    // every member null until kwnames.make() succeeds
//   kwnames.thread      // borrowed: the tuples are kept for the life of the process
//
// make() keeps what an earlier call made, so that calling it again after a
// failure completes the table; false with an exception set when one fails.
#define PYEXT_KWNAMES_MEMBER_(member, ...) PyObject* member = nullptr;
#define PYEXT_KWNAMES_MAKE_(member, ...) \
  if (!member && !(member = ::pyext::names_tuple({__VA_ARGS__}))) return false;
#define PYEXT_KWNAMES_TABLE(Type, LIST) \
  struct Type {                         \
    LIST(PYEXT_KWNAMES_MEMBER_)         \
    bool make() {                       \
      LIST(PYEXT_KWNAMES_MAKE_)         \
      return true;                      \
    }                                   \
  }

}  // namespace pyext
