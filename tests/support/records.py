"""Helpers of the market record suites (ticks, depth): each module's record classes,
expected slots and message fields, and the checks the suites share."""
import importlib


class Market:
    """A market record module as its suites see it.

    parsers: kind ("stk", "odd", "fop") -> (class, parser name, message fields, constant
    slots), the fields in parameter order as (parameter, slot, conversion); text: the
    conversions whose parameter must be a str (or None); sample(fields): distinct
    arguments per field, so that a field landing in the wrong slot shows."""

    def __init__(self, name, base, stk, fop, slots, parsers, text, sample):
        self.name = name
        self.module = importlib.import_module("kelvora.backend.solace." + name)
        self.base = getattr(self.module, base)
        self.stk = getattr(self.module, stk)
        self.fop = getattr(self.module, fop)
        self.slots = {self.stk: slots[0], self.fop: slots[1]}
        self.parsers = {kind: (getattr(self.module, cls), method, fields, constants)
                        for kind, (cls, method, fields, constants) in parsers.items()}
        self.text = text
        self.sample = sample

    def __repr__(self):
        return self.name

    def fields(self, cls):
        """The message fields of the class's plain parser (from_content)."""
        return self.parsers["stk" if cls is self.stk else "fop"][2]

    def stk_record(self, **changes):
        """A stock record of the sample message, with `changes` to its arguments."""
        return self.stk.from_content(**dict(self.sample(self.parsers["stk"][2]), **changes))


# --- ticks ---------------------------------------------------------------------------

TICK_STK_SLOTS = ["code", "datetime", "open", "avg_price", "close", "high", "low", "amount",
                  "total_amount", "volume", "total_volume", "tick_type", "chg_type",
                  "price_chg", "pct_chg", "bid_side_total_vol", "ask_side_total_vol",
                  "bid_side_total_cnt", "ask_side_total_cnt", "closing_oddlot_shares",
                  "fixed_trade_vol", "suspend", "simtrade", "intraday_odd"]
TICK_FOP_SLOTS = ["code", "datetime", "open", "underlying_price", "bid_side_total_vol",
                  "ask_side_total_vol", "avg_price", "close", "high", "low", "amount",
                  "total_amount", "volume", "total_volume", "tick_type", "chg_type",
                  "price_chg", "pct_chg", "simtrade"]

# Conversions: keep (the code text itself), int (the object itself, unchecked), dec
# (Decimal of a text), rate (the integer in hundredths of a percent), date/time
# (datetime_parser), drop.
TICK_STK_FIELDS = [
    ("code", "code", "keep"), ("date", "datetime", "date"), ("time", None, "time"),
    ("open", "open", "dec"), ("avg_price", "avg_price", "dec"), ("close", "close", "dec"),
    ("high", "high", "dec"), ("low", "low", "dec"), ("amount", "amount", "dec"),
    ("amount_sum", "total_amount", "dec"), ("volume", "volume", "int"),
    ("vol_sum", "total_volume", "int"), ("tick_type", "tick_type", "int"),
    ("diff_type", "chg_type", "int"), ("diff_price", "price_chg", "dec"),
    ("diff_rate", "pct_chg", "rate"), ("trade_bid_vol_sum", "bid_side_total_vol", "int"),
    ("trade_ask_vol_sum", "ask_side_total_vol", "int"),
    ("trade_bid_cnt", "bid_side_total_cnt", "int"), ("trade_ask_cnt", "ask_side_total_cnt", "int"),
    ("closing_oddlot_shares", "closing_oddlot_shares", "int"),
    ("closing_oddlot_close", None, "drop"), ("closing_oddlot_amount", None, "drop"),
    ("closing_oddlot_bid_price", None, "drop"), ("closing_oddlot_ask_price", None, "drop"),
    ("fixed_trade_volume", "fixed_trade_vol", "int"), ("fixed_trade_amount", None, "drop"),
    ("suspend", "suspend", "int"), ("simtrade", "simtrade", "int"),
]
TICK_ODD_FIELDS = [
    ("code", "code", "keep"), ("date", "datetime", "date"), ("time", None, "time"),
    ("close", "close", "dec"), ("tick_type", "tick_type", "int"),
    ("diff_price", "price_chg", "dec"), ("diff_rate", "pct_chg", "dec"),
    ("diff_type", "chg_type", "int"), ("volume", "volume", "int"),
    ("vol_sum", "total_volume", "int"), ("amount", "amount", "dec"),
    ("amount_sum", "total_amount", "dec"), ("avg_price", "avg_price", "dec"),
    ("open", "open", "dec"), ("high", "high", "dec"), ("low", "low", "dec"),
    ("trade_bid_vol_sum", "bid_side_total_vol", "int"),
    ("trade_ask_vol_sum", "ask_side_total_vol", "int"),
    ("trade_bid_cnt", "bid_side_total_cnt", "int"), ("trade_ask_cnt", "ask_side_total_cnt", "int"),
    ("suspend", "suspend", "int"), ("simtrade", "simtrade", "int"),
]
TICK_FOP_FIELDS = [
    ("code", "code", "keep"), ("date", "datetime", "date"), ("time", None, "time"),
    ("open", "open", "dec"), ("target_kind_price", "underlying_price", "dec"),
    ("trade_bid_vol_sum", "bid_side_total_vol", "int"),
    ("trade_ask_vol_sum", "ask_side_total_vol", "int"), ("avg_price", "avg_price", "dec"),
    ("close", "close", "dec"), ("high", "high", "dec"), ("low", "low", "dec"),
    ("amount", "amount", "dec"), ("amount_sum", "total_amount", "dec"),
    ("volume", "volume", "int"), ("vol_sum", "total_volume", "int"),
    ("tick_type", "tick_type", "int"), ("diff_type", "chg_type", "int"),
    ("diff_price", "price_chg", "dec"), ("diff_rate", "pct_chg", "dec"),
    ("simtrade", "simtrade", "int"),
]


def tick_sample(fields):
    """Distinct values per field, so that a field landing in the wrong slot shows."""
    args = {}
    for i, (name, _, conv) in enumerate(fields):
        args[name] = {"keep": "2330", "date": "2026/12/17", "time": "09:15:02.481230",
                      "dec": f"{i}.{i:02d}", "drop": f"{i}.5", "rate": 150,
                      "int": 1000 + i}[conv]
    return args


TICK = Market(
    "tick", "TickBase", "TickSTKv1", "TickFOPv1", (TICK_STK_SLOTS, TICK_FOP_SLOTS), {
        "stk": ("TickSTKv1", "from_content", TICK_STK_FIELDS, {"intraday_odd": 0}),
        "odd": ("TickSTKv1", "from_content_odd", TICK_ODD_FIELDS,
                {"closing_oddlot_shares": 0, "fixed_trade_vol": 0, "intraday_odd": 1}),
        "fop": ("TickFOPv1", "from_content", TICK_FOP_FIELDS, {}),
    }, {"keep", "date", "time", "dec", "drop"}, tick_sample)


# --- depth ---------------------------------------------------------------------------

DEPTH_STK_SLOTS = ["code", "datetime", "bid_price", "bid_volume", "diff_bid_vol", "ask_price",
                   "ask_volume", "diff_ask_vol", "suspend", "simtrade", "intraday_odd"]
DEPTH_FOP_SLOTS = ["code", "datetime", "bid_total_vol", "ask_total_vol", "bid_price",
                   "bid_volume", "diff_bid_vol", "ask_price", "ask_volume", "diff_ask_vol",
                   "first_derived_bid_price", "first_derived_ask_price",
                   "first_derived_bid_vol", "first_derived_ask_vol", "underlying_price",
                   "simtrade"]

# Conversions: keep (the object itself, unchecked), text (checked, kept), prices (list
# of Decimal), dec, date/time.
DEPTH_STK_FIELDS = [
    ("code", "code", "text"), ("date", "datetime", "date"), ("time", None, "time"),
    ("bid_price", "bid_price", "prices"), ("bid_volume", "bid_volume", "keep"),
    ("diff_bid_vol", "diff_bid_vol", "keep"), ("ask_price", "ask_price", "prices"),
    ("ask_volume", "ask_volume", "keep"), ("diff_ask_vol", "diff_ask_vol", "keep"),
    ("suspend", "suspend", "keep"), ("simtrade", "simtrade", "keep"),
]
DEPTH_ODD_FIELDS = [DEPTH_STK_FIELDS[i] for i in (0, 1, 2, 3, 6, 4, 7, 5, 8, 9, 10)]
DEPTH_FOP_FIELDS = [
    ("code", "code", "text"), ("date", "datetime", "date"), ("time", None, "time"),
    ("bid_vol_sum", "bid_total_vol", "keep"), ("ask_vol_sum", "ask_total_vol", "keep"),
    ("bid_price", "bid_price", "prices"), ("bid_volume", "bid_volume", "keep"),
    ("diff_bid_vol", "diff_bid_vol", "keep"), ("ask_price", "ask_price", "prices"),
    ("ask_volume", "ask_volume", "keep"), ("diff_ask_vol", "diff_ask_vol", "keep"),
    ("first_derived_bid_price", "first_derived_bid_price", "dec"),
    ("first_derived_ask_price", "first_derived_ask_price", "dec"),
    ("first_derived_bid_volume", "first_derived_bid_vol", "keep"),
    ("first_derived_ask_volume", "first_derived_ask_vol", "keep"),
    ("target_kind_price", "underlying_price", "dec"), ("simtrade", "simtrade", "keep"),
]


def depth_sample(fields):
    """Fresh objects per field, distinct per field."""
    args = {}
    for i, (name, _, conv) in enumerate(fields):
        args[name] = {
            "text": "2330", "date": "2026/12/17", "time": "09:15:02.481230",
            "prices": [f"{i}91.00", f"{i}90.50"] if name == "bid_price" else [f"{i}92.00"],
            "keep": [1000 + i, i] if "vol" in name else 1000 + i,
            "dec": f"{i}.{i:02d}",
        }[conv]
    return args


DEPTH = Market(
    "depth", "DepthBase", "DepthSTKv1", "DepthFOPv1", (DEPTH_STK_SLOTS, DEPTH_FOP_SLOTS), {
        "stk": ("DepthSTKv1", "from_content", DEPTH_STK_FIELDS, {"intraday_odd": 0}),
        "odd": ("DepthSTKv1", "from_content_odd", DEPTH_ODD_FIELDS, {"intraday_odd": 1}),
        "fop": ("DepthFOPv1", "from_content", DEPTH_FOP_FIELDS, {}),
    }, {"text", "date", "time", "dec"}, depth_sample)

MARKETS = [TICK, DEPTH]


def record_datetime_parser(monkeypatch, module):
    """Replaces module.datetime_parser by one that records its calls and
    returns ("stamp", args); returns the list of (args, kwargs) calls."""
    calls = []

    def parser(*args, **kwargs):
        calls.append((args, kwargs))
        return ("stamp", args)

    monkeypatch.setattr(module, "datetime_parser", parser)
    return calls


# Run in an interpreter of its own, since the class stays changed: makes a
# record, deletes `member` from the record class and binds in its place an
# object of the same size made afterwards, preferably one that took over the
# memory of the deleted one (made again and again, all kept, until one does).
# Then each way this layer reads or builds records is run next to the plain
# Python it stands for; prints [(what, plain outcome, outcome)].
_REPLACED_MEMBER = r'''
import ast
import importlib
import sys

module, name, member, message = sys.argv[1:4] + [ast.literal_eval(sys.argv[4])]
cls = getattr(importlib.import_module("kelvora.backend.solace." + module), name)
parse = cls.from_content
rec = parse(**message)
keys = rec.keys()
values = [getattr(rec, k) for k in keys]
address = id(cls.__dict__[member])
delattr(cls, member)
if member == "__init__":
    sink = []
    make = lambda: sink.append  # a builtin method: the size of a method descriptor
else:
    make = lambda: type("Foreign", (), {"__slots__": (member,)}).__dict__[member]
made = [make()]
while id(made[-1]) != address and len(made) < 1000:
    made.append(make())
setattr(cls, member, made[-1])


def plain_init():
    obj = cls.__new__(cls)
    for k, v in zip(keys, values):
        setattr(obj, k, v)
    return obj


def plain_dict():
    return {k: getattr(rec, k) for k in keys}


def outcome(f):
    try:
        return ("value", type(f()).__name__)
    except Exception as e:
        return (type(e).__name__, str(e))


if member == "__init__":
    cases = [("from_content", lambda: cls(*values), lambda: parse(**message))]
else:
    cases = [
        ("from_content", plain_init, lambda: parse(**message)),
        ("__init__", plain_init, lambda: cls(*values)),
        ("item", lambda: getattr(rec, member), lambda: rec[member]),
        ("to_dict", plain_dict, rec.to_dict),
        ("to_dict(raw=True)", plain_dict, lambda: rec.to_dict(raw=True)),
    ]
print(repr([(what, outcome(plain), outcome(ours)) for what, plain, ours in cases]))
'''


def replaced_member_outcomes(module, name, member, message):
    """Outcomes of record operations after `member` of record class `name` of
    the market module `module` is replaced (see above), each as
    (what, plain Python outcome, outcome); message: from_content's arguments."""
    import ast
    import os
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", _REPLACED_MEMBER, module, name, member,
                          repr(message)],
                         env=os.environ, capture_output=True, text=True, check=True)
    return ast.literal_eval(run.stdout)


def assert_replaced_member_acts_as_python(module, name, member, message):
    """Every record operation after `member` is replaced fails as plain Python does:
    with the TypeError of the foreign object, never through a stale fast path."""
    for what, plain, ours in replaced_member_outcomes(module, name, member, message):
        assert plain[0] == "TypeError", what
        assert ours == plain, what
