// The catalogue module's requests: the three raw list requests through the host
// client's session, and fetch_available_product.

#include "broker.h"
#include "contract_internal.h"

namespace contract {

namespace {

// client.session.<method>(client.<uri>[, json=body]).json()
PyObject* send(PyObject* client, PyObject* method, PyObject* uri_attr, PyObject* body) {
  // The response object is held only until json() returns; release() then hands the parsed answer
  // to the caller as a new reference. If either call fails, the result is null.
  Ref resp = broker::session_request(client, method, uri_attr, body);
  if (!resp) return nullptr;
  return g_state.py.call_method(resp.get(), g_state.names.json, {}).release();
}

}  // namespace

// The client is the one argument. The count has to be checked first, because args[0] may not exist
// until it has passed.
PyObject* list_stock_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("_list_stock_code", nargs, kwnames)) return nullptr;
  return send(args[0], g_state.names.get, g_state.names.s_list_code_uri, nullptr);
}

PyObject* list_tw_index_code(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  if (!pyext::check_one_argument("_list_tw_index_code", nargs, kwnames)) return nullptr;
  return send(args[0], g_state.names.get, g_state.names.index_list_code_uri, nullptr);
}

PyObject* list_futopt_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The names bound from v below follow the order of this list, so the two must change together.
  // fetch_futopt passes its arguments by these keywords.
  static const pyext::Signature sig("_list_futopt_code", {"product_type", "detail", "client"}, 3);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [product_type, detail_arg, client] = *v;
  // Truth testing can run Python code and raise, hence the separate test for a negative result.
  // Any truthy object asks for the detailed list, not just True.
  const int detail = PyObject_IsTrue(detail_arg);
  if (detail < 0) return nullptr;
  Ref payload = Ref::steal(PyDict_New());
  // For product_type "F" and a true detail the body is {"code": "F", "type": "contract"}; a false
  // detail gives "delivery" instead. The product type is sent as given, without being matched
  // against the known letters.
  if (!payload || PyDict_SetItem(payload.get(), g_state.names.code, product_type) < 0 ||
      PyDict_SetItem(payload.get(), g_state.names.type,
                     detail ? g_state.names.contract_type : g_state.names.delivery_type) < 0)
    return nullptr;
  return send(client, g_state.names.post, g_state.names.f_list_code_uri, payload.get());
}

// ---------------------------------------------------------------------------
// fetch_available_product

namespace {

// The values are indices into letters in match and converters in convert, so all three must keep
// the same order. kUnknown comes last and has no entry in either array.
enum Product { kStock, kFuture, kOption, kIndex, kUnknown };

// The first of `order` that `product_type` equals, or kUnknown.
bool match(PyObject* product_type, std::initializer_list<Product> order, Product* out) {
  PyObject* const letters[] = {g_state.names.product_stock, g_state.names.product_future,
                               g_state.names.product_option, g_state.names.product_index};
  for (Product p : order) {
    // The comparison may call a Python __eq__ and raise. A false return therefore means an
    // exception, while a type that equals no letter is a success with kUnknown.
    const int eq = PyObject_RichCompareBool(product_type, letters[p], Py_EQ);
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
  resp = g_state.py.call_global(g_state.names.list_stock_code, {client});
  if (!resp) return false;
  Ref dflt = Ref::steal(PyList_New(0));
  if (!dflt) return false;
  contracts = g_state.py.get(resp.get(), g_state.names.result, dflt.get());
  if (!contracts) return false;
  if (!PyDict_Check(contracts.get())) return true;
  // A dict without "msg" yields None here, which differs from the no-data text, so the dict itself
  // goes on as the payload.
  Ref msg = g_state.py.call_method(contracts.get(), g_state.names.get, {g_state.names.msg});
  if (!msg) return false;
  const int none = PyObject_RichCompareBool(msg.get(), g_state.names.no_data, Py_EQ);
  if (none < 0) return false;
  if (none) contracts = Ref::steal(PyList_New(0));
  return static_cast<bool>(contracts);
}

// The futures or options list in detail: the answer, and the "content" of its
// "result" (a new empty dict standing for each missing key).
bool fetch_futopt(PyObject* client, PyObject* product_type, Ref& resp, Ref& contracts) {
  // All three values are passed by keyword, in the order of the names in futopt_list. Py_True
  // makes the request ask for the "contract" type.
  resp = g_state.py.call_global(g_state.names.list_futopt_code, {product_type, Py_True, client},
                                g_state.kwnames.futopt_list);
  if (!resp) return false;
  Ref dflt = Ref::steal(PyDict_New());
  if (!dflt) return false;
  // The defaults chain: an answer of {} gives an empty result, and that in turn gives an empty
  // content, so a failed answer without these keys still reaches the success check in the caller.
  Ref result = g_state.py.get(resp.get(), g_state.names.result, dflt.get());
  if (!result) return false;
  Ref dflt2 = Ref::steal(PyDict_New());
  if (!dflt2) return false;
  contracts = g_state.py.get(result.get(), g_state.names.content, dflt2.get());
  return static_cast<bool>(contracts);
}

// The index list: the answer, and its "result" (a new empty dict when missing).
bool fetch_indices(PyObject* client, Ref& resp, Ref& contracts) {
  resp = g_state.py.call_global(g_state.names.list_tw_index_code, {client});
  if (!resp) return false;
  Ref dflt = Ref::steal(PyDict_New());
  if (!dflt) return false;
  contracts = g_state.py.get(resp.get(), g_state.names.result, dflt.get());
  return static_cast<bool>(contracts);
}

// log.error("Product Type: {} not supported.".format(product_type))
bool log_unsupported(PyObject* product_type) {
  // The type is turned into text first because %U accepts only a str object, whereas the caller
  // may have passed anything. A null text is returned as it is, to report the failed formatting.
  return g_state.py.log(g_state.names.error, [product_type] {
    Ref text = g_state.py.format(product_type);
    if (!text) return text;
    return Ref::steal(PyUnicode_FromFormat("Product Type: %U not supported.", text.get()));
  });
}

// The converter of the product type, chosen anew, called with the payload.
PyObject* convert(PyObject* product_type, Product fetched, PyObject* contracts) {
  Product product;
  if (!match(product_type, {kFuture, kOption, kStock, kIndex}, &product)) return nullptr;
  // kUnknown is 4, one past the end of the four converters. The fetched product is a valid index,
  // as the caller has already returned for an unknown type.
  if (product == kUnknown) product = fetched;  // a type whose equality changed meanwhile
  PyObject* const converters[] = {
      g_state.names.stock_dict_convert, g_state.names.future_dict_convert,
      g_state.names.option_dict_convert, g_state.names.tw_index_dict_convert};
  return g_state.py.call_global(converters[product], {contracts}).release();
}

}  // namespace

PyObject* fetch_available_product(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const pyext::Signature sig("fetch_available_product", {"client", "product_type"}, 2);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [client, product_type] = *v;

  // The product is settled before any request, so an unsupported type costs no network call: it is
  // logged and answered with an empty dict.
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

  // The check comes after the payload was taken out, but before it is converted, so a refused
  // answer never reaches a converter.
  const int ok = broker::answer_succeeded(resp.get());
  if (ok < 0) return nullptr;
  if (!ok) {
    // The whole answer is logged, since the empty dict returned next looks the same as the one for
    // an unsupported type. If logging itself fails, that exception is raised instead.
    if (!g_state.py.log(g_state.names.error, [&resp] { return Ref::borrow(resp.get()); }))
      return nullptr;
    return PyDict_New();
  }
  return convert(product_type, product, contracts.get());
}

}  // namespace contract
