// kelvora.QELM.ca: certificate activation and signing over the signing library.
//
// The module functions work on the library's process-wide signer through its
// flat functions; a PyQELMSign (ca_sign_type.cpp) owns a QELMSign of its own.
// Each activation hands the library a properties file made from a template
// (ca_settings.cpp); the file lives in the working directory only for the
// length of that call sequence (ca_properties.cpp). Failures are raised as
// CaError from the error table (ca_errors.cpp).

#include "ca_internal.h"

#include "pkiGlobal_C.h"
#include "text.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace qelm {

// ---------------------------------------------------------------------------
// What the module owns for the life of the process: its state (ca_internal.h)
// and the module definition (its function table stands beside the init at the
// end).

State g_state;

namespace {

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.QELM.ca");

// The names and keyword tuples, before anything else of the load: interning
// gives the same objects again, and tuples made by a failed attempt are kept.
bool make_names() { return g_state.names.intern() && g_state.kwnames.make(); }

}  // namespace

// ---------------------------------------------------------------------------
// Helpers that the files share.

Ref join_texts(PyObject* sep, std::initializer_list<PyObject*> parts) {
  return pyext::format_joined<Ref>(sep, parts);
}

Ref module_folder() {
  Ref path_cls = g_state.py.global(g_state.names.Path);
  if (!path_cls) return path_cls;
  Ref file = g_state.py.global(g_state.names.file);
  if (!file) return file;
  Ref path = g_state.py.call(path_cls.get(), {file.get()});
  if (!path) return path;
  return g_state.py.getattr(path.get(), g_state.names.parent);
}

PyObject* frame(PyObject* quoted, Py_ssize_t id_len, PyObject* id) {
  const Py_ssize_t sig_len = PyObject_Length(quoted);
  if (sig_len < 0) return nullptr;
  Ref sig_text = g_state.py.format(quoted);
  if (!sig_text) return nullptr;
  Ref id_text = g_state.py.format(id);
  if (!id_text) return nullptr;
  char sig_digits[32], id_digits[32];
  snprintf(sig_digits, sizeof sig_digits, "%04zd", sig_len);
  snprintf(id_digits, sizeof id_digits, "%04zd", id_len);
  Ref text = Ref::steal(PyUnicode_FromFormat("0000%s%U0000%s%U%U", sig_digits, sig_text.get(),
                                             id_digits, id_text.get(), id_text.get()));
  if (!text) return nullptr;
  return PyUnicode_AsUTF8String(text.get());
}

PyObject* quoted(PyObject* signature) {
  Ref quote = g_state.py.global(g_state.names.quote);
  if (!quote) return nullptr;
  return g_state.py.call(quote.get(), {signature, g_state.names.empty}, g_state.kwnames.quote)
      .release();
}

PyObject* signature_bytes(const char* signature) {
  if (!signature) {
    PyErr_SetString(PyExc_RuntimeError, "the signer returned no signature");
    return nullptr;
  }
  return PyBytes_FromString(signature);
}

// ---------------------------------------------------------------------------
// Module functions.

namespace {

PyObject* read_error_code_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  if (!pyext::check_one_argument("read_error_code_dict", nargs, kwnames)) return nullptr;
  return read_table(args[0]);
}

PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("raise_error", {"return_code", "error_code_dict"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [return_code, error_code_dict] = *v;
  return raise_from_table(return_code, error_code_dict);
}

PyObject* init_ca(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("init_ca", {"ca_path", "ca_pwd"}, 0);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [ca_path_given, ca_pwd_given] = *v;
  PyObject* ca_path_arg = ca_path_given ? ca_path_given : g_state.names.default_ca_path;
  PyObject* ca_pwd = ca_pwd_given ? ca_pwd_given : g_state.names.empty;

  Ref folder = module_folder();
  if (!folder) return nullptr;
  Ref ca_path = g_state.py.call_global(g_state.names.Path, {ca_path_arg});
  if (!ca_path) return nullptr;
  Ref table = error_code_table(folder.get());
  if (!table) return nullptr;

  const std::string& init_templ = g_state.init_props_template;
  Ref templ = Ref::steal(
      PyUnicode_FromStringAndSize(init_templ.data(), static_cast<Py_ssize_t>(init_templ.size())));
  if (!templ) return nullptr;
  Ref props = fill_template(templ.get(), ca_path.get(), folder.get());
  if (!props) return nullptr;

  if (!check_no_nul(ca_pwd)) return nullptr;

  PropertiesFile file(kInitPropertyFile);
  if (!wait_for_free_name(file.name())) return nullptr;
  if (!create_encoded(file, props.get(), g_state.names.encoding_utf_8)) return nullptr;
  Ref pwd = password_bytes(ca_pwd, g_state.names.encoding_utf_8);
  if (!pwd) return nullptr;

  struct Buffer {
    char data[kPasswdBufferSize] = {};
    ~Buffer() { OPENSSL_cleanse(data, sizeof data); }
  } buffer;
  int length = kPasswdBufferSize;
  int rc;
  if (!library_call(&rc, [&] {
        int r = MakeQELMSignPasswd(buffer.data, &length, kInitPropertyFile,
                                   PyBytes_AS_STRING(pwd.get()));
        return r != 0 ? r : QELMSignInitial(kInitPropertyFile, buffer.data);
      }))
    return nullptr;
  if (rc != 0) {
    if (!file.remove()) return nullptr;
    return raise_code(rc, table.get());
  }
  if (!file.remove()) return nullptr;
  Ref printed = g_state.py.call_global(g_state.names.print, {g_state.names.init_done});
  if (!printed) return nullptr;
  return PyLong_FromLong(0);
}

PyObject* get_sign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("get_sign", {"plaintext"}, 0);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [plaintext] = *v;
  Ref text = g_state.py.format(plaintext ? plaintext : g_state.names.empty);
  if (!text) return nullptr;
  const char* utf8 = text_for_signer(text.get(), g_state.names.encoding_big5);
  if (!utf8) return nullptr;
  int rc;
  if (!library_call(&rc, [&] { return SignPkcs7(utf8, "BIG5"); })) return nullptr;
  if (rc == 0) return signature_bytes(GetSignedPkcs7());
  Ref folder = module_folder();
  if (!folder) return nullptr;
  Ref table = error_code_table(folder.get());
  if (!table) return nullptr;
  return raise_code(rc, table.get());
}

PyObject* get_quote_sign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("get_quote_sign", nargs, kwnames)) return nullptr;
  Ref text = g_state.py.format(args[0]);
  if (!text) return nullptr;
  Ref signature = g_state.py.call_global(g_state.names.get_sign, {text.get()});
  if (!signature) return nullptr;
  return quoted(signature.get());
}

PyObject* gen_ca(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("gen_ca", {"user_id", "plain"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [user_id, plain] = *v;
  Ref q = g_state.py.call_global(g_state.names.get_quote_sign, {plain});
  if (!q) return nullptr;
  const Py_ssize_t id_len = PyObject_Length(user_id);
  if (id_len < 0) return nullptr;
  return frame(q.get(), id_len, user_id);
}

PyMethodDef module_functions[] = {
    PYEXT_METHOD("read_error_code_dict", read_error_code_dict, nullptr),
    PYEXT_METHOD("raise_error", raise_error, nullptr),
    PYEXT_METHOD("init_ca", init_ca, nullptr),
    PYEXT_METHOD("get_sign", get_sign, nullptr),
    PYEXT_METHOD("get_quote_sign", get_quote_sign, nullptr),
    PYEXT_METHOD("gen_ca", gen_ca, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace qelm

PYEXT_MODINIT PyInit_ca() {
  if (!pyext::prepare() || !qelm::make_names()) return nullptr;
  pyext::Ref m = pyext::Ref::steal(PyModule_Create(&qelm::module_def));
  if (!m) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());

  if (!qelm::add_sign_type(m.get())) return nullptr;

  if (!pyext::import_module(dict, "sys", "sys") || !pyext::import_module(dict, "time", "time") ||
      !pyext::import_module(dict, "xxhash", "xxhash") ||
      !pyext::import_from(dict, "pathlib", {"Path"}) ||
      !pyext::import_from(dict, "threading", {"Thread"}) ||
      !pyext::import_from(dict, "urllib.parse", {"quote"}))
    return nullptr;

  if (!qelm::build_templates()) return nullptr;
  const std::string& templ = qelm::g_state.props_template;
  pyext::Ref props = pyext::Ref::steal(
      PyUnicode_FromStringAndSize(templ.data(), static_cast<Py_ssize_t>(templ.size())));
  if (!props || PyDict_SetItemString(dict, "P7SIGN_PROPS", props.get()) < 0) return nullptr;

  if (!qelm::add_ca_error(dict)) return nullptr;

  if (PyModule_AddFunctions(m.get(), qelm::module_functions) < 0) return nullptr;

  if (!pyext::watch_interpreter_end()) return nullptr;
  qelm::g_state.py.bind(dict);
  return m.release();
}
