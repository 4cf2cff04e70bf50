// The raw requests of the order module: each body built from the arguments and
// the client, posted, and the answer parsed.

#include "broker.h"
#include "order_internal.h"

namespace stock_order {

namespace {

// A copy of a request body without its session token, for the debug log.
Ref without_token(PyObject* body) {
  // The copy is shallow: the values are shared, but removing a key here leaves the caller's dict
  // whole. That matters because post_logged() posts the same body right after logging it, and the
  // request still needs its token.
  Ref copy = Ref::steal(PyDict_Copy(body));
  if (!copy) return copy;
  // PyDict_DelItem raises KeyError when the key is absent, so a body given to post_logged() must
  // already hold a token entry. The empty Ref then goes back with that error set.
  if (PyDict_DelItem(copy.get(), g_state.names.token) < 0) return Ref();
  return copy;
}

// client.session.post(client.<uri_attr>, json=body)
Ref post(PyObject* client, PyObject* uri_attr, PyObject* body) {
  return broker::session_request(client, g_state.names.post, uri_attr, body);
}

// log.debug(response.content)
bool log_response(PyObject* response) {
  // The content is read inside the callable, so the attribute lookup takes place only if log()
  // runs it.
  return g_state.py.log(g_state.names.debug,
                        [response] { return g_state.py.getattr(response, g_state.names.content); });
}

// response.json()
Ref answer_of(PyObject* response) {
  return g_state.py.call_method(response, g_state.names.json, {});
}

// The body logged without its token, posted, the response logged, its answer.
Ref post_logged(PyObject* client, PyObject* uri_attr, PyObject* body) {
  // Logging comes first, so an error raised while doing it ends the call before anything is sent.
  if (!g_state.py.log(g_state.names.debug, [body] { return without_token(body); })) return Ref();
  Ref response = post(client, uri_attr, body);
  // From here on the request has been made. An empty result caused by logging or parsing therefore
  // does not mean that the server received nothing.
  if (!response || !log_response(response.get())) return Ref();
  return answer_of(response.get());
}

// The leading entries of the place, cancel and change bodies: token, ID, IP,
// broker_id, account. account.broker_id and account.account_id are read first,
// then the client as the entries are set.
Ref order_body_head(PyObject* client, PyObject* account) {
  // Both account values are held in Refs until the dict has taken its own references, since
  // PyDict_SetItem does not steal them.
  Ref broker_id = g_state.py.getattr(account, g_state.names.broker_id);
  if (!broker_id) return broker_id;
  Ref account_id = g_state.py.getattr(account, g_state.names.account_id);
  if (!account_id) return account_id;
  Ref body = Ref::steal(PyDict_New());
  if (!body) return body;
  // The chain stops at the first failure, so later client attributes are not read after an error.
  // A dict keeps insertion order, so the sequence of these calls is also the order of the entries
  // in the body; callers append theirs after the account.
  if (!set_item(body.get(), g_state.names.token,
                g_state.py.getattr(client, g_state.names.client_token)) ||
      !set_item(body.get(), g_state.names.ID,
                g_state.py.getattr(client, g_state.names.person_id)) ||
      !set_item(body.get(), g_state.names.IP,
                g_state.py.getattr(client, g_state.names.public_ip)) ||
      PyDict_SetItem(body.get(), g_state.names.broker_id, broker_id.get()) < 0 ||
      PyDict_SetItem(body.get(), g_state.names.account, account_id.get()) < 0)
    return Ref();
  return body;
}

// get_web_id() as found in the module namespace.
Ref web_id() { return g_state.py.call_global(g_state.names.get_web_id, {}); }

// The arguments of a cancel or a quantity change; `reduce_qty` is null for a cancel.
struct OrderChange {
  // The fields are plain pointers that own nothing: the bound arguments of the calling function
  // must outlive the struct. It is filled by position and all fields have one type, so the
  // compiler would not notice two swapped entries; a reordering here has to be repeated in both
  // callers.
  PyObject* product_id;
  PyObject* market_id;
  PyObject* action;
  PyObject* order_type;
  PyObject* order_cond;
  // Null means that the body gets no ord_qty entry at all. Python's None is not null and would be
  // sent as a value.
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
  // Some arguments change name on the way: product_id is stored as stock_id, order_type as
  // ord_type and action as ord_bs. The null test on reduce_qty must precede its PyDict_SetItem,
  // which cannot take a null value.
  if (PyDict_SetItem(b, g_state.names.stock_id, c.product_id) < 0 ||
      PyDict_SetItem(b, g_state.names.market_id, c.market_id) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_type, c.order_type) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_cond, c.order_cond) < 0 ||
      (c.reduce_qty && PyDict_SetItem(b, g_state.names.ord_qty, c.reduce_qty) < 0) ||
      PyDict_SetItem(b, g_state.names.ord_bs, c.action) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_seq, c.ord_seq) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_no, c.ord_no) < 0 ||
      !set_item(b, g_state.names.web_id, web_id()) ||
      PyDict_SetItem(b, g_state.names.is_preorder, c.is_preorder) < 0 ||
      PyDict_SetItem(b, g_state.names.ca_content, c.ca_content) < 0)
    return nullptr;

  // release() hands the reference to the interpreter, or gives null when post_logged() failed with
  // an error set.
  return post_logged(c.client, uri_attr, b).release();
}

}  // namespace

PyObject* get_web_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("get_web_id");
  if (!sig.bind(nullptr, args, nargs, kwnames)) return nullptr;
  // The caller receives a reference of its own. Without the increment, each call would use up one
  // that g_state holds.
  Py_INCREF(g_state.names.web_id_value);
  return g_state.names.web_id_value;
}

PyObject* place_stock_order_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // The names here and the structured binding below pair up by position. The compiler checks that
  // the counts agree, not the order, so change both together.
  static const Signature sig(
      "_place_stock_order",
      {"product_id", "market_id", "price", "quantity", "action", "order_type", "order_cond",
       "price_type", "first_sell", "account", "ca_content", "client"},
      12, pyext::kIgnoreExtraKeywords);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [product_id, market_id, price, quantity, action, order_type, order_cond, price_type,
         first_sell, account, ca_content, client] = *v;

  Ref body = order_body_head(client, account);
  if (!body) return nullptr;
  PyObject* b = body.get();
  if (PyDict_SetItem(b, g_state.names.stock_id, product_id) < 0 ||
      PyDict_SetItem(b, g_state.names.market_id, market_id) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_bs, action) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_price, price) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_qty, quantity) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_type, order_type) < 0 ||
      PyDict_SetItem(b, g_state.names.ord_cond, order_cond) < 0 ||
      PyDict_SetItem(b, g_state.names.price_type, price_type) < 0 ||
      PyDict_SetItem(b, g_state.names.is_first_sell, first_sell) < 0 ||
      !set_item(b, g_state.names.web_id, web_id()) ||
      PyDict_SetItem(b, g_state.names.ca_content, ca_content) < 0)
    return nullptr;

  // This goes through post() and not post_logged(), so unlike a cancel, change or query, neither
  // the body nor the response is logged here.
  Ref response = post(client, g_state.names.s_order_uri, b);
  if (!response) return nullptr;
  // An answer that fails to parse raises after the order was posted, so that exception alone does
  // not show that the order was refused.
  return answer_of(response.get()).release();
}

PyObject* cancel_stock_order_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Signature sig(
      "_cancel_stock_order",
      {"product_id", "market_id", "action", "order_type", "order_cond", "ord_seq", "ord_no",
       "is_preorder", "account", "ca_content", "client"},
      11, pyext::kIgnoreExtraKeywords);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [product_id, market_id, action, order_type, order_cond, ord_seq, ord_no, is_preorder,
         account, ca_content, client] = *v;
  // The nullptr stands sixth, between order_cond and ord_seq, in the place of reduce_qty.
  return send_change({product_id, market_id, action, order_type, order_cond, nullptr, ord_seq,
                      ord_no, is_preorder, account, ca_content, client},
                     g_state.names.s_order_cancel_uri);
}

PyObject* update_stock_order_qty_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static const Signature sig(
      "_update_stock_order_qty",
      {"product_id", "market_id", "action", "order_type", "order_cond", "reduce_qty", "ord_seq",
       "ord_no", "is_preorder", "account", "ca_content", "client"},
      12, pyext::kIgnoreExtraKeywords);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [product_id, market_id, action, order_type, order_cond, reduce_qty, ord_seq, ord_no,
         is_preorder, account, ca_content, client] = *v;
  // reduce_qty travels under ord_qty, the key that holds the quantity in a place request.
  return send_change({product_id, market_id, action, order_type, order_cond, reduce_qty, ord_seq,
                      ord_no, is_preorder, account, ca_content, client},
                     g_state.names.s_order_chqty_uri);
}

PyObject* query_stock_order_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // Unlike the three order functions above, this signature does not pass kIgnoreExtraKeywords.
  static const Signature sig("_query_stock_order", {"action", "account", "stock_id", "client"}, 4);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [action, account, stock_id, client] = *v;

  // The query builds its own head because its entries differ from order_body_head(): person_id is
  // stored as user_id instead of ID, action follows the token, and there is no IP.
  Ref broker_id = g_state.py.getattr(account, g_state.names.broker_id);
  if (!broker_id) return nullptr;
  Ref account_id = g_state.py.getattr(account, g_state.names.account_id);
  if (!account_id) return nullptr;
  Ref body = Ref::steal(PyDict_New());
  if (!body) return nullptr;
  PyObject* b = body.get();
  if (!set_item(b, g_state.names.token, g_state.py.getattr(client, g_state.names.client_token)) ||
      PyDict_SetItem(b, g_state.names.action, action) < 0 ||
      !set_item(b, g_state.names.user_id, g_state.py.getattr(client, g_state.names.person_id)) ||
      PyDict_SetItem(b, g_state.names.broker_id, broker_id.get()) < 0 ||
      PyDict_SetItem(b, g_state.names.account, account_id.get()) < 0 ||
      PyDict_SetItem(b, g_state.names.stock_id, stock_id) < 0)
    return nullptr;

  // The token entry set above is also what lets without_token() succeed on this body.
  return post_logged(client, g_state.names.s_query_order_uri, b).release();
}

}  // namespace stock_order
