// The parts of the record layer and what they share: the module's state
// (record_module.cpp), the per-class check cache (class_check.cpp), decimal
// construction (decimals.cpp, over the table of decimal_cache.h), the base
// class's methods (base_methods.cpp, with the raw dict form of raw_form.cpp),
// slot writes and record construction (slots.cpp), and the parsers
// (parser.cpp). records.h is the interface the modules use; this is the
// layer's own.
#pragma once

#include "calls.h"
#include "compat.h"
#include "names.h"
#include "records.h"

#include <array>
#include <memory>
#include <vector>

namespace records {
namespace parts {

constexpr Py_ssize_t kMaxSlots = 32;
constexpr Py_ssize_t kMaxParams = 40;

// Interned once when the module loads.
#define RECORD_NAMES(X)                 \
  X(slots, "__slots__")                 \
  X(keys, "keys")                       \
  X(getitem, "__getitem__")             \
  X(init, "__init__")                   \
  X(func, "__func__")                   \
  X(transform_raw, "_transform_raw")    \
  X(Decimal, "Decimal")                 \
  X(datetime_parser, "datetime_parser") \
  X(dt, "dt")                           \
  X(datetime, "datetime")               \
  X(isoformat, "isoformat")             \
  X(startswith, "startswith")           \
  X(underscore, "_")                    \
  X(comma, ", ")                        \
  X(hundredth, "0.01")                  \
  X(bid_price, "bid_price")             \
  X(ask_price, "ask_price")
PYEXT_NAME_TABLE(Names, RECORD_NAMES);

// How the two kinds of module differ, chosen once when the module loads.
struct KindInfo {
  const char* repr_name;       // the text form's name: "Tick(...)", "Depth(...)"
  PyMethodDef* transform_def;  // the base class's _transform_raw
  // _transform_raw(k, v), with the key checked, and price lists by key (depth);
  // else _transform_raw(v) (ticks).
  bool keyed;
};
// The description of `kind` (base_methods.cpp).
const KindInfo& describe(Kind kind);

struct Layout {
  PyObject* cls = nullptr;    // strong
  PyObject* slots = nullptr;  // the class's __slots__ list, strong
  std::vector<const char*> names_c;
  std::vector<PyObject*> names;  // interned for the life of the process
  // The class's own member descriptors and __init__, strong and kept for the
  // life of the process: the class is checked by finding these very objects
  // in it, which tells nothing once one of them could be freed and its memory
  // taken by another object.
  std::vector<PyObject*> members;
  std::vector<Py_ssize_t> offsets;
  PyObject* init = nullptr;
  std::unique_ptr<pyext::DynamicSignature> init_sig;
  Py_ssize_t size() const { return static_cast<Py_ssize_t>(names.size()); }
};

// --- module state (record_module.cpp) -----------------------------------------
//
// What the module owns, for the life of the process: the init makes it before
// any function can be called, and a failure there fails the import. This layer
// is compiled into each market data module, so each has its own. A load that
// succeeds happens once per process (the interpreter keeps the module and does
// not run the init again), so whatever the init finds made here comes from an
// attempt that failed: it is released and made again. The caches of class
// checks and of decimals sit beside it, in their own files.
struct State {
  Names names;      // interned: the same objects at each attempt
  pyext::Calls py;  // bound to the module namespace
  // The classes, and what is kept of them (the references strong).
  Layout layouts[2];  // the record classes, by index
  PyObject* getitem_descr = nullptr;
  PyCFunction keys_fn = nullptr;
  PyObject* keys_descr = nullptr;
  PyObject* transform_sm = nullptr;  // the staticmethod
  PyObject* transform_fn = nullptr;  // the function inside the staticmethod
  const KindInfo* kind = nullptr;    // how this module's kind of record differs
  PyObject* no_args = nullptr;       // (), kept from the first attempt on
};
extern State g_state;

// --- per-class check cache (class_check.cpp) ----------------------------------

// What a class allows, checked once per version of the class.
struct TypeInfo {
  PyTypeObject* type = nullptr;  // compared only, never followed: no reference held
  unsigned int version = 0;
  Layout* layout = nullptr;       // the record class it derives from, if any
  bool getattr_generic = false;   // attribute reads run no code of the class
  bool slots_direct = false;      // slots may be read and written at their offsets
  bool construct_direct = false;  // cls(*values) is object.__new__ plus slot writes
  bool getitem_ours = false;      // item access is this layer's __getitem__
  bool keys_plain = false;        // keys is this layer's method and reading it, or
                                  // __slots__, runs no code of the class
  bool transform_plain = false;   // _transform_raw is this layer's static method
};

extern std::array<TypeInfo, 8> g_type_cache;  // by version (see type_info)

// Checks `t` afresh and keeps the result while its version holds.
TypeInfo inspect_and_keep(PyTypeObject* t);
// Forgets every class checked.
void clear_type_cache();

inline bool version_current(const TypeInfo& e, PyTypeObject* t) {
  return e.type == t && pyext::compat::type_version_valid(t) &&
         pyext::compat::type_version(t) == e.version;
}

// What `t` allows, from the cache while its version holds.
inline TypeInfo type_info(PyTypeObject* t) {
  for (const TypeInfo& e : g_type_cache)
    if (version_current(e, t)) return e;
  return inspect_and_keep(t);
}

// --- decimals (decimals.cpp) --------------------------------------------------

// Takes the class bound as Decimal when the module loads (from `dict`), or
// none; false with an exception set when reading it fails.
bool bind_decimal(PyObject* dict);
// Releases what bind_decimal() and later calls kept.
void reset_decimals();
// The one-item tuple construct_decimal() reuses, made at the first load.
bool make_decimal_args();
// Decimal(arg), where `decimal` is what the module binds as Decimal now.
PyObject* make_decimal(PyObject* decimal, PyObject* arg);
// [Decimal(item) for item in items]
PyObject* decimal_list(PyObject* decimal, PyObject* items);

// --- base methods (base_methods.cpp, raw_form.cpp) ----------------------------

// Keys and values of a record in order, borrowed from a holder that keeps
// them alive for the whole use, whatever code runs meanwhile.
struct Items {
  PyObject* const* keys;
  PyObject* const* values;
  Py_ssize_t size;
};

// The raw form of one value (the work of the base class's _transform_raw),
// with Decimal and dt.datetime looked up on first need.
class Transform {
 public:
  PyObject* operator()(PyObject* k, PyObject* v);

 private:
  pyext::Ref decimal_;
  pyext::Ref datetime_;
};

// The raw form: _transform_raw of each item, looked up on the record.
PyObject* raw_dict(PyObject* self, const Items& items);

// The base class's methods, taken into the class by record_module.cpp.
extern PyMethodDef g_repr_def, g_keys_def, g_getitem_def, g_to_dict_def;

// --- slots (slots.cpp) --------------------------------------------------------

// The __init__ of each record class, by index.
extern PyMethodDef g_init_defs[2];
// cls(*values), taking over the references in `values`.
PyObject* build(Layout& L, PyObject* cls, pyext::Ref* values);

}  // namespace parts
}  // namespace records
