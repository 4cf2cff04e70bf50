"""Market data decoding: the native parsers side by side with a plain-Python
rendering of the same behaviour and with the floor of their unavoidable work
(the same Decimal constructions and the timestamp parser call, without any
record logic), all on the same message fields in one run.

Prints, per case, the time per call of each and the ratios
python / native (target: at least 3) and native / floor (target: at most 1.25).
"""
import datetime as _dt
import sys
import timeit
from decimal import Decimal

from kelvora.backend.solace import depth, tick
from kelvora.backend.solace.utils import datetime_parser

# --- plain-Python rendering --------------------------------------------------

_TEXT_ERROR = "Argument '{}' has incorrect type (expected str, got {})"


def _text(value, name):
    raise TypeError(_TEXT_ERROR.format(name, type(value).__name__))


class _PyRecord:
    _NAME = None

    def __repr__(self):
        return "{}({})".format(self._NAME, ", ".join(
            "{}={!r}".format(k, getattr(self, k)) for k in self.__slots__ if not k.startswith("_")))

    def keys(self):
        return self.__slots__

    def __getitem__(self, key):
        if key is not None and type(key) is not str:
            _text(key, "key")
        return getattr(self, key, None)


class PyTickBase(_PyRecord):
    _NAME = "Tick"

    @staticmethod
    def _transform_raw(v):
        if isinstance(v, Decimal):
            return str(v)
        if isinstance(v, _dt.datetime):
            return v.isoformat()
        return v

    def to_dict(self, raw=False):
        d = dict(self)
        if raw:
            return {k: self._transform_raw(v) for k, v in d.items()}
        return d


class PyTickSTKv1(PyTickBase):
    __slots__ = ["code", "datetime", "open", "avg_price", "close", "high", "low", "amount",
                 "total_amount", "volume", "total_volume", "tick_type", "chg_type", "price_chg",
                 "pct_chg", "bid_side_total_vol", "ask_side_total_vol", "bid_side_total_cnt",
                 "ask_side_total_cnt", "closing_oddlot_shares", "fixed_trade_vol", "suspend",
                 "simtrade", "intraday_odd"]

    def __init__(self, code, datetime, open, avg_price, close, high, low, amount, total_amount,
                 volume, total_volume, tick_type, chg_type, price_chg, pct_chg,
                 bid_side_total_vol, ask_side_total_vol, bid_side_total_cnt, ask_side_total_cnt,
                 closing_oddlot_shares, fixed_trade_vol, suspend, simtrade, intraday_odd):
        if code is not None and type(code) is not str:
            _text(code, "code")
        self.code = code
        self.datetime = datetime
        self.open = open
        self.avg_price = avg_price
        self.close = close
        self.high = high
        self.low = low
        self.amount = amount
        self.total_amount = total_amount
        self.volume = volume
        self.total_volume = total_volume
        self.tick_type = tick_type
        self.chg_type = chg_type
        self.price_chg = price_chg
        self.pct_chg = pct_chg
        self.bid_side_total_vol = bid_side_total_vol
        self.ask_side_total_vol = ask_side_total_vol
        self.bid_side_total_cnt = bid_side_total_cnt
        self.ask_side_total_cnt = ask_side_total_cnt
        self.closing_oddlot_shares = closing_oddlot_shares
        self.fixed_trade_vol = fixed_trade_vol
        self.suspend = suspend
        self.simtrade = simtrade
        self.intraday_odd = intraday_odd

    @classmethod
    def from_content(cls, code, date, time, open, avg_price, close, high, low, amount,
                     amount_sum, volume, vol_sum, tick_type, diff_type, diff_price, diff_rate,
                     trade_bid_vol_sum, trade_ask_vol_sum, trade_bid_cnt, trade_ask_cnt,
                     closing_oddlot_shares, closing_oddlot_close, closing_oddlot_amount,
                     closing_oddlot_bid_price, closing_oddlot_ask_price, fixed_trade_volume,
                     fixed_trade_amount, suspend, simtrade):
        if code is not None and type(code) is not str:
            _text(code, "code")
        if date is not None and type(date) is not str:
            _text(date, "date")
        if time is not None and type(time) is not str:
            _text(time, "time")
        if open is not None and type(open) is not str:
            _text(open, "open")
        if avg_price is not None and type(avg_price) is not str:
            _text(avg_price, "avg_price")
        if close is not None and type(close) is not str:
            _text(close, "close")
        if high is not None and type(high) is not str:
            _text(high, "high")
        if low is not None and type(low) is not str:
            _text(low, "low")
        if amount is not None and type(amount) is not str:
            _text(amount, "amount")
        if amount_sum is not None and type(amount_sum) is not str:
            _text(amount_sum, "amount_sum")
        if diff_price is not None and type(diff_price) is not str:
            _text(diff_price, "diff_price")
        if closing_oddlot_close is not None and type(closing_oddlot_close) is not str:
            _text(closing_oddlot_close, "closing_oddlot_close")
        if closing_oddlot_amount is not None and type(closing_oddlot_amount) is not str:
            _text(closing_oddlot_amount, "closing_oddlot_amount")
        if closing_oddlot_bid_price is not None and type(closing_oddlot_bid_price) is not str:
            _text(closing_oddlot_bid_price, "closing_oddlot_bid_price")
        if closing_oddlot_ask_price is not None and type(closing_oddlot_ask_price) is not str:
            _text(closing_oddlot_ask_price, "closing_oddlot_ask_price")
        if fixed_trade_amount is not None and type(fixed_trade_amount) is not str:
            _text(fixed_trade_amount, "fixed_trade_amount")
        return cls(code, datetime_parser(date, time), Decimal(open), Decimal(avg_price),
                   Decimal(close), Decimal(high), Decimal(low), Decimal(amount),
                   Decimal(amount_sum), volume, vol_sum, tick_type, diff_type,
                   Decimal(diff_price), Decimal(diff_rate) * Decimal("0.01"), trade_bid_vol_sum,
                   trade_ask_vol_sum, trade_bid_cnt, trade_ask_cnt, closing_oddlot_shares,
                   fixed_trade_volume, suspend, simtrade, 0)


class PyTickFOPv1(PyTickBase):
    __slots__ = ["code", "datetime", "open", "underlying_price", "bid_side_total_vol",
                 "ask_side_total_vol", "avg_price", "close", "high", "low", "amount",
                 "total_amount", "volume", "total_volume", "tick_type", "chg_type", "price_chg",
                 "pct_chg", "simtrade"]

    def __init__(self, code, datetime, open, underlying_price, bid_side_total_vol,
                 ask_side_total_vol, avg_price, close, high, low, amount, total_amount, volume,
                 total_volume, tick_type, chg_type, price_chg, pct_chg, simtrade):
        if code is not None and type(code) is not str:
            _text(code, "code")
        self.code = code
        self.datetime = datetime
        self.open = open
        self.underlying_price = underlying_price
        self.bid_side_total_vol = bid_side_total_vol
        self.ask_side_total_vol = ask_side_total_vol
        self.avg_price = avg_price
        self.close = close
        self.high = high
        self.low = low
        self.amount = amount
        self.total_amount = total_amount
        self.volume = volume
        self.total_volume = total_volume
        self.tick_type = tick_type
        self.chg_type = chg_type
        self.price_chg = price_chg
        self.pct_chg = pct_chg
        self.simtrade = simtrade

    @classmethod
    def from_content(cls, code, date, time, open, target_kind_price, trade_bid_vol_sum,
                     trade_ask_vol_sum, avg_price, close, high, low, amount, amount_sum, volume,
                     vol_sum, tick_type, diff_type, diff_price, diff_rate, simtrade):
        if code is not None and type(code) is not str:
            _text(code, "code")
        if date is not None and type(date) is not str:
            _text(date, "date")
        if time is not None and type(time) is not str:
            _text(time, "time")
        if open is not None and type(open) is not str:
            _text(open, "open")
        if target_kind_price is not None and type(target_kind_price) is not str:
            _text(target_kind_price, "target_kind_price")
        if avg_price is not None and type(avg_price) is not str:
            _text(avg_price, "avg_price")
        if close is not None and type(close) is not str:
            _text(close, "close")
        if high is not None and type(high) is not str:
            _text(high, "high")
        if low is not None and type(low) is not str:
            _text(low, "low")
        if amount is not None and type(amount) is not str:
            _text(amount, "amount")
        if amount_sum is not None and type(amount_sum) is not str:
            _text(amount_sum, "amount_sum")
        if diff_price is not None and type(diff_price) is not str:
            _text(diff_price, "diff_price")
        if diff_rate is not None and type(diff_rate) is not str:
            _text(diff_rate, "diff_rate")
        return cls(code, datetime_parser(date, time), Decimal(open), Decimal(target_kind_price),
                   trade_bid_vol_sum, trade_ask_vol_sum, Decimal(avg_price), Decimal(close),
                   Decimal(high), Decimal(low), Decimal(amount), Decimal(amount_sum), volume,
                   vol_sum, tick_type, diff_type, Decimal(diff_price), Decimal(diff_rate),
                   simtrade)


class PyDepthBase(_PyRecord):
    _NAME = "Depth"

    @staticmethod
    def _transform_raw(k, v):
        if k is not None and type(k) is not str:
            _text(k, "k")
        if k == "bid_price" or k == "ask_price":
            return [str(p) for p in v]
        if isinstance(v, Decimal):
            return str(v)
        if isinstance(v, _dt.datetime):
            return v.isoformat()
        return v

    def to_dict(self, raw=False):
        d = dict(self)
        if raw:
            return {k: self._transform_raw(k, v) for k, v in d.items()}
        return d


class PyDepthSTKv1(PyDepthBase):
    __slots__ = ["code", "datetime", "bid_price", "bid_volume", "diff_bid_vol", "ask_price",
                 "ask_volume", "diff_ask_vol", "suspend", "simtrade", "intraday_odd"]

    def __init__(self, code, datetime, bid_price, bid_volume, diff_bid_vol, ask_price,
                 ask_volume, diff_ask_vol, suspend, simtrade, intraday_odd):
        if code is not None and type(code) is not str:
            _text(code, "code")
        self.code = code
        self.datetime = datetime
        self.bid_price = bid_price
        self.bid_volume = bid_volume
        self.diff_bid_vol = diff_bid_vol
        self.ask_price = ask_price
        self.ask_volume = ask_volume
        self.diff_ask_vol = diff_ask_vol
        self.suspend = suspend
        self.simtrade = simtrade
        self.intraday_odd = intraday_odd

    @classmethod
    def from_content(cls, code, date, time, bid_price, bid_volume, diff_bid_vol, ask_price,
                     ask_volume, diff_ask_vol, suspend, simtrade):
        if code is not None and type(code) is not str:
            _text(code, "code")
        if date is not None and type(date) is not str:
            _text(date, "date")
        if time is not None and type(time) is not str:
            _text(time, "time")
        return cls(code, datetime_parser(date, time), [Decimal(p) for p in bid_price],
                   bid_volume, diff_bid_vol, [Decimal(p) for p in ask_price], ask_volume,
                   diff_ask_vol, suspend, simtrade, 0)


# --- floors: the same Decimal constructions and parser call only --------------

def floor_tick_stk(code, date, time, open, avg_price, close, high, low, amount, amount_sum,
                   volume, vol_sum, tick_type, diff_type, diff_price, diff_rate, *rest):
    datetime_parser(date, time)
    Decimal(open), Decimal(avg_price), Decimal(close), Decimal(high), Decimal(low)
    Decimal(amount), Decimal(amount_sum), Decimal(diff_price)
    Decimal(diff_rate) * Decimal("0.01")


def floor_tick_fop(code, date, time, open, target_kind_price, trade_bid_vol_sum,
                   trade_ask_vol_sum, avg_price, close, high, low, amount, amount_sum, volume,
                   vol_sum, tick_type, diff_type, diff_price, diff_rate, simtrade):
    datetime_parser(date, time)
    Decimal(open), Decimal(target_kind_price), Decimal(avg_price), Decimal(close)
    Decimal(high), Decimal(low), Decimal(amount), Decimal(amount_sum), Decimal(diff_price)
    Decimal(diff_rate)


def floor_depth_stk(code, date, time, bid_price, bid_volume, diff_bid_vol, ask_price,
                    ask_volume, diff_ask_vol, suspend, simtrade):
    datetime_parser(date, time)
    [Decimal(p) for p in bid_price], [Decimal(p) for p in ask_price]


# --- message fields -----------------------------------------------------------

TICK_STK = ("2330", "2026/12/17", "09:15:02.481230", "591.00", "592.37", "593.00", "595.00",
            "590.00", "593000", "8712345000", 1, 14702, 1, 2, "2.00", 34, 7012, 7690, 2051,
            2213, 0, "0.00", "0", "0.00", "0.00", 0, "0", 0, 0)
TICK_FOP = ("TXFL6", "2026/12/17", "09:15:02.481230", "17650", "17661.32", 412, 398, "17655.41",
            "17662", "17690", "17630", "17662", "3178000", 3, 18210, 2, 2, "12", "0.07", 0)
DEPTH_STK = ("2330", "2026/12/17", "09:15:02.481230",
             ["593.00", "592.00", "591.00", "590.00", "589.00"], [120, 310, 402, 215, 98],
             [0, 5, -3, 0, 1], ["594.00", "595.00", "596.00", "597.00", "598.00"],
             [88, 250, 301, 190, 77], [2, 0, 0, -4, 0], 0, 0)


def timings(fns, args, number, repeat=9):
    """Fastest of `repeat` runs of each function, in microseconds per call; the
    runs of the functions alternate so that they see the same machine load."""
    timers = [timeit.Timer(lambda fn=fn: fn(*args)) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t.timeit(number) / number * 1e6)
    return best


def case(label, native, python, floor, args, number):
    fns = [native, python] + ([floor] if floor else [])
    found = timings(fns, args, number)
    n, p = found[0], found[1]
    line = f"{label:<34} native {n:6.3f} us  python {p:6.3f} us  python/native {p / n:5.2f}x"
    if floor:
        f = found[2]
        line += f"  floor {f:6.3f} us  native/floor {n / f:5.3f}x  python/floor {p / f:5.2f}x"
    print(line, flush=True)


def main():
    number = 20000
    print(f"Python {sys.version.split()[0]}; {number} calls per run, best of 9 alternating runs")
    print("targets: python/native >= 3, native/floor <= 1.25; python/floor is what the plain"
          " rendering spends beyond the floor, the room a native build can win")
    for args, native, python in ((TICK_STK, tick.TickSTKv1, PyTickSTKv1),
                                 (TICK_FOP, tick.TickFOPv1, PyTickFOPv1),
                                 (DEPTH_STK, depth.DepthSTKv1, PyDepthSTKv1)):
        assert (native.from_content(*args).to_dict(raw=True)
                == python.from_content(*args).to_dict(raw=True)), native
    case("TickSTKv1.from_content", tick.TickSTKv1.from_content, PyTickSTKv1.from_content,
         floor_tick_stk, TICK_STK, number)
    case("TickFOPv1.from_content", tick.TickFOPv1.from_content, PyTickFOPv1.from_content,
         floor_tick_fop, TICK_FOP, number)
    case("DepthSTKv1.from_content (5 levels)", depth.DepthSTKv1.from_content,
         PyDepthSTKv1.from_content, floor_depth_stk, DEPTH_STK, number)
    for label, rec, prec in (
            ("TickSTKv1 to_dict(raw=True)", tick.TickSTKv1.from_content(*TICK_STK),
             PyTickSTKv1.from_content(*TICK_STK)),
            ("TickFOPv1 to_dict(raw=True)", tick.TickFOPv1.from_content(*TICK_FOP),
             PyTickFOPv1.from_content(*TICK_FOP)),
            ("DepthSTKv1 to_dict(raw=True)", depth.DepthSTKv1.from_content(*DEPTH_STK),
             PyDepthSTKv1.from_content(*DEPTH_STK))):
        assert rec.to_dict(raw=True) == prec.to_dict(raw=True), label
        case(label, rec.to_dict, prec.to_dict, None, (True,), number)


if __name__ == "__main__":
    main()
