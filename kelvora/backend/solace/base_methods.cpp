// The methods of a module's base class: the text form, key access, keys(),
// _transform_raw and to_dict(), with the plain dict form read straight from
// the slots while the class is checked to allow it.
#include "record_parts.h"

using pyext::Ref;

namespace records {
namespace parts {
namespace {

PyObject* keys_of(PyObject* self) { return PyObject_GetAttr(self, g_state.names.slots); }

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
  return PyCFunction_Check(method) && PyCFunction_GET_FUNCTION(method) == g_state.keys_fn &&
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
  Ref method = Ref::steal(PyObject_GetAttr(self, g_state.names.keys));
  Ref keys = Ref::steal(method && is_own_keys_method(method.get(), self) ? keys_of(self) : nullptr);
  if (!keys || !is_layout_keys(keys.get(), *info.layout)) {
    PyErr_Clear();
    return nullptr;
  }
  return info.layout;
}

// dict(self), made by the interpreter's dict exactly as for any mapping.
PyObject* plain_dict(PyObject* self) {
  return g_state.py.call(reinterpret_cast<PyObject*>(&PyDict_Type), {self}).release();
}

PyObject* dict_of(const Items& items) {
  Ref d = Ref::steal(pyext::compat::new_dict_presized(items.size));
  if (!d) return nullptr;
  for (Py_ssize_t i = 0; i < items.size; ++i)
    if (PyDict_SetItem(d.get(), items.keys[i], items.values[i]) < 0) return nullptr;
  return d.release();
}

PyObject* base_repr(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("__repr__", nargs, kwnames)) return nullptr;
  Ref slots = Ref::steal(PyObject_GetAttr(self, g_state.names.slots));
  if (!slots) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(slots.get()));
  if (!it) return nullptr;
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
    int hidden;
    if (PyUnicode_CheckExact(name.get())) {
      hidden = static_cast<int>(
          PyUnicode_Tailmatch(name.get(), g_state.names.underscore, 0, PY_SSIZE_T_MAX, -1));
    } else {
      Ref r =
          g_state.py.call_method(name.get(), g_state.names.startswith, {g_state.names.underscore});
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
  Ref joined = Ref::steal(PyUnicode_Join(g_state.names.comma, pieces.get()));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("%s(%U)", g_state.kind->repr_name, joined.get());
}

PyObject* base_keys(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("keys", nargs, kwnames)) return nullptr;
  return keys_of(self);
}

PyObject* base_getitem(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("__getitem__", {"self", "key"}, 2);
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [self_arg, key] = *v;
  return item_of(self, key);
}

PyObject* tick_transform_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (!pyext::check_one_argument("_transform_raw", nargs, kwnames)) return nullptr;
  return Transform()(nullptr, args[0]);
}

PyObject* depth_transform_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const pyext::Signature sig("_transform_raw", {"k", "v"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [key, value] = *v;
  if (!pyext::check_str_or_none(key, "k")) return nullptr;
  return Transform()(key, value);
}

// to_dict() of a record whose slots are read at their offsets (`L`).
PyObject* direct_to_dict(PyObject* self, const Layout& L, PyObject* raw_arg) {
  // The items are read once, before the truth test of `raw` (which may run
  // code), exactly as the plain dict would hold them. The lookups before may
  // have run code that changed the class; the offsets still hold, since a
  // record's class can only be swapped for one with the same slots.
  Ref held[kMaxSlots];
  PyObject* values[kMaxSlots];
  for (Py_ssize_t i = 0; i < L.size(); ++i) {
    PyObject* x = pyext::compat::slot_at(self, L.offsets[i]);
    held[i] = Ref::borrow(x ? x : Py_None);
    values[i] = held[i].get();
  }
  const Items items{L.names.data(), values, L.size()};
  const int raw = raw_arg ? PyObject_IsTrue(raw_arg) : 0;
  if (raw < 0) return nullptr;
  return raw ? raw_dict(self, items) : dict_of(items);
}

// to_dict() of any other record, from dict(self).
PyObject* plain_to_dict(PyObject* self, PyObject* raw_arg) {
  Ref plain = Ref::steal(plain_dict(self));
  if (!plain) return nullptr;
  const int raw = raw_arg ? PyObject_IsTrue(raw_arg) : 0;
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

PyObject* base_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("to_dict", {"self", "raw"}, 1);
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [self_arg, raw] = *v;
  if (const Layout* L = direct_items(self)) return direct_to_dict(self, *L, raw);
  return plain_to_dict(self, raw);
}

PyMethodDef g_tick_transform_def = {"_transform_raw", PYEXT_FASTCALL(tick_transform_raw),
                                    METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr};
PyMethodDef g_depth_transform_def = {"_transform_raw", PYEXT_FASTCALL(depth_transform_raw),
                                     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, nullptr};

}  // namespace

PyMethodDef g_repr_def = PYEXT_METHOD("__repr__", base_repr, nullptr);
PyMethodDef g_keys_def = PYEXT_METHOD("keys", base_keys, nullptr);
PyMethodDef g_getitem_def = PYEXT_METHOD("__getitem__", base_getitem, nullptr);
PyMethodDef g_to_dict_def = PYEXT_METHOD("to_dict", base_to_dict, nullptr);

const KindInfo& describe(Kind kind) {
  static const KindInfo tick{"Tick", &g_tick_transform_def, false};
  static const KindInfo depth{"Depth", &g_depth_transform_def, true};
  return kind == Kind::kTick ? tick : depth;
}

}  // namespace parts
}  // namespace records
