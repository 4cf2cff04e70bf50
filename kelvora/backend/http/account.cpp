// kelvora.backend.http.account: account query results.
//
// Each result class runs one host query when built and keeps the answer's
// status, message and data; `update` runs the same query again. The host query
// functions and the helpers `rm_dict_key` / `assimilate_type` are looked up in
// the module namespace at every call, so the host may rebind them.

#include "args.h"
#include "broker.h"
#include "calls.h"
#include "mapping.h"
#include "module.h"
#include "names.h"
#include "text.h"

#include <initializer_list>
#include <utility>

using pyext::Ref;

namespace {

// The names the result classes use, interned once when the module loads: the
// host queries, the attributes that keep the constructor's arguments ("_" and
// the parameter's name), and the keys of the profit-and-loss payloads.
#define ACCOUNT_NAMES(X)                                 \
  X(query_margin, "_query_margin")                       \
  X(query_open_position, "_query_open_position")         \
  X(query_settle_profitloss, "_query_settle_profitloss") \
  X(query_funds_profitloss, "_query_funds_profitloss")   \
  X(query_unreal_profitloss, "_query_unreal_profitloss") \
  X(query_real_profitloss, "_query_real_profitloss")     \
  X(currency, "_currency")                               \
  X(margin_type, "_margin_type")                         \
  X(account, "_account")                                 \
  X(client, "_client")                                   \
  X(product_type, "_product_type")                       \
  X(query_type, "_query_type")                           \
  X(summary, "_summary")                                 \
  X(start_date, "_start_date")                           \
  X(end_date, "_end_date")                               \
  X(tax, "_tax")                                         \
  X(stock_type, "_stock_type")                           \
  X(action, "_action")                                   \
  X(unreal_sums, "unreal_sums")                          \
  X(unreal_sum, "unreal_sum")                            \
  X(unreal_details, "unreal_details")                    \
  X(profit_sums, "profit_sums")                          \
  X(profit_sum, "profit_sum")                            \
  X(profit_details, "profit_details")                    \
  /* the helpers, looked up at each use */               \
  X(rm_dict_key, "rm_dict_key")                          \
  X(assimilate_type, "assimilate_type")                  \
  /* what update sets */                                 \
  X(status, "_status")                                   \
  X(msg, "_msg")                                         \
  X(accountid, "_accountid")                             \
  X(data, "_data")                                       \
  /* methods and attributes */                           \
  X(update, "update")                                    \
  X(dict, "dict")                                        \
  X(class_attr, "__class__")                             \
  X(name_attr, "__name__")                               \
  /* keys of answers, account fields, _data */           \
  X(result, "result")                                    \
  X(msg_key, "msg")                                      \
  X(body, "body")                                        \
  X(broker_id, "broker_id")                              \
  X(account_id, "account_id")                            \
  X(summary_key, "summary")                              \
  X(detail, "detail")                                    \
  X(empty, "")
PYEXT_NAME_TABLE(Names, ACCOUNT_NAMES);
using Name = PyObject* Names::*;

// What the module holds for the life of the process, all made by its init before
// any of its functions can run; an init that fails leaves what it made whole,
// for the next try to reuse.
struct State {
  Names names;      // interned names
  pyext::Calls py;  // bound to the module namespace, last in the init
};
State g_state;

// How `update` shapes `_data` from the answer's payload.
enum class Shape {
  kBody,      // payload["body"], default {}
  kBodyList,  // payload["body"], default [{}]
  kRecords,   // the records list as it is
  kSplit,     // the records split into summary and detail
};

// Where `update` finds `_data`: the shape and, for the records shapes, the keys.
struct Data {
  Shape shape;
  Name sums = nullptr;     // the payload's key of the sums, default {}
  Name records = nullptr;  // the sums' key of the records list, default []
  Name details = nullptr;  // kSplit: a record's key of its details
};

// How `__repr__` renders the object.
enum class Text {
  kParens,  // "{}({})": class name, account
  kLines,   // "{}\n{}": class name, account
  kName,    // "{}": class name alone
};

constexpr int kMaxParams = 7;
// Among the query's arguments: the empty text itself, not an attribute.
constexpr Name kEmptyText = &Names::empty;

// A constructor parameter and the attribute that keeps its value.
struct Param {
  const char* name;
  Name attr;
};

// A result class. An entry names the class, its docstring and its host query, and
// says with takes() its constructor's parameters; the constructor stores them and
// the query receives them in that order unless stores() and queries() say
// otherwise. keeps() says what `update` keeps, sets_accountid() that it also sets
// `_accountid`, and repr() how the object renders.
struct ResultClass {
  const char* name;
  const char* doc;  // constructor docstring
  Name query;       // host query function
  int nparams = 0;  // constructor parameters after self
  Param params[kMaxParams] = {};
  int nstore = 0;
  Name store[kMaxParams] = {};  // the attributes the constructor sets, in order
  int ncall = 0;
  Name call[kMaxParams + 1] = {};  // the attributes passed to the query, in order
  Data data = {Shape::kBody};
  bool accountid = false;
  Text text = Text::kParens;

  constexpr ResultClass takes(std::initializer_list<Param> ps) const {
    ResultClass c = *this;
    c.nparams = c.nstore = c.ncall = 0;
    for (const Param& p : ps) {
      c.params[c.nparams++] = p;
      c.store[c.nstore++] = p.attr;
      c.call[c.ncall++] = p.attr;
    }
    return c;
  }
  constexpr ResultClass stores(std::initializer_list<Name> attrs) const {
    ResultClass c = *this;
    c.nstore = 0;
    for (Name a : attrs) c.store[c.nstore++] = a;
    return c;
  }
  constexpr ResultClass queries(std::initializer_list<Name> attrs) const {
    ResultClass c = *this;
    c.ncall = 0;
    for (Name a : attrs) c.call[c.ncall++] = a;
    return c;
  }
  constexpr ResultClass keeps(Data d) const {
    ResultClass c = *this;
    c.data = d;
    return c;
  }
  constexpr ResultClass sets_accountid() const {
    ResultClass c = *this;
    c.accountid = true;
    return c;
  }
  constexpr ResultClass repr(Text t) const {
    ResultClass c = *this;
    c.text = t;
    return c;
  }
  // The parameter whose value the attribute keeps.
  int param_of(Name attr) const {
    for (int p = 0; p < nparams; ++p)
      if (params[p].attr == attr) return p;
    return -1;
  }
};

// Codes shared by the two profit-and-loss constructors.
#define STOCK_TYPE_CODES         \
  "    stock_type: str\n"        \
  "        - A: 全部\n"        \
  "        - 0: 現-上市櫃\n" \
  "        - 1: 資\n"           \
  "        - 2: 券\n"           \
  "        - R: 興櫃\n"
#define STOCK_CURRENCY_CODES   \
  "    currency: str\n"        \
  "        - A: 全部\n"      \
  "        - NTD: 新台幣\n" \
  "        - CNY: 人民幣\n"

constexpr ResultClass kResultClasses[] = {
    ResultClass{"AccountMargin",
                "query margin\n"
                "    currency: the currency in which the margin is calculated\n"
                "        - NTX: 約當台幣\n"
                "        - USX: 約當美金\n"
                "        - NTD: 新台幣\n"
                "        - USD: 美元\n"
                "        - HKD: 港幣\n"
                "        - EUR: 歐元\n"
                "        - JPY: 日幣\n"
                "        - GBP: 英鎊\n"
                "    margin_type: str\n"
                "        - 1: 即時\n"
                "        - 2: 風險\n"
                "    ",
                &Names::query_margin}
        .takes({{"currency", &Names::currency},
                {"margin_type", &Names::margin_type},
                {"account", &Names::account},
                {"client", &Names::client}})
        .keeps({Shape::kBody}),
    ResultClass{"AccountOpenPosition",
                "query open position\n"
                "    product_type: filter of the positions by product\n"
                "        - 0: all\n"
                "        - 1: future\n"
                "        - 2: option\n"
                "        - 3: usd base\n"
                "    query_type: detail or summary answer\n"
                "        - 0: detail\n"
                "        - 1: summary\n"
                "    ",
                &Names::query_open_position}
        .takes({{"product_type", &Names::product_type},
                {"query_type", &Names::query_type},
                {"account", &Names::account},
                {"client", &Names::client}})
        .keeps({Shape::kBodyList})
        .sets_accountid(),
    ResultClass{"AccountSettleProfitLoss",
                "query settlement profit loss\n"
                "    product_type: filter of the records by product\n"
                "        - 0: all\n"
                "        - 1: future\n"
                "        - 2: option\n"
                "    summary: detail or summary answer\n"
                "        - Y: summary\n"
                "        - N: detail\n"
                "    start_date: str\n"
                "        first day of the query range, %Y%m%d, e.g. 20180101\n"
                "    end_date: str\n"
                "        last day of the query range, %Y%m%d, e.g. 20180201\n"
                "    currency: the currency in which profit and loss is calculated\n"
                "        - NTD: 新台幣\n"
                "        - USD: 美元\n"
                "        - HKD: 港幣\n"
                "        - EUR: 歐元\n"
                "        - CAD: 加幣\n"
                "        - BAS: 基幣\n"
                "    ",
                &Names::query_settle_profitloss}
        .takes({{"product_type", &Names::product_type},
                {"summary", &Names::summary},
                {"start_date", &Names::start_date},
                {"end_date", &Names::end_date},
                {"currency", &Names::currency},
                {"account", &Names::account},
                {"client", &Names::client}})
        .keeps({Shape::kBodyList})
        .sets_accountid(),
    ResultClass{"AccountFunds",
                "query funds\n"
                "    tax: str\n"
                "        - ' ': tax included\n"
                "        - 1: tax excluded\n"
                "    ",
                &Names::query_funds_profitloss}
        .takes({{"tax", &Names::tax}, {"account", &Names::account}, {"client", &Names::client}})
        .stores({&Names::tax, &Names::client, &Names::account})
        .queries({&Names::account, &Names::client, &Names::tax})
        .keeps({Shape::kRecords, &Names::profit_sums, &Names::profit_sum})
        .repr(Text::kName),
    ResultClass{"AccountUnRealProfitLoss",
                "query unrealized profit loss\n" STOCK_TYPE_CODES STOCK_CURRENCY_CODES
                "    action: str\n"
                "        - ' ': default, no filter\n"
                "        - 1: filter delisting stock\n"
                "        - 2: tax excluded\n"
                "        - 3: filter delisting stock and tax excluded\n"
                "    ",
                &Names::query_unreal_profitloss}
        .takes({{"stock_type", &Names::stock_type},
                {"currency", &Names::currency},
                {"action", &Names::action},
                {"account", &Names::account},
                {"client", &Names::client}})
        .queries({&Names::account, &Names::client, kEmptyText, &Names::stock_type, &Names::currency,
                  &Names::action})
        .keeps({Shape::kSplit, &Names::unreal_sums, &Names::unreal_sum, &Names::unreal_details})
        .repr(Text::kLines),
    ResultClass{"AccountRealProfitLoss",
                "query realized profit loss\n" STOCK_TYPE_CODES "    start_date: str\n"
                "        first day of the query range, %Y%m%d, e.g. 20180201\n"
                "    end_date: str\n"
                "        last day of the query range, %Y%m%d, e.g. 20180201\n" STOCK_CURRENCY_CODES
                "    action: str\n"
                "        - ' ': default, no filter\n"
                "        - 1: filter cost is 0\n"
                "    ",
                &Names::query_real_profitloss}
        .takes({{"stock_type", &Names::stock_type},
                {"start_date", &Names::start_date},
                {"end_date", &Names::end_date},
                {"currency", &Names::currency},
                {"action", &Names::action},
                {"account", &Names::account},
                {"client", &Names::client}})
        .queries({&Names::account, &Names::client, kEmptyText, &Names::stock_type,
                  &Names::start_date, &Names::end_date, &Names::currency, &Names::action})
        .keeps({Shape::kSplit, &Names::profit_sums, &Names::profit_sum, &Names::profit_details})
        .repr(Text::kLines)};

enum Class { kMargin, kOpenPosition, kSettle, kFunds, kUnreal, kReal, kClasses };
static_assert(sizeof(kResultClasses) / sizeof(kResultClasses[0]) == kClasses,
              "one entry per class");

// The text of the value of `d` that a format field names; KeyError for a missing
// one. The value is held while its __format__ runs, which may change `d`.
Ref field_text(PyObject* d, PyObject* key) {
  Ref v = Ref::borrow(PyDict_GetItemWithError(d, key));
  if (!v) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return v;
  }
  return Ref::steal(pyext::text_of(v.get()));
}

// "{broker_id}{account_id}".format(**account.dict())
PyObject* account_id_text(PyObject* account) {
  Ref fields = g_state.py.call_method(account, g_state.names.dict, {});
  if (!fields) return nullptr;
  Ref d = pyext::dict_copy(fields.get());
  if (!d) return nullptr;
  Ref broker = field_text(d.get(), g_state.names.broker_id);
  if (!broker) return nullptr;
  Ref id = field_text(d.get(), g_state.names.account_id);
  if (!id) return nullptr;
  PyObject* const parts[] = {broker.get(), id.get()};
  return pyext::join_texts(nullptr, parts, 2);
}

// resp.get("result", {}) read afresh, with a new default.
PyObject* payload(PyObject* resp) {
  Ref empty = Ref::steal(PyDict_New());
  if (!empty) return nullptr;
  return g_state.py.get(resp, g_state.names.result, empty.get()).release();
}

// Runs the class's host query with the object's current attributes and sets
// `_status` and `_msg`. Returns the answer.
PyObject* query(int c, PyObject* self) {
  const ResultClass& s = kResultClasses[c];
  Ref fn = g_state.py.global(g_state.names.*s.query);
  if (!fn) return nullptr;
  Ref held[kMaxParams + 1];
  PyObject* stack[1 + kMaxParams + 1];  // stack[0] spare for the callee
  PyObject** argv = stack + 1;
  for (int i = 0; i < s.ncall; ++i) {
    if (s.call[i] == kEmptyText) {
      argv[i] = g_state.names.empty;
      continue;
    }
    held[i] = g_state.py.getattr(self, g_state.names.*s.call[i]);
    if (!held[i]) return nullptr;
    argv[i] = held[i].get();
  }
  Ref resp = g_state.py.call_array(fn.get(), argv, static_cast<size_t>(s.ncall));
  if (!resp) return nullptr;

  Ref status = broker::answer_success(resp.get());
  if (!status || PyObject_SetAttr(self, g_state.names.status, status.get()) < 0) return nullptr;

  // resp.get("result", {}).get("msg", "")
  Ref result = Ref::steal(payload(resp.get()));
  if (!result) return nullptr;
  Ref msg = g_state.py.get(result.get(), g_state.names.msg_key, g_state.names.empty);
  if (!msg || PyObject_SetAttr(self, g_state.names.msg, msg.get()) < 0) return nullptr;
  return resp.release();
}

// payload[data.sums][data.records], with a new {} and a new [] as the defaults.
Ref records_of(const Data& data, PyObject* resp) {
  Ref result = Ref::steal(payload(resp));
  if (!result) return result;
  Ref sums_dflt = Ref::steal(PyDict_New());
  if (!sums_dflt) return sums_dflt;
  Ref sums = g_state.py.get(result.get(), g_state.names.*data.sums, sums_dflt.get());
  if (!sums) return sums;
  Ref records_dflt = Ref::steal(PyList_New(0));
  if (!records_dflt) return records_dflt;
  return g_state.py.get(sums.get(), g_state.names.*data.records, records_dflt.get());
}

// `_data` of the classes that keep the payload's body as it is.
PyObject* body_data(Shape shape, PyObject* resp) {
  Ref result = Ref::steal(payload(resp));
  if (!result) return nullptr;
  Ref dflt = Ref::steal(shape == Shape::kBody ? PyDict_New() : Py_BuildValue("[{}]"));
  if (!dflt) return nullptr;
  return g_state.py.get(result.get(), g_state.names.body, dflt.get()).release();
}

// `_data` of the profit-and-loss classes: {"summary": [...], "detail": [...]}.
PyObject* split_data(const Data& data, PyObject* resp) {
  PyObject* const details_key = g_state.names.*data.details;
  Ref records = records_of(data, resp);
  if (!records) return nullptr;
  // Calls `visit(record)` for each record that has the details key.
  auto with_details = [&](auto&& visit) {
    return pyext::for_each(records.get(), [&](PyObject* record) {
      const int has = PySequence_Contains(record, details_key);
      return has == 0 || (has > 0 && visit(record));
    });
  };

  // Summary: each record that has details, without them.
  Ref summary = Ref::steal(PyList_New(0));
  if (!summary || !with_details([&](PyObject* record) {
        Ref entry = g_state.py.call_global(g_state.names.rm_dict_key, {record, details_key});
        return entry && PyList_Append(summary.get(), entry.get()) == 0;
      }))
    return nullptr;

  // Detail: every detail mapping of those records, flattened.
  Ref detail = Ref::steal(PyList_New(0));
  if (!detail || !with_details([&](PyObject* record) {
        Ref details = Ref::steal(PyObject_GetItem(record, details_key));
        return details && pyext::for_each_item(details.get(), [&](PyObject*, PyObject* value) {
                 Ref entries = g_state.py.call_global(g_state.names.assimilate_type, {value});
                 return entries && pyext::for_each(entries.get(), [&](PyObject* e) {
                          return PyList_Append(detail.get(), e) == 0;
                        });
               });
      }))
    return nullptr;

  Ref split = Ref::steal(PyDict_New());
  if (!split || PyDict_SetItem(split.get(), g_state.names.summary_key, summary.get()) < 0 ||
      PyDict_SetItem(split.get(), g_state.names.detail, detail.get()) < 0)
    return nullptr;
  return split.release();
}

template <int C>
PyObject* update(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("update", nargs, kwnames)) return nullptr;
  const ResultClass& s = kResultClasses[C];
  Ref resp = Ref::steal(query(C, self));
  if (!resp) return nullptr;
  if (s.accountid) {
    Ref account = g_state.py.getattr(self, g_state.names.account);
    if (!account) return nullptr;
    Ref id = Ref::steal(account_id_text(account.get()));
    if (!id || PyObject_SetAttr(self, g_state.names.accountid, id.get()) < 0) return nullptr;
  }
  Ref data;
  switch (s.data.shape) {
    case Shape::kBody:
    case Shape::kBodyList:
      data = Ref::steal(body_data(s.data.shape, resp.get()));
      break;
    case Shape::kRecords:
      data = records_of(s.data, resp.get());
      break;
    case Shape::kSplit:
      data = Ref::steal(split_data(s.data, resp.get()));
      break;
  }
  if (!data || PyObject_SetAttr(self, g_state.names.data, data.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

template <size_t... K>
pyext::Signature<sizeof...(K) + 1> init_signature(const ResultClass& s, std::index_sequence<K...>) {
  return pyext::Signature<sizeof...(K) + 1>("__init__", {"self", s.params[K].name...},
                                            sizeof...(K) + 1);
}

template <int C>
PyObject* init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr const ResultClass& s = kResultClasses[C];
  static const pyext::Signature sig =
      init_signature(s, std::make_index_sequence<static_cast<size_t>(s.nparams)>());
  auto v = sig.bind(self, args, nargs, kwnames);
  if (!v) return nullptr;
  for (int i = 0; i < s.nstore; ++i) {
    if (PyObject_SetAttr(self, g_state.names.*s.store[i], (*v)[s.param_of(s.store[i]) + 1]) < 0)
      return nullptr;
  }
  Ref done = g_state.py.call_method(self, g_state.names.update, {});
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

template <int C>
PyObject* repr(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("__repr__", nargs, kwnames)) return nullptr;
  const Text text = kResultClasses[C].text;
  Ref cls = Ref::steal(PyObject_GetAttr(self, g_state.names.class_attr));
  if (!cls) return nullptr;
  Ref name = Ref::steal(PyObject_GetAttr(cls.get(), g_state.names.name_attr));
  if (!name) return nullptr;
  Ref account;
  if (text != Text::kName) {
    account = g_state.py.getattr(self, g_state.names.account);
    if (!account) return nullptr;
  }
  Ref name_text = Ref::steal(PyObject_Format(name.get(), nullptr));
  if (!name_text) return nullptr;
  if (text == Text::kName) return name_text.release();
  Ref account_text = Ref::steal(PyObject_Format(account.get(), nullptr));
  if (!account_text) return nullptr;
  return PyUnicode_FromFormat(text == Text::kParens ? "%U(%U)" : "%U\n%U", name_text.get(),
                              account_text.get());
}

PyObject* data(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_object_only("data", nargs, kwnames)) return nullptr;
  return PyObject_GetAttr(self, g_state.names.data);
}

template <int C>
bool add_class(PyObject* module) {
  static PyMethodDef defs[] = {
      PYEXT_METHOD("__init__", init<C>, kResultClasses[C].doc),
      PYEXT_METHOD("update", update<C>, nullptr),
      PYEXT_METHOD("__repr__", repr<C>, nullptr),
      PYEXT_METHOD("data", data, nullptr),
  };
  Ref bases = Ref::steal(PyTuple_New(0));
  if (!bases) return false;
  Ref cls = Ref::steal(pyext::new_class(kResultClasses[C].name, bases.get(),
                                        "kelvora.backend.http.account", nullptr));
  if (!cls) return false;
  for (PyMethodDef& d : defs)
    if (!pyext::add_method(cls.get(), &d)) return false;
  return pyext::add_object(module, kResultClasses[C].name, cls.release());
}

// rm_dict_key(d, *args): a copy of `d` without the given keys.
PyObject* rm_dict_key(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const pyext::Signature sig("rm_dict_key", {"d"}, 1, pyext::kVarPositional);
  auto v = sig.bind(nullptr, args, nargs, kwnames);
  if (!v) return nullptr;
  auto& [d] = *v;
  Ref copy = pyext::dict_copy(d);
  if (!copy) return nullptr;
  for (Py_ssize_t i = 1; i < nargs; ++i)
    if (PyDict_DelItem(copy.get(), args[i]) < 0) return nullptr;
  return copy.release();
}

// assimilate_type(details): a dict as a one-element list, anything else as it is.
PyObject* assimilate_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!pyext::check_one_argument("assimilate_type", nargs, kwnames)) return nullptr;
  if (PyDict_Check(args[0])) {
    PyObject* list = PyList_New(1);
    if (!list) return nullptr;
    Py_INCREF(args[0]);
    PyList_SET_ITEM(list, 0, args[0]);
    return list;
  }
  Py_INCREF(args[0]);
  return args[0];
}

PyMethodDef functions[] = {PYEXT_METHOD("rm_dict_key", rm_dict_key, nullptr),
                           PYEXT_METHOD("assimilate_type", assimilate_type, nullptr),
                           {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = PYEXT_MODULE_DEF("kelvora.backend.http.account");

}  // namespace

PYEXT_MODINIT PyInit_account() {
  if (!pyext::prepare() || !broker::prepare() || !g_state.names.intern()) return nullptr;
  Ref m = Ref::steal(PyModule_Create(&module_def));
  if (!m) return nullptr;
  PyObject* dict = PyModule_GetDict(m.get());
  if (!pyext::import_from(dict, "kelvora.backend.http.futureoption.account",
                          {"_query_margin", "_query_open_position", "_query_settle_profitloss"}) ||
      !pyext::import_from(
          dict, "kelvora.backend.http.stock.account",
          {"_query_funds_profitloss", "_query_real_profitloss", "_query_unreal_profitloss"}))
    return nullptr;
  // The namespace lists, in this order, the four result classes, the module
  // functions, and the two profit-and-loss classes whose update calls those
  // functions: each is added in its place, so that the namespace's order
  // (vars() and its iteration) is that order.
  if (!add_class<kMargin>(m.get()) || !add_class<kOpenPosition>(m.get()) ||
      !add_class<kSettle>(m.get()) || !add_class<kFunds>(m.get()) ||
      PyModule_AddFunctions(m.get(), functions) < 0 || !add_class<kUnreal>(m.get()) ||
      !add_class<kReal>(m.get()))
    return nullptr;
  g_state.py.bind(dict);
  return m.release();
}
