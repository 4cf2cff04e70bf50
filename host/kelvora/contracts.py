"""Host contract model."""
from kelvora.orderprops import TextEnum


class Exchange(TextEnum):
    TSE = "TSE"
    OTC = "OTC"
    OES = "OES"
    TAIFEX = "TAIFEX"


class SecurityType(TextEnum):
    Index = "IND"
    Stock = "STK"
    Future = "FUT"
    Option = "OPT"


class Contract:
    """A tradable product."""

    _fields = ("security_type", "exchange", "code", "symbol", "name")

    def __init__(self, security_type, exchange, code, symbol="", name=""):
        self.security_type = security_type
        self.exchange = exchange
        self.code = code
        self.symbol = symbol
        self.name = name

    def __eq__(self, other):
        return type(self) is type(other) and vars(self) == vars(other)

    __hash__ = None

    def __repr__(self):
        args = ", ".join(f"{k}={getattr(self, k)!r}" for k in self._fields)
        return f"{type(self).__name__}({args})"


class Stock(Contract):
    """A listed stock."""

    _fields = ("exchange", "code", "symbol", "name")

    def __init__(self, exchange, code, symbol="", name=""):
        super().__init__(SecurityType.Stock, exchange, code, symbol, name)
