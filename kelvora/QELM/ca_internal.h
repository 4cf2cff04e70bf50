// What the files of the certificate module (kelvora.QELM.ca) share. Each file
// does one job:
//   ca.cpp             the module functions and init; the calls into the module
//                      namespace and the helpers that the files share
//   ca_settings.cpp    the settings from the environment and the properties templates
//   ca_properties.cpp  the temporary properties file, its names, and the texts
//                      that reach the library as C strings
//   ca_errors.cpp      the error table of "cError.h" and CaError
//   ca_sign_type.cpp   the type PyQELMSign
// Nothing here is exported: the module's dynamic symbols are PyInit_ca and the
// signing library's flat functions (ca.exports).
#pragma once

#include "args.h"
#include "calls.h"
#include "module.h"
#include "pkiThreadState.h"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace qelm {

// The pool thread is a daemon whose frames may be unwound at interpreter exit:
// every reference held by the module's code is a DaemonRef.
using Ref = pyext::DaemonRef;

// The size of a buffer that takes a password encrypted by MakeQELMSignPasswd.
constexpr int kPasswdBufferSize = 512;

// ---------------------------------------------------------------------------
// What the module owns for the life of the process, all in one place (ca.cpp):
// made by the init before any of the module's functions can be called, so that
// no call has to make a name later. An import that failed leaves it whole or
// unmade, and the next attempt fills it again. Beside it, made the same way:
// the type PyQELMSign (ca_sign_type.cpp, readied once and kept); CaError and
// P7SIGN_PROPS live in the module namespace, made at each load.

// The names the module looks up or passes, and its constant texts.
#define QELM_NAMES(X)                                       \
  /* module-level names */                                  \
  X(CaError, "CaError")                                     \
  X(P7SIGN_PROPS, "P7SIGN_PROPS")                           \
  X(Path, "Path")                                           \
  X(Thread, "Thread")                                       \
  X(file, "__file__")                                       \
  X(get_quote_sign, "get_quote_sign")                       \
  X(get_sign, "get_sign")                                   \
  X(print, "print")                                         \
  X(quote, "quote")                                         \
  X(raise_error, "raise_error")                             \
  X(read_error_code_dict, "read_error_code_dict")           \
  X(sys, "sys")                                             \
  X(time, "time")                                           \
  X(xxhash, "xxhash")                                       \
  /* attributes and methods */                              \
  X(activate, "activate")                                   \
  X(background_gen_store_sign, "background_gen_store_sign") \
  X(encode, "encode")                                       \
  X(format, "format")                                       \
  X(gen_sign, "gen_sign")                                   \
  X(gen_store_sign, "gen_store_sign")                       \
  X(get, "get")                                             \
  X(joinpath, "joinpath")                                   \
  X(name, "name")                                           \
  X(parent, "parent")                                       \
  X(platform, "platform")                                   \
  X(pop, "pop")                                             \
  X(read_bytes, "read_bytes")                               \
  X(sign_speedup, "sign_speedup")                           \
  X(sleep, "sleep")                                         \
  X(start, "start")                                         \
  X(xxh32_hexdigest, "xxh32_hexdigest")                     \
  /* keys of an error table entry */                        \
  X(error, "error")                                         \
  X(error_msg, "error_msg")                                 \
  /* constant texts */                                      \
  X(empty, "")                                              \
  X(space, " ")                                             \
  X(init_done, "Ca Initial Done.")                          \
  X(default_ca_path, "Marendo.pfx")                         \
  X(error_file, "cError.h")                                 \
  X(p7b_folder, "P7B")                                      \
  X(platform_windows, "win32")                              \
  X(encoding_big5, "big5")                                  \
  X(encoding_utf8, "utf8")                                  \
  X(encoding_utf_8, "utf-8")
PYEXT_NAME_TABLE(Names, QELM_NAMES);

// The keyword names of the calls the module makes (kwnames tuples).
#define QELM_KWNAMES(X)                                     \
  X(quote, "safe")                                          \
  X(fill_template, "ca_path_folder", "ca_name", "p7b_path") \
  X(thread, "target", "daemon")
PYEXT_KWNAMES_TABLE(KwNames, QELM_KWNAMES);

struct State {
  Names names;
  KwNames kwnames;
  // Bound at load to the module namespace, which is then held for good: the
  // pool thread may outlive the module.
  pyext::DaemonCalls py;
  // The properties templates (ca_settings.cpp): P7SIGN_PROPS as bound at load,
  // and the template of init_ca (DEBUG level, four trailing spaces).
  std::string props_template;
  std::string init_props_template;
};

extern State g_state;

// ---------------------------------------------------------------------------
// ca.cpp

// sep.join("{}".format(p) for p in parts), formatting the parts in order.
Ref join_texts(PyObject* sep, std::initializer_list<PyObject*> parts);

// Path(__file__).parent
Ref module_folder();

// The framed form: "0000{:04d}{}0000{:04d}{}{}" of the quoted signature and the
// identifier, as UTF-8 bytes.
PyObject* frame(PyObject* quoted, Py_ssize_t id_len, PyObject* id);

// quote(signature, safe="")
PyObject* quoted(PyObject* signature);

// Runs library calls that return a code; the library reports by code. An
// exception that the library's C++ code throws becomes Python's. The thread
// keeps no OpenSSL state past the calls: the interpreter may end it while the
// process exits (the pool thread), see pkiThreadState.h.
template <class F>
bool library_call(int* rc, F calls) {
  const pki::ThreadStateRelease release;
  return pyext::without_exceptions([&] { *rc = calls(); });
}

// The signature a signer has just made, copied at once: the signer owns it
// only until its next signing.
PyObject* signature_bytes(const char* signature);

// ---------------------------------------------------------------------------
// ca_settings.cpp

// Reads the settings and makes both templates of `g_state`; once per load, before
// any template is used. Fails with ValueError on a setting of the wrong form
// (with RuntimeError when no random bytes come).
bool build_templates();

// ---------------------------------------------------------------------------
// ca_properties.cpp

// The properties file of init_ca and the module's signer.
extern const char kInitPropertyFile[];

// A temporary properties file: created exclusively, owner-only, and deleted
// when the scope that made it ends, whatever ends it. The name is the caller's
// and outlives the object (nothing is allocated here).
class PropertiesFile {
 public:
  explicit PropertiesFile(const char* name) : name_(name) {}
  PropertiesFile(const PropertiesFile&) = delete;
  PropertiesFile& operator=(const PropertiesFile&) = delete;
  ~PropertiesFile();

  const char* name() const { return name_; }

  // Fails (FileExistsError) when the name is taken.
  bool create(const char* data, size_t size);

  // Deletes the file now, reporting a failure.
  bool remove();

 private:
  const char* name_;
  bool created_ = false;
};

// Deletes the name; a name already gone counts as deleted.
bool delete_name(const char* name);

// Wait for `name` to be free: a file left by another caller is waited for, and
// deleted after 5 seconds.
bool wait_for_free_name(const char* name);

// The object's temporary properties file name: unique among the live objects
// of a process (the identity hash) and across processes (the process id).
Ref object_file_name(PyObject* self);

// Bytes of a str in an encoding, as str.encode does it, for bytes handed to
// the library: anything but bytes is refused.
Ref encode_bytes(PyObject* text, PyObject* encoding);

// Texts reach the library as NUL-terminated C strings, where a NUL would cut
// them short: a str or bytes holding one is refused, as the interpreter
// refuses such paths. Other objects pass; their bytes are checked once made.
bool check_no_nul(PyObject* text);

// The password's bytes for the library.
Ref password_bytes(PyObject* password, PyObject* encoding);

// Fills a template: ca_path_folder, ca_name and p7b_path from the certificate
// path and the module folder. Each value must stay on its own line.
Ref fill_template(PyObject* templ, PyObject* ca_path, PyObject* folder);

// `text` in an encoding, written to the file made now.
bool create_encoded(PropertiesFile& file, PyObject* text, PyObject* encoding);

// The text to sign: checked against `encoding` (the bytes the signer is meant
// to see must exist), handed to the library as UTF-8, which it converts.
const char* text_for_signer(PyObject* text, PyObject* encoding);

// ---------------------------------------------------------------------------
// ca_errors.cpp

// Binds the class CaError in the module namespace.
bool add_ca_error(PyObject* module_dict);

// The table of "cError.h" in `folder`.
PyObject* read_table(PyObject* folder);

// raise CaError("{} {} {}".format(entry.get("error", ""), code, entry.get("error_msg", "")))
// with entry = table.get(code, {}).
PyObject* raise_from_table(PyObject* code, PyObject* table);

// read_error_code_dict(folder), as found in the module namespace now.
Ref error_code_table(PyObject* folder);

// raise_error(rc, table), as found in the module namespace now. raise_error
// raises; should a replacement return instead, its result stands.
PyObject* raise_code(int rc, PyObject* table);

// ---------------------------------------------------------------------------
// ca_sign_type.cpp

// Readies the type PyQELMSign and binds it in the module.
bool add_sign_type(PyObject* module);

}  // namespace qelm
