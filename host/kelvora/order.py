"""Host order model: orders, their status and trades."""
from enum import Enum

from kelvora.orderprops import (StockFirstSell, StockOrderCond, StockOrderType,
                                StockPriceType)


class Status(str, Enum):
    Cancelled = "Cancelled"
    Filled = "Filled"
    PartFilled = "PartFilled"
    PendingSubmit = "PendingSubmit"
    PreSubmitted = "PreSubmitted"
    Submitted = "Submitted"
    Failed = "Failed"


class _Model:
    _fields = ()

    def __eq__(self, other):
        return type(self) is type(other) and all(
            getattr(self, k) == getattr(other, k) for k in self._fields)

    __hash__ = None

    def __repr__(self):
        args = ", ".join(f"{k}={getattr(self, k)!r}" for k in self._fields)
        return f"{type(self).__name__}({args})"


class Order(_Model):
    """A stock order. dict(order) gives its mapping form, field by field."""

    _fields = ("action", "price", "quantity", "price_type", "order_type", "order_cond",
               "first_sell", "account", "seqno", "ordno")

    def __init__(self, action, price, quantity, price_type=StockPriceType.LMT,
                 order_type=StockOrderType.Common, order_cond=StockOrderCond.Cash,
                 first_sell=StockFirstSell.No, account=None, seqno="", ordno=""):
        self.action = action
        self.price = price
        self.quantity = quantity
        self.price_type = price_type
        self.order_type = order_type
        self.order_cond = order_cond
        self.first_sell = first_sell
        self.account = account
        self.seqno = seqno
        self.ordno = ordno

    def keys(self):
        return list(self._fields)

    def __getitem__(self, key):
        if key not in self._fields:
            raise KeyError(key)
        return getattr(self, key)


class OrderStatus(_Model):
    """The state of an order as the broker reports it."""

    _fields = ("id", "status", "status_code", "msg", "order_datetime", "deal_quantity",
               "cancel_quantity")

    def __init__(self, id="", status=Status.PendingSubmit, status_code="", msg="",
                 order_datetime=None, deal_quantity=0, cancel_quantity=0):
        self.id = id
        self.status = status
        self.status_code = status_code
        self.msg = msg
        self.order_datetime = order_datetime
        self.deal_quantity = deal_quantity
        self.cancel_quantity = cancel_quantity


class Trade(_Model):
    """An order with its contract and its status."""

    _fields = ("contract", "order", "status")

    def __init__(self, contract, order, status):
        self.contract = contract
        self.order = order
        self.status = status
