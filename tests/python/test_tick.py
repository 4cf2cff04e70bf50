"""kelvora.backend.solace.tick: what its records and message parsers do of their own."""
import datetime
import decimal
from decimal import Decimal

import pytest

import kelvora.backend.solace.tick as tick
from kelvora.backend.solace.tick import TickBase, TickFOPv1, TickSTKv1
from support.leaks import assert_no_leaks
from support.records import TICK

# The layer shared with depth is in test_market_records.py; this module's tables are in
# support/records.py.
STK_SLOTS, FOP_SLOTS = TICK.slots[TickSTKv1], TICK.slots[TickFOPv1]
PARSERS, sample, stk_record = TICK.parsers, TICK.sample, TICK.stk_record
STK_FIELDS, ODD_FIELDS, FOP_FIELDS = (PARSERS[kind][2] for kind in ("stk", "odd", "fop"))


# --- constructors ---------------------------------------------------------------------

def test_constructor_keeps_wrong_types():
    values = dict(zip(STK_SLOTS, range(24)), code=None, open="591.00", volume=Decimal(3))
    rec = TickSTKv1(**values)
    assert rec.open == "591.00" and rec.volume == Decimal(3)
    assert rec.to_dict(raw=True)["open"] == "591.00"
    assert "open='591.00'" in repr(rec)


# --- parsers --------------------------------------------------------------------------

def test_dropped_closing_odd_lot_fields_leave_no_trace():
    args = sample(STK_FIELDS)
    marks = {}
    for name in ("closing_oddlot_close", "closing_oddlot_amount", "closing_oddlot_bid_price",
                 "closing_oddlot_ask_price", "fixed_trade_amount"):
        marks[name] = args[name] = f"dropped-{name}"
    rec = TickSTKv1.from_content(**args)
    assert not set(marks.values()) & {str(v) for v in rec.to_dict(raw=True).values()}
    assert not set(marks.values()) & set(vars(rec).values())


@pytest.mark.parametrize("kind, rate, text", [
    ("stk", 150, "1.50"),
    ("stk", -37, "-0.37"),
    ("stk", "150", "1.50"),
    ("stk", 0, "0.00"),
    ("odd", "1.5", "1.5"),
    ("fop", "1.5", "1.5"),
    ("fop", "-0.07", "-0.07"),
])
def test_percent_change(kind, rate, text):
    cls, method, fields, _ = PARSERS[kind]
    rec = getattr(cls, method)(**dict(sample(fields), diff_rate=rate))
    assert str(rec.pct_chg) == text and rec.to_dict(raw=True)["pct_chg"] == text


def test_percent_change_uses_the_current_context():
    with decimal.localcontext() as ctx:
        ctx.prec = 2
        assert str(stk_record(diff_rate=12345).pct_chg) == "1.2E+2"


@pytest.mark.parametrize("kind, order", [
    ("stk", ["open", "avg_price", "close", "high", "low", "amount", "amount_sum",
             "diff_price", "diff_rate", "0.01"]),
    ("odd", ["open", "avg_price", "close", "high", "low", "amount", "amount_sum",
             "diff_price", "diff_rate"]),
    ("fop", ["open", "target_kind_price", "avg_price", "close", "high", "low", "amount",
             "amount_sum", "diff_price", "diff_rate"]),
])
def test_decimal_conversions_run_in_slot_order(kind, order, monkeypatch):
    cls, method, fields, _ = PARSERS[kind]
    args = sample(fields)
    names = {v: k for k, v in args.items() if k not in ("code", "date", "time")}
    seen = []

    def recording(value):
        seen.append(names.get(value, value))
        return Decimal(value)

    monkeypatch.setattr(tick, "Decimal", recording)
    getattr(cls, method)(**args)
    assert seen == order


@pytest.mark.parametrize("kind", ["stk", "odd", "fop"])
def test_first_bad_decimal_in_slot_order_ends_the_call(kind):
    cls, method, fields, _ = PARSERS[kind]
    args = sample(fields)
    args["close"] = "not a number"
    args["open"] = None  # open comes first among the slots
    with pytest.raises(TypeError):
        getattr(cls, method)(**args)
    args["open"] = "x"
    with pytest.raises(decimal.InvalidOperation):
        getattr(cls, method)(**args)


def test_none_for_a_price_fails_its_conversion():
    # None passes the text checks (test_market_records.py) and fails the conversion
    with pytest.raises(TypeError):
        TickSTKv1.from_content(**dict(sample(STK_FIELDS), high=None))


def test_host_parser_result_is_stored():
    rec = stk_record()
    assert rec.datetime == datetime.datetime(2026, 12, 17, 9, 15, 2, 481230)


def test_module_names_are_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(tick, "datetime_parser", lambda d, t: "first")
    assert stk_record().datetime == "first"
    monkeypatch.setattr(tick, "datetime_parser", lambda d, t: "second")
    assert stk_record().datetime == "second"

    class Price(Decimal):
        pass

    monkeypatch.setattr(tick, "Decimal", Price)
    rec = TickFOPv1.from_content(**sample(FOP_FIELDS))
    assert type(rec.open) is Price and type(rec.pct_chg) is Price
    monkeypatch.delattr(tick, "Decimal")
    with pytest.raises(NameError):
        stk_record()


def test_parser_errors_propagate(monkeypatch):
    def broken(date, time):
        raise ValueError("bad time")

    monkeypatch.setattr(tick, "datetime_parser", broken)
    with pytest.raises(ValueError, match="bad time"):
        stk_record()


def test_subclass_overrides_are_honoured_by_parsers_and_constructors():
    class Rounded(TickSTKv1):
        __slots__ = ()

        @property
        def close(self):
            return "read"

        @close.setter
        def close(self, value):
            TickSTKv1.close.__set__(self, value + 1)

    args = sample(STK_FIELDS)
    args["close"] = "1"
    rec = Rounded.from_content(**args)
    assert TickSTKv1.close.__get__(rec) == Decimal(2) and rec.close == "read"

    class New(TickSTKv1):
        def __new__(cls, *args):
            return ("made", len(args))

    assert New.from_content(**sample(STK_FIELDS)) == ("made", 24)
    # changing a class after records were built is seen by later calls
    Plain = type("Plain", (TickSTKv1,), {})
    assert type(Plain.from_content(**sample(STK_FIELDS))) is Plain
    rec = Plain.from_content(**sample(STK_FIELDS))
    del rec.high
    assert rec.to_dict()["high"] is None
    Plain.__getattr__ = lambda self, name: "fallback"
    assert rec.to_dict()["high"] == "fallback" and rec["high"] == "fallback"
    written = []
    Plain.low = property(lambda self: "low", lambda self, v: written.append(v))
    assert Plain.from_content(**sample(STK_FIELDS)).low == "low" and written == [Decimal("7.07")]
    Plain.__init__ = lambda self, *a: setattr(self, "code", "patched")
    assert Plain.from_content(**sample(STK_FIELDS)).code == "patched"


def test_abstract_subclass_is_refused():
    Abstract = type("Abstract", (TickSTKv1,), {})
    Abstract.__abstractmethods__ = frozenset({"price"})
    with pytest.raises(TypeError, match="abstract"):
        Abstract.from_content(**sample(STK_FIELDS))


# --- key access, views and text form ------------------------------------------------

@pytest.mark.parametrize("stamp, raw", [
    (datetime.datetime(2026, 1, 2, 3, 4, 5), "2026-01-02T03:04:05"),
    ("09:15:02", "09:15:02"),
    (datetime.date(2026, 1, 2), datetime.date(2026, 1, 2)),
    (None, None),
])
def test_raw_form_of_the_timestamp(stamp, raw):
    rec = TickSTKv1(*dict(zip(STK_SLOTS, range(24)), code=None, datetime=stamp).values())
    assert rec.to_dict(raw=True)["datetime"] == raw


def test_deleted_slot():
    rec = stk_record()
    del rec.high
    assert rec["high"] is None
    assert rec.to_dict()["high"] is None and rec.to_dict(raw=True)["high"] is None
    with pytest.raises(AttributeError):
        repr(rec)


def test_transform_raw():
    rec = stk_record()
    when = datetime.datetime(2026, 1, 2)
    for f in (TickBase._transform_raw, TickSTKv1._transform_raw, rec._transform_raw):
        assert f(Decimal("591.00")) == "591.00"
        assert f(when) == "2026-01-02T00:00:00"
        assert f(5) == 5 and f("x") == "x" and f(None) is None
    for call, message in ((lambda: TickBase._transform_raw(), "takes exactly one argument (0 given)"),
                          (lambda: TickBase._transform_raw(1, 2),
                           "takes exactly one argument (2 given)"),
                          (lambda: TickBase._transform_raw(v=1), "takes no keyword arguments")):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == "_transform_raw() " + message


@pytest.mark.parametrize("call, message", [
    (lambda r: r.keys(1), "keys() takes exactly one argument (2 given)"),
    (lambda r: r.keys(x=1), "keys() takes no keyword arguments"),
    (lambda r: r.__repr__(1), "__repr__() takes exactly one argument (2 given)"),
    (lambda r: r.to_dict(1, 2), "to_dict() takes at most 2 positional arguments (3 given)"),
    (lambda r: r.to_dict(rw=1), "to_dict() got an unexpected keyword argument 'rw'"),
    (lambda r: r.to_dict(1, raw=1), "to_dict() got multiple values for keyword argument 'raw'"),
])
def test_method_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call(stk_record())
    assert str(err.value) == message


def test_items_are_read_before_the_truth_test_of_raw():
    rec = stk_record()
    high = rec.high

    class Deleting:
        def __bool__(self):
            del rec.high
            return True

    assert rec.to_dict(Deleting())["high"] == str(high)
    assert rec.to_dict()["high"] is None


def test_instance_attributes_shadow_keys_and_transform():
    rec = stk_record()
    rec.keys = lambda: ["code", "open"]
    assert rec.to_dict(raw=True) == {"code": "2330", "open": "3.03"}
    rec._transform_raw = lambda v: "mine"
    assert rec.to_dict(raw=True) == {"code": "mine", "open": "mine"}
    del rec.keys
    assert len(rec.to_dict(raw=True)) == 24


def test_truth_test_errors_of_raw_propagate():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError):
        stk_record().to_dict(Bad())


def test_views_go_through_overrides():
    seen = []

    class Custom(TickSTKv1):
        def keys(self):
            return ["code", "close"]

        def __getitem__(self, key):
            seen.append(key)
            return key.upper()

        @staticmethod
        def _transform_raw(v):
            return ("raw", v)

    rec = Custom.from_content(**sample(STK_FIELDS))
    assert rec.to_dict() == {"code": "CODE", "close": "CLOSE"}
    assert rec.to_dict(raw=True) == {"code": ("raw", "CODE"), "close": ("raw", "CLOSE")}
    assert seen == ["code", "close"] * 2
    rec._transform_raw = lambda v: "instance"  # found on the record first
    assert rec.to_dict(raw=True) == {"code": "instance", "close": "instance"}


@pytest.mark.parametrize("name, value", [
    ("keys", lambda rec: lambda: ["code", "open"]),
    ("keys", lambda rec: TickBase.keys.__get__(rec)),
    ("__slots__", lambda rec: ["code", "open"]),
    ("__slots__", lambda rec: TickSTKv1.__slots__),
])
def test_class_attributes_behind_keys_are_read_as_dict_reads_them(name, value):
    Sub = type("Sub", (TickSTKv1,), {})
    rec = Sub.from_content(**sample(STK_FIELDS))
    reads = []
    setattr(Sub, name, property(lambda self: reads.append(name) or value(self)))
    expected = dict(rec)
    count = len(reads)
    reads.clear()
    assert rec.to_dict() == expected and len(reads) == count


def test_plain_form_fails_as_dict_fails():
    class Odd(TickSTKv1):
        def keys(self):
            return 5

    rec = Odd.from_content(**sample(STK_FIELDS))
    with pytest.raises(TypeError) as by_dict:
        dict(rec)
    with pytest.raises(TypeError) as by_record:
        rec.to_dict()
    assert str(by_record.value) == str(by_dict.value)


def test_transform_behind_a_descriptor_is_read_for_each_item():
    Sub = type("Sub", (TickSTKv1,), {})
    reads = []
    Sub._transform_raw = property(lambda self: reads.append(1) or TickBase._transform_raw)
    rec = Sub.from_content(**sample(STK_FIELDS))
    assert rec.to_dict(raw=True) == stk_record().to_dict(raw=True)
    assert len(reads) == len(STK_SLOTS)


def test_changed_slots_list_is_followed():
    class Own(TickFOPv1):
        __slots__ = ["extra"]

    rec = Own.from_content(**sample(FOP_FIELDS))
    rec.extra = 1
    assert rec.keys() == ["extra"] and rec.to_dict() == {"extra": 1}
    assert repr(rec) == "Tick(extra=1)"

    class Name(str):
        def startswith(self, prefix):
            return True

    class Hidden(TickFOPv1):
        __slots__ = [Name("extra")]

    assert repr(Hidden.from_content(**sample(FOP_FIELDS))) == "Tick()"


# --- shared price decimals ----------------------------------------------------------

PRICE_TEXTS = ["591.00", "-0", "1E+2", "0593.00", "1.50", "NaN", "12_5", " 7.5", "-Infinity"]


def described(rec):
    """Class, text form and digits of every slot value of a record."""
    return [(type(v), repr(v), str(v), v.as_tuple() if isinstance(v, Decimal) else v)
            for v in (getattr(rec, k) for k in rec.keys())]


@pytest.mark.parametrize("kind", PARSERS)
def test_shared_decimals_match_fresh_ones(kind, monkeypatch):
    cls, method, fields, _ = PARSERS[kind]
    args = sample(fields)
    texts = iter(PRICE_TEXTS * 2)
    args.update({name: next(texts) for name, _, conv in fields if conv == "dec"})
    parse = getattr(cls, method)
    shared = [parse(**args) for _ in range(2)]
    monkeypatch.setattr(tick, "Decimal", lambda v: Decimal(v))
    fresh = parse(**args)
    monkeypatch.undo()
    for rec in shared:
        assert described(rec) == described(fresh)
        assert repr(rec) == repr(fresh) and rec.to_dict(raw=True) == fresh.to_dict(raw=True)


def test_the_callers_context_changes_no_converted_text():
    args = dict(sample(FOP_FIELDS), open="17650", close="17662.00", diff_rate="1e999999")
    warm = TickFOPv1.from_content(**args)
    with decimal.localcontext() as ctx:
        ctx.prec, ctx.Emax, ctx.Emin = 1, 1, -1
        ctx.traps.update(dict.fromkeys(ctx.traps, True))
        ctx.clear_flags()
        rec = TickFOPv1.from_content(**args)
        assert not any(ctx.flags.values())
        # the percent change of a stock tick is still computed under this context
        with pytest.raises(decimal.Inexact):
            stk_record(diff_rate=12345)
    assert described(rec) == described(warm)


def test_text_conversions_still_flag_and_raise_every_time():
    args = dict(sample(FOP_FIELDS), high="NaN", low="1.5 ")
    TickFOPv1.from_content(**args)
    with decimal.localcontext() as ctx:
        ctx.traps[decimal.InvalidOperation] = False
        for _ in range(2):
            ctx.clear_flags()
            rec = TickFOPv1.from_content(**dict(args, close="2.5x"))
            assert rec.close.is_nan() and ctx.flags[decimal.InvalidOperation]
    with pytest.raises(decimal.InvalidOperation):
        TickFOPv1.from_content(**dict(args, low="2.5x", amount="also bad"))
    with pytest.raises(TypeError):  # open before close in slot order
        TickFOPv1.from_content(**dict(args, open=None, close="bad"))


# --- references -------------------------------------------------------------------------

def test_no_reference_leaks():
    args = sample(STK_FIELDS)
    odd = sample(ODD_FIELDS)
    fop = sample(FOP_FIELDS)
    code = "".join(["23", "30"])  # an object of its own, counted below
    args["code"] = code
    rec = TickSTKv1.from_content(**args)
    watched = (code, TickSTKv1, TickFOPv1, Decimal, tick.datetime_parser, rec, rec.open)

    class Sub(TickSTKv1):
        pass

    def bad_decimal():
        TickSTKv1.from_content(**dict(args, high="x"))

    assert_no_leaks((
        (lambda: TickSTKv1.from_content(*args.values()), None),
        (lambda: TickSTKv1.from_content(**args), None),
        (lambda: TickSTKv1.from_content_odd(**odd), None),
        (lambda: TickFOPv1.from_content(*fop.values()), None),
        (lambda: Sub.from_content(*args.values()), None),
        (lambda: TickSTKv1(*rec.to_dict().values()), None),
        (lambda: (rec.to_dict(), rec.to_dict(raw=True), repr(rec), rec["close"],
                  rec["missing"], dict(rec)), None),
        (bad_decimal, decimal.InvalidOperation),
        (lambda: TickSTKv1.from_content(**dict(args, low=3)), TypeError),
        (lambda: TickSTKv1.from_content(*args.values(), 1), TypeError),
        (lambda: rec[1], TypeError)), watched)


def test_raw_dict_survives_a_transform_that_empties_its_items():
    # keys() and item access overridden: the general path walks a dict of fresh
    # keys and values, and _transform_raw can reach that dict and empty it.
    import gc

    class Key(str):
        pass

    class Value:
        def __init__(self, n):
            self.n = n

    class Hostile(TickFOPv1):
        def keys(self):
            return [Key("k%d" % i * 8) for i in range(4)]

        def __getitem__(self, key):
            return Value(len(key))

        def _transform_raw(self, v):
            for obj in gc.get_objects():
                if type(obj) is dict and len(obj) == 4 and all(type(k) is Key for k in obj):
                    obj.clear()
            gc.collect()
            self.churn = [Value("Z" * 40) for _ in range(2000)]
            return ("seen", type(v).__name__, v.n)

    rec = Hostile.from_content(*sample(FOP_FIELDS).values())
    out = rec.to_dict(raw=True)
    assert out == {"k%d" % i * 8: ("seen", "Value", len("k%d" % i * 8)) for i in range(4)}
