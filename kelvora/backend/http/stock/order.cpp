// kelvora.backend.http.stock.order: stock order requests (place, cancel, change
// quantity, query) sent through the host's HTTP client, and the conversion of the
// broker's answers into the host's order model.
//
// Every host name and sister function is looked up in the module namespace when it
// is used, so the host may rebind any of them after import. Nothing is caught:
// whatever a step raises reaches the caller, and nothing is sent once a step
// before the post has failed.

#include "args.h"
#include "broker.h"
#include "calls.h"
#include "mapping.h"
#include "module.h"
#include "names.h"

#include <vector>

using pyext::Ref;
using pyext::Signature;

namespace {

// The names the module uses, interned when it loads.
#define ORDER_NAMES(X)                                                                \
  /* module-level names, looked up at each use */                                     \
  X(dt, "dt")                                                                         \
  X(Status, "Status")                                                                 \
  X(OrderProps, "OrderProps")                                                         \
  X(Stock, "Stock")                                                                   \
  X(Contract, "Contract")                                                             \
  X(Order, "Order")                                                                   \
  X(OrderStatus, "OrderStatus")                                                       \
  X(Trade, "Trade")                                                                   \
  X(oprops, "oprops")                                                                 \
  X(hash_orderid, "hash_orderid")                                                     \
  X(get_web_id, "get_web_id")                                                         \
  X(convert_order_props, "convert_order_props")                                       \
  X(prepare_stock_input, "prepare_stock_input")                                       \
  X(place_stock_order_raw, "_place_stock_order")                                      \
  X(cancel_stock_order_raw, "_cancel_stock_order")                                    \
  X(update_stock_order_qty_raw, "_update_stock_order_qty")                            \
  X(query_stock_order_raw, "_query_stock_order")                                      \
  X(res2order, "res2order")                                                           \
  X(res2orderstatus, "res2orderstatus")                                               \
  X(queryresp2contract, "queryresp2contract")                                         \
  X(queryresp2order, "queryresp2order")                                               \
  X(queryresp2orderstatus, "queryresp2orderstatus")                                   \
  /* attributes and methods */                                                        \
  X(strip, "strip")                                                                   \
  X(post, "post")                                                                     \
  X(debug, "debug")                                                                   \
  X(error, "error")                                                                   \
  X(content, "content")                                                               \
  X(json, "json")                                                                     \
  X(keys, "keys")                                                                     \
  X(update, "update")                                                                 \
  X(datetime, "datetime")                                                             \
  X(strptime, "strptime")                                                             \
  X(Odd, "Odd")                                                                       \
  X(PendingSubmit, "PendingSubmit")                                                   \
  X(Failed, "Failed")                                                                 \
  X(client_token, "_token")                                                           \
  X(person_id, "person_id")                                                           \
  X(public_ip, "_public_ip")                                                          \
  X(default_stock_account, "default_stock_account")                                   \
  X(s_order_uri, "s_order_uri")                                                       \
  X(s_order_cancel_uri, "s_order_cancel_uri")                                         \
  X(s_order_chqty_uri, "s_order_chqty_uri")                                           \
  X(s_query_order_uri, "s_query_order_uri")                                           \
  X(broker_id, "broker_id")                                                           \
  X(account_id, "account_id")                                                         \
  X(contract, "contract")                                                             \
  X(order, "order")                                                                   \
  X(status, "status")                                                                 \
  X(status_code, "status_code")                                                       \
  X(msg, "msg")                                                                       \
  X(deal_quantity, "deal_quantity")                                                   \
  X(cancel_quantity, "cancel_quantity")                                               \
  X(code, "code")                                                                     \
  X(exchange, "exchange")                                                             \
  X(seqno, "seqno")                                                                   \
  X(ordno, "ordno")                                                                   \
  X(order_type, "order_type")                                                         \
  /* keyword names and keys of the order's mapping form */                            \
  X(client, "client")                                                                 \
  X(product_id, "product_id")                                                         \
  X(action, "action")                                                                 \
  X(order_cond, "order_cond")                                                         \
  X(price_type, "price_type")                                                         \
  /* keys of the request bodies and of the answers' rows */                           \
  X(token, "token")                                                                   \
  X(ID, "ID")                                                                         \
  X(IP, "IP")                                                                         \
  X(user_id, "user_id")                                                               \
  X(account, "account")                                                               \
  X(stock_id, "stock_id")                                                             \
  X(market_id, "market_id")                                                           \
  X(ord_bs, "ord_bs")                                                                 \
  X(ord_price, "ord_price")                                                           \
  X(ord_qty, "ord_qty")                                                               \
  X(ord_type, "ord_type")                                                             \
  X(ord_cond, "ord_cond")                                                             \
  X(ord_seq, "ord_seq")                                                               \
  X(ord_no, "ord_no")                                                                 \
  X(is_first_sell, "is_first_sell")                                                   \
  X(is_preorder, "is_preorder")                                                       \
  X(web_id, "web_id")                                                                 \
  X(ca_content, "ca_content")                                                         \
  X(result, "result")                                                                 \
  X(sord_seq, "sord_seq")                                                             \
  X(ord_date, "ord_date")                                                             \
  X(ord_time, "ord_time")                                                             \
  X(view_seq, "view_seq")                                                             \
  X(accttype, "accttype")                                                             \
  X(name_zh, "name_zh")                                                               \
  X(ord_type1, "ord_type1")                                                           \
  X(ord_type2, "ord_type2")                                                           \
  X(price, "price")                                                                   \
  X(qty, "qty")                                                                       \
  X(errmsg, "errmsg")                                                                 \
  X(match_qty, "match_qty")                                                           \
  X(cancel_qty, "cancel_qty")                                                         \
  /* values */                                                                        \
  X(empty, "")                                                                        \
  X(space, " ")                                                                       \
  X(web_id_value, "137")   /* the web_id of every request */                          \
  X(userid, "userid")      /* the query mode: the user's orders */                    \
  X(stock_accttype, "S")   /* accttype of a stock row */                              \
  X(stk, "STK")            /* security_type of other rows */                          \
  X(preorder_status, "PR") /* status_code of a pre-order */                           \
  X(yes, "Y")                                                                         \
  X(no, "N")                                                                          \
  X(buy, "B")                             /* ord_bs when missing */                   \
  X(code_zero, "0")                       /* ord_type1 and ord_type2 when missing */  \
  X(answer_time_format, "%Y%m%d%H:%M:%S") /* ord_date + ord_time of a place answer */ \
  X(view_time_format, "%Y%m%d%H%M%S")     /* view_seq[:8] + ord_time of a query row */
PYEXT_NAME_TABLE(Names, ORDER_NAMES);

// The keyword names of the calls made, as kwnames tuples.
#define ORDER_KWNAMES(X)                                                                          \
  X(stock, "symbol", "exchange", "code", "name")                                                  \
  X(contract, "security_type", "symbol", "exchange", "code", "name")                              \
  X(order, "action", "price_type", "order_type", "order_cond", "price", "quantity", "ordno",      \
    "seqno")                                                                                      \
  X(order_status, "id", "order_datetime", "status")                                               \
  X(trade, "contract", "order", "status")                                                         \
  X(cancel, "product_id", "market_id", "action", "order_type", "order_cond", "ord_seq", "ord_no", \
    "is_preorder", "ca_content", "account", "client")                                             \
  X(change, "product_id", "market_id", "action", "order_type", "order_cond", "reduce_qty",        \
    "ord_seq", "ord_no", "is_preorder", "ca_content", "account", "client")
PYEXT_KWNAMES_TABLE(Kwnames, ORDER_KWNAMES);

// What the module holds for the life of the process, all made by its init before
// any of its functions can run; an init that fails leaves what it made whole,
// for the next try to reuse.
pyext::Calls py;  // bound to the module namespace, last in the init
Names k;          // interned names
Kwnames kw;       // keyword-name tuples

constexpr long kLotSize = 1000;

// value.strip(" "): spaces only; tabs and line breaks stay.
Ref strip_spaces(PyObject* value) { return py.call_method(value, k.strip, {k.space}); }

// A copy of a request body without its session token, for the debug log.
Ref without_token(PyObject* body) {
  Ref copy = Ref::steal(PyDict_Copy(body));
  if (!copy) return copy;
  if (PyDict_DelItem(copy.get(), k.token) < 0) return Ref();
  return copy;
}

// client.session.post(client.<uri_attr>, json=body)
Ref post(PyObject* client, PyObject* uri_attr, PyObject* body) {
  return broker::session_request(client, k.post, uri_attr, body);
}

// log.debug(response.content)
bool log_response(PyObject* response) {
  return py.log(k.debug, [response] { return py.getattr(response, k.content); });
}

// response.json()
Ref answer_of(PyObject* response) { return py.call_method(response, k.json, {}); }

// The body logged without its token, posted, the response logged, its answer.
Ref post_logged(PyObject* client, PyObject* uri_attr, PyObject* body) {
  if (!py.log(k.debug, [body] { return without_token(body); })) return Ref();
  Ref response = post(client, uri_attr, body);
  if (!response || !log_response(response.get())) return Ref();
  return answer_of(response.get());
}

// d[key] = value, where a null value is a failed lookup whose exception is set.
bool set_item(PyObject* d, PyObject* key, const Ref& value) {
  return value && PyDict_SetItem(d, key, value.get()) == 0;
}

// The leading entries of the place, cancel and change bodies: token, ID, IP,
// broker_id, account. account.broker_id and account.account_id are read first,
// then the client as the entries are set.
Ref order_body_head(PyObject* client, PyObject* account) {
  Ref broker_id = py.getattr(account, k.broker_id);
  if (!broker_id) return broker_id;
  Ref account_id = py.getattr(account, k.account_id);
  if (!account_id) return account_id;
  Ref body = Ref::steal(PyDict_New());
  if (!body) return body;
  if (!set_item(body.get(), k.token, py.getattr(client, k.client_token)) ||
      !set_item(body.get(), k.ID, py.getattr(client, k.person_id)) ||
      !set_item(body.get(), k.IP, py.getattr(client, k.public_ip)) ||
      PyDict_SetItem(body.get(), k.broker_id, broker_id.get()) < 0 ||
      PyDict_SetItem(body.get(), k.account, account_id.get()) < 0)
    return Ref();
  return body;
}

// get_web_id() as found in the module namespace.
Ref web_id() { return py.call_global(k.get_web_id, {}); }

// dt.datetime.strptime(text, fmt), or None for an empty text.
Ref parse_datetime(PyObject* text, PyObject* fmt) {
  int nonempty = PyObject_IsTrue(text);
  if (nonempty < 0) return Ref();
  if (!nonempty) return Ref::borrow(Py_None);
  Ref dt = py.global(k.dt);
  if (!dt) return dt;
  Ref datetime = py.getattr(dt.get(), k.datetime);
  if (!datetime) return datetime;
  return py.call_method(datetime.get(), k.strptime, {text, fmt});
}

// Status.<member>
Ref status_member(PyObject* member) {
  Ref status = py.global(k.Status);
  if (!status) return status;
  return py.getattr(status.get(), member);
}

// OrderProps.Stock.order_type.Odd
Ref odd_lot_type() {
  Ref props = py.global(k.OrderProps);
  if (!props) return props;
  Ref stock = py.getattr(props.get(), k.Stock);
  if (!stock) return stock;
  Ref order_type = py.getattr(stock.get(), k.order_type);
  if (!order_type) return order_type;
  return py.getattr(order_type.get(), k.Odd);
}

// hash_orderid(pid, seqno), found now.
Ref order_id(PyObject* pid, PyObject* seqno) {
  return py.call_global(k.hash_orderid, {pid, seqno});
}

// str(row.get("sord_seq", "")): the sequence number of a query row.
Ref row_seqno(PyObject* row) {
  Ref seq = py.get(row, k.sord_seq, k.empty);
  if (!seq) return seq;
  return Ref::steal(PyObject_Str(seq.get()));
}

// The order ID of a query row: its stock_id stripped of spaces, then its
// sequence number, hashed.
Ref row_order_id(PyObject* row) {
  Ref stock_id = py.get(row, k.stock_id, k.empty);
  if (!stock_id) return stock_id;
  Ref pid = strip_spaces(stock_id.get());
  if (!pid) return pid;
  Ref seqno = row_seqno(row);
  if (!seqno) return seqno;
  return order_id(pid.get(), seqno.get());
}

// int(value / divisor): true division, truncated toward zero.
Ref divide_truncated(PyObject* value, long divisor) {
  Ref d = Ref::steal(PyLong_FromLong(divisor));
  if (!d) return d;
  Ref q = Ref::steal(PyNumber_TrueDivide(value, d.get()));
  if (!q) return q;
  return Ref::steal(PyNumber_Long(q.get()));
}

// ---------------------------------------------------------------------------
// Place

PyObject* get_web_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("get_web_id", {}, 0);
  PyObject* none[1];
  if (!sig.bind(nullptr, args, nargs, kwnames, none)) return nullptr;
  Py_INCREF(k.web_id_value);
  return k.web_id_value;
}

PyObject* place_stock_order_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig(
      "_place_stock_order",
      {"product_id", "market_id", "price", "quantity", "action", "order_type", "order_cond",
       "price_type", "first_sell", "account", "ca_content", "client"},
      12, Signature::kIgnoreExtraKeywords);
  PyObject* v[12];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [product_id, market_id, price, quantity, action, order_type, order_cond, price_type,
         first_sell, account, ca_content, client] = v;

  Ref body = order_body_head(client, account);
  if (!body) return nullptr;
  PyObject* b = body.get();
  if (PyDict_SetItem(b, k.stock_id, product_id) < 0 ||
      PyDict_SetItem(b, k.market_id, market_id) < 0 || PyDict_SetItem(b, k.ord_bs, action) < 0 ||
      PyDict_SetItem(b, k.ord_price, price) < 0 || PyDict_SetItem(b, k.ord_qty, quantity) < 0 ||
      PyDict_SetItem(b, k.ord_type, order_type) < 0 ||
      PyDict_SetItem(b, k.ord_cond, order_cond) < 0 ||
      PyDict_SetItem(b, k.price_type, price_type) < 0 ||
      PyDict_SetItem(b, k.is_first_sell, first_sell) < 0 || !set_item(b, k.web_id, web_id()) ||
      PyDict_SetItem(b, k.ca_content, ca_content) < 0)
    return nullptr;

  Ref response = post(client, k.s_order_uri, b);
  if (!response) return nullptr;
  return answer_of(response.get()).release();
}

PyObject* convert_order_props(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  if (!pyext::check_one_argument("convert_order_props", nargs, kwnames)) return nullptr;
  PyObject* order = args[0];

  Ref oprops = py.global(k.oprops);
  if (!oprops) return nullptr;
  Ref keys = py.call_method(oprops.get(), k.keys, {});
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

  while (Ref k = Ref::steal(PyIter_Next(it.get()))) {
    int has_table = present(oprops.get(), k.get());
    if (has_table < 0) return nullptr;
    if (!has_table) continue;
    int has_value = present(order, k.get());
    if (has_value < 0) return nullptr;
    if (!has_value) continue;
    Ref table = py.getattr(oprops.get(), k.get());
    if (!table) return nullptr;
    Ref value = py.getattr(order, k.get());
    if (!value) return nullptr;
    Ref code = py.getattr(table.get(), value.get());
    if (!code || PyDict_SetItem(codes.get(), k.get(), code.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return codes.release();
}

PyObject* prepare_stock_input(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature sig("prepare_stock_input", {"contract", "order", "ca_content"}, 3);
  PyObject* v[3];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [contract, order, ca_content] = v;

  Ref input = pyext::dict_copy(order);
  if (!input) return nullptr;

  Ref codes = py.call_global(k.convert_order_props, {order});
  if (!codes) return nullptr;
  if (PyDict_Check(codes.get())) {
    if (PyDict_Update(input.get(), codes.get()) < 0) return nullptr;
  } else {
    Ref r = py.call_method(input.get(), k.update, {codes.get()});
    if (!r) return nullptr;
  }

  if (!set_item(input.get(), k.product_id, py.getattr(contract, k.code))) return nullptr;
  Ref table = py.global(k.market_id);
  if (!table) return nullptr;
  Ref exchange = py.getattr(contract, k.exchange);
  if (!exchange) return nullptr;
  if (!set_item(input.get(), k.market_id, py.getattr(table.get(), exchange.get())) ||
      PyDict_SetItem(input.get(), k.ca_content, ca_content) < 0)
    return nullptr;
  return input.release();
}

PyObject* place_stock_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("place_stock_order", {"contract", "order", "ca_content", "client"}, 4);
  PyObject* v[4];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [contract, order, ca_content, client] = v;

  Ref input = py.call_global(k.prepare_stock_input, {contract, order, ca_content});
  if (!input) return nullptr;
  Ref place = py.global(k.place_stock_order_raw);
  if (!place) return nullptr;

  // _place_stock_order(**input, client=client)
  if (!PyDict_Check(input.get())) {
    Ref keys = Ref::steal(PyObject_GetAttr(input.get(), k.keys));
    if (!keys) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%.200s%.200s argument after ** must be a mapping, not %.200s",
                   PyEval_GetFuncName(place.get()), PyEval_GetFuncDesc(place.get()),
                   Py_TYPE(input.get())->tp_name);
      return nullptr;
    }
  }
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_Merge(kwargs.get(), input.get(), 1) < 0) return nullptr;
  // Every name and value is taken, and held, before an object that the collector
  // tracks is made: making one may collect garbage, and a finaliser may reach
  // `kwargs` through gc.get_objects() and change it. The walk runs no Python
  // code, so the room made here suffices.
  const size_t size = static_cast<size_t>(PyDict_GET_SIZE(kwargs.get()));
  std::vector<Ref> keys, held;
  std::vector<PyObject*> values;  // slot 0 is spare for the callee
  if (!pyext::without_exceptions([&] {
        keys.reserve(size);
        held.reserve(size);
        values.resize(size + 2);
      }))
    return nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs.get(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                   PyEval_GetFuncName(place.get()));
      return nullptr;
    }
    int clash = PyUnicode_Compare(key, k.client);
    if (clash == -1 && PyErr_Occurred()) return nullptr;
    if (clash == 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   PyEval_GetFuncName(place.get()), k.client);
      return nullptr;
    }
    // Keyword names are exact str objects (a copy is not tracked).
    Ref name = PyUnicode_CheckExact(key) ? Ref::borrow(key) : Ref::steal(PyUnicode_FromObject(key));
    if (!name) return nullptr;
    keys.push_back(std::move(name));
    held.push_back(Ref::borrow(value));
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
  Ref names = Ref::steal(PyTuple_New(n + 1));
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTuple_SET_ITEM(names.get(), i, keys[static_cast<size_t>(i)].release());
    values[static_cast<size_t>(i) + 1] = held[static_cast<size_t>(i)].get();
  }
  Py_INCREF(k.client);
  PyTuple_SET_ITEM(names.get(), n, k.client);
  values[static_cast<size_t>(n) + 1] = client;
  return py.call_array(place.get(), values.data() + 1, 0, names.get()).release();
}

// ---------------------------------------------------------------------------
// Cancel and quantity change

// The arguments of a cancel or a quantity change; `reduce_qty` is null for a cancel.
struct OrderChange {
  PyObject* product_id;
  PyObject* market_id;
  PyObject* action;
  PyObject* order_type;
  PyObject* order_cond;
  PyObject* reduce_qty;
  PyObject* ord_seq;
  PyObject* ord_no;
  PyObject* is_preorder;
  PyObject* account;
  PyObject* ca_content;
  PyObject* client;
};

// The body of a cancel or a change, logged, posted, answered.
PyObject* send_change(const OrderChange& c, PyObject* uri_attr) {
  Ref body = order_body_head(c.client, c.account);
  if (!body) return nullptr;
  PyObject* b = body.get();
  if (PyDict_SetItem(b, k.stock_id, c.product_id) < 0 ||
      PyDict_SetItem(b, k.market_id, c.market_id) < 0 ||
      PyDict_SetItem(b, k.ord_type, c.order_type) < 0 ||
      PyDict_SetItem(b, k.ord_cond, c.order_cond) < 0 ||
      (c.reduce_qty && PyDict_SetItem(b, k.ord_qty, c.reduce_qty) < 0) ||
      PyDict_SetItem(b, k.ord_bs, c.action) < 0 || PyDict_SetItem(b, k.ord_seq, c.ord_seq) < 0 ||
      PyDict_SetItem(b, k.ord_no, c.ord_no) < 0 || !set_item(b, k.web_id, web_id()) ||
      PyDict_SetItem(b, k.is_preorder, c.is_preorder) < 0 ||
      PyDict_SetItem(b, k.ca_content, c.ca_content) < 0)
    return nullptr;

  return post_logged(c.client, uri_attr, b).release();
}

PyObject* cancel_stock_order_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig(
      "_cancel_stock_order",
      {"product_id", "market_id", "action", "order_type", "order_cond", "ord_seq", "ord_no",
       "is_preorder", "account", "ca_content", "client"},
      11, Signature::kIgnoreExtraKeywords);
  PyObject* v[11];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [product_id, market_id, action, order_type, order_cond, ord_seq, ord_no, is_preorder,
         account, ca_content, client] = v;
  return send_change({product_id, market_id, action, order_type, order_cond, nullptr, ord_seq,
                      ord_no, is_preorder, account, ca_content, client},
                     k.s_order_cancel_uri);
}

PyObject* update_stock_order_qty_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static const Signature sig(
      "_update_stock_order_qty",
      {"product_id", "market_id", "action", "order_type", "order_cond", "reduce_qty", "ord_seq",
       "ord_no", "is_preorder", "account", "ca_content", "client"},
      12, Signature::kIgnoreExtraKeywords);
  PyObject* v[12];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [product_id, market_id, action, order_type, order_cond, reduce_qty, ord_seq, ord_no,
         is_preorder, account, ca_content, client] = v;
  return send_change({product_id, market_id, action, order_type, order_cond, reduce_qty, ord_seq,
                      ord_no, is_preorder, account, ca_content, client},
                     k.s_order_chqty_uri);
}

// cancel_stock_order / update_stock_order_qty: the raw request's arguments taken
// from the trade; `qty` is null for a cancel.
PyObject* change_from_trade(PyObject* raw_name, PyObject* trade, PyObject* ca_content,
                            PyObject* client, PyObject* qty) {
  Ref prepare = py.global(k.prepare_stock_input);
  if (!prepare) return nullptr;
  Ref contract = py.getattr(trade, k.contract);
  if (!contract) return nullptr;
  Ref order = py.getattr(trade, k.order);
  if (!order) return nullptr;
  Ref converted = py.call(prepare.get(), {contract.get(), order.get(), ca_content});
  if (!converted) return nullptr;

  // The pre-order flag: "Y" for the status code "PR" exactly, else "N".
  Ref status = py.getattr(trade, k.status);
  if (!status) return nullptr;
  Ref code = py.getattr(status.get(), k.status_code);
  if (!code) return nullptr;
  int pre = PyObject_RichCompareBool(code.get(), k.preorder_status, Py_EQ);
  if (pre < 0) return nullptr;
  PyObject* is_preorder = pre ? k.yes : k.no;

  Ref raw = py.global(raw_name);
  if (!raw) return nullptr;

  // Read in the order the keyword arguments are written.
  Ref t_contract = py.getattr(trade, k.contract);
  if (!t_contract) return nullptr;
  Ref product_id = py.getattr(t_contract.get(), k.code);
  if (!product_id) return nullptr;
  Ref market = py.get(converted.get(), k.market_id, k.empty);
  if (!market) return nullptr;
  Ref action = py.get(converted.get(), k.action, k.empty);
  if (!action) return nullptr;
  Ref order_type = py.get(converted.get(), k.order_type, k.empty);
  if (!order_type) return nullptr;
  Ref order_cond = py.get(converted.get(), k.order_cond, k.empty);
  if (!order_cond) return nullptr;

  auto order_attr = [trade](PyObject* name) -> Ref {
    Ref o = py.getattr(trade, k.order);
    if (!o) return o;
    return py.getattr(o.get(), name);
  };
  Ref ord_seq = order_attr(k.seqno);
  if (!ord_seq) return nullptr;
  Ref ord_no = order_attr(k.ordno);
  if (!ord_no) return nullptr;
  Ref account = order_attr(k.account);
  if (!account) return nullptr;

  if (!qty) {
    return py
        .call(raw.get(),
              {product_id.get(), market.get(), action.get(), order_type.get(), order_cond.get(),
               ord_seq.get(), ord_no.get(), is_preorder, ca_content, account.get(), client},
              kw.cancel)
        .release();
  }
  return py
      .call(raw.get(),
            {product_id.get(), market.get(), action.get(), order_type.get(), order_cond.get(), qty,
             ord_seq.get(), ord_no.get(), is_preorder, ca_content, account.get(), client},
            kw.change)
      .release();
}

PyObject* cancel_stock_order(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig("cancel_stock_order", {"trade", "ca_content", "client"}, 3);
  PyObject* v[3];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [trade, ca_content, client] = v;
  return change_from_trade(k.cancel_stock_order_raw, trade, ca_content, client, nullptr);
}

PyObject* update_stock_order_qty(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig("update_stock_order_qty", {"trade", "ca_content", "client", "qty"}, 4);
  PyObject* v[4];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [trade, ca_content, client, qty] = v;
  return change_from_trade(k.update_stock_order_qty_raw, trade, ca_content, client, qty);
}

// ---------------------------------------------------------------------------
// Place answer

PyObject* res2order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("res2order", {"resp_result", "order"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [result, order] = v;
  Ref seqno = py.get(result, k.ord_seq, k.empty);
  if (!seqno || PyObject_SetAttr(order, k.seqno, seqno.get()) < 0) return nullptr;
  Ref ordno = py.get(result, k.ord_no, k.empty);
  if (!ordno || PyObject_SetAttr(order, k.ordno, ordno.get()) < 0) return nullptr;
  Py_INCREF(order);
  return order;
}

PyObject* res2orderstatus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("res2orderstatus", {"resp_result", "successed"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [result, successed] = v;

  Ref pid = py.get(result, k.stock_id, k.empty);
  if (!pid) return nullptr;
  Ref seqno = py.get(result, k.ord_seq, k.empty);
  if (!seqno) return nullptr;
  Ref id = order_id(pid.get(), seqno.get());
  if (!id) return nullptr;

  Ref date = py.get(result, k.ord_date, k.empty);
  if (!date) return nullptr;
  Ref time = py.get(result, k.ord_time, k.empty);
  if (!time) return nullptr;
  Ref text = Ref::steal(PyNumber_Add(date.get(), time.get()));
  if (!text) return nullptr;
  Ref when = parse_datetime(text.get(), k.answer_time_format);
  if (!when) return nullptr;

  int ok = PyObject_IsTrue(successed);
  if (ok < 0) return nullptr;
  Ref status = status_member(ok ? k.PendingSubmit : k.Failed);
  if (!status) return nullptr;
  Ref cls = py.global(k.OrderStatus);
  if (!cls) return nullptr;
  return py.call(cls.get(), {id.get(), when.get(), status.get()}, kw.order_status).release();
}

PyObject* stock_resp2order_status(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig("stock_resp2order_status", {"resp", "order"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [resp, order_arg] = v;

  Ref empty = Ref::steal(PyDict_New());
  if (!empty) return nullptr;
  Ref result = py.get(resp, k.result, empty.get());
  if (!result) return nullptr;
  int ok = broker::answer_succeeded(resp);
  if (ok < 0) return nullptr;
  PyObject* successed = ok ? Py_True : Py_False;

  Ref order = py.call_global(k.res2order, {result.get(), order_arg});
  if (!order) return nullptr;
  Ref status = py.call_global(k.res2orderstatus, {result.get(), successed});
  if (!status) return nullptr;
  return PyTuple_Pack(3, order.get(), status.get(), successed);
}

// ---------------------------------------------------------------------------
// Order query

PyObject* query_stock_order_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig("_query_stock_order", {"action", "account", "stock_id", "client"}, 4);
  PyObject* v[4];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  auto& [action, account, stock_id, client] = v;

  Ref broker_id = py.getattr(account, k.broker_id);
  if (!broker_id) return nullptr;
  Ref account_id = py.getattr(account, k.account_id);
  if (!account_id) return nullptr;
  Ref body = Ref::steal(PyDict_New());
  if (!body) return nullptr;
  PyObject* b = body.get();
  if (!set_item(b, k.token, py.getattr(client, k.client_token)) ||
      PyDict_SetItem(b, k.action, action) < 0 ||
      !set_item(b, k.user_id, py.getattr(client, k.person_id)) ||
      PyDict_SetItem(b, k.broker_id, broker_id.get()) < 0 ||
      PyDict_SetItem(b, k.account, account_id.get()) < 0 ||
      PyDict_SetItem(b, k.stock_id, stock_id) < 0)
    return nullptr;

  return post_logged(client, k.s_query_order_uri, b).release();
}

PyObject* query_stock_order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("query_stock_order", nargs, kwnames)) return nullptr;
  PyObject* client = args[0];

  Ref index = Ref::steal(PyDict_New());
  if (!index) return nullptr;
  Ref query = py.global(k.query_stock_order_raw);
  if (!query) return nullptr;
  Ref account = py.getattr(client, k.default_stock_account);
  if (!account) return nullptr;
  Ref answer = py.call(query.get(), {k.userid, account.get(), k.empty, client});
  if (!answer) return nullptr;

  int ok = broker::answer_succeeded(answer.get());
  if (ok < 0) return nullptr;
  // Without "result", one empty row.
  Ref row = Ref::steal(PyDict_New());
  if (!row) return nullptr;
  Ref one_row = Ref::steal(PyList_New(1));
  if (!one_row) return nullptr;
  PyList_SET_ITEM(one_row.get(), 0, row.release());
  Ref orders = py.get(answer.get(), k.result, one_row.get());
  if (!orders) return nullptr;

  if (!ok || !PyList_Check(orders.get())) {
    if (!py.log(k.error, [&answer] { return Ref::borrow(answer.get()); })) return nullptr;
    return index.release();
  }
  bool done = pyext::for_each(orders.get(), [&](PyObject* row) {
    Ref key = row_order_id(row);
    return key && PyDict_SetItem(index.get(), key.get(), row) == 0;
  });
  if (!done) return nullptr;
  return index.release();
}

// ---------------------------------------------------------------------------
// Query rows

PyObject* queryresp2contract(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (!pyext::check_one_argument("queryresp2contract", nargs, kwnames)) return nullptr;
  PyObject* resp = args[0];

  Ref accttype = py.get(resp, k.accttype, k.empty);
  if (!accttype) return nullptr;
  Ref stock_id = py.get(resp, k.stock_id, k.empty);
  if (!stock_id) return nullptr;
  Ref code = strip_spaces(stock_id.get());
  if (!code) return nullptr;
  Ref market = py.get(resp, k.market_id, k.empty);
  if (!market) return nullptr;
  Ref name = py.get(resp, k.name_zh, k.empty);
  if (!name) return nullptr;

  Ref table = py.global(k.market_id);
  if (!table) return nullptr;
  Ref exchange = py.getattr(table.get(), market.get());
  if (!exchange) return nullptr;
  // "{}{}".format(exchange, code)
  Ref exchange_text = Ref::steal(PyObject_Format(exchange.get(), nullptr));
  if (!exchange_text) return nullptr;
  Ref code_text = Ref::steal(PyObject_Format(code.get(), nullptr));
  if (!code_text) return nullptr;
  Ref symbol = Ref::steal(PyUnicode_Concat(exchange_text.get(), code_text.get()));
  if (!symbol) return nullptr;

  int is_stock = PyObject_RichCompareBool(accttype.get(), k.stock_accttype, Py_EQ);
  if (is_stock < 0) return nullptr;
  if (is_stock) {
    Ref cls = py.global(k.Stock);
    if (!cls) return nullptr;
    return py.call(cls.get(), {symbol.get(), exchange.get(), code.get(), name.get()}, kw.stock)
        .release();
  }
  Ref cls = py.global(k.Contract);
  if (!cls) return nullptr;
  return py
      .call(cls.get(), {k.stk, symbol.get(), exchange.get(), code.get(), name.get()}, kw.contract)
      .release();
}

// py.getattr(oprops.<table>, row.get(key, dflt)): a wire code back to the order's value.
Ref decode(PyObject* row, PyObject* key, PyObject* dflt, PyObject* table_name) {
  Ref code = py.get(row, key, dflt);
  if (!code) return code;
  Ref oprops = py.global(k.oprops);
  if (!oprops) return oprops;
  Ref table = py.getattr(oprops.get(), table_name);
  if (!table) return table;
  return py.getattr(table.get(), code.get());
}

PyObject* queryresp2order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("queryresp2order", nargs, kwnames)) return nullptr;
  PyObject* resp = args[0];

  Ref action = decode(resp, k.ord_bs, k.buy, k.action);
  if (!action) return nullptr;
  Ref order_type = decode(resp, k.ord_type1, k.code_zero, k.order_type);
  if (!order_type) return nullptr;
  Ref order_cond = decode(resp, k.ord_type2, k.code_zero, k.order_cond);
  if (!order_cond) return nullptr;
  Ref price_type = decode(resp, k.price_type, k.space, k.price_type);
  if (!price_type) return nullptr;

  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref price_raw = py.get(resp, k.price, zero.get());
  if (!price_raw) return nullptr;
  Ref price = Ref::steal(PyNumber_Float(price_raw.get()));
  if (!price) return nullptr;
  Ref qty = py.get(resp, k.qty, zero.get());
  if (!qty) return nullptr;
  Ref ordno = py.get(resp, k.ord_no, k.empty);
  if (!ordno) return nullptr;
  Ref seqno = row_seqno(resp);
  if (!seqno) return nullptr;

  Ref odd = odd_lot_type();
  if (!odd) return nullptr;
  int lots = PyObject_RichCompareBool(order_type.get(), odd.get(), Py_NE);
  if (lots < 0) return nullptr;
  if (lots) {
    qty = divide_truncated(qty.get(), kLotSize);
    if (!qty) return nullptr;
  }

  Ref cls = py.global(k.Order);
  if (!cls) return nullptr;
  return py
      .call(cls.get(),
            {action.get(), price_type.get(), order_type.get(), order_cond.get(), price.get(),
             qty.get(), ordno.get(), seqno.get()},
            kw.order)
      .release();
}

PyObject* queryresp2orderstatus(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  if (!pyext::check_one_argument("queryresp2orderstatus", nargs, kwnames)) return nullptr;
  PyObject* resp = args[0];

  Ref id = row_order_id(resp);
  if (!id) return nullptr;

  // The first 8 characters of "view_seq" are the order date.
  Ref view_seq = py.get(resp, k.view_seq, k.empty);
  if (!view_seq) return nullptr;
  Ref eight = Ref::steal(PyLong_FromLong(8));
  if (!eight) return nullptr;
  Ref head = Ref::steal(PySlice_New(nullptr, eight.get(), nullptr));
  if (!head) return nullptr;
  Ref date = Ref::steal(PyObject_GetItem(view_seq.get(), head.get()));
  if (!date) return nullptr;
  Ref time = py.get(resp, k.ord_time, k.empty);
  if (!time) return nullptr;
  Ref text = Ref::steal(PyNumber_Add(date.get(), time.get()));
  if (!text) return nullptr;
  Ref when = parse_datetime(text.get(), k.view_time_format);
  if (!when) return nullptr;

  // The class first, then the status member given to it.
  Ref cls = py.global(k.OrderStatus);
  if (!cls) return nullptr;
  Ref status = status_member(k.PendingSubmit);
  if (!status) return nullptr;
  return py.call(cls.get(), {id.get(), when.get(), status.get()}, kw.order_status).release();
}

PyObject* stock_resp2trade(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("stock_resp2trade", {"resp", "trade"}, 2);
  PyObject* v[2];
  if (!sig.bind(nullptr, args, nargs, kwnames, v)) return nullptr;
  // named by plain variables, which the lambdas below can capture
  PyObject* const resp = v[0];
  PyObject* const trade_arg = v[1];

  Ref trade = Ref::borrow(trade_arg);
  int given = PyObject_IsTrue(trade.get());
  if (given < 0) return nullptr;
  if (!given) {
    Ref cls = py.global(k.Trade);
    if (!cls) return nullptr;
    auto convert = [resp](PyObject* name) { return py.call_global(name, {resp}); };
    Ref contract = convert(k.queryresp2contract);
    if (!contract) return nullptr;
    Ref order = convert(k.queryresp2order);
    if (!order) return nullptr;
    Ref status = convert(k.queryresp2orderstatus);
    if (!status) return nullptr;
    trade = py.call(cls.get(), {contract.get(), order.get(), status.get()}, kw.trade);
    if (!trade) return nullptr;
  }

  // Quantities come in shares: lots of 1000, except for odd-lot orders.
  Ref order = py.getattr(trade.get(), k.order);
  if (!order) return nullptr;
  Ref order_type = py.getattr(order.get(), k.order_type);
  if (!order_type) return nullptr;
  Ref odd = odd_lot_type();
  if (!odd) return nullptr;
  int is_odd = PyObject_RichCompareBool(order_type.get(), odd.get(), Py_EQ);
  if (is_odd < 0) return nullptr;
  const long div_unit = is_odd ? 1 : kLotSize;

  Ref ordno = py.get(resp, k.ord_no, k.empty);
  if (!ordno) return nullptr;
  order = py.getattr(trade.get(), k.order);
  if (!order || PyObject_SetAttr(order.get(), k.ordno, ordno.get()) < 0) return nullptr;

  // trade.status.<attr> = value: the value first, then trade.status afresh.
  auto set_status = [&trade](PyObject* attr, const Ref& value) -> bool {
    if (!value) return false;
    Ref status = py.getattr(trade.get(), k.status);
    return status && PyObject_SetAttr(status.get(), attr, value.get()) == 0;
  };
  if (!set_status(k.status_code, py.get(resp, k.code, k.empty))) return nullptr;
  Ref errmsg = py.get(resp, k.errmsg, k.empty);
  if (!errmsg || !set_status(k.msg, strip_spaces(errmsg.get()))) return nullptr;

  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  auto quantity = [&](PyObject* key, PyObject* attr) -> bool {
    Ref raw = py.get(resp, key, zero.get());
    if (!raw) return false;
    Ref shares = Ref::steal(PyNumber_Long(raw.get()));
    if (!shares) return false;
    return set_status(attr, divide_truncated(shares.get(), div_unit));
  };
  if (!quantity(k.match_qty, k.deal_quantity) || !quantity(k.cancel_qty, k.cancel_quantity))
    return nullptr;
  return trade.release();
}

// ---------------------------------------------------------------------------

const char kPlaceDoc[] =
    "_place_stock_order(product_id, market_id, price, quantity, action, order_type, order_cond, "
    "price_type, first_sell, account, ca_content, client, **kwargs)\n"
    "\n"
    "Place a stock order.\n"
    "\n"
    "Args:\n"
    "    product_id (str): product code\n"
    "    market_id (str): market\n"
    "        \"S\": TSE\n"
    "        \"O\": OTC\n"
    "        \"R\": OES\n"
    "    price (float or int): order price\n"
    "    quantity (int): order quantity\n"
    "    action (str):\n"
    "        \"B\": buy\n"
    "        \"S\": sell\n"
    "    order_type (str):\n"
    "        TSE and OTC:\n"
    "            \"0\": 普通 (regular)\n"
    "            \"1\": 鉅額 (block trade)\n"
    "            \"2\": 零股 (odd lot)\n"
    "            \"3\": 確認\n"
    "            \"P\": 盤後 (after hours)\n"
    "        OES:\n"
    "            \"0\": 整股 (round lot)\n"
    "            \"2\": 零股 (odd lot)\n"
    "            興櫃黃金需為0\n"
    "    order_cond (str):\n"
    "        TSE and OTC:\n"
    "            \"0\": 現股 (cash)\n"
    "            \"3\": 融資 (margin purchase)\n"
    "            \"4\": 融券 (short sale)\n"
    "        OES:\n"
    "            \"1\": 餘額交割\n"
    "            \"3\": 推薦券商選擇\n"
    "    price_type (str):\n"
    "        \" \": 限價 (limit)\n"
    "        \"1\": 平盤 (flat, the reference price)\n"
    "        \"2\": 漲停 (limit up)\n"
    "        \"3\": 跌停 (limit down)\n"
    "    first_sell (str):\n"
    "        \"Y\": yes\n"
    "        \"N\": no\n"
    "    account: the account object (broker_id, account_id)\n"
    "    ca_content: the signature, sent unchanged\n"
    "    client: the HTTP client\n"
    "\n"
    "Returns:\n"
    "    the parsed answer of the service\n";

const char kQueryDoc[] =
    "_query_stock_order(action, account, stock_id, client)\n"
    "\n"
    "Query stock orders.\n"
    "\n"
    "Args:\n"
    "    action (str): query mode\n"
    "        \"userid\": the orders of the user\n"
    "        \"account\": the orders of the account\n"
    "    account: the account object (broker_id, account_id)\n"
    "    stock_id (str): product code; the empty text for all products\n"
    "    client: the HTTP client\n"
    "\n"
    "Returns:\n"
    "    the parsed answer of the service\n";

PyMethodDef functions[] = {
    PYEXT_METHOD("get_web_id", get_web_id, nullptr),
    PYEXT_METHOD("_place_stock_order", place_stock_order_raw, kPlaceDoc),
    PYEXT_METHOD("_cancel_stock_order", cancel_stock_order_raw, nullptr),
    PYEXT_METHOD("cancel_stock_order", cancel_stock_order, nullptr),
    PYEXT_METHOD("_update_stock_order_qty", update_stock_order_qty_raw, nullptr),
    PYEXT_METHOD("update_stock_order_qty", update_stock_order_qty, nullptr),
    PYEXT_METHOD("convert_order_props", convert_order_props, nullptr),
    PYEXT_METHOD("prepare_stock_input", prepare_stock_input, nullptr),
    PYEXT_METHOD("place_stock_order", place_stock_order, nullptr),
    PYEXT_METHOD("res2order", res2order, nullptr),
    PYEXT_METHOD("res2orderstatus", res2orderstatus, nullptr),
    PYEXT_METHOD("stock_resp2order_status", stock_resp2order_status, nullptr),
    PYEXT_METHOD("_query_stock_order", query_stock_order_raw, kQueryDoc),
    PYEXT_METHOD("query_stock_order", query_stock_order, nullptr),
    PYEXT_METHOD("queryresp2contract", queryresp2contract, nullptr),
    PYEXT_METHOD("queryresp2order", queryresp2order, nullptr),
    PYEXT_METHOD("queryresp2orderstatus", queryresp2orderstatus, nullptr),
    PYEXT_METHOD("stock_resp2trade", stock_resp2trade, nullptr),
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.http.stock.order");

}  // namespace

PYEXT_MODINIT PyInit_order() {
  if (!pyext::prepare() || !broker::prepare() || !k.intern() || !kw.make()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(&module_def));
  if (!m) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());
  if (!pyext::import_module(dict, "datetime", "dt") ||
      !pyext::import_from(dict, "kelvora.utils", {"log"}) ||
      !pyext::import_from(dict, "kelvora.account", {"StockAccount"}) ||
      !pyext::import_from(dict, "kelvora.contracts", {"Stock", "Contract"}) ||
      !pyext::import_from(dict, "kelvora.order", {"Order", "OrderStatus", "Status", "Trade"}) ||
      !pyext::import_from(dict, "kelvora.backend.http.utils", {"hash_orderid"}) ||
      !pyext::import_from(dict, "kelvora.backend.http.stock.constant", {"oprops", "market_id"}) ||
      !pyext::import_from(dict, "kelvora.orderprops", {"OrderProps"}) ||
      !pyext::add_functions(m.get(), functions))
    return nullptr;
  py.bind(dict);
  return m.release();
}
