"""Hostile values: copies of arguments, and of the host's parts the modules use, whose
hooks strike (strikes.fire) when the module under test calls them.

The hooks are the methods a module may call on the objects it is given, or on its
own objects (the methods of the modules' classes). A hook gives back a hostile copy
of its result that only its caller holds, or the original result where that must
be of an exact type.
"""
import enum
import functools
import importlib
import inspect
import types
from pathlib import Path

from .strikes import fire, trampoline
from .targets import MODULES, NEVER_HOOKED


class Containers(enum.Enum):
    """How the dicts and lists of a hostile copy are made."""
    SUB = "sub"       # hostile subclasses
    EXACT = "exact"   # exact types with hostile contents (the modules' fast paths)


class Texts(enum.Enum):
    """How the texts of a hostile copy are made."""
    HOSTILE = "hostile"   # hostile str subclasses
    PLAIN = "plain"       # exact str (fresh copies), for the parameters that take nothing else


# The members by names of their own (see strikes.ALONE).
SUB, EXACT = Containers.SUB, Containers.EXACT
HOSTILE_TEXTS, PLAIN_TEXTS = Texts.HOSTILE, Texts.PLAIN


class Copies:
    """How the hooks copy what they give back, in the call under way."""
    texts = HOSTILE_TEXTS


# The methods that the hostile subclasses make hooks, where the base type has them.
HOOKS = ["__format__", "__index__", "__int__", "__float__", "__eq__", "__ne__", "__lt__",
         "__hash__", "__str__", "__repr__", "__bool__", "__len__", "__iter__", "__getitem__",
         "__contains__", "__setattr__", "keys", "items", "values", "get", "encode", "lower",
         "strip", "replace", "split", "format", "joinpath", "read_bytes", "dict", "json",
         "post"]
# Of those, the ones whose result must be of an exact type: the hook gives back the
# original result; every other hook gives back a hostile copy that only its caller holds.
KEEP_RESULT = {"__index__", "__int__", "__float__", "__hash__", "__bool__", "__len__",
               "__eq__", "__ne__", "__lt__", "__setattr__", "__iter__", "__repr__",
               "__contains__"}


def fresh(value):
    """A new object equal to `value`, held by the caller alone where the type allows."""
    if isinstance(value, enum.Enum) or value is None or isinstance(value, bool):
        return value
    if type(value) is str:
        return "".join([value[:1], value[1:]])
    for base in (str, int, float):   # a hostile copy, made without running its hooks
        if isinstance(value, base) and type(value).__name__.startswith("Hostile"):
            return type(value)(base.__new__(base, value))
    if isinstance(value, int) and type(value) is int:
        return value + (1 << 70) - (1 << 70)
    if isinstance(value, float) and type(value) is float:
        return value + 0.0
    if type(value) is list:
        return [fresh(v) for v in value]
    if type(value) is tuple:
        return tuple(fresh(v) for v in value)
    if type(value) is dict:
        return {fresh(k): fresh(v) for k, v in value.items()}
    return value


# ---------------------------------------------------------------------------
# The hostile subclasses. Their hooks copy what they give back with hostile(), at
# the end of this file, which in turn makes its copies of these classes.

_HOSTILE_TYPES = {}


def _hook_method(name, original, kind):
    @trampoline
    def hook(self_or_cls, *args, **kwargs):
        fire(self_or_cls, name)
        result = original(self_or_cls, *args, **kwargs)
        return result if name in KEEP_RESULT else hostile(result, EXACT, Copies.texts)
    hook.__name__ = name
    if kind is classmethod:
        return classmethod(hook)
    return hook


def _static_hook(name, original):
    @trampoline
    def hook(*args, **kwargs):
        fire(hook, name)
        return hostile(original(*args, **kwargs), EXACT, Copies.texts)
    return staticmethod(hook)


@trampoline
def _class_method(method, cls, *args, **kwargs):
    return method.__get__(None, cls)(*args, **kwargs)


def own_methods(cls):
    """Names of the methods of `cls` and its bases made by the seven modules."""
    names = []
    for k in cls.__mro__:
        if k.__module__ in MODULES:
            names += [n for n, d in vars(k).items() if callable(d) or
                      isinstance(d, (staticmethod, classmethod, types.ClassMethodDescriptorType))]
    return names


def hostile_type(base):
    """A subclass of `base` whose hooks strike (made once per base)."""
    if base in _HOSTILE_TYPES:
        return _HOSTILE_TYPES[base]
    ns = {}
    for name in dict.fromkeys(HOOKS + own_methods(base)):
        if name in NEVER_HOOKED:
            continue
        static = inspect.getattr_static(base, name, None)
        if static is None or (name == "__hash__" and base.__hash__ is None):
            continue
        if isinstance(static, staticmethod):
            ns[name] = _static_hook(name, getattr(base, name))
        elif isinstance(static, (classmethod, types.ClassMethodDescriptorType)):
            ns[name] = _hook_method(name, functools.partial(_class_method, static),
                                    classmethod)
        elif callable(static):
            ns[name] = _hook_method(name, getattr(base, name), None)
    if "__eq__" in ns and "__hash__" not in ns:
        ns["__hash__"] = None
    # No __slots__: the objects carry a dict and so are tracked by the collector, and
    # so are the dicts and lists that hold them (gc.get_objects() finds those).
    cls = type("Hostile" + base.__name__, (base,), dict(ns, _hostile_=True))
    _HOSTILE_TYPES[base] = cls
    return cls


# ---------------------------------------------------------------------------
# Numbers that are no ints

class Numeric:
    """A number that becomes a Number in the hostile copy."""
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


class Number:
    """A number that is no int: the interpreter reaches it only through its hooks
    (PyNumber_Index takes an int subclass as it is, without calling __index__)."""
    _hostile_ = True

    def __init__(self, value):
        self.value = value

    def __index__(self):
        fire(self, "__index__")
        return int(self.value)

    def __int__(self):
        fire(self, "__int__")
        return int(self.value)

    def __float__(self):
        fire(self, "__float__")
        return float(self.value)

    def __format__(self, format_spec):
        fire(self, "__format__")
        return hostile(format(self.value, format_spec))

    def __str__(self):
        fire(self, "__str__")
        return hostile(str(self.value))

    def __eq__(self, other):
        fire(self, "__eq__")
        return self.value == other

    def __hash__(self):
        fire(self, "__hash__")
        return hash(self.value)

    def __bool__(self):
        fire(self, "__bool__")
        return bool(self.value)


# ---------------------------------------------------------------------------
# Stand-ins for the host's parts

class HostileResponse:
    """Stands for an answer of a requests session: its parsed body strikes and comes
    back as hostile objects."""

    def __init__(self, real, containers, texts):
        self._real = real
        self._containers = containers
        self._texts = texts
        self.content = real.content

    def json(self):
        fire(self, "json")
        return hostile(self._real.json(), self._containers, self._texts)


class HostileSession:
    """Stands for a requests session: each request and each parsed answer strikes,
    and the answer comes back as hostile objects."""
    _hostile_ = True

    def __init__(self, session, containers, texts):
        self._session = session
        self._containers = containers
        self._texts = texts

    def _send(self, how, *args, **kwargs):
        fire(self, how)
        args = [str.__str__(a) if isinstance(a, str) else a for a in args]
        return HostileResponse(getattr(self._session, how)(*args, **kwargs), self._containers,
                               self._texts)

    def post(self, *args, **kwargs):
        return self._send("post", *args, **kwargs)

    def get(self, *args, **kwargs):
        return self._send("get", *args, **kwargs)


def hostile_instance(obj, containers, texts):
    """A copy of a host object whose attributes are properties that strike when
    read (and keep what is written), and whose methods are hooks."""
    base = hostile_type(type(obj))
    store = {k: hostile(v, containers, texts) for k, v in vars(obj).items()}

    def prop(name):
        def read(self):
            fire(self, "." + name)
            return store[name]

        def write(self, value):
            store[name] = value
        return property(read, write)
    cls = type(type(obj).__name__, (base,), {k: prop(k) for k in store})
    try:
        return object.__new__(cls)
    except TypeError:  # a type of the interpreter's that object.__new__ cannot make
        return obj


# The host's functions made hooks, by name: the identity their firings are counted by.
_HOST_HOOKS = {}


def hook_host_functions():
    """The host's functions that the modules look up in their namespaces at each
    call (datetime_parser, hash_orderid, the account queries, quote) strike too."""
    for name in MODULES:
        ns = vars(importlib.import_module(name))
        for k, v in list(ns.items()):
            if isinstance(v, types.FunctionType):
                def hooked(*args, _fn=v, _name=k, **kwargs):
                    fire(_HOST_HOOKS[_name], _name)
                    return hostile(_fn(*args, **kwargs), EXACT, Copies.texts)
                _HOST_HOOKS[k] = hooked
                ns[k] = hooked


# ---------------------------------------------------------------------------
# The copy

def hostile(value, containers=SUB, texts=HOSTILE_TEXTS):
    """A copy of `value` whose hooks strike, its parts hostile too."""
    if value is None or isinstance(value, (bool, types.ModuleType)) or \
            getattr(type(value), "_hostile_", False):
        return value
    if isinstance(value, Numeric):
        return Number(value.value)
    if isinstance(value, enum.Enum):
        return hostile_type(str)(value.value) if isinstance(value, str) else value
    if type(value) is str and texts is PLAIN_TEXTS:
        return fresh(value)
    if type(value) in (str, int, float, bytes):
        return hostile_type(type(value))(value)
    if type(value) is dict:
        d = {fresh(k): hostile(v, containers, texts) for k, v in value.items()}
        return hostile_type(dict)(d) if containers is SUB else d
    if type(value) is list:
        items = [hostile(v, containers, texts) for v in value]
        return hostile_type(list)(items) if containers is SUB else items
    if type(value) is tuple:
        return tuple(hostile(v, containers, texts) for v in value)
    if isinstance(value, Path):
        return hostile_type(type(value))(value)
    if type(value).__name__ == "Session":
        return HostileSession(value, containers, texts)
    if hasattr(value, "__dict__") and not isinstance(value, type):
        return hostile_instance(value, containers, texts)
    return value
