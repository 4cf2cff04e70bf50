"""Memory running out in the error module and the three request modules: in the
first call of a fresh process and in the import, at every allocation in turn.
Each gives MemoryError or the normal result, never a crash, and an import that
failed succeeds when it is tried again in the same process.

Each module's calls run in one child interpreter, which forks once per failing
allocation (support.forksweep, the memory tests' one driver); the broker is the
loopback one of this process."""
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

from support.forksweep import (DEBUG_INTERPRETER, MEMORY_ERROR, OK, ON_DEBUG_INTERPRETER, in_child,
                               run_once, setdefault_fails_cleanly)

pytestmark = [pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork"),
              pytest.mark.skipif(DEBUG_INTERPRETER, reason=ON_DEBUG_INTERPRETER)]

ROW = {"accttype": "S", "stock_id": "2330  ", "market_id": "S", "name_zh": "台積電",
       "ord_bs": "B", "ord_type1": "0", "ord_type2": "0", "price_type": " ", "price": "580",
       "qty": 2000, "ord_no": "Y0001", "sord_seq": "000321", "view_seq": "20240102000321",
       "ord_time": "093000", "ord_date": "20240102", "code": "", "errmsg": " none ",
       "match_qty": "1000", "cancel_qty": "0"}
STOCK_ENTRY = {"exchange": "TSE", "code": "2330", "name": "台積電 ", "industry": "24"}
FUTURE_ENTRY = {"code": "TXFA7", "ename": "TXF", "csname": "臺股期貨", "category": "TXF",
                "deliverymonth": "202701", "prod_kind": "I", "ostock": "#001", "basic": "200"}
OPTION_ENTRY = dict(FUTURE_ENTRY, code="TXO18000A7", ename="TXO", category="TXO", poc="C",
                    eprice="18000.0")

# The child's first lines: the host client on the loopback broker, its session behind a
# gate, and the work that the interpreter and requests do once done before any fork.
PRELUDE = f"""
import datetime, json, logging, sys
from support.forksweep import Gate, sweep
from kelvora.account import StockAccount
from kelvora.client import HttpClient
ROW = {ROW!r}
STOCK_ENTRY, FUTURE_ENTRY, OPTION_ENTRY = {STOCK_ENTRY!r}, {FUTURE_ENTRY!r}, {OPTION_ENTRY!r}
account = StockAccount("9A95", "0012345")
client = HttpClient(sys.argv[1], default_stock_account=account)
client.session.get(sys.argv[1] + "/warm").json()
datetime.datetime.strptime("20240102093000", "%Y%m%d%H%M%S")
datetime.datetime.strptime("2024010209:30:00", "%Y%m%d%H:%M:%S")
client.session = Gate(client.session)
results = {{}}

logging.getLogger("kelvora").addHandler(logging.NullHandler())

# request: "sent" for a call that reaches the broker (the failures before the
# request), "answered" for one whose handling of the answer is swept as well
def run(name, call, request=None):
    # a request goes out at every k past the part before it: a short run of those
    results[name] = sweep(call, tail=5 if request else 20)
    if request == "answered":
        results[name + " (answer)"] = sweep(call, gate=client.session, tail=5)
"""

# Per module: the calls, each swept as the first call of a fresh process.
CALLS = {
    "error": """
        from kelvora.backend.error import ServerError
        run("ServerError()", lambda: ServerError("2330", "message"))
        """,
    "order": """
        import kelvora.backend.http.stock.order as m
        from kelvora.contracts import Exchange, Stock
        from kelvora.order import Order, OrderStatus, Trade
        from kelvora.orderprops import Action, StockOrderType, StockPriceType
        stock = Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330", name="")
        order = Order(action=Action.Buy, price=580.0, quantity=2, account=account,
                      price_type=StockPriceType.LMT, order_type=StockOrderType.Common,
                      seqno="000321", ordno="Y0001")
        trade = Trade(contract=stock, order=order, status=OrderStatus(status_code="PR"))
        raw = dict(product_id="2330", market_id="S", action="B", order_type="0",
                   order_cond="0", ord_seq="000321", ord_no="Y0001", is_preorder="N",
                   account=account, ca_content="ca", client=client)
        place = dict(raw, price=580, quantity=2, price_type=" ", first_sell="N")
        del place["ord_seq"], place["ord_no"], place["is_preorder"]
        answer = {"success": "true", "result": {"ord_seq": "000321", "ord_no": "Y0001",
                  "stock_id": "2330", "ord_date": "20240102", "ord_time": "09:30:00"}}
        run("convert_order_props", lambda: m.convert_order_props(order))
        run("prepare_stock_input", lambda: m.prepare_stock_input(stock, order, "ca"))
        run("res2order", lambda: m.res2order(answer["result"], order))
        run("res2orderstatus", lambda: m.res2orderstatus(answer["result"], True))
        run("stock_resp2order_status", lambda: m.stock_resp2order_status(answer, order))
        run("queryresp2contract", lambda: m.queryresp2contract(ROW))
        run("queryresp2contract, not a stock",
            lambda: m.queryresp2contract(dict(ROW, accttype="F")))
        run("queryresp2order", lambda: m.queryresp2order(ROW))
        run("queryresp2orderstatus", lambda: m.queryresp2orderstatus(ROW))
        run("stock_resp2trade", lambda: m.stock_resp2trade(ROW, None))
        run("stock_resp2trade, given a trade", lambda: m.stock_resp2trade(ROW, trade))
        run("_place_stock_order", lambda: m._place_stock_order(**place), request="answered")
        run("place_stock_order", lambda: m.place_stock_order(stock, order, "ca", client),
            request="sent")
        run("_cancel_stock_order", lambda: m._cancel_stock_order(**raw), request="answered")
        run("cancel_stock_order", lambda: m.cancel_stock_order(trade, "ca", client),
            request="sent")
        run("_update_stock_order_qty",
            lambda: m._update_stock_order_qty(reduce_qty=1, **raw), request="answered")
        run("update_stock_order_qty",
            lambda: m.update_stock_order_qty(trade, "ca", client, 1), request="sent")
        run("_query_stock_order",
            lambda: m._query_stock_order("userid", account, "", client), request="sent")
        run("query_stock_order", lambda: m.query_stock_order(client), request="answered")
        """,
    "account": """
        import kelvora.backend.http.account as m
        ARGS = {"AccountMargin": ("NTD", "1"), "AccountOpenPosition": (0, 1),
                "AccountSettleProfitLoss": (0, "Y", "20180101", "20180201", "NTD"),
                "AccountFunds": (" ",), "AccountUnRealProfitLoss": ("A", "NTD", " "),
                "AccountRealProfitLoss": ("A", "20180201", "20180301", "NTD", " ")}
        make = lambda name: getattr(m, name)(*ARGS[name], account, client)
        for name in ARGS:
            run(name + "()", lambda name=name: make(name), request="answered")
        built = {name: make(name) for name in ARGS}
        for name, obj in built.items():
            run(name + ".__repr__", lambda obj=obj: repr(obj))
            run(name + ".data", obj.data)
            # the query again, on an object made before the fork
            run(name + ".update", obj.update, request="answered")
        """,
    "contract": """
        import kelvora.backend.http.contract as m
        class Code(str):
            pass
        run("_list_stock_code", lambda: m._list_stock_code(client), request="sent")
        run("_list_tw_index_code", lambda: m._list_tw_index_code(client), request="sent")
        run("_list_futopt_code", lambda: m._list_futopt_code("F", True, client), request="sent")
        for kind in "SFOI":
            run(f"fetch_available_product {kind}",
                lambda kind=kind: m.fetch_available_product(client, kind), request="answered")
        run("fetch_available_product, unknown type",
            lambda: m.fetch_available_product(client, "X"))
        run("stock_dict_convert", lambda: m.stock_dict_convert([STOCK_ENTRY]))
        run("future_dict_convert", lambda: m.future_dict_convert({"TXF": [FUTURE_ENTRY]}))
        run("option_dict_convert", lambda: m.option_dict_convert({"TXO": [OPTION_ENTRY]}))
        run("tw_index_dict_convert",
            lambda: m.tw_index_dict_convert({"001": "A", Code("101"): "B"}))
        """,
}

# Per module: what its import needs from the host (imported before any fork, so that
# the failures fall in the module's own load), and a check that it works once loaded.
IMPORTS = {
    "kelvora.backend.error": ("", """
        e = m.ServerError("2330", "message")
        assert (e.code, e.message, str(e)) == ("2330", "message", "2330 : message")
        """),
    "kelvora.backend.http.stock.order": (
        "kelvora.utils kelvora.account kelvora.contracts kelvora.order "
        "kelvora.backend.http.utils kelvora.backend.http.stock.constant kelvora.orderprops", """
        c = m.queryresp2contract(ROW)
        assert (c.symbol, c.code) == ("TSE2330", "2330"), c
        assert m.get_web_id() == "137"
        """),
    "kelvora.backend.http.account": (
        "kelvora.backend.http.futureoption.account kelvora.backend.http.stock.account", """
        m._query_funds_profitloss = lambda account, client, tax: {
            "success": "true", "result": {"msg": "done", "profit_sums": {"profit_sum": [1]}}}
        funds = m.AccountFunds(" ", account, None)
        assert (repr(funds), funds.data(), funds._status) == ("AccountFunds", [1], True)
        """),
    "kelvora.backend.http.contract": ("kelvora.utils", """
        got = m.stock_dict_convert([STOCK_ENTRY])["TSE"][0]
        assert (got["symbol"], got["name"], got["security_type"]) == ("TSE2330", "台積電", "STK")
        got = m.option_dict_convert({"TXO": [OPTION_ENTRY]})["TXO"][0]
        assert got["symbol"] == "TXO202701C18000" and got["exchange"] == "TAIFEX", got
        assert m.tw_index_dict_convert({"101": "B"})["OTC"][0]["symbol"] == "OTC101"
        """),
}

IMPORT_SWEEP = """
import importlib, importlib.util, _testcapi

def attempt(name, found, check):
    try:
        # the module made from what find_spec found beforehand: the failures
        # fall in the loading, not in the search of the path
        importlib.util.module_from_spec(found)
    except BaseException as first:
        # whatever failed (the import system may fail its own way), the next try
        # loads and the module works
        try:
            check(importlib.import_module(name))
        except BaseException as e:
            raise AssertionError(f"after {first!r}, the next try: {e!r}") from None
        raise MemoryError from None
    _testcapi.remove_mem_hooks()  # the load is what is swept
    check(importlib.import_module(name))

for name, (needs, check) in IMPORTS.items():
    for dep in needs.split():
        importlib.import_module(dep)
    found = importlib.util.find_spec(name)
    scope = dict(globals())
    exec("def check(m):\\n" + check, scope)
    results[name] = sweep(lambda: attempt(name, found, scope["check"]))
"""


@pytest.mark.filterwarnings("ignore:This process:DeprecationWarning")  # forks with threads
def test_sweep_outcomes_are_told_apart():
    def segfault():
        # The signal itself, with the default action: under make memcheck a real bad
        # read would be AddressSanitizer's report and abort instead.
        import faulthandler
        import signal
        faulthandler.disable()
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGSEGV)

    assert run_once(lambda: None, 1 << 30) == OK
    assert run_once(lambda: bytearray(10**6), 0) == MEMORY_ERROR
    assert run_once(lambda: int("x"), 10**6).startswith("ValueError")
    assert run_once(segfault, 10**9) == "crash: signal 11 (SIGSEGV)"


def test_a_child_runs_alone_and_shows_its_stacks_when_it_hangs():
    # A thread that started beside the work could free through the allocation hooks
    # while set_nomemory swaps them, and crash the child at any k.
    assert in_child(lambda: len(os.listdir("/proc/self/task")))[:2] == (1, None)
    answer, how, err = in_child(lambda: time.sleep(60), timeout=3)
    assert (answer, how) == (None, "hang")
    assert re.search(r"^Timeout .*\n.*\n\s*File .*, line \d+ in <lambda>$", err, re.M), err


def run_child(broker_url, body):
    code = PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(results))\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code, broker_url], capture_output=True,
                         text=True, env=env, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def answering_broker(module_broker):
    b = module_broker
    ok = {"success": "true", "result": {"ord_seq": "000321", "ord_no": "Y0001"}}
    for path in ("/stock/order/place", "/stock/order/cancel", "/stock/order/chqty"):
        b.answer(path, ok)
    b.answer("/stock/order/query", {"success": "true", "result": [ROW]})
    b.answer("/warm", {})
    for path in ("/account/futopt/margin", "/account/futopt/open_position",
                 "/account/futopt/settle_pnl", "/account/stock/funds",
                 "/account/stock/unreal_pnl", "/account/stock/real_pnl"):
        b.answer(path, {"success": "true", "result": {
            "msg": "done", "body": [{"a": 1}],
            "profit_sums": {"profit_sum": [{"profit_details": {"x": {"d": 1}}, "s": 1}]},
            "unreal_sums": {"unreal_sum": [{"unreal_details": {"x": [{"d": 2}]}, "s": 2}]}}})
    b.answer("/contract/stock", {"success": "true", "result": [STOCK_ENTRY]})
    b.answer("/contract/index", {"success": "true", "result": {"001": "A", "101": "B"}})
    b.answer("/contract/futopt", handler=lambda req: (200, {"success": "true", "result": {
        "content": {"TXF": [FUTURE_ENTRY]} if req.json()["code"] == "F"
        else {"TXO": [OPTION_ENTRY]}}}))
    return b


@pytest.fixture(scope="module")
def swept(answering_broker):
    results = {}
    for module, body in CALLS.items():
        results.update({(module, name): r
                        for name, r in run_child(answering_broker.url, body).items()})
    return results


@pytest.fixture(scope="module")
def imports_swept(answering_broker):
    return run_child(answering_broker.url, f"IMPORTS = {IMPORTS!r}\n" + IMPORT_SWEEP)


def sound(result):
    """No crash and no other exception at any k; and where the call allocates,
    failing an allocation gave MemoryError somewhere (the sweep struck)."""
    return not result["bad"] and (result["count"] == 0 or result["memory_errors"] > 0)


# An interpreter whose own dicts break when memory runs out cannot be swept.
interpreter_survives = pytest.mark.skipif(
    hasattr(os, "fork") and not setdefault_fails_cleanly(),
    reason="this interpreter's dict.setdefault reports success when its resize runs out "
           "of memory, leaving the dict broken (3.13.0)")


@interpreter_survives
@pytest.mark.parametrize("module", list(CALLS))
def test_first_calls_give_memory_error_or_their_result(module, swept):
    mine = {name: r for (mod, name), r in swept.items() if mod == module}
    assert mine and {name: r for name, r in mine.items() if not sound(r)} == {}


@interpreter_survives
@pytest.mark.parametrize("module", list(IMPORTS))
def test_a_failed_import_loads_on_the_next_try(module, imports_swept):
    result = imports_swept[module]
    assert sound(result) and result["memory_errors"] > 0, result
