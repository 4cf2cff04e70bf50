// Test-only module that exposes the shared binding layer to the pytest suite.

#include "args.h"
#include "calls.h"
#include "module.h"

using pyext::Ref;
using pyext::Signature;

namespace {

pyext::Calls g_py;            // bound to the module namespace at load
PyObject* g_unset = nullptr;  // "<unset>", interned at load

// Bound values as a tuple, omitted optional parameters as the text "<unset>".
PyObject* as_tuple(PyObject* const* v, Py_ssize_t n) {
  Ref t = Ref::steal(PyTuple_New(n));
  if (!t) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = v[i] ? v[i] : g_unset;
    Py_INCREF(x);
    PyTuple_SET_ITEM(t.get(), i, x);
  }
  return t.release();
}

template <size_t N>
PyObject* as_tuple(const std::array<PyObject*, N>& v) {
  return as_tuple(v.data(), N);
}

// The first `n` of them.
template <size_t N>
PyObject* as_tuple(const std::array<Ref, N>& v, size_t n = N) {
  std::array<PyObject*, N> p;
  for (size_t i = 0; i < N; ++i) p[i] = v[i].get();
  return as_tuple(p.data(), static_cast<Py_ssize_t>(n));
}

PyObject* three(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("three", {"a", "b", "c"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  return as_tuple(*v);
}

PyObject* three_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("three_dict", {"a", "b", "c"}, 2);
  auto v = sig.bind(nullptr, args, kwargs);
  if (!v) return nullptr;
  return as_tuple(*v);
}

// Binds from a dict, then calls `then` before it reads the bound values: a
// `then` that empties the caller's dict must not take the values with it.
PyObject* held_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("held_dict", {"a", "b", "then"}, 3);
  auto v = sig.bind(nullptr, args, kwargs);
  if (!v) return nullptr;
  Ref done = Ref::steal(PyObject_CallObject((*v)[2].get(), nullptr));
  if (!done) return nullptr;
  return as_tuple(*v, 2);
}

// Parameter names of several letters, so that a keyword can name one by an equal
// string that is not the same object.
PyObject* words(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("words", {"alpha", "beta", "gamma"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  return as_tuple(*v);
}

PyObject* words_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("words_dict", {"alpha", "beta", "gamma"}, 2);
  auto v = sig.bind(nullptr, args, kwargs);
  if (!v) return nullptr;
  return as_tuple(*v);
}

PyObject* loose(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("loose", {"a", "b"}, 2, pyext::kIgnoreExtraKeywords);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  return as_tuple(*v);
}

PyObject* rest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("rest", {"d"}, 1, pyext::kVarPositional);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  return PyLong_FromSsize_t(nargs - 1);
}

PyObject* one(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("one", nargs, kwnames)) return nullptr;
  Py_INCREF(args[0]);
  return args[0];
}

PyObject* text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("text", {"code", "other"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [code, other] = *v;
  if (!pyext::check_str_or_none(code, "code")) return nullptr;
  Py_INCREF(code);
  return code;
}

PyObject* lookup(PyObject*, PyObject* name) { return g_py.global(name).release(); }

// The string that pyext::intern keeps for `text`, as a new reference.
PyObject* intern(PyObject*, PyObject* text) {
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (!utf8) return nullptr;
  PyObject* s = pyext::intern(utf8);
  Py_XINCREF(s);
  return s;
}

// The type's version tag and whether the interpreter holds it valid, as the
// record layer's class check reads them.
PyObject* type_version(PyObject*, PyObject* cls) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "a class is needed");
    return nullptr;
  }
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
  return Py_BuildValue("(IO)", pyext::compat::type_version(t),
                       pyext::compat::type_version_valid(t) ? Py_True : Py_False);
}

#define PROBE_KWNAMES(X) X(pair, "alpha", "beta") X(single, "gamma")
PYEXT_KWNAMES_TABLE(ProbeKwnames, PROBE_KWNAMES);
ProbeKwnames g_kwnames;

// The probe's table of keyword-name tuples, made (again) by this call, as
// (pair, single).
PyObject* kwnames(PyObject*, PyObject*) {
  if (!g_kwnames.make()) return nullptr;
  return PyTuple_Pack(2, g_kwnames.pair, g_kwnames.single);
}

pyext::Calls g_other;  // bound by bind(), as a module's namespace at each import

// Binds `namespace` in place of the one bound before, as a retried import does.
PyObject* bind(PyObject*, PyObject* ns) {
  g_other.bind(ns);
  Py_RETURN_NONE;
}

// The name `name` looked up in the namespace bound last.
PyObject* bound_lookup(PyObject*, PyObject* name) { return g_other.global(name).release(); }

// `from <module> import <name>` at `level` into the namespace `ns`, as a module's
// init runs it.
PyObject* import_from(PyObject*, PyObject* args) {
  PyObject* ns;
  const char* module;
  const char* name;
  int level;
  if (!PyArg_ParseTuple(args, "O!ssi", &PyDict_Type, &ns, &module, &name, &level)) return nullptr;
  if (!pyext::import_from(ns, module, {name}, level)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("method", {"self", "a", "b"}, 3);
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  return as_tuple(*v);
}

PyObject* only_self(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("only_self", nargs, kwnames)) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* make(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("make", {"cls", "a"}, 2);
  auto v = sig.bind(cls, args, nargs, kwnames);
  if (!v) return nullptr;
  return as_tuple(*v);
}

PyMethodDef functions[] = {
    {"three", PYEXT_FASTCALL(three), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"three_dict", PYEXT_FASTCALL(three_dict), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"held_dict", PYEXT_FASTCALL(held_dict), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"words", PYEXT_FASTCALL(words), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"words_dict", PYEXT_FASTCALL(words_dict), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"loose", PYEXT_FASTCALL(loose), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"rest", PYEXT_FASTCALL(rest), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"one", PYEXT_FASTCALL(one), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"text", PYEXT_FASTCALL(text), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"lookup", lookup, METH_O, nullptr},
    {"intern", intern, METH_O, nullptr},
    {"type_version", type_version, METH_O, nullptr},
    {"kwnames", kwnames, METH_NOARGS, nullptr},
    {"bind", bind, METH_O, nullptr},
    {"bound_lookup", bound_lookup, METH_O, nullptr},
    {"import_from", import_from, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef method_def = {"method", PYEXT_FASTCALL(method), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef only_self_def = {"only_self", PYEXT_FASTCALL(only_self), METH_FASTCALL | METH_KEYWORDS,
                             nullptr};
PyMethodDef make_def = {"make", PYEXT_FASTCALL(make), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
                        nullptr};

PyModuleDef module_def = PYEXT_MODULE_DEF("_pyext_probe");

}  // namespace

PYEXT_MODINIT PyInit__pyext_probe() {
  if (!pyext::prepare() || !(g_unset = pyext::intern("<unset>"))) return nullptr;
  Ref m = Ref::steal(PyModule_Create(&module_def));
  if (!m || PyModule_AddFunctions(m.get(), functions) < 0) return nullptr;
  g_py.bind(PyModule_GetDict(m.get()));
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(pyext::new_class("Probe", bases.get(), "_pyext_probe", "Probe class."));
  if (!cls || !pyext::add_method(cls.get(), &method_def) ||
      !pyext::add_method(cls.get(), &only_self_def) ||
      !pyext::add_classmethod(cls.get(), &make_def))
    return nullptr;
  if (!pyext::add_object(m.get(), "Probe", cls.release())) return nullptr;
  return m.release();
}
