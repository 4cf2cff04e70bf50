"""kelvora.backend.http.contract: catalogue requests and contract records."""
import copy
import gc
import importlib.machinery
import json
import logging
import os
import subprocess
import sys
import textwrap
from collections import OrderedDict
from collections.abc import Mapping

import pytest
import requests

import kelvora.backend.http.contract as con
import kelvora.utils
from support.answers import Raised, Verdict
from support.leaks import assert_no_leak
from support.logger import FailingLog, LoggerDown

NO_DATA = "查無資料"
STOCK, FUTOPT, INDEX = "/contract/stock", "/contract/futopt", "/contract/index"


@pytest.fixture
def broker(module_broker):
    """One loopback broker for the module, reset for each test."""
    module_broker.clear(STOCK, FUTOPT, INDEX)
    yield module_broker


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger="kelvora")
    return lambda: [r.msg for r in caplog.records if r.name == "kelvora"]


def stock(exchange="TSE", code="2330", name="台積電", industry="24", **more):
    return dict(exchange=exchange, code=code, name=name, industry=industry, **more)


def future(**more):
    entry = dict(code="TXFA7", ename="TXF", csname="臺股期貨", category="TXF",
                 deliverymonth="202701", prod_kind="I", ostock="#001", basic="200",
                 limit_up="1", reference="2")
    entry.update(more)
    return entry


def option(**more):
    entry = dict(future(code="TXO18000A7", ename="TXO", csname="臺指選擇權", category="TXO"),
                 poc="C", eprice="18000.0")
    entry.update(more)
    return entry


# ---------------------------------------------------------------------------
# Module

def test_module_contents_in_order():
    assert con.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert [n for n in vars(con) if not n.startswith("__")] == [
        "log", "fetch_available_product", "stock_dict_convert", "future_dict_convert",
        "option_dict_convert", "tw_index_dict_convert", "_list_futopt_code",
        "_list_stock_code", "_list_tw_index_code"]
    assert con.log is kelvora.utils.log


def test_list_futopt_code_docstring():
    assert con._list_futopt_code.__doc__ == "\n".join([
        " query the product code",
        "    product_type: {'F', 'O'}",
        "        - F: future product",
        "        - O: option product",
        "    detail: bool",
        "        whether to get detail code",
        "    "])


def test_failed_loads_tried_again_leak_nothing():
    # each try runs the module body again, up to the import of log
    code = textwrap.dedent("""
        import gc, tracemalloc
        import kelvora.utils as utils
        log = utils.log
        del utils.log

        def attempt():
            try:
                import kelvora.backend.http.contract
            except ImportError as e:
                assert str(e) == "cannot import name log", e
            else:
                raise SystemExit("loaded without log")

        for _ in range(20):
            attempt()
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            attempt()
        gc.collect()
        print(tracemalloc.get_traced_memory()[0] - before)
        utils.log = log
        import kelvora.backend.http.contract as con
        print(con.tw_index_dict_convert({"001": "A"})["TSE"][0]["symbol"])
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    grown, symbol = out.stdout.split()
    assert int(grown) < 256 * 1024 and symbol == "TSE001"


# ---------------------------------------------------------------------------
# Requests

def test_stock_and_index_lists_are_gets(broker, client):
    broker.answer(STOCK, {"success": "true", "result": [1]})
    broker.answer(INDEX, {"success": "true", "result": {"001": "x"}})
    assert con._list_stock_code(client) == {"success": "true", "result": [1]}
    assert con._list_tw_index_code(client) == {"success": "true", "result": {"001": "x"}}
    assert [(r.method, r.path, r.body) for r in broker.requests] == [
        ("GET", STOCK, b""), ("GET", INDEX, b"")]


@pytest.mark.parametrize("detail, kind", [
    (True, "contract"), (1, "contract"), ("x", "contract"),
    (False, "delivery"), (None, "delivery"), (0, "delivery"), ("", "delivery"),
])
def test_futopt_list_body(detail, kind, broker, client):
    answer = {"success": "true", "result": {"anything": [1, 2]}}
    broker.answer(FUTOPT, answer)
    assert con._list_futopt_code("F", detail, client) == answer
    req = broker.last()
    assert (req.method, req.path) == ("POST", FUTOPT)
    assert req.body == json.dumps({"code": "F", "type": kind}).encode()


def test_futopt_list_keywords_and_product_passed_unchanged(broker, client):
    broker.answer(FUTOPT, {})
    con._list_futopt_code(client=client, detail=True, product_type=7)
    assert broker.last().body == b'{"code": 7, "type": "contract"}'


@pytest.mark.parametrize("call, message", [
    (lambda c: con._list_stock_code(client=c), "_list_stock_code() takes no keyword arguments"),
    (lambda c: con._list_stock_code(), "_list_stock_code() takes exactly one argument (0 given)"),
    (lambda c: con._list_tw_index_code(c, 1),
     "_list_tw_index_code() takes exactly one argument (2 given)"),
    (lambda c: con.stock_dict_convert(contracts=[]),
     "stock_dict_convert() takes no keyword arguments"),
    (lambda c: con.tw_index_dict_convert({}, {}),
     "tw_index_dict_convert() takes exactly one argument (2 given)"),
    (lambda c: con.option_dict_convert(), "option_dict_convert() takes exactly one argument (0 given)"),
    (lambda c: con._list_futopt_code("F", True),
     "_list_futopt_code() takes exactly 3 positional arguments (2 given)"),
    (lambda c: con._list_futopt_code("F", True, c, detail=1),
     "_list_futopt_code() got multiple values for keyword argument 'detail'"),
    (lambda c: con.fetch_available_product(c),
     "fetch_available_product() takes exactly 2 positional arguments (1 given)"),
    (lambda c: con.fetch_available_product(c, "S", type="S"),
     "fetch_available_product() got an unexpected keyword argument 'type'"),
])
def test_argument_errors(call, message, broker, client):
    with pytest.raises(TypeError) as e:
        call(client)
    assert str(e.value) == message
    assert broker.requests == []


def test_transport_failure_and_bad_body_reach_the_caller(broker, client):
    broker.answer(STOCK, b"not json")
    with pytest.raises(ValueError):
        con.fetch_available_product(client, "S")
    client.s_list_code_uri = "http://127.0.0.1:1/closed"
    with pytest.raises(requests.ConnectionError):
        con.fetch_available_product(client, "S")


# ---------------------------------------------------------------------------
# fetch_available_product

def stock_record(entry):
    return {"symbol": entry["exchange"] + str(entry["code"]), "security_type": "STK",
            "currency": "TWD", "exchange": entry["exchange"], "code": entry["code"],
            "name": entry["name"].strip(" "), "category": entry["industry"]}


@pytest.mark.parametrize("success", ["true", "True", "TRUE", "tRuE"])
def test_stock_catalogue(success, broker, client, errors):
    entries = [stock("TSE", "2330"), stock("OTC", "6488", name=" 環球晶 "), stock("TSE", "2317")]
    broker.answer(STOCK, {"success": success, "result": entries})
    result = con.fetch_available_product(client, "S")
    assert list(result) == ["TSE", "OTC"]
    assert result == {"TSE": [stock_record(entries[0]), stock_record(entries[2])],
                      "OTC": [stock_record(entries[1])]}
    assert errors() == []


@pytest.mark.parametrize("answer, logged", [
    ({"success": "true", "result": {"msg": NO_DATA}}, False),
    ({"success": "false", "result": {"msg": NO_DATA}}, True),
    ({"success": "true"}, False),
    ({"success": "true", "result": []}, False),
    ({"success": "false", "result": [stock()]}, True),
    ({"result": [stock()]}, True),
    ({"success": "true ", "result": [stock()]}, True),
])
def test_stock_empty_and_failed(answer, logged, broker, client, errors):
    broker.answer(STOCK, answer)
    assert con.fetch_available_product(client, "S") == {}
    assert errors() == ([answer] if logged else [])


# the truth of what the comparison gives decides
@pytest.mark.parametrize("outcome, logged", [(1, False), ("yes", False), (0, True), ("", True)])
def test_success_comparison_truth(outcome, logged, monkeypatch, client, errors):
    answer = {"success": Verdict(outcome), "result": [stock()]}
    monkeypatch.setattr(con, "_list_stock_code", lambda client: answer)
    result = con.fetch_available_product(client, "S")
    assert result == ({} if logged else {"TSE": [stock_record(stock())]})
    assert errors() == ([answer] if logged else [])


def test_success_comparison_that_raises(monkeypatch, client, errors):
    answer = {"success": Verdict(Raised()), "result": [stock()]}
    monkeypatch.setattr(con, "_list_stock_code", lambda client: answer)
    with pytest.raises(Raised):
        con.fetch_available_product(client, "S")
    assert errors() == []


def test_stock_result_mapping_without_no_data_text(broker, client):
    broker.answer(STOCK, {"success": "true", "result": {"msg": "other"}})
    with pytest.raises(TypeError):
        con.fetch_available_product(client, "S")


@pytest.mark.parametrize("product, convert", [("F", future), ("O", option)])
def test_futures_and_options_catalogue(product, convert, broker, client, errors):
    content = {"TXF": [convert(code="A1"), convert(code="A2")], "MXF": [convert(code="B1")],
               "ZZZ": []}
    broker.answer(FUTOPT, {"success": "true", "result": {"content": content}})
    result = con.fetch_available_product(client, product)
    assert list(result) == ["TXF", "MXF"]
    assert [r["code"] for r in result["TXF"]] == ["A1", "A2"]
    assert result["MXF"][0]["security_type"] == ("FUT" if product == "F" else "OPT")
    req = broker.last()
    assert (req.method, req.path) == ("POST", FUTOPT)
    assert req.body == json.dumps({"code": product, "type": "contract"}).encode()
    assert errors() == []


@pytest.mark.parametrize("answer, logged", [
    ({"success": "true", "result": {}}, False),
    ({"success": "true"}, False),
    ({"success": "false", "result": {"content": {"TXF": [future()]}}}, True),
    ({"result": {"content": {"TXF": [future()]}}}, True),
])
@pytest.mark.parametrize("product", ["F", "O"])
def test_futures_and_options_empty_and_failed(product, answer, logged, broker, client, errors):
    broker.answer(FUTOPT, answer)
    assert con.fetch_available_product(client, product) == {}
    assert errors() == ([answer] if logged else [])


@pytest.mark.parametrize("answer, result, logged", [
    ({"success": "true", "result": {}}, {"TSE": [], "OTC": []}, False),
    ({"success": "true"}, {"TSE": [], "OTC": []}, False),
    ({"success": "true", "result": {"101": "B", "001": "A"}},
     {"TSE": [{"symbol": "TSE001", "security_type": "IND", "currency": "TWD",
               "exchange": "TSE", "code": "001", "name": "A"}],
      "OTC": [{"symbol": "OTC101", "security_type": "IND", "currency": "TWD",
               "exchange": "OTC", "code": "101", "name": "B"}]}, False),
    ({"success": "FALSE", "result": {"001": "A"}}, {}, True),
])
def test_index_catalogue(answer, result, logged, broker, client, errors):
    broker.answer(INDEX, answer)
    assert con.fetch_available_product(client, "I") == result
    assert broker.last().method == "GET"
    assert errors() == ([answer] if logged else [])


@pytest.mark.parametrize("product, text", [
    ("X", "Product Type: X not supported."),
    ("s", "Product Type: s not supported."),
    ("", "Product Type:  not supported."),
    (5, "Product Type: 5 not supported."),
    (None, "Product Type: None not supported."),
])
def test_unknown_product_type(product, text, broker, client, errors):
    assert con.fetch_available_product(client, product) == {}
    assert errors() == [text]
    assert broker.requests == []


@pytest.mark.parametrize("product, path, answer", [
    ("S", STOCK, {"success": "false", "result": [stock()]}),
    ("S", STOCK, {"success": "false", "result": {"msg": NO_DATA}}),
    ("F", FUTOPT, {"success": "false"}),
    ("O", FUTOPT, {"result": {"content": {"TXO": [option()]}}}),
    ("I", INDEX, {"success": "FALSE", "result": {"001": "A"}}),
    ("X", None, "Product Type: X not supported."),  # logged before anything is sent
])
def test_what_the_logger_raises_reaches_the_caller(product, path, answer, broker, client,
                                                     monkeypatch):
    if path:
        broker.answer(path, answer)
    logger = FailingLog("error")
    monkeypatch.setattr(con, "log", logger)
    with pytest.raises(LoggerDown):
        con.fetch_available_product(client, product)
    assert logger.calls == [("error", answer)]
    assert len(broker.requests) == (1 if path else 0)


def test_keywords_in_either_order(broker, client):
    broker.answer(INDEX, {"success": "true", "result": {}})
    assert con.fetch_available_product(product_type="I", client=client) == {"TSE": [], "OTC": []}
    assert con.fetch_available_product(client=client, product_type="I") == {"TSE": [], "OTC": []}


@pytest.mark.parametrize("path, product, answer, error", [
    (STOCK, "S", {"success": True, "result": []}, AttributeError),
    (STOCK, "S", [], AttributeError),
    (FUTOPT, "F", {"success": "false", "result": []}, AttributeError),
    (FUTOPT, "O", {"success": "true", "result": {"content": None}}, AttributeError),
    (INDEX, "I", None, AttributeError),
])
def test_answers_of_the_wrong_shape_raise(path, product, answer, error, broker, client, errors):
    broker.answer(path, answer)
    with pytest.raises(error):
        con.fetch_available_product(client, product)
    assert errors() == []


def test_names_are_looked_up_at_each_call(monkeypatch, client, errors):
    calls = []

    def fake_stock(c):
        calls.append(("stock", c))
        return {"success": "true", "result": [stock()]}

    def fake_futopt(*args, **kwargs):
        calls.append(("futopt", args, kwargs))
        return {"success": "false"}

    monkeypatch.setattr(con, "_list_stock_code", fake_stock)
    monkeypatch.setattr(con, "_list_futopt_code", fake_futopt)
    monkeypatch.setattr(con, "stock_dict_convert", lambda contracts: ("converted", contracts))
    logged = []
    monkeypatch.setattr(con, "log", type("L", (), {"error": staticmethod(logged.append)}))
    assert con.fetch_available_product(client, "S") == ("converted", [stock()])
    assert con.fetch_available_product(client, "O") == {}
    assert calls == [("stock", client),
                     ("futopt", (), {"product_type": "O", "detail": True, "client": client})]
    assert logged == [{"success": "false"}]
    assert errors() == []


def test_session_and_address_are_read_at_each_request(broker, client):
    broker.answer("/elsewhere", {"success": "true", "result": {}})
    client.index_list_code_uri = broker.url + "/elsewhere"
    assert con.fetch_available_product(client, "I") == {"TSE": [], "OTC": []}
    assert broker.last().path == "/elsewhere"


# ---------------------------------------------------------------------------
# Converters

def test_stock_record():
    out = con.stock_dict_convert([stock("TSE", "1234", " A B\t ", "01", extra=1)])
    [record] = out["TSE"]
    assert list(record.items()) == [
        ("symbol", "TSE1234"), ("security_type", "STK"), ("currency", "TWD"),
        ("exchange", "TSE"), ("code", "1234"), ("name", "A B\t"), ("category", "01")]
    assert type(record) is dict


@pytest.mark.parametrize("name, stripped", [
    (" ab ", "ab"), ("ab\t", "ab\t"), ("\n ab", "\n ab"), ("   ", ""), ("", ""),
    ("  甲 乙  ", "甲 乙"), ("\u3000x\u3000", "\u3000x\u3000"),
])
def test_stock_name_strip(name, stripped):
    assert con.stock_dict_convert([stock(name=name)])["TSE"][0]["name"] == stripped


@pytest.mark.parametrize("code, symbol", [("1234", "TSE1234"), (1234, "TSE1234"),
                                          ("00632R", "TSE00632R")])
def test_stock_symbol(code, symbol):
    [record] = con.stock_dict_convert([stock(code=code)])["TSE"]
    assert record["symbol"] == symbol and record["code"] is code


def test_stock_grouping_and_input_untouched():
    entries = [stock("TSE", "1"), stock("OTC", "2"), stock("TSE", "3"), stock("OES", "4")]
    before = copy.deepcopy(entries)
    out = con.stock_dict_convert(entries)
    assert list(out) == ["TSE", "OTC", "OES"]
    assert [r["code"] for r in out["TSE"]] == ["1", "3"]
    assert entries == before
    assert con.stock_dict_convert([]) == {}
    assert con.stock_dict_convert(iter(entries[:1])) == {"TSE": [stock_record(entries[0])]}


FUTURE_KEYS = ["symbol", "security_type", "currency", "exchange", "code", "name", "category",
               "delivery_month", "strike_price", "option_right", "underlying_kind",
               "underlying_code", "unit", "multiplier"]


def test_future_record():
    entry = future(ename="ABC", deliverymonth="202703", csname=" 期 ", basic="200")
    [record] = con.future_dict_convert({"P": [entry]})["P"]
    assert list(record) == FUTURE_KEYS
    assert record == {
        "symbol": "ABC202703", "security_type": "FUT", "currency": "TWD", "exchange": "TAIFEX",
        "code": "TXFA7", "name": " 期 ", "category": "TXF", "delivery_month": "202703",
        "strike_price": 0, "option_right": "", "underlying_kind": "I",
        "underlying_code": "#001", "unit": 200.0, "multiplier": 0}
    assert type(record["strike_price"]) is int and type(record["multiplier"]) is int
    assert type(record["unit"]) is float


def test_option_record():
    entry = option(category="XYZ", deliverymonth="202703", poc="C", eprice="950.0")
    [record] = con.option_dict_convert({"P": [entry]})["P"]
    assert list(record) == FUTURE_KEYS
    assert record == {
        "symbol": "XYZ202703C950", "security_type": "OPT", "currency": "TWD",
        "exchange": "TAIFEX", "code": "TXO18000A7", "name": "臺指選擇權", "category": "XYZ",
        "delivery_month": "202703", "strike_price": "950.0", "option_right": "C",
        "underlying_kind": "I", "underlying_code": "#001", "unit": 200.0, "multiplier": 0}


@pytest.mark.parametrize("eprice, tail", [
    ("950.0", "950"), ("100.0", "100"), ("0.0", "0"), (".0", ""), ("1000.0", "1000"),
    ("950.5", "950.5"), ("950.00", "950.00"), ("950", "950"), ("", ""), ("1.50", "1.50"),
    ("10..0", "10"),
])
def test_option_short_strike(eprice, tail):
    [record] = con.option_dict_convert({"P": [option(category="T", deliverymonth="1", poc="P",
                                                      eprice=eprice)]})["P"]
    assert record["symbol"] == "T1P" + tail
    assert record["strike_price"] is eprice


@pytest.mark.parametrize("basic, unit", [("2000", 2000.0), (" 50 ", 50.0), (10, 10.0),
                                         (True, 1.0), ("1e3", 1000.0)])
def test_unit_as_float(basic, unit):
    for convert, make in ((con.future_dict_convert, future), (con.option_dict_convert, option)):
        [record] = convert({"P": [make(basic=basic)]})["P"]
        assert type(record["unit"]) is float and record["unit"] == unit


def test_unit_float_kept_and_repeated_texts():
    value = 2.5
    [record] = con.future_dict_convert({"P": [future(basic=value)]})["P"]
    assert record["unit"] is value
    texts = ["200", "200", "300", "50", "200.0", "２００"]
    out = con.future_dict_convert({"P": [future(basic=t) for t in texts]})["P"]
    assert [r["unit"] for r in out] == [200.0, 200.0, 300.0, 50.0, 200.0, 200.0]


def test_symbols_from_field_texts():
    [f] = con.future_dict_convert({"P": [future(ename=7, deliverymonth=202701)]})["P"]
    [o] = con.option_dict_convert({"P": [option(category=1, deliverymonth=2, poc=3)]})["P"]
    assert (f["symbol"], f["delivery_month"]) == ("7202701", 202701)
    assert o["symbol"] == "123" + "18000"


def test_futopt_grouping_by_product_name():
    payload = OrderedDict([("B", [future(code="1"), future(code="2")]), ("EMPTY", []),
                           ("A", [future(code="3", ename="OTHER")])])
    out = con.future_dict_convert(payload)
    assert list(out) == ["B", "A"]
    assert [r["code"] for r in out["B"]] == ["1", "2"]
    assert out["A"][0]["symbol"].startswith("OTHER")
    assert con.future_dict_convert({"P": []}) == {}
    assert con.option_dict_convert({}) == {}


def test_records_are_independent_plain_dicts():
    out = con.option_dict_convert({"P": [option(code="1"), option(code="2")]})["P"]
    out[0]["code"] = "changed"
    out[0]["extra"] = 1
    del out[0]["name"]
    assert out[1]["code"] == "2" and "extra" not in out[1] and "name" in out[1]
    again = con.option_dict_convert({"P": [option(code="1")]})["P"][0]
    assert list(again) == FUTURE_KEYS and again["code"] == "1"
    assert json.loads(json.dumps(out[1])) == out[1]
    rec = con.stock_dict_convert([stock()])["TSE"][0]
    rec.clear()
    assert con.stock_dict_convert([stock()])["TSE"][0] == stock_record(stock())


class Entry(Mapping):
    """A catalogue entry that is a mapping but not a dict."""

    def __init__(self, d):
        self._d = d

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


def test_entries_that_are_other_mappings():
    assert con.stock_dict_convert([Entry(stock())]) == {"TSE": [stock_record(stock())]}
    assert con.option_dict_convert({"P": [Entry(option())]}) == \
        con.option_dict_convert({"P": [option()]})


def test_entries_from_separate_answers():
    # entries parsed apart do not share their key objects
    first = json.loads(json.dumps(option(code="1", extra=1)))
    second = json.loads(json.dumps({k: v for k, v in reversed(list(option(code="2").items()))}))
    out = con.option_dict_convert({"P": [Entry(option(code="0")), first, second, option(code="3")]})
    assert [r["code"] for r in out["P"]] == ["0", "1", "2", "3"]
    assert out["P"][2] == con.option_dict_convert({"P": [option(code="2")]})["P"][0]


def test_payload_changed_during_conversion():
    payload = {}

    class Name(str):
        def __format__(self, format_spec):
            payload["late"] = []
            return str(self)

    payload["P"] = [future(ename=Name("TXF"))]
    with pytest.raises(RuntimeError):
        con.future_dict_convert(payload)


class Emptying(dict):
    """A catalogue entry whose first field read empties every converter result
    it finds among the live objects, then makes new lists: the lists freed just
    before lend them their memory."""

    def __init__(self, entry):
        super().__init__(entry)
        self.armed = True
        self.spares = None

    def __getitem__(self, key):
        if self.armed:
            self.armed = False
            live = gc.get_objects()
            for o in live:
                if type(o) is dict and any(type(v) is list and v and type(v[0]) is dict
                                           and "security_type" in v[0] for v in o.values()):
                    o.clear()
            del live, o
            self.spares = [[] for _ in range(8)]
        return super().__getitem__(key)


@pytest.mark.parametrize("convert, make, group", [
    (lambda e: con.future_dict_convert({"P": e[:3], "Q": e[3:]}), future, ["P", "P", "P", "Q"]),
    (lambda e: con.option_dict_convert({"P": e[:3], "Q": e[3:]}), option, ["P", "P", "P", "Q"]),
    (con.stock_dict_convert, stock, ["TSE"] * 4),
])
def test_result_emptied_by_an_entry(convert, make, group):
    entries = [make(code=str(i)) for i in range(4)]
    entries[1] = Emptying(entries[1])
    out = convert(entries)
    # the records made after the emptying land in lists the result holds
    assert entries[1].spares == [[]] * 8
    assert list(out) == sorted(set(group))
    assert {g: [r["code"] for r in out[g]] for g in out} == \
        {g: [str(i) for i in range(1, 4) if group[i] == g] for g in out}


STOCK_FIELDS = ["exchange", "code", "name", "industry"]
FUTURE_FIELDS = ["ename", "deliverymonth", "code", "csname", "category", "prod_kind", "ostock",
                 "basic"]
OPTION_FIELDS = ["eprice", "category", "deliverymonth", "poc", "code", "csname", "prod_kind",
                 "ostock", "basic"]


def without(entry, fields):
    return {k: v for k, v in entry.items() if k not in fields}


@pytest.mark.parametrize("convert, make, fields", [
    (lambda e: con.stock_dict_convert([e]), stock, STOCK_FIELDS),
    (lambda e: con.future_dict_convert({"P": [e]}), future, FUTURE_FIELDS),
    (lambda e: con.option_dict_convert({"P": [e]}), option, OPTION_FIELDS),
])
def test_missing_fields_named_in_read_order(convert, make, fields):
    for i, name in enumerate(fields):
        # this field and every later one missing: this one is named
        with pytest.raises(KeyError) as e:
            convert(without(make(), fields[i:]))
        assert e.value.args == (name,)
        with pytest.raises(KeyError) as e:
            convert(Entry(without(make(), fields[i:])))
        assert e.value.args == (name,)


@pytest.mark.parametrize("call, error", [
    (lambda: con.stock_dict_convert([stock(name=5)]), AttributeError),
    (lambda: con.option_dict_convert({"P": [option(eprice=950.0)]}), AttributeError),
    (lambda: con.future_dict_convert(None), AttributeError),
    (lambda: con.option_dict_convert([("P", [])]), AttributeError),
    (lambda: con.tw_index_dict_convert(None), AttributeError),
    (lambda: con.stock_dict_convert(5), TypeError),
    (lambda: con.stock_dict_convert(None), TypeError),
    (lambda: con.stock_dict_convert([["exchange"]]), TypeError),
    (lambda: con.future_dict_convert({"P": [5]}), TypeError),
    (lambda: con.future_dict_convert({"P": 5}), TypeError),
    (lambda: con.future_dict_convert({"P": [future(basic="abc")]}), ValueError),
    (lambda: con.future_dict_convert({"P": [future(basic=None)]}), TypeError),
    (lambda: con.stock_dict_convert([stock(exchange=["TSE"])]), TypeError),
    (lambda: con.tw_index_dict_convert({"2001": "A"}), KeyError),
    (lambda: con.tw_index_dict_convert({"": "A"}), IndexError),
    (lambda: con.tw_index_dict_convert({1: "A"}), TypeError),
])
def test_converter_failures(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("convert, entry, error", [
    # a value is used as soon as it is read: a bad one fails before a later field is missed
    (lambda e: con.stock_dict_convert([e]), without(stock(name=5), ["industry"]), AttributeError),
    (lambda e: con.option_dict_convert({"P": [e]}),
     without(option(eprice=950.0), ["category"]), AttributeError),
    (lambda e: con.option_dict_convert({"P": [e]}),
     without(option(eprice=950.0), OPTION_FIELDS[1:]), AttributeError),
    # ... and a field that comes before the bad one is still missed first
    (lambda e: con.stock_dict_convert([e]), without(stock(name=5), ["code"]), KeyError),
    (lambda e: con.future_dict_convert({"P": [e]}), without(future(basic="x"), ["ostock"]),
     KeyError),
])
def test_value_checks_in_read_order(convert, entry, error):
    with pytest.raises(error):
        convert(entry)


def test_no_partial_result_after_a_late_failure():
    entries = [stock()] * 100 + [stock(name=None)]
    with pytest.raises(AttributeError):
        con.stock_dict_convert(entries)


def test_index_unknown_exchange_is_the_empty_key():
    with pytest.raises(KeyError) as e:
        con.tw_index_dict_convert({"001": "A", "2001": "B"})
    assert e.value.args == ("",)


def test_index_records():
    class Code(str):
        pass

    out = con.tw_index_dict_convert({"001": "加權", Code("1x"): 5})
    assert list(out) == ["TSE", "OTC"]
    assert list(out["TSE"][0].items()) == [
        ("symbol", "TSE001"), ("security_type", "IND"), ("currency", "TWD"),
        ("exchange", "TSE"), ("code", "001"), ("name", "加權")]
    assert out["OTC"][0]["symbol"] == "OTC1x" and out["OTC"][0]["name"] == 5


def index_result_changer(change):
    """An index code whose first-character read applies `change` to the result
    under construction, found among the live objects."""
    class Code(str):
        def __getitem__(self, i):
            for o in gc.get_objects():
                if type(o) is dict and list(o) == ["TSE", "OTC"]:
                    change(o)
            return str.__getitem__(self, i)
    return Code


@pytest.mark.parametrize("change, tse, error", [
    (dict.clear, None, KeyError("TSE")),
    (lambda d: d.update(TSE=["fresh"]), ["fresh", "0050"], None),
])
def test_index_list_taken_from_the_result_for_each_code(change, tse, error):
    # the list of the exchange is looked up after the code is read
    codes = {index_result_changer(change)("0050"): "A"}
    if error:
        with pytest.raises(type(error)) as e:
            con.tw_index_dict_convert(codes)
        assert e.value.args == error.args
    else:
        out = con.tw_index_dict_convert(codes)
        assert [r if type(r) is str else r["code"] for r in out["TSE"]] == tse


# ---------------------------------------------------------------------------
# References

def test_no_reference_leak(monkeypatch):
    entries = [stock(), stock("OTC", name=" x ")]
    content = {"TXF": [future(), future(basic=3.5)]}
    options = {"TXO": [option(), option(eprice="1.5")]}
    index = {"001": "A", "101": "B"}
    answers = {"S": {"success": "true", "result": entries},
               "F": {"success": "true", "result": {"content": content}},
               "I": {"success": "false", "result": index}}
    monkeypatch.setattr(con, "_list_stock_code", lambda c: answers["S"])
    monkeypatch.setattr(con, "_list_futopt_code", lambda **kw: answers[kw["product_type"]])
    monkeypatch.setattr(con, "_list_tw_index_code", lambda c: answers["I"])
    monkeypatch.setattr(con, "log", type("L", (), {"error": staticmethod(lambda m: None)}))
    watched = [entries, entries[0], entries[0]["name"], content, options, index, answers]

    def once():
        con.stock_dict_convert(entries)
        con.future_dict_convert(content)
        con.option_dict_convert(options)
        con.tw_index_dict_convert(index)
        for product in ("S", "F", "I", "Q"):
            con.fetch_available_product(None, product)
        for bad in ({"P": [future(basic="x")]}, {"P": [{"ename": 1}]}):
            try:
                con.future_dict_convert(bad)
            except (ValueError, KeyError):
                pass

    assert_no_leak(once, watched)


def test_calls_through_the_session_keep_the_counts_of_shared_strings(broker, client, monkeypatch):
    # the product type is compared with constant letters and the converter is
    # looked up by a constant name at every call
    broker.answer(STOCK, {"success": "true", "result": [stock()]})
    broker.answer(FUTOPT, {"success": "true", "result": {"content": {"TXO": [option()]}}})
    broker.answer(INDEX, {"success": "true", "result": {"001": "A"}})
    monkeypatch.setattr(con, "log", type("L", (), {"error": staticmethod(lambda m: None)}))
    names = ["S", "F", "O", "I", "stock_dict_convert", "future_dict_convert",
             "option_dict_convert", "tw_index_dict_convert"]
    watched = [sys.intern(n) for n in names]

    def once():
        for product in ("S", "F", "O", "I", "Q"):
            con.fetch_available_product(client, product)
        broker.clear()  # forget the recorded requests
        # the interpreter's attribute cache holds names for a while, then lets
        # them go: empty it so that the counts are read in the same state
        sys._clear_type_cache()

    assert_no_leak(once, watched, warmup=10, rounds=100)
