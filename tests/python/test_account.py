"""kelvora.backend.http.account: the account query results."""
import importlib.machinery
import json
import os
import subprocess
import sys
import textwrap

import pytest

import kelvora.backend.http.account as acct
from kelvora.account import StockAccount
from kelvora.backend.http.futureoption import account as fo_host
from kelvora.backend.http.stock import account as stock_host
from support.answers import Raised, Verdict
from support.leaks import assert_no_leak

ACCOUNT = StockAccount("9A95", "0012345")

# class, constructor arguments after account and client are added, host function, path
CLASSES = {
    "AccountMargin": (("NTD", "1"), "_query_margin", "/account/futopt/margin"),
    "AccountOpenPosition": ((0, 1), "_query_open_position", "/account/futopt/open_position"),
    "AccountSettleProfitLoss": ((0, "Y", "20180101", "20180201", "NTD"),
                                "_query_settle_profitloss", "/account/futopt/settle_pnl"),
    "AccountFunds": ((" ",), "_query_funds_profitloss", "/account/stock/funds"),
    "AccountUnRealProfitLoss": (("A", "NTD", " "), "_query_unreal_profitloss",
                                "/account/stock/unreal_pnl"),
    "AccountRealProfitLoss": (("A", "20180201", "20180301", "NTD", " "),
                              "_query_real_profitloss", "/account/stock/real_pnl"),
}


@pytest.fixture
def broker(module_broker):
    """One loopback broker for the module, reset for each test."""
    module_broker.clear(*[p for _, _, p in CLASSES.values()])
    yield module_broker


def make(name, client, account=ACCOUNT, args=None):
    cls = getattr(acct, name)
    return cls(*(CLASSES[name][0] if args is None else args), account, client)


@pytest.fixture
def answer(monkeypatch):
    """Binds every host query function of the module to one returning the
    answers set with answer.set(...) and recording its arguments."""

    class Answer:
        value = {}
        calls = []

        def set(self, value):
            self.value = value

    a = Answer()

    def fake(name):
        def query(*args, **kwargs):
            a.calls.append((name, args, kwargs))
            return a.value() if callable(a.value) else a.value
        return query

    for _, query, _ in CLASSES.values():
        monkeypatch.setattr(acct, query, fake(query))
    return a


# ---------------------------------------------------------------------------
# Module and classes

def test_module_contents_in_load_order():
    assert acct.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert acct.__doc__ is None
    names = [n for n in vars(acct) if not n.startswith("__")]
    assert names == [
        "_query_margin", "_query_open_position", "_query_settle_profitloss",
        "_query_funds_profitloss", "_query_real_profitloss", "_query_unreal_profitloss",
        "AccountMargin", "AccountOpenPosition", "AccountSettleProfitLoss", "AccountFunds",
        "rm_dict_key", "assimilate_type",
        "AccountUnRealProfitLoss", "AccountRealProfitLoss"]


def test_host_functions_are_bound_under_their_names():
    for _, query, _ in CLASSES.values():
        host = fo_host if hasattr(fo_host, query) else stock_host
        assert getattr(acct, query) is getattr(host, query)


@pytest.mark.parametrize("name", list(CLASSES))
def test_plain_classes_with_four_methods(name, client, answer):
    cls = getattr(acct, name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "kelvora.backend.http.account"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    methods = [n for n, v in vars(cls).items() if callable(v)]
    assert methods == ["__init__", "update", "__repr__", "data"]
    assert "__slots__" not in vars(cls)
    obj = make(name, client)
    obj.extra = 1  # an instance dictionary
    assert vars(obj)["extra"] == 1
    assert str(obj) == repr(obj)


@pytest.mark.parametrize("name, title, codes", [
    ("AccountMargin", "query margin", ["NTX", "約當台幣", "GBP", "英鎊", "即時", "風險"]),
    ("AccountOpenPosition", "query open position", ["usd base", "detail", "summary"]),
    ("AccountSettleProfitLoss", "query settlement profit loss",
     ["Y", "N", "%Y%m%d", "20180101", "CAD", "加幣", "BAS", "基幣"]),
    ("AccountFunds", None, ["tax included", "tax excluded"]),
    ("AccountUnRealProfitLoss", None,
     ["現-上市櫃", "興櫃", "人民幣", "filter delisting stock and tax excluded"]),
    ("AccountRealProfitLoss", None, ["資", "券", "filter cost is 0", "20180201"]),
])
def test_constructor_docstrings(name, title, codes):
    doc = getattr(acct, name).__init__.__doc__
    if title:
        assert doc.splitlines()[0] == title
    for code in codes:
        assert code in doc


def run_import(setup):
    """Imports the module in a fresh interpreter after `setup` replaced host modules."""
    code = textwrap.dedent(setup) + textwrap.dedent("""
        try:
            import kelvora.backend.http.account as m
        except BaseException as e:
            print(type(e).__name__, e)
            print(sorted(n for n in sys.modules if n == "kelvora.backend.http.account"))
        else:
            print("loaded")
        """)
    out = subprocess.run([sys.executable, "-c", "import sys, types\n" + code],
                         capture_output=True, text=True, env=dict(os.environ), timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


@pytest.mark.parametrize("module, missing", [
    ("kelvora.backend.http.futureoption.account", "_query_settle_profitloss"),
    ("kelvora.backend.http.stock.account", "_query_unreal_profitloss"),
])
def test_load_fails_for_a_missing_host_name(module, missing):
    lines = run_import(f"""
        import {module} as host
        del host.{missing}
        """)
    assert lines == [f"ImportError cannot import name {missing}", "[]"]


def test_load_fails_for_a_missing_host_module():
    lines = run_import("""
        sys.modules["kelvora.backend.http.stock.account"] = None
        """)
    assert lines[0].startswith("ModuleNotFoundError")


# ---------------------------------------------------------------------------
# Queries through the host functions and the loopback broker

@pytest.mark.parametrize("name", list(CLASSES))
def test_each_class_queries_its_endpoint(name, broker, client):
    args, _, path = CLASSES[name]
    broker.answer(path, {"success": "true", "result": {"msg": "done"}})
    obj = make(name, client)
    req = broker.last()
    assert (req.method, req.path) == ("POST", path)
    body = req.json()
    assert (body["broker_id"], body["account_id"]) == ("9A95", "0012345")
    assert [v for k, v in body.items() if k not in ("token", "broker_id", "account_id", "code")] \
        == list(args)
    assert (obj._status, obj._msg) == (True, "done")
    # the arguments are kept under their names with a leading underscore
    assert obj._account is ACCOUNT and obj._client is client


@pytest.mark.parametrize("name, store", [
    ("AccountMargin", ["_currency", "_margin_type", "_account", "_client"]),
    ("AccountFunds", ["_tax", "_client", "_account"]),
    ("AccountRealProfitLoss", ["_stock_type", "_start_date", "_end_date", "_currency", "_action",
                               "_account", "_client"]),
])
def test_constructor_stores_arguments_in_order(name, store, client, answer):
    obj = make(name, client)
    assert list(vars(obj))[:len(store)] == store


@pytest.mark.parametrize("name, expected", [
    ("AccountMargin", ("NTD", "1", ACCOUNT, "C")),
    ("AccountOpenPosition", (0, 1, ACCOUNT, "C")),
    ("AccountSettleProfitLoss", (0, "Y", "20180101", "20180201", "NTD", ACCOUNT, "C")),
    ("AccountFunds", (ACCOUNT, "C", " ")),
    ("AccountUnRealProfitLoss", (ACCOUNT, "C", "", "A", "NTD", " ")),
    ("AccountRealProfitLoss", (ACCOUNT, "C", "", "A", "20180201", "20180301", "NTD", " ")),
])
def test_host_function_gets_positional_arguments(name, expected, answer):
    make(name, "C")
    assert answer.calls == [(CLASSES[name][1], expected, {})]


@pytest.mark.parametrize("success, status", [
    ("true", True), ("True", True), ("TRUE", True),
    ("false", False), ("", False), ("1", False), ("true ", False), (None, False),
])
def test_success_rule(success, status, broker, client):
    payload = {"result": {}} if success is None else {"success": success, "result": {}}
    broker.answer("/account/futopt/margin", payload)
    assert acct.AccountMargin("NTD", "1", ACCOUNT, client)._status is status


# `_status` is what the comparison gives, not its truth
@pytest.mark.parametrize("outcome", [1, "", "yes", None])
def test_status_is_the_comparison_itself(outcome, monkeypatch, client):
    monkeypatch.setattr(acct, "_query_margin", lambda *a: {"success": Verdict(outcome)})
    assert acct.AccountMargin("NTD", "1", ACCOUNT, client)._status is outcome


def test_status_comparison_that_raises(monkeypatch, client):
    monkeypatch.setattr(acct, "_query_margin", lambda *a: {"success": Verdict(Raised())})
    with pytest.raises(Raised):
        acct.AccountMargin("NTD", "1", ACCOUNT, client)


@pytest.mark.parametrize("name, data", [
    ("AccountMargin", {}),
    ("AccountOpenPosition", [{}]),
    ("AccountSettleProfitLoss", [{}]),
    ("AccountFunds", []),
    ("AccountUnRealProfitLoss", {"summary": [], "detail": []}),
    ("AccountRealProfitLoss", {"summary": [], "detail": []}),
])
@pytest.mark.parametrize("payload", [{}, {"success": "true", "result": {"msg": "m"}}])
def test_defaults(name, data, payload, broker, client):
    broker.answer(CLASSES[name][2], payload)
    obj = make(name, client)
    assert obj.data() == data
    assert obj._msg == payload.get("result", {}).get("msg", "")
    assert obj._status is bool(payload)
    first = obj.data()
    obj.update()
    assert obj.data() == data and obj.data() is not first  # a new default each time


@pytest.mark.parametrize("name, result, data", [
    ("AccountMargin", {"body": {"equity": 10}}, {"equity": 10}),
    ("AccountOpenPosition", {"body": [{"code": "TXF"}, {"code": "MXF"}]},
     [{"code": "TXF"}, {"code": "MXF"}]),
    ("AccountSettleProfitLoss", {"body": []}, []),
    # funds read profit_sums / profit_sum, never body
    ("AccountFunds", {"body": {"x": 1}, "profit_sums": {"profit_sum": [{"pnl": 1}]}},
     [{"pnl": 1}]),
    ("AccountFunds", {"profit_sums": {}}, []),
])
def test_data_from_payload(name, result, data, broker, client):
    broker.answer(CLASSES[name][2], {"success": "true", "result": result})
    assert make(name, client).data() == data


def test_data_is_the_stored_object(answer):
    body = {"equity": 1}
    answer.set({"result": {"body": body}})
    obj = acct.AccountMargin("NTD", "1", ACCOUNT, None)
    assert obj.data() is body
    obj.data()["more"] = 2
    assert obj.data() == {"equity": 1, "more": 2}


def test_changed_attribute_is_used_at_next_update(broker, client):
    broker.answer("/account/futopt/margin", {"success": "true"})
    obj = acct.AccountMargin("NTD", "1", ACCOUNT, client)
    obj._currency = "USD"
    obj.update()
    assert broker.last().json()["currency"] == "USD"
    assert len(broker.requests) == 2


class Dictish:
    def __init__(self, value):
        self.value = value

    def dict(self):
        return self.value

    def __str__(self):
        return "X"


@pytest.mark.parametrize("fields, accountid", [
    ({"broker_id": "B1", "account_id": "7"}, "B17"),
    ({"broker_id": 9, "account_id": 12, "other": None}, "912"),
    ([("account_id", "2"), ("broker_id", "1")], "12"),  # converted like dict(...)
])
@pytest.mark.parametrize("name", ["AccountOpenPosition", "AccountSettleProfitLoss"])
def test_accountid(name, fields, accountid, answer):
    assert make(name, None, account=Dictish(fields))._accountid == accountid


@pytest.mark.parametrize("name", ["AccountMargin", "AccountFunds", "AccountUnRealProfitLoss",
                                  "AccountRealProfitLoss"])
def test_no_accountid_elsewhere(name, answer):
    assert not hasattr(make(name, None, account=Dictish(None)), "_accountid")


@pytest.mark.parametrize("fields, error, text", [
    (None, TypeError, "argument after ** must be a mapping, not NoneType"),
    ({"account_id": "7"}, KeyError, "'broker_id'"),
    ({"broker_id": "B1"}, KeyError, "'account_id'"),
    ({}, KeyError, "'broker_id'"),
    (5, TypeError, None),
])
def test_accountid_failures(fields, error, text, answer):
    with pytest.raises(error) as e:
        acct.AccountOpenPosition(0, 0, Dictish(fields), None)
    if text:
        assert str(e.value) == text


@pytest.mark.parametrize("name, text", [
    ("AccountMargin", "AccountMargin(X)"),
    ("AccountOpenPosition", "AccountOpenPosition(X)"),
    ("AccountSettleProfitLoss", "AccountSettleProfitLoss(X)"),
    ("AccountUnRealProfitLoss", "AccountUnRealProfitLoss\nX"),
    ("AccountRealProfitLoss", "AccountRealProfitLoss\nX"),
    ("AccountFunds", "AccountFunds"),
])
def test_repr(name, text, answer):
    obj = make(name, None, account=Dictish({"broker_id": 1, "account_id": 2}))
    assert repr(obj) == text
    assert str(obj) == text


def test_repr_of_a_subclass_and_of_funds_without_account(answer):
    class Mine(acct.AccountMargin):
        pass

    assert repr(Mine("NTD", "1", Dictish({}), None)) == "Mine(X)"
    funds = acct.AccountFunds(" ", Dictish({}), None)
    del funds._account
    assert repr(funds) == "AccountFunds"


@pytest.mark.parametrize("call, message", [
    (lambda: acct.AccountMargin("NTD", "1", ACCOUNT),
     "__init__() takes exactly 5 positional arguments (4 given)"),
    (lambda: acct.AccountFunds(" ", ACCOUNT, None, 1),
     "__init__() takes exactly 4 positional arguments (5 given)"),
    (lambda: acct.AccountFunds(" ", ACCOUNT, None, clients=None),
     "__init__() got an unexpected keyword argument 'clients'"),
    (lambda: acct.AccountFunds(" ", ACCOUNT, clients=None),
     "__init__() takes exactly 4 positional arguments (3 given)"),
    (lambda: acct.AccountFunds(" ", ACCOUNT, None, tax="1"),
     "__init__() got multiple values for keyword argument 'tax'"),
])
def test_constructor_argument_errors(call, message, answer):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert answer.calls == []


def test_constructor_keywords(answer):
    obj = acct.AccountRealProfitLoss(client="C", account=ACCOUNT, action=" ", currency="NTD",
                                     end_date="2", start_date="1", stock_type="A")
    assert answer.calls[-1][1] == (ACCOUNT, "C", "", "A", "1", "2", "NTD", " ")
    assert obj._start_date == "1"


@pytest.mark.parametrize("method", ["update", "data", "__repr__"])
def test_methods_take_only_the_object(method, answer):
    obj = acct.AccountMargin("NTD", "1", ACCOUNT, None)
    with pytest.raises(TypeError) as e:
        getattr(obj, method)(1)
    assert str(e.value) == f"{method}() takes exactly one argument (2 given)"
    with pytest.raises(TypeError) as e:
        getattr(obj, method)(x=1)
    assert str(e.value) == f"{method}() takes no keyword arguments"


def test_update_returns_none_and_override_runs_from_constructor(answer):
    seen = []

    class Mine(acct.AccountFunds):
        def update(self):
            seen.append(self._tax)

    obj = Mine("1", ACCOUNT, None)
    assert seen == ["1"] and answer.calls == [] and not hasattr(obj, "_status")
    assert acct.AccountFunds.update(obj) is None
    assert obj._status is False


def test_rebinding_the_host_function_takes_effect(monkeypatch, broker, client):
    broker.answer("/account/futopt/margin", {"success": "true"})
    obj = acct.AccountMargin("NTD", "1", ACCOUNT, client)
    monkeypatch.setattr(acct, "_query_margin", lambda *a: {"success": "TRUE",
                                                            "result": {"msg": "rebound"}})
    obj.update()
    assert obj._msg == "rebound"
    assert len(broker.requests) == 1


@pytest.mark.parametrize("payload, error", [
    ({"success": True}, AttributeError),
    ({"success": 1}, AttributeError),
    ({"success": "true", "result": None}, AttributeError),
    ({"success": "true", "result": []}, AttributeError),
    ([], AttributeError),
])
def test_answer_of_the_wrong_shape_raises(payload, error, broker, client):
    broker.answer("/account/futopt/margin", payload)
    with pytest.raises(error):
        acct.AccountMargin("NTD", "1", ACCOUNT, client)


def test_transport_failure_reaches_the_caller(client):
    client.f_margin_uri = "http://127.0.0.1:1/closed"
    import requests
    with pytest.raises(requests.ConnectionError):
        acct.AccountMargin("NTD", "1", ACCOUNT, client)


def test_failed_update_keeps_what_it_set(answer):
    answer.set({"success": "true", "result": {"msg": "one", "profit_sums": {"profit_sum": [1]}}})
    funds = acct.AccountFunds(" ", ACCOUNT, None)
    answer.set({"success": "false", "result": {"msg": "two", "profit_sums": [1]}})
    with pytest.raises(AttributeError):
        funds.update()
    assert (funds._status, funds._msg, funds.data()) == (False, "two", [1])

    answer.set({"success": "true", "result": {"msg": "a", "body": ["old"]}})
    pos = acct.AccountOpenPosition(0, 0, Dictish({"broker_id": 1, "account_id": 2}), None)
    pos._account = Dictish({"broker_id": 3})
    answer.set({"success": "false", "result": {"msg": "b", "body": ["new"]}})
    with pytest.raises(KeyError):
        pos.update()
    assert (pos._status, pos._msg, pos._accountid, pos.data()) == (False, "b", "12", ["old"])


# ---------------------------------------------------------------------------
# Profit and loss: summary and detail

def pnl(records, real=True):
    sums, rows = ("profit_sums", "profit_sum") if real else ("unreal_sums", "unreal_sum")
    return {"success": "true", "result": {sums: {rows: records}}}


D1, D2, D3 = {"id": 1}, {"id": 2}, {"id": 3}


@pytest.mark.parametrize("records, summary, detail", [
    ([], [], []),
    ([{"code": "2330"}], [], []),                                     # no details key
    ([{"code": "2330", "profit_details": {}}], [{"code": "2330"}], []),  # empty details
    ([{"code": "A", "profit_details": {"x": D1}}], [{"code": "A"}], [D1]),
    ([{"code": "A", "profit_details": {"x": [D1, D2]}}], [{"code": "A"}], [D1, D2]),
    ([{"code": "A", "profit_details": {"x": []}}], [{"code": "A"}], []),
    ([{"code": "A", "profit_details": {"x": [D2], "y": D1}},
      {"code": "B"},
      {"code": "C", "q": 1, "profit_details": {"z": [D3]}}],
     [{"code": "A"}, {"code": "C", "q": 1}], [D2, D1, D3]),
])
@pytest.mark.parametrize("real", [True, False])
def test_profit_loss_split(records, summary, detail, real, broker, client):
    if not real:
        records = json.loads(json.dumps(records).replace("profit_details", "unreal_details"))
    name = "AccountRealProfitLoss" if real else "AccountUnRealProfitLoss"
    broker.answer(CLASSES[name][2], pnl(records, real))
    data = make(name, client).data()
    assert list(data) == ["summary", "detail"]
    assert data == {"summary": summary, "detail": detail}


def test_the_other_keys_are_not_read(answer):
    answer.set({"result": {"unreal_sums": {"unreal_sum": [{"profit_details": {"x": D1}}]}}})
    assert acct.AccountRealProfitLoss("A", "", "", "A", " ", ACCOUNT, None).data() == \
        {"summary": [], "detail": []}
    assert acct.AccountUnRealProfitLoss("A", "A", " ", ACCOUNT, None).data() == \
        {"summary": [], "detail": []}


def test_summary_is_new_and_detail_is_the_answers_own(answer):
    detail = {"id": 1}
    record = {"code": "A", "unreal_details": {"x": detail}}
    answer.set(pnl([record], real=False))
    data = acct.AccountUnRealProfitLoss("A", "A", " ", ACCOUNT, None).data()
    data["summary"][0]["code"] = "changed"
    assert record == {"code": "A", "unreal_details": {"x": detail}}
    assert data["detail"][0] is detail


@pytest.mark.parametrize("details, error, text", [
    (None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ([1, 2], AttributeError, None),
    ({"x": 5}, TypeError, None),
    ({"x": None}, TypeError, None),
])
def test_bad_details(details, error, text, answer):
    answer.set({"success": "true", "result": {"msg": "new", "profit_sums": {
        "profit_sum": [{"profit_details": details}]}}})
    with pytest.raises(error) as e:
        acct.AccountRealProfitLoss("A", "", "", "A", " ", ACCOUNT, None)
    if text:
        assert str(e.value) == text


def test_bad_item_pairs_and_other_iterables(monkeypatch, answer):
    class Details:
        def __init__(self, items):
            self._items = items

        def items(self):
            return self._items

    answer.set(lambda: pnl([{"profit_details": Details([("a", "xy"), ("b", (D1,))])}]))
    obj = acct.AccountRealProfitLoss("A", "", "", "A", " ", ACCOUNT, None)
    assert obj.data()["detail"] == ["x", "y", D1]  # a text gives its characters
    old = obj.data()
    answer.set(lambda: pnl([{"profit_details": Details([("a", D1, "extra")])}]))
    with pytest.raises(ValueError):
        obj.update()
    answer.set(lambda: pnl([{"profit_details": Details([7])}]))
    with pytest.raises(TypeError):
        obj.update()
    assert obj.data() is old


def test_helpers_are_looked_up_at_each_use(monkeypatch, answer):
    calls = []
    rm = acct.rm_dict_key

    def my_rm(d, *keys):
        calls.append(("rm", keys))
        return rm(d, *keys)

    def my_assimilate(details):
        calls.append(("as", details))
        return [details, details]

    monkeypatch.setattr(acct, "rm_dict_key", my_rm)
    monkeypatch.setattr(acct, "assimilate_type", my_assimilate)
    answer.set(pnl([{"a": 1, "profit_details": {"x": 5}}]))
    data = acct.AccountRealProfitLoss("A", "", "", "A", " ", ACCOUNT, None).data()
    assert calls == [("rm", ("profit_details",)), ("as", 5)]
    assert data == {"summary": [{"a": 1}], "detail": [5, 5]}


@pytest.mark.parametrize("args, kwargs, result", [
    (({"a": 1, "b": 2}, "a"), {}, {"b": 2}),
    (({"a": 1, "b": 2},), {}, {"a": 1, "b": 2}),
    (({"a": 1, "b": 2}, "b", "a"), {}, {}),
    (([("a", 1), ("b", 2)], "a"), {}, {"b": 2}),
    ((), {"d": {"a": 1}}, {"a": 1}),
])
def test_rm_dict_key(args, kwargs, result):
    out = acct.rm_dict_key(*args, **kwargs)
    assert out == result and type(out) is dict
    given = args[0] if args else kwargs["d"]
    assert out is not given


def test_rm_dict_key_leaves_its_argument():
    d = {"a": 1, "b": 2}

    class Sub(dict):
        pass

    assert acct.rm_dict_key(d, "a") == {"b": 2} and d == {"a": 1, "b": 2}
    assert type(acct.rm_dict_key(Sub(a=1), "a")) is dict


@pytest.mark.parametrize("call, error, text", [
    (lambda: acct.rm_dict_key({"a": 1}, "a", "a"), KeyError, "'a'"),
    (lambda: acct.rm_dict_key({"a": 1}, "b"), KeyError, "'b'"),
    (lambda: acct.rm_dict_key(None), TypeError,
     "argument after ** must be a mapping, not NoneType"),
    (lambda: acct.rm_dict_key(5), TypeError, None),
    (lambda: acct.rm_dict_key(), TypeError,
     "rm_dict_key() takes at least 1 positional argument (0 given)"),
    (lambda: acct.rm_dict_key({}, key="a"), TypeError,
     "rm_dict_key() got an unexpected keyword argument 'key'"),
    (lambda: acct.rm_dict_key({}, "a", d={}), TypeError,
     "rm_dict_key() got multiple values for keyword argument 'd'"),
])
def test_rm_dict_key_errors(call, error, text):
    with pytest.raises(error) as e:
        call()
    if text:
        assert str(e.value) == text


class SubDict(dict):
    pass


@pytest.mark.parametrize("value, wrapped", [
    ({}, True), (SubDict(a=1), True), ([1, 2], False), (None, False), ("ab", False),
])
def test_assimilate_type(value, wrapped):
    out = acct.assimilate_type(value)
    if wrapped:
        assert type(out) is list and len(out) == 1 and out[0] is value
    else:
        assert out is value


@pytest.mark.parametrize("call, text", [
    (lambda: acct.assimilate_type(), "assimilate_type() takes exactly one argument (0 given)"),
    (lambda: acct.assimilate_type(1, 2), "assimilate_type() takes exactly one argument (2 given)"),
    (lambda: acct.assimilate_type(details={}), "assimilate_type() takes no keyword arguments"),
])
def test_assimilate_type_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


# ---------------------------------------------------------------------------
# References

def test_no_reference_leak(answer):
    detail = {"id": 1}
    record = {"code": "A", "profit_details": {"x": [detail], "y": detail}}
    resp = {"success": "true", "result": {"msg": "m", "body": [record],
                                          "profit_sums": {"profit_sum": [record]}}}
    answer.set(resp)
    account = Dictish({"broker_id": "1", "account_id": "2"})
    watched = [resp, record, detail, account]

    def once():
        for name in CLASSES:
            obj = make(name, None, account=account)
            obj.update()
            repr(obj)
            obj.data()
        answer.calls.clear()
        for bad in (None, {}):
            try:
                acct.AccountOpenPosition(0, 0, Dictish(bad), None)
            except (TypeError, KeyError):
                pass

    assert_no_leak(once, watched)
