// The temporary properties files of the certificate module, their names, and
// the texts that reach the library as C strings (the file's content, the
// password, the text to sign).

#include "ca_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace qelm {

// ---------------------------------------------------------------------------
// What this file owns for the life of the process: the name of the shared file.

const char kInitPropertyFile[] = "p7Sign.properties";

namespace {

bool set_os_error(const char* name) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, name);
  return false;
}

// Bytes of a str in an encoding, as str.encode does it.
Ref encode(PyObject* text, PyObject* encoding) {
  return g_state.py.call_method(text, g_state.names.encode, {encoding});
}

// Whether anything (a file, a folder, a link) has that name.
bool name_taken(const char* name, bool* taken) {
  struct stat st;
  if (lstat(name, &st) == 0) {
    *taken = true;
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    *taken = false;
    return true;
  }
  return set_os_error(name);
}

// A value written into the properties file, in its text form: formatted once,
// as a plain str, and checked. A NUL would end the reader's text there, a line
// break would start a line of its own. The template is filled with exactly this
// text, so that a value cannot show one text to the check and another to the file.
Ref property_text(PyObject* value, const char* what) {
  Ref formatted = g_state.py.format(value);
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

}  // namespace

// ---------------------------------------------------------------------------
// The file and its names.

PropertiesFile::~PropertiesFile() {
  if (created_) unlink(name_);
}

bool PropertiesFile::create(const char* data, size_t size) {
  const int fd = open(name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

bool PropertiesFile::remove() {
  if (!created_) return true;
  created_ = false;
  return delete_name(name_);
}

bool delete_name(const char* name) {
  if (unlink(name) == 0 || errno == ENOENT) return true;
  return set_os_error(name);
}

bool wait_for_free_name(const char* name) {
  const Names& names = g_state.names;
  Ref time_mod = g_state.py.global(names.time);
  if (!time_mod) return false;
  Ref start = g_state.py.call_method(time_mod.get(), names.time, {});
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
      Ref time_now = g_state.py.global(names.time);
      if (!time_now) return false;
      Ref slept = g_state.py.call_method(time_now.get(), names.sleep, {half.get()});
      if (!slept) return false;
      Ref now = g_state.py.call_method(time_now.get(), names.time, {});
      if (!now) return false;
      const double t = PyFloat_AsDouble(now.get());
      if (t == -1.0 && PyErr_Occurred()) return false;
      if (t - t0 >= 5.0) return delete_name(name);
    }
    if (!name_taken(name, &taken)) return false;
  }
  return true;
}

Ref object_file_name(PyObject* self) {
  Ref xxhash = g_state.py.global(g_state.names.xxhash);
  if (!xxhash) return xxhash;
  Ref id = Ref::steal(PyLong_FromVoidPtr(self));
  if (!id) return id;
  Ref id_text = Ref::steal(PyObject_Str(id.get()));
  if (!id_text) return id_text;
  Ref digest = g_state.py.call_method(xxhash.get(), g_state.names.xxh32_hexdigest, {id_text.get()});
  if (!digest) return digest;
  Ref digest_text = g_state.py.format(digest.get());
  if (!digest_text) return digest_text;
  return Ref::steal(PyUnicode_FromFormat("p7Sign.properties.%U.%ld", digest_text.get(),
                                         static_cast<long>(getpid())));
}

// ---------------------------------------------------------------------------
// The texts.

Ref encode_bytes(PyObject* text, PyObject* encoding) {
  Ref b = encode(text, encoding);
  if (b && !PyBytes_Check(b.get())) {
    PyErr_SetString(PyExc_TypeError, "encode() did not return bytes");
    return Ref();
  }
  return b;
}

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

Ref password_bytes(PyObject* password, PyObject* encoding) {
  Ref b = encode_bytes(password, encoding);
  if (b && !check_no_nul(b.get())) return Ref();
  return b;
}

Ref fill_template(PyObject* templ, PyObject* ca_path, PyObject* folder) {
  const Names& names = g_state.names;
  Ref parent = g_state.py.getattr(ca_path, names.parent);
  if (!parent) return parent;
  Ref name = g_state.py.getattr(ca_path, names.name);
  if (!name) return name;
  Ref p7b = g_state.py.call_method(folder, names.joinpath, {names.p7b_folder});
  if (!p7b) return p7b;
  Ref parent_text = property_text(parent.get(), "certificate path");
  if (!parent_text) return parent_text;
  Ref name_text = property_text(name.get(), "certificate path");
  if (!name_text) return name_text;
  Ref p7b_text = property_text(p7b.get(), "folder path");
  if (!p7b_text) return p7b_text;
  return g_state.py.call_method(templ, names.format,
                                {parent_text.get(), name_text.get(), p7b_text.get()},
                                g_state.kwnames.fill_template);
}

bool create_encoded(PropertiesFile& file, PyObject* text, PyObject* encoding) {
  Ref bytes = encode_bytes(text, encoding);
  return bytes && file.create(PyBytes_AS_STRING(bytes.get()),
                              static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

const char* text_for_signer(PyObject* text, PyObject* encoding) {
  if (!check_no_nul(text)) return nullptr;
  Ref checked = encode(text, encoding);
  if (!checked) return nullptr;
  return PyUnicode_AsUTF8(text);
}

}  // namespace qelm
