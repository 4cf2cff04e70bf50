"""The strike: what a hook does when it fires, and when it fires.

A strike clears every dict and list made since the call began (found through
gc.get_objects(): the objects older than the call are frozen out of its sight with
gc.freeze()) and then churns the allocator, so that freed memory is taken by other
objects of similar sizes. A borrowed reference that a module keeps across such a
hook then points at freed or reused memory, and the interpreter crashes or the
module reads a stranger's value.

Collections strike too (the hook COLLECTION): for the call, the collector runs at
every allocation of a tracked object, and a collection that the C code under test
makes strikes from the collector's callback, as a finaliser or a callback of the
caller's could. A borrowed reference kept across an allocation is caught so.
"""
import dis
import enum
import gc
import os
import sys
import types

# The hook name of a collection that C code makes during the call.
COLLECTION = "collection"


def say(text):
    """A line on standard output, unbuffered, so that the parent of a child that
    crashes reads every line written before."""
    os.write(1, (text + "\n").encode("utf-8", "backslashreplace"))


class Firing(enum.Enum):
    """When an armed hook strikes."""
    ALONE = "alone"   # at its first firing in the call
    EVERY = "every"   # at every firing
    NTH = "nth"       # at its Arena.nth-th firing (a collection: at every nth one)


# The members by names of their own. Reading a member through its class
# (Firing.EVERY) makes an object on 3.8 to 3.11 (the enum class's __getattr__ hook):
# in a watched call, that runs the collector; even between calls, it moves what the
# collections of the next call find. The sweep reads its members by such names.
ALONE, EVERY, NTH = Firing.ALONE, Firing.EVERY, Firing.NTH


class Arena:
    """The state of the call under way: whether it is watched, how hooks fire. The
    hooks reach it from wherever the module calls them."""
    watching = False
    firing = ALONE
    nth = 2
    fired = {}               # (id of object, hook) -> times fired; made before any call
    junk = []                # the churn of the last strike, kept until the next one
    armed = None             # the hooks that strike (None: all)
    seen = set()             # the hooks that fired in the call
    collections = 0          # the collections that C code made in the call
    at = None                # the one of them that strikes, in the rounds of single hooks
    threshold = None         # the collector's thresholds outside the call
    kept = []                # what the collector handed its callback, kept to the end of the call
    preyed = []              # the collections with something to empty, in the first call


class Plain(str):
    """A str that carries a dict slot, as a caller's own str subclass would."""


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


def prey(collecting):
    """The dicts and lists that a strike empties: those made since the call began.
    A class's or module's own dict is left alone: emptying a class's dict behind the
    interpreter's back leaves its method cache stale. A strike at a collection
    (`collecting`) also leaves alone what the interpreter is still at."""
    made = gc.get_objects()
    keep = {id(Arena.junk), id(made)}
    for o in made:
        if isinstance(o, (type, types.ModuleType)):
            keep.update(id(r) for r in gc.get_referents(o) if type(r) is dict)
            keep.add(id(getattr(o, "__dict__", None)))
        elif collecting and in_flight(o):
            keep.add(id(o))
    return [o for o in made if isinstance(o, (dict, list)) and id(o) not in keep]


def churn(seed, amount=400):
    """Many objects of the sizes of the freed ones, GC-tracked and plain mixed; every
    other one is let go at once, so that a stale pointer finds either a stranger or,
    under the allocator's debug hooks, memory marked dead."""
    made = []
    for i in range(amount):
        n = (i * 7 + seed) % 96
        if (i + seed) % 2:
            made += [(None,) * (n // 8 + 1), Plain("Z" * n), b"Z" * n]
        else:
            made += [b"Y" * n, [0] * (n // 8), "Y" * (n + 1)]
        made += [float(i), {n: i}]
    Arena.junk[:] = made[::2]


def strike(hook, amount=400, collecting=False):
    """Clears every dict and list made since the call began, then churns `amount`
    rounds of objects."""
    say("hook " + hook)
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
        churn(len(Arena.fired), amount)
    finally:
        gc.set_threshold(*threshold)
        Arena.watching = True


def fire(obj, hook):
    """A hook of `obj` runs: it strikes if it is armed and its turn has come."""
    if not Arena.watching:
        return
    Arena.seen.add(hook)
    if Arena.armed is not None and hook not in Arena.armed:
        return
    key = (id(obj), hook)
    n = Arena.fired.get(key, 0) + 1
    Arena.fired[key] = n
    if Arena.firing is EVERY or (Arena.firing is ALONE and n == 1) or \
            (Arena.firing is NTH and n == Arena.nth):
        strike(hook)


TRAMPOLINES = {}             # code of the frames that call C code -> offsets of their calls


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


def collected(phase, info):
    """The collector's callback during a call: a collection that C code makes is the
    hook COLLECTION. The threshold of -1 makes the collector run at every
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
    if Arena.armed is not None and COLLECTION not in Arena.armed:
        if not Arena.armed and any(map(size, prey(True))):
            Arena.preyed.append(n)   # the first call: a strike here would empty something
        return
    if n == Arena.at:
        # The strike of this call: the rest of it runs at the caller's threshold.
        gc.set_threshold(*Arena.threshold)
    if n == Arena.at or Arena.firing is EVERY or (Arena.firing is NTH and n % Arena.nth == 0):
        # What the interpreter itself is in the middle of is left whole: it trusts
        # that a collection changes nothing, and this one happens inside it too.
        strike(COLLECTION, 40, collecting=True)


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
        collect = Arena.armed is None or Arena.armed <= {COLLECTION}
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
