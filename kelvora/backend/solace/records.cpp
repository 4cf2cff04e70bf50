#include "records.h"

#include "calls.h"
#include "names.h"

#include <structmember.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

using pyext::Ref;

namespace records {
namespace {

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
  std::unique_ptr<pyext::Signature> init_sig;
  Py_ssize_t size() const { return static_cast<Py_ssize_t>(names.size()); }
};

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

// Decimal(arg) made afresh (defined below).
PyObject* construct_decimal(PyObject* decimal, PyObject* arg);

// Prices recur: the same few texts around the current level come in message
// after message. Decimals made by the C class from such texts are kept in a
// small table and handed out again. The table has two entries per hash: a
// text found in the second moves to the first, a new text replaces the
// second, so texts that recur are not pushed out by those seen once (running
// sums, amounts).
//
// Only texts of the plain form [+-]digits[.digits][(e|E)[+-]digits] (ASCII,
// at least one digit before the exponent, at most six exponent digits, short)
// are kept. Such a text always converts exactly to a finite decimal: the
// conversion works under the widest context whatever the caller's context
// says, so it neither rounds, nor sets a flag, nor can meet a trap; the result
// is a pure function of the text. Anything else (NaN, infinities, blanks,
// underscores, other digits, invalid text, str subclasses, other classes bound
// as Decimal) is converted afresh every time, raising or flagging as before.
// Decimals are immutable; a shared one differs from a fresh one only to `is`.
class DecimalCache {
 public:
  static constexpr Py_ssize_t kMaxText = 24;
  static constexpr size_t kSets = 256;  // a power of two

  // Decimal(text) through the table, for an exact str and the C class.
  PyObject* get(PyObject* decimal, PyObject* text) {
    Key key;
    if (!plain_number(text, &key)) return construct_decimal(decimal, text);
    Entry* set = sets_[key.hash() & (kSets - 1)].entries;
    if (set[0].holds(key)) {
      Py_INCREF(set[0].value);
      return set[0].value;
    }
    if (set[1].holds(key)) {
      std::swap(set[0], set[1]);
      Py_INCREF(set[0].value);
      return set[0].value;
    }
    PyObject* d = construct_decimal(decimal, text);
    if (!d || Py_TYPE(d) != reinterpret_cast<PyTypeObject*>(decimal)) return d;
    // Construction may have run other code that used the table: the entry's
    // old value is read now, and released only once the new one is in.
    Entry& e = set[1];
    PyObject* old = e.value;
    Py_INCREF(d);
    e.value = d;
    e.key = key;
    Py_XDECREF(old);
    return d;
  }

 private:
  // The text, zero-filled: texts hold no zero byte, so the words alone tell
  // texts of different lengths apart.
  struct Key {
    uint64_t w[3];
    uint64_t hash() const {
      const uint64_t h = (w[0] * 0x9E3779B97F4A7C15ULL) ^ (w[1] * 0xC2B2AE3D27D4EB4FULL) ^
                         (w[2] * 0x165667B19E3779F9ULL);
      return h ^ (h >> 29) ^ (h >> 47);
    }
    bool operator==(const Key& o) const {
      return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2];
    }
  };
  static_assert(sizeof(Key) == kMaxText, "a key holds the longest text");

  struct Entry {
    PyObject* value = nullptr;  // strong; an instance of the C class
    Key key{};
    bool holds(const Key& k) const { return value && key == k; }
  };

  // The two entries of one hash share a cache line.
  struct alignas(64) Set {
    Entry entries[2];
  };

  // Fills `key` with the text when it has the plain form.
  static bool plain_number(PyObject* text, Key* key) {
    if (!PyUnicode_CheckExact(text)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(text)) return false;
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0 || n > kMaxText || !PyUnicode_IS_ASCII(text)) return false;
    const unsigned char* s = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    Py_ssize_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      Py_ssize_t exp_digits = 0;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0 || exp_digits > 6) return false;
    }
    if (i != n) return false;
    *key = Key{};
    std::memcpy(key->w, s, n);
    return true;
  }

  Set sets_[kSets];

 public:
  // Empties the table.
  void clear() {
    for (Set& set : sets_)
      for (Entry& e : set.entries) {
        PyObject* old = e.value;
        e = Entry();
        Py_XDECREF(old);
      }
  }
};

// What the module owns, for the life of the process, all in this group: the
// init makes it before any function can be called, and a failure there fails
// the import. This layer is compiled into each market data module, so each has
// its own. A load that succeeds happens once per process (the interpreter keeps
// the module and does not run the init again), so whatever the init finds made
// here comes from an attempt that failed: reset_state() releases it and the
// init makes it again. (The method tables sit beside their functions below;
// the parsers keep what Parser::prepare() makes for the classes.)
Kind g_kind;
const char* g_repr_name = nullptr;
// The module's name as its definition gives it. Not read back from the module's
// __name__: code run by a collection while the classes are made can reach the
// namespace and drop or replace that text.
const char* g_module_name = nullptr;
PyObject* g_dict = nullptr;           // module namespace, held by py
pyext::Calls py;                      // bound to g_dict
PyObject* g_no_args = nullptr;        // (), kept from the first attempt on
Names g_names;                        // interned: the same objects at each attempt
Layout g_layouts[2];                  // the record classes, by index
PyObject* g_getitem_descr = nullptr;  // strong
PyCFunction g_keys_fn = nullptr;
PyObject* g_keys_descr = nullptr;    // strong
PyObject* g_transform_sm = nullptr;  // the staticmethod, strong
PyObject* g_transform_fn = nullptr;  // the function inside the staticmethod, strong

std::array<TypeInfo, 8> g_cache;  // what classes allow, by version (see type_info)
unsigned g_cache_next = 0;
PyObject* g_decimal_type = nullptr;  // the class bound as Decimal when the module loaded
bool g_decimal_c = false;            // ... and it is the decimal module's C class
// construct_decimal's one-item tuple, never seen by anyone else; kept from the
// first attempt on.
PyObject* g_decimal_args = nullptr;
DecimalCache g_decimal_cache;  // holds instances of g_decimal_type alone

void release_layout(Layout& L) {
  Py_CLEAR(L.cls);
  Py_CLEAR(L.slots);
  for (PyObject*& m : L.members) Py_CLEAR(m);
  Py_CLEAR(L.init);
  L = Layout();
}

// Releases what an attempt to load that failed left made, down to what every
// attempt makes afresh.
void reset_state() {
  for (Layout& L : g_layouts) release_layout(L);
  Py_CLEAR(g_getitem_descr);
  g_keys_fn = nullptr;
  Py_CLEAR(g_keys_descr);
  Py_CLEAR(g_transform_sm);
  Py_CLEAR(g_transform_fn);
  g_cache = {};
  g_cache_next = 0;
  Py_CLEAR(g_decimal_type);
  g_decimal_c = false;
  g_decimal_cache.clear();
}

// Whether the class carries a version tag, renewed on any change to it.
bool tag_valid(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
  return t->tp_version_tag != 0;
#else
  return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

bool version_current(const TypeInfo& e, PyTypeObject* t) {
  return e.type == t && tag_valid(t) && t->tp_version_tag == e.version;
}

TypeInfo inspect(PyTypeObject* t) {
  TypeInfo info;
  info.type = t;
  for (Layout& L : g_layouts) {
    if (L.cls && PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(L.cls))) {
      info.layout = &L;
      break;
    }
  }
  info.getattr_generic = t->tp_getattro == PyObject_GenericGetAttr;
  info.getitem_ours = _PyType_Lookup(t, g_names.getitem) == g_getitem_descr;
  PyObject* slots = _PyType_Lookup(t, g_names.slots);
  info.keys_plain =
      _PyType_Lookup(t, g_names.keys) == g_keys_descr && (!slots || !Py_TYPE(slots)->tp_descr_get);
  info.transform_plain = _PyType_Lookup(t, g_names.transform_raw) == g_transform_sm;
  if (Layout* L = info.layout) {
    bool direct = info.getattr_generic && t->tp_setattro == PyObject_GenericSetAttr;
    for (Py_ssize_t i = 0; direct && i < L->size(); ++i)
      direct = _PyType_Lookup(t, L->names[i]) == L->members[i];
    info.slots_direct = direct;
    info.construct_direct = direct && Py_TYPE(t) == &PyType_Type &&
                            t->tp_new == PyBaseObject_Type.tp_new &&
                            _PyType_Lookup(t, g_names.init) == L->init;
  }
  info.version = t->tp_version_tag;
  return info;
}

TypeInfo type_info(PyTypeObject* t) {
  for (const TypeInfo& e : g_cache)
    if (version_current(e, t)) return e;
  TypeInfo info = inspect(t);
  if (tag_valid(t) && t->tp_version_tag == info.version)
    g_cache[g_cache_next++ % g_cache.size()] = info;
  return info;
}

PyObject*& slot_at(PyObject* obj, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// isinstance(v, cls). For the builtin value types a record mostly holds, whose
// __class__ is always their type, the answer is their type's subclass test;
// the interpreter's own isinstance also looks up v.__class__ when that fails.
int is_instance(PyObject* v, PyObject* cls) {
  if (PyType_CheckExact(cls) &&
      (PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || v == Py_None || PyBool_Check(v) ||
       PyFloat_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v)))
    return PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(cls));
  return PyObject_IsInstance(v, cls);
}

// A new dict with room for `n` items.
PyObject* new_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// --- base methods -----------------------------------------------------------

PyObject* keys_of(PyObject* self) { return PyObject_GetAttr(self, g_names.slots); }

// The item `key` of a record whose item access is ours.
PyObject* item_of(PyObject* self, PyObject* key) {
  if (!pyext::check_str_or_none(key, "key")) return nullptr;
  PyObject* v = PyObject_GetAttr(self, key);
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return v;
}

// True when `keys` is the untouched __slots__ list of `L`.
bool is_layout_keys(PyObject* keys, const Layout& L) {
  if (keys != L.slots || PyList_GET_SIZE(keys) != L.size()) return false;
  for (Py_ssize_t i = 0; i < L.size(); ++i)
    if (PyList_GET_ITEM(keys, i) != L.names[i]) return false;
  return true;
}

bool is_own_keys_method(PyObject* method, PyObject* self) {
  return PyCFunction_Check(method) && PyCFunction_GET_FUNCTION(method) == g_keys_fn &&
         PyCFunction_GET_SELF(method) == self;
}

// The layout whose slots are the record's keys and items, when reading them
// at their offsets is all that keys() and item access would do; else null,
// with no error set. The lookups made here run no code of the class, so
// making them again on the normal path is not seen.
const Layout* direct_items(PyObject* self) {
  const TypeInfo info = type_info(Py_TYPE(self));
  if (!(info.getattr_generic && info.getitem_ours && info.slots_direct && info.keys_plain))
    return nullptr;
  Ref method = Ref::steal(PyObject_GetAttr(self, g_names.keys));
  Ref keys = Ref::steal(method && is_own_keys_method(method.get(), self) ? keys_of(self) : nullptr);
  if (!keys || !is_layout_keys(keys.get(), *info.layout)) {
    PyErr_Clear();
    return nullptr;
  }
  return info.layout;
}

// dict(self), made by the interpreter's dict exactly as for any mapping.
PyObject* plain_dict(PyObject* self) {
  return py.call(reinterpret_cast<PyObject*>(&PyDict_Type), {self}).release();
}

// Keys and values of a record in order, borrowed from a holder that keeps
// them alive for the whole use, whatever code runs meanwhile.
struct Items {
  PyObject* const* keys;
  PyObject* const* values;
  Py_ssize_t size;
};

PyObject* dict_of(const Items& items) {
  Ref d = Ref::steal(new_dict(items.size));
  if (!d) return nullptr;
  for (Py_ssize_t i = 0; i < items.size; ++i)
    if (PyDict_SetItem(d.get(), items.keys[i], items.values[i]) < 0) return nullptr;
  return d.release();
}

// The raw form of values, with Decimal and dt.datetime looked up on first need.
class Transform {
 public:
  PyObject* operator()(PyObject* k, PyObject* v) {
    if (g_kind == Kind::kDepth && PyUnicode_Check(k) &&
        (is_name(k, g_names.bid_price) || is_name(k, g_names.ask_price)))
      return texts_of(v);
    if (!decimal_) {
      decimal_ = py.global(g_names.Decimal);
      if (!decimal_) return nullptr;
    }
    int r = is_instance(v, decimal_.get());
    if (r < 0) return nullptr;
    if (r) return PyObject_Str(v);
    if (!datetime_) {
      Ref dt = py.global(g_names.dt);
      if (!dt) return nullptr;
      datetime_ = py.getattr(dt.get(), g_names.datetime);
      if (!datetime_) return nullptr;
    }
    r = is_instance(v, datetime_.get());
    if (r < 0) return nullptr;
    if (r) return py.call_method(v, g_names.isoformat, {}).release();
    Py_INCREF(v);
    return v;
  }

 private:
  static bool is_name(PyObject* k, PyObject* name) {
    return k == name || (PyUnicode_GET_LENGTH(k) == PyUnicode_GET_LENGTH(name) &&
                         PyUnicode_Compare(k, name) == 0);
  }
  // [str(p) for p in v]
  static PyObject* texts_of(PyObject* v) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(v));
    if (!it) return nullptr;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      Ref s = Ref::steal(PyObject_Str(item.get()));
      if (!s || PyList_Append(out.get(), s.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
  }
  Ref decimal_;
  Ref datetime_;
};

// The raw form: _transform_raw of each item, looked up on the record.
PyObject* raw_dict(PyObject* self, const Items& items) {
  Ref out = Ref::steal(new_dict(items.size));
  if (!out) return nullptr;
  Ref method;
  for (Py_ssize_t i = 0; i < items.size; ++i) {
    PyObject* k = items.keys[i];
    PyObject* v = items.values[i];
    method = Ref::steal(PyObject_GetAttr(self, g_names.transform_raw));
    if (!method) return nullptr;
    const TypeInfo info = type_info(Py_TYPE(self));
    if (method.get() == g_transform_fn && info.getattr_generic && info.transform_plain) {
      // Looking it up again for the other items would find the same function
      // without running any code.
      Transform transform;
      for (; i < items.size; ++i) {
        k = items.keys[i];
        if (g_kind == Kind::kDepth && !pyext::check_str_or_none(k, "k")) return nullptr;
        Ref r = Ref::steal(transform(k, items.values[i]));
        if (!r || PyDict_SetItem(out.get(), k, r.get()) < 0) return nullptr;
      }
      break;
    }
    Ref r = g_kind == Kind::kDepth ? py.call(method.get(), {k, v}) : py.call(method.get(), {v});
    if (!r || PyDict_SetItem(out.get(), k, r.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* base_repr(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("__repr__", nargs + 1, kwnames)) return nullptr;
  Ref slots = Ref::steal(PyObject_GetAttr(self, g_names.slots));
  if (!slots) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(slots.get()));
  if (!it) return nullptr;
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    int hidden;
    if (PyUnicode_CheckExact(name.get())) {
      hidden = static_cast<int>(
          PyUnicode_Tailmatch(name.get(), g_names.underscore, 0, PY_SSIZE_T_MAX, -1));
    } else {
      Ref r = py.call_method(name.get(), g_names.startswith, {g_names.underscore});
      hidden = r ? PyObject_IsTrue(r.get()) : -1;
    }
    if (hidden < 0) return nullptr;
    if (hidden) continue;
    Ref value = Ref::steal(PyObject_GetAttr(self, name.get()));
    if (!value) return nullptr;
    Ref key = Ref::steal(PyObject_Format(name.get(), nullptr));
    if (!key) return nullptr;
    Ref text = Ref::steal(PyObject_Repr(value.get()));
    if (!text) return nullptr;
    Ref piece = Ref::steal(PyUnicode_FromFormat("%U=%U", key.get(), text.get()));
    if (!piece || PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Ref joined = Ref::steal(PyUnicode_Join(g_names.comma, pieces.get()));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("%s(%U)", g_repr_name, joined.get());
}

PyObject* base_keys(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("keys", nargs + 1, kwnames)) return nullptr;
  return keys_of(self);
}

PyObject* base_getitem(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("__getitem__", {"self", "key"}, 2);
  PyObject* v[2];
  if (!sig.bind(self, args, nargs, kwnames, v)) return nullptr;
  return item_of(self, v[1]);
}

PyObject* tick_transform_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (!pyext::check_one_argument("_transform_raw", nargs, kwnames)) return nullptr;
  return Transform()(nullptr, args[0]);
}

PyObject* depth_transform_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const pyext::Signature sig("_transform_raw", {"k", "v"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  if (!pyext::check_str_or_none(v[0], "k")) return nullptr;
  return Transform()(v[0], v[1]);
}

PyObject* base_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("to_dict", {"self", "raw"}, 1);
  PyObject* v[2];
  if (!sig.bind(self, args, nargs, kwnames, v)) return nullptr;
  if (const Layout* L = direct_items(self)) {
    // The items are read once, before the truth test of `raw` (which may run
    // code), exactly as the plain dict would hold them. The lookups above may
    // have run code that changed the class; the offsets still hold, since a
    // record's class can only be swapped for one with the same slots.
    Ref held[kMaxSlots];
    PyObject* values[kMaxSlots];
    for (Py_ssize_t i = 0; i < L->size(); ++i) {
      PyObject* x = slot_at(self, L->offsets[i]);
      held[i] = Ref::borrow(x ? x : Py_None);
      values[i] = held[i].get();
    }
    const Items items{L->names.data(), values, L->size()};
    const int raw = v[1] ? PyObject_IsTrue(v[1]) : 0;
    if (raw < 0) return nullptr;
    return raw ? raw_dict(self, items) : dict_of(items);
  }
  Ref plain = Ref::steal(plain_dict(self));
  if (!plain) return nullptr;
  const int raw = v[1] ? PyObject_IsTrue(v[1]) : 0;
  if (raw < 0) return nullptr;
  if (!raw) return plain.release();
  // The dict is ours, but code run by _transform_raw can still reach it (through
  // the garbage collector's lists) and empty it: each item is held for the walk.
  const Py_ssize_t n = PyDict_GET_SIZE(plain.get());
  std::vector<Ref> held;
  std::vector<PyObject*> keys, values;
  held.reserve(static_cast<size_t>(2 * n));
  keys.reserve(static_cast<size_t>(n));
  values.reserve(static_cast<size_t>(n));
  Py_ssize_t pos = 0;
  PyObject *k, *x;
  while (PyDict_Next(plain.get(), &pos, &k, &x)) {
    held.push_back(Ref::borrow(k));
    held.push_back(Ref::borrow(x));
    keys.push_back(k);
    values.push_back(x);
  }
  return raw_dict(self, Items{keys.data(), values.data(), static_cast<Py_ssize_t>(keys.size())});
}

PyMethodDef g_repr_def = PYEXT_METHOD("__repr__", base_repr, nullptr);
PyMethodDef g_keys_def = PYEXT_METHOD("keys", base_keys, nullptr);
PyMethodDef g_getitem_def = PYEXT_METHOD("__getitem__", base_getitem, nullptr);
PyMethodDef g_tick_transform_def = {"_transform_raw", PYEXT_FASTCALL(tick_transform_raw),
                                    METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr};
PyMethodDef g_depth_transform_def = {"_transform_raw", PYEXT_FASTCALL(depth_transform_raw),
                                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr};
PyMethodDef g_to_dict_def = PYEXT_METHOD("to_dict", base_to_dict, nullptr);

// --- records ----------------------------------------------------------------

// Stores values[i] (borrowed) into slot i of `self`, in slot order.
bool store_slots(Layout& L, PyObject* self, PyObject* const* values) {
  const TypeInfo info = type_info(Py_TYPE(self));
  if (info.slots_direct && info.layout == &L) {
    // Releasing an old value may run a finaliser; the values are the caller's,
    // and the offsets hold whatever it does (see base_to_dict).
    for (Py_ssize_t i = 0; i < L.size(); ++i) {
      PyObject* old = slot_at(self, L.offsets[i]);
      Py_INCREF(values[i]);
      slot_at(self, L.offsets[i]) = values[i];
      Py_XDECREF(old);
    }
    return true;
  }
  for (Py_ssize_t i = 0; i < L.size(); ++i)
    if (PyObject_SetAttr(self, L.names[i], values[i]) < 0) return false;
  return true;
}

template <int I>
PyObject* record_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Layout& L = g_layouts[I];
  PyObject* v[kMaxSlots + 1];
  if (!L.init_sig->bind(self, args, nargs, kwnames, v)) return nullptr;
  if (!pyext::check_str_or_none(v[1], L.names_c[0])) return nullptr;
  if (!store_slots(L, self, v + 1)) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_init_defs[2] = {
    PYEXT_METHOD("__init__", record_init<0>, nullptr),
    PYEXT_METHOD("__init__", record_init<1>, nullptr),
};

// cls(*values), taking over the references in `values`.
PyObject* build(Layout& L, PyObject* cls, Ref* values) {
  const Py_ssize_t n = L.size();
  if (Py_TYPE(cls) == &PyType_Type) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    const TypeInfo info = type_info(t);
    if (info.construct_direct && info.layout == &L) {
      // object.__new__ ignores the arguments when __init__ is overridden.
      PyObject* obj = t->tp_new(t, g_no_args, nullptr);
      if (!obj) return nullptr;
      for (Py_ssize_t i = 0; i < n; ++i) slot_at(obj, L.offsets[i]) = values[i].release();
      return obj;
    }
  }
  PyObject* stack[kMaxSlots + 1];
  for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = values[i].get();
  return py.call_array(cls, stack + 1, static_cast<size_t>(n)).release();
}

// Decimal(arg), made afresh. For the class bound when the module loaded, whose
// instances need no __init__, this is its constructor called directly with a
// one-item tuple kept for reuse, which skips building an argument tuple for
// every value.
PyObject* construct_decimal(PyObject* decimal, PyObject* arg) {
  if (decimal != g_decimal_type) return py.call(decimal, {arg}).release();
  if (Py_REFCNT(g_decimal_args) != 1)
    return py.call(decimal, {arg}).release();  // in use further up
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(decimal);
  Py_INCREF(g_decimal_args);
  Py_INCREF(arg);
  PyTuple_SET_ITEM(g_decimal_args, 0, arg);
  PyObject* r = t->tp_new(t, g_decimal_args, nullptr);
  PyTuple_SET_ITEM(g_decimal_args, 0, nullptr);
  Py_DECREF(arg);
  Py_DECREF(g_decimal_args);
  return r;
}

// Whether `d` is the decimal module's C class itself: defined in C (a static
// type, or an immutable one where the interpreter makes it on the heap),
// deriving from object, named decimal.Decimal. Classes written in Python
// (subclasses, the pure-Python decimal module) are heap types open to change.
bool is_c_decimal(PyObject* d) {
  if (!PyType_Check(d)) return false;
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(d);
  bool builtin = !(t->tp_flags & Py_TPFLAGS_HEAPTYPE);
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  builtin = builtin || (t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE);
#endif
  return builtin && t->tp_base == &PyBaseObject_Type &&
         std::strcmp(t->tp_name, "decimal.Decimal") == 0;
}

// Decimal(arg), where `decimal` is what the module binds as Decimal now.
PyObject* make_decimal(PyObject* decimal, PyObject* arg) {
  if (decimal == g_decimal_type && g_decimal_c) return g_decimal_cache.get(decimal, arg);
  return construct_decimal(decimal, arg);
}

PyObject* decimal_list(PyObject* decimal, PyObject* items) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  if (PyList_CheckExact(items)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(items, i));
      Ref d = Ref::steal(make_decimal(decimal, item.get()));
      if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
    }
    return out.release();
  }
  Ref it = Ref::steal(PyObject_GetIter(items));
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    Ref d = Ref::steal(make_decimal(decimal, item.get()));
    if (!d || PyList_Append(out.get(), d.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// --- module setup -----------------------------------------------------------

bool setup(PyObject* module, Kind kind) {
  reset_state();
  g_kind = kind;
  g_module_name = PyModule_GetDef(module)->m_name;
  g_repr_name = kind == Kind::kTick ? "Tick" : "Depth";
  g_dict = PyModule_GetDict(module);
  py.bind(g_dict);
  if (!g_names.intern()) return false;
  if (!g_no_args && !(g_no_args = PyTuple_New(0))) return false;
  if (!g_decimal_args) {
    if (!(g_decimal_args = PyTuple_New(1))) return false;
    PyObject_GC_UnTrack(g_decimal_args);
  }
  return true;
}

PyObject* make_base(const char* name) {
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(pyext::new_class(name, bases.get(), g_module_name, nullptr));
  if (!cls) return nullptr;
  PyMethodDef* transform = g_kind == Kind::kTick ? &g_tick_transform_def : &g_depth_transform_def;
  for (PyMethodDef* def : {&g_repr_def, &g_keys_def, &g_getitem_def, transform, &g_to_dict_def})
    if (!pyext::add_method(cls.get(), def)) return nullptr;
  g_getitem_descr =
      PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict, g_names.getitem);
  Py_XINCREF(g_getitem_descr);
  g_keys_fn = g_keys_def.ml_meth;
  g_keys_descr = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict, g_names.keys);
  Py_XINCREF(g_keys_descr);
  PyObject* sm =
      PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict, g_names.transform_raw);
  g_transform_sm = sm;
  Py_XINCREF(g_transform_sm);
  if (!g_getitem_descr || !g_keys_descr || !sm) {
    PyErr_SetString(PyExc_SystemError, "record base methods missing");
    return nullptr;
  }
  g_transform_fn = PyObject_GetAttr(sm, g_names.func);
  if (!g_transform_fn) return nullptr;
  return cls.release();
}

PyObject* make_record(int index, const RecordClass& record, PyObject* base) {
  const char* name = record.name;
  const std::vector<const char*>& slots = record.slots;
  assert(index == 0 || index == 1);
  assert(static_cast<Py_ssize_t>(slots.size()) <= kMaxSlots);
  Layout& L = g_layouts[index];
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const char* s : slots) {
    PyObject* n = pyext::intern(s);
    if (!n || PyList_Append(list.get(), n) < 0) return nullptr;
    L.names.push_back(n);
  }
  L.names_c = slots;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItem(ns.get(), g_names.slots, list.get()) < 0) return nullptr;
  Ref bases = Ref::steal(PyTuple_Pack(1, base));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(pyext::new_class(name, bases.get(), g_module_name, nullptr, ns.get()));
  if (!cls) return nullptr;

  std::vector<const char*> params{"self"};
  params.insert(params.end(), slots.begin(), slots.end());
  const int count = static_cast<int>(params.size());
  L.init_sig = std::make_unique<pyext::Signature>("__init__", std::move(params), count);
  g_init_defs[index].ml_doc = record.init_doc;
  if (!pyext::add_method(cls.get(), &g_init_defs[index])) return nullptr;

  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.get())->tp_dict;
  for (PyObject* n : L.names) {
    PyObject* d = PyDict_GetItem(dict, n);
    if (!d || Py_TYPE(d) != &PyMemberDescr_Type) {
      PyErr_Format(PyExc_SystemError, "slot %U of %s has no member descriptor", n, name);
      return nullptr;
    }
    Py_INCREF(d);
    L.members.push_back(d);
    L.offsets.push_back(reinterpret_cast<PyMemberDescrObject*>(d)->d_member->offset);
  }
  L.init = PyDict_GetItem(dict, g_names.init);
  Py_XINCREF(L.init);
  L.slots = list.release();
  L.cls = cls.get();
  Py_INCREF(L.cls);
  for (const ParserEntry& p : record.parsers) {
    assert(p.parser->index() == index);
    if (!p.parser->prepare() || !pyext::add_classmethod(cls.get(), p.parser->method_def(p.entry)))
      return nullptr;
  }
  return cls.release();
}

}  // namespace

// --- parsers ----------------------------------------------------------------

Parser::Parser(const char* method, int index, std::vector<Field> fields,
               std::vector<Constant> constants)
    : method_(method),
      index_(index),
      fields_(std::move(fields)),
      constants_(std::move(constants)) {}

PyMethodDef* Parser::method_def(PyCFunction entry) {
  def_ = {method_, entry, METH_FASTCALL | METH_KEYWORDS | METH_CLASS, nullptr};
  return &def_;
}

bool Parser::prepare() {
  const Layout& L = g_layouts[index_];
  // What an earlier attempt to load made is made again.
  date_ = time_ = -1;
  std::vector<const char*> params{"cls"};
  for (const Field& f : fields_) params.push_back(f.name);
  assert(static_cast<Py_ssize_t>(params.size()) <= kMaxParams);
  const int count = static_cast<int>(params.size());
  sig_ = std::make_unique<pyext::Signature>(method_, std::move(params), count);
  by_slot_.assign(L.names_c.size(), Source{-1, 0});
  std::vector<bool> filled(L.names_c.size(), false);
  auto slot_index = [&](const char* slot) -> int {
    for (size_t i = 0; i < L.names_c.size(); ++i)
      if (std::strcmp(L.names_c[i], slot) == 0) return static_cast<int>(i);
    return -1;
  };
  // Gives the slot named `slot` its source; false when there is no such slot
  // or another source has it already.
  auto claim = [&](const char* slot, Source src) {
    const int s = slot_index(slot);
    if (s < 0 || filled[s]) return false;
    by_slot_[s] = src;
    filled[s] = true;
    return true;
  };
  auto refuse = [&](const char* why) {
    PyErr_Format(PyExc_SystemError, "%s: %s", method_, why);
    return false;
  };
  static const char kUncovered[] = "fields do not cover the slots";
  // A call makes one timestamp, from the one date and the one time field, and
  // hands it to the date field's slot; every other field that makes a value
  // fills a slot of its own.
  for (size_t f = 0; f < fields_.size(); ++f) {
    const Conv conv = fields_[f].conv;
    if (conv == Conv::kDate || conv == Conv::kTime) {
      int& at = conv == Conv::kDate ? date_ : time_;
      // Parser calls move the one stamp into the date field's slot.
      if (at >= 0) return refuse("more than one date or time field");
      at = static_cast<int>(f);
    }
    const bool makes_value = conv != Conv::kTime && conv != Conv::kDrop;
    if (makes_value != (fields_[f].slot != nullptr))
      return refuse("a time or dropped field fills no slot, any other field one");
    if (makes_value && !claim(fields_[f].slot, Source{static_cast<int>(f), 0}))
      return refuse(kUncovered);
  }
  for (const Constant& c : constants_)
    if (!claim(c.slot, Source{-1, c.value})) return refuse(kUncovered);
  for (bool b : filled)
    if (!b) return refuse(kUncovered);
  if (date_ < 0 || time_ < 0) return refuse("no date or no time field");
  return true;
}

PyObject* Parser::operator()(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) const {
  PyObject* a[kMaxParams];
  if (!sig_->bind(cls, args, nargs, kwnames, a)) return nullptr;
  PyObject* const* field = a + 1;
  const size_t nfields = fields_.size();
  for (size_t f = 0; f < nfields; ++f)
    if (fields_[f].text && !pyext::check_str_or_none(field[f], fields_[f].name)) return nullptr;

  Ref parser = py.global(g_names.datetime_parser);
  if (!parser) return nullptr;
  Ref stamp = py.call(parser.get(), {field[date_], field[time_]});
  if (!stamp) return nullptr;
  Ref decimal = py.global(g_names.Decimal);
  if (!decimal) return nullptr;

  Layout& L = g_layouts[index_];
  Ref values[kMaxSlots];
  for (size_t s = 0; s < by_slot_.size(); ++s) {
    const Source src = by_slot_[s];
    if (src.field < 0) {
      values[s] = Ref::steal(PyLong_FromLong(src.constant));
      if (!values[s]) return nullptr;
      continue;
    }
    PyObject* arg = field[src.field];
    switch (fields_[src.field].conv) {
      case Conv::kKeep:
        values[s] = Ref::borrow(arg);
        break;
      case Conv::kDate:
        // Moved, not shared: a parser has exactly one date field, which
        // prepare() checks when the module loads, so no other slot asks for
        // the stamp after it.
        assert(stamp);
        values[s] = std::move(stamp);
        break;
      case Conv::kDecimal:
        values[s] = Ref::steal(make_decimal(decimal.get(), arg));
        break;
      case Conv::kHundredths: {
        Ref d = Ref::steal(make_decimal(decimal.get(), arg));
        if (!d) return nullptr;
        Ref scale = Ref::steal(make_decimal(decimal.get(), g_names.hundredth));
        if (!scale) return nullptr;
        values[s] = Ref::steal(PyNumber_Multiply(d.get(), scale.get()));
        break;
      }
      case Conv::kDecimalList:
        values[s] = Ref::steal(decimal_list(decimal.get(), arg));
        break;
      case Conv::kTime:
      case Conv::kDrop:
        break;
    }
    if (!values[s]) return nullptr;
  }
  return build(L, cls, values);
}

// --- module -----------------------------------------------------------------

namespace {

PyObject* make_module(PyModuleDef* def, Kind kind, bool (*imports)(PyObject* dict),
                      const char* base_name, const RecordClass& first, const RecordClass& second) {
  if (!pyext::prepare()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(def));
  if (!m || !setup(m.get(), kind) || !imports(PyModule_GetDict(m.get()))) return nullptr;
  PyObject* decimal = PyDict_GetItemWithError(g_dict, g_names.Decimal);
  if (!decimal && PyErr_Occurred()) return nullptr;
  if (decimal && PyType_Check(decimal) && Py_TYPE(decimal) == &PyType_Type &&
      reinterpret_cast<PyTypeObject*>(decimal)->tp_new &&
      reinterpret_cast<PyTypeObject*>(decimal)->tp_init == PyBaseObject_Type.tp_init) {
    Py_INCREF(decimal);
    g_decimal_type = decimal;
    g_decimal_c = is_c_decimal(decimal);
  }
  Ref base = Ref::steal(make_base(base_name));
  if (!base) return nullptr;
  Py_INCREF(base.get());
  if (PyModule_AddObject(m.get(), base_name, base.get()) < 0) {
    Py_DECREF(base.get());
    return nullptr;
  }
  int index = 0;
  for (const RecordClass* record : {&first, &second}) {
    Ref cls = Ref::steal(make_record(index++, *record, base.get()));
    if (!cls || PyModule_AddObject(m.get(), record->name, cls.get()) < 0) return nullptr;
    cls.release();
  }
  return m.release();
}

}  // namespace

PyObject* create_module(PyModuleDef* def, Kind kind, bool (*imports)(PyObject* dict),
                        const char* base_name, const RecordClass& first,
                        const RecordClass& second) {
  PyObject* m = nullptr;
  // Memory running out in the tables of the classes becomes MemoryError.
  if (!pyext::without_exceptions(
          [&] { m = make_module(def, kind, imports, base_name, first, second); }))
    return nullptr;
  return m;
}

}  // namespace records
