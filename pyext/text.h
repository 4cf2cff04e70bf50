// Texts the way Python code builds them: "{}".format(v), "{}{}".format(a, b),
// sep.join(...), s.strip(" "), with exact str objects taken by the fast path.
#pragma once

#include "ref.h"

#include <cstddef>
#include <initializer_list>

namespace pyext {

// "{}".format(value): an exact str as it is, anything else through its __format__.
// A new reference, or null with an exception set.
inline PyObject* text_of(PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    Py_INCREF(value);
    return value;
  }
  return PyObject_Format(value, nullptr);
}

// The texts `parts` joined, with `sep` between them when it is not null. Runs no
// Python code. A new reference, or null with an exception set.
PyObject* join_texts(PyObject* sep, PyObject* const* parts, size_t count);

// sep.join("{}".format(v) for v in values), the values formatted in order; a null
// `sep` joins them with nothing ("{}{}".format(a, b)). At most kMaxFormatted
// values. R holds the texts while the later values' __format__ runs: Ref, or
// DaemonRef on a daemon thread.
constexpr size_t kMaxFormatted = 8;
template <class R = Ref>
R format_joined(PyObject* sep, std::initializer_list<PyObject*> values) {
  if (values.size() > kMaxFormatted) {
    PyErr_SetString(PyExc_SystemError, "format_joined: too many values");
    return R();
  }
  R texts[kMaxFormatted];
  PyObject* parts[kMaxFormatted];
  size_t n = 0;
  for (PyObject* v : values) {
    texts[n] = R::steal(text_of(v));
    if (!texts[n]) return R();
    parts[n] = texts[n].get();
    ++n;
  }
  return R::steal(join_texts(sep, parts, n));
}

// s.strip(" "): spaces only, tabs and line breaks stay. An exact str is trimmed
// here; anything else goes through its own `strip`. A new reference, or null
// with an exception set.
PyObject* strip_spaces(PyObject* s);

}  // namespace pyext
