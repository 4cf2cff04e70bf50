"""kelvora.backend.solace.tick: tick records and their message parsers."""
import datetime
import decimal
import importlib.machinery
from decimal import Decimal

import pytest

import kelvora.backend.solace.tick as tick
from kelvora.backend.solace.tick import TickBase, TickFOPv1, TickSTKv1
from support.leaks import assert_no_leak, assert_no_leaks
from support.records import record_datetime_parser, assert_replaced_member_acts_as_python

STK_SLOTS = ["code", "datetime", "open", "avg_price", "close", "high", "low", "amount",
             "total_amount", "volume", "total_volume", "tick_type", "chg_type", "price_chg",
             "pct_chg", "bid_side_total_vol", "ask_side_total_vol", "bid_side_total_cnt",
             "ask_side_total_cnt", "closing_oddlot_shares", "fixed_trade_vol", "suspend",
             "simtrade", "intraday_odd"]
FOP_SLOTS = ["code", "datetime", "open", "underlying_price", "bid_side_total_vol",
             "ask_side_total_vol", "avg_price", "close", "high", "low", "amount", "total_amount",
             "volume", "total_volume", "tick_type", "chg_type", "price_chg", "pct_chg",
             "simtrade"]

# Message fields of each parser in parameter order: (parameter, slot, conversion).
# Conversions: keep (the object itself), dec (Decimal of a text), rate (the
# integer in hundredths of a percent), date/time (datetime_parser), drop.
STK_FIELDS = [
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
ODD_FIELDS = [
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
FOP_FIELDS = [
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
TEXT = {"keep", "date", "time", "dec", "drop"}  # conversions whose parameter is text

PARSERS = {
    "stk": (TickSTKv1, "from_content", STK_FIELDS, {"intraday_odd": 0}),
    "odd": (TickSTKv1, "from_content_odd", ODD_FIELDS,
            {"closing_oddlot_shares": 0, "fixed_trade_vol": 0, "intraday_odd": 1}),
    "fop": (TickFOPv1, "from_content", FOP_FIELDS, {}),
}


def sample(fields):
    """Distinct values per field, so that a field landing in the wrong slot shows."""
    args = {}
    for i, (name, _, conv) in enumerate(fields):
        args[name] = {"keep": "2330", "date": "2026/12/17", "time": "09:15:02.481230",
                      "dec": f"{i}.{i:02d}", "drop": f"{i}.5", "rate": 150,
                      "int": 1000 + i}[conv]
    return args


@pytest.fixture
def parsed(monkeypatch):
    """datetime_parser replaced by one that records its calls."""
    return record_datetime_parser(monkeypatch, tick)


def stk_record(**changes):
    args = sample(STK_FIELDS)
    args.update(changes)
    return TickSTKv1.from_content(**args)


# --- module and classes ------------------------------------------------------------

def test_module_names_and_no_docstring():
    assert tick.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert [n for n in vars(tick) if not n.startswith("__")] == [
        "typing", "dt", "Decimal", "datetime_parser", "TickBase", "TickSTKv1", "TickFOPv1"]
    assert tick.__doc__ is None
    assert tick.dt is datetime and tick.Decimal is Decimal
    from kelvora.backend.solace.utils import datetime_parser
    assert tick.datetime_parser is datetime_parser


def test_classes():
    assert TickBase.__bases__ == (object,)
    assert TickSTKv1.__bases__ == (TickBase,) and TickFOPv1.__bases__ == (TickBase,)
    assert not hasattr(TickBase, "__slots__")
    assert [n for n in vars(TickBase) if not n.startswith("__") or n in ("__repr__", "__getitem__")
            ][:5] == ["__repr__", "keys", "__getitem__", "_transform_raw", "to_dict"]
    assert isinstance(vars(TickBase)["_transform_raw"], staticmethod)
    for cls in (TickBase, TickSTKv1, TickFOPv1):
        assert cls.__doc__ is None and cls.__module__ == "kelvora.backend.solace.tick"
    assert TickSTKv1.__slots__ == STK_SLOTS and type(TickSTKv1.__slots__) is list
    assert TickFOPv1.__slots__ == FOP_SLOTS


@pytest.mark.parametrize("cls, first, lines", [
    (TickSTKv1, "Tick Stock v1", [
        "            code (str): code",
        "            volume (int): volume (K shares)\n                if intraday_odd: (share)",
        "            bid_side_total_vol(int): total bid deal volume (K shares, 買盤成交總量)",
        "            ask_side_total_vol (int): total ask deal volume (K shares, 賣盤成交總量)",
        "            chg_type (int): (漲跌註記)\n"
        "                {1: limit up, 2: up, 3: unchanged, 4: down, 5: limit down}",
        "            intraday_odd (bool): intraday odd (盤中零股)\n        "]),
    (TickFOPv1, "Tick Futures v1", [
        "            underlying_price (Decimal): underlying price (標的物價格)",
        "            bid_side_total_vol(int): total buy deal volume (lot, 買盤成交總量)",
        "            ask_side_total_vol(int): total sell deal volume (lot, 賣盤成交總量)",
        "            simtrade (int): simulated trade (試撮)\n        "]),
])
def test_init_docstrings(cls, first, lines):
    doc = cls.__init__.__doc__
    assert doc.startswith(first + "\n\n        Attributes:\n")
    assert doc.endswith("\n        ") and not doc.endswith("\n")
    for line in lines:
        assert "\n" + line + "\n" in doc + "\n"
    # one line per slot at twelve blanks, in slot order
    attrs = [ln[12:].split(" ")[0].split("(")[0] for ln in doc.split("\n")
             if ln.startswith(" " * 12) and not ln.startswith(" " * 13)]
    assert attrs == cls.__slots__


def test_no_other_docstrings():
    for name in ("keys", "to_dict", "__getitem__", "_transform_raw"):
        assert getattr(TickBase, name).__doc__ is None
    assert TickSTKv1.from_content.__doc__ is None


# --- constructors ---------------------------------------------------------------------

@pytest.mark.parametrize("cls", [TickSTKv1, TickFOPv1])
def test_constructor_stores_every_argument_unchanged(cls):
    values = [object() for _ in cls.__slots__]
    values[0] = "2330"
    by_position = cls(*values)
    by_name = cls(**dict(zip(cls.__slots__, values)))
    for rec in (by_position, by_name):
        assert [getattr(rec, s) for s in cls.__slots__] == values
        assert all(getattr(rec, s) is v for s, v in zip(cls.__slots__, values))


@pytest.mark.parametrize("cls", [TickSTKv1, TickFOPv1])
@pytest.mark.parametrize("code, error", [
    (None, None),
    ("2330", None),
    (type("Code", (str,), {})("2330"), "Code"),
    (2330, "int"),
    (b"2330", "bytes"),
])
def test_constructor_code_check(cls, code, error):
    rec = cls.__new__(cls)
    values = [code] + list(range(len(cls.__slots__) - 1))
    if error is None:
        rec.__init__(*values)
        assert rec.code is code
        return
    with pytest.raises(TypeError) as err:
        rec.__init__(*values)
    assert str(err.value) == f"Argument 'code' has incorrect type (expected str, got {error})"
    for slot in cls.__slots__:  # nothing written
        with pytest.raises(AttributeError):
            getattr(rec, slot)


@pytest.mark.parametrize("call, message", [
    (lambda: TickSTKv1(*range(23)), "__init__() takes exactly 25 positional arguments (24 given)"),
    (lambda: TickSTKv1(*range(25)), "__init__() takes exactly 25 positional arguments (26 given)"),
    (lambda: TickFOPv1(), "__init__() takes exactly 20 positional arguments (1 given)"),
    (lambda: TickFOPv1(*range(18), simtrade=0, colour=1),
     "__init__() got an unexpected keyword argument 'colour'"),
    (lambda: TickFOPv1(*range(19), code=None),
     "__init__() got multiple values for keyword argument 'code'"),
    (lambda: TickFOPv1(*range(18), **{"simtrade": 0, 1: 2}),
     "keywords must be strings"),
])
def test_constructor_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert message in str(err.value)


def test_constructor_keeps_wrong_types():
    values = dict(zip(STK_SLOTS, range(24)), code=None, open="591.00", volume=Decimal(3))
    rec = TickSTKv1(**values)
    assert rec.open == "591.00" and rec.volume == Decimal(3)
    assert rec.to_dict(raw=True)["open"] == "591.00"
    assert "open='591.00'" in repr(rec)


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
        if conv == "keep" or conv == "int":
            expected[slot] = args[name]
        elif conv == "dec":
            expected[slot] = Decimal(args[name])
        elif conv == "rate":
            expected[slot] = Decimal("1.50")
        elif conv == "date":
            expected[slot] = ("stamp", ("2026/12/17", "09:15:02.481230"))
    assert set(expected) == set(cls.__slots__)
    assert rec.to_dict() == expected
    assert list(rec.to_dict()) == cls.__slots__
    for name, slot, conv in fields:
        if conv in ("keep", "int"):
            assert getattr(rec, slot) is args[name]
        if conv in ("dec", "rate"):
            assert type(getattr(rec, slot)) is Decimal
    for slot, value in constants.items():
        assert type(getattr(rec, slot)) is int and getattr(rec, slot) == value


@pytest.mark.parametrize("kind", PARSERS)
def test_parser_text_checks_in_parameter_order(kind, parsed):
    cls, method, fields, _ = PARSERS[kind]
    texts = [name for name, _, conv in fields if conv in TEXT]
    for name in texts:
        for bad, type_name in ((5, "int"), (type("S", (str,), {})("1"), "S")):
            args = sample(fields)
            args[name] = bad
            for later in texts[texts.index(name) + 1:]:
                args[later] = 7  # later text fields are never reached
            with pytest.raises(TypeError) as err:
                getattr(cls, method)(**args)
            assert str(err.value) == \
                f"Argument '{name}' has incorrect type (expected str, got {type_name})"
    assert parsed == []  # the timestamp parser never ran
    # parameters without the text check take anything
    args = sample(fields)
    for name, _, conv in fields:
        if conv == "int":
            args[name] = "text"
    rec = getattr(cls, method)(**args)
    assert rec.volume == "text"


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


def test_none_passes_the_text_checks(parsed):
    rec = TickSTKv1.from_content(**dict(sample(STK_FIELDS), code=None, date=None, time=None,
                                        fixed_trade_amount=None))
    assert rec.code is None
    assert parsed == [((None, None), {})]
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


@pytest.mark.parametrize("call, message", [
    (lambda: TickSTKv1.from_content(*range(28)),
     "from_content() takes exactly 30 positional arguments (29 given)"),
    (lambda: TickSTKv1.from_content_odd(*range(23)),
     "from_content_odd() takes exactly 23 positional arguments (24 given)"),
    (lambda: TickFOPv1.from_content(),
     "from_content() takes exactly 21 positional arguments (1 given)"),
    (lambda: TickFOPv1.from_content(**dict(sample(FOP_FIELDS), rate=1)),
     "from_content() got an unexpected keyword argument 'rate'"),
    (lambda: TickFOPv1.from_content("TXF", **sample(FOP_FIELDS)),
     "from_content() got multiple values for keyword argument 'code'"),
])
def test_parser_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_parsers_build_the_class_they_are_called_on():
    calls = []

    class Mine(TickFOPv1):
        def __init__(self, *args):
            calls.append(len(args))
            super().__init__(*args)

    rec = Mine.from_content(*sample(FOP_FIELDS).values())
    assert type(rec) is Mine and calls == [19]
    assert rec.to_dict() == TickFOPv1.from_content(*sample(FOP_FIELDS).values()).to_dict()

    class Plain(TickSTKv1):
        pass

    assert type(Plain.from_content_odd(**sample(ODD_FIELDS))) is Plain
    # through a record as well
    assert type(rec.from_content(**sample(FOP_FIELDS))) is Mine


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


@pytest.mark.parametrize("module", ["tick", "depth"])
@pytest.mark.parametrize("utils, error", [
    (None, "ModuleNotFoundError: No module named 'kelvora.backend.solace.utils'"),
    ("def parser(d, t): pass\n", "ImportError: cannot import name datetime_parser"),
])
def test_missing_host_names_fail_the_import(module, utils, error, tmp_path):
    """The module imports its host's utils relative to its own package."""
    import shutil
    import subprocess
    import sys
    from kelvora.backend.solace import depth
    built = {"tick": tick, "depth": depth}[module].__file__
    package = tmp_path / "kelvora" / "backend" / "solace"
    package.mkdir(parents=True)
    for folder in (package, package.parent, package.parent.parent):
        (folder / "__init__.py").write_text("")
    shutil.copy(built, package)
    if utils is not None:
        (package / "utils.py").write_text(utils)
    run = subprocess.run([sys.executable, "-c", f"import kelvora.backend.solace.{module}"],
                         cwd=tmp_path, env={"PYTHONPATH": str(tmp_path)},
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stderr.strip().splitlines()[-1] == error


@pytest.mark.parametrize("cls, member", [
    (TickFOPv1, "code"), (TickSTKv1, "close"), (TickFOPv1, "__init__"), (TickSTKv1, "__init__"),
])
def test_replaced_class_members_are_used_as_python_uses_them(cls, member):
    """Deleting a slot descriptor or __init__ and binding another object of the
    same size (at the freed address if it comes to that) leaves the fast paths."""
    fields = {TickFOPv1: FOP_FIELDS, TickSTKv1: STK_FIELDS}[cls]
    assert_replaced_member_acts_as_python("tick", cls.__name__, member, sample(fields))


# --- key access, views and text form ------------------------------------------------

def test_keys_is_the_slots_list():
    rec = stk_record()
    assert rec.keys() is TickSTKv1.__slots__ and rec.keys() is rec.keys()
    assert TickFOPv1.from_content(**sample(FOP_FIELDS)).keys() is TickFOPv1.__slots__


def test_item_access():
    rec = stk_record()
    assert rec["close"] is rec.close
    assert rec["nothing"] is None
    assert rec["to_dict"] == rec.to_dict
    assert rec["keys"]() is STK_SLOTS or rec["keys"]() == STK_SLOTS
    with pytest.raises(TypeError) as err:
        rec[0]
    assert str(err.value) == "Argument 'key' has incorrect type (expected str, got int)"
    with pytest.raises(TypeError):
        rec[None]
    with pytest.raises(TypeError) as err:
        TickBase.__getitem__(rec)
    assert str(err.value) == "__getitem__() takes exactly 2 positional arguments (1 given)"


def test_iteration_and_membership_raise_type_error():
    rec = stk_record()
    with pytest.raises(TypeError):
        list(rec)
    with pytest.raises(TypeError):
        "code" in rec


def test_mapping_protocol_gives_the_plain_dict():
    rec = stk_record()
    assert dict(rec) == rec.to_dict()
    assert list(dict(rec)) == STK_SLOTS

    def take(**kwargs):
        return kwargs

    assert take(**rec) == rec.to_dict()


def test_dict_forms():
    rec = stk_record(open="591.00")
    plain = rec.to_dict()
    assert plain == rec.to_dict(False) == rec.to_dict(raw=None) == rec.to_dict(raw="")
    assert all(plain[s] is getattr(rec, s) for s in STK_SLOTS)
    raw = rec.to_dict(raw=1)
    assert list(raw) == STK_SLOTS
    assert raw["open"] == "591.00" and raw["pct_chg"] == "1.50"
    assert raw["datetime"] == "2026-12-17T09:15:02.481230"
    assert raw["volume"] is rec.volume and raw["code"] is rec.code
    assert rec.to_dict(True) == rec.to_dict(raw="yes") == raw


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


def test_text_form():
    rec = TickFOPv1(*dict(zip(FOP_SLOTS, range(19)), code="TXF", open=Decimal("1.50")).values())
    assert repr(rec) == str(rec) == (
        "Tick(code='TXF', datetime=1, open=Decimal('1.50'), underlying_price=3, "
        "bid_side_total_vol=4, ask_side_total_vol=5, avg_price=6, close=7, high=8, low=9, "
        "amount=10, total_amount=11, volume=12, total_volume=13, tick_type=14, chg_type=15, "
        "price_chg=16, pct_chg=17, simtrade=18)")
    assert repr(stk_record()).endswith(", intraday_odd=0)")


def test_attributes_outside_the_slots_are_in_no_view():
    rec = stk_record()
    rec.note = "extra"
    assert rec.note == "extra" and rec["note"] == "extra"
    assert "note" not in rec.keys() and "note" not in rec.to_dict()
    assert "note" not in rec.to_dict(raw=True) and "extra" not in repr(rec)


def test_base_instance_has_no_slots():
    base = TickBase()
    for view in (base.keys, base.to_dict, lambda: base.to_dict(True), lambda: repr(base)):
        with pytest.raises(AttributeError):
            view()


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
