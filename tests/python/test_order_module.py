"""The stock order module as a whole: a compiled extension with its namespace,
its imports at load, argument binding, names looked up when used, no leaks."""
import gc
import importlib.machinery
import os
import subprocess
import sys
import textwrap
import tracemalloc
import types

import pytest

import kelvora.backend.http.stock.order as m
from kelvora.orderprops import Action
from support.order import (broker,  # noqa: F401
                           CANCEL, CHQTY, PLACE, QUERY, limit_buy, log,  # noqa: F401
                           trade_of, tse_stock, wire_pairs)

FUNCTIONS = ["get_web_id", "_place_stock_order", "_cancel_stock_order", "cancel_stock_order",
             "_update_stock_order_qty", "update_stock_order_qty", "convert_order_props",
             "prepare_stock_input", "place_stock_order", "res2order", "res2orderstatus",
             "stock_resp2order_status", "_query_stock_order", "query_stock_order",
             "queryresp2contract", "queryresp2order", "queryresp2orderstatus", "stock_resp2trade"]
IMPORTED = ["dt", "log", "StockAccount", "Stock", "Contract", "Order", "OrderStatus", "Status",
            "Trade", "hash_orderid", "oprops", "market_id", "OrderProps"]


def test_is_a_compiled_extension():
    assert isinstance(m.__loader__, importlib.machinery.ExtensionFileLoader)
    assert m.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_namespace_holds_the_imports_then_the_functions():
    names = [k for k in vars(m) if not k.startswith("__")]
    assert names == IMPORTED + FUNCTIONS
    assert all(type(getattr(m, f)) is types.BuiltinFunctionType for f in FUNCTIONS)
    import datetime
    import kelvora.backend.http.stock.constant as constant
    assert m.dt is datetime and m.oprops is constant.oprops and m.market_id is constant.market_id


def test_docstrings():
    documented = {f for f in FUNCTIONS if getattr(m, f).__doc__}
    assert documented == {"_place_stock_order", "_query_stock_order"}
    doc = m._place_stock_order.__doc__
    for text in ['"S": TSE', '"O": OTC', '"R": OES', '"B": buy', '"S": sell', '"0": 普通',
                 '"1": 鉅額', '"2": 零股', '"3": 確認', '"P": 盤後', '"0": 整股', "興櫃黃金需為0",
                 '"0": 現股', '"3": 融資', '"4": 融券', '"1": 餘額交割', '"3": 推薦券商選擇',
                 '" ": 限價', '"1": 平盤', '"2": 漲停', '"3": 跌停', '"Y": yes', '"N": no',
                 "product_id (str)", "price (float or int)", "quantity (int)"]:
        assert text in doc
    assert '"userid"' in m._query_stock_order.__doc__ and '"account"' in m._query_stock_order.__doc__


def test_get_web_id():
    assert m.get_web_id() == "137"


# ---------------------------------------------------------------- load

def run_fresh(prelude):
    """Imports the module in a new interpreter after `prelude`; returns its output."""
    code = textwrap.dedent(prelude) + textwrap.dedent("""
        try:
            import kelvora.backend.http.stock.order
            print("loaded")
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=os.environ, check=True)
    return out.stdout.strip().splitlines()


@pytest.mark.parametrize("module, name", [
    ("kelvora.utils", "log"), ("kelvora.account", "StockAccount"),
    ("kelvora.contracts", "Contract"), ("kelvora.order", "Trade"),
    ("kelvora.backend.http.utils", "hash_orderid"),
    ("kelvora.backend.http.stock.constant", "market_id"), ("kelvora.orderprops", "OrderProps"),
])
def test_a_missing_name_fails_the_import(module, name):
    out = run_fresh(f"""
        import importlib, sys
        mod = importlib.import_module({module!r})
        delattr(mod, {name!r})
    """)
    assert out == [f"ImportError: cannot import name {name}"]


def test_a_missing_module_fails_with_the_interpreters_error():
    out = run_fresh("""
        import sys
        sys.modules["kelvora.order"] = None
    """)
    assert out == ["ModuleNotFoundError: import of kelvora.order halted; None in sys.modules"]


def test_load_takes_the_names_in_order():
    out = run_fresh("""
        import importlib, sys, types
        HOST = ["kelvora.utils", "kelvora.account", "kelvora.contracts", "kelvora.order",
                "kelvora.backend.http.utils", "kelvora.backend.http.stock.constant",
                "kelvora.orderprops"]
        class Watched(types.ModuleType):
            def __getattribute__(self, name):
                if not name.startswith("_"):
                    print(object.__getattribute__(self, "__name__"), name)
                return object.__getattribute__(self, name)
        for mod in [importlib.import_module(name) for name in HOST]:
            mod.__class__ = Watched
    """)
    assert out == ["kelvora.utils log", "kelvora.account StockAccount", "kelvora.contracts Stock",
                   "kelvora.contracts Contract", "kelvora.order Order", "kelvora.order OrderStatus",
                   "kelvora.order Status", "kelvora.order Trade",
                   "kelvora.backend.http.utils hash_orderid",
                   "kelvora.backend.http.stock.constant oprops",
                   "kelvora.backend.http.stock.constant market_id",
                   "kelvora.orderprops OrderProps", "loaded"]


# ---------------------------------------------------------------- argument binding

ROW = {}


@pytest.mark.parametrize("call, message", [
    (lambda: m.get_web_id(1), "get_web_id() takes exactly 0 positional arguments (1 given)"),
    (lambda: m.get_web_id(x=1), "get_web_id() got an unexpected keyword argument 'x'"),
    (lambda: m.convert_order_props(order=ROW), "convert_order_props() takes no keyword arguments"),
    (lambda: m.query_stock_order(), "query_stock_order() takes exactly one argument (0 given)"),
    (lambda: m.query_stock_order(client=None), "query_stock_order() takes no keyword arguments"),
    (lambda: m.queryresp2contract(ROW, ROW),
     "queryresp2contract() takes exactly one argument (2 given)"),
    (lambda: m.queryresp2order(resp=ROW), "queryresp2order() takes no keyword arguments"),
    (lambda: m.queryresp2orderstatus(resp=ROW),
     "queryresp2orderstatus() takes no keyword arguments"),
    (lambda: m.prepare_stock_input(1, 2),
     "prepare_stock_input() takes exactly 3 positional arguments (2 given)"),
    (lambda: m.place_stock_order(1, 2, 3, 4, 5),
     "place_stock_order() takes exactly 4 positional arguments (5 given)"),
    (lambda: m.res2order(ROW, None, order=None),
     "res2order() got multiple values for keyword argument 'order'"),
    (lambda: m.res2orderstatus(ROW, True, extra=1),
     "res2orderstatus() got an unexpected keyword argument 'extra'"),
    (lambda: m.stock_resp2trade(ROW, None, None),
     "stock_resp2trade() takes exactly 2 positional arguments (3 given)"),
    (lambda: m._query_stock_order("userid", None, "", None, extra=1),
     "_query_stock_order() got an unexpected keyword argument 'extra'"),
    (lambda: m._place_stock_order(*range(13)),
     "_place_stock_order() takes exactly 12 positional arguments (13 given)"),
    (lambda: m._cancel_stock_order(*range(10), extra=1),
     "_cancel_stock_order() takes exactly 11 positional arguments (10 given)"),
    (lambda: m._update_stock_order_qty(*range(12), client=1),
     "_update_stock_order_qty() got multiple values for keyword argument 'client'"),
    (lambda: m.cancel_stock_order(trade=1, ca_content=2),
     "cancel_stock_order() takes exactly 3 positional arguments (2 given)"),
    (lambda: m.update_stock_order_qty(1, 2, 3, qty=4, quantity=5),
     "update_stock_order_qty() got an unexpected keyword argument 'quantity'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_parameters_by_keyword(client, broker, log):
    broker.answer(QUERY, {"success": "true", "result": []})
    answer = m._query_stock_order(client=client, stock_id="1101", account=client.default_stock_account,
                                  action="userid")
    assert answer == {"success": "true", "result": []}
    assert dict(wire_pairs(broker.last(QUERY).body))["stock_id"] == "1101"
    order = limit_buy(None)
    assert m.res2order(order=order, resp_result={"ord_seq": "5"}) is order and order.seqno == "5"


# ---------------------------------------------------------------- names found when used

def test_rebound_host_names_take_effect(broker, client, monkeypatch, log):
    broker.answer(CANCEL, {"success": "true"})
    broker.answer(QUERY, {"success": "true", "result": [{"stock_id": "1101", "sord_seq": "3"}]})

    class Tables:
        def __init__(self, **t):
            self.__dict__.update(t)

        def keys(self):
            return ["action"]

    monkeypatch.setattr(m, "oprops", Tables(action=types.SimpleNamespace(Buy="BUY!")))
    monkeypatch.setattr(m, "market_id", types.SimpleNamespace(TSE="T"))
    monkeypatch.setattr(m, "hash_orderid", lambda pid, seq: ("id", pid, seq))

    m.cancel_stock_order(trade_of(client.default_stock_account), "ca", client)
    sent = dict(wire_pairs(broker.last(CANCEL).body))
    assert (sent["ord_bs"], sent["market_id"], sent["ord_type"]) == ("BUY!", "T", "Common")
    assert [lvl for lvl, _ in log.calls] == ["debug", "debug"]  # the rebound logger
    assert list(m.query_stock_order(client)) == [("id", "1101", "3")]


def test_rebound_sister_functions_take_effect(client, monkeypatch):
    seen = []
    monkeypatch.setattr(m, "prepare_stock_input",
                        lambda contract, order, ca: {"from": "prepare", "ca": ca})
    monkeypatch.setattr(m, "_place_stock_order", lambda **kw: seen.append(kw) or "placed")
    assert m.place_stock_order(tse_stock(), None, "sig", client) == "placed"
    assert seen == [{"from": "prepare", "ca": "sig", "client": client}]


def test_rebound_raw_function_may_be_any_callable(client, monkeypatch):
    monkeypatch.setattr(m, "_place_stock_order", dict)
    got = m.place_stock_order(tse_stock(), limit_buy(None), "sig", client)
    assert got["client"] is client and got["ca_content"] == "sig"
    assert list(got)[-4:] == ["product_id", "market_id", "ca_content", "client"]


def test_place_passes_every_keyword_when_a_collection_empties_their_dict(client, monkeypatch):
    # The mapping of the prepared input is copied into a dict of keywords, and
    # the call is built from it. Each read of the mapping leaves the collector
    # due at the next allocation, so the first allocation after the copy
    # collects; a callback then finds the copy through gc.get_objects() and
    # empties it.
    names = ["k%02d" % i for i in range(24)]  # a tuple of names too long to be reused

    class Value:
        def __init__(self, n):
            self.n = n

    src = {n: Value(i) for i, n in enumerate(names)}
    emptied = []

    class Input:  # a mapping that is no dict
        def keys(self):
            return list(src)

        def __getitem__(self, key):
            gc.set_threshold(0)
            emptied.append([[] for _ in range(3)])  # tracked allocations: the collector is due
            gc.set_threshold(1)
            return src[key]

    def empty_the_copy(phase, info):
        if phase == "start":
            for o in gc.get_objects():
                if type(o) is dict and o is not src and o.keys() == src.keys():
                    o.clear()

    seen = []
    monkeypatch.setattr(m, "prepare_stock_input", lambda contract, order, ca: Input())
    monkeypatch.setattr(m, "_place_stock_order", lambda **kw: seen.append(kw) or "placed")
    threshold = gc.get_threshold()
    gc.callbacks.append(empty_the_copy)
    try:
        assert m.place_stock_order(None, None, "sig", client) == "placed"
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(empty_the_copy)
    assert list(seen[0]) == names + ["client"]
    assert [seen[0][n].n for n in names] == list(range(24)) and seen[0]["client"] is client


def test_rebound_converters_take_effect(monkeypatch):
    monkeypatch.setattr(m, "queryresp2contract", lambda row: "contract")
    monkeypatch.setattr(m, "Trade", lambda **kw: types.SimpleNamespace(**kw))
    trade = m.stock_resp2trade({"market_id": "S"}, None)
    assert trade.contract == "contract" and trade.order.action is Action.Buy


# ---------------------------------------------------------------- no leaks

class FakeResponse:
    content = b"{}"

    def __init__(self, answer):
        self.answer = answer

    def json(self):
        return self.answer


class FakeSession:
    def __init__(self, answer):
        self.answer = answer

    def post(self, url, json):
        return FakeResponse(self.answer)


def exercise(client, trade, ca):
    """Every function once, on good paths and on failing ones."""
    m.place_stock_order(trade.contract, trade.order, ca, client)
    m.cancel_stock_order(trade, ca, client)
    m.update_stock_order_qty(trade, ca, client, 1)
    m.query_stock_order(client)
    m.stock_resp2order_status({"success": "true", "result": {
        "stock_id": "2330", "ord_seq": "1", "ord_date": "20200102", "ord_time": "09:30:00"}},
        trade.order)
    row = {"accttype": "S", "stock_id": " 2330 ", "market_id": "S", "qty": 1500,
           "sord_seq": 5, "view_seq": "20200102", "ord_time": "093000", "match_qty": "1000"}
    m.stock_resp2trade(row, None)
    m.stock_resp2trade(row, trade)
    for bad in (lambda: m.place_stock_order(trade.contract, {"client": 1}, ca, client),
                lambda: m.place_stock_order(trade.contract, None, ca, client),
                lambda: m.prepare_stock_input(trade.contract, limit_buy(None, order_type=3), ca),
                lambda: m.queryresp2order({"qty": "1"}),
                lambda: m.queryresp2contract({"market_id": "?"}),
                lambda: m.stock_resp2order_status({"success": 1}, trade.order),
                lambda: m.res2orderstatus({"ord_date": "2020"}, True),
                lambda: m._place_stock_order(*range(12), extra=1),
                lambda: m.stock_resp2trade(row, types.SimpleNamespace(order=trade.order)),
                lambda: m.stock_resp2trade({"match_qty": "x"}, trade),
                lambda: m.get_web_id(1)):
        try:
            bad()
        except (TypeError, AttributeError, ValueError):
            pass


def test_no_reference_or_memory_growth(client, log, monkeypatch):
    answer = {"success": "true", "result": [{"stock_id": "2330", "sord_seq": "1"}]}
    monkeypatch.setattr(client, "session", FakeSession(answer))
    trade = trade_of(client.default_stock_account)
    ca = "".join(["sig", "nature"])  # a text of its own, counted below
    watched = [client, trade, trade.order, trade.contract, trade.status, ca, answer,
               client.default_stock_account, log]

    def run(n):
        for _ in range(n):
            exercise(client, trade, ca)
            log.calls.clear()
        gc.collect()

    run(50)
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    run(2000)
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    growth = sum(s.size_diff for s in after.compare_to(before, "filename"))
    assert growth < 64 * 1024, growth


def test_no_reference_growth_over_the_wire(broker, client, log):
    broker.answer(PLACE, {"success": "true"})
    broker.answer(CANCEL, {"success": "true"})
    broker.answer(CHQTY, {"success": "true"})
    broker.answer(QUERY, {"success": "true", "result": []})
    trade = trade_of(client.default_stock_account)
    ca = "".join(["wire", "-sig"])
    watched = [client, trade.order, trade.contract, ca, client.default_stock_account]

    def run(n):
        for _ in range(n):
            m.place_stock_order(trade.contract, trade.order, ca, client)
            m.cancel_stock_order(trade, ca, client)
            m.update_stock_order_qty(trade, ca, client, 1)
            m.query_stock_order(client)
            log.calls.clear()
        gc.collect()

    run(5)
    counts = [sys.getrefcount(o) for o in watched]
    run(100)
    assert [sys.getrefcount(o) for o in watched] == counts
