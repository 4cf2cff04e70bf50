// The per-class check: what a record class (or any class a base method meets)
// allows of the fast paths, found by looking its attributes up along the MRO
// without running any of its code, and kept under the class's version tag,
// which the interpreter renews on any change to the class or its bases.
#include "record_parts.h"

namespace records {
namespace parts {

std::array<TypeInfo, 8> g_type_cache;

namespace {

unsigned g_type_cache_next = 0;

using pyext::compat::type_lookup;

// The record class `t` derives from, if any.
Layout* layout_of(PyTypeObject* t) {
  for (Layout& L : g_state.layouts)
    if (L.cls && PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(L.cls))) return &L;
  return nullptr;
}

// Whether the slots of `L` are read and written at their offsets on `t`.
bool slots_direct(PyTypeObject* t, const Layout& L) {
  bool direct =
      t->tp_getattro == PyObject_GenericGetAttr && t->tp_setattro == PyObject_GenericSetAttr;
  for (Py_ssize_t i = 0; direct && i < L.size(); ++i)
    direct = type_lookup(t, L.names[i]) == L.members[i];
  return direct;
}

TypeInfo inspect(PyTypeObject* t) {
  TypeInfo info;
  info.type = t;
  info.layout = layout_of(t);
  info.getattr_generic = t->tp_getattro == PyObject_GenericGetAttr;
  info.getitem_ours = type_lookup(t, g_state.names.getitem) == g_state.getitem_descr;
  PyObject* slots = type_lookup(t, g_state.names.slots);
  info.keys_plain = type_lookup(t, g_state.names.keys) == g_state.keys_descr &&
                    (!slots || !Py_TYPE(slots)->tp_descr_get);
  info.transform_plain = type_lookup(t, g_state.names.transform_raw) == g_state.transform_sm;
  if (const Layout* L = info.layout) {
    info.slots_direct = slots_direct(t, *L);
    info.construct_direct = info.slots_direct && Py_TYPE(t) == &PyType_Type &&
                            t->tp_new == PyBaseObject_Type.tp_new &&
                            type_lookup(t, g_state.names.init) == L->init;
  }
  info.version = pyext::compat::type_version(t);
  return info;
}

}  // namespace

TypeInfo inspect_and_keep(PyTypeObject* t) {
  TypeInfo info = inspect(t);
  if (pyext::compat::type_version_valid(t) && pyext::compat::type_version(t) == info.version)
    g_type_cache[g_type_cache_next++ % g_type_cache.size()] = info;
  return info;
}

void clear_type_cache() {
  g_type_cache = {};
  g_type_cache_next = 0;
}

}  // namespace parts
}  // namespace records
