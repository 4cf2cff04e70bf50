"""Valid-looking arguments, by parameter name: what the sweep passes (made hostile
there) so that a call gets past its checks to the work that the hooks disturb.

A parameter of a name not in ARGUMENTS gets the values of GENERIC in turn; a name
that means different things to different functions gets the values of its Choice in
turn.
"""
from pathlib import Path

PASSWORD = ""  # the signer's, set from the test PKI before the sweep begins


class Context:
    """What the builders draw on: the host objects and the test PKI."""

    def __init__(self, broker_url):
        from kelvora.account import StockAccount
        from kelvora.client import HttpClient
        import kelvora.QELM.ca as ca
        self.account = StockAccount("9A95", "0012345", "A123456789", "user")
        self.client = HttpClient(broker_url, default_stock_account=self.account)
        # The loopback broker needs no proxy: a session that reads none from the
        # environment spends far less on each request (collected at every allocation).
        self.client.session.trust_env = False
        self.folder = Path(ca.__file__).parent
        self.table = ca.read_error_code_dict(self.folder)


class Choice:
    """Values of a parameter whose name means different things to different
    functions; the calls take them in turn."""

    def __init__(self, *values):
        self.values = values


def _order_objects(ctx):
    """A stock, an order for it and a trade of that order."""
    from kelvora.contracts import Exchange, Stock
    from kelvora.order import Order, OrderStatus, Trade
    from kelvora.orderprops import Action, StockOrderType, StockPriceType
    stock = Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330", name="")
    order = Order(action=Action.Buy, price=580.0, quantity=2, price_type=StockPriceType.LMT,
                  order_type=StockOrderType.Common, account=ctx.account, seqno="000321",
                  ordno="Y0001")
    return stock, order, Trade(contract=stock, order=order, status=OrderStatus(status_code=""))


# A row that serves every converter: order query rows, catalogue entries, answers.
ROW = {"accttype": "S", "stock_id": "2330", "market_id": "S", "ord_bs": "B", "qty": 3000,
       "ord_no": "Y0009", "sord_seq": 7, "view_seq": "20200102", "ord_time": "093000",
       "code": "2330", "errmsg": "  done ", "match_qty": "2500", "cancel_qty": 500,
       "ord_seq": "000321", "ord_date": "20200102", "exchange": "TSE", "name": "TSMC ",
       "industry": "24", "ename": "TXF", "csname": "TXF", "category": "TXF",
       "deliverymonth": "202701", "prod_kind": "I", "ostock": "#001", "basic": "200",
       "limit_up": "1", "reference": "2", "poc": "C", "eprice": "18000.0", "msg": "done"}
ANSWER = {"success": "true", "result": dict(ROW)}

# Parameter name -> (context -> value).
ARGUMENTS = {
    # certificates and signing
    "return_code": lambda c: 1102, "error_code_dict": lambda c: c.table,
    "ca_path": lambda c: "signer.p12", "ca_pwd": lambda c: PASSWORD,
    "ca_passwd": lambda c: PASSWORD, "person_id": lambda c: "A123456789",
    "user_id": lambda c: "A123456789", "ip": lambda c: "10.0.0.1", "store": lambda c: 0,
    "folder_path": lambda c: c.folder, "plaintext": lambda c: "text to sign",
    "plain_text": lambda c: "text to sign", "plain": lambda c: "text to sign",
    # orders
    "contract": lambda c: _order_objects(c)[0], "order": lambda c: _order_objects(c)[1],
    "trade": lambda c: _order_objects(c)[2], "ca_content": lambda c: "ca",
    "client": lambda c: c.client, "account": lambda c: c.account, "qty": lambda c: 1,
    "resp_result": lambda c: dict(ROW), "successed": lambda c: True,
    "resp": lambda c: dict(ANSWER), "action": lambda c: Choice("B", "account"),
    "stock_id": lambda c: "2330", "product_id": lambda c: "2330", "market_id": lambda c: "S",
    "price": lambda c: 580.0, "quantity": lambda c: 2, "order_type": lambda c: "0",
    "order_cond": lambda c: "0", "price_type": lambda c: " ", "first_sell": lambda c: "N",
    "ord_seq": lambda c: "000321", "ord_no": lambda c: "Y0001", "is_preorder": lambda c: False,
    "reduce_qty": lambda c: 1,
    # account queries and catalogues
    "currency": lambda c: "NTD", "margin_type": lambda c: "1",
    "product_type": lambda c: Choice("F", "0"), "query_type": lambda c: "0",
    "summary": lambda c: "Y", "start_date": lambda c: "20200101",
    "end_date": lambda c: "20200201", "tax": lambda c: " ", "stock_type": lambda c: "A",
    "d": lambda c: dict(ROW), "detail": lambda c: True,
    # server error
    "code": lambda c: "2330", "message": lambda c: "message",
    # market records: message fields, items
    "date": lambda c: "2026/12/17", "time": lambda c: "09:15:02.481230",
    "diff_rate": lambda c: Choice(150, "1.5"), "bid_price": lambda c: ["1.5", "1.25"],
    "ask_price": lambda c: ["1.75", "2"], "bid_volume": lambda c: [1, 2],
    "ask_volume": lambda c: [3, 4], "diff_bid_vol": lambda c: [0, 1],
    "diff_ask_vol": lambda c: [1, 0], "key": lambda c: "code", "raw": lambda c: True,
    "k": lambda c: "open", "v": lambda c: "1.5", "datetime": lambda c: "2026-12-17",
}
DECIMAL_FIELDS = ["open", "avg_price", "close", "high", "low", "amount", "amount_sum",
                  "diff_price", "target_kind_price", "first_derived_bid_price",
                  "first_derived_ask_price", "closing_oddlot_close", "closing_oddlot_amount",
                  "closing_oddlot_bid_price", "closing_oddlot_ask_price", "fixed_trade_amount"]
COUNT_FIELDS = ["volume", "vol_sum", "tick_type", "diff_type", "trade_bid_vol_sum",
                "trade_ask_vol_sum", "trade_bid_cnt", "trade_ask_cnt", "closing_oddlot_shares",
                "fixed_trade_volume", "suspend", "simtrade", "bid_vol_sum", "ask_vol_sum",
                "first_derived_bid_volume", "first_derived_ask_volume"]
ARGUMENTS.update({n: (lambda c, i=i: "%d.%02d" % (i, i)) for i, n in enumerate(DECIMAL_FIELDS)})
ARGUMENTS.update({n: (lambda c, i=i: 1000 + i) for i, n in enumerate(COUNT_FIELDS)})

# Values tried in turn for a parameter whose name is not above.
GENERIC = [lambda c: c.client, lambda c: dict(ROW), lambda c: [dict(ROW)],
           lambda c: _order_objects(c)[1], lambda c: "1", lambda c: 1, lambda c: c.folder]


def value(ctx, name, generic):
    """The value of parameter `name` (None: unknown) in the variant `generic`."""
    make = ARGUMENTS.get(name)
    if make is None:
        return GENERIC[generic % len(GENERIC)](ctx) if name is None else "1"
    v = make(ctx)
    return v.values[generic % len(v.values)] if isinstance(v, Choice) else v


def variants(ctx, names):
    """How many argument lists to try for parameters `names`: the generic values of
    an unnamed parameter, or the choices of a named one, in turn."""
    n = len(GENERIC) if None in names else 1
    for name in names:
        if name in ARGUMENTS:
            v = ARGUMENTS[name](ctx)
            if isinstance(v, Choice):
                n = max(n, len(v.values))
    return n
