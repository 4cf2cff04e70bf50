"""The shared binding layer: bound values and the exact TypeError texts."""
import gc
import os
import subprocess
import sys
import weakref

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


# Interns fresh texts while every allocation but the first of each call fails: the
# text's string is made, and the table cannot grow once it is full. A call ends with
# MemoryError or the string, which must stay valid; freed memory is overwritten at
# once (the debug allocator), so a string handed out after it was freed shows.
_INTERN_WHILE_MEMORY_RUNS_OUT = r'''
import sys, _testcapi
import _pyext_probe as probe

texts = ["".join(["intern-", str(i), "-probe"]) for i in range(600)]
results = []
for text in texts:
    sys._getframe()
    _testcapi.set_nomemory(1)
    try:
        made = probe.intern(text)
    except MemoryError:
        made = None
    _testcapi.remove_mem_hooks()
    results.append(made)
churn = [str(i) * 3 for i in range(20000)]
failed = sum(made is None for made in results)
wrong = [i for i, (text, made) in enumerate(zip(texts, results))
         if made is not None and (type(made) is not str or made != text
                                  or probe.intern(text) is not made)]
again = [i for i, text in enumerate(texts) if probe.intern(text) != text
         or probe.intern(text) is not probe.intern(text)]
print("RESULT", failed > 0, wrong[:5], again[:5])
'''


def test_interned_strings_stay_valid_when_the_table_cannot_grow():
    pytest.importorskip("_testcapi")
    from support.forksweep import DEBUG_INTERPRETER, ON_DEBUG_INTERPRETER
    if DEBUG_INTERPRETER:
        pytest.skip(ON_DEBUG_INTERPRETER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.setdefault("PYTHONMALLOC", "malloc_debug")
    run = subprocess.run([sys.executable, "-c", _INTERN_WHILE_MEMORY_RUNS_OUT], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "RESULT True [] []" in run.stdout, run.stdout[-2000:]


def test_keyword_name_tables_made_again_keep_their_tuples():
    first = probe.kwnames()
    assert first == (("alpha", "beta"), ("gamma",))
    again = probe.kwnames()
    assert again[0] is first[0] and again[1] is first[1]
    assert_no_leak(probe.kwnames, first)


def test_binding_a_namespace_again_lets_the_old_one_go():
    class Namespace(dict):
        pass

    first, second = Namespace(x=1), Namespace(x=2)
    probe.bind(first)
    assert probe.bound_lookup("x") == 1
    gone = weakref.ref(first)
    del first
    probe.bind(second)
    assert probe.bound_lookup("x") == 2
    gc.collect()
    assert gone() is None
    count = sys.getrefcount(second)
    probe.bind(second)  # the same one again
    assert sys.getrefcount(second) == count and probe.bound_lookup("x") == 2
    probe.bind({})


# (namespace, level, the package the import is relative to, error): `from .utils import
# datetime_parser` (level 1) or `from .solace.utils import ...` (level 2) as a module's
# init runs it, its package taken from __package__ when given, else from __name__.
SOLACE = "kelvora.backend.solace"


class Name(str):
    pass


@pytest.mark.parametrize("namespace, level, package, error", [
    ({"__name__": SOLACE + ".tick"}, 1, SOLACE, None),
    ({"__name__": SOLACE + ".tick", "__package__": None}, 1, SOLACE, None),
    ({"__name__": Name(SOLACE + ".depth")}, 1, SOLACE, None),
    ({"__name__": "elsewhere.tick", "__package__": SOLACE}, 1, SOLACE, None),
    ({"__name__": "top", "__package__": SOLACE}, 1, SOLACE, None),
    ({"__name__": SOLACE + ".tick"}, 2, SOLACE, None),
    ({"__name__": "top"}, 1, "", "attempted relative import"),
    ({"__name__": 5}, 1, None, "attempted relative import with no known parent package"),
    ({}, 1, None, "attempted relative import with no known parent package"),
    ({"__name__": SOLACE + ".tick", "__package__": "kelvora.backend"}, 1, "kelvora.backend",
     "No module named 'kelvora.backend.utils'"),
], ids=["name", "package-none", "name-subclass", "package-given", "package-given-top",
        "two-levels", "no-parent", "name-not-text", "no-name", "package-wins"])
def test_relative_imports_take_the_package_given_or_the_name(namespace, level, package, error):
    from kelvora.backend.solace.utils import datetime_parser
    module = "solace.utils" if level == 2 else "utils"
    given = dict(namespace)
    if error is None:
        probe.import_from(given, module, "datetime_parser", level)
        assert given.pop("datetime_parser") is datetime_parser
    else:
        with pytest.raises(ImportError) as err:
            probe.import_from(given, module, "datetime_parser", level)
        assert error in str(err.value)
        given.pop("datetime_parser", None)
    expected = dict(namespace)
    if package is not None:
        expected["__package__"] = package
    assert given == expected
    assert type(given.get("__package__")) is type(package)


def test_relative_import_when_memory_runs_out():
    """Each allocation of a relative import failed in turn: MemoryError (or the
    interpreter's own report of an error it lost), never a crash or a package half set."""
    pytest.importorskip("_testcapi")
    from support.forksweep import DEBUG_INTERPRETER, LOST_EXCEPTION, ON_DEBUG_INTERPRETER, sweep
    if DEBUG_INTERPRETER:
        pytest.skip(ON_DEBUG_INTERPRETER)
    from kelvora.backend.solace.utils import datetime_parser
    name = SOLACE + ".tick"

    def call():
        namespace = {"__name__": name}
        try:
            probe.import_from(namespace, "utils", "datetime_parser", 1)
        except MemoryError:
            if namespace.get("__package__", SOLACE) != SOLACE:
                raise AssertionError("package half set: %r" % (namespace,))
            raise
        if namespace != {"__name__": name, "__package__": SOLACE,
                         "datetime_parser": datetime_parser}:
            raise AssertionError("imported %r" % (namespace,))

    found = sweep(call)
    bad = {k: o for k, o in found["bad"].items()
           if not LOST_EXCEPTION.match(o.split(": ", 1)[-1] if o.startswith("SystemError") else o)}
    assert bad == {} and found["memory_errors"] > 0, found
