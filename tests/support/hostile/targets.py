"""The callables of the seven modules, and their parameters as the binder reports them.

The callables are found from the modules themselves: module-level builtins, the
classes a module defines, and their methods, class methods and static methods.
Their parameters are found from the binder's own errors (how many positionals, and
which of the candidate names each one takes), so a new function or parameter is
swept without a line here.
"""
import importlib
import re
import sys
import types
from dataclasses import dataclass

MODULES = ["kelvora.QELM.ca", "kelvora.backend.http.stock.order",
           "kelvora.backend.http.account", "kelvora.backend.http.contract",
           "kelvora.backend.solace.tick", "kelvora.backend.solace.depth",
           "kelvora.backend.error"]

# The methods that the hostile subclasses never make hooks (values.py), and that are
# not swept either...
NEVER_HOOKED = {"__init__", "__new__", "__init_subclass__", "__subclasshook__",
                "__reduce__", "__reduce_ex__", "__setstate__", "__getstate__",
                "__class_getitem__", "background_gen_store_sign", "__getattribute__",
                "__del__", "__dir__", "__sizeof__"}
# ...but for these, which are swept all the same (the pool thread's loop ends at once
# for an object without a pool, which is what the sweep makes).
SWEPT_UNHOOKED = {"__reduce__", "__setstate__", "background_gen_store_sign"}


@dataclass(eq=False)
class Target:
    """A callable that a module defines. `get` makes it: a function of no arguments,
    or for a method of the class's objects (class, name), bound anew to each object
    that the sweep makes."""
    name: str         # as shown: module.function, Class(), Class.method
    get: object
    cls: type = None  # the class, for constructors and methods


def targets_of(module):
    """Every function, constructor and method that `module` defines."""
    m = importlib.import_module(module)
    out = []
    for name, v in vars(m).items():
        if isinstance(v, types.BuiltinFunctionType) and v.__self__ is m:
            out.append(Target(f"{module}.{name}", lambda v=v: v))
        elif isinstance(v, type) and v.__module__ == module:
            out.append(Target(f"{name}()", lambda v=v: v, v))
            for attr, d in vars(v).items():
                if attr in NEVER_HOOKED - SWEPT_UNHOOKED or not (
                        callable(d) or isinstance(d, (staticmethod, classmethod))):
                    continue
                if isinstance(d, (staticmethod, classmethod, types.ClassMethodDescriptorType)):
                    out.append(Target(f"{name}.{attr}", lambda v=v, a=attr: getattr(v, a), v))
                else:
                    out.append(Target(f"{name}.{attr}", (v, attr), v))
    return out


class Probe:
    """An argument that no parameter accepts: the binder's errors tell the shape."""
    __slots__ = ()


PROBE = Probe()
_COUNT = re.compile(r"takes (exactly|at most|at least) (\d+) positional arguments? "
                    r"\((\d+) given\)")


def _error(fn, args, kwargs):
    """The text of the TypeError that fn(*args, **kwargs) raises, else ""."""
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception:
        return ""
    return ""


class Shape:
    """The parameters of a callable: `names`, one per position (None where unknown),
    and whether it takes `keywords`. `candidates` are the names tried as keywords."""

    def __init__(self, fn, candidates):
        self.keywords = True
        err = _error(fn, [PROBE] * 64, {})
        one = re.search(r"takes exactly one argument \((\d+) given\)", err)
        if one:  # position-only; a method counts its object too
            self.names, self.keywords = [None] * (65 - int(one.group(1))), False
            return
        m = _COUNT.search(err)
        if m and m.group(1) != "at least":
            maxpos = int(m.group(2)) - (int(m.group(3)) - 64)
        else:
            none = _error(fn, [], {})
            m = _COUNT.search(none)
            maxpos = int(m.group(2)) - int(m.group(3)) if m else (0 if err and not none else 1)
        self.names = [None] * maxpos
        kw = dict.fromkeys(candidates, PROBE)
        for _ in range(len(candidates)):
            err = _error(fn, [], kw)
            if "takes no keyword arguments" in err:
                self.keywords = False
                return
            m = re.search(r"unexpected keyword argument '(\w+)'", err)
            if not m:
                break
            del kw[m.group(1)]
        for k in range(maxpos):
            m = re.search(r"multiple values for keyword argument '(\w+)'",
                          _error(fn, [PROBE] * (k + 1), kw))
            if m:
                self.names[k] = sys.intern(m.group(1))   # as a name in code is
                del kw[m.group(1)]
