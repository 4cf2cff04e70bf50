#include "args.h"

#include <cstring>
#include <utility>

namespace pyext {

namespace detail {

bool Binder::names_ready() const {
  if (names_interned_) return true;
  for (Py_ssize_t i = 0; i < size_; ++i) {
    if (!(names_[i] = intern(params_[i]))) return false;
  }
  names_interned_ = true;
  return true;
}

bool Binder::count_error(Py_ssize_t given) const {
  const Py_ssize_t max = size();
  const bool exact = required_ == max && !(flags_ & kVarPositional);
  const char* how;
  Py_ssize_t expected;
  if (given < required_) {
    how = "at least";
    expected = required_;
  } else {
    how = "at most";
    expected = max;
  }
  if (exact) how = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               name_, how, expected, expected == 1 ? "" : "s", given);
  return false;
}

namespace {

// -1 on error, 0 if different, 1 if equal.
int same_name(PyObject* interned, PyObject* key) {
  if (interned == key) return 1;
  if (PyUnicode_GET_LENGTH(interned) != PyUnicode_GET_LENGTH(key)) return 0;
  return PyUnicode_Compare(interned, key) == 0 ? 1 : (PyErr_Occurred() ? -1 : 0);
}

}  // namespace

Py_ssize_t Binder::bind_positionals(PyObject* self, PyObject* const* args, Py_ssize_t npos,
                                    PyObject** out) const {
  const Py_ssize_t n = size();
  const Py_ssize_t lead = self ? 1 : 0;
  const Py_ssize_t bound = npos < n ? npos : n;
  if (self) out[0] = self;
  for (Py_ssize_t i = lead; i < bound; ++i) out[i] = args[i - lead];
  for (Py_ssize_t i = bound; i < n; ++i) out[i] = nullptr;
  return bound;
}

int Binder::equal_keyword(PyObject* name, const Keyword* kws, Py_ssize_t nkws, Py_ssize_t* at) {
  for (Py_ssize_t k = 0; k < nkws; ++k) {
    if (!PyUnicode_Check(kws[k].key)) continue;
    const int eq = same_name(name, kws[k].key);
    if (eq) {
      *at = k;
      return eq;
    }
  }
  return 0;
}

int Binder::equal_parameter(PyObject* key, Py_ssize_t from, Py_ssize_t to, Py_ssize_t* at) const {
  for (Py_ssize_t i = from; i < to; ++i) {
    const int eq = same_name(names_[i], key);
    if (eq) {
      *at = i;
      return eq;
    }
  }
  return 0;
}

bool Binder::bind_named(Py_ssize_t bound, const Keyword* kws, Py_ssize_t nkws, PyObject** out,
                        Py_ssize_t* used) const {
  for (Py_ssize_t i = bound; i < size(); ++i) {
    for (Py_ssize_t k = 0; k < nkws; ++k) {
      if (kws[k].key == names_[i]) {
        out[i] = kws[k].value;
        ++*used;
        break;
      }
    }
    if (out[i] || i >= required_) continue;
    // Not found by identity: compare by value before giving up.
    Py_ssize_t k;
    const int eq = equal_keyword(names_[i], kws, nkws, &k);
    if (eq < 0) return false;
    if (!eq) return count_error(i);
    out[i] = kws[k].value;
    ++*used;
  }
  return true;
}

bool Binder::bind_keyword(Py_ssize_t bound, const Keyword& kw, PyObject** out) const {
  const Py_ssize_t n = size();
  for (Py_ssize_t i = bound; i < n; ++i) {
    if (names_[i] == kw.key) {
      out[i] = kw.value;
      return true;
    }
  }
  if (!PyUnicode_Check(kw.key)) {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name_);
    return false;
  }
  Py_ssize_t i;
  int eq = equal_parameter(kw.key, bound, n, &i);
  if (eq < 0) return false;
  if (eq) {
    out[i] = kw.value;
    return true;
  }
  eq = equal_parameter(kw.key, 0, bound, &i);
  if (eq < 0) return false;
  if (eq) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_,
                 kw.key);
    return false;
  }
  if (flags_ & kIgnoreExtraKeywords) return true;
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_, kw.key);
  return false;
}

bool Binder::bind_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, const Keyword* kws,
                       Py_ssize_t nkws, PyObject** out) const {
  if (!names_ready()) return false;
  const Py_ssize_t npos = nargs + (self ? 1 : 0);
  if (npos > size() && !(flags_ & kVarPositional)) return count_error(npos);
  const Py_ssize_t bound = bind_positionals(self, args, npos, out);

  if (nkws == 0) {
    if (npos < required_) return count_error(npos);
    return true;
  }
  Py_ssize_t used = 0;
  if (!bind_named(bound, kws, nkws, out, &used)) return false;
  if (used == nkws) return true;

  // Every keyword once more, in call order, for the slow cases.
  for (Py_ssize_t k = 0; k < nkws; ++k)
    if (!bind_keyword(bound, kws[k], out)) return false;
  return true;
}

bool Binder::bind_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** out) const {
  const Py_ssize_t nkws = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkws == 0) return bind_impl(self, args, nargs, nullptr, 0, out);
  Keyword small[16];
  std::vector<Keyword> large;
  Keyword* kws = small;
  if (nkws > 16) {
    if (!without_exceptions([&] { large.resize(static_cast<size_t>(nkws)); })) return false;
    kws = large.data();
  }
  for (Py_ssize_t k = 0; k < nkws; ++k) kws[k] = {PyTuple_GET_ITEM(kwnames, k), args[nargs + k]};
  return bind_impl(self, args, nargs, kws, nkws, out);
}

bool Binder::bind_dict(PyObject* self, PyObject* args, PyObject* kwargs, PyObject** scratch,
                       Ref* out) const {
  // The parameter names are made first (that may collect garbage, and so run
  // finalisers); after that, binding compares strings by their characters and
  // formats its messages in C: no Python code runs until the values are held.
  if (!names_ready()) return false;
  std::vector<Keyword> kws;
  if (!without_exceptions(
          [&] { kws.reserve(kwargs ? static_cast<size_t>(PyDict_GET_SIZE(kwargs)) : 0); }))
    return false;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) kws.push_back({key, value});
  }
  if (!bind_impl(self, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kws.data(),
                 static_cast<Py_ssize_t>(kws.size()), scratch))
    return false;
  for (Py_ssize_t i = 0; i < size_; ++i) out[i] = Ref::borrow(scratch[i]);
  return true;
}

}  // namespace detail

namespace {

bool one_argument(const char* name, Py_ssize_t given, bool keywords) {
  if (keywords) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
    return false;
  }
  if (given != 1) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name, given);
    return false;
  }
  return true;
}

}  // namespace

bool check_one_argument(const char* name, Py_ssize_t nargs, PyObject* kwnames) {
  return one_argument(name, nargs, kwnames && PyTuple_GET_SIZE(kwnames) > 0);
}

bool check_object_only(const char* name, Py_ssize_t nargs, PyObject* kwnames) {
  return one_argument(name, nargs + 1, kwnames && PyTuple_GET_SIZE(kwnames) > 0);
}

}  // namespace pyext
