// What the files of the stock order module (kelvora.backend.http.stock.order)
// share. Each file does one job:
//   order.cpp          the module: its state, its function table and its init
//   order_requests.cpp the raw requests: their bodies, posted through the host's
//                      client, and the answers parsed
//   order_actions.cpp  the calls on the host's order model: its properties turned
//                      into the raw requests' arguments, the requests made, the
//                      order query's rows indexed
//   order_answers.cpp  the broker's answers and query rows turned into the host's
//                      order model
// Every host name and sister function is looked up in the module namespace when
// it is used, so the host may rebind any of them after import. Nothing is caught:
// whatever a step raises reaches the caller, and nothing is sent once a step
// before the post has failed. Nothing here is exported.
#pragma once

#include "args.h"
#include "calls.h"
#include "names.h"

namespace stock_order {

using pyext::Ref;
using pyext::Signature;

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
  X(reduce_qty, "reduce_qty")                                                         \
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
PYEXT_KWNAMES_TABLE(KwNames, ORDER_KWNAMES);

// What the module holds for the life of the process, all made by its init before
// any of its functions can run (order.cpp); an init that fails leaves what it made
// whole, for the next try to reuse.
struct State {
  Names names;      // interned names
  KwNames kwnames;  // keyword-name tuples
  pyext::Calls py;  // bound to the module namespace, last in the init
};
extern State g_state;

constexpr long kLotSize = 1000;

// d[key] = value, where a null value is a failed lookup whose exception is set.
inline bool set_item(PyObject* d, PyObject* key, const Ref& value) {
  return value && PyDict_SetItem(d, key, value.get()) == 0;
}

// order_answers.cpp: the order ID of a query row, its stock_id stripped of spaces,
// then its sequence number, hashed.
Ref row_order_id(PyObject* row);

// The module's functions, as its function table lists them.
#define ORDER_FUNCTION(name) \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// order_requests.cpp
ORDER_FUNCTION(get_web_id)
ORDER_FUNCTION(place_stock_order_raw)
ORDER_FUNCTION(cancel_stock_order_raw)
ORDER_FUNCTION(update_stock_order_qty_raw)
ORDER_FUNCTION(query_stock_order_raw)
// order_actions.cpp
ORDER_FUNCTION(convert_order_props)
ORDER_FUNCTION(prepare_stock_input)
ORDER_FUNCTION(place_stock_order)
ORDER_FUNCTION(cancel_stock_order)
ORDER_FUNCTION(update_stock_order_qty)
ORDER_FUNCTION(query_stock_order)
// order_answers.cpp
ORDER_FUNCTION(res2order)
ORDER_FUNCTION(res2orderstatus)
ORDER_FUNCTION(stock_resp2order_status)
ORDER_FUNCTION(queryresp2contract)
ORDER_FUNCTION(queryresp2order)
ORDER_FUNCTION(queryresp2orderstatus)
ORDER_FUNCTION(stock_resp2trade)
#undef ORDER_FUNCTION

}  // namespace stock_order
