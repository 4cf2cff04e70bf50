// kelvora.backend.http.contract: the product catalogue.
//
// Three raw list requests go through the host client's session; the wrapper
// picks one by product type, checks the answer and hands the payload to one of
// four converters, which turn catalogue entries into flat contract records.
// Sister functions and `log` are looked up in the module namespace at each call.

#include <cstring>

#include "args.h"
#include "broker.h"
#include "calls.h"
#include "mapping.h"
#include "module.h"
#include "names.h"

using pyext::Ref;

namespace {

// The keys of a record. A record starts as a copy of its template, which holds
// every key in order with the fixed values already set, so that filling it in
// neither grows nor reorders the dict. A template is the attribute dict of an
// object of a private class: its keys table is shared, and so it is with every
// copy, which then only holds its values.
#define RECORD_KEYS(X)                  \
  X(symbol, "symbol")                   \
  X(security_type, "security_type")     \
  X(currency, "currency")               \
  X(exchange, "exchange")               \
  X(code, "code")                       \
  X(name, "name")                       \
  X(category, "category")               \
  X(delivery_month, "delivery_month")   \
  X(strike_price, "strike_price")       \
  X(option_right, "option_right")       \
  X(underlying_kind, "underlying_kind") \
  X(underlying_code, "underlying_code") \
  X(unit, "unit")                       \
  X(multiplier, "multiplier")
PYEXT_NAME_TABLE(Keys, RECORD_KEYS);

// Fields of a catalogue entry.
#define ENTRY_FIELDS(X)             \
  X(exchange, "exchange")           \
  X(code, "code")                   \
  X(name, "name")                   \
  X(industry, "industry")           \
  X(ename, "ename")                 \
  X(deliverymonth, "deliverymonth") \
  X(csname, "csname")               \
  X(category, "category")           \
  X(prod_kind, "prod_kind")         \
  X(ostock, "ostock")               \
  X(basic, "basic")                 \
  X(eprice, "eprice")               \
  X(poc, "poc")
PYEXT_NAME_TABLE(Fields, ENTRY_FIELDS);

// Fixed values of records.
#define RECORD_VALUES(X) \
  X(tse, "TSE")          \
  X(otc, "OTC")          \
  X(twd, "TWD")          \
  X(taifex, "TAIFEX")    \
  X(stk, "STK")          \
  X(fut, "FUT")          \
  X(opt, "OPT")          \
  X(ind, "IND")          \
  X(empty, "")
PYEXT_NAME_TABLE(Values, RECORD_VALUES);

// What the module owns, for the life of the process.
pyext::Calls py;  // bound to the module namespace at load
Keys k;           // interned at load
Fields f;
Values values;
PyObject* g_stock_template = nullptr;  // made at the first load that gets that far
PyObject* g_future_template = nullptr;
PyObject* g_option_template = nullptr;
PyObject* g_index_template = nullptr;
PyObject* g_index_zero = nullptr;     // 0, made on first need
PyObject* g_code2exchange = nullptr;  // {"0": "TSE", "1": "OTC"}, made on first need

// ---------------------------------------------------------------------------
// Records

// A template dict: the keys in order, each with its fixed value or None.
PyObject* make_template(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return nullptr;
  Ref cls = Ref::steal(
      pyext::new_class("_Record", bases.get(), "kelvora.backend.http.contract", nullptr));
  if (!cls) return nullptr;
  Ref obj = py.call(cls.get(), {});
  if (!obj) return nullptr;
  for (const auto& kv : items)
    if (PyObject_SetAttr(obj.get(), kv.first, kv.second ? kv.second : Py_None) < 0) return nullptr;
  return pyext::compat::shared_keys_dict(obj.get(), PYEXT_STR("__dict__"),
                                         static_cast<Py_ssize_t>(items.size()));
}

bool init_records() {
  if (!k.intern() || !f.intern() || !values.intern()) return false;
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;

  // made once: a load that failed later and is tried again keeps them
  if (!g_stock_template && !(g_stock_template = make_template({{k.symbol, nullptr},
                                                               {k.security_type, values.stk},
                                                               {k.currency, values.twd},
                                                               {k.exchange, nullptr},
                                                               {k.code, nullptr},
                                                               {k.name, nullptr},
                                                               {k.category, nullptr}})))
    return false;
  auto futopt = [&](PyObject* type, PyObject* right) {
    return make_template({{k.symbol, nullptr},
                          {k.security_type, type},
                          {k.currency, values.twd},
                          {k.exchange, values.taifex},
                          {k.code, nullptr},
                          {k.name, nullptr},
                          {k.category, nullptr},
                          {k.delivery_month, nullptr},
                          {k.strike_price, zero.get()},
                          {k.option_right, right},
                          {k.underlying_kind, nullptr},
                          {k.underlying_code, nullptr},
                          {k.unit, nullptr},
                          {k.multiplier, zero.get()}});
  };
  if (!g_future_template && !(g_future_template = futopt(values.fut, values.empty))) return false;
  if (!g_option_template && !(g_option_template = futopt(values.opt, nullptr))) return false;
  if (!g_index_template)
    g_index_template = make_template({{k.symbol, nullptr},
                                      {k.security_type, values.ind},
                                      {k.currency, values.twd},
                                      {k.exchange, nullptr},
                                      {k.code, nullptr},
                                      {k.name, nullptr}});
  return g_index_template != nullptr;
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

// format(value, ""): the text a "{name}" field gives.
inline PyObject* text_of(PyObject* v) {
  if (PyUnicode_CheckExact(v)) {
    Py_INCREF(v);
    return v;
  }
  return PyObject_Format(v, nullptr);
}

// The concatenation of texts.
PyObject* join(PyObject* const* parts, size_t count) {
  Py_ssize_t len = 0;
  Py_UCS4 maxchar = 0;
  bool ascii = true;
  for (size_t i = 0; i < count; ++i) {
    PyObject* p = parts[i];
    if (PyUnicode_READY(p) < 0) return nullptr;
    len += PyUnicode_GET_LENGTH(p);
    const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(p);
    if (m > maxchar) maxchar = m;
    ascii = ascii && PyUnicode_IS_ASCII(p);
  }
  PyObject* out = PyUnicode_New(len, maxchar);
  if (!out) return nullptr;
  Py_ssize_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    PyObject* p = parts[i];
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    if (ascii) {
      std::memcpy(PyUnicode_1BYTE_DATA(out) + at, PyUnicode_1BYTE_DATA(p), static_cast<size_t>(n));
    } else if (PyUnicode_CopyCharacters(out, at, p, 0, n) < 0) {
      Py_DECREF(out);
      return nullptr;
    }
    at += n;
  }
  return out;
}

// A symbol: the texts of `values` joined, as "{a}{b}...".format(...) gives them.
PyObject* symbol_of(std::initializer_list<PyObject*> values) {
  constexpr size_t kMax = 4;
  Ref texts[kMax];
  PyObject* parts[kMax];
  size_t n = 0;
  for (PyObject* v : values) {
    if (!(texts[n] = Ref::steal(text_of(v)))) return nullptr;
    parts[n] = texts[n].get();
    ++n;
  }
  return join(parts, n);
}

// s.strip(" ") for a text; anything else through its own `strip`.
PyObject* strip_spaces(PyObject* s) {
  if (!PyUnicode_CheckExact(s))
    return py.call_method(s, PYEXT_STR("strip"), {PYEXT_STR(" ")}).release();
  if (PyUnicode_READY(s) < 0) return nullptr;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
  while (begin < end && PyUnicode_READ(kind, data, begin) == ' ') ++begin;
  while (end > begin && PyUnicode_READ(kind, data, end - 1) == ' ') --end;
  return PyUnicode_Substring(s, begin, end);
}

// The strike text of an option's symbol: "950.0" -> "950", "950.5" as it is.
PyObject* short_strike(PyObject* eprice) {
  if (!PyUnicode_CheckExact(eprice)) {
    Ref ends = py.call_method(eprice, PYEXT_STR("endswith"), {PYEXT_STR(".0")});
    if (!ends) return nullptr;
    int t = PyObject_IsTrue(ends.get());
    if (t < 0) return nullptr;
    if (!t) {
      Py_INCREF(eprice);
      return eprice;
    }
    Ref zeros = py.call_method(eprice, PYEXT_STR("rstrip"), {PYEXT_STR("0")});
    if (!zeros) return nullptr;
    return py.call_method(zeros.get(), PYEXT_STR("rstrip"), {PYEXT_STR(".")}).release();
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

  Reader() : names_(f) {}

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
  Ref symbol = Ref::steal(symbol_of({v[0].get(), v[1].get()}));
  if (!symbol || !read_fields(entry, order, v, 2, 3)) return nullptr;
  Ref name = Ref::steal(strip_spaces(v[2].get()));
  if (!name || !read_fields(entry, order, v, 3, 4)) return nullptr;
  Ref record = Ref::steal(PyDict_Copy(g_stock_template));
  if (!record || !fill(record.get(), {{k.symbol, symbol.get()},
                                      {k.exchange, v[0].get()},
                                      {k.code, v[1].get()},
                                      {k.name, name.get()},
                                      {k.category, v[3].get()}}))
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
  Ref symbol = Ref::steal(symbol_of({v[ename].get(), v[month].get()}));
  if (!symbol || !read_fields(entry, order, v, code)) return nullptr;
  Ref unit = Ref::steal(reader.units.of(v[basic].get()));
  if (!unit) return nullptr;
  Ref record = Ref::steal(PyDict_Copy(g_future_template));
  if (!record || !fill(record.get(), {{k.symbol, symbol.get()},
                                      {k.code, v[code].get()},
                                      {k.name, v[csname].get()},
                                      {k.category, v[category].get()},
                                      {k.delivery_month, v[month].get()},
                                      {k.underlying_kind, v[kind].get()},
                                      {k.underlying_code, v[ostock].get()},
                                      {k.unit, unit.get()}}))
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
  Ref symbol =
      Ref::steal(symbol_of({v[category].get(), v[month].get(), v[poc].get(), strike.get()}));
  if (!symbol || !read_fields(entry, order, v, code)) return nullptr;
  Ref unit = Ref::steal(reader.units.of(v[basic].get()));
  if (!unit) return nullptr;
  Ref record = Ref::steal(PyDict_Copy(g_option_template));
  if (!record || !fill(record.get(), {{k.symbol, symbol.get()},
                                      {k.code, v[code].get()},
                                      {k.name, v[csname].get()},
                                      {k.category, v[category].get()},
                                      {k.delivery_month, v[month].get()},
                                      {k.strike_price, v[eprice].get()},
                                      {k.option_right, v[poc].get()},
                                      {k.underlying_kind, v[kind].get()},
                                      {k.underlying_code, v[ostock].get()},
                                      {k.unit, unit.get()}}))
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
    PyObject* e = c == '0' ? values.tse : c == '1' ? values.otc : PYEXT_STR("");
    Py_INCREF(e);
    return e;
  }
  // code2exchange.get(code[0], "")
  if (!g_index_zero && !(g_index_zero = PyLong_FromLong(0))) return nullptr;
  if (!g_code2exchange &&
      !(g_code2exchange = Py_BuildValue("{sOsO}", "0", values.tse, "1", values.otc)))
    return nullptr;
  first = Ref::steal(PyObject_GetItem(code, g_index_zero));
  if (!first) return nullptr;
  return py.get(g_code2exchange, first.get(), PYEXT_STR("")).release();
}

PyObject* tw_index_dict_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  if (!pyext::check_one_argument("tw_index_dict_convert", nargs, kwnames)) return nullptr;
  Ref tse = Ref::steal(PyList_New(0));
  Ref otc = Ref::steal(PyList_New(0));
  Ref result = Ref::steal(PyDict_New());
  if (!tse || !otc || !result || PyDict_SetItem(result.get(), values.tse, tse.get()) < 0 ||
      PyDict_SetItem(result.get(), values.otc, otc.get()) < 0)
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
    Ref record = Ref::steal(PyDict_Copy(g_index_template));
    return record &&
           fill(record.get(), {{k.symbol, symbol.get()},
                               {k.exchange, exchange.get()},
                               {k.code, code},
                               {k.name, name}}) &&
           PyList_Append(list.get(), record.get()) == 0;
  });
  return ok ? result.release() : nullptr;
}

// ---------------------------------------------------------------------------
// Requests

// client.session.<method>(client.<uri>[, json=body]).json()
PyObject* send(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body) {
  Ref resp = broker::session_request(client, method, uri_attr, body);
  if (!resp) return nullptr;
  return py.call_method(resp.get(), PYEXT_STR("json"), {}).release();
}

PyObject* list_stock_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("_list_stock_code", nargs, kwnames)) return nullptr;
  return send(args[0], PYEXT_STR("get"), PYEXT_STR("s_list_code_uri"), nullptr);
}

PyObject* list_tw_index_code(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (!pyext::check_one_argument("_list_tw_index_code", nargs, kwnames)) return nullptr;
  return send(args[0], PYEXT_STR("get"), PYEXT_STR("index_list_code_uri"), nullptr);
}

PyObject* list_futopt_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("_list_futopt_code", {"product_type", "detail", "client"}, 3);
  PyObject* v[3];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  const int detail = PyObject_IsTrue(v[1]);
  if (detail < 0) return nullptr;
  Ref payload = Ref::steal(PyDict_New());
  if (!payload || PyDict_SetItem(payload.get(), PYEXT_STR("code"), v[0]) < 0 ||
      PyDict_SetItem(payload.get(), PYEXT_STR("type"),
                     detail ? PYEXT_STR("contract") : PYEXT_STR("delivery")) < 0)
    return nullptr;
  return send(v[2], PYEXT_STR("post"), PYEXT_STR("f_list_code_uri"), payload.get());
}

// ---------------------------------------------------------------------------
// fetch_available_product

enum Product { kStock, kFuture, kOption, kIndex, kUnknown };

// The first of `order` that `product_type` equals, or kUnknown.
bool match(PyObject* product_type, std::initializer_list<Product> order, Product* out) {
  static const char* const letters[] = {"S", "F", "O", "I"};
  for (Product p : order) {
    PyObject* letter = pyext::intern(letters[p]);
    if (!letter) return false;
    const int eq = PyObject_RichCompareBool(product_type, letter, Py_EQ);
    if (eq < 0) return false;
    if (eq) {
      *out = p;
      return true;
    }
  }
  *out = kUnknown;
  return true;
}

// The stock list: the answer, and its "result" (a new empty list when missing,
// and when it is a mapping whose "msg" is the no-data text).
bool fetch_stocks(PyObject* client, Ref& resp, Ref& contracts) {
  resp = py.call_global(PYEXT_STR("_list_stock_code"), {client});
  if (!resp) return false;
  Ref dflt = Ref::steal(PyList_New(0));
  if (!dflt) return false;
  contracts = py.get(resp.get(), PYEXT_STR("result"), dflt.get());
  if (!contracts) return false;
  if (!PyDict_Check(contracts.get())) return true;
  Ref msg = py.call_method(contracts.get(), PYEXT_STR("get"), {PYEXT_STR("msg")});
  if (!msg) return false;
  const int none = PyObject_RichCompareBool(msg.get(), PYEXT_STR("查無資料"), Py_EQ);
  if (none < 0) return false;
  if (none) contracts = Ref::steal(PyList_New(0));
  return static_cast<bool>(contracts);
}

// The futures or options list in detail: the answer, and the "content" of its
// "result" (a new empty dict standing for each missing key).
bool fetch_futopt(PyObject* client, PyObject* product_type, Ref& resp, Ref& contracts) {
  PyObject* kw = PYEXT_NAMES("product_type", "detail", "client");
  if (!kw) return false;
  resp = py.call_global(PYEXT_STR("_list_futopt_code"), {product_type, Py_True, client}, kw);
  if (!resp) return false;
  Ref dflt = Ref::steal(PyDict_New());
  if (!dflt) return false;
  Ref result = py.get(resp.get(), PYEXT_STR("result"), dflt.get());
  if (!result) return false;
  Ref dflt2 = Ref::steal(PyDict_New());
  if (!dflt2) return false;
  contracts = py.get(result.get(), PYEXT_STR("content"), dflt2.get());
  return static_cast<bool>(contracts);
}

// The index list: the answer, and its "result" (a new empty dict when missing).
bool fetch_indices(PyObject* client, Ref& resp, Ref& contracts) {
  resp = py.call_global(PYEXT_STR("_list_tw_index_code"), {client});
  if (!resp) return false;
  Ref dflt = Ref::steal(PyDict_New());
  if (!dflt) return false;
  contracts = py.get(resp.get(), PYEXT_STR("result"), dflt.get());
  return static_cast<bool>(contracts);
}

// log.error("Product Type: {} not supported.".format(product_type))
bool log_unsupported(PyObject* product_type) {
  return py.log(PYEXT_STR("error"), [product_type] {
    Ref text = py.format(product_type);
    if (!text) return text;
    return Ref::steal(PyUnicode_FromFormat("Product Type: %U not supported.", text.get()));
  });
}

// The converter of the product type, chosen anew, called with the payload.
PyObject* convert(PyObject* product_type, Product fetched, PyObject* contracts) {
  Product product;
  if (!match(product_type, {kFuture, kOption, kStock, kIndex}, &product)) return nullptr;
  if (product == kUnknown) product = fetched;  // a type whose equality changed meanwhile
  static const char* const converters[] = {"stock_dict_convert", "future_dict_convert",
                                           "option_dict_convert", "tw_index_dict_convert"};
  PyObject* name = pyext::intern(converters[product]);
  if (!name) return nullptr;
  return py.call_global(name, {contracts}).release();
}

PyObject* fetch_available_product(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const pyext::Signature sig("fetch_available_product", {"client", "product_type"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  PyObject* client = v[0];
  PyObject* product_type = v[1];

  Product product;
  if (!match(product_type, {kStock, kFuture, kOption, kIndex}, &product)) return nullptr;
  Ref resp, contracts;
  bool fetched;
  switch (product) {
    case kStock:
      fetched = fetch_stocks(client, resp, contracts);
      break;
    case kFuture:
    case kOption:
      fetched = fetch_futopt(client, product_type, resp, contracts);
      break;
    case kIndex:
      fetched = fetch_indices(client, resp, contracts);
      break;
    default:
      return log_unsupported(product_type) ? PyDict_New() : nullptr;
  }
  if (!fetched) return nullptr;

  const int ok = broker::answer_succeeded(resp.get());
  if (ok < 0) return nullptr;
  if (!ok) {
    if (!py.log(PYEXT_STR("error"), [&resp] { return Ref::borrow(resp.get()); })) return nullptr;
    return PyDict_New();
  }
  return convert(product_type, product, contracts.get());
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

PYEXT_MODINIT PyInit_contract() {
  if (!pyext::prepare()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(&module_def));
  if (!m || !init_records()) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());
  py.bind(dict);
  if (!pyext::import_from(dict, "kelvora.utils", {"log"}) ||
      !pyext::add_functions(m.get(), functions))
    return nullptr;
  return m.release();
}
