#include "text.h"

#include "calls.h"

#include <cstring>

namespace pyext {

PyObject* join_texts(PyObject* sep, PyObject* const* parts, size_t count) {
  Py_ssize_t len = 0;
  Py_UCS4 maxchar = 0;
  bool ascii = true;
  auto measure = [&](PyObject* p) {
    if (PyUnicode_READY(p) < 0) return false;
    len += PyUnicode_GET_LENGTH(p);
    const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(p);
    if (m > maxchar) maxchar = m;
    ascii = ascii && PyUnicode_IS_ASCII(p);
    return true;
  };
  for (size_t i = 0; i < count; ++i)
    if (!measure(parts[i]) || (sep && i > 0 && !measure(sep))) return nullptr;
  PyObject* out = PyUnicode_New(len, maxchar);
  if (!out) return nullptr;
  Py_ssize_t at = 0;
  auto copy = [&](PyObject* p) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    if (ascii)
      std::memcpy(PyUnicode_1BYTE_DATA(out) + at, PyUnicode_1BYTE_DATA(p), static_cast<size_t>(n));
    else if (PyUnicode_CopyCharacters(out, at, p, 0, n) < 0)
      return false;
    at += n;
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    if ((sep && i > 0 && !copy(sep)) || !copy(parts[i])) {
      Py_DECREF(out);
      return nullptr;
    }
  }
  return out;
}

PyObject* strip_spaces(PyObject* s) {
  if (!PyUnicode_CheckExact(s))
    return Calls::call_method(s, g_common.strip, {g_common.space}).release();
  if (PyUnicode_READY(s) < 0) return nullptr;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
  while (begin < end && PyUnicode_READ(kind, data, begin) == ' ') ++begin;
  while (end > begin && PyUnicode_READ(kind, data, end - 1) == ' ') --end;
  return PyUnicode_Substring(s, begin, end);
}

}  // namespace pyext
