// What the files of the catalogue module (kelvora.backend.http.contract) share.
// Each file does one job:
//   contract.cpp           the module: its state, its function table and its init;
//                          the converters of catalogue entries into records
//   contract_requests.cpp  the raw list requests, and fetch_available_product,
//                          which picks one by product type, checks the answer and
//                          hands the payload to a converter
// Sister functions and `log` are looked up in the module namespace at each call.
// Nothing here is exported.
#pragma once

#include "args.h"
#include "calls.h"
#include "names.h"

namespace contract {

using pyext::Ref;

// The names the requests and the helpers use.
#define CONTRACT_NAMES(X)                                                       \
  /* module-level names, looked up at each use */                               \
  X(list_stock_code, "_list_stock_code")                                        \
  X(list_futopt_code, "_list_futopt_code")                                      \
  X(list_tw_index_code, "_list_tw_index_code")                                  \
  X(stock_dict_convert, "stock_dict_convert")                                   \
  X(future_dict_convert, "future_dict_convert")                                 \
  X(option_dict_convert, "option_dict_convert")                                 \
  X(tw_index_dict_convert, "tw_index_dict_convert")                             \
  /* attributes and methods */                                                  \
  X(get, "get")                                                                 \
  X(post, "post")                                                               \
  X(json, "json")                                                               \
  X(error, "error")                                                             \
  X(rstrip, "rstrip")                                                           \
  X(endswith, "endswith")                                                       \
  X(dict_attr, "__dict__")                                                      \
  X(s_list_code_uri, "s_list_code_uri")                                         \
  X(f_list_code_uri, "f_list_code_uri")                                         \
  X(index_list_code_uri, "index_list_code_uri")                                 \
  /* keys of the requests and the answers */                                    \
  X(code, "code")                                                               \
  X(type, "type")                                                               \
  X(result, "result")                                                           \
  X(content, "content")                                                         \
  X(msg, "msg")                                                                 \
  /* values */                                                                  \
  X(contract_type, "contract") /* type of a detailed futures or options list */ \
  X(delivery_type, "delivery") /* type of the delivery months alone */          \
  X(no_data, "查無資料")       /* msg of a stock list that has nothing */       \
  X(product_stock, "S")        /* the product types */                          \
  X(product_future, "F")                                                        \
  X(product_option, "O")                                                        \
  X(product_index, "I")                                                         \
  X(dot, ".")                                                                   \
  X(dot_zero, ".0")                                                             \
  X(zero_digit, "0")
PYEXT_NAME_TABLE(Names, CONTRACT_NAMES);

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

#define CONTRACT_KWNAMES(X) X(futopt_list, "product_type", "detail", "client")
PYEXT_KWNAMES_TABLE(KwNames, CONTRACT_KWNAMES);

// What the module holds for the life of the process, all made by its init before
// any of its functions can run (contract.cpp); an init that fails leaves what it
// made whole, for the next try to reuse.
struct State {
  Names names;      // interned names
  Keys keys;        // the keys of a record
  Fields fields;    // the fields of a catalogue entry
  Values values;    // fixed values of records
  KwNames kwnames;  // keyword-name tuples
  pyext::Calls py;  // bound to the module namespace, last in the init
  // The record templates, each made or not at all.
  PyObject* stock_template = nullptr;
  PyObject* future_template = nullptr;
  PyObject* option_template = nullptr;
  PyObject* index_template = nullptr;
  PyObject* zero = nullptr;  // 0: strike price and multiplier of a new record, a code's first index
  PyObject* code2exchange = nullptr;  // {"0": "TSE", "1": "OTC"}
};
extern State g_state;

// contract_requests.cpp
#define CONTRACT_FUNCTION(name) \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CONTRACT_FUNCTION(list_stock_code)
CONTRACT_FUNCTION(list_tw_index_code)
CONTRACT_FUNCTION(list_futopt_code)
CONTRACT_FUNCTION(fetch_available_product)
#undef CONTRACT_FUNCTION

}  // namespace contract
