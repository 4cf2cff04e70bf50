// Module setup: the state the record layer owns, the base class and the two
// record classes made when the module loads, and what a failed load leaves
// released so that the import can be tried again.
#include "record_parts.h"

#include <cassert>
#include <utility>

using pyext::Ref;

namespace records {
namespace parts {

// The state (see record_parts.h). The method tables sit beside their functions;
// the parsers keep what Parser::prepare() makes for the classes.
State g_state;

namespace {

// The module's name as its definition gives it. Not read back from the module's
// __name__: code run by a collection while the classes are made can reach the
// namespace and drop or replace that text.
const char* g_module_name = nullptr;
PyObject* g_dict = nullptr;  // module namespace, held by g_state.py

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
  for (Layout& L : g_state.layouts) release_layout(L);
  Py_CLEAR(g_state.getitem_descr);
  g_state.keys_fn = nullptr;
  Py_CLEAR(g_state.keys_descr);
  Py_CLEAR(g_state.transform_sm);
  Py_CLEAR(g_state.transform_fn);
  clear_type_cache();
  reset_decimals();
}

bool setup(PyObject* module, Kind kind) {
  reset_state();
  g_state.kind = &describe(kind);
  g_module_name = PyModule_GetDef(module)->m_name;
  g_dict = PyModule_GetDict(module);
  g_state.py.bind(g_dict);
  if (!g_state.names.intern()) return false;
  if (!g_state.no_args && !(g_state.no_args = PyTuple_New(0))) return false;
  return make_decimal_args();
}

// The entry `name` of the class's own dict, strong; null (no error set) when
// it has none.
PyObject* own_entry(PyObject* cls, PyObject* name) {
  PyObject* v = PyDict_GetItem(pyext::compat::heap_type_dict(cls), name);
  Py_XINCREF(v);
  return v;
}

PyObject* make_base(const char* name) {
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(pyext::new_class(name, bases.get(), g_module_name, nullptr));
  if (!cls) return nullptr;
  for (PyMethodDef* def :
       {&g_repr_def, &g_keys_def, &g_getitem_def, g_state.kind->transform_def, &g_to_dict_def})
    if (!pyext::add_method(cls.get(), def)) return nullptr;
  g_state.getitem_descr = own_entry(cls.get(), g_state.names.getitem);
  g_state.keys_fn = g_keys_def.ml_meth;
  g_state.keys_descr = own_entry(cls.get(), g_state.names.keys);
  g_state.transform_sm = own_entry(cls.get(), g_state.names.transform_raw);
  if (!g_state.getitem_descr || !g_state.keys_descr || !g_state.transform_sm) {
    PyErr_SetString(PyExc_SystemError, "record base methods missing");
    return nullptr;
  }
  g_state.transform_fn = PyObject_GetAttr(g_state.transform_sm, g_state.names.func);
  if (!g_state.transform_fn) return nullptr;
  return cls.release();
}

// The class's member descriptors of the slots, with their offsets, into `L`.
bool take_members(Layout& L, PyObject* cls, const char* name) {
  PyObject* dict = pyext::compat::heap_type_dict(cls);
  for (PyObject* n : L.names) {
    PyObject* d = PyDict_GetItem(dict, n);
    if (!d || !pyext::compat::is_member_descriptor(d)) {
      PyErr_Format(PyExc_SystemError, "slot %U of %s has no member descriptor", n, name);
      return false;
    }
    Py_INCREF(d);
    L.members.push_back(d);
    // Named, so that push_back takes its const-reference overload: the
    // vector's growth is instantiated, and exported, in that one form.
    const Py_ssize_t offset = pyext::compat::member_offset(d);
    L.offsets.push_back(offset);
  }
  return true;
}

// The class `record` with its __slots__ list (interned names, into `L`).
PyObject* new_record_class(Layout& L, const RecordClass& record, PyObject* base, Ref* list) {
  assert(static_cast<Py_ssize_t>(record.slots.size()) <= kMaxSlots);
  *list = Ref::steal(PyList_New(0));
  if (!*list) return nullptr;
  for (const char* s : record.slots) {
    PyObject* n = pyext::intern(s);
    if (!n || PyList_Append(list->get(), n) < 0) return nullptr;
    L.names.push_back(n);
  }
  L.names_c = record.slots;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns || PyDict_SetItem(ns.get(), g_state.names.slots, list->get()) < 0) return nullptr;
  Ref bases = Ref::steal(PyTuple_Pack(1, base));
  if (!bases) return nullptr;
  return pyext::new_class(record.name, bases.get(), g_module_name, nullptr, ns.get());
}

PyObject* make_record(int index, const RecordClass& record, PyObject* base) {
  assert(index == 0 || index == 1);
  Layout& L = g_state.layouts[index];
  Ref list;
  Ref cls = Ref::steal(new_record_class(L, record, base, &list));
  if (!cls) return nullptr;
  std::vector<const char*> params{"self"};
  params.insert(params.end(), record.slots.begin(), record.slots.end());
  const int count = static_cast<int>(params.size());
  L.init_sig = std::make_unique<pyext::DynamicSignature>("__init__", std::move(params), count);
  g_init_defs[index].ml_doc = record.init_doc;
  if (!pyext::add_method(cls.get(), &g_init_defs[index])) return nullptr;
  if (!take_members(L, cls.get(), record.name)) return nullptr;
  L.init = own_entry(cls.get(), g_state.names.init);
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

PyObject* make_module(PyModuleDef* def, Kind kind, bool (*imports)(PyObject* dict),
                      const char* base_name, const RecordClass& first, const RecordClass& second) {
  if (!pyext::prepare()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(def));
  if (!m || !setup(m.get(), kind) || !imports(PyModule_GetDict(m.get()))) return nullptr;
  if (!bind_decimal(g_dict)) return nullptr;
  Ref base = Ref::steal(make_base(base_name));
  if (!base) return nullptr;
  if (!pyext::add_object(m.get(), base_name, Ref::borrow(base.get()).release())) return nullptr;
  int index = 0;
  for (const RecordClass* record : {&first, &second}) {
    if (!pyext::add_object(m.get(), record->name, make_record(index++, *record, base.get())))
      return nullptr;
  }
  return m.release();
}

}  // namespace
}  // namespace parts

PyObject* create_module(PyModuleDef* def, Kind kind, bool (*imports)(PyObject* dict),
                        const char* base_name, const RecordClass& first,
                        const RecordClass& second) {
  PyObject* m = nullptr;
  // Memory running out in the tables of the classes becomes MemoryError.
  if (!pyext::without_exceptions(
          [&] { m = parts::make_module(def, kind, imports, base_name, first, second); }))
    return nullptr;
  return m;
}

}  // namespace records
