// The order module's answers turned into the host's order model: the answer of a
// placed order (res2order, res2orderstatus, stock_resp2order_status) and the rows
// of the order query (queryresp2contract, queryresp2order, queryresp2orderstatus,
// stock_resp2trade).

#include "broker.h"
#include "order_internal.h"
#include "text.h"

namespace stock_order {

namespace {

// dt.datetime.strptime(text, fmt), or None for an empty text.
Ref parse_datetime(PyObject* text, PyObject* fmt) {
  // PyObject_IsTrue gives -1 when the truth test itself raises. The null Ref then means failure
  // with the exception set, while None is a real result that callers store as the time.
  int nonempty = PyObject_IsTrue(text);
  if (nonempty < 0) return Ref();
  if (!nonempty) return Ref::borrow(Py_None);
  Ref dt = g_state.py.global(g_state.names.dt);
  if (!dt) return dt;
  Ref datetime = g_state.py.getattr(dt.get(), g_state.names.datetime);
  if (!datetime) return datetime;
  return g_state.py.call_method(datetime.get(), g_state.names.strptime, {text, fmt});
}

// Status.<member>
Ref status_member(PyObject* member) {
  // A failed lookup returns its own null Ref with the exception already set, and the callers here
  // test only for null.
  Ref status = g_state.py.global(g_state.names.Status);
  if (!status) return status;
  return g_state.py.getattr(status.get(), member);
}

// OrderProps.Stock.order_type.Odd
Ref odd_lot_type() {
  // The member is fetched again on each call and compared by equality in queryresp2order and
  // share_divisor, so both follow whatever the host's OrderProps holds at that moment.
  Ref props = g_state.py.global(g_state.names.OrderProps);
  if (!props) return props;
  Ref stock = g_state.py.getattr(props.get(), g_state.names.Stock);
  if (!stock) return stock;
  Ref order_type = g_state.py.getattr(stock.get(), g_state.names.order_type);
  if (!order_type) return order_type;
  return g_state.py.getattr(order_type.get(), g_state.names.Odd);
}

// hash_orderid(pid, seqno), found now.
Ref order_id(PyObject* pid, PyObject* seqno) {
  // The arguments are positional, product ID first and sequence number second. Swapping them would
  // change the ID of placed orders and query rows alike, since both come through here.
  return g_state.py.call_global(g_state.names.hash_orderid, {pid, seqno});
}

// str(row.get("sord_seq", "")): the sequence number of a query row.
Ref row_seqno(PyObject* row) {
  // The str() makes the result independent of how the row carries the number: 123 and "123" both
  // become "123", for the hash as well as for the order's seqno.
  Ref seq = g_state.py.get(row, g_state.names.sord_seq, g_state.names.empty);
  if (!seq) return seq;
  return Ref::steal(PyObject_Str(seq.get()));
}

// int(value / divisor): true division, truncated toward zero.
Ref divide_truncated(PyObject* value, long divisor) {
  // With a divisor of 1000, 2500 becomes 2.5 and then 2, so a partial lot is dropped. The result
  // is an int even for a divisor of 1. The divisor must not be 0; share_divisor returns 0 only for
  // a failure, and its caller stops there.
  Ref d = Ref::steal(PyLong_FromLong(divisor));
  if (!d) return d;
  Ref q = Ref::steal(PyNumber_TrueDivide(value, d.get()));
  if (!q) return q;
  return Ref::steal(PyNumber_Long(q.get()));
}

// g_state.py.getattr(oprops.<table>, row.get(key, dflt)): a wire code back to the order's value.
Ref decode(PyObject* row, PyObject* key, PyObject* dflt, PyObject* table_name) {
  // The default covers a missing key only. The code found is then used as an attribute name on the
  // table, so an unknown code is answered, or refused, by the table itself. convert_order_props
  // reads the same oprops tables with the order's value as the name, so they have to serve both
  // directions.
  Ref code = g_state.py.get(row, key, dflt);
  if (!code) return code;
  Ref oprops = g_state.py.global(g_state.names.oprops);
  if (!oprops) return oprops;
  Ref table = g_state.py.getattr(oprops.get(), table_name);
  if (!table) return table;
  return g_state.py.getattr(table.get(), code.get());
}

}  // namespace

// query_stock_order uses this as the key of its index and queryresp2orderstatus as the status ID,
// so both derive a row's ID from the same two inputs.
Ref row_order_id(PyObject* row) {
  Ref stock_id = g_state.py.get(row, g_state.names.stock_id, g_state.names.empty);
  if (!stock_id) return stock_id;
  // Padding must go before hashing: "2330  " and "2330" would otherwise give the hash different
  // inputs for one stock.
  Ref pid = Ref::steal(pyext::strip_spaces(stock_id.get()));
  if (!pid) return pid;
  Ref seqno = row_seqno(row);
  if (!seqno) return seqno;
  return order_id(pid.get(), seqno.get());
}

// ---------------------------------------------------------------------------
// Place answer

PyObject* res2order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The caller's order is changed in place and handed back, not copied. seqno is written before
  // ordno, so a failure on the second leaves the first already set.
  static const Signature sig("res2order", {"resp_result", "order"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [result, order] = *v;
  Ref seqno = g_state.py.get(result, g_state.names.ord_seq, g_state.names.empty);
  if (!seqno || PyObject_SetAttr(order, g_state.names.seqno, seqno.get()) < 0) return nullptr;
  Ref ordno = g_state.py.get(result, g_state.names.ord_no, g_state.names.empty);
  if (!ordno || PyObject_SetAttr(order, g_state.names.ordno, ordno.get()) < 0) return nullptr;
  // The argument belongs to the caller, while a returned object must carry a reference of its own.
  Py_INCREF(order);
  return order;
}

// Builds the status of an order just placed from three parts: the hashed ID, the joined date and
// time, and a member chosen by the success flag. A refused order still gets a full OrderStatus, so
// its answer passes through the same ID and time steps as an accepted one.
PyObject* res2orderstatus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("res2orderstatus", {"resp_result", "successed"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [result, successed] = *v;

  Ref pid = g_state.py.get(result, g_state.names.stock_id, g_state.names.empty);
  if (!pid) return nullptr;
  Ref seqno = g_state.py.get(result, g_state.names.ord_seq, g_state.names.empty);
  if (!seqno) return nullptr;
  Ref id = order_id(pid.get(), seqno.get());
  if (!id) return nullptr;

  Ref date = g_state.py.get(result, g_state.names.ord_date, g_state.names.empty);
  if (!date) return nullptr;
  Ref time = g_state.py.get(result, g_state.names.ord_time, g_state.names.empty);
  if (!time) return nullptr;
  // Date and time are joined without a separator because answer_time_format has none: "20240102"
  // and "09:30:00" give "2024010209:30:00". The colons belong to the time part.
  Ref text = Ref::steal(PyNumber_Add(date.get(), time.get()));
  if (!text) return nullptr;
  Ref when = parse_datetime(text.get(), g_state.names.answer_time_format);
  if (!when) return nullptr;

  // The flag may be any object, since Python code can call this function directly, so its truth is
  // tested instead of comparing it with True.
  int ok = PyObject_IsTrue(successed);
  if (ok < 0) return nullptr;
  Ref status = status_member(ok ? g_state.names.PendingSubmit : g_state.names.Failed);
  if (!status) return nullptr;
  Ref cls = g_state.py.global(g_state.names.OrderStatus);
  if (!cls) return nullptr;
  // The values are matched to kwnames.order_status by position, so they must stay in its order:
  // id, order_datetime, status.
  return g_state.py
      .call(cls.get(), {id.get(), when.get(), status.get()}, g_state.kwnames.order_status)
      .release();
}

// Returns the tuple (order, status, success flag) for a place answer. res2order runs first and
// writes to the caller's order, so if res2orderstatus then fails, the order keeps its new numbers
// although no tuple is returned.
PyObject* stock_resp2order_status(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Signature sig("stock_resp2order_status", {"resp", "order"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [resp, order_arg] = *v;

  // With an empty dict in place of a missing result, both conversions still run and take their own
  // defaults field by field.
  Ref empty = Ref::steal(PyDict_New());
  if (!empty) return nullptr;
  Ref result = g_state.py.get(resp, g_state.names.result, empty.get());
  if (!result) return nullptr;
  // The outcome has three states: negative is an error with an exception set, zero a refused
  // order, anything else success. The negative case must be tested first, or it would count as
  // success below.
  int ok = broker::answer_succeeded(resp);
  if (ok < 0) return nullptr;
  PyObject* successed = ok ? Py_True : Py_False;

  Ref order = g_state.py.call_global(g_state.names.res2order, {result.get(), order_arg});
  if (!order) return nullptr;
  Ref status = g_state.py.call_global(g_state.names.res2orderstatus, {result.get(), successed});
  if (!status) return nullptr;
  // PyTuple_Pack takes its own references, so the Refs can release theirs on return.
  return PyTuple_Pack(3, order.get(), status.get(), successed);
}

// ---------------------------------------------------------------------------
// Query rows

PyObject* queryresp2contract(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // Turns a query row into a Stock or a more general Contract. The row's fields are read first,
  // then the market code is translated to an exchange, and the account type picks the class last.
  if (!pyext::check_one_argument("queryresp2contract", nargs, kwnames)) return nullptr;
  PyObject* resp = args[0];

  Ref accttype = g_state.py.get(resp, g_state.names.accttype, g_state.names.empty);
  if (!accttype) return nullptr;
  Ref stock_id = g_state.py.get(resp, g_state.names.stock_id, g_state.names.empty);
  if (!stock_id) return nullptr;
  // The stripped code serves both as the contract's code and as the tail of its symbol, so padding
  // reaches neither.
  Ref code = Ref::steal(pyext::strip_spaces(stock_id.get()));
  if (!code) return nullptr;
  Ref market = g_state.py.get(resp, g_state.names.market_id, g_state.names.empty);
  if (!market) return nullptr;
  Ref name = g_state.py.get(resp, g_state.names.name_zh, g_state.names.empty);
  if (!name) return nullptr;

  // The same name is a key of the row above and a module-level table here. prepare_stock_input
  // looks up this table by exchange to get the market code; here the market code is the name
  // looked up and the exchange the answer.
  Ref table = g_state.py.global(g_state.names.market_id);
  if (!table) return nullptr;
  Ref exchange = g_state.py.getattr(table.get(), market.get());
  if (!exchange) return nullptr;
  // "{}{}".format(exchange, code)
  Ref symbol = pyext::format_joined(nullptr, {exchange.get(), code.get()});
  if (!symbol) return nullptr;

  // Only an account type equal to "S" makes a Stock; every other value falls through to Contract
  // below.
  int is_stock = PyObject_RichCompareBool(accttype.get(), g_state.names.stock_accttype, Py_EQ);
  if (is_stock < 0) return nullptr;
  if (is_stock) {
    Ref cls = g_state.py.global(g_state.names.Stock);
    if (!cls) return nullptr;
    return g_state.py
        .call(cls.get(), {symbol.get(), exchange.get(), code.get(), name.get()},
              g_state.kwnames.stock)
        .release();
  }
  Ref cls = g_state.py.global(g_state.names.Contract);
  if (!cls) return nullptr;
  // Contract takes the security type explicitly, ahead of the four values that Stock also gets.
  // The list must keep the order of kwnames.contract.
  return g_state.py
      .call(cls.get(), {g_state.names.stk, symbol.get(), exchange.get(), code.get(), name.get()},
            g_state.kwnames.contract)
      .release();
}

// Rebuilds the host's order from a query row: four wire codes are decoded through the oprops
// tables, the price becomes a float, and the share quantity becomes lots unless the order is an
// odd lot. The order type must be decoded before the quantity can be settled.
PyObject* queryresp2order(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("queryresp2order", nargs, kwnames)) return nullptr;
  PyObject* resp = args[0];

  Ref action = decode(resp, g_state.names.ord_bs, g_state.names.buy, g_state.names.action);
  if (!action) return nullptr;
  // The row's key and the table's name differ here: ord_type1 is decoded by the order_type table,
  // and ord_type2 by order_cond.
  Ref order_type =
      decode(resp, g_state.names.ord_type1, g_state.names.code_zero, g_state.names.order_type);
  if (!order_type) return nullptr;
  Ref order_cond =
      decode(resp, g_state.names.ord_type2, g_state.names.code_zero, g_state.names.order_cond);
  if (!order_cond) return nullptr;
  // A missing price_type is looked up as a single space, so the table has to answer for that name
  // too.
  Ref price_type =
      decode(resp, g_state.names.price_type, g_state.names.space, g_state.names.price_type);
  if (!price_type) return nullptr;

  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref price_raw = g_state.py.get(resp, g_state.names.price, zero.get());
  if (!price_raw) return nullptr;
  // The float conversion accepts numbers and numeric text alike: "12.5" and 12.5 both give 12.5.
  Ref price = Ref::steal(PyNumber_Float(price_raw.get()));
  if (!price) return nullptr;
  Ref qty = g_state.py.get(resp, g_state.names.qty, zero.get());
  if (!qty) return nullptr;
  Ref ordno = g_state.py.get(resp, g_state.names.ord_no, g_state.names.empty);
  if (!ordno) return nullptr;
  Ref seqno = row_seqno(resp);
  if (!seqno) return nullptr;

  Ref odd = odd_lot_type();
  if (!odd) return nullptr;
  int lots = PyObject_RichCompareBool(order_type.get(), odd.get(), Py_NE);
  if (lots < 0) return nullptr;
  if (lots) {
    // 3000 shares become 3 lots, while an odd-lot order of 150 skips this and keeps 150.
    // stock_resp2trade applies the same split to the matched and cancelled quantities, so the
    // units of an order and its status agree.
    qty = divide_truncated(qty.get(), kLotSize);
    if (!qty) return nullptr;
  }

  Ref cls = g_state.py.global(g_state.names.Order);
  if (!cls) return nullptr;
  // The order of the eight values is that of kwnames.order, not the order of decoding above:
  // price_type comes second although it was decoded last.
  return g_state.py
      .call(cls.get(),
            {action.get(), price_type.get(), order_type.get(), order_cond.get(), price.get(),
             qty.get(), ordno.get(), seqno.get()},
            g_state.kwnames.order)
      .release();
}

// The status member is PendingSubmit whatever the row says. The row's own status code is not read
// here; update_status stores it in status_code afterwards.
PyObject* queryresp2orderstatus(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  if (!pyext::check_one_argument("queryresp2orderstatus", nargs, kwnames)) return nullptr;
  PyObject* resp = args[0];

  Ref id = row_order_id(resp);
  if (!id) return nullptr;

  // The first 8 characters of "view_seq" are the order date.
  Ref view_seq = g_state.py.get(resp, g_state.names.view_seq, g_state.names.empty);
  if (!view_seq) return nullptr;
  Ref eight = Ref::steal(PyLong_FromLong(8));
  if (!eight) return nullptr;
  Ref head = Ref::steal(PySlice_New(nullptr, eight.get(), nullptr));
  if (!head) return nullptr;
  // A slice does not raise on a string shorter than 8 characters; it gives what there is, and a
  // bad date shows up only in the parsing below.
  Ref date = Ref::steal(PyObject_GetItem(view_seq.get(), head.get()));
  if (!date) return nullptr;
  Ref time = g_state.py.get(resp, g_state.names.ord_time, g_state.names.empty);
  if (!time) return nullptr;
  // Unlike a place answer, view_time_format expects no colons: "20240102" and "093000" give
  // "20240102093000", read as 09:30:00 on 2 January 2024.
  Ref text = Ref::steal(PyNumber_Add(date.get(), time.get()));
  if (!text) return nullptr;
  Ref when = parse_datetime(text.get(), g_state.names.view_time_format);
  if (!when) return nullptr;

  // The class first, then the status member given to it.
  Ref cls = g_state.py.global(g_state.names.OrderStatus);
  if (!cls) return nullptr;
  Ref status = status_member(g_state.names.PendingSubmit);
  if (!status) return nullptr;
  return g_state.py
      .call(cls.get(), {id.get(), when.get(), status.get()}, g_state.kwnames.order_status)
      .release();
}

namespace {

// The trade given, or, when it is false, Trade(contract=..., order=..., status=...)
// from the row's three conversions.
Ref trade_of(PyObject* resp, PyObject* given_trade) {
  // A true trade is reused as the same object, so the updates that follow are visible to whoever
  // holds it. Its contract and order are not rebuilt from the row.
  int given = PyObject_IsTrue(given_trade);
  if (given < 0) return Ref();
  if (given) return Ref::borrow(given_trade);
  Ref cls = g_state.py.global(g_state.names.Trade);
  if (!cls) return cls;
  // The conversions are called by name through the module namespace, so a rebound one takes effect
  // here as well.
  auto convert = [resp](PyObject* name) { return g_state.py.call_global(name, {resp}); };
  Ref contract = convert(g_state.names.queryresp2contract);
  if (!contract) return contract;
  Ref order = convert(g_state.names.queryresp2order);
  if (!order) return order;
  Ref status = convert(g_state.names.queryresp2orderstatus);
  if (!status) return status;
  return g_state.py.call(cls.get(), {contract.get(), order.get(), status.get()},
                         g_state.kwnames.trade);
}

// What the row's share quantities are divided by: lots of 1000, except for an
// odd-lot order (1). 0 with an exception set when a step fails.
long share_divisor(PyObject* trade) {
  // The type comes from the trade's order, not from the row, so for a trade passed in its own
  // order_type decides the unit. Zero can signal failure because the real results are only 1 and
  // 1000.
  Ref order = g_state.py.getattr(trade, g_state.names.order);
  if (!order) return 0;
  Ref order_type = g_state.py.getattr(order.get(), g_state.names.order_type);
  if (!order_type) return 0;
  Ref odd = odd_lot_type();
  if (!odd) return 0;
  int is_odd = PyObject_RichCompareBool(order_type.get(), odd.get(), Py_EQ);
  if (is_odd < 0) return 0;
  return is_odd ? 1 : kLotSize;
}

// trade.status.<attr> = value: the value first, then trade.status afresh.
bool set_status(PyObject* trade, PyObject* attr, const Ref& value) {
  // A null value is a lookup or conversion that failed with its exception set, which lets callers
  // pass a result straight in without checking it.
  if (!value) return false;
  Ref status = g_state.py.getattr(trade, g_state.names.status);
  return status && PyObject_SetAttr(status.get(), attr, value.get()) == 0;
}

// The row's status code, message and quantities, set on trade.status.
bool update_status(PyObject* trade, PyObject* resp, long divisor) {
  // change_from_trade later reads this status_code back through preorder_flag, where "PR" turns on
  // the pre-order flag of a cancel or quantity change.
  if (!set_status(trade, g_state.names.status_code,
                  g_state.py.get(resp, g_state.names.code, g_state.names.empty)))
    return false;
  Ref errmsg = g_state.py.get(resp, g_state.names.errmsg, g_state.names.empty);
  if (!errmsg ||
      !set_status(trade, g_state.names.msg, Ref::steal(pyext::strip_spaces(errmsg.get()))))
    return false;

  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  // The raw quantity goes through int() before the division, so text is accepted: "2000" becomes
  // 2000 shares and then 2 lots, or stays 2000 with a divisor of 1.
  auto quantity = [&](PyObject* key, PyObject* attr) -> bool {
    Ref raw = g_state.py.get(resp, key, zero.get());
    if (!raw) return false;
    Ref shares = Ref::steal(PyNumber_Long(raw.get()));
    if (!shares) return false;
    return set_status(trade, attr, divide_truncated(shares.get(), divisor));
  };
  // The first failure stops the chain, and fields already set on the status stay set.
  return quantity(g_state.names.match_qty, g_state.names.deal_quantity) &&
         quantity(g_state.names.cancel_qty, g_state.names.cancel_quantity);
}

}  // namespace

// Brings a trade up to date with a query row, creating it first when none is given. On a trade
// passed in, only the order's ordno and the status code, message and two quantities are
// overwritten; its price and ordered quantity stay as they were.
PyObject* stock_resp2trade(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig("stock_resp2trade", {"resp", "trade"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [resp, trade_arg] = *v;

  Ref trade = trade_of(resp, trade_arg);
  if (!trade) return nullptr;
  // The divisor is worked out before anything is written, so a failure to read the order type
  // leaves a trade passed in untouched.
  const long divisor = share_divisor(trade.get());
  if (!divisor) return nullptr;

  Ref ordno = g_state.py.get(resp, g_state.names.ord_no, g_state.names.empty);
  if (!ordno) return nullptr;
  Ref order = g_state.py.getattr(trade.get(), g_state.names.order);
  if (!order || PyObject_SetAttr(order.get(), g_state.names.ordno, ordno.get()) < 0) return nullptr;

  if (!update_status(trade.get(), resp, divisor)) return nullptr;
  return trade.release();
}
}  // namespace stock_order
