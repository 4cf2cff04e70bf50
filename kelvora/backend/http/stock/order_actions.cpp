// The order module's calls on the host's order model: the order's properties
// turned into the raw requests' arguments (convert_order_props,
// prepare_stock_input), an order placed, a trade's order cancelled or its
// quantity changed, and the user's orders queried and indexed by order ID.

#include "broker.h"
#include "mapping.h"
#include "order_internal.h"

#include <iterator>
#include <vector>

namespace stock_order {

PyObject* convert_order_props(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  if (!pyext::check_one_argument("convert_order_props", nargs, kwnames)) return nullptr;
  PyObject* order = args[0];

  Ref oprops = g_state.py.global(g_state.names.oprops);
  if (!oprops) return nullptr;
  Ref keys = g_state.py.call_method(oprops.get(), g_state.names.keys, {});
  if (!keys) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(keys.get()));
  if (!it) return nullptr;
  Ref codes = Ref::steal(PyDict_New());
  if (!codes) return nullptr;

  // getattr(obj, name, None) and its truth: 1 true, 0 missing or false, -1 error.
  auto present = [](PyObject* obj, PyObject* name) -> int {
    Ref v = Ref::steal(PyObject_GetAttr(obj, name));
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      return 0;
    }
    return PyObject_IsTrue(v.get());
  };

  while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
    int has_table = present(oprops.get(), key.get());
    if (has_table < 0) return nullptr;
    if (!has_table) continue;
    int has_value = present(order, key.get());
    if (has_value < 0) return nullptr;
    if (!has_value) continue;
    Ref table = g_state.py.getattr(oprops.get(), key.get());
    if (!table) return nullptr;
    Ref value = g_state.py.getattr(order, key.get());
    if (!value) return nullptr;
    Ref code = g_state.py.getattr(table.get(), value.get());
    if (!code || PyDict_SetItem(codes.get(), key.get(), code.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return codes.release();
}

PyObject* prepare_stock_input(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig("prepare_stock_input", {"contract", "order", "ca_content"}, 3);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [contract, order, ca_content] = *v;

  Ref input = pyext::dict_copy(order);
  if (!input) return nullptr;

  Ref codes = g_state.py.call_global(g_state.names.convert_order_props, {order});
  if (!codes) return nullptr;
  if (PyDict_Check(codes.get())) {
    if (PyDict_Update(input.get(), codes.get()) < 0) return nullptr;
  } else {
    Ref r = g_state.py.call_method(input.get(), g_state.names.update, {codes.get()});
    if (!r) return nullptr;
  }

  if (!set_item(input.get(), g_state.names.product_id,
                g_state.py.getattr(contract, g_state.names.code)))
    return nullptr;
  Ref table = g_state.py.global(g_state.names.market_id);
  if (!table) return nullptr;
  Ref exchange = g_state.py.getattr(contract, g_state.names.exchange);
  if (!exchange) return nullptr;
  if (!set_item(input.get(), g_state.names.market_id,
                g_state.py.getattr(table.get(), exchange.get())) ||
      PyDict_SetItem(input.get(), g_state.names.ca_content, ca_content) < 0)
    return nullptr;
  return input.release();
}

namespace {

// The TypeError of `fn(**input)` for an input that is neither a dict nor has a
// `keys` attribute: false with it set, or with what looking up `keys` raised.
bool check_mapping(PyObject* fn, PyObject* input) {
  if (PyDict_Check(input)) return true;
  Ref keys = Ref::steal(PyObject_GetAttr(input, g_state.names.keys));
  if (keys) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "%.200s%.200s argument after ** must be a mapping, not %.200s",
               PyEval_GetFuncName(fn), PyEval_GetFuncDesc(fn), Py_TYPE(input)->tp_name);
  return false;
}

// The keyword arguments of a call: their names (exact str objects) and values.
struct Keywords {
  std::vector<Ref> names;
  std::vector<Ref> values;
};

// The names and values of `kwargs`, each checked as `fn(**kwargs, client=...)`
// checks them. Every name and value is taken, and held, before an object that the
// collector tracks is made: making one may collect garbage, and a finaliser may
// reach `kwargs` through gc.get_objects() and change it. The walk runs no Python
// code, so the room made first suffices.
bool take_keywords(PyObject* fn, PyObject* kwargs, Keywords& out) {
  const size_t size = static_cast<size_t>(PyDict_GET_SIZE(kwargs));
  if (!pyext::without_exceptions([&] {
        out.names.reserve(size);
        out.values.reserve(size);
      }))
    return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", PyEval_GetFuncName(fn));
      return false;
    }
    int clash = PyUnicode_Compare(key, g_state.names.client);
    if (clash == -1 && PyErr_Occurred()) return false;
    if (clash == 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   PyEval_GetFuncName(fn), g_state.names.client);
      return false;
    }
    // Keyword names are exact str objects (a copy is not tracked).
    Ref name = PyUnicode_CheckExact(key) ? Ref::borrow(key) : Ref::steal(PyUnicode_FromObject(key));
    if (!name) return false;
    out.names.push_back(std::move(name));
    out.values.push_back(Ref::borrow(value));
  }
  return true;
}

// fn(**keywords, client=client)
PyObject* call_with_keywords(PyObject* fn, Keywords& keywords, PyObject* client) {
  const size_t n = keywords.names.size();
  std::vector<PyObject*> values;  // slot 0 is spare for the callee
  if (!pyext::without_exceptions([&] { values.resize(n + 2); })) return nullptr;
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n) + 1));
  if (!names) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), keywords.names[i].release());
    values[i + 1] = keywords.values[i].get();
  }
  Py_INCREF(g_state.names.client);
  PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(n), g_state.names.client);
  values[n + 1] = client;
  return g_state.py.call_array(fn, values.data() + 1, 0, names.get()).release();
}

}  // namespace

PyObject* place_stock_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("place_stock_order", {"contract", "order", "ca_content", "client"}, 4);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [contract, order, ca_content, client] = *v;

  Ref input =
      g_state.py.call_global(g_state.names.prepare_stock_input, {contract, order, ca_content});
  if (!input) return nullptr;
  Ref place = g_state.py.global(g_state.names.place_stock_order_raw);
  if (!place) return nullptr;

  // _place_stock_order(**input, client=client)
  if (!check_mapping(place.get(), input.get())) return nullptr;
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_Merge(kwargs.get(), input.get(), 1) < 0) return nullptr;
  Keywords keywords;
  if (!take_keywords(place.get(), kwargs.get(), keywords)) return nullptr;
  return call_with_keywords(place.get(), keywords, client);
}

namespace {

// prepare_stock_input(trade.contract, trade.order, ca_content)
Ref converted_input(PyObject* trade, PyObject* ca_content) {
  Ref prepare = g_state.py.global(g_state.names.prepare_stock_input);
  if (!prepare) return prepare;
  Ref contract = g_state.py.getattr(trade, g_state.names.contract);
  if (!contract) return contract;
  Ref order = g_state.py.getattr(trade, g_state.names.order);
  if (!order) return order;
  return g_state.py.call(prepare.get(), {contract.get(), order.get(), ca_content});
}

// The pre-order flag: "Y" for the status code "PR" exactly, else "N" (borrowed);
// null with an exception set when a step fails.
PyObject* preorder_flag(PyObject* trade) {
  Ref status = g_state.py.getattr(trade, g_state.names.status);
  if (!status) return nullptr;
  Ref code = g_state.py.getattr(status.get(), g_state.names.status_code);
  if (!code) return nullptr;
  int pre = PyObject_RichCompareBool(code.get(), g_state.names.preorder_status, Py_EQ);
  if (pre < 0) return nullptr;
  return pre ? g_state.names.yes : g_state.names.no;
}

// The raw request's arguments that come from the trade and its converted input
// (the quantity, the pre-order flag and what the caller passes aside), in the
// order they are read.
enum ChangeField {
  kProductId,
  kMarket,
  kAction,
  kOrderType,
  kOrderCond,
  kOrdSeq,
  kOrdNo,
  kAccount
};
constexpr int kChangeFields = kAccount + 1;

// Reads the fields in the order the keyword arguments are written.
bool read_change_fields(PyObject* trade, PyObject* converted, Ref (&out)[kChangeFields]) {
  Ref contract = g_state.py.getattr(trade, g_state.names.contract);
  if (!contract) return false;
  out[kProductId] = g_state.py.getattr(contract.get(), g_state.names.code);
  if (!out[kProductId]) return false;
  PyObject* const input_keys[] = {g_state.names.market_id, g_state.names.action,
                                  g_state.names.order_type, g_state.names.order_cond};
  for (int i = 0; i < 4; ++i) {
    out[kMarket + i] = g_state.py.get(converted, input_keys[i], g_state.names.empty);
    if (!out[kMarket + i]) return false;
  }
  PyObject* const order_attrs[] = {g_state.names.seqno, g_state.names.ordno, g_state.names.account};
  for (int i = 0; i < 3; ++i) {
    Ref order = g_state.py.getattr(trade, g_state.names.order);
    if (!order) return false;
    out[kOrdSeq + i] = g_state.py.getattr(order.get(), order_attrs[i]);
    if (!out[kOrdSeq + i]) return false;
  }
  return true;
}

struct Keyword {
  PyObject* name;
  PyObject* value;
};

// The value of the keyword `name` among `given`; null when none is given.
template <size_t N>
PyObject* value_named(const Keyword (&given)[N], PyObject* name) {
  for (const Keyword& entry : given)
    if (entry.name == name) return entry.value;
  return nullptr;
}

// cancel_stock_order / update_stock_order_qty: the raw request (`raw_name`)
// called with its arguments taken from the trade, all as keywords; `qty` is null
// for a cancel, which has no reduce_qty. The request's keyword-name tuple orders
// the arguments: each goes where the tuple has its name (the tuples and the
// names are the same interned strings).
PyObject* change_from_trade(PyObject* raw_name, PyObject* trade, PyObject* ca_content,
                            PyObject* client, PyObject* qty) {
  Ref converted = converted_input(trade, ca_content);
  if (!converted) return nullptr;
  PyObject* is_preorder = preorder_flag(trade);
  if (!is_preorder) return nullptr;
  Ref raw = g_state.py.global(raw_name);
  if (!raw) return nullptr;
  Ref f[kChangeFields];
  if (!read_change_fields(trade, converted.get(), f)) return nullptr;

  const Keyword given[] = {{g_state.names.product_id, f[kProductId].get()},
                           {g_state.names.market_id, f[kMarket].get()},
                           {g_state.names.action, f[kAction].get()},
                           {g_state.names.order_type, f[kOrderType].get()},
                           {g_state.names.order_cond, f[kOrderCond].get()},
                           {g_state.names.reduce_qty, qty},
                           {g_state.names.ord_seq, f[kOrdSeq].get()},
                           {g_state.names.ord_no, f[kOrdNo].get()},
                           {g_state.names.is_preorder, is_preorder},
                           {g_state.names.ca_content, ca_content},
                           {g_state.names.account, f[kAccount].get()},
                           {g_state.names.client, client}};
  PyObject* const names = qty ? g_state.kwnames.change : g_state.kwnames.cancel;
  const Py_ssize_t n = PyTuple_GET_SIZE(names);
  PyObject* stack[1 + std::size(given)];  // stack[0] spare for the callee
  PyObject** argv = stack + 1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    if (static_cast<size_t>(i) >= std::size(given) || !(argv[i] = value_named(given, name))) {
      PyErr_Format(PyExc_SystemError, "no value for the keyword %R", name);
      return nullptr;
    }
  }
  return g_state.py.call_array(raw.get(), argv, 0, names).release();
}

}  // namespace

PyObject* cancel_stock_order(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig("cancel_stock_order", {"trade", "ca_content", "client"}, 3);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [trade, ca_content, client] = *v;
  return change_from_trade(g_state.names.cancel_stock_order_raw, trade, ca_content, client,
                           nullptr);
}

PyObject* update_stock_order_qty(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig("update_stock_order_qty", {"trade", "ca_content", "client", "qty"}, 4);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [trade, ca_content, client, qty] = *v;
  return change_from_trade(g_state.names.update_stock_order_qty_raw, trade, ca_content, client,
                           qty);
}

PyObject* query_stock_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("query_stock_order", nargs, kwnames)) return nullptr;
  PyObject* client = args[0];

  Ref index = Ref::steal(PyDict_New());
  if (!index) return nullptr;
  Ref query = g_state.py.global(g_state.names.query_stock_order_raw);
  if (!query) return nullptr;
  Ref account = g_state.py.getattr(client, g_state.names.default_stock_account);
  if (!account) return nullptr;
  Ref answer = g_state.py.call(query.get(),
                               {g_state.names.userid, account.get(), g_state.names.empty, client});
  if (!answer) return nullptr;

  int ok = broker::answer_succeeded(answer.get());
  if (ok < 0) return nullptr;
  // Without "result", one empty row.
  Ref empty_row = Ref::steal(PyDict_New());
  if (!empty_row) return nullptr;
  Ref one_row = Ref::steal(PyList_New(1));
  if (!one_row) return nullptr;
  PyList_SET_ITEM(one_row.get(), 0, empty_row.release());
  Ref orders = g_state.py.get(answer.get(), g_state.names.result, one_row.get());
  if (!orders) return nullptr;

  if (!ok || !PyList_Check(orders.get())) {
    if (!g_state.py.log(g_state.names.error, [&answer] { return Ref::borrow(answer.get()); }))
      return nullptr;
    return index.release();
  }
  bool done = pyext::for_each(orders.get(), [&](PyObject* row) {
    Ref key = row_order_id(row);
    return key && PyDict_SetItem(index.get(), key.get(), row) == 0;
  });
  if (!done) return nullptr;
  return index.release();
}

}  // namespace stock_order
