"""kelvora.backend.solace.depth: bid/ask records and their message parsers."""
import datetime
import decimal
import importlib.machinery
import sys
from decimal import Decimal

import pytest

import kelvora.backend.solace.depth as depth
from kelvora.backend.solace.depth import DepthBase, DepthFOPv1, DepthSTKv1
from support.leaks import assert_no_leak, assert_no_leaks
from support.records import record_datetime_parser, assert_replaced_member_acts_as_python

STK_SLOTS = ["code", "datetime", "bid_price", "bid_volume", "diff_bid_vol", "ask_price",
             "ask_volume", "diff_ask_vol", "suspend", "simtrade", "intraday_odd"]
FOP_SLOTS = ["code", "datetime", "bid_total_vol", "ask_total_vol", "bid_price", "bid_volume",
             "diff_bid_vol", "ask_price", "ask_volume", "diff_ask_vol", "first_derived_bid_price",
             "first_derived_ask_price", "first_derived_bid_vol", "first_derived_ask_vol",
             "underlying_price", "simtrade"]

# (parameter, slot, conversion) in parameter order; conversions: keep, text
# (checked, kept), prices (list of Decimal), dec, date/time.
STK_FIELDS = [
    ("code", "code", "text"), ("date", "datetime", "date"), ("time", None, "time"),
    ("bid_price", "bid_price", "prices"), ("bid_volume", "bid_volume", "keep"),
    ("diff_bid_vol", "diff_bid_vol", "keep"), ("ask_price", "ask_price", "prices"),
    ("ask_volume", "ask_volume", "keep"), ("diff_ask_vol", "diff_ask_vol", "keep"),
    ("suspend", "suspend", "keep"), ("simtrade", "simtrade", "keep"),
]
ODD_FIELDS = [STK_FIELDS[i] for i in (0, 1, 2, 3, 6, 4, 7, 5, 8, 9, 10)]
FOP_FIELDS = [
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
TEXT = {"text", "date", "time", "dec"}

PARSERS = {
    "stk": (DepthSTKv1, "from_content", STK_FIELDS, {"intraday_odd": 0}),
    "odd": (DepthSTKv1, "from_content_odd", ODD_FIELDS, {"intraday_odd": 1}),
    "fop": (DepthFOPv1, "from_content", FOP_FIELDS, {}),
}


def sample(fields):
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


@pytest.fixture
def parsed(monkeypatch):
    """datetime_parser replaced by one that records its calls."""
    return record_datetime_parser(monkeypatch, depth)


def stk_record(**changes):
    return DepthSTKv1.from_content(**dict(sample(STK_FIELDS), **changes))


# --- module and classes ------------------------------------------------------------

def test_module_names_and_no_docstring():
    assert depth.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert [n for n in vars(depth) if not n.startswith("__")] == [
        "dt", "Dict", "List", "Any", "Decimal", "datetime_parser", "DepthBase", "DepthSTKv1",
        "DepthFOPv1"]
    assert depth.__doc__ is None and depth.dt is datetime
    import typing
    assert (depth.Dict, depth.List, depth.Any) == (typing.Dict, typing.List, typing.Any)


def test_classes():
    assert DepthSTKv1.__bases__ == (DepthBase,) and DepthFOPv1.__bases__ == (DepthBase,)
    assert not hasattr(DepthBase, "__slots__")
    assert [n for n in vars(DepthBase) if n in (
        "__repr__", "keys", "__getitem__", "_transform_raw", "to_dict")] == [
        "__repr__", "keys", "__getitem__", "_transform_raw", "to_dict"]
    assert DepthSTKv1.__slots__ == STK_SLOTS and DepthFOPv1.__slots__ == FOP_SLOTS
    for cls in (DepthBase, DepthSTKv1, DepthFOPv1):
        assert cls.__doc__ is None and cls.__module__ == "kelvora.backend.solace.depth"


@pytest.mark.parametrize("cls, first, slots, lines", [
    (DepthSTKv1, "Depth Stock v1", STK_SLOTS[:-1], [
        "            diff_bid_vol (list of int): (K shares, 買價增減量)",
        "            ask_volume (list of int): ask volume",
        "            simtrade (bool): simulated trade (試撮)\n        "]),
    (DepthFOPv1, "Depth Futures v1", FOP_SLOTS, [
        "            bid_total_vol (int): total buy deal volume (lot, 買盤成交總量)",
        "            first_derived_ask_vol (int): first derived ask volume (衍生一檔賣量)",
        "            simtrade (int): simulated trade (試撮)\n        "]),
])
def test_init_docstrings(cls, first, slots, lines):
    doc = cls.__init__.__doc__
    assert doc.startswith(first + "\n\n        Attributes:\n") and doc.endswith("\n        ")
    for line in lines:
        assert "\n" + line + "\n" in doc + "\n"
    attrs = [ln[12:].split(" ")[0] for ln in doc.split("\n") if ln.startswith(" " * 12)]
    assert attrs == slots


# --- constructors ---------------------------------------------------------------------

@pytest.mark.parametrize("cls", [DepthSTKv1, DepthFOPv1])
def test_constructor(cls):
    values = [None] + [object() for _ in cls.__slots__[1:]]
    for rec in (cls(*values), cls(**dict(zip(cls.__slots__, values)))):
        assert all(getattr(rec, s) is v for s, v in zip(cls.__slots__, values))


@pytest.mark.parametrize("cls", [DepthSTKv1, DepthFOPv1])
@pytest.mark.parametrize("code, type_name", [
    (type("Code", (str,), {})("x"), "Code"), (1, "int"), (["x"], "list")])
def test_constructor_refuses_code(cls, code, type_name):
    rec = cls.__new__(cls)
    with pytest.raises(TypeError) as err:
        rec.__init__(code, *range(len(cls.__slots__) - 1))
    assert str(err.value) == f"Argument 'code' has incorrect type (expected str, got {type_name})"
    assert all(rec[s] is None for s in cls.__slots__)


@pytest.mark.parametrize("call, message", [
    (lambda: DepthSTKv1(*range(10)), "__init__() takes exactly 12 positional arguments (11 given)"),
    (lambda: DepthFOPv1(*range(17)), "__init__() takes exactly 17 positional arguments (18 given)"),
    (lambda: DepthSTKv1(*range(11), odd=1), "__init__() got an unexpected keyword argument 'odd'"),
])
def test_constructor_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


# --- parsers --------------------------------------------------------------------------

@pytest.mark.parametrize("kind", PARSERS)
@pytest.mark.parametrize("by_name", [False, True])
def test_parser_fills_every_slot(kind, by_name, parsed):
    cls, method, fields, constants = PARSERS[kind]
    args = sample(fields)
    parse = getattr(cls, method)
    rec = parse(**args) if by_name else parse(*args.values())
    assert type(rec) is cls
    assert parsed == [(("2026/12/17", "09:15:02.481230"), {})]
    expected = dict(constants)
    for name, slot, conv in fields:
        if conv in ("keep", "text"):
            expected[slot] = args[name]
            assert getattr(rec, slot) is args[name]  # the caller's own object
        elif conv == "dec":
            expected[slot] = Decimal(args[name])
            assert type(getattr(rec, slot)) is Decimal
        elif conv == "prices":
            expected[slot] = [Decimal(p) for p in args[name]]
            assert getattr(rec, slot) is not args[name]
            assert all(type(p) is Decimal for p in getattr(rec, slot))
        elif conv == "date":
            expected[slot] = ("stamp", ("2026/12/17", "09:15:02.481230"))
    assert rec.to_dict() == expected and list(rec.to_dict()) == cls.__slots__
    for slot, value in constants.items():
        assert type(getattr(rec, slot)) is int and getattr(rec, slot) == value


def test_odd_lot_parser_differs_only_in_field_order_and_flag():
    args = sample(STK_FIELDS)
    plain = DepthSTKv1.from_content(*args.values())
    odd = DepthSTKv1.from_content_odd(*[args[name] for name, _, _ in ODD_FIELDS])
    assert dict(odd.to_dict(), intraday_odd=0) == plain.to_dict()
    assert odd.intraday_odd == 1
    assert DepthSTKv1.from_content_odd(**args).to_dict() == odd.to_dict()


@pytest.mark.parametrize("kind", PARSERS)
def test_parser_text_checks_in_parameter_order(kind, parsed):
    cls, method, fields, _ = PARSERS[kind]
    texts = [name for name, _, conv in fields if conv in TEXT]
    for name in texts:
        args = sample(fields)
        args[name] = type("S", (str,), {})("1")
        for later in texts[texts.index(name) + 1:]:
            args[later] = 7
        with pytest.raises(TypeError) as err:
            getattr(cls, method)(**args)
        assert str(err.value) == f"Argument '{name}' has incorrect type (expected str, got S)"
    assert parsed == []


@pytest.mark.parametrize("prices, expected", [
    ([], []),
    (("591.00", 590, 0.5), [Decimal("591.00"), Decimal(590), Decimal(0.5)]),
    ("59", [Decimal(5), Decimal(9)]),
    (iter(["1.5", "2"]), [Decimal("1.5"), Decimal(2)]),
    ((p for p in ["3"]), [Decimal(3)]),
])
def test_price_lists(prices, expected):
    rec = stk_record(bid_price=prices, ask_price=[], bid_volume=[], ask_volume=[5, 6])
    assert rec.bid_price == expected and rec.ask_price == []
    assert rec.ask_volume == [5, 6] and rec.bid_volume == []
    assert str(DepthSTKv1.from_content(**dict(sample(STK_FIELDS), bid_price=[0.1])).bid_price[0]) \
        == str(Decimal(0.1))


@pytest.mark.parametrize("changes, error", [
    ({"bid_price": ["1", "x"]}, decimal.InvalidOperation),
    ({"bid_price": [None]}, TypeError),
    ({"ask_price": 5}, TypeError),
    ({"bid_price": ["x"], "ask_price": 5}, decimal.InvalidOperation),  # bid first
])
def test_price_list_errors(changes, error):
    with pytest.raises(error):
        stk_record(**changes)


def test_decimal_order_and_lookup_at_each_call(monkeypatch):
    seen = []

    def recording(value):
        seen.append(value)
        return Decimal(value)

    monkeypatch.setattr(depth, "Decimal", recording)
    args = sample(FOP_FIELDS)
    DepthFOPv1.from_content(**args)
    assert seen == (args["bid_price"] + args["ask_price"] + [
        args["first_derived_bid_price"], args["first_derived_ask_price"],
        args["target_kind_price"]])


@pytest.mark.parametrize("name", ["first_derived_bid_price", "first_derived_ask_price",
                                  "target_kind_price"])
def test_futures_none_price_fails_the_conversion(name, parsed):
    with pytest.raises(TypeError) as err:
        DepthFOPv1.from_content(**dict(sample(FOP_FIELDS), **{name: None}))
    assert "incorrect type" not in str(err.value)
    assert len(parsed) == 1


def test_futures_field_renames():
    args = sample(FOP_FIELDS)
    rec = DepthFOPv1.from_content(**args)
    assert rec.bid_total_vol is args["bid_vol_sum"]
    assert rec.first_derived_ask_vol is args["first_derived_ask_volume"]
    assert rec.underlying_price == Decimal(args["target_kind_price"])


def test_none_texts_reach_the_parser(parsed):
    rec = stk_record(code=None, date=None, time=None)
    assert rec.code is None and parsed == [((None, None), {})]


@pytest.mark.parametrize("call, message", [
    (lambda: DepthSTKv1.from_content(*range(12)),
     "from_content() takes exactly 12 positional arguments (13 given)"),
    (lambda: DepthSTKv1.from_content_odd(*range(10)),
     "from_content_odd() takes exactly 12 positional arguments (11 given)"),
    (lambda: DepthFOPv1.from_content(*range(16)),
     "from_content() takes exactly 18 positional arguments (17 given)"),
    (lambda: DepthFOPv1.from_content(**dict(sample(FOP_FIELDS), bid_vol=1)),
     "from_content() got an unexpected keyword argument 'bid_vol'"),
])
def test_parser_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_parsers_build_subclasses():
    class Mine(DepthFOPv1):
        pass

    class Odd(DepthSTKv1):
        def __init__(self, *args):
            super().__init__(*args)
            self.built = len(args)

    assert type(Mine.from_content(**sample(FOP_FIELDS))) is Mine
    rec = Odd.from_content_odd(**sample(ODD_FIELDS))
    assert type(rec) is Odd and rec.built == 11 and "built" not in rec.to_dict()


@pytest.mark.parametrize("cls, member", [
    (DepthSTKv1, "bid_price"), (DepthFOPv1, "simtrade"), (DepthFOPv1, "__init__"),
])
def test_replaced_class_members_are_used_as_python_uses_them(cls, member):
    """Deleting a slot descriptor or __init__ and binding another object of the
    same size (at the freed address if it comes to that) leaves the fast paths."""
    fields = {DepthFOPv1: FOP_FIELDS, DepthSTKv1: STK_FIELDS}[cls]
    assert_replaced_member_acts_as_python("depth", cls.__name__, member, sample(fields))


# --- key access, views and text form ------------------------------------------------

def test_item_access_and_keys():
    rec = stk_record()
    assert rec.keys() is DepthSTKv1.__slots__
    assert rec["bid_price"] is rec.bid_price
    assert rec["absent"] is None and rec["keys"]() is DepthSTKv1.__slots__
    with pytest.raises(TypeError) as err:
        rec[3]
    assert str(err.value) == "Argument 'key' has incorrect type (expected str, got int)"
    for probe in (lambda: list(rec), lambda: "code" in rec):
        with pytest.raises(TypeError):
            probe()


def test_dict_forms():
    args = sample(STK_FIELDS)
    args["bid_price"] = ["591.00", "590.50"]
    rec = DepthSTKv1.from_content(**args)
    plain = rec.to_dict()
    assert plain["bid_volume"] is args["bid_volume"] and plain["bid_price"] is rec.bid_price
    raw = rec.to_dict(raw=True)
    assert raw["bid_price"] == ["591.00", "590.50"] and raw["ask_price"] == ["692.00"]
    assert raw["bid_volume"] is args["bid_volume"]
    assert raw["datetime"] == "2026-12-17T09:15:02.481230"
    assert list(raw) == STK_SLOTS
    assert dict(rec) == plain

    def take(**kwargs):
        return kwargs

    assert take(**rec) == plain


def test_raw_form_edge_cases():
    rec = DepthSTKv1("C", "09:00", [], [], [], (Decimal(1), "2"), [], [], 0, 0, 0)
    raw = rec.to_dict(raw=True)
    assert raw["datetime"] == "09:00" and raw["bid_price"] == [] and raw["ask_price"] == ["1", "2"]
    del rec.bid_price
    assert rec.to_dict()["bid_price"] is None
    with pytest.raises(TypeError):
        rec.to_dict(raw=True)
    with pytest.raises(AttributeError):
        repr(rec)


def test_transform_raw():
    when = datetime.datetime(2026, 1, 2, 3, 4)
    for f in (DepthBase._transform_raw, stk_record()._transform_raw):
        assert f("bid_price", ["1.0", Decimal("2.50")]) == ["1.0", "2.50"]
        assert f("ask_price", iter([1])) == ["1"]
        assert f("underlying_price", Decimal("9.10")) == "9.10"
        assert f(None, when) == "2026-01-02T03:04:00"
        assert f(k="x", v=[1]) == [1]
    with pytest.raises(TypeError) as err:
        DepthBase._transform_raw(1, 2)
    assert str(err.value) == "Argument 'k' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError) as err:
        DepthBase._transform_raw("k")
    assert str(err.value) == "_transform_raw() takes exactly 2 positional arguments (1 given)"


def test_text_form():
    rec = DepthSTKv1("2330", 1, [Decimal("591.00")], [2], [0], [], [], [], 0, 1, 0)
    assert repr(rec) == str(rec) == (
        "Depth(code='2330', datetime=1, bid_price=[Decimal('591.00')], bid_volume=[2], "
        "diff_bid_vol=[0], ask_price=[], ask_volume=[], diff_ask_vol=[], suspend=0, simtrade=1, "
        "intraday_odd=0)")


def test_outside_attributes_and_base_instances():
    rec = stk_record()
    rec.extra = 1
    assert "extra" not in rec.to_dict() and "extra" not in repr(rec)
    base = DepthBase()
    for view in (base.keys, base.to_dict, lambda: repr(base)):
        with pytest.raises(AttributeError):
            view()


def test_overridden_transform_gets_key_and_value():
    class Mine(DepthSTKv1):
        @staticmethod
        def _transform_raw(k, v):
            return k

    rec = Mine.from_content(**sample(STK_FIELDS))
    assert rec.to_dict(raw=True) == {s: s for s in STK_SLOTS}


def test_raw_form_checks_keys_as_texts():
    class Key(str):
        pass

    class Odd(DepthSTKv1):
        def keys(self):
            return [Key("code")]

        def __getitem__(self, key):
            return "2330"

    rec = Odd.from_content(**sample(STK_FIELDS))
    assert rec.to_dict() == {"code": "2330"}
    with pytest.raises(TypeError) as err:
        rec.to_dict(raw=True)
    assert str(err.value) == "Argument 'k' has incorrect type (expected str, got Key)"


# --- shared price decimals ----------------------------------------------------------

def book(*prices):
    """A stock record whose bid list holds each price twice and whose ask list once."""
    twice = [p for p in prices for _ in range(2)]
    return stk_record(bid_price=twice, ask_price=list(prices))


def same_decimal(made, text):
    """`made` is what a fresh Decimal(text) gives: class, value, digits, exponent, texts."""
    fresh = Decimal(text)
    assert type(made) is Decimal
    assert made.as_tuple() == fresh.as_tuple()
    assert str(made) == str(fresh) and repr(made) == repr(fresh)


@pytest.mark.parametrize("text, shared", [
    ("591.00", True),
    ("1.5", True),
    ("1.50", True),
    ("0593.00", True),   # leading zeros: their own text, the same digits as fresh
    ("-0", True),
    ("-0.00", True),
    ("+7", True),
    (".5", True),
    ("5.", True),
    ("1E+2", True),
    ("1e2", True),
    ("-2.5E-3", True),
    ("1e999999", True),  # far outside the default exponent range, exact all the same
    ("1e-999999", True),
    ("9" * 24, True),
    ("9" * 25, False),   # long texts are made afresh
    ("1e1000000", False),
    ("NaN", False),
    ("-Infinity", False),
    ("sNaN", False),
    ("nan123", False),
    (" 1.5", False),
    ("1.5\n", False),
    ("1_000", False),
    ("\u0661\u0662", False),  # other digits
    ("\uff11.5", False),
])
def test_price_texts_are_shared_only_in_their_plain_form(text, shared):
    rec = book(text)
    first, second = rec.bid_price
    for made in (first, second, rec.ask_price[0]):
        same_decimal(made, text)
    assert (first is second) == shared
    assert rec.to_dict(raw=True)["bid_price"] == [str(Decimal(text))] * 2


def test_texts_of_equal_value_keep_their_own_digits():
    texts = ["1.5", "1.50", "01.5", "+1.5", "15E-1", "1.500"]
    rec = book(*texts)
    assert [str(p) for p in rec.ask_price] == ["1.5", "1.50", "1.5", "1.5", "1.5", "1.500"]
    assert [p.as_tuple().exponent for p in rec.ask_price] == [-1, -2, -1, -1, -1, -3]
    assert rec.to_dict(raw=True)["ask_price"] == [str(Decimal(t)) for t in texts]


@pytest.mark.parametrize("bound, kind", [
    (type("Price", (Decimal,), {}), "Price"),
    (type("Plain", (Decimal,), {"__slots__": ()}), "Plain"),
    (lambda v: Decimal(v), "Decimal"),
    (decimal.Context().create_decimal, "Decimal"),
])
def test_other_bound_decimals_make_every_value_afresh(bound, kind, monkeypatch):
    book("2.25")  # known to the table
    monkeypatch.setattr(depth, "Decimal", bound)
    first, second = book("2.25").bid_price
    assert type(first).__name__ == kind and first is not second and first == Decimal("2.25")
    monkeypatch.undo()
    first, second = book("2.25").bid_price
    assert type(first) is Decimal and first is second


def test_str_subclasses_are_made_afresh():
    class Text(str):
        pass

    first, second = stk_record(bid_price=[Text("3.75")] * 2, ask_price=[]).bid_price
    assert first is not second
    same_decimal(first, "3.75")


def test_the_callers_context_changes_no_shared_value():
    texts = ["591.00", "12345.6789", "1e999999", "-0.001"]
    warm = book(*texts).ask_price
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 1, 1, -1
        ctx.traps.update(dict.fromkeys(ctx.traps, True))
        ctx.clear_flags()
        for rec in (book(*texts), book(*[t + "0" for t in texts if "e" not in t])):
            for made in rec.ask_price:
                same_decimal(made, str(made))
        assert not any(ctx.flags.values())
    assert book(*texts).ask_price == warm


def test_invalid_texts_raise_or_flag_every_time():
    with pytest.raises(decimal.InvalidOperation):
        book("4.5", "4.5x")
    with decimal.localcontext() as ctx:
        ctx.traps[decimal.InvalidOperation] = False
        for _ in range(2):
            ctx.clear_flags()
            made = book("4.5x").ask_price[0]
            assert made.is_nan() and ctx.flags[decimal.InvalidOperation]
    with pytest.raises(decimal.InvalidOperation):  # bid list first, then ask list
        stk_record(bid_price=["4.5", "bad"], ask_price=[None])
    with pytest.raises(TypeError):
        stk_record(bid_price=["4.5", None], ask_price=["bad"])


def test_the_table_holds_a_bounded_number_of_decimals():
    texts = [f"7{i:05d}.25" for i in range(5000)]
    made = []
    for start in range(0, len(texts), 50):
        rec = stk_record(bid_price=texts[start:start + 50], ask_price=[])
        made += rec.bid_price
    del rec
    made.append(Decimal("7.25"))  # held by `made` alone
    counts = [sys.getrefcount(d) for d in made]  # one more where the table keeps it
    made.pop()
    kept = sum(c > counts[-1] for c in counts[:-1])
    assert 0 < kept <= 512
    assert [str(d) for d in made] == texts


def test_no_reference_leaks_through_the_table():
    pool = [f"8{i:04d}.5" for i in range(3000)]
    rounds = iter(range(10 ** 9))

    def once():
        start = next(rounds) * 7 % len(pool)
        stk_record(bid_price=pool[start:start + 7], ask_price=pool[:3])

    for _ in range(len(pool)):  # the table filled before anything is counted
        once()
    assert_no_leak(once, (pool[0], pool[1], Decimal))


# --- references -------------------------------------------------------------------------

def test_no_reference_leaks():
    args = sample(STK_FIELDS)
    odd = sample(ODD_FIELDS)
    fop = sample(FOP_FIELDS)
    book = [f"{590 - i}.00" for i in range(5)]
    args.update(bid_price=book, ask_price=book)
    rec = DepthSTKv1.from_content(**args)
    watched = (args["bid_volume"], book, DepthSTKv1, Decimal, depth.datetime_parser, rec)

    class Sub(DepthFOPv1):
        pass

    assert_no_leaks((
        (lambda: DepthSTKv1.from_content(*args.values()), None),
        (lambda: DepthSTKv1.from_content_odd(**odd), None),
        (lambda: DepthFOPv1.from_content(**fop), None),
        (lambda: Sub.from_content(*fop.values()), None),
        (lambda: DepthSTKv1.from_content(**dict(args, bid_price=iter(book))), None),
        (lambda: (rec.to_dict(), rec.to_dict(raw=True), repr(rec), dict(rec),
                  DepthBase._transform_raw("bid_price", book)), None),
        (lambda: DepthSTKv1.from_content(**dict(args, ask_price=book + ["x"])),
         decimal.InvalidOperation),
        (lambda: DepthFOPv1.from_content(**dict(fop, target_kind_price=None)), TypeError),
        (lambda: DepthSTKv1.from_content(**dict(args, time=b"t")), TypeError)), watched)
