"""Helpers shared by the stock order suites: a log recorder, a spy on the answers
that the client's session hands out, and the members of a body as sent."""
import json

import pytest

import kelvora.backend.http.stock.order as order_mod
from kelvora.contracts import Exchange, Stock
from kelvora.order import Order, OrderStatus, Trade
from kelvora.orderprops import Action, StockOrderType, StockPriceType

PLACE = "/stock/order/place"
CANCEL = "/stock/order/cancel"
CHQTY = "/stock/order/chqty"
QUERY = "/stock/order/query"


def wire_pairs(body):
    """The members of a JSON object as sent, in order (nested objects too)."""
    return json.loads(body, object_pairs_hook=lambda pairs: [list(p) for p in pairs])


class LogRecorder:
    def __init__(self):
        self.calls = []

    def debug(self, value):
        self.calls.append(("debug", value))

    def error(self, value):
        self.calls.append(("error", value))


class AnswerSpy:
    """Stands between the module and the real session: the module's post reaches
    the real session, and every parsed answer it hands out is kept."""

    class Response:
        def __init__(self, real, answers):
            self._real = real
            self._answers = answers
            self.content = real.content

        def json(self):
            answer = self._real.json()
            self._answers.append(answer)
            return answer

    def __init__(self, session):
        self._session = session
        self.answers = []

    def post(self, url, json):
        return self.Response(self._session.post(url, json=json), self.answers)


@pytest.fixture
def broker(module_broker):
    """One loopback broker per module (starting and stopping one takes a while);
    each test sees only its own requests."""
    module_broker.clear()
    yield module_broker


@pytest.fixture
def log(monkeypatch):
    rec = LogRecorder()
    monkeypatch.setattr(order_mod, "log", rec)
    return rec


@pytest.fixture
def spy(client, monkeypatch):
    s = AnswerSpy(client.session)
    monkeypatch.setattr(client, "session", s)
    return s


def tse_stock(code="2330"):
    return Stock(exchange=Exchange.TSE, code=code, symbol="TSE" + code, name="")


def limit_buy(account, price=580.0, quantity=2, **fields):
    fields = {"price_type": StockPriceType.LMT, "order_type": StockOrderType.Common, **fields}
    return Order(action=Action.Buy, price=price, quantity=quantity, account=account, **fields)


def trade_of(account, status_code="", **fields):
    order = limit_buy(account, seqno="000321", ordno="Y0001", **fields)
    return Trade(contract=tse_stock(), order=order, status=OrderStatus(status_code=status_code))


class Watch:
    """Notes in `seen` each read of its attributes ("label.name"), each write
    ("label.name=") and each call ("label()", answered by `_call`)."""

    def __init__(self, label, seen, _call=None, **attrs):
        object.__setattr__(self, "_w", (label, seen, _call))
        for name, value in attrs.items():
            object.__setattr__(self, name, value)

    def __getattribute__(self, name):
        label, seen, _ = object.__getattribute__(self, "_w")
        if name != "_w" and not name.startswith("__"):
            seen.append(f"{label}.{name}")
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        label, seen, _ = object.__getattribute__(self, "_w")
        seen.append(f"{label}.{name}=")
        object.__setattr__(self, name, value)

    def __call__(self, *args, **kwargs):
        label, seen, call = object.__getattribute__(self, "_w")
        seen.append(f"{label}()")
        return call(*args, **kwargs)


class WatchedRow(dict):
    """A mapping whose reads through get are noted in `seen` as "row.get(key)"."""

    def __init__(self, seen, *args, **kw):
        super().__init__(*args, **kw)
        self.seen = seen

    def get(self, key, default=None):
        self.seen.append(f"row.get({key})")
        return super().get(key, default)
