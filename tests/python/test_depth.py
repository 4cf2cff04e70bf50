"""kelvora.backend.solace.depth: what its bid/ask records and message parsers do of their own."""
import datetime
import decimal
import sys
from decimal import Decimal

import pytest

import kelvora.backend.solace.depth as depth
from kelvora.backend.solace.depth import DepthBase, DepthFOPv1, DepthSTKv1
from support.leaks import assert_no_leak, assert_no_leaks
from support.records import DEPTH, record_datetime_parser

# The layer shared with ticks is in test_market_records.py; this module's tables are in
# support/records.py.
STK_SLOTS = DEPTH.slots[DepthSTKv1]
PARSERS, sample, stk_record = DEPTH.parsers, DEPTH.sample, DEPTH.stk_record
STK_FIELDS, ODD_FIELDS, FOP_FIELDS = (PARSERS[kind][2] for kind in ("stk", "odd", "fop"))


@pytest.fixture
def parsed(monkeypatch):
    """datetime_parser replaced by one that records its calls."""
    return record_datetime_parser(monkeypatch, depth)


# --- parsers --------------------------------------------------------------------------

def test_odd_lot_parser_differs_only_in_field_order_and_flag():
    args = sample(STK_FIELDS)
    plain = DepthSTKv1.from_content(*args.values())
    odd = DepthSTKv1.from_content_odd(*[args[name] for name, _, _ in ODD_FIELDS])
    assert dict(odd.to_dict(), intraday_odd=0) == plain.to_dict()
    assert odd.intraday_odd == 1
    assert DepthSTKv1.from_content_odd(**args).to_dict() == odd.to_dict()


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


class BrokenPrices(list):
    """A price list whose iteration fails after its first item."""

    def __iter__(self):
        yield from self[:1]
        raise RuntimeError("price feed broken")


class Unreadable(list):
    def __iter__(self):
        raise RuntimeError("price feed unreadable")


def broken_feed():
    yield "1.5"
    raise RuntimeError("price feed broken")


@pytest.mark.parametrize("changes, error", [
    ({"bid_price": BrokenPrices(["1", "2"])}, RuntimeError),
    ({"ask_price": BrokenPrices(["1"])}, RuntimeError),
    ({"bid_price": Unreadable(["1"])}, RuntimeError),
    ({"bid_price": broken_feed()}, RuntimeError),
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


# --- key access, views and text form ------------------------------------------------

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


@pytest.mark.parametrize("prices", [BrokenPrices(["1", "2"]), Unreadable(["1"])],
                         ids=["broken", "unreadable"])
def test_raw_form_of_a_price_list_whose_iteration_fails(prices):
    rec = DepthSTKv1("C", "09:00", [], [], [], prices, [], [], 0, 0, 0)
    with pytest.raises(RuntimeError):
        rec.to_dict(raw=True)
    with pytest.raises(RuntimeError):
        DepthBase._transform_raw("ask_price", prices)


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
