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

#define CONTRACT_KWNAMES(X) X(futopt_list, "product_type", "detail", "client")
PYEXT_KWNAMES_TABLE(Kwnames, CONTRACT_KWNAMES);

// What the module holds for the life of the process, all made by its init before
// any of its functions can run (contract.cpp); an init that fails leaves what it
// made whole, for the next try to reuse.
extern pyext::Calls g_py;  // bound to the module namespace, last in the init
extern Names n;            // interned names
extern Kwnames kw;         // keyword-name tuples

// contract_requests.cpp
#define CONTRACT_FUNCTION(name) \
  PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
CONTRACT_FUNCTION(list_stock_code)
CONTRACT_FUNCTION(list_tw_index_code)
CONTRACT_FUNCTION(list_futopt_code)
CONTRACT_FUNCTION(fetch_available_product)
#undef CONTRACT_FUNCTION

}  // namespace contract
