// kelvora.backend.error: the exception the host raises on an error answer of the server.

#include "args.h"
#include "calls.h"
#include "module.h"
#include "names.h"

using pyext::Calls;
using pyext::Ref;

namespace {

#define ERROR_NAMES(X) X(init, "__init__") X(code, "code") X(message, "message")
PYEXT_NAME_TABLE(Names, ERROR_NAMES);

// What the module holds for the life of the process, made by its init before
// the class can be used. Its calls need no module namespace (no call binding).
struct State {
  Names names;  // interned names
  // The class, set when the init has succeeded: the initialiser runs Python code
  // (format) before it names the class, and that code may drop the module's name.
  PyObject* server_error = nullptr;
};
State g_state;

// ServerError.__init__(self, code, message)
PyObject* server_error_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const pyext::Signature sig("__init__", {"self", "code", "message"}, 3);
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [self_arg, code, message] = *v;

  // "{} : {}".format(code, message)
  Ref code_text = Calls::format(code);
  if (!code_text) return nullptr;
  Ref message_text = Calls::format(message);
  if (!message_text) return nullptr;
  Ref text = Ref::steal(PyUnicode_FromFormat("%U : %U", code_text.get(), message_text.get()));
  if (!text) return nullptr;
  // The initialiser that follows ServerError in the instance's MRO.
  Ref parent =
      Calls::call(reinterpret_cast<PyObject*>(&PySuper_Type), {g_state.server_error, self});
  if (!parent) return nullptr;
  Ref done = Calls::call_method(parent.get(), g_state.names.init, {text.get()});
  if (!done) return nullptr;
  if (PyObject_SetAttr(self, g_state.names.code, code) < 0 ||
      PyObject_SetAttr(self, g_state.names.message, message) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef server_error_init_def = PYEXT_METHOD("__init__", server_error_init, nullptr);

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.error");

}  // namespace

PYEXT_MODINIT PyInit_error() {
  if (!pyext::prepare() || !g_state.names.intern()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(&module_def));
  if (!m) return nullptr;
  Ref bases = Ref::steal(PyTuple_Pack(1, PyExc_Exception));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(pyext::new_class("ServerError", bases.get(), "kelvora.backend.error",
                                        "Raise when server responses with an error."));
  if (!cls || !pyext::add_method(cls.get(), &server_error_init_def)) return nullptr;
  if (!pyext::add_object(m.get(), "ServerError", Ref::borrow(cls.get()).release())) return nullptr;
  Py_XSETREF(g_state.server_error, cls.release());
  return m.release();
}
