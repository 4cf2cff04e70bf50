// kelvora.backend.http.stock.order: stock order requests (place, cancel, change
// quantity, query) sent through the host's HTTP client, and the conversion of the
// broker's answers into the host's order model. This file holds the module's
// state, its function table and its init; order_internal.h lists the other files.

#include "broker.h"
#include "module.h"
#include "order_internal.h"

namespace stock_order {

// One object serves the whole process rather than each module object. PyInit_order fills the names
// and keyword tuples before it creates the module, and binds py at the very end.
State g_state;

namespace {

// CPython decodes this text as UTF-8, so the Chinese terms need a compiler that writes string
// literals in that encoding. With no "--" line after the signature, the full text stays in __doc__
// and no __text_signature__ is derived. Codes depend on their field and market: "S" is a market as
// well as an action, and order type "0" is regular on TSE and OTC but a round lot on OES.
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

// Like the text above, this one must live as long as the process, because the method table stores
// only a pointer to it.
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

// The function objects keep pointers into this table, so it has to be static. A Python name with a
// leading underscore leads to the C++ function ending in _raw: "_cancel_stock_order" is
// cancel_stock_order_raw, while "cancel_stock_order" is the function of that very name. New
// entries go before the null one, where PyModule_AddFunctions stops reading.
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

// The module object keeps a pointer to this definition, which is why it is static. The functions
// are not part of it; the init adds them itself after the imports.
PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.http.stock.order");

}  // namespace
}  // namespace stock_order

using stock_order::g_state;
using stock_order::Ref;

// The import system finds this function by the last part of the dotted module name, so "order"
// here and in module_def must agree.
PYEXT_MODINIT PyInit_order() {
  if (!pyext::prepare() || !broker::prepare() || !g_state.names.intern() || !g_state.kwnames.make())
    return nullptr;
  // m owns the new module, so each early return below also drops the half-filled module.
  Ref m = Ref::steal(PyModule_Create(&stock_order::module_def));
  if (!m) return nullptr;
  // The dict is borrowed from the module and stays valid only while m holds it.
  PyObject* dict = PyModule_GetDict(m.get());
  // The chain works like the import lines at the top of a Python module and stops at the first
  // failure. The datetime module is stored under the name dt. The module's own functions come
  // last, so they would win over an imported object of the same name.
  if (!pyext::import_module(dict, "datetime", "dt") ||
      !pyext::import_from(dict, "kelvora.utils", {"log"}) ||
      !pyext::import_from(dict, "kelvora.account", {"StockAccount"}) ||
      !pyext::import_from(dict, "kelvora.contracts", {"Stock", "Contract"}) ||
      !pyext::import_from(dict, "kelvora.order", {"Order", "OrderStatus", "Status", "Trade"}) ||
      !pyext::import_from(dict, "kelvora.backend.http.utils", {"hash_orderid"}) ||
      !pyext::import_from(dict, "kelvora.backend.http.stock.constant", {"oprops", "market_id"}) ||
      !pyext::import_from(dict, "kelvora.orderprops", {"OrderProps"}) ||
      PyModule_AddFunctions(m.get(), stock_order::functions) < 0)
    return nullptr;
  // Binding waits until nothing more can fail, so a failed init does not leave py bound to the
  // namespace of a discarded module.
  g_state.py.bind(dict);
  return m.release();
}
