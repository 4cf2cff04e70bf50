"""Market data decoding: the native parsers side by side with a plain-Python
rendering of the same behaviour, with that rendering given a dict cache of
price texts (what caching the conversions alone buys), and with the floor of
the unavoidable work (the same Decimal constructions and the timestamp parser
call, without any record logic), all on the same message fields in one run.

Two kinds of input: a realistic stream of a few thousand generated messages
(prices from a random walk on each code's tick grid, 5-level books around the
price, several stock and futures codes, decoded in one pass), and the old case
of one message repeated.

Prints, per case, the time per message of each and the ratios python / native,
python+cache / native, python / python+cache, python / floor and native / floor.
Both renderings make the floor's objects, so python / native is python / floor
over native / floor.
"""
import datetime as _dt
import random
import statistics
import sys
import timeit
import types
from decimal import Decimal

from goals import judged, unjudged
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


# --- the plain rendering with a dict cache of price texts ---------------------

CACHE_BOUND = 512
_cache = {}


def cached_decimal(value, _get=_cache.get):
    """Decimal(value), kept for exact texts that give finite values; the dict is
    emptied when it reaches CACHE_BOUND entries."""
    d = _get(value) if type(value) is str else None
    if d is None:
        d = Decimal(value)
        if type(value) is str and d.is_finite():
            if len(_cache) >= CACHE_BOUND:
                _cache.clear()
            _cache[value] = d
    return d


def _with_cache(cls):
    """A subclass whose from_content is the plain one with Decimal bound to
    cached_decimal."""
    fn = cls.__dict__["from_content"].__func__
    scope = dict(fn.__globals__, Decimal=cached_decimal)
    clone = types.FunctionType(fn.__code__, scope, fn.__name__, fn.__defaults__, fn.__closure__)
    return type(cls.__name__ + "Cached", (cls,), {"from_content": classmethod(clone)})


PyTickSTKv1Cached = _with_cache(PyTickSTKv1)
PyTickFOPv1Cached = _with_cache(PyTickFOPv1)
PyDepthSTKv1Cached = _with_cache(PyDepthSTKv1)


# --- a realistic message stream -------------------------------------------------

# code: (reference price in hundredths, tick in hundredths)
STOCKS = {"2330": (59100, 100), "2317": (10550, 50), "2603": (4830, 5), "2882": (4565, 5),
          "3008": (245000, 500), "0050": (14035, 5)}
FUTURES = {"TXFL6": (1765000, 100), "MXFL6": (1765200, 100), "TXO17600L6": (18500, 100)}


def _price(hundredths, places=2):
    """The text of a price given in hundredths, with `places` decimals (2 or 0)."""
    sign = "-" if hundredths < 0 else ""
    whole, frac = divmod(abs(hundredths), 100)
    return f"{sign}{whole}.{frac:02d}" if places else f"{sign}{whole}"


class _Walk:
    """Price state of one code: a random walk on its tick grid."""

    def __init__(self, rng, ref, tick):
        self.rng, self.ref, self.tick = rng, ref, tick
        self.price = self.open = self.high = self.low = ref
        self.vol_sum = self.amount_sum = self.bid_vol = self.ask_vol = 0
        self.bid_cnt = self.ask_cnt = 0

    def step(self):
        self.price += self.tick * self.rng.choice((-1, 0, 0, 1))
        self.high, self.low = max(self.high, self.price), min(self.low, self.price)


def stream(count=3000, seed=20261217):
    """(kind, fields) of `count` messages: stock ticks, stock books, futures ticks."""
    rng = random.Random(seed)
    walks = {c: _Walk(rng, *v) for c, v in {**STOCKS, **FUTURES}.items()}
    underlying = 1766132
    out = []
    for n in range(count):
        code = rng.choice(list(walks))
        w = walks[code]
        w.step()
        underlying += rng.randint(-300, 300)
        stamp = 9 * 3600 + n * 5.4 / count * 3600
        time = "{:02d}:{:02d}:{:02d}.{:06d}".format(int(stamp // 3600), int(stamp % 3600 // 60),
                                                   int(stamp % 60), rng.randrange(1000000))
        date = "2026/12/17"
        futures = code in FUTURES
        if not futures and rng.random() < 0.55:
            bids = [_price(w.price - i * w.tick) for i in range(5)]
            asks = [_price(w.price + (i + 1) * w.tick) for i in range(5)]
            out.append(("depth_stk", (code, date, time, bids, [rng.randint(1, 500) for _ in bids],
                                      [rng.randint(-20, 20) for _ in bids], asks,
                                      [rng.randint(1, 500) for _ in asks],
                                      [rng.randint(-20, 20) for _ in asks], 0, 0)))
            continue
        volume = rng.randint(1, 20)
        side = rng.choice((1, 2))
        w.vol_sum += volume
        if side == 1:
            w.bid_vol, w.bid_cnt = w.bid_vol + volume, w.bid_cnt + 1
        else:
            w.ask_vol, w.ask_cnt = w.ask_vol + volume, w.ask_cnt + 1
        diff = w.price - w.ref
        diff_type = 3 if diff == 0 else (2 if diff > 0 else 4)
        if futures:
            w.amount_sum += w.price
            avg = w.amount_sum // w.vol_sum
            out.append(("tick_fop", (code, date, time, _price(w.open, 0),
                                     _price(underlying), w.bid_vol, w.ask_vol, _price(avg),
                                     _price(w.price, 0), _price(w.high, 0), _price(w.low, 0),
                                     _price(w.price, 0), _price(w.amount_sum, 0), volume,
                                     w.vol_sum, side, diff_type, _price(diff, 0),
                                     _price(diff * 10000 // w.ref), 0)))
        else:
            amount = w.price * volume * 10  # NTD: hundredths x 1000 shares / 100
            w.amount_sum += amount
            avg = w.amount_sum * 10 // w.vol_sum // 100
            out.append(("tick_stk", (code, date, time, _price(w.open), _price(avg),
                                     _price(w.price), _price(w.high), _price(w.low), str(amount),
                                     str(w.amount_sum), volume, w.vol_sum, side, diff_type,
                                     _price(diff), diff * 10000 // w.ref, w.bid_vol, w.ask_vol,
                                     w.bid_cnt, w.ask_cnt, 0, "0.00", "0", "0.00", "0.00", 0,
                                     "0", 0, 0)))
    return out


PARSERS = {  # kind: (native, python, python with cache, floor)
    "tick_stk": (tick.TickSTKv1.from_content, PyTickSTKv1.from_content,
                 PyTickSTKv1Cached.from_content, floor_tick_stk),
    "tick_fop": (tick.TickFOPv1.from_content, PyTickFOPv1.from_content,
                 PyTickFOPv1Cached.from_content, floor_tick_fop),
    "depth_stk": (depth.DepthSTKv1.from_content, PyDepthSTKv1.from_content,
                  PyDepthSTKv1Cached.from_content, floor_depth_stk),
}


def decoder(messages, which):
    """One pass over the stream through parser `which` of PARSERS."""
    calls = [(PARSERS[kind][which], fields) for kind, fields in messages]

    def run():
        for fn, fields in calls:
            fn(*fields)
    return run


def price_texts(messages):
    """How many Decimal conversions a pass makes, and of how many distinct texts."""
    texts = []
    for kind, f in messages:
        if kind == "depth_stk":
            texts += f[3] + f[6]
        elif kind == "tick_stk":
            texts += [f[i] for i in (3, 4, 5, 6, 7, 8, 9, 14)]
        else:
            texts += [f[i] for i in (3, 4, 7, 8, 9, 10, 11, 12, 17, 18)]
    return len(texts), len(set(texts))


REPEAT = 15


def rounds(fns, number, repeat=REPEAT):
    """`repeat` rounds, each one run of every function (called without
    arguments) in turn, in microseconds per call: runs of one round are
    adjacent in time, so they see the same machine load."""
    timers = [timeit.Timer(fn) for fn in fns]
    return [[t.timeit(number) / number * 1e6 for t in timers] for _ in range(repeat)]


def report(label, fns, number, per=1):
    """fns: native, python, python with cache and floor (the last two optional).
    Times are the fastest run of each; ratios the median of the ratios within
    each round."""
    found = [[t / per for t in r] for r in rounds(fns, number)]
    best = [min(r[i] for r in found) for i in range(len(fns))]

    def ratio(i, j):
        return statistics.median(r[i] / r[j] for r in found)

    names = ["native", "python", "python+cache", "floor"][:len(fns)]
    line = f"{label:<34}" + "  ".join(f"{n} {t:6.3f}" for n, t in zip(names, best))
    line += f"  | python/native {judged('python/native', ratio(1, 0), label + ' python/native')}"
    if len(fns) > 2:
        line += (f"  python+cache/native {unjudged(ratio(2, 0))}"
                 f"  python/python+cache {unjudged(ratio(1, 2))}")
    if len(fns) > 3:
        line += (f"  python/floor {unjudged(ratio(1, 3))}"
                 f"  native/floor {judged('native/floor', ratio(0, 3), label + ' native/floor', 3)}")
    print(line, flush=True)


def check(kind, fields):
    native, python, cached, _ = PARSERS[kind]
    want = python(*fields).to_dict(raw=True)
    assert native(*fields).to_dict(raw=True) == want == cached(*fields).to_dict(raw=True), kind


def main():
    number = 5000
    messages = stream()
    for kind, fields in messages:
        check(kind, fields)
    conversions, distinct = price_texts(messages)
    counts = {k: sum(1 for kind, _ in messages if kind == k) for k in PARSERS}
    print(f"Python {sys.version.split()[0]}; {REPEAT} rounds of alternating runs; times: fastest run,"
          " in us per message; ratios: median over the rounds")
    print(f"stream: {len(messages)} messages ({', '.join(f'{v} {k}' for k, v in counts.items())}),"
          f" {conversions} price texts of which {distinct} distinct; python+cache keeps at most"
          f" {CACHE_BOUND} texts")
    print("the floor makes every Decimal afresh, as the plain rendering does")
    report("stream, one pass", [decoder(messages, i) for i in range(4)], 2, len(messages))
    for kind, args in (("tick_stk", TICK_STK), ("tick_fop", TICK_FOP),
                       ("depth_stk", DEPTH_STK)):
        check(kind, args)
        fns = [lambda fn=fn: fn(*args) for fn in PARSERS[kind]]
        report(f"{kind}, one message repeated", fns, number)
    for label, rec, prec in (
            ("TickSTKv1 to_dict(raw=True)", tick.TickSTKv1.from_content(*TICK_STK),
             PyTickSTKv1.from_content(*TICK_STK)),
            ("TickFOPv1 to_dict(raw=True)", tick.TickFOPv1.from_content(*TICK_FOP),
             PyTickFOPv1.from_content(*TICK_FOP)),
            ("DepthSTKv1 to_dict(raw=True)", depth.DepthSTKv1.from_content(*DEPTH_STK),
             PyDepthSTKv1.from_content(*DEPTH_STK))):
        assert rec.to_dict(raw=True) == prec.to_dict(raw=True), label
        report(label, [lambda: rec.to_dict(True), lambda: prec.to_dict(True)], number)


if __name__ == "__main__":
    main()
