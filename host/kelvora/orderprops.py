"""Host order property values: text enumerations (str subclasses)."""
from enum import Enum


class TextEnum(str, Enum):
    """A text enumeration whose text, format and equality are its value."""

    def __str__(self):
        return self.value

    def __format__(self, format_spec):
        return format(self.value, format_spec)


class Action(TextEnum):
    Buy = "Buy"
    Sell = "Sell"


class StockPriceType(TextEnum):
    LMT = "LMT"              # limit
    Flat = "Flat"            # the reference price
    LimitUp = "LimitUp"
    LimitDown = "LimitDown"


class StockOrderType(TextEnum):
    Common = "Common"        # regular (round lot on OES)
    BlockTrade = "BlockTrade"
    Odd = "Odd"              # odd lot
    Confirm = "Confirm"
    AfterHours = "AfterHours"


class StockOrderCond(TextEnum):
    Cash = "Cash"
    MarginTrading = "MarginTrading"
    ShortSelling = "ShortSelling"


class StockFirstSell(TextEnum):
    Yes = "Yes"
    No = "No"


class OrderProps:
    """Order property values grouped by product: OrderProps.Stock.order_type.Odd."""

    class Stock:
        action = Action
        price_type = StockPriceType
        order_type = StockOrderType
        order_cond = StockOrderCond
        first_sell = StockFirstSell
