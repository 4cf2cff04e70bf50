"""The hostile sweep: every function, method and constructor of the seven modules,
called with arguments whose Python hooks pull the ground from under the call.

A hook that fires ("strikes") clears every dict and list made since the call began
(found through gc.get_objects(): the objects older than the call are frozen out of
its sight with gc.freeze()) and then churns the allocator, so that freed memory is
taken by other objects of similar sizes. A borrowed reference that a module keeps
across such a hook then points at freed or reused memory, and the interpreter
crashes or the module reads a stranger's value.

Collections strike too (the hook "collection"): for the call, the collector runs
at every allocation of a tracked object, and a collection that the C code under
test makes strikes from the collector's callback, as a finaliser or a callback of
the caller's could. A borrowed reference kept across an allocation is caught so.

The callables are found from the modules themselves: module-level builtins, the
classes a module defines, and their methods, class methods and static methods.
Their parameters are found from the binder's own errors (how many positionals, and
which of the names below each one takes), so a new function or parameter is swept
without a line here; a parameter of a name not in ARGUMENTS gets the values of
GENERIC in turn.

Run as a program, in a child process of tests/python/test_hostile.py:
    python -m support.hostile MODULE ROUNDS BROKER_URL [TARGET]
It writes "call ..." before each call and "hook ..." before each strike to
standard output, unbuffered, so that the parent can name the call that crashed.
"""
import dis
import enum
import functools
import gc
import importlib
import inspect
import os
import re
import shutil
import sys
import types
from pathlib import Path

MODULES = ["kelvora.QELM.ca", "kelvora.backend.http.stock.order",
           "kelvora.backend.http.account", "kelvora.backend.http.contract",
           "kelvora.backend.solace.tick", "kelvora.backend.solace.depth",
           "kelvora.backend.error"]

# The methods a module may call on the objects it is given, or on its own objects
# (found as the methods of the modules' classes, below), each made a hook of the
# hostile subclasses where the base type has it.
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
NEVER_HOOKED = {"__init__", "__new__", "__init_subclass__", "__subclasshook__",
                "__reduce__", "__reduce_ex__", "__setstate__", "__getstate__",
                "__class_getitem__", "background_gen_store_sign", "__getattribute__",
                "__del__", "__dir__", "__sizeof__"}
# Of those, the methods that are swept all the same (the pool thread's loop ends at
# once for an object without a pool, which is what the sweep makes).
SWEPT_UNHOOKED = {"__reduce__", "__setstate__", "background_gen_store_sign"}

# The most collections of a call that are struck at one by one (in calls of their
# own) in the rounds of single hooks; of more, an even spread is struck.
COLLECTIONS = 8


# ---------------------------------------------------------------------------
# The strike

def _out(text):
    os.write(1, (text + "\n").encode("utf-8", "backslashreplace"))


class Arena:
    """The state of the call under way: whether it is watched, how hooks fire."""
    watching = False
    mode = "alone"           # alone (the armed hook, at its first firing), every, or nth
    nth = 2
    fired = {}               # (id of object, hook) -> times fired; made before any call
    junk = []                # the churn of the last strike, kept until the next one
    texts = "hostile"        # what hooks give back for a text: hostile, or plain str
    armed = None             # the hooks that strike (None: all)
    seen = set()             # the hooks that fired in the call
    collections = 0          # the collections that C code made in the call
    at = None                # the one of them that strikes, in the rounds of single hooks
    threshold = None         # the collector's thresholds outside the call
    kept = []                # what the collector handed its callback, kept to the end of the call
    preyed = []              # the collections with something to empty, in the first call


TRAMPOLINES = {}             # code of the frames that call C code -> offsets of their calls


class Plain(str):
    """A str that carries a dict slot, as a caller's own str subclass would."""


def churn(seed, size=400):
    """Many objects of the sizes of the freed ones, GC-tracked and plain mixed; every
    other one is let go at once, so that a stale pointer finds either a stranger or,
    under the allocator's debug hooks, memory marked dead."""
    made = []
    for i in range(size):
        n = (i * 7 + seed) % 96
        if (i + seed) % 2:
            made += [(None,) * (n // 8 + 1), Plain("Z" * n), b"Z" * n]
        else:
            made += [b"Y" * n, [0] * (n // 8), "Y" * (n + 1)]
        made += [float(i), {n: i}]
    Arena.junk[:] = made[::2]


def strike(hook, size=400, collecting=False):
    """Clears every dict and list made since the call began, then churns. A strike
    at a collection leaves alone what the interpreter is still at (in_flight())."""
    _out("hook " + hook)
    Arena.watching = False   # a hook run by the strike itself does not strike
    threshold = gc.get_threshold()
    gc.set_threshold(700, *threshold[1:])   # the churn collects at the usual pace
    try:
        for o in prey(collecting):
            if isinstance(o, dict):
                dict.clear(o)
            else:
                list.clear(o)
        o = None
        churn(len(Arena.fired), size)
    finally:
        gc.set_threshold(*threshold)
        Arena.watching = True


def prey(collecting):
    """The dicts and lists that a strike empties: those made since the call began.
    A class's or module's own dict is left alone: emptying a class's dict behind the
    interpreter's back leaves its method cache stale."""
    made = gc.get_objects()
    keep = {id(Arena.junk), id(made)}
    for o in made:
        if isinstance(o, (type, types.ModuleType)):
            keep.update(id(r) for r in gc.get_referents(o) if type(r) is dict)
            keep.add(id(getattr(o, "__dict__", None)))
        elif collecting and in_flight(o):
            keep.add(id(o))
    return [o for o in made if isinstance(o, (dict, list)) and id(o) not in keep]


def size(o):
    """The length of a dict or list, without its hooks."""
    return dict.__len__(o) if isinstance(o, dict) else list.__len__(o)


def in_flight(o):
    """Whether the interpreter may be in the middle of `o`, trusting that no
    collection changes it: a list whose slots are not all filled yet (the collector
    visits only the filled ones), as Py_BuildValue and PyList_New leave it, or a
    dict that looks like the keywords of a call as the interpreter gathers them from
    their names, which it hands on through borrowed pointers and a tuple of names
    made meanwhile: every key an interned str (names in code are; the keys of the
    hostile copies are fresh texts, and the sweep's own names are interned)."""
    if type(o) is list:
        return len(gc.get_referents(o)) < len(o)
    return type(o) is dict and all(
        type(k) is str and sys.intern("".join([k[:1], k[1:]])) is k for k in dict.keys(o))


def fire(obj, hook):
    if not Arena.watching:
        return
    Arena.seen.add(hook)
    if Arena.armed is not None and hook not in Arena.armed:
        return
    key = (id(obj), hook)
    n = Arena.fired.get(key, 0) + 1
    Arena.fired[key] = n
    if Arena.mode == "every" or (Arena.mode == "alone" and n == 1) or \
            (Arena.mode == "nth" and n == Arena.nth):
        strike(hook)


def collected(phase, info):
    """The collector's callback during a call: a collection that C code makes is the
    hook "collection". The threshold of -1 makes the collector run at every
    allocation of a tracked object that no free list provides (whatever was let go
    meanwhile); the dict `info` is kept to the end of the call, or the next dict
    the C code makes would come from the free list. In the rounds of single hooks,
    one call strikes at each collection in turn that finds something to empty (the
    first call, which strikes nowhere, notes them); in the later rounds, at every
    one or every n-th. Emptying what C code has made, found through the collector, is
    what a finaliser or a collector callback of the caller's may do. The collector
    does not run again while it calls back, and a strike under way keeps
    `Arena.watching` off, so the callback never enters itself."""
    Arena.kept.append(info)
    info.clear()   # no prey
    if phase != "start" or not Arena.watching:
        return
    frame = sys._getframe(1)
    if frame.f_lasti not in TRAMPOLINES.get(frame.f_code, ()):
        return  # the interpreter's own work in the sweep's frames, or Python code
    Arena.collections += 1
    n = Arena.collections
    if Arena.armed is not None and "collection" not in Arena.armed:
        if not Arena.armed and any(map(size, prey(True))):
            Arena.preyed.append(n)   # the first call: a strike here would empty something
        return
    if n == Arena.at:
        # The strike of this call: the rest of it runs at the caller's threshold.
        gc.set_threshold(*Arena.threshold)
    if n == Arena.at or Arena.mode == "every" or (Arena.mode == "nth" and n % Arena.nth == 0):
        # What the interpreter itself is in the middle of is left whole: it trusts
        # that a collection changes nothing, and this one happens inside it too.
        strike("collection", 40, collecting=True)


def trampoline(fn):
    """Marks `fn` as a frame that calls straight into C code (a hook's call of the
    method it stands for, the sweep's own call): a collection while it is at its
    call f(*args, **kwargs) comes from an allocation of that C code (or of the
    interpreter's passing of the arguments). Elsewhere in the frame, the collection
    comes from the interpreter's own work, such as the making of that call's
    tuple of arguments from a list, which an emptied list would cut short."""
    TRAMPOLINES[fn.__code__] = {i.offset for i in dis.get_instructions(fn)
                                if i.opname == "CALL_FUNCTION_EX"}
    return fn


class Watch:
    """The window of one call: the objects made in it are the strike's prey. Hooks
    strike only inside `call()`, so that the sweep's own work never does."""

    def __enter__(self):
        gc.freeze()
        Arena.fired.clear()
        Arena.seen.clear()
        Arena.collections = 0
        Arena.preyed.clear()
        return self

    def __exit__(self, *exc):
        Arena.watching = False
        gc.unfreeze()

    @staticmethod
    @trampoline
    def call(fn, args, kwargs):
        """The call, with the collector at a threshold of -1 and calling back
        collected(); a full collection first empties the interpreter's free lists,
        so that the objects the call makes come from the collector's allocator."""
        args = tuple(args)   # the call takes a tuple as it is (a list it copies, unsafely)
        # Only where collections are counted or struck at: it slows the call down.
        collect = Arena.armed is None or Arena.armed <= {"collection"}
        Arena.threshold = gc.get_threshold()
        if collect:
            gc.collect()
            gc.callbacks.append(collected)
            gc.set_threshold(-1, *Arena.threshold[1:])
        Arena.watching = True
        try:
            fn(*args, **kwargs)
        except Exception:
            pass
        finally:
            Arena.watching = False
            gc.set_threshold(*Arena.threshold)
            if collect:
                gc.callbacks.remove(collected)
            Arena.kept.clear()


# ---------------------------------------------------------------------------
# Hostile copies of values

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


_HOSTILE_TYPES = {}


def _hook_method(name, original, kind):
    @trampoline
    def hook(self_or_cls, *args, **kwargs):
        fire(self_or_cls, name)
        result = original(self_or_cls, *args, **kwargs)
        return result if name in KEEP_RESULT else hostile(result, "exact", Arena.texts)
    hook.__name__ = name
    if kind is classmethod:
        return classmethod(hook)
    return hook


def _static_hook(name, original):
    @trampoline
    def hook(*args, **kwargs):
        fire(hook, name)
        return hostile(original(*args, **kwargs), "exact", Arena.texts)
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


class HostileResponse:
    def __init__(self, real, containers, texts):
        self._real = real
        self._containers = containers
        self._texts = texts
        self.content = real.content

    def json(self):
        fire(self, "json")
        return hostile(self._real.json(), self._containers, self._texts)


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


class Numeric:
    """A number that becomes a Number in the hostile copy."""
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


def hostile(value, containers="sub", texts="hostile"):
    """A copy of `value` whose hooks strike, its parts hostile too. containers:
    "sub" makes dicts and lists hostile subclasses, "exact" keeps them exact types
    with hostile contents (the modules' fast paths). texts: "plain" keeps texts
    exact str (fresh copies), for the parameters that take nothing else."""
    if value is None or isinstance(value, (bool, types.ModuleType)) or \
            getattr(type(value), "_hostile_", False):
        return value
    if isinstance(value, Numeric):
        return Number(value.value)
    if isinstance(value, enum.Enum):
        return hostile_type(str)(value.value) if isinstance(value, str) else value
    if type(value) is str and texts == "plain":
        return fresh(value)
    if type(value) in (str, int, float, bytes):
        return hostile_type(type(value))(value)
    if type(value) is dict:
        d = {fresh(k): hostile(v, containers, texts) for k, v in value.items()}
        return hostile_type(dict)(d) if containers == "sub" else d
    if type(value) is list:
        items = [hostile(v, containers, texts) for v in value]
        return hostile_type(list)(items) if containers == "sub" else items
    if type(value) is tuple:
        return tuple(hostile(v, containers, texts) for v in value)
    if isinstance(value, Path):
        return hostile_type(type(value))(value)
    if type(value).__name__ == "Session":
        return HostileSession(value, containers, texts)
    if hasattr(value, "__dict__") and not isinstance(value, type):
        return hostile_instance(value, containers, texts)
    return value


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


# ---------------------------------------------------------------------------
# Valid-looking arguments, by parameter name

class Context:
    """What the builders draw on: the host objects and the test PKI."""

    def __init__(self, broker_url):
        from kelvora.account import StockAccount
        from kelvora.client import HttpClient
        import kelvora.QELM.ca as ca
        self.account = StockAccount("9A95", "0012345", "A123456789", "user")
        self.client = HttpClient(broker_url, default_stock_account=self.account)
        # The loopback broker needs no proxy: a session that reads none from the
        # environment spends far less on each request (collected at every allocation).
        self.client.session.trust_env = False
        self.folder = Path(ca.__file__).parent
        self.table = ca.read_error_code_dict(self.folder)


def _order_objects(ctx):
    from kelvora.contracts import Exchange, Stock
    from kelvora.order import Order, OrderStatus, Trade
    from kelvora.orderprops import Action, StockOrderType, StockPriceType
    stock = Stock(exchange=Exchange.TSE, code="2330", symbol="TSE2330", name="")
    order = Order(action=Action.Buy, price=580.0, quantity=2, price_type=StockPriceType.LMT,
                  order_type=StockOrderType.Common, account=ctx.account, seqno="000321",
                  ordno="Y0001")
    return stock, order, Trade(contract=stock, order=order, status=OrderStatus(status_code=""))


# A row that serves every converter: order query rows, catalogue entries, answers.
ROW = {"accttype": "S", "stock_id": "2330", "market_id": "S", "ord_bs": "B", "qty": 3000,
       "ord_no": "Y0009", "sord_seq": 7, "view_seq": "20200102", "ord_time": "093000",
       "code": "2330", "errmsg": "  done ", "match_qty": "2500", "cancel_qty": 500,
       "ord_seq": "000321", "ord_date": "20200102", "exchange": "TSE", "name": "TSMC ",
       "industry": "24", "ename": "TXF", "csname": "TXF", "category": "TXF",
       "deliverymonth": "202701", "prod_kind": "I", "ostock": "#001", "basic": "200",
       "limit_up": "1", "reference": "2", "poc": "C", "eprice": "18000.0", "msg": "done"}
ANSWER = {"success": "true", "result": dict(ROW)}

ARGUMENTS = {
    # certificates and signing
    "return_code": lambda c: 1102, "error_code_dict": lambda c: c.table,
    "ca_path": lambda c: "signer.p12", "ca_pwd": lambda c: PASSWORD,
    "ca_passwd": lambda c: PASSWORD, "person_id": lambda c: "A123456789",
    "user_id": lambda c: "A123456789", "ip": lambda c: "10.0.0.1", "store": lambda c: 0,
    "folder_path": lambda c: c.folder, "plaintext": lambda c: "text to sign",
    "plain_text": lambda c: "text to sign", "plain": lambda c: "text to sign",
    # orders
    "contract": lambda c: _order_objects(c)[0], "order": lambda c: _order_objects(c)[1],
    "trade": lambda c: _order_objects(c)[2], "ca_content": lambda c: "ca",
    "client": lambda c: c.client, "account": lambda c: c.account, "qty": lambda c: 1,
    "resp_result": lambda c: dict(ROW), "successed": lambda c: True,
    "resp": lambda c: dict(ANSWER), "action": lambda c: Choice("B", "account"), "stock_id": lambda c: "2330",
    "product_id": lambda c: "2330", "market_id": lambda c: "S", "price": lambda c: 580.0,
    "quantity": lambda c: 2, "order_type": lambda c: "0", "order_cond": lambda c: "0",
    "price_type": lambda c: " ", "first_sell": lambda c: "N", "ord_seq": lambda c: "000321",
    "ord_no": lambda c: "Y0001", "is_preorder": lambda c: False, "reduce_qty": lambda c: 1,
    # account queries and catalogues
    "currency": lambda c: "NTD", "margin_type": lambda c: "1", "product_type": lambda c: Choice("F", "0"),
    "query_type": lambda c: "0", "summary": lambda c: "Y", "start_date": lambda c: "20200101",
    "end_date": lambda c: "20200201", "tax": lambda c: " ", "stock_type": lambda c: "A",
    "d": lambda c: dict(ROW), "detail": lambda c: True,
    # server error
    "code": lambda c: "2330", "message": lambda c: "message",
    # market records: message fields, items
    "date": lambda c: "2026/12/17", "time": lambda c: "09:15:02.481230",
    "diff_rate": lambda c: Choice(150, "1.5"), "bid_price": lambda c: ["1.5", "1.25"],
    "ask_price": lambda c: ["1.75", "2"], "bid_volume": lambda c: [1, 2],
    "ask_volume": lambda c: [3, 4], "diff_bid_vol": lambda c: [0, 1],
    "diff_ask_vol": lambda c: [1, 0], "key": lambda c: "code", "raw": lambda c: True,
    "k": lambda c: "open", "v": lambda c: "1.5", "datetime": lambda c: "2026-12-17",
}
DECIMAL_FIELDS = ["open", "avg_price", "close", "high", "low", "amount", "amount_sum",
                  "diff_price", "target_kind_price", "first_derived_bid_price",
                  "first_derived_ask_price", "closing_oddlot_close", "closing_oddlot_amount",
                  "closing_oddlot_bid_price", "closing_oddlot_ask_price", "fixed_trade_amount"]
COUNT_FIELDS = ["volume", "vol_sum", "tick_type", "diff_type", "trade_bid_vol_sum",
                "trade_ask_vol_sum", "trade_bid_cnt", "trade_ask_cnt", "closing_oddlot_shares",
                "fixed_trade_volume", "suspend", "simtrade", "bid_vol_sum", "ask_vol_sum",
                "first_derived_bid_volume", "first_derived_ask_volume"]
ARGUMENTS.update({n: (lambda c, i=i: "%d.%02d" % (i, i)) for i, n in enumerate(DECIMAL_FIELDS)})
ARGUMENTS.update({n: (lambda c, i=i: 1000 + i) for i, n in enumerate(COUNT_FIELDS)})

class Choice:
    """Values of a parameter whose name means different things to different
    functions; the calls take them in turn."""

    def __init__(self, *values):
        self.values = values


# Values tried in turn for a parameter whose name is not above.
GENERIC = [lambda c: c.client, lambda c: dict(ROW), lambda c: [dict(ROW)],
           lambda c: _order_objects(c)[1], lambda c: "1", lambda c: 1, lambda c: c.folder]

PASSWORD = ""  # set from the test PKI


# ---------------------------------------------------------------------------
# The callables, and their parameters as the binder reports them

class Target:
    def __init__(self, name, get, cls=None):
        self.name = name     # as shown: module.function, Class(), Class.method
        self.get = get       # () -> the callable (bound anew for each call)
        self.cls = cls       # the class, for constructors and methods


class Probe:
    __slots__ = ()


PROBE = Probe()
_COUNT = re.compile(r"takes (exactly|at most|at least) (\d+) positional arguments? "
                    r"\((\d+) given\)")


def _error(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception:
        return ""
    return ""


class Shape:
    """positional count, names of the positions (None where unknown), keywords."""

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


# ---------------------------------------------------------------------------
# The driver

class Sweep:
    def __init__(self, module, broker_url):
        self.ctx = Context(broker_url)
        self.module = module
        self.targets = targets_of(module)
        self.candidates = sorted(set(ARGUMENTS) | {
            s for t in self.targets if t.cls for k in t.cls.__mro__
            for s in getattr(k, "__slots__", ())})
        self.instances = {}

    def value(self, name, generic):
        make = ARGUMENTS.get(name)
        if make is None:
            return GENERIC[generic % len(GENERIC)](self.ctx) if name is None else "1"
        v = make(self.ctx)
        return v.values[generic % len(v.values)] if isinstance(v, Choice) else v

    def variants(self, shape):
        """How many argument lists to try: the generic values of an unnamed
        parameter, or the choices of a named one, in turn."""
        n = len(GENERIC) if None in shape.names else 1
        for name in shape.names:
            if name in ARGUMENTS:
                v = ARGUMENTS[name](self.ctx)
                if isinstance(v, Choice):
                    n = max(n, len(v.values))
        return n

    def plain_args(self, shape, generic):
        return [self.value(n, generic) for n in shape.names]

    def instance(self, cls, hostile_kind):
        """A working object of `cls` (or of its hostile subclass), made the first way
        that works: the constructor, then each class method that makes one."""
        key = (cls, hostile_kind)
        if key not in self.instances:
            k = hostile_type(cls) if hostile_kind else cls
            makers = [k] + [getattr(k, n) for n, d in vars(cls).items()
                            if isinstance(d, types.ClassMethodDescriptorType)]
            # Made of hostile parts where the constructor takes them (exact texts,
            # hostile numbers and containers), else of plain ones.
            found = None
            for make, parts in [(m, p) for p in ("hostile", "plain") for m in makers]:
                shape = Shape(make, self.candidates)
                for generic in range(len(GENERIC)):
                    args = self.plain_args(shape, generic)
                    if parts == "hostile":
                        args = [hostile(v, "sub", "plain") for v in args]
                    try:
                        obj = make(*args)
                    except Exception:
                        continue
                    if isinstance(obj, k):
                        found = obj
                        break
                if found is not None:
                    break
            self.instances[key] = found
        return self.instances[key]

    def callables(self, target):
        """(label, callable) pairs: constructors of the class and of its hostile
        subclass; methods on objects of every class of the module that has them."""
        if target.cls is None:
            return [("", target.get())]
        if isinstance(target.get, tuple):
            owner, attr = target.get
            out = []
            for cls in self.classes():
                if issubclass(cls, owner):
                    for kind in (False, True):
                        obj = self.instance(cls, kind)
                        if obj is not None:
                            out.append((f" on {type(obj).__name__}", getattr(obj, attr)))
            return out
        thing = target.get()
        if isinstance(thing, type):
            return [("", thing), (" (hostile subclass)", hostile_type(thing))]
        return [("", thing), (" (hostile subclass)", getattr(hostile_type(target.cls),
                                                             target.name.split(".")[-1]))]

    def classes(self):
        return [t.cls for t in self.targets if t.cls is not None and t.name.endswith("()")]

    def call(self, label, fn, shape, generic, form, containers, texts):
        """One call; in the rounds of single hooks, a first call finds the hooks that
        fire, and then one call each strikes at that hook alone (a strike at every
        hook also empties the lists the module walks, and ends its walks early)."""
        if Arena.mode != "alone":
            Arena.armed = None
            self.call_once(label, fn, shape, generic, form, containers, texts)
            return 1
        Arena.armed = set()
        self.call_once(label, fn, shape, generic, form, containers, texts)
        hooks, seen = sorted(Arena.seen), list(Arena.preyed)
        for hook in hooks:
            Arena.armed = {hook}
            self.call_once(label, fn, shape, generic, form, containers, texts)
        # A collection strikes alone at one of those the first call saw with
        # something to empty, in turn (an even spread of them where there are many).
        count = min(len(seen), COLLECTIONS)
        picks = [seen[i * len(seen) // count] for i in range(count)]
        Arena.armed = {"collection"}
        for Arena.at in picks:
            self.call_once(label, fn, shape, generic, form, containers, texts)
        Arena.at = None
        return 1 + len(hooks) + len(picks)

    def call_once(self, label, fn, shape, generic, form, containers, texts):
        plain = self.plain_args(shape, generic)
        if texts == "hostile":  # numbers that are no ints, reached through __index__ and the like
            plain = [Numeric(v) if type(v) in (int, float, bool) else v for v in plain]
        # Arguments made before the call are out of the strike's reach; made in it
        # (the rounds with exact containers), their own dicts and lists are prey too.
        inside = containers == "exact"
        Arena.texts = texts
        args = None if inside else [hostile(v, containers, texts) for v in plain]
        named = form == "keywords"
        armed = "all" if Arena.armed is None else ",".join(sorted(Arena.armed)) or "none"
        if Arena.at is not None:
            armed += "@%d" % Arena.at
        _out(f"call {label} | {form} | {Arena.mode} {containers} {texts} texts "
             f"generic={generic} armed={armed}")
        with Watch() as watch:
            if inside:
                args = [hostile(v, containers, texts) for v in plain]
            del plain
            if named:
                # f(**d): on 3.8 the callee may be handed d itself, which the hooks reach;
                # d holds the only reference to each value.
                lead = 0
                while lead < len(args) and shape.names[lead] is None:
                    lead += 1
                d = {n: fresh(a) for n, a in zip(shape.names[lead:], args[lead:])}
                pos = args[:lead]
                del args
                watch.call(fn, pos, d)
                del d
            else:
                watch.call(fn, args, {})
                del args

    def run(self, rounds, only=None):
        calls = 0
        for r in range(rounds):
            Arena.mode = ("alone", "every", "nth")[min(r, 2)]
            Arena.nth = 2 + r % 3
            for index, target in enumerate(self.targets):
                containers = ("sub", "exact")[(r + index) % 2]
                if only and target.name != only:
                    continue
                for label, fn in self.callables(target):
                    shape = Shape(fn, self.candidates)
                    generics = range(self.variants(shape))
                    forms = ["positional"]
                    if shape.keywords and any(shape.names):
                        forms.append("keywords")
                    for generic in generics:
                        for form in forms:
                            for texts in ("hostile", "plain"):
                                calls += self.call(target.name + label, fn, shape, generic,
                                                   form, containers, texts)
        _out(f"done {calls} calls")


def hook_host_functions():
    """The host's functions that the modules look up in their namespaces at each
    call (datetime_parser, hash_orderid, the account queries, quote) strike too."""
    for name in MODULES:
        ns = vars(importlib.import_module(name))
        for k, v in list(ns.items()):
            if isinstance(v, types.FunctionType):
                def hooked(*args, _fn=v, _name=k, **kwargs):
                    fire(hooked_ids[_name], _name)
                    return hostile(_fn(*args, **kwargs), "exact", Arena.texts)
                hooked_ids[k] = hooked
                ns[k] = hooked


hooked_ids = {}


def setup_workdir():
    """The child works in a folder of its own (the caller's temporary one): the
    signer's file is copied in, and the module's process-wide signer made."""
    global PASSWORD
    from support import testpki
    pki = testpki.load()
    PASSWORD = testpki.PASSWORD
    shutil.copyfile(testpki.path(pki, pki["p12"]["ee_valid_aes"]["path"]), "signer.p12")
    import kelvora.QELM.ca as ca
    import contextlib
    import io
    with contextlib.redirect_stdout(io.StringIO()):
        ca.init_ca("signer.p12", PASSWORD)


def main(argv):
    import faulthandler
    faulthandler.enable()
    module, rounds, url = argv[1], int(argv[2]), argv[3]
    only = argv[4] if len(argv) > 4 else None
    for m in MODULES:
        importlib.import_module(m)
    setup_workdir()
    hook_host_functions()
    import contextlib
    import io
    import logging
    logging.disable(logging.CRITICAL)
    sweep = Sweep(module, url)
    with contextlib.redirect_stdout(io.StringIO()):
        sweep.run(rounds, only)


if __name__ == "__main__":
    main(sys.argv)
