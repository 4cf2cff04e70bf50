"""Answers of the stock order service turned into the host's order model."""
import datetime

import pytest

import kelvora.backend.http.stock.order as m
from kelvora.backend.http.utils import hash_orderid
from kelvora.contracts import Contract, Exchange, Stock
from kelvora.order import Order, OrderStatus, Status, Trade
from kelvora.orderprops import (Action, StockOrderCond, StockOrderType,
                                StockPriceType)
from support.order import limit_buy, tse_stock, Watch, WatchedRow
from support.answers import Raised, Verdict

JAN2 = datetime.datetime(2020, 1, 2, 9, 30, 0)


# ---------------------------------------------------------------- place answer

def test_success_without_result():
    order = limit_buy(None, seqno="old", ordno="old")
    got_order, status, ok = m.stock_resp2order_status({"success": "TRUE"}, order)
    assert got_order is order and (order.seqno, order.ordno) == ("", "")
    assert (status.status, status.order_datetime, status.id) == (
        Status.PendingSubmit, None, hash_orderid("", ""))
    assert ok is True


def test_failure_still_numbers_the_order():
    order = limit_buy(None)
    resp = {"success": "false", "result": {"ord_seq": "A1", "ord_no": "X"}}
    got_order, status, ok = m.stock_resp2order_status(resp, order)
    assert (got_order.seqno, got_order.ordno, status.status, ok) == ("A1", "X", Status.Failed, False)


# the flag is the truth of what the comparison gives, as a bool
@pytest.mark.parametrize("outcome, ok", [(1, True), ("yes", True), (0, False), ("", False)])
def test_success_flag_is_a_bool(outcome, ok):
    _, status, flag = m.stock_resp2order_status({"success": Verdict(outcome)}, limit_buy(None))
    assert flag is ok
    assert status.status == (Status.PendingSubmit if ok else Status.Failed)


def test_success_comparison_that_raises():
    with pytest.raises(Raised):
        m.stock_resp2order_status({"success": Verdict(Raised())}, limit_buy(None))


def test_place_answer_identifier_and_time():
    result = {"stock_id": " 2330", "ord_seq": 15, "ord_date": "20200102", "ord_time": "09:30:00"}
    status = m.res2orderstatus(result, 1)
    assert isinstance(status, OrderStatus)
    # the place answer's values go to hash_orderid unchanged (no strip, no str)
    assert (status.id, status.order_datetime, status.status) == (
        hash_orderid(" 2330", 15), JAN2, Status.PendingSubmit)
    assert m.res2orderstatus(result, "").status == Status.Failed


@pytest.mark.parametrize("result, error", [
    ({"ord_date": "20200102"}, ValueError),                        # time missing
    ({"ord_date": "20200102", "ord_time": "093000"}, ValueError),  # colons missing
    ({"ord_date": 20200102, "ord_time": "09:30:00"}, TypeError),
])
def test_place_answer_bad_times(result, error):
    with pytest.raises(error):
        m.res2orderstatus(result, True)


@pytest.mark.parametrize("resp, error", [
    ({"success": True}, AttributeError),
    ({"success": "true", "result": "text"}, AttributeError),
    ("not a mapping", AttributeError),
])
def test_place_answer_of_a_wrong_shape(resp, error):
    with pytest.raises(error):
        m.stock_resp2order_status(resp, limit_buy(None))


def test_res2order_stops_where_it_fails():
    class Half(dict):
        def get(self, key, default=None):
            if key == "ord_no":
                raise KeyError(key)
            return super().get(key, default)

    order = limit_buy(None)
    with pytest.raises(KeyError):
        m.res2order(Half(ord_seq="S9"), order)
    assert order.seqno == "S9"


# ---------------------------------------------------------------- query rows

@pytest.mark.parametrize("row, expected", [
    ({"accttype": "S", "stock_id": " 2330 ", "market_id": "S", "name_zh": "台積電"},
     Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330", name="台積電")),
    ({"stock_id": "6488", "market_id": "O"},
     Contract(security_type="STK", exchange=Exchange.OTC, code="6488", symbol="OTC6488")),
    ({"accttype": "s", "stock_id": "\t7777 ", "market_id": "R"},
     Contract(security_type="STK", exchange=Exchange.OES, code="\t7777", symbol="OES\t7777")),
])
def test_queryresp2contract(row, expected):
    got = m.queryresp2contract(row)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("row", [{"stock_id": "2330"}, {"market_id": "Z"}, {"market_id": 1}])
def test_queryresp2contract_unknown_market(row):
    with pytest.raises((AttributeError, TypeError)):
        m.queryresp2contract(row)


@pytest.mark.parametrize("row, quantity", [
    ({"qty": 1500}, 1),
    ({"qty": 999}, 0),
    ({"qty": -1500}, -1),            # toward zero
    ({"qty": 2000.0}, 2),
    ({"ord_type1": "2", "qty": 1500}, 1500),
    ({"ord_type1": "2", "qty": "1500"}, "1500"),  # an odd-lot quantity is kept as received
    ({}, 0),
])
def test_queryresp2order_quantity(row, quantity):
    got = m.queryresp2order(row).quantity
    assert got == quantity and type(got) is type(quantity)


def test_queryresp2order_fields():
    row = {"ord_bs": "S", "ord_type1": "0", "ord_type2": "3", "price_type": "2", "price": "10.55",
           "qty": 3000, "ord_no": "Y0001", "sord_seq": 42}
    assert m.queryresp2order(row) == Order(
        action=Action.Sell, price_type=StockPriceType.LimitUp, order_type=StockOrderType.Common,
        order_cond=StockOrderCond.MarginTrading, price=10.55, quantity=3, ordno="Y0001",
        seqno="42")


def test_queryresp2order_defaults():
    got = m.queryresp2order({})
    assert (got.action, got.order_type, got.order_cond, got.price_type) == (
        Action.Buy, StockOrderType.Common, StockOrderCond.Cash, StockPriceType.LMT)
    assert (got.price, got.quantity, got.ordno, got.seqno) == (0.0, 0, "", "")
    assert type(got.price) is float


@pytest.mark.parametrize("row, error", [
    ({"qty": "1500"}, TypeError),       # text quantity of a round-lot order
    ({"price": "ten"}, ValueError),
    ({"price": None}, TypeError),
    ({"ord_bs": "X"}, AttributeError),
    ({"price_type": ""}, AttributeError),
])
def test_queryresp2order_errors(row, error):
    with pytest.raises(error):
        m.queryresp2order(row)


@pytest.mark.parametrize("row, when", [
    ({"view_seq": "20200102A0001", "ord_time": "093000"}, JAN2),
    ({}, None),
    ({"view_seq": "2020"}, "ValueError"),
    ({"view_seq": "20200102", "ord_time": "09:30:00"}, "ValueError"),
])
def test_queryresp2orderstatus_time(row, when):
    if when == "ValueError":
        with pytest.raises(ValueError):
            m.queryresp2orderstatus(row)
        return
    status = m.queryresp2orderstatus(row)
    assert status.order_datetime == when and status.status == Status.PendingSubmit


def test_query_row_identifier_matches_the_index():
    row = {"stock_id": " 2330 ", "sord_seq": 15}
    assert m.queryresp2orderstatus(row).id == hash_orderid("2330", "15")


# ---------------------------------------------------------------- trades

ROW = {"accttype": "S", "stock_id": "2330", "market_id": "S", "ord_bs": "B", "qty": 3000,
       "ord_no": "Y0009", "sord_seq": 7, "view_seq": "20200102", "ord_time": "093000",
       "code": "00", "errmsg": "  done \t ", "match_qty": "2500", "cancel_qty": 500}


def test_trade_built_from_a_row():
    trade = m.stock_resp2trade(ROW, None)
    assert isinstance(trade, Trade)
    assert trade.contract == Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330")
    assert (trade.order.quantity, trade.order.ordno, trade.order.seqno) == (3, "Y0009", "7")
    s = trade.status
    assert (s.id, s.order_datetime, s.status) == (hash_orderid("2330", "7"), JAN2, Status.PendingSubmit)
    assert (s.status_code, s.msg, s.deal_quantity, s.cancel_quantity) == ("00", "done \t", 2, 0)


@pytest.mark.parametrize("order_type, deal, cancel", [
    (StockOrderType.Common, 2, 0),
    (StockOrderType.Odd, 2500, 500),
])
def test_trade_update_keeps_its_objects(order_type, deal, cancel):
    trade = Trade(contract=tse_stock(), order=limit_buy(None, order_type=order_type),
                  status=OrderStatus(status=Status.Submitted))
    parts = (trade.contract, trade.order, trade.status)
    got = m.stock_resp2trade(ROW, trade)
    assert got is trade and (got.contract, got.order, got.status) == parts
    assert all(a is b for a, b in zip((got.contract, got.order, got.status), parts))
    assert (got.status.deal_quantity, got.status.cancel_quantity) == (deal, cancel)
    assert (got.order.ordno, got.status.status_code, got.status.msg) == ("Y0009", "00", "done \t")
    assert got.status.status == Status.Submitted  # untouched


def test_trade_quantities_truncate_toward_zero():
    trade = Trade(contract=tse_stock(), order=limit_buy(None), status=OrderStatus())
    m.stock_resp2trade({"match_qty": "-1500", "cancel_qty": 999.9}, trade)
    assert (trade.status.deal_quantity, trade.status.cancel_quantity) == (-1, 0)
    m.stock_resp2trade({}, trade)
    assert (trade.order.ordno, trade.status.status_code, trade.status.msg,
            trade.status.deal_quantity) == ("", "", "", 0)


@pytest.mark.parametrize("row", [{"match_qty": "2.5"}, {"cancel_qty": None}])
def test_trade_bad_quantities(row):
    trade = Trade(contract=tse_stock(), order=limit_buy(None), status=OrderStatus())
    with pytest.raises((ValueError, TypeError)):
        m.stock_resp2trade(row, trade)


def test_mapping_like_rows_are_read_through_their_get():
    class Row:
        def __init__(self, d):
            self.d = d
            self.asked = []

        def get(self, key, default):
            self.asked.append(key)
            return self.d.get(key, default)

    row = Row(ROW)
    m.stock_resp2trade(row, None)
    assert row.asked[:4] == ["accttype", "stock_id", "market_id", "name_zh"]
    assert row.asked[-5:] == ["ord_no", "code", "errmsg", "match_qty", "cancel_qty"]


def test_trade_update_reads_each_value_before_its_target():
    seen = []
    order = Watch("order", seen, order_type=StockOrderType.Common)
    trade = Watch("trade", seen, order=order, status=Watch("status", seen))
    seen.clear()
    m.stock_resp2trade(WatchedRow(seen, ROW), trade)
    assert seen == ["trade.order", "order.order_type",
                    "row.get(ord_no)", "trade.order", "order.ordno=",
                    "row.get(code)", "trade.status", "status.status_code=",
                    "row.get(errmsg)", "trade.status", "status.msg=",
                    "row.get(match_qty)", "trade.status", "status.deal_quantity=",
                    "row.get(cancel_qty)", "trade.status", "status.cancel_quantity="]


@pytest.fixture
def namespace():
    """The module's namespace, put back afterwards with its names in their order."""
    saved = dict(vars(m))
    yield vars(m)
    vars(m).clear()
    vars(m).update(saved)


@pytest.mark.parametrize("call, unbound, before", [
    (lambda: m.stock_resp2trade(ROW, None), "Trade", []),
    (lambda: m.queryresp2orderstatus(ROW), "OrderStatus", ["hash_orderid()"]),
])
def test_class_is_found_before_its_arguments_are_made(namespace, monkeypatch, call, unbound,
                                                     before):
    """A class called with keyword arguments is looked up first, as in
    Cls(field=make(...)): unbound, it fails before any argument is made."""
    seen = []
    del namespace[unbound]
    monkeypatch.setattr(m, "hash_orderid", lambda pid, seq: seen.append("hash_orderid()"))
    monkeypatch.setattr(m, "Status", Watch("Status", seen, PendingSubmit=Status.PendingSubmit))
    with pytest.raises(NameError, match=f"^name '{unbound}' is not defined$"):
        call()
    assert seen == before  # Status.PendingSubmit not read, no converter run
