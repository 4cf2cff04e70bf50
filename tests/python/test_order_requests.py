"""Stock order requests on the wire: place, cancel, quantity change and query,
through a real requests session to the loopback broker."""
import gc

import pytest

import kelvora.backend.http.stock.order as m
from kelvora.orderprops import StockFirstSell, StockOrderCond, StockOrderType
from support.order import (broker,  # noqa: F401
                           CANCEL, CHQTY, PLACE, QUERY, limit_buy, log, spy,  # noqa: F401
                           trade_of, tse_stock, Watch, WatchedRow, wire_pairs)
from support.answers import Verdict
from support.logger import FailingLog, LoggerDown

OK = {"success": "true", "result": {"ord_seq": "000321", "ord_no": "Y0001"}}


# ---------------------------------------------------------------- place

def test_place_sends_sixteen_members_in_order_and_returns_the_answer(broker, client, spy, log):
    broker.answer(PLACE, OK)
    account = client.default_stock_account
    order = limit_buy(account, price=580.5, quantity=3, first_sell=StockFirstSell.Yes)
    ca = "MIIB...signature text...=="
    answer = m.place_stock_order(tse_stock(), order, ca, client)

    assert answer is spy.answers[-1] and answer == OK
    assert wire_pairs(broker.last(PLACE).body) == [
        ["token", "token-0"], ["ID", "A123456789"], ["IP", "127.0.0.1"],
        ["broker_id", "9A95"], ["account", "0012345"], ["stock_id", "2330"],
        ["market_id", "S"], ["ord_bs", "B"], ["ord_price", 580.5], ["ord_qty", 3],
        ["ord_type", "0"], ["ord_cond", "0"], ["price_type", " "], ["is_first_sell", "Y"],
        ["web_id", "137"], ["ca_content", ca],
    ]
    assert log.calls == []  # placing logs nothing
    assert len(broker.requests) == 1


@pytest.mark.parametrize("exchange, code", [("TSE", "S"), ("OTC", "O"), ("OES", "R")])
def test_market_code_follows_the_exchange(broker, client, exchange, code):
    broker.answer(PLACE, OK)
    contract = tse_stock()
    contract.exchange = exchange  # plain text serves as well as the enumeration
    m.place_stock_order(contract, limit_buy(client.default_stock_account), "ca", client)
    assert dict(wire_pairs(broker.last(PLACE).body))["market_id"] == code


def test_raw_place_ignores_extra_keywords(broker, client):
    broker.answer(PLACE, OK)
    args = dict(product_id="2330", market_id="S", price=10, quantity=1, action="B",
                order_type="0", order_cond="0", price_type=" ", first_sell="N",
                account=client.default_stock_account, ca_content="ca", client=client)
    m._place_stock_order(**args)
    plain = broker.last(PLACE).body
    m._place_stock_order(symbol="TSE2330", seqno="", **args)
    assert broker.last(PLACE).body == plain


def test_place_from_a_plain_dict_sends_raw_values(broker, client):
    """A dict has no attributes, so nothing is converted: the values go as given,
    and the caller's dict is left alone."""
    broker.answer(PLACE, OK)
    order = {"action": "S", "price": 12, "quantity": 1, "order_type": "2", "order_cond": "3",
             "price_type": "1", "first_sell": None, "account": client.default_stock_account,
             "note": "ignored"}
    before = dict(order)
    m.place_stock_order(tse_stock("6488"), order, b"bytes-are-the-host's-business".decode(), client)
    sent = dict(wire_pairs(broker.last(PLACE).body))
    assert order == before
    assert (sent["ord_bs"], sent["ord_type"], sent["ord_cond"], sent["price_type"],
            sent["is_first_sell"], sent["stock_id"]) == ("S", "2", "3", "1", None, "6488")


class EmptyingAccount:
    """An account whose first read of broker_id empties every dict that holds it
    (the caller's order and the prepared input included), then makes new floats:
    a float freed just before lends them its memory."""

    def __init__(self, real):
        self.account_id = real.account_id
        self._broker_id = real.broker_id
        self.armed = True

    @property
    def broker_id(self):
        if self.armed:
            self.armed = False
            live = gc.get_objects()
            for o in live:
                if type(o) is dict and o.get("account") is self:
                    o.clear()
            del live, o
            self.decoys = [i / 4 for i in range(1, 17)]
        return self._broker_id


def test_place_keeps_the_prepared_values_while_the_host_runs(broker, client):
    broker.answer(PLACE, OK)
    account = EmptyingAccount(client.default_stock_account)
    # the price is held by the order dict alone
    order = {"action": "S", "price": float("12.5"), "quantity": 1, "order_type": "0",
             "order_cond": "0", "price_type": " ", "first_sell": "N", "account": account}
    m.place_stock_order(tse_stock(), order, "ca", client)
    assert order == {} and not account.armed
    sent = dict(wire_pairs(broker.last(PLACE).body))
    assert (sent["ord_price"], sent["ord_qty"], sent["ord_bs"], sent["broker_id"]) == \
        (12.5, 1, "S", "9A95")


@pytest.mark.parametrize("extra, error", [
    ({"client": "mine"}, "_place_stock_order() got multiple values for keyword argument 'client'"),
    ({1: "x"}, "_place_stock_order() keywords must be strings"),
])
def test_prepared_input_that_cannot_be_passed_on(broker, client, monkeypatch, extra, error):
    order = {**dict(limit_buy(client.default_stock_account)), **extra}
    with pytest.raises(TypeError) as e:
        m.place_stock_order(tse_stock(), order, "ca", client)
    assert str(e.value) == error
    assert broker.requests == []


def bad_exchange():
    c = tse_stock()
    c.exchange = "NYSE"
    return c


def exchange_not_text():
    c = tse_stock()
    c.exchange = 1
    return c


@pytest.mark.parametrize("contract, order, error, text", [
    (tse_stock, lambda a: None, TypeError, "must be a mapping, not NoneType"),
    (tse_stock, lambda a: 5, TypeError, "'int' object is not iterable"),
    (tse_stock, lambda a: limit_buy(a, order_cond="Margin?"), AttributeError, "Margin\\?"),
    (tse_stock, lambda a: limit_buy(a, order_type=2), TypeError, "attribute name must be string"),
    (bad_exchange, lambda a: limit_buy(a), AttributeError, "NYSE"),
    (exchange_not_text, lambda a: limit_buy(a), TypeError, "attribute name must be string"),
    # the mapping form lacks an argument of the raw request
    (tse_stock, lambda a: {k: v for k, v in dict(limit_buy(a)).items() if k != "first_sell"},
     TypeError, "_place_stock_order\\(\\) takes exactly 12 positional arguments \\(8 given\\)"),
    (tse_stock, lambda a: limit_buy(object()), AttributeError, "broker_id"),
])
def test_place_failures_send_nothing(broker, client, contract, order, error, text):
    with pytest.raises(error, match=text):
        m.place_stock_order(contract(), order(client.default_stock_account), "ca", client)
    assert broker.requests == []


@pytest.mark.parametrize("prepared", [5, None, "action", [("action", "B")], object()],
                         ids=["int", "None", "str", "list", "object"])
def test_prepared_input_that_is_not_a_mapping(broker, client, monkeypatch, prepared):
    """What prepare_stock_input gives is passed on as **input: anything without
    keys() is refused as Python refuses f(**x), and nothing is sent."""
    monkeypatch.setattr(m, "prepare_stock_input", lambda contract, order, ca: prepared)
    with pytest.raises(TypeError) as own:
        (lambda **kw: None)(**prepared)
    tail = str(own.value)[str(own.value).index(" argument after ** "):]
    with pytest.raises(TypeError) as e:
        m.place_stock_order(tse_stock(), limit_buy(client.default_stock_account), "ca", client)
    assert str(e.value) == "_place_stock_order()" + tail
    assert tail == " argument after ** must be a mapping, not " + type(prepared).__name__
    assert broker.requests == []


def test_none_order_message(client):
    with pytest.raises(TypeError, match="^argument after \\*\\* must be a mapping, not NoneType$"):
        m.prepare_stock_input(tse_stock(), None, "ca")


def test_transport_failure_reaches_the_caller(client):
    client.s_order_uri = "http://127.0.0.1:1/closed"
    with pytest.raises(Exception) as e:
        m.place_stock_order(tse_stock(), limit_buy(client.default_stock_account), "ca", client)
    assert type(e.value).__module__.startswith("requests")


def test_answer_that_is_not_json_reaches_the_caller(broker, client):
    broker.answer(PLACE, b"<html>busy</html>")
    with pytest.raises(ValueError):
        m.place_stock_order(tse_stock(), limit_buy(client.default_stock_account), "ca", client)


# ---------------------------------------------------------------- prepared input

def test_prepared_input_keys_and_values(client):
    account = client.default_stock_account
    order = limit_buy(account, order_cond=StockOrderCond.ShortSelling)
    got = m.prepare_stock_input(tse_stock(), order, "sig")
    assert list(got) == list(dict(order)) + ["product_id", "market_id", "ca_content"]
    assert (got["action"], got["order_cond"], got["first_sell"], got["price"]) == ("B", "4", "N", 580.0)
    assert (got["product_id"], got["market_id"], got["ca_content"]) == ("2330", "S", "sig")
    assert got["account"] is account


def test_existing_keys_keep_their_place():
    order = {"market_id": "old", "action": "B", "product_id": "old"}
    got = m.prepare_stock_input(tse_stock("0050"), order, "ca")
    assert list(got.items()) == [("market_id", "S"), ("action", "B"), ("product_id", "0050"),
                                 ("ca_content", "ca")]


class Props:
    """An order with attributes only where given, and a mapping form of its own."""

    def __init__(self, **kw):
        self.__dict__.update(kw)

    def keys(self):
        return ["action"]

    def __getitem__(self, k):
        return getattr(self, k, "raw")


def test_converted_properties_new_to_the_mapping_are_appended():
    got = m.prepare_stock_input(tse_stock(), Props(action="Sell", order_type="Odd"), "ca")
    assert list(got.items()) == [("action", "S"), ("order_type", "2"), ("product_id", "2330"),
                                 ("market_id", "S"), ("ca_content", "ca")]


@pytest.mark.parametrize("value", [None, "", 0, False])
def test_empty_property_values_stay_raw(value):
    got = m.prepare_stock_input(tse_stock(), {"price_type": value}, "ca")
    assert got["price_type"] is value
    assert m.convert_order_props(Props(price_type=value)) == {}


def test_convert_order_props_follows_the_tables(monkeypatch):
    from kelvora.backend.http.stock.constant import oprops
    order = Props(action="Buy", price_type="LimitUp", first_sell="No")  # no order_type, order_cond
    assert list(m.convert_order_props(order).items()) == [
        ("action", "B"), ("price_type", "2"), ("first_sell", "N")]

    # a name listed without a table, or with a false one, is skipped
    monkeypatch.setattr(type(oprops), "keys", lambda self: ["first_sell", "nothing", "empty", "action"])
    monkeypatch.setattr(oprops, "empty", None, raising=False)
    assert list(m.convert_order_props(order).items()) == [("first_sell", "N"), ("action", "B")]


# ---------------------------------------------------------------- cancel and change

CANCEL_KEYS = ["token", "ID", "IP", "broker_id", "account", "stock_id", "market_id", "ord_type",
               "ord_cond", "ord_bs", "ord_seq", "ord_no", "web_id", "is_preorder", "ca_content"]
CHQTY_KEYS = CANCEL_KEYS[:9] + ["ord_qty"] + CANCEL_KEYS[9:]


def test_cancel_body_and_log(broker, client, spy, log):
    broker.answer(CANCEL, {"success": "true", "result": {"msg": "cancelled"}})
    answer = m.cancel_stock_order(trade_of(client.default_stock_account), "ca-text", client)
    assert answer is spy.answers[-1]

    req = broker.last(CANCEL)
    pairs = wire_pairs(req.body)
    assert [k for k, _ in pairs] == CANCEL_KEYS
    assert dict(pairs) == {
        "token": "token-0", "ID": "A123456789", "IP": "127.0.0.1", "broker_id": "9A95",
        "account": "0012345", "stock_id": "2330", "market_id": "S", "ord_type": "0",
        "ord_cond": "0", "ord_bs": "B", "ord_seq": "000321", "ord_no": "Y0001", "web_id": "137",
        "is_preorder": "N", "ca_content": "ca-text"}
    (lvl1, shown), (lvl2, content) = log.calls
    assert (lvl1, lvl2) == ("debug", "debug")
    assert list(shown.items()) == [p for p in (tuple(x) for x in pairs) if p[0] != "token"]
    assert content == b'{"success": "true", "result": {"msg": "cancelled"}}'


@pytest.mark.parametrize("qty", [1, 0, "2", 1.5])
def test_change_body_carries_qty_as_given(broker, client, log, qty):
    broker.answer(CHQTY, {"success": "true"})
    m.update_stock_order_qty(trade_of(client.default_stock_account), "ca", client, qty)
    pairs = wire_pairs(broker.last(CHQTY).body)
    assert [k for k, _ in pairs] == CHQTY_KEYS
    assert dict(pairs)["ord_qty"] == qty
    assert [k for k in log.calls[0][1]] == CHQTY_KEYS[1:]


@pytest.mark.parametrize("code, flag", [("PR", "Y"), ("pr", "N"), ("PRE", "N"), ("", "N"),
                                        (None, "N"), ("00", "N")])
def test_preorder_flag(broker, client, log, code, flag):
    broker.answer(CANCEL, {"success": "true"})
    m.cancel_stock_order(trade_of(client.default_stock_account, status_code=code), "ca", client)
    assert dict(wire_pairs(broker.last(CANCEL).body))["is_preorder"] == flag


def test_skipped_and_missing_properties(broker, client, log):
    """A property skipped by the conversion goes out raw; one missing from the
    mapping altogether goes out as the empty text."""
    broker.answer(CANCEL, {"success": "true"})
    trade = trade_of(client.default_stock_account)
    trade.order = Props(action="Sell", order_type="", seqno="9", ordno="Z",
                        account=client.default_stock_account)
    trade.order.keys = lambda: ["action", "order_type"]
    m.cancel_stock_order(trade, "ca", client)
    sent = dict(wire_pairs(broker.last(CANCEL).body))
    assert (sent["ord_bs"], sent["ord_type"], sent["ord_cond"]) == ("S", "", "")
    assert (sent["ord_seq"], sent["ord_no"]) == ("9", "Z")


@pytest.mark.parametrize("raw, path, own", [
    ("_cancel_stock_order", CANCEL, {}),
    ("_update_stock_order_qty", CHQTY, {"reduce_qty": 1}),
])
def test_raw_cancel_and_change_ignore_extra_keywords(broker, client, log, raw, path, own):
    broker.answer(path, {"success": "true"})
    args = dict(product_id="2330", market_id="S", action="B", order_type="0", order_cond="0",
                ord_seq="1", ord_no="A", is_preorder="N", account=client.default_stock_account,
                ca_content="ca", client=client, **own)
    getattr(m, raw)(**args)
    plain = broker.last(path).body
    getattr(m, raw)(price=1, qty=5, symbol="TSE2330", **args)
    assert broker.last(path).body == plain
    assert len(broker.requests) == 2


def no_status(t):
    del t.status


def no_account(t):
    del t.order.account


def unknown_exchange(t):
    t.contract.exchange = "XX"


@pytest.mark.parametrize("spoil", [no_status, no_account, unknown_exchange])
def test_change_failures_log_and_send_nothing(broker, client, log, spoil):
    trade = trade_of(client.default_stock_account)
    spoil(trade)
    with pytest.raises(AttributeError):
        m.update_stock_order_qty(trade, "ca", client, 1)
    assert broker.requests == [] and log.calls == []


def test_body_is_logged_even_when_the_post_fails(client, log):
    client.s_order_cancel_uri = "http://127.0.0.1:1/closed"
    with pytest.raises(Exception):
        m.cancel_stock_order(trade_of(client.default_stock_account), "ca", client)
    assert [lvl for lvl, _ in log.calls] == ["debug"]


# ---------------------------------------------------------------- query

def test_query_body_log_and_answer(broker, client, spy, log):
    answer_json = {"success": "true", "result": []}
    broker.answer(QUERY, answer_json)
    answer = m._query_stock_order("account", client.default_stock_account, "2330", client)
    assert answer is spy.answers[-1]
    pairs = wire_pairs(broker.last(QUERY).body)
    assert pairs == [["token", "token-0"], ["action", "account"], ["user_id", "A123456789"],
                     ["broker_id", "9A95"], ["account", "0012345"], ["stock_id", "2330"]]
    assert log.calls == [("debug", {"action": "account", "user_id": "A123456789",
                                    "broker_id": "9A95", "account": "0012345",
                                    "stock_id": "2330"}),
                         ("debug", broker_raw(answer_json))]
    assert list(log.calls[0][1]) == ["action", "user_id", "broker_id", "account", "stock_id"]


def broker_raw(payload):
    import json
    return json.dumps(payload).encode()


def test_query_orders_sends_the_default_account(broker, client, log):
    broker.answer(QUERY, {"success": "true", "result": []})
    assert m.query_stock_order(client) == {}
    sent = dict(wire_pairs(broker.last(QUERY).body))
    assert (sent["action"], sent["stock_id"], sent["account"]) == ("userid", "", "0012345")
    assert [lvl for lvl, _ in log.calls] == ["debug", "debug"]


def test_query_index(broker, client, log):
    rows = [
        {"stock_id": " 2330 ", "sord_seq": 15, "qty": 1000},
        {"stock_id": "2317", "sord_seq": "7"},
        {"stock_id": "2330", "sord_seq": "15", "qty": 2000},  # same order as the first row
        {"stock_id": "\t2330", "sord_seq": "15"},              # tabs are not stripped
    ]
    broker.answer(QUERY, {"success": "True", "result": rows})
    index = m.query_stock_order(client)
    from kelvora.backend.http.utils import hash_orderid
    assert list(index) == [hash_orderid("2330", "15"), hash_orderid("2317", "7"),
                           hash_orderid("\t2330", "15")]
    assert index[hash_orderid("2330", "15")] == rows[2]
    assert all(level == "debug" for level, _ in log.calls)


def test_query_rows_are_not_copied(client, monkeypatch, log):
    rows = [{"stock_id": "1101", "sord_seq": 1}]
    monkeypatch.setattr(m, "_query_stock_order",
                        lambda *a: {"success": "true", "result": rows})
    index = m.query_stock_order(client)
    assert list(index.values())[0] is rows[0]


@pytest.mark.parametrize("answer, size", [
    ({"success": "true"}, 1),                            # no result: one empty row
    ({"success": "TRUE", "result": []}, 0),
    ({"success": "true", "result": {"ord_seq": "1"}}, None),  # not a list
    ({"success": "false", "result": [{"stock_id": "1"}]}, None),
    ({"result": [{"stock_id": "1"}]}, None),
    ({"success": "", "result": []}, None),
])
def test_query_outcomes(broker, client, log, answer, size):
    broker.answer(QUERY, answer)
    index = m.query_stock_order(client)
    errors = [v for lvl, v in log.calls if lvl == "error"]
    if size is None:
        assert index == {} and errors == [answer]
    else:
        assert len(index) == size and errors == []
    if size == 1:
        from kelvora.backend.http.utils import hash_orderid
        assert index == {hash_orderid("", ""): {}}


@pytest.mark.parametrize("answer, error", [
    ({"success": True, "result": []}, AttributeError),
    (["not", "a", "mapping"], AttributeError),
    ({"success": "true", "result": [{"stock_id": 2330}]}, AttributeError),
    ({"success": "true", "result": [{"stock_id": "1"}, "row"]}, AttributeError),
])
def test_query_answers_of_a_wrong_shape_raise(broker, client, log, answer, error):
    broker.answer(QUERY, answer)
    with pytest.raises(error):
        m.query_stock_order(client)


@pytest.mark.parametrize("outcome, logged", [("yes", False), (0, True)])
def test_query_success_comparison_truth(client, monkeypatch, log, outcome, logged):
    from kelvora.backend.http.utils import hash_orderid
    row = {"stock_id": "1101", "sord_seq": 1}
    answer = {"success": Verdict(outcome), "result": [row]}
    monkeypatch.setattr(m, "_query_stock_order", lambda *a: answer)
    index = m.query_stock_order(client)
    errors = [v for lvl, v in log.calls if lvl == "error"]
    expected = ({}, [answer]) if logged else ({hash_orderid("1101", "1"): row}, [])
    assert (index, errors) == expected


def test_query_without_default_account_sends_nothing(broker, client, log):
    client.default_stock_account = None
    with pytest.raises(AttributeError):
        m.query_stock_order(client)
    assert broker.requests == [] and log.calls == []


# ---------------------------------------------------------------- a logger that fails

RAW = dict(product_id="2330", market_id="S", action="B", order_type="0", order_cond="0",
           ord_seq="1", ord_no="A", is_preorder="N", ca_content="ca")

# Every function that logs: the path it posts to, and a call of it.
LOGGING = {
    "_cancel_stock_order": (CANCEL, lambda c: m._cancel_stock_order(
        account=c.default_stock_account, client=c, **RAW)),
    "_update_stock_order_qty": (CHQTY, lambda c: m._update_stock_order_qty(
        reduce_qty=1, account=c.default_stock_account, client=c, **RAW)),
    "cancel_stock_order": (CANCEL, lambda c: m.cancel_stock_order(
        trade_of(c.default_stock_account), "ca", c)),
    "update_stock_order_qty": (CHQTY, lambda c: m.update_stock_order_qty(
        trade_of(c.default_stock_account), "ca", c, 1)),
    "_query_stock_order": (QUERY, lambda c: m._query_stock_order(
        "userid", c.default_stock_account, "", c)),
    "query_stock_order": (QUERY, lambda c: m.query_stock_order(c)),
}


# level and nth: the logger call that fails; then the requests sent, the answers
# parsed and the logger calls made up to it
@pytest.mark.parametrize("name, level, nth, sent, parsed, logged", [
    *[pytest.param(name, "debug", 1, 0, 0, ["debug"], id=name + "-body") for name in LOGGING],
    *[pytest.param(name, "debug", 2, 1, 0, ["debug", "debug"], id=name + "-content")
      for name in LOGGING],
    pytest.param("query_stock_order", "error", 1, 1, 1, ["debug", "debug", "error"],
                 id="query_stock_order-failed-answer"),
])
def test_what_the_logger_raises_reaches_the_caller(broker, client, spy, monkeypatch,
                                                     name, level, nth, sent, parsed, logged):
    path, call = LOGGING[name]
    broker.answer(path, {"success": "false"})
    logger = FailingLog(level, nth)
    monkeypatch.setattr(m, "log", logger)
    with pytest.raises(LoggerDown) as e:
        call(client)
    assert e.value.args == (level, nth)
    assert len(broker.requests) == sent and len(spy.answers) == parsed
    assert [lvl for lvl, _ in logger.calls] == logged


# ---------------------------------------------------------------- order of reads

def watched_host(seen, answer):
    """An account, a client with its session and response, and a logger that
    note what the module reads of them and when."""
    response = Watch("response", seen, content=b"{}", json=Watch("json", seen, lambda: answer))
    session = Watch("session", seen, post=Watch("post", seen, lambda url, json: response))
    client = Watch("client", seen, _token="t", person_id="p", _public_ip="ip",
                   s_order_uri="u", s_order_cancel_uri="u", s_order_chqty_uri="u",
                   s_query_order_uri="u", session=session)
    account = Watch("account", seen, broker_id="b", account_id="a")
    client.default_stock_account = account
    logger = Watch("log", seen, debug=Watch("debug", seen, lambda v: None),
                   error=Watch("error", seen, lambda v: None))
    seen.clear()
    return account, client, logger


ACCOUNT = ["account.broker_id", "account.account_id"]
IDS = ["client._token", "client.person_id", "client._public_ip"]


def posted(uri):
    return ["client.session", "session.post", "client." + uri, "post()"]


LOGGED_BODY = ["log.debug", "debug()"]
LOGGED_CONTENT = ["log.debug", "response.content", "debug()"]
ANSWERED = ["response.json", "json()"]


@pytest.mark.parametrize("call, expected", [
    (lambda a, c: m._place_stock_order(*"pm", 1, 2, *"aoc", " ", "N", a, "ca", c),
     ACCOUNT + IDS + posted("s_order_uri") + ANSWERED),
    (lambda a, c: m._cancel_stock_order(*"pmaoc", "1", "2", "N", a, "ca", c),
     ACCOUNT + IDS + LOGGED_BODY + posted("s_order_cancel_uri") + LOGGED_CONTENT + ANSWERED),
    (lambda a, c: m._update_stock_order_qty(*"pmaoc", 1, "1", "2", "N", a, "ca", c),
     ACCOUNT + IDS + LOGGED_BODY + posted("s_order_chqty_uri") + LOGGED_CONTENT + ANSWERED),
    (lambda a, c: m._query_stock_order("userid", a, "", c),
     ACCOUNT + ["client._token", "client.person_id"] + LOGGED_BODY +
     posted("s_query_order_uri") + LOGGED_CONTENT + ANSWERED),
])
def test_requests_read_the_host_in_order(monkeypatch, call, expected):
    seen = []
    account, client, logger = watched_host(seen, {"success": "true"})
    monkeypatch.setattr(m, "log", logger)
    call(account, client)
    assert seen == expected


@pytest.mark.parametrize("answer, tail", [
    ({"success": "true", "result": []}, []),
    ({"success": "false"}, ["log.error", "error()"]),
])
def test_query_orders_reads_in_order(monkeypatch, answer, tail):
    seen = []
    account, client, logger = watched_host(seen, WatchedRow(seen, answer))
    monkeypatch.setattr(m, "log", logger)
    m.query_stock_order(client)
    assert seen[0] == "client.default_stock_account"
    assert seen[-4 - len(tail):] == ["response.json", "json()", "row.get(success)",
                                     "row.get(result)"] + tail


@pytest.mark.parametrize("wrapper, extra", [
    (m.cancel_stock_order, ()),
    (m.update_stock_order_qty, (5,)),
])
def test_wrappers_read_the_trade_in_order(monkeypatch, wrapper, extra):
    seen = []
    monkeypatch.setattr(m, "prepare_stock_input",
                        lambda contract, order, ca: seen.append("prepare()") or {})
    for raw in ("_cancel_stock_order", "_update_stock_order_qty"):
        monkeypatch.setattr(m, raw, lambda **kw: seen.append("raw()"))
    order = Watch("order", seen, seqno="1", ordno="2", account=None)
    trade = Watch("trade", seen, contract=Watch("contract", seen, code="2330"), order=order,
                  status=Watch("status", seen, status_code="PR"))
    seen.clear()
    wrapper(trade, "ca", None, *extra)
    assert seen == ["trade.contract", "trade.order", "prepare()", "trade.status",
                    "status.status_code", "trade.contract", "contract.code",
                    "trade.order", "order.seqno", "trade.order", "order.ordno",
                    "trade.order", "order.account", "raw()"]
