"""The record layer that tick and depth share: module and class shape, constructors,
the parsers' binding, checks and subclasses, key access, views and text form, each
run on both modules. What one module's parsers or views do of their own is in
test_tick.py and test_depth.py."""
import ast
import datetime
import decimal
import gc
import importlib.machinery
import subprocess
import sys
import typing
import weakref
from decimal import Decimal

import pytest

from kelvora.backend.solace.depth import DepthFOPv1, DepthSTKv1
from kelvora.backend.solace.tick import TickFOPv1, TickSTKv1
from support.records import (DEPTH, DEPTH_FOP_SLOTS, DEPTH_STK_SLOTS, MARKETS, TICK,
                             TICK_FOP_SLOTS, TICK_STK_SLOTS, assert_replaced_member_acts_as_python,
                             record_datetime_parser)
from support import sanitizers

import _pyext_probe

CLASSES = [TickSTKv1, TickFOPv1, DepthSTKv1, DepthFOPv1]
by_market = pytest.mark.parametrize("m", MARKETS, ids=str)
by_class = pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)


def market_of(cls):
    return TICK if cls in (TickSTKv1, TickFOPv1) else DEPTH


@pytest.fixture
def parsed(m, monkeypatch):
    """datetime_parser of the module under test replaced by one that records its calls."""
    return record_datetime_parser(monkeypatch, m.module)


# --- module and classes ------------------------------------------------------------

MODULE_NAMES = {
    "tick": ["typing", "dt", "Decimal", "datetime_parser", "TickBase", "TickSTKv1",
             "TickFOPv1"],
    "depth": ["dt", "Dict", "List", "Any", "Decimal", "datetime_parser", "DepthBase",
              "DepthSTKv1", "DepthFOPv1"],
}


def names_of_a_fresh_import(module):
    """The module's own names in the order its import leaves them (a suite that deletes
    a name and puts it back moves it to the end)."""
    code = f"import {module.__name__} as m; print([n for n in vars(m) if n[:2] != '__'])"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    return ast.literal_eval(run.stdout)


@by_market
def test_module_names_and_no_docstring(m):
    from kelvora.backend.solace.utils import datetime_parser
    assert m.module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert names_of_a_fresh_import(m.module) == MODULE_NAMES[m.name]
    assert sorted(n for n in vars(m.module) if not n.startswith("__")) == \
        sorted(MODULE_NAMES[m.name])
    assert m.module.__doc__ is None
    imported = {"typing": typing, "dt": datetime, "Dict": typing.Dict, "List": typing.List,
                "Any": typing.Any, "Decimal": Decimal, "datetime_parser": datetime_parser}
    for name in MODULE_NAMES[m.name]:
        if name in imported:
            assert getattr(m.module, name) is imported[name], name


@by_market
def test_classes(m):
    assert m.base.__bases__ == (object,)
    assert m.stk.__bases__ == (m.base,) and m.fop.__bases__ == (m.base,)
    assert not hasattr(m.base, "__slots__")
    assert [n for n in vars(m.base) if not n.startswith("__") or n in ("__repr__", "__getitem__")
            ][:5] == ["__repr__", "keys", "__getitem__", "_transform_raw", "to_dict"]
    assert isinstance(vars(m.base)["_transform_raw"], staticmethod)
    for cls in (m.base, m.stk, m.fop):
        assert cls.__doc__ is None and cls.__module__ == m.module.__name__
    for cls in (m.stk, m.fop):
        assert cls.__slots__ == m.slots[cls] and type(cls.__slots__) is list


# (class, first line, attributes listed, lines, lines continued deeper)
@pytest.mark.parametrize("cls, first, attrs, lines, deeper", [
    (TickSTKv1, "Tick Stock v1", TICK_STK_SLOTS, [
        "            code (str): code",
        "            volume (int): volume (K shares)\n                if intraday_odd: (share)",
        "            bid_side_total_vol(int): total bid deal volume (K shares, 買盤成交總量)",
        "            ask_side_total_vol (int): total ask deal volume (K shares, 賣盤成交總量)",
        "            chg_type (int): (漲跌註記)\n"
        "                {1: limit up, 2: up, 3: unchanged, 4: down, 5: limit down}",
        "            intraday_odd (bool): intraday odd (盤中零股)\n        "], 7),
    (TickFOPv1, "Tick Futures v1", TICK_FOP_SLOTS, [
        "            underlying_price (Decimal): underlying price (標的物價格)",
        "            bid_side_total_vol(int): total buy deal volume (lot, 買盤成交總量)",
        "            ask_side_total_vol(int): total sell deal volume (lot, 賣盤成交總量)",
        "            simtrade (int): simulated trade (試撮)\n        "], 2),
    (DepthSTKv1, "Depth Stock v1", DEPTH_STK_SLOTS[:-1], [
        "            diff_bid_vol (list of int): (K shares, 買價增減量)",
        "            ask_volume (list of int): ask volume",
        "            simtrade (bool): simulated trade (試撮)\n        "], 0),
    (DepthFOPv1, "Depth Futures v1", DEPTH_FOP_SLOTS, [
        "            bid_total_vol (int): total buy deal volume (lot, 買盤成交總量)",
        "            first_derived_ask_vol (int): first derived ask volume (衍生一檔賣量)",
        "            simtrade (int): simulated trade (試撮)\n        "], 0),
], ids=["TickSTKv1", "TickFOPv1", "DepthSTKv1", "DepthFOPv1"])
def test_init_docstrings(cls, first, attrs, lines, deeper):
    doc = cls.__init__.__doc__
    assert doc.startswith(first + "\n\n        Attributes:\n")
    assert doc.endswith("\n        ") and not doc.endswith("\n")
    for line in lines:
        assert "\n" + line + "\n" in doc + "\n"
    # one line per attribute at twelve blanks, in slot order; continuations deeper
    listed = [ln[12:].split(" ")[0].split("(")[0] for ln in doc.split("\n")
              if ln.startswith(" " * 12) and not ln.startswith(" " * 13)]
    assert listed == attrs
    assert len([ln for ln in doc.split("\n") if ln.startswith(" " * 13)]) == deeper


def test_no_other_docstrings():
    for m in MARKETS:
        for name in ("keys", "to_dict", "__getitem__", "_transform_raw"):
            assert getattr(m.base, name).__doc__ is None
    assert TickSTKv1.from_content.__doc__ is None


# --- constructors ---------------------------------------------------------------------

@by_class
def test_constructor_stores_every_argument_unchanged(cls):
    for code in ("2330", None):
        values = [code] + [object() for _ in cls.__slots__[1:]]
        by_position = cls(*values)
        by_name = cls(**dict(zip(cls.__slots__, values)))
        for rec in (by_position, by_name):
            assert [getattr(rec, s) for s in cls.__slots__] == values
            assert all(getattr(rec, s) is v for s, v in zip(cls.__slots__, values))


@by_class
@pytest.mark.parametrize("code, error", [
    (None, None),
    ("2330", None),
    (type("Code", (str,), {})("2330"), "Code"),
    (2330, "int"),
    (b"2330", "bytes"),
    (["x"], "list"),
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
        assert rec[slot] is None
        with pytest.raises(AttributeError):
            getattr(rec, slot)


# Some interpreters refuse keywords that are not strings themselves, in words of their own.
KEYWORDS = "keywords must be strings"


@pytest.mark.parametrize("call, message", [
    (lambda: TickSTKv1(*range(23)), "__init__() takes exactly 25 positional arguments (24 given)"),
    (lambda: TickSTKv1(*range(25)), "__init__() takes exactly 25 positional arguments (26 given)"),
    (lambda: TickFOPv1(), "__init__() takes exactly 20 positional arguments (1 given)"),
    (lambda: TickFOPv1(*range(18), simtrade=0, colour=1),
     "__init__() got an unexpected keyword argument 'colour'"),
    (lambda: TickFOPv1(*range(19), code=None),
     "__init__() got multiple values for keyword argument 'code'"),
    (lambda: TickFOPv1(*range(18), **{"simtrade": 0, 1: 2}), KEYWORDS),
    (lambda: DepthSTKv1(*range(10)), "__init__() takes exactly 12 positional arguments (11 given)"),
    (lambda: DepthFOPv1(*range(17)), "__init__() takes exactly 17 positional arguments (18 given)"),
    (lambda: DepthSTKv1(*range(11), odd=1), "__init__() got an unexpected keyword argument 'odd'"),
])
def test_constructor_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    if message is KEYWORDS:
        assert message in str(err.value)
    else:
        assert str(err.value) == message


# --- parsers --------------------------------------------------------------------------

by_parser = pytest.mark.parametrize("kind", ["stk", "odd", "fop"])
KEPT = {"keep", "text", "int"}  # conversions that store the caller's own object


@by_market
@by_parser
@pytest.mark.parametrize("by_name", [False, True])
def test_parser_fills_every_slot(m, kind, by_name, parsed):
    cls, method, fields, constants = m.parsers[kind]
    args = m.sample(fields)
    parse = getattr(cls, method)
    rec = parse(**args) if by_name else parse(*args.values())
    assert type(rec) is cls
    assert parsed == [(("2026/12/17", "09:15:02.481230"), {})]
    expected = dict(constants)
    for name, slot, conv in fields:
        if conv in KEPT:
            expected[slot] = args[name]
            assert getattr(rec, slot) is args[name]
        elif conv == "dec":
            expected[slot] = Decimal(args[name])
            assert type(getattr(rec, slot)) is Decimal
        elif conv == "rate":
            expected[slot] = Decimal(args[name]) / 100
            assert type(getattr(rec, slot)) is Decimal
        elif conv == "prices":
            expected[slot] = [Decimal(p) for p in args[name]]
            assert getattr(rec, slot) is not args[name]
            assert all(type(p) is Decimal for p in getattr(rec, slot))
        elif conv == "date":
            expected[slot] = ("stamp", ("2026/12/17", "09:15:02.481230"))
    assert set(expected) == set(cls.__slots__)
    assert rec.to_dict() == expected
    assert list(rec.to_dict()) == cls.__slots__
    for slot, value in constants.items():
        assert type(getattr(rec, slot)) is int and getattr(rec, slot) == value


@by_market
@by_parser
def test_parser_text_checks_in_parameter_order(m, kind, parsed):
    cls, method, fields, _ = m.parsers[kind]
    texts = [name for name, _, conv in fields if conv in m.text]
    for name in texts:
        for bad, type_name in ((5, "int"), (type("S", (str,), {})("1"), "S")):
            args = m.sample(fields)
            args[name] = bad
            for later in texts[texts.index(name) + 1:]:
                args[later] = 7  # later text fields are never reached
            with pytest.raises(TypeError) as err:
                getattr(cls, method)(**args)
            assert str(err.value) == \
                f"Argument '{name}' has incorrect type (expected str, got {type_name})"
    assert parsed == []  # the timestamp parser never ran
    # parameters kept without the text check take anything
    args = m.sample(fields)
    unchecked = [(name, slot) for name, slot, conv in fields if conv in KEPT - m.text]
    assert unchecked
    for name, _ in unchecked:
        args[name] = "text"
    rec = getattr(cls, method)(**args)
    assert all(getattr(rec, slot) == "text" for _, slot in unchecked)


@by_market
def test_none_passes_the_text_checks(m, parsed):
    fields = m.parsers["stk"][2]
    nones = {name: None for name, _, conv in fields if conv in m.text and conv != "dec"}
    assert {"code", "date", "time"} <= set(nones)
    rec = m.stk_record(**nones)
    assert rec.code is None
    assert parsed == [((None, None), {})]


@pytest.mark.parametrize("call, message", [
    (lambda: TickSTKv1.from_content(*range(28)),
     "from_content() takes exactly 30 positional arguments (29 given)"),
    (lambda: TickSTKv1.from_content_odd(*range(23)),
     "from_content_odd() takes exactly 23 positional arguments (24 given)"),
    (lambda: TickFOPv1.from_content(),
     "from_content() takes exactly 21 positional arguments (1 given)"),
    (lambda: TickFOPv1.from_content(**dict(TICK.sample(TICK.fields(TickFOPv1)), rate=1)),
     "from_content() got an unexpected keyword argument 'rate'"),
    (lambda: TickFOPv1.from_content("TXF", **TICK.sample(TICK.fields(TickFOPv1))),
     "from_content() got multiple values for keyword argument 'code'"),
    (lambda: DepthSTKv1.from_content(*range(12)),
     "from_content() takes exactly 12 positional arguments (13 given)"),
    (lambda: DepthSTKv1.from_content_odd(*range(10)),
     "from_content_odd() takes exactly 12 positional arguments (11 given)"),
    (lambda: DepthFOPv1.from_content(*range(16)),
     "from_content() takes exactly 18 positional arguments (17 given)"),
    (lambda: DepthFOPv1.from_content(**dict(DEPTH.sample(DEPTH.fields(DepthFOPv1)), bid_vol=1)),
     "from_content() got an unexpected keyword argument 'bid_vol'"),
])
def test_parser_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@by_market
@pytest.mark.parametrize("kind", ["fop", "odd"])
def test_parsers_build_the_class_they_are_called_on(m, kind):
    cls, method, fields, _ = m.parsers[kind]
    args = m.sample(fields)
    plain = type("Plain", (cls,), {})
    assert type(getattr(plain, method)(**args)) is plain
    calls = []

    class Mine(cls):
        def __init__(self, *values):
            calls.append(len(values))
            super().__init__(*values)
            self.built = len(values)

    rec = getattr(Mine, method)(*args.values())
    assert type(rec) is Mine and calls == [len(cls.__slots__)] == [rec.built]
    assert rec.to_dict() == getattr(cls, method)(*args.values()).to_dict()
    assert "built" not in rec.to_dict()
    # through a record as well
    assert type(getattr(rec, method)(**args)) is Mine


@pytest.mark.parametrize("m, cls, member", [
    (TICK, TickFOPv1, "code"), (TICK, TickSTKv1, "close"), (TICK, TickFOPv1, "__init__"),
    (TICK, TickSTKv1, "__init__"),
    (DEPTH, DepthSTKv1, "bid_price"), (DEPTH, DepthFOPv1, "simtrade"),
    (DEPTH, DepthFOPv1, "__init__"),
], ids=lambda v: v.__name__ if isinstance(v, type) else str(v))
def test_replaced_class_members_are_used_as_python_uses_them(m, cls, member):
    """Deleting a slot descriptor or __init__ and binding another object of the
    same size (at the freed address if it comes to that) leaves the fast paths."""
    assert_replaced_member_acts_as_python(m.name, cls.__name__, member, m.sample(m.fields(cls)))


@by_market
@pytest.mark.parametrize("utils, error", [
    (None, "ModuleNotFoundError: No module named 'kelvora.backend.solace.utils'"),
    ("def parser(d, t): pass\n", "ImportError: cannot import name datetime_parser"),
])
def test_missing_host_names_fail_the_import(m, utils, error, tmp_path):
    """The module imports its host's utils relative to its own package."""
    import shutil
    package = tmp_path / "kelvora" / "backend" / "solace"
    package.mkdir(parents=True)
    for folder in (package, package.parent, package.parent.parent):
        (folder / "__init__.py").write_text("")
    shutil.copy(m.module.__file__, package)
    if utils is not None:
        (package / "utils.py").write_text(utils)
    run = subprocess.run([sys.executable, "-c", f"import kelvora.backend.solace.{m.name}"],
                         cwd=tmp_path, env=dict(sanitizers.inherited(), PYTHONPATH=str(tmp_path)),
                         capture_output=True, text=True)
    assert run.returncode == 1
    assert run.stderr.strip().splitlines()[-1] == error


# --- key access, views and text form ------------------------------------------------

@by_market
def test_keys_is_the_slots_list(m):
    rec = m.stk_record()
    assert rec.keys() is m.stk.__slots__ and rec.keys() is rec.keys()
    assert rec["keys"]() is m.stk.__slots__
    assert m.fop.from_content(**m.sample(m.fields(m.fop))).keys() is m.fop.__slots__


@by_market
def test_item_access(m):
    rec = m.stk_record()
    assert all(rec[s] is getattr(rec, s) for s in m.stk.__slots__)
    assert rec["nothing"] is None
    assert rec["to_dict"] == rec.to_dict
    for key, type_name in ((0, "int"), (3, "int")):
        with pytest.raises(TypeError) as err:
            rec[key]
        assert str(err.value) == \
            f"Argument 'key' has incorrect type (expected str, got {type_name})"
    with pytest.raises(TypeError):
        rec[None]
    with pytest.raises(TypeError) as err:
        m.base.__getitem__(rec)
    assert str(err.value) == "__getitem__() takes exactly 2 positional arguments (1 given)"


@by_market
def test_iteration_and_membership_raise_type_error(m):
    rec = m.stk_record()
    with pytest.raises(TypeError):
        list(rec)
    with pytest.raises(TypeError):
        "code" in rec


@by_market
def test_mapping_protocol_gives_the_plain_dict(m):
    rec = m.stk_record()
    assert dict(rec) == rec.to_dict()
    assert list(dict(rec)) == m.stk.__slots__

    def take(**kwargs):
        return kwargs

    assert take(**rec) == rec.to_dict()


# market: (changes to the sample message, raw texts expected, arguments that both forms
# hold themselves)
DICT_FORMS = {
    "tick": ({"open": "591.00"}, {"open": "591.00", "pct_chg": "1.50"}, ["volume", "code"]),
    "depth": ({"bid_price": ["591.00", "590.50"]},
              {"bid_price": ["591.00", "590.50"], "ask_price": ["692.00"]},
              ["bid_volume", "code"]),
}


@by_market
def test_dict_forms(m):
    changes, texts, held = DICT_FORMS[m.name]
    args = dict(m.sample(m.parsers["stk"][2]), **changes)
    rec = m.stk.from_content(**args)
    plain = rec.to_dict()
    assert plain == rec.to_dict(False) == rec.to_dict(raw=None) == rec.to_dict(raw="")
    assert all(plain[s] is getattr(rec, s) for s in m.stk.__slots__)
    raw = rec.to_dict(raw=1)
    assert list(raw) == m.stk.__slots__
    assert {k: raw[k] for k in texts} == texts
    assert raw["datetime"] == "2026-12-17T09:15:02.481230"
    for name in held:
        assert plain[name] is args[name] and raw[name] is args[name]
    assert rec.to_dict(True) == rec.to_dict(raw="yes") == raw


TEXT_FORMS = {
    "tick": (lambda: TickFOPv1(*dict(zip(TICK_FOP_SLOTS, range(19)), code="TXF",
                                     open=Decimal("1.50")).values()),
             "Tick(code='TXF', datetime=1, open=Decimal('1.50'), underlying_price=3, "
             "bid_side_total_vol=4, ask_side_total_vol=5, avg_price=6, close=7, high=8, low=9, "
             "amount=10, total_amount=11, volume=12, total_volume=13, tick_type=14, "
             "chg_type=15, price_chg=16, pct_chg=17, simtrade=18)"),
    "depth": (lambda: DepthSTKv1("2330", 1, [Decimal("591.00")], [2], [0], [], [], [], 0, 1, 0),
              "Depth(code='2330', datetime=1, bid_price=[Decimal('591.00')], bid_volume=[2], "
              "diff_bid_vol=[0], ask_price=[], ask_volume=[], diff_ask_vol=[], suspend=0, "
              "simtrade=1, intraday_odd=0)"),
}


@by_market
def test_text_form(m):
    make, text = TEXT_FORMS[m.name]
    rec = make()
    assert repr(rec) == str(rec) == text
    assert repr(m.stk_record()).endswith(", intraday_odd=0)")


@by_market
def test_attributes_outside_the_slots_are_in_no_view(m):
    rec = m.stk_record()
    rec.note = "extra"
    assert rec.note == "extra" and rec["note"] == "extra"
    assert "note" not in rec.keys() and "note" not in rec.to_dict()
    assert "note" not in rec.to_dict(raw=True) and "extra" not in repr(rec)


@by_market
def test_base_instance_has_no_slots(m):
    base = m.base()
    for view in (base.keys, base.to_dict, lambda: base.to_dict(True), lambda: repr(base)):
        with pytest.raises(AttributeError):
            view()


@by_market
def test_text_form_hides_the_names_that_begin_with_an_underscore(m):
    class Marked(m.fop):
        __slots__ = ["_private", "trailing_", "_both_", "mid_dle", "__dunder__"]

    rec = Marked.from_content(**m.sample(m.fields(m.fop)))
    for i, name in enumerate(Marked.__slots__):
        setattr(rec, name, i)
    assert repr(rec) == "%s(trailing_=1, mid_dle=3)" % m.name.capitalize()


# --- subclasses that override attribute access -------------------------------------------

@by_class
def test_an_overridden_setattr_is_called_for_every_slot(cls):
    m = market_of(cls)
    written = []

    class Logged(cls):
        def __setattr__(self, name, value):
            written.append(name)
            super().__setattr__(name, value)

    args = m.sample(m.fields(cls))
    rec = Logged.from_content(**args)
    values = [getattr(rec, s) for s in cls.__slots__]
    assert written == cls.__slots__
    for build in (lambda: Logged(*values), lambda: rec.__init__(*values),
                  lambda: cls.__init__(rec, *values)):
        written.clear()
        build()
        assert written == cls.__slots__


@by_class
def test_an_overridden_getattribute_looks_up_transform_for_every_item(cls):
    m = market_of(cls)
    looked = []

    class Looked(cls):
        def __getattribute__(self, name):
            looked.append(name)
            return super().__getattribute__(name)

    rec = Looked.from_content(**m.sample(m.fields(cls)))
    looked.clear()
    raw = rec.to_dict(raw=True)
    assert looked.count("_transform_raw") == len(cls.__slots__)
    assert raw == cls.from_content(**m.sample(m.fields(cls))).to_dict(raw=True)


# --- classes changed after their records were read ----------------------------------------
#
# The calls are bound before the change, so that nothing looks the changed class up
# between the change and the call: what the layer knew of the class must not outlive it.

def _property_over_code(cls, log):
    cls.code = property(lambda self: "read", lambda self, v: log.append(("code", v)))


def _setattr_logged(cls, log):
    def setattr_(self, name, value):
        log.append((name, value))
        object.__setattr__(self, name, value)
    cls.__setattr__ = setattr_


def _getattribute_logged(cls, log):
    def getattribute(self, name):
        log.append(name)
        return object.__getattribute__(self, name)
    cls.__getattribute__ = getattribute


# (what is called, the change, what the call must show: holds(result, log, slots))
CHANGES = [
    ("to_dict", _property_over_code, lambda out, log, slots: out["code"] == "read"),
    ("__init__", _property_over_code, lambda out, log, slots: log == [("code", "2330")]),
    ("from_content", _property_over_code,
     lambda out, log, slots: log == [("code", "2330")] and out.code == "read"),
    ("__init__", _setattr_logged, lambda out, log, slots: [n for n, _ in log] == slots),
    ("from_content", _setattr_logged, lambda out, log, slots: [n for n, _ in log] == slots),
    ("to_dict(raw=True)", _getattribute_logged,
     lambda out, log, slots: set(slots) <= set(log) and log.count("_transform_raw") == len(slots)),
]


@by_class
@pytest.mark.parametrize("call, change, holds", CHANGES,
                         ids=["%s-%s" % (c[0], c[1].__name__.strip("_")) for c in CHANGES])
def test_a_class_changed_after_use_is_checked_again(cls, call, change, holds):
    m = market_of(cls)
    args = m.sample(m.fields(cls))
    Sub = type("Sub", (cls,), {})
    rec = Sub.from_content(**args)
    values = [getattr(rec, k) for k in cls.__slots__]
    bound = {"to_dict": rec.to_dict, "to_dict(raw=True)": rec.to_dict,
             "__init__": rec.__init__, "from_content": Sub.from_content}[call]
    positional, named = {"to_dict": ((), {}), "to_dict(raw=True)": ((True,), {}),
                         "__init__": (values, {}), "from_content": ((), args)}[call]
    bound(*positional, **named)  # the layer knows the class at its present version
    before = _pyext_probe.type_version(Sub)
    log = []
    change(Sub, log)
    if sys.version_info < (3, 10):
        # these interpreters keep the tag of a changed class, marked no longer valid
        assert _pyext_probe.type_version(Sub) == (before[0], False)
    out = bound(*positional, **named)
    assert holds(out, log, cls.__slots__), (out, log)


# --- references -------------------------------------------------------------------------

class Held:
    """A value whose end a weak reference tells."""


@by_class
def test_init_again_releases_the_values_it_replaces(cls):
    old = [None] + [Held() for _ in cls.__slots__[1:]]
    rec = cls(*old)
    gone = [weakref.ref(v) for v in old[1:]]
    new = ["2330"] + [Held() for _ in cls.__slots__[1:]]
    del old
    rec.__init__(*new)
    gc.collect()
    assert [r() for r in gone] == [None] * len(gone)
    assert all(getattr(rec, s) is v for s, v in zip(cls.__slots__, new))


# Run in a fresh interpreter, where nothing else holds the classes: for each record class,
# the references to it that no object the collector knows holds (C code's own), less
# those to a class made the same way in Python (what the interpreter itself holds).
_UNSEEN_REFERENCES = r'''
import gc, importlib, sys

def unseen(obj):
    gc.collect()
    seen = sum(1 for r in gc.get_referrers(obj) for x in gc.get_referents(r) if x is obj)
    return sys.getrefcount(obj) - 1 - seen

found = {}
for module, name in %r:
    cls = getattr(importlib.import_module(module), name)
    twin = type("Twin", (cls.__base__,), {"__slots__": list(cls.__slots__)})
    found[name] = unseen(cls) - unseen(twin)
print(repr(found))
'''


def test_the_layer_holds_one_reference_to_each_record_class():
    code = _UNSEEN_REFERENCES % ([(c.__module__, c.__name__) for c in CLASSES],)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert ast.literal_eval(run.stdout) == {c.__name__: 1 for c in CLASSES}


def fresh_copy(value):
    """An equal value made of new objects (texts and lists)."""
    if type(value) is str:
        return "".join(list(value))
    if type(value) is list:
        return [fresh_copy(v) for v in value]
    return value


@by_market
def test_equal_prices_of_two_records_are_one_decimal(m):
    _decimal = pytest.importorskip("_decimal")
    assert m.module.Decimal is decimal.Decimal is _decimal.Decimal
    for cls in (m.stk, m.fop):
        args = m.sample(m.fields(cls))
        first = cls.from_content(**args)
        second = cls.from_content(**{k: fresh_copy(v) for k, v in args.items()})
        prices = [slot for _, slot, conv in m.fields(cls) if conv in ("dec", "prices")]
        assert prices
        for slot in prices:
            a, b = getattr(first, slot), getattr(second, slot)
            for x, y in (zip(a, b) if type(a) is list else [(a, b)]):
                assert type(x) is decimal.Decimal and x is y, slot
