// The certificate module's error table (the file "cError.h" beside the module,
// read into {code: {"error": name, "error_msg": message}}) and its exception
// CaError, raised with a text made from the table.

#include "ca_internal.h"
#include "error_lines.h"

#include <string_view>

namespace qelm {

// What this file owns for the life of the process: nothing. CaError is made at
// each load and held by the module namespace; the table is read at each use,
// never cached.

bool add_ca_error(PyObject* module_dict) {
  pyext::Ref bases = pyext::Ref::steal(PyTuple_Pack(1, PyExc_Exception));
  if (!bases) return false;
  pyext::Ref ca_error =
      pyext::Ref::steal(pyext::new_class("CaError", bases.get(), "kelvora.QELM.ca", "Ca Error"));
  return ca_error && PyDict_SetItemString(module_dict, "CaError", ca_error.get()) == 0;
}

PyObject* read_table(PyObject* folder) {
  Ref path = g_state.py.call_method(folder, g_state.names.joinpath, {g_state.names.error_file});
  if (!path) return nullptr;
  Ref data = g_state.py.call_method(path.get(), g_state.names.read_bytes, {});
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
  const bool read = qelm::for_each_error_line(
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
        return entry && PyDict_SetItem(entry.get(), g_state.names.error_msg, message.get()) == 0 &&
               PyDict_SetItem(entry.get(), g_state.names.error, name.get()) == 0 &&
               PyDict_SetItem(table.get(), code.get(), entry.get()) == 0;
      });
  if (!read) return nullptr;
  return table.release();
}

PyObject* raise_from_table(PyObject* code, PyObject* table) {
  Ref empty_entry = Ref::steal(PyDict_New());
  if (!empty_entry) return nullptr;
  const Names& names = g_state.names;
  Ref entry = g_state.py.call_method(table, names.get, {code, empty_entry.get()});
  if (!entry) return nullptr;
  Ref name = g_state.py.call_method(entry.get(), names.get, {names.error, names.empty});
  if (!name) return nullptr;
  Ref message = g_state.py.call_method(entry.get(), names.get, {names.error_msg, names.empty});
  if (!message) return nullptr;
  Ref text = join_texts(names.space, {name.get(), code, message.get()});
  if (!text) return nullptr;
  Ref exc = g_state.py.call_global(names.CaError, {text.get()});
  if (!exc) return nullptr;
  if (!PyExceptionInstance_Check(exc.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

Ref error_code_table(PyObject* folder) {
  Ref reader = g_state.py.global(g_state.names.read_error_code_dict);
  if (!reader) return reader;
  return g_state.py.call(reader.get(), {folder});
}

PyObject* raise_code(int rc, PyObject* table) {
  Ref code = Ref::steal(PyLong_FromLong(rc));
  if (!code) return nullptr;
  return g_state.py.call_global(g_state.names.raise_error, {code.get(), table}).release();
}

}  // namespace qelm
