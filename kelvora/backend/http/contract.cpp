// kelvora.backend.http.contract: the product catalogue. This file holds the
// module's state and init, and the four converters, which turn catalogue entries
// into flat contract records; the requests are in contract_requests.cpp.

#include <cstring>

#include "broker.h"
#include "compat.h"
#include "contract_internal.h"
#include "mapping.h"
#include "module.h"
#include "text.h"

namespace contract {

State g_state;

namespace {

// ---------------------------------------------------------------------------
// Records

// A template dict: the keys in order, each with its fixed value or None.
PyObject* make_template(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(
      pyext::new_class("_Record", bases.get(), "kelvora.backend.http.contract", nullptr));
  if (!cls) return nullptr;
  Ref obj = g_state.py.call(cls.get(), {});
  if (!obj) return nullptr;
  for (const auto& kv : items)
    if (PyObject_SetAttr(obj.get(), kv.first, kv.second ? kv.second : Py_None) < 0) return nullptr;
  return pyext::compat::shared_keys_dict(obj.get(), g_state.names.dict_attr,
                                         static_cast<Py_ssize_t>(items.size()));
}

bool init_records() {
  if (!g_state.keys.intern() || !g_state.fields.intern() || !g_state.values.intern() ||
      !g_state.names.intern() || !g_state.kwnames.make())
    return false;
  if (!g_state.zero && !(g_state.zero = PyLong_FromLong(0))) return false;
  if (!g_state.code2exchange && !(g_state.code2exchange = Py_BuildValue(
                                      "{sOsO}", "0", g_state.values.tse, "1", g_state.values.otc)))
    return false;

  // each made once: a load that failed later and is tried again keeps them
  if (!g_state.stock_template &&
      !(g_state.stock_template = make_template({{g_state.keys.symbol, nullptr},
                                                {g_state.keys.security_type, g_state.values.stk},
                                                {g_state.keys.currency, g_state.values.twd},
                                                {g_state.keys.exchange, nullptr},
                                                {g_state.keys.code, nullptr},
                                                {g_state.keys.name, nullptr},
                                                {g_state.keys.category, nullptr}})))
    return false;
  auto futopt = [&](PyObject* type, PyObject* right) {
    return make_template({{g_state.keys.symbol, nullptr},
                          {g_state.keys.security_type, type},
                          {g_state.keys.currency, g_state.values.twd},
                          {g_state.keys.exchange, g_state.values.taifex},
                          {g_state.keys.code, nullptr},
                          {g_state.keys.name, nullptr},
                          {g_state.keys.category, nullptr},
                          {g_state.keys.delivery_month, nullptr},
                          {g_state.keys.strike_price, g_state.zero},
                          {g_state.keys.option_right, right},
                          {g_state.keys.underlying_kind, nullptr},
                          {g_state.keys.underlying_code, nullptr},
                          {g_state.keys.unit, nullptr},
                          {g_state.keys.multiplier, g_state.zero}});
  };
  if (!g_state.future_template &&
      !(g_state.future_template = futopt(g_state.values.fut, g_state.values.empty)))
    return false;
  if (!g_state.option_template && !(g_state.option_template = futopt(g_state.values.opt, nullptr)))
    return false;
  if (!g_state.index_template)
    g_state.index_template = make_template({{g_state.keys.symbol, nullptr},
                                            {g_state.keys.security_type, g_state.values.ind},
                                            {g_state.keys.currency, g_state.values.twd},
                                            {g_state.keys.exchange, nullptr},
                                            {g_state.keys.code, nullptr},
                                            {g_state.keys.name, nullptr}});
  return g_state.index_template != nullptr;
}

// entry[field]: a plain dict is read directly, any other entry by item access.
inline PyObject* field(PyObject* entry, PyObject* name) {
  if (PyDict_CheckExact(entry)) {
    PyObject* v = PyDict_GetItemWithError(entry, name);
    if (v) {
      Py_INCREF(v);
      return v;
    }
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
  }
  return PyObject_GetItem(entry, name);
}

// Reads the fields [from, to) in order into `out`; false at the first failure.
template <size_t N>
bool read_fields(PyObject* entry, PyObject* const (&names)[N], Ref (&out)[N], size_t from = 0,
                 size_t to = N) {
  for (size_t i = from; i < to; ++i) {
    out[i] = Ref::steal(field(entry, names[i]));
    if (!out[i]) return false;
  }
  return true;
}

// The strike text of an option's symbol: "950.0" -> "950", "950.5" as it is.
PyObject* short_strike(PyObject* eprice) {
  if (!PyUnicode_CheckExact(eprice)) {
    Ref ends = g_state.py.call_method(eprice, g_state.names.endswith, {g_state.names.dot_zero});
    if (!ends) return nullptr;
    int t = PyObject_IsTrue(ends.get());
    if (t < 0) return nullptr;
    if (!t) {
      Py_INCREF(eprice);
      return eprice;
    }
    Ref zeros = g_state.py.call_method(eprice, g_state.names.rstrip, {g_state.names.zero_digit});
    if (!zeros) return nullptr;
    return g_state.py.call_method(zeros.get(), g_state.names.rstrip, {g_state.names.dot}).release();
  }
  if (PyUnicode_READY(eprice) < 0) return nullptr;
  const int kind = PyUnicode_KIND(eprice);
  const void* data = PyUnicode_DATA(eprice);
  Py_ssize_t end = PyUnicode_GET_LENGTH(eprice);
  if (end < 2 || PyUnicode_READ(kind, data, end - 1) != '0' ||
      PyUnicode_READ(kind, data, end - 2) != '.') {
    Py_INCREF(eprice);
    return eprice;
  }
  while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '0') --end;
  while (end > 0 && PyUnicode_READ(kind, data, end - 1) == '.') --end;
  return PyUnicode_Substring(eprice, 0, end);
}

// float(value) for the entries of one call, a float kept as it is. The unit
// text mostly repeats from one entry to the next, so the last text converted
// and its value are kept and an equal text gets the same value.
class Units {
 public:
  PyObject* of(PyObject* v) {
    if (PyFloat_CheckExact(v)) {
      Py_INCREF(v);
      return v;
    }
    if (!PyUnicode_CheckExact(v)) return PyNumber_Float(v);
    if (text_ && same_text(v, text_.get())) {
      Py_INCREF(value_.get());
      return value_.get();
    }
    PyObject* value = PyNumber_Float(v);
    if (value) {
      text_ = Ref::borrow(v);
      value_ = Ref::borrow(value);
    }
    return value;
  }

 private:
  static bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_READY(a) < 0) {
      PyErr_Clear();
      return false;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
  }
  Ref text_, value_;
};

// What one converter call keeps while it reads entries: the unit values, and
// the field names as the entries' own key objects. Entries parsed from one
// answer share their key objects, so looking fields up by those objects finds
// them by identity rather than by comparing texts.
class Reader {
 public:
  static constexpr size_t kFields = Fields::kSize;

  Reader() : names_(g_state.fields) {}

  const Fields& names(PyObject* entry) {
    if (!learned_ && PyDict_CheckExact(entry)) learn(entry);
    return names_;
  }
  Units units;

 private:
  void learn(PyObject* entry) {
    learned_ = true;
    // exact texts compared by their characters: no code runs while the keys
    // are borrowed, and a key kept is held
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(entry, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) continue;
      for (size_t i = 0; i < kFields; ++i) {
        PyObject*& name = names_.at(i);
        if (name == key) break;
        const int eq = PyUnicode_Compare(name, key);
        if (eq == 0) {
          held_[i] = Ref::borrow(key);
          name = key;
          break;
        }
      }
    }
  }
  Fields names_;
  Ref held_[kFields];
  bool learned_ = false;
};

// Fills `record` (a fresh template copy); the values are borrowed.
bool fill(PyObject* record, std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  for (const auto& kv : items)
    if (PyDict_SetItem(record, kv.first, kv.second) < 0) return false;
  return true;
}

PyObject* stock_record(PyObject* entry, Reader& reader, Ref& exchange) {
  const Fields& f = reader.names(entry);
  PyObject* const order[] = {f.exchange, f.code, f.name, f.industry};
  Ref v[4];
  // each value is used as soon as it is read, so a bad name fails before a
  // missing industry is found
  if (!read_fields(entry, order, v, 0, 2)) return nullptr;
  Ref symbol = pyext::format_joined(nullptr, {v[0].get(), v[1].get()});
  if (!symbol || !read_fields(entry, order, v, 2, 3)) return nullptr;
  Ref name = Ref::steal(pyext::strip_spaces(v[2].get()));
  if (!name || !read_fields(entry, order, v, 3, 4)) return nullptr;
  Ref record = Ref::steal(PyDict_Copy(g_state.stock_template));
  if (!record || !fill(record.get(), {{g_state.keys.symbol, symbol.get()},
                                      {g_state.keys.exchange, v[0].get()},
                                      {g_state.keys.code, v[1].get()},
                                      {g_state.keys.name, name.get()},
                                      {g_state.keys.category, v[3].get()}}))
    return nullptr;
  exchange = std::move(v[0]);
  return record.release();
}

PyObject* future_record(PyObject* entry, Reader& reader) {
  const Fields& f = reader.names(entry);
  enum { ename, month, code, csname, category, kind, ostock, basic, n };
  PyObject* const order[n] = {f.ename,    f.deliverymonth, f.code,   f.csname,
                              f.category, f.prod_kind,     f.ostock, f.basic};
  Ref v[n];
  if (!read_fields(entry, order, v, 0, code)) return nullptr;
  Ref symbol = pyext::format_joined(nullptr, {v[ename].get(), v[month].get()});
  if (!symbol || !read_fields(entry, order, v, code)) return nullptr;
  Ref unit = Ref::steal(reader.units.of(v[basic].get()));
  if (!unit) return nullptr;
  Ref record = Ref::steal(PyDict_Copy(g_state.future_template));
  if (!record || !fill(record.get(), {{g_state.keys.symbol, symbol.get()},
                                      {g_state.keys.code, v[code].get()},
                                      {g_state.keys.name, v[csname].get()},
                                      {g_state.keys.category, v[category].get()},
                                      {g_state.keys.delivery_month, v[month].get()},
                                      {g_state.keys.underlying_kind, v[kind].get()},
                                      {g_state.keys.underlying_code, v[ostock].get()},
                                      {g_state.keys.unit, unit.get()}}))
    return nullptr;
  return record.release();
}

PyObject* option_record(PyObject* entry, Reader& reader) {
  const Fields& f = reader.names(entry);
  enum { eprice, category, month, poc, code, csname, kind, ostock, basic, n };
  PyObject* const order[n] = {f.eprice, f.category,  f.deliverymonth, f.poc,  f.code,
                              f.csname, f.prod_kind, f.ostock,        f.basic};
  Ref v[n];
  // the strike text is made before the symbol's fields are read
  if (!read_fields(entry, order, v, 0, category)) return nullptr;
  Ref strike = Ref::steal(short_strike(v[eprice].get()));
  if (!strike || !read_fields(entry, order, v, category, code)) return nullptr;
  Ref symbol = pyext::format_joined(
      nullptr, {v[category].get(), v[month].get(), v[poc].get(), strike.get()});
  if (!symbol || !read_fields(entry, order, v, code)) return nullptr;
  Ref unit = Ref::steal(reader.units.of(v[basic].get()));
  if (!unit) return nullptr;
  Ref record = Ref::steal(PyDict_Copy(g_state.option_template));
  if (!record || !fill(record.get(), {{g_state.keys.symbol, symbol.get()},
                                      {g_state.keys.code, v[code].get()},
                                      {g_state.keys.name, v[csname].get()},
                                      {g_state.keys.category, v[category].get()},
                                      {g_state.keys.delivery_month, v[month].get()},
                                      {g_state.keys.strike_price, v[eprice].get()},
                                      {g_state.keys.option_right, v[poc].get()},
                                      {g_state.keys.underlying_kind, v[kind].get()},
                                      {g_state.keys.underlying_code, v[ostock].get()},
                                      {g_state.keys.unit, unit.get()}}))
    return nullptr;
  return record.release();
}

// ---------------------------------------------------------------------------
// Iteration helpers

// The list of `group` in `result`, made and added when the group first occurs.
// Held by the caller: the result may lose it while the caller runs code of the
// entries (a mapping's __getitem__ may reach the result and empty it).
Ref group_list(PyObject* result, PyObject* group) {
  Ref list = Ref::borrow(PyDict_GetItemWithError(result, group));
  if (list || PyErr_Occurred()) return list;
  list = Ref::steal(PyList_New(0));
  if (!list || PyDict_SetItem(result, group, list.get()) < 0) return Ref();
  return list;
}

// Adds `record` at the end of the list of `group` in `result`.
bool add_to_group(PyObject* result, PyObject* group, PyObject* record) {
  Ref list = group_list(result, group);
  return list && PyList_Append(list.get(), record) == 0;
}

// ---------------------------------------------------------------------------
// Converters

PyObject* stock_dict_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (!pyext::check_one_argument("stock_dict_convert", nargs, kwnames)) return nullptr;
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  Reader reader;
  const bool ok = pyext::for_each(args[0], [&](PyObject* entry) {
    Ref exchange;
    Ref record = Ref::steal(stock_record(entry, reader, exchange));
    return record && add_to_group(result.get(), exchange.get(), record.get());
  });
  return ok ? result.release() : nullptr;
}

template <PyObject* (*Record)(PyObject*, Reader&)>
PyObject* futopt_convert(const char* name, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  if (!pyext::check_one_argument(name, nargs, kwnames)) return nullptr;
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  Reader reader;
  const bool ok = pyext::for_each_item(args[0], [&](PyObject* product, PyObject* entries) {
    return pyext::for_each(entries, [&](PyObject* entry) {
      // the group is looked up after each entry is read, since reading may
      // have changed the result
      Ref record = Ref::steal(Record(entry, reader));
      return record && add_to_group(result.get(), product, record.get());
    });
  });
  return ok ? result.release() : nullptr;
}

PyObject* future_dict_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return futopt_convert<future_record>("future_dict_convert", args, nargs, kwnames);
}

PyObject* option_dict_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return futopt_convert<option_record>("option_dict_convert", args, nargs, kwnames);
}

// The exchange of an index code from its first character.
PyObject* index_exchange(PyObject* code) {
  Ref first;
  if (PyUnicode_CheckExact(code)) {
    if (PyUnicode_READY(code) < 0) return nullptr;
    if (PyUnicode_GET_LENGTH(code) == 0) {
      PyErr_SetString(PyExc_IndexError, "string index out of range");
      return nullptr;
    }
    const Py_UCS4 c = PyUnicode_READ_CHAR(code, 0);
    PyObject* e = c == '0'   ? g_state.values.tse
                  : c == '1' ? g_state.values.otc
                             : g_state.values.empty;
    Py_INCREF(e);
    return e;
  }
  // code2exchange.get(code[0], "")
  first = Ref::steal(PyObject_GetItem(code, g_state.zero));
  if (!first) return nullptr;
  return g_state.py.get(g_state.code2exchange, first.get(), g_state.values.empty).release();
}

PyObject* tw_index_dict_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  if (!pyext::check_one_argument("tw_index_dict_convert", nargs, kwnames)) return nullptr;
  Ref tse = Ref::steal(PyList_New(0));
  Ref otc = Ref::steal(PyList_New(0));
  Ref result = Ref::steal(PyDict_New());
  if (!tse || !otc || !result || PyDict_SetItem(result.get(), g_state.values.tse, tse.get()) < 0 ||
      PyDict_SetItem(result.get(), g_state.values.otc, otc.get()) < 0)
    return nullptr;
  const bool ok = pyext::for_each_item(args[0], [&](PyObject* code, PyObject* name) {
    Ref exchange = Ref::steal(index_exchange(code));
    if (!exchange) return false;
    // taken from the result for each index: code run since the last one (a
    // code's __getitem__, a finaliser) may have changed what the result holds
    Ref list = Ref::borrow(PyDict_GetItemWithError(result.get(), exchange.get()));
    if (!list) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, exchange.get());
      return false;
    }
    Ref symbol = Ref::steal(PyUnicode_Concat(exchange.get(), code));
    if (!symbol) return false;
    Ref record = Ref::steal(PyDict_Copy(g_state.index_template));
    return record &&
           fill(record.get(), {{g_state.keys.symbol, symbol.get()},
                               {g_state.keys.exchange, exchange.get()},
                               {g_state.keys.code, code},
                               {g_state.keys.name, name}}) &&
           PyList_Append(list.get(), record.get()) == 0;
  });
  return ok ? result.release() : nullptr;
}

PyMethodDef functions[] = {
    PYEXT_METHOD("fetch_available_product", fetch_available_product, nullptr),
    PYEXT_METHOD("stock_dict_convert", stock_dict_convert, nullptr),
    PYEXT_METHOD("future_dict_convert", future_dict_convert, nullptr),
    PYEXT_METHOD("option_dict_convert", option_dict_convert, nullptr),
    PYEXT_METHOD("tw_index_dict_convert", tw_index_dict_convert, nullptr),
    PYEXT_METHOD("_list_futopt_code", list_futopt_code,
                 " query the product code\n"
                 "    product_type: {'F', 'O'}\n"
                 "        - F: future product\n"
                 "        - O: option product\n"
                 "    detail: bool\n"
                 "        whether to get detail code\n"
                 "    "),
    PYEXT_METHOD("_list_stock_code", list_stock_code, nullptr),
    PYEXT_METHOD("_list_tw_index_code", list_tw_index_code, nullptr),
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.http.contract");

}  // namespace
}  // namespace contract

PYEXT_MODINIT PyInit_contract() {
  using namespace contract;
  if (!pyext::prepare() || !broker::prepare() || !init_records()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(&module_def));
  if (!m) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());
  if (!pyext::import_from(dict, "kelvora.utils", {"log"}) ||
      PyModule_AddFunctions(m.get(), functions) < 0)
    return nullptr;
  g_state.py.bind(dict);
  return m.release();
}
