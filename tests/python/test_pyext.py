"""The shared binding layer: bound values and the exact TypeError texts."""
import gc
import sys

import pytest

import _pyext_probe as probe
from support.leaks import assert_no_leak

U = "<unset>"


def fresh(name):
    """A string equal to `name` that is not the interned one."""
    text = "".join(list(name))
    assert text is not sys.intern(text)
    return text


class Text(str):
    pass


@pytest.mark.parametrize("call, expected", [
    (lambda: probe.three(1, 2), (1, 2, U)),
    (lambda: probe.three(1, 2, 3), (1, 2, 3)),
    (lambda: probe.three(1, b=2), (1, 2, U)),
    (lambda: probe.three(c=3, b=2, a=1), (1, 2, 3)),
    (lambda: probe.three(1, **{"b": 2, "c": 3}), (1, 2, 3)),
    (lambda: probe.three_dict(1, c=3, b=2), (1, 2, 3)),
    (lambda: probe.loose(1, 2, extra=5, more=6), (1, 2)),
    (lambda: probe.loose(b=2, a=1, zzz=0), (1, 2)),
    (lambda: probe.rest({}), 0),
    (lambda: probe.rest({}, 1, 2, 3), 3),
    (lambda: probe.one(7), 7),
    (lambda: probe.text(None, 0), None),
    (lambda: probe.text("x", 0), "x"),
    (lambda: probe.Probe().method(1, b=2)[1:], (1, 2)),
    (lambda: probe.Probe.make(a=5)[1:], (5,)),
    # keywords that are equal to a parameter name without being the same string
    (lambda: probe.words(**{fresh("alpha"): 1, fresh("beta"): 2}), (1, 2, U)),
    (lambda: probe.words(1, 2, **{fresh("gamma"): 3}), (1, 2, 3)),
    (lambda: probe.words(1, 2, **{Text("gamma"): 3}), (1, 2, 3)),
    (lambda: probe.words_dict(**{fresh("beta"): 2, fresh("alpha"): 1, fresh("gamma"): 3}),
     (1, 2, 3)),
])
def test_binds(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    (lambda: probe.three(1), "three() takes at least 2 positional arguments (1 given)"),
    (lambda: probe.three(), "three() takes at least 2 positional arguments (0 given)"),
    (lambda: probe.three(1, 2, 3, 4), "three() takes at most 3 positional arguments (4 given)"),
    # a missing required keyword reports how many were found before it
    (lambda: probe.three(1, c=3), "three() takes at least 2 positional arguments (1 given)"),
    (lambda: probe.three(b=2), "three() takes at least 2 positional arguments (0 given)"),
    (lambda: probe.three(1, 2, d=4), "three() got an unexpected keyword argument 'd'"),
    (lambda: probe.three(1, 2, a=4), "three() got multiple values for keyword argument 'a'"),
    (lambda: probe.three_dict(1, 2, **{1: 2}), "three_dict() keywords must be strings"),
    (lambda: probe.loose(1, 2, a=1), "loose() got multiple values for keyword argument 'a'"),
    (lambda: probe.loose(1), "loose() takes exactly 2 positional arguments (1 given)"),
    (lambda: probe.rest(), "rest() takes at least 1 positional argument (0 given)"),
    (lambda: probe.one(), "one() takes exactly one argument (0 given)"),
    (lambda: probe.one(1, 2), "one() takes exactly one argument (2 given)"),
    (lambda: probe.one(x=1), "one() takes no keyword arguments"),
    (lambda: probe.text(Text("x"), 0),
     "Argument 'code' has incorrect type (expected str, got Text)"),
    (lambda: probe.text(b"x", 0), "Argument 'code' has incorrect type (expected str, got bytes)"),
    # methods count their object, class methods their class
    (lambda: probe.Probe().method(1), "method() takes exactly 3 positional arguments (2 given)"),
    (lambda: probe.Probe().method(1, 2, 3),
     "method() takes exactly 3 positional arguments (4 given)"),
    (lambda: probe.Probe().only_self(1), "only_self() takes exactly one argument (2 given)"),
    (lambda: probe.Probe().only_self(x=1), "only_self() takes no keyword arguments"),
    (lambda: probe.Probe.make(), "make() takes exactly 2 positional arguments (1 given)"),
    # which fault is reported when there are several: a missing required parameter
    # first, then the keywords in call order
    (lambda: probe.three(1, d=4), "three() takes at least 2 positional arguments (1 given)"),
    (lambda: probe.three_dict(1, **{1: 2}),
     "three_dict() takes at least 2 positional arguments (1 given)"),
    (lambda: probe.three(1, 2, d=4, a=5), "three() got an unexpected keyword argument 'd'"),
    (lambda: probe.three(1, 2, a=5, d=4), "three() got multiple values for keyword argument 'a'"),
    (lambda: probe.three_dict(1, 2, **{"d": 3, 1: 2}),
     "three_dict() got an unexpected keyword argument 'd'"),
    (lambda: probe.three_dict(1, 2, **{1: 2, "d": 3}), "three_dict() keywords must be strings"),
    (lambda: probe.loose(1, 2, zzz=0, a=1),
     "loose() got multiple values for keyword argument 'a'"),
    # names compared by value
    (lambda: probe.words(**{fresh("beta"): 2}),
     "words() takes at least 2 positional arguments (0 given)"),
    (lambda: probe.words(1, **{fresh("gamma"): 3}),
     "words() takes at least 2 positional arguments (1 given)"),
    (lambda: probe.words(1, 2, **{fresh("alpha"): 3}),
     "words() got multiple values for keyword argument 'alpha'"),
    (lambda: probe.words(1, 2, **{fresh("delta"): 3}),
     "words() got an unexpected keyword argument 'delta'"),
])
def test_type_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_class_method_gets_the_subclass():
    class Sub(probe.Probe):
        pass
    assert Sub.make(1) == (Sub, 1)
    assert Sub().make(1) == (Sub, 1)


def test_global_lookup_sees_rebinding_and_builtins():
    assert probe.lookup("len") is len
    probe.late = 42
    try:
        assert probe.lookup("late") == 42
    finally:
        del probe.late
    with pytest.raises(NameError, match="name 'nowhere' is not defined"):
        probe.lookup("nowhere")


def test_interned_strings_are_lent_by_one_table():
    text = "".join(["probe", "-", "interned"])  # not a constant of this file
    first = probe.intern(text)
    assert first is sys.intern(text) and first is not text
    assert probe.intern(text) is first
    # each call lends the same string: only the reference handed back is added
    assert_no_leak(lambda: probe.intern(text), [first])
    assert_no_leak(lambda: probe.intern("S"), [sys.intern("S")])


def test_dict_form_holds_what_it_binds():
    # On 3.8 a call written f(**d) hands over d itself; code run after the
    # binding may empty it, and the bound values must live on.
    class Value:
        def __init__(self, text):
            self.text = text

    d = {}
    d.update(a=Value("first" * 10), b=Value("second" * 10), then=d.clear)
    a, b = probe.held_dict(**d)
    gc.collect()
    churn = [Value("Z" * 50) for _ in range(3000)]
    assert (type(a), a.text, type(b), b.text) == (Value, "first" * 10, Value, "second" * 10)
    del churn
