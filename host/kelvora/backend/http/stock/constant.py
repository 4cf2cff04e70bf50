"""Host code tables of the stock order service.

Each table is looked up by attribute both ways: by a property value it gives the
wire code, by a wire code the property value.
"""
from kelvora.contracts import Exchange
from kelvora.orderprops import (Action, StockFirstSell, StockOrderCond, StockOrderType,
                                StockPriceType)


class CodeTable:
    """Attributes from value to wire code and from wire code to value."""

    def __init__(self, pairs):
        for value, code in pairs:
            setattr(self, str(value), code)
            setattr(self, code, value)


class PropertyTables:
    """The order properties that carry wire codes; keys() names them in order."""

    def __init__(self, **tables):
        self._names = list(tables)
        for name, table in tables.items():
            setattr(self, name, table)

    def keys(self):
        return list(self._names)


oprops = PropertyTables(
    action=CodeTable([(Action.Buy, "B"), (Action.Sell, "S")]),
    price_type=CodeTable([(StockPriceType.LMT, " "), (StockPriceType.Flat, "1"),
                          (StockPriceType.LimitUp, "2"), (StockPriceType.LimitDown, "3")]),
    order_type=CodeTable([(StockOrderType.Common, "0"), (StockOrderType.BlockTrade, "1"),
                          (StockOrderType.Odd, "2"), (StockOrderType.Confirm, "3"),
                          (StockOrderType.AfterHours, "P")]),
    order_cond=CodeTable([(StockOrderCond.Cash, "0"), (StockOrderCond.MarginTrading, "3"),
                          (StockOrderCond.ShortSelling, "4")]),
    first_sell=CodeTable([(StockFirstSell.Yes, "Y"), (StockFirstSell.No, "N")]),
)

market_id = CodeTable([(Exchange.TSE, "S"), (Exchange.OTC, "O"), (Exchange.OES, "R")])
