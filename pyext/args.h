// Argument binding with the TypeError texts of the Python-facing modules.
//
// A Signature describes one function or method: its name as shown in messages,
// its parameter names in order (the object or class first for methods, since
// counts include it), how many leading parameters are required, and whether
// further keywords are accepted and ignored or further positionals collected.
#pragma once

#include "ref.h"

#include <initializer_list>
#include <vector>

namespace pyext {

class Signature {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kIgnoreExtraKeywords = 1u << 0,  // unknown keywords are accepted and dropped
    kVarPositional = 1u << 1,        // positionals beyond the parameters are allowed
  };

  Signature(const char* name, std::initializer_list<const char*> params, int required,
            unsigned flags = kNone);
  // For parameter lists built at run time (the names must outlive the signature).
  Signature(const char* name, std::vector<const char*> params, int required,
            unsigned flags = kNone);

  const char* name() const { return name_; }
  Py_ssize_t size() const { return static_cast<Py_ssize_t>(params_.size()); }

  // Vectorcall form. `self`, when not null, is the object or class of a method
  // and binds to the first parameter. On success every slot of `out` (size())
  // holds a borrowed reference or null for an omitted optional parameter.
  bool bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out) const;
  // Tuple and dict form (kwargs may be null). On 3.8 a call written `C(**d)`
  // hands over the caller's own dict, which code run later in the call may
  // empty; so every slot of `out` holds a strong reference here, or null for
  // an omitted optional parameter.
  bool bind(PyObject* self, PyObject* args, PyObject* kwargs, Ref* out) const;

 private:
  struct Keyword {
    PyObject* key;
    PyObject* value;
  };
  bool names_ready() const;
  bool bind_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, const Keyword* kws,
                 Py_ssize_t nkws, PyObject** out) const;
  // The `npos` positionals (counting `self`) into their parameters, the others
  // unset; returns how many parameters they fill.
  Py_ssize_t bind_positionals(PyObject* self, PyObject* const* args, Py_ssize_t npos,
                              PyObject** out) const;
  // The parameters after the `bound` first that keywords name: each found by
  // identity, a required one also by value; a required one that no keyword
  // names is reported with the count of the parameters before it. `used`
  // counts the keywords bound.
  bool bind_named(Py_ssize_t bound, const Keyword* kws, Py_ssize_t nkws, PyObject** out,
                  Py_ssize_t* used) const;
  // One keyword, for what bind_named leaves: a name equal to a parameter's but
  // not the same string, a key that is no string, a parameter given twice, a
  // name of no parameter.
  bool bind_keyword(Py_ssize_t bound, const Keyword& kw, PyObject** out) const;
  // The first text keyword whose name equals `name` (*at), or the first
  // parameter in [from, to) whose name equals `key`: 1 found, 0 none, -1 error.
  static int equal_keyword(PyObject* name, const Keyword* kws, Py_ssize_t nkws, Py_ssize_t* at);
  int equal_parameter(PyObject* key, Py_ssize_t from, Py_ssize_t to, Py_ssize_t* at) const;
  bool count_error(Py_ssize_t given) const;

  const char* name_;
  std::vector<const char*> params_;
  mutable std::vector<PyObject*> names_;  // interned on first use
  Py_ssize_t required_;
  unsigned flags_;
};

// The checks of the two short forms, each passed the `nargs` and `kwnames` that
// the function received (METH_FASTCALL | METH_KEYWORDS), by position only:
// - a function, or a method besides its object, that takes exactly one argument;
bool check_one_argument(const char* name, Py_ssize_t nargs, PyObject* kwnames);
// - a method that takes its object alone, counted in the message as the one
//   argument: "takes exactly one argument (2 given)" for obj.m(x).
bool check_object_only(const char* name, Py_ssize_t nargs, PyObject* kwnames);

// A parameter declared as text: exactly `str` or None.
inline bool check_str_or_none(PyObject* value, const char* param) {
  if (value == Py_None || PyUnicode_CheckExact(value)) return true;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, "str",
               Py_TYPE(value)->tp_name);
  return false;
}

}  // namespace pyext
