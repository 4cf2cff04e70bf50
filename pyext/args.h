// Argument binding with the TypeError texts of the Python-facing modules.
//
// A signature describes one function or method: its name as shown in messages,
// its parameter names in order (the object or class first for methods, since
// counts include it), how many leading parameters are required, and whether
// further keywords are accepted and ignored or further positionals collected.
// A list written in the code is a Signature, whose number of names makes the
// size of the values it binds, so that the two cannot disagree:
//
//   static const pyext::Signature sig("gen_ca", {"user_id", "plain"}, 2);
//   auto v = sig.bind(nullptr, args, nargs, kwnames);
//   if (!v) return nullptr;
//   auto& [user_id, plain] = *v;
//
// A list made at run time is a DynamicSignature.
#pragma once

#include "ref.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyext {

enum SignatureFlags : unsigned {
  kNoFlags = 0,
  kIgnoreExtraKeywords = 1u << 0,  // unknown keywords are accepted and dropped
  kVarPositional = 1u << 1,        // positionals beyond the parameters are allowed
};

namespace detail {

// The binding itself, over a parameter list and a table for its interned names
// that the signature holds (a base constructed before this one).
class Binder {
 public:
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  const char* name() const { return name_; }
  Py_ssize_t size() const { return size_; }

 protected:
  Binder(const char* name, const char* const* params, PyObject** names, Py_ssize_t size,
         int required, unsigned flags)
      : name_(name),
        params_(params),
        names_(names),
        size_(size),
        required_(required),
        flags_(flags) {}
  ~Binder() = default;

  // Vectorcall form. `self`, when not null, is the object or class of a method
  // and binds to the first parameter. On success every slot of `out` (size())
  // holds a borrowed reference or null for an omitted optional parameter.
  bool bind_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** out) const;
  // Tuple and dict form (kwargs may be null). On 3.8 a call written `C(**d)`
  // hands over the caller's own dict, which code run later in the call may
  // empty; so every slot of `out` holds a strong reference here, or null for
  // an omitted optional parameter. `scratch` has size() slots.
  bool bind_dict(PyObject* self, PyObject* args, PyObject* kwargs, PyObject** scratch,
                 Ref* out) const;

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
  const char* const* params_;
  PyObject** names_;  // interned on first use
  Py_ssize_t size_;
  Py_ssize_t required_;
  unsigned flags_;
  mutable bool names_interned_ = false;
};

// The lists a signature holds, made before the binder that reads them.
template <size_t N>
struct FixedParams {
  std::array<const char*, N> params{};
  std::array<PyObject*, N> names{};
};

struct DynamicParams {
  explicit DynamicParams(std::vector<const char*> list)
      : params(std::move(list)), names(params.size()) {}
  std::vector<const char*> params;
  std::vector<PyObject*> names;
};

}  // namespace detail

template <size_t N>
class Signature : private detail::FixedParams<N>, public detail::Binder {
 public:
  // The values bound, in parameter order.
  using Values = std::array<PyObject*, N>;
  using Held = std::array<Ref, N>;

  template <size_t M, std::enable_if_t<M == N, int> = 0>
  Signature(const char* name, const char* const (&list)[M], int required, unsigned flags = kNoFlags)
      : Binder(name, this->params.data(), this->names.data(), static_cast<Py_ssize_t>(N), required,
               flags) {
    std::copy(list, list + M, this->params.begin());
  }
  // A function of no parameters.
  template <size_t M = N, std::enable_if_t<M == 0, int> = 0>
  explicit Signature(const char* name)
      : Binder(name, this->params.data(), this->names.data(), 0, 0, kNoFlags) {}

  // Vectorcall form (see bind_array): the values, borrowed, or nothing with an
  // exception set.
  std::optional<Values> bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) const {
    std::optional<Values> v(std::in_place);
    if (!bind_array(self, args, nargs, kwnames, v->data())) v.reset();
    return v;
  }
  // Tuple and dict form (see bind_dict): the values, held, or nothing with an
  // exception set.
  std::optional<Held> bind(PyObject* self, PyObject* args, PyObject* kwargs) const {
    Values scratch;
    std::optional<Held> v(std::in_place);
    if (!bind_dict(self, args, kwargs, scratch.data(), v->data())) v.reset();
    return v;
  }
};

template <size_t M>
Signature(const char*, const char* const (&)[M], int) -> Signature<M>;
template <size_t M>
Signature(const char*, const char* const (&)[M], int, unsigned) -> Signature<M>;
Signature(const char*)->Signature<0>;

// For parameter lists built at run time (the names must outlive the signature).
class DynamicSignature : private detail::DynamicParams, public detail::Binder {
 public:
  DynamicSignature(const char* name, std::vector<const char*> list, int required,
                   unsigned flags = kNoFlags)
      : DynamicParams(std::move(list)),
        Binder(name, params.data(), names.data(), static_cast<Py_ssize_t>(params.size()), required,
               flags) {}

  // Vectorcall form (see bind_array): `out` has size() slots.
  bool bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            PyObject** out) const {
    return bind_array(self, args, nargs, kwnames, out);
  }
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
