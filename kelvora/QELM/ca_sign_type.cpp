// PyQELMSign: a signer object of the certificate module that owns a QELMSign
// of its own, activated from a properties file of its own, and may keep a
// pool of signatures that a daemon thread fills.

#include "ca_internal.h"

#include "QELMSign.h"
#include "pkiGlobal_C.h"

#include <openssl/crypto.h>

#include <cstdint>

namespace qelm {
namespace {

// ---------------------------------------------------------------------------
// What this file owns for the life of the process: the type. It is static and
// never freed: PyVarObject_HEAD_INIT gives it its first reference (an immortal
// one from 3.13 on), PyType_Ready its metatype, and ready_sign_type (at the end
// of this file) its slots.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the slots start out null
PyTypeObject sign_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// The object.

struct SignObject {
  PyObject_HEAD QELMSign* ptr;
  char encedPfxPasswd[kPasswdBufferSize];
  PyObject* ip;
  PyObject* encoding;
  PyObject* person_id;
  int person_id_len;
  PyObject* fix_content;
  PyObject* error_code_dict;
  PyObject* store_sign;
  int store_count;
  PyObject* threads;
};

SignObject* as_sign(PyObject* o) { return reinterpret_cast<SignObject*>(o); }

// Replaces a field with a new reference to `value`.
void set_field(PyObject** field, PyObject* value) {
  Py_INCREF(value);
  PyObject* old = *field;
  *field = value;
  Py_XDECREF(old);
}

// The pool's target size: a 32-bit int, not negative.
bool store_size(PyObject* store, int* out) {
  Ref index = Ref::steal(PyNumber_Index(store));
  if (!index) return false;
  const long v = PyLong_AsLong(index.get());
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    }
    return false;
  }
  if (v > INT32_MAX || v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  if (v < 0) {
    PyErr_SetString(PyExc_ValueError, "store must not be negative");
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// A str or None, else TypeError "Expected unicode, got ...".
bool check_unicode(PyObject* v) {
  if (v == Py_None || PyUnicode_CheckExact(v)) return true;
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(v)->tp_name);
  return false;
}

// The object's own signer.
bool make_signer(SignObject* s) {
  return pyext::without_exceptions([&] { s->ptr = new QELMSign(); });
}

// error_code_dict: the table of the module folder, a dict or None.
bool set_error_table(SignObject* s, PyObject* folder) {
  Ref table = error_code_table(folder);
  if (!table) return false;
  if (table.get() != Py_None && !PyDict_CheckExact(table.get())) {
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "dict",
                 Py_TYPE(table.get())->tp_name);
    return false;
  }
  set_field(&s->error_code_dict, table.get());
  return true;
}

// person_id (with its length) and ip: each a str or None.
bool set_identity(SignObject* s, PyObject* person_id, PyObject* ip) {
  if (!check_unicode(person_id)) return false;
  set_field(&s->person_id, person_id);
  const Py_ssize_t id_len = PyObject_Length(person_id);
  if (id_len < 0) return false;
  if (id_len > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  s->person_id_len = static_cast<int>(id_len);
  if (!check_unicode(ip)) return false;
  set_field(&s->ip, ip);
  return true;
}

// encoding: big5 on Windows, utf8 elsewhere, as sys.platform says now.
bool set_encoding(SignObject* s) {
  const Names& names = g_state.names;
  Ref sys = g_state.py.global(names.sys);
  if (!sys) return false;
  Ref platform = g_state.py.getattr(sys.get(), names.platform);
  if (!platform) return false;
  const int windows = PyObject_RichCompareBool(platform.get(), names.platform_windows, Py_EQ);
  if (windows < 0) return false;
  set_field(&s->encoding, windows ? names.encoding_big5 : names.encoding_utf8);
  return true;
}

// fix_content: person_id and ip joined, the fixed head of every signed text.
bool set_fix_content(SignObject* s) {
  Ref person_id = Ref::borrow(s->person_id), ip = Ref::borrow(s->ip);
  Ref fix = join_texts(g_state.names.empty, {person_id.get(), ip.get()});
  if (!fix) return false;
  set_field(&s->fix_content, fix.get());
  return true;
}

// An empty pool and the daemon thread that fills it, started.
bool start_pool(PyObject* self) {
  SignObject* s = as_sign(self);
  Ref pool = Ref::steal(PyList_New(0));
  if (!pool) return false;
  set_field(&s->store_sign, pool.get());
  Ref thread_cls = g_state.py.global(g_state.names.Thread);
  if (!thread_cls) return false;
  Ref target = g_state.py.getattr(self, g_state.names.background_gen_store_sign);
  if (!target) return false;
  Ref thread = g_state.py.call(thread_cls.get(), {target.get(), Py_True}, g_state.kwnames.thread);
  if (!thread) return false;
  Ref threads = Ref::steal(PyList_New(1));
  if (!threads) return false;
  PyList_SET_ITEM(threads.get(), 0, Ref::borrow(thread.get()).release());
  set_field(&s->threads, threads.get());
  Ref started = g_state.py.call_method(thread.get(), g_state.names.start, {});
  return started.get() != nullptr;
}

PyObject* sign_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const pyext::Signature sig("__cinit__",
                                    {"ca_path", "ca_passwd", "person_id", "ip", "store"}, 4);
  // pyext::Ref, not the module's DaemonRef: released on this thread, before the call returns.
  auto v = sig.bind(nullptr, args, kwds);
  if (!v) return nullptr;
  auto& [ca_path_arg, ca_passwd, person_id, ip, store_arg] = *v;

  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  SignObject* s = as_sign(self.get());
  for (PyObject** f : {&s->ip, &s->encoding, &s->person_id, &s->fix_content, &s->error_code_dict,
                       &s->store_sign, &s->threads})
    set_field(f, Py_None);
  if (!make_signer(s)) return nullptr;

  Ref folder = module_folder();
  if (!folder) return nullptr;
  Ref ca_path = g_state.py.call_global(g_state.names.Path, {ca_path_arg.get()});
  if (!ca_path) return nullptr;
  if (!set_error_table(s, folder.get())) return nullptr;
  Ref activated = g_state.py.call_method(self.get(), g_state.names.activate,
                                         {ca_path.get(), ca_passwd.get(), folder.get()});
  if (!activated) return nullptr;

  if (!set_identity(s, person_id.get(), ip.get()) || !set_encoding(s) || !set_fix_content(s))
    return nullptr;
  // The pool's size is read only now, after the activation: a failed
  // activation is what the caller hears of first.
  int store = 0;
  if (store_arg && !store_size(store_arg.get(), &store)) return nullptr;
  s->store_count = store;
  if (store != 0 && !start_pool(self.get())) return nullptr;
  return self.release();
}

void sign_dealloc(PyObject* o) {
  SignObject* s = as_sign(o);
  PyObject_GC_UnTrack(o);
  delete s->ptr;
  s->ptr = nullptr;
  OPENSSL_cleanse(s->encedPfxPasswd, sizeof s->encedPfxPasswd);
  Py_CLEAR(s->ip);
  Py_CLEAR(s->encoding);
  Py_CLEAR(s->person_id);
  Py_CLEAR(s->fix_content);
  Py_CLEAR(s->error_code_dict);
  Py_CLEAR(s->store_sign);
  Py_CLEAR(s->threads);
  Py_TYPE(o)->tp_free(o);
}

int sign_traverse(PyObject* o, visitproc visit, void* arg) {
  SignObject* s = as_sign(o);
  Py_VISIT(s->error_code_dict);
  Py_VISIT(s->store_sign);
  Py_VISIT(s->threads);
  return 0;
}

int sign_clear(PyObject* o) {
  SignObject* s = as_sign(o);
  set_field(&s->error_code_dict, Py_None);
  set_field(&s->store_sign, Py_None);
  set_field(&s->threads, Py_None);
  return 0;
}

QELMSign* signer_of(SignObject* s) {
  if (!s->ptr) PyErr_SetString(PyExc_RuntimeError, "the signer object is not set up");
  return s->ptr;
}

PyObject* m_is_activate(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("is_activate", nargs, kwnames)) return nullptr;
  QELMSign* signer = signer_of(as_sign(self));
  if (!signer) return nullptr;
  return PyBool_FromLong(signer->GetInited());
}

// self.raise_error(rc): raises; should an override return instead, its result stands.
PyObject* raise_code_of(PyObject* self, int rc) {
  Ref code = Ref::steal(PyLong_FromLong(rc));
  if (!code) return nullptr;
  return g_state.py.call_method(self, g_state.names.raise_error, {code.get()}).release();
}

PyObject* m_activate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("activate", {"self", "ca_path", "ca_passwd", "folder_path"}, 4);
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [self_arg, ca_path, ca_passwd, folder_path] = *v;
  if (!pyext::check_str_or_none(ca_passwd, "ca_passwd")) return nullptr;
  SignObject* s = as_sign(self);
  QELMSign* signer = signer_of(s);
  if (!signer) return nullptr;

  Ref name = object_file_name(self);
  if (!name) return nullptr;
  Ref name_bytes = encode_bytes(name.get(), g_state.names.encoding_big5);
  if (!name_bytes || !check_no_nul(name_bytes.get())) return nullptr;
  Ref templ = g_state.py.global(g_state.names.P7SIGN_PROPS);
  if (!templ) return nullptr;
  Ref props = fill_template(templ.get(), ca_path, folder_path);
  if (!props) return nullptr;
  if (!check_no_nul(ca_passwd)) return nullptr;

  PropertiesFile file(PyBytes_AS_STRING(name_bytes.get()));
  if (!delete_name(file.name())) return nullptr;
  if (!create_encoded(file, props.get(), g_state.names.encoding_big5)) return nullptr;
  Ref pwd = password_bytes(ca_passwd, g_state.names.encoding_big5);
  if (!pwd) return nullptr;

  int length = kPasswdBufferSize;
  int rc;
  if (!library_call(&rc, [&] {
        int r = MakeQELMSignPasswd(s->encedPfxPasswd, &length, file.name(),
                                   PyBytes_AS_STRING(pwd.get()));
        return r != 0 ? r : signer->LoadProperty(file.name(), s->encedPfxPasswd);
      }))
    return nullptr;
  if (rc != 0) {
    if (!file.remove()) return nullptr;
    return raise_code_of(self, rc);
  }
  const bool loaded = signer->GetInited();
  if (!file.remove()) return nullptr;
  return PyBool_FromLong(loaded);
}

PyObject* m_get_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("get_sign", {"self", "plaintext"}, 1);
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  SignObject* s = as_sign(self);
  QELMSign* signer = signer_of(s);
  if (!signer) return nullptr;
  auto& [self_arg, plaintext] = *v;
  Ref text = g_state.py.format(plaintext ? plaintext : g_state.names.empty);
  if (!text) return nullptr;
  Ref encoding = Ref::borrow(s->encoding);
  const char* utf8 = text_for_signer(text.get(), encoding.get());
  if (!utf8) return nullptr;
  // Signing and copying the result follow each other without interpreter
  // code in between, so no other thread sees or replaces this signature.
  int rc;
  if (!library_call(&rc, [&] { return signer->SignPkcs7(utf8, "BIG5"); })) return nullptr;
  if (rc == 0) return signature_bytes(signer->GetSignedPkcs7());
  return raise_code_of(self, rc);
}

PyObject* m_get_quote_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (!pyext::check_one_argument("get_quote_sign", nargs, kwnames)) return nullptr;
  Ref text = g_state.py.format(args[0]);
  if (!text) return nullptr;
  Ref signature = g_state.py.call_method(self, g_state.names.get_sign, {text.get()});
  if (!signature) return nullptr;
  return quoted(signature.get());
}

// plain_text: "" when left out; a str or None.
bool plain_text_arg(const pyext::Signature<2>& sig, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return false;
  auto& [self_arg, plain_text] = *v;
  *out = plain_text ? plain_text : g_state.names.empty;
  return pyext::check_str_or_none(*out, "plain_text");
}

PyObject* m_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("sign", {"self", "plain_text"}, 1);
  PyObject* plain;
  if (!plain_text_arg(sig, self, args, nargs, kwnames, &plain)) return nullptr;
  if (as_sign(self)->store_count != 0)
    return g_state.py.call_method(self, g_state.names.sign_speedup, {}).release();
  return g_state.py.call_method(self, g_state.names.gen_sign, {plain}).release();
}

PyObject* m_gen_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("gen_sign", {"self", "plain_text"}, 1);
  PyObject* plain;
  if (!plain_text_arg(sig, self, args, nargs, kwnames, &plain)) return nullptr;
  Ref time_mod = g_state.py.global(g_state.names.time);
  if (!time_mod) return nullptr;
  Ref now = g_state.py.call_method(time_mod.get(), g_state.names.time, {});
  if (!now) return nullptr;
  Ref fix = Ref::borrow(as_sign(self)->fix_content);
  Ref text = join_texts(g_state.names.empty, {fix.get(), plain, now.get()});
  if (!text) return nullptr;
  return g_state.py.call_method(self, g_state.names.get_quote_sign, {text.get()}).release();
}

PyObject* m_gen_store_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (!pyext::check_one_argument("gen_store_sign", nargs, kwnames)) return nullptr;
  Ref index = Ref::steal(PyNumber_Index(args[0]));
  if (!index) return nullptr;
  const Py_ssize_t count = PyLong_AsSsize_t(index.get());
  if (count == -1 && PyErr_Occurred()) return nullptr;
  Ref batch = Ref::steal(PyList_New(0));
  if (!batch) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref signature = g_state.py.call_method(self, g_state.names.gen_sign, {});
    if (!signature || PyList_Append(batch.get(), signature.get()) < 0) return nullptr;
  }
  // The whole batch joins the pool in one step.
  SignObject* s = as_sign(self);
  Ref pool = Ref::borrow(s->store_sign);
  Ref grown = Ref::steal(PyNumber_InPlaceAdd(pool.get(), batch.get()));
  if (!grown) return nullptr;
  set_field(&s->store_sign, grown.get());
  Py_RETURN_NONE;
}

// The pool thread: once a second, a batch while the pool is below its target.
PyObject* m_background_gen_store_sign(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  if (!pyext::check_object_only("background_gen_store_sign", nargs, kwnames)) return nullptr;
  SignObject* s = as_sign(self);
  const int target = s->store_count;
  const long size = target >= 10 ? target / 10 : (target > 0 ? 1 : 0);
  Ref batch = Ref::steal(PyLong_FromLong(size));
  if (!batch) return nullptr;
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return nullptr;
  while (s->store_count != 0) {
    Ref pool = Ref::borrow(s->store_sign);
    const Py_ssize_t held = PyObject_Length(pool.get());
    if (held < 0) return nullptr;
    if (held < s->store_count) {
      Ref done = g_state.py.call_method(self, g_state.names.gen_store_sign, {batch.get()});
      if (!done) return nullptr;
    }
    Ref time_mod = g_state.py.global(g_state.names.time);
    if (!time_mod) return nullptr;
    Ref slept = g_state.py.call_method(time_mod.get(), g_state.names.sleep, {one.get()});
    if (!slept) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* m_sign_speedup(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("sign_speedup", nargs, kwnames)) return nullptr;
  Ref pool = Ref::borrow(as_sign(self)->store_sign);
  return g_state.py.call_method(pool.get(), g_state.names.pop, {}).release();
}

PyObject* m_gen_ca(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("gen_ca", nargs, kwnames)) return nullptr;
  Ref q = g_state.py.call_method(self, g_state.names.get_quote_sign, {args[0]});
  if (!q) return nullptr;
  SignObject* s = as_sign(self);
  Ref id = Ref::borrow(s->person_id);
  return frame(q.get(), s->person_id_len, id.get());
}

PyObject* m_raise_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!pyext::check_one_argument("raise_error", nargs, kwnames)) return nullptr;
  Ref table = Ref::borrow(as_sign(self)->error_code_dict);
  return raise_from_table(args[0], table.get());
}

const char kNoReduce[] = "no default __reduce__ due to non-trivial __cinit__";

PyObject* m_reduce(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("__reduce__", nargs, kwnames)) return nullptr;
  PyErr_SetString(PyExc_TypeError, kNoReduce);
  return nullptr;
}

PyObject* m_setstate(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("__setstate__", nargs, kwnames)) return nullptr;
  PyErr_SetString(PyExc_TypeError, kNoReduce);
  return nullptr;
}

PyMethodDef sign_methods[] = {
    PYEXT_METHOD("is_activate", m_is_activate, nullptr),
    PYEXT_METHOD("activate", m_activate, nullptr),
    PYEXT_METHOD("get_sign", m_get_sign, nullptr),
    PYEXT_METHOD("get_quote_sign", m_get_quote_sign, nullptr),
    PYEXT_METHOD("sign", m_sign, nullptr),
    PYEXT_METHOD("gen_sign", m_gen_sign, nullptr),
    PYEXT_METHOD("gen_store_sign", m_gen_store_sign, nullptr),
    PYEXT_METHOD("background_gen_store_sign", m_background_gen_store_sign, nullptr),
    PYEXT_METHOD("sign_speedup", m_sign_speedup, nullptr),
    PYEXT_METHOD("gen_ca", m_gen_ca, nullptr),
    PYEXT_METHOD("raise_error", m_raise_error, nullptr),
    PYEXT_METHOD("__reduce__", m_reduce, nullptr),
    PYEXT_METHOD("__setstate__", m_setstate, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

bool ready_sign_type() {
  if (sign_type.tp_flags & Py_TPFLAGS_READY) return true;  // an earlier import got this far
  sign_type.tp_name = "kelvora.QELM.ca.PyQELMSign";
  sign_type.tp_basicsize = sizeof(SignObject);
  sign_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  sign_type.tp_new = sign_new;
  sign_type.tp_dealloc = sign_dealloc;
  sign_type.tp_traverse = sign_traverse;
  sign_type.tp_clear = sign_clear;
  sign_type.tp_methods = sign_methods;
  return PyType_Ready(&sign_type) == 0;
}

}  // namespace

bool add_sign_type(PyObject* module) {
  if (!ready_sign_type()) return false;
  PyObject* type = reinterpret_cast<PyObject*>(&sign_type);
  Py_INCREF(type);
  return pyext::add_object(module, "PyQELMSign", type);
}

}  // namespace qelm
