// kelvora.QELM.ca: certificate activation and signing over the signing library.
//
// The module functions work on the library's process-wide signer through its
// flat functions; a PyQELMSign owns a QELMSign of its own. Each activation
// hands the library a properties file made from a template; the file lives in
// the working directory only for the length of that call sequence.
//
// Settings read once, when the module loads (never logged, printed or put in
// an exception text):
//   KELVORA_PSWD_LICENSE   PSWD.license: 128 hexadecimal digits
//   KELVORA_PSWD_AUTHKEY   PSWD.authKey: four letters and four digits, then three
//                          groups of four digits, each after a "-" (e.g.
//                          ABCD1234-5678-9012-3456)
//   KELVORA_P7B0_SKI .. KELVORA_P7B3_SKI
//                          key identifiers of the CA bundles shipped in P7B/
//                          (40 or 64 hexadecimal digits)
// Both sides of the password protection read the same file, so an unset
// license or key is replaced by a random value made once per process; an unset
// key identifier stays empty (that bundle is not used).

#include "args.h"
#include "calls.h"
#include "module.h"

#include "QELMSign.h"
#include "error_lines.h"
#include "pkiGlobal_C.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The pool thread is a daemon whose frames may be unwound at interpreter exit:
// every reference held in this file is a DaemonRef.
using Ref = pyext::DaemonRef;

// Bound at load to the module namespace, which is then held for good: the pool
// thread may outlive the module.
pyext::DaemonCalls py;

// sep.join("{}".format(p) for p in parts), formatting the parts in order.
Ref join_texts(PyObject* sep, std::initializer_list<PyObject*> parts) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return list;
  for (PyObject* p : parts) {
    Ref t = py.format(p);
    if (!t || PyList_Append(list.get(), t.get()) < 0) return Ref();
  }
  return Ref::steal(PyUnicode_Join(sep, list.get()));
}

// ---------------------------------------------------------------------------
// Settings and the properties templates.

std::string g_props;       // P7SIGN_PROPS as bound at load
std::string g_init_props;  // the template of init_ca: DEBUG level, four trailing spaces

constexpr int kPasswdBufferSize = 512;
const char kInitPropertyFile[] = "p7Sign.properties";

bool all_hex(const std::string& s) {
  for (unsigned char c : s)
    if (!isxdigit(c)) return false;
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) == 1) return true;
  PyErr_SetString(PyExc_RuntimeError, "no random bytes for the password protection");
  return false;
}

// A setting from the environment; unset and empty are the same.
std::string setting(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

bool license_value(std::string* out) {
  std::string v = setting("KELVORA_PSWD_LICENSE");
  if (!v.empty()) {
    if (v.size() != 128 || !all_hex(v)) {
      PyErr_SetString(PyExc_ValueError, "KELVORA_PSWD_LICENSE must be 128 hexadecimal digits");
      return false;
    }
    *out = upper(v);
    return true;
  }
  unsigned char b[64];
  if (!random_bytes(b, sizeof b)) return false;
  static const char digits[] = "0123456789ABCDEF";
  out->clear();
  for (unsigned char c : b) {
    out->push_back(digits[c >> 4]);
    out->push_back(digits[c & 15]);
  }
  OPENSSL_cleanse(b, sizeof b);
  return true;
}

bool auth_key_form(const std::string& v) {
  if (v.size() != 23) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (i < 4) {
      if (!isalpha(c)) return false;
    } else if ((i - 4) % 5 == 4) {
      if (c != '-') return false;
    } else if (!isdigit(c)) {
      return false;
    }
  }
  return true;
}

bool auth_key_value(std::string* out) {
  std::string v = setting("KELVORA_PSWD_AUTHKEY");
  if (!v.empty()) {
    if (!auth_key_form(v)) {
      PyErr_SetString(PyExc_ValueError,
                      "KELVORA_PSWD_AUTHKEY must be four letters and four digits, then three "
                      "groups of four digits, each after a '-' (as ABCD1234-5678-9012-3456)");
      return false;
    }
    *out = v;
    return true;
  }
  *out = "QELM";
  for (int group = 0; group < 4; ++group) {
    if (group) out->push_back('-');
    for (int i = 0; i < 4; ++i) {
      unsigned char c;
      do {  // unbiased: 250 is a multiple of 10
        if (!random_bytes(&c, 1)) return false;
      } while (c >= 250);
      out->push_back(static_cast<char>('0' + c % 10));
    }
  }
  return true;
}

bool ski_value(int index, std::string* out) {
  char name[32];
  snprintf(name, sizeof name, "KELVORA_P7B%d_SKI", index);
  std::string v = setting(name);
  if (!v.empty() && ((v.size() != 40 && v.size() != 64) || !all_hex(v))) {
    PyErr_Format(PyExc_ValueError, "%s must be 40 or 64 hexadecimal digits", name);
    return false;
  }
  *out = upper(v);
  return true;
}

bool build_templates() {
  std::string license, auth_key, ski[4];
  if (!license_value(&license) || !auth_key_value(&auth_key)) return false;
  for (int i = 0; i < 4; ++i)
    if (!ski_value(i, &ski[i])) return false;
  auto make = [&](const char* level) {
    return std::string("LOG.path = logs\n") + "LOG.file = ca.log\n" + "LOG.level = " + level +
           "\n" + "PSWD.license = " + license + "\n" + "PSWD.authKey = " + auth_key + "\n" +
           "PFX.path = {ca_path_folder}\n" + "PFX.file = {ca_name}\n" + "PFX.checkValid = true\n" +
           "PKCS7.digest = SHA256\n" + "PKCS7.addCert = 1\n" + "PKCS7.addPlainText = true\n" +
           "PKCS7.addTimestamp = false\n" + "P7B.path = {p7b_path}\n" +
           "P7B0.name = Oskel Secure CA_2012.p7b\n" + "P7B0.SKI = " + ski[0] + "\n" +
           "P7B1.name = Oskel Secure CA_2014.p7b\n" + "P7B1.SKI = " + ski[1] + "\n" +
           "P7B2.name = QELM Financial User CA_2014.p7b\n" + "P7B2.SKI = " + ski[2] + "\n" +
           "P7B3.name = QELM Financial User CA_2017.p7b\n" + "P7B3.SKI = " + ski[3] + "\n";
  };
  g_props = make("WARN");
  g_init_props = make("DEBUG") + "    ";
  OPENSSL_cleanse(&license[0], license.size());
  OPENSSL_cleanse(&auth_key[0], auth_key.size());
  return true;
}

// ---------------------------------------------------------------------------
// The temporary properties file: created exclusively, owner-only, and deleted
// when the scope that made it ends, whatever ends it.

bool set_os_error(const std::string& name) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
  return false;
}

// Whether anything (a file, a folder, a link) has that name.
bool name_taken(const std::string& name, bool* taken) {
  struct stat st;
  if (lstat(name.c_str(), &st) == 0) {
    *taken = true;
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    *taken = false;
    return true;
  }
  return set_os_error(name);
}

// Deletes the name; a name already gone counts as deleted.
bool delete_name(const std::string& name) {
  if (unlink(name.c_str()) == 0 || errno == ENOENT) return true;
  return set_os_error(name);
}

class PropertiesFile {
 public:
  explicit PropertiesFile(std::string name) : name_(std::move(name)) {}
  PropertiesFile(const PropertiesFile&) = delete;
  PropertiesFile& operator=(const PropertiesFile&) = delete;
  ~PropertiesFile() {
    if (created_) unlink(name_.c_str());
  }

  const std::string& name() const { return name_; }

  // Fails (FileExistsError) when the name is taken.
  bool create(const char* data, size_t size) {
    const int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return set_os_error(name_);
    created_ = true;
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        close(fd);
        errno = err;
        return set_os_error(name_);
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) return set_os_error(name_);
    return true;
  }

  // Deletes the file now, reporting a failure.
  bool remove() {
    if (!created_) return true;
    created_ = false;
    return delete_name(name_);
  }

 private:
  std::string name_;
  bool created_ = false;
};

// Bytes of a str in an encoding, as str.encode does it.
Ref encode(PyObject* text, PyObject* encoding) {
  return py.call_method(text, PYEXT_STR("encode"), {encoding});
}

// The same, for bytes handed to the library: anything but bytes is refused.
Ref encode_bytes(PyObject* text, PyObject* encoding) {
  Ref b = encode(text, encoding);
  if (b && !PyBytes_Check(b.get())) {
    PyErr_SetString(PyExc_TypeError, "encode() did not return bytes");
    return Ref();
  }
  return b;
}

// Texts reach the library as NUL-terminated C strings, where a NUL would cut
// them short: a str or bytes holding one is refused, as the interpreter
// refuses such paths. Other objects pass; their bytes are checked once made.
bool check_no_nul(PyObject* text) {
  bool found = false;
  if (PyUnicode_Check(text)) {
    const Py_ssize_t at = PyUnicode_FindChar(text, 0, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) return false;
    found = at >= 0;
  } else if (PyBytes_Check(text)) {
    found = memchr(PyBytes_AS_STRING(text), '\0', static_cast<size_t>(PyBytes_GET_SIZE(text))) !=
            nullptr;
  }
  if (found) PyErr_SetString(PyExc_ValueError, "embedded null character");
  return !found;
}

// The password's bytes for the library.
Ref password_bytes(PyObject* password, PyObject* encoding) {
  Ref b = encode_bytes(password, encoding);
  if (b && !check_no_nul(b.get())) return Ref();
  return b;
}

// A value written into the properties file, in its text form: formatted once,
// as a plain str, and checked. A NUL would end the reader's text there, a line
// break would start a line of its own. The template is filled with exactly this
// text, so that a value cannot show one text to the check and another to the file.
Ref property_text(PyObject* value, const char* what) {
  Ref formatted = py.format(value);
  if (!formatted) return formatted;
  Ref text = Ref::steal(PyUnicode_FromObject(formatted.get()));
  if (!text || !check_no_nul(text.get())) return Ref();
  for (Py_UCS4 c : {Py_UCS4('\r'), Py_UCS4('\n')}) {
    const Py_ssize_t at = PyUnicode_FindChar(text.get(), c, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) return Ref();
    if (at >= 0) {
      PyErr_Format(PyExc_ValueError, "%s must not contain line breaks", what);
      return Ref();
    }
  }
  return text;
}

// `text` in an encoding, written to the file made now.
bool create_encoded(PropertiesFile& file, PyObject* text, PyObject* encoding) {
  Ref bytes = encode_bytes(text, encoding);
  return bytes && file.create(PyBytes_AS_STRING(bytes.get()),
                              static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// ---------------------------------------------------------------------------
// Error table and CaError.

// raise CaError("{} {} {}".format(entry.get("error", ""), code, entry.get("error_msg", "")))
// with entry = table.get(code, {}).
PyObject* raise_from_table(PyObject* code, PyObject* table) {
  Ref empty_entry = Ref::steal(PyDict_New());
  if (!empty_entry) return nullptr;
  Ref entry = py.call_method(table, PYEXT_STR("get"), {code, empty_entry.get()});
  if (!entry) return nullptr;
  PyObject* blank = PYEXT_STR("");
  Ref name = py.call_method(entry.get(), PYEXT_STR("get"), {PYEXT_STR("error"), blank});
  if (!name) return nullptr;
  Ref message = py.call_method(entry.get(), PYEXT_STR("get"), {PYEXT_STR("error_msg"), blank});
  if (!message) return nullptr;
  Ref text = join_texts(PYEXT_STR(" "), {name.get(), code, message.get()});
  if (!text) return nullptr;
  Ref exc = py.call_global(PYEXT_STR("CaError"), {text.get()});
  if (!exc) return nullptr;
  if (!PyExceptionInstance_Check(exc.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

// The table of "cError.h" in `folder`.
PyObject* read_table(PyObject* folder) {
  Ref path = py.call_method(folder, PYEXT_STR("joinpath"), {PYEXT_STR("cError.h")});
  if (!path) return nullptr;
  Ref data = py.call_method(path.get(), PYEXT_STR("read_bytes"), {});
  if (!data) return nullptr;
  if (!PyBytes_Check(data.get())) {
    PyErr_Format(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(data.get())->tp_name);
    return nullptr;
  }
  const char* bytes = PyBytes_AS_STRING(data.get());
  const Py_ssize_t size = PyBytes_GET_SIZE(data.get());
  // The whole file must be UTF-8; its pieces then are too.
  if (!Ref::steal(PyUnicode_DecodeUTF8(bytes, size, "strict"))) return nullptr;
  auto text_of_piece = [](std::string_view piece) {
    return Ref::steal(
        PyUnicode_DecodeUTF8(piece.data(), static_cast<Py_ssize_t>(piece.size()), "strict"));
  };
  Ref table = Ref::steal(PyDict_New());
  if (!table) return nullptr;
  const bool read = qelm::forEachErrorLine(
      std::string_view(bytes, static_cast<size_t>(size)), [&](const qelm::ErrorLine& line) {
        if (!line.complete) {
          PyErr_SetString(PyExc_IndexError, "list index out of range");
          return false;
        }
        Ref code_text = text_of_piece(line.code);
        if (!code_text) return false;
        Ref code = Ref::steal(PyNumber_Long(code_text.get()));
        if (!code) return false;
        Ref message = text_of_piece(line.message);
        if (!message) return false;
        Ref name = text_of_piece(line.name);
        if (!name) return false;
        Ref entry = Ref::steal(PyDict_New());
        return entry && PyDict_SetItem(entry.get(), PYEXT_STR("error_msg"), message.get()) == 0 &&
               PyDict_SetItem(entry.get(), PYEXT_STR("error"), name.get()) == 0 &&
               PyDict_SetItem(table.get(), code.get(), entry.get()) == 0;
      });
  if (!read) return nullptr;
  return table.release();
}

// Path(__file__).parent
Ref module_folder() {
  Ref path_cls = py.global(PYEXT_STR("Path"));
  if (!path_cls) return path_cls;
  Ref file = py.global(PYEXT_STR("__file__"));
  if (!file) return file;
  Ref path = py.call(path_cls.get(), {file.get()});
  if (!path) return path;
  return Ref::steal(PyObject_GetAttr(path.get(), PYEXT_STR("parent")));
}

// Fills a template: ca_path_folder, ca_name and p7b_path from the certificate
// path and the module folder. Each value must stay on its own line.
Ref fill_template(PyObject* templ, PyObject* ca_path, PyObject* folder) {
  Ref parent = Ref::steal(PyObject_GetAttr(ca_path, PYEXT_STR("parent")));
  if (!parent) return parent;
  Ref name = Ref::steal(PyObject_GetAttr(ca_path, PYEXT_STR("name")));
  if (!name) return name;
  Ref p7b = py.call_method(folder, PYEXT_STR("joinpath"), {PYEXT_STR("P7B")});
  if (!p7b) return p7b;
  Ref parent_text = property_text(parent.get(), "certificate path");
  if (!parent_text) return parent_text;
  Ref name_text = property_text(name.get(), "certificate path");
  if (!name_text) return name_text;
  Ref p7b_text = property_text(p7b.get(), "folder path");
  if (!p7b_text) return p7b_text;
  PyObject* kwnames = PYEXT_NAMES("ca_path_folder", "ca_name", "p7b_path");
  if (!kwnames) return Ref();
  return py.call_method(templ, PYEXT_STR("format"),
                        {parent_text.get(), name_text.get(), p7b_text.get()}, kwnames);
}

// The framed form: "0000{:04d}{}0000{:04d}{}{}" of the quoted signature and the
// identifier, as UTF-8 bytes.
PyObject* frame(PyObject* quoted, Py_ssize_t id_len, PyObject* id) {
  const Py_ssize_t sig_len = PyObject_Length(quoted);
  if (sig_len < 0) return nullptr;
  Ref sig_text = py.format(quoted);
  if (!sig_text) return nullptr;
  Ref id_text = py.format(id);
  if (!id_text) return nullptr;
  char sig_digits[32], id_digits[32];
  snprintf(sig_digits, sizeof sig_digits, "%04zd", sig_len);
  snprintf(id_digits, sizeof id_digits, "%04zd", id_len);
  Ref text = Ref::steal(PyUnicode_FromFormat("0000%s%U0000%s%U%U", sig_digits, sig_text.get(),
                                             id_digits, id_text.get(), id_text.get()));
  if (!text) return nullptr;
  return PyUnicode_AsUTF8String(text.get());
}

// quote(signature, safe="")
PyObject* quoted(PyObject* signature) {
  Ref quote = py.global(PYEXT_STR("quote"));
  if (!quote) return nullptr;
  PyObject* kwnames = PYEXT_NAMES("safe");
  if (!kwnames) return nullptr;
  return py.call(quote.get(), {signature, PYEXT_STR("")}, kwnames).release();
}

// The text to sign: checked against `encoding` (the bytes the signer is meant
// to see must exist), handed to the library as UTF-8, which it converts.
const char* text_for_signer(PyObject* text, PyObject* encoding) {
  if (!check_no_nul(text)) return nullptr;
  Ref checked = encode(text, encoding);
  if (!checked) return nullptr;
  return PyUnicode_AsUTF8(text);
}

// Runs C++ work of the library: should it throw (memory ran out), the exception
// becomes Python's instead of crossing the interpreter. False when it threw.
template <class F>
bool without_exceptions(F work) {
  try {
    work();
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return false;
}

// Runs library calls that return a code; the library reports by code.
template <class F>
bool library_call(int* rc, F calls) {
  return without_exceptions([&] { *rc = calls(); });
}

// The signature a signer has just made, copied at once: the signer owns it
// only until its next signing.
PyObject* signature_bytes(const char* signature) {
  if (!signature) {
    PyErr_SetString(PyExc_RuntimeError, "the signer returned no signature");
    return nullptr;
  }
  return PyBytes_FromString(signature);
}

// ---------------------------------------------------------------------------
// Module functions.

PyObject* read_error_code_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  if (!pyext::check_one_argument("read_error_code_dict", nargs, kwnames)) return nullptr;
  return read_table(args[0]);
}

PyObject* raise_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("raise_error", {"return_code", "error_code_dict"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  return raise_from_table(v[0], v[1]);
}

// read_error_code_dict(folder), as found in the module namespace now.
Ref error_code_table(PyObject* folder) {
  Ref reader = py.global(PYEXT_STR("read_error_code_dict"));
  if (!reader) return reader;
  return py.call(reader.get(), {folder});
}

// raise_error(rc, table), as found in the module namespace now. raise_error
// raises; should a replacement return instead, its result stands.
PyObject* raise_code(int rc, PyObject* table) {
  Ref code = Ref::steal(PyLong_FromLong(rc));
  if (!code) return nullptr;
  return py.call_global(PYEXT_STR("raise_error"), {code.get(), table}).release();
}

// Wait for "p7Sign.properties" to be free: a file left by another caller is
// waited for, and deleted after 5 seconds.
bool wait_for_free_name(const std::string& name) {
  Ref time_mod = py.global(PYEXT_STR("time"));
  if (!time_mod) return false;
  Ref start = py.call_method(time_mod.get(), PYEXT_STR("time"), {});
  if (!start) return false;
  const double t0 = PyFloat_AsDouble(start.get());
  if (t0 == -1.0 && PyErr_Occurred()) return false;
  bool taken;
  if (!name_taken(name, &taken)) return false;
  if (!taken) return true;
  Ref half = Ref::steal(PyFloat_FromDouble(0.5));
  if (!half) return false;
  while (taken) {
    {
      Ref time_now = py.global(PYEXT_STR("time"));
      if (!time_now) return false;
      Ref slept = py.call_method(time_now.get(), PYEXT_STR("sleep"), {half.get()});
      if (!slept) return false;
      Ref now = py.call_method(time_now.get(), PYEXT_STR("time"), {});
      if (!now) return false;
      const double t = PyFloat_AsDouble(now.get());
      if (t == -1.0 && PyErr_Occurred()) return false;
      if (t - t0 >= 5.0) return delete_name(name);
    }
    if (!name_taken(name, &taken)) return false;
  }
  return true;
}

PyObject* init_ca(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("init_ca", {"ca_path", "ca_pwd"}, 0);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  Ref default_path = Ref::steal(PyUnicode_FromString("Marendo.pfx"));
  if (!default_path) return nullptr;
  PyObject* ca_path_arg = v[0] ? v[0] : default_path.get();
  PyObject* ca_pwd = v[1] ? v[1] : PYEXT_STR("");

  Ref folder = module_folder();
  if (!folder) return nullptr;
  Ref ca_path = py.call_global(PYEXT_STR("Path"), {ca_path_arg});
  if (!ca_path) return nullptr;
  Ref table = error_code_table(folder.get());
  if (!table) return nullptr;

  Ref templ = Ref::steal(PyUnicode_FromStringAndSize(g_init_props.data(),
                                                     static_cast<Py_ssize_t>(g_init_props.size())));
  if (!templ) return nullptr;
  Ref props = fill_template(templ.get(), ca_path.get(), folder.get());
  if (!props) return nullptr;

  if (!check_no_nul(ca_pwd)) return nullptr;

  PropertiesFile file(kInitPropertyFile);
  if (!wait_for_free_name(file.name())) return nullptr;
  if (!create_encoded(file, props.get(), PYEXT_STR("utf-8"))) return nullptr;
  Ref pwd = password_bytes(ca_pwd, PYEXT_STR("utf-8"));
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
  Ref printed = py.call_global(PYEXT_STR("print"), {PYEXT_STR("Ca Initial Done.")});
  if (!printed) return nullptr;
  return PyLong_FromLong(0);
}

PyObject* get_sign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("get_sign", {"plaintext"}, 0);
  PyObject* v[1];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  Ref text = py.format(v[0] ? v[0] : PYEXT_STR(""));
  if (!text) return nullptr;
  const char* utf8 = text_for_signer(text.get(), PYEXT_STR("big5"));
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
  Ref text = py.format(args[0]);
  if (!text) return nullptr;
  Ref signature = py.call_global(PYEXT_STR("get_sign"), {text.get()});
  if (!signature) return nullptr;
  return quoted(signature.get());
}

PyObject* gen_ca(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("gen_ca", {"user_id", "plain"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  Ref q = py.call_global(PYEXT_STR("get_quote_sign"), {v[1]});
  if (!q) return nullptr;
  const Py_ssize_t id_len = PyObject_Length(v[0]);
  if (id_len < 0) return nullptr;
  return frame(q.get(), id_len, v[0]);
}

// ---------------------------------------------------------------------------
// PyQELMSign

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
  return without_exceptions([&] { s->ptr = new QELMSign(); });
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
  Ref sys = py.global(PYEXT_STR("sys"));
  if (!sys) return false;
  Ref platform = Ref::steal(PyObject_GetAttr(sys.get(), PYEXT_STR("platform")));
  if (!platform) return false;
  const int windows = PyObject_RichCompareBool(platform.get(), PYEXT_STR("win32"), Py_EQ);
  if (windows < 0) return false;
  set_field(&s->encoding, windows ? PYEXT_STR("big5") : PYEXT_STR("utf8"));
  return true;
}

// fix_content: person_id and ip joined, the fixed head of every signed text.
bool set_fix_content(SignObject* s) {
  Ref fix = join_texts(PYEXT_STR(""), {s->person_id, s->ip});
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
  Ref thread_cls = py.global(PYEXT_STR("Thread"));
  if (!thread_cls) return false;
  Ref target = Ref::steal(PyObject_GetAttr(self, PYEXT_STR("background_gen_store_sign")));
  if (!target) return false;
  PyObject* kwnames = PYEXT_NAMES("target", "daemon");
  if (!kwnames) return false;
  Ref thread = py.call(thread_cls.get(), {target.get(), Py_True}, kwnames);
  if (!thread) return false;
  Ref threads = Ref::steal(PyList_New(1));
  if (!threads) return false;
  PyList_SET_ITEM(threads.get(), 0, Ref::borrow(thread.get()).release());
  set_field(&s->threads, threads.get());
  Ref started = py.call_method(thread.get(), PYEXT_STR("start"), {});
  return started.get() != nullptr;
}

PyObject* sign_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const pyext::Signature sig("__cinit__",
                                    {"ca_path", "ca_passwd", "person_id", "ip", "store"}, 4);
  pyext::Ref v[5];  // released on this thread, before the call returns
  if (!sig.bind(nullptr, args, kwds, v)) return nullptr;
  int store = 0;
  if (v[4] && !store_size(v[4].get(), &store)) return nullptr;

  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  SignObject* s = as_sign(self.get());
  for (PyObject** f : {&s->ip, &s->encoding, &s->person_id, &s->fix_content, &s->error_code_dict,
                       &s->store_sign, &s->threads})
    set_field(f, Py_None);
  if (!make_signer(s)) return nullptr;

  Ref folder = module_folder();
  if (!folder) return nullptr;
  Ref ca_path = py.call_global(PYEXT_STR("Path"), {v[0].get()});
  if (!ca_path) return nullptr;
  if (!set_error_table(s, folder.get())) return nullptr;
  Ref activated =
      py.call_method(self.get(), PYEXT_STR("activate"), {ca_path.get(), v[1].get(), folder.get()});
  if (!activated) return nullptr;

  if (!set_identity(s, v[2].get(), v[3].get()) || !set_encoding(s) || !set_fix_content(s))
    return nullptr;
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
  if (!pyext::check_one_argument("is_activate", nargs + 1, kwnames)) return nullptr;
  QELMSign* signer = signer_of(as_sign(self));
  if (!signer) return nullptr;
  return PyBool_FromLong(signer->GetInited());
}

// The object's temporary properties file name: unique among the live objects
// of a process (the identity hash) and across processes (the process id).
Ref object_file_name(PyObject* self) {
  Ref xxhash = py.global(PYEXT_STR("xxhash"));
  if (!xxhash) return xxhash;
  Ref id = Ref::steal(PyLong_FromVoidPtr(self));
  if (!id) return id;
  Ref id_text = Ref::steal(PyObject_Str(id.get()));
  if (!id_text) return id_text;
  Ref digest = py.call_method(xxhash.get(), PYEXT_STR("xxh32_hexdigest"), {id_text.get()});
  if (!digest) return digest;
  Ref digest_text = py.format(digest.get());
  if (!digest_text) return digest_text;
  return Ref::steal(PyUnicode_FromFormat("p7Sign.properties.%U.%ld", digest_text.get(),
                                         static_cast<long>(getpid())));
}

// self.raise_error(rc): raises; should an override return instead, its result stands.
PyObject* raise_code_of(PyObject* self, int rc) {
  Ref code = Ref::steal(PyLong_FromLong(rc));
  if (!code) return nullptr;
  return py.call_method(self, PYEXT_STR("raise_error"), {code.get()}).release();
}

PyObject* m_activate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("activate", {"self", "ca_path", "ca_passwd", "folder_path"}, 4);
  PyObject* v[4];
  if (!sig.bind(self, args, nargs, kwnames, v)) return nullptr;
  if (!pyext::check_str_or_none(v[2], "ca_passwd")) return nullptr;
  SignObject* s = as_sign(self);
  QELMSign* signer = signer_of(s);
  if (!signer) return nullptr;

  Ref name = object_file_name(self);
  if (!name) return nullptr;
  Ref name_bytes = encode_bytes(name.get(), PYEXT_STR("big5"));
  if (!name_bytes || !check_no_nul(name_bytes.get())) return nullptr;
  Ref templ = py.global(PYEXT_STR("P7SIGN_PROPS"));
  if (!templ) return nullptr;
  Ref props = fill_template(templ.get(), v[1], v[3]);
  if (!props) return nullptr;
  if (!check_no_nul(v[2])) return nullptr;

  PropertiesFile file(PyBytes_AS_STRING(name_bytes.get()));
  if (!delete_name(file.name())) return nullptr;
  if (!create_encoded(file, props.get(), PYEXT_STR("big5"))) return nullptr;
  Ref pwd = password_bytes(v[2], PYEXT_STR("big5"));
  if (!pwd) return nullptr;

  int length = kPasswdBufferSize;
  int rc;
  if (!library_call(&rc, [&] {
        int r = MakeQELMSignPasswd(s->encedPfxPasswd, &length, file.name().c_str(),
                                   PyBytes_AS_STRING(pwd.get()));
        return r != 0 ? r : signer->LoadProperty(file.name().c_str(), s->encedPfxPasswd);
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
  PyObject* v[2];
  if (!sig.bind(self, args, nargs, kwnames, v)) return nullptr;
  SignObject* s = as_sign(self);
  QELMSign* signer = signer_of(s);
  if (!signer) return nullptr;
  Ref text = py.format(v[1] ? v[1] : PYEXT_STR(""));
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
  Ref text = py.format(args[0]);
  if (!text) return nullptr;
  Ref signature = py.call_method(self, PYEXT_STR("get_sign"), {text.get()});
  if (!signature) return nullptr;
  return quoted(signature.get());
}

// plain_text: "" when left out; a str or None.
bool plain_text_arg(const pyext::Signature& sig, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  PyObject* v[2];
  if (!sig.bind(self, args, nargs, kwnames, v)) return false;
  *out = v[1] ? v[1] : PYEXT_STR("");
  return pyext::check_str_or_none(*out, "plain_text");
}

PyObject* m_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("sign", {"self", "plain_text"}, 1);
  PyObject* plain;
  if (!plain_text_arg(sig, self, args, nargs, kwnames, &plain)) return nullptr;
  if (as_sign(self)->store_count != 0)
    return py.call_method(self, PYEXT_STR("sign_speedup"), {}).release();
  return py.call_method(self, PYEXT_STR("gen_sign"), {plain}).release();
}

PyObject* m_gen_sign(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("gen_sign", {"self", "plain_text"}, 1);
  PyObject* plain;
  if (!plain_text_arg(sig, self, args, nargs, kwnames, &plain)) return nullptr;
  Ref time_mod = py.global(PYEXT_STR("time"));
  if (!time_mod) return nullptr;
  Ref now = py.call_method(time_mod.get(), PYEXT_STR("time"), {});
  if (!now) return nullptr;
  Ref fix = Ref::borrow(as_sign(self)->fix_content);
  Ref text = join_texts(PYEXT_STR(""), {fix.get(), plain, now.get()});
  if (!text) return nullptr;
  return py.call_method(self, PYEXT_STR("get_quote_sign"), {text.get()}).release();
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
    Ref signature = py.call_method(self, PYEXT_STR("gen_sign"), {});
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
  if (!pyext::check_one_argument("background_gen_store_sign", nargs + 1, kwnames)) return nullptr;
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
      Ref done = py.call_method(self, PYEXT_STR("gen_store_sign"), {batch.get()});
      if (!done) return nullptr;
    }
    Ref time_mod = py.global(PYEXT_STR("time"));
    if (!time_mod) return nullptr;
    Ref slept = py.call_method(time_mod.get(), PYEXT_STR("sleep"), {one.get()});
    if (!slept) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* m_sign_speedup(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("sign_speedup", nargs + 1, kwnames)) return nullptr;
  Ref pool = Ref::borrow(as_sign(self)->store_sign);
  return py.call_method(pool.get(), PYEXT_STR("pop"), {}).release();
}

PyObject* m_gen_ca(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("gen_ca", nargs, kwnames)) return nullptr;
  Ref q = py.call_method(self, PYEXT_STR("get_quote_sign"), {args[0]});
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
  if (!pyext::check_one_argument("__reduce__", nargs + 1, kwnames)) return nullptr;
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

PyTypeObject sign_type;  // filled in by ready_sign_type

bool ready_sign_type() {
  if (sign_type.tp_flags & Py_TPFLAGS_READY) return true;  // an earlier import got this far
  reinterpret_cast<PyObject*>(&sign_type)->ob_refcnt = 1;  // a static type is never freed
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

PyMethodDef module_functions[] = {
    PYEXT_METHOD("read_error_code_dict", read_error_code_dict, nullptr),
    PYEXT_METHOD("raise_error", raise_error, nullptr),
    PYEXT_METHOD("init_ca", init_ca, nullptr),
    PYEXT_METHOD("get_sign", get_sign, nullptr),
    PYEXT_METHOD("get_quote_sign", get_quote_sign, nullptr),
    PYEXT_METHOD("gen_ca", gen_ca, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.QELM.ca");

}  // namespace

PYEXT_MODINIT PyInit_ca() {
  pyext::Ref m = pyext::Ref::steal(PyModule_Create(&module_def));
  if (!m) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());

  if (!ready_sign_type()) return nullptr;
  Py_INCREF(&sign_type);
  if (PyModule_AddObject(m.get(), "PyQELMSign", reinterpret_cast<PyObject*>(&sign_type)) < 0) {
    Py_DECREF(&sign_type);
    return nullptr;
  }

  if (!pyext::import_module(dict, "sys", "sys") || !pyext::import_module(dict, "time", "time") ||
      !pyext::import_module(dict, "xxhash", "xxhash") ||
      !pyext::import_from(dict, "pathlib", {"Path"}) ||
      !pyext::import_from(dict, "threading", {"Thread"}) ||
      !pyext::import_from(dict, "urllib.parse", {"quote"}))
    return nullptr;

  if (!build_templates()) return nullptr;
  pyext::Ref props = pyext::Ref::steal(
      PyUnicode_FromStringAndSize(g_props.data(), static_cast<Py_ssize_t>(g_props.size())));
  if (!props || PyDict_SetItemString(dict, "P7SIGN_PROPS", props.get()) < 0) return nullptr;

  pyext::Ref bases = pyext::Ref::steal(PyTuple_Pack(1, PyExc_Exception));
  if (!bases) return nullptr;
  pyext::Ref ca_error =
      pyext::Ref::steal(pyext::new_class("CaError", bases.get(), "kelvora.QELM.ca", "Ca Error"));
  if (!ca_error || PyDict_SetItemString(dict, "CaError", ca_error.get()) < 0) return nullptr;

  if (!pyext::add_functions(m.get(), module_functions)) return nullptr;

  if (!pyext::watch_interpreter_end()) return nullptr;
  Py_INCREF(dict);
  py.bind(dict);
  return m.release();
}
